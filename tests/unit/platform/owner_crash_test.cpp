// When the process that owns the jobs dies without releasing them, its instances die with it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "support/containment_fixture.hpp"

// Passed to posix_spawn so the launcher helper inherits this process's environment.
extern char** environ;

namespace sarovel::platform::testing {
namespace {

namespace fs = std::filesystem;

struct Launched {
  pid_t launcher = -1;
  pid_t leader = -1;
  std::vector<fs::path> run_dirs;
};

// Starts the helper and reads what it reports until "ready".
Launched start_launcher(const std::string& backend, const StandIn& stand_in) {
  int out[2];
  // O_CLOEXEC keeps both ends out of the helper. The dup2 action then gives it a copy of the write
  // end as standard output, and a descriptor made by dup2 does not carry that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {SAROVEL_CONTAINED_LAUNCHER, backend, community_server_path().string(),
                                   stand_in.dir.path().string(), std::to_string(stand_in.port)};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Launched launched;
  int rc = ::posix_spawn(&launched.launcher, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn");
  // The parent's write end is closed before reading. If the helper exits without printing ready,
  // fgets then reaches end of file instead of blocking.
  FILE* lines = ::fdopen(out[0], "r");
  char buffer[4096];
  // Reads lines of the form "leader <pid>" and "run <dir>" until "ready" or end of file; other
  // lines are ignored.
  while (std::fgets(buffer, sizeof buffer, lines) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line == "ready") break;
    // "leader " is seven characters long, so the pid starts at index 7; "run " takes four.
    if (line.rfind("leader ", 0) == 0) launched.leader = std::stoi(line.substr(7));
    if (line.rfind("run ", 0) == 0) launched.run_dirs.emplace_back(line.substr(4));
  }
  std::fclose(lines);
  return launched;
}

class OwnerCrashTest : public ::testing::TestWithParam<std::string> {};

TEST_P(OwnerCrashTest, KillingTheOwnerTakesTheInstanceTreeWithIt) {
  const std::string backend = GetParam();
  // Every backend name except process_group is treated as cgroup-based here.
  const bool cgroups = backend != "process_group";
  if (backend == "cgroup_v1") {
    if (auto reason = JobHost::unavailable_reason(JobBackend::cgroup_v1)) {
      GTEST_SKIP() << "cgroup v1 is not available on this machine: " << *reason;
    }
  }
  // Under the fallback a process that leaves the group escapes; leave that out there.
  StandIn stand_in(nlohmann::json{{"children", 2}, {"grandchildren", 1}, {"setsid_child", cgroups}});
  Launched launched = start_launcher(backend, stand_in);
  ASSERT_GT(launched.leader, 0);
  auto env = stand_in.env();
  ASSERT_EQ(env["pid"], launched.leader);
  auto tree = tree_of(env);
  // The server plus two children with one grandchild each makes 5. Under cgroups the setsid child
  // and its grandchild add 2, making 7.
  ASSERT_EQ(tree.size(), cgroups ? 7u : 5u);

  // SIGKILL gives the helper no chance to release its jobs, which is the crash this test is about.
  ASSERT_EQ(::kill(launched.launcher, SIGKILL), 0);
  int status = 0;
  // Only the helper is this test's child and can be reaped. The tree's processes can only be
  // checked for liveness.
  ASSERT_EQ(::waitpid(launched.launcher, &status, 0), launched.launcher);
  EXPECT_TRUE(sarovel::testing::wait_until([&] { return all_gone(tree); }));
  for (pid_t pid : tree) EXPECT_FALSE(sarovel::testing::process_alive(pid)) << pid;
  // The keeper also removes the dead owner's cgroups.
  for (const auto& dir : launched.run_dirs) {
    // Each run directory is polled, because it disappears only some time after the owner dies.
    EXPECT_TRUE(sarovel::testing::wait_until([&] { return !fs::exists(dir); })) << dir;
  }
}

// The lambda names each instance after its backend string.
INSTANTIATE_TEST_SUITE_P(Backends, OwnerCrashTest, ::testing::Values("system", "cgroup_v1", "process_group"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace sarovel::platform::testing
