/*
 * Builds the ApiState that the guard and every handler share, each of its four handles a newly
 * made shared object.
 */
#include "api/state.hpp"

namespace sarovel::api {

ApiState make_api_state(std::shared_ptr<manager::Manager> manager, std::string token_hash) {
  // Only the token hash is set here; every other AuthState field keeps its default.
  AuthState auth;
  auth.token_hash = std::move(token_hash);
  return ApiState{std::move(manager), std::make_shared<SharedAuthState>(std::move(auth)),
                  std::make_shared<InFlight>(MAX_IN_FLIGHT_REQUESTS),
                  std::make_shared<http::ProvenAddresses>()};
}

}  // namespace sarovel::api
