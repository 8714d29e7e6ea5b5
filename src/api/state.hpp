#pragma once

#include <cstddef>
#include <memory>
#include <semaphore>
#include <string>

#include "api/auth.hpp"
#include "http/proven_addresses.hpp"

namespace sarovel::manager {
class Manager;
}

namespace sarovel::api {

inline constexpr std::size_t REQUEST_BODY_LIMIT = 16384;
inline constexpr std::ptrdiff_t MAX_IN_FLIGHT_REQUESTS = 32;

using InFlight = std::counting_semaphore<MAX_IN_FLIGHT_REQUESTS>;

// Shared by the guard and every handler; copies share the four handles.
struct ApiState {
  std::shared_ptr<manager::Manager> manager;
  std::shared_ptr<SharedAuthState> auth;
  std::shared_ptr<InFlight> in_flight;
  // The addresses whose requests passed authentication lately, noted by the guard; the listener keeps
  // its reserved places for them.
  std::shared_ptr<http::ProvenAddresses> proven;
};

// What the guard and the session handlers need of the configuration, fixed when the router is built
// (the configuration never changes while the manager runs).
struct ListenerIdentity {
  std::string expected_host;    // management host, ':' and the port
  std::string expected_origin;  // the management URL, no trailing slash
  bool tls = false;             // the manager serves TLS: HSTS and Secure cookies
};

// A new ApiState around `manager` with empty authentication state for `token_hash`, 32 free permits and no
// proven address.
ApiState make_api_state(std::shared_ptr<manager::Manager> manager, std::string token_hash);

}  // namespace sarovel::api
