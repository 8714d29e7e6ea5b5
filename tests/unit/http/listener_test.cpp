// A full listener makes room for a newcomer from the connections that wait on their client, HTTP/1.1
// and HTTP/2, plain and TLS, whatever the server is waiting for or writing, and never from a request that
// a handler works on or an answer that moves; with every place holding such work it still admits, into
// its reserved places, a newcomer from an address whose credentials it has seen.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http/server_connection.hpp"
#include "http/tls.hpp"
#include "support/certs.hpp"
#include "unit/http/h2_client.hpp"

namespace sarovel::http {
namespace {

using namespace test;

// Large enough that no socket buffer of a client with a small receive buffer takes it whole.
constexpr std::size_t BIG = 16 * 1024 * 1024;

// The work of the scenes below: /hold is the manager's own work until released; /big answers BIG
// bytes, /pad?N answers N bytes; /fail fails (the server answers 500 by itself); any other path reads its
// body and answers with the path and the body. Both count themselves in `reading` as they begin. A handler
// that got its whole body acts on it: it counts itself in `acted` and keeps the body in `acted_on`, and with
// the query "hold" it then holds until released.
struct Work : Holding {
  std::atomic<int> reading{0};
  std::atomic<int> acted{0};
  std::mutex acted_mutex;
  std::set<std::string> acted_on;

  bool acted_with(const std::string& body) {
    std::lock_guard lock(acted_mutex);
    return acted_on.contains(body);
  }

  Handler handler() {
    return [this](Request& req) -> asio::awaitable<Response> {
      Response res;
      if (req.path == "/hold") {
        co_await hold();
        res.body = "held";
        co_return res;
      }
      if (req.path == "/big") {
        res.body.assign(BIG, 'x');
        co_return res;
      }
      if (req.path == "/pad") {
        res.body.assign(std::stoul(req.query), 'p');
        co_return res;
      }
      ++reading;
      if (req.path == "/fail") throw std::runtime_error("the handler failed");
      auto body = co_await req.read_body(16384);
      res.status = body.status == BodyResult::Status::ok ? 200 : 400;
      if (body.status == BodyResult::Status::ok) {
        {
          std::lock_guard lock(acted_mutex);
          acted_on.insert(body.body);
        }
        ++acted;
        if (req.query == "hold") co_await hold();
      }
      res.body = req.path + " body=" + body.body;
      co_return res;
    };
  }
};

// A listener for the scenes: no time limit may cut a connection while the scene is set on a loaded
// machine.
ServerOptions scene_options(std::size_t places, std::chrono::steady_clock::duration send_stall,
                            std::shared_ptr<const ProvenAddresses> proven = nullptr,
                            std::size_t reserved = 0) {
  ServerOptions options;
  options.max_connections = places;
  options.proven = std::move(proven);
  options.reserved_places = reserved;
  options.send_stall = send_stall;
  options.first_byte_timeout = 30s;
  options.tls_handshake_timeout = 30s;
  options.header_timeout = 30s;
  options.body_timeout = 30s;
  options.idle_timeout = 30s;
  options.write_timeout = 30s;
  return options;
}

// A listener of `places` serving Work, plain or TLS, with two connections of the manager's own work
// from 127.0.0.2, the address that holds the most: a handler running for an HTTP/1.1 request and one
// for an HTTP/2 request.
struct Scene {
  Scene(bool tls, std::size_t places, std::chrono::steady_clock::duration send_stall,
        std::shared_ptr<const ProvenAddresses> proven = nullptr, std::size_t reserved = 0)
      : transport(tls),
        server(rt, work.handler(), scene_options(places, send_stall, std::move(proven), reserved),
               transport.server) {
    held = std::make_unique<Peer>(server.port(), "127.0.0.2", client_tls());
    held->handshake();
    held->send("GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    held2 = std::make_unique<H2Raw>(server.port(), std::string{}, "127.0.0.2", client_tls());
    held2->send(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/hold")));
  }
  asio::ssl::context* client_tls() { return transport.client_context(); }
  // Lets the held work finish and checks that both connections were kept to see it.
  void release_held() {
    work.release = true;
    EXPECT_NE(held->read_all().first.find("held"), std::string::npos);
    EXPECT_EQ(held2->answer(1).body, "held");
  }

  Transport transport;
  Runtime rt;
  Work work;
  TestServer server;
  std::unique_ptr<Peer> held;
  std::unique_ptr<H2Raw> held2;
};

// HTTP/2 settings: the answers' stream windows of a client.
std::string window_setting(std::uint32_t size) { return setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, size); }
constexpr std::uint32_t WIDE_OPEN = 0x7fffffff;
// Opens the connection's window as wide as the stream windows.
std::string open_connection_window() { return frame(WINDOW_UPDATE, 0, 0, u32(WIDE_OPEN - 65535)); }

// Returns once the server has read every frame sent before: it answers a PING in order.
void sync(H2Raw& client) {
  client.send(frame(PING, 0, 0, "in order"));
  while (auto f = client.next()) {
    if (f->type == PING && (f->flags & 1) != 0) return;
  }
  ADD_FAILURE() << "no PING acknowledgement";
}

// Reads until the head of a stream's answer.
void await_answer_head(H2Raw& client, std::uint32_t stream) {
  while (auto f = client.next()) {
    if (f->type == HEADERS && f->stream == stream) return;
  }
  ADD_FAILURE() << "no answer on stream " << stream;
}

// The length of a stream's answer body after its head, read without opening any window (the client's are wide
// open).
std::size_t answer_length(H2Raw& client, std::uint32_t stream) {
  std::size_t length = 0;
  while (auto f = client.next()) {
    if (f->stream != stream) continue;
    if (f->type == DATA) length += f->payload.size();
    if ((f->type == DATA || f->type == HEADERS) && (f->flags & END_STREAM) != 0) break;
  }
  return length;
}

// Waits until `n` connections stand so (ShutdownHandle::waiting_connection_count or idle_connection_count),
// and have for a while: a connection passes through such standings on its way to others (an HTTP/2
// stream's header block stands waiting while it is parsed), which a test on a loaded machine may see.
void wait_for_standing(TestServer& server, std::size_t (ShutdownHandle::*count)() const, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // only a hang catch
  std::optional<std::chrono::steady_clock::time_point> since;
  while (std::chrono::steady_clock::now() < deadline) {
    if ((server.shutdown().*count)() != n) {
      since.reset();
    } else if (!since) {
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - *since >= 30ms) {
      return;
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ((server.shutdown().*count)(), n);
}

void wait_for_waiting(TestServer& server, std::size_t n) {
  wait_for_standing(server, &ShutdownHandle::waiting_connection_count, n);
}

// An HTTP/2 connection stands idle once its last write has ended, a moment after its client has read it.
void wait_for_idle(TestServer& server, std::size_t n) {
  wait_for_standing(server, &ShutdownHandle::idle_connection_count, n);
}

// Whether the server closes the connection within `limit`, whatever it sent before (read and dropped).
// Polled, since a receive time-out does not bound a blocking read of Asio.
bool closes_within(tcp::socket& socket, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 16384> sink{};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const auto n = ::recv(socket.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;  // reset
  }
}

// Reads byte by byte until what came ends with `end` (an answer that leaves the connection open), or the
// connection ends or stays silent for its time-out first.
std::string read_until(Peer& peer, std::string_view end) {
  std::string seen;
  char c = 0;
  while (!seen.ends_with(end) && peer.read_exact(asio::buffer(&c, 1))) seen += c;
  return seen;
}

// The receive buffer of the clients that stop reading: small, so that the server's writes fill the
// connection soon.
constexpr int SMALL_RECEIVE_BUFFER = 4096;

// Where a connection that reads nothing stands after GET /pad?size and, sent with it in one go, a request
// whose handler counts itself in Work::reading and then makes the server write to the client.
enum class Fill { pad_stalled, target_stalled, target_written };

// Sends the two requests on a new connection (kept in `peer`) and reads where it stands: the target's
// handler runs once the pad's answer is written; the target's write then stalls (the connection stands
// sending, the manager's own work until the 1 s stall time of these scenes) or goes out (the connection
// goes on to wait for the client). Sent in one go, so that no later segment of the client's reopens its
// window once the answers have filled it.
Fill fill(Scene& scene, std::unique_ptr<Peer>& peer, std::size_t size, const std::string& target) {
  peer = std::make_unique<Peer>(scene.server.port(), "127.0.0.3", scene.client_tls(), SMALL_RECEIVE_BUFFER);
  peer->handshake();
  const int before = scene.work.reading;
  peer->send("GET /pad?" + std::to_string(size) + " HTTP/1.1\r\nHost: h\r\n\r\n" + target);
  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  while (scene.work.reading == before) {
    if (std::chrono::steady_clock::now() >= deadline) return Fill::pad_stalled;
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(200ms);
  auto& shutdown = scene.server.shutdown();
  return shutdown.waiting_connection_count() == 0 && shutdown.idle_connection_count() == 0
             ? Fill::target_stalled
             : Fill::target_written;
}

// A connection on which the server's write for `target` stalls right after a /pad answer that filled the
// connection: the pad's size is found by bisection, one connection at a time in the scene's free place. The
// kernel takes a small write into its last buffer of unsent bytes while that buffer has room, so only a pad
// that ends where such a buffer is full (and the unsent bytes past the low-water mark) stalls the next
// write, however small.
std::unique_ptr<Peer> stalled_after_fill(Scene& scene, const std::string& target) {
  std::size_t small = 0;
  std::size_t large = 256 * 1024;
  std::unique_ptr<Peer> peer;
  while (large - small > 1) {
    const std::size_t size = (small + large) / 2;
    switch (fill(scene, peer, size, target)) {
      case Fill::target_stalled:
        return peer;
      case Fill::pad_stalled:
        large = size;
        break;
      case Fill::target_written:
        small = size;
        break;
    }
    peer.reset();
    wait_for_connections(scene.server, 2);
  }
  ADD_FAILURE() << "no fill stalls the write for " << target;
  return nullptr;
}

// Ways of waiting on the client: every wait of the server for client bytes, and every kind of write that a
// client can leave untaken.
enum class Waiter {
  silent,                 // a new connection that sends nothing (over TLS, no handshake)
  partial_preface,        // the first bytes of the HTTP/2 preface
  partial_head,           // a request head begun and not ended
  trickled_body,          // a body read that waits for the rest (after its 100 Continue was read)
  unread_continue,        // the interim 100 Continue, written when the body is read
  unread_error,           // an answer that the server makes by itself: 500, a handler failed
  unread_refusal,         // a refusal that the server makes by itself: 400, malformed framing
  blocked_send,           // an answer
  lingering,              // after the last answer, the client neither closes nor sends
  h2_header_block,        // a header block begun and not ended
  h2_trickled_data,       // a body whose DATA trickles
  h2_zero_window,         // an answer held back by a stream window at zero
  h2_blocked_send,        // an answer that the socket does not take
  h2_unread_last_answer,  // no stream open, the last answer's frames not taken
};

// One connection that waits on its client, HTTP/1.1 or HTTP/2, once the server has seen its request.
struct WaitingClient {
  std::unique_ptr<Peer> http1;
  std::unique_ptr<H2Raw> http2;
};

WaitingClient open_waiter(Waiter kind, Scene& scene) {
  const std::uint16_t port = scene.server.port();
  const std::string source = "127.0.0.3";
  asio::ssl::context* tls = scene.client_tls();
  WaitingClient w;
  const std::string trickle_head = literal(":method", "POST") + literal(":scheme", "http") +
                                   literal(":path", "/trickle") + literal(":authority", "h") +
                                   literal("content-length", "10");
  switch (kind) {
    case Waiter::silent:
      w.http1 = std::make_unique<Peer>(port, source, tls);
      break;
    case Waiter::partial_preface:
      w.http1 = std::make_unique<Peer>(port, source, tls);
      w.http1->handshake();
      w.http1->send(HTTP2_PREFACE.substr(0, 16));
      break;
    case Waiter::partial_head:
      w.http1 = std::make_unique<Peer>(port, source, tls);
      w.http1->handshake();
      w.http1->send("GET /partial HTTP/1.1\r\nHost: h\r\n");
      break;
    case Waiter::trickled_body: {
      w.http1 = std::make_unique<Peer>(port, source, tls);
      w.http1->handshake();
      // The 100 Continue answer says that the body is being read.
      w.http1->send(
          "POST /trickle HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
      std::string go(25, '\0');
      EXPECT_TRUE(w.http1->read_exact(asio::buffer(go)));
      EXPECT_EQ(go, "HTTP/1.1 100 Continue\r\n\r\n");
      w.http1->send("x");
      break;
    }
    case Waiter::unread_continue:
      w.http1 = stalled_after_fill(
          scene, "POST /trickle HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
      break;
    case Waiter::unread_error:
      w.http1 = stalled_after_fill(scene, "GET /fail HTTP/1.1\r\nHost: h\r\n\r\n");
      break;
    case Waiter::unread_refusal:
      // A small answer counts the request in; the refusal after it is the last and largest write.
      w.http1 = stalled_after_fill(scene,
                                   "GET /count HTTP/1.1\r\nHost: h\r\n\r\n"
                                   "POST /refused HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n");
      break;
    case Waiter::blocked_send: {
      w.http1 = std::make_unique<Peer>(port, source, tls, SMALL_RECEIVE_BUFFER);
      w.http1->handshake();
      w.http1->send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
      char first = 0;
      EXPECT_TRUE(w.http1->read_exact(asio::buffer(&first, 1)));
      break;
    }
    case Waiter::lingering: {
      w.http1 = std::make_unique<Peer>(port, source, tls);
      w.http1->handshake();
      w.http1->send("GET /linger HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      const std::string answer = read_until(*w.http1, "/linger body=");
      EXPECT_TRUE(answer.ends_with("/linger body=")) << answer;
      break;
    }
    case Waiter::h2_header_block:
      w.http2 = std::make_unique<H2Raw>(port, std::string{}, source, tls);
      // Seen idle first; the header block then makes it wait (no frame may come between its parts).
      sync(*w.http2);
      w.http2->send(frame(HEADERS, END_STREAM, 1, trickle_head));
      break;
    case Waiter::h2_trickled_data:
      w.http2 = std::make_unique<H2Raw>(port, std::string{}, source, tls);
      w.http2->send(frame(HEADERS, END_HEADERS, 1, trickle_head) + frame(DATA, 0, 1, "x"));
      sync(*w.http2);
      break;
    case Waiter::h2_zero_window:
      w.http2 = std::make_unique<H2Raw>(port, window_setting(0), source, tls);
      w.http2->send(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/big")));
      sync(*w.http2);
      break;
    case Waiter::h2_blocked_send:
      w.http2 = std::make_unique<H2Raw>(port, window_setting(WIDE_OPEN), source, tls, SMALL_RECEIVE_BUFFER);
      w.http2->send(open_connection_window() +
                    frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/big")));
      sync(*w.http2);
      break;
    case Waiter::h2_unread_last_answer: {
      // An answer that leaves in one write of the session, so that its stream has closed while the write
      // still waits for the client.
      w.http2 = std::make_unique<H2Raw>(port, window_setting(WIDE_OPEN), source, tls, SMALL_RECEIVE_BUFFER);
      w.http2->send(open_connection_window());
      sync(*w.http2);
      w.http2->send(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/pad?61440")));
      break;
    }
  }
  return w;
}

class FullListenerMakesRoom : public ::testing::TestWithParam<std::tuple<Waiter, bool>> {};

// Two connections of the manager's own work (a handler running, HTTP/1.1 and HTTP/2) from the address
// that holds the most, and one that waits on its client alone on another: the newcomer takes the place
// of the waiting one. An HTTP/2 connection that can still be told hears a GOAWAY naming the last stream
// whose whole request was taken on: none for an unfinished header block or body, the answered stream for
// an answer that flow control holds back; one whose write is stalled is closed without it.
TEST_P(FullListenerMakesRoom, FromAConnectionThatWaitsOnItsClient) {
  const auto [kind, tls] = GetParam();
  Scene scene(tls, 3, 1s);
  auto& server = scene.server;
  auto* client_tls = scene.client_tls();
  scene.work.wait_for_holding(2);
  WaitingClient waiter = open_waiter(kind, scene);
  wait_for_connections(server, 3);
  // A write waits on its client once it has made no progress for the stall time.
  wait_for_waiting(server, 1);

  Peer admin(server.port(), "127.0.0.5", client_tls);
  admin.handshake();
  admin.send("GET /admin HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto [answer, admin_closed] = admin.read_all();
  EXPECT_NE(answer.find("/admin body="), std::string::npos) << answer;

  if (kind == Waiter::trickled_body || kind == Waiter::blocked_send) {
    auto [text, closed] = waiter.http1->read_all();
    EXPECT_TRUE(closed);
    EXPECT_EQ(text.find("body="), std::string::npos) << "the trickled request was answered";
  } else if (waiter.http1) {
    EXPECT_TRUE(closes_within(waiter.http1->socket(), 15s)) << "the waiting connection is still open";
  } else {
    std::optional<Frame> goaway;
    while (auto f = waiter.http2->next()) {
      if (f->type == GOAWAY) goaway = f;
    }
    EXPECT_TRUE(waiter.http2->ended()) << "the waiting HTTP/2 connection is still open";
    if (kind != Waiter::h2_blocked_send && kind != Waiter::h2_unread_last_answer) {
      ASSERT_TRUE(goaway.has_value());
      ASSERT_GE(goaway->payload.size(), 8u);
      const std::uint32_t last = kind == Waiter::h2_zero_window ? 1 : 0;
      EXPECT_EQ(goaway->payload.substr(0, 8), u32(last) + u32(0));  // NO_ERROR
    }
  }

  // The manager's own work is untouched and finishes.
  scene.release_held();
}

std::string waiter_case_name(const ::testing::TestParamInfo<std::tuple<Waiter, bool>>& info) {
  static const char* const names[] = {"Silent",           "PartialPreface",       "PartialHead",
                                      "TrickledBody",     "UnreadContinue",       "UnreadError",
                                      "UnreadRefusal",    "BlockedSend",          "Lingering",
                                      "Http2HeaderBlock", "Http2TrickledData",    "Http2ZeroWindow",
                                      "Http2BlockedSend", "Http2UnreadLastAnswer"};
  return std::string(names[static_cast<int>(std::get<0>(info.param))]) +
         (std::get<1>(info.param) ? "Tls" : "Plain");
}

INSTANTIATE_TEST_SUITE_P(
    Waiters, FullListenerMakesRoom,
    ::testing::Combine(::testing::Values(Waiter::silent, Waiter::partial_preface, Waiter::partial_head,
                                         Waiter::trickled_body, Waiter::unread_continue, Waiter::unread_error,
                                         Waiter::unread_refusal, Waiter::blocked_send, Waiter::lingering,
                                         Waiter::h2_header_block, Waiter::h2_trickled_data,
                                         Waiter::h2_zero_window, Waiter::h2_blocked_send,
                                         Waiter::h2_unread_last_answer),
                       ::testing::Bool()),
    waiter_case_name);

class FullListenerOfOwnWork : public ::testing::TestWithParam<bool> {};

// Every place holds the manager's own work: a handler running and an answer on its way, over HTTP/1.1
// and HTTP/2, all from one address, the crowd's place in the order. A write counts as moving for the
// stall time after its last progress; the long stall here makes the unread answers stand for answers
// that move. The newcomer is closed at once, and every connection is served to its end.
TEST_P(FullListenerOfOwnWork, NeverGivesWay) {
  Scene scene(GetParam(), 4, 30s);
  auto& server = scene.server;
  auto* client_tls = scene.client_tls();
  Peer sending(server.port(), "127.0.0.2", client_tls, 4096);
  sending.handshake();
  sending.send("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  H2Raw sending2(server.port(), window_setting(WIDE_OPEN), "127.0.0.2", client_tls, 4096);
  sending2.send(open_connection_window() +
                frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/big")));
  sync(*scene.held2);
  await_answer_head(sending2, 1);
  char first = 0;
  ASSERT_TRUE(sending.read_exact(asio::buffer(&first, 1)));
  scene.work.wait_for_holding(2);
  wait_for_connections(server, 4);
  EXPECT_EQ(server.shutdown().idle_connection_count(), 0u);
  EXPECT_EQ(server.shutdown().waiting_connection_count(), 0u);

  // Refused before any TLS handshake could begin.
  RawClient late(server.port(), 15s, "127.0.0.5");
  auto [text, closed] = late.read_all();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(text.empty());

  scene.release_held();
  auto [big, big_closed] = sending.read_all();
  EXPECT_TRUE(big_closed);
  EXPECT_GT(big.size() + 1, BIG);
  EXPECT_EQ(answer_length(sending2, 1), BIG);
}

// An answer that a client takes slowly but steadily moves: its write progresses within every stall
// time, and its connection keeps its place however long the answer takes. The reader takes 4 KiB every
// 5 ms or so, far within the stall time, and the answer lasts many stall times. The newcomers follow the
// answer's observed progress: each arrives once the reader has taken more than a TLS record and what the
// client's buffers hold, so that the server's write has just progressed. A loaded machine that holds up
// the server or the reader, or the start of a large write over TLS, then delays the newcomer too instead
// of making the answer stand still before it; and they keep arriving for several stall times.
TEST_P(FullListenerOfOwnWork, KeepsAnAnswerThatMovesSlowly) {
  constexpr auto stall = 1s;
  Scene scene(GetParam(), 3, stall);
  auto& server = scene.server;
  Peer slow(server.port(), "127.0.0.3", scene.client_tls(), 4096);
  slow.handshake();
  slow.send("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  scene.work.wait_for_holding(2);
  wait_for_connections(server, 3);
  std::atomic<bool> reading{true};
  std::atomic<bool> ended{false};
  std::atomic<std::size_t> taken{0};
  std::thread reader([&] {
    std::array<char, 4096> chunk{};
    while (reading && slow.read_exact(asio::buffer(chunk))) {
      taken += chunk.size();
      std::this_thread::sleep_for(5ms);
    }
    ended = true;
  });
  // Whether the reader takes another 32 KiB of the answer before the answer ends (a deadline only
  // catches a hang).
  auto moves = [&] {
    const std::size_t target = taken + 32 * 1024;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (taken < target && !ended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return taken >= target;
  };

  // Newcomers throughout several stall times of slow reading: each is closed at once.
  EXPECT_TRUE(moves()) << "the answer did not begin";
  const auto begun = std::chrono::steady_clock::now();
  int newcomers = 0;
  while (!::testing::Test::HasFailure() && std::chrono::steady_clock::now() - begun < 3 * stall) {
    std::this_thread::sleep_for(stall / 4);
    EXPECT_TRUE(moves()) << "the slow answer stopped before newcomer " << newcomers;
    EXPECT_EQ(server.shutdown().waiting_connection_count(), 0u) << newcomers;
    RawClient late(server.port(), 15s, "127.0.0.5");
    auto [text, closed] = late.read_all();
    EXPECT_TRUE(closed) << newcomers;
    EXPECT_TRUE(text.empty()) << newcomers;
    ++newcomers;
  }
  EXPECT_TRUE(moves()) << "the slow answer stopped";
  reading = false;
  reader.join();
  scene.release_held();
}

// Every place holds the manager's own work. A newcomer from an address whose credentials the manager has
// seen takes one of the reserved places; one from any other address is closed at once, even while a reserved
// place holds a connection that waits on its client, which gives way only to another proven newcomer; and
// a proven newcomer is closed too once the reserve holds nothing but work.
TEST_P(FullListenerOfOwnWork, KeepsItsReservedPlacesForProvenAddresses) {
  auto proven = std::make_shared<ProvenAddresses>();
  proven->note("127.0.0.7");
  Scene scene(GetParam(), 2, 30s, proven, 2);
  auto& server = scene.server;
  auto* client_tls = scene.client_tls();
  scene.work.wait_for_holding(2);
  wait_for_connections(server, 2);

  auto refused = [&](const char* source) {
    RawClient late(server.port(), 15s, source);
    auto [text, closed] = late.read_all();
    return closed && text.empty();
  };
  auto holding_peer = [&](int holders) {
    auto peer = std::make_unique<Peer>(server.port(), "127.0.0.7", client_tls);
    peer->handshake();
    peer->send("GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    scene.work.wait_for_holding(holders);
    return peer;
  };
  EXPECT_TRUE(refused("127.0.0.5"));

  // A proven newcomer that has not spoken yet (over TLS, no handshake) stands in a reserved place.
  Peer silent(server.port(), "127.0.0.7", client_tls);
  wait_for_connections(server, 3);
  EXPECT_EQ(server.shutdown().waiting_connection_count(), 1u);
  EXPECT_TRUE(refused("127.0.0.5")) << "a newcomer from an unproven address took a reserved place";
  auto first = holding_peer(3);
  wait_for_connections(server, 4);

  // The reserve is full: the next proven newcomer takes the place of the silent one.
  auto second = holding_peer(4);
  EXPECT_TRUE(closes_within(silent.socket(), 15s));
  wait_for_connections(server, 4);
  EXPECT_TRUE(refused("127.0.0.7")) << "the reserve took more than its size";
  EXPECT_TRUE(refused("127.0.0.5"));
  EXPECT_EQ(server.shutdown().connection_count(), 4u);

  scene.release_held();
  for (auto* peer : {first.get(), second.get()})
    EXPECT_NE(peer->read_all().first.find("held"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, FullListenerOfOwnWork, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// The receive queue of the first IPv4 TCP socket that the kernel lists with the local `port` and, when they
// are given, the peer's `remote_port` and the `state` (0x0A: listening, where the queue counts the
// connections waiting to be accepted); nullopt when the kernel lists no such socket.
std::optional<std::size_t> kernel_receive_queue(std::uint16_t port, std::optional<std::uint16_t> remote_port,
                                                std::optional<unsigned> state) {
  char local_suffix[8];
  char remote_suffix[8];
  std::snprintf(local_suffix, sizeof local_suffix, ":%04X", static_cast<unsigned>(port));
  std::snprintf(remote_suffix, sizeof remote_suffix, ":%04X", static_cast<unsigned>(remote_port.value_or(0)));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char local[32];
  char remote[32];
  while (std::getline(table, line)) {
    unsigned slot = 0;
    unsigned listed_state = 0;
    unsigned long tx = 0;
    unsigned long rx = 0;
    if (std::sscanf(line.c_str(), " %u: %31s %31s %x %lx:%lx", &slot, local, remote, &listed_state, &tx,
                    &rx) != 6) {
      continue;
    }
    if (!std::string_view(local).ends_with(local_suffix)) continue;
    if (remote_port && !std::string_view(remote).ends_with(remote_suffix)) continue;
    if (state && listed_state != *state) continue;
    return rx;
  }
  return std::nullopt;
}

// The connections waiting in the accept queue of the listener on 127.0.0.1:`port`, as the kernel lists it.
std::size_t accept_queue(std::uint16_t port) {
  return kernel_receive_queue(port, std::nullopt, 0x0A).value_or(0);
}

// Returns once the kernel holds a connection for the listener to accept, so that whatever a test sends
// afterwards reaches the server after the listener was told of it.
void wait_until_queued(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;  // only a hang catch
  while (accept_queue(port) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_GT(accept_queue(port), 0u);
}

// Runs `between` while the server's only thread is held, so that everything it does to the sockets reaches
// the server at once, in the order it was done, when the thread is let go.
void with_server_held(Runtime& rt, const std::function<void()>& between) {
  std::promise<void> held;
  std::promise<void> let_go;
  asio::post(rt.io(), [&held, go = let_go.get_future()] {
    held.set_value();
    go.wait();
  });
  held.get_future().wait();
  between();
  let_go.set_value();
}

// Where the connection that the listener will choose stands when the newcomer arrives, and what it sends
// next: a held request (HTTP/1.1 on a kept-alive connection, or the rest of a head; HTTP/2 a new stream, or
// the rest of a header block).
enum class Chosen { http1_idle, http1_waiting, http2_idle, http2_waiting };
struct ChoiceCase {
  std::string name;
  Chosen chosen;
  bool newcomer_first;  // the newcomer arrives before the chosen connection's request, or after it
  bool tls;
};

class ChosenConnection : public ::testing::TestWithParam<ChoiceCase> {};

// The newcomer arrives and the connection that the listener chooses sends its next request while the
// server's one thread is held, so that both reach the server at once, in that order, and the request
// comes after the choice. The choice is final: that request never reaches a handler, the connection
// closes (HTTP/2: with a GOAWAY naming the stream before it) and the newcomer is served. A request that a
// handler took before the newcomer arrived keeps its connection, and the newcomer is closed without an
// answer.
TEST_P(ChosenConnection, TakesOnNoRequestAfterTheChoice) {
  const ChoiceCase& row = GetParam();
  Transport transport(row.tls);
  Runtime rt(1);
  Work work;
  TestServer server(rt, work.handler(), scene_options(1, 30s), transport.server);
  auto* client_tls = transport.client_context();
  const bool http2 = row.chosen == Chosen::http2_idle || row.chosen == Chosen::http2_waiting;

  std::unique_ptr<Peer> http1;
  std::unique_ptr<H2Raw> h2;
  std::string rest;  // what the chosen connection sends once the newcomer is there (or before it)
  std::uint32_t last_before = 0;  // HTTP/2: the last stream taken before the choice
  std::uint32_t held_stream = 1;  // HTTP/2: the stream of the held request
  switch (row.chosen) {
    case Chosen::http1_idle: {
      http1 = std::make_unique<Peer>(server.port(), "127.0.0.3", client_tls);
      http1->handshake();
      http1->send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
      const std::string answer = read_until(*http1, "/first body=");
      ASSERT_TRUE(answer.ends_with("/first body=")) << answer;
      wait_for_idle(server, 1);
      rest = "GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
      break;
    }
    case Chosen::http1_waiting: {
      // A new connection stands waiting from its accept on, before its first bytes are read: the head is
      // begun on a kept-alive connection, whose standing turns from idle to waiting only once the server
      // has read the head's first bytes.
      http1 = std::make_unique<Peer>(server.port(), "127.0.0.3", client_tls);
      http1->handshake();
      http1->send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
      const std::string answer = read_until(*http1, "/first body=");
      ASSERT_TRUE(answer.ends_with("/first body=")) << answer;
      wait_for_idle(server, 1);
      http1->send("GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n");
      wait_for_waiting(server, 1);
      rest = "\r\n";
      break;
    }
    case Chosen::http2_idle:
      h2 = std::make_unique<H2Raw>(server.port(), std::string{}, "127.0.0.3", client_tls);
      ASSERT_EQ(h2->get(1, "/first").status, 200u);
      // The server has read the client's window updates for the answer: nothing of the connection is left
      // to read once the server's thread is held but the held request.
      sync(*h2);
      wait_for_idle(server, 1);
      rest = frame(HEADERS, END_HEADERS | END_STREAM, 3, request_block("GET", "/hold"));
      last_before = 1;
      held_stream = 3;
      break;
    case Chosen::http2_waiting: {
      h2 = std::make_unique<H2Raw>(server.port(), std::string{}, "127.0.0.3", client_tls);
      sync(*h2);
      wait_for_idle(server, 1);
      const std::string block = request_block("GET", "/hold");
      const std::size_t half = block.size() / 2;
      h2->send(frame(HEADERS, END_STREAM, 1, block.substr(0, half)));
      wait_for_waiting(server, 1);
      rest = frame(CONTINUATION, END_HEADERS, 1, block.substr(half));
      break;
    }
  }

  auto request = [&] {
    if (http2) {
      h2->send(rest);
    } else {
      http1->send(rest);
    }
  };
  std::unique_ptr<Peer> newcomer;
  if (row.newcomer_first) {
    with_server_held(rt, [&] {
      newcomer = std::make_unique<Peer>(server.port(), "127.0.0.5", client_tls);
      wait_until_queued(server.port());
      request();
      std::this_thread::sleep_for(20ms);
    });
  } else {
    request();
    work.wait_for_holding(1);
  }

  if (row.newcomer_first) {
    newcomer->handshake();
    newcomer->send("GET /new HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(newcomer->read_all().first.find("/new body="), std::string::npos) << "the newcomer was not served";
    if (http2) {
      std::optional<std::uint32_t> last;
      while (auto f = h2->next()) {
        EXPECT_FALSE(f->type == HEADERS && f->stream > last_before) << "stream " << f->stream << " was answered";
        if (f->type == GOAWAY && f->payload.size() >= 8) {
          auto* p = reinterpret_cast<const unsigned char*>(f->payload.data());
          last = ((p[0] & 0x7fu) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        }
      }
      EXPECT_EQ(last, last_before) << "the GOAWAY must name the last stream taken before the choice";
    } else {
      auto [text, closed] = http1->read_all();
      EXPECT_TRUE(closed);
      EXPECT_TRUE(text.empty()) << text;
    }
    EXPECT_EQ(work.holding.load(), 0) << "a request sent after the choice reached a handler";
  } else {
    // The connection's request reached its handler first: the connection stays, and the newcomer is closed
    // before any TLS handshake could begin.
    RawClient late(server.port(), 15s, "127.0.0.5");
    auto [text, closed] = late.read_all();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(text.empty()) << text;
    EXPECT_EQ(server.shutdown().connection_count(), 1u);
    work.release = true;
    if (http2) {
      EXPECT_EQ(h2->answer(held_stream).body, "held");
    } else {
      EXPECT_NE(http1->read_all().first.find("held"), std::string::npos);
    }
  }
}

std::vector<ChoiceCase> choice_cases() {
  std::vector<ChoiceCase> rows;
  const std::array<std::pair<const char*, Chosen>, 4> kinds{{{"Http1Idle", Chosen::http1_idle},
                                                             {"Http1Waiting", Chosen::http1_waiting},
                                                             {"Http2Idle", Chosen::http2_idle},
                                                             {"Http2Waiting", Chosen::http2_waiting}}};
  for (bool tls : {false, true}) {
    for (bool newcomer_first : {true, false}) {
      for (const auto& [name, kind] : kinds) {
        rows.push_back({std::string(name) + (newcomer_first ? "GivesWay" : "Stays") + (tls ? "Tls" : "Plain"), kind,
                        newcomer_first, tls});
      }
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, ChosenConnection, ::testing::ValuesIn(choice_cases()),
                         [](const auto& info) { return info.param.name; });

// What the two connections of an address at its cap are doing, oldest first, and which of them gives way
// to a third from the same address (none: the newcomer is closed).
enum class Neighbour { idle, waiting, at_work, moving };
struct NeighbourCase {
  const char* name;
  std::array<Neighbour, 2> open;
  std::optional<int> gives_way;
};

class AddressAtItsCap : public ::testing::TestWithParam<NeighbourCase> {};

// Clients behind one address share its cap. A newcomer from an address at its cap takes the place of a
// connection of that address that idles (the one idle the longest first) or waits on its client; the
// manager's own work there (a handler at work, an answer that moves) never gives way, and then the
// newcomer is closed. Either way the address holds no more than its cap, and other addresses are untouched.
TEST_P(AddressAtItsCap, GivesAPlaceOfItsOwnToANewcomer) {
  const NeighbourCase& row = GetParam();
  Runtime rt;
  Work work;
  ServerOptions options = scene_options(16, 30s);
  options.max_connections_per_address = 2;
  TestServer server(rt, work.handler(), options);
  const std::string shared = "127.0.0.9";
  Peer elsewhere(server.port(), "127.0.0.4");
  elsewhere.send("GET /elsewhere HTTP/1.1\r\nHost: h\r\n");  // waits on its client, from another address
  wait_for_connections(server, 1);

  std::vector<std::unique_ptr<Peer>> open;
  int holders = 0;
  std::size_t idle = 0;
  for (Neighbour kind : row.open) {
    auto& peer = open.emplace_back(std::make_unique<Peer>(
        server.port(), shared, nullptr, kind == Neighbour::moving ? SMALL_RECEIVE_BUFFER : 0));
    switch (kind) {
      case Neighbour::idle: {
        peer->send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
        const std::string answer = read_until(*peer, "/first body=");
        ASSERT_TRUE(answer.ends_with("/first body=")) << answer;
        wait_for_idle(server, ++idle);
        break;
      }
      case Neighbour::waiting:
        peer->send("GET /partial HTTP/1.1\r\nHost: h\r\n");
        break;
      case Neighbour::at_work:
        peer->send("GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        work.wait_for_holding(++holders);
        break;
      case Neighbour::moving: {
        peer->send("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        char first = 0;
        ASSERT_TRUE(peer->read_exact(asio::buffer(&first, 1)));
        break;
      }
    }
    wait_for_connections(server, open.size() + 1);
    std::this_thread::sleep_for(5ms);  // the second is the younger in every standing
  }

  Peer newcomer(server.port(), shared);
  newcomer.send("GET /new HTTP/1.1\r\nHost: h\r\n\r\n");
  if (row.gives_way) {
    const std::string answer = read_until(newcomer, "/new body=");
    EXPECT_TRUE(answer.ends_with("/new body=")) << answer;
    EXPECT_TRUE(closes_within(open[*row.gives_way]->socket(), 15s)) << "the connection did not give way";
    EXPECT_FALSE(closes_within(open[1 - *row.gives_way]->socket(), 100ms)) << "the other connection went";
  } else {
    auto [text, closed] = newcomer.read_all();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(text.empty()) << text;
  }
  wait_for_connections(server, 3);
  EXPECT_FALSE(closes_within(elsewhere.socket(), 50ms)) << "a connection of another address went";
  work.release = true;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AddressAtItsCap,
    ::testing::Values(NeighbourCase{"IdleLongestFirst", {Neighbour::idle, Neighbour::idle}, 0},
                      NeighbourCase{"WaitingLongestFirst", {Neighbour::waiting, Neighbour::waiting}, 0},
                      NeighbourCase{"IdleBeforeWaiting", {Neighbour::waiting, Neighbour::idle}, 1},
                      NeighbourCase{"WaitingBesideWork", {Neighbour::at_work, Neighbour::waiting}, 1},
                      NeighbourCase{"AllAtWork", {Neighbour::at_work, Neighbour::at_work}, std::nullopt},
                      NeighbourCase{"WorkAndAnAnswerThatMoves", {Neighbour::at_work, Neighbour::moving},
                                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class LeavingHttp2Connection : public ::testing::TestWithParam<bool> {};

// An idle HTTP/2 connection that gives way is told with a GOAWAY and then finishes as a graceful end
// finishes it; a client that neither closes nor answers would keep it for the 2 s of lingering (and over
// TLS, the close notification's time besides): it is cut once the leaving grace has passed.
TEST_P(LeavingHttp2Connection, IsCutWhenItOutstaysItsGrace) {
  Transport transport(GetParam());
  Runtime rt;
  Work work;
  ServerOptions options = scene_options(1, 30s);
  options.leaving_grace = 100ms;
  TestServer server(rt, work.handler(), options, transport.server);
  H2Raw stays(server.port(), std::string{}, "127.0.0.3", transport.client_context());
  sync(stays);
  wait_for_idle(server, 1);

  const auto asked = std::chrono::steady_clock::now();
  {
    Peer newcomer(server.port(), "127.0.0.5", transport.client_context());
    newcomer.handshake();
    newcomer.send("GET /new HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(newcomer.read_all().first.find("/new body="), std::string::npos);
  }
  EXPECT_EQ(stays.goaway_then_close(), 0u);  // NO_ERROR, then the end of what the server sends
  // The client stays; the server lets go of the connection all the same (the newcomer has closed).
  while (server.shutdown().connection_count() > 0 && std::chrono::steady_clock::now() - asked < 10s) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms) << "the connection outstayed its grace";
}

// While every leaving place holds a connection that finishes, the next HTTP/2 connection to give way is
// closed at once, without a GOAWAY: a crowd that makes room many times a second never holds more sockets.
TEST_P(LeavingHttp2Connection, IsClosedAtOnceWhileTheLeavingPlacesAreTaken) {
  Transport transport(GetParam());
  Runtime rt;
  Work work;
  ServerOptions options = scene_options(2, 30s);
  options.leaving_places = 1;
  options.leaving_grace = 30s;
  TestServer server(rt, work.handler(), options, transport.server);
  auto* client_tls = transport.client_context();
  // The server stands a connection idle a moment after its client has read the last frame: the first
  // must stand so before the second opens, to be the one idle the longest.
  H2Raw first(server.port(), std::string{}, "127.0.0.3", client_tls);
  sync(first);
  wait_for_idle(server, 1);
  H2Raw second(server.port(), std::string{}, "127.0.0.3", client_tls);
  sync(second);
  wait_for_idle(server, 2);

  // The first to give way, idle the longest, takes the leaving place while it finishes (2 s of lingering).
  Peer holding(server.port(), "127.0.0.5", client_tls);
  holding.handshake();
  holding.send("GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  work.wait_for_holding(1);
  Peer newcomer(server.port(), "127.0.0.6", client_tls);
  newcomer.handshake();
  newcomer.send("GET /new HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(newcomer.read_all().first.find("/new body="), std::string::npos);

  EXPECT_EQ(first.goaway_then_close(), 0u);
  EXPECT_EQ(second.goaway_then_close(), std::nullopt);
  EXPECT_TRUE(second.ended());
  work.release = true;
  EXPECT_NE(holding.read_all().first.find("held"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, LeavingHttp2Connection, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// ---------------------------------------------------------------------------------------------------------
// The choice is final for request bodies too

// The connections that the server holds at this moment, as its listener sees them.
std::vector<std::shared_ptr<Connection>> connections_of(TestServer& server) {
  auto& state = *server.shutdown().state();
  std::lock_guard lock(state.mutex);
  return {state.connections.begin(), state.connections.end()};
}

// The one connection that the server holds from `ip`.
std::shared_ptr<Connection> connection_from(TestServer& server, const std::string& ip) {
  std::shared_ptr<Connection> found;
  for (auto& c : connections_of(server)) {
    if (c->peer_ip() == ip) {
      EXPECT_EQ(found, nullptr) << "more than one connection from " << ip;
      found = c;
    }
  }
  EXPECT_NE(found, nullptr) << "no connection from " << ip;
  return found;
}

// Marks the connection chosen to make room as the listener does, under the state's mutex, and tells it
// nothing: no give_way runs on its strand, so what the connection does after the choice shows alone.
bool choose_without_giving_way(TestServer& server, Connection& c) {
  auto& state = *server.shutdown().state();
  std::lock_guard lock(state.mutex);
  return c.choose(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Holds a connection's strand on one of the server's threads until let go: what reaches the connection
// meanwhile (its reads' completions, the listener's give_way) runs afterwards, in the order it came.
class StrandHold {
 public:
  explicit StrandHold(Connection& c) : StrandHold(c.executor()) {}
  explicit StrandHold(const asio::any_io_executor& strand) {
    auto held = held_.get_future();
    asio::post(strand, [this, go = go_.get_future()] {
      held_.set_value();
      go.wait();
    });
    if (held.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the strand was not free within 30 s";
    }
  }
  ~StrandHold() { let_go(); }
  StrandHold(const StrandHold&) = delete;
  StrandHold& operator=(const StrandHold&) = delete;
  void let_go() {
    if (!let_go_) go_.set_value();
    let_go_ = true;
  }

 private:
  std::promise<void> held_;
  std::promise<void> go_;
  bool let_go_ = false;
};

// The bytes that the server has not yet read from its socket of the connection from the client's local
// `client_port`, as the kernel lists them (nullopt when the kernel lists no such connection).
std::optional<std::size_t> unread_by_server(std::uint16_t server_port, std::uint16_t client_port) {
  return kernel_receive_queue(server_port, client_port, std::nullopt);
}

// Returns once the server has read from its socket everything that the client sent on `client`: with the
// connection's strand held, the read's completion then waits on that strand. The server's kernel has taken
// all the client's bytes once it has acknowledged them (the client's send queue is empty: on one CPU the
// loopback may deliver them after the client's send has returned), and the server has read them once its
// socket's receive queue is empty after that.
void wait_until_read_by_server(std::uint16_t server_port, tcp::socket& client) {
  const std::uint16_t client_port = client.local_endpoint().port();
  auto unacknowledged = [&] {
    int queued = 0;
    return ::ioctl(client.native_handle(), TIOCOUTQ, &queued) == 0 ? queued : 1;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;  // only a hang catch
  while (std::chrono::steady_clock::now() < deadline &&
         (unacknowledged() != 0 || unread_by_server(server_port, client_port).value_or(1) != 0)) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(unacknowledged(), 0) << "the server's kernel did not take what the client sent";
  ASSERT_EQ(unread_by_server(server_port, client_port), 0u) << "the server did not read what the client sent";
}

// Returns once the listener has chosen the connection to make room (a deadline only catches a hang).
void wait_until_chosen(TestServer& server, Connection& c) {
  auto& state = *server.shutdown().state();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(state.mutex);
      if (c.evicting) return;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "the listener did not choose the connection";
}

// A request whose body is under way on a connection of the server, HTTP/1.1 or HTTP/2: its handler waits
// in read_body for the rest, and the connection waits on its client. Over HTTP/2 a first stream was
// answered before (the last one taken). The body is "<tag>yyyyy" with a 5-byte tag.
struct BodyUnderWay {
  BodyUnderWay(TestServer& server, Work& work, bool http2, asio::ssl::context* tls, const std::string& tag,
               const std::string& query = "", bool close = true, bool expect_continue = false)
      : http2(http2) {
    const int before = work.reading;
    const std::string path = "/act" + (query.empty() ? "" : "?" + query);
    if (http2) {
      h2 = std::make_unique<H2Raw>(server.port(), std::string{}, "127.0.0.3", tls);
      EXPECT_EQ(h2->get(1, "/first").status, 200u);
      const std::string head = literal(":method", "POST") + literal(":scheme", "http") +
                               literal(":path", path) + literal(":authority", "h") +
                               literal("content-length", "10");
      h2->send(frame(HEADERS, END_HEADERS, 3, head) + frame(DATA, 0, 3, tag));
    } else {
      http1 = std::make_unique<Peer>(server.port(), "127.0.0.3", tls);
      http1->handshake();
      const std::string head = "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n" +
                               (close ? "Connection: close\r\n" : "") +
                               (expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n";
      if (expect_continue) {
        // The body follows the interim answer, which the server writes as the handler reads the body.
        http1->send(head);
        std::string go(25, '\0');
        EXPECT_TRUE(http1->read_exact(asio::buffer(go)));
        EXPECT_EQ(go, "HTTP/1.1 100 Continue\r\n\r\n");
        http1->send(tag);
      } else {
        http1->send(head + tag);
      }
    }
    const int expected = before + (http2 ? 2 : 1);
    const auto deadline = std::chrono::steady_clock::now() + 30s;  // only a hang catch
    while (work.reading < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(work.reading.load(), expected) << "the handler did not begin";
  }
  // Sends the rest of the body.
  void finish_body() {
    if (http2) {
      h2->send(frame(DATA, END_STREAM, 3, "yyyyy"));
    } else {
      http1->send("yyyyy");
    }
  }
  tcp::socket& socket() { return http2 ? h2->socket() : http1->socket(); }

  bool http2;
  std::unique_ptr<Peer> http1;
  std::unique_ptr<H2Raw> h2;
};

// What the client of a connection that the listener chose to make room read: HTTP/1.1 the end of the
// connection without an answer; HTTP/2 no answer on stream 3, and a GOAWAY whose last stream is 1.
void expect_let_go_unanswered(BodyUnderWay& chosen) {
  if (chosen.http2) {
    std::optional<std::uint32_t> last;
    while (auto f = chosen.h2->next()) {
      EXPECT_FALSE(f->type == HEADERS && f->stream == 3)
          << "the stream whose body ended after the choice was answered";
      if (f->type == GOAWAY && f->payload.size() >= 8) {
        auto* p = reinterpret_cast<const unsigned char*>(f->payload.data());
        last = ((p[0] & 0x7fu) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
      }
    }
    EXPECT_TRUE(chosen.h2->ended()) << "the chosen HTTP/2 connection is still open";
    EXPECT_EQ(last, 1u) << "the GOAWAY must name the stream before the one whose body ended after the choice";
  } else {
    auto [text, closed] = chosen.http1->read_all();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(text.empty()) << text;
  }
}

struct BodyCase {
  std::string name;
  bool http2;
  bool body_first;  // the body ends before the newcomer arrives, or after the listener's choice
  bool tls;
};

void PrintTo(const BodyCase& row, std::ostream* out) { *out << row.name; }

class BodyAndChoice : public ::testing::TestWithParam<BodyCase> {};

// A connection waits on its client for the rest of a request body when a newcomer needs its place. With the
// connection's strand held, the newcomer arrives, the listener chooses the connection, and the body's end
// reaches the connection before its give_way: the body is not handed to the handler, which never acts; the
// connection closes without an answer (HTTP/2: the GOAWAY names the stream before), so that its client may
// send the request again, and the newcomer is served. A body that ended first was acted on before the
// newcomer came: the connection was never chosen, its request is answered and it stays; the newcomer is
// closed without an answer.
TEST_P(BodyAndChoice, ABodyThatEndsAfterTheChoiceIsNeverActedOn) {
  const BodyCase& row = GetParam();
  Transport transport(row.tls);
  Runtime rt(2);  // one thread for the held strand, one for everything else
  Work work;
  TestServer server(rt, work.handler(), scene_options(1, 30s), transport.server);
  auto* client_tls = transport.client_context();
  BodyUnderWay chosen(server, work, row.http2, client_tls, "xxxxx", row.body_first ? "hold" : "", false);
  wait_for_connections(server, 1);
  wait_for_waiting(server, 1);
  auto victim = connection_from(server, "127.0.0.3");
  ASSERT_NE(victim, nullptr);

  if (row.body_first) {
    chosen.finish_body();
    work.wait_for_holding(1);
    EXPECT_TRUE(work.acted_with("xxxxxyyyyy"));
    // Closed before any TLS handshake could begin.
    RawClient newcomer(server.port(), 15s, "127.0.0.5");
    auto [text, closed] = newcomer.read_all();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(text.empty()) << text;
    work.release = true;
    // Answered, and the connection stays for the next request.
    if (row.http2) {
      EXPECT_EQ(chosen.h2->answer(3).body, "/act body=xxxxxyyyyy");
      EXPECT_EQ(chosen.h2->get(5, "/again").status, 200u);
    } else {
      EXPECT_NE(chosen.http1->read_response().find("/act body=xxxxxyyyyy"), std::string::npos);
      chosen.http1->send("GET /again HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      EXPECT_NE(chosen.http1->read_all().first.find("/again body="), std::string::npos);
    }
    return;
  }

  std::unique_ptr<Peer> newcomer;
  {
    StrandHold hold(*victim);
    chosen.finish_body();
    wait_until_read_by_server(server.port(), chosen.socket());
    newcomer = std::make_unique<Peer>(server.port(), "127.0.0.5", client_tls);
    wait_until_chosen(server, *victim);
  }
  victim.reset();
  newcomer->handshake();
  newcomer->send("GET /new HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(newcomer->read_all().first.find("/new body="), std::string::npos)
      << "the newcomer was not served";
  expect_let_go_unanswered(chosen);
  EXPECT_FALSE(work.acted_with("xxxxxyyyyy")) << "a body that ended after the choice was acted on";
}

std::vector<BodyCase> body_cases() {
  std::vector<BodyCase> rows;
  for (bool tls : {false, true}) {
    for (bool http2 : {false, true}) {
      for (bool body_first : {false, true}) {
        rows.push_back({std::string(http2 ? "Http2" : "Http1") +
                            (body_first ? "BodyFirstStays" : "ChosenFirstGivesWay") + (tls ? "Tls" : "Plain"),
                        http2, body_first, tls});
      }
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, BodyAndChoice, ::testing::ValuesIn(body_cases()),
                         [](const auto& info) { return info.param.name; });

struct VerdictCase {
  std::string name;
  bool http2;
  bool body;  // the end of a body under way, or a new request
  bool tls;
  bool expect_continue = false;  // HTTP/1.1: the body follows a 100 Continue
};

void PrintTo(const VerdictCase& row, std::ostream* out) { *out << row.name; }

class VerdictWithoutGivingWay : public ::testing::TestWithParam<VerdictCase> {};

// The verdict alone, with no give_way to follow it: once the connection is chosen, neither a new request
// nor the end of a body under way (after a 100 Continue too) reaches a handler's action. HTTP/1.1 closes
// without an answer; HTTP/2 refuses the stream (REFUSED_STREAM) and answers nothing on it.
TEST_P(VerdictWithoutGivingWay, TakesOnNothingOnceChosen) {
  const VerdictCase& row = GetParam();
  Transport transport(row.tls);
  Runtime rt;
  Work work;
  TestServer server(rt, work.handler(), scene_options(4, 30s), transport.server);
  auto* client_tls = transport.client_context();
  std::unique_ptr<BodyUnderWay> under_way;
  std::unique_ptr<Peer> http1;
  std::unique_ptr<H2Raw> h2;
  if (row.body) {
    under_way = std::make_unique<BodyUnderWay>(server, work, row.http2, client_tls, "xxxxx", "", true,
                                               row.expect_continue);
  } else if (row.http2) {
    h2 = std::make_unique<H2Raw>(server.port(), std::string{}, "127.0.0.3", client_tls);
    ASSERT_EQ(h2->get(1, "/first").status, 200u);
    sync(*h2);
  } else {
    http1 = std::make_unique<Peer>(server.port(), "127.0.0.3", client_tls);
    http1->handshake();
    http1->send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string answer = read_until(*http1, "/first body=");
    ASSERT_TRUE(answer.ends_with("/first body=")) << answer;
  }
  if (row.body) {
    wait_for_waiting(server, 1);
  } else {
    wait_for_idle(server, 1);
  }
  const int reading = work.reading;
  const int acted = work.acted;
  {
    auto victim = connection_from(server, "127.0.0.3");
    ASSERT_NE(victim, nullptr);
    ASSERT_TRUE(choose_without_giving_way(server, *victim));
  }

  if (row.body) {
    under_way->finish_body();
  } else if (row.http2) {
    h2->send(frame(HEADERS, END_HEADERS | END_STREAM, 3, request_block("POST", "/act")));
  } else {
    http1->send("POST /act HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  }
  if (row.http2) {
    H2Raw& client = row.body ? *under_way->h2 : *h2;
    const H2Raw::Answer refused = client.answer(3);
    EXPECT_EQ(refused.status, 0u) << refused.body;
    EXPECT_EQ(refused.reset, std::optional<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  } else {
    Peer& client = row.body ? *under_way->http1 : *http1;
    auto [text, closed] = client.read_all();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(text.empty()) << text;
  }
  EXPECT_EQ(work.acted.load(), acted) << "a request or body after the choice was acted on";
  if (!row.body) {
    EXPECT_EQ(work.reading.load(), reading) << "a request after the choice reached a handler";
  }
}

std::vector<VerdictCase> verdict_cases() {
  std::vector<VerdictCase> rows;
  for (bool tls : {false, true}) {
    for (bool http2 : {false, true}) {
      for (bool body : {false, true}) {
        rows.push_back({std::string(http2 ? "Http2" : "Http1") + (body ? "BodyEnd" : "NewRequest") +
                            (tls ? "Tls" : "Plain"),
                        http2, body, tls});
      }
    }
    rows.push_back(
        {std::string("Http1BodyEndAfterContinue") + (tls ? "Tls" : "Plain"), false, true, tls, true});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, VerdictWithoutGivingWay, ::testing::ValuesIn(verdict_cases()),
                         [](const auto& info) { return info.param.name; });

class BodyAndNewcomerRace : public ::testing::TestWithParam<bool> {};

// The natural race, four server threads: a newcomer needs the place of a connection whose request body is
// under way, and the body's end comes at the same moment. Whichever comes first, a handler that acted on a
// body has its answer reach the client: the body ended first and the connection stayed, or the choice came
// first and the body never reached the action.
TEST_P(BodyAndNewcomerRace, NoBodyIsActedOnWithoutItsAnswer) {
  const bool http2 = GetParam();
  Runtime rt(4);
  Work work;
  TestServer server(rt, work.handler(), scene_options(1, 30s));
  constexpr int ROUNDS = 100;
  const auto begun = std::chrono::steady_clock::now();
  int acted_unanswered = 0;
  int answered = 0;
  int served = 0;
  for (int round = 0; round < ROUNDS && !HasFatalFailure(); ++round) {
    if (std::chrono::steady_clock::now() - begun > 120s) {
      ADD_FAILURE() << "the rounds took over 120 s; stopped at round " << round;
      break;
    }
    char tag[8];
    std::snprintf(tag, sizeof tag, "r%03dx", round);
    const std::string body = std::string(tag) + "yyyyy";
    {
      BodyUnderWay chosen(server, work, http2, nullptr, tag);
      wait_for_waiting(server, 1);
      Peer newcomer(server.port(), "127.0.0.5");
      chosen.finish_body();
      bool got_answer = false;
      if (http2) {
        const H2Raw::Answer a = chosen.h2->answer(3);
        got_answer = a.status == 200 && a.body == "/act body=" + body;
      } else {
        got_answer = chosen.http1->read_all().first.find("/act body=" + body) != std::string::npos;
      }
      newcomer.send("GET /new HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      const bool newcomer_served = newcomer.read_all().first.find("/new body=") != std::string::npos;
      const bool acted = work.acted_with(body);
      if (acted && !got_answer) ++acted_unanswered;
      answered += got_answer ? 1 : 0;
      served += newcomer_served ? 1 : 0;
      EXPECT_TRUE(got_answer || newcomer_served) << "round " << round << ": neither was served";
    }
    wait_for_connections(server, 0);
  }
  EXPECT_EQ(acted_unanswered, 0) << "acted on without an answer; answered " << answered
                                 << ", newcomers served " << served << " of " << ROUNDS;
}

INSTANTIATE_TEST_SUITE_P(Http1AndHttp2, BodyAndNewcomerRace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

// ---------------------------------------------------------------------------------------------------------
// The listener's counts of the connections that leave

// Every HTTP/2 connection that gives way politely returns its leaving place once it has closed: with one
// leaving place, each of several connections in turn is told with a GOAWAY, not closed at once.
TEST(ListenerCounts, ALeavingPlaceComesBackOnceItsConnectionHasClosed) {
  Runtime rt;
  Work work;
  ServerOptions options = scene_options(1, 30s);
  options.leaving_places = 1;
  options.leaving_grace = 30s;
  TestServer server(rt, work.handler(), options);
  auto current = std::make_unique<H2Raw>(server.port(), std::string{}, "127.0.0.3");
  sync(*current);
  wait_for_idle(server, 1);
  for (int turn = 0; turn < 3; ++turn) {
    // The newcomer takes the place of the idle connection, which leaves with a GOAWAY.
    auto next = std::make_unique<H2Raw>(server.port(), std::string{}, "127.0.0.3");
    EXPECT_EQ(current->goaway_then_close(), std::optional<std::uint32_t>(0u))
        << "turn " << turn << ": the connection that gave way got no GOAWAY (no leaving place)";
    current = std::move(next);
    sync(*current);
    wait_for_connections(server, 1);
    wait_for_idle(server, 1);
  }
}

// A connection that gives way and still finishes (an HTTP/2 connection after its GOAWAY) no longer counts
// against its address's cap: a newcomer from that address takes a free place of the listener.
TEST(ListenerCounts, AConnectionThatGivesWayNoLongerCountsAgainstItsAddress) {
  Runtime rt(2);  // one thread for the held strand, one for everything else
  Work work;
  ServerOptions options = scene_options(2, 30s);
  options.max_connections_per_address = 1;
  options.leaving_grace = 30s;
  TestServer server(rt, work.handler(), options);
  const std::string shared = "127.0.0.9";
  H2Raw leaving(server.port(), std::string{}, shared);
  sync(leaving);
  wait_for_idle(server, 1);
  auto partial = std::make_unique<Peer>(server.port(), "127.0.0.4");
  partial->send("GET /partial HTTP/1.1\r\nHost: h\r\n");
  wait_for_connections(server, 2);

  // The listener is full: a newcomer from elsewhere takes the place of the idle HTTP/2 connection, which is
  // then kept from closing (its strand held) while it still finishes.
  Peer elsewhere(server.port(), "127.0.0.6");
  elsewhere.send("GET /elsewhere HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(elsewhere.read_response().find("/elsewhere body="), std::string::npos);
  auto left = connection_from(server, shared);
  ASSERT_NE(left, nullptr);
  StrandHold hold(*left);
  left.reset();

  // A place of the listener comes free; the address holds no connection in a place.
  partial.reset();
  wait_for_connections(server, 2);
  Peer newcomer(server.port(), shared);
  newcomer.send("GET /same HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(newcomer.read_all().first.find("/same body="), std::string::npos)
      << "the newcomer was refused: the connection that gave way still counted against its address";
}

// ---------------------------------------------------------------------------------------------------------
// The accept loop

// The strand of the server's accept loop.
asio::any_io_executor listener_strand(TestServer& server) {
  auto& state = *server.shutdown().state();
  std::lock_guard lock(state.mutex);
  EXPECT_TRUE(state.strand.has_value()) << "the server is not serving";
  return state.strand ? asio::any_io_executor(*state.strand) : asio::any_io_executor(asio::system_executor());
}

// The connections waiting in the listen queue of the server's listener, as the listener's socket tells it:
// read without a new descriptor, so that it reads true when the process has none left.
std::size_t waiting_to_be_accepted(TestServer& server) {
  auto& state = *server.shutdown().state();
  std::lock_guard lock(state.mutex);
  if (state.listener == nullptr) return 0;
  tcp_info info{};
  socklen_t length = sizeof info;
  EXPECT_EQ(::getsockopt(state.listener->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
  return info.tcpi_unacked;  // a listening socket's accept queue
}

// Returns once the server's threads have taken every I/O event that the kernel held for the server when it
// was called, and run what those events complete: three posts in a row, each made by the one before,
// since the events of one look at the kernel join the queue behind what was already posted.
void wait_for_the_server_to_look(Runtime& rt) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto hop = std::make_shared<std::function<void(int)>>();
  *hop = [&rt, done, weak = std::weak_ptr(hop)](int left) {
    if (left == 0) {
      done->set_value();
      return;
    }
    asio::post(rt.io(), [left, hop = weak.lock()] { (*hop)(left - 1); });
  };
  (*hop)(3);
  ASSERT_EQ(finished.wait_for(30s), std::future_status::ready) << "the server's threads did not come round";
  *hop = nullptr;
}

// The process at its descriptor limit: the soft limit lowered to just above the highest descriptor open and
// every free number below it taken, so that the next descriptor the process asks for (an accepted
// connection too) fails with EMFILE until one closes. The limit and the descriptors come back as they were
// when the object goes.
class OutOfDescriptors {
 public:
  OutOfDescriptors() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(spare, 0);
    taken_.push_back(spare);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    taken_.reserve(static_cast<std::size_t>(highest) + 1);
    for (int i = 0; i <= highest; ++i) {
      const int fd = ::fcntl(spare, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        EXPECT_EQ(errno, EMFILE);
        break;
      }
      taken_.push_back(fd);
    }
  }
  ~OutOfDescriptors() { restore(); }
  OutOfDescriptors(const OutOfDescriptors&) = delete;
  OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;
  void restore() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// Connects `socket` while the server is out of descriptors and its loop's strand is held, and waits until
// the server's accept of it has failed (its failure then waits on the held strand).
void connect_as_the_accept_fails(TestServer& server, Runtime& rt, tcp::socket& socket) {
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;  // only a hang catch
  while (waiting_to_be_accepted(server) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  wait_for_the_server_to_look(rt);
  ASSERT_EQ(waiting_to_be_accepted(server), 1u) << "the client was accepted while out of descriptors";
}

// The answer to a GET /after that closes the connection, sent on `socket` once the listener took it: all
// that comes until the close, or 15 s.
std::string answer_after(tcp::socket& socket) {
  socket.send(asio::buffer(std::string_view("GET /after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")));
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    char buf[4096];
    boost::system::error_code ec;
    const std::size_t n = bounded_read(socket, deadline, ec, [&](boost::system::error_code& e) {
      return socket.read_some(asio::buffer(buf), e);
    });
    answer.append(buf, n);
    if (ec) return answer;
  }
}

// Waits up to `limit` for the server to hold `n` connections; false when it does not.
bool connections_within(TestServer& server, std::size_t n, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (server.shutdown().connection_count() != n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Out of descriptors, the accept loop waits for a connection to close (or its retry delay, an hour here)
// before it accepts again. A connection that closes after the failed accept, while the loop has yet to
// say that it waits, must wake it too: with the loop's strand held, a client's accept fails for want of
// a descriptor, then the only connection closes, and only then does the loop see its failure. The client
// is taken at once.
TEST(AcceptLoop, IsWokenByEveryCloseAfterAFailedAccept) {
  Runtime rt(2);  // one thread for the held strand, one for everything else
  Work work;
  ServerOptions options = scene_options(8, 30s);
  options.accept_retry_delay = 1h;
  TestServer server(rt, work.handler(), options);
  auto first = std::make_unique<RawClient>(server.port(), 15s);
  ASSERT_TRUE(connections_within(server, 1, 30s));
  // The waiting client's socket is made while descriptors are still to be had.
  asio::io_context io;
  tcp::socket waiting(io);
  waiting.open(tcp::v4());

  {
    OutOfDescriptors out;
    {
      StrandHold hold(listener_strand(server));
      connect_as_the_accept_fails(server, rt, waiting);
      ASSERT_FALSE(HasFatalFailure());
      first.reset();
      ASSERT_TRUE(connections_within(server, 0, 30s)) << "the first connection did not close";
    }
    EXPECT_TRUE(connections_within(server, 1, 5s))
        << "the client waits in the listen queue: the close after the failed accept did not wake the loop";
  }
  if (HasFailure()) return;
  const std::string answer = answer_after(waiting);
  EXPECT_NE(answer.find("/after body="), std::string::npos) << answer;
}

// A connection that gives way to a newcomer closes its socket at once, long before its coroutine ends (here
// its handler still works after its body read failed). That close gives a failed accept its descriptor back
// as a connection's end does, so the loop must not sleep out its retry delay (an hour here) with a
// descriptor free. The order is forced with strands held: the newcomer is admitted in the victim's place
// while the victim's strand is held; out of descriptors, the next client's accept fails while the loop's
// strand is held; then the victim gives way, and only then does the loop see its failure.
TEST(AcceptLoop, IsWokenByAConnectionThatGivesWayAfterAFailedAccept) {
  Runtime rt(3);  // a thread for each held strand, one for everything else
  Holding lingering;
  std::atomic<int> reading{0};
  Handler handler = [&](Request& req) -> asio::awaitable<Response> {
    ++reading;
    auto body = co_await req.read_body(1024);
    if (body.status != BodyResult::Status::ok) co_await lingering.hold();
    Response res;
    res.body = req.path + " body=" + body.body;
    co_return res;
  };
  ServerOptions options = scene_options(1, 30s);
  options.accept_retry_delay = 1h;
  TestServer server(rt, handler, options);
  // The victim waits on its client: its handler reads a body that has yet to come.
  RawClient victim(server.port(), 15s);
  victim.send("POST /victim HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nx");
  const auto read_deadline = std::chrono::steady_clock::now() + 30s;  // only a hang catch
  while (reading == 0 && std::chrono::steady_clock::now() < read_deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(reading.load(), 1) << "the victim's handler did not begin";
  asio::any_io_executor victim_strand;
  {
    auto& state = *server.shutdown().state();
    std::lock_guard lock(state.mutex);
    ASSERT_EQ(state.connections.size(), 1u);
    victim_strand = state.connections.front()->executor();
  }
  // The newcomer takes the victim's place; the victim gives way only once its strand is let go.
  std::optional<StrandHold> victim_held;
  victim_held.emplace(victim_strand);
  RawClient newcomer(server.port(), 15s);
  ASSERT_TRUE(connections_within(server, 2, 30s)) << "the newcomer was not admitted";
  asio::io_context io;
  tcp::socket waiting(io);
  waiting.open(tcp::v4());

  {
    OutOfDescriptors out;
    {
      StrandHold hold(listener_strand(server));
      connect_as_the_accept_fails(server, rt, waiting);
      ASSERT_FALSE(HasFatalFailure());
      victim_held.reset();
      ASSERT_TRUE(closes_within(victim.socket(), 30000ms)) << "the victim did not give way";
      // Its body read has failed, after the give-way: the victim's coroutine goes on.
      lingering.wait_for_holding(1);
      ASSERT_EQ(server.shutdown().connection_count(), 2u);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;  // far short of the retry delay
    while (waiting_to_be_accepted(server) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(waiting_to_be_accepted(server), 0u)
        << "the client waits in the listen queue: the victim's close did not wake the loop\n"
        << server.shutdown().describe();
  }
  lingering.release = true;
  if (HasFailure()) return;
  const std::string answer = answer_after(waiting);
  EXPECT_NE(answer.find("/after body="), std::string::npos) << answer;
}

// A forced shutdown that lands while a newcomer waits for the connection whose place it takes: the newcomer
// is on the server's list from its admission, so the cut reaches it although its coroutine starts only after
// the cut, once the victim has given way. The order is forced by holding the victim's strand. The newcomer's
// client sees its connection closed at once, and serving ends.
TEST(ForcedShutdown, ReachesANewcomerThatWaitsForItsPlace) {
  Runtime rt(2);  // one thread for the held strand, one for everything else
  Work work;
  TestServer server(rt, work.handler(), scene_options(1, 30s));
  RawClient victim(server.port(), 15s);
  ASSERT_TRUE(connections_within(server, 1, 30s));
  auto& state = *server.shutdown().state();
  asio::any_io_executor victim_strand;
  {
    std::lock_guard lock(state.mutex);
    victim_strand = state.connections.front()->executor();
  }
  std::optional<StrandHold> victim_held;
  victim_held.emplace(victim_strand);
  RawClient newcomer(server.port(), 15s);
  newcomer.send("GET /partial HTTP/1.1\r\nHost: h\r\n");
  ASSERT_TRUE(connections_within(server, 2, 30s)) << "the newcomer was not admitted";
  std::shared_ptr<Connection> arriving;
  {
    std::lock_guard lock(state.mutex);
    arriving = state.connections.back();
  }
  server.shutdown().shutdown();
  EXPECT_TRUE(closes_within(newcomer.socket(), 30000ms)) << "the cut did not reach the newcomer";
  EXPECT_TRUE(arriving->cut);
  EXPECT_FALSE(arriving->started) << "the newcomer started before its victim gave way";
  victim_held.reset();
  arriving.reset();
  EXPECT_TRUE(closes_within(victim.socket(), 30000ms)) << "the victim was not closed";
  const auto deadline = std::chrono::steady_clock::now() + 30s;  // only a hang catch
  auto serving = [&] {
    std::lock_guard lock(state.mutex);
    return state.strand.has_value();
  };
  while (serving() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(serving()) << "serving did not end: " << server.shutdown().describe();
}

// Connections that wait in the listen queue are taken in one turn of the accept loop, not one per turn
// behind everything else queued on the server's threads. With the server's one thread held, a backlog
// queues up in the kernel; once let go, a task that goes round that thread's queue again and again reads
// the server's count of connections each time: it sees none, then the whole backlog, never a part of it.
TEST(AcceptLoop, TakesAQueuedBacklogInOneTurn) {
  Runtime rt(1);
  Work work;
  TestServer server(rt, work.handler(), scene_options(1024, 30s));
  constexpr std::size_t BACKLOG = 100;  // within the listen backlog (128)
  asio::io_context io;
  std::vector<tcp::socket> clients;
  clients.reserve(BACKLOG);

  // What the task saw, kept by the task's own thread until it has done.
  struct Look {
    std::vector<std::size_t> counts;
    std::promise<void> done;
  };
  auto look = std::make_shared<Look>();
  auto finished = look->done.get_future();
  auto round = std::make_shared<std::function<void()>>();
  ShutdownHandle* shutdown = &server.shutdown();
  *round = [&rt, look, shutdown, weak = std::weak_ptr(round)] {
    const std::size_t count = shutdown->connection_count();
    look->counts.push_back(count);
    // Bounded, so that a loop that never takes the backlog ends the task all the same.
    if (count >= BACKLOG || look->counts.size() >= 1'000'000) {
      look->done.set_value();
      return;
    }
    asio::post(rt.io(), [again = weak.lock()] { (*again)(); });
  };

  with_server_held(rt, [&] {
    for (std::size_t i = 0; i < BACKLOG; ++i) {
      clients.emplace_back(io).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;  // only a hang catch
    while (accept_queue(server.port()) < BACKLOG && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(accept_queue(server.port()), BACKLOG);
    asio::post(rt.io(), [round] { (*round)(); });
  });
  ASSERT_EQ(finished.wait_for(30s), std::future_status::ready) << "the task did not end";
  *round = nullptr;

  std::vector<std::size_t> parts;
  for (std::size_t count : look->counts) {
    if (count != 0 && count != BACKLOG) parts.push_back(count);
  }
  EXPECT_EQ(look->counts.back(), BACKLOG) << "the backlog was not taken";
  EXPECT_TRUE(parts.empty()) << "the loop took the backlog over " << parts.size() + 1
                             << " turns; the counts seen in between: " << ::testing::PrintToString(parts);
}

}  // namespace
}  // namespace sarovel::http
