#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"

namespace sarovel::platform {

// How jobs are made on this host, chosen once when a JobHost opens.
enum class JobBackend {
  cgroup_v2,      // one cgroup v2 per job: memory.max, memory.swap.max, pids.max, cgroup.kill
  cgroup_v1,      // one cgroup per job in the v1 memory and pids hierarchies
  process_group,  // one session and process group per job; see docs/process-containment.md
};

std::string_view backend_name(JobBackend backend);

struct JobLimits {
  std::uint64_t memory_bytes = 0;  // for the whole job, swap included where the backend can; 0: none
  std::uint32_t max_tasks = 0;     // processes and threads together; 0: none
};

// What a child does between fork and exec to enter its job. Prepared before the fork, because the
// child of a multi-threaded process may only make plain system calls.
struct JobPlacement {
  std::vector<UniqueFd> procs_files;        // cgroup.procs files the child writes "0" into
  std::optional<std::uint64_t> data_limit;  // RLIMIT_DATA of the child (process-group backend)
};

class ProcessJob;

// The containment of this process: the backend, the cgroup directories that hold this run's jobs
// and the keeper process that ends every job when this process dies without releasing them.
class JobHost : public std::enable_shared_from_this<JobHost> {
 public:
  // The host that the manager uses, opened on first use with the best backend available; when it
  // falls back to process groups it says once on standard error what that cannot enforce.
  static std::shared_ptr<JobHost> system();

  // Opens a host with the given backend; throws when this machine cannot provide it. Job
  // cgroups left behind by runs that have died are killed and removed first.
  static std::shared_ptr<JobHost> open(JobBackend backend);

  // Why the backend cannot be used here, or nothing when it can.
  static std::optional<std::string> unavailable_reason(JobBackend backend);

  ~JobHost();
  JobHost(const JobHost&) = delete;
  JobHost& operator=(const JobHost&) = delete;

  JobBackend backend() const noexcept { return backend_; }

  // The directories that hold this run's job cgroups (one per hierarchy); empty for process groups.
  const std::vector<std::filesystem::path>& run_dirs() const noexcept { return run_dirs_; }

  // The cgroup directories of this host's parent cgroups, where leftovers of dead runs are looked for.
  const std::vector<std::filesystem::path>& base_dirs() const noexcept { return base_dirs_; }

  // The pid of the keeper process.
  pid_t keeper_pid() const noexcept { return keeper_pid_; }

 private:
  friend class ProcessJob;
  struct Private {};

 public:
  explicit JobHost(Private) {}

 private:
  void start_keeper();
  void notify_keeper(char op, pid_t pgid) noexcept;
  void retry_pending_removals();
  void defer_removal(std::filesystem::path dir);

  JobBackend backend_ = JobBackend::process_group;
  std::vector<std::filesystem::path> base_dirs_;
  std::vector<std::filesystem::path> run_dirs_;  // v1: memory, then pids
  UniqueFd keeper_socket_;
  UniqueFd keeper_pidfd_;
  pid_t keeper_pid_ = -1;
  std::mutex mutex_;
  std::uint64_t next_job_ = 1;
  std::vector<std::filesystem::path> pending_removals_;
};

// A group of processes that is limited, ended and accounted for as a whole: a cgroup of its own, or
// a process group under the fallback. Releasing it ends every process that is still in it.
class ProcessJob {
 public:
  // Throws "Could not create process job" or "Could not apply process limits", each with the
  // operating system's error as its cause.
  static ProcessJob create(std::shared_ptr<JobHost> host, const JobLimits& limits);

  ProcessJob() = default;
  ProcessJob(ProcessJob&& other) noexcept;
  ProcessJob& operator=(ProcessJob&& other) noexcept;
  ~ProcessJob();

  explicit operator bool() const noexcept { return host_ != nullptr; }
  JobBackend backend() const noexcept;

  // Opens what the child needs to enter the job before it executes anything.
  JobPlacement placement() const;

  // Records the first process of the job once it exists: under the fallback its process group is
  // the job.
  void adopt(pid_t leader);

  // Ends every process of the job. Throws on an operating-system failure.
  void terminate();

  // The number of live processes in the job (zombies not counted). Throws on failure.
  std::size_t active_processes();
  bool is_empty() { return active_processes() == 0; }

  // The job's cgroup directories (memory, then pids under cgroup v1); empty for process groups.
  const std::vector<std::filesystem::path>& cgroup_dirs() const noexcept { return dirs_; }

  // Ends every process of the job and removes its cgroups; what the destructor does.
  void release() noexcept;

 private:
  std::shared_ptr<JobHost> host_;
  std::vector<std::filesystem::path> dirs_;
  std::uint64_t memory_limit_ = 0;  // applied per process under the fallback
  pid_t pgid_ = -1;
  bool known_empty_ = false;
};

}  // namespace sarovel::platform
