#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sarovel {

// A mutex for Asio coroutines: waiters suspend instead of blocking their thread and get the lock in
// the order in which they asked for it. Safe to use from any number of threads; the guard may be
// released on another thread or executor than the one that took it.
//
// The lock is handed over by value: the waiter's completion carries the guard, so a waiter that is
// cancelled after the lock was already handed to it, or whose completion is destroyed without running
// (its io_context went away), releases the lock through the guard's destructor and nothing leaks.
//
// The mutex must outlive every guard and every pending wait.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() noexcept = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return mutex_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

    // Releases the lock early; the next waiter, if any, gets it.
    void unlock() noexcept {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Takes the lock when it is free and nobody waits for it; never suspends.
  std::optional<Guard> try_lock();

  // True while some guard holds the lock (a snapshot; only for diagnostics and tests).
  bool is_locked() const;

  // How many waits are queued (a snapshot; only for diagnostics and tests).
  std::size_t waiting() const;

  // How many try_lock calls found the lock taken so far (only for diagnostics and tests: it lets a
  // test see that a task which only tries the lock has come by and given way).
  std::size_t refused_tries() const;

  // Waits for the lock in FIFO order. Completion signature: void(error_code, Guard). A cancelled
  // wait completes with operation_aborted and an empty guard, and leaves the queue at once.
  template <typename CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, Guard)>(
        [this](auto handler) { initiate_lock(std::move(handler), std::nullopt); }, token);
  }

  // Waits at most `timeout` for the lock. Completion signature: void(error_code, Guard); when the time
  // passes first the guard is empty and the error code is clear.
  template <typename CompletionToken>
  auto async_lock_for(std::chrono::steady_clock::duration timeout, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, Guard)>(
        [this, timeout](auto handler) { initiate_lock(std::move(handler), timeout); }, token);
  }

  // Waits for the lock; throws operation_aborted (boost::system::system_error) when cancelled.
  boost::asio::awaitable<Guard> lock();

  // Waits at most `timeout` for the lock; nothing when the time passed first.
  boost::asio::awaitable<std::optional<Guard>> lock_for(std::chrono::steady_clock::duration timeout);

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Called at most once, outside the state lock.
    virtual void complete(boost::system::error_code ec, Guard guard) = 0;
    void finish(boost::system::error_code ec, Guard guard) {
      if (timer) timer->cancel();
      complete(ec, std::move(guard));
    }
    std::list<std::shared_ptr<Waiter>>::iterator position;
    bool queued = false;
    bool cancelled = false;  // cancelled or timed out before it was queued
    boost::system::error_code cancel_code;  // operation_aborted, or clear for a time-out
    bool done = false;  // taken out of the queue or completed: later cancellations are ignored
    // The timed wait's timer; cancelled by whoever takes the waiter out of the queue first.
    std::shared_ptr<boost::asio::steady_timer> timer;
  };

  template <typename Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h)
        : handler(std::move(h)),
          work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
    void complete(boost::system::error_code ec, Guard guard) override {
      auto executor = work.get_executor();
      // Never invoked inline: unlock() runs inside destructors and other coroutines.
      boost::asio::post(executor, [h = std::move(handler), ec, g = std::move(guard),
                                   w = std::move(work)]() mutable { std::move(h)(ec, std::move(g)); });
    }
    Handler handler;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
  };

  template <typename Handler>
  void initiate_lock(Handler handler, std::optional<std::chrono::steady_clock::duration> timeout);
  void arm_timeout(const std::shared_ptr<Waiter>& waiter, const boost::asio::any_io_executor& executor,
                   std::chrono::steady_clock::duration timeout);

  enum class Enqueued { queued, took_lock, cancelled };
  // Queues a waiter at the tail, or takes the free lock for it, or reports that it was cancelled
  // before it could be queued.
  Enqueued enqueue_or_take(const std::shared_ptr<Waiter>& waiter);
  // Ends a waiter's wait with `code` (operation_aborted, or clear for a time-out); true when it was
  // queued and has been taken out, and the caller completes it. A waiter not queued yet is completed
  // by enqueue_or_take instead.
  bool cancel_waiter(const std::shared_ptr<Waiter>& waiter, boost::system::error_code code);
  void unlock() noexcept;

  mutable std::mutex state_mutex_;
  bool locked_ = false;
  std::size_t refused_tries_ = 0;
  // The queue owns its waiters; the cancellation handler of a waiter keeps a weak reference so that it
  // can find out whether the waiter is still queued.
  std::list<std::shared_ptr<Waiter>> queue_;
};

template <typename Handler>
void AsyncMutex::initiate_lock(Handler handler, std::optional<std::chrono::steady_clock::duration> timeout) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler));
  // The timer is armed before the waiter can be seen by anyone else. Awaitable operators are not used
  // for the timed wait: they are unsafe when the caller's executor runs on several threads.
  if (timeout) arm_timeout(waiter, boost::asio::any_io_executor(waiter->work.get_executor()), *timeout);
  // The slot is assigned before the waiter becomes visible to unlockers: once queued, its completion
  // may run on another thread at any moment, after which the slot belongs to the waiter's next
  // operation. The unlocking side never touches the slot. A cancellation that arrives before the
  // waiter is queued is remembered; one that arrives after the lock was handed over is ignored, since
  // the completion carries the guard and dropping that guard passes the lock on.
  if (slot.is_connected()) {
    slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto w = weak.lock(); w && cancel_waiter(w, boost::asio::error::operation_aborted)) {
        w->finish(boost::asio::error::operation_aborted, Guard());
      }
    });
  }
  switch (enqueue_or_take(waiter)) {
    case Enqueued::queued:
      break;
    case Enqueued::took_lock:
      waiter->finish({}, Guard(this));
      break;
    case Enqueued::cancelled:
      waiter->finish(waiter->cancel_code, Guard());
      break;
  }
}

}  // namespace sarovel
