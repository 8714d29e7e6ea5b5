/*
 * Tests for AsyncMutex, a lock awaited from Boost.Asio coroutines. try_lock returns an optional
 * Guard, lock awaits one, and lock_for gives up after a timeout with an empty result. A release
 * hands the lock to the oldest waiter. The tests check arrival order, that timed-out or cancelled
 * waiters leave the queue without swallowing a hand-over, and that a release on another thread
 * wakes a waiter. They also check that a hand-over posted to an io_context that never runs still
 * frees the lock.
 */
#include "core/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using sarovel::AsyncMutex;
using namespace std::chrono_literals;

namespace {

// Runs the io_context until `done` or a generous safety limit.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
  // Runs in 5 ms slices so done() is rechecked often. run_for stops the context once it runs out
  // of work, and restart lets later posted work run.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < until) {
    io.run_for(5ms);
    if (io.stopped()) io.restart();
  }
}

TEST(AsyncMutex, TryLockAndGuardRelease) {
  AsyncMutex m;
  // try_lock gives an optional Guard that is empty while the lock is held.
  auto g = m.try_lock();
  ASSERT_TRUE(g && g->owns_lock());
  EXPECT_FALSE(m.try_lock());
  // Moving leaves the old guard owning nothing while the lock stays held through the new one.
  AsyncMutex::Guard moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  EXPECT_TRUE(m.is_locked());
  moved.unlock();
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());  // the temporary guard releases again at once
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  std::vector<int> order;
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
      // Suspend while holding it: the next waiter must not get in meanwhile.
      asio::steady_timer t(io, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }, asio::detached);
    io.poll();  // queue waiter i before waiter i + 1
  }
  EXPECT_TRUE(order.empty());
  // Releasing the first guard starts the chain: each waiter holds the lock across a 1 ms timer and
  // passes it on when its guard is destroyed.
  held.reset();
  run_until(io, [&] { return order.size() == 8; });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  run_until(io, [&] { return !m.is_locked(); });
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, TimedWaitGivesUpAndLeavesTheQueue) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  std::optional<bool> timed_out;
  bool second_got_it = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // 20 ms elapse with the lock still held, so this wait must time out.
    auto g = co_await m.lock_for(20ms);
    timed_out = !g.has_value();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    second_got_it = true;
  }, asio::detached);
  run_until(io, [&] { return timed_out.has_value(); });
  EXPECT_EQ(timed_out, true);
  EXPECT_FALSE(second_got_it);
  held.reset();  // the abandoned waiter must not swallow this hand-over
  run_until(io, [&] { return second_got_it; });
  EXPECT_TRUE(second_got_it);
  run_until(io, [&] { return !m.is_locked(); });
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, TimedWaitSucceedsWhenReleasedInTime) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  std::optional<bool> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock_for(5s);
    got = g.has_value();
  }, asio::detached);
  // poll lets the coroutine start waiting before the release.
  io.poll();
  held.reset();
  run_until(io, [&] { return got.has_value(); });
  EXPECT_EQ(got, true);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledWaitThrowsAndHoldsNothing) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  asio::cancellation_signal signal;
  std::optional<bool> aborted;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      auto g = co_await m.lock();
      aborted = false;
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  }, asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.poll();
  // Terminal cancellation of the waiting coroutine must surface as operation_aborted from co_await
  // m.lock().
  signal.emit(asio::cancellation_type::terminal);
  run_until(io, [&] { return aborted.has_value(); });
  EXPECT_EQ(aborted, true);
  held.reset();
  // The lock is free after held is released, so the cancelled waiter was never handed it.
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, GuardReleasedOnAnotherThreadWakesWaiter) {
  asio::thread_pool pool(2);
  AsyncMutex m;
  auto held = m.try_lock();
  auto waiter = asio::co_spawn(pool, [&]() -> asio::awaitable<bool> {
    auto g = co_await m.lock();
    co_return g.owns_lock();
  }, asio::use_future);
  // Released only once the waiter really waits, so that the release has to wake it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (m.waiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(m.waiting(), 1u);
  // The guard is moved into a separate thread and unlocked there, so the wake-up crosses threads.
  std::thread([g = std::move(*held)]() mutable { g.unlock(); }).join();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  pool.join();
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, HandOverToADestroyedWaiterReleasesTheLock) {
  AsyncMutex m;
  auto held = m.try_lock();
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { auto g = co_await m.lock(); }, asio::detached);
    io.poll();
    held.reset();  // posts the hand-over to `io`, which never runs it
  }
  // The lock is free even though the posted hand-over was destroyed unrun.
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

// Many threads, short timed waits racing with hand-overs: mutual exclusion holds, no hand-over is lost
// and no lock leaks.
TEST(AsyncMutex, StressWithTimeoutsAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<int> acquired{0};
  std::atomic<bool> overlap{false};
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(asio::co_spawn(pool, [&, t]() -> asio::awaitable<void> {
      for (int i = 0; i < 300; ++i) {
        std::optional<AsyncMutex::Guard> g;
        // Every third iteration waits without a timeout; the others wait between 0 and 199
        // microseconds.
        if ((i + t) % 3 == 0) {
          g = co_await m.lock();
        } else {
          g = co_await m.lock_for(std::chrono::microseconds((i * 37 + t * 11) % 200));
        }
        if (!g) continue;
        // inside counts current holders; any value other than 0 before the increment means two
        // held the lock at once.
        if (inside.fetch_add(1) != 0) overlap = true;
        acquired.fetch_add(1);
        if (i % 5 == 0) {
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(50));
          co_await timer.async_wait(asio::use_awaitable);
        }
        inside.fetch_sub(1);
      }
    }, asio::use_future));
  }
  for (auto& f : tasks) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  pool.join();
  for (auto& f : tasks) EXPECT_NO_THROW(f.get());
  EXPECT_FALSE(overlap.load());
  // Exactly 100 of each task's 300 iterations are untimed and must succeed, 800 in all; more than
  // that requires some timed waits to succeed too.
  EXPECT_GT(acquired.load(), 8 * 100);
  EXPECT_FALSE(m.is_locked());
}

}  // namespace
