/*
 * Gives the forwarder tests blocking loopback socket helpers over an owning descriptor wrapper, a
 * Backend whose accept thread starts one worker thread per connection, and a blocking OpenSSL
 * client that trusts only a given CA. The fixture runs one io_context on three threads that a work
 * guard keeps alive. It starts each forwarder on a fresh loopback listener and hands that
 * listener's descriptor over. At teardown it aborts and joins every forwarder it started before
 * stopping the context.
 */
#pragma once

// Real sockets, a small threaded backend and a blocking TLS client for the forwarder's tests, and the
// fixture that runs forwarders on an io_context of its own.


#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/tls.hpp"
#include "support/certs.hpp"

#include "forward/forwarder.hpp"

namespace sarovel::forward {


using namespace std::chrono_literals;
namespace asio = boost::asio;

// ---- sockets -----------------------------------------------------------------------------------

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one of the two objects closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Ownership passes to the caller, who must close the descriptor; start uses this to hand a
  // listener to the forwarder.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Returns the bound port in host order; port 0 passed to listen_on is read back here as the port
// the kernel chose.
inline std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// With SO_REUSEADDR, as the manager binds its listeners: a port is then free again as soon as
// nothing listens on it, whatever connections of the old listener linger.
inline Fd listen_on(std::uint16_t port = 0, int backlog = 128) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Failure yields an empty Fd (-1), which port_is_bindable and callers test for.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  if (::listen(fd.get(), backlog) != 0) return Fd();
  return fd;
}

inline bool port_is_bindable(std::uint16_t port) { return listen_on(port).get() >= 0; }

inline void set_timeout(int fd, std::chrono::milliseconds t) {
  // Splits milliseconds into seconds and microseconds, e.g. 1500 ms gives tv_sec 1 and tv_usec
  // 500000.
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline Fd connect_to(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connect returns -1; the 5 s timeouts are applied only once connected, so connect
  // itself blocks for the system's default.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  set_timeout(fd.get(), 5s);
  return fd;
}

inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer fail with EPIPE rather than raise SIGPIPE; the ASSERT fails
    // the test but returns only from send_all.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until end of stream; a reset or time-out ends the read too. `ended_cleanly` tells which.
inline std::string read_to_end(int fd, bool* ended_cleanly = nullptr) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // n == 0 is an orderly end; n < 0 is a reset or the SO_RCVTIMEO set by connect_to or the
    // Backend expiring.
    if (ended_cleanly) *ended_cleanly = (n == 0);
    return out;
  }
}

inline std::string read_exact(int fd, std::size_t size) {
  std::string out;
  char buf[16384];
  while (out.size() < size) {
    // Capping the request at the bytes still missing keeps anything past `size` unread on the
    // socket.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
    // On end, reset or time-out a short string comes back; callers compare it with what they
    // expected.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the peer closed (EOF or reset) within `within`.
inline bool closed_within(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  // A poll time-out or error counts as not closed.
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  // A byte of data means still open, and that byte is consumed; 0 or -1 means closed.
  return n <= 0;
}

// The default only catches a hang: on a loaded machine a condition can take seconds to come true.
template <typename Pred>
inline bool eventually(Pred pred, std::chrono::milliseconds within = 60s) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// ---- backend -----------------------------------------------------------------------------------

// A threaded backend on 127.0.0.1; each connection runs `behaviour` on its own thread.
class Backend {
 public:
  using Behaviour = std::function<void(int fd, Backend& self)>;

  explicit Backend(Behaviour behaviour) : listener_(listen_on()), behaviour_(std::move(behaviour)) {
    port_ = local_port(listener_.get());
    // Started last, in the body, so accept_loop sees every member initialised.
    thread_ = std::thread([this] { accept_loop(); });
  }
  // Joins every connection thread: a thread left running past the Backend would call its destroyed
  // behaviour and close a descriptor number that may meanwhile belong to someone else.
  ~Backend() {
    // Set before the shutdown, so the accept that shutdown makes fail returns instead of retrying.
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      // Wakes workers blocked in recv or send; each then takes the mutex to erase and close its
      // descriptor.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // The accept thread is already joined, so workers_ no longer grows and is read here without
    // the lock.
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return port_; }
  // Counts every accepted connection, including those whose worker has already finished.
  int accepted() const { return accepted_.load(); }
  // Connections whose descriptor is still open.
  std::size_t open_count() {
    std::lock_guard lock(mutex_);
    return open_.size();
  }

  void record(std::string_view data) {
    std::lock_guard lock(mutex_);
    received_.append(data);
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  static void echo(int fd, Backend&) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        // Any accept failure outside shutdown is retried at once.
        continue;
      }
      ++accepted_;
      // The 10 s time-outs bound how long a blocked behaviour can keep a worker alive.
      set_timeout(fd, 10s);
      // The lock is held across both pushes, so a new worker's erase waits until its descriptor
      // and thread are registered.
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        behaviour_(fd, *this);
        // Erasing and closing under the lock keeps the destructor from shutting down a number that
        // was already closed and perhaps reused.
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        ::close(fd);
      });
    }
  }

  Fd listener_;
  std::uint16_t port_ = 0;
  Behaviour behaviour_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::string received_;
};

// ---- TLS client --------------------------------------------------------------------------------

class TlsClient {
 public:
  // Verification requires a chain to the one CA in ca_pem and the name localhost, which is also
  // sent as SNI.
  TlsClient(Fd fd, const std::string& ca_pem) : fd_(std::move(fd)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    X509_free(ca);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // ALPN wire format: each protocol name is preceded by its length, here a single 8-byte entry.
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn);
    ssl_ = SSL_new(ctx_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    // The SSL object only borrows the descriptor; fd_ is destroyed after the destructor body, so
    // it closes after SSL_free.
    SSL_set_fd(ssl_, fd_.get());
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool handshake() { return SSL_connect(ssl_) == 1; }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    // Empty when no protocol was selected.
    return std::string(reinterpret_cast<const char*>(p), len);
  }
  // The DER of the server's certificate, to tell two certificates apart.
  std::string peer_certificate() const {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    unsigned char* der = nullptr;
    // Given a null output pointer, i2d_X509 allocates the buffer itself, which OPENSSL_free
    // releases.
    int len = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
  }
  bool write(std::string_view data) {
    std::size_t n = 0;
    // True only if every byte went out in this one call.
    return SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1 && n == data.size();
  }
  // Reads until the server's close_notify (clean) or an error.
  std::string read_to_close_notify(bool* clean) {
    std::string out;
    char buf[16384];
    for (;;) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) {
        out.append(buf, n);
        continue;
      }
      *clean = SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN;
      return out;
    }
  }
  std::string read_exact(std::size_t size) {
    std::string out;
    char buf[16384];
    while (out.size() < size) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, buf, std::min(sizeof buf, size - out.size()), &n) != 1) break;
      out.append(buf, n);
    }
    return out;
  }
  // Sends `data` while reading `expect` bytes back, from this one thread: an SSL object must never be
  // used by two threads at once. Stops at the first failure, or after a minute as a hang limit.
  std::string exchange(std::string_view data, std::size_t expect) {
    // Non-blocking, so neither a full send buffer nor an empty receive buffer stalls the other
    // direction; the old flags are restored before returning.
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    // Partial writes let SSL_write_ex report what fit; the moving-buffer mode allows a retry that
    // passes data + sent.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::string out;
    std::size_t sent = 0;
    char buf[16384];
    const auto hang_limit = std::chrono::steady_clock::now() + 60s;
    // Which readiness of the socket a stalled call waits for; false on a real failure.
    auto wait_for = [&](int result, short& events) {
      switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
          events |= POLLIN;
          return true;
        case SSL_ERROR_WANT_WRITE:
          events |= POLLOUT;
          return true;
        default:
          return false;
      }
    };
    // Ends once `expect` bytes are in even if writes remain, after the hang limit, or on a real
    // failure.
    while (out.size() < expect && std::chrono::steady_clock::now() < hang_limit) {
      bool progress = false;
      short events = 0;
      std::size_t n = 0;
      if (sent < data.size()) {
        const int rc = SSL_write_ex(ssl_, data.data() + sent, data.size() - sent, &n);
        if (rc == 1) {
          sent += n;
          progress = true;
        } else if (!wait_for(rc, events)) {
          break;
        }
      }
      // A read is tried every round, so echoed data is drained while the write is still going on.
      const int rc = SSL_read_ex(ssl_, buf, std::min(sizeof buf, expect - out.size()), &n);
      if (rc == 1) {
        out.append(buf, n);
        progress = true;
      } else if (!wait_for(rc, events)) {
        break;
      }
      // Polls only when neither call moved, for up to 1 s on whatever the stalled calls asked for;
      // a failure would already have left the loop.
      if (!progress) {
        pollfd p{fd_.get(), events, 0};
        ::poll(&p, 1, 1000);
      }
    }
    ::fcntl(fd_.get(), F_SETFL, flags);
    return out;
  }
  // One call sends this side's close_notify without waiting for the peer's, and the socket stays
  // readable.
  void close_notify() { SSL_shutdown(ssl_); }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// ---- fixture -----------------------------------------------------------------------------------

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three threads run io_ at once, so the forwarders are tested under concurrent handlers.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // All handles are aborted before any is joined, so no forwarder waits on one that is still
    // running.
    for (auto& h : handles_) h.abort();
    for (auto& h : handles_) join(h);
    // The guard is dropped and io_ stopped only after the joins, which need io_ running to
    // complete.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  http::TlsHandlePtr make_tls(const testing::CertPair& pair) {
    // Returned as a shared handle, so a test can later call replace on it while the forwarder
    // holds it.
    return std::make_shared<http::TlsHandle>(http::build_tls_server_context(pair.chain_pem, pair.key_pem));
  }

  struct Started {
    ForwarderHandle handle;
    std::uint16_t port;
  };

  Started start(std::uint16_t backend_port, http::TlsHandlePtr tls = nullptr, ForwarderTimings timings = {},
                ConnectionLimitPtr limit = nullptr) {
    Fd listener = listen_on();
    std::uint16_t port = local_port(listener.get());
    // A null limit selects the fixture's shared limit of FORWARD_CONNECTION_LIMIT permits, which
    // tests check is whole again at the end.
    if (!limit) limit = shared_limit_;
    // The port is read before release; from here the forwarder owns the listening descriptor.
    auto handle = spawn_port_forwarder(io_.get_executor(), listener.release(), limit, std::move(tls),
                                       backend_port, timings);
    // Recorded so TearDown aborts and joins it even if the test does not.
    handles_.push_back(handle);
    return {handle, port};
  }

  void join(const ForwarderHandle& handle) {
    // Runs the handle's join coroutine on io_; the ASSERT fails the test after 60 s but returns
    // only from this helper.
    auto done = asio::co_spawn(io_, handle.join(), asio::use_future);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::vector<ForwarderHandle> handles_;
  ConnectionLimitPtr shared_limit_ = std::make_shared<ConnectionLimit>(FORWARD_CONNECTION_LIMIT);
  testing::TestCa ca_;
};

}  // namespace sarovel::forward
