#include "manager/forwarder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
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
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "http/drained_read.hpp"
#include "manager/manager.hpp"

namespace sarovel::manager {

namespace asio = boost::asio;
using asio::ip::tcp;
using IoExecutor = asio::io_context::executor_type;
// A concrete strand type: every completion of a forwarded connection passes through its strand, and a
// type-erased executor underneath would add a second indirection to each.
using Strand = asio::strand<IoExecutor>;
// Sockets and timers that complete straight through that strand.
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Acceptor = asio::basic_socket_acceptor<tcp, Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;

namespace {

constexpr auto use_awaitable_tuple = asio::as_tuple(asio::use_awaitable);

// Connections accepted in one go before the accept loop lets other work of its thread run.
constexpr int ACCEPT_BATCH = 64;

// What the handshake writes gathers in a buffer of this size and leaves once the handshake waits for the
// client or ends: the session tickets sent after a full handshake go out in one system call instead of
// one each. A server flight larger than this (a long certificate chain) goes out as it is written.
constexpr std::size_t HANDSHAKE_OUTPUT_GATHER_SIZE = 4096;

// ---------------------------------------------------------------------------------------------
// The TLS session's BIO. Writes go straight to the socket and never raise SIGPIPE: the forwarder
// must not depend on the process having ignored the signal, and OpenSSL's own socket BIO writes with
// plain write(). While the backend streams a burst, the connection lets writes gather in an output
// buffer and sends them together when the burst pauses (one system call for several records). Reads
// come from a ciphertext buffer that the connection fills through Asio's reactor, which waits through
// the descriptor's existing registration: waiting for readiness with async_wait instead costs an
// epoll_ctl on every wait, one per forwarded request.

struct TlsIo {
  int fd = -1;            // -1 once the client socket is closed
  char* data = nullptr;   // FORWARD_BUFFER_SIZE bytes of ciphertext while some is unread, else null
  std::size_t begin = 0;  // next unread byte
  std::size_t end = 0;    // end of the bytes read
  bool eof = false;       // the client's TCP end: reads return 0 from here on

  // Gathered ciphertext, sent before anything written after it.
  char* out = nullptr;  // while a burst or the handshake is under way, else null
  std::size_t out_capacity = 0;
  std::size_t out_begin = 0;
  std::size_t out_end = 0;
  bool gather =
      false;  // writes may gather in `out` (set around the handshake and the backend direction's writes)
};

TlsIo& bio_io(BIO* bio) { return *static_cast<TlsIo*>(BIO_get_data(bio)); }

// The copy buffers of a connection come from page-aligned slots of mappings that hold nothing else: the
// kernel backs a page only once something is written to it, so a connection holds memory only for the
// pages its transfers have reached (the first page of each buffer for small messages). In the heap the
// buffers would share pages with other allocations, the handshakes' temporary memory among them, which
// touch them first. Slots are kept for reuse rather than unmapped: unmapping flushes the TLB on every
// connection's end, which costs more than the rest of a full handshake on a paravirtualised guest. The
// most recently freed slot is reused first. Memory kept is bounded by the peak of connection objects
// alive at once: a connection gives its place under the shared limit back when it closes, and its slot
// when its object is destroyed, shortly after. So the peak is the limit's 2,048 connections (32 MiB)
// plus those still being torn down.
class CopyBufferPool {
 public:
  static constexpr std::size_t SLOT_SIZE = 2 * FORWARD_BUFFER_SIZE;
  static constexpr std::size_t SLOTS_PER_MAPPING = 64;

  char* take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) grow();
    char* slot = free_.back();
    free_.pop_back();
    return slot;
  }
  // Never allocates: the free list has room for every slot made.
  void give_back(char* slot) noexcept {
    std::lock_guard lock(mutex_);
    free_.push_back(slot);
  }

 private:
  void grow() {
    free_.reserve(made_ + SLOTS_PER_MAPPING);
    void* mapping = ::mmap(nullptr, SLOT_SIZE * SLOTS_PER_MAPPING, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    made_ += SLOTS_PER_MAPPING;
    // Highest first, so that the lowest address is handed out first.
    for (std::size_t i = SLOTS_PER_MAPPING; i-- > 0;)
      free_.push_back(static_cast<char*>(mapping) + i * SLOT_SIZE);
  }

  std::mutex mutex_;
  std::vector<char*> free_;
  std::size_t made_ = 0;
};

CopyBufferPool& copy_buffer_pool() {
  static auto* pool = new CopyBufferPool;  // outlives every connection, whatever the order of exit
  return *pool;
}

struct CopyBuffersGiveBack {
  void operator()(char* buffers) const noexcept { copy_buffer_pool().give_back(buffers); }
};
using CopyBuffers = std::unique_ptr<char[], CopyBuffersGiveBack>;

CopyBuffers make_copy_buffers() { return CopyBuffers(copy_buffer_pool().take()); }

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int nosigpipe_write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  TlsIo& io = bio_io(bio);
  const auto size = static_cast<std::size_t>(len);
  if (io.gather && io.out != nullptr && io.out_end + size <= io.out_capacity) {
    std::memcpy(io.out + io.out_end, data, size);
    io.out_end += size;
    return len;
  }
  // Gathered bytes go first, in the same system call.
  while (io.out_begin != io.out_end) {
    iovec parts[2] = {{io.out + io.out_begin, io.out_end - io.out_begin}, {const_cast<char*>(data), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t n = ::sendmsg(io.fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (retryable(errno)) BIO_set_retry_write(bio);
      return -1;
    }
    const auto sent = static_cast<std::size_t>(n);
    const std::size_t pending = io.out_end - io.out_begin;
    if (sent < pending) {
      io.out_begin += sent;
      continue;
    }
    io.out_begin = io.out_end = 0;
    if (sent > pending) return static_cast<int>(sent - pending);
  }
  const ssize_t n = ::send(io.fd, data, size, MSG_NOSIGNAL);
  if (n < 0 && retryable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int nosigpipe_read(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  TlsIo& input = bio_io(bio);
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
      return 1;  // the connection sends gathered output itself, when the backend pauses
    case BIO_CTRL_PENDING: {
      const TlsIo& input = bio_io(bio);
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

// Every write of the forwarder leaves at once. With Nagle's algorithm a small write that follows one
// the peer has not acknowledged yet (the tail of a larger message, an answer right after the session
// tickets) waits for that acknowledgement, and a peer that delays its acknowledgements holds it for
// tens of milliseconds: interactive traffic would stall on every round trip. The forwarder already
// writes what it has in as few calls as it can, so nothing is gained by letting the kernel hold it.
void send_without_delay(int fd) noexcept {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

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

// Strands are made on the io_context executor underneath the caller's (a strand of it, possibly behind
// a type-erased executor), so that connections never share a strand with the caller's.
IoExecutor inner_executor(const asio::any_io_executor& executor) {
  if (auto* io = executor.target<IoExecutor>()) return *io;
  if (auto* s = executor.target<Strand>()) return s->get_inner_executor();
  if (auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return inner_executor(s->get_inner_executor());
  throw std::invalid_argument("The port forwarder runs on an io_context");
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
        check_timer(strand),
        shared_limit(std::move(shared)),
        own_limit(std::make_shared<ConnectionLimit>(t.connection_limit)),
        tls(std::move(tls_handle)),
        backend_port(port),
        timings(t) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> check_parked_reads();
  void accept_one(int fd);
  void request_stop();  // on the strand
  void finish();        // on the strand, once the loop has ended
  void add_waiter(asio::any_io_executor executor, asio::any_completion_handler<void()> handler);
  void forget(Connection* connection);

  IoExecutor io;
  Strand strand;
  Acceptor acceptor;
  Timer pause_timer;
  Timer check_timer;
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
  std::atomic<std::size_t> accept_pauses{0};
};

// One forwarded connection. Lives on its own strand; both copy directions run there, so the TLS
// state and the sockets are only ever touched by one thread at a time, without locks. Setting up
// (handshake, backend connect) is a coroutine; the copy itself is two small state machines driven by
// completion handlers, since it runs once per forwarded chunk and a coroutine frame per wait is a
// measurable share of that cost.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Strand strand, std::weak_ptr<ForwarderState> forwarder, Permit shared_permit, Permit own_permit,
             http::TlsContextPtr tls, std::uint16_t backend_port, const ForwarderTimings& timings)
      : strand_(std::move(strand)),
        reactor_(&http::reactor_of(strand_.get_inner_executor())),
        client_(strand_),
        backend_(strand_),
        deadline_(strand_),
        forwarder_(std::move(forwarder)),
        shared_permit_(std::move(shared_permit)),
        own_permit_(std::move(own_permit)),
        tls_context_(std::move(tls)),
        backend_port_(backend_port),
        timings_(timings) {}

  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  Socket& client() { return client_; }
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

  // Makes a read that waits after a drained read look at its socket again. Registering any wait on a
  // socket goes through epoll_ctl, and the kernel then reports what the socket holds now (data, an
  // end, an error) as a new event, which runs the waiting read. Strand only.
  void wake_parked_reads() {
    for (auto [socket, state] : {std::pair{&client_, &client_reads_}, std::pair{&backend_, &backend_reads_}}) {
      if (state->parked_fd.load(std::memory_order_relaxed) < 0 || !socket->is_open()) continue;
      socket->async_wait(Socket::wait_write, [self = shared_from_this()](boost::system::error_code) {});
    }
  }

  // The descriptors whose reads wait for readiness after a read that left them empty, for the
  // forwarder's check for resets. Only reads parked since before `since` count: a read parked more
  // recently is most likely waiting for an event that is on its way. Any thread.
  void parked_fds(std::chrono::steady_clock::time_point since, std::vector<int>& out) const {
    for (const ReadState* state : {&client_reads_, &backend_reads_}) {
      const int fd = state->parked_fd.load(std::memory_order_relaxed);
      if (fd >= 0 && state->parked_at.load(std::memory_order_relaxed) <= since.time_since_epoch().count()) {
        out.push_back(fd);
      }
    }
  }

 private:
  // What the last read of one socket said about what is left queued.
  struct ReadState {
    bool more_queued = false;  // bytes were left queued: read again at once
    bool drained = false;      // nothing was left: the next read waits without trying first
    bool last_drained = false;  // set by the read operation under way
    std::atomic<int> parked_fd{-1};
    std::atomic<std::chrono::steady_clock::rep> parked_at{0};
  };

  // Where the backend-to-client direction is.
  enum class Outbound { reading, writing, flushing, closing };

  // Points the TLS layer at no descriptor, so that nothing can read or write through a descriptor
  // number that the closed client socket gave back to the system and that another socket may reuse.
  void detach_tls() noexcept { tls_io_.fd = -1; }
  void arm_deadline(std::chrono::steady_clock::time_point at);
  asio::awaitable<void> handshake();
  asio::awaitable<void> connect_backend();
  void finish() noexcept;
  // A read or write failed, or the connection was cut: closes everything and ends the connection.
  void fail() noexcept;

  // Reads what `socket` holds into `buffer` when that needs no wait (true, with the outcome in
  // `result`); otherwise prepares the wait (false), which the caller then starts with
  // async_read_some_drained and hands to settle_read.
  bool read_at_once(Socket& socket, ReadState& state, asio::mutable_buffer buffer, http::ReadResult& result);
  // `capacity`: the size of the buffer the read was given.
  static void settle_read(ReadState& state, http::ReadResult& result, std::size_t capacity);
  // Sends what the socket takes now and returns how much that was; throws on failure.
  static std::size_t send_at_once(Socket& socket, const char* data, std::size_t size);

  // Starts a read of `socket` into `buffer` (a buffer, or a LazyBuffer taken when the socket is readable)
  // whose completion runs `next` (a member step) on the strand.
  template <typename Buffer>
  void wait_readable(Socket& socket, ReadState& state, Buffer&& buffer, void (Connection::*next)());
  void wait_writable(Socket& socket, void (Connection::*next)());

  // Ciphertext for the TLS session: true when there is some (or the client's end) to give it now;
  // false when a read of the client had to be started (or is under way), after which `waiter` runs.
  bool tls_input_ready(void (Connection::*waiter)());
  // Reads the client into the TLS input when that needs no wait (true, with the outcome in `result`);
  // otherwise gives the input's memory back for the wait (false).
  bool read_tls_at_once(http::ReadResult& result);
  void tls_input_arrived();
  bool take_tls_input(http::ReadResult& result);

  void start_copy();
  void inbound_step();  // client to backend
  void inbound_read();  // a client read completed (without TLS)
  void inbound_ended();
  void outbound_step();  // backend to client
  void outbound_read();  // a backend read completed
  bool outbound_take(http::ReadResult& result);

  // The handshake's own input wait (the copy directions are not running yet).
  asio::awaitable<bool> wait_for_tls(int ssl_error);
  // Gathered output for the client: starts gathering into a buffer of `capacity` bytes, sends what
  // is gathered (1 when all of it is out, 0 when the socket is full, -1 on failure), and gives the
  // buffer back once it is empty, so that an idle connection holds none.
  void start_gathering(std::size_t capacity);
  int send_gathered() noexcept;
  void stop_gathering() noexcept;

  Strand strand_;
  http::Reactor* reactor_;
  Socket client_;
  Socket backend_;
  Timer deadline_;
  std::weak_ptr<ForwarderState> forwarder_;
  Permit shared_permit_;
  Permit own_permit_;
  http::TlsContextPtr tls_context_;  // kept for the connection's whole life
  SSL* ssl_ = nullptr;
  TlsIo tls_io_;
  // Ciphertext from the client, held only while some is unread or a read is filling it: a connection
  // waiting for its client holds none.
  http::LazyBuffer tls_input_{FORWARD_BUFFER_SIZE};
  std::unique_ptr<char[]> tls_output_buffer_;  // while a burst from the backend gathers
  // A client read into the TLS input under way, and the directions waiting for it (both share the
  // session, and only one read of the socket may be under way at a time).
  bool tls_reading_ = false;
  void (Connection::*tls_waiters_[2])() = {nullptr, nullptr};
  ReadState client_reads_;
  ReadState backend_reads_;
  http::ReadResult pending_read_;  // the outcome of the read whose completion runs now
  std::uint16_t backend_port_;
  ForwarderTimings timings_;
  std::chrono::steady_clock::time_point end_of_life_;
  bool cut_ = false;
  bool finished_ = false;
  CopyBuffers buffers_;

  // Client to backend: bytes of the first buffer still to send.
  bool inbound_done_ = false;
  std::size_t inbound_begin_ = 0;
  std::size_t inbound_end_ = 0;
  // Backend to client: bytes of the second buffer still to write, and whether the backend had more.
  bool outbound_done_ = false;
  Outbound outbound_ = Outbound::reading;
  std::size_t outbound_begin_ = 0;
  std::size_t outbound_end_ = 0;
  bool outbound_more_ = false;
  bool backend_ended_ = false;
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
  http::enable_read_queue_hint(client_.native_handle());
  send_without_delay(client_.native_handle());
  try {
    if (tls_context_) {
      arm_deadline(started + timings_.tls_handshake_timeout);
      co_await handshake();
    }
    if (cut_) throw Error("Connection cut");
    arm_deadline(std::chrono::steady_clock::now() + timings_.backend_connect_timeout);
    co_await connect_backend();
    if (cut_) throw Error("Connection cut");
    buffers_ = make_copy_buffers();
    arm_deadline(end_of_life_);
  } catch (...) {
    // A failed, timed-out or cut connection is simply closed; the forwarder reports nothing.
    finish();
    co_return;
  }
  start_copy();
}

void Connection::finish() noexcept {
  if (std::exchange(finished_, true)) return;
  detach_tls();
  boost::system::error_code ignored;
  deadline_.cancel();
  client_.close(ignored);
  backend_.close(ignored);
  shared_permit_.release();
  own_permit_.release();
  if (auto forwarder = forwarder_.lock()) forwarder->forget(this);
}

void Connection::fail() noexcept {
  // Operations still under way complete with an error afterwards and find the connection finished.
  cut();
  finish();
}

bool Connection::read_at_once(Socket& socket, ReadState& state, asio::mutable_buffer buffer,
                              http::ReadResult& result) {
  if (state.more_queued) {
    // The last read left bytes queued: take them now, without a trip through the reactor.
    result = http::read_now(socket.native_handle(), buffer);
    if (result.error != asio::error::would_block) {
      settle_read(state, result, buffer.size());
      return true;
    }
  }
  // After a read that left the socket empty, the reactor waits without trying the socket first, and
  // a reset that the kernel recorded before that read would raise no readiness event: the
  // forwarder's periodic check covers this wait.
  if (state.drained) {
    state.parked_at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    state.parked_fd.store(socket.native_handle(), std::memory_order_relaxed);
  }
  result = http::ReadResult{};
  return false;
}

void Connection::settle_read(ReadState& state, http::ReadResult& result, std::size_t capacity) {
  state.parked_fd.store(-1, std::memory_order_relaxed);
  state.drained = result.drained;
  state.more_queued = !result.error && !result.drained && result.bytes == capacity;
}

std::size_t Connection::send_at_once(Socket& socket, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(socket.native_handle(), data + sent, size - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw_os_error();
    break;
  }
  return sent;
}

void Connection::wait_writable(Socket& socket, void (Connection::*next)()) {
  socket.async_wait(Socket::wait_write, [self = shared_from_this(), next](boost::system::error_code ec) {
    if (self->finished_) return;
    if (ec) return self->fail();
    ((*self).*next)();
  });
}

bool Connection::read_tls_at_once(http::ReadResult& result) {
  if (client_reads_.more_queued && !tls_input_.acquire()) {
    result = http::ReadResult{asio::error::no_memory, 0, false};
    return true;
  }
  if (read_at_once(client_, client_reads_, asio::buffer(tls_input_.data(), tls_input_.size()), result))
    return true;
  // The session has taken everything read so far, so the input holds nothing until the next read.
  tls_io_.data = nullptr;
  tls_input_.release();
  return false;
}

asio::awaitable<bool> Connection::wait_for_tls(int ssl_error) {
  if (ssl_error == SSL_ERROR_WANT_READ) {
    http::ReadResult result;
    if (!read_tls_at_once(result)) {
      auto [ec, n] = co_await http::async_read_some_drained(client_, *reactor_, tls_input_, result.drained,
                                                            use_awaitable_tuple);
      result.error = ec;
      result.bytes = n;
      settle_read(client_reads_, result, tls_input_.size());
    }
    // A failed read has ended the connection already; leaving the handshake is all that is left.
    if (!take_tls_input(result)) throw boost::system::system_error(result.error);
    co_return true;
  }
  if (ssl_error == SSL_ERROR_WANT_WRITE) {
    co_await client_.async_wait(Socket::wait_write, asio::use_awaitable);
    co_return true;
  }
  co_return false;
}

void Connection::start_gathering(std::size_t capacity) {
  tls_output_buffer_ = std::make_unique_for_overwrite<char[]>(capacity);
  tls_io_.out = tls_output_buffer_.get();
  tls_io_.out_capacity = capacity;
}

int Connection::send_gathered() noexcept {
  while (tls_io_.out_begin != tls_io_.out_end) {
    const ssize_t n = ::send(tls_io_.fd, tls_io_.out + tls_io_.out_begin, tls_io_.out_end - tls_io_.out_begin,
                             MSG_NOSIGNAL);
    if (n >= 0) {
      tls_io_.out_begin += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    return retryable(errno) ? 0 : -1;
  }
  tls_io_.out_begin = tls_io_.out_end = 0;
  return 1;
}

void Connection::stop_gathering() noexcept {
  tls_io_.gather = false;
  tls_io_.out_begin = tls_io_.out_end = 0;
  tls_io_.out = nullptr;
  tls_io_.out_capacity = 0;
  tls_output_buffer_.reset();
}

asio::awaitable<void> Connection::handshake() {
  ssl_ = SSL_new(tls_context_->native_handle());
  if (ssl_ == nullptr) throw tls_error("TLS session could not be created");
  BIO* bio = BIO_new(nosigpipe_method());
  if (bio == nullptr) throw tls_error("TLS session could not be created");
  tls_io_.fd = client_.native_handle();
  BIO_set_data(bio, &tls_io_);
  SSL_set_bio(ssl_, bio, bio);
  // The session's own record buffers (about 17 KiB each way) are freed whenever they are empty, so an
  // idle connection holds none; a busy one takes them again with its next record.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Read whatever the socket holds into the session's own record buffer in one call, instead of one
  // call for each record's header and another for its body: system calls are most of a forwarded
  // request's cost. Reads drain the session's buffer before they wait for the socket again.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  SSL_set_accept_state(ssl_);
  start_gathering(HANDSHAKE_OUTPUT_GATHER_SIZE);
  tls_io_.gather = true;
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
    // Whatever the handshake wrote leaves before it waits or ends, an alert of a failed one included.
    for (int sent; (sent = send_gathered()) != 1;) {
      if (sent < 0) throw_os_error();
      co_await client_.async_wait(Socket::wait_write, asio::use_awaitable);
    }
    if (result == 1) {
      stop_gathering();
      co_return;
    }
    if (!co_await wait_for_tls(error)) throw tls_error("TLS handshake failed");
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
  http::adopt_own_socket(backend_);
  http::enable_read_queue_hint(fd);
  send_without_delay(fd);
  co_await backend_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), backend_port_),
                                  asio::use_awaitable);
}

// ---- the copy ---------------------------------------------------------------------------------

template <typename Buffer>
void Connection::wait_readable(Socket& socket, ReadState& state, Buffer&& buffer,
                               void (Connection::*next)()) {
  http::async_read_some_drained(socket, *reactor_, buffer, state.last_drained,
                                [self = shared_from_this(), state = &state, capacity = buffer.size(), next](
                                    boost::system::error_code ec, std::size_t n) {
                                  if (self->finished_) return;
                                  http::ReadResult result{ec, n, state->last_drained};
                                  settle_read(*state, result, capacity);
                                  self->pending_read_ = result;
                                  ((*self).*next)();
                                });
}

void Connection::start_copy() {
  inbound_step();
  if (!finished_) outbound_step();
}

bool Connection::take_tls_input(http::ReadResult& result) {
  if (result.error == asio::error::eof) {
    tls_io_.eof = true;
    return true;
  }
  if (result.error) {
    fail();
    return false;
  }
  tls_io_.data = tls_input_.data();
  tls_io_.begin = 0;
  tls_io_.end = result.bytes;
  return true;
}

bool Connection::tls_input_ready(void (Connection::*waiter)()) {
  if (tls_io_.begin != tls_io_.end || tls_io_.eof) return true;  // read by the other direction
  (tls_waiters_[0] == nullptr ? tls_waiters_[0] : tls_waiters_[1]) = waiter;
  if (tls_reading_) return false;  // the other direction's read serves this one too
  http::ReadResult result;
  if (read_tls_at_once(result)) {
    tls_waiters_[0] = tls_waiters_[1] = nullptr;
    return take_tls_input(result);
  }
  tls_reading_ = true;
  wait_readable(client_, client_reads_, tls_input_, &Connection::tls_input_arrived);
  return false;
}

void Connection::tls_input_arrived() {
  tls_reading_ = false;
  if (!take_tls_input(pending_read_)) return;
  auto first = std::exchange(tls_waiters_[0], nullptr);
  auto second = std::exchange(tls_waiters_[1], nullptr);
  if (first != nullptr) (this->*first)();
  if (second != nullptr && !finished_) (this->*second)();
}

void Connection::inbound_step() {
  if (finished_ || inbound_done_) return;
  char* buffer = buffers_.get();
  const auto whole = asio::buffer(buffer, FORWARD_BUFFER_SIZE);
  try {
    for (;;) {
      if (inbound_begin_ != inbound_end_) {
        inbound_begin_ += send_at_once(backend_, buffer + inbound_begin_, inbound_end_ - inbound_begin_);
        if (inbound_begin_ != inbound_end_) return wait_writable(backend_, &Connection::inbound_step);
        continue;
      }
      std::size_t n = 0;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        const int result = SSL_read_ex(ssl_, buffer, FORWARD_BUFFER_SIZE, &n);
        if (result != 1) {
          const int error = SSL_get_error(ssl_, result);
          if (error == SSL_ERROR_ZERO_RETURN) return inbound_ended();  // the client's close_notify
          if (error == SSL_ERROR_WANT_READ) {
            if (!tls_input_ready(&Connection::inbound_step)) return;
            continue;
          }
          if (error == SSL_ERROR_WANT_WRITE) return wait_writable(client_, &Connection::inbound_step);
          // Any other failure, a TCP end without close_notify included: the stream may have been
          // truncated, so it is not passed on as a clean end.
          return fail();
        }
      } else {
        http::ReadResult result;
        if (!read_at_once(client_, client_reads_, whole, result)) {
          return wait_readable(client_, client_reads_, whole, &Connection::inbound_read);
        }
        if (result.error == asio::error::eof) return inbound_ended();
        if (result.error) return fail();
        n = result.bytes;
      }
      inbound_begin_ = 0;
      inbound_end_ = n;
    }
  } catch (...) {
    fail();
  }
}

void Connection::inbound_read() {
  if (pending_read_.error == asio::error::eof) return inbound_ended();
  if (pending_read_.error) return fail();
  inbound_begin_ = 0;
  inbound_end_ = pending_read_.bytes;
  inbound_step();
}

void Connection::inbound_ended() {
  boost::system::error_code ec;
  backend_.shutdown(Socket::shutdown_send, ec);
  if (ec) return fail();
  inbound_done_ = true;
  if (outbound_done_) finish();
}

void Connection::outbound_step() {
  if (finished_ || outbound_done_) return;
  char* buffer = buffers_.get() + FORWARD_BUFFER_SIZE;
  const auto whole = asio::buffer(buffer, FORWARD_BUFFER_SIZE);
  try {
    for (;;) {
      switch (outbound_) {
        case Outbound::reading: {
          http::ReadResult result;
          if (!read_at_once(backend_, backend_reads_, whole, result)) {
            return wait_readable(backend_, backend_reads_, whole, &Connection::outbound_read);
          }
          if (!outbound_take(result)) return;
          break;
        }
        case Outbound::writing: {
          if (ssl_ == nullptr) {
            outbound_begin_ += send_at_once(client_, buffer + outbound_begin_, outbound_end_ - outbound_begin_);
            if (outbound_begin_ != outbound_end_) return wait_writable(client_, &Connection::outbound_step);
            outbound_ = Outbound::reading;
            break;
          }
          // While the backend has more queued, its records gather and leave together; the rest goes
          // out as soon as the backend has nothing more, so nothing waits for later data.
          tls_io_.gather = outbound_more_;
          while (outbound_begin_ != outbound_end_) {
            std::size_t n = 0;
            ERR_clear_error();
            const int result = SSL_write_ex(ssl_, buffer + outbound_begin_, outbound_end_ - outbound_begin_, &n);
            if (result == 1) {
              outbound_begin_ += n;
              continue;
            }
            tls_io_.gather = false;
            const int error = SSL_get_error(ssl_, result);
            if (error == SSL_ERROR_WANT_WRITE) return wait_writable(client_, &Connection::outbound_step);
            if (error == SSL_ERROR_WANT_READ) {
              if (!tls_input_ready(&Connection::outbound_step)) return;
              tls_io_.gather = outbound_more_;
              continue;
            }
            return fail();
          }
          tls_io_.gather = false;
          outbound_ = (!outbound_more_ && tls_io_.out != nullptr) ? Outbound::flushing : Outbound::reading;
          break;
        }
        case Outbound::flushing: {
          const int sent = send_gathered();
          if (sent < 0) return fail();
          if (sent == 0) return wait_writable(client_, &Connection::outbound_step);
          stop_gathering();  // an idle connection keeps no gathering buffer
          outbound_ = backend_ended_ ? Outbound::closing : Outbound::reading;
          break;
        }
        case Outbound::closing: {
          if (ssl_ != nullptr) {
            // One close_notify, without waiting for the client's: the other direction keeps reading
            // until the client closes its own side.
            ERR_clear_error();
            const int result = SSL_shutdown(ssl_);
            if (result < 0) {
              const int error = SSL_get_error(ssl_, result);
              if (error == SSL_ERROR_WANT_WRITE) return wait_writable(client_, &Connection::outbound_step);
              // WANT_READ: the close_notify is out and only the client's is outstanding.
              if (error != SSL_ERROR_WANT_READ) return fail();
            }
          }
          boost::system::error_code ec;
          client_.shutdown(Socket::shutdown_send, ec);
          if (ec) return fail();
          outbound_done_ = true;
          if (inbound_done_) finish();
          return;
        }
      }
    }
  } catch (...) {
    fail();
  }
}

void Connection::outbound_read() {
  if (outbound_take(pending_read_)) outbound_step();
}

bool Connection::outbound_take(http::ReadResult& result) {
  if (result.error == asio::error::eof) {
    // What is gathered goes out first, then the close.
    backend_ended_ = true;
    outbound_ = (tls_io_.out != nullptr) ? Outbound::flushing : Outbound::closing;
    return true;
  }
  if (result.error) {
    fail();
    return false;
  }
  outbound_begin_ = 0;
  outbound_end_ = result.bytes;
  outbound_more_ = backend_reads_.more_queued;
  if (ssl_ != nullptr && outbound_more_ && tls_io_.out == nullptr) start_gathering(TLS_OUTPUT_GATHER_SIZE);
  outbound_ = Outbound::writing;
  return true;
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
      auto [ec] = co_await acceptor.async_wait(Acceptor::wait_read, use_awaitable_tuple);
      if (ec) break;  // cancelled, or the listener was closed
      continue;
    }
    if (stop_requested || err == EBADF || err == ENOTSOCK) break;
    if (is_transient_accept_error(err)) continue;
    // Out of descriptors or memory, or something unexpected: the pending connection stays queued, so
    // wait a moment instead of spinning, then try again. The public port is never given up here.
    accept_pauses.fetch_add(1, std::memory_order_relaxed);
    pause_timer.expires_after(ACCEPT_RETRY_PAUSE);
    auto [ec] = co_await pause_timer.async_wait(use_awaitable_tuple);
    if (ec && stop_requested) break;
  }
  finish();
}

asio::awaitable<void> ForwarderState::check_parked_reads() {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Connection>> owners;
  std::vector<pollfd> parked;
  std::vector<int> fds;
  while (!stop_requested) {
    check_timer.expires_after(timings.parked_read_check_interval);
    auto [ec] = co_await check_timer.async_wait(use_awaitable_tuple);
    if (ec || stop_requested) break;
    owners.clear();
    parked.clear();
    {
      std::lock_guard lock(mutex);
      const auto since = std::chrono::steady_clock::now() - timings.parked_read_check_interval;
      for (auto& [raw, weak] : connections) {
        auto connection = weak.lock();
        if (!connection) continue;
        fds.clear();
        connection->parked_fds(since, fds);
        for (int fd : fds) {
          parked.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
          owners.push_back(connection);
        }
      }
    }
    if (parked.empty() || ::poll(parked.data(), parked.size(), 0) <= 0) continue;
    for (std::size_t i = 0; i < parked.size(); ++i) {
      // Anything to read, an end or an error: let the waiting read meet it. A wake-up that finds
      // nothing (a descriptor closed and reused meanwhile, an event already on its way) is harmless.
      if (parked[i].revents != 0) {
        asio::post(owners[i]->strand(), [connection = owners[i]] { connection->wake_parked_reads(); });
      }
    }
  }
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
  http::adopt_own_socket(connection->client());  // accepted with SOCK_NONBLOCK, never duplicated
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
  check_timer.cancel();
}

void ForwarderState::finish() {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  stop_requested = true;
  check_timer.cancel();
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

std::size_t ForwarderHandle::accept_pauses() const noexcept {
  return state_ ? state_->accept_pauses.load(std::memory_order_relaxed) : 0;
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
  asio::co_spawn(state->strand, state->check_parked_reads(), asio::detached);
  return ForwarderHandle(std::move(state));
}

ForwarderHandle spawn_port_forwarder(const asio::any_io_executor& executor, const Manager& manager,
                                     platform::UniqueFd listener, std::uint16_t backend_port) {
  return spawn_port_forwarder(executor, listener.release(), manager.connection_limit, manager.tls,
                              backend_port, manager.timings.forwarder);
}

}  // namespace sarovel::manager
