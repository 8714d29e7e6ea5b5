#include "maintenance/blocking.hpp"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.hpp"
#include "platform/cpus.hpp"

namespace sarovel::maintenance {

namespace asio = boost::asio;

namespace {

std::mutex after_post_hook_mutex;
std::function<void()> after_post_hook;

void run_after_post_hook() {
  std::function<void()> hook;
  {
    const std::lock_guard lock(after_post_hook_mutex);
    hook = after_post_hook;
  }
  if (hook) hook();
}

// The installed pools, in the order they were installed; run_blocking posts to the last. Posts happen
// with the mutex held, so an uninstalled pool receives nothing after its InstalledBlockingPool has ended.
std::mutex installed_mutex;
std::vector<asio::thread_pool*> installed_pools;

asio::thread_pool& fallback_pool() {
  // Never destroyed: a task still queued at exit must not outlive the runtime it would resume.
  static auto* pool = new asio::thread_pool(blocking_pool_size());
  return *pool;
}

// The waiting coroutine's completion, delivered exactly once: with the body's outcome, or, when the
// pool drops the task unrun, with BLOCKING_TASK_LOST_MESSAGE.
template <typename Handler>
class Completion {
 public:
  explicit Completion(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))),
        posts_(PostsInFlight::of(work_.get_executor())) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() {
    if (!done_) complete(std::make_exception_ptr(Error(std::string(BLOCKING_TASK_LOST_MESSAGE))));
  }

  // Once the outcome is posted the caller may resume and finish: the work guard goes with the posted
  // function and ends on the caller's side, and the post goes through a copy of the executor that counts
  // no work. The post itself, and the end of that copy, still touch the caller's context: both happen
  // inside the context's count of posts in flight, which its destruction waits for. After that this
  // thread touches nothing of the context.
  void complete(std::exception_ptr outcome) {
    done_ = true;
    const PostsInFlight::Counted counted(posts_);
    auto executor = asio::prefer(work_.get_executor(), asio::execution::outstanding_work.untracked);
    asio::post(executor, [handler = std::move(handler_), outcome, work = std::move(work_)]() mutable {
      std::move(handler)(outcome);
    });
    run_after_post_hook();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  PostsInFlight& posts_;
  bool done_ = false;
};

// Waits for `body`, run on the pool that `post` hands its task to, and resumes on the caller's executor.
template <typename Post>
asio::awaitable<void> await_blocking(Post post, std::function<void()> body) {
  auto initiate = [&post, &body](auto handler) {
    using Handler = decltype(handler);
    auto completion = std::make_shared<Completion<Handler>>(std::move(handler));
    post([completion, body = std::move(body)]() mutable {
      std::exception_ptr outcome;
      try {
        body();
      } catch (...) {
        outcome = std::current_exception();
      }
      completion->complete(outcome);
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      initiate, asio::use_awaitable);
}

}  // namespace

PostsInFlight::PostsInFlight(asio::execution_context& context) : asio::execution_context::service(context) {}

PostsInFlight::Counted::Counted(PostsInFlight& posts) : posts_(posts) {
  const std::lock_guard lock(posts_.mutex_);
  ++posts_.count_;
}

// Notifies with the lock held: the waiter sees the count reach zero only once this thread has let go of
// the lock, and may then destroy both.
PostsInFlight::Counted::~Counted() {
  const std::lock_guard lock(posts_.mutex_);
  if (--posts_.count_ == 0) posts_.idle_.notify_all();
}

void PostsInFlight::shutdown() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return count_ == 0; });
}

std::size_t blocking_pool_size() { return std::max<std::size_t>(2, platform::usable_cpu_count()); }

InstalledBlockingPool::InstalledBlockingPool(asio::thread_pool& pool) : pool_(pool) {
  const std::lock_guard lock(installed_mutex);
  installed_pools.push_back(&pool_);
}

InstalledBlockingPool::~InstalledBlockingPool() {
  const std::lock_guard lock(installed_mutex);
  const auto last = std::find(installed_pools.rbegin(), installed_pools.rend(), &pool_);
  if (last != installed_pools.rend()) installed_pools.erase(std::next(last).base());
}

void set_blocking_after_post_hook(std::function<void()> hook) {
  const std::lock_guard lock(after_post_hook_mutex);
  after_post_hook = std::move(hook);
}

asio::awaitable<void> run_blocking(std::function<void()> body) {
  auto post = [](auto task) {
    const std::lock_guard lock(installed_mutex);
    asio::post(installed_pools.empty() ? fallback_pool() : *installed_pools.back(), std::move(task));
  };
  co_await await_blocking(std::move(post), std::move(body));
}

asio::awaitable<void> run_blocking_on(asio::thread_pool& pool, std::function<void()> body) {
  auto post = [&pool](auto task) { asio::post(pool, std::move(task)); };
  co_await await_blocking(std::move(post), std::move(body));
}

}  // namespace sarovel::maintenance
