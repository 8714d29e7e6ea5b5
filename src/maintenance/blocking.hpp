#pragma once

// The blocking pool: snapshot creation, listing, restore staging and large hashes run here, so that no
// worker of the asynchronous runtime waits on the disk.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string_view>

namespace sarovel::maintenance {

inline constexpr std::string_view BLOCKING_TASK_LOST_MESSAGE = "Blocking task ended without a result";

// Runs `body` on the process's blocking pool and resumes the caller on its own executor with the
// body's outcome: its exception is rethrown to the caller. A task the pool drops without running it
// (the pool stopping at shutdown) fails with BLOCKING_TASK_LOST_MESSAGE instead of never resuming.
// Build the std::function as a named value before the co_await (g++ 12 has crashed on a lambda
// turned into a temporary std::function inside a co_await expression).
boost::asio::awaitable<void> run_blocking(std::function<void()> body);

// The same on a given pool. The process's own pool is never stopped; a pool that is stopped and
// destroyed with tasks still queued drops them, and each of their callers resumes with
// BLOCKING_TASK_LOST_MESSAGE.
boost::asio::awaitable<void> run_blocking_on(boost::asio::thread_pool& pool, std::function<void()> body);

// Test hook: runs on the pool's thread right after a task's outcome has been posted to its caller. Unset
// (the default), nothing runs.
void set_blocking_after_post_hook(std::function<void()> hook);

}  // namespace sarovel::maintenance
