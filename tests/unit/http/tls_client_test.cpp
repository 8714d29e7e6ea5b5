#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/error.hpp"
#include "http/client.hpp"
#include "http/tls.hpp"
#include "support/certs.hpp"
#include "unit/http/test_util.hpp"

namespace sarovel::http {
namespace {

using namespace test;
using sarovel::testing::CertDir;
using sarovel::testing::TestCa;

std::string chain_text(const std::exception& e) {
  std::string out;
  for (const auto& m : error_chain(e)) out += m + " | ";
  return out;
}

TEST(TlsLoader, RefusalsCarryTheLoaderMessages) {
  TestCa ca;
  auto leaf = ca.issue_localhost();
  auto other_key = testing::make_private_key_pem();
  struct Case {
    std::string name, cert, key, message;
  };
  std::vector<Case> cases = {
      {"two keys", leaf.chain_pem, leaf.key_pem + other_key,
       "The private key file containsed multiple keys (it must only contain one)"},
      {"no key", leaf.chain_pem, leaf.cert_pem, "The private key file contained no keys"},
      {"bad key PEM", leaf.chain_pem, "-----BEGIN PRIVATE KEY-----\n@@@@\n-----END PRIVATE KEY-----\n",
       "failed to parse PEM"},
      {"bad certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", leaf.key_pem,
       "failed to parse certificate"},
      {"no certificate", "", leaf.key_pem, "failed to parse certificate"},
  };
  for (const auto& c : cases) {
    try {
      build_tls_server_context(c.cert, c.key);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  // A key of another certificate is refused by the TLS library.
  EXPECT_THROW(build_tls_server_context(leaf.chain_pem, other_key), Error);
  EXPECT_NO_THROW(build_tls_server_context(leaf.chain_pem, leaf.key_pem));
}

TEST(TlsLoader, MissingFileNamesThePathWithTheSystemReason) {
  CertDir dir;
  try {
    load_tls_server_context(dir.path() / "missing.crt", dir.path() / "missing.key");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(chain_text(e), "failed to open file `" + (dir.path() / "missing.crt").string() +
                                 "` | No such file or directory (os error 2) | ");
  }
}

// A TLS client handshake against 127.0.0.1:port offering `alpn`; returns the selected protocol, or
// throws on a failed handshake. `subject` receives the served certificate's subject.
std::string handshake(std::uint16_t port, const std::string& ca_pem, std::vector<std::string> alpn,
                      std::string* serial = nullptr) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(ca_pem));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  std::string wire;
  for (auto& p : alpn) wire += static_cast<char>(p.size()) + p;
  SSL_CTX_set_alpn_protos(ctx.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  const unsigned char* selected = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &selected, &len);
  if (serial) {
    X509* cert = SSL_get1_peer_certificate(stream.native_handle());
    ASN1_INTEGER* s = X509_get_serialNumber(cert);
    *serial = std::string(reinterpret_cast<const char*>(s->data), static_cast<std::size_t>(s->length));
    X509_free(cert);
  }
  return std::string(reinterpret_cast<const char*>(selected), len);
}

asio::awaitable<Response> hello(Request& req) { co_return Response{200, {}, req.tls ? "tls" : "plain"}; }

TEST(TlsServer, AlpnSelectsHttp11AndRefusesOthersAndReloadAffectsNewConnectionsOnly) {
  TestCa ca;
  auto first = ca.issue_localhost();
  auto handle = std::make_shared<TlsHandle>(build_tls_server_context(first.chain_pem, first.key_pem));
  Runtime rt;
  TestServer server(rt, hello, {}, handle);

  EXPECT_EQ(handshake(server.port(), ca.cert_pem(), {"h2", "http/1.1"}), "http/1.1");
  EXPECT_EQ(handshake(server.port(), ca.cert_pem(), {}), "");
  try {
    handshake(server.port(), ca.cert_pem(), {"h2"});
    FAIL() << "a client offering only h2 was served";
  } catch (const boost::system::system_error& e) {
    EXPECT_NE(e.code().message().find("no application protocol"), std::string::npos) << e.code().message();
  }

  // An open connection keeps its certificate; the next connection gets the new one.
  std::string before, after;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(ca.cert_pem()));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> open(io, ctx);
  open.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  open.handshake(asio::ssl::stream_base::client);
  handshake(server.port(), ca.cert_pem(), {}, &before);
  auto second = ca.issue_localhost();
  handle->replace(build_tls_server_context(second.chain_pem, second.key_pem));
  handshake(server.port(), ca.cert_pem(), {}, &after);
  EXPECT_NE(before, after);
  std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  asio::write(open, asio::buffer(req));
  char buf[512];
  std::size_t n = open.read_some(asio::buffer(buf));
  EXPECT_NE(std::string(buf, n).find("tls"), std::string::npos);
}

// A scripted plain server: answers every connection with `reply` after the request header, then
// closes (or hangs when `hang`).
class ScriptedServer {
 public:
  ScriptedServer(std::string reply, bool hang = false) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, reply, hang] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        std::string got;
        char buf[1024];
        while (got.find("\r\n\r\n") == std::string::npos) {
          std::size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) break;
          got.append(buf, n);
        }
        requests_.push_back(got);
        if (hang) {
          held_.push_back(std::move(s));
          continue;
        }
        asio::write(s, asio::buffer(reply), ec);
        s.shutdown(tcp::socket::shutdown_send, ec);
      }
    });
  }
  ~ScriptedServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests_;

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::vector<tcp::socket> held_;
  std::thread thread_;
};

std::string sized(std::size_t n) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'a');
}
std::string chunked(std::size_t n) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", n / 2);
  std::string half(n / 2, 'a');
  std::string rest(n - n / 2, 'b');
  char size2[32];
  std::snprintf(size2, sizeof size2, "%zx", rest.size());
  return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + size + "\r\n" + half + "\r\n" + size2 +
         "\r\n" + rest + "\r\n0\r\n\r\n";
}
std::string close_delimited(std::size_t n) { return "HTTP/1.1 200 OK\r\n\r\n" + std::string(n, 'c'); }

TEST(LoopbackClient, BodyLimitOnEveryFraming) {
  Runtime rt;
  LoopbackClient client(2s);
  for (auto make : {sized, chunked, close_delimited}) {
    for (std::size_t n : {std::size_t{16384}, std::size_t{16385}}) {
      ScriptedServer server(make(n));
      try {
        auto res = rt.run(client.get(server.port(), "/health", 16384));
        EXPECT_EQ(n, 16384u);
        EXPECT_EQ(res.body.size(), 16384u);
        EXPECT_TRUE(res.body_read);
      } catch (const ClientError& e) {
        EXPECT_EQ(n, 16385u) << chain_text(e);
        EXPECT_EQ(e.kind(), ClientErrorKind::too_large);
      }
      ASSERT_EQ(server.requests_.size(), 1u);
      EXPECT_EQ(server.requests_[0].rfind("GET /health HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u);
    }
  }
}

TEST(LoopbackClient, StatusOutside2xxIsReturnedUnreadAndRedirectsAreNotFollowed) {
  Runtime rt;
  LoopbackClient client(2s);
  ScriptedServer unavailable("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100000000\r\n\r\n");
  auto res = rt.run(client.get(unavailable.port(), "/health", 16));
  EXPECT_EQ(res.status, 503u);
  EXPECT_FALSE(res.body_read);
  ScriptedServer redirect("HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n");
  auto moved = rt.run(client.get(redirect.port(), "/health", 16));
  EXPECT_EQ(moved.status, 301u);
  EXPECT_EQ(redirect.requests_.size(), 1u);
}

TEST(LoopbackClient, SilentServerEndsAtTheDeadlineAndRefusalIsAConnectError) {
  Runtime rt;
  LoopbackClient client(300ms);
  ScriptedServer silent("", true);
  auto start = std::chrono::steady_clock::now();
  try {
    rt.run(client.get(silent.port(), "/health", 16));
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ClientErrorKind::timeout);
    EXPECT_EQ(chain_text(e), "error sending request for url (http://127.0.0.1:" + std::to_string(silent.port()) +
                                 "/health) | operation timed out | ");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "a hang limit, not a speed goal";
  std::uint16_t closed_port;
  {
    tcp::acceptor a(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  try {
    rt.run(client.get(closed_port, "/health", 16));
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ClientErrorKind::connect);
  }
}

TEST(NoProxy, Matching) {
  struct Case {
    const char* list;
    const char* host;
    bool match;
  };
  for (auto c : std::vector<Case>{{"*", "anything.example", true},
                                  {"example.com", "example.com", true},
                                  {"example.com", "api.example.com", true},
                                  {".example.com", "api.example.com", true},
                                  {"example.com", "badexample.com", false},
                                  {"other, platform.sarovel.test", "platform.sarovel.test", true},
                                  {"127.0.0.1", "127.0.0.1", true},
                                  {"10.0.0.0/8", "10.1.2.3", true},
                                  {"10.0.0.0/8", "11.1.2.3", false},
                                  {"::1", "[::1]", true},
                                  {"", "example.com", false}}) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.match) << c.list << " / " << c.host;
  }
}

// Many lookups at once on a runtime of several threads, the process on one CPU: every lookup ends
// with its answer. The lookup's thread wakes the waiting request; a wake-up that lands between the
// request's look at the lookup and the start of its wait must still end the wait, or the request sits
// out its whole deadline (and then fails to connect, its time spent).
TEST(ResolveHost, EveryLookupEndsWithItsAnswerAndNotAtItsDeadline) {
  PinnedToOneCpu pinned;
  Runtime rt(4);
  constexpr int REQUESTS = 32;
  constexpr int LOOKUPS = 400;
  std::atomic<int> late{0};
  std::atomic<int> without_loopback{0};
  auto lookups = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < LOOKUPS; ++i) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      const auto endpoints = co_await resolve_host("localhost", 8443, deadline);
      if (std::chrono::steady_clock::now() >= deadline) ++late;
      const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 8443);
      if (std::find(endpoints.begin(), endpoints.end(), loopback) == endpoints.end()) ++without_loopback;
    }
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < REQUESTS; ++i) done.push_back(asio::co_spawn(rt.io(), lookups(), asio::use_future));
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(300s), std::future_status::ready) << "only a hang catch";
    f.get();
  }
  EXPECT_EQ(late, 0) << "lookups that waited out their deadline";
  EXPECT_EQ(without_loopback, 0);

  // A literal is its own address, without a lookup.
  auto literal = rt.run(resolve_host("::1", 443, std::chrono::steady_clock::now() + 5s));
  ASSERT_EQ(literal.size(), 1u);
  EXPECT_EQ(literal[0], tcp::endpoint(asio::ip::make_address("::1"), 443));
}

// A CONNECT proxy that requires credentials and records what it was asked.
class ConnectProxy {
 public:
  explicit ConnectProxy(Runtime& rt) : acceptor_(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(rt.io(), loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> requests;
  std::mutex mutex;

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), tunnel(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> tunnel(tcp::socket client) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await client.async_read_some(asio::buffer(buf), asio::use_awaitable);
      head.append(buf, n);
    }
    {
      std::lock_guard lock(mutex);
      requests.push_back(head);
    }
    auto target = head.substr(8, head.find(' ', 8) - 8);
    auto colon = target.rfind(':');
    tcp::socket upstream(client.get_executor());
    co_await upstream.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)))),
        asio::use_awaitable);
    co_await asio::async_write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                               asio::use_awaitable);
    auto pump = [](tcp::socket& from, tcp::socket& to) -> asio::awaitable<void> {
      char b[4096];
      for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        co_await asio::async_write(to, asio::buffer(b, n), asio::as_tuple(asio::use_awaitable));
      }
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
    };
    asio::co_spawn(client.get_executor(), pump(upstream, client), asio::detached);
    co_await pump(client, upstream);
    // Keep both sockets alive until the other direction ends.
    asio::steady_timer t(client.get_executor(), 2s);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  tcp::acceptor acceptor_;
};

TEST(HttpsClient, VerifiesThePeerAndTunnelsThroughTheProxy) {
  TestCa ca;
  auto leaf = ca.issue_localhost();
  auto handle = std::make_shared<TlsHandle>(build_tls_server_context(leaf.chain_pem, leaf.key_pem));
  Runtime rt;
  TestServer server(rt, hello, {}, handle);
  std::string url = "https://localhost:" + std::to_string(server.port()) + "/.well-known/jwks.json";
  RequestOptions options;
  options.timeout = 5s;

  HttpsClient direct(build_tls_client_context(ca.cert_pem()), ProxySettings{});
  auto res = rt.run(direct.get(url, options));
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "tls");

  TestCa stranger("Other CA");
  HttpsClient wrong_ca(build_tls_client_context(stranger.cert_pem()), ProxySettings{});
  try {
    rt.run(wrong_ca.get(url, options));
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ClientErrorKind::tls_verify) << chain_text(e);
  }
  testing::LeafOptions other_name;
  other_name.dns_names = {"platform.sarovel.test"};
  auto misnamed = ca.issue(other_name);
  handle->replace(build_tls_server_context(misnamed.chain_pem, misnamed.key_pem));
  try {
    rt.run(direct.get(url, options));
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ClientErrorKind::tls_verify) << chain_text(e);
  }
  handle->replace(build_tls_server_context(leaf.chain_pem, leaf.key_pem));

  ConnectProxy proxy(rt);
  ProxySettings via_proxy{"http://user:s3cret@127.0.0.1:" + std::to_string(proxy.port()), std::nullopt};
  HttpsClient tunnelled(build_tls_client_context(ca.cert_pem()), via_proxy);
  auto through = rt.run(tunnelled.get(url, options));
  EXPECT_EQ(through.body, "tls");
  {
    std::lock_guard lock(proxy.mutex);
    ASSERT_EQ(proxy.requests.size(), 1u);
    EXPECT_EQ(proxy.requests[0].rfind("CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(proxy.requests[0].find("Proxy-Authorization: Basic dXNlcjpzM2NyZXQ="), std::string::npos);
  }
  // NO_PROXY sends it direct.
  ProxySettings exempt{via_proxy.proxy, std::string("localhost")};
  HttpsClient bypass(build_tls_client_context(ca.cert_pem()), exempt);
  EXPECT_EQ(rt.run(bypass.get(url, options)).body, "tls");
  {
    std::lock_guard lock(proxy.mutex);
    EXPECT_EQ(proxy.requests.size(), 1u);
  }
  // A dead proxy fails without showing its credentials.
  std::uint16_t dead_port;
  {
    tcp::acceptor a(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead_port = a.local_endpoint().port();
  }
  HttpsClient dead(build_tls_client_context(ca.cert_pem()),
                   ProxySettings{"http://user:s3cret@127.0.0.1:" + std::to_string(dead_port), std::nullopt});
  try {
    rt.run(dead.get(url, options));
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_EQ(chain_text(e).find("s3cret"), std::string::npos) << chain_text(e);
    EXPECT_EQ(e.kind(), ClientErrorKind::connect);
  }
}

// Answers of every size arrive whole over TLS, one after the other on a kept-alive connection: a
// gathered write of head and body larger than one record once stalled after the head.
TEST(TlsServer, AnswersOfAnySizeArriveWholeOnOneConnection) {
  TestCa ca;
  auto leaf = ca.issue_localhost();
  auto handle = std::make_shared<TlsHandle>(build_tls_server_context(leaf.chain_pem, leaf.key_pem));
  Runtime rt;
  TestServer server(
      rt,
      [](Request& req) -> asio::awaitable<Response> {
        co_return Response{200, {}, std::string(std::stoul(req.path.substr(1)), 'x')};
      },
      {}, handle);

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(ca.cert_pem()));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // A stalled answer fails the test in seconds instead of hanging it.
  timeval five{5, 0};
  ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
  stream.handshake(asio::ssl::stream_base::client);
  for (std::size_t size : {0ul, 100ul, 16'300ul, 16'400ul, 100'000ul, 1'000'000ul}) {
    std::string req = "GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    asio::write(stream, asio::buffer(req));
    boost::beast::flat_buffer buffer;
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(2'000'000);
    boost::beast::http::read(stream, buffer, parser);
    EXPECT_EQ(parser.get().result_int(), 200u) << size;
    EXPECT_EQ(parser.get().body().size(), size);
    EXPECT_EQ(buffer.size(), 0u) << "nothing follows the body";
  }
}

}  // namespace
}  // namespace sarovel::http
