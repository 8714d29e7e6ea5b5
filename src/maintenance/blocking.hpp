#pragma once

// The blocking pool: snapshot creation, listing, restore staging and large hashes run here, so that no
// worker of the asynchronous runtime waits on the disk. The pool belongs to the runtime (cli::Runtime),
// which installs it here for as long as it runs; this area sits below the runtime and reaches the pool
// only through that installation.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

namespace sarovel::maintenance {

inline constexpr std::string_view BLOCKING_TASK_LOST_MESSAGE = "Blocking task ended without a result";

// Runs `body` on the installed blocking pool (see InstalledBlockingPool) and resumes the caller on its
// own executor with the body's outcome: its exception is rethrown to the caller. The caller's execution
// context (an io_context) may be destroyed as soon as the caller has resumed: its destruction waits
// until the pool's thread has returned from posting the outcome to it. A task the pool drops
// without running it (the pool stopping at shutdown) fails with BLOCKING_TASK_LOST_MESSAGE instead of
// never resuming. Build the std::function as a named value before the co_await (g++ 12 has crashed on a
// lambda turned into a temporary std::function inside a co_await expression).
boost::asio::awaitable<void> run_blocking(std::function<void()> body);

// The same on a given pool. A pool that is stopped and destroyed with tasks still queued drops them, and
// each of their callers resumes with BLOCKING_TASK_LOST_MESSAGE; the pool must end before the io_context
// of any caller still waiting on it.
boost::asio::awaitable<void> run_blocking_on(boost::asio::thread_pool& pool, std::function<void()> body);

// The threads of a blocking pool: one per processor the process may use, at least 2, so that a backup or
// a restore staging, which holds a thread for its whole length, never makes a listing wait behind it.
std::size_t blocking_pool_size();

// While it lives, run_blocking runs its bodies on `pool`. The runtime makes one for its own pool once the
// pool runs, and ends it before it stops the pool: once the destructor has returned, run_blocking posts
// nothing more to `pool`, so the owner may stop, join and destroy it, and must do so before the
// io_contexts that the pool's callers resume on are destroyed. When several are alive (the service host
// runs a second runtime beside the process's first), the one made last serves. With none alive,
// run_blocking uses a fallback pool of blocking_pool_size() threads, made on first use and never
// destroyed, so that no task still queued at exit outlives what it would resume; only code that runs
// without a runtime (the unit tests of the areas below cli) reaches it.
class InstalledBlockingPool {
 public:
  explicit InstalledBlockingPool(boost::asio::thread_pool& pool);
  ~InstalledBlockingPool();
  InstalledBlockingPool(const InstalledBlockingPool&) = delete;
  InstalledBlockingPool& operator=(const InstalledBlockingPool&) = delete;

 private:
  boost::asio::thread_pool& pool_;
};

// The posts to an execution context (an io_context) from threads that do not run it: a blocking pool's
// thread completing a caller, a signal thread waking a waiter. Asio's post releases the scheduler's lock
// before it signals the condition variable that a thread in run() may sleep on, so the context's owner
// can see the posted function run, return from run() and destroy the context while the posting thread
// is still inside post(). Such a post is made inside a Counted scope of the context's PostsInFlight
// service. A context shuts all its services down, newest first, before it frees anything, and this
// service (made after the context's scheduler) waits in its shutdown until no post is in flight.
class PostsInFlight : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit PostsInFlight(boost::asio::execution_context& context);

  // The service of `executor`'s context. Take it where the context is known to be alive, such as on
  // the thread that starts the work whose completion will be posted.
  template <typename Executor>
  static PostsInFlight& of(const Executor& executor) {
    return boost::asio::use_service<PostsInFlight>(
        boost::asio::query(executor, boost::asio::execution::context));
  }

  // Counts one post in flight for its lifetime: make the post, and let go of every copy of the
  // context's executor, inside it.
  class Counted {
   public:
    explicit Counted(PostsInFlight& posts);
    ~Counted();
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

   private:
    PostsInFlight& posts_;
  };

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

// Test hook: runs on the pool's thread right after a task's outcome has been posted to its caller, while
// that post still counts as in flight: the destruction of the caller's execution context waits until
// the hook has returned. Unset (the default), nothing runs.
void set_blocking_after_post_hook(std::function<void()> hook);

}  // namespace sarovel::maintenance
