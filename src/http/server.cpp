#include "http/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "http/plain_answer.hpp"

namespace sarovel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t SCRATCH_SIZE = 16 * 1024;
// After the last answer of a connection the server stops sending and reads what the client still
// sends for a little while, so that closing does not reset the connection before the client has
// read that answer.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 1024 * 1024;
constexpr auto TLS_CLOSE_TIME = std::chrono::milliseconds(500);

constexpr std::string_view HEADER_END = "\r\n\r\n";

// A field line that begins with white space continues the line before it (obsolete line folding), or,
// right after the request line, is white space before the first field: both are refused, since the
// parser and a proxy in front of it may read such lines differently.
bool has_folded_line(std::string_view header) {
  for (auto at = header.find("\r\n"); at != std::string_view::npos; at = header.find("\r\n", at + 2)) {
    if (at + 2 < header.size() && (header[at + 2] == ' ' || header[at + 2] == '\t')) return true;
  }
  return false;
}

enum class Framing { ok, bad, unsupported };

// The transfer codings of a request, all Transfer-Encoding fields read as one list. A body is framed
// only by a final "chunked" that occurs once; any other final coding leaves the body's end unknown, and
// a server that guessed it would run the rest as a request of its own.
Framing check_transfer_codings(const Headers& headers, unsigned version) {
  std::vector<std::string_view> codings;
  bool present = false;
  for (const auto& h : headers) {
    if (!iequals(h.name, "transfer-encoding")) continue;
    present = true;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      // Parameters (";q=...") belong to the coding before them.
      item = trim_blanks(item);
      item = trim_blanks(item.substr(0, item.find(';')));
      if (!item.empty()) codings.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!present) return Framing::ok;
  // HTTP/1.0 has no transfer codings: such a request's framing cannot be trusted.
  if (version == 10) return Framing::bad;
  if (codings.empty() || !iequals(codings.back(), "chunked")) return Framing::bad;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (iequals(codings[i], "chunked")) return Framing::bad;
  }
  return codings.size() == 1 ? Framing::ok : Framing::unsupported;
}

bool safe_header_text(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool is_framing_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection");
}

void serialize_head(std::string& out, const Response& res, bool keep_alive, unsigned version) {
  out.clear();
  out += "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += bhttp::obsolete_reason(bhttp::int_to_status(res.status));
  out += "\r\n";
  for (const auto& h : res.headers) {
    // A header that could split the answer is dropped rather than sent.
    if (is_framing_header(h.name) || h.name.empty() || !safe_header_text(h.name) || !safe_header_text(h.value)) {
      continue;
    }
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  if (!bodiless) {
    out += "content-length: ";
    out += std::to_string(res.body.size());
    out += "\r\n";
  }
  if (!keep_alive) {
    out += "connection: close\r\n";
  } else if (version == 10) {
    out += "connection: keep-alive\r\n";
  }
  out += "\r\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Connections and the shared shutdown state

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
    stand(Standing::head);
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
  // Where the connection stands when the listener must make room, and since when it has stood there;
  // both read from one word, so that the listener never pairs a standing with another one's time.
  std::pair<Standing, Clock::rep> standing() const noexcept {
    auto word = standing_.load(std::memory_order_relaxed);
    return {static_cast<Standing>(word & STANDING_MASK), static_cast<Clock::rep>(word >> STANDING_BITS)};
  }
  // Set under the shutdown state's mutex while the listener has asked this connection to make room.
  bool evicting = false;
  // The listener's count of open connections from this connection's address; set and read under the
  // shutdown state's mutex (the entry lives as long as a connection of that address is open).
  const std::size_t* address_count = nullptr;

  // Runs on the connection's strand: closes the connection when it is still idle; when a request has
  // begun meanwhile the connection stays and the listener's count of evictions is corrected.
  void evict();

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
      self->graceful_ = true;
      if (self->h2_) self->h2_->force_close();
      self->cancel_.emit(asio::cancellation_type::terminal);
      self->close_socket();
    });
  }

  asio::awaitable<void> run();

 private:
  template <typename Stream>
  asio::awaitable<void> serve_http1(Stream& stream);
  template <typename Stream>
  asio::awaitable<bool> write_response(Stream& stream, const Response& res, bool head_only, bool keep_alive,
                                       unsigned version);
  template <typename Stream>
  asio::awaitable<void> finish(Stream& stream);
  template <typename Stream>
  asio::awaitable<void> serve_http2(Stream& stream, const std::optional<PeerAddress>& peer,
                                    Clock::time_point opened);

  beast::tcp_stream& lowest() { return secure_ ? beast::get_lowest_layer(*secure_) : *plain_; }
  void close_socket() {
    boost::system::error_code ec;
    lowest().socket().close(ec);
  }

  // Waiting for the first byte of a request: what a graceful shutdown closes at once.
  void set_idle(bool idle) { idle_ = idle; }
  // Runs on the connection's strand.
  void stand(Standing standing) {
    auto since = static_cast<std::uint64_t>(std::max<Clock::rep>(Clock::now().time_since_epoch().count(), 0));
    standing_.store((since << STANDING_BITS) | static_cast<std::uint64_t>(standing), std::memory_order_relaxed);
  }

  static constexpr unsigned STANDING_BITS = 2;
  static constexpr std::uint64_t STANDING_MASK = (1u << STANDING_BITS) - 1;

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
  std::map<std::string, std::size_t, std::less<>> per_address;
  std::size_t evicting = 0;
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
};

void Connection::evict() {
  asio::post(executor_, [self = shared_from_this()] {
    if (self->standing().first != Standing::busy) {
      // An HTTP/2 connection is told with a GOAWAY, then closed.
      if (self->h2_) {
        self->h2_->give_way();
      } else {
        self->close_socket();
      }
      return;
    }
    std::lock_guard lock(self->state_->mutex);
    if (self->evicting) {
      self->evicting = false;
      --self->state_->evicting;
    }
  });
}

ShutdownHandle::ShutdownHandle() : state_(std::make_shared<State>()) {}
ShutdownHandle::~ShutdownHandle() = default;

void ShutdownHandle::graceful_shutdown(std::optional<Clock::duration> grace) {
  std::list<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->graceful) return;
    if (grace) state_->deadline = Clock::now() + *grace;
    state_->graceful = true;
    open = state_->connections;
  }
  for (auto& c : open) c->request_graceful();
  state_->poke(true);
}

void ShutdownHandle::shutdown() {
  std::list<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->forced) return;
    state_->graceful = true;
    state_->forced = true;
    open = state_->connections;
  }
  for (auto& c : open) c->force_close();
  state_->poke(true);
}

std::size_t ShutdownHandle::connection_count() const { return state_->count(); }

std::size_t ShutdownHandle::idle_connection_count() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->connections.begin(), state_->connections.end(),
                                                [](const auto& c) { return c->standing().first == Standing::idle; }));
}

// ---------------------------------------------------------------------------------------------------------
// HTTP/1.1

template <typename Stream>
class Http1BodyReader final : public BodyReader {
 public:
  Http1BodyReader(Connection& conn, Stream& stream, bhttp::request_parser<bhttp::buffer_body>& parser,
                  bool expect_continue)
      : conn_(conn), stream_(stream), parser_(parser), expect_continue_(expect_continue) {}

  asio::awaitable<BodyResult> read(std::size_t limit) override {
    using Status = BodyResult::Status;
    if (used_) co_return BodyResult{Status::failed, {}};
    used_ = true;
    if (parser_.is_done()) co_return BodyResult{Status::ok, {}};
    if (auto announced = parser_.content_length(); announced && *announced > limit) {
      co_return BodyResult{Status::too_large, {}};
    }
    auto& lowest = beast::get_lowest_layer(stream_);
    if (expect_continue_) {
      static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest.expires_after(conn_.options_.write_timeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(CONTINUE), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return BodyResult{Status::failed, {}};
    }
    BodyResult result;
    lowest.expires_after(conn_.options_.body_timeout);
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = conn_.scratch_.data();
      body.size = conn_.scratch_.size();
      auto [ec, n] = co_await bhttp::async_read_some(stream_, conn_.buffer_, parser_, asio::as_tuple(asio::use_awaitable));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        lowest.expires_never();
        co_return BodyResult{Status::failed, {}};
      }
      std::size_t got = conn_.scratch_.size() - parser_.get().body().size;
      if (result.body.size() + got > limit) {
        lowest.expires_never();
        co_return BodyResult{Status::too_large, {}};
      }
      result.body.append(conn_.scratch_.data(), got);
    }
    lowest.expires_never();
    co_return result;
  }

 private:
  Connection& conn_;
  Stream& stream_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool expect_continue_;
  bool used_ = false;
};

asio::awaitable<void> Connection::run() {
  if (secure_) {
    lowest().expires_after(options_.tls_handshake_timeout);
    auto [ec] = co_await secure_->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve_http1(*secure_);
  } else {
    co_await serve_http1(*plain_);
  }
}

template <typename Stream>
asio::awaitable<void> Connection::serve_http1(Stream& stream) {
  auto& tcp_layer = lowest();
  std::optional<PeerAddress> peer;
  {
    boost::system::error_code ec;
    auto endpoint = tcp_layer.socket().remote_endpoint(ec);
    if (!ec) peer = PeerAddress{endpoint.address().to_string(), endpoint.port()};
  }
  auto refuse = [&](unsigned status, std::string_view text) -> asio::awaitable<void> {
    co_await write_response(stream, plain_answer(status, text, options_.error_headers), false, false, 11);
    co_await finish(stream);
  };
  bool first = true;
  const auto opened = Clock::now();
  for (;;) {
    // Wait for the first byte of the next request: this is the idle state that a graceful shutdown
    // ends at once. A kept-alive connection waiting here is the first to give way when the listener is
    // full; a new one still stands as waiting for its first head, since its accept.
    set_idle(true);
    if (!first) stand(Standing::idle);
    if (graceful_) co_return;
    if (buffer_.size() == 0) {
      tcp_layer.expires_after(first ? options_.first_byte_timeout : options_.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer_.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer_.commit(n);
    }
    set_idle(false);
    if (!first) stand(Standing::head);
    tcp_layer.expires_after(options_.header_timeout);

    if (first) {
      // A client that opens with the HTTP/2 preface speaks HTTP/2 for the rest of the connection.
      for (;;) {
        std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        std::size_t n = std::min(seen.size(), HTTP2_PREFACE.size());
        if (seen.substr(0, n) != HTTP2_PREFACE.substr(0, n)) break;
        if (n == HTTP2_PREFACE.size()) {
          co_await serve_http2(stream, peer, opened);
          co_return;
        }
        auto [ec, got] = co_await stream.async_read_some(buffer_.prepare(64), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        buffer_.commit(got);
      }
      first = false;
    }

    // The whole header section is gathered before it is parsed, so that its raw lines can be checked
    // for folding, which the parser would otherwise accept and join.
    std::size_t header_size = 0;
    for (;;) {
      std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      auto end = seen.find(HEADER_END);
      if (end != std::string_view::npos) {
        header_size = end + HEADER_END.size();
        break;
      }
      if (seen.size() >= options_.header_limit + HEADER_END.size()) break;
      std::size_t room = options_.header_limit + HEADER_END.size() - seen.size();
      auto [ec, n] = co_await stream.async_read_some(buffer_.prepare(std::min<std::size_t>(room, 4096)),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // time limit, closed connection or shutdown: no answer
      buffer_.commit(n);
    }
    // The head is complete (or refused): from here the connection never gives way.
    stand(Standing::busy);
    if (header_size == 0 || header_size > options_.header_limit) {
      co_await refuse(431, "Request header fields too large");
      co_return;
    }
    std::string_view raw(static_cast<const char*>(buffer_.data().data()), header_size);
    if (has_folded_line(raw.substr(0, header_size - 2))) {
      co_await refuse(400, "Malformed request");
      co_return;
    }

    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(header_size));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    {
      boost::system::error_code ec;
      std::size_t used = parser.put(asio::buffer(raw.data(), raw.size()), ec);
      if (ec || !parser.is_header_done()) {
        co_await refuse(400, "Malformed request");
        co_return;
      }
      buffer_.consume(used);
    }
    tcp_layer.expires_never();

    auto& header = parser.get();
    Request req;
    req.method.assign(header.method_string());
    req.target.assign(header.target());
    req.path = raw_path_of(req.target);
    req.query = raw_query_of(req.target);
    req.headers.reserve(16);
    for (const auto& field : header) req.headers.add(field.name_string(), field.value());
    req.peer = peer;
    req.tls = secure_.has_value();
    req.version = header.version() == 10 ? 10 : 11;
    switch (check_transfer_codings(req.headers, req.version)) {
      case Framing::ok:
        break;
      case Framing::bad:
        co_await refuse(400, "Malformed request");
        co_return;
      case Framing::unsupported:
        co_await refuse(501, "Transfer coding not supported");
        co_return;
    }
    bool expect_continue = false;
    if (const auto* expect = req.headers.find("expect"); expect != nullptr && iequals(*expect, "100-continue")) {
      expect_continue = req.version == 11;
    }
    Http1BodyReader<Stream> reader(*this, stream, parser, expect_continue);
    req.body_reader = &reader;
    bool head_only = req.method == "HEAD";

    Response res;
    try {
      res = co_await handler_(req);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) co_return;  // cancelled: the connection is being cut
      res = plain_answer(500, "Internal server error", options_.error_headers);
      graceful_ = true;
    } catch (...) {
      res = plain_answer(500, "Internal server error", options_.error_headers);
      graceful_ = true;
    }
    // A body that was not read to its end leaves the connection in the middle of a request.
    bool keep_alive = header.keep_alive() && parser.is_done() && !graceful_;
    if (!co_await write_response(stream, res, head_only, keep_alive, req.version)) co_return;
    if (!keep_alive) {
      co_await finish(stream);
      co_return;
    }
  }
}

template <typename Stream>
asio::awaitable<bool> Connection::write_response(Stream& stream, const Response& res, bool head_only,
                                                 bool keep_alive, unsigned version) {
  serialize_head(head_, res, keep_alive, version);
  lowest().expires_after(options_.write_timeout);
  // Head and body leave in one write, so that the end of the answer never waits behind the head for
  // the client's acknowledgement. Over TLS as one contiguous buffer: the TLS stream writes a buffer
  // sequence one piece at a time, which would put the head in a record of its own.
  const bool with_body = !head_only && !res.body.empty();
  boost::system::error_code ec;
  std::size_t n = 0;
  if (with_body && !secure_) {
    std::array<asio::const_buffer, 2> both{asio::buffer(head_), asio::buffer(res.body)};
    std::tie(ec, n) = co_await asio::async_write(stream, both, asio::as_tuple(asio::use_awaitable));
  } else {
    if (with_body) head_.append(res.body);
    std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(head_), asio::as_tuple(asio::use_awaitable));
  }
  lowest().expires_never();
  co_return !ec;
}

template <typename Stream>
asio::awaitable<void> Connection::finish(Stream& stream) {
  auto& tcp_layer = lowest();
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    tcp_layer.expires_after(TLS_CLOSE_TIME);
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
  boost::system::error_code ec;
  tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  tcp_layer.expires_after(LINGER_TIME);
  std::size_t drained = 0;
  while (drained < LINGER_BYTES) {
    auto [read_ec, n] = co_await tcp_layer.async_read_some(asio::buffer(scratch_), asio::as_tuple(asio::use_awaitable));
    if (read_ec) break;
    drained += n;
  }
}

// ---------------------------------------------------------------------------------------------------------
// HTTP/2: the session speaks the protocol, the connection keeps the socket

template <typename Stream>
class StreamTransport final : public Http2Transport {
 public:
  StreamTransport(Connection& conn, Stream& stream) : conn_(conn), stream_(stream) {}

  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, boost::system::error_code& ec) override {
    auto [read_ec, n] = co_await stream_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    ec = read_ec;
    co_return n;
  }
  asio::awaitable<void> write(asio::const_buffer buffer, boost::system::error_code& ec) override {
    auto [write_ec, n] = co_await asio::async_write(stream_, buffer, asio::as_tuple(asio::use_awaitable));
    ec = write_ec;
  }
  void close() override { conn_.close_socket(); }
  void cancel() override {
    boost::system::error_code ec;
    conn_.lowest().socket().cancel(ec);
  }
  asio::awaitable<void> finish() override { co_await conn_.finish(stream_); }

 private:
  Connection& conn_;
  Stream& stream_;
};

template <typename Stream>
asio::awaitable<void> Connection::serve_http2(Stream& stream, const std::optional<PeerAddress>& peer,
                                              Clock::time_point opened) {
  // The session keeps its own time limits; the stream's single timer would cut a write because a read
  // waited long.
  lowest().expires_never();
  // With no stream open the connection counts as idle, and is among the first to give way when the
  // listener is full; with only streams whose header blocks are unfinished it waits for a head.
  auto standing_changed = [weak = weak_from_this()](Standing standing) {
    if (auto self = weak.lock()) {
      self->set_idle(standing == Standing::idle);
      self->stand(standing);
    }
  };
  h2_ = Http2Session::create(
      executor_, {handler_holder_, options_holder_, peer, secure_.has_value(), opened, standing_changed});
  if (graceful_) h2_->graceful();
  std::string received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  StreamTransport<Stream> transport(*this, stream);
  co_await h2_->run(transport, received);
}

// ---------------------------------------------------------------------------------------------------------
// Listener and accept loop

tcp::acceptor bind_listener(const asio::any_io_executor& executor, const asio::ip::address& address,
                            std::uint16_t port, int backlog) {
  tcp::endpoint endpoint(address, port);
  int family = address.is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_os_error();
  auto fail = [fd](int err) {
    ::close(fd);
    throw_os_error(err);
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail(errno);
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) fail(errno);
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) fail(errno);
  if (::listen(fd, backlog) != 0) fail(errno);
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(address.is_v6() ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    throw Error(os_error_text(ec.value()), ec.value());
  }
  return acceptor;
}

namespace {

// Whether a new connection may join, under the state's mutex. A peer address at its own cap is refused.
// A full listener makes room by closing, in this order:
//   1. the connection that has been idle the longest (kept alive between requests, or HTTP/2 with no
//      stream open);
//   2. a connection that has not completed a request head (TLS handshake, silent new connection,
//      partial head, HTTP/2 header block in progress): from the address that holds the most
//      connections, the one that has waited the longest.
// A connection with a request in a handler, or an answer on its way, never gives way; with no other
// one left, the newcomer is refused.
bool admit(ShutdownHandle::State& state, const Connection& candidate, const ServerOptions& options) {
  auto same = state.per_address.find(candidate.peer_ip());
  if (same != state.per_address.end() && same->second >= options.max_connections_per_address) return false;
  if (state.connections.size() - state.evicting < options.max_connections) return true;
  Connection* idle = nullptr;
  Clock::rep idle_since = 0;
  Connection* waiting = nullptr;
  Clock::rep waiting_since = 0;
  std::size_t waiting_crowd = 0;
  for (const auto& c : state.connections) {
    if (c->evicting) continue;
    auto [standing, since] = c->standing();
    if (standing == Standing::idle) {
      if (idle == nullptr || since < idle_since) {
        idle = c.get();
        idle_since = since;
      }
    } else if (standing == Standing::head && idle == nullptr) {
      std::size_t crowd = c->address_count != nullptr ? *c->address_count : 0;
      if (waiting == nullptr || crowd > waiting_crowd || (crowd == waiting_crowd && since < waiting_since)) {
        waiting = c.get();
        waiting_since = since;
        waiting_crowd = crowd;
      }
    }
  }
  Connection* victim = idle != nullptr ? idle : waiting;
  if (victim == nullptr) return false;
  victim->evicting = true;
  ++state.evicting;
  victim->evict();
  return true;
}

void forget(ShutdownHandle::State& state, std::list<std::shared_ptr<Connection>>::iterator position) {
  const auto& conn = *position;
  // Cleared here so that an eviction still queued for this connection does not count it out twice.
  if (conn->evicting) {
    conn->evicting = false;
    --state.evicting;
  }
  auto count = state.per_address.find(conn->peer_ip());
  if (count != state.per_address.end() && --count->second == 0) state.per_address.erase(count);
  state.connections.erase(position);
}

asio::awaitable<void> serve_on_strand(tcp::acceptor& listener, TlsHandlePtr tls, Handler handler,
                                      std::shared_ptr<ShutdownHandle> shutdown, ServerOptions options,
                                      asio::strand<asio::any_io_executor> strand) {
  auto state = shutdown->state();
  asio::steady_timer wake(strand);
  bool already_stopping = false;
  {
    std::lock_guard lock(state->mutex);
    state->strand = strand;
    state->listener = &listener;
    state->wake = &wake;
    already_stopping = state->graceful;
  }
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  auto shared_options = std::make_shared<const ServerOptions>(std::move(options));
  auto context = listener.get_executor();

  while (!already_stopping) {
    auto [ec, socket] =
        co_await listener.async_accept(asio::make_strand(context), asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(state->mutex);
      already_stopping = state->graceful;
    }
    if (already_stopping) break;
    if (ec) {
      // Out of descriptors and the like: wait a moment and accept again.
      wake.expires_after(shared_options->accept_retry_delay);
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Management answers are small and interactive: they go out at once, not after the client's
    // delayed acknowledgement of the previous segment.
    {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
    }
    std::shared_ptr<Connection> conn;
    std::list<std::shared_ptr<Connection>>::iterator position;
    {
      auto candidate = std::make_shared<Connection>(std::move(socket), state, tls ? tls->current() : nullptr,
                                                    shared_handler, shared_options);
      std::lock_guard lock(state->mutex);
      if (!admit(*state, *candidate, *shared_options)) continue;  // the candidate closes its socket
      conn = std::move(candidate);
      state->connections.push_back(conn);
      auto& count = state->per_address[conn->peer_ip()];
      ++count;
      conn->address_count = &count;
      position = std::prev(state->connections.end());
    }
    asio::co_spawn(conn->executor(), conn->run(),
                   asio::bind_cancellation_slot(conn->cancellation_slot(),
                                                [state, position](std::exception_ptr) {
                                                  {
                                                    std::lock_guard lock(state->mutex);
                                                    forget(*state, position);
                                                  }
                                                  state->poke(false);
                                                }));
  }

  boost::system::error_code ignored;
  listener.close(ignored);
  // Drain: wait for the open connections to finish, cutting them when the grace period ends.
  for (;;) {
    std::optional<Clock::time_point> deadline;
    bool forced = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->connections.empty()) break;
      deadline = state->deadline;
      forced = state->forced;
    }
    if (!forced && deadline && Clock::now() >= *deadline) {
      shutdown->shutdown();
      continue;
    }
    wake.expires_at(!forced && deadline ? *deadline : Clock::time_point::max());
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::lock_guard lock(state->mutex);
  state->listener = nullptr;
  state->wake = nullptr;
  state->strand.reset();
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor listener, TlsHandlePtr tls, Handler handler,
                            std::shared_ptr<ShutdownHandle> shutdown, ServerOptions options) {
  if (!shutdown) shutdown = std::make_shared<ShutdownHandle>();
  auto strand = asio::make_strand(listener.get_executor());
  co_await asio::co_spawn(strand,
                          serve_on_strand(listener, std::move(tls), std::move(handler), shutdown,
                                          std::move(options), strand),
                          asio::use_awaitable);
}

}  // namespace sarovel::http
