#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <thread>
#include <vector>

namespace sarovel::cli {

// The asynchronous runtime of one run: an I/O context driven by one worker thread per logical
// processor, and a pool for blocking file work. The thread that calls `block_on` drives the body it is
// given; tasks that the body spawns on `executor()` run on the workers.
class Runtime {
 public:
  // Throws sarovel::Error when the worker threads cannot be started.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  boost::asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Runs the coroutine made by `body` on the calling thread until it completes, and rethrows its
  // failure.
  template <typename T>
  T block_on(std::function<boost::asio::awaitable<T>()> body);

  // Stops the workers and drops the tasks still pending. Idempotent; the destructor calls it.
  void shutdown();

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace sarovel::cli

#include "cli/runtime_impl.hpp"
