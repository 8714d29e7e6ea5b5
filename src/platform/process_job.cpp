#include "platform/process_job.hpp"

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include "core/error.hpp"
#include "platform/fs.hpp"
#include "platform/job_keeper.hpp"
#include "platform/spawn.hpp"

namespace sarovel::platform {

namespace fs = std::filesystem;

namespace {

// Budgets of the best-effort kills: killing goes on until the cgroup lists no process or the
// budget is spent; the caller's own drain check decides what the result means.
constexpr int TERMINATE_BUDGET_MS = 20;
constexpr int RELEASE_BUDGET_MS = 500;
constexpr int SWEEP_BUDGET_MS = 2000;

constexpr std::string_view RUN_PREFIX = "sarovel-run-";
// Where the manager moves itself under cgroup v2 when its own cgroup holds processes, which the
// kernel requires before controllers can be handed down.
constexpr std::string_view MANAGER_LEAF = "sarovel-manager";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw_os_error();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text of a file of a process under /proc, or nothing once that process is gone or the file cannot
// be read. A process may end between the open and the read; the read then fails with ESRCH, which a
// stream would turn into an exception.
std::optional<std::string> read_process_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  try {
    read_limited(fd.get(), std::numeric_limits<std::uint64_t>::max(),
                 [&text](std::string_view part) { text.append(part); });
  } catch (const Error&) {
    return std::nullopt;
  }
  return text;
}

void write_text(const fs::path& path, const std::string& text) {
  if (int err = detail::raw_write_text(path.c_str(), text.c_str()); err != 0) throw_os_error(err);
}

bool file_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Mount paths in mountinfo escape space, tab, newline and backslash as octal.
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto octal = [&](std::size_t k) { return i + k < text.size() && text[i + k] >= '0' && text[i + k] <= '7'; };
    if (text[i] == '\\' && octal(1) && octal(2) && octal(3)) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct CgroupMount {
  bool v2 = false;
  std::vector<std::string> controllers;  // v1 only
  std::string root;                      // the cgroup path mounted there
  fs::path mount_point;
};

std::vector<CgroupMount> cgroup_mounts() {
  std::vector<CgroupMount> mounts;
  std::istringstream lines(read_text("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    auto before = words(std::string_view(line).substr(0, dash));
    auto after = words(std::string_view(line).substr(dash + 3));
    if (before.size() < 5 || after.size() < 3) continue;
    CgroupMount mount;
    if (after[0] == "cgroup2") {
      mount.v2 = true;
    } else if (after[0] == "cgroup") {
      mount.controllers = split(after[2], ',');
    } else {
      continue;
    }
    mount.root = unescape_mount_path(before[3]);
    mount.mount_point = unescape_mount_path(before[4]);
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// This process's cgroup: for the unified hierarchy (empty controller name) or a v1 controller.
std::optional<std::string> own_cgroup(std::string_view controller) {
  std::istringstream lines(read_text("/proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    auto first = line.find(':');
    auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string list = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (controller.empty() ? (line.substr(0, first) == "0" && list.empty()) : contains(split(list, ','), controller)) {
      return path;
    }
  }
  return std::nullopt;
}

// The directory of this process's cgroup in the hierarchy mounted at `mount`.
std::optional<fs::path> own_dir(const CgroupMount& mount, const std::string& own) {
  std::string root = mount.root == "/" ? "" : mount.root;
  if (own.compare(0, root.size(), root) != 0 || (own.size() > root.size() && own[root.size()] != '/')) {
    return std::nullopt;  // our cgroup is outside what this mount shows
  }
  std::string relative = own.substr(root.size());
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  return relative.empty() ? mount.mount_point : mount.mount_point / relative;
}

std::optional<fs::path> v1_dir(const std::vector<CgroupMount>& mounts, std::string_view controller) {
  auto own = own_cgroup(controller);
  if (!own) return std::nullopt;
  for (const auto& mount : mounts) {
    if (!mount.v2 && contains(mount.controllers, controller)) return own_dir(mount, *own);
  }
  return std::nullopt;
}

std::optional<fs::path> v2_dir(const std::vector<CgroupMount>& mounts) {
  auto own = own_cgroup("");
  if (!own) return std::nullopt;
  for (const auto& mount : mounts) {
    if (mount.v2) {
      auto dir = own_dir(mount, *own);
      // A previous opening in this process moved it into our leaf: its parent is what we own.
      if (dir && dir->filename() == MANAGER_LEAF) dir = dir->parent_path();
      return dir;
    }
  }
  return std::nullopt;
}

bool has_v2_controllers(const fs::path& dir, const std::string& file) {
  try {
    auto list = words(read_text(dir / file));
    return contains(list, "memory") && contains(list, "pids");
  } catch (const Error&) {
    return false;
  }
}

// The start time of a process in clock ticks since boot (field 22 of /proc/PID/stat), which tells
// a live owner from a later process that reuses its pid.
std::optional<std::uint64_t> start_time(pid_t pid) {
  const std::optional<std::string> text = read_process_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = words(std::string_view(*text).substr(close + 1));
  // fields[0] is the state (field 3), so field 22 is fields[19].
  if (fields.size() < 20) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// "sarovel-run-PID-START-N": the run of a process that is gone (or a pid that a later process took)
// is a leftover of a crashed manager.
bool is_dead_run(const std::string& name) {
  if (name.rfind(RUN_PREFIX, 0) != 0) return false;
  auto parts = split(std::string_view(name).substr(RUN_PREFIX.size()), '-');
  if (parts.size() != 3) return false;
  pid_t pid = 0;
  std::uint64_t start = 0;
  if (std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), pid).ec != std::errc() ||
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), start).ec != std::errc()) {
    return false;
  }
  auto actual = start_time(pid);
  return !actual || *actual != start;
}

void sweep_dead_runs(const fs::path& base) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    std::string name = entry.path().filename().string();
    if (entry.is_directory(ec) && is_dead_run(name)) detail::raw_sweep_run_dir(entry.path().c_str(), SWEEP_BUDGET_MS);
  }
}

struct Discovery {
  std::optional<fs::path> v2;
  std::optional<fs::path> memory;
  std::optional<fs::path> pids;
};

Discovery discover() {
  Discovery found;
  std::vector<CgroupMount> mounts;
  try {
    mounts = cgroup_mounts();
  } catch (const Error&) {
    return found;
  }
  found.v2 = v2_dir(mounts);
  found.memory = v1_dir(mounts, "memory");
  found.pids = v1_dir(mounts, "pids");
  return found;
}

// Makes memory and pids available to the cgroups below `base` under cgroup v2. The kernel refuses
// that while `base` itself holds processes, so the manager first moves itself into a leaf below
// it; instances then still live beneath the manager's own cgroup.
void delegate_v2_controllers(const fs::path& base) {
  if (has_v2_controllers(base, "cgroup.subtree_control")) return;
  int err = detail::raw_write_text((base / "cgroup.subtree_control").c_str(), "+memory +pids");
  if (err == EBUSY) {
    fs::path leaf = base / MANAGER_LEAF;
    if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) throw_os_error();
    write_text(leaf / "cgroup.procs", std::to_string(::getpid()));
    err = detail::raw_write_text((base / "cgroup.subtree_control").c_str(), "+memory +pids");
  }
  if (err != 0) throw_os_error(err);
}

std::atomic<std::uint64_t> next_run{1};

std::string run_name() {
  pid_t pid = ::getpid();
  auto start = start_time(pid);
  if (!start) throw Error("Could not read this process's start time");
  return std::string(RUN_PREFIX) + std::to_string(pid) + "-" + std::to_string(*start) + "-" +
         std::to_string(next_run.fetch_add(1));
}

void make_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0) throw_os_error();
}

// Removes the directories made so far when a job or run cannot be completed.
void remove_dirs(const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) detail::raw_remove_cgroup(dir.c_str(), 0);
}

std::size_t count_pids(const fs::path& procs) {
  std::size_t count = 0;
  if (int err = detail::raw_for_each_pid(procs.c_str(), [](pid_t, void*) {}, nullptr, &count); err != 0) {
    throw_os_error(err);
  }
  return count;
}

// Live members of a process group. kill(-pgid, 0) also reaches zombies, which the job no longer
// counts, so a group that still answers is counted from /proc.
std::size_t count_group(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) {
    if (errno == ESRCH) return 0;
    throw_os_error();
  }
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::optional<std::string> text = read_process_file(entry.path() / "stat");
    if (!text) continue;  // ended since the listing
    auto close = text->rfind(')');
    if (close == std::string::npos) continue;
    auto fields = words(std::string_view(*text).substr(close + 1));
    // state, ppid, pgrp
    if (fields.size() < 3 || fields[0] == "Z" || fields[0] == "X") continue;
    if (fields[2] == std::to_string(pgid)) ++count;
  }
  if (ec) throw_os_error(ec.value());
  return count;
}

}  // namespace

std::string_view backend_name(JobBackend backend) {
  switch (backend) {
    case JobBackend::cgroup_v2:
      return "cgroup v2";
    case JobBackend::cgroup_v1:
      return "cgroup v1 (memory and pids hierarchies)";
    case JobBackend::process_group:
      return "process groups";
  }
  return "unknown";
}

std::optional<std::string> JobHost::unavailable_reason(JobBackend backend) {
  Discovery found = discover();
  switch (backend) {
    case JobBackend::cgroup_v2:
      if (!found.v2) return "no cgroup v2 hierarchy holds this process";
      if (!has_v2_controllers(*found.v2, "cgroup.controllers")) {
        return "the memory and pids controllers are not available in this process's cgroup v2 (" +
               found.v2->string() + ")";
      }
      if (::access((*found.v2 / "cgroup.subtree_control").c_str(), W_OK) != 0) {
        return "this process may not create cgroups below " + found.v2->string();
      }
      return std::nullopt;
    case JobBackend::cgroup_v1:
      if (!found.memory || !found.pids) return "the cgroup v1 memory and pids hierarchies are not both mounted";
      for (const auto& dir : {*found.memory, *found.pids}) {
        if (::access(dir.c_str(), W_OK) != 0) return "this process may not create cgroups below " + dir.string();
      }
      return std::nullopt;
    case JobBackend::process_group:
      return std::nullopt;
  }
  return "unknown backend";
}

std::shared_ptr<JobHost> JobHost::open(JobBackend backend) {
  if (auto reason = unavailable_reason(backend)) throw Error("Process containment unavailable: " + *reason);
  auto host = std::make_shared<JobHost>(Private{});
  host->backend_ = backend;
  Discovery found = discover();
  with_context("Could not prepare process containment", [&] {
    if (backend == JobBackend::cgroup_v2) {
      host->base_dirs_ = {*found.v2};
      delegate_v2_controllers(*found.v2);
    } else if (backend == JobBackend::cgroup_v1) {
      host->base_dirs_ = {*found.memory};
      if (*found.pids != *found.memory) host->base_dirs_.push_back(*found.pids);
    }
    for (const auto& base : host->base_dirs_) sweep_dead_runs(base);
    std::string name = run_name();
    std::vector<fs::path> made;
    try {
      for (const auto& base : host->base_dirs_) {
        make_dir(base / name);
        made.push_back(base / name);
      }
      if (backend == JobBackend::cgroup_v2) write_text(made[0] / "cgroup.subtree_control", "+memory +pids");
    } catch (...) {
      remove_dirs(made);
      throw;
    }
    host->run_dirs_ = made;
    try {
      host->start_keeper();
    } catch (...) {
      remove_dirs(made);
      host->run_dirs_.clear();
      throw;
    }
  });
  return host;
}

std::shared_ptr<JobHost> JobHost::system() {
  static std::shared_ptr<JobHost>* host = [] {
    for (JobBackend backend : {JobBackend::cgroup_v2, JobBackend::cgroup_v1}) {
      if (unavailable_reason(backend)) continue;
      try {
        // Never destroyed: at the end of the process the keeper sees its socket close and ends the jobs.
        return new std::shared_ptr<JobHost>(open(backend));
      } catch (const Error&) {
      }
    }
    std::cerr << "Process containment falls back to process groups: cgroups are not available to this "
                 "process. Instances are not limited in their number of processes, their memory is "
                 "limited per process rather than per instance, and a process that leaves its "
                 "instance's process group survives a crash of the manager.\n";
    return new std::shared_ptr<JobHost>(open(JobBackend::process_group));
  }();
  return *host;
}

void JobHost::start_keeper() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) throw_os_error();
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  // Prepared before the fork: the keeper may not allocate.
  std::vector<const char*> dirs;
  for (const auto& dir : run_dirs_) dirs.push_back(dir.c_str());
  pid_t pid = ::fork();
  if (pid < 0) throw_os_error();
  if (pid == 0) detail::run_keeper(theirs.get(), dirs.data(), dirs.size());
  keeper_pid_ = pid;
  keeper_pidfd_.reset(::pidfd_open(pid, 0));
  keeper_socket_ = std::move(ours);
}

void JobHost::notify_keeper(char op, pid_t pgid) noexcept {
  detail::KeeperMessage message{op, pgid};
  ssize_t ignored = ::send(keeper_socket_.get(), &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

JobHost::~JobHost() {
  retry_pending_removals();
  // The keeper sweeps the run directories once its socket closes.
  keeper_socket_.reset();
  if (keeper_pid_ > 0) {
    if (keeper_pidfd_) {
      pollfd wait{keeper_pidfd_.get(), POLLIN, 0};
      if (::poll(&wait, 1, 10000) == 1) {
        while (::waitpid(keeper_pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
      } else {
        reap_in_background(keeper_pid_, std::move(keeper_pidfd_));
      }
    } else {
      while (::waitpid(keeper_pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

void JobHost::retry_pending_removals() {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_removals_, [](const fs::path& dir) {
    detail::raw_kill_cgroup(dir.c_str(), 0);
    return detail::raw_remove_cgroup(dir.c_str(), 0) != EBUSY;
  });
}

void JobHost::defer_removal(fs::path dir) {
  std::lock_guard lock(mutex_);
  pending_removals_.push_back(std::move(dir));
}

ProcessJob ProcessJob::create(std::shared_ptr<JobHost> host, const JobLimits& limits) {
  ProcessJob job;
  host->retry_pending_removals();
  if (host->backend_ != JobBackend::process_group) {
    std::uint64_t number;
    {
      std::lock_guard lock(host->mutex_);
      number = host->next_job_++;
    }
    std::string name = "job-" + std::to_string(number);
    with_context("Could not create process job", [&] {
      for (const auto& run : host->run_dirs_) {
        make_dir(run / name);
        job.dirs_.push_back(run / name);
      }
    });
  }
  job.host_ = std::move(host);
  job.memory_limit_ = limits.memory_bytes;
  with_context("Could not apply process limits", [&] {
    if (job.host_->backend_ == JobBackend::cgroup_v2) {
      const fs::path& dir = job.dirs_[0];
      if (limits.memory_bytes != 0) {
        write_text(dir / "memory.max", std::to_string(limits.memory_bytes));
        // memory.max covers memory only; no swap keeps memory and swap together within the limit.
        if (file_exists(dir / "memory.swap.max")) write_text(dir / "memory.swap.max", "0");
      }
      if (limits.max_tasks != 0) write_text(dir / "pids.max", std::to_string(limits.max_tasks));
    } else if (job.host_->backend_ == JobBackend::cgroup_v1) {
      const fs::path& memory = job.dirs_[0];
      const fs::path& pids = job.dirs_.back();
      if (limits.memory_bytes != 0) {
        write_text(memory / "memory.limit_in_bytes", std::to_string(limits.memory_bytes));
        // memsw (memory and swap together) exists only with swap accounting; it may not be below
        // the memory limit, so it is written second.
        if (file_exists(memory / "memory.memsw.limit_in_bytes")) {
          write_text(memory / "memory.memsw.limit_in_bytes", std::to_string(limits.memory_bytes));
        }
      }
      if (limits.max_tasks != 0) write_text(pids / "pids.max", std::to_string(limits.max_tasks));
    }
  });
  return job;
}

ProcessJob::ProcessJob(ProcessJob&& other) noexcept
    : host_(std::move(other.host_)),
      dirs_(std::move(other.dirs_)),
      memory_limit_(std::exchange(other.memory_limit_, 0)),
      pgid_(std::exchange(other.pgid_, -1)),
      known_empty_(std::exchange(other.known_empty_, false)) {
  other.host_.reset();
  other.dirs_.clear();
}

ProcessJob& ProcessJob::operator=(ProcessJob&& other) noexcept {
  if (this != &other) {
    release();
    host_ = std::move(other.host_);
    dirs_ = std::move(other.dirs_);
    memory_limit_ = std::exchange(other.memory_limit_, 0);
    pgid_ = std::exchange(other.pgid_, -1);
    known_empty_ = std::exchange(other.known_empty_, false);
    other.host_.reset();
    other.dirs_.clear();
  }
  return *this;
}

ProcessJob::~ProcessJob() { release(); }

JobBackend ProcessJob::backend() const noexcept {
  return host_ ? host_->backend() : JobBackend::process_group;
}

JobPlacement ProcessJob::placement() const {
  JobPlacement placement;
  for (const auto& dir : dirs_) {
    UniqueFd file(::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) throw_os_error();
    placement.procs_files.push_back(std::move(file));
  }
  // Without a cgroup, the memory limit can only be put on each process of the job.
  if (backend() == JobBackend::process_group && memory_limit_ != 0) placement.data_limit = memory_limit_;
  return placement;
}

void ProcessJob::adopt(pid_t leader) {
  if (!host_ || host_->backend_ != JobBackend::process_group) return;
  pgid_ = leader;
  host_->notify_keeper('a', pgid_);
}

void ProcessJob::terminate() {
  if (!host_) return;
  if (host_->backend_ == JobBackend::process_group) {
    if (pgid_ <= 0 || known_empty_) return;
    if (::kill(-pgid_, SIGKILL) != 0 && errno != ESRCH) throw_os_error();
    return;
  }
  for (const auto& dir : dirs_) {
    long left = detail::raw_kill_cgroup(dir.c_str(), TERMINATE_BUDGET_MS);
    if (left < 0) throw_os_error(static_cast<int>(-left));
  }
}

std::size_t ProcessJob::active_processes() {
  if (!host_) return 0;
  if (host_->backend_ == JobBackend::process_group) {
    if (pgid_ <= 0 || known_empty_) return 0;
    std::size_t count = count_group(pgid_);
    // An empty group stays empty: nothing can join a group without members. Remembering it keeps
    // a later kill from reaching a new group that reuses the number.
    if (count == 0) known_empty_ = true;
    return count;
  }
  std::size_t most = 0;
  for (const auto& dir : dirs_) most = std::max(most, count_pids(dir / "cgroup.procs"));
  return most;
}

void ProcessJob::release() noexcept {
  if (!host_) return;
  if (host_->backend_ == JobBackend::process_group) {
    if (pgid_ > 0) {
      if (!known_empty_) ::kill(-pgid_, SIGKILL);
      host_->notify_keeper('r', pgid_);
    }
  } else {
    for (const auto& dir : dirs_) {
      detail::raw_kill_cgroup(dir.c_str(), RELEASE_BUDGET_MS);
      if (detail::raw_remove_cgroup(dir.c_str(), RELEASE_BUDGET_MS) == EBUSY) host_->defer_removal(dir);
    }
  }
  dirs_.clear();
  pgid_ = -1;
  known_empty_ = false;
  host_.reset();
}

}  // namespace sarovel::platform
