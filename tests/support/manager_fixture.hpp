#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

// A real Manager on a temporary data directory, with port pools of its own per test so that tests
// running side by side never race for the same ports.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/records.hpp"
#include "manager/instance_ops.hpp"
#include "manager/manager.hpp"
#include "manager/process.hpp"
#include "support/data_dir.hpp"

namespace sarovel::manager::testing {

using namespace std::chrono_literals;

inline constexpr unsigned PORT_SLOTS = 50;
inline constexpr unsigned PORT_LANES = 25;
inline constexpr unsigned SLOTS_PER_LANE = PORT_SLOTS / PORT_LANES;

// The first port of a slot: 400 ports each, from 10100 up to 30899, below the kernel's ephemeral range,
// passing over the first ports of the pools that `init` writes (10000, 20000 and 30000 on), which
// black-box tests may use while these tests run. The black-box tests' own pools lie from 30900 up.
inline unsigned port_slot_base(unsigned slot) {
  constexpr unsigned SLOT_SIZE = 400;
  // Blocks 24 (19700-20099) and 49 (29700-30099) hold the first hundred ports of those pools.
  const unsigned block = slot + (slot >= 24 ? 1 : 0) + (slot >= 48 ? 1 : 0);
  return 10100 + block * SLOT_SIZE;
}

// The lane of port slots that this process owns: claimed once by an exclusive lock on a lane file that
// every test process of the machine shares, and held until the process ends, so that test binaries
// run side by side never draw the same ports. When every lane is taken, the process waits for one.
// Whether every port of a lane can be bound now: a process that held the lane before may have ended
// while the servers it started are still being killed, and their ports must not be drawn again yet.
inline bool port_lane_is_quiet(unsigned lane) {
  for (unsigned slot = lane * SLOTS_PER_LANE; slot < (lane + 1) * SLOTS_PER_LANE; ++slot) {
    const unsigned base = port_slot_base(slot);
    for (unsigned port = base; port < base + 400; ++port) {
      for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        if (type == SOCK_DGRAM && port < base + 200) continue;  // https and backend ports are TCP only
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int one = 1;
        if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (!bound) return false;
      }
    }
  }
  return true;
}

inline unsigned claimed_port_lane() {
  static const unsigned lane = [] {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "sarovel-test-port-lanes";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const auto lane_file = [&](unsigned lane) {
      return ::open((dir / ("lane-" + std::to_string(lane))).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    };
    const auto first = static_cast<unsigned>(::getpid()) % PORT_LANES;
    for (unsigned i = 0; i < PORT_LANES; ++i) {
      const unsigned candidate = (first + i) % PORT_LANES;
      const int fd = lane_file(candidate);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (port_lane_is_quiet(candidate)) return candidate;  // the descriptor stays open
      }
      ::close(fd);
    }
    const int fd = lane_file(first);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot claim a lane of test ports");
    return first;
  }();
  return lane;
}

// Pools of 100 ports each (media: 6 blocks of 16), below the kernel's ephemeral range. Successive
// managers of one process take the slots of its lane in turn.
inline sarovel::testing::DataDirOptions isolated_pools(sarovel::testing::DataDirOptions options = {}) {
  static std::atomic<unsigned> counter{0};
  const unsigned slot = claimed_port_lane() * SLOTS_PER_LANE + counter++ % SLOTS_PER_LANE;
  const auto base = static_cast<std::uint16_t>(port_slot_base(slot));
  options.https_ports = {base, static_cast<std::uint16_t>(base + 99)};
  options.backend_ports = {static_cast<std::uint16_t>(base + 100), static_cast<std::uint16_t>(base + 199)};
  options.relay_ports = {static_cast<std::uint16_t>(base + 200), static_cast<std::uint16_t>(base + 299)};
  options.media_ports = {static_cast<std::uint16_t>(base + 300), static_cast<std::uint16_t>(base + 399)};
  options.media_block = 16;
  options.admin_port = 8443;
  return options;
}

inline Timings short_timings() {
  Timings timings;
  timings.operation_lock_timeout = 200ms;
  return timings;
}

inline ManagerOptions test_options() {
  ManagerOptions options;
  options.timings = short_timings();
  return options;
}

// Runs one coroutine to completion on a fresh io_context and returns its value (or throws its error).
template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

inline void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  future.get();
}

// The message of what `fn` throws, or "" when it does not throw.
template <typename F>
std::string message_of(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline config::Settings settings(std::string label = "Community") {
  return config::Settings{std::move(label), "eu-west", true, 100, 2048, false};
}

// Stops the process tree of every instance still in the process table, whatever fails: a fixture's
// teardown leaves no server behind. `run` drives one awaitable to its end on the fixture's threads.
template <typename Run>
void stop_every_instance(const std::shared_ptr<Manager>& manager, Run&& run) {
  std::vector<config::Uuid> ids;
  {
    auto processes = manager->processes.lock();
    for (const auto& [id, runtime] : *processes) ids.push_back(id);
  }
  for (const auto& id : ids) {
    try {
      run(stop_process_tree(manager, id));
    } catch (...) {
    }
  }
}

// One instance created on a fresh manager: the fixture of the instance operation and handler tests.
class OneInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = open_manager(dir.path(), test_options());
    request = config::Uuid::random_v4();
    instance = run(create_instance_operation(manager, request, settings()));
  }

  std::string update_error(std::uint64_t revision, const config::Settings& s) {
    return sarovel::testing::message_of(
        [&] { run(update_settings_operation(manager, instance.id, revision, s)); });
  }

  // A runtime entry without a process: the instance counts as launched.
  void mark_launched() {
    auto processes = manager->processes.lock();
    processes->emplace(instance.id, InstanceRuntime(ChildProcess(), "now"));
  }

  // Makes the next state.json save fail: a non-empty directory stands where the file is replaced.
  void block_state_file() {
    std::filesystem::rename(dir.path() / "state.json", dir.scratch() / "state.json");
    std::filesystem::create_directories(dir.path() / "state.json" / "blocker");
  }
  void unblock_state_file() {
    std::filesystem::remove_all(dir.path() / "state.json");
    std::filesystem::rename(dir.scratch() / "state.json", dir.path() / "state.json");
  }

  config::Audit last_audit() const { return dir.read_state().audit.back(); }
  std::size_t audit_count() const { return dir.read_state().audit.size(); }

  sarovel::testing::DataDir dir{isolated_pools()};
  std::shared_ptr<Manager> manager;
  config::Uuid request;
  config::Instance instance;
};

}  // namespace sarovel::manager::testing
