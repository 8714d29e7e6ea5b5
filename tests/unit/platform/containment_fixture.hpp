#pragma once

// Runs the stand-in community server as a contained child, for the tests of the launcher and of the
// job backends.

#include <gtest/gtest.h>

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

// An instance directory with a server.json for the stand-in, and a free backend port.
struct StandIn {
  sarovel::testing::TempDir dir;
  std::uint16_t port = sarovel::testing::free_tcp_port();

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
