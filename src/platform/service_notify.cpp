/*
 * Sends service status reports to the service manager as datagrams on the socket named in
 * NOTIFY_SOCKET. parse_address builds the socket address and its exact length for a path or an
 * abstract name. NotifySocket connects once with a send timeout, and notify_message turns a status
 * record into newline-joined KEY=VALUE lines. ServiceStatusHandle::set_status formats a record and
 * sends it through the shared socket.
 */
#include "platform/service_notify.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/error.hpp"

namespace sarovel::platform {

namespace {

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

UnixAddress parse_address(std::string_view text) {
  UnixAddress out;
  out.addr.sun_family = AF_UNIX;
  // The size check rejects a bare "@" or "/", which falls through to the final error.
  if (text.size() >= 2 && text.front() == '@') {
    // Abstract address: a leading NUL byte, then the name, and no terminator.
    const std::string_view name = text.substr(1);
    // The extra byte is the leading NUL, so the name must fit in the rest of sun_path.
    if (name.size() + 1 > sizeof out.addr.sun_path) {
      throw Error("The notification socket address is too long");
    }
    out.addr.sun_path[0] = '\0';
    std::memcpy(out.addr.sun_path + 1, name.data(), name.size());
    // The length ends exactly at the name, because abstract names are matched by length and not by
    // a terminator. For example, "@srv" gives the offset plus 1 plus 3.
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return out;
  }
  if (text.size() >= 2 && text.front() == '/') {
    // An embedded NUL would cut the path short, and the +1 leaves room for the terminator that the
    // zeroed address already holds.
    if (text.find('\0') != std::string_view::npos || text.size() + 1 > sizeof out.addr.sun_path) {
      throw Error("The notification socket path is too long or malformed");
    }
    std::memcpy(out.addr.sun_path, text.data(), text.size());
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return out;
  }
  throw Error("The notification socket must be an absolute path or an abstract address");
}

void append_line(std::string& out, std::string_view line) {
  if (!out.empty()) out += '\n';
  out += line;
}

}  // namespace

NotifySocket::NotifySocket(std::string_view address) : address_(address) {
  const UnixAddress target = parse_address(address);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw_os_error();
  const timeval timeout{.tv_sec = NOTIFY_SEND_TIMEOUT.count(), .tv_usec = 0};
  // Connecting checks at once that something receives there, instead of at the first report.
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
      ::connect(fd_, reinterpret_cast<const sockaddr*>(&target.addr), target.length) != 0) {
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    with_context("Could not connect to the notification socket " + address_, [err] { throw_os_error(err); });
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

void NotifySocket::send(std::string_view message) const {
  for (;;) {
    const ssize_t sent = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      // A datagram that goes out short is treated as a failure rather than sent in pieces.
      if (static_cast<std::size_t>(sent) != message.size()) throw Error("A notification was truncated");
      return;
    }
    if (errno == EINTR) continue;
    const int err = errno;
    with_context("Could not send a notification to the service manager", [err] { throw_os_error(err); });
  }
}

std::shared_ptr<NotifySocket> connect_notify_socket_from_environment() {
  const char* value = std::getenv(NOTIFY_SOCKET_VARIABLE);
  // The variable is removed even when it is empty, so children never inherit it.
  if (value == nullptr || *value == '\0') {
    ::unsetenv(NOTIFY_SOCKET_VARIABLE);
    throw Error("NOTIFY_SOCKET is not set");
  }
  // The value is copied before unsetenv, because unsetenv can invalidate the pointer getenv
  // returned.
  const std::string address(value);
  ::unsetenv(NOTIFY_SOCKET_VARIABLE);
  return std::make_shared<NotifySocket>(address);
}

std::string notify_message(const ServiceStatus& status) {
  std::string out;
  switch (status.state) {
    case ServiceState::stopped:
      return out;
    case ServiceState::start_pending:
      append_line(out, "STATUS=Starting (checkpoint " + std::to_string(status.checkpoint) + ")");
      break;
    case ServiceState::running:
      append_line(out, "READY=1");
      append_line(out, "STATUS=Running");
      break;
    case ServiceState::stop_pending:
      append_line(out, "STOPPING=1");
      append_line(out, "STATUS=Stopping (checkpoint " + std::to_string(status.checkpoint) + ")");
      break;
  }
  if (status.wait_hint_ms != 0) {
    // The hint is widened to 64 bits before the conversion to microseconds, so 5,000,000 ms
    // becomes 5,000,000,000 without overflowing.
    append_line(out, "EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{status.wait_hint_ms} * 1000));
  }
  return out;
}

void ServiceStatusHandle::set_status(const ServiceStatus& status) const {
  const std::string message = notify_message(status);
  // A stopped state yields no message and returns before the socket check, so an unconnected
  // handle can still report stopped.
  if (message.empty()) return;
  if (!socket_) throw Error("The service status handle is not connected");
  socket_->send(message);
}

}  // namespace sarovel::platform
