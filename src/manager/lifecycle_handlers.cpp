/*
 * Exposes start, stop and restart as JSON endpoints. Each hands its operation to
 * under_operation_lock as a lambda that captures the manager pointer and the id by value. The
 * local stop and restart operations repeat the audit, stop and start steps of lifecycle.cpp.
 */
#include "manager/lifecycle_handlers.hpp"

#include "manager/handler_support.hpp"
#include "manager/manager.hpp"
#include "manager/process.hpp"
#include "manager/start.hpp"

namespace sarovel::manager {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> stop_operation(std::shared_ptr<Manager> manager, config::Uuid id) {
  find_instance(*manager, id);  // only proves that the instance exists
  record_audit(*manager, "stop", id, "requested");
  co_await stop_process_tree(manager, id);
  {
    auto errors = manager->errors.lock();
    errors->erase(id);
  }
  // Reached only when the tree stop finished without throwing, so "ok" never follows a failed
  // stop.
  record_audit(*manager, "stop", id, "ok");
}

asio::awaitable<void> restart_operation(std::shared_ptr<Manager> manager, config::Uuid id) {
  find_instance(*manager, id);
  record_audit(*manager, "restart", id, "requested");
  co_await stop_process_tree(manager, id);
  co_await start_instance(manager, id);
}

}  // namespace

asio::awaitable<JsonResponse> start_instance_endpoint(std::shared_ptr<Manager> manager, config::Uuid id) {
  // Not a coroutine itself: it returns the awaitable from under_operation_lock directly, and the
  // lambda keeps its own copies of the manager pointer and the id.
  return under_operation_lock(manager, [manager, id] { return start_instance(manager, id); });
}

asio::awaitable<JsonResponse> stop_instance(std::shared_ptr<Manager> manager, config::Uuid id) {
  return under_operation_lock(manager, [manager, id] { return stop_operation(manager, id); });
}

asio::awaitable<JsonResponse> restart_instance(std::shared_ptr<Manager> manager, config::Uuid id) {
  return under_operation_lock(manager, [manager, id] { return restart_operation(manager, id); });
}

}  // namespace sarovel::manager
