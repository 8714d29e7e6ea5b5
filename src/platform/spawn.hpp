#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/fs.hpp"

namespace sarovel::platform {

class ProcessJob;

// How a process ended: its exit code, or the signal that ended it.
struct ExitStatus {
  bool signaled = false;
  int value = 0;

  bool operator==(const ExitStatus&) const = default;
  std::string describe() const;  // "exit code 3", "signal 9"
};

// An executable opened once, so that the file that was checked is the file that runs: the
// descriptor is read to verify it and then executed itself.
class ExecutableFile {
 public:
  // Opens a regular file for reading (no symbolic link as last component). Throws the OS error.
  static ExecutableFile open(const std::filesystem::path& path);

  int fd() const noexcept { return fd_.get(); }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

struct SpawnOptions {
  std::vector<std::string> arguments;    // argv, the program's name first
  std::vector<std::string> environment;  // "NAME=value", exactly what the child gets
  std::filesystem::path working_directory;
  ProcessJob* job = nullptr;  // the job the child enters before it executes anything
};

// The stage of a launch that failed; the launch error itself is the OS error.
enum class SpawnStage {
  launch,        // preparing, fork, the child's own setup, or exec
  open_process,  // obtaining the process descriptor
  join_job,      // the child could not enter its job
};

class SpawnError : public Error {
 public:
  SpawnError(SpawnStage stage, int err) : Error(os_error_text(err), err), stage_(stage) {}
  SpawnStage stage() const noexcept { return stage_; }

 private:
  SpawnStage stage_;
};

// A child process of this process, observed through its process descriptor (pidfd). The child is
// always reaped: by try_wait once it has exited, or in the background after its release.
class Process {
 public:
  Process() = default;
  Process(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  explicit operator bool() const noexcept { return pid_ > 0; }
  pid_t pid() const noexcept { return pid_; }
  // Readable once the process has exited; for waiting on it in an event loop.
  int pidfd() const noexcept { return pidfd_.get(); }

  // Without waiting: the exit status once the process has exited (remembered from then on), or
  // nothing while it runs. Throws the OS error when the process cannot be asked.
  std::optional<ExitStatus> try_wait();
  const std::optional<ExitStatus>& exit_status() const noexcept { return status_; }

  // Sends SIGKILL. Throws the OS error on failure; does nothing once the exit has been seen.
  void kill();

 private:
  void release() noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

// Starts a program from the verified descriptor of `program`, with the launch contract of the
// manager's children: own session, SIGKILL when the launching thread's process dies, every
// descriptor above 2 closed, default signal dispositions and an empty mask, standard streams on
// /dev/null, exactly the given environment, the given working directory, and inside `job` before
// the program's first instruction. Children are forked from one long-lived thread, because the
// death signal follows the thread that forked. Throws SpawnError.
Process spawn_process(const ExecutableFile& program, const SpawnOptions& options);

// Reaps a child that nobody waits for any more, once it exits, on the launcher thread.
void reap_in_background(pid_t pid, UniqueFd pidfd);

}  // namespace sarovel::platform
