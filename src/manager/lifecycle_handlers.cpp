#include "manager/lifecycle_handlers.hpp"

#include <exception>
#include <nlohmann/json.hpp>

#include "manager/handlers.hpp"
#include "manager/manager.hpp"
#include "manager/process.hpp"
#include "manager/start.hpp"

namespace sarovel::manager {

namespace asio = boost::asio;

namespace {

using Operation = asio::awaitable<void> (*)(std::shared_ptr<Manager>, config::Uuid);

asio::awaitable<void> stop_operation(std::shared_ptr<Manager> manager, config::Uuid id) {
  find_instance(*manager, id);  // only proves that the instance exists
  record_audit(*manager, "stop", id, "requested");
  co_await stop_process_tree(manager, id);
  manager->errors.lock()->erase(id);
  record_audit(*manager, "stop", id, "ok");
}

asio::awaitable<void> restart_operation(std::shared_ptr<Manager> manager, config::Uuid id) {
  find_instance(*manager, id);
  record_audit(*manager, "restart", id, "requested");
  co_await stop_process_tree(manager, id);
  co_await start_instance(manager, id);
}

// Runs `operation` under the operation lock. The lock is released before the answer is built and
// before anything is written to standard error.
asio::awaitable<JsonResponse> under_operation_lock(std::shared_ptr<Manager> manager, config::Uuid id,
                                                   Operation operation) {
  std::exception_ptr failure;
  try {
    OperationGuard guard = co_await acquire_operation_lock(manager);
    co_await operation(manager, id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return JsonResponse{200, nlohmann::json::object({{"ok", true}})};
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  co_return operation_failed(failure);
}

}  // namespace

asio::awaitable<JsonResponse> start_instance_endpoint(std::shared_ptr<Manager> manager, config::Uuid id) {
  return under_operation_lock(std::move(manager), id, &start_instance);
}

asio::awaitable<JsonResponse> stop_instance(std::shared_ptr<Manager> manager, config::Uuid id) {
  return under_operation_lock(std::move(manager), id, &stop_operation);
}

asio::awaitable<JsonResponse> restart_instance(std::shared_ptr<Manager> manager, config::Uuid id) {
  return under_operation_lock(std::move(manager), id, &restart_operation);
}

}  // namespace sarovel::manager
