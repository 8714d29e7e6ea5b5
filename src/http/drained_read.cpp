/*
 * Implements the drained-read helpers: finding an executor's epoll reactor, allocating a
 * LazyBuffer only on demand, turning on the kernel's queued-bytes report, and one non-blocking
 * recvmsg that also reads that report. read_now is what the read operation's perform step calls on
 * the reactor thread; its drained flag decides whether the next read waits at once or tries the
 * socket first.
 */
#include "http/drained_read.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <new>

namespace sarovel::http {

Reactor& reactor_of(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<Reactor>(boost::asio::query(executor, boost::asio::execution::context));
}

bool LazyBuffer::acquire() noexcept {
  // Uses nothrow new so that a failed allocation returns false, which the read operation reports
  // as no_memory.
  if (!storage_) storage_.reset(new (std::nothrow) char[size_]);
  return storage_ != nullptr;
}

void enable_read_queue_hint(int fd) noexcept {
  const int on = 1;
  // Only what reads report changes; nothing about the connection itself. Failure leaves reads as
  // they were.
  (void)::setsockopt(fd, SOL_TCP, TCP_INQ, &on, sizeof on);
}

ReadResult read_now(int fd, boost::asio::mutable_buffer buffer) noexcept {
  iovec vector{buffer.data(), buffer.size()};
  // Sized for the single int that TCP_CM_INQ carries.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ReadResult result;
  ssize_t n;
  // Retries on EINTR so that a signal is never reported as a read error.
  do {
    n = ::recvmsg(fd, &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      result.error = boost::asio::error::would_block;
    } else {
      result.error = boost::system::error_code(errno, boost::asio::error::get_system_category());
    }
    return result;
  }
  if (n == 0) {
    result.error = boost::asio::error::eof;
    return result;
  }
  result.bytes = static_cast<std::size_t>(n);
  // Without a TCP_CM_INQ message, for example when the hint was never enabled, drained stays false
  // and the next read tries the socket first.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
      int queued = 0;
      std::memcpy(&queued, CMSG_DATA(c), sizeof queued);
      result.drained = queued == 0;
    }
  }
  return result;
}

}  // namespace sarovel::http
