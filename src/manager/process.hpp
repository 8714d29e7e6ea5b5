#pragma once

// Launch of a community server process in a job of its own, and the stop of an instance's whole
// process tree.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/ids.hpp"
#include "config/releases.hpp"
#include "platform/process_job.hpp"
#include "platform/spawn.hpp"

namespace sarovel::manager {

class Manager;

// At most four processes at once per instance. Linux counts threads against the task limit, so the
// job admits four processes of up to 64 threads each.
inline constexpr std::uint32_t JOB_ACTIVE_PROCESS_LIMIT = 4;
inline constexpr std::uint32_t JOB_THREADS_PER_PROCESS = 64;
inline constexpr std::uint32_t JOB_TASK_LIMIT = JOB_ACTIVE_PROCESS_LIMIT * JOB_THREADS_PER_PROCESS;

inline constexpr std::chrono::seconds STOP_WAIT{8};
inline constexpr std::chrono::seconds KILL_WAIT{3};
inline constexpr std::chrono::seconds JOB_DRAIN_TIMEOUT{3};
inline constexpr std::chrono::milliseconds JOB_POLL_INTERVAL{20};

// The waits of a process-tree stop; tests shorten them.
struct ProcessTimings {
  // For the server to exit after its job was ended.
  std::chrono::steady_clock::duration stop_wait = STOP_WAIT;
  // For the server to exit after it was killed directly.
  std::chrono::steady_clock::duration kill_wait = KILL_WAIT;
  // Longest wait for the job to hold no process.
  std::chrono::steady_clock::duration job_drain_timeout = JOB_DRAIN_TIMEOUT;
  // Pause between two looks at the job.
  std::chrono::steady_clock::duration job_poll_interval = JOB_POLL_INTERVAL;
};

// Memory limit of an instance's job in bytes: `memory_mib` × 1,048,576, computed in 64 bits.
constexpr std::uint64_t job_memory_limit(std::uint32_t memory_mib) {
  return static_cast<std::uint64_t>(memory_mib) * 1'048'576u;
}

// A launched server with its job. It has one owner; releasing it (destruction or move-assignment)
// kills the server unless its exit has been seen or a direct termination succeeded, lets go of the
// process, and then releases the job, which ends every process still in it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(platform::Process process, platform::ProcessJob job) noexcept;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  explicit operator bool() const noexcept { return static_cast<bool>(process_); }

  // The server's process id.
  pid_t id() const noexcept { return process_.pid(); }

  // Without waiting: the exit status once the server has exited (remembered from then on), or
  // nothing while it runs. Throws the operating system's error.
  std::optional<platform::ExitStatus> try_wait();

  // Waits at most `limit` for the server to exit: its status, or nothing when the time passed first.
  // Throws the operating system's error.
  boost::asio::awaitable<std::optional<platform::ExitStatus>> wait_for(std::chrono::steady_clock::duration limit);

  // Kills the server directly, ignoring a failure; a success means its release need not kill it.
  void terminate() noexcept;

  platform::ProcessJob& job() noexcept { return job_; }

 private:
  void release() noexcept;

  platform::Process process_;
  platform::ProcessJob job_;
  bool terminate_on_release_ = false;
};

// What spawn_instance_process runs: the release executable opened and checked once, so that the
// descriptor launched is the one whose digest was confirmed.
using config::open_verified_release;

// Launches the server for one instance: `serve --config <instance_dir>/server.json --host 127.0.0.1
// --port <backend_port>` in `instance_dir`, with only SystemRoot and WINDIR (when the manager has
// them) and TMP, TEMP and TMPDIR (the instance's tmp) in its environment, inside a new job of `host`
// limited to job_memory_limit(memory_mib) and JOB_TASK_LIMIT tasks. The server runs inside its job
// from its first instruction. Errors: the OS error of the launch, "Could not create process job",
// "Could not apply process limits", "Could not open owned process" and "Could not attach process
// lifetime protection"; after an error no process of the call remains.
ChildProcess spawn_instance_process(const std::shared_ptr<platform::JobHost>& host,
                                    const platform::ExecutableFile& program,
                                    const std::filesystem::path& instance_dir, std::uint16_t backend_port,
                                    std::uint32_t memory_mib);

// Ends one server's whole process tree: ends its job, waits up to stop_wait for the server, kills it
// directly and waits up to kill_wait when it is still there ("deadline has elapsed" after that),
// then waits up to job_drain_timeout until the job holds no process ("deadline has elapsed").
// Errors of its own: "Could not stop owned process job" and "Could not verify process-tree
// shutdown". The child is released at the end, whatever happened.
boost::asio::awaitable<void> stop_child_process_tree(ChildProcess child, ProcessTimings timings);

// Stops an instance: takes its runtime entry out of Manager.processes (none: nothing to do), ends
// its public port forwarder and waits for it, then stops the process tree as above. The entry is
// never put back. The caller holds the operation lock.
boost::asio::awaitable<void> stop_process_tree(std::shared_ptr<Manager> manager, config::Uuid id);

}  // namespace sarovel::manager
