#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>
#include <vector>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "http/tls.hpp"
#include "support/certs.hpp"
#include "unit/http/test_util.hpp"

namespace sarovel::http {
namespace {

using namespace test;

// Answers with what it saw: method, raw path, query, header count of "x-dup", peer ip.
asio::awaitable<Response> echo(Request& req) {
  Response res;
  res.headers.add("content-type", "text/plain");
  res.body = req.method + " " + req.path + " q=" + req.query +
             " dup=" + std::to_string(req.headers.count("x-dup")) +
             " peer=" + (req.peer ? req.peer->ip : "none") + " tls=" + (req.tls ? "1" : "0");
  co_return res;
}

TEST(HttpServer, RawPathAndHeadersReachTheHandlerUnchanged) {
  Runtime rt;
  TestServer server(rt, echo);
  RawClient client(server.port());
  struct Case {
    std::string target;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"/api/v1/instances", "GET /api/v1/instances q= "},
      {"/%61pi/v1/status?x=1", "GET /%61pi/v1/status q=x=1 "},
      {"//api/v1/../v1/status", "GET //api/v1/../v1/status q= "},
      {"http://localhost:8443/api/v1/status?a", "GET /api/v1/status q=a "},
      {"http://localhost:8443", "GET / q= "},
      {"*", "GET  q= "},
  };
  for (const auto& c : cases) {
    client.send("GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\nX-Dup: 1\r\nx-dup: 2\r\n\r\n");
    auto res = client.read_response();
    EXPECT_NE(res.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << c.target;
    EXPECT_NE(res.find(c.expected + "dup=2 peer=127.0.0.1 tls=0"), std::string::npos) << c.target << "\n"
                                                                                      << res;
  }
}

TEST(HttpServer, HeadKeepsLengthWithoutBody) {
  Runtime rt;
  TestServer server(rt, echo);
  RawClient client(server.port());
  client.send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n");
  // The HEAD answer announces the length of the GET body but carries none: the next answer follows.
  char buf[4096];
  std::string text;
  while (text.find("GET /y") == std::string::npos) {
    boost::system::error_code ec;
    std::size_t n = client.read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message() << "\n" << text;
    text.append(buf, n);
  }
  auto second = text.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos);
  std::string head = text.substr(0, second);
  EXPECT_NE(head.find("content-length: "), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

// The router reads bodies through Request::read_body with its own limit.
asio::awaitable<Response> body_handler(Request& req) { co_return co_await echo_body(req, 16); }

TEST(HttpServer, BodyLimitIsTheHandlersAndOversizeClosesTheConnection) {
  Runtime rt;
  TestServer server(rt, body_handler);
  {
    RawClient client(server.port());
    client.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
    EXPECT_NE(client.read_response().find("ok:0123456789abcdef"), std::string::npos);
    // Chunked, exactly at the limit, on the same connection.
    client.send(
        "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
        "chunked\r\n\r\n8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n");
    EXPECT_NE(client.read_response().find("ok:0123456789abcdef"), std::string::npos);
  }
  for (std::string request : {
           std::string("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n0123456789abcdefg"),
           std::string("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n0123"),
           std::string("POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                       "chunked\r\n\r\n11\r\n0123456789abcdefg\r\n"),
       }) {
    RawClient client(server.port());
    client.send(request);
    auto [text, closed] = client.read_all();
    EXPECT_NE(text.find("HTTP/1.1 413 "), std::string::npos) << request;
    EXPECT_NE(text.find("connection: close"), std::string::npos);
    EXPECT_TRUE(closed);
  }
}

// A body that the handler never asks for is not waited for: when it came whole with the head it is skipped
// and the connection takes the next request; when it is still on its way the answer goes out at once and
// the connection closes after it.
TEST(HttpServer, UnreadBodyIsSkippedWhenItCameWithTheHeadElseTheConnectionCloses) {
  Runtime rt;
  ServerOptions options;
  options.body_timeout = 60s;  // an answer that waited for the body would not come within the client's time
  TestServer server(rt, echo, options);
  {
    RawClient client(server.port());
    client.send(
        "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
        "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
        "GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
    for (const std::string path : {"/a", "/b", "/c"}) {
      const std::string answer = client.read_response();
      EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << path;
      EXPECT_NE(answer.find(path), std::string::npos) << path;
      EXPECT_EQ(answer.find("connection: close"), std::string::npos) << path;
    }
  }
  for (const std::string& request : {
           std::string("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 16000\r\n\r\nh"),
           std::string("POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"),
       }) {
    RawClient client(server.port(), 10s);
    client.send(request);
    auto [text, closed] = client.read_all();
    EXPECT_NE(text.find("HTTP/1.1 200 OK"), std::string::npos) << request;
    EXPECT_NE(text.find("connection: close"), std::string::npos) << request;
    EXPECT_TRUE(closed) << request;
  }
}

TEST(HttpServer, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Runtime rt;
  TestServer server(rt, body_handler);
  RawClient client(server.port());
  client.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  char buf[64];
  boost::system::error_code ec;
  std::size_t n = client.read_some(asio::buffer(buf), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("abc");
  EXPECT_NE(client.read_response().find("ok:abc"), std::string::npos);
}

TEST(HttpServer, ProtocolRefusals) {
  Runtime rt;
  ServerOptions options;
  options.header_limit = 1024;
  TestServer server(rt, echo, options);
  {
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n");
    auto [text, closed] = client.read_all();
    EXPECT_EQ(text.rfind("HTTP/1.1 431 ", 0), 0u) << text;
    EXPECT_TRUE(closed);
  }
  {
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n");
    auto [text, closed] = client.read_all();
    EXPECT_EQ(text.rfind("HTTP/1.1 400 ", 0), 0u) << text;
    EXPECT_TRUE(closed);
  }
  {
    // The HTTP/2 preface, even when it arrives in pieces, starts an HTTP/2 session: the server's
    // first frame is its SETTINGS.
    RawClient client(server.port());
    client.send("PRI * HTTP/2.0\r\n");
    std::this_thread::sleep_for(20ms);
    client.send("\r\nSM\r\n\r\n");
    std::array<unsigned char, 9> head{};
    ASSERT_TRUE(client.read_exact(asio::buffer(head)));
    EXPECT_EQ(head[3], 0x4);  // SETTINGS
    EXPECT_EQ(head[4], 0x0);  // not an acknowledgement
    EXPECT_EQ(head[5] | head[6] | head[7] | head[8], 0);
  }
}

// Folded field lines, which a parser joins and a proxy in front of it may take apart: each is refused with
// 400 and the connection closed, so that nothing after the header is ever run as a request of its own. The
// framing fields' forms are tabled in message_framing_test.cpp.
TEST(HttpServer, FoldedHeadLinesAreRefusedAndCloseTheConnection) {
  Runtime rt;
  std::atomic<int> calls{0};
  Handler counting = [&](Request& req) -> asio::awaitable<Response> {
    ++calls;
    co_return co_await body_handler(req);
  };
  TestServer server(rt, counting);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;  // request line and fields, without the final empty line
  };
  const std::vector<Case> cases = {
      {"folded field", "POST /a HTTP/1.1\r\nHost: h\r\nX-Long: one\r\n two"},
      {"folded with a tab", "POST /a HTTP/1.1\r\nHost: h\r\nX-Long: one\r\n\ttwo"},
      {"white space before the first field", "POST /a HTTP/1.1\r\n Host: h"},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.head + "\r\n\r\n" + smuggled);
    auto [text, closed] = client.read_all();
    EXPECT_EQ(text.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << "\n" << text;
    EXPECT_NE(text.find("connection: close"), std::string::npos) << c.name;
    EXPECT_EQ(text.find("HTTP/1.1", 1), std::string::npos) << c.name << ": a second answer\n" << text;
    EXPECT_TRUE(closed) << c.name;
  }
  EXPECT_EQ(calls.load(), 0);
}

// A head gathered until its empty line would wait on a line that a LF alone ends: it is refused as soon as
// such a line has come, well within the client's 5 s and long before the head's time limit.
TEST(HttpServer, HeadLinesEndedByALineFeedAloneAreRefusedAtOnce) {
  Runtime rt;
  std::atomic<int> calls{0};
  Handler counting = [&](Request& req) -> asio::awaitable<Response> {
    ++calls;
    co_return co_await body_handler(req);
  };
  ServerOptions options;
  options.header_timeout = 60s;
  TestServer server(rt, counting, options);
  struct Case {
    std::string name;
    std::string sent;  // never holds a CRLF CRLF
  };
  const std::vector<Case> cases = {
      {"request line", "GET /a HTTP/1.1\nHost: h\n\n"},
      {"field line", "GET /a HTTP/1.1\r\nHost: h\nX-A: b\r\n"},
      {"empty line", "GET /a HTTP/1.1\r\nHost: h\r\n\n"},
      {"a LF alone first", "\nGET /a HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.sent);
    auto [text, closed] = client.read_all();
    EXPECT_EQ(text.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << "\n" << text;
    EXPECT_TRUE(closed) << c.name;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, ANewConnectionMustSpeakWithinTheFirstByteLimit) {
  Runtime rt;
  ServerOptions options;
  options.first_byte_timeout = 200ms;
  options.header_timeout = 30s;
  options.idle_timeout = 30s;
  TestServer server(rt, echo, options);
  RawClient silent(server.port(), 10s);
  auto [text, closed] = silent.read_all();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(text.empty());
  // A client that speaks at once is served as usual and kept alive.
  RawClient prompt(server.port(), 10s);
  prompt.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(prompt.read_response().find("HTTP/1.1 200 OK"), std::string::npos);
  prompt.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(prompt.read_response().find("GET /b"), std::string::npos);
}

TEST(HttpServer, OneAddressCannotTakeTheWholeListener) {
  Runtime rt;
  ServerOptions options;
  options.max_connections = 8;
  options.max_connections_per_address = 3;
  TestServer server(rt, echo, options);
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < 3; ++i) {
    crowd.push_back(std::make_unique<RawClient>(server.port(), 5s, "127.0.0.2"));
    crowd.back()->send("GET / HTTP/1.1\r\nHost: h\r\n");  // a header that never ends
    wait_for_connections(server, crowd.size());
  }
  // A fourth from that address takes the place of the one of its own that has waited the longest: the
  // address never holds more than three.
  RawClient fourth(server.port(), 5s, "127.0.0.2");
  fourth.send("GET /fourth HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(fourth.read_response().find("GET /fourth"), std::string::npos);
  auto [text, closed] = crowd.front()->read_all();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(text.empty());
  wait_for_connections(server, 3);
  // Another address is served as usual, beside them.
  RawClient other(server.port(), 5s, "127.0.0.3");
  other.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(other.read_response().find("peer=127.0.0.3"), std::string::npos);
  EXPECT_EQ(server.shutdown().connection_count(), 4u);
}

TEST(HttpServer, AFullListenerClosesTheLongestIdleConnectionToMakeRoom) {
  Runtime rt;
  ServerOptions options;
  options.max_connections = 3;
  TestServer server(rt, echo, options);
  // Two connections idle since they were accepted, oldest first; one busy reading a header.
  RawClient oldest(server.port(), 15s, "127.0.0.2");
  wait_for_connections(server, 1);
  RawClient newer(server.port(), 15s, "127.0.0.3");
  wait_for_connections(server, 2);
  RawClient busy(server.port(), 15s, "127.0.0.4");
  busy.send("GET /busy HTTP/1.1\r\nHost: h\r\n");
  wait_for_connections(server, 3);

  RawClient admin(server.port(), 15s, "127.0.0.5");
  admin.send("GET /admin HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(admin.read_response().find("GET /admin"), std::string::npos);
  auto [gone, closed] = oldest.read_all();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(gone.empty());
  // The others are untouched.
  newer.send("GET /newer HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(newer.read_response().find("GET /newer"), std::string::npos);
  busy.send("\r\n");
  EXPECT_NE(busy.read_response().find("GET /busy"), std::string::npos);
}

TEST(HttpServer, AFullListenerWithNobodyIdleClosesTheNewcomer) {
  Runtime rt;
  Holding work;
  Handler hold = [&](Request& req) -> asio::awaitable<Response> {
    co_await work.hold();
    co_return co_await echo(req);
  };
  ServerOptions options;
  options.max_connections = 2;
  TestServer server(rt, hold, options);
  RawClient a(server.port(), 5s, "127.0.0.2"), b(server.port(), 5s, "127.0.0.3");
  a.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  b.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  work.wait_for_holding(2);
  RawClient late(server.port(), 5s, "127.0.0.4");
  auto [text, closed] = late.read_all();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(text.empty());
  work.release = true;
  EXPECT_NE(a.read_response().find("GET /a"), std::string::npos);
  EXPECT_NE(b.read_response().find("GET /b"), std::string::npos);
}

// A crowd of unfinished heads from one address fills the listener; a newer connection from another
// address has not spoken yet (over TLS: its handshake is in progress), as an administrator's connection
// stands in its first moments. A newcomer takes the place of the crowd's oldest connection: neither the
// lone unfinished head that is older still, nor the connection still on its way, gives way.
class FullOfUnfinishedHeads : public ::testing::TestWithParam<bool> {};

TEST_P(FullOfUnfinishedHeads, ANewcomerTakesThePlaceOfTheCrowdsOldestHead) {
  const bool tls = GetParam();
  testing::TestCa ca;
  TlsHandlePtr handle;
  if (tls) {
    auto leaf = ca.issue_localhost();
    handle = std::make_shared<TlsHandle>(build_tls_server_context(leaf.chain_pem, leaf.key_pem));
  }
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  client_tls.add_certificate_authority(asio::buffer(ca.cert_pem()));
  client_tls.set_verify_mode(asio::ssl::verify_peer);
  // Each client below talks through its own TLS stream over the raw socket, or the raw socket itself.
  auto connect = [&](std::uint16_t port, const std::string& source) {
    return Peer(port, source, tls ? &client_tls : nullptr);
  };

  Runtime rt;
  ServerOptions options;
  options.max_connections = 5;
  // No time limit may cut a waiting connection while the scene is set on a loaded machine.
  options.first_byte_timeout = 30s;
  options.tls_handshake_timeout = 30s;
  options.header_timeout = 30s;
  TestServer server(rt, echo, options, handle);
  const std::string partial = "GET /head HTTP/1.1\r\nHost: h\r\n";

  Peer lone = connect(server.port(), "127.0.0.3");
  lone.handshake();
  lone.send(partial);
  wait_for_connections(server, 1);
  std::vector<Peer> crowd;
  for (int i = 0; i < 3; ++i) {
    crowd.push_back(connect(server.port(), "127.0.0.2"));
    crowd.back().handshake();
    crowd.back().send(partial);
    wait_for_connections(server, 2 + i);
  }
  Peer on_its_way = connect(server.port(), "127.0.0.4");  // connected, nothing sent yet
  wait_for_connections(server, 5);
  EXPECT_EQ(server.shutdown().idle_connection_count(), 0u);

  Peer admin = connect(server.port(), "127.0.0.5");
  admin.handshake();
  admin.send("GET /admin HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto [answer, admin_closed] = admin.read_all();
  EXPECT_NE(answer.find("GET /admin"), std::string::npos) << answer;
  auto [gone, closed] = crowd[0].read_all();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(gone.empty()) << gone;

  // Every other connection is still there and is answered once it finishes its head.
  on_its_way.handshake();
  on_its_way.send("GET /late HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(on_its_way.read_all().first.find("GET /late"), std::string::npos);
  for (Peer* peer : {&lone, &crowd[1], &crowd[2]}) {
    peer->send("Connection: close\r\n\r\n");
    EXPECT_NE(peer->read_all().first.find("GET /head"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, FullOfUnfinishedHeads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(HttpServer, AKeptAliveConnectionGivesWayBeforeUnfinishedHeads) {
  Runtime rt;
  ServerOptions options;
  options.max_connections = 3;
  options.header_timeout = 30s;
  options.idle_timeout = 30s;
  TestServer server(rt, echo, options);
  // Two older unfinished heads, each alone on its address; the youngest connection has been answered
  // and waits for its next request.
  RawClient first(server.port(), 15s, "127.0.0.2");
  first.send("GET /first HTTP/1.1\r\nHost: h\r\n");
  wait_for_connections(server, 1);
  RawClient second(server.port(), 15s, "127.0.0.3");
  second.send("GET /second HTTP/1.1\r\nHost: h\r\n");
  wait_for_connections(server, 2);
  RawClient kept(server.port(), 15s, "127.0.0.4");
  kept.send("GET /kept HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(kept.read_response().find("GET /kept"), std::string::npos);
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // only a hang catch
  while (server.shutdown().idle_connection_count() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(server.shutdown().idle_connection_count(), 1u);

  RawClient admin(server.port(), 15s, "127.0.0.5");
  admin.send("GET /admin HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(admin.read_response().find("GET /admin"), std::string::npos);
  auto [gone, closed] = kept.read_all();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(gone.empty());
  first.send("\r\n");
  EXPECT_NE(first.read_response().find("GET /first"), std::string::npos);
  second.send("\r\n");
  EXPECT_NE(second.read_response().find("GET /second"), std::string::npos);
}

TEST(HttpServer, IdleAndHeaderTimeoutsCloseSlowClients) {
  Runtime rt;
  ServerOptions options;
  options.header_timeout = 200ms;
  options.idle_timeout = 300ms;
  TestServer server(rt, echo, options);
  {
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost:");  // never finishes its header
    auto start = std::chrono::steady_clock::now();
    auto [text, closed] = client.read_all();
    EXPECT_TRUE(closed);
    // Well before the default header wait of 30 s: the short one applied.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  {
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    client.read_response();
    auto [text, closed] = client.read_all();  // idle after the answer
    EXPECT_TRUE(closed);
    EXPECT_TRUE(text.empty());
  }
}

TEST(HttpServer, GracefulShutdownClosesIdleAndFinishesInFlight) {
  Runtime rt;
  std::atomic<bool> entered{false};
  Handler slow = [&](Request& req) -> asio::awaitable<Response> {
    if (req.path == "/slow") {
      entered = true;
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return Response{200, {}, "done"};
  };
  TestServer server(rt, slow);
  RawClient idle(server.port());
  idle.send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.read_response();
  RawClient busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(1ms);
  server.shutdown().graceful_shutdown(10s);
  auto [idle_text, idle_closed] = idle.read_all();
  EXPECT_TRUE(idle_closed);
  auto [text, closed] = busy.read_all();
  EXPECT_NE(text.find("done"), std::string::npos);
  EXPECT_NE(text.find("connection: close"), std::string::npos);
  EXPECT_TRUE(closed);
  EXPECT_EQ(server.done().wait_for(60s), std::future_status::ready);
  // The listener is closed.
  EXPECT_THROW(RawClient late(server.port()), boost::system::system_error);
}

TEST(HttpServer, GracePeriodEndCutsAndCancelsHandlers) {
  Runtime rt;
  std::atomic<bool> entered{false};
  std::atomic<bool> cancelled{false};
  Handler stuck = [&](Request&) -> asio::awaitable<Response> {
    entered = true;
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    try {
      co_await t.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      cancelled = true;
      throw;
    }
    co_return Response{};
  };
  TestServer server(rt, stuck);
  RawClient client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  server.shutdown().graceful_shutdown(200ms);
  auto [text, closed] = client.read_all();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(server.done().wait_for(60s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_TRUE(cancelled);
}

TEST(HttpServer, ShutdownWithoutConnectionsEndsAtOnce) {
  Runtime rt;
  TestServer server(rt, echo);
  // A grace far longer than the hang catch below: waiting it out would fail the test.
  server.shutdown().graceful_shutdown(1h);
  EXPECT_EQ(server.done().wait_for(60s), std::future_status::ready);
}

// A forced shutdown that lands while the listener starts the connections it has just admitted: serving
// ends, and nothing escapes the runtime's threads. The process runs on one CPU meanwhile, so that the
// listener's start of a connection and the shutdown's cut interleave as they do on a loaded machine.
TEST(HttpServer, AForcedShutdownWhileNewcomersArriveEndsServingCleanly) {
  PinnedToOneCpu pinned;
  constexpr int ROUNDS = 300;
  constexpr int NEWCOMERS = 64;
  int escaped = 0;
  int unfinished = 0;
  int failed = 0;
  std::string left_open;  // what the first serve() that did not end was waiting for
  for (int round = 0; round < ROUNDS; ++round) {
    asio::io_context io;
    auto shutdown = std::make_shared<ShutdownHandle>();
    auto listener = bind_listener(io.get_executor(), asio::ip::make_address("127.0.0.1"), 0);
    const auto port = listener.local_endpoint().port();
    std::promise<std::exception_ptr> served;
    auto result = served.get_future();
    asio::co_spawn(io, serve(std::move(listener), nullptr, echo, shutdown),
                   [&served](std::exception_ptr e) { served.set_value(e); });
    std::atomic<int> thrown{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&io, &thrown] {
        try {
          io.run();
        } catch (...) {
          ++thrown;
        }
      });
    }
    // Newcomers connect from a thread of their own, as fast as it can; the shutdown lands among them.
    std::atomic<bool> stop{false};
    std::thread crowd([port, &stop] {
      std::vector<int> sockets;
      const sockaddr_in to{AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {}};
      for (int i = 0; i < NEWCOMERS && !stop; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockets.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) break;
        static constexpr std::string_view HEAD = "GET /x HTTP/1.1\r\nHost: h\r\n";
        (void)::send(fd, HEAD.data(), HEAD.size(), MSG_NOSIGNAL);
      }
      while (!stop) std::this_thread::sleep_for(1ms);
      for (int fd : sockets) ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 40)));
    shutdown->shutdown();
    if (result.wait_for(10s) != std::future_status::ready) {
      if (unfinished++ == 0) left_open = "round " + std::to_string(round) + ": " + shutdown->describe();
    } else if (result.get() != nullptr) {
      ++failed;
    }
    stop = true;
    crowd.join();
    io.stop();
    for (auto& t : threads) t.join();
    escaped += thrown;
  }
  EXPECT_EQ(escaped, 0) << "exceptions escaped the runtime's threads";
  EXPECT_EQ(failed, 0) << "serve() ended with an exception";
  EXPECT_EQ(unfinished, 0) << "serve() did not end 10 s after the shutdown; the first time it held "
                           << left_open;
}

TEST(HttpServer, BindReportsTheOperatingSystemError) {
  Runtime rt;
  auto first = bind_listener(rt.io().get_executor(), asio::ip::make_address("127.0.0.1"), 0);
  auto port = first.local_endpoint().port();
  try {
    bind_listener(rt.io().get_executor(), asio::ip::make_address("127.0.0.1"), port);
    FAIL() << "bound a port in use";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Address already in use (os error 98)");
    EXPECT_EQ(e.os_errno(), 98);
  }
  // The listener is close-on-exec.
  EXPECT_TRUE(::fcntl(first.native_handle(), F_GETFD) & FD_CLOEXEC);
  auto v6 = bind_listener(rt.io().get_executor(), asio::ip::make_address("::1"), 0);
  int only = 0;
  socklen_t len = sizeof only;
  ::getsockopt(v6.native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &only, &len);
  EXPECT_EQ(only, 1);
}

}  // namespace
}  // namespace sarovel::http
