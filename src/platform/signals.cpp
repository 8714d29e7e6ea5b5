#include "platform/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/error.hpp"

namespace sarovel::platform {

namespace {

// The write end of the one live SignalPipe, read by the handler; -1 when there is none.
std::atomic<int> g_write_fd{-1};

// Byte that close() writes; signal numbers are never 0.
constexpr unsigned char CLOSE_BYTE = 0;

extern "C" void forward_signal(int signal_number) {
  const int saved_errno = errno;
  const int fd = g_write_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal_number);
    // A full pipe drops the signal: the waiter has plenty of them queued already.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPIPE, &action, nullptr) != 0) throw_os_error();
}

SignalPipe::SignalPipe(std::initializer_list<int> signals) : signals_(signals) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error();
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  const int flags = ::fcntl(write_fd_, F_GETFL);
  if (flags < 0 || ::fcntl(write_fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(read_fd_);
    ::close(write_fd_);
    throw_os_error(err);
  }
  int expected = -1;
  if (!g_write_fd.compare_exchange_strong(expected, write_fd_)) {
    ::close(read_fd_);
    ::close(write_fd_);
    throw Error("Signals are already being forwarded");
  }
  struct sigaction action {};
  action.sa_handler = forward_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : signals_) {
    struct sigaction old {};
    if (::sigaction(signal_number, &action, &old) != 0) {
      const int err = errno;
      for (std::size_t i = 0; i < previous_.size(); ++i) ::sigaction(signals_[i], &previous_[i], nullptr);
      g_write_fd.store(-1, std::memory_order_release);
      ::close(read_fd_);
      ::close(write_fd_);
      throw_os_error(err);
    }
    previous_.push_back(old);
  }
}

SignalPipe::~SignalPipe() {
  for (std::size_t i = 0; i < previous_.size(); ++i) ::sigaction(signals_[i], &previous_[i], nullptr);
  g_write_fd.store(-1, std::memory_order_release);
  ::close(read_fd_);
  ::close(write_fd_);
}

std::optional<int> SignalPipe::wait() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = ::read(read_fd_, &byte, 1);
    if (got == 1) {
      if (byte == CLOSE_BYTE) {
        // Leave the marker for later calls: once closed, always closed.
        [[maybe_unused]] const ssize_t ignored = ::write(write_fd_, &CLOSE_BYTE, 1);
        return std::nullopt;
      }
      return static_cast<int>(byte);
    }
    if (got < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

void SignalPipe::close() noexcept {
  // A full pipe still holds unread bytes, so the waiter keeps reading until it reaches room; retry
  // until the marker is in.
  while (::write(write_fd_, &CLOSE_BYTE, 1) != 1) {
    if (errno != EAGAIN && errno != EINTR) return;
    ::usleep(1000);
  }
}

}  // namespace sarovel::platform
