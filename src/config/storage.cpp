#include "config/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace sarovel::config {

using platform::UniqueFd;

namespace {

// The observer of StorageObserverScope. The flag keeps an uninstalled seam to one relaxed load per step.
std::atomic<bool> observer_installed{false};
std::mutex observer_mutex;
std::shared_ptr<const StorageObserver> current_observer;

constexpr const char* SYMLINK_MESSAGE = "Symbolic links are not allowed in manager storage";
constexpr const char* REPARSE_MESSAGE = "Reparse points are not allowed in manager storage";

bool is_absent_errno(int err) { return err == ENOENT || err == ENOTDIR; }

// The link refusal for one lstat result of `path`.
void reject_mode(mode_t mode, const fs::path& path) {
  if (S_ISLNK(mode)) throw Error(SYMLINK_MESSAGE).with_path(storage_display_path(path));
  if (S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode)) {
    throw Error(REPARSE_MESSAGE).with_path(storage_display_path(path));
  }
}

// The data directories whose lock this process holds, each as given and canonical, for error lines.
std::mutex shown_roots_mutex;
std::vector<fs::path> shown_roots;

fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The durability steps, each reported before it is taken.
void flush_file(int fd, const fs::path& path) {
  report_storage_step(StorageStep::file_flush, path);
  if (::fsync(fd) != 0) throw_os_error();
}

// An OS error about one stored path, which the error line names.
[[noreturn]] void throw_os_error_at(const fs::path& path, int err = errno) {
  throw os_error(err).with_path(storage_display_path(path));
}

void unlink_at(int dir_fd, const fs::path& dir, const std::string& name, int flags) {
  report_storage_step(flags & AT_REMOVEDIR ? StorageStep::remove_directory : StorageStep::unlink, dir / name);
  if (::unlinkat(dir_fd, name.c_str(), flags) != 0) throw_os_error_at(dir / name);
}

// Path components as written, ignoring empty and "." components after the first, so "a/b/" and "a//b"
// compare like "a/b" without resolving anything.
std::vector<fs::path> lexical_components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!out.empty() && (part.empty() || part == ".")) continue;
    out.push_back(part);
  }
  return out;
}

fs::path canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) throw_os_error();
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Opens a directory relative to `parent_fd` without following a link at its name.
UniqueFd open_directory_at(int parent_fd, const char* name) {
  UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw_os_error();
  return fd;
}

}  // namespace

std::vector<std::string> list_directory_fd(int dir_fd) {
  // Close-on-exec like every other descriptor: a launch on another thread must not inherit it.
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw_os_error();
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    throw_os_error(err);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) throw_os_error(err);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

namespace {

// Opens the entry `name` of `dir_fd` as a directory, never following a link there and never waiting on a
// FIFO. An empty descriptor when the entry is anything but a directory (or is gone); throws any other
// failure, naming `path`. A directory its owner may not read or write (a server's read-only cache, say)
// is given back the owner's bits first, through a descriptor that cannot be a link, so that it can be
// emptied.
UniqueFd open_if_directory(int dir_fd, const char* name, const fs::path& path) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::openat(dir_fd, name, flags));
  if (!fd && errno == EACCES) {
    const UniqueFd handle(::openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (handle && ::fstat(handle.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const std::string proc = "/proc/self/fd/" + std::to_string(handle.get());
      if (::chmod(proc.c_str(), (st.st_mode & 07777) | 0700) == 0) fd.reset(::openat(dir_fd, name, flags));
      struct stat again {};
      if (fd && (::fstat(fd.get(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)) {
        fd.reset();
        errno = EACCES;
      }
    } else {
      errno = EACCES;
    }
  }
  if (!fd) {
    if (errno == ENOTDIR || errno == ELOOP || is_absent_errno(errno)) return fd;
    throw_os_error_at(path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 0700) != 0700) {
    // Best effort: when it fails, the unlink that needs it reports the reason.
    (void)::fchmod(fd.get(), (st.st_mode & 07777) | 0700);
  }
  return fd;
}

// One directory of the removal walk: where it is, which inode it is (to check each step back up), and
// the entries still to remove, in listing order from the back.
struct RemovalFrame {
  std::string name;
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> pending;
};

RemovalFrame removal_frame(int fd, std::string name, fs::path path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_os_error_at(path);
  std::vector<std::string> entries = list_directory_fd(fd);
  std::reverse(entries.begin(), entries.end());
  return RemovalFrame{std::move(name), std::move(path), st.st_dev, st.st_ino, std::move(entries)};
}

// Removes the entry `name` of `root_fd` (the directory `root`) with everything below it. Whether an entry
// is a directory is decided by opening it without following links, so a link (or a socket, FIFO or device)
// is unlinked as itself and what a link points to is never entered, even if it was swapped in during the
// walk. Only the directory being emptied is held open: the walk goes back up through "..", and checks that
// it arrives at the directory it came from, so a directory moved away meanwhile cannot lead it out.
void remove_tree_at(int root_fd, const fs::path& root, const std::string& name) {
  UniqueFd current = open_if_directory(root_fd, name.c_str(), root / name);
  if (!current) {
    try {
      unlink_at(root_fd, root, name, 0);
    } catch (const Error& e) {
      if (!e.os_errno() || !is_absent_errno(*e.os_errno())) throw;
    }
    return;
  }
  std::vector<RemovalFrame> stack;
  stack.push_back(removal_frame(current.get(), name, root / name));
  while (!stack.empty()) {
    RemovalFrame& top = stack.back();
    if (!top.pending.empty()) {
      const std::string entry = std::move(top.pending.back());
      top.pending.pop_back();
      const fs::path entry_path = top.path / entry;
      UniqueFd child = open_if_directory(current.get(), entry.c_str(), entry_path);
      if (!child) {
        try {
          unlink_at(current.get(), top.path, entry, 0);
        } catch (const Error& e) {
          // Gone since the listing: nothing left to remove.
          if (!e.os_errno() || !is_absent_errno(*e.os_errno())) throw;
        }
        continue;
      }
      RemovalFrame frame = removal_frame(child.get(), entry, entry_path);
      current = std::move(child);
      stack.push_back(std::move(frame));
      continue;
    }
    const RemovalFrame done = std::move(top);
    stack.pop_back();
    if (stack.empty()) {
      current.reset();
      unlink_at(root_fd, root, done.name, AT_REMOVEDIR);
      break;
    }
    const RemovalFrame& parent = stack.back();
    UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) throw_os_error_at(parent.path);
    struct stat st {};
    if (::fstat(up.get(), &st) != 0) throw_os_error_at(parent.path);
    if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
      throw Error("Cleanup escaped its storage directory").with_path(storage_display_path(done.path));
    }
    current = std::move(up);
    unlink_at(current.get(), parent.path, done.name, AT_REMOVEDIR);
  }
}

}  // namespace

StorageObserverScope::StorageObserverScope(StorageObserver observer) {
  const std::lock_guard lock(observer_mutex);
  if (current_observer) previous_ = *current_observer;
  current_observer = observer ? std::make_shared<const StorageObserver>(std::move(observer)) : nullptr;
  observer_installed.store(current_observer != nullptr);
}

StorageObserverScope::~StorageObserverScope() {
  const std::lock_guard lock(observer_mutex);
  current_observer = previous_ ? std::make_shared<const StorageObserver>(std::move(previous_)) : nullptr;
  observer_installed.store(current_observer != nullptr);
}

void report_storage_step(StorageStep step, const fs::path& path, const fs::path& target) {
  if (!observer_installed.load(std::memory_order_relaxed)) return;
  std::shared_ptr<const StorageObserver> observer;
  {
    const std::lock_guard lock(observer_mutex);
    observer = current_observer;
  }
  if (observer) (*observer)(StorageEvent{step, path, target});
}

void sync_directory(const fs::path& dir) {
  report_storage_step(StorageStep::directory_flush, dir);
  platform::fsync_directory(dir);
}

void reject_links(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  reject_mode(st.st_mode, path);
}

std::string storage_display_path(const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  std::optional<fs::path> best;
  std::size_t best_depth = 0;
  {
    const std::lock_guard lock(shown_roots_mutex);
    for (const fs::path& root : shown_roots) {
      const fs::path relative = normal.lexically_relative(root);
      if (relative.empty() || *relative.begin() == "..") continue;
      const auto depth = static_cast<std::size_t>(std::distance(root.begin(), root.end()));
      if (!best || depth > best_depth) {
        best = relative;
        best_depth = depth;
      }
    }
  }
  return best ? best->generic_string() : path.string();
}

std::vector<std::string> list_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw_os_error();
  return list_directory_fd(fd.get());
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (is_absent_errno(errno)) return false;
  throw_os_error();
}

void write_atomic(const fs::path& target, std::string_view bytes, FileMode mode) {
  reject_links(target);
  const fs::path dir = target.parent_path();
  const fs::path temp = dir / (std::string(ATOMIC_TEMP_PREFIX) + Uuid::random_v4().to_string() +
                               std::string(ATOMIC_TEMP_SUFFIX));
  reject_links(temp);
  const mode_t bits = mode == FileMode::executable ? 0700 : 0600;
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits));
  if (!fd) throw_os_error();
  try {
    // The umask may have taken bits away; executables must still run.
    if (::fchmod(fd.get(), bits) != 0) throw_os_error();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error();
      }
      if (n == 0) throw Error("Write accepted no bytes");
      done += static_cast<std::size_t>(n);
    }
    flush_file(fd.get(), temp);
    const int raw = fd.release();
    if (::close(raw) != 0 && errno != EINTR) throw_os_error();
    report_storage_step(StorageStep::rename, temp, target);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      throw Error("Atomic write failed: " + os_error_text(errno), errno);
    }
  } catch (...) {
    fd.reset();
    try {
      report_storage_step(StorageStep::unlink, temp);
      ::unlink(temp.c_str());
    } catch (...) {
      // The observer stopped the clean-up as well; the first failure is the one to report.
    }
    throw;
  }
  // The rename is durable only once its directory is flushed: until then a power loss can bring the
  // old contents back. Callers act on a write as soon as it returns (a switch moves the data its record
  // protects, a snapshot takes its name, a job is reported queued), so a failed flush fails the write.
  // The target may then already hold the new bytes; a caller keeps its in-memory value as it was.
  try {
    sync_directory(parent_or_dot(target));
  } catch (const Error& e) {
    if (e.os_errno()) throw Error("Atomic write failed: " + e.message(), *e.os_errno());
    throw Error("Atomic write failed: " + e.message());
  }
}

std::string read_limited_file(const fs::path& path, std::uint64_t limit) {
  reject_links(path);
  std::uint64_t size = 0;
  const UniqueFd fd = platform::open_regular_file(path, &size);
  std::string out;
  // Room for the whole file up front: a large executable is never copied while the text grows.
  out.reserve(static_cast<std::size_t>(std::min(size, limit)));
  platform::read_limited(fd.get(), limit, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

void ensure_directory(const fs::path& path) {
  reject_links(path);
  if (!path_exists(path)) {
    if (::mkdir(path.c_str(), 0700) != 0) throw_os_error();
    // The umask may have narrowed the mode; the owner needs all three bits.
    if (::chmod(path.c_str(), 0700) != 0) throw_os_error();
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Error("Expected a directory");
}

void move_directory(const fs::path& from, const fs::path& to) {
  reject_links(from);
  reject_links(to);
  if (path_exists(to)) throw Error("Refusing to replace existing directory");
  report_storage_step(StorageStep::rename, from, to);
  if (!platform::rename_noreplace(from, to)) throw Error("Refusing to replace existing directory");
  sync_directory(parent_or_dot(to));
  if (parent_or_dot(from) != parent_or_dot(to)) sync_directory(parent_or_dot(from));
}

void remove_storage_file(const fs::path& path) {
  reject_links(path);
  report_storage_step(StorageStep::unlink, path);
  if (::unlink(path.c_str()) != 0) throw_os_error();
}

namespace {

struct RemovalTarget {
  fs::path root;  // canonical
  fs::path name;  // the target's name inside it
};

// The checks of a removal; nothing when the target does not exist.
std::optional<RemovalTarget> checked_removal_target(const fs::path& root, const fs::path& target) {
  reject_links(root);
  reject_links(target);
  const auto root_parts = lexical_components(root);
  auto target_parts = lexical_components(target);
  const bool safe = target_parts.size() >= 2 && target_parts.back() != ".." && target_parts.back() != "." &&
                    target_parts.back() != "/" &&
                    std::vector<fs::path>(target_parts.begin(), target_parts.end() - 1) == root_parts;
  if (!safe) throw Error("Unsafe cleanup path").with_path(storage_display_path(target));
  if (!path_exists(target)) return std::nullopt;
  const fs::path canonical_target = canonical_path(target);
  const fs::path canonical_root = canonical_path(root);
  if (canonical_target.parent_path() != canonical_root) {
    throw Error("Cleanup escaped its storage directory").with_path(storage_display_path(target));
  }
  return RemovalTarget{canonical_root, canonical_target.filename()};
}

}  // namespace

bool check_removal_target(const fs::path& root, const fs::path& target) {
  return checked_removal_target(root, target).has_value();
}

void remove_inside_storage(const fs::path& root, const fs::path& target) {
  const std::optional<RemovalTarget> checked = checked_removal_target(root, target);
  if (!checked) return;
  report_storage_step(StorageStep::cleanup_checked, target);
  UniqueFd root_fd = open_directory_at(AT_FDCWD, checked->root.c_str());
  remove_tree_at(root_fd.get(), checked->root, checked->name.string());
  sync_directory(checked->root);
}

LockFile lock_data_dir(const fs::path& data_dir) {
  const fs::path path = data_dir / LOCK_FILE;
  reject_links(path);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw_os_error();
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    fd.reset();
    with_context("Another manager already owns this data directory", [&] { throw_os_error(err); });
  }
  return LockFile(platform::FileLock(std::move(fd)), data_dir);
}

LockFile::LockFile(platform::FileLock lock, fs::path data_dir) : lock_(std::move(lock)) {
  shown_roots_.push_back(data_dir.lexically_normal());
  if (char* resolved = ::realpath(data_dir.c_str(), nullptr)) {
    shown_roots_.emplace_back(resolved);
    std::free(resolved);
  }
  const std::lock_guard guard(shown_roots_mutex);
  shown_roots.insert(shown_roots.end(), shown_roots_.begin(), shown_roots_.end());
}

LockFile::LockFile(LockFile&& other) noexcept
    : lock_(std::move(other.lock_)), shown_roots_(std::exchange(other.shown_roots_, {})) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    shown_roots_ = std::exchange(other.shown_roots_, {});
  }
  return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() noexcept {
  lock_.release();
  if (shown_roots_.empty()) return;
  const std::lock_guard guard(shown_roots_mutex);
  for (const fs::path& root : shown_roots_) {
    if (auto it = std::find(shown_roots.begin(), shown_roots.end(), root); it != shown_roots.end()) {
      shown_roots.erase(it);
    }
  }
  shown_roots_.clear();
}

fs::path instance_dir(const fs::path& data_dir, const Uuid& id) {
  return data_dir / INSTANCES_DIR / id.to_string();
}

fs::path server_exe_path(const fs::path& data_dir) { return data_dir / BIN_DIR / SERVER_EXE; }

}  // namespace sarovel::config
