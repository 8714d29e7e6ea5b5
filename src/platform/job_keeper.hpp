#pragma once

// Cgroup housekeeping that must also run in a forked child of this multi-threaded process, where
// only plain system calls are safe: no allocation, no locks, no stdio. Every function here keeps
// to that, and reports failures as errno values instead of exceptions.

#include <sys/types.h>

#include <cstddef>

namespace sarovel::platform::detail {

// Writes `text` into an existing file. Returns 0 or an errno value.
int raw_write_text(const char* path, const char* text) noexcept;

// Calls `fn` for every process id listed in a cgroup.procs file and stores how many there were.
// Returns 0 or an errno value.
int raw_for_each_pid(const char* path, void (*fn)(pid_t, void*), void* context, std::size_t* count) noexcept;

// Ends every process of a cgroup: cgroup.kill where the kernel has it, otherwise pids.max 0 (no
// more forks) and SIGKILL to each listed process, repeated until the cgroup lists none or
// `budget_ms` have passed. Returns the number of processes still listed, or -errno. A cgroup that
// does not exist counts as empty.
long raw_kill_cgroup(const char* dir, int budget_ms) noexcept;

// Removes an emptied cgroup directory, retrying while its last processes finish exiting. Returns 0
// (also when it is already gone) or an errno value.
int raw_remove_cgroup(const char* dir, int budget_ms) noexcept;

// Kills and removes every job cgroup ("job-*") in a run directory, then the run directory.
// Returns 0 or the first errno value met.
int raw_sweep_run_dir(const char* run_dir, int budget_ms) noexcept;

// One message to the keeper: 'a' a process group joins, 'r' it was released.
struct KeeperMessage {
  char op;
  pid_t pgid;
};

// The keeper: waits until the other end of `socket_fd` closes (the owner released the host or
// died), then kills the process groups it was told about and sweeps the run directories.
[[noreturn]] void run_keeper(int socket_fd, const char* const* run_dirs, std::size_t run_dir_count) noexcept;

}  // namespace sarovel::platform::detail
