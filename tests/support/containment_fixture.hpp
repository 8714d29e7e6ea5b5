#pragma once

// Runs the stand-in community server as a contained child, for the tests of the launcher and of the
// job backends.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/process_job.hpp"
#include "platform/spawn.hpp"
#include "support/community_server.hpp"
#include "support/data_dir.hpp"

namespace sarovel::platform::testing {

using namespace std::chrono_literals;
using sarovel::testing::community_server_path;

inline constexpr std::string_view TEST_INSTANCE_ID = "0b7c2f1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";

// A backend port for a stand-in, below the kernel's ephemeral range: a port that the kernel picked and
// let go could be taken by an outgoing connection of a test running beside this one before the
// stand-in binds it. Each test process owns one lane of 25 ports (an exclusive lock on a lane file
// shared by every test process of the machine) and hands them out in turn, skipping any that cannot
// be bound; without a lane it falls back to a port of the kernel's choice.
inline std::uint16_t stand_in_backend_port() {
  constexpr unsigned LANES = 20;
  constexpr unsigned PORTS_PER_LANE = 25;
  constexpr unsigned FIRST_PORT = 9500;
  static const int lane = [] {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "sarovel-test-stand-in-lanes";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    for (unsigned i = 0; i < LANES; ++i) {
      const unsigned candidate = (static_cast<unsigned>(::getpid()) + i) % LANES;
      const std::string file = (dir / ("lane-" + std::to_string(candidate))).string();
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return static_cast<int>(candidate);  // kept open
      ::close(fd);
    }
    return -1;
  }();
  static std::atomic<unsigned> next{0};
  if (lane < 0) return sarovel::testing::free_tcp_port();
  for (unsigned tries = 0; tries < PORTS_PER_LANE; ++tries) {
    const auto port = static_cast<std::uint16_t>(FIRST_PORT + static_cast<unsigned>(lane) * PORTS_PER_LANE +
                                                 next++ % PORTS_PER_LANE);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  return sarovel::testing::free_tcp_port();
}

// An instance directory with a server.json for the stand-in, and a free backend port.
struct StandIn {
  sarovel::testing::TempDir dir;
  std::uint16_t port = stand_in_backend_port();

  explicit StandIn(const nlohmann::json& behaviour = nlohmann::json::object()) {
    sarovel::testing::write_community_server_json(dir.path(), TEST_INSTANCE_ID);
    if (!behaviour.empty()) sarovel::testing::write_community_server_behaviour(dir.path(), behaviour);
  }

  SpawnOptions options(ProcessJob* job = nullptr) const {
    SpawnOptions options;
    options.arguments = {community_server_path().string(), "serve",     "--config", (dir.path() / "server.json").string(),
                         "--host",                         "127.0.0.1", "--port",   std::to_string(port)};
    options.environment = {"TMPDIR=" + dir.path().string()};
    options.working_directory = dir.path();
    options.job = job;
    return options;
  }

  Process spawn(ProcessJob* job = nullptr) const {
    return spawn_process(ExecutableFile::open(community_server_path()), options(job));
  }

  nlohmann::json env() const { return sarovel::testing::wait_for_community_server_env(port); }
};

// Processes of a started stand-in: the server and the descendants it reported, or only the
// descendants with the given role ("child", "grandchild", "setsid-child", "setsid-grandchild").
inline std::vector<pid_t> tree_of(const nlohmann::json& env) {
  std::vector<pid_t> pids{env.at("pid").get<pid_t>()};
  for (const auto& entry : env.at("descendants")) pids.push_back(entry.at("pid").get<pid_t>());
  return pids;
}
inline std::vector<pid_t> descendants_with_role(const nlohmann::json& env, std::string_view role) {
  std::vector<pid_t> pids;
  for (const auto& entry : env.at("descendants")) {
    if (entry.at("role") == role) pids.push_back(entry.at("pid").get<pid_t>());
  }
  return pids;
}

inline bool all_gone(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    if (sarovel::testing::process_alive(pid)) return false;
  }
  return true;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace sarovel::platform::testing
