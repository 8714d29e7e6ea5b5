/*
 * Kills and removes cgroups and runs the keeper child using only raw system calls, so each
 * function also works in a forked child of a threaded process. raw_kill_cgroup first writes
 * cgroup.kill and pids.max, then lists cgroup.procs through raw_for_each_pid and sends SIGKILL to
 * each pid, pass after pass, until the list is empty or the budget ends. raw_remove_cgroup then
 * retries rmdir while the kernel answers EBUSY. raw_sweep_run_dir applies both steps to each job-*
 * directory before removing the run directory itself. run_keeper collects process groups from
 * socket messages and, once the socket closes, kills those groups and sweeps the run directories.
 */
#include "platform/job_keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace sarovel::platform::detail {

namespace {

// a + "/" + b into out; false when it does not fit.
bool join_path(char* out, std::size_t capacity, const char* a, const char* b) noexcept {
  std::size_t la = std::strlen(a);
  std::size_t lb = std::strlen(b);
  // The two extra bytes hold the slash and the terminator: a of 3 chars and b of 4 need 9 bytes.
  if (la + 1 + lb + 1 > capacity) return false;
  std::memcpy(out, a, la);
  out[la] = '/';
  // Copying lb + 1 bytes brings b's terminator along, so out ends terminated.
  std::memcpy(out + la + 1, b, lb + 1);
  return true;
}

std::int64_t now_ms() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: 2 s and 500000000 ns give 2500 ms; the monotonic clock keeps deadlines apart from
  // wall-clock changes.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(long ms) noexcept {
  // nanosleep writes the time still left back into ts, so a retry after EINTR sleeps only the
  // rest.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

void kill_one(pid_t pid, void*) noexcept {
  if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace

int raw_write_text(const char* path, const char* text) noexcept {
  // Only one write is made; a short write is reported as EIO.
  int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  std::size_t length = std::strlen(text);
  int result = 0;
  ssize_t written;
  do {
    written = ::write(fd, text, length);
  } while (written < 0 && errno == EINTR);
  if (written < 0) result = errno;
  else if (static_cast<std::size_t>(written) != length) result = EIO;
  ::close(fd);
  return result;
}

int raw_for_each_pid(const char* path, void (*fn)(pid_t, void*), void* context, std::size_t* count) noexcept {
  *count = 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  char buffer[4096];
  // -1 means no digits yet, so a number split across two reads keeps accumulating, and any
  // non-digit ends it.
  long value = -1;  // the number being read, carried across reads
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      char c = buffer[i];
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
      } else if (value >= 0) {
        ++*count;
        fn(static_cast<pid_t>(value), context);
        value = -1;
      }
    }
  }
  // A last number with no separator after it is still reported.
  if (value >= 0) {
    ++*count;
    fn(static_cast<pid_t>(value), context);
  }
  ::close(fd);
  return 0;
}

long raw_kill_cgroup(const char* dir, int budget_ms) noexcept {
  char path[PATH_MAX];
  // cgroup v2 ends the whole tree at once, forks in flight included.
  if (join_path(path, sizeof path, dir, "cgroup.kill")) {
    int err = raw_write_text(path, "1");
    // ENOENT, where the file is absent, falls through to the per-pid kill loop below.
    if (err != 0 && err != ENOENT) return -err;
  }
  // Elsewhere no new process may enter while the listed ones are killed.
  if (join_path(path, sizeof path, dir, "pids.max")) {
    int err = raw_write_text(path, "0");
    if (err != 0 && err != ENOENT) return -err;
  }
  if (!join_path(path, sizeof path, dir, "cgroup.procs")) return -ENAMETOOLONG;
  // A budget of 0 still makes one kill pass and returns how many were listed.
  std::int64_t deadline = now_ms() + budget_ms;
  for (;;) {
    std::size_t count = 0;
    int err = raw_for_each_pid(path, kill_one, nullptr, &count);
    if (err == ENOENT) return 0;
    if (err != 0) return -err;
    if (count == 0) return 0;
    // The count comes from before this pass's signals, so processes just killed are still
    // included.
    if (now_ms() >= deadline) return static_cast<long>(count);
    sleep_ms(1);
  }
}

int raw_remove_cgroup(const char* dir, int budget_ms) noexcept {
  std::int64_t deadline = now_ms() + budget_ms;
  for (;;) {
    // A budget of 0 allows exactly one attempt.
    if (::rmdir(dir) == 0 || errno == ENOENT) return 0;
    // EBUSY: a killed process has not finished leaving the cgroup yet.
    if (errno != EBUSY || now_ms() >= deadline) return errno;
    sleep_ms(2);
  }
}

int raw_sweep_run_dir(const char* run_dir, int budget_ms) noexcept {
  int dir_fd = ::open(run_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir_fd < 0) return errno == ENOENT ? 0 : errno;
  int first_error = 0;
  alignas(8) char buffer[8192];
  for (;;) {
    // getdents64 on a raw descriptor avoids opendir, which would allocate.
    long got = syscall(SYS_getdents64, dir_fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      first_error = errno;
      break;
    }
    if (got == 0) break;
    for (long offset = 0; offset < got;) {
      // Mirrors the kernel's linux_dirent64 layout; the name runs past its declared size up to
      // reclen.
      struct Entry {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(buffer + offset);
      offset += entry->reclen;
      if (entry->type != DT_DIR || std::strncmp(entry->name, "job-", 4) != 0) continue;
      char path[PATH_MAX];
      if (!join_path(path, sizeof path, run_dir, entry->name)) continue;
      long left = raw_kill_cgroup(path, budget_ms);
      // A kill error skips the rmdir for that job.
      int err = left < 0 ? static_cast<int>(-left) : raw_remove_cgroup(path, budget_ms);
      // Only the first error is kept; the sweep goes on through the other jobs.
      if (err != 0 && first_error == 0) first_error = err;
    }
  }
  ::close(dir_fd);
  int err = raw_remove_cgroup(run_dir, budget_ms);
  // The first job error takes precedence over the result for the run directory itself.
  return first_error != 0 ? first_error : err;
}

void run_keeper(int socket_fd, const char* const* run_dirs, std::size_t run_dir_count) noexcept {
  // Out of the terminal's process group, so a Ctrl-C meant for the manager does not end the keeper.
  ::setsid();
  ::prctl(PR_SET_NAME, "sarovel-keeper", 0, 0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) ::sigaction(sig, &ignore, nullptr);
  // Clears the blocked-signal mask inherited from the forking thread.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Hold nothing of the owner's: not its lock file, not its listeners.
  if (socket_fd > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(socket_fd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(socket_fd + 1), ~0u, 0u);

  constexpr std::size_t MAX_GROUPS = 4096;
  // A fixed array, since the keeper may not allocate; adds beyond 4096 groups are dropped.
  pid_t groups[MAX_GROUPS];
  std::size_t group_count = 0;
  for (;;) {
    KeeperMessage message{};
    ssize_t got = ::recv(socket_fd, &message, sizeof message, 0);
    if (got < 0 && errno == EINTR) continue;
    // SOCK_SEQPACKET delivers whole messages; a zero-length read, an error or a message of the
    // wrong size all end the loop.
    if (got != static_cast<ssize_t>(sizeof message)) break;  // closed: the owner is done or dead
    // pgid 0 or 1 is refused, since kill(-0) or kill(-1) would reach this group or every process.
    if (message.op == 'a' && group_count < MAX_GROUPS && message.pgid > 1) {
      groups[group_count++] = message.pgid;
    } else if (message.op == 'r') {
      for (std::size_t i = 0; i < group_count; ++i) {
        if (groups[i] == message.pgid) {
          // The last entry takes the freed slot; only the first match is removed.
          groups[i] = groups[--group_count];
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < group_count; ++i) ::kill(-groups[i], SIGKILL);
  // Each run directory gets a fixed 5000 ms budget per kill and per removal.
  for (std::size_t i = 0; i < run_dir_count; ++i) raw_sweep_run_dir(run_dirs[i], 5000);
  ::_exit(0);
}

}  // namespace sarovel::platform::detail
