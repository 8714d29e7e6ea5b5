#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sarovel::platform {

// The variable in which the service manager names its notification socket.
inline constexpr const char* NOTIFY_SOCKET_VARIABLE = "NOTIFY_SOCKET";

// How long one notification may wait for room in the service manager's queue before the report counts
// as failed; a stuck peer must not hang the service thread.
inline constexpr std::chrono::seconds NOTIFY_SEND_TIMEOUT{5};

// A close-on-exec datagram socket connected to the service manager's notification socket. Notifications
// are newline-separated KEY=VALUE assignments ("READY=1\nSTATUS=Running").
class NotifySocket {
 public:
  // `address` is an absolute path, or "@name" for an abstract socket address. Throws Error when the
  // address is malformed or nothing receives there.
  explicit NotifySocket(std::string_view address);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Sends one notification as one datagram. Throws Error on failure. Safe from any thread.
  void send(std::string_view message) const;

  const std::string& address() const noexcept { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// Reads NOTIFY_SOCKET, removes it from the environment (no child may ever report in our name) and
// connects to it. Throws Error when the variable is missing or names no usable socket.
std::shared_ptr<NotifySocket> connect_notify_socket_from_environment();

// The states, control flags and record of a service status report. The service manager learns each
// report as one notification; a stopped service reports through its exit status instead.
enum class ServiceState : std::uint32_t { stopped = 1, start_pending = 2, stop_pending = 3, running = 4 };

inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;

struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The notification that tells the service manager about `status`: STATUS= with the checkpoint while
// pending, READY=1 when running, STOPPING=1 when stopping, and EXTEND_TIMEOUT_USEC= for a wait hint.
// Empty for a stopped service: its exit status is the report.
std::string notify_message(const ServiceStatus& status);

// The handle through which a service reports its status.
class ServiceStatusHandle {
 public:
  ServiceStatusHandle() = default;
  explicit ServiceStatusHandle(std::shared_ptr<NotifySocket> socket) : socket_(std::move(socket)) {}

  // Sends the report; throws Error when it cannot be delivered.
  void set_status(const ServiceStatus& status) const;

 private:
  std::shared_ptr<NotifySocket> socket_;
};

}  // namespace sarovel::platform
