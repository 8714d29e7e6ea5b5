// serve_manager as the service host runs it: with a stop signal and a ready callback, on a real data
// directory and a real listener.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "cli/serve_manager.hpp"
#include "core/error.hpp"
#include "support/data_dir.hpp"

namespace sarovel::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A listening loopback socket on a port of the kernel's choice above the instance pools (which end at
// 49999 in the test data directory), so that the configuration accepts it as management port.
int listen_above_pools() {
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) throw_os_error();
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    if (ntohs(addr.sin_port) > 50000) return fd;
    ::close(fd);
  }
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

// A port above the pools that is free now.
std::uint16_t free_port() {
  const int fd = listen_above_pools();
  const std::uint16_t port = port_of(fd);
  ::close(fd);
  return port;
}

void run_serve(Runtime& runtime, const testing::DataDir& dir, std::optional<StopReceiver> stop,
               std::atomic<int>& ready_calls) {
  runtime.block_on<void>([&]() -> asio::awaitable<void> {
    co_await serve_manager(runtime, dir.path(), std::move(stop), ReadyCallback([&ready_calls] { ++ready_calls; }));
  });
}

TEST(ServiceServe, StopRequestedBeforeServingEndsAtOnceAfterTheReadyCallback) {
  testing::DataDir dir({.admin_port = free_port()});
  Runtime runtime;
  auto [sender, reader] = make_stop_signal();
  sender.send();
  std::atomic<int> ready_calls{0};
  run_serve(runtime, dir, reader, ready_calls);
  EXPECT_EQ(ready_calls, 1);
}

TEST(ServiceServe, SenderGoneWithoutStopStillEndsServing) {
  testing::DataDir dir({.admin_port = free_port()});
  Runtime runtime;
  auto [sender, reader] = make_stop_signal();
  auto owned = std::make_unique<StopSender>(std::move(sender));
  std::atomic<int> ready_calls{0};
  std::thread dropper([&] {
    for (int i = 0; i < 6000 && ready_calls == 0; ++i) std::this_thread::sleep_for(10ms);  // a hang catch
    owned.reset();
  });
  run_serve(runtime, dir, reader, ready_calls);
  dropper.join();
  EXPECT_EQ(ready_calls, 1);
  EXPECT_FALSE(reader.value());
}

TEST(ServiceServe, TakenPortFailsWithTheSystemErrorBeforeReadiness) {
  const int taken = listen_above_pools();
  testing::DataDir dir({.admin_port = port_of(taken)});

  Runtime runtime;
  auto [sender, reader] = make_stop_signal();
  std::atomic<int> ready_calls{0};
  try {
    run_serve(runtime, dir, reader, ready_calls);
    ADD_FAILURE() << "expected the bind to fail";
  } catch (const Error& e) {
    EXPECT_EQ(error_chain(e), std::vector<std::string>{"Address already in use (os error 98)"});
  }
  EXPECT_EQ(ready_calls, 0);
  ::close(taken);
}

}  // namespace
}  // namespace sarovel::cli
