#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sarovel::api {

// Sessions and rate windows are timed by the monotonic clock only, so a wall-clock change never ends or
// extends them.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::chrono::seconds RATE_WINDOW{60};
inline constexpr std::size_t MAX_RATE_CLIENTS = 4096;
inline constexpr std::uint32_t REQUEST_LIMIT = 240;
inline constexpr std::uint32_t LOGIN_ATTEMPT_LIMIT = 5;
inline constexpr std::chrono::seconds SESSION_MAX_AGE{28800};
inline constexpr std::chrono::seconds SESSION_IDLE_TIMEOUT{1800};
inline constexpr std::size_t MAX_SESSIONS = 128;

struct Session {
  std::string csrf;
  Instant created;
  Instant last_seen;
};

struct RateWindow {
  Instant started;
  std::uint32_t count = 0;
};

// The windows of one limit, keyed by the client's IP address text without the port; IPv4 and IPv6 forms
// never share a key. At most MAX_RATE_CLIENTS windows are kept. A full table never refuses a newcomer:
// windows that have run out go first, and then the window of the client seen least recently makes room,
// so no client is ever refused because of the hits of other addresses.
//
// Every operation costs O(log n) at worst: the windows are also kept in the order they began (so the
// run-out ones are found at the front) and in the order their clients were last seen (so the one that
// matters least is found at the front), and nothing walks the whole table.
class RateMap {
 public:
  RateMap() = default;
  // The orders hold views of the table's keys, which a copy would leave pointing into the original; a move
  // hands the nodes over and keeps them valid.
  RateMap(const RateMap&) = delete;
  RateMap& operator=(const RateMap&) = delete;
  RateMap(RateMap&&) noexcept = default;
  RateMap& operator=(RateMap&&) noexcept = default;

  // Counts one hit of `ip` at `now` and tells whether it is within `limit` (see check_rate_limit).
  bool hit(const std::string& ip, std::uint32_t limit, Instant now);

  // The window of `ip`, or none; only its count may be changed through the second form.
  const RateWindow* find(const std::string& ip) const;
  RateWindow* find(const std::string& ip);
  std::size_t size() const { return slots_.size(); }

 private:
  // Views of the keys in slots_, whose nodes stay put until they are erased.
  using StartOrder = std::multimap<Instant, const std::string*>;
  using UseOrder = std::list<const std::string*>;

  struct Slot {
    RateWindow window;
    StartOrder::iterator by_start;
    UseOrder::iterator by_use;
  };

  void erase(const std::string& ip);

  std::unordered_map<std::string, Slot> slots_;
  StartOrder by_start_;  // earliest window first
  UseOrder by_use_;      // least recently seen client first
};

// Everything authentication knows, in memory only: a restart forgets every session and counter.
struct AuthState {
  std::string token_hash;                             // sha256_hex of the administrator token
  std::unordered_map<std::string, Session> sessions;  // keyed by sha256_hex of the session token
  RateMap login_attempts;
  RateMap request_counts;
};

// The one plain mutex around AuthState. A holder that leaves by an exception poisons it, and from then on
// lock() refuses: half-changed authentication state is never trusted again.
class SharedAuthState {
 public:
  explicit SharedAuthState(AuthState state) : state_(std::move(state)) {}

  class Lock {
   public:
    Lock(Lock&& other) noexcept = default;
    ~Lock();
    AuthState& operator*() const { return *state_; }
    AuthState* operator->() const { return state_; }

   private:
    friend class SharedAuthState;
    Lock(SharedAuthState& owner, std::unique_lock<std::mutex> lock);
    SharedAuthState* owner_;
    std::unique_lock<std::mutex> lock_;
    AuthState* state_;
    int exceptions_at_entry_;
  };

  // None when the state is poisoned (the lock is released again before returning).
  std::optional<Lock> lock();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  AuthState state_;
};

// Counts one hit of `ip` in its fixed 60-second window and tells whether it is within `limit`. Windows 60 s
// old or older are pruned first; in a full map a new client takes the place of the window that matters
// least.
bool check_rate_limit(RateMap& map, const std::string& ip, std::uint32_t limit);
bool check_rate_limit(RateMap& map, const std::string& ip, std::uint32_t limit, Instant now);

// Byte equality whose running time depends only on the lengths, never on where the bytes differ.
bool constant_time_eq(std::string_view a, std::string_view b);

// True when `token` is the administrator token whose digest is `token_hash`; only 64-byte tokens are hashed.
bool verify_admin_token(std::string_view token_hash, std::string_view token);

// Removes every session past its maximum age or idle timeout.
void sweep_sessions(std::unordered_map<std::string, Session>& sessions);
void sweep_sessions(std::unordered_map<std::string, Session>& sessions, Instant now);

// The CSRF token of the live session for `token`, refreshing its last use; none for an unknown, ended or
// malformed token.
std::optional<std::string> lookup_session(std::unordered_map<std::string, Session>& sessions,
                                          std::string_view token);
std::optional<std::string> lookup_session(std::unordered_map<std::string, Session>& sessions,
                                          std::string_view token, Instant now);

}  // namespace sarovel::api
