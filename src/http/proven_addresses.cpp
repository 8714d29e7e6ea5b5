#include "http/proven_addresses.hpp"

#include <algorithm>

namespace sarovel::http {

ProvenAddresses::ProvenAddresses(std::size_t capacity, Clock::duration window)
    : capacity_(std::max<std::size_t>(capacity, 1)), window_(window) {}

void ProvenAddresses::note(std::string_view ip, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (auto known = proven_.find(ip); known != proven_.end()) {
    known->second = std::max(known->second, now);
    return;
  }
  if (proven_.size() >= capacity_) {
    // Expired addresses go first; with none, the one proven longest ago. Only a new address at a full
    // list walks it, and the list is small.
    std::erase_if(proven_, [&](const auto& entry) { return now - entry.second >= window_; });
    if (proven_.size() >= capacity_) {
      proven_.erase(std::min_element(proven_.begin(), proven_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  proven_.emplace(std::string(ip), now);
}

bool ProvenAddresses::contains(std::string_view ip, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto known = proven_.find(ip);
  return known != proven_.end() && now - known->second < window_;
}

std::size_t ProvenAddresses::size() const {
  std::lock_guard lock(mutex_);
  return proven_.size();
}

}  // namespace sarovel::http
