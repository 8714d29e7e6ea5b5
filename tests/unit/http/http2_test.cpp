// HTTP/2 on the server, frame by frame over real sockets: requests reach the same handler as HTTP/1.1
// requests, and the hostile clients of the last years end in GOAWAY or a closed connection while
// other connections are still served and memory stays bounded.

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "http/tls.hpp"
#include "support/certs.hpp"
#include "unit/http/h2_client.hpp"

namespace sarovel::http {
namespace {

using namespace test;

std::size_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Echoes what the handler saw, reads the body within the router's limit, and keeps count of the
// handlers running at once.
struct Echo {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};

  Handler handler() {
    return [this](Request& req) -> asio::awaitable<Response> {
      int now = ++running;
      ++calls;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      struct Leave {
        std::atomic<int>& r;
        ~Leave() { --r; }
      } leave{running};
      Response res;
      if (req.path == "/slow") {
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (req.path == "/big") {
        res.body.assign(256 * 1024, 'x');
        co_return res;
      }
      auto body = co_await req.read_body(16384);
      if (body.status == BodyResult::Status::too_large) {
        res.status = 413;
        co_return res;
      }
      const std::string* host = req.headers.find("host");
      res.headers.add("content-type", "text/plain");
      res.headers.add("Connection", "keep-alive");  // an HTTP/1.1 field that HTTP/2 must not carry
      res.body = req.method + " " + req.path + " q=" + req.query + " host=" + (host ? *host : "none") +
                 " hosts=" + std::to_string(req.headers.count("host")) +
                 " peer=" + (req.peer ? req.peer->ip : "none") + " v=" + std::to_string(req.version) +
                 " body=" + body.body;
      co_return res;
    };
  }
};

TEST(Http2, RequestsReachTheSameHandlerAsHttp1) {
  Runtime rt;
  Echo echo;
  TestServer server(rt, echo.handler(), quick_options());
  H2Raw client(server.port());
  auto get = client.get(1, "/p/../q?x=1");
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.body, "GET /p/../q q=x=1 host=h hosts=1 peer=127.0.0.1 v=20 body=");
  EXPECT_EQ(get.headers.count("connection"), 0u);
  EXPECT_EQ(get.headers["content-length"], std::to_string(get.body.size()));

  // A body in two DATA frames, on the same connection.
  client.send(
      frame(HEADERS, END_HEADERS, 3, request_block("POST", "/post") + literal("content-length", "11")) +
      frame(DATA, 0, 3, "hello ") + frame(DATA, END_STREAM, 3, "world"));
  EXPECT_EQ(client.answer(3).body, "POST /post q= host=h hosts=1 peer=127.0.0.1 v=20 body=hello world");

  // HEAD: the GET's length, no body.
  client.send(frame(HEADERS, END_HEADERS | END_STREAM, 5, request_block("HEAD", "/x")));
  auto head = client.answer(5);
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  EXPECT_NE(head.headers["content-length"], "0");

  // A Host field beside a different authority reaches the guard as two Host values.
  client.send(
      frame(HEADERS, END_HEADERS | END_STREAM, 7, request_block("GET", "/", "a") + literal("host", "b")));
  EXPECT_NE(client.answer(7).body.find("host=b hosts=2"), std::string::npos);

  // A large answer flows as the client opens its windows.
  client.send(frame(HEADERS, END_HEADERS | END_STREAM, 9, request_block("GET", "/big")));
  EXPECT_EQ(client.answer(9).body.size(), 256u * 1024);
}

TEST(Http2, BodyAndHeaderLimits) {
  Runtime rt;
  Echo echo;
  TestServer server(rt, echo.handler(), quick_options());
  H2Raw client(server.port());
  // A body over the limit is refused; the rest of the upload is cut with a reset.
  std::string data;
  for (int i = 0; i < 2; ++i) data += frame(DATA, 0, 1, std::string(10000, 'a'));
  client.send(frame(HEADERS, END_HEADERS, 1, request_block("POST", "/")) + data);
  EXPECT_EQ(client.answer(1).status, 413u);
  // A header list over 8 KiB: 431, and the connection goes on.
  client.send(frame(HEADERS, END_HEADERS | END_STREAM, 3,
                    request_block("GET", "/") + literal("x-big", std::string(9000, 'b'))));
  EXPECT_EQ(client.answer(3).status, 431u);
  EXPECT_EQ(client.get(5, "/after").status, 200u);
}

// A request whose header list, counted as SETTINGS_MAX_HEADER_LIST_SIZE counts it (name, value and 32
// octets per field), comes to exactly `size` octets, made of many small fields.
std::string block_of_counted_size(std::size_t size) {
  constexpr std::size_t OVERHEAD = 32;
  std::string block = request_block("GET", "/many");
  std::size_t counted = (7 + 3 + OVERHEAD) + (7 + 4 + OVERHEAD) + (5 + 5 + OVERHEAD) + (10 + 1 + OVERHEAD);
  const std::string value(10, 'v');
  for (int i = 0; size - counted >= 2 * (5 + value.size() + OVERHEAD); ++i) {
    std::string name = std::to_string(1000 + i);  // "x-" and three digits
    block += literal("x-" + name.substr(name.size() - 3), value);
    counted += 5 + value.size() + OVERHEAD;
  }
  block += literal("x-end", std::string(size - counted - 5 - OVERHEAD, 'e'));
  return block;
}

TEST(Http2, TheHeaderListSizeCountsEachFieldWithItsOverhead) {
  Runtime rt;
  Echo echo;
  ServerOptions options = quick_options();
  TestServer server(rt, echo.handler(), options);
  const std::size_t limit = options.http2.max_header_list;
  struct Case {
    const char* name;
    std::size_t counted;
    unsigned status;
  };
  for (const Case& c :
       {Case{"exactly the advertised size", limit, 200}, Case{"one octet over", limit + 1, 431}}) {
    SCOPED_TRACE(c.name);
    H2Raw client(server.port());
    client.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, block_of_counted_size(c.counted)));
    EXPECT_EQ(client.answer(1).status, c.status);
    // Either way the connection goes on.
    EXPECT_EQ(client.get(3, "/after").status, 200u);
  }
}

TEST(Http2, MalformedRequestsAreResetBeforeAnyHandler) {
  Runtime rt;
  Echo echo;
  TestServer server(rt, echo.handler(), quick_options());
  const std::string base = request_block("GET", "/");
  struct Case {
    const char* name;
    std::string block;
    std::string data;  // DATA frames after the HEADERS (which then has no END_STREAM)
  };
  std::vector<Case> cases = {
      {"upper-case name", base + literal("X-Up", "1"), {}},
      {"connection field", base + literal("connection", "close"), {}},
      {"transfer-encoding field", base + literal("transfer-encoding", "chunked"), {}},
      {"te other than trailers", base + literal("te", "gzip"), {}},
      {"value with a line feed", base + literal("x-a", "1\r\nx-b: 2"), {}},
      {"pseudo field after a regular one",
       literal(":method", "GET") + literal("x-a", "1") + literal(":scheme", "http") + literal(":path", "/"),
       {}},
      {"unknown pseudo field", base + literal(":protocol", "x"), {}},
      {"repeated path", base + literal(":path", "/again"), {}},
      {"no scheme", literal(":method", "GET") + literal(":path", "/"), {}},
      {"no path", literal(":method", "GET") + literal(":scheme", "http"), {}},
      {"absolute form",
       literal(":method", "GET") + literal(":scheme", "http") + literal(":path", "http://h/"),
       {}},
      {"body shorter than announced", request_block("POST", "/") + literal("content-length", "10"),
       frame(DATA, END_STREAM, 1, "12345")},
      {"two lengths",
       request_block("POST", "/") + literal("content-length", "1") + literal("content-length", "2"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = echo.calls.load();
    H2Raw client(server.port());
    std::uint8_t flags = END_HEADERS | (c.data.empty() ? END_STREAM : 0);
    client.send(frame(HEADERS, flags, 1, c.block) + c.data);
    auto answer = client.answer(1);
    EXPECT_EQ(answer.reset, std::optional<std::uint32_t>(1)) << answer.status;
    // The connection goes on.
    EXPECT_EQ(client.get(3, "/next").status, 200u);
    // Only the next request reached the handler (a body cut short may meet a handler that has
    // begun reading it; the handler's read then fails).
    EXPECT_GE(echo.calls.load(), calls + 1);
    EXPECT_LE(echo.calls.load(), calls + (std::string(c.name) == "body shorter than announced" ? 2 : 1));
  }
  // Two Host fields and a Host beside the authority reach the handler, which decides.
  H2Raw client(server.port());
  client.send(
      frame(HEADERS, END_HEADERS | END_STREAM, 1, base + literal("host", "h") + literal("host", "h")));
  EXPECT_NE(client.answer(1).body.find("hosts=3"), std::string::npos);
}

// The attack table: each case ends in GOAWAY or a closed connection, another connection is served
// meanwhile, and memory stays bounded.
struct Attack {
  const char* name;
  std::string settings;  // the client's SETTINGS payload
  std::function<void(H2Raw&)> run;
  bool expect_goaway;
};

TEST(Http2, HostileClientsAreCutAndOthersAreServed) {
  Runtime rt(4);
  Echo echo;
  TestServer server(rt, echo.handler(), quick_options());
  std::string big_value(4000, 'v');
  std::vector<Attack> attacks = {
      {"rapid reset",
       {},
       [](H2Raw& c) {
         std::string burst;
         for (std::uint32_t id = 1; id < 20000; id += 2) {
           burst += frame(HEADERS, END_HEADERS, id, request_block("POST", "/slow"));
           burst += frame(RST_STREAM, 0, id, u32(8));
           if (burst.size() > 64 * 1024) {
             if (!c.send(burst)) return;
             burst.clear();
           }
         }
         c.send(burst);
       },
       true},
      {"continuation flood",
       {},
       [](H2Raw& c) {
         std::string flood = frame(HEADERS, 0, 1, request_block("GET", "/"));
         for (int i = 0; i < 10000; ++i) flood += frame(CONTINUATION, 0, 1, literal("x-a", "b"));
         c.send(flood);
       },
       true},
      {"hpack bomb",
       {},
       [&big_value](H2Raw& c) {
         // One 4,000-byte entry in the dynamic table, then referenced four thousand times: 16 MB
         // of header list from 16 KB on the wire.
         std::string block = request_block("GET", "/") + literal("x-bomb", big_value, true);
         std::string refs(4000, static_cast<char>(0x80 | 62));
         c.send(frame(HEADERS, 0, 1, block) + frame(CONTINUATION, END_HEADERS, 1, refs));
       },
       true},
      {"settings flood",
       {},
       [](H2Raw& c) {
         std::string flood;
         for (int i = 0; i < 20000; ++i) flood += frame(SETTINGS, 0, 0, setting(0x4, 65535));
         c.send(flood);
       },
       true},
      {"ping flood",
       {},
       [](H2Raw& c) {
         std::string flood;
         for (int i = 0; i < 20000; ++i) flood += frame(PING, 0, 0, std::string(8, 'p'));
         c.send(flood);
       },
       true},
      {"zero window stall", setting(0x4, 0),
       [](H2Raw& c) {
         // The answer can never be sent: the connection is cut when the write time limit ends.
         for (std::uint32_t id = 1; id < 64; id += 2) {
           c.send(frame(HEADERS, END_HEADERS | END_STREAM, id, request_block("GET", "/big")));
         }
       },
       false},
      {"stream id exhaustion",
       {},
       [](H2Raw& c) {
         // The last stream id a client may use is served; a lower one afterwards is a protocol error.
         EXPECT_EQ(c.get(0x7fffffff, "/last").status, 200u);
         c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/")));
       },
       true},
      {"header block never finished",
       {},
       [](H2Raw& c) { c.send(frame(HEADERS, 0, 1, request_block("GET", "/"))); },
       false},
  };
  // Warm up the allocator and the runtime before the first measurement.
  {
    H2Raw warm(server.port());
    ASSERT_EQ(warm.get(1, "/warm").status, 200u);
  }
  std::size_t baseline = rss_kib();
  for (auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    H2Raw bad(server.port(), attack.settings);
    attack.run(bad);
    // Another client meanwhile.
    {
      H2Raw good(server.port());
      EXPECT_EQ(good.get(1, "/meanwhile").status, 200u);
    }
    auto code = bad.goaway_then_close();
    if (attack.expect_goaway) {
      EXPECT_TRUE(code.has_value());
    }
    EXPECT_LE(echo.most.load(), 33);
    EXPECT_LT(rss_kib(), baseline + 64 * 1024) << "RSS grew from " << baseline << " KiB";
  }
  // Every attack connection is gone; the server serves on.
  H2Raw after(server.port());
  EXPECT_EQ(after.get(1, "/after").status, 200u);
}

TEST(Http2, GracefulShutdownLetsOpenStreamsFinish) {
  Runtime rt;
  Echo echo;
  TestServer server(rt, echo.handler(), quick_options());
  H2Raw client(server.port());
  ASSERT_EQ(client.get(1, "/first").status, 200u);
  client.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, request_block("GET", "/slow")));
  while (echo.calls.load() < 2) std::this_thread::yield();
  server.shutdown().graceful_shutdown(10s);
  // GOAWAY first, then the answer of the stream in progress, then the end of the connection.
  bool goaway = false;
  H2Raw::Answer slow;
  while (auto f = client.next()) {
    if (f->type == GOAWAY) goaway = true;
    if (f->stream == 3 && f->type == DATA) slow.body += f->payload;
  }
  EXPECT_TRUE(goaway);
  EXPECT_NE(slow.body.find("GET /slow"), std::string::npos);
  EXPECT_EQ(server.done().wait_for(60s), std::future_status::ready);
}

TEST(Http2, IdleConnectionIsToldAndClosed) {
  Runtime rt;
  Echo echo;
  ServerOptions options = quick_options();
  options.idle_timeout = 300ms;
  TestServer server(rt, echo.handler(), options);
  H2Raw client(server.port());
  ASSERT_EQ(client.get(1, "/").status, 200u);
  EXPECT_EQ(client.goaway_then_close(), std::optional<std::uint32_t>(0));
}

TEST(Http2, TheFirstRequestMustBeginWithinTheFirstByteLimit) {
  Runtime rt;
  Echo echo;
  ServerOptions options = quick_options();
  options.first_byte_timeout = 200ms;
  // Far beyond the test's hang deadline: only the first-byte limit can end the connection.
  options.header_timeout = 1h;
  options.idle_timeout = 1h;
  TestServer server(rt, echo.handler(), options);
  // The preface and SETTINGS are no request: a client that stops there is told and closed, as a silent
  // HTTP/1.1 client is.
  H2Raw silent(server.port());
  auto told = std::async(std::launch::async, [&] { return silent.goaway_then_close(); });
  const bool ended = told.wait_for(30s) == std::future_status::ready;
  if (!ended) {
    boost::system::error_code ec;
    silent.socket().shutdown(tcp::socket::shutdown_both, ec);  // frees the reader
  }
  ASSERT_TRUE(ended) << "the server kept a connection that never sent a request";
  EXPECT_EQ(told.get(), std::optional<std::uint32_t>(0));
  EXPECT_EQ(echo.calls.load(), 0);
}

// A handler that holds "/hold" requests until released.
struct Holder : Holding {
  Handler handler() {
    return [this](Request& req) -> asio::awaitable<Response> {
      if (req.path == "/hold") co_await hold();
      Response res;
      res.body = req.method + " " + req.path;
      co_return res;
    };
  }
};

TEST(Http2, AConnectionWithNoStreamOpenGivesWayWhenTheListenerIsFull) {
  Runtime rt;
  Holder holder;
  ServerOptions options = quick_options();
  options.max_connections = 3;
  // Neither limit may cut the waiting connections while the test sets the scene on a loaded machine.
  options.idle_timeout = 30s;
  options.header_timeout = 30s;
  TestServer server(rt, holder.handler(), options);
  // The oldest connection has a request in progress; the next has served a request and has no stream
  // open; the newest is an HTTP/1.1 connection waiting for its first request.
  H2Raw busy(server.port(), {}, "127.0.0.2");
  busy.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/hold")));
  holder.wait_for_holding(1);
  H2Raw idle(server.port(), {}, "127.0.0.3");
  ASSERT_EQ(idle.get(1, "/done").body, "GET /done");
  // The server counts the connection idle once its handler has finished, which may come after the
  // client has read the answer; the newer connection must only open after that, or it would be the one
  // that has waited longest.
  const auto idle_deadline = std::chrono::steady_clock::now() + 60s;
  while (server.shutdown().idle_connection_count() != 1 && std::chrono::steady_clock::now() < idle_deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(server.shutdown().idle_connection_count(), 1u);
  RawClient newer(server.port(), 15s, "127.0.0.4");
  wait_for_connections(server, 3);

  RawClient admin(server.port(), 15s, "127.0.0.5");
  admin.send("GET /admin HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(admin.read_response().find("GET /admin"), std::string::npos);
  EXPECT_EQ(idle.goaway_then_close(), std::optional<std::uint32_t>(0));
  // The request in progress is answered; the idle HTTP/1.1 connection, younger, is still served.
  holder.release = true;
  EXPECT_EQ(busy.answer(1).body, "GET /hold");
  newer.send("GET /newer HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(newer.read_response().find("GET /newer"), std::string::npos);
}

// The HTTP/2 form of a head that never ends: a HEADERS frame without END_HEADERS, and no CONTINUATION.
// Such connections give way to a newcomer like unfinished HTTP/1.1 heads do, from the address that
// holds the most connections; the GOAWAY tells the client that the unfinished stream was not taken.
TEST(Http2, ConnectionsWithOnlyUnfinishedHeaderBlocksGiveWayWhenTheListenerIsFull) {
  Runtime rt;
  Echo echo;
  ServerOptions options = quick_options();
  options.max_connections = 3;
  options.header_timeout = 30s;
  options.idle_timeout = 30s;
  TestServer server(rt, echo.handler(), options);
  RawClient lone(server.port(), 15s, "127.0.0.3");
  lone.send("GET /lone HTTP/1.1\r\nHost: h\r\n");
  wait_for_connections(server, 1);
  std::vector<std::unique_ptr<H2Raw>> crowd;
  auto wait_for_idle = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;  // only a hang catch
    while (server.shutdown().idle_connection_count() != n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(server.shutdown().idle_connection_count(), n);
  };
  for (int i = 0; i < 2; ++i) {
    // After its preface the session is idle; with its stream open it waits for the rest of the head.
    crowd.push_back(std::make_unique<H2Raw>(server.port(), std::string{}, "127.0.0.2"));
    wait_for_idle(1);
    crowd.back()->send(frame(HEADERS, END_STREAM, 1, request_block("GET", "/crowd")));
    wait_for_idle(0);
  }
  wait_for_connections(server, 3);

  RawClient admin(server.port(), 15s, "127.0.0.5");
  admin.send("GET /admin HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(admin.read_response().find("GET /admin"), std::string::npos);
  std::optional<Frame> goaway;
  while (auto f = crowd[0]->next()) {
    if (f->type == GOAWAY) goaway = f;
  }
  ASSERT_TRUE(goaway.has_value());
  ASSERT_GE(goaway->payload.size(), 8u);
  EXPECT_EQ(goaway->payload.substr(0, 8), u32(0) + u32(0));  // no stream taken, NO_ERROR
  // The younger one finishes its header block and is answered; so is the lone HTTP/1.1 head.
  crowd[1]->send(frame(CONTINUATION, END_HEADERS, 1, ""));
  EXPECT_EQ(crowd[1]->answer(1).status, 200u);
  lone.send("\r\n");
  EXPECT_NE(lone.read_response().find("GET /lone"), std::string::npos);
}

// Clients that never open their windows keep their answers on the server. Past its own budget a connection
// has its new streams refused; past the server's budget the connection whose answers have waited longest is
// closed, so that others are still served.
TEST(Http2, AnswersWaitingOnClientsAreBoundedPerConnectionAndInAll) {
  Runtime rt(4);
  Echo echo;
  ServerOptions options = quick_options();
  options.write_timeout = 1h;  // only the budgets may end the stalled connections here
  // Two 256 KiB answers go past a connection's budget; four past the server's.
  options.http2.answers_per_connection = 512 * 1024;
  options.http2.answers_total = 1024 * 1024;
  TestServer server(rt, echo.handler(), options);
  const std::string zero_window = setting(0x4, 0);

  // A connection that takes two large answers and lets no byte of them through: its third stream is
  // refused, and so is a small one, but another connection is served.
  H2Raw oldest(server.port(), zero_window, "127.0.0.2");
  for (std::uint32_t id : {1u, 3u}) {
    oldest.send(frame(HEADERS, END_HEADERS | END_STREAM, id, request_block("GET", "/big")));
    auto f = next_on(oldest, id);
    ASSERT_TRUE(f.has_value()) << id;
    EXPECT_EQ(f->type, HEADERS) << id;  // the answer's head goes out; its body waits on the window
  }
  for (auto [id, path] : {std::pair{5u, "/big"}, std::pair{7u, "/small"}}) {
    oldest.send(frame(HEADERS, END_HEADERS | END_STREAM, id, request_block("GET", path)));
    auto f = next_on(oldest, id);
    ASSERT_TRUE(f.has_value()) << path;
    ASSERT_EQ(f->type, RST_STREAM) << path;
    EXPECT_EQ(reset_code(*f), std::uint32_t{NGHTTP2_REFUSED_STREAM}) << path;
  }
  EXPECT_EQ(echo.calls.load(), 2);  // the refused streams reached no handler
  {
    H2Raw other(server.port(), {}, "127.0.0.3");
    EXPECT_EQ(other.get(1, "/meanwhile").status, 200u);
  }

  // A second stalled connection brings the server past its budget; the next stream anywhere closes the
  // connection that has waited longest and is served.
  H2Raw younger(server.port(), zero_window, "127.0.0.4");
  for (std::uint32_t id : {1u, 3u}) {
    younger.send(frame(HEADERS, END_HEADERS | END_STREAM, id, request_block("GET", "/big")));
    auto f = next_on(younger, id);
    ASSERT_TRUE(f.has_value()) << id;
    EXPECT_EQ(f->type, HEADERS) << id;
  }
  H2Raw newcomer(server.port(), {}, "127.0.0.5");
  EXPECT_EQ(newcomer.get(1, "/newcomer").status, 200u);
  ASSERT_TRUE(closed_by_server(oldest));
  // The younger stalled connection stays: once it opens its windows, its answers arrive whole.
  younger.send(frame(SETTINGS, 0, 0, setting(0x4, 1024 * 1024)) +
               frame(WINDOW_UPDATE, 0, 0, u32(1024 * 1024)));
  std::map<std::uint32_t, std::size_t> received;
  while (received[1] + received[3] < 2 * 256 * 1024) {
    auto f = younger.next();
    ASSERT_TRUE(f.has_value()) << received[1] << " + " << received[3];
    if (f->type == DATA) received[f->stream] += f->payload.size();
  }
  EXPECT_EQ(received[1], 256u * 1024);
  EXPECT_EQ(received[3], 256u * 1024);
}

// A request on `stream` whose body begins with `body` and does not end.
std::string unfinished_post(std::uint32_t stream, std::size_t body) {
  return frame(HEADERS, END_HEADERS, stream, request_block("POST", "/post")) +
         frame(DATA, 0, stream, std::string(body, 'b'));
}

// A client that is answered before it has sent its body (a misdirected request, a refusal that reads no
// body) and then sends the body anyway, behind a window that keeps the answer on the server: the manager
// keeps none of that DATA (it used to keep up to 16 KiB of it on every such stream until the stream ended).
TEST(Http2, AStreamAnsweredBeforeItsBodyEndsKeepsNoMoreOfItsData) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory and its quarantine of freed blocks make the resident size say nothing of
  // what the server keeps.
  GTEST_SKIP() << "the resident size is the sanitizer's under AddressSanitizer";
#endif
  Runtime rt(4);
  Handler early = [](Request&) -> asio::awaitable<Response> {
    Response res;
    res.status = 421;
    res.body = "misdirected";  // held back by the client's shut window: the stream stays open
    co_return res;
  };
  ServerOptions options = quick_options();
  options.write_timeout = 1h;  // the answers wait for as long as the test needs
  TestServer server(rt, early, options);
  {
    H2Raw warm(server.port());
    ASSERT_EQ(warm.get(1, "/warm").status, 421u);
  }
  constexpr int CONNECTIONS = 64;
  constexpr std::uint32_t STREAMS = 32;
  constexpr std::size_t BODY = 16 * 1024;
  std::vector<std::unique_ptr<H2Raw>> clients;
  std::vector<std::int64_t> credit(CONNECTIONS, INITIAL_CONNECTION_WINDOW);
  for (int c = 0; c < CONNECTIONS; ++c) {
    auto client =
        std::make_unique<H2Raw>(server.port(), setting(0x4, 0), "127.0.3." + std::to_string(1 + c % 8));
    std::string heads;
    for (std::uint32_t i = 0; i < STREAMS; ++i) {
      heads += frame(HEADERS, END_HEADERS, 1 + 2 * i, request_block("GET", "/health", "wrong"));
    }
    client->send(heads);
    std::uint32_t answered = 0;
    ASSERT_TRUE(read_within(
        *client, [&](const Frame& f) { return f.type == HEADERS && ++answered == STREAMS; }, &credit[c]))
        << "connection " << c << ": " << answered << " of " << STREAMS << " streams answered";
    clients.push_back(std::move(client));
  }
  const std::size_t before = rss_kib();
  const std::string payload(BODY, 'd');
  for (int c = 0; c < CONNECTIONS; ++c) {
    auto& client = *clients[c];
    for (std::uint32_t i = 0; i < STREAMS; ++i) {
      // Within the connection's window, which the server opens again as it lets the DATA go.
      while (credit[c] < static_cast<std::int64_t>(BODY)) {
        ASSERT_TRUE(read_within(
            client, [](const Frame& f) { return f.type == WINDOW_UPDATE && f.stream == 0; }, &credit[c]))
            << "connection " << c << ", stream " << 1 + 2 * i
            << ": no WINDOW_UPDATE of the connection within " << FRAME_WAIT.count() << " ms with "
            << credit[c] << " bytes of window left; the server keeps the DATA of answered streams";
      }
      ASSERT_TRUE(client.send(frame(DATA, 0, 1 + 2 * i, payload)));
      credit[c] -= BODY;
    }
  }
  for (int c = 0; c < CONNECTIONS; ++c) {
    WaitLimit wait(*clients[c], FRAME_WAIT);
    ASSERT_TRUE(in_step(*clients[c], &credit[c])) << "connection " << c << ": no PING acknowledgement";
  }
  const std::size_t after = rss_kib();
  std::printf("RSS before the DATA %zu KiB, after %zu KiB\n", before, after);
  // 64 connections x 32 streams x 16 KiB = 32 MiB, were the DATA kept.
  EXPECT_LT(after, before + 8 * 1024) << "RSS grew from " << before << " KiB to " << after << " KiB";
  for (int c = 0; c < CONNECTIONS; ++c) {
    auto& client = *clients[c];
    // Every stream is still open (its answer waits on the window), and the connection goes on.
    client.send(frame(SETTINGS, 0, 0, setting(0x4, 1024)));
    std::uint32_t finished = 0;
    ASSERT_TRUE(read_within(client,
                            [&](const Frame& f) {
                              return f.type == DATA && (f.flags & END_STREAM) != 0 && ++finished == STREAMS;
                            }))
        << "connection " << c << ": " << finished << " of " << STREAMS << " answers finished";
  }
}

// Flow control of request bodies over one long-lived connection, as the client sees it: the connection's
// window that the server grants (its WINDOW_UPDATEs on stream 0 against the DATA sent) must come back for
// every body that leaves the server, once, and never while the body is still kept.

// A client that sends request bodies only within the connection window the server has granted it, and
// checks every grant against the bodies that the server must still keep: those sent on streams that the
// client has neither ended nor reset, whose handlers wait for the rest. A server that returned their credit
// would let the client bring more than its window of bodies.
class WindowedClient {
 public:
  static constexpr std::int64_t CONNECTION_WINDOW = 256 * 1024;

  WindowedClient(std::uint16_t port, asio::ssl::context* tls) : client_(port, {}, "127.0.0.1", tls) {
    // Many small writes in turn: none may wait for the acknowledgement of the one before.
    client_.socket().set_option(tcp::no_delay(true));
  }

  std::int64_t window() const { return window_; }
  // The first grant that went past what the server may allow, described; empty when there was none.
  const std::string& overgrant() const { return overgrant_; }
  std::int64_t widest() const { return widest_; }

  // Reads frames until `done` holds, within the wait limit; acknowledges the server's SETTINGS, opens the
  // client's own windows to the answers, and checks each grant of the connection's window.
  bool read(const std::string& step, const std::function<bool(const Frame&)>& done) {
    return read_within(
        client_,
        [&](const Frame& f) {
          if (f.type == WINDOW_UPDATE && f.stream == 0) granted(step);
          if (f.type == DATA && !f.payload.empty()) {
            const std::string size = u32(static_cast<std::uint32_t>(f.payload.size()));
            client_.send(frame(WINDOW_UPDATE, 0, 0, size) + frame(WINDOW_UPDATE, 0, f.stream, size));
          }
          return done(f);
        },
        &window_);
  }

  // The server has taken in everything sent before and sent what it made of it. One PING's
  // acknowledgement may pass the WINDOW_UPDATE made with it (the engine sends acknowledgements first);
  // a second PING, sent once the first is acknowledged, comes back behind it.
  bool in_step(const std::string& step) {
    for (int ping = 0; ping < 2; ++ping) {
      client_.send(frame(PING, 0, 0, "in-step!"));
      if (!read(step, [](const Frame& f) { return f.type == PING && (f.flags & 1) != 0; })) return false;
    }
    return true;
  }

  // Waits until the server has granted room for `bytes`.
  bool room_for(const std::string& step, std::int64_t bytes) {
    return window_ >= bytes || read(step, [&](const Frame&) { return window_ >= bytes; });
  }

  // A request whose body the server keeps until the stream ends: its HEADERS and `bytes` of DATA.
  void open_body(std::uint32_t stream, std::int64_t bytes) {
    std::string out = frame(HEADERS, END_HEADERS, stream, request_block("POST", "/post"));
    if (bytes > 0) out += frame(DATA, 0, stream, std::string(static_cast<std::size_t>(bytes), 'k'));
    client_.send(out);
    sent(bytes);
    kept_ += bytes;
    body_[stream] = bytes;
  }
  // The client gives the stream up: its body is the server's to drop.
  void reset(std::uint32_t stream) {
    client_.send(frame(RST_STREAM, 0, stream, u32(NGHTTP2_CANCEL)));
    kept_ -= body_[stream];
    body_.erase(stream);
  }
  // A whole POST of `bytes` (within the window), and the body its answer echoes; empty when no answer came.
  std::optional<std::string> post(const std::string& step, std::uint32_t stream, std::int64_t bytes) {
    client_.send(frame(HEADERS, END_HEADERS, stream,
                       request_block("POST", "/post") + literal("content-length", std::to_string(bytes))) +
                 frame(DATA, END_STREAM, stream, std::string(static_cast<std::size_t>(bytes), 'p')));
    sent(bytes);
    std::string answer;
    const bool answered = read(step, [&](const Frame& f) {
      if (f.stream != stream) return false;
      if (f.type == DATA) answer += f.payload;
      return f.type == RST_STREAM || ((f.type == DATA || f.type == HEADERS) && (f.flags & END_STREAM) != 0);
    });
    if (!answered) return std::nullopt;
    auto at = answer.find(" body=");
    return at == std::string::npos ? answer : answer.substr(at + 6);
  }

 private:
  void sent(std::int64_t bytes) { window_ -= bytes; }
  void granted(const std::string& step) {
    widest_ = std::max(widest_, window_);
    if (overgrant_.empty() && (window_ > CONNECTION_WINDOW || window_ + kept_ > CONNECTION_WINDOW)) {
      overgrant_ = step + ": the server granted a window of " + std::to_string(window_) +
                   " bytes while it kept " + std::to_string(kept_) + " bytes of bodies";
    }
  }

  H2Raw client_;
  std::int64_t window_ = INITIAL_CONNECTION_WINDOW;
  std::int64_t widest_ = INITIAL_CONNECTION_WINDOW;
  std::int64_t kept_ = 0;
  std::map<std::uint32_t, std::int64_t> body_;
  std::string overgrant_;
};

class Http2BodyCredit : public ::testing::TestWithParam<bool> {};

// More bodies than the connection's window, read by their handlers, then a window's worth of bodies kept and
// given up one by one, then as many read again: every body is answered, the credit comes back whole, and
// never while the server still keeps the bodies.
TEST_P(Http2BodyCredit, ComesBackOnceForEveryBodyThatLeaves) {
  Runtime rt;
  Echo echo;
  Transport transport(GetParam());
  ServerOptions options = quick_options();
  options.body_timeout = 1h;  // only the client ends the bodies it keeps open
  options.idle_timeout = 1h;
  TestServer server(rt, echo.handler(), options, transport.server);
  WindowedClient client(server.port(), transport.client_context());
  ASSERT_TRUE(client.in_step("the start"));
  ASSERT_EQ(client.window(), WindowedClient::CONNECTION_WINDOW);

  // 20 bodies in turn, 320,000 bytes: past the window unless the server gives back the credit of each body
  // that its handler has read.
  constexpr int POSTS = 20;
  constexpr std::int64_t BODY = 16000;
  std::uint32_t id = 1;
  auto post = [&](const std::string& step) {
    ASSERT_TRUE(client.room_for(step, BODY)) << step << ": no credit within " << FRAME_WAIT.count()
                                             << " ms, the window is at " << client.window() << " bytes";
    auto body = client.post(step, id, BODY);
    id += 2;
    ASSERT_TRUE(body.has_value()) << step << ": not answered within " << FRAME_WAIT.count() << " ms";
    ASSERT_EQ(*body, std::string(BODY, 'p')) << step;
  };
  auto posts_in_turn = [&](const std::string& phase) {
    for (int i = 0; i < POSTS && !HasFatalFailure(); ++i) post(phase + ", POST " + std::to_string(i + 1));
  };
  posts_in_turn("the first bodies read");
  if (HasFatalFailure()) return;

  // 20 bodies that fill what the window holds now and wait for their ends: the server keeps all of them and
  // grants nothing.
  constexpr int KEPT = 20;
  ASSERT_TRUE(client.in_step("before the kept bodies"));
  const std::int64_t room = client.window();
  ASSERT_GE(room, KEPT);
  std::vector<std::uint32_t> kept;
  for (int i = 0; i < KEPT; ++i, id += 2) {
    client.open_body(id, room / KEPT + (i == KEPT - 1 ? room % KEPT : 0));
    kept.push_back(id);
  }
  ASSERT_TRUE(client.in_step("with the bodies kept"));
  EXPECT_EQ(client.overgrant(), "");
  // Given up one at a time: each grant covers only bodies that have left.
  for (std::uint32_t stream : kept) {
    client.reset(stream);
    const std::string step = "after the reset of stream " + std::to_string(stream);
    ASSERT_TRUE(client.in_step(step)) << step;
  }

  // The credit of the dropped bodies comes back: more than a window of bodies is read again.
  posts_in_turn("the bodies read after the resets");
  if (HasFatalFailure()) return;
  // And whole, to the byte: the server returns credit in steps of at least half the window, each step all
  // that it owes once no body is kept; a few more bodies bring it to its next step.
  bool granted = false;
  for (int more = 1; more <= 16 && !granted; ++more) {
    const std::int64_t before = client.window();
    post("one more body, " + std::to_string(more));
    if (HasFatalFailure()) return;
    granted = client.window() > before - BODY;
  }
  ASSERT_TRUE(granted) << "no credit came back for 16 more bodies";
  EXPECT_EQ(client.window(), WindowedClient::CONNECTION_WINDOW)
      << WindowedClient::CONNECTION_WINDOW - client.window() << " bytes of credit never came back";
  ASSERT_TRUE(client.in_step("the end"));
  EXPECT_EQ(client.overgrant(), "");
  EXPECT_LE(client.widest(), WindowedClient::CONNECTION_WINDOW);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Http2BodyCredit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Plain";
                         });

// Request bodies count in the connection's budget beside the answers: past it, a new stream is refused.
TEST(Http2, RequestBodiesCountInTheConnectionsBudget) {
  Runtime rt;
  Echo echo;
  ServerOptions options = quick_options();
  options.body_timeout = 1h;  // only the test ends the bodies
  // Four streams of 3 KiB each and a 16,000-byte body go past it; three do not.
  options.http2.answers_per_connection = 64 * 1024;
  TestServer server(rt, echo.handler(), options);
  H2Raw client(server.port());
  for (std::uint32_t id : {1u, 3u, 5u, 7u}) {
    // Each stream is taken before its body comes, within the budget.
    client.send(frame(HEADERS, END_HEADERS, id, request_block("POST", "/post")));
    ASSERT_TRUE(in_step(client)) << id;
    client.send(frame(DATA, 0, id, std::string(16000, 'b')));
    ASSERT_TRUE(in_step(client)) << id;
  }
  EXPECT_EQ(echo.running.load(), 4);  // each reads its body, which waits on the client
  client.send(frame(HEADERS, END_HEADERS | END_STREAM, 9, request_block("GET", "/more")));
  auto refused = next_on(client, 9);
  ASSERT_TRUE(refused.has_value());
  ASSERT_EQ(refused->type, RST_STREAM) << "the stream was taken beside 64,000 body bytes";
  EXPECT_EQ(reset_code(*refused), std::uint32_t{NGHTTP2_REFUSED_STREAM});
  EXPECT_EQ(echo.calls.load(), 4);
  // Once the bodies are whole, their handlers take them and the connection has room again.
  for (std::uint32_t id : {1u, 3u, 5u, 7u}) {
    client.send(frame(DATA, END_STREAM, id, ""));
    auto a = client.answer(id);
    EXPECT_EQ(a.status, 200u) << id;
    EXPECT_NE(a.body.find("body=" + std::string(16000, 'b')), std::string::npos) << id;
  }
  EXPECT_EQ(client.get(11, "/after").status, 200u);
}

// Past the server's budget, the connection whose kept request bodies have waited longest without growing
// is closed, so that room is made; the younger connection keeps its bodies and is served once they end.
TEST(Http2, TheServersBudgetClosesTheConnectionWhoseBodiesWaitedLongest) {
  Runtime rt(4);
  Echo echo;
  ServerOptions options = quick_options();
  options.body_timeout = 1h;
  options.write_timeout = 1h;
  // Three streams with 16,000-byte bodies keep about 57 KiB: two such connections go past it.
  options.http2.answers_total = 96 * 1024;
  TestServer server(rt, echo.handler(), options);
  H2Raw oldest(server.port(), {}, "127.0.0.2");
  oldest.send(unfinished_post(1, 16000) + unfinished_post(3, 16000) + unfinished_post(5, 16000));
  ASSERT_TRUE(in_step(oldest));
  std::this_thread::sleep_for(50ms);
  H2Raw younger(server.port(), {}, "127.0.0.3");
  younger.send(unfinished_post(1, 16000) + unfinished_post(3, 16000) + unfinished_post(5, 16000));
  ASSERT_TRUE(in_step(younger));
  EXPECT_TRUE(closed_by_server(oldest, 5s));
  for (std::uint32_t id : {1u, 3u, 5u}) {
    younger.send(frame(DATA, END_STREAM, id, ""));
    auto a = younger.answer(id);
    EXPECT_EQ(a.status, 200u) << id;
    EXPECT_NE(a.body.find("body=" + std::string(16000, 'b')), std::string::npos) << id;
  }
  H2Raw newcomer(server.port(), {}, "127.0.0.4");
  EXPECT_EQ(newcomer.get(1, "/newcomer").status, 200u);
}

// A client that never reads and never acknowledges the server's SETTINGS floods frames that each make the
// server say something: HEADERS that open stream after stream (every one past the limit is refused),
// PINGs, SETTINGS. Behind a write that does not move, the server reads no more once its queue for the
// client is full, so the connection keeps a bounded amount whatever the client sends; with the
// control-frame limits lifted, that bound is all that holds it. Another client is served meanwhile.
TEST(Http2, AClientThatNeverReadsCannotGrowWhatItsConnectionQueues) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's quarantine keeps freed blocks in use";
#endif
  constexpr std::size_t FLOOD = 16 * 1024 * 1024;
  struct Case {
    const char* name;
    bool limits_lifted;
    std::function<std::string(std::uint32_t)> next;  // the n-th frame of the flood
  };
  const auto open_stream = [](std::uint32_t n) {
    return frame(HEADERS, END_HEADERS | END_STREAM, 3 + 2 * n, std::string(1, '\x82'));  // :method GET
  };
  const Case cases[] = {
      {"streams past the limit, control limits as set", false, open_stream},
      {"streams past the limit, control limits lifted", true, open_stream},
      {"PINGs, control limits lifted", true, [](std::uint32_t) { return frame(PING, 0, 0, "flooding"); }},
      {"SETTINGS, control limits lifted", true, [](std::uint32_t) { return frame(SETTINGS, 0, 0, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(4);
    Handler handler = stalling_handler();
    ServerOptions options = quick_options();
    options.write_timeout = 1h;  // only the bound may hold the connection here
    if (c.limits_lifted) {
      options.http2.control_burst = 100'000'000;
      options.http2.control_per_second = 100'000'000;
    }
    TestServer server(rt, handler, options);
    {
      H2Raw warm(server.port());
      ASSERT_EQ(warm.get(1, "/warm").status, 200u);
    }
    // The client's windows open wide, so that the answer fills every buffer between the two.
    H2Raw attacker(server.port(), setting(0x4, 0x7fffffff), "127.0.0.2", nullptr, 4096);
    attacker.send(frame(WINDOW_UPDATE, 0, 0, u32(0x7fffffff - 65535)) +
                  frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/stall")));
    std::string frames;
    frames.reserve(FLOOD + 64);
    for (std::uint32_t n = 0; frames.size() < FLOOD; ++n) frames += c.next(n);
    std::this_thread::sleep_for(300ms);
    const std::size_t before = heap_in_use();
    const std::size_t sent = flood(attacker, frames, 2s);
    std::this_thread::sleep_for(200ms);
    const std::size_t after = heap_in_use();
    const std::size_t grown = after > before ? after - before : 0;
    std::printf("%s: sent %zu bytes; heap %zu KiB -> %zu KiB\n", c.name, sent, before / 1024, after / 1024);
    // What one connection may queue beyond the answers it keeps: a full frame queue and one slice more,
    // and the buffers of its write. Queued without bound, the refusals took hundreds of MiB.
    EXPECT_LT(grown, std::size_t{1024 * 1024}) << "the heap grew by " << grown << " bytes";
    H2Raw other(server.port(), {}, "127.0.0.3");
    EXPECT_EQ(other.get(1, "/meanwhile").status, 200u);
  }
}

// Answers with no body (a HEAD, a misdirected request) that wait behind a write the client does not take
// count as waiting on that client: with the server's budget full, the connection that holds them is
// closed to make room for a newcomer's stream. An answered stream keeps its answer, not its request's
// header list, so a crowd that sends large header lists cheaply (two references to an indexed 3.5 KB
// field) keeps little more per stream than the stream itself.
TEST(Http2, AnswersWithoutBodiesBehindAStalledWriteWaitOnTheirClient) {
  Runtime rt(4);
  std::atomic<int> heads{0};
  static const std::string stall(48 * 1024, 's');  // taken whole into one write, which then stalls
  Handler handler = [&heads](Request& req) -> asio::awaitable<Response> {
    Response res;
    if (req.method == "HEAD") {
      ++heads;
      res.status = 421;
    } else if (req.path == "/stall") {
      res.static_body = stall;
    } else {
      res.body = "ok";
    }
    co_return res;
  };
  ServerOptions options = quick_options();
  options.write_timeout = 1h;  // only the budget may end the stalled connection here
  // 16 answered streams fit; 16 streams that each kept a 7 KB header list would not.
  constexpr int ROOM = 16;
  options.http2.answers_total = 64 * 1024;
  TestServer server(rt, handler, options);

  H2Raw crowd(server.port(), {}, "127.0.0.2", nullptr, 4096);
  crowd.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/stall")));
  std::this_thread::sleep_for(300ms);
  const std::string pad(3500, 'p');
  std::uint32_t id = 3;
  for (int i = 0; i < ROOM + 8; ++i, id += 2) {
    // The first block puts the field in the dynamic table; every block refers to it twice.
    std::string block = request_block("HEAD", "/health", "wrong");
    block += i == 0 ? literal("x-pad", pad, true) + std::string(1, '\xbe') : std::string(2, '\xbe');
    crowd.send(frame(HEADERS, END_HEADERS | END_STREAM, id, block));
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (heads.load() <= i && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    if (heads.load() <= i) break;       // refused: the budget is full
    std::this_thread::sleep_for(10ms);  // the answer is made on the connection's strand
  }
  std::printf("%d HEAD streams answered behind the stalled write\n", heads.load());
  EXPECT_GE(heads.load(), ROOM) << "answered streams kept their request's header lists";

  H2Raw newcomer(server.port(), {}, "127.0.0.3");
  const auto answer = newcomer.get(1, "/newcomer");
  EXPECT_EQ(answer.status, 200u) << (answer.reset ? "reset " + std::to_string(*answer.reset) : "no answer");
  EXPECT_TRUE(closed_by_server(crowd, 5s)) << "the stalled connection was not closed to make room";
}

// A burst of frames that each draw a reply, more than the queue for the client holds, from a client that
// reads what it is sent: the server stops reading while the queue is full and goes on once the write has
// drained it, so every PING is acknowledged and the request behind them is answered.
TEST(Http2, AClientThatReadsIsAnsweredAfterABurstLongerThanTheFrameQueue) {
  constexpr int PINGS = 600;  // over four times the 128 frames that the queue for the client holds
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain TCP");
    Runtime rt;
    Transport transport(tls);
    Handler handler = [](Request&) -> asio::awaitable<Response> {
      Response res;
      res.body = "healthy";
      co_return res;
    };
    ServerOptions options;
    // The connection's own time limits lie beyond the test's wait: only the session may end the wait.
    options.first_byte_timeout = 1min;
    options.idle_timeout = 1min;
    TestServer server(rt, handler, options, transport.server);
    H2Raw client(server.port(), {}, "127.0.0.1", transport.client_context());
    std::string burst;
    for (int i = 0; i < PINGS; ++i) burst += frame(PING, 0, 0, "ping" + u32(static_cast<std::uint32_t>(i)));
    burst += frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/health"));
    ASSERT_TRUE(client.send(burst));
    int acks = 0;
    std::string body;
    bool answered = false;
    read_within(client, [&](const Frame& f) {
      if (f.type == PING && (f.flags & 1) != 0) ++acks;
      if (f.type == DATA && f.stream == 1) {
        body += f.payload;
        answered = (f.flags & END_STREAM) != 0;
      }
      return acks == PINGS && answered;
    });
    EXPECT_EQ(acks, PINGS) << "PINGs acknowledged within " << FRAME_WAIT.count() << " ms";
    EXPECT_TRUE(answered) << "the request behind the PINGs got no whole answer within " << FRAME_WAIT.count()
                          << " ms";
    EXPECT_EQ(body, "healthy");
  }
}

// What a client that reads all the while saw of the server (plain TCP) while it sent its bytes as fast as the
// connection took them, and after them until the server ended the connection, `until` held for a frame, or
// the wait's limit passed.
struct Exchanged {
  std::size_t sent = 0;
  std::size_t refused = 0;  // streams reset with REFUSED_STREAM
  std::optional<std::uint32_t> goaway;
  bool closed = false;
};

Exchanged send_while_reading(H2Raw& client, std::string_view bytes, std::chrono::milliseconds limit,
                             const std::function<bool(const Frame&)>& until = nullptr) {
  const int fd = client.socket().native_handle();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Exchanged seen;
  bool sending = true;
  bool done = false;
  std::string in;
  std::array<char, 64 * 1024> buf{};
  while (!seen.closed && !done) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    sending = sending && seen.sent < bytes.size();
    pollfd ready{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100))) <= 0) continue;
    if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        seen.closed = true;
      } else if (n > 0) {
        in.append(buf.data(), static_cast<std::size_t>(n));
      }
      // Whole frames, as they come.
      std::size_t at = 0;
      while (in.size() - at >= 9) {
        auto* h = reinterpret_cast<const unsigned char*>(in.data() + at);
        const std::size_t length = (h[0] << 16) | (h[1] << 8) | h[2];
        if (in.size() - at < 9 + length) break;
        Frame f;
        f.type = h[3];
        f.flags = h[4];
        f.stream = ((h[5] & 0x7fu) << 24) | (h[6] << 16) | (h[7] << 8) | h[8];
        f.payload = in.substr(at + 9, length);
        if (until && until(f)) done = true;
        if (f.type == RST_STREAM && length == 4 && reset_code(f) == NGHTTP2_REFUSED_STREAM) ++seen.refused;
        if (f.type == GOAWAY && length >= 8) {
          auto* p = reinterpret_cast<const unsigned char*>(f.payload.data());
          seen.goaway = (p[4] << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
        }
        at += 9 + length;
      }
      in.erase(0, at);
    }
    if (sending && (ready.revents & POLLOUT) != 0) {
      const ssize_t n =
          ::send(fd, bytes.data() + seen.sent, bytes.size() - seen.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        seen.sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        sending = false;  // the server has closed; what it said is still to be read
      }
    }
  }
  return seen;
}

// A client that holds every stream the connection allows open and then opens stream after stream past the
// limit, each refused, while it reads every refusal: its write never stalls, so only the limit on frames
// that carry no request can end it. It is cut with GOAWAY ENHANCE_YOUR_CALM, and another client is served.
TEST(Http2, AClientThatReadsAndFloodsStreamsPastTheLimitIsCut) {
  Runtime rt(4);
  Echo echo;
  ServerOptions options = quick_options();
  options.body_timeout = 1h;  // the 32 streams' bodies never end: they stay open for the whole test
  TestServer server(rt, echo.handler(), options);
  // The client never acknowledges the server's SETTINGS: each stream past the limit is refused, none is an
  // error of the connection.
  H2Raw flooder(server.port(), {}, "127.0.0.2");
  std::string open;
  for (std::uint32_t id = 1; id <= 63; id += 2) {
    open += frame(HEADERS, END_HEADERS, id, request_block("POST", "/post"));
  }
  const Exchanged opened =
      send_while_reading(flooder, open + frame(PING, 0, 0, "all-open"), FRAME_WAIT,
                         [](const Frame& f) { return f.type == PING && (f.flags & 1) != 0; });
  ASSERT_FALSE(opened.closed || opened.goaway);
  ASSERT_EQ(opened.refused, 0u) << "the first 32 streams are within the limit";
  const auto deadline = std::chrono::steady_clock::now() + FRAME_WAIT;
  while (echo.running.load() < 32 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(echo.running.load(), 32) << "handlers waiting for the bodies of the open streams";
  constexpr std::uint32_t STREAMS = 20'000;  // more than the burst allows, and at 256/s for over a minute
  std::string flood;
  for (std::uint32_t n = 0; n < STREAMS; ++n) {
    flood += frame(HEADERS, END_HEADERS | END_STREAM, 65 + 2 * n, std::string(1, '\x82'));  // :method GET
  }
  const Exchanged seen = send_while_reading(flooder, flood, FRAME_WAIT);
  std::printf("sent %zu of %zu bytes; %zu streams refused; GOAWAY %s; %s\n", seen.sent, flood.size(),
              seen.refused, seen.goaway ? std::to_string(*seen.goaway).c_str() : "none",
              seen.closed ? "closed" : "open");
  EXPECT_TRUE(seen.goaway.has_value() || seen.closed)
      << "the connection was neither told to go nor closed within " << FRAME_WAIT.count() << " ms, after "
      << seen.refused << " refused streams";
  if (seen.goaway) {
    EXPECT_EQ(*seen.goaway, std::uint32_t{NGHTTP2_ENHANCE_YOUR_CALM});
  }
  EXPECT_LT(seen.refused, std::size_t{STREAMS});
  H2Raw other(server.port(), {}, "127.0.0.3");
  EXPECT_EQ(other.get(1, "/meanwhile").status, 200u);
}

// Frames that the write takes for a client are no progress of its answers unless they are the answers' own:
// a client that keeps its stream windows shut and only reads the acknowledgements of its PINGs still waits
// on itself. When the server's budget is spent, it is the one closed to make room, while a younger
// connection whose answers have waited less keeps them and gets them whole once it opens its windows.
TEST(Http2, PingAcknowledgementsAreNoProgressOfWaitingAnswers) {
  Runtime rt(4);
  Echo echo;
  ServerOptions options = quick_options();
  options.write_timeout = 1h;  // only the budget may end the stalled connections here
  // Two 256 KiB answers on each of two connections go past the server's budget.
  options.http2.answers_total = 1024 * 1024;
  TestServer server(rt, echo.handler(), options);
  const std::string zero_window = setting(0x4, 0);
  const auto stall_two = [](H2Raw& client) {
    for (std::uint32_t id : {1u, 3u}) {
      client.send(frame(HEADERS, END_HEADERS | END_STREAM, id, request_block("GET", "/big")));
      auto f = next_on(client, id);
      ASSERT_TRUE(f.has_value()) << id;
      EXPECT_EQ(f->type, HEADERS) << id;  // the answer's head goes out; its body waits on the window
    }
  };
  H2Raw pinger(server.port(), zero_window, "127.0.0.2");
  stall_two(pinger);
  std::this_thread::sleep_for(20ms);
  H2Raw younger(server.port(), zero_window, "127.0.0.3");
  stall_two(younger);
  // The older connection's client keeps talking: its PINGs are acknowledged, its answers do not move.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    WaitLimit wait(pinger, FRAME_WAIT);
    ASSERT_TRUE(in_step(pinger)) << "PING " << i;
  }
  H2Raw newcomer(server.port(), {}, "127.0.0.4");
  EXPECT_EQ(newcomer.get(1, "/newcomer").status, 200u);
  EXPECT_TRUE(closed_by_server(pinger, 5s)) << "the connection whose answers waited longest was not closed";
  // The younger connection stays: once it opens its windows, its answers arrive whole.
  younger.send(frame(SETTINGS, 0, 0, setting(0x4, 1024 * 1024)) +
               frame(WINDOW_UPDATE, 0, 0, u32(1024 * 1024)));
  std::map<std::uint32_t, std::size_t> received;
  const bool whole = read_within(younger, [&received](const Frame& f) {
    if (f.type == DATA) received[f.stream] += f.payload.size();
    return received[1] + received[3] >= 2 * 256 * 1024;
  });
  EXPECT_TRUE(whole) << "the younger connection ended (closed to make room instead) after "
                     << received[1] + received[3] << " answer bytes";
  EXPECT_EQ(received[1], 256u * 1024);
  EXPECT_EQ(received[3], 256u * 1024);
}

// Answers of the server's own (431, a header list over the limit) that the client does not take count in the
// budgets like any answer: past the connection's budget its next stream is refused, and past the server's
// budget its connection, the one that has waited longest, is closed to make room for a newcomer.
// Eight 431s that a client keeps behind a shut stream window, and then a stream of the client or of a
// newcomer within budgets of `per_connection` and `total` bytes.
void wait_on_eight_431s(std::size_t per_connection, std::size_t total) {
  Runtime rt(4);
  Echo echo;
  ServerOptions options = quick_options();
  options.write_timeout = 1h;  // only the budgets may end the stalled connection here
  options.http2.answers_per_connection = per_connection;
  options.http2.answers_total = total;
  TestServer server(rt, echo.handler(), options);
  H2Raw oversized(server.port(), setting(0x4, 0), "127.0.0.2");
  std::uint32_t id = 1;
  for (; id <= 15; id += 2) {
    oversized.send(frame(HEADERS, END_HEADERS | END_STREAM, id,
                         request_block("GET", "/") + literal("x-big", std::string(9000, 'b'))));
    auto f = next_on(oversized, id);
    ASSERT_TRUE(f.has_value()) << id;
    ASSERT_EQ(int{f->type}, int{HEADERS}) << id;  // the 431's head; its body waits on the window
  }
  EXPECT_EQ(echo.calls.load(), 0);
  if (per_connection < total) {
    // The client's own next stream is refused.
    oversized.send(frame(HEADERS, END_HEADERS | END_STREAM, id, request_block("GET", "/health")));
    auto f = next_on(oversized, id);
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(int{f->type}, int{RST_STREAM}) << "a stream was taken beside eight waiting 431s";
    EXPECT_EQ(reset_code(*f), std::uint32_t{NGHTTP2_REFUSED_STREAM});
    EXPECT_EQ(echo.calls.load(), 0);
  } else {
    // A newcomer's stream makes room: the connection of the 431s, which waits on its client, is closed.
    H2Raw newcomer(server.port(), {}, "127.0.0.3");
    EXPECT_EQ(newcomer.get(1, "/newcomer").status, 200u);
    EXPECT_TRUE(closed_by_server(oversized, 5s)) << "the connection of the waiting 431s was not closed";
  }
}

// Answers of the server's own (431, a header list over the limit) that the client does not take count in the
// budgets like any answer: past the connection's budget its next stream is refused, and past the server's
// budget its connection, the one that has waited longest, is closed to make room for a newcomer. Eight 431s
// kept behind a shut window count some 25 KiB: past either budget of 16 KiB.
TEST(Http2, AnswersOfTheServersOwnThatWaitCountInTheBudgets) {
  {
    SCOPED_TRACE("past the connection's budget");
    wait_on_eight_431s(16 * 1024, 64 * 1024 * 1024);
  }
  {
    SCOPED_TRACE("past the server's budget");
    wait_on_eight_431s(4 * 1024 * 1024, 16 * 1024);
  }
}

}  // namespace
}  // namespace sarovel::http
