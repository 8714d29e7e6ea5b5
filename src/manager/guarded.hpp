#pragma once

#include <mutex>
#include <utility>

namespace sarovel::manager {

// A value behind a std::mutex, reachable only while the mutex is held. For the Manager's short
// sections (registry, process table, error texts) that never suspend: a Locked must never live across
// a co_await.
//
// The value is reached only through a named Locked: `*` and `->` are refused on a temporary. With a
// temporary, `for (auto& e : g.lock()->list)` would release the mutex before the loop body runs (the
// temporary dies once the range is bound), and the body would read the value unlocked.
template <typename T>
class Guarded {
 public:
  class Locked {
   public:
    T& operator*() const& noexcept { return *value_; }
    T* operator->() const& noexcept { return value_; }
    T& operator*() const&& = delete;
    T* operator->() const&& = delete;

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

  [[nodiscard]] Locked lock() { return Locked(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace sarovel::manager
