#include "cli/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <system_error>

#include "core/error.hpp"

namespace sarovel::cli {

namespace {

unsigned worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

Runtime::Runtime() : io_(static_cast<int>(worker_count())) {
  // The workers keep running while idle: tasks arrive whenever the main body spawns them.
  auto guard = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io_.get_executor());
  try {
    for (unsigned i = 0; i < worker_count(); ++i) {
      workers_.emplace_back([this, guard] { io_.run(); });
    }
  } catch (const std::system_error& e) {
    shutdown();
    throw Error("Could not start the runtime's worker threads: " + std::string(e.what()));
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  io_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  blocking_.stop();
  blocking_.join();
}

}  // namespace sarovel::cli
