/*
 * Performs stop and restart of an instance, each wrapped in audit entries. The caller already
 * holds the operation lock, so nothing here takes it.
 */
#include "manager/lifecycle.hpp"

#include "manager/manager.hpp"
#include "manager/process.hpp"
#include "manager/start.hpp"

namespace sarovel::manager {

namespace asio = boost::asio;

asio::awaitable<void> stop_instance_operation(std::shared_ptr<Manager> manager, config::Uuid id) {
  find_instance(*manager, id);  // only proves that the instance exists
  record_audit(*manager, "stop", id, "requested");
  co_await stop_process_tree(manager, id);
  {
    auto errors = manager->errors.lock();
    // Cleared only after the tree stop returns, so a stopped instance no longer shows an earlier
    // exit or autostart failure text.
    errors->erase(id);
  }
  record_audit(*manager, "stop", id, "ok");
}

asio::awaitable<void> restart_instance_operation(std::shared_ptr<Manager> manager, config::Uuid id) {
  find_instance(*manager, id);
  record_audit(*manager, "restart", id, "requested");
  co_await stop_process_tree(manager, id);
  co_await start_instance(manager, id);
}

}  // namespace sarovel::manager
