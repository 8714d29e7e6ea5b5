#include "cli/service_host.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace sarovel::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The service manager's end of the notification socket.
class NotifyReceiver {
 public:
  explicit NotifyReceiver(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw_os_error();
  }
  ~NotifyReceiver() { close(); }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // The next message, or "" after `timeout` of silence (by default only a hang catch).
  std::string receive(std::chrono::milliseconds timeout = 60s) {
    pollfd pfd{.fd = fd_, .events = POLLIN};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return {};
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
  }

  platform::ServiceStatusHandle handle() const {
    return platform::ServiceStatusHandle(std::make_shared<platform::NotifySocket>(path_.string()));
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Polls `condition` until it holds; the deadline only catches a hang.
bool wait_for(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

int checkpoint_of(const std::string& message) {
  std::smatch m;
  if (!std::regex_search(message, m, std::regex(R"(STATUS=Stopping \(checkpoint (\d+)\))"))) return -1;
  return std::stoi(m[1]);
}

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("service-host-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "data-link-free");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs run_service on a runtime of its own, on a thread of its own, as service_main does.
  std::future<void> start_run_service(StopReceiver stop, platform::ServiceStatusHandle status,
                                      ServiceOptions options) {
    return std::async(std::launch::async, [stop, status, options] {
      Runtime runtime;
      runtime.block_on<void>([&]() -> asio::awaitable<void> {
        co_await asio::co_spawn(runtime.executor(), run_service(runtime, "/unused", stop, status, options),
                                asio::use_awaitable);
      });
    });
  }

  fs::path dir_;
};

// A serve run that announces readiness, waits for the stop and then holds its shutdown until `release`
// changes.
ServeRun held_stopping_serve(StopReceiver release, std::atomic<bool>* finished = nullptr) {
  return [release, finished](Runtime&, fs::path, std::optional<StopReceiver> stop,
                             std::optional<ReadyCallback> ready) -> asio::awaitable<void> {
    (*ready)();
    co_await stop->changed();
    co_await release.changed();
    if (finished) *finished = true;
  };
}

// Counts the status reporter's ticks, and those that came after the stop (checkpoint above 1).
struct TickCounter {
  std::atomic<int> all{0};
  std::atomic<int> stopping{0};
  std::function<void(std::uint32_t)> hook() {
    return [this](std::uint32_t checkpoint) {
      if (checkpoint > 1) ++stopping;
      ++all;
    };
  }
};

TEST_F(ServiceHostTest, ReadyThenRisingStopCheckpointsUntilTheServeRunEnds) {
  NotifyReceiver receiver(dir_ / "notify.sock");
  auto [sender, reader] = make_stop_signal();
  auto [release, released] = make_stop_signal();
  TickCounter ticks;
  auto run = start_run_service(
      reader, receiver.handle(),
      {.status_tick = 50ms, .serve = held_stopping_serve(released), .on_status_tick = ticks.hook()});

  EXPECT_EQ(receiver.receive(), "READY=1\nSTATUS=Running");
  // Ticks while running report nothing and count no checkpoint.
  EXPECT_TRUE(wait_for([&] { return ticks.all >= 3; }));
  EXPECT_EQ(service_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, &sender), SERVICE_NO_ERROR);
  // A second stop changes nothing and fails nothing.
  EXPECT_EQ(service_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, &sender), SERVICE_NO_ERROR);

  std::vector<int> checkpoints;
  auto take = [&](std::chrono::milliseconds timeout) {
    const std::string message = receiver.receive(timeout);
    if (message.empty()) return false;
    EXPECT_TRUE(message.starts_with("STOPPING=1\n")) << message;
    EXPECT_TRUE(message.ends_with("\nEXTEND_TIMEOUT_USEC=30000000")) << message;
    checkpoints.push_back(checkpoint_of(message));
    return true;
  };
  // While the serve run holds its shutdown, every tick reports the next checkpoint.
  while (checkpoints.size() < 3) {
    if (!take(60s)) break;
  }
  release.send();
  run.get();
  // Whatever was reported before the run ended is queued already.
  while (take(0ms)) {
  }
  ASSERT_GE(checkpoints.size(), 3u);
  for (std::size_t i = 0; i < checkpoints.size(); ++i) EXPECT_EQ(checkpoints[i], static_cast<int>(i) + 2);
}

TEST_F(ServiceHostTest, FailedStopReportDoesNotAbandonTheGracefulStop) {
  auto receiver = std::make_unique<NotifyReceiver>(dir_ / "notify.sock");
  auto [sender, reader] = make_stop_signal();
  auto [release, released] = make_stop_signal();
  std::atomic<bool> finished{false};
  TickCounter ticks;
  auto run = start_run_service(
      reader, receiver->handle(),
      {.status_tick = 50ms, .serve = held_stopping_serve(released, &finished), .on_status_tick = ticks.hook()});
  EXPECT_EQ(receiver->receive(), "READY=1\nSTATUS=Running");
  receiver.reset();  // the service manager is gone: every report from now on fails
  ::testing::internal::CaptureStderr();
  sender.send();
  // Two failed reports: the reporter goes on after a failure, and so does the stop.
  const bool two_failed = wait_for([&] { return ticks.stopping >= 2; });
  release.send();
  run.get();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(two_failed);
  EXPECT_TRUE(finished);
  std::size_t failures = 0;
  for (std::size_t at = err.find("Service status report failed: "); at != std::string::npos;
       at = err.find("Service status report failed: ", at + 1)) {
    ++failures;
  }
  EXPECT_GE(failures, 2u) << err;
}

TEST_F(ServiceHostTest, ServeRunFailureIsTheResult) {
  NotifyReceiver receiver(dir_ / "notify.sock");
  auto [sender, reader] = make_stop_signal();
  ServeRun failing = [](Runtime&, fs::path, std::optional<StopReceiver>,
                        std::optional<ReadyCallback>) -> asio::awaitable<void> {
    co_await sleep_for(10ms);
    throw Error("Another manager already owns this data directory");
  };
  auto run = start_run_service(reader, receiver.handle(), {.status_tick = 50ms, .serve = failing});
  try {
    run.get();
    FAIL() << "expected the serve run's error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Another manager already owns this data directory");
  }
}

// The whole host in this process: the dispatcher on this thread, signals as controls, the serve run on
// the service thread's own runtime. The data directory can be set once per process, so one test holds
// the whole life.
TEST_F(ServiceHostTest, DispatcherTurnsSigtermIntoAStopAndIgnoresTheOtherSignals) {
  NotifyReceiver receiver(dir_ / "notify.sock");
  ::setenv(platform::NOTIFY_SOCKET_VARIABLE, (dir_ / "notify.sock").c_str(), 1);
  std::atomic<int> serve_runs{0};
  // The serve run ends only once the stop has been reported.
  auto [release, released] = make_stop_signal();
  ServeRun serve = [&serve_runs, released](Runtime&, fs::path data_dir, std::optional<StopReceiver> stop,
                                           std::optional<ReadyCallback> ready) -> asio::awaitable<void> {
    ++serve_runs;
    EXPECT_EQ(data_dir, fs::canonical(data_dir));
    (*ready)();
    co_await stop->changed();
    co_await released.changed();
  };

  std::vector<std::string> messages;
  std::thread service_manager([&] {
    messages.push_back(receiver.receive());
    messages.push_back(receiver.receive());
    for (const int s : {SIGHUP, SIGUSR1, SIGUSR2}) ::kill(::getpid(), s);
    // None of them may stop the service: nothing arrives.
    messages.push_back(receiver.receive(300ms));
    ::kill(::getpid(), SIGTERM);
    messages.push_back(receiver.receive());
    release.send();
  });
  dispatch_service(dir_ / "." / "data-link-free", {.status_tick = 100ms, .serve = serve});
  service_manager.join();

  EXPECT_EQ(serve_runs, 1);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "STATUS=Starting (checkpoint 1)\nEXTEND_TIMEOUT_USEC=30000000");
  EXPECT_EQ(messages[1], "READY=1\nSTATUS=Running");
  EXPECT_EQ(messages[2], "");
  EXPECT_EQ(messages[3], "STOPPING=1\nSTATUS=Stopping (checkpoint 2)\nEXTEND_TIMEOUT_USEC=30000000");
  // The variable never reaches a child, and a clean run writes no error file.
  EXPECT_EQ(std::getenv(platform::NOTIFY_SOCKET_VARIABLE), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "data-link-free" / SERVICE_ERROR_FILE));

  try {
    dispatch_service(dir_ / "data-link-free", {.serve = serve});
    ADD_FAILURE() << "a second service run in one process must be refused";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Service already initialized");
  }
  EXPECT_EQ(serve_runs, 1);
}

TEST(ServiceControlHandler, OnlyStopAndShutdownStop) {
  const struct {
    std::uint32_t control;
    std::uint32_t answer;
    bool stops;
  } cases[] = {
      {SERVICE_CONTROL_INTERROGATE, SERVICE_NO_ERROR, false},
      {2 /* pause */, SERVICE_ERROR_CALL_NOT_IMPLEMENTED, false},
      {3 /* continue */, SERVICE_ERROR_CALL_NOT_IMPLEMENTED, false},
      {SERVICE_CONTROL_PARAMCHANGE, SERVICE_ERROR_CALL_NOT_IMPLEMENTED, false},
      {SERVICE_CONTROL_USER_1, SERVICE_ERROR_CALL_NOT_IMPLEMENTED, false},
      {SERVICE_CONTROL_USER_2, SERVICE_ERROR_CALL_NOT_IMPLEMENTED, false},
      {15 /* preshutdown */, SERVICE_ERROR_CALL_NOT_IMPLEMENTED, false},
      {SERVICE_CONTROL_STOP, SERVICE_NO_ERROR, true},
      {SERVICE_CONTROL_SHUTDOWN, SERVICE_NO_ERROR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    auto [sender, reader] = make_stop_signal();
    EXPECT_EQ(service_control_handler(c.control, 0, nullptr, &sender), c.answer);
    EXPECT_EQ(reader.value(), c.stops);
  }
  EXPECT_EQ(control_for_signal(SIGTERM), SERVICE_CONTROL_STOP);
  for (const int s : {SIGHUP, SIGUSR1, SIGUSR2}) {
    auto [sender, reader] = make_stop_signal();
    EXPECT_EQ(service_control_handler(control_for_signal(s), 0, nullptr, &sender),
              SERVICE_ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_FALSE(reader.value());
  }
}

TEST(StopSignal, WaitsEndOnStopOnSenderLossAndOnCancellation) {
  using namespace asio::experimental::awaitable_operators;
  Runtime runtime;
  auto [sender, reader] = make_stop_signal();
  auto run = [&](auto body) {
    runtime.block_on<void>([&]() -> asio::awaitable<void> {
      co_await asio::co_spawn(runtime.executor(), body(), asio::use_awaitable);
    });
  };

  // A cancelled wait leaves nothing behind that a later stop would wake.
  run([r = reader]() -> asio::awaitable<void> {
    auto outcome = co_await (r.changed() || sleep_for(20ms));
    EXPECT_EQ(outcome.index(), 1u);
  });
  EXPECT_EQ(reader.waiting(), 0u);

  // A stop sent from another thread wakes the waiter (sent once it really waits).
  std::thread stopper([&sender, r = reader] {
    wait_for([&] { return r.waiting() == 1; });
    sender.send();
  });
  run([r = reader]() -> asio::awaitable<void> {
    co_await r.changed();
    EXPECT_TRUE(r.value());
  });
  stopper.join();
  // Once true, a wait completes at once.
  run([r = reader]() -> asio::awaitable<void> { co_await r.changed(); });

  // The sender going away ends the wait too, with the value still false.
  auto [lost_sender, lost_reader] = make_stop_signal();
  auto owned = std::make_unique<StopSender>(std::move(lost_sender));
  std::thread dropper([&owned, r = lost_reader] {
    wait_for([&] { return r.waiting() == 1; });
    owned.reset();
  });
  run([r = lost_reader]() -> asio::awaitable<void> {
    co_await r.changed();
    EXPECT_FALSE(r.value());
  });
  dropper.join();
}

}  // namespace
}  // namespace sarovel::cli
