// HTTP/2 on the server, what stays bounded over long-lived connections: an answered stream keeps none of its
// request's fields, a connection whose answers have all left waits on nobody, a body that no handler reads
// gives its flow-control credit back, and a client that never reads makes the server queue no more than its
// frame bound allows.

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
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "unit/http/h2_client.hpp"

namespace sarovel::http {
namespace {

using namespace test;

// ---------------------------------------------------------------------------------------------------------

// Long-lived connections whose answers wait behind a write that the client does not take, each with 31
// header-only answers (HEAD, 421) to requests of about 8 KB of header list (two references to an indexed
// 3,900-byte field, some 80 bytes on the wire). An answered stream keeps its answer's head, not its
// request's fields: the heap grows by what the streams themselves cost, not by the header lists.
TEST(Http2Bounds, AnsweredStreamsKeepNoneOfTheirRequestsFields) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's quarantine keeps freed blocks in use";
#endif
  Runtime rt(4);
  std::atomic<int> heads{0};
  static const std::string stall(48 * 1024, 's');  // taken whole into one write, which then stalls
  Handler handler = [&heads](Request& req) -> asio::awaitable<Response> {
    Response res;
    if (req.method == "HEAD") {
      res.status = 421;
      ++heads;
    } else if (req.path == "/stall") {
      res.static_body = stall;
    } else {
      res.body = "ok";
    }
    co_return res;
  };
  ServerOptions options = quick_options();
  options.write_timeout = 1h;  // the answers wait for as long as the test needs
  TestServer server(rt, handler, options);
  {
    H2Raw warm(server.port());
    ASSERT_EQ(warm.get(1, "/warm").status, 200u);
  }
  constexpr int CONNECTIONS = 16;
  constexpr int HEADS = 31;  // beside the stalled stream: every stream a connection may open
  const std::string pad(3900, 'p');
  std::vector<std::unique_ptr<H2Raw>> crowd;
  for (int c = 0; c < CONNECTIONS; ++c) {
    crowd.push_back(std::make_unique<H2Raw>(server.port(), std::string{}, "127.0.5." + std::to_string(1 + c),
                                            nullptr, 4096));
    crowd.back()->send(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/stall")));
  }
  std::this_thread::sleep_for(300ms);  // every write stalls
  const std::size_t before = heap_in_use();
  for (auto& client : crowd) {
    std::string streams;
    for (int i = 0; i < HEADS; ++i) {
      // The first block puts the field in the dynamic table; every block refers to it twice.
      std::string block = request_block("HEAD", "/health", "wrong");
      block += i == 0 ? literal("x-pad", pad, true) + std::string(1, '\xbe') : std::string(2, '\xbe');
      streams += frame(HEADERS, END_HEADERS | END_STREAM, 3 + 2 * i, block);
    }
    ASSERT_TRUE(client->send(streams));
  }
  ASSERT_TRUE(wait_for_count(heads, CONNECTIONS * HEADS))
      << heads.load() << " of " << CONNECTIONS * HEADS << " HEAD streams reached the handler";
  std::this_thread::sleep_for(300ms);  // the answers are made on the connections' strands
  const std::size_t after = heap_in_use();
  const std::size_t grown = after > before ? after - before : 0;
  std::printf("%d answered HEAD streams: heap %zu KiB -> %zu KiB\n", CONNECTIONS * HEADS, before / 1024,
              after / 1024);
  // Each answered stream may keep what a taken stream is counted at (its record, the engine's stream state,
  // its answer's head), and each connection its HPACK table (the 3,900-byte field) and the answers' frames.
  // The header lists that came in are 31 x 8 KB a connection, 3.9 MB in all: kept, they pass it.
  const std::size_t ceiling = CONNECTIONS * (HEADS * HTTP2_STREAM_COST + 16 * 1024);
  EXPECT_LT(grown, ceiling) << "the heap grew by " << grown << " bytes for " << CONNECTIONS * HEADS
                            << " answered streams (ceiling " << ceiling << ")";
}

// Holds "/hold" requests until released; "/big" is a 256 KiB answer of the connection's own.
struct HoldingHandler {
  Holding holding;

  Handler handler() {
    return [this](Request& req) -> asio::awaitable<Response> {
      Response res;
      if (req.path == "/hold") {
        co_await holding.hold();
        res.body = "held";
      } else if (req.path == "/big") {
        res.body.assign(256 * 1024, 'x');
      } else {
        res.body = "ok";
      }
      co_return res;
    };
  }
};

// A connection whose answers have all been taken by its client waits on nobody, however long ago its last
// answer went: when the server's budget is full and room is made for a newcomer, the connection whose answer
// the client holds back is closed, and the one whose handler is still at work keeps its connection and gets
// its answer.
TEST(Http2Bounds, AConnectionWhoseAnswersAllLeftIsNotClosedToMakeRoom) {
  Runtime rt(4);
  HoldingHandler h;
  ServerOptions options = quick_options();
  options.write_timeout = 1h;                // only the budget may end the stalled connection here
  options.http2.answers_total = 256 * 1024;  // one /big answer fills it
  TestServer server(rt, h.handler(), options);
  struct Release {  // a held handler ends before the server does, whatever the test concluded
    Holding& holding;
    ~Release() { holding.release = true; }
  } release_at_end{h.holding};

  // Served on the same connection, answers all taken, then a request that a handler works on.
  H2Raw served(server.port(), {}, "127.0.0.2");
  for (std::uint32_t id : {1u, 3u, 5u}) ASSERT_EQ(served.get(id, "/small").status, 200u) << id;
  ASSERT_TRUE(in_step(served));
  served.send(frame(HEADERS, END_HEADERS | END_STREAM, 7, request_block("GET", "/hold")));
  h.holding.wait_for_holding(1);
  std::this_thread::sleep_for(20ms);

  // A client that lets no byte of a large answer through: it waits on its client from now.
  H2Raw stalled(server.port(), setting(0x4, 0), "127.0.0.3");
  stalled.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/big")));
  auto head = next_on(stalled, 1);
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ(head->type, HEADERS);  // the answer's head goes out; its body waits on the window

  // The budget is full: the newcomer's stream makes room from the connection that waits on its client.
  H2Raw newcomer(server.port(), {}, "127.0.0.4");
  const auto answer = newcomer.get(1, "/newcomer");
  EXPECT_EQ(answer.status, 200u) << (answer.reset ? "reset " + std::to_string(*answer.reset) : "no answer");
  EXPECT_TRUE(closed_by_server(stalled, 5s)) << "the connection that holds back its answer was not closed";

  h.holding.release = true;
  const auto held = served.answer(7);
  EXPECT_EQ(held.status, 200u) << "the connection whose answers had all left was "
                               << (served.ended() ? "closed" : "not answered") << " to make room";
  EXPECT_EQ(held.body, "held");
  EXPECT_EQ(served.get(9, "/after").status, 200u);
}

// Opens when the test says so: a handler that passes it answers only once everything the client sent before
// has been taken in.
struct Gate {
  std::atomic<int> generation{0};

  asio::awaitable<void> pass() {
    const int at = generation.load();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + 30s;  // only a hang catch
    while (generation.load() == at && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  void open() { ++generation; }
};

// A route that answers without reading the body (a refusal, an unknown path) on a long-lived connection:
// bodies that sum to three times the connection's window, sent only within the window that the server
// grants, are all answered, since the credit of every body that no handler reads comes back. A body that
// arrives whole before its answer is kept until the answer drops it; one answered at once may be dropped as
// it arrives.
TEST(Http2Bounds, TheWindowComesBackAfterBodiesThatNoHandlerReads) {
  constexpr std::int64_t BODY = 16 * 1024;
  constexpr int BODIES = 48;  // 768 KiB: three windows of 256 KiB
  constexpr std::size_t BATCH = 8;
  // One connection in each case; a case that fails leaves the next to run.
  const auto serve_bodies = [&](const bool gated) {
    Runtime rt(4);
    Gate gate;
    std::atomic<int> calls{0};
    Handler refuse = [&gate, &calls, gated](Request& req) -> asio::awaitable<Response> {
      ++calls;
      if (gated) co_await gate.pass();
      Response res;
      res.status = req.path == "/refuse" ? 403 : 404;
      co_return res;
    };
    ServerOptions options = quick_options();
    options.idle_timeout = 1h;
    TestServer server(rt, refuse, options);
    H2Raw client(server.port());
    client.socket().set_option(tcp::no_delay(true));
    std::int64_t window = INITIAL_CONNECTION_WINDOW;
    ASSERT_TRUE(in_step(client, &window));

    std::uint32_t id = 1;
    int sent = 0;
    int answered = 0;
    while (answered < BODIES) {
      std::set<std::uint32_t> batch;
      std::string out;
      while (sent < BODIES && window >= BODY && batch.size() < BATCH) {
        out += frame(HEADERS, END_HEADERS, id,
                     request_block("POST", sent % 2 == 0 ? "/refuse" : "/unknown") +
                         literal("content-length", std::to_string(BODY))) +
               frame(DATA, END_STREAM, id, std::string(BODY, 'b'));
        window -= BODY;
        batch.insert(id);
        id += 2;
        ++sent;
      }
      if (batch.empty()) {
        ASSERT_TRUE(read_within(
            client, [&](const Frame&) { return window >= BODY; }, &window))
            << "after " << answered << " bodies answered unread (" << answered * BODY
            << " bytes), the connection's window stayed at " << window << " bytes for " << FRAME_WAIT.count()
            << " ms: the client can send no more";
        continue;
      }
      ASSERT_TRUE(client.send(out));
      if (gated) {
        // Every body of the batch is in (and kept) before any of its answers.
        ASSERT_TRUE(in_step(client, &window)) << "no PING acknowledgement after " << sent << " bodies";
        gate.open();
      }
      ASSERT_TRUE(read_within(
          client,
          [&](const Frame& f) {
            if (batch.count(f.stream) == 0) return false;
            EXPECT_NE(f.type, RST_STREAM) << "stream " << f.stream << " reset";
            if (f.type == RST_STREAM || ((f.type == HEADERS || f.type == DATA) && (f.flags & END_STREAM))) {
              batch.erase(f.stream);
              ++answered;
            }
            return batch.empty();
          },
          &window))
          << batch.size() << " answers of the batch missing after " << answered << " answered";
    }
    EXPECT_EQ(calls.load(), BODIES);
    EXPECT_EQ(answered, BODIES);
  };
  for (const bool gated : {true, false}) {
    SCOPED_TRACE(gated ? "answered once the bodies are in" : "answered at once");
    serve_bodies(gated);
  }
}

// A client that never reads, behind an answer whose write has stalled, sends in large writes HEADERS frames
// that each make the server say something (every stream past the limit is refused, every malformed one
// reset), with the control-frame limits lifted so that only the frame queue's bound holds it. What is read
// goes to the engine in 1 KiB slices, the queue checked between them, so a connection holds at most 128 + 228
// = 356 frames for its client whatever one read brings (16 KiB, some 1,600 such frames).
TEST(Http2Bounds, AClientThatNeverReadsQueuesNoMoreThanTheFrameBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's quarantine keeps freed blocks in use";
#endif
  Runtime rt(4);
  Handler handler = stalling_handler();
  ServerOptions options = quick_options();
  options.write_timeout = 1h;  // only the bound may hold the connections here
  options.http2.control_burst = 100'000'000;
  options.http2.control_per_second = 100'000'000;
  TestServer server(rt, handler, options);
  {
    H2Raw warm(server.port());
    ASSERT_EQ(warm.get(1, "/warm").status, 200u);
  }
  constexpr int ATTACKERS = 16;
  std::vector<std::unique_ptr<H2Raw>> attackers;
  for (int c = 0; c < ATTACKERS; ++c) {
    // The client's windows open wide, so that the answer fills every buffer between the two.
    attackers.push_back(std::make_unique<H2Raw>(server.port(), setting(0x4, 0x7fffffff),
                                                "127.0.6." + std::to_string(1 + c), nullptr, 4096));
    attackers.back()->send(frame(WINDOW_UPDATE, 0, 0, u32(0x7fffffff - 65535)) +
                           frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/stall")));
  }
  constexpr std::size_t FLOOD = 4 * 1024 * 1024;
  std::string frames;
  frames.reserve(FLOOD + 16);
  for (std::uint32_t n = 0; frames.size() < FLOOD; ++n) {
    frames += frame(HEADERS, END_HEADERS | END_STREAM, 3 + 2 * n, std::string(1, '\x82'));  // :method GET
  }
  std::this_thread::sleep_for(300ms);  // every write stalls
  const std::size_t before = heap_in_use();
  std::size_t sent = 0;
  for (auto& attacker : attackers) sent += flood(*attacker, frames, 500ms);
  std::this_thread::sleep_for(300ms);
  const std::size_t after = heap_in_use();
  const std::size_t grown = after > before ? after - before : 0;
  std::printf("%d connections flooded with %zu bytes: heap %zu KiB -> %zu KiB\n", ATTACKERS, sent,
              before / 1024, after / 1024);
  // Per connection, beside its write's buffer (taken before the flood, with the stalled answer): 356 queued
  // frames of at most 256 bytes each (a refusal or a reset is a queue entry of the engine's, well under that)
  // and its 32 open streams at what a taken stream is counted at. A connection that took in a whole read at
  // once queued some 1,700 frames.
  const std::size_t per_connection = 356 * 256 + 32 * HTTP2_STREAM_COST;
  EXPECT_LT(grown, ATTACKERS * per_connection)
      << "the heap grew by " << grown << " bytes for " << ATTACKERS << " connections (ceiling "
      << ATTACKERS * per_connection << ")";
  H2Raw other(server.port(), {}, "127.0.0.3");
  EXPECT_EQ(other.get(1, "/meanwhile").status, 200u);
}

}  // namespace
}  // namespace sarovel::http
