// The TLS handshake limit of the management listener: a client that connects and then sends nothing,
// or stops in the middle of its hello, is disconnected when the limit runs out, and never holds up
// the handshakes of other clients meanwhile.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <string>

#include "http/tls.hpp"
#include "support/certs.hpp"
#include "unit/http/test_util.hpp"

namespace sarovel::http {
namespace {

using namespace test;

asio::awaitable<Response> hello(Request& req) { co_return Response{200, {}, req.tls ? "tls" : "plain"}; }

// Reads until the peer closes or `limit` passes: what arrived, and whether the peer closed in time.
std::pair<std::string, bool> read_until_closed(tcp::socket& socket, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {text, false};
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return {text, true};
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return {text, errno == ECONNRESET};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(TlsHandshakeLimit, SilentAndStalledClientsAreCutAtTheLimitWithoutHoldingUpOthers) {
  testing::TestCa ca;
  const auto leaf = ca.issue_localhost();
  auto handle = std::make_shared<TlsHandle>(build_tls_server_context(leaf.chain_pem, leaf.key_pem));
  Runtime rt;
  ServerOptions options;
  options.tls_handshake_timeout = 400ms;
  // The other limits stay far away, so that only the handshake limit can close these connections.
  options.header_timeout = 30s;
  options.idle_timeout = 30s;
  TestServer server(rt, hello, options, handle);

  RawClient silent(server.port(), 10s);
  RawClient stalled(server.port(), 10s);
  // The first bytes of a TLS handshake record, and then nothing more.
  stalled.send(std::string("\x16\x03\x01\x02\x00", 5));

  // Meanwhile a client that completes its handshake is served at once.
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(ca.cert_pem()));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> prompt(io, ctx);
  prompt.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  prompt.handshake(asio::ssl::stream_base::client);
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  asio::write(prompt, asio::buffer(request));
  char buf[512];
  const std::size_t n = prompt.read_some(asio::buffer(buf));
  EXPECT_NE(std::string(buf, n).find("tls"), std::string::npos);

  for (RawClient* client : {&silent, &stalled}) {
    auto [text, closed] = read_until_closed(client->socket(), 5000ms);
    EXPECT_TRUE(closed) << "still open long after the handshake limit";
    // Nothing of an answer: the server has not said a word of HTTP to a peer without TLS.
    EXPECT_EQ(text.find("HTTP/1.1"), std::string::npos);
  }

  // The served connection, past its handshake, is not subject to that limit.
  asio::write(prompt, asio::buffer(request));
  const std::size_t again = prompt.read_some(asio::buffer(buf));
  EXPECT_NE(std::string(buf, again).find("200"), std::string::npos);
}

}  // namespace
}  // namespace sarovel::http
