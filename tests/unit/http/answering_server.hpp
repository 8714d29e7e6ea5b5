#pragma once

// The other side of the HTTP client's tests: a server of the test's own that answers one request with
// exactly the bytes a test gives, framing faults included, and the client under test, plain (the health
// probes' client) or over TLS (the platform's client).

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "http/client.hpp"
#include "http/tls.hpp"
#include "support/certs.hpp"
#include "unit/http/test_util.hpp"

namespace sarovel::http::test {

// A server of the test's own for one request: answers with `head` + `body`, then sends `filler` again and
// again (when given) until the client goes or `cap` bytes have gone, then closes.
class AnsweringServer {
 public:
  // With `piece`, the answer goes out in writes of that many bytes, a few milliseconds apart.
  AnsweringServer(std::string answer, std::string filler, const testing::CertPair* leaf,
                  std::size_t piece = 0)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), piece_(piece) {
    if (leaf != nullptr) tls_ = build_tls_server_context(leaf->chain_pem, leaf->key_pem);
    port_ = acceptor_.local_endpoint().port();
    done_ = std::async(std::launch::async, [this, answer = std::move(answer), filler = std::move(filler)] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      socket.set_option(tcp::no_delay(true), ec);
      if (tls_) {
        asio::ssl::stream<tcp::socket&> stream(socket, *tls_);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) talk(stream, answer, filler);
      } else {
        talk(socket, answer, filler);
      }
    });
  }
  ~AnsweringServer() {
    // A shut-down listening socket wakes an accept that still waits; closing it alone would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    acceptor_.close(ec);
    done_.wait();
  }
  std::uint16_t port() const { return port_; }
  std::size_t sent() const { return sent_; }

 private:
  template <typename Stream>
  void talk(Stream& stream, const std::string& answer, const std::string& filler) {
    boost::system::error_code ec;
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const std::size_t n = stream.read_some(asio::buffer(buf), ec);
      if (ec) return;
      got.append(buf, n);
    }
    const std::size_t piece = piece_ == 0 ? answer.size() : piece_;
    for (std::size_t at = 0; at < answer.size() && !ec; at += piece) {
      if (at > 0) std::this_thread::sleep_for(3ms);
      asio::write(stream, asio::buffer(std::string_view(answer).substr(at, piece)), ec);
    }
    constexpr std::size_t CAP = 64 * 1024 * 1024;
    while (!ec && !filler.empty() && sent_ < CAP) {
      asio::write(stream, asio::buffer(filler), ec);
      if (!ec) sent_ += filler.size();
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  TlsContextPtr tls_;
  std::size_t piece_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> sent_{0};
  std::future<void> done_;
};

inline std::string chain_text(const std::exception& e) {
  std::string out;
  for (const auto& m : error_chain(e)) out += m + " | ";
  return out;
}

// A chunked request's head, for the listener's framing tests.
inline const std::string CHUNKED_HEAD = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

// Hands over what the body read gave: the body, 413, or 400 when it failed (as the request guard does); a
// limit of 1 MiB.
inline asio::awaitable<Response> body_reader(Request& req) { co_return co_await echo_body(req, 1024 * 1024); }

inline const std::string CHUNKED_ANSWER = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// One GET of /health through the client under test, plain (the health probes' client) or over TLS (the
// platform's client, trusting the test's CA).
class ClientUnderTest {
 public:
  // `body_limit`: the answer bodies the client takes (the health probes' and the key set's 16 KiB, or more).
  explicit ClientUnderTest(bool tls, std::size_t body_limit = 1024 * 1024)
      : tls_(tls), body_limit_(body_limit), leaf_(ca_.issue_localhost()) {}
  const testing::CertPair* leaf() const { return tls_ ? &leaf_ : nullptr; }
  std::string url(std::uint16_t port) const {
    return tls_ ? "https://localhost:" + std::to_string(port) + "/health"
                : "http://127.0.0.1:" + std::to_string(port) + "/health";
  }
  ClientResponse get(Runtime& rt, std::uint16_t port) const {
    RequestOptions options;
    options.timeout = 10s;
    options.body_limit = body_limit_;
    if (!tls_) return rt.run(LoopbackClient().get(port, "/health", options), 30s);
    HttpsClient client(build_tls_client_context(ca_.cert_pem()), ProxySettings{});
    return rt.run(client.get(url(port), options), 30s);
  }
  // The same GET over TLS through a CONNECT proxy on `proxy_port`.
  ClientResponse get_through(Runtime& rt, std::uint16_t proxy_port) const {
    RequestOptions options;
    options.timeout = 10s;
    options.body_limit = body_limit_;
    HttpsClient client(build_tls_client_context(ca_.cert_pem()),
                       ProxySettings{"http://127.0.0.1:" + std::to_string(proxy_port), std::nullopt});
    return rt.run(client.get("https://localhost:1/health", options), 30s);
  }

 private:
  bool tls_;
  std::size_t body_limit_;
  testing::TestCa ca_;
  testing::CertPair leaf_;
};

}  // namespace sarovel::http::test
