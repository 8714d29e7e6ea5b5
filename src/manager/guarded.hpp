#pragma once

#include <mutex>
#include <utility>

namespace sarovel::manager {

// A value behind a std::mutex, reachable only while the mutex is held. For the Manager's short
// sections (registry, process table, error texts) that never suspend: a Locked must never live across
// a co_await.
template <typename T>
class Guarded {
 public:
  class Locked {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace sarovel::manager
