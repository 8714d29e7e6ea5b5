#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "maintenance/blocking.hpp"

namespace sarovel::cli {

// The asynchronous runtime of one run: an I/O context driven by one worker thread per processor the
// process may use (platform::usable_cpu_count), and the process's pool for blocking file work
// (maintenance::blocking_pool_size threads), which it installs for maintenance::run_blocking while it
// runs. The thread that calls `block_on` drives the body it is given; tasks that the body spawns on
// `executor()` run on the workers.
class Runtime {
 public:
  // Throws sarovel::Error when the worker threads or the blocking pool's threads cannot be started.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  boost::asio::thread_pool::executor_type blocking_executor() { return blocking_->get_executor(); }

  // Runs the coroutine made by `body` on the calling thread until it completes, and rethrows its
  // failure.
  template <typename T>
  T block_on(std::function<boost::asio::awaitable<T>()> body);

  // Stops the workers and drops the tasks still pending, then uninstalls the blocking pool and waits for
  // the blocking tasks already running (a queued one is dropped and its caller resumes with
  // maintenance::BLOCKING_TASK_LOST_MESSAGE). Idempotent; the destructor calls it.
  void shutdown();

 private:
  boost::asio::io_context io_;
  // Declared after io_, so destroyed before it: a task still queued when the pool goes resumes its
  // caller on a context that still exists.
  std::optional<boost::asio::thread_pool> blocking_;
  std::optional<maintenance::InstalledBlockingPool> blocking_installed_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace sarovel::cli

#include "cli/runtime_impl.hpp"
