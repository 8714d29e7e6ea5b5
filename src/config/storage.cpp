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

// The link refusal for one lstat result.
void reject_mode(mode_t mode) {
  if (S_ISLNK(mode)) throw Error(SYMLINK_MESSAGE);
  if (S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode)) throw Error(REPARSE_MESSAGE);
}

fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The durability steps, each reported before it is taken.
void flush_file(int fd, const fs::path& path) {
  report_storage_step(StorageStep::file_flush, path);
  if (::fsync(fd) != 0) throw_os_error();
}

void unlink_at(int dir_fd, const fs::path& dir, const std::string& name, int flags) {
  report_storage_step(flags & AT_REMOVEDIR ? StorageStep::remove_directory : StorageStep::unlink, dir / name);
  if (::unlinkat(dir_fd, name.c_str(), flags) != 0) throw_os_error();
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

// Calls `visit(name, st)` with the lstat result of each entry of an open directory that is `depth`
// levels below a walk's top; an entry gone since the listing is skipped. Deeper than
// CLEANUP_DEPTH_LIMIT visits nothing ("Cleanup depth limit").
template <typename Visit>
void for_each_entry_fd(int dir_fd, int depth, Visit&& visit) {
  if (depth > CLEANUP_DEPTH_LIMIT) throw Error("Cleanup depth limit");
  for (const std::string& name : list_directory_fd(dir_fd)) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (is_absent_errno(errno)) continue;
      throw_os_error();
    }
    visit(name, st);
  }
}

void check_tree_fd(int dir_fd, int depth) {
  for_each_entry_fd(dir_fd, depth, [&](const std::string& name, const struct stat& st) {
    reject_mode(st.st_mode);
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child = open_directory_at(dir_fd, name.c_str());
      check_tree_fd(child.get(), depth + 1);
    }
  });
}

// Opens the entry `name` of `dir_fd` as a directory, never following a link there and never waiting on a
// FIFO. An empty descriptor when the entry is anything but a directory; throws any other failure.
UniqueFd open_if_directory(int dir_fd, const char* name) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno != ENOTDIR && errno != ELOOP) throw_os_error();
  return fd;
}

// Removes `name` inside `dir_fd` (the directory `dir`) with everything below it. Whether it is a
// directory is decided by opening it without following links, not by an earlier look, so an entry
// swapped for a link after the check walk is removed as a link and what it points to is never entered.
void remove_entry_at(int dir_fd, const fs::path& dir, const std::string& name, int depth) {
  UniqueFd child = open_if_directory(dir_fd, name.c_str());
  if (!child) {
    unlink_at(dir_fd, dir, name, 0);
    return;
  }
  if (depth > CLEANUP_DEPTH_LIMIT) throw Error("Cleanup depth limit");
  const fs::path here = dir / name;
  for (const std::string& entry : list_directory_fd(child.get())) {
    try {
      remove_entry_at(child.get(), here, entry, depth + 1);
    } catch (const Error& e) {
      // Gone since the listing: nothing left to remove.
      if (!e.os_errno() || !is_absent_errno(*e.os_errno())) throw;
    }
  }
  unlink_at(dir_fd, dir, name, AT_REMOVEDIR);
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
  reject_mode(st.st_mode);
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
  const fs::path temp = dir / (".write-" + Uuid::random_v4().to_string() + ".tmp");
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

void check_cleanup_tree(const fs::path& dir, int depth) {
  if (depth > CLEANUP_DEPTH_LIMIT) throw Error("Cleanup depth limit");
  reject_links(dir);
  UniqueFd fd = open_directory_at(AT_FDCWD, dir.c_str());
  check_tree_fd(fd.get(), depth);
}

void remove_inside_storage(const fs::path& root, const fs::path& target) {
  reject_links(root);
  reject_links(target);
  const auto root_parts = lexical_components(root);
  auto target_parts = lexical_components(target);
  const bool safe = target_parts.size() >= 2 && target_parts.back() != ".." && target_parts.back() != "." &&
                    target_parts.back() != "/" &&
                    std::vector<fs::path>(target_parts.begin(), target_parts.end() - 1) == root_parts;
  if (!safe) throw Error("Unsafe cleanup path");
  if (!path_exists(target)) return;
  const fs::path canonical_target = canonical_path(target);
  const fs::path canonical_root = canonical_path(root);
  if (canonical_target.parent_path() != canonical_root) throw Error("Cleanup escaped its storage directory");

  check_cleanup_tree(target, 0);
  report_storage_step(StorageStep::cleanup_checked, target);
  // The removal works on descriptors opened without following links, so a link swapped in after the
  // check is removed as a link, never followed.
  UniqueFd root_fd = open_directory_at(AT_FDCWD, canonical_root.c_str());
  remove_entry_at(root_fd.get(), canonical_root, canonical_target.filename().string(), 0);
  sync_directory(canonical_root);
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
  return LockFile(std::move(fd));
}

fs::path instance_dir(const fs::path& data_dir, const Uuid& id) {
  return data_dir / INSTANCES_DIR / id.to_string();
}

fs::path server_exe_path(const fs::path& data_dir) { return data_dir / BIN_DIR / SERVER_EXE; }

}  // namespace sarovel::config
