// The bridge from the blocking pool back to the waiting coroutine: every caller resumes exactly once,
// on its own executor, with the body's outcome, or with a failure when the pool drops the task unrun.

#include "maintenance/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/error.hpp"

namespace sarovel::maintenance {
namespace {

namespace asio = boost::asio;

struct Outcome {
  int resumed = 0;
  std::string error;  // empty when the body's outcome was success
  std::thread::id resumed_on;
};

void spawn_waiter(asio::io_context& io, asio::thread_pool& pool, std::function<void()> body,
                  Outcome& outcome) {
  asio::co_spawn(
      io,
      [&pool, body = std::move(body), &outcome]() mutable -> asio::awaitable<void> {
        try {
          co_await run_blocking_on(pool, std::move(body));
        } catch (const std::exception& e) {
          outcome.error = e.what();
        }
        ++outcome.resumed;
        outcome.resumed_on = std::this_thread::get_id();
      },
      asio::detached);
}

TEST(RunBlocking, TheCallerResumesOnceOnItsOwnThreadWithTheBodysOutcome) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string error;
  };
  const Case cases[] = {
      {"the body returns", [] {}, ""},
      {"the body throws the system's error", [] { throw Error("Backup integrity check failed"); },
       "Backup integrity check failed"},
      {"the body throws something else", [] { throw std::runtime_error("disk gone"); }, "disk gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::thread_pool pool(1);
    std::thread::id body_thread;
    Outcome outcome;
    spawn_waiter(
        io, pool,
        [&body_thread, body = c.body] {
          body_thread = std::this_thread::get_id();
          body();
        },
        outcome);
    io.run();  // returns once the waiter has resumed: the pending completion keeps it from running dry
    EXPECT_EQ(outcome.resumed, 1);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.resumed_on, std::this_thread::get_id());
    EXPECT_NE(body_thread, std::this_thread::get_id())
        << "the body ran on the pool, not on the caller's thread";
  }
}

// A pool stopped with a task still queued (what the shutdown of a pool does) must not leave its caller
// suspended for ever: the caller resumes with a failure and the body never runs.
TEST(RunBlocking, ATaskThePoolDropsUnrunResumesItsCallerWithAFailure) {
  asio::io_context io;
  std::optional<asio::thread_pool> pool(std::in_place, 1);
  std::promise<void> release;
  std::promise<void> occupied;
  asio::post(*pool, [&occupied, held = release.get_future()] {
    occupied.set_value();
    held.wait();
  });
  occupied.get_future().wait();  // the pool's only thread is busy, so the next task stays queued

  bool body_ran = false;
  Outcome outcome;
  spawn_waiter(
      io, *pool, [&body_ran] { body_ran = true; }, outcome);
  io.poll();  // the waiter posts its task and suspends
  ASSERT_EQ(outcome.resumed, 0);

  pool->stop();
  release.set_value();
  pool.reset();  // joins the thread, then destroys the queued task unrun
  io.run();

  EXPECT_FALSE(body_ran);
  EXPECT_EQ(outcome.resumed, 1);
  EXPECT_EQ(outcome.error, BLOCKING_TASK_LOST_MESSAGE);
  EXPECT_EQ(outcome.resumed_on, std::this_thread::get_id());
}

// The caller may end its io_context the moment it has resumed. By then the pool's thread must count no
// work on that context, and the context's destruction must wait until the pool's thread has returned
// from the post: the post still touches the context after the caller could resume.
TEST(RunBlocking, ThePoolThreadLetsGoOfTheCallersContextWhenItPostsTheOutcome) {
  asio::thread_pool pool(1);
  std::promise<void> posted;
  std::promise<void> release;
  set_blocking_after_post_hook([&posted, held = release.get_future().share()] {
    posted.set_value();
    held.wait();
  });
  auto io = std::make_unique<asio::io_context>();
  Outcome outcome;
  spawn_waiter(
      *io, pool, [] {}, outcome);
  io->poll();                  // the waiter posts its task and suspends
  posted.get_future().wait();  // the pool's thread has posted the outcome and is held right after it
  io->run_for(std::chrono::seconds(60));  // only a hang catch
  EXPECT_TRUE(io->stopped()) << "the pool's thread still counted as work on the caller's context";
  EXPECT_EQ(outcome.resumed, 1);

  // The caller's context ends while the pool's thread is still inside its post: the end waits for it.
  auto ended = std::async(std::launch::async, [&io] { io.reset(); });
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the context was destroyed while a post to it was in flight";
  release.set_value();
  ended.get();
  pool.join();
  set_blocking_after_post_hook({});
}

}  // namespace
}  // namespace sarovel::maintenance
