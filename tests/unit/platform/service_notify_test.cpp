/*
 * Tests the service-manager notification path. NotifySocket sends datagrams to a Unix socket named
 * by an absolute path or by an abstract address written with a leading '@'.
 * connect_notify_socket_from_environment takes the address from NOTIFY_SOCKET and removes the
 * variable, and notify_message turns a ServiceStatus into the text to send. A local Receiver plays
 * the service manager by binding the address and reading one datagram at a time. The last test
 * covers SignalPipe, which hands caught signals to wait until the pipe is closed.
 */
#include "platform/service_notify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "core/error.hpp"
#include "platform/signals.hpp"

namespace sarovel::platform {
namespace {

namespace fs = std::filesystem;

// The service manager's side: a datagram socket bound at a path or an abstract address.
class Receiver {
 public:
  explicit Receiver(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t length = 0;
    // A leading '@' marks an abstract address. sun_path then starts with the zero byte left by
    // value-initialisation, and the length covers the name without a terminator.
    if (address.front() == '@') {
      std::memcpy(addr.sun_path + 1, address.data() + 1, address.size() - 1);
      // For "@abc", "abc" is copied after the zero byte, and the length is the offset plus 4: the
      // zero byte plus three characters.
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    } else {
      std::memcpy(addr.sun_path, address.data(), address.size());
      // A path address counts its terminating zero byte in the length.
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0) throw_os_error();
    // A five-second receive timeout keeps receive from blocking forever when no datagram arrives.
    const timeval timeout{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Receiver() { ::close(fd_); }

  std::optional<std::string> receive() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A timeout or error gives nullopt, which fails the test's comparison instead of hanging it.
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
};

class NotifySocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid plus a random number keeps the directories of parallel runs apart.
    dir_ = fs::temp_directory_path() / ("notify-test-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  // The variable is unset so that no later test inherits it.
  void TearDown() override {
    ::unsetenv(NOTIFY_SOCKET_VARIABLE);
    fs::remove_all(dir_);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(NotifySocketTest, DeliversToPathAndAbstractAddresses) {
  const std::string abstract = "@sarovel-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {path("notify.sock"), abstract}) {
    SCOPED_TRACE(address);
    Receiver receiver(address);
    NotifySocket socket(address);
    socket.send("READY=1\nSTATUS=Running");
    EXPECT_EQ(receiver.receive(), "READY=1\nSTATUS=Running");
  }
}

// Each case must be refused by the constructor with exactly this message. The 201-character path
// does not fit in sun_path.
TEST_F(NotifySocketTest, RefusesUnusableAddresses) {
  const struct {
    std::string address;
    std::string message;
  } cases[] = {
      {"relative/notify.sock", "The notification socket must be an absolute path or an abstract address"},
      {"@", "The notification socket must be an absolute path or an abstract address"},
      {"/" + std::string(200, 'x'), "The notification socket path is too long or malformed"},
      {path("missing.sock"), "Could not connect to the notification socket " + path("missing.sock")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    try {
      NotifySocket socket(c.address);
      ADD_FAILURE() << "expected a refusal";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // A socket file whose owner is gone is as unusable as a missing one.
  { Receiver gone(path("gone.sock")); }
  // The Receiver above bound the path and then closed its socket, leaving the file with no
  // listener. Connecting must therefore fail with ECONNREFUSED somewhere in the error's chain.
  try {
    NotifySocket socket(path("gone.sock"));
    ADD_FAILURE() << "expected a refusal";
  } catch (const Error& e) {
    EXPECT_EQ(chain_os_errno(e), ECONNREFUSED);
  }
}

TEST_F(NotifySocketTest, SendFailsOnceTheServiceManagerIsGone) {
  auto receiver = std::make_optional<Receiver>(path("notify.sock"));
  NotifySocket socket(path("notify.sock"));
  // Destroying the receiver closes its socket, so the next send on the connected socket must throw
  // Error.
  receiver.reset();
  EXPECT_THROW(socket.send("READY=1"), Error);
}

TEST_F(NotifySocketTest, EnvironmentVariableIsConsumedAndNeverInherited) {
  // Without the variable the call throws an Error whose text names it. The inner catch checks the
  // text, then rethrows for EXPECT_THROW.
  EXPECT_THROW(
      {
        try {
          connect_notify_socket_from_environment();
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "NOTIFY_SOCKET is not set");
          throw;
        }
      },
      Error);

  // Even an unusable value is removed: no child may try to report in our name.
  ::setenv(NOTIFY_SOCKET_VARIABLE, path("missing.sock").c_str(), 1);
  EXPECT_THROW(connect_notify_socket_from_environment(), Error);
  EXPECT_EQ(std::getenv(NOTIFY_SOCKET_VARIABLE), nullptr);

  Receiver receiver(path("notify.sock"));
  ::setenv(NOTIFY_SOCKET_VARIABLE, path("notify.sock").c_str(), 1);
  // Descriptors already open are recorded, so that only those opened by the call are checked
  // below.
  std::set<int> before;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) before.insert(std::stoi(entry.path().filename()));
  auto socket = connect_notify_socket_from_environment();
  EXPECT_EQ(std::getenv(NOTIFY_SOCKET_VARIABLE), nullptr);
  socket->send("STATUS=x");
  EXPECT_EQ(receiver.receive(), "STATUS=x");

  // Every descriptor it opened is close-on-exec.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    if (before.count(fd) != 0) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory iterator's own descriptor
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
  }
}

// Each status becomes exactly one message, and stopped becomes an empty one.
TEST(NotifyMessage, OneNotificationPerReport) {
  const struct {
    ServiceStatus status;
    std::string message;
  } cases[] = {
      {{.state = ServiceState::start_pending, .checkpoint = 1, .wait_hint_ms = 30000},
       "STATUS=Starting (checkpoint 1)\nEXTEND_TIMEOUT_USEC=30000000"},
      {{.state = ServiceState::running, .controls_accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN},
       "READY=1\nSTATUS=Running"},
      {{.state = ServiceState::stop_pending, .checkpoint = 2, .wait_hint_ms = 30000},
       "STOPPING=1\nSTATUS=Stopping (checkpoint 2)\nEXTEND_TIMEOUT_USEC=30000000"},
      // A wrapped counter carries no wait hint, so no extension either.
      {{.state = ServiceState::stop_pending, .checkpoint = 0, .wait_hint_ms = 0},
       "STOPPING=1\nSTATUS=Stopping (checkpoint 0)"},
      {{.state = ServiceState::stopped, .exit_code = 1}, ""},
  };
  // The wait hint in milliseconds becomes EXTEND_TIMEOUT_USEC in microseconds: 30000 ms gives
  // 30000000.
  for (const auto& c : cases) EXPECT_EQ(notify_message(c.status), c.message);
}

TEST(SignalPipe, ForwardsCaughtSignalsUntilClosedAndRestoresDispositions) {
  struct sigaction before {};
  ::sigaction(SIGUSR2, nullptr, &before);
  {
    // Only one SignalPipe may exist at a time, so a second one throws while this one is alive.
    SignalPipe pipe{SIGUSR1, SIGUSR2};
    EXPECT_THROW(SignalPipe second{SIGHUP}, Error);
    ::raise(SIGUSR2);
    ::raise(SIGUSR1);
    // Signals come out in the order they were raised, SIGUSR2 first.
    EXPECT_EQ(pipe.wait(), SIGUSR2);
    EXPECT_EQ(pipe.wait(), SIGUSR1);
    ::raise(SIGUSR1);
    pipe.close();
    // What arrived before close() still comes out first; afterwards the pipe stays closed.
    EXPECT_EQ(pipe.wait(), SIGUSR1);
    EXPECT_EQ(pipe.wait(), std::nullopt);
    EXPECT_EQ(pipe.wait(), std::nullopt);
  }
  // Once the pipe is destroyed, SIGUSR2 must have the handler it had before the pipe was made.
  struct sigaction after {};
  ::sigaction(SIGUSR2, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  // A new pipe may follow once the first is gone.
  SignalPipe again{SIGUSR1};
}

}  // namespace
}  // namespace sarovel::platform
