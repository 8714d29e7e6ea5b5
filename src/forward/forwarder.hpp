#pragma once

// The public port forwarder: accepts an instance's public connections, terminates TLS with the
// manager's current certificate (or passes plain TCP in development mode) and copies each
// connection's bytes to and from the instance's private backend port on 127.0.0.1.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/tls.hpp"

namespace sarovel::forward {

// Forwarded connections at once over all forwarders of one manager.
inline constexpr std::size_t FORWARD_CONNECTION_LIMIT = 2048;
// Forwarded connections at once on one forwarder.
inline constexpr std::size_t FORWARDER_CONNECTION_LIMIT = 256;
// Each direction of a connection copies through one buffer of this size.
inline constexpr std::size_t FORWARD_BUFFER_SIZE = 8192;

inline constexpr std::chrono::seconds CONNECTION_LIFETIME{86'400};
inline constexpr std::chrono::seconds TLS_HANDSHAKE_TIMEOUT{10};
inline constexpr std::chrono::seconds BACKEND_CONNECT_TIMEOUT{2};
// Pause after an accept that failed for lack of descriptors or memory, so that a full table does not
// turn the accept loop into a busy loop.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{50};
// How often a forwarder looks for a reset that arrived on a socket whose read waits for readiness
// after a read that left it empty (the one case in which no readiness event follows; see
// http/drained_read.hpp).
inline constexpr std::chrono::seconds PARKED_READ_CHECK_INTERVAL{1};
// Over TLS, ciphertext of a burst from the backend is gathered up to this size before it is sent, as
// long as the backend has more queued; it goes out as soon as the backend has nothing more.
inline constexpr std::size_t TLS_OUTPUT_GATHER_SIZE = 4 * (FORWARD_BUFFER_SIZE + 64);

// Counting permits that are only ever taken without waiting: a connection over the limit is refused,
// never queued. Safe to share between threads.
class ConnectionLimit {
 public:
  explicit ConnectionLimit(std::size_t permits) noexcept : available_(permits) {}
  ConnectionLimit(const ConnectionLimit&) = delete;
  ConnectionLimit& operator=(const ConnectionLimit&) = delete;

  bool try_acquire() noexcept {
    std::size_t current = available_.load(std::memory_order_relaxed);
    while (current > 0) {
      if (available_.compare_exchange_weak(current, current - 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  void release() noexcept { available_.fetch_add(1, std::memory_order_release); }
  std::size_t available() const noexcept { return available_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> available_;
};

using ConnectionLimitPtr = std::shared_ptr<ConnectionLimit>;

// Time limits of the forwarder; tests shorten them.
struct ForwarderTimings {
  std::chrono::steady_clock::duration connection_lifetime = CONNECTION_LIFETIME;
  std::chrono::steady_clock::duration tls_handshake_timeout = TLS_HANDSHAKE_TIMEOUT;
  std::chrono::steady_clock::duration backend_connect_timeout = BACKEND_CONNECT_TIMEOUT;
  std::chrono::steady_clock::duration parked_read_check_interval = PARKED_READ_CHECK_INTERVAL;
  std::size_t connection_limit = FORWARDER_CONNECTION_LIMIT;
};

namespace detail {
struct ForwarderState;
}

// The handle of one forwarder's accept loop. Dropping it leaves the forwarder running; abort() ends
// it. Copies refer to the same forwarder.
class ForwarderHandle {
 public:
  ForwarderHandle() = default;
  explicit ForwarderHandle(std::shared_ptr<detail::ForwarderState> state) : state_(std::move(state)) {}

  // Closes the public listener and cuts every connection of the forwarder. Returns at once; the
  // listener is closed on the forwarder's own strand right after. Safe from any thread, any number of
  // times; does nothing on an empty handle.
  void abort() const noexcept;

  // Completes once the accept loop has ended and its listener is closed (not waiting for the
  // connections it cut). Completes at once on an empty handle.
  boost::asio::awaitable<void> join() const;

  // True once the accept loop has ended.
  bool finished() const noexcept;

  // Live connections of this forwarder (a snapshot for tests and diagnostics).
  std::size_t connection_count() const noexcept;

  // How often the accept loop paused after a failed accept that was no passing fault of one connection
  // (out of descriptors or memory, for instance): a count for tests and diagnostics.
  std::size_t accept_pauses() const noexcept;

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::ForwarderState> state_;
};

// Starts a forwarder on an already bound and listening TCP socket, whose descriptor passes to the
// forwarder whatever the outcome (closed on failure). Connections go to 127.0.0.1:`backend_port`.
// Without a TLS handle the bytes pass unchanged. Runs its tasks on `executor`'s execution context,
// one strand for the accept loop and one per connection. Throws the operating system's error when
// the socket cannot be switched to non-blocking mode or registered.
ForwarderHandle spawn_port_forwarder(const boost::asio::any_io_executor& executor, int listener_fd,
                                     ConnectionLimitPtr shared_limit, http::TlsHandlePtr tls,
                                     std::uint16_t backend_port, const ForwarderTimings& timings = {});

}  // namespace sarovel::forward
