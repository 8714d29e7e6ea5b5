#pragma once

// Processes held in a freezer group of the cgroup v1 freezer hierarchy. A frozen process takes a
// SIGKILL only once it is thawed, so it outlives every wait of a process-tree stop: the one real way
// to make such a stop fail with nothing of the manager changed. The group is thawed and removed when
// the object goes, after which the pending kills take effect.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/start_fixture.hpp"

namespace sarovel::manager::testing {

// The error of a tree stop whose waits ran out.
inline constexpr std::string_view DEADLINE_ELAPSED = "deadline has elapsed";

// Short stop waits, so that a frozen server makes its stop give up within a second.
inline Timings short_stop_timings() {
  Timings timings = fast_timings();
  timings.process.stop_wait = 300ms;
  timings.process.kill_wait = 300ms;
  timings.process.job_drain_timeout = 300ms;
  return timings;
}

class FrozenProcesses {
 public:
  static std::filesystem::path hierarchy() { return "/sys/fs/cgroup/freezer"; }

  // Why processes cannot be frozen here, or nothing when they can.
  static std::optional<std::string> unavailable_reason() {
    if (!std::filesystem::exists(hierarchy() / "cgroup.procs")) {
      return "the cgroup v1 freezer hierarchy is not mounted at " + hierarchy().string();
    }
    if (::access(hierarchy().c_str(), W_OK) != 0) return "the freezer hierarchy is not writable by this user";
    return std::nullopt;
  }

  FrozenProcesses() {
    static std::atomic<unsigned> counter{0};
    dir_ = hierarchy() / ("sarovel-test-freeze-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directory(dir_);
  }
  FrozenProcesses(const FrozenProcesses&) = delete;
  FrozenProcesses& operator=(const FrozenProcesses&) = delete;

  ~FrozenProcesses() {
    write("freezer.state", "THAWED");
    // The group can be removed once its killed members have left it (the limit only catches a hang).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ignored;
    while (!std::filesystem::remove(dir_, ignored) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Moves `pid` into the group and waits until the group reports itself frozen.
  void freeze(pid_t pid) {
    write("cgroup.procs", std::to_string(pid));
    write("freezer.state", "FROZEN");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state() != "FROZEN") {
      if (std::chrono::steady_clock::now() >= end) throw std::runtime_error("the freezer group did not freeze");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  void write(const char* file, const std::string& text) const {
    std::ofstream out(dir_ / file);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("could not write " + (dir_ / file).string());
  }
  std::string state() const {
    std::ifstream in(dir_ / "freezer.state");
    std::string text;
    std::getline(in, text);
    return text;
  }

  std::filesystem::path dir_;
};

}  // namespace sarovel::manager::testing
