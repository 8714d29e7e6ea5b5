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
  return map.hit(ip, limit, now);
}

bool RateMap::hit(const std::string& ip, std::uint32_t limit, Instant now) {
  // Windows that have run out go first. They sit at the front of the start order, so this looks only at
  // what it removes and at one window more.
  while (!by_start_.empty() && elapsed_at_least(by_start_.begin()->first, now, RATE_WINDOW)) {
    erase(*by_start_.begin()->second);
  }

  auto found = slots_.find(ip);
  if (found == slots_.end() && slots_.size() >= MAX_RATE_CLIENTS) {
    // Every window left is live, so the client seen least recently makes room. Refusing the newcomer
    // instead would let any 4,096 addresses lock everyone else out, the administrator included. The
    // newcomer takes over the nodes of the window that goes, so a crowd of new addresses costs no
    // allocation per request.
    auto node = slots_.extract(*by_use_.front());
    auto start = by_start_.extract(node.mapped().by_start);
    node.key() = ip;
    start.key() = now;  // still a view of node.key(), which keeps its address
    node.mapped().window = RateWindow{now, 0};
    node.mapped().by_start = by_start_.insert(by_start_.end(), std::move(start));
    by_use_.splice(by_use_.end(), by_use_, node.mapped().by_use);
    found = slots_.insert(std::move(node)).position;
  } else if (found == slots_.end()) {
    // An allocation failure part-way leaves the orders out of step with the table; the caller's lock
    // then marks the whole state untrusted, so no half-made window is ever read.
    found = slots_.try_emplace(ip).first;
    Slot& slot = found->second;
    slot.window = RateWindow{now, 0};
    slot.by_use = by_use_.insert(by_use_.end(), &found->first);
    // Clock readings taken under the caller's lock arrive in order, so the hint makes this O(1).
    slot.by_start = by_start_.emplace_hint(by_start_.end(), now, &found->first);
  } else {
    by_use_.splice(by_use_.end(), by_use_, found->second.by_use);
  }

  RateWindow& window = found->second.window;
  if (window.count < std::numeric_limits<std::uint32_t>::max()) ++window.count;
  return window.count <= limit;
}

void RateMap::erase(const std::string& ip) {
  const auto found = slots_.find(ip);
  by_start_.erase(found->second.by_start);
  by_use_.erase(found->second.by_use);
  slots_.erase(found);
}

const RateWindow* RateMap::find(const std::string& ip) const {
  const auto found = slots_.find(ip);
  return found == slots_.end() ? nullptr : &found->second.window;
}

RateWindow* RateMap::find(const std::string& ip) {
  const auto found = slots_.find(ip);
  return found == slots_.end() ? nullptr : &found->second.window;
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
