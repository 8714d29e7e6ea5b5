// What a peer's bytes may make the HTTP code keep, on both sides of the manager: a chunk extension is
// measured whole, a ';' inside its quoted value included; the listener's connection buffer and the HTTP
// client's answer and tunnel buffers each have a maximum that no read passes, whatever the framing checks
// let through. The client's buffers are observed from its own socket: of the bytes a test server sent, how
// many the client took (what was sent, less what still waits in the kernel on either side).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "http/client.hpp"
#include "http/framing.hpp"
#include "http/server_connection.hpp"
#include "http/tls.hpp"
#include "support/certs.hpp"
#include "unit/http/answering_server.hpp"
#include "unit/http/test_util.hpp"

namespace sarovel::http {
namespace {

using namespace test;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::size_t EXTENSION = 1024;
// The HTTP client's bounds as docs/network.md gives them: its answer's buffer (a 16 KiB head + 4, or the
// CRLF, a 4 KiB chunk-size line and a 16 KiB trailer section), and the CONNECT answer's buffer.
constexpr std::size_t CLIENT_ANSWER_BUFFER = 2 + 4096 + 16 * 1024;
constexpr std::size_t CLIENT_TUNNEL_BUFFER = 16 * 1024;
// The listener's connection buffer with the default head limit of 8 KiB, as docs/network.md gives it.
constexpr std::size_t LISTENER_BUFFER = 12'290;

std::string chain_text(const std::exception& e) {
  std::string out;
  for (const auto& m : error_chain(e)) out += m + " | ";
  return out;
}

// An extension `a="..."` of exactly `length` bytes whose quoted value holds a ';' every `every` bytes (and an
// escaped quote with `escaped`): each stretch between two ';' is far shorter than the extension limit, so
// only a reader that keeps the quoted value whole sees how long the extension is.
std::string quoted_extension(std::size_t length, bool escaped = false, std::size_t every = 500) {
  std::string value = escaped ? "\\\";" : "";
  while (value.size() + 4 < length) value += value.size() % every == every - 1 ? ';' : 'v';
  return "a=\"" + value + "\"";
}

// ---------------------------------------------------------------------------------------------------------
// Chunk extensions: a ';' inside a quoted value does not end the extension

TEST(ChunkExtensions, AnExtensionIsMeasuredWholeWithTheSemicolonsOfItsQuotedValue) {
  struct Case {
    std::string name;
    std::string extensions;  // as the parser hands them over, from the first ';'
    bool refused;
  };
  const std::vector<Case> cases = {
      {"QuotedAtTheLimit", ";" + quoted_extension(EXTENSION), false},
      {"QuotedJustPastTheLimit", ";" + quoted_extension(EXTENSION + 1), true},
      {"Quoted1505", ";" + quoted_extension(1505), true},
      {"Quoted4005", ";" + quoted_extension(4005), true},
      {"QuotedPastTheLimitAfterAShortOne", ";n;" + quoted_extension(1505) + ";m", true},
      // An escaped quote does not close the value: the ';' after it is still inside.
      {"EscapedQuoteKeepsTheValueOpen", ";" + quoted_extension(1505, true), true},
      // Outside a quoted value a ';' does end an extension: two at the limit are both within it.
      {"TwoAtTheLimitEach",
       ";" + std::string(EXTENSION, 'e') + " ; " + std::string(EXTENSION - 4, 'f') + "=\"x\"", false},
      {"QuotedSemicolonsShortValues", ";q=\"a;b\\\"c\";n ; m=\"\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_chunk_extensions(c.extensions, EXTENSION) == FramingError::chunk_extension_too_long,
              c.refused);
  }
}

// The chunked bodies of the listener's and the client's cases: an extension with ';' inside its quoted value
// on a chunk with data or on the last chunk, within the 4 KiB line.
struct ExtensionCase {
  std::string name;
  std::string body;
  bool refused;
};

std::vector<ExtensionCase> extension_cases() {
  std::vector<ExtensionCase> cases = {
      {"DataChunkAtTheLimit", "5;" + quoted_extension(EXTENSION) + "\r\nhello\r\n0\r\n\r\n", false},
      {"LastChunkAtTheLimit", "5\r\nhello\r\n0;" + quoted_extension(EXTENSION) + "\r\n\r\n", false},
  };
  for (const std::size_t length : {std::size_t{1505}, std::size_t{4005}}) {
    const std::string n = std::to_string(length);
    cases.push_back({"DataChunk" + n, "5;" + quoted_extension(length) + "\r\nhello\r\n0\r\n\r\n", true});
    cases.push_back({"LastChunk" + n, "5\r\nhello\r\n0;" + quoted_extension(length) + "\r\n\r\n", true});
    cases.push_back({"LastChunkWithTrailer" + n,
                     "5\r\nhello\r\n0;" + quoted_extension(length) + "\r\nX-T: v\r\n\r\n", true});
  }
  return cases;
}

class ListenerExtensions : public ::testing::TestWithParam<bool> {};

// Sent at once (the parser hands the line over whole) and in pieces (the line, or the last chunk's trailer
// section, waits unparsed between them): a quoted extension past the limit gets 400 and the connection
// closes; one at the limit is read and the connection goes on.
TEST_P(ListenerExtensions, AQuotedExtensionPastTheLimitIsRefusedWhateverItsSemicolons) {
  Transport transport(GetParam());
  Runtime rt;
  ServerOptions options;
  options.body_timeout = 10s;
  TestServer server(rt, body_reader, options, transport.server);
  for (const auto& c : extension_cases()) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{700}}) {
      SCOPED_TRACE(c.name + (piece == 0 ? " at once" : " in pieces"));
      Peer peer(server.port(), "127.0.0.1", transport.client_context());
      peer.handshake();
      peer.socket().set_option(tcp::no_delay(true));
      peer.send(CHUNKED_HEAD);
      const std::size_t step = piece == 0 ? c.body.size() : piece;
      for (std::size_t at = 0; at < c.body.size(); at += step) {
        if (!peer.send(std::string_view(c.body).substr(at, step))) break;
        if (piece != 0) std::this_thread::sleep_for(2ms);
      }
      if (c.refused) {
        const std::string answer = peer.read_response();
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer.substr(0, 200);
        // Closed after the refusal (a connection kept alive would be waited on for the read's time-out).
        if (answer.rfind("HTTP/1.1 400 ", 0) == 0) {
          EXPECT_TRUE(peer.read_all().second);
        }
      } else {
        EXPECT_NE(peer.read_response().find("\r\n\r\nok:hello"), std::string::npos);
        peer.send("GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        auto [next, closed] = peer.read_all();
        EXPECT_EQ(next.rfind("HTTP/1.1 200 ", 0), 0u) << next.substr(0, 200);
        EXPECT_TRUE(closed);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ListenerExtensions, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// ---------------------------------------------------------------------------------------------------------
// A raw server for the HTTP client, and the client's socket seen from the test

// The kernel's queues of a TCP socket: bytes received and not yet read, bytes not yet acknowledged by the
// peer, and of those, bytes not yet sent.
std::size_t socket_queue(int fd, unsigned long request) {
  int n = 0;
  if (::ioctl(fd, request, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

// The descriptor in this process of the TCP socket bound to `local` and connected to `peer` (the client
// under test runs here), duplicated so that it outlives the client's own close; -1 when there is none.
int duplicate_socket(const tcp::endpoint& local, const tcp::endpoint& peer) {
  auto address = [](int fd, bool remote) -> std::optional<tcp::endpoint> {
    tcp::endpoint endpoint;
    socklen_t length = static_cast<socklen_t>(endpoint.capacity());
    const int rc =
        remote ? ::getpeername(fd, endpoint.data(), &length) : ::getsockname(fd, endpoint.data(), &length);
    if (rc != 0 || (endpoint.data()->sa_family != AF_INET && endpoint.data()->sa_family != AF_INET6)) {
      return std::nullopt;
    }
    endpoint.resize(length);
    return endpoint;
  };
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (address(fd, false) == local && address(fd, true) == peer) return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }
  return -1;
}

// A server of the test's own for one connection on 127.0.0.1, plain or TLS: once the client's request head
// has come (a GET, or a proxy's CONNECT), it sends `first`; once the client has read all of that (plain
// only: it watches the client's socket), it sends `rest` at once. With `piece`, `first` goes out in writes of
// that many bytes, a few milliseconds apart. Every wait of its own is bounded.
class RawServer {
 public:
  struct Script {
    std::string first;
    std::string rest;
    std::size_t piece = 0;
    // `first` goes out a line at a time (with the first byte of the next), each once the client has read
    // the one before (plain only)
    bool by_line = false;
  };

  explicit RawServer(Script script, const testing::CertPair* leaf = nullptr)
      : script_(std::move(script)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (leaf != nullptr) tls_ = build_tls_server_context(leaf->chain_pem, leaf->key_pem);
    port_ = acceptor_.local_endpoint().port();
    done_ = std::async(std::launch::async, [this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    // A shut-down listening socket wakes an accept that still waits; closing it alone would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    done_.wait();
    if (client_ >= 0) ::close(client_);
  }
  std::uint16_t port() const { return port_; }

  // Of the bytes sent, how many the client took from its socket, once it has given up (plain only). What
  // was sent and acknowledged lies in the client's receive queue or was read; what was not is still here.
  std::size_t taken() {
    client_done_ = true;
    EXPECT_EQ(sent_.wait_for(30s), std::future_status::ready) << "the server never finished sending";
    std::lock_guard lock(mutex_);
    EXPECT_EQ(problem_, "");
    if (client_ < 0 || socket_ < 0) {
      ADD_FAILURE() << "the client's socket was not found";
      return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (socket_queue(socket_, SIOCOUTQ) != socket_queue(socket_, SIOCOUTQNSD) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    const std::size_t unsent = socket_queue(socket_, SIOCOUTQ);
    EXPECT_EQ(unsent, socket_queue(socket_, SIOCOUTQNSD)) << "what was sent was not acknowledged within 10 s";
    return sent_bytes_ - unsent - socket_queue(client_, FIONREAD);
  }

 private:
  void serve() {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec || stop_) return sent_promise_.set_value();
    socket.set_option(tcp::no_delay(true), ec);
    if (tls_) {
      asio::ssl::stream<tcp::socket&> stream(socket, *tls_);
      bounded_read(socket, std::chrono::steady_clock::now() + 10s, ec, [&](boost::system::error_code& e) {
        stream.handshake(asio::ssl::stream_base::server, e);
        return std::size_t{0};
      });
      if (!ec) talk(socket, stream, false);
      sent_promise_.set_value();
      hold();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      client_ = duplicate_socket(socket.remote_endpoint(ec), socket.local_endpoint(ec));
      socket_ = socket.native_handle();
    }
    talk(socket, socket, true);
    sent_promise_.set_value();
    hold();
    std::lock_guard lock(mutex_);
    socket_ = -1;
  }

  // Keeps the connection open until the test is over: a close would end a client that still reads.
  void hold() {
    while (!stop_) std::this_thread::sleep_for(2ms);
  }

  void fail(std::string why) {
    std::lock_guard lock(mutex_);
    if (problem_.empty()) problem_ = std::move(why);
  }

  template <typename Stream>
  void talk(tcp::socket& socket, Stream& stream, bool plain) {
    boost::system::error_code ec;
    std::string got;
    char buf[1024];
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.find("\r\n\r\n") == std::string::npos) {
      const std::size_t n = bounded_read(socket, deadline, ec, [&](boost::system::error_code& e) {
        return stream.read_some(asio::buffer(buf), e);
      });
      if (ec) return fail("the request head did not come: " + ec.message());
      got.append(buf, n);
    }
    const std::string_view first = script_.first;
    for (std::size_t at = 0; at < first.size() && !ec;) {
      if (at > 0) std::this_thread::sleep_for(2ms);
      std::size_t piece = script_.piece == 0 ? first.size() : script_.piece;
      if (script_.by_line) {
        // To the end of a line and the first byte of the next.
        const std::size_t eol = first.find('\n', at);
        piece = eol == std::string_view::npos ? first.size() - at : std::min(eol + 2, first.size()) - at;
      }
      sent_bytes_ += asio::write(stream, asio::buffer(first.substr(at, piece)), ec);
      at += piece;
      // Each piece is read on its own: the client's reads end just past a line's end. A client that has
      // given up reads no more.
      if (script_.by_line && plain && !wait_until_read()) {
        if (!client_done_) fail("the client did not read a line within 10 s");
        return;
      }
    }
    if (ec || script_.rest.empty() || !plain) return;
    if (!wait_until_read()) {
      if (!client_done_) fail("the client did not read the first bytes within 10 s");
      return;
    }
    // At once, without waiting on a client that stops reading: what the kernel does not take is not sent.
    const int fd = socket.native_handle();
    std::size_t at = 0;
    auto stalled_since = std::chrono::steady_clock::now();
    while (at < script_.rest.size() && std::chrono::steady_clock::now() - stalled_since < 2s) {
      const ssize_t n =
          ::send(fd, script_.rest.data() + at, script_.rest.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        sent_bytes_ += static_cast<std::size_t>(n);
        stalled_since = std::chrono::steady_clock::now();
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, 10);
      } else {
        break;
      }
    }
  }

  // Whether everything sent so far reached the client and the client read it.
  bool wait_until_read() {
    int client = -1;
    int own = -1;
    {
      std::lock_guard lock(mutex_);
      client = client_;
      own = socket_;
    }
    if (client < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && !client_done_) {
      if (socket_queue(own, SIOCOUTQ) == 0 && socket_queue(client, FIONREAD) == 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  Script script_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  TlsContextPtr tls_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> client_done_{false};  // the client has given up: nothing more is waited for
  std::mutex mutex_;
  int client_ = -1;  // the duplicate of the client's socket
  int socket_ = -1;  // the server's own socket while it holds the connection
  std::string problem_;
  std::atomic<std::size_t> sent_bytes_{0};
  std::promise<void> sent_promise_;
  std::shared_future<void> sent_ = sent_promise_.get_future().share();
  std::future<void> done_;
};

// The client under test with the body limit of the health probes and the key set.
class ClientUnderTest : public test::ClientUnderTest {
 public:
  explicit ClientUnderTest(bool tls) : test::ClientUnderTest(tls, RequestOptions{}.body_limit) {}
};

class ClientExtensions : public ::testing::TestWithParam<bool> {};

TEST_P(ClientExtensions, AQuotedExtensionPastTheLimitFailsTheRequestWhateverItsSemicolons) {
  Runtime rt;
  ClientUnderTest client(GetParam());
  for (const auto& c : extension_cases()) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{700}}) {
      SCOPED_TRACE(c.name + (piece == 0 ? " at once" : " in pieces"));
      RawServer server({CHUNKED_ANSWER + c.body, "", piece}, client.leaf());
      try {
        const auto res = client.get(rt, server.port());
        EXPECT_FALSE(c.refused) << "accepted";
        EXPECT_EQ(res.body, "hello");
      } catch (const ClientError& e) {
        EXPECT_TRUE(c.refused) << chain_text(e);
        EXPECT_EQ(e.kind(), ClientErrorKind::protocol) << chain_text(e);
        EXPECT_EQ(chain_text(e), "error decoding response body for url (" + client.url(server.port()) +
                                     ") | a chunk extension is longer than 1024 bytes | ");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ClientExtensions, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// ---------------------------------------------------------------------------------------------------------
// The body read's buffer: its maximum is the last bound

// With framing limits far looser than the buffer (as a misjudged framing check would leave it), a peer that
// never ends its framing fills the buffer to its maximum and no further: the read ends with buffer_overflow,
// and no more was taken from the socket than the parser used and the buffer holds.
TEST(ReadBodySome, TheBufferNeverPassesItsMaximumWhateverTheFramingLets) {
  struct Case {
    std::string name;
    std::string opening;  // the body up to where its framing begins not to end
    std::string filler;   // repeated after it
  };
  const std::vector<Case> cases = {
      {"ChunkLine", "5\r\nhello\r\n1;", "e"},
      {"QuoteLeftOpen", "5\r\nhello\r\n1;a=\"open\r\n", "x\r\n0\r\n\r\n"},
      {"TrailerSection", "5\r\nhello\r\n0\r\n", "X-A: b\r\n"},
  };
  FramingLimits loose;
  loose.chunk_line = loose.chunk_extension = loose.trailer_field = loose.trailer_section = 1 << 20;
  for (const auto& c : cases) {
    for (const std::size_t bound : {LISTENER_BUFFER, std::size_t{5'000}}) {
      SCOPED_TRACE(c.name + " held to " + std::to_string(bound));
      Runtime rt(1);
      asio::local::stream_protocol::socket reader(rt.io());
      asio::local::stream_protocol::socket writer(rt.io());
      asio::local::connect_pair(reader, writer);
      std::string body = c.opening;
      while (body.size() < 4 * bound) body += c.filler;
      // At once and without blocking: the socket pair's buffer takes it all.
      ASSERT_EQ(::send(writer.native_handle(), body.data(), body.size(), MSG_DONTWAIT | MSG_NOSIGNAL),
                static_cast<ssize_t>(body.size()));

      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.header_limit(std::numeric_limits<std::uint32_t>::max());
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      ChunkedFraming framing(loose);
      framing.attach(parser);
      boost::system::error_code ec;
      framing.put(parser, asio::buffer(CHUNKED_HEAD), ec);
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_TRUE(parser.is_header_done());

      beast::flat_buffer buffer;
      buffer.max_size(bound);
      std::size_t parsed = 0;
      auto read = [&]() -> asio::awaitable<boost::system::error_code> {
        char scratch[4096];
        for (;;) {
          parser.get().body().data = scratch;
          parser.get().body().size = sizeof scratch;
          auto result = co_await read_body_some(reader, buffer, parser, framing);
          parsed += sizeof scratch - parser.get().body().size;
          if (result && result != bhttp::error::need_buffer) co_return result;
        }
      };
      const auto result = rt.run(read());
      EXPECT_EQ(result, bhttp::error::buffer_overflow) << result.message();
      EXPECT_EQ(buffer.size(), bound);
      EXPECT_LE(buffer.capacity(), bound);
      EXPECT_EQ(parsed, 5u) << "the chunk before the endless framing";
      // What left the socket: the framing the parser took, and what the buffer holds.
      const std::size_t taken = body.size() - socket_queue(reader.native_handle(), FIONREAD);
      EXPECT_LE(taken, c.opening.size() + bound);
      EXPECT_GE(taken, bound);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// The listener's connection buffer

class ListenerReadBuffer : public ::testing::TestWithParam<bool> {};

// The connection's read buffer is made with a maximum that holds what the framing may leave waiting (so the
// framing, not the buffer, refuses a peer within its limits), and no more than docs/network.md gives: the
// larger of the head limit + 4 and 2 + 4,096 + the head limit; 12,290 bytes with the default 8 KiB.
TEST_P(ListenerReadBuffer, HoldsTheFramingsPendingBoundAndNoMore) {
  Transport transport(GetParam());
  Runtime rt;
  for (const std::size_t header_limit : {std::size_t{8 * 1024}, std::size_t{1024}, std::size_t{16 * 1024}}) {
    SCOPED_TRACE("head limit " + std::to_string(header_limit));
    ServerOptions options;
    options.header_limit = header_limit;
    options.body_timeout = 10s;
    TestServer server(rt, body_reader, options, transport.server);
    Peer peer(server.port(), "127.0.0.1", transport.client_context());
    peer.handshake();
    // In its body read, with a trailer section waiting.
    peer.send(CHUNKED_HEAD + "5\r\nhello\r\n0\r\nX-A: b\r\n");
    wait_for_connections(server, 1);
    FramingLimits framing;
    framing.trailer_section = header_limit;
    const std::size_t documented = std::max(header_limit + 4, 2 + 4096 + header_limit);
    if (header_limit == ServerOptions{}.header_limit) {
      EXPECT_EQ(documented, LISTENER_BUFFER);
    }
    auto& state = *server.shutdown().state();
    std::lock_guard lock(state.mutex);
    ASSERT_EQ(state.connections.size(), 1u);
    const std::size_t bound = state.connections.front()->read_buffer_bound();
    EXPECT_GE(bound, framing.pending_bound());
    EXPECT_GE(bound, header_limit + 4);
    EXPECT_LE(bound, documented);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ListenerReadBuffer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// ---------------------------------------------------------------------------------------------------------
// The HTTP client's buffers

// A head that never ends (or one past the head limit that comes a line at a time, each read ending at a
// line's end), an answer whose framing waits at its limits, a body past the caller's limit: the request fails
// as docs/network.md says, and the client took from its socket no more than its buffer's bound. The first
// bytes come apart from the rest, so that a read that the buffer's bound did not hold would pass it.
TEST(ClientBuffers, AHostileAnswerFailsTheRequestWithinTheBuffersBound) {
  struct Case {
    std::string name;
    bool through_proxy;
    RawServer::Script script;
    ClientErrorKind kind;
    std::string cause;  // what the error chain ends with
    std::size_t bound;  // the most the client may take from its socket
  };
  const std::string field = "X-A: " + std::string(90, 'h') + "\r\n";
  auto head_of = [&](std::string opening, std::size_t length) {
    while (opening.size() < length) opening += field;
    return opening;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string established = "HTTP/1.1 200 Connection established\r\n";
  // A last chunk-size line at its 4 KiB, then a trailer section that never ends.
  std::string last_line = "0";
  while (last_line.size() + 2 < 4096) {
    last_line += ";x=" + std::string(std::min<std::size_t>(1000, 4096 - 2 - 3 - last_line.size()), 'v');
  }
  last_line += "\r\n";
  const std::string trailer = head_of("", 56 * 1024);
  const std::string close_delimited = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string limit = "header limit exceeded | ";

  std::vector<Case> cases;
  for (const std::size_t first : {std::size_t{300}, std::size_t{1000}}) {
    const std::string n = std::to_string(first);
    const std::string head = head_of(ok, 56 * 1024);
    cases.push_back({"AnswerHead" + n,
                     false,
                     {head.substr(0, first), head.substr(first)},
                     ClientErrorKind::protocol,
                     limit,
                     CLIENT_ANSWER_BUFFER});
    const std::string proxy_head = head_of(established, 56 * 1024);
    cases.push_back({"ConnectHead" + n,
                     true,
                     {proxy_head.substr(0, first), proxy_head.substr(first)},
                     ClientErrorKind::proxy,
                     limit,
                     CLIENT_TUNNEL_BUFFER});
  }
  // Complete heads of some 20 KB, a line at a time.
  RawServer::Script lines{head_of(ok, 20'000) + "Content-Length: 0\r\n\r\n"};
  lines.by_line = true;
  cases.push_back(
      {"AnswerHeadInLines", false, lines, ClientErrorKind::protocol, limit, CLIENT_ANSWER_BUFFER});
  lines.first = head_of(established, 20'000) + "\r\n";
  cases.push_back({"ConnectHeadInLines", true, lines, ClientErrorKind::proxy, limit, CLIENT_TUNNEL_BUFFER});
  cases.push_back({"TrailerSection",
                   false,
                   {CHUNKED_ANSWER, last_line + trailer},
                   ClientErrorKind::protocol,
                   "the trailer section is longer than 16384 bytes | ",
                   CHUNKED_ANSWER.size() + CLIENT_ANSWER_BUFFER});
  // The caller's 16 KiB, the piece of the 8 KiB scratch array that passes it, and what the buffer held.
  cases.push_back({"BodyPastTheLimit",
                   false,
                   {close_delimited, std::string(56 * 1024, 'b')},
                   ClientErrorKind::too_large,
                   "the body is longer than 16384 bytes | ",
                   close_delimited.size() + 16 * 1024 + 8 * 1024 + CLIENT_ANSWER_BUFFER});

  Runtime rt;
  ClientUnderTest plain(false);
  ClientUnderTest tls(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script);
    try {
      if (c.through_proxy) {
        tls.get_through(rt, server.port());
      } else {
        plain.get(rt, server.port());
      }
      ADD_FAILURE() << "accepted";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.kind(), c.kind) << chain_text(e);
      const std::string chain = chain_text(e);
      EXPECT_TRUE(chain.ends_with(c.cause)) << chain;
    }
    const std::size_t taken = server.taken();
    EXPECT_LE(taken, c.bound) << "the client took " << taken << " bytes of the "
                              << c.script.first.size() + c.script.rest.size() << " sent";
  }
}

}  // namespace
}  // namespace sarovel::http
