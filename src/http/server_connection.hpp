#pragma once

// Internal to the server: one connection of the management listener (server_connection.cpp: the
// HTTP/1.1 connection and the HTTP/2 glue) and the state that the listener and the shutdown handle share
// with it (server_listener.cpp: accepting, the caps, making room, graceful shutdown).

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/framing.hpp"
#include "http/http2.hpp"
#include "http/server.hpp"

namespace sarovel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The listener's count of the open connections from one peer IP address, and of those, the ones that were
// asked to make room and have not yet closed (they no longer count against the address's cap).
struct AddressCount {
  std::size_t connections = 0;
  std::size_t evicting = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ShutdownHandle::State> state, TlsContextPtr tls,
             std::shared_ptr<const Handler> handler, std::shared_ptr<const ServerOptions> options)
      : executor_(socket.get_executor()),
        state_(std::move(state)),
        tls_context_(std::move(tls)),
        handler_holder_(std::move(handler)),
        options_holder_(std::move(options)),
        handler_(*handler_holder_),
        options_(*options_holder_) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (!ec) peer_ip_ = endpoint.address().to_string();
    // A new connection, TLS handshake included, is waiting for its first request head from now on.
    set_idle(true);
    stand(Standing::waiting);
    // The buffer holds a request head, or what a body's framing leaves waiting, and never more.
    buffer_.max_size(std::max(options_.header_limit + 4, framing_limits().pending_bound()));
    if (tls_context_) {
      secure_.emplace(beast::tcp_stream(std::move(socket)), *tls_context_);
    } else {
      plain_.emplace(std::move(socket));
    }
  }

  asio::any_io_executor executor() const { return executor_; }
  asio::cancellation_slot cancellation_slot() { return cancel_.slot(); }

  // The peer's IP address as the listener counts it ("" when it could not be read).
  const std::string& peer_ip() const noexcept { return peer_ip_; }
  // The most the read buffer ever holds. Fixed when the connection is made, so it may be read from any
  // thread that holds the connection (the tests compare it with the framing's pending bound).
  std::size_t read_buffer_bound() const noexcept { return buffer_.max_size(); }
  // Where the connection stands when the listener must make room, and since when it has stood there;
  // both read from one word, so that the listener never pairs a standing with another one's time.
  // Sending is what the connection reports; the listener reads it through standing_at.
  std::pair<Standing, Clock::rep> standing() const noexcept {
    return decode(standing_.load(std::memory_order_acquire));
  }
  // The standing as the listener weighs it at `now`: a write that has made progress within the last
  // send_stall is busy, one that has not waits on its client since its last progress; never sending.
  std::pair<Standing, Clock::rep> standing_at(Clock::rep now) const noexcept {
    return weigh(standing_.load(std::memory_order_acquire), now);
  }
  // Called by the listener, under the shutdown state's mutex, on the connection it would have make room:
  // true when the connection idled or waited on its client at that moment, and then the verdict is final:
  // from now on the connection hands no new request to a handler, nor a body that ends after it (stand(busy)
  // fails), and gives way once give_way() runs on its strand. False when it had turned busy, and then it
  // stays. Standing and verdict share one word, so that a request either reached a handler before the
  // choice or never does.
  bool choose(Clock::rep now) noexcept {
    auto word = standing_.load(std::memory_order_acquire);
    for (;;) {
      if ((word & CHOSEN) != 0 || weigh(word, now).first == Standing::busy) return false;
      if (standing_.compare_exchange_weak(word, word | CHOSEN, std::memory_order_acq_rel)) return true;
    }
  }
  // Set under the shutdown state's mutex once the listener has chosen this connection to make room.
  bool evicting = false;
  // Set under the shutdown state's mutex when the connection gave way and still finishes politely (an
  // HTTP/2 connection sending its GOAWAY): one of the listener's leaving places.
  bool leaving = false;
  // Set under the shutdown state's mutex when the connection holds one of the places reserved for proven
  // addresses; such a place gives way only to another newcomer from a proven address.
  bool reserved = false;
  // The listener's count of this connection's address; set and read under the shutdown state's mutex (the
  // entry lives as long as a connection of that address is open).
  AddressCount* address = nullptr;
  // Set on the connection's strand: when its coroutine is spawned, and when a forced shutdown cut it. Read
  // only to describe what a shutdown waits on.
  std::atomic<bool> started{false};
  std::atomic<bool> cut{false};
  // Whether the listener has chosen it to make room (the verdict of choose()).
  bool chosen() const noexcept { return (standing_.load(std::memory_order_acquire) & CHOSEN) != 0; }

  // Runs on the connection's strand once the listener has chosen it: the connection closes at once (an
  // HTTP/2 one told with a GOAWAY first while the listener has a leaving place for it and its write has not
  // stalled, and closed within leaving_grace). True when it closed its socket here.
  bool give_way();

  // Both run on the connection's strand.
  void request_graceful() {
    asio::post(executor_, [self = shared_from_this()] {
      self->graceful_ = true;
      if (self->h2_) {
        self->h2_->graceful();
      } else if (self->idle_) {
        self->close_socket();
      }
    });
  }
  void force_close() {
    asio::post(executor_, [self = shared_from_this()] {
      self->cut = true;
      self->graceful_ = true;
      if (self->h2_) self->h2_->force_close();
      self->cancel_.emit(asio::cancellation_type::terminal);
      self->close_socket();
    });
  }

  asio::awaitable<void> run();

 private:
  // How the first bytes of a connection open: the HTTP/2 preface, HTTP/1.1, or not yet told apart.
  enum class Opening { http1, http2, undecided, ended };

  template <typename Stream>
  asio::awaitable<void> serve_http1(Stream& stream);

  // The steps of one HTTP/1.1 request, in the order serve_http1 takes them.
  // The peer's socket address, when it can be read.
  std::optional<PeerAddress> peer_address();
  // Stands idle before the next request; false when a graceful shutdown has asked the connection to close.
  bool await_request(bool first);
  // The first byte has come: the rest of the head is due within the header time limit.
  void begin_request(bool first);
  // What the bytes received so far open with (undecided: a prefix of the HTTP/2 preface).
  Opening opening_in_buffer() const;
  // Reads until opening_in_buffer() decides; ended when the connection ends first.
  template <typename Stream>
  asio::awaitable<Opening> read_opening(Stream& stream);
  // The size of the complete head at the front of the buffer (or of its bytes up to a line that a LF alone
  // ends, which the parser refuses), 0 when none fits within the header limit, nullopt while more of it may
  // come.
  std::optional<std::size_t> head_in_buffer() const;
  // Reads until head_in_buffer() decides; nullopt when the connection ends first (time limit, closed
  // connection or shutdown), which gets no answer.
  template <typename Stream>
  asio::awaitable<std::optional<std::size_t>> read_head(Stream& stream);
  // Answers a request that the server refuses by itself, then closes the connection.
  template <typename Stream>
  asio::awaitable<void> refuse(Stream& stream, unsigned status, std::string_view text);
  // The answer when the handler failed; the connection closes after it.
  Response handler_failed();
  template <typename Stream>
  asio::awaitable<bool> write_response(Stream& stream, const Response& res, bool head_only, bool keep_alive,
                                       unsigned version);
  template <typename Stream>
  asio::awaitable<void> finish(Stream& stream);
  // Writes all of `buffers`; each step that leaves more to write counts as progress of a sending
  // connection. Every write of an answer goes through here.
  template <typename Stream, typename Buffers>
  asio::awaitable<boost::system::error_code> write_all(Stream& stream, const Buffers& buffers);
  template <typename Stream>
  asio::awaitable<void> serve_http2(Stream& stream, const std::optional<PeerAddress>& peer,
                                    Clock::time_point opened);

  beast::tcp_stream& lowest() { return secure_ ? beast::get_lowest_layer(*secure_) : *plain_; }
  // What a request's chunked framing may make the connection keep: its trailer section is held to the
  // head's limit.
  FramingLimits framing_limits() const noexcept {
    FramingLimits limits;
    limits.trailer_section = options_.header_limit;
    return limits;
  }
  void close_socket() {
    boost::system::error_code ec;
    lowest().socket().close(ec);
  }

  // Waiting for the first byte of a request: what a graceful shutdown closes at once.
  void set_idle(bool idle) { idle_ = idle; }
  // Runs on the connection's strand. False, and nothing changes, when the connection would begin work of the
  // manager's own (busy) after the listener has chosen it to make room.
  bool stand(Standing standing, Clock::time_point since = Clock::now()) {
    const auto at = static_cast<std::uint64_t>(std::max<Clock::rep>(since.time_since_epoch().count(), 0));
    auto word = standing_.load(std::memory_order_acquire);
    for (;;) {
      if ((word & CHOSEN) != 0 && standing == Standing::busy) return false;
      const std::uint64_t next = (at << STANDING_BITS) | (word & CHOSEN) | static_cast<std::uint64_t>(standing);
      if (standing_.compare_exchange_weak(word, next, std::memory_order_acq_rel)) return true;
    }
  }

  static std::pair<Standing, Clock::rep> decode(std::uint64_t word) noexcept {
    return {static_cast<Standing>(word & STANDING_MASK), static_cast<Clock::rep>(word >> STANDING_BITS)};
  }
  std::pair<Standing, Clock::rep> weigh(std::uint64_t word, Clock::rep now) const noexcept {
    auto weighed = decode(word);
    if (weighed.first == Standing::sending) {
      weighed.first =
          now - weighed.second >= options_.send_stall.count() ? Standing::waiting : Standing::busy;
    }
    return weighed;
  }

  static constexpr std::size_t SCRATCH_SIZE = 16 * 1024;
  // The word: the time since when, then the verdict bit, then the standing in the two lowest bits.
  static constexpr unsigned STANDING_BITS = 3;
  static constexpr std::uint64_t STANDING_MASK = 3;
  static constexpr std::uint64_t CHOSEN = 4;

  asio::any_io_executor executor_;
  std::string peer_ip_;
  std::atomic<std::uint64_t> standing_{0};
  std::shared_ptr<ShutdownHandle::State> state_;
  TlsContextPtr tls_context_;  // kept for the connection's whole life, whatever the handle holds later
  std::shared_ptr<const Handler> handler_holder_;
  std::shared_ptr<const ServerOptions> options_holder_;
  const Handler& handler_;
  const ServerOptions& options_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure_;
  asio::cancellation_signal cancel_;
  std::shared_ptr<Http2Session> h2_;
  // Cuts the connection when it gave way politely and has not finished within leaving_grace.
  std::optional<asio::steady_timer> leaving_timer_;
  bool idle_ = true;
  bool graceful_ = false;
  beast::flat_buffer buffer_;
  std::string head_;
  std::array<char, SCRATCH_SIZE> scratch_{};

  template <typename Stream>
  friend class Http1BodyReader;
  template <typename Stream>
  friend class StreamTransport;
};

struct ShutdownHandle::State : std::enable_shared_from_this<ShutdownHandle::State> {
  std::mutex mutex;
  bool graceful = false;
  bool forced = false;
  std::optional<Clock::time_point> deadline;
  std::list<std::shared_ptr<Connection>> connections;
  // Open connections per peer IP address, and how many connections were asked to make room and have
  // not yet closed (they no longer count against max_connections).
  std::map<std::string, AddressCount, std::less<>> per_address;
  std::size_t evicting = 0;
  // Of the open connections, those in reserved places, and of the evicting ones, those in reserved places.
  std::size_t reserved = 0;
  std::size_t evicting_reserved = 0;
  // Connections that gave way and still finish politely (ServerOptions::leaving_places).
  std::size_t leaving = 0;
  // Newcomers admitted in the place of a chosen connection that has not yet given way
  // (ServerOptions::arriving_places).
  std::size_t arriving = 0;
  // Set while serve()'s loop sleeps on its timer with nothing to accept (every arriving place taken, or a
  // failed accept to retry): a connection that closes, or an arriving newcomer that gets its turn, then
  // wakes it. Otherwise they leave the loop alone, so that a crowd that comes and goes thousands of times a
  // second queues nothing on the loop's strand but its accepting.
  bool listener_waits = false;
  // Descriptors given back so far: each connection that closes, and each one that gives way by closing its
  // socket at once (ahead of its end, when it is forgotten: both count). The loop compares it across a
  // failed accept, since a close before the loop says that it waits wakes nothing.
  std::uint64_t closed = 0;

  // Under the mutex: a connection asked to make room no longer counts against its places, nor against its
  // address's cap; one that stays after all counts again.
  void mark_evicting(Connection& c, bool on) {
    c.evicting = on;
    AddressCount& address = *c.address;
    if (on) {
      ++evicting;
      ++address.evicting;
      if (c.reserved) ++evicting_reserved;
    } else {
      --evicting;
      --address.evicting;
      if (c.reserved) --evicting_reserved;
    }
  }
  // The answers of this server's HTTP/2 connections that wait on their clients.
  const std::shared_ptr<Http2AnswerLedger> http2_answers = make_http2_answer_ledger();
  // Set while serve() runs: the strand of its loop, its listener and the timer it sleeps on.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  tcp::acceptor* listener = nullptr;
  asio::steady_timer* wake = nullptr;

  // Wakes serve()'s loop; with `close_listener` also ends its accepting.
  void poke(bool close_listener) {
    std::lock_guard lock(mutex);
    if (!strand) return;
    asio::post(*strand, [this, self = shared_from_this(), close_listener] {
      // Runs on serve()'s strand while serve() still owns listener and timer (it clears them on the
      // same strand before it returns).
      if (close_listener && listener != nullptr) {
        boost::system::error_code ec;
        listener->close(ec);
      }
      if (wake != nullptr) wake->cancel();
    });
  }

  std::size_t count() {
    std::lock_guard lock(mutex);
    return connections.size();
  }
  // Open connections that stand so at this moment, as the listener weighs them.
  std::size_t count(Standing standing) {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(), [&](const auto& c) {
      return c->standing_at(now).first == standing;
    }));
  }
};

}  // namespace sarovel::http
