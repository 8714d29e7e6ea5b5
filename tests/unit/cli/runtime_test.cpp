// The runtime's threads: request threads and the blocking pool follow the processors the process may
// use, and maintenance::run_blocking runs its bodies on the pool of the runtime that is running.

#include "cli/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "maintenance/blocking.hpp"
#include "platform/cpus.hpp"

namespace sarovel::cli {
namespace {

namespace asio = boost::asio;

// The threads of this process, as the kernel counts them.
std::size_t process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  ADD_FAILURE() << "no thread count in /proc/self/status";
  return 0;
}

// Runs `body` through run_blocking from a task on `runtime`'s workers and reports whether it ran on
// `pool`'s threads.
bool runs_on(Runtime& runtime, asio::thread_pool::executor_type pool) {
  bool on_pool = false;
  runtime.block_on<void>([&]() -> asio::awaitable<void> {
    auto task = [&]() -> asio::awaitable<void> {
      std::function<void()> body = [&] { on_pool = pool.running_in_this_thread(); };
      co_await maintenance::run_blocking(std::move(body));
    };
    co_await asio::co_spawn(runtime.executor(), task(), asio::use_awaitable);
  });
  return on_pool;
}

TEST(Runtime, RunBlockingRunsOnTheRuntimesPool) {
  Runtime runtime;
  EXPECT_TRUE(runs_on(runtime, runtime.blocking_executor()));

  // The body that block_on drives on the calling thread reaches the same pool.
  bool on_pool = false;
  runtime.block_on<void>([&]() -> asio::awaitable<void> {
    std::function<void()> body = [&] { on_pool = runtime.blocking_executor().running_in_this_thread(); };
    co_await maintenance::run_blocking(std::move(body));
  });
  EXPECT_TRUE(on_pool);
}

// The service host runs a second runtime beside the first: the one made last serves while it runs, and
// the pool of a runtime that has ended is never reached again.
TEST(Runtime, TheRuntimeMadeLastServesAndAnEndedRuntimesPoolIsLeftAlone) {
  std::optional<Runtime> first(std::in_place);
  std::optional<Runtime> second(std::in_place);
  EXPECT_TRUE(runs_on(*first, second->blocking_executor()));
  EXPECT_TRUE(runs_on(*second, second->blocking_executor()));

  second.reset();
  EXPECT_TRUE(runs_on(*first, first->blocking_executor()));

  first.reset();
  // No runtime is left: a caller without one still gets its body run (on the fallback pool).
  asio::io_context io;
  bool ran = false;
  std::thread::id body_thread;
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::function<void()> body = [&] { body_thread = std::this_thread::get_id(); };
        try {
          co_await maintenance::run_blocking(std::move(body));
          ran = true;
        } catch (const std::exception& e) {
          error = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(ran) << error;
  EXPECT_NE(body_thread, std::this_thread::get_id());
}

// Built on a thread confined to one processor, a runtime starts one request thread and the smallest
// blocking pool, however many processors the host has.
TEST(Runtime, ItsThreadsFollowTheProcessorsTheProcessMayUse) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;

  std::size_t started = 0;
  std::size_t usable = 0;
  std::size_t pool_size = 0;
  std::thread confined([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    usable = platform::usable_cpu_count();
    pool_size = maintenance::blocking_pool_size();
    const std::size_t before = process_threads();
    Runtime runtime;
    started = process_threads() - before;
  });
  confined.join();
  EXPECT_EQ(usable, 1U);
  EXPECT_EQ(pool_size, 2U);
  EXPECT_EQ(started, 3U) << "one request thread and a blocking pool of two";
}

}  // namespace
}  // namespace sarovel::cli
