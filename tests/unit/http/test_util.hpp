#pragma once

// Helpers of the HTTP tests: an io_context on worker threads, a server under test, and blocking raw
// sockets to talk to it byte by byte. Every read of these sockets is bounded by the client's time-out.

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "http/tls.hpp"
#include "support/certs.hpp"

namespace sarovel::http::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Answers with the body a handler reads within `limit`: "ok:" and the body, 413 past the limit, or 400
// when the read failed (as the request guard does).
inline asio::awaitable<Response> echo_body(Request& req, std::size_t limit) {
  auto body = co_await req.read_body(limit);
  Response res;
  switch (body.status) {
    case BodyResult::Status::ok:
      res.body = "ok:" + body.body;
      break;
    case BodyResult::Status::too_large:
      res.status = 413;
      res.body = "too large";
      break;
    case BodyResult::Status::failed:
      res.status = 400;
      res.body = "failed";
      break;
  }
  co_return res;
}

// The heap the process has in use, every arena and every mapped block.
inline std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

class Runtime {
 public:
  explicit Runtime(int threads = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

  template <typename T>
  T run(asio::awaitable<T> a, std::chrono::seconds limit = 20s) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Confines the calling thread, and the threads it starts while the object lives, to the first
// processor it may use, so that a race between threads interleaves as it does on a loaded machine.
class PinnedToOneCpu {
 public:
  PinnedToOneCpu() {
    EXPECT_EQ(::sched_getaffinity(0, sizeof all_, &all_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  }
  ~PinnedToOneCpu() { ::sched_setaffinity(0, sizeof all_, &all_); }
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;

 private:
  cpu_set_t all_{};
};

// Plain or TLS: the server's context and the clients' one.
struct Transport {
  explicit Transport(bool tls) : client(asio::ssl::context::tls_client) {
    client.add_certificate_authority(asio::buffer(ca.cert_pem()));
    client.set_verify_mode(asio::ssl::verify_peer);
    if (tls) {
      auto leaf = ca.issue_localhost();
      server = std::make_shared<TlsHandle>(build_tls_server_context(leaf.chain_pem, leaf.key_pem));
    }
  }
  asio::ssl::context* client_context() { return server ? &client : nullptr; }

  testing::TestCa ca;
  TlsHandlePtr server;
  asio::ssl::context client;
};

// A server on 127.0.0.1 with an ephemeral port, served until the object goes.
class TestServer {
 public:
  TestServer(Runtime& rt, Handler handler, ServerOptions options = {}, TlsHandlePtr tls = nullptr)
      : shutdown_(std::make_shared<ShutdownHandle>()) {
    auto listener = bind_listener(rt.io().get_executor(), asio::ip::make_address("127.0.0.1"), 0);
    port_ = listener.local_endpoint().port();
    done_ = asio::co_spawn(rt.io(),
                           serve(std::move(listener), std::move(tls), std::move(handler), shutdown_, options),
                           asio::use_future);
  }
  ~TestServer() {
    shutdown_->shutdown();
    done_.wait_for(60s);  // only a hang catch
  }
  std::uint16_t port() const { return port_; }
  ShutdownHandle& shutdown() { return *shutdown_; }
  std::future<void>& done() { return done_; }

 private:
  std::shared_ptr<ShutdownHandle> shutdown_;
  std::uint16_t port_ = 0;
  std::future<void> done_;
};

// Runs `step`, one synchronous read of `socket` or of a stream over it (a TLS handshake included), with the
// socket in non-blocking mode, and waits with poll() for its next bytes between tries until `deadline`; then
// fails with asio::error::timed_out. A synchronous read of Asio on a blocking socket is not bounded by the
// socket's receive time-out: after the EAGAIN that the time-out gives, Asio polls the socket again without
// limit, so a server that neither answers nor closes would hang the test.
template <typename Step>
std::size_t bounded_read(tcp::socket& socket, std::chrono::steady_clock::time_point deadline,
                         boost::system::error_code& ec, Step step) {
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  std::size_t n = 0;
  for (;;) {
    ec = {};
    n = step(ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) break;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ec = asio::error::timed_out;
      break;
    }
    pollfd ready{socket.native_handle(), POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
  }
  socket.non_blocking(false, ignored);
  return n;
}

// Reports a read that timed out as a test failure, so that a server that neither answers nor closes ends the
// test with a message rather than a wait.
inline void note_timeout(const boost::system::error_code& ec, std::chrono::milliseconds timeout,
                         std::string_view what) {
  if (ec == asio::error::timed_out) {
    ADD_FAILURE() << what << ": nothing came from the server for " << timeout.count()
                  << " ms (the read timed out; the server neither answered nor closed)";
  }
}

// One HTTP/1.1 response with a content-length body, read with `read_some` (a bounded read of the caller's):
// what came after it stays in `leftover` for the next; what came until the connection failed when it ends
// first.
template <typename ReadSome>
std::string read_one_response(std::string& leftover, ReadSome read_some) {
  std::string out = std::move(leftover);
  leftover.clear();
  char buf[4096];
  for (;;) {
    auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      auto cl = out.find("content-length: ");
      if (cl != std::string::npos && cl < end) length = std::stoul(out.substr(cl + 16));
      if (out.size() >= end + 4 + length) {
        leftover = out.substr(end + 4 + length);
        return out.substr(0, end + 4 + length);
      }
    }
    boost::system::error_code ec;
    std::size_t n = read_some(asio::buffer(buf), ec);
    if (ec) return out;
    out.append(buf, n);
  }
}

// A blocking client socket whose reads wait at most `timeout` for the server's next bytes.
class RawClient {
 public:
  // `source` picks the local address, so that tests can stand for distinct peers on the loopback. A
  // `receive_buffer` (bytes) keeps the client's window small, so that a server's large answer fills
  // the connection when the client does not read.
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds timeout = 5s,
                     const std::string& source = "127.0.0.1", int receive_buffer = 0)
      : socket_(io_), timeout_(timeout) {
    socket_.open(tcp::v4());
    if (receive_buffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // What the server sends next, waiting at most the time-out for it: timed_out (reported as a failure) when
  // nothing came, eof when the server closed.
  std::size_t read_some(asio::mutable_buffer buffer, boost::system::error_code& ec) {
    const std::size_t n = bounded_read(
        socket_, deadline(), ec, [&](boost::system::error_code& e) { return socket_.read_some(buffer, e); });
    note_timeout(ec, timeout_, "read");
    return n;
  }
  // Fills `buffer`, each step waiting at most the time-out; false when the connection ended or stayed silent.
  bool read_exact(asio::mutable_buffer buffer) {
    boost::system::error_code ec;
    return read_exact(buffer, ec);
  }
  bool read_exact(asio::mutable_buffer buffer, boost::system::error_code& ec) {
    auto* at = static_cast<char*>(buffer.data());
    for (std::size_t filled = 0; filled < buffer.size();) {
      filled += read_some(asio::buffer(at + filled, buffer.size() - filled), ec);
      if (ec) return false;
    }
    ec = {};
    return true;
  }
  // Everything until the peer closes (or stays silent for the time-out, reported as a failure): the text
  // and whether it closed.
  std::pair<std::string, bool> read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return {out, true};
      if (ec) return {out, false};
    }
  }
  // One response with a content-length body (what follows it is kept for the next).
  std::string read_response() {
    return read_one_response(leftover_, [this](asio::mutable_buffer buffer, boost::system::error_code& ec) {
      return read_some(buffer, ec);
    });
  }
  tcp::socket& socket() { return socket_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // When a read that begins now gives up.
  std::chrono::steady_clock::time_point deadline() const {
    return std::chrono::steady_clock::now() + timeout_;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::chrono::milliseconds timeout_;
  std::string leftover_;
};

// A client connection from a chosen source address, over TLS when it is given a client context (its
// handshake is then the caller's first step), else over the raw socket.
class Peer {
 public:
  explicit Peer(std::uint16_t port, const std::string& source = "127.0.0.1",
                asio::ssl::context* tls = nullptr, int receive_buffer = 0,
                std::chrono::milliseconds timeout = 15s)
      : raw_(std::make_unique<RawClient>(port, timeout, source, receive_buffer)) {
    if (tls != nullptr) secure_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(raw_->socket(), *tls);
  }
  // The TLS handshake, waiting at most the time-out for each of the server's flights.
  void handshake() {
    if (!secure_) return;
    boost::system::error_code ec;
    bounded_read(raw_->socket(), raw_->deadline(), ec, [&](boost::system::error_code& e) {
      secure_->handshake(asio::ssl::stream_base::client, e);
      return std::size_t{0};
    });
    note_timeout(ec, raw_->timeout(), "TLS handshake");
    if (ec) throw boost::system::system_error(ec, "TLS handshake");
  }
  // Sends, and tells whether the connection took the bytes.
  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    if (secure_) {
      asio::write(*secure_, asio::buffer(bytes), ec);
    } else {
      asio::write(raw_->socket(), asio::buffer(bytes), ec);
    }
    return !ec;
  }
  // What the server sends next, waiting at most the time-out for it (a time-out is reported as a failure).
  std::size_t read_some(asio::mutable_buffer buffer, boost::system::error_code& ec) {
    if (!secure_) return raw_->read_some(buffer, ec);
    const std::size_t n =
        bounded_read(raw_->socket(), raw_->deadline(), ec,
                     [&](boost::system::error_code& e) { return secure_->read_some(buffer, e); });
    note_timeout(ec, raw_->timeout(), "read");
    return n;
  }
  // Fills `buffer`; false when the connection ended or stayed silent for the time-out first.
  bool read_exact(asio::mutable_buffer buffer) {
    auto* at = static_cast<char*>(buffer.data());
    error_ = {};
    for (std::size_t filled = 0; filled < buffer.size() && !error_;) {
      filled += read_some(asio::buffer(at + filled, buffer.size() - filled), error_);
    }
    return !error_;
  }
  // One response with a content-length body (what follows it is kept for the next).
  std::string read_response() {
    if (!secure_) return raw_->read_response();
    return read_one_response(leftover_, [this](asio::mutable_buffer buffer, boost::system::error_code& ec) {
      return read_some(buffer, ec);
    });
  }
  // Whether the last read_exact failed because the server closed the connection (not a time-out).
  bool ended() const {
    return error_ == asio::error::eof || error_ == asio::error::connection_reset ||
           error_ == asio::ssl::error::stream_truncated;
  }
  // Everything until the server closes: the text, and whether it closed within the time-out.
  std::pair<std::string, bool> read_all() {
    if (!secure_) return raw_->read_all();
    std::string out;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec == asio::error::eof || ec == asio::error::connection_reset ||
          ec == asio::ssl::error::stream_truncated) {
        return {out, true};
      }
      // Any other failure of the TLS stream ends the connection too; only a time-out leaves it open.
      if (ec) return {out, ec != asio::error::timed_out};
    }
  }
  tcp::socket& socket() { return raw_->socket(); }

 private:
  std::unique_ptr<RawClient> raw_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> secure_;
  boost::system::error_code error_;
  std::string leftover_;
};

// Work that a test holds in its handlers on purpose: hold() suspends a handler until `release` is set,
// and `holding` counts the handlers that have begun to hold.
struct Holding {
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};

  asio::awaitable<void> hold() {
    ++holding;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!release) {
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // Waits until `n` handlers hold (a deadline only catches a hang).
  void wait_for_holding(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (holding < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(holding.load(), n);
  }
};

// Waits until the server holds `n` connections (a deadline only catches a hang).
inline void wait_for_connections(TestServer& server, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server.shutdown().connection_count() != n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(server.shutdown().connection_count(), n);
}

}  // namespace sarovel::http::test
