#include "platform/spawn.hpp"

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/process_job.hpp"

namespace sarovel::platform {

namespace {

// Everything the child needs, prepared before the fork: between fork and exec the child of a
// multi-threaded process may make plain system calls only.
struct ChildPlan {
  int exec_fd = -1;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int null_in = -1;
  int null_out = -1;
  const int* procs_fds = nullptr;
  std::size_t procs_count = 0;
  bool limit_data = false;
  rlimit data_limit{};
  int report_fd = -1;
  pid_t parent = -1;
  bool drop_bounding_set = false;
  int last_capability = -1;
};

struct ChildReport {
  int stage;
  int err;
};

[[noreturn]] void child_fail(const ChildPlan& plan, SpawnStage stage, int err) noexcept {
  ChildReport report{static_cast<int>(stage), err};
  ssize_t ignored = ::write(plan.report_fd, &report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

// A server never holds more than its account's plain rights: whatever capabilities the manager has
// (all of them when it runs as root) end here, and nothing the server executes can gain new ones
// (set-user-id files, file capabilities). Runs last before exec, once the job is joined and the
// working directory entered, which may still need them.
void drop_privileges(const ChildPlan& plan) noexcept {
  if (plan.drop_bounding_set) {
    // Without a bounding set, exec as uid 0 grants nothing either.
    for (int cap = 0; cap <= plan.last_capability; ++cap) {
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
        child_fail(plan, SpawnStage::launch, errno);
      }
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    child_fail(plan, SpawnStage::launch, errno);
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) child_fail(plan, SpawnStage::launch, errno);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(plan, SpawnStage::launch, errno);
}

// The highest capability number the running kernel knows.
int last_capability() {
  UniqueFd fd(::open("/proc/sys/kernel/cap_last_cap", O_RDONLY | O_CLOEXEC));
  if (fd) {
    char text[16] = {};
    if (::read(fd.get(), text, sizeof text - 1) > 0) return std::atoi(text);
  }
  return 63;  // the bounding set has 64 bits; numbers the kernel does not know fail with EINVAL
}

bool holds_effective_capability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  if (::setsid() < 0) child_fail(plan, SpawnStage::launch, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(plan, SpawnStage::launch, errno);
  // The owner died between the fork and the line above: the death signal will never come.
  if (::getppid() != plan.parent) child_fail(plan, SpawnStage::launch, ESRCH);
  for (std::size_t i = 0; i < plan.procs_count; ++i) {
    ssize_t written;
    do {
      written = ::write(plan.procs_fds[i], "0", 1);
    } while (written < 0 && errno == EINTR);
    if (written != 1) child_fail(plan, SpawnStage::join_job, written < 0 ? errno : EIO);
  }
  if (plan.limit_data && ::setrlimit(RLIMIT_DATA, &plan.data_limit) != 0) {
    child_fail(plan, SpawnStage::join_job, errno);
  }
  if (::dup2(plan.null_in, 0) < 0 || ::dup2(plan.null_out, 1) < 0 || ::dup2(plan.null_out, 2) < 0) {
    child_fail(plan, SpawnStage::launch, errno);
  }
  if (::chdir(plan.cwd) != 0) child_fail(plan, SpawnStage::launch, errno);
  // Everything above 2 closes at exec: the executable's descriptor and the report pipe stay
  // usable until then.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    rlim_t top = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > (1u << 20) ? (1u << 20) : files.rlim_cur;
    for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  drop_privileges(plan);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::syscall(SYS_execveat, plan.exec_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  child_fail(plan, SpawnStage::launch, errno);
}

// The one thread that forks the manager's children, and reaps the children nobody waits for.
// It never ends, so a child's death signal fires only when the whole process dies.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* launcher = new Launcher();  // never destroyed: its thread lives to the end
    return *launcher;
  }

  // Forks on the launcher thread; returns the child's pid, or the fork's errno as a negative value.
  pid_t fork_child(const ChildPlan& plan) {
    Request request{&plan};
    std::unique_lock lock(mutex_);
    requests_.push_back(&request);
    wake();
    done_.wait(lock, [&] { return request.done; });
    return request.result;
  }

  void reap(pid_t pid, UniqueFd pidfd) {
    std::lock_guard lock(mutex_);
    orphans_in_.push_back({pid, std::move(pidfd)});
    wake();
  }

 private:
  struct Request {
    const ChildPlan* plan;
    pid_t result = -1;
    bool done = false;
  };
  struct Orphan {
    pid_t pid;
    UniqueFd pidfd;
  };

  Launcher() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_fd_) throw_os_error();
    std::thread([this] { run(); }).detach();
  }

  void wake() {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd_.get(), &one, sizeof one);
    (void)ignored;
  }

  void run() {
    // Signals for the process are handled elsewhere; the children start from this mask and
    // clear it just before exec.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<Orphan> orphans;
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_fd_.get(), POLLIN, 0});
      for (const auto& orphan : orphans) fds.push_back({orphan.pidfd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0) continue;
        siginfo_t info{};
        int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), orphans[i - 1].pidfd.get(), &info, WEXITED | WNOHANG);
        if (rc < 0 || info.si_pid != 0) orphans.erase(orphans.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
      if (fds[0].revents != 0) {
        std::uint64_t count;
        ssize_t ignored = ::read(wake_fd_.get(), &count, sizeof count);
        (void)ignored;
        std::unique_lock lock(mutex_);
        for (auto& orphan : orphans_in_) orphans.push_back(std::move(orphan));
        orphans_in_.clear();
        while (!requests_.empty()) {
          Request* request = requests_.front();
          requests_.pop_front();
          pid_t pid = ::fork();
          if (pid == 0) run_child(*request->plan);
          request->result = pid < 0 ? -errno : pid;
          request->done = true;
        }
        done_.notify_all();
      }
    }
  }

  UniqueFd wake_fd_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Request*> requests_;
  std::vector<Orphan> orphans_in_;
};

// A descriptor numbered above the standard streams, so that the child's dup2 onto 0-2 never meets
// one of the descriptors it still needs.
UniqueFd above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) throw SpawnError(SpawnStage::launch, errno);
  return moved;
}

UniqueFd open_null(int flags) {
  UniqueFd fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd) throw SpawnError(SpawnStage::launch, errno);
  return above_stdio(std::move(fd));
}

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

ExitStatus status_of(const siginfo_t& info) {
  return ExitStatus{info.si_code != CLD_EXITED, info.si_status};
}

// Waits for a child that is known to be ending (it failed before exec, or was just killed).
void reap_now(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string ExitStatus::describe() const {
  return (signaled ? "signal " : "exit code ") + std::to_string(value);
}

ExecutableFile ExecutableFile::open(const std::filesystem::path& path) {
  ExecutableFile file;
  file.fd_ = open_regular_file(path);
  file.path_ = path;
  return file;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), status_(std::move(other.status_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::move(other.status_);
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() noexcept {
  if (pid_ > 0 && !status_) {
    try {
      if (!try_wait()) reap_in_background(pid_, std::move(pidfd_));
    } catch (...) {
      // The child cannot be asked about (already reaped elsewhere): nothing is left to reap.
    }
  }
  pid_ = -1;
  pidfd_.reset();
  status_.reset();
}

std::optional<ExitStatus> Process::try_wait() {
  if (status_) return status_;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.get(), &info, WEXITED | WNOHANG) != 0) throw_os_error();
  if (info.si_pid == 0) return std::nullopt;
  status_ = status_of(info);
  return status_;
}

void Process::kill() {
  if (status_) return;
  if (::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0) != 0) throw_os_error();
}

void reap_in_background(pid_t pid, UniqueFd pidfd) { Launcher::instance().reap(pid, std::move(pidfd)); }

Process spawn_process(const ExecutableFile& program, const SpawnOptions& options) {
  if (options.arguments.empty()) throw SpawnError(SpawnStage::launch, EINVAL);
  UniqueFd exec_fd(::fcntl(program.fd(), F_DUPFD_CLOEXEC, 3));
  if (!exec_fd) throw SpawnError(SpawnStage::launch, errno);
  UniqueFd null_in = open_null(O_RDONLY);
  UniqueFd null_out = open_null(O_WRONLY);

  JobPlacement placement;
  if (options.job != nullptr) {
    try {
      placement = options.job->placement();
    } catch (const Error& e) {
      throw SpawnError(SpawnStage::join_job, e.os_errno().value_or(EIO));
    }
  }
  std::vector<int> procs_fds;
  for (auto& file : placement.procs_files) {
    file = above_stdio(std::move(file));
    procs_fds.push_back(file.get());
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw SpawnError(SpawnStage::launch, errno);
  UniqueFd report_read = above_stdio(UniqueFd(pipe_fds[0]));
  UniqueFd report_write = above_stdio(UniqueFd(pipe_fds[1]));

  auto argv = c_strings(options.arguments);
  auto envp = c_strings(options.environment);
  std::string cwd = options.working_directory.string();

  ChildPlan plan;
  plan.exec_fd = exec_fd.get();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cwd.c_str();
  plan.null_in = null_in.get();
  plan.null_out = null_out.get();
  plan.procs_fds = procs_fds.data();
  plan.procs_count = procs_fds.size();
  if (placement.data_limit) {
    plan.limit_data = true;
    plan.data_limit.rlim_cur = plan.data_limit.rlim_max = static_cast<rlim_t>(*placement.data_limit);
  }
  plan.report_fd = report_write.get();
  plan.parent = ::getpid();
  // Dropping from the bounding set needs CAP_SETPCAP, which a manager running as root holds.
  plan.drop_bounding_set = holds_effective_capability(CAP_SETPCAP);
  plan.last_capability = last_capability();

  pid_t pid = Launcher::instance().fork_child(plan);
  if (pid < 0) throw SpawnError(SpawnStage::launch, -pid);
  report_write.reset();

  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) {
    int err = errno;
    ::kill(pid, SIGKILL);
    reap_now(pid);
    throw SpawnError(SpawnStage::open_process, err);
  }

  ChildReport report{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return Process(pid, std::move(pidfd));  // exec closed the pipe: the program runs
  int err = got < 0 ? errno : report.err;
  SpawnStage stage = got == static_cast<ssize_t>(sizeof report) ? static_cast<SpawnStage>(report.stage)
                                                                  : SpawnStage::launch;
  if (got < 0) ::kill(pid, SIGKILL);
  reap_now(pid);
  throw SpawnError(stage, err);
}

}  // namespace sarovel::platform
