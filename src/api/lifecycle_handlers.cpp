/*
 * Binds the start, stop and restart operations to under_operation_lock, which runs each one under
 * the manager's operation lock and builds the answer.
 */
#include "api/lifecycle_handlers.hpp"

#include "api/handler_support.hpp"
#include "manager/lifecycle.hpp"
#include "manager/manager.hpp"
#include "manager/start.hpp"

namespace sarovel::api {

namespace asio = boost::asio;

asio::awaitable<JsonResponse> start_instance_endpoint(std::shared_ptr<manager::Manager> manager,
                                                      config::Uuid id) {
  // No coroutine here: the awaitable is returned directly. So the lambda copies manager and id
  // instead of referring to parameters that are gone once this function returns.
  return under_operation_lock(manager, [manager, id] { return manager::start_instance(manager, id); });
}

asio::awaitable<JsonResponse> stop_instance(std::shared_ptr<manager::Manager> manager, config::Uuid id) {
  return under_operation_lock(manager,
                              [manager, id] { return manager::stop_instance_operation(manager, id); });
}

asio::awaitable<JsonResponse> restart_instance(std::shared_ptr<manager::Manager> manager, config::Uuid id) {
  return under_operation_lock(manager,
                              [manager, id] { return manager::restart_instance_operation(manager, id); });
}

}  // namespace sarovel::api
