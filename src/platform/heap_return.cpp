#include "platform/heap_return.hpp"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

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
    last_closing_ = Clock::now();
    if (closings_++ == 0) first_closing_ = last_closing_;
    if (closings_ == HEAP_RETURN_AFTER_CLOSINGS) wake_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return closings_ >= HEAP_RETURN_AFTER_CLOSINGS; });
      // Wait for the burst to pause (or for the latest time), and for the interval since the last return.
      for (;;) {
        const auto due =
            std::max(std::min(last_closing_ + HEAP_RETURN_QUIET, first_closing_ + HEAP_RETURN_LATEST),
                     last_return_ + HEAP_RETURN_INTERVAL);
        if (Clock::now() >= due) break;
        wake_.wait_until(lock, due);
      }
      closings_ = 0;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      last_return_ = Clock::now();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t closings_ = 0;
  Clock::time_point first_closing_;
  Clock::time_point last_closing_;
  Clock::time_point last_return_;
};

}  // namespace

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
