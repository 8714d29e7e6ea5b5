#pragma once

// One forwarded connection: the TLS handshake with the client, the connection to the backend, and the
// two copy directions. Internal to the forwarder.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "forward/copy_buffers.hpp"
#include "forward/forwarder.hpp"
#include "forward/tls_bio.hpp"
#include "http/drained_read.hpp"
#include "platform/heap_return.hpp"

namespace sarovel::forward::detail {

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

struct ForwarderState;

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
    // What a crowd of forwarded connections freed goes back to the system once the crowd has closed.
    platform::note_connection_closed();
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

// Every write of the forwarder leaves at once (see connection.cpp). Safe on any socket.
void send_without_delay(int fd) noexcept;

}  // namespace sarovel::forward::detail
