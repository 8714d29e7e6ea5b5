#include "http/server_connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>

#include "core/text.hpp"
#include "http/framing.hpp"
#include "http/plain_answer.hpp"
#include "platform/heap_return.hpp"

namespace sarovel::http {

namespace bhttp = boost::beast::http;

namespace {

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
    out += std::to_string(res.content().size());
    out += "\r\n";
  }
  if (!keep_alive) {
    out += "connection: close\r\n";
  } else if (version == 10) {
    out += "connection: keep-alive\r\n";
  }
  out += "\r\n";
}

using Http1Parser = bhttp::request_parser<bhttp::buffer_body>;

// An answer that the server makes by itself instead of running the handler.
struct Refusal {
  unsigned status;
  std::string_view text;
};

// Checks the head of `head_size` bytes at the front of `buffer` and parses it, then drops it from the
// buffer; the refusal when it is too large or malformed. A chunked body's framing is held to `framing`'s
// limits from here on.
std::optional<Refusal> parse_head(beast::flat_buffer& buffer, std::size_t head_size, std::size_t header_limit,
                                  Http1Parser& parser, ChunkedFraming& framing) {
  if (head_size == 0 || head_size > header_limit) return Refusal{431, "Request header fields too large"};
  std::string_view raw(static_cast<const char*>(buffer.data().data()), head_size);
  if (has_folded_line(raw.substr(0, head_size - 2))) return Refusal{400, "Malformed request"};
  parser.header_limit(static_cast<std::uint32_t>(head_size));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  framing.attach(parser);
  boost::system::error_code ec;
  std::size_t used = framing.put(parser, asio::buffer(raw.data(), raw.size()), ec);
  if (ec || !parser.is_header_done()) return Refusal{400, "Malformed request"};
  buffer.consume(used);
  return std::nullopt;
}

// Fills the protocol-independent request from the parsed head.
void fill_request(Request& req, const Http1Parser& parser, const std::optional<PeerAddress>& peer, bool tls) {
  const auto& header = parser.get();
  req.method.assign(header.method_string());
  req.target.assign(header.target());
  req.path = raw_path_of(req.target);
  req.query = raw_query_of(req.target);
  req.headers.reserve(16);
  for (const auto& field : header) req.headers.add(field.name_string(), field.value());
  req.peer = peer;
  req.tls = tls;
  req.version = header.version() == 10 ? 10 : 11;
}

// The refusal of a request whose body framing cannot be trusted or is not supported. The framing is decided
// once, from the parsed head's fields; a request that a proxy in front of the manager could frame otherwise
// is refused and its connection closed, since whatever followed its head would otherwise run as a request
// of its own.
std::optional<Refusal> check_framing(const Http1Parser& parser) {
  switch (framing_of(parser).kind) {
    case BodyFraming::Kind::none:
    case BodyFraming::Kind::length:
    case BodyFraming::Kind::chunked:
      break;
    case BodyFraming::Kind::malformed:
      return Refusal{400, "Malformed request"};
    case BodyFraming::Kind::unsupported:
      return Refusal{501, "Transfer coding not supported"};
  }
  return std::nullopt;
}

// Whether the handler's reading of the body is to be preceded by a 100 Continue answer.
bool expects_continue(const Request& req) {
  if (const auto* expect = req.headers.find("expect"); expect != nullptr && iequals(*expect, "100-continue")) {
    return req.version == 11;
  }
  return false;
}

// Skips a request body that the handler never asked for when it has already arrived with the head (it is in
// `buffer`), so that the connection can take its next request. A body still on its way is not waited for:
// the parser stays unfinished and the connection closes after the answer.
void skip_arrived_body(beast::flat_buffer& buffer, Http1Parser& parser, ChunkedFraming& framing,
                       std::span<char> scratch) {
  while (!parser.is_done() && buffer.size() > 0) {
    auto& body = parser.get().body();
    body.data = scratch.data();
    body.size = scratch.size();
    boost::system::error_code ec;
    const std::size_t used = framing.put(parser, buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_buffer) ec = {};
    const bool progressed = used > 0 || body.size < scratch.size();
    if (ec || !progressed) return;
  }
}

// Whether the connection takes another request after this answer. A body that was not read to its end
// leaves the connection in the middle of a request.
bool keeps_alive(const Http1Parser& parser, bool closing) {
  return parser.get().keep_alive() && parser.is_done() && !closing;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Connections: the listener's requests to make room and to shut down

bool Connection::give_way() {
  // The listener lets go of a connection on this strand too, so what its state says of this one holds
  // throughout. An HTTP/2 connection is told with a GOAWAY while the listener has a leaving place for it,
  // unless its write has stalled: then nothing more reaches the client.
  const auto stalled = standing().first == Standing::sending &&
                       standing_at(Clock::now().time_since_epoch().count()).first == Standing::waiting;
  bool polite = false;
  if (h2_ && !stalled && lowest().socket().is_open()) {
    std::lock_guard lock(state_->mutex);
    polite = evicting && state_->leaving < options_.leaving_places;
    if (polite) {
      leaving = true;
      ++state_->leaving;
    }
  }
  if (h2_) h2_->give_way(polite);
  if (!polite) {
    close_socket();
    return true;
  }
  // It finishes as a graceful end finishes it, or is cut when that takes longer than the grace.
  leaving_timer_.emplace(executor_, options_.leaving_grace);
  leaving_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->h2_->force_close();
      self->close_socket();
    }
  });
  return false;
}

// ---------------------------------------------------------------------------------------------------------
// HTTP/1.1

template <typename Stream>
class Http1BodyReader final : public BodyReader {
 public:
  Http1BodyReader(Connection& conn, Stream& stream, bhttp::request_parser<bhttp::buffer_body>& parser,
                  ChunkedFraming& framing, bool expect_continue)
      : conn_(conn), stream_(stream), parser_(parser), framing_(framing), expect_continue_(expect_continue) {}

  // Whether the handler asked for the body (whatever it got).
  bool used() const noexcept { return used_; }

  asio::awaitable<BodyResult> read(std::size_t limit) override {
    using Status = BodyResult::Status;
    if (used_) co_return BodyResult{Status::failed, {}};
    used_ = true;
    if (parser_.is_done()) co_return BodyResult{Status::ok, {}};
    if (auto announced = parser_.content_length(); announced && *announced > limit) {
      co_return BodyResult{Status::too_large, {}};
    }
    // A chunk that announces more than the limit leaves is refused as its size line is parsed, as an
    // announced length is, rather than once its bytes have come.
    parser_.body_limit(limit);
    auto& lowest = beast::get_lowest_layer(stream_);
    if (expect_continue_) {
      // The interim answer is written like any answer: a client that does not take it holds its place
      // only while the write moves.
      static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest.expires_after(conn_.options_.write_timeout);
      conn_.stand(Standing::sending);
      const boost::system::error_code ec = co_await conn_.write_all(stream_, asio::buffer(CONTINUE));
      if (ec) co_return BodyResult{Status::failed, {}};
    }
    BodyResult result;
    lowest.expires_after(conn_.options_.body_timeout);
    // Until the whole body is in, the connection waits on its client, not on the manager.
    conn_.stand(Standing::waiting);
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = conn_.scratch_.data();
      body.size = conn_.scratch_.size();
      // A chunked body's framing past its limits fails the read, and the handler answers 400; the parser is
      // left unfinished, so the connection closes after that answer.
      auto ec = co_await read_body_some(stream_, conn_.buffer_, parser_, framing_);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::body_limit) {
        result = BodyResult{Status::too_large, {}};
        break;
      }
      if (ec) {
        result = BodyResult{Status::failed, {}};
        break;
      }
      std::size_t got = conn_.scratch_.size() - parser_.get().body().size;
      if (result.body.size() + got > limit) {
        result = BodyResult{Status::too_large, {}};
        break;
      }
      result.body.append(conn_.scratch_.data(), got);
    }
    lowest.expires_never();
    // The whole body is the manager's to act on only while the listener has not chosen the connection to
    // make room: a body that ended after the choice never reaches the handler, and the connection closes
    // without an answer, as it would have had the body come a moment later. Nothing was acted on, so the
    // client may send the request again.
    if (!conn_.stand(Standing::busy)) {
      conn_.close_socket();
      co_return BodyResult{Status::failed, {}};
    }
    co_return result;
  }

 private:
  Connection& conn_;
  Stream& stream_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  ChunkedFraming& framing_;
  bool expect_continue_;
  bool used_ = false;
};

asio::awaitable<void> Connection::run() {
  // However the connection ends, what it freed may go back to the system once its crowd has closed.
  struct Closed {
    ~Closed() { platform::note_connection_closed(); }
  } closed;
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
  const std::optional<PeerAddress> peer = peer_address();
  bool first = true;
  const auto opened = Clock::now();
  // The reads that every request takes stay in this loop, and so does the call of the handler: as
  // coroutines of their own they would cost a frame and a resumption per request.
  for (;;) {
    // Wait for the first byte of the next request.
    if (!await_request(first)) co_return;
    if (buffer_.size() == 0) {
      lowest().expires_after(first ? options_.first_byte_timeout : options_.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer_.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer_.commit(n);
    }
    begin_request(first);

    if (first) {
      // A client that opens with the HTTP/2 preface speaks HTTP/2 for the rest of the connection.
      auto opening = opening_in_buffer();
      if (opening == Opening::undecided) opening = co_await read_opening(stream);
      if (opening == Opening::ended) co_return;
      if (opening == Opening::http2) {
        co_await serve_http2(stream, peer, opened);
        co_return;
      }
      first = false;
    }

    // Read the head; most often it came whole with the first byte.
    auto head_size = head_in_buffer();
    if (!head_size) {
      head_size = co_await read_head(stream);
      if (!head_size) co_return;
    }
    // The head is complete (or refused): the manager works on the request until it reads the body. A
    // connection that the listener has chosen to make room takes on no new request: it closes.
    if (!stand(Standing::busy)) {
      close_socket();
      co_return;
    }

    // Check the head and parse it.
    Http1Parser parser;
    ChunkedFraming framing(framing_limits());
    if (auto refusal = parse_head(buffer_, *head_size, options_.header_limit, parser, framing)) {
      co_await refuse(stream, refusal->status, refusal->text);
      co_return;
    }
    lowest().expires_never();
    if (auto refusal = check_framing(parser)) {
      co_await refuse(stream, refusal->status, refusal->text);
      co_return;
    }
    Request req;
    fill_request(req, parser, peer, secure_.has_value());

    // The body is read when the handler asks for it.
    Http1BodyReader<Stream> reader(*this, stream, parser, framing, expects_continue(req));
    req.body_reader = &reader;
    bool head_only = req.method == "HEAD";

    // Run the handler.
    Response res;
    try {
      res = co_await handler_(req);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) co_return;  // cancelled: the connection is being cut
      res = handler_failed();
    } catch (...) {
      res = handler_failed();
    }

    // Write the answer, then keep the connection for the next request or close it.
    if (!reader.used()) skip_arrived_body(buffer_, parser, framing, scratch_);
    bool keep_alive = keeps_alive(parser, graceful_);
    if (!co_await write_response(stream, res, head_only, keep_alive, req.version)) co_return;
    if (!keep_alive) {
      co_await finish(stream);
      co_return;
    }
  }
}

std::optional<PeerAddress> Connection::peer_address() {
  boost::system::error_code ec;
  auto endpoint = lowest().socket().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return PeerAddress{endpoint.address().to_string(), endpoint.port()};
}

bool Connection::await_request(bool first) {
  // Waiting for the first byte of the next request is the idle state that a graceful shutdown ends at
  // once. A kept-alive connection waiting here is the first to give way when the listener is full; a
  // new one still stands as waiting for its first head, since its accept.
  set_idle(true);
  if (!first) stand(Standing::idle);
  return !graceful_;
}

void Connection::begin_request(bool first) {
  set_idle(false);
  if (!first) stand(Standing::waiting);
  lowest().expires_after(options_.header_timeout);
}

Connection::Opening Connection::opening_in_buffer() const {
  std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  std::size_t n = std::min(seen.size(), HTTP2_PREFACE.size());
  if (seen.substr(0, n) != HTTP2_PREFACE.substr(0, n)) return Opening::http1;
  return n == HTTP2_PREFACE.size() ? Opening::http2 : Opening::undecided;
}

template <typename Stream>
asio::awaitable<Connection::Opening> Connection::read_opening(Stream& stream) {
  for (;;) {
    auto [ec, got] = co_await stream.async_read_some(buffer_.prepare(64), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Opening::ended;
    buffer_.commit(got);
    if (auto opening = opening_in_buffer(); opening != Opening::undecided) co_return opening;
  }
}

// The whole header section is gathered before it is parsed, so that its raw lines can be checked for
// folding, which the parser would otherwise accept and join. A line ended by a LF alone ends the gathering
// at once: the head up to it goes to the parser, which refuses it.
std::optional<std::size_t> Connection::head_in_buffer() const {
  std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  auto end = seen.find(HEADER_END);
  const std::string_view head = end != std::string_view::npos ? seen.substr(0, end + HEADER_END.size()) : seen;
  if (auto bare = find_bare_line_feed(head); bare != std::string_view::npos) return bare + 1;
  if (end != std::string_view::npos) return end + HEADER_END.size();
  if (seen.size() >= options_.header_limit + HEADER_END.size()) return 0;
  return std::nullopt;
}

template <typename Stream>
asio::awaitable<std::optional<std::size_t>> Connection::read_head(Stream& stream) {
  for (;;) {
    std::size_t room = options_.header_limit + HEADER_END.size() - buffer_.size();
    auto [ec, n] = co_await stream.async_read_some(buffer_.prepare(std::min<std::size_t>(room, 4096)),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    buffer_.commit(n);
    if (auto head_size = head_in_buffer()) co_return head_size;
  }
}

template <typename Stream>
asio::awaitable<void> Connection::refuse(Stream& stream, unsigned status, std::string_view text) {
  co_await write_response(stream, plain_answer(status, text, options_.error_headers), false, false, 11);
  co_await finish(stream);
}

Response Connection::handler_failed() {
  graceful_ = true;
  return plain_answer(500, "Internal server error", options_.error_headers);
}

template <typename Stream>
asio::awaitable<bool> Connection::write_response(Stream& stream, const Response& res, bool head_only,
                                                 bool keep_alive, unsigned version) {
  serialize_head(head_, res, keep_alive, version);
  lowest().expires_after(options_.write_timeout);
  stand(Standing::sending);
  // Head and body leave in one write, so that the end of the answer never waits behind the head for
  // the client's acknowledgement. Over TLS as one contiguous buffer: the TLS stream writes a buffer
  // sequence one piece at a time, which would put the head in a record of its own.
  const std::string_view body = res.content();
  const bool with_body = !head_only && !body.empty();
  boost::system::error_code ec;
  if (with_body && !secure_) {
    std::array<asio::const_buffer, 2> both{asio::buffer(head_), asio::buffer(body)};
    ec = co_await write_all(stream, both);
  } else {
    if (with_body) head_.append(body);
    ec = co_await write_all(stream, asio::buffer(head_));
  }
  lowest().expires_never();
  co_return !ec;
}

template <typename Stream, typename Buffers>
asio::awaitable<boost::system::error_code> Connection::write_all(Stream& stream, const Buffers& buffers) {
  const std::size_t size = asio::buffer_size(buffers);
  // Called after each step of the write (and once before the first): a step that the client took
  // while more remains is progress, which keeps a sending connection's answer counted as moving.
  auto progress = [this, size](const boost::system::error_code& ec, std::size_t written) {
    if (!ec && written > 0 && written < size && standing().first == Standing::sending)
      stand(Standing::sending);
    return asio::transfer_all()(ec, written);
  };
  auto [ec, n] = co_await asio::async_write(stream, buffers, progress, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

template <typename Stream>
asio::awaitable<void> Connection::finish(Stream& stream) {
  // The answer is out; what is left is the client's to close.
  stand(Standing::waiting);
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
    ec = co_await conn_.write_all(stream_, buffer);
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
  // listener is full; with only streams that wait on the client it waits on the client.
  auto standing_changed = [weak = weak_from_this()](Standing standing, Clock::time_point since) {
    if (auto self = weak.lock()) {
      self->set_idle(standing == Standing::idle);
      self->stand(standing, since);
    }
  };
  Http2Session::Setup setup{handler_holder_,     options_holder_, peer,
                            secure_.has_value(), opened,          standing_changed};
  // A stream reaches a handler only while the listener has not chosen the connection to make room.
  setup.take_work = [weak = weak_from_this()] {
    auto self = weak.lock();
    return self && self->stand(Standing::busy);
  };
  setup.answers = state_->http2_answers;
  h2_ = Http2Session::create(executor_, std::move(setup));
  if (graceful_) h2_->graceful();
  std::string received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  StreamTransport<Stream> transport(*this, stream);
  co_await h2_->run(transport, received);
}

}  // namespace sarovel::http
