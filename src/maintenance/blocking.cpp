#include "maintenance/blocking.hpp"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <thread>

#include "core/error.hpp"

namespace sarovel::maintenance {

namespace asio = boost::asio;

namespace {

asio::thread_pool& blocking_pool() {
  // Never destroyed: a task still queued at exit must not outlive the runtime it would resume.
  static auto* pool = new asio::thread_pool(std::max(2U, std::thread::hardware_concurrency()));
  return *pool;
}

// The waiting coroutine's completion, delivered exactly once: with the body's outcome, or, when the
// pool drops the task unrun, with BLOCKING_TASK_LOST_MESSAGE.
template <typename Handler>
class Completion {
 public:
  explicit Completion(Handler handler)
      : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() {
    if (!done_) complete(std::make_exception_ptr(Error(std::string(BLOCKING_TASK_LOST_MESSAGE))));
  }

  void complete(std::exception_ptr outcome) {
    done_ = true;
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), outcome]() mutable { std::move(handler)(outcome); });
    work_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  bool done_ = false;
};

}  // namespace

asio::awaitable<void> run_blocking(std::function<void()> body) {
  co_await run_blocking_on(blocking_pool(), std::move(body));
}

asio::awaitable<void> run_blocking_on(asio::thread_pool& pool, std::function<void()> body) {
  auto initiate = [&pool, &body](auto handler) {
    using Handler = decltype(handler);
    auto completion = std::make_shared<Completion<Handler>>(std::move(handler));
    asio::post(pool, [completion, body = std::move(body)]() mutable {
      std::exception_ptr outcome;
      try {
        body();
      } catch (...) {
        outcome = std::current_exception();
      }
      completion->complete(outcome);
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(initiate,
                                                                                          asio::use_awaitable);
}

}  // namespace sarovel::maintenance
