#pragma once

// The peer addresses from which the manager's own credentials came lately. The request guard notes an
// address each time a request from it passes authentication; a full listener keeps a few places beyond
// its cap for newcomers from these addresses (ServerOptions::reserved_places), so that a crowd whose
// answers all move cannot keep an administrator out. Safe to use from any thread.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace sarovel::http {

class ProvenAddresses {
 public:
  using Clock = std::chrono::steady_clock;

  // Addresses kept at most; a new one beyond them takes the place of the one proven longest ago.
  static constexpr std::size_t CAPACITY = 256;
  // How long an address stays proven after the last request from it that passed authentication.
  static constexpr Clock::duration WINDOW = std::chrono::hours(24);

  explicit ProvenAddresses(std::size_t capacity = CAPACITY, Clock::duration window = WINDOW);

  // A request from `ip` passed authentication at `now`.
  void note(std::string_view ip, Clock::time_point now = Clock::now());
  // Whether a request from `ip` passed authentication within the window before `now`.
  bool contains(std::string_view ip, Clock::time_point now = Clock::now()) const;
  // Addresses kept, expired ones that no later note has swept included.
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  const Clock::duration window_;
  mutable std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> proven_;
};

}  // namespace sarovel::http
