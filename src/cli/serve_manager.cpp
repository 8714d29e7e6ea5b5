#include "cli/serve_manager.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>

namespace sarovel::cli {

namespace asio = boost::asio;

namespace detail {

struct StopWaiter {
  virtual ~StopWaiter() = default;
  // Called at most once, outside the state lock.
  virtual void complete(boost::system::error_code ec) = 0;
};

struct StopState {
  std::mutex mutex;
  bool value = false;
  bool sender_alive = true;
  std::list<std::shared_ptr<StopWaiter>> waiters;

  // Takes every waiter out of the list when `change` changed something.
  template <typename Change>
  void change_and_wake(Change change) {
    std::list<std::shared_ptr<StopWaiter>> woken;
    {
      std::lock_guard lock(mutex);
      if (!change()) return;
      woken.swap(waiters);
    }
    for (auto& waiter : woken) waiter->complete({});
  }

  bool remove_if_queued(const std::shared_ptr<StopWaiter>& waiter) {
    std::lock_guard lock(mutex);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (*it == waiter) {
        waiters.erase(it);
        return true;
      }
    }
    return false;
  }
};

}  // namespace detail

namespace {

template <typename Handler>
struct StopWaiterFor final : detail::StopWaiter {
  explicit StopWaiterFor(Handler h)
      : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  void complete(boost::system::error_code ec) override {
    auto executor = work.get_executor();
    // Never inline: the sender runs on the signal-dispatch thread, not on the waiter's runtime.
    asio::post(executor, [h = std::move(handler), ec, w = std::move(work)]() mutable { std::move(h)(ec); });
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

template <typename Handler>
void initiate_stop_wait(const std::shared_ptr<detail::StopState>& state, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_shared<StopWaiterFor<Handler>>(std::move(handler));
  bool settled = false;
  {
    std::lock_guard lock(state->mutex);
    settled = state->value || !state->sender_alive;
    if (!settled) state->waiters.push_back(waiter);
  }
  if (settled) {
    waiter->complete({});
    return;
  }
  if (slot.is_connected()) {
    slot.assign([state, weak = std::weak_ptr<detail::StopWaiter>(waiter)](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      auto w = weak.lock();
      if (w && state->remove_if_queued(w)) w->complete(asio::error::operation_aborted);
    });
  }
}

}  // namespace

bool StopReceiver::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

asio::awaitable<void> StopReceiver::changed() const {
  auto state = state_;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [state](auto handler) { initiate_stop_wait(state, std::move(handler)); }, asio::use_awaitable);
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

StopSender::~StopSender() { release(); }

void StopSender::release() noexcept {
  if (!state_) return;
  state_->change_and_wake([this] { return std::exchange(state_->sender_alive, false); });
  state_.reset();
}

void StopSender::send() const {
  state_->change_and_wake([this] { return !std::exchange(state_->value, true); });
}

void StopSender::forget_waiters() const {
  std::list<std::shared_ptr<detail::StopWaiter>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->waiters);
  }
  // Destroyed here, outside the lock: their handlers own coroutine frames.
}

std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto state = std::make_shared<detail::StopState>();
  return {StopSender(state), StopReceiver(state)};
}

}  // namespace sarovel::cli
