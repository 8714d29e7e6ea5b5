#include "forward/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "core/error.hpp"
#include "forward/forwarder_state.hpp"

namespace sarovel::forward::detail {

namespace {

constexpr auto use_awaitable_tuple = asio::as_tuple(asio::use_awaitable);

// What the handshake writes gathers in a buffer of this size and leaves once the handshake waits for the
// client or ends: the session tickets sent after a full handshake go out in one system call instead of
// one each. A server flight larger than this (a long certificate chain) goes out as it is written.
constexpr std::size_t HANDSHAKE_OUTPUT_GATHER_SIZE = 4096;

}  // namespace

// Every write of the forwarder leaves at once. With Nagle's algorithm a small write that follows one
// the peer has not acknowledged yet (the tail of a larger message, an answer right after the session
// tickets) waits for that acknowledgement, and a peer that delays its acknowledgements holds it for
// tens of milliseconds: interactive traffic would stall on every round trip. The forwarder already
// writes what it has in as few calls as it can, so nothing is gained by letting the kernel hold it.
void send_without_delay(int fd) noexcept {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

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

}  // namespace sarovel::forward::detail
