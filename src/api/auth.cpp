#include "api/auth.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "config/ids.hpp"

namespace sarovel::api {

using config::random_hex_token;
using config::sha256_hex;

SharedAuthState::Lock::Lock(SharedAuthState& owner, std::unique_lock<std::mutex> lock)
    : owner_(&owner),
      lock_(std::move(lock)),
      state_(&owner.state_),
      exceptions_at_entry_(std::uncaught_exceptions()) {}

SharedAuthState::Lock::~Lock() {
  // Leaving by an exception may have left the maps half-changed; refuse to trust them again.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
}

std::optional<SharedAuthState::Lock> SharedAuthState::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (poisoned_) return std::nullopt;
  return Lock(*this, std::move(lock));
}

namespace {

// A "then" after "now" (which the monotonic clock never produces) counts as not elapsed.
bool elapsed_at_least(Instant then, Instant now, Clock::duration span) {
  return now >= then && now - then >= span;
}

}  // namespace

bool check_rate_limit(RateMap& map, const std::string& ip, std::uint32_t limit) {
  return check_rate_limit(map, ip, limit, Clock::now());
}

bool check_rate_limit(RateMap& map, const std::string& ip, std::uint32_t limit, Instant now) {
  auto& windows = map.windows;
  if (!windows.empty()) {
    // Every window that has run out goes before the count is read. Walking all of them on every request
    // would cost each request a pass over up to 4,096 windows under the authentication lock, so the
    // walk waits until the earliest window can have run out.
    if (now >= map.next_expiry) {
      Instant earliest = Instant::max();
      std::erase_if(windows, [&](const auto& entry) {
        if (elapsed_at_least(entry.second.started, now, RATE_WINDOW)) return true;
        earliest = std::min(earliest, entry.second.started);
        return false;
      });
      map.next_expiry = windows.empty() ? Instant::min() : earliest + RATE_WINDOW;
    }
    if (windows.size() >= MAX_RATE_CLIENTS && !windows.contains(ip)) return false;
  }
  auto [it, inserted] = windows.try_emplace(ip, RateWindow{now, 0});
  if (inserted) map.next_expiry = std::min(map.next_expiry, now + RATE_WINDOW);
  if (it->second.count < std::numeric_limits<std::uint32_t>::max()) ++it->second.count;
  return it->second.count <= limit;
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    // The barrier keeps the compiler from turning the loop into an early-exit comparison.
    asm volatile("" : "+r"(difference));
  }
  return difference == 0;
}

bool verify_admin_token(std::string_view token_hash, std::string_view token) {
  if (token.size() != 64) return false;
  return constant_time_eq(sha256_hex(token), token_hash);
}

void sweep_sessions(std::unordered_map<std::string, Session>& sessions) {
  sweep_sessions(sessions, Clock::now());
}

void sweep_sessions(std::unordered_map<std::string, Session>& sessions, Instant now) {
  std::erase_if(sessions, [&](const auto& entry) {
    const Session& session = entry.second;
    return elapsed_at_least(session.created, now, SESSION_MAX_AGE) ||
           elapsed_at_least(session.last_seen, now, SESSION_IDLE_TIMEOUT);
  });
}

std::optional<std::string> lookup_session(std::unordered_map<std::string, Session>& sessions,
                                          std::string_view token) {
  return lookup_session(sessions, token, Clock::now());
}

std::optional<std::string> lookup_session(std::unordered_map<std::string, Session>& sessions,
                                          std::string_view token, Instant now) {
  if (token.size() != 64) return std::nullopt;
  sweep_sessions(sessions, now);
  auto it = sessions.find(sha256_hex(token));
  if (it == sessions.end()) return std::nullopt;
  it->second.last_seen = now;
  return it->second.csrf;
}

}  // namespace sarovel::api
