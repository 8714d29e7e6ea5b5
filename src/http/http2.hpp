#pragma once

// HTTP/2 with prior knowledge on a connection of the management listener. The frame and header
// compression engine is libnghttp2; the socket, TLS and every timer stay with the server's own
// connection, which hands the session a transport. Requests reach the same Handler as HTTP/1.1
// requests, through the same Request and Response.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "http/message.hpp"

namespace sarovel::http {

struct ServerOptions;

// Where a connection stands when the listener is full and must make room for a newcomer. An idle
// connection gives way first, then one that waits on its client; a busy one (a request that a handler
// works on) never does. A connection that is sending counts as busy while its answer moves and as
// waiting on its client once the send has made no progress for ServerOptions::send_stall.
enum class Standing { busy, idle, waiting, sending };

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// The client's connection preface, the bytes that tell an HTTP/2 client from an HTTP/1.1 one.
inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The limits of one HTTP/2 connection. The defaults follow the listener's HTTP/1.1 limits.
struct Http2Limits {
  // Streams open at once (SETTINGS_MAX_CONCURRENT_STREAMS); handlers still running for streams
  // that the client has reset count too, so resetting never admits more work.
  std::uint32_t max_concurrent_streams = 32;
  // The decoded header list of one request, counted as the setting counts it (name, value and 32
  // bytes per field); the listener's HTTP/1.1 header limit is also 8 KiB.
  std::uint32_t max_header_list = 8 * 1024;
  // The receive window of each stream: one whole request body of the router's 16 KiB limit, with
  // room to see that a body is longer. It is never opened again: no route takes a longer body, so no
  // stream brings more DATA than this.
  std::int32_t stream_window = 32 * 1024;
  // The receive window of the connection. A request body's credit goes back to the client only once the
  // body leaves the session (a handler takes it, or it is dropped: the stream was answered, refused or
  // reset, or the body is too long); DATA that nobody will read has its credit back at once. So the
  // request bodies that a connection keeps never pass this: 256 KiB of DATA, in buffers of at most
  // 512 KiB (a buffer at most doubles what it holds, and never passes max_buffered_body).
  std::int32_t connection_window = 256 * 1024;
  // Request body bytes kept per stream; a longer body is refused as too large without being kept.
  std::size_t max_buffered_body = 16 * 1024 + 1;
  // Stream resets by the client: a burst, then this many per second (token bucket).
  std::uint32_t reset_burst = 128;
  std::uint32_t resets_per_second = 16;
  // SETTINGS, PING, PRIORITY, RST_STREAM, WINDOW_UPDATE frames and empty DATA frames that carry no
  // request: a burst, then this many per second. A well-behaved client sends a handful.
  std::uint32_t control_burst = 1024;
  std::uint32_t control_per_second = 256;
  // Requests refused because their header list is too long before the connection is closed.
  std::uint32_t max_oversized_headers = 8;
  // Everything the session keeps for its client, counted in bytes: per stream taken and not yet closed,
  // HTTP2_STREAM_COST and the request's header list until it is answered, then the answer's head and the
  // answer body the connection holds (none for the program's embedded files, which are sent from where they
  // lie) instead of the header list; and request bodies, by the buffers that hold them, from their first
  // DATA (taken stream or not) until a handler takes them or they are dropped.
  // A client that never opens its flow-control window keeps its answers for as long as the write time limit
  // allows; one that never ends its bodies keeps them for the body time limit.
  // Over this per connection a new stream is refused (REFUSED_STREAM): 32 streams of 128 KiB, so that
  // every stream may carry the largest answer of the API (the list of 128 instances, about 76 KB) at once.
  // What a connection keeps stays within this and what its taken streams bring after the check: their
  // bodies (within the connection window, 512 KiB of buffers at most) and their handlers' answers.
  std::size_t answers_per_connection = 4 * 1024 * 1024;
  // The same over all HTTP/2 connections of the server, checked as a stream is taken and as a request body
  // grows. Over it, the connections that have waited longest on their clients (no frame of an answer taken
  // by the write, no body byte received; every answer, with a body or without, waits until its stream
  // closes) are closed until there is room again. A new stream is refused when its own connection is
  // the one that waited longest, or nothing else waits; a body that grows has just made progress, so its
  // connection is never the one closed for it. The total thus passes the budget only by what connections
  // that wait on nobody keep (handlers at work, nothing answered yet) and by the answers that handlers make
  // after their streams were taken. 64 MiB holds sixteen connections that each have an instance list on
  // every stream, while a crowd of a thousand connections with 32 stalled streams each would otherwise keep
  // several hundred MiB (with bodies, close to 1 MiB each) until their time limits end.
  std::size_t answers_total = 64 * 1024 * 1024;
};

// What one taken stream keeps beside its header list and its answer body until it closes: its record and
// request fields, the protocol engine's stream state and its queued frames. About 1.5 KiB as measured under
// a crowd of stalled streams (bench/api/listener_memory.py); counted at twice that, so that the budgets err
// on the side of memory.
inline constexpr std::size_t HTTP2_STREAM_COST = 3 * 1024;

// What waits on clients over all HTTP/2 connections of one server (answers and request bodies), against
// Http2Limits::answers_total. One per server, shared by its sessions; safe from any thread.
class Http2AnswerLedger;
std::shared_ptr<Http2AnswerLedger> make_http2_answer_ledger();

// The socket side of a session, implemented by the server for its plain and TLS streams. Every
// call is made on the connection's strand; one read and one write may be outstanding at once.
class Http2Transport {
 public:
  virtual ~Http2Transport() = default;
  virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer,
                                                        boost::system::error_code& ec) = 0;
  // Writes the whole buffer.
  virtual boost::asio::awaitable<void> write(boost::asio::const_buffer buffer, boost::system::error_code& ec) = 0;
  // Cuts the connection: pending operations complete with an error.
  virtual void close() = 0;
  // Ends the pending operations without closing, so that the connection can still be finished.
  virtual void cancel() = 0;
  // Ends the connection politely after the last frame (TLS close, lingering read).
  virtual boost::asio::awaitable<void> finish() = 0;
};

// One HTTP/2 connection. Made and driven on the connection's strand; graceful() and force_close()
// are called there too.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  struct Setup {
    std::shared_ptr<const Handler> handler;
    std::shared_ptr<const ServerOptions> options;
    std::optional<PeerAddress> peer;
    bool tls = false;
    // When the connection began to wait for its first request (the accept, or the end of the TLS
    // handshake): like an HTTP/1.1 connection, it must begin one within the listener's first-byte limit.
    std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
    // Called on the connection's strand each time the session's standing changes, with the moment it
    // began: idle with no stream open, no handler running and nothing being written; waiting while
    // every open stream waits on the client (see give_way) and nothing is being written; sending while
    // an answer or a frame (of any kind) is on its way and no handler works (the moment of the write's
    // start); busy while a handler works on a whole request.
    std::function<void(Standing, std::chrono::steady_clock::time_point)> standing_changed;
    // The server's count of answers waiting on clients; a session without one counts for itself alone.
    std::shared_ptr<Http2AnswerLedger> answers;
    // Called on the connection's strand before a stream's request is handed to the handler, and when the
    // body of a stream whose handler waits for it ends: false once the listener has chosen the connection to
    // make room, and then that stream and every later one is refused (REFUSED_STREAM) without reaching a
    // route's action, and is not counted as taken. Without it every stream may be taken.
    std::function<bool()> take_work;
  };

  static std::shared_ptr<Http2Session> create(boost::asio::any_io_executor executor, Setup setup);
  virtual ~Http2Session() = default;

  // Serves the connection until it ends. `received` holds the bytes read before the protocol was
  // known (the preface and whatever followed it). Returns once the connection is over; handlers of
  // streams that were cut are cancelled and end on their own.
  virtual boost::asio::awaitable<void> run(Http2Transport& transport, std::string_view received) = 0;

  // GOAWAY: no new stream is taken, the open ones finish, then the connection closes. Also how an idle
  // connection gives way when the listener is full.
  virtual void graceful() = 0;
  // Closes at once and cancels every running handler.
  virtual void force_close() = 0;
  // Makes room in a full listener, which has chosen the connection while it idled or waited on its client;
  // the choice is final. With `polite`, the session sends a GOAWAY naming the last stream whose whole
  // request the manager took on, and ends once that is written: the open streams after it, and those that
  // still wait on the client (a header block in progress, a body not yet complete, an answer held back by
  // the client's flow control), are ended and their handlers cancelled; they reached no route, since a
  // handler reads a request's body before it acts on the request, so the client may send them again.
  // Without `polite` (no leaving place, or a write that has stalled, so that nothing more can reach the
  // client) the session is closed at once.
  virtual void give_way(bool polite) = 0;

 protected:
  Http2Session() = default;
};

}  // namespace sarovel::http
