#include "platform/process_job.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "support/containment_fixture.hpp"

namespace sarovel::platform::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t GIB = 1024ull * 1024 * 1024;

class JobBackendTest : public ::testing::TestWithParam<JobBackend> {
 protected:
  void SetUp() override {
    if (auto reason = JobHost::unavailable_reason(GetParam())) {
      GTEST_SKIP() << backend_name(GetParam()) << " is not available on this machine: " << *reason;
    }
    // Each test opens its own host of the parameter's backend and shares it with the jobs it
    // creates.
    host_ = JobHost::open(GetParam());
  }

  // Processes that left their job's reach end with the test, whether it passed or not.
  void TearDown() override {
    // Only processes the backend cannot reach are listed here; everything else is left for the job
    // to end.
    for (pid_t pid : escaped_) ::kill(pid, SIGKILL);
  }

  // Both cgroup_v2 and cgroup_v1 count as cgroups; only process_group does not.
  bool cgroups() const { return GetParam() != JobBackend::process_group; }

  std::shared_ptr<JobHost> host_;
  std::vector<pid_t> escaped_;
};

std::string param_name(const ::testing::TestParamInfo<JobBackend>& info) {
  switch (info.param) {
    case JobBackend::cgroup_v2:
      return "CgroupV2";
    case JobBackend::cgroup_v1:
      return "CgroupV1";
    case JobBackend::process_group:
      return "ProcessGroup";
  }
  // Reached only for a value outside the three enumerators.
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Backends, JobBackendTest,
                         ::testing::Values(JobBackend::cgroup_v2, JobBackend::cgroup_v1, JobBackend::process_group),
                         param_name);

TEST_P(JobBackendTest, JobCgroupsLiveBeneathTheOwnCgroupWithTheirLimits) {
  if (!cgroups()) GTEST_SKIP() << "process groups have no cgroup directories";
  // Each size gets a fresh job, and the limit files must read back exactly that many bytes, e.g.
  // 1073741824 for 1 GiB.
  for (std::uint64_t memory : {1 * GIB, 16 * GIB}) {
    SCOPED_TRACE(memory);
    ProcessJob job = ProcessJob::create(host_, {memory, 256});
    ASSERT_FALSE(job.cgroup_dirs().empty());
    for (const auto& dir : job.cgroup_dirs()) {
      // <own cgroup>/sarovel-run-.../job-N
      const fs::path base = dir.parent_path().parent_path();
      // The grandparent of each job directory must be one of the host's base directories, which
      // places every job two levels below one of them.
      EXPECT_NE(std::find(host_->base_dirs().begin(), host_->base_dirs().end(), base), host_->base_dirs().end());
      EXPECT_EQ(dir.filename().string().rfind("job-", 0), 0u);
    }
    if (GetParam() == JobBackend::cgroup_v1) {
      // Under v1 the first directory is read as the memory controller's and the last as the pids
      // controller's.
      const fs::path& memory_dir = job.cgroup_dirs().front();
      EXPECT_EQ(read_text(memory_dir / "memory.limit_in_bytes"), std::to_string(memory));
      // The swap-inclusive limit is checked only where the kernel provides the file, and then it
      // must equal the memory limit.
      if (fs::exists(memory_dir / "memory.memsw.limit_in_bytes")) {
        EXPECT_EQ(read_text(memory_dir / "memory.memsw.limit_in_bytes"), std::to_string(memory));
      }
      EXPECT_EQ(read_text(job.cgroup_dirs().back() / "pids.max"), "256");
    } else {
      // Under v2 a single directory holds both memory.max and pids.max.
      EXPECT_EQ(read_text(job.cgroup_dirs().front() / "memory.max"), std::to_string(memory));
      EXPECT_EQ(read_text(job.cgroup_dirs().front() / "pids.max"), "256");
    }
    // The list is copied first, because the directories are checked after the job has let them go.
    auto dirs = job.cgroup_dirs();
    job.release();
    for (const auto& dir : dirs) EXPECT_FALSE(fs::exists(dir));
  }
}

TEST_P(JobBackendTest, ChildRunsInsideItsJobFromTheStart) {
  StandIn stand_in;
  ProcessJob job = ProcessJob::create(host_, {GIB, 256});
  // The job is handed to the spawn, which places the child inside it before it runs; adopt is then
  // given its pid.
  Process process = stand_in.spawn(&job);
  job.adopt(process.pid());
  // env waits for the server's report, so its cgroups and limits come from the running process.
  auto env = stand_in.env();
  EXPECT_EQ(job.active_processes(), 1u);
  if (cgroups()) {
    std::string cgroups = env["cgroups"].dump();
    for (const auto& dir : job.cgroup_dirs()) {
      // Each job directory must appear as the tail "/<run>/<job>" of a cgroup path in the report.
      // The closing quote of the JSON string is included, so job-1 cannot match job-10.
      EXPECT_NE(cgroups.find("/" + dir.parent_path().filename().string() + "/" + dir.filename().string() + "\""),
                std::string::npos)
          << cgroups;
    }
    // With the cgroup enforcing memory, the process's own data limit stays unlimited.
    EXPECT_EQ(env["limits"]["data"], "unlimited");
  } else {
    // The fallback limits memory per process.
    EXPECT_EQ(env["limits"]["data"], GIB);
  }
}

TEST_P(JobBackendTest, TerminateEndsTheWholeTree) {
  StandIn stand_in(nlohmann::json{{"children", 2}, {"grandchildren", 2}, {"setsid_child", true}});
  ProcessJob job = ProcessJob::create(host_, {GIB, 256});
  Process process = stand_in.spawn(&job);
  job.adopt(process.pid());
  auto env = stand_in.env();
  auto tree = tree_of(env);
  if (!cgroups()) {
    escaped_ = descendants_with_role(env, "setsid-child");
    for (pid_t pid : descendants_with_role(env, "setsid-grandchild")) escaped_.push_back(pid);
  }
  // The server plus three children (two ordinary, one in its own session), each with two
  // grandchildren: 1 + 3 × 3 = 10.
  ASSERT_EQ(tree.size(), 1u + 3u * 3u);
  // Under the fallback the three processes of the new session are no longer counted.
  EXPECT_EQ(job.active_processes(), cgroups() ? tree.size() : tree.size() - 3);

  job.terminate();
  // The server is this test's child, so its exit is observed with try_wait before the rest of the
  // tree is checked.
  ASSERT_TRUE(sarovel::testing::wait_until([&] { return process.try_wait().has_value(); }));
  if (cgroups()) {
    EXPECT_TRUE(sarovel::testing::wait_until([&] { return job.is_empty(); }));
    EXPECT_TRUE(sarovel::testing::wait_until([&] { return all_gone(tree); }));
  } else {
    // A process that made a session of its own has left the group, and took the children it
    // made afterwards along: the fallback cannot reach them.
    std::vector<pid_t> in_group{process.pid()};
    for (const char* role : {"child", "grandchild"}) {
      auto pids = descendants_with_role(env, role);
      in_group.insert(in_group.end(), pids.begin(), pids.end());
    }
    EXPECT_TRUE(sarovel::testing::wait_until([&] { return all_gone(in_group); }));
    EXPECT_TRUE(sarovel::testing::wait_until([&] { return job.is_empty(); }));
    // The setsid child and its two grandchildren stay alive; TearDown kills them.
    ASSERT_EQ(escaped_.size(), 3u);
    for (pid_t pid : escaped_) EXPECT_TRUE(sarovel::testing::process_alive(pid));
  }
}

TEST_P(JobBackendTest, ReleaseEndsEverythingLeftAndRemovesTheCgroups) {
  StandIn stand_in(nlohmann::json{{"children", 2}, {"grandchildren", 1}});
  ProcessJob job = ProcessJob::create(host_, {GIB, 256});
  Process process = stand_in.spawn(&job);
  job.adopt(process.pid());
  auto tree = tree_of(stand_in.env());
  auto dirs = job.cgroup_dirs();

  job = ProcessJob();  // released by assignment, as a ChildProcess does
  EXPECT_TRUE(sarovel::testing::wait_until([&] { return all_gone(tree); }));
  for (const auto& dir : dirs) EXPECT_FALSE(fs::exists(dir));
  // After release the job counts no processes, and terminate neither throws nor has anything to
  // end.
  EXPECT_EQ(job.active_processes(), 0u);
  EXPECT_NO_THROW(job.terminate());
}

TEST_P(JobBackendTest, ForkBombStaysUnderTheTaskLimit) {
  if (!cgroups()) GTEST_SKIP() << "process groups cannot limit the number of processes";
  constexpr std::uint32_t LIMIT = 256;
  StandIn stand_in(nlohmann::json{{"fork_bomb", true}, {"fork_bomb_cap", 4096}});
  ProcessJob job = ProcessJob::create(host_, {GIB, LIMIT});
  Process process = stand_in.spawn(&job);
  job.adopt(process.pid());
  nlohmann::json env;
  // Polls the server's report until it counts at least one failed fork.
  ASSERT_TRUE(sarovel::testing::wait_until([&] {
    env = stand_in.env();
    return env["fork_bomb"]["failures"].get<long>() > 0;
  })) << env.dump();
  // A fork refused by the task limit fails with EAGAIN.
  EXPECT_EQ(env["fork_bomb"]["first_errno"], EAGAIN);
  // Fewer than LIMIT forks succeed, since the server's own tasks also count against the limit.
  EXPECT_LT(env["fork_bomb"]["created"].get<long>(), static_cast<long>(LIMIT));
  EXPECT_LE(job.active_processes(), LIMIT);
  // The server itself goes on answering.
  auto health = sarovel::testing::http_get(stand_in.port, "/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  job.terminate();
  EXPECT_TRUE(sarovel::testing::wait_until([&] { return job.is_empty(); }));
}

TEST_P(JobBackendTest, ServerThatAllocatesPastTheLimitDies) {
  // The server tries to allocate 128 MiB under a 64 MiB limit.
  StandIn stand_in(nlohmann::json{{"memory_mib", 128}});
  ProcessJob job = ProcessJob::create(host_, {64ull * 1024 * 1024, 256});
  Process process = stand_in.spawn(&job);
  job.adopt(process.pid());
  ASSERT_TRUE(sarovel::testing::wait_until([&] { return process.try_wait().has_value(); }));
  if (cgroups()) {
    EXPECT_EQ(process.exit_status(), (ExitStatus{true, SIGKILL}));  // the kernel's out-of-memory kill
  } else {
    EXPECT_EQ(process.exit_status(), (ExitStatus{false, 1}));  // its own allocation was refused
  }
}

TEST_P(JobBackendTest, EmptyJobIsEmptyAndTerminatesQuietly) {
  ProcessJob job = ProcessJob::create(host_, {GIB, 256});
  // A job without processes is empty before and after terminate, and terminate does not throw.
  EXPECT_TRUE(job.is_empty());
  EXPECT_NO_THROW(job.terminate());
  EXPECT_TRUE(job.is_empty());
}

// A run directory whose owner is gone, holding a job cgroup with a live process in it.
TEST(JobHostOpening, LeftoversOfADeadRunAreKilledAndRemoved) {
  if (auto reason = JobHost::unavailable_reason(JobBackend::cgroup_v1)) {
    GTEST_SKIP() << "cgroup v1 is not available on this machine: " << *reason;
  }
  // The base directories come from a short-lived probe host, which is closed before the leftover
  // run is built.
  std::vector<fs::path> bases;
  {
    auto probe = JobHost::open(JobBackend::cgroup_v1);
    bases = probe->base_dirs();
  }
  // The run is built under the name of this live process, so that hosts opening meanwhile in other
  // test processes leave it alone, and then renamed to that of a dead manager (pid 0 owns nothing).
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name in field 2 may contain spaces or parentheses, so parsing starts two
  // characters after the last ')', at field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string start;
  for (int i = 0; i < 20; ++i) fields >> start;  // field 22: the start time
  // Named after this process's pid and start time, so the run counts as owned by a live process
  // while it is being built.
  const std::string live_run = "sarovel-run-" + std::to_string(::getpid()) + "-" + start + "-999999";
  const std::string dead_run = "sarovel-run-0-12345-" + std::to_string(::getpid());
  StandIn stand_in;
  Process orphan = stand_in.spawn();
  // Waits for the orphan's report, so it is running when it is placed in the cgroup.
  stand_in.env();
  for (const auto& base : bases) {
    ASSERT_EQ(::mkdir((base / live_run).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((base / live_run / "job-1").c_str(), 0755), 0);
    // Writing the pid to cgroup.procs moves the orphan into the hand-made job cgroup.
    std::ofstream(base / live_run / "job-1" / "cgroup.procs") << orphan.pid();
    // The rename makes the dead-owner name appear at once, with the job and its process already
    // inside.
    ASSERT_EQ(::rename((base / live_run).c_str(), (base / dead_run).c_str()), 0);
  }

  // Opening a host sweeps the base directories: the orphan must be killed and the dead run
  // removed.
  auto host = JobHost::open(JobBackend::cgroup_v1);
  EXPECT_TRUE(sarovel::testing::wait_until([&] { return orphan.try_wait().has_value(); }));
  for (const auto& base : bases) EXPECT_FALSE(fs::exists(base / dead_run));
  // The runs of live hosts are left alone.
  for (const auto& dir : host->run_dirs()) EXPECT_TRUE(fs::exists(dir));
}

TEST(JobHostOpening, ReleasingTheHostRemovesItsRunDirectories) {
  if (auto reason = JobHost::unavailable_reason(JobBackend::cgroup_v1)) {
    GTEST_SKIP() << "cgroup v1 is not available on this machine: " << *reason;
  }
  auto host = JobHost::open(JobBackend::cgroup_v1);
  auto dirs = host->run_dirs();
  pid_t keeper = host->keeper_pid();
  ASSERT_FALSE(dirs.empty());
  host.reset();
  for (const auto& dir : dirs) EXPECT_FALSE(fs::exists(dir));
  // The keeper process the host started ends together with the host.
  EXPECT_FALSE(sarovel::testing::process_alive(keeper));
}

TEST(JobHostOpening, SystemHostIsOpenedOnce) {
  auto first = JobHost::system();
  auto second = JobHost::system();
  // Both calls return the same shared pointer.
  EXPECT_EQ(first, second);
  // The system host takes the first available backend of cgroup v2, cgroup v1 and process groups,
  // in that order.
  if (!JobHost::unavailable_reason(JobBackend::cgroup_v2)) {
    EXPECT_EQ(first->backend(), JobBackend::cgroup_v2);
  } else if (!JobHost::unavailable_reason(JobBackend::cgroup_v1)) {
    EXPECT_EQ(first->backend(), JobBackend::cgroup_v1);
  } else {
    EXPECT_EQ(first->backend(), JobBackend::process_group);
  }
}

}  // namespace
}  // namespace sarovel::platform::testing
