#include "cli/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <system_error>

#include "core/error.hpp"
#include "platform/cpus.hpp"

namespace sarovel::cli {

Runtime::Runtime() : io_(static_cast<int>(platform::usable_cpu_count())) {
  const std::size_t workers = platform::usable_cpu_count();
  // The workers keep running while idle: tasks arrive whenever the main body spawns them.
  auto guard = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io_.get_executor());
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this, guard] { io_.run(); });
    }
  } catch (const std::system_error& e) {
    shutdown();
    throw Error("Could not start the runtime's worker threads: " + std::string(e.what()));
  }
  try {
    blocking_.emplace(maintenance::blocking_pool_size());
  } catch (const std::system_error& e) {
    shutdown();
    throw Error("Could not start the runtime's blocking pool: " + std::string(e.what()));
  }
  blocking_installed_.emplace(*blocking_);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  io_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  // No task of this runtime runs any more, so none calls run_blocking; after the uninstall no other
  // runtime's call reaches this pool either.
  blocking_installed_.reset();
  if (blocking_) {
    blocking_->stop();
    blocking_->join();
  }
}

}  // namespace sarovel::cli
