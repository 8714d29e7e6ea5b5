#pragma once

// The server core of the management listener: listening socket, one coroutine per connection, plain or
// TLS, HTTP/1.1 and (with prior knowledge) HTTP/2, time and size limits, the caps on connections, and
// graceful shutdown. Requests reach the caller's handler through the protocol-independent Request of
// message.hpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/http2.hpp"
#include "http/message.hpp"
#include "http/proven_addresses.hpp"
#include "http/tls.hpp"

namespace sarovel::http {

using namespace std::chrono_literals;

// The handler answers every request it is given; an exception that escapes it ends the connection
// without an answer. It may suspend (wait on locks, timers); it is cancelled (terminal cancellation)
// when the grace period of a shutdown ends while it runs.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

struct ServerOptions {
  // A new connection must send the first byte of its first request within this time (counted from the
  // accept, or from the end of the TLS handshake); over HTTP/2, the first request's HEADERS frame.
  std::chrono::steady_clock::duration first_byte_timeout = 10s;
  // From the first byte of a request until its header is complete.
  std::chrono::steady_clock::duration header_timeout = 30s;
  // Reading one request body, counted from the handler's call of read_body.
  std::chrono::steady_clock::duration body_timeout = 30s;
  // Waiting for the next request on a kept-alive connection.
  std::chrono::steady_clock::duration idle_timeout = 60s;
  // Writing one response.
  std::chrono::steady_clock::duration write_timeout = 30s;
  // A write that has made no progress for this long waits on its client: when the listener is full,
  // its connection may give way. Before that, the answer counts as moving.
  std::chrono::steady_clock::duration send_stall = 1s;
  // Completing the TLS handshake.
  std::chrono::steady_clock::duration tls_handshake_timeout = 10s;
  // Wait after a failed accept before the next one.
  std::chrono::steady_clock::duration accept_retry_delay = 50ms;
  // Request line and header fields together.
  std::size_t header_limit = 8 * 1024;
  // Open connections at once. When they are all open, a new one takes the place of another, which is
  // closed (an HTTP/2 one after a GOAWAY when it can still be sent): the connection idle the longest
  // (kept alive between requests, or HTTP/2 with no stream open); else one that waits on its client (a
  // request head or body not yet complete, a TLS handshake, an answer the client does not take, an
  // HTTP/2 connection whose open streams all wait so), from the address that holds the most connections,
  // the one waiting the longest. A request that a handler works on and an answer that moves never give
  // way: with every place holding one, the new connection is accepted and closed at once (one from a
  // proven address may still take a reserved place, see reserved_places). The choice is final: from that
  // moment the chosen connection hands no new request to a handler (an HTTP/1.1 one closes instead of
  // reading its next request, an HTTP/2 one refuses the streams that arrive), nor a request body that ends
  // after the choice (the body read fails, and the handler, which reads a body before it acts, never acts),
  // so only work taken on before the choice could have kept it. The newcomer is served once the chosen
  // connection has closed on its own strand (see arriving_places).
  //
  // Open connections never exceed max_connections + reserved_places + leaving_places + arriving_places:
  // the listener's places, the reserved ones, the connections that gave way and still finish, and the
  // chosen connections that have not yet closed (each in the place of a newcomer that waits for it, or of
  // the newcomer whose place is being decided).
  std::size_t max_connections = 1024;
  // Places beyond max_connections for newcomers from the `proven` addresses, taken first by such a
  // newcomer when the listener's own places are all taken: a crowd whose answers all move keeps every
  // place as the manager's own work, and would otherwise keep an administrator out. A connection in a
  // reserved place gives way only to another newcomer from a proven address. Without `proven`, no reserve.
  std::size_t reserved_places = 32;
  std::shared_ptr<const ProvenAddresses> proven;
  // Connections that gave way and still finish politely: an HTTP/2 connection sends its GOAWAY and ends as
  // a graceful end ends it, and is cut once leaving_grace has passed. While all these places are taken, a
  // connection that gives way is closed at once, so a crowd that makes room many times a second never
  // holds more sockets than these.
  std::size_t leaving_places = 16;
  std::chrono::steady_clock::duration leaving_grace = 1s;
  // Newcomers admitted in the place of a chosen connection that has not yet closed, the one whose place is
  // being decided included. The listener goes on accepting while one waits, so that a crowd that keeps the
  // chosen connections' strands busy does not hold up the newcomers behind it; while all these places are
  // taken, new connections wait in the listen queue.
  std::size_t arriving_places = 8;
  // Open connections from one peer IP address at once. A newcomer from an address at its cap takes the
  // place of a connection of its own address that gives way (the one idle the longest, else the one that
  // has waited on its client the longest), so that clients behind one address (a NAT, a proxy) are not
  // locked out by one another's idle connections; with every connection of the address at work, it is
  // accepted and closed at once. Connections of the address that were chosen to make room and have not yet
  // closed, or that gave way and still finish, no longer count: one address holds at most this many
  // connections in places, and never more than this + leaving_places + arriving_places sockets.
  std::size_t max_connections_per_address = 128;
  // Added to the answers that the server makes by itself (malformed request, oversized header).
  Headers error_headers;
  // Connections that open with the HTTP/2 preface.
  Http2Limits http2;
};

// The graceful-shutdown handle of one server; safe to use from any thread, before, during and after
// serve().
class ShutdownHandle {
 public:
  ShutdownHandle();
  ~ShutdownHandle();
  ShutdownHandle(const ShutdownHandle&) = delete;
  ShutdownHandle& operator=(const ShutdownHandle&) = delete;

  // Stops accepting, closes idle connections at once and lets requests in progress finish; after
  // `grace` (counted from this call) the connections still open are closed. Without a grace period
  // the server waits for every connection to finish. Only the first call counts.
  void graceful_shutdown(std::optional<std::chrono::steady_clock::duration> grace);
  // Stops accepting and closes every connection now, cancelling the handlers that run.
  void shutdown();
  // Open connections at this moment.
  std::size_t connection_count() const;
  // Of those, the ones that count as idle (first in line to make room when the listener is full).
  std::size_t idle_connection_count() const;
  // Of those, the ones that wait on their client (next in line).
  std::size_t waiting_connection_count() const;
  // What serving holds at this moment, for a failure message: the listener's counts, then a line per open
  // connection (peer, standing and for how long, whether its coroutine has started and whether a forced
  // shutdown has cut it, and whether it was chosen to make room).
  std::string describe() const;

  struct State;
  const std::shared_ptr<State>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Binds a listening TCP socket: close-on-exec, SO_REUSEADDR (on Linux this only lets the bind pass over
// connections in TIME_WAIT; a port that anything listens on is still refused), IPV6_V6ONLY on IPv6.
// Throws sarovel::Error with the operating system's text and errno, e.g.
// "Address already in use (os error 98)".
boost::asio::ip::tcp::acceptor bind_listener(const boost::asio::any_io_executor& executor,
                                             const boost::asio::ip::address& address, std::uint16_t port,
                                             int backlog = 128);

// Serves `listener` until the shutdown handle has ended serving: no new connection, every
// connection closed. Over TLS when `tls` is given (each connection uses the context that the handle
// holds when the connection is accepted), else plain HTTP. The listener is closed on return. A
// connection that opens with the HTTP/2 preface speaks HTTP/2 (prior knowledge; ALPN offers only
// HTTP/1.1) and its requests reach the same handler.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor listener, TlsHandlePtr tls, Handler handler,
                                   std::shared_ptr<ShutdownHandle> shutdown, ServerOptions options = {});

}  // namespace sarovel::http
