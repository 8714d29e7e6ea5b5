/*
 * Tests for spawn_process, Process and ExecutableFile. Each one launches the community server
 * program through a StandIn fixture and reads back, through stand_in.env(), the startup report the
 * child serves. A typical test spawns, fetches that report, compares its fields, and kills the
 * process at the end. Together the tests cover the launch state a child must start with, dropped
 * privileges, non-blocking and remembered exit status, launch errors carried back as the child's
 * errno, running an opened descriptor rather than a path, refusal of links and non-regular files,
 * and reaping of released children.
 */
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/containment_fixture.hpp"

namespace sarovel::platform::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(Spawn, ChildStartsWithTheLaunchContract) {
  // What the test process carries must not reach the child: an inheritable descriptor, an ignored
  // signal, a blocked signal, its environment.
  int leaked = ::open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
  // Without the descriptor the test cannot check that a non-CLOEXEC descriptor is kept from the
  // child.
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // The old disposition is saved so that it can be put back once the child is launched.
  struct sigaction previous {};
  ::sigaction(SIGUSR2, &ignore, &previous);
  // old_mask restores this thread's mask after the spawn, so the blocked SIGUSR1 is in force only
  // while spawn runs.
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  StandIn stand_in;
  // The descriptor, ignored signal and blocked mask are all still in place here, so the spawn must
  // clear each one itself.
  Process process = stand_in.spawn();
  ::close(leaked);
  ::sigaction(SIGUSR2, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  auto env = stand_in.env();
  EXPECT_EQ(env["argv"], nlohmann::json(stand_in.options().arguments));
  EXPECT_EQ(env["cwd"], stand_in.dir.path().string());
  // Exactly one variable, so none of the test's own environment reaches the child.
  EXPECT_EQ(env["env"], nlohmann::json({{"TMPDIR", stand_in.dir.path().string()}}));
  // 0 for reading, 1 and 2 for writing, all on /dev/null, and nothing else.
  EXPECT_EQ(env["fds"], nlohmann::json::parse(R"([
    {"fd": 0, "target": "/dev/null", "access": 0},
    {"fd": 1, "target": "/dev/null", "access": 1},
    {"fd": 2, "target": "/dev/null", "access": 1}])"));
  // pid equal to sid and pgid means the child leads a new session and a new process group.
  EXPECT_EQ(env["pid"], process.pid());
  EXPECT_EQ(env["sid"], process.pid());
  EXPECT_EQ(env["pgid"], process.pid());
  // The parent is the test process itself, with no intermediate process left in between.
  EXPECT_EQ(env["ppid"], ::getpid());
  EXPECT_EQ(env["death_signal"], SIGKILL);
  // Hex masks from /proc status: all zero even though this thread had SIGUSR1 blocked and SIGUSR2
  // ignored at spawn time.
  EXPECT_EQ(env["signals_blocked"], "0000000000000000");
  EXPECT_EQ(env["signals_ignored"], "0000000000000000");
  process.kill();
}

// The fields of /proc/<pid>/status that say what a process may do beyond its account's rights.
std::map<std::string, std::string> privilege_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    if (name.starts_with("Cap") || name == "NoNewPrivs") {
      // Drops the spaces or tabs after the colon, so "CapEff:\t0000000000000000" is stored as
      // "0000000000000000".
      fields[name] = line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return fields;
}

TEST(Spawn, ServerRunsWithoutTheManagersPrivileges) {
  StandIn stand_in;
  Process process = stand_in.spawn();
  stand_in.env();  // the server answers: it runs the program, not the launcher's copy
  const auto fields = privilege_fields(process.pid());
  // at() throws on a missing field, so an absent line fails the test instead of comparing an empty
  // string.
  EXPECT_EQ(fields.at("NoNewPrivs"), "1");
  EXPECT_EQ(fields.at("CapInh"), "0000000000000000");
  EXPECT_EQ(fields.at("CapPrm"), "0000000000000000");
  EXPECT_EQ(fields.at("CapEff"), "0000000000000000");
  EXPECT_EQ(fields.at("CapAmb"), "0000000000000000");
  if (::geteuid() == 0) {
    // As root the bounding set goes too, so nothing the server executes gets capabilities back.
    EXPECT_EQ(fields.at("CapBnd"), "0000000000000000");
  } else {
    GTEST_LOG_(INFO) << "not root: the bounding set is the account's own and is left as it is";
  }
  process.kill();
}

TEST(Spawn, ExitStatusIsSeenWithoutWaitingAndRemembered) {
  StandIn exits(nlohmann::json{{"exit_after_ms", 100}, {"exit_code", 7}});
  Process process = exits.spawn();
  EXPECT_EQ(process.try_wait(), std::nullopt);
  ASSERT_TRUE(sarovel::testing::wait_until([&] { return process.try_wait().has_value(); }));
  // Both the stored status and a later try_wait give the same {false, 7} after the child has been
  // reaped.
  EXPECT_EQ(process.exit_status(), (ExitStatus{false, 7}));
  EXPECT_EQ(process.try_wait(), (ExitStatus{false, 7}));
  EXPECT_NO_THROW(process.kill());  // a seen exit makes killing a no-op

  StandIn runs;
  Process killed = runs.spawn();
  killed.kill();
  ASSERT_TRUE(sarovel::testing::wait_until([&] { return killed.try_wait().has_value(); }));
  // The first member marks death by signal and the second holds the signal number, which
  // describe() renders as "signal 9".
  EXPECT_EQ(killed.exit_status(), (ExitStatus{true, SIGKILL}));
  EXPECT_EQ(killed.exit_status()->describe(), "signal 9");
}

TEST(Spawn, LaunchFailuresAreTheOperatingSystemErrorOfTheChild) {
  StandIn stand_in;
  struct Case {
    std::string name;
    std::function<void(SpawnOptions&, std::filesystem::path&)> setup;
    int expected;
  };
  const std::vector<Case> cases = {
      {"not executable",
       [&](SpawnOptions&, std::filesystem::path& program) {
         // Mode 0600 has no execute bit, so exec in the child fails with EACCES.
         program = stand_in.dir.path() / "plain.txt";
         std::ofstream(program) << "not a program";
         ::chmod(program.c_str(), 0600);
       },
       EACCES},
      {"no such working directory",
       [&](SpawnOptions& options, std::filesystem::path&) { options.working_directory = stand_in.dir.path() / "gone"; },
       ENOENT},
      {"not a program format",
       [&](SpawnOptions&, std::filesystem::path& program) {
         program = stand_in.dir.path() / "garbage";
         // The contents match no executable format, so exec fails with ENOEXEC.
         std::ofstream(program) << "\x01\x02garbage";
         ::chmod(program.c_str(), 0700);
       },
       ENOEXEC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options = stand_in.options();
    std::filesystem::path program = community_server_path();
    c.setup(options, program);
    try {
      // ExecutableFile::open accepts each of these regular files, so the error can only come from
      // the launch in the child.
      spawn_process(ExecutableFile::open(program), options);
      ADD_FAILURE() << "launched";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.stage(), SpawnStage::launch);
      EXPECT_EQ(e.os_errno(), c.expected);
      EXPECT_EQ(e.message(), os_error_text(c.expected));
    }
  }
}

TEST(Spawn, RunsTheVerifiedDescriptorEvenWhenThePathIsReplaced) {
  StandIn stand_in;
  const auto program = stand_in.dir.path() / "server-copy";
  sarovel::testing::copy_community_server(program, "release 2");
  ExecutableFile verified = ExecutableFile::open(program);

  // Between the check and the launch another file takes the name.
  const auto impostor = stand_in.dir.path() / "impostor";
  std::ofstream(impostor) << "#!/bin/sh\nexit 42\n";
  ::chmod(impostor.c_str(), 0700);
  // rename swaps the name atomically, while verified still refers to the file that was opened
  // before.
  std::filesystem::rename(impostor, program);

  SpawnOptions options = stand_in.options();
  // The path now names the script, so only the descriptor can make the real server run.
  options.arguments[0] = program.string();
  Process process = spawn_process(verified, options);
  // Only the real server answers env(); the script would exit with code 42 without serving
  // anything.
  auto env = stand_in.env();
  EXPECT_EQ(env["pid"], process.pid());
  process.kill();
}

TEST(Spawn, ExecutableFileRefusesLinksAndNonRegularFiles) {
  sarovel::testing::TempDir dir;
  std::filesystem::create_symlink(community_server_path(), dir / "link");
  EXPECT_THROW(ExecutableFile::open(dir / "link"), Error);
  // A directory is refused as well as a symlink.
  EXPECT_THROW(ExecutableFile::open(dir.path()), Error);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_THROW(ExecutableFile::open(dir / "fifo"), Error);  // and does not hang on it
}

TEST(Spawn, ReleasedChildrenAreReapedInTheBackground) {
  StandIn stand_in(nlohmann::json{{"exit_after_ms", 50}});
  pid_t pid;
  {
    Process process = stand_in.spawn();
    pid = process.pid();
  }  // released while still running
  // Once it exits the launcher reaps it: no zombie stays behind.
  EXPECT_TRUE(sarovel::testing::wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace
}  // namespace sarovel::platform::testing
