#include "manager/forwarder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "manager/manager.hpp"

namespace sarovel::manager {

namespace asio = boost::asio;
using asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

constexpr auto use_awaitable_tuple = asio::as_tuple(asio::use_awaitable);

// Connections accepted in one go before the accept loop lets other work of its thread run.
constexpr int ACCEPT_BATCH = 64;

// ---------------------------------------------------------------------------------------------
// The TLS session's BIO. Writes go straight to the socket and never raise SIGPIPE: the forwarder
// must not depend on the process having ignored the signal, and OpenSSL's own socket BIO writes with
// plain write(). Reads come from a ciphertext buffer that the connection fills with Asio's
// async_read_some, which waits through the descriptor's existing registration: waiting for
// readiness with async_wait instead costs an epoll_ctl on every wait, one per forwarded request.

struct TlsInput {
  int fd = -1;            // -1 once the client socket is closed
  char* data = nullptr;   // FORWARD_BUFFER_SIZE bytes of ciphertext
  std::size_t begin = 0;  // next unread byte
  std::size_t end = 0;    // end of the bytes read
  bool eof = false;       // the client's TCP end: reads return 0 from here on
};

TlsInput& bio_input(BIO* bio) { return *static_cast<TlsInput*>(BIO_get_data(bio)); }

int nosigpipe_write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(bio_input(bio).fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int nosigpipe_read(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  TlsInput& input = bio_input(bio);
  if (input.begin == input.end) {
    if (input.eof) return 0;
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::size_t n = std::min(input.end - input.begin, static_cast<std::size_t>(len));
  std::memcpy(data, input.data + input.begin, n);
  input.begin += n;
  return static_cast<int>(n);
}

int nosigpipe_puts(BIO* bio, const char* text) {
  return nosigpipe_write(bio, text, static_cast<int>(std::strlen(text)));
}

long nosigpipe_ctrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // every write goes straight to the socket
    case BIO_CTRL_PENDING: {
      const TlsInput& input = bio_input(bio);
      return static_cast<long>(input.end - input.begin);
    }
    default:
      return 0;
  }
}

int nosigpipe_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The descriptor and the input belong to the connection, which closes and frees them.
int nosigpipe_destroy(BIO* /*bio*/) { return 1; }

const BIO_METHOD* nosigpipe_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sarovel socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, nosigpipe_write);
    BIO_meth_set_read(m, nosigpipe_read);
    BIO_meth_set_puts(m, nosigpipe_puts);
    BIO_meth_set_ctrl(m, nosigpipe_ctrl);
    BIO_meth_set_create(m, nosigpipe_create);
    BIO_meth_set_destroy(m, nosigpipe_destroy);
    return m;
  }();
  return method;
}

Error tls_error(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error(std::string(what) + ": " + reason);
}

// ---------------------------------------------------------------------------------------------

// One permit of a ConnectionLimit, given back when it is released or destroyed.
class Permit {
 public:
  Permit() = default;
  explicit Permit(ConnectionLimitPtr limit) : limit_(std::move(limit)) {}
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      limit_ = std::move(other.limit_);
    }
    return *this;
  }
  ~Permit() { release(); }
  void release() noexcept {
    if (limit_) std::exchange(limit_, nullptr)->release();
  }

 private:
  ConnectionLimitPtr limit_;
};

bool is_transient_accept_error(int err) {
  // Errors of one pending connection that accept(2) reports on Linux; the next accept may succeed
  // at once.
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ENETDOWN:
    case ECONNRESET:
    case EPERM:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// Strands are made on the plain executor underneath, so that connections never share a strand with
// the caller's.
asio::any_io_executor inner_executor(const asio::any_io_executor& executor) {
  if (auto* s = executor.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor();
  if (auto* s = executor.target<Strand>()) return s->get_inner_executor();
  return executor;
}

}  // namespace

namespace detail {

class Connection;

struct ForwarderState : std::enable_shared_from_this<ForwarderState> {
  ForwarderState(const asio::any_io_executor& executor, ConnectionLimitPtr shared,
                 http::TlsHandlePtr tls_handle, std::uint16_t port, const ForwarderTimings& t)
      : io(inner_executor(executor)),
        strand(asio::make_strand(io)),
        acceptor(strand),
        pause_timer(strand),
        shared_limit(std::move(shared)),
        own_limit(std::make_shared<ConnectionLimit>(t.connection_limit)),
        tls(std::move(tls_handle)),
        backend_port(port),
        timings(t) {}

  asio::awaitable<void> accept_loop();
  void accept_one(int fd);
  void request_stop();  // on the strand
  void finish();        // on the strand, once the loop has ended
  void add_waiter(asio::any_io_executor executor, asio::any_completion_handler<void()> handler);
  void forget(Connection* connection);

  asio::any_io_executor io;
  Strand strand;
  tcp::acceptor acceptor;
  asio::steady_timer pause_timer;
  bool stop_requested = false;  // strand only

  ConnectionLimitPtr shared_limit;
  ConnectionLimitPtr own_limit;
  http::TlsHandlePtr tls;
  std::uint16_t backend_port;
  ForwarderTimings timings;

  struct Waiter {
    asio::any_io_executor executor;  // tracks outstanding work until the waiter is woken
    asio::any_completion_handler<void()> handler;
  };

  // Guards the fields below: connection tasks end on their own strands.
  std::mutex mutex;
  bool ended = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  std::vector<Waiter> waiters;
  std::atomic<bool> finished{false};
};

// One forwarded connection. Lives on its own strand; both copy directions run there, so the TLS
// state and the sockets are only ever touched by one thread at a time, without locks.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Strand strand, std::weak_ptr<ForwarderState> forwarder, Permit shared_permit, Permit own_permit,
             http::TlsContextPtr tls, std::uint16_t backend_port, const ForwarderTimings& timings)
      : strand_(std::move(strand)),
        client_(strand_),
        backend_(strand_),
        deadline_(strand_),
        forwarder_(std::move(forwarder)),
        shared_permit_(std::move(shared_permit)),
        own_permit_(std::move(own_permit)),
        tls_context_(std::move(tls)),
        tls_read_done_(strand_),
        backend_port_(backend_port),
        timings_(timings) {}

  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  tcp::socket& client() { return client_; }
  const Strand& strand() const { return strand_; }

  asio::awaitable<void> run();

  // Cuts the connection: closes both sockets, which ends whatever step is under way. Strand only.
  void cut() noexcept {
    cut_ = true;
    detach_tls();
    boost::system::error_code ignored;
    deadline_.cancel();
    client_.close(ignored);
    backend_.close(ignored);
  }

 private:
  // Points the TLS layer at no descriptor, so that nothing can read or write through a descriptor
  // number that the closed client socket gave back to the system and that another socket may reuse.
  void detach_tls() noexcept { tls_input_.fd = -1; }
  void arm_deadline(std::chrono::steady_clock::time_point at);
  asio::awaitable<void> handshake();
  asio::awaitable<void> connect_backend();
  asio::awaitable<void> client_to_backend();
  asio::awaitable<void> backend_to_client();
  asio::awaitable<std::size_t> read_client(char* data, std::size_t size);
  asio::awaitable<void> write_client(const char* data, std::size_t size);
  asio::awaitable<void> shutdown_client_send();
  // Waits for the client socket as the TLS layer asked (reading ciphertext into its input when it
  // wants to read); false when `ssl_error` asks for no wait.
  asio::awaitable<bool> wait_for_tls(int ssl_error);
  asio::awaitable<void> read_tls_input();
  void finish() noexcept;

  Strand strand_;
  tcp::socket client_;
  tcp::socket backend_;
  asio::steady_timer deadline_;
  std::weak_ptr<ForwarderState> forwarder_;
  Permit shared_permit_;
  Permit own_permit_;
  http::TlsContextPtr tls_context_;  // kept for the connection's whole life
  SSL* ssl_ = nullptr;
  TlsInput tls_input_;
  std::unique_ptr<char[]> tls_input_buffer_;
  // A client read under way, and the timer on which other waits for it park (both directions share
  // the TLS session, and only one of them may read the socket into its input at a time).
  bool tls_reading_ = false;
  asio::steady_timer tls_read_done_;
  std::uint16_t backend_port_;
  ForwarderTimings timings_;
  std::chrono::steady_clock::time_point end_of_life_;
  bool cut_ = false;
  std::unique_ptr<char[]> buffers_;
};

void Connection::arm_deadline(std::chrono::steady_clock::time_point at) {
  // Expiry cuts the connection; re-arming cancels the previous wait, whose handler then sees
  // operation_aborted and does nothing.
  deadline_.expires_at(std::min(at, end_of_life_));
  deadline_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->cut();
  });
}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  const auto started = std::chrono::steady_clock::now();
  end_of_life_ = started + timings_.connection_lifetime;
  try {
    if (tls_context_) {
      arm_deadline(started + timings_.tls_handshake_timeout);
      co_await handshake();
    }
    if (cut_) throw Error("Connection cut");
    arm_deadline(std::chrono::steady_clock::now() + timings_.backend_connect_timeout);
    co_await connect_backend();
    if (cut_) throw Error("Connection cut");
    arm_deadline(end_of_life_);
    buffers_ = std::make_unique_for_overwrite<char[]>(2 * FORWARD_BUFFER_SIZE);
    using namespace asio::experimental::awaitable_operators;
    co_await (client_to_backend() && backend_to_client());
  } catch (...) {
    // A failed, timed-out or cut connection is simply closed; the forwarder reports nothing.
  }
  finish();
}

void Connection::finish() noexcept {
  detach_tls();
  boost::system::error_code ignored;
  deadline_.cancel();
  client_.close(ignored);
  backend_.close(ignored);
  shared_permit_.release();
  own_permit_.release();
  if (auto forwarder = forwarder_.lock()) forwarder->forget(this);
}

asio::awaitable<bool> Connection::wait_for_tls(int ssl_error) {
  if (ssl_error == SSL_ERROR_WANT_READ) {
    co_await read_tls_input();
    co_return true;
  }
  if (ssl_error == SSL_ERROR_WANT_WRITE) {
    co_await client_.async_wait(tcp::socket::wait_write, asio::use_awaitable);
    co_return true;
  }
  co_return false;
}

asio::awaitable<void> Connection::read_tls_input() {
  if (tls_reading_) {
    // The other direction is reading already; what it reads serves this one too.
    tls_read_done_.expires_at(asio::steady_timer::time_point::max());
    co_await tls_read_done_.async_wait(use_awaitable_tuple);  // woken by cancel()
    if (cut_) throw Error("Connection cut");
    co_return;
  }
  if (tls_input_.begin != tls_input_.end || tls_input_.eof) co_return;  // read by the other direction
  tls_reading_ = true;
  auto [ec, n] = co_await client_.async_read_some(asio::buffer(tls_input_.data, FORWARD_BUFFER_SIZE),
                                                  use_awaitable_tuple);
  tls_reading_ = false;
  tls_read_done_.cancel();
  if (ec == asio::error::eof) {
    tls_input_.eof = true;
    co_return;
  }
  if (ec) throw boost::system::system_error(ec);
  tls_input_.begin = 0;
  tls_input_.end = n;
}

asio::awaitable<void> Connection::handshake() {
  ssl_ = SSL_new(tls_context_->native_handle());
  if (ssl_ == nullptr) throw tls_error("TLS session could not be created");
  BIO* bio = BIO_new(nosigpipe_method());
  if (bio == nullptr) throw tls_error("TLS session could not be created");
  tls_input_buffer_ = std::make_unique_for_overwrite<char[]>(FORWARD_BUFFER_SIZE);
  tls_input_.fd = client_.native_handle();
  tls_input_.data = tls_input_buffer_.get();
  BIO_set_data(bio, &tls_input_);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read whatever the socket holds into the session's own record buffer in one call, instead of one
  // call for each record's header and another for its body: system calls are most of a forwarded
  // request's cost. Reads drain the session's buffer before they wait for the socket again.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  SSL_set_accept_state(ssl_);
  for (;;) {
    ERR_clear_error();
    int result = SSL_do_handshake(ssl_);
    if (result == 1) co_return;
    if (!co_await wait_for_tls(SSL_get_error(ssl_, result))) throw tls_error("TLS handshake failed");
  }
}

asio::awaitable<void> Connection::connect_backend() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_os_error();
  boost::system::error_code ec;
  backend_.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    throw_os_error(ec.value());
  }
  co_await backend_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), backend_port_),
                                  asio::use_awaitable);
}

asio::awaitable<std::size_t> Connection::read_client(char* data, std::size_t size) {
  if (ssl_ == nullptr) {
    auto [ec, n] = co_await client_.async_read_some(asio::buffer(data, size), use_awaitable_tuple);
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  for (;;) {
    std::size_t n = 0;
    ERR_clear_error();
    int result = SSL_read_ex(ssl_, data, size, &n);
    if (result == 1) co_return n;
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_ZERO_RETURN) co_return 0;  // the client's close_notify
    // Any other failure, a TCP end without close_notify included: the stream may have been
    // truncated, so it is not passed on as a clean end.
    if (!co_await wait_for_tls(error)) throw tls_error("TLS read failed");
  }
}

asio::awaitable<void> Connection::write_client(const char* data, std::size_t size) {
  if (ssl_ == nullptr) {
    co_await asio::async_write(client_, asio::buffer(data, size), asio::use_awaitable);
    co_return;
  }
  while (size > 0) {
    std::size_t n = 0;
    ERR_clear_error();
    int result = SSL_write_ex(ssl_, data, size, &n);
    if (result == 1) {
      data += n;
      size -= n;
      continue;
    }
    if (!co_await wait_for_tls(SSL_get_error(ssl_, result))) throw tls_error("TLS write failed");
  }
}

asio::awaitable<void> Connection::shutdown_client_send() {
  if (ssl_ != nullptr) {
    // One close_notify, without waiting for the client's: the other direction keeps reading until
    // the client closes its own side.
    for (;;) {
      ERR_clear_error();
      int result = SSL_shutdown(ssl_);
      if (result >= 0) break;
      const int error = SSL_get_error(ssl_, result);
      if (error == SSL_ERROR_WANT_READ) break;  // close_notify is out; only the client's is outstanding
      if (!co_await wait_for_tls(error)) throw tls_error("TLS close failed");
    }
  }
  client_.shutdown(tcp::socket::shutdown_send);
}

asio::awaitable<void> Connection::client_to_backend() {
  char* buffer = buffers_.get();
  for (;;) {
    std::size_t n = co_await read_client(buffer, FORWARD_BUFFER_SIZE);
    if (n == 0) {
      backend_.shutdown(tcp::socket::shutdown_send);
      co_return;
    }
    co_await asio::async_write(backend_, asio::buffer(buffer, n), asio::use_awaitable);
  }
}

asio::awaitable<void> Connection::backend_to_client() {
  char* buffer = buffers_.get() + FORWARD_BUFFER_SIZE;
  for (;;) {
    auto [ec, n] =
        co_await backend_.async_read_some(asio::buffer(buffer, FORWARD_BUFFER_SIZE), use_awaitable_tuple);
    if (ec == asio::error::eof) {
      co_await shutdown_client_send();
      co_return;
    }
    if (ec) throw boost::system::system_error(ec);
    co_await write_client(buffer, n);
  }
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<void> ForwarderState::accept_loop() {
  auto self = shared_from_this();
  const int listener = acceptor.native_handle();
  int batch = 0;
  while (!stop_requested) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      accept_one(fd);
      if (++batch == ACCEPT_BATCH) {
        batch = 0;
        co_await asio::post(strand, asio::use_awaitable);
      }
      continue;
    }
    batch = 0;
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_awaitable_tuple);
      if (ec) break;  // cancelled, or the listener was closed
      continue;
    }
    if (stop_requested || err == EBADF || err == ENOTSOCK) break;
    if (is_transient_accept_error(err)) continue;
    // Out of descriptors or memory, or something unexpected: the pending connection stays queued, so
    // wait a moment instead of spinning, then try again. The public port is never given up here.
    pause_timer.expires_after(ACCEPT_RETRY_PAUSE);
    auto [ec] = co_await pause_timer.async_wait(use_awaitable_tuple);
    if (ec && stop_requested) break;
  }
  finish();
}

void ForwarderState::accept_one(int fd) {
  // Neither limit is waited for: a connection over either is closed before anything is read from
  // it or written to it.
  if (!shared_limit->try_acquire()) {
    ::close(fd);
    return;
  }
  Permit shared_permit(shared_limit);
  if (!own_limit->try_acquire()) {
    shared_permit.release();
    ::close(fd);
    return;
  }
  Permit own_permit(own_limit);

  http::TlsContextPtr context;
  if (tls) context = tls->current();
  auto connection =
      std::make_shared<Connection>(asio::make_strand(io), weak_from_this(), std::move(shared_permit),
                                   std::move(own_permit), std::move(context), backend_port, timings);
  boost::system::error_code ec;
  connection->client().assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  {
    std::lock_guard lock(mutex);
    connections.emplace(connection.get(), connection);
  }
  asio::co_spawn(connection->strand(), connection->run(), asio::detached);
}

void ForwarderState::forget(Connection* connection) {
  std::lock_guard lock(mutex);
  connections.erase(connection);
}

void ForwarderState::request_stop() {
  stop_requested = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  pause_timer.cancel();
}

void ForwarderState::finish() {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live;
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(mutex);
    ended = true;
    live.swap(connections);
    woken.swap(waiters);
    finished.store(true, std::memory_order_release);
  }
  for (auto& [raw, weak] : live) {
    if (auto connection = weak.lock()) {
      asio::post(connection->strand(), [connection] { connection->cut(); });
    }
  }
  for (auto& waiter : woken) asio::post(waiter.executor, std::move(waiter.handler));
}

void ForwarderState::add_waiter(asio::any_io_executor executor,
                                asio::any_completion_handler<void()> handler) {
  {
    std::lock_guard lock(mutex);
    if (!ended) {
      waiters.push_back(Waiter{std::move(executor), std::move(handler)});
      return;
    }
  }
  asio::post(executor, std::move(handler));
}

}  // namespace detail

// -----------------------------------------------------------------------------------------------

void ForwarderHandle::abort() const noexcept {
  if (!state_) return;
  try {
    asio::dispatch(state_->strand, [state = state_] { state->request_stop(); });
  } catch (...) {
    // Only allocation can fail here; the forwarder then ends with its manager.
  }
}

namespace {

// Takes the state by value: the coroutine may run after the handle it was called on is gone.
asio::awaitable<void> join_forwarder(std::shared_ptr<detail::ForwarderState> state) {
  if (!state) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [raw = state.get()](auto handler) {
        asio::any_io_executor executor = asio::prefer(asio::get_associated_executor(handler, raw->io),
                                                      asio::execution::outstanding_work.tracked);
        raw->add_waiter(std::move(executor), std::move(handler));
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> ForwarderHandle::join() const { return join_forwarder(state_); }

bool ForwarderHandle::finished() const noexcept {
  return !state_ || state_->finished.load(std::memory_order_acquire);
}

std::size_t ForwarderHandle::connection_count() const noexcept {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

ForwarderHandle spawn_port_forwarder(const asio::any_io_executor& executor, int listener_fd,
                                     ConnectionLimitPtr shared_limit, http::TlsHandlePtr tls,
                                     std::uint16_t backend_port, const ForwarderTimings& timings) {
  const int flags = ::fcntl(listener_fd, F_GETFL);
  if (flags < 0 || ::fcntl(listener_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(listener_fd);
    throw_os_error(err);
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
    const int err = errno;
    ::close(listener_fd);
    throw_os_error(err);
  }
  auto state = std::make_shared<detail::ForwarderState>(executor, std::move(shared_limit), std::move(tls),
                                                        backend_port, timings);
  boost::system::error_code ec;
  state->acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener_fd, ec);
  if (ec) {
    ::close(listener_fd);
    throw_os_error(ec.value());
  }
  asio::co_spawn(state->strand, state->accept_loop(), asio::detached);
  return ForwarderHandle(std::move(state));
}

ForwarderHandle spawn_port_forwarder(const asio::any_io_executor& executor, const Manager& manager,
                                     platform::UniqueFd listener, std::uint16_t backend_port) {
  return spawn_port_forwarder(executor, listener.release(), manager.connection_limit, manager.tls,
                              backend_port, manager.timings.forwarder);
}

}  // namespace sarovel::manager
