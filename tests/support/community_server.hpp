#pragma once

// Helpers for tests that run the stand-in community server (tools/community-server): its path, a
// server.json it accepts, its behaviour side file, distinct release copies, and a small blocking
// HTTP client for its /health and /env answers.
//
//   write_community_server_json(dir, id, backend_port);
//   write_community_server_behaviour(dir, {{"children", 2}, {"setsid_child", true}});
//   auto env = wait_for_community_server_env(port);     // what the server found at startup

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sarovel::testing {

// The built stand-in server.
std::filesystem::path community_server_path();

// The name of the behaviour side file that the stand-in reads next to its server.json.
inline constexpr std::string_view COMMUNITY_SERVER_SIDE_FILE = "community-server-test.json";

struct StandInRelay {
  bool enabled = false;
  std::uint16_t port = 0;
  std::uint16_t min_port = 0;
  std::uint16_t max_port = 0;
  std::string bind = "127.0.0.1";
};

// A server.json with every member the manager writes, for the instance `id`.
nlohmann::json community_server_json(std::string_view id, const StandInRelay& relay = {});
void write_community_server_json(const std::filesystem::path& dir, std::string_view id,
                                 const StandInRelay& relay = {});

// Writes the behaviour side file into the instance directory.
void write_community_server_behaviour(const std::filesystem::path& dir, const nlohmann::json& behaviour);

// Copies the stand-in to `target` with `extra` bytes appended: a distinct release that still runs.
void copy_community_server(const std::filesystem::path& target, std::string_view extra);

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One GET to 127.0.0.1:`port`; nothing when no connection or no complete answer came in time.
std::optional<HttpAnswer> http_get(std::uint16_t port, std::string_view target,
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// Polls GET /env until the server answers; throws when it does not within `timeout`.
nlohmann::json wait_for_community_server_env(std::uint16_t port,
                                             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();

// Whether a process exists and has not yet exited (a zombie counts as gone).
bool process_alive(pid_t pid);

// Polls `condition` every 10 ms until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(60'000));

}  // namespace sarovel::testing
