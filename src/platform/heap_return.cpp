#include "platform/heap_return.hpp"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/cpus.hpp"

namespace sarovel::platform {
namespace {

using Clock = std::chrono::steady_clock;

class HeapReturn {
 public:
  HeapReturn() {
    std::thread([this] { run(); }).detach();
  }

  void note() {
    std::lock_guard lock(mutex_);
    ++window_closings_;
    if (++closings_ == HEAP_RETURN_AFTER_CLOSINGS) wake_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return closings_ >= HEAP_RETURN_AFTER_CLOSINGS; });
      sleep_until(lock, last_return_ + HEAP_RETURN_INTERVAL);
      // Then watch the closing in windows of HEAP_RETURN_QUIET until one is calm.
      do {
        window_closings_ = 0;
        sleep_until(lock, Clock::now() + HEAP_RETURN_QUIET);
      } while (window_closings_ > HEAP_RETURN_QUIET_CLOSINGS);
      closings_ = 0;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      last_return_ = Clock::now();
    }
  }

  void sleep_until(std::unique_lock<std::mutex>& lock, Clock::time_point due) {
    while (Clock::now() < due) wake_.wait_until(lock, due);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t closings_ = 0;         // since the last return
  std::size_t window_closings_ = 0;  // in the window being watched
  Clock::time_point last_return_;
};

}  // namespace

std::size_t heap_arena_bound() { return std::max<std::size_t>(2, usable_cpu_count() / 2); }

void bound_heap_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, static_cast<int>(heap_arena_bound()));
}

void note_connection_closed() {
  try {
    // Made on first use and never destroyed: its thread runs until the process ends.
    static auto* heap_return = new HeapReturn();
    heap_return->note();
  } catch (...) {
    // No thread could be started: the memory stays with the allocator, as it would without this.
  }
}

}  // namespace sarovel::platform
