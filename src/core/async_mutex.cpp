/*
 * Implements a FIFO lock for coroutines whose whole state (locked_, queue_, refused_tries_) sits
 * under state_mutex_, while waiter completions run only after that mutex is released. A new waiter
 * is either handed the free lock, queued, or completed as cancelled by enqueue_or_take. unlock
 * passes the lock straight to the queue head rather than freeing it. Cancellations and time-outs
 * both go through cancel_waiter, whose done flag lets only the first of unlock, cancel or timer
 * complete a waiter.
 */
#include "core/async_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace sarovel {

namespace asio = boost::asio;

AsyncMutex::~AsyncMutex() {
  // Waiters are moved out under the lock and completed after it, each with operation_aborted and
  // an empty guard.
  std::list<std::shared_ptr<Waiter>> left;
  {
    std::lock_guard lock(state_mutex_);
    for (auto& w : queue_) {
      w->queued = false;
      w->done = true;
    }
    left.swap(queue_);
  }
  for (auto& w : left) w->finish(asio::error::operation_aborted, Guard());
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_mutex_);
  // unlock hands the lock to the queue head without clearing locked_, so a nonempty queue always
  // leaves locked_ true and this one check also refuses while others wait.
  if (locked_) {
    ++refused_tries_;
    return std::nullopt;
  }
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_mutex_);
  return locked_;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_mutex_);
  return queue_.size();
}

std::size_t AsyncMutex::refused_tries() const {
  std::lock_guard lock(state_mutex_);
  return refused_tries_;
}

AsyncMutex::Enqueued AsyncMutex::enqueue_or_take(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(state_mutex_);
  if (waiter->cancelled) {
    waiter->done = true;
    return Enqueued::cancelled;
  }
  if (!locked_) {
    locked_ = true;
    waiter->done = true;
    return Enqueued::took_lock;
  }
  waiter->position = queue_.insert(queue_.end(), waiter);
  waiter->queued = true;
  return Enqueued::queued;
}

bool AsyncMutex::cancel_waiter(const std::shared_ptr<Waiter>& waiter, boost::system::error_code code) {
  std::lock_guard lock(state_mutex_);
  if (waiter->done) return false;
  // A cancellation racing ahead of enqueue_or_take only records its code, the first one winning;
  // enqueue_or_take then completes the waiter with it.
  if (!waiter->queued) {
    if (!waiter->cancelled) waiter->cancel_code = code;
    waiter->cancelled = true;
    return false;
  }
  waiter->queued = false;
  waiter->done = true;
  queue_.erase(waiter->position);
  return true;
}

void AsyncMutex::unlock() noexcept {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(state_mutex_);
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    // The lock stays taken: it passes straight to the first waiter, so nobody can slip in between.
    next = std::move(queue_.front());
    queue_.pop_front();
    next->queued = false;
    next->done = true;
  }
  try {
    next->finish({}, Guard(this));
  } catch (...) {
    // Posting failed (out of memory): the guard inside the failed post has already released the lock.
  }
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // A free lock is taken here without starting an async operation.
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_return co_await async_lock(asio::use_awaitable);
}

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_for(
    std::chrono::steady_clock::duration timeout) {
  if (auto guard = try_lock()) co_return std::move(*guard);
  auto guard = co_await async_lock_for(timeout, asio::use_awaitable);
  if (!guard) co_return std::nullopt;
  co_return std::move(guard);
}

void AsyncMutex::arm_timeout(const std::shared_ptr<Waiter>& waiter, const asio::any_io_executor& executor,
                             std::chrono::steady_clock::duration timeout) {
  waiter->timer = std::make_shared<asio::steady_timer>(executor, timeout);
  waiter->timer->async_wait([this, weak = std::weak_ptr<Waiter>(waiter)](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the waiter got the lock or was cancelled
    // The weak reference keeps the timer from holding a finished waiter alive. A clear code passed
    // to cancel_waiter marks a time-out: the waiter ends with no error and an empty guard, which
    // lock_for turns into nullopt.
    if (auto w = weak.lock(); w && cancel_waiter(w, {})) w->finish({}, Guard());
  });
}

}  // namespace sarovel
