// Launch of the server in its job and the stop of its whole process tree, with the stand-in server as
// the child.

#include "manager/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "config/ids.hpp"
#include "config/releases.hpp"
#include "support/community_server.hpp"
#include "support/containment_fixture.hpp"
#include "support/data_dir.hpp"
#include "support/start_fixture.hpp"

namespace sarovel::manager::testing {
namespace {

namespace fs = std::filesystem;
using sarovel::testing::process_alive;
using sarovel::testing::wait_until;

constexpr std::string_view INSTANCE_ID = "6f1c0a52-8d3e-4b7a-9c21-3e4f5a6b7c8d";

ProcessTimings quick_stop() {
  ProcessTimings timings;
  timings.stop_wait = 2s;
  timings.kill_wait = 1s;
  timings.job_drain_timeout = 1s;
  return timings;
}

// An instance directory with the stand-in's server.json and a free backend port.
struct Instance {
  sarovel::testing::TempDir dir;
  std::uint16_t port = platform::testing::stand_in_backend_port();

  explicit Instance(const nlohmann::json& behaviour = nlohmann::json::object()) {
    fs::create_directory(dir / "tmp");
    sarovel::testing::write_community_server_json(dir.path(), INSTANCE_ID);
    if (!behaviour.empty()) sarovel::testing::write_community_server_behaviour(dir.path(), behaviour);
  }

  ChildProcess spawn(std::uint32_t memory_mib = 1024,
                     const std::shared_ptr<platform::JobHost>& host = platform::JobHost::system()) const {
    return spawn_instance_process(host,
                                  platform::ExecutableFile::open(sarovel::testing::community_server_path()),
                                  dir.path(), port, memory_mib);
  }

  nlohmann::json env() const { return sarovel::testing::wait_for_community_server_env(port); }
};

std::vector<pid_t> tree_of(const nlohmann::json& env) {
  std::vector<pid_t> pids{env.at("pid").get<pid_t>()};
  for (const auto& entry : env.at("descendants")) pids.push_back(entry.at("pid").get<pid_t>());
  return pids;
}

bool all_gone(const std::vector<pid_t>& pids) {
  return std::none_of(pids.begin(), pids.end(), [](pid_t pid) { return process_alive(pid); });
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// The cgroup path of each hierarchy the process belongs to ("/a/b"), from /proc/<pid>/cgroup.
std::vector<std::string> cgroups_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':', line.find(':') + 1);
    if (colon != std::string::npos) paths.push_back(line.substr(colon + 1));
  }
  return paths;
}

// Whether the process is inside the cgroup directory `dir`, as the kernel sees it.
bool member_of(pid_t pid, const fs::path& dir) {
  const std::string text = dir.string();
  const auto paths = cgroups_of(pid);
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
    return path.size() > 1 && text.ends_with(path) && text[text.size() - path.size()] == '/';
  });
}

bool cgroup_backend() {
  return platform::JobHost::system()->backend() != platform::JobBackend::process_group;
}

// Sets or clears one variable of the test process for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(SpawnInstanceProcess, ServerGetsItsCommandLineEnvironmentAndLimits) {
  ScopedEnv system_root("SystemRoot", "C:\\Windows");
  ScopedEnv windir("WINDIR", nullptr);
  ScopedEnv path("PATH", "/usr/bin:/bin");
  for (std::uint32_t memory_mib : {1024u, 16384u}) {
    SCOPED_TRACE(memory_mib);
    Instance instance;
    ChildProcess child = instance.spawn(memory_mib);
    auto env = instance.env();
    const std::string dir = instance.dir.path().string();
    EXPECT_EQ(env["argv"], nlohmann::json({sarovel::testing::community_server_path().string(), "serve",
                                           "--config", dir + "/server.json", "--host", "127.0.0.1", "--port",
                                           std::to_string(instance.port)}));
    EXPECT_EQ(env["cwd"], dir);
    // No PATH, no WINDIR when the manager has none, nothing else of the manager's environment.
    EXPECT_EQ(env["env"], nlohmann::json({{"SystemRoot", "C:\\Windows"},
                                          {"TMP", dir + "/tmp"},
                                          {"TEMP", dir + "/tmp"},
                                          {"TMPDIR", dir + "/tmp"}}));
    EXPECT_EQ(env["fds"].size(), 3u);
    EXPECT_EQ(env["sid"], child.id());
    EXPECT_EQ(env["death_signal"], SIGKILL);
    // The server itself is in its job, not only the job made with the right limits.
    const pid_t server = env["pid"].get<pid_t>();
    EXPECT_EQ(server, child.id());
    EXPECT_EQ(::getpgid(server), child.id());
    for (const auto& dir : child.job().cgroup_dirs())
      EXPECT_TRUE(member_of(server, dir)) << dir << " is not among the server's cgroups";

    const auto& dirs = child.job().cgroup_dirs();
    switch (child.job().backend()) {
      case platform::JobBackend::cgroup_v1:
        EXPECT_EQ(read_text(dirs.front() / "memory.limit_in_bytes"),
                  std::to_string(job_memory_limit(memory_mib)));
        EXPECT_EQ(read_text(dirs.back() / "pids.max"), std::to_string(JOB_TASK_LIMIT));
        break;
      case platform::JobBackend::cgroup_v2:
        EXPECT_EQ(read_text(dirs.front() / "memory.max"), std::to_string(job_memory_limit(memory_mib)));
        EXPECT_EQ(read_text(dirs.front() / "pids.max"), std::to_string(JOB_TASK_LIMIT));
        break;
      case platform::JobBackend::process_group:
        EXPECT_EQ(env["limits"]["data"], job_memory_limit(memory_mib));
        break;
    }
  }
  EXPECT_EQ(job_memory_limit(1024), 1'073'741'824u);
  EXPECT_EQ(job_memory_limit(16384), 17'179'869'184u);
  EXPECT_EQ(JOB_TASK_LIMIT, 256u);
}

TEST(SpawnInstanceProcess, WindowsVariablesPassOnlyWhenTheManagerHasThem) {
  ScopedEnv system_root("SystemRoot", "C:\\Windows");
  ScopedEnv windir("WINDIR", "C:\\Windows");
  Instance instance;
  ChildProcess child = instance.spawn();
  auto env = instance.env()["env"];
  EXPECT_EQ(env["SystemRoot"], "C:\\Windows");
  EXPECT_EQ(env["WINDIR"], "C:\\Windows");
  EXPECT_EQ(env.size(), 5u);
}

TEST(SpawnInstanceProcess, FailedLaunchLeavesNoProcessAndNoJob) {
  auto host = platform::JobHost::system();
  Instance instance;
  const fs::path program = instance.dir / "not-executable";
  std::ofstream(program) << "data";
  ::chmod(program.c_str(), 0600);
  try {
    spawn_instance_process(host, platform::ExecutableFile::open(program), instance.dir.path(), instance.port,
                           1024);
    ADD_FAILURE() << "launched";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), os_error_text(EACCES));
  }
  for (const auto& run : host->run_dirs()) {
    for (const auto& entry : fs::directory_iterator(run)) {
      EXPECT_NE(entry.path().filename().string().rfind("job-", 0), 0u) << "job left behind: " << entry.path();
    }
  }
}

TEST(SpawnInstanceProcess, JobThatCannotBeCreatedIsTheWholeMessage) {
  if (auto reason = platform::JobHost::unavailable_reason(platform::JobBackend::cgroup_v1)) {
    GTEST_SKIP() << "cgroup v1 is not available on this machine: " << *reason;
  }
  auto host = platform::JobHost::open(platform::JobBackend::cgroup_v1);
  for (const auto& run : host->run_dirs()) ASSERT_EQ(::rmdir(run.c_str()), 0);
  Instance instance;
  try {
    instance.spawn(1024, host);
    ADD_FAILURE() << "launched";
  } catch (const Error& e) {
    EXPECT_EQ(error_chain(e), std::vector<std::string>{"Could not create process job"});
  }
  EXPECT_FALSE(sarovel::testing::http_get(instance.port, "/env", 300ms).has_value());
}

TEST(SpawnInstanceProcess, ServerThatAllocatesPastItsLimitDiesAndTheExitIsSeen) {
  Instance instance(nlohmann::json{{"memory_mib", 1100}});
  ChildProcess child = instance.spawn(1024);
  auto status = run(child.wait_for(120s));  // a hang limit: a loaded machine allocates slowly
  ASSERT_TRUE(status.has_value());
  if (cgroup_backend()) {
    EXPECT_EQ(*status, (platform::ExitStatus{true, SIGKILL}));
  } else {
    EXPECT_EQ(*status, (platform::ExitStatus{false, 1}));
  }
  EXPECT_EQ(child.try_wait(), status);
}

TEST(OpenVerifiedRelease, ChecksTheDescriptorThatWillRun) {
  sarovel::testing::TempDir data;
  const fs::path source = data / "server";
  sarovel::testing::copy_community_server(source, "release for the check");
  std::ifstream in(source, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string digest = config::sha256_hex(bytes);
  config::stage_release(data.path(), source, digest, "Test");

  platform::ExecutableFile file = open_verified_release(data.path(), digest);
  EXPECT_EQ(file.path(), config::release_binary_path(data.path(), digest));

  // Another file in its place is refused before anything runs.
  const fs::path staged = config::release_binary_path(data.path(), digest);
  fs::remove(staged);
  sarovel::testing::copy_community_server(staged, "another release");
  EXPECT_EQ(message_of([&] { open_verified_release(data.path(), digest); }),
            "Release binary checksum mismatch");
  EXPECT_EQ(message_of([&] { open_verified_release(data.path(), "ABC"); }), "Invalid release digest");
}

TEST(StopChildProcessTree, LeavesNothingOfTheTree) {
  Instance instance(
      nlohmann::json{{"children", 2}, {"grandchildren", 2}, {"setsid_child", cgroup_backend()}});
  ChildProcess child = instance.spawn();
  auto tree = tree_of(instance.env());
  auto dirs = child.job().cgroup_dirs();
  ProcessTimings timings = quick_stop();
  timings.stop_wait = 120s;
  const auto started = std::chrono::steady_clock::now();
  run(stop_child_process_tree(std::move(child), timings));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s)
      << "the server ends with its job, not after the wait";
  // The job is empty once its tasks have left the cgroup; a killed task may take a moment more to
  // leave the process table on a loaded machine.
  EXPECT_TRUE(sarovel::testing::wait_until([&] { return all_gone(tree); }, 2000ms));
  for (const auto& dir : dirs) EXPECT_FALSE(fs::exists(dir));
}

TEST(StopChildProcessTree, KillsAServerThatOutlivesItsJobDirectly) {
  // The server runs outside the job, so ending the job does not end it.
  Instance instance;
  auto host = platform::JobHost::system();
  platform::SpawnOptions options;
  options.arguments = {sarovel::testing::community_server_path().string(),
                       "serve",
                       "--config",
                       (instance.dir / "server.json").string(),
                       "--host",
                       "127.0.0.1",
                       "--port",
                       std::to_string(instance.port)};
  options.working_directory = instance.dir.path();
  platform::Process outside = platform::spawn_process(
      platform::ExecutableFile::open(sarovel::testing::community_server_path()), options);
  const pid_t pid = outside.pid();
  ChildProcess child(std::move(outside), platform::ProcessJob::create(host, {1ull << 30, 256}));
  instance.env();

  ProcessTimings timings = quick_stop();
  timings.stop_wait = 300ms;
  const auto started = std::chrono::steady_clock::now();
  run(stop_child_process_tree(std::move(child), timings));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(process_alive(pid));
}

TEST(StopChildProcessTree, ProcessStillInTheJobAfterTheServerEndedFailsTheStop) {
  if (!cgroup_backend()) GTEST_SKIP() << "needs a cgroup job to move a process into";
  Instance leader_dir;
  Instance other_dir;
  auto host = platform::JobHost::system();
  platform::ProcessJob job = platform::ProcessJob::create(host, {1ull << 30, 256});
  const auto job_dirs = job.cgroup_dirs();
  // The leader runs outside the job and is killed only after stop_wait, so that a process can be
  // moved into the ended job in the meantime: one the job's termination did not see.
  platform::SpawnOptions options;
  options.arguments = {sarovel::testing::community_server_path().string(),
                       "serve",
                       "--config",
                       (leader_dir.dir / "server.json").string(),
                       "--host",
                       "127.0.0.1",
                       "--port",
                       std::to_string(leader_dir.port)};
  options.working_directory = leader_dir.dir.path();
  const auto program = platform::ExecutableFile::open(sarovel::testing::community_server_path());
  ChildProcess child(platform::spawn_process(program, options), std::move(job));
  options.arguments[3] = (other_dir.dir / "server.json").string();
  options.arguments[7] = std::to_string(other_dir.port);
  options.working_directory = other_dir.dir.path();
  platform::Process latecomer = platform::spawn_process(program, options);
  other_dir.env();
  // A process in the job from the start: its end shows that the stop has terminated the job, and the
  // latecomer is moved in only then.
  platform::SpawnOptions sentinel_options;
  sentinel_options.arguments = {"/bin/sleep", "600"};
  sentinel_options.working_directory = leader_dir.dir.path();
  sentinel_options.job = &child.job();
  platform::Process sentinel =
      platform::spawn_process(platform::ExecutableFile::open("/bin/sleep"), sentinel_options);

  // The stop waits for the leader long enough for the move to come before the drain check.
  ProcessTimings timings;
  timings.stop_wait = 3s;
  timings.kill_wait = 1s;
  timings.job_drain_timeout = 300ms;
  std::atomic<bool> moved{false};
  std::thread mover([&] {
    if (!wait_until([&] { return sentinel.try_wait().has_value(); }, 30'000ms)) return;
    // The termination closes each directory to new tasks (pids.max 0) and goes on until it is empty;
    // a process moved in before the last one is closed and empty would be ended with the others.
    auto terminated = [&] {
      return std::all_of(job_dirs.begin(), job_dirs.end(), [](const fs::path& dir) {
        const bool closed = !fs::exists(dir / "pids.max") || read_text(dir / "pids.max") == "0";
        return closed && read_text(dir / "cgroup.procs").empty();
      });
    };
    if (!wait_until(terminated, 30'000ms)) return;
    for (const auto& dir : job_dirs) std::ofstream(dir / "cgroup.procs") << latecomer.pid();
    moved = true;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(message_of([&] { run(stop_child_process_tree(std::move(child), timings)); }),
            "deadline has elapsed");
  mover.join();
  ASSERT_TRUE(moved) << "the job was never terminated";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3300ms);
  // Releasing the child closed the job, which ended the latecomer.
  EXPECT_TRUE(wait_until([&] { return latecomer.try_wait().has_value(); }, 2000ms));
}

TEST(StopProcessTree, InstanceWithoutEntryIsANoOp) {
  RunningManager m;
  const config::Instance instance = m.create();
  EXPECT_NO_THROW(m.run(stop_process_tree(m.manager(), instance.id)));
  EXPECT_NO_THROW(m.run(stop_process_tree(m.manager(), config::Uuid::random_v4())));
  EXPECT_EQ(m.status(instance.id), "stopped");
}

TEST(StopProcessTree, TakesTheEntryOutAndEndsTheTree) {
  RunningManager m;
  const config::Instance instance = m.create();
  m.behave(instance.id, {{"children", 2}, {"grandchildren", 1}});
  ChildProcess child =
      spawn_instance_process(m->job_host, open_verified_release(m->data_dir, instance.release),
                             m.instance_dir(instance.id), instance.ports.backend, 1024);
  {
    auto processes = m->processes.lock();
    processes->insert_or_assign(instance.id, InstanceRuntime(std::move(child), config::now_rfc3339()));
  }
  auto tree = tree_of(sarovel::testing::wait_for_community_server_env(instance.ports.backend));

  m.run(stop_process_tree(m.manager(), instance.id));
  {
    auto processes = m->processes.lock();
    EXPECT_EQ(processes->count(instance.id), 0u);
  }
  EXPECT_EQ(m.status(instance.id), "stopped");
  // The job is empty once its tasks have left the cgroup; a killed task may take a moment more to
  // leave the process table on a loaded machine.
  EXPECT_TRUE(sarovel::testing::wait_until([&] { return all_gone(tree); }, 2000ms));
}

TEST(ChildProcess, ReleaseEndsTheWholeTree) {
  Instance instance(nlohmann::json{{"children", 1}, {"grandchildren", 1}});
  std::vector<pid_t> tree;
  {
    ChildProcess child = instance.spawn();
    tree = tree_of(instance.env());
    EXPECT_EQ(child.try_wait(), std::nullopt);
  }
  EXPECT_TRUE(wait_until([&] { return all_gone(tree); }));
}

}  // namespace
}  // namespace sarovel::manager::testing
