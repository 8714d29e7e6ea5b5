#pragma once

// The data directory's storage primitives. Every file of the data directory is replaced only through
// write_atomic and read only through read_limited_file with its limit; every path is checked with
// reject_links before it is read, written, moved or removed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ids.hpp"
#include "platform/fs.hpp"

namespace sarovel::config {

namespace fs = std::filesystem;

// Read limits of the data directory's files.
inline constexpr std::uint64_t CONFIG_FILE_LIMIT = 65'536;        // manager.json
inline constexpr std::uint64_t STATE_FILE_LIMIT = 2'097'152;      // state.json
inline constexpr std::uint64_t JOBS_FILE_LIMIT = 4'194'304;       // jobs.json
inline constexpr std::uint64_t TRANSACTION_FILE_LIMIT = 65'536;   // transaction.json
inline constexpr std::uint64_t MANIFEST_FILE_LIMIT = 33'554'432;  // backups/<id>/<snapshot>/manifest.json
inline constexpr std::uint64_t SERVER_JSON_LIMIT = 65'536;        // instances/<id>/server.json
inline constexpr std::uint64_t OWNER_CODE_LIMIT = 128;            // instances/<id>/setup-code.txt
inline constexpr std::uint64_t BINARY_FILE_LIMIT = 268'435'456;   // every server executable

// Names inside the data directory.
inline constexpr std::string_view CONFIG_FILE = "manager.json";
inline constexpr std::string_view STATE_FILE = "state.json";
inline constexpr std::string_view LOCK_FILE = "manager.lock";
inline constexpr std::string_view TOKEN_FILE = "bootstrap-token.txt";
inline constexpr std::string_view SERVICE_ERROR_FILE = "last-service-error.txt";
inline constexpr std::string_view JOBS_FILE = "jobs.json";
inline constexpr std::string_view TRANSACTION_FILE = "transaction.json";
inline constexpr std::string_view BIN_DIR = "bin";
inline constexpr std::string_view SERVER_EXE = "sarovel-server.exe";
inline constexpr std::string_view RELEASES_DIR = "releases";
inline constexpr std::string_view INSTANCES_DIR = "instances";
inline constexpr std::string_view BACKUPS_DIR = "backups";

// The temporary file of one write_atomic call is named ATOMIC_TEMP_PREFIX + a new lower-case UUID +
// ATOMIC_TEMP_SUFFIX, beside its target.
inline constexpr std::string_view ATOMIC_TEMP_PREFIX = ".write-";
inline constexpr std::string_view ATOMIC_TEMP_SUFFIX = ".tmp";

// Permission bits of what write_atomic creates: data files are private; executables must also run.
enum class FileMode { private_file, executable };

// Durability steps, reported as storage takes them so that a test can check their order (a file flushed
// before it is renamed into place, the directory flushed after the rename) or stop a change at any one
// of them. Every build has the seam; nothing is reported until a test installs an observer.
//
//   std::vector<StorageEvent> seen;
//   StorageObserverScope scope([&](const StorageEvent& e) { seen.push_back(e); });
//   write_atomic(dir / "a.json", "{}");
//   // seen: file_flush(.write-*.tmp), rename(.write-*.tmp -> a.json), directory_flush(dir)
//
// The observer runs on the thread taking the step, just before the step. An exception it throws is
// thrown by the storage call in place of the step, as a failure of that step would be: the step and
// everything after it do not happen, which stands in for a crash at that point. The temporary file of
// a failed atomic write is still removed (reported as an unlink) unless the observer throws there too.
enum class StorageStep {
  file_flush,        // fsync of a file's data: `path`
  directory_flush,   // fsync of a directory, making renames, creations and removals in it durable: `path`
  rename,            // `path` renamed to `target`
  unlink,            // a file or link removed: `path`
  remove_directory,  // an empty directory removed: `path`
  cleanup_checked,   // remove_inside_storage has checked the tree of `path` and starts removing it
};

struct StorageEvent {
  StorageStep step;
  fs::path path;
  fs::path target;  // the new name of a rename; empty for every other step
};

using StorageObserver = std::function<void(const StorageEvent&)>;

// Installs an observer for the whole process while it lives, and puts back the one before it on
// destruction. Installed and removed by the test's own thread, not while storage calls are running.
class StorageObserverScope {
 public:
  explicit StorageObserverScope(StorageObserver observer);
  ~StorageObserverScope();
  StorageObserverScope(const StorageObserverScope&) = delete;
  StorageObserverScope& operator=(const StorageObserverScope&) = delete;

 private:
  StorageObserver previous_;
};

// Reports a step to the observer, if one is installed. Code outside this file that takes a durability
// step of its own reports it here first, or better, takes it through sync_directory below.
void report_storage_step(StorageStep step, const fs::path& path, const fs::path& target = {});

// Flushes a directory after a rename, creation or removal inside it (reported as directory_flush).
// Throws the OS error.
void sync_directory(const fs::path& dir);

// Refuses a symbolic link ("Symbolic links are not allowed in manager storage") or a FIFO, socket or device
// ("Reparse points are not allowed in manager storage") as the last component, which is examined without
// being followed. A path whose attributes cannot be read (a missing one) passes. The refusal keeps its
// fixed message and names the path (Error::path, storage_display_path).
void reject_links(const fs::path& path);

// `path` as an administrator should see it in an error line: relative to the data directory whose lock
// this process holds when it lies inside one (data_dir/instances/x shows as "instances/x"), else as given.
std::string storage_display_path(const fs::path& path);

// Replaces the contents of `target` with exactly `bytes`: a new temporary ".write-<uuid>.tmp" beside it
// (mode 0600, or 0700 for executables, whatever the umask), fsync, rename over the target, fsync of the
// directory; it returns only once the rename is durable. A failed rename or directory flush is "Atomic
// write failed: {os error}". On failure the temporary file is removed and the target is unchanged, except
// after a failed directory flush: the target may then hold the new bytes, which a power loss may still
// undo, so the caller must treat the write as not done (and may write the old contents back).
void write_atomic(const fs::path& target, std::string_view bytes, FileMode mode = FileMode::private_file);

// The whole contents of a regular file of at most `limit` bytes ("File exceeds its size limit" beyond,
// "Expected a regular file" for anything else). Never reads more than limit + 1 bytes; never blocks on a
// FIFO.
std::string read_limited_file(const fs::path& path, std::uint64_t limit);

// Succeeds when a real directory exists at `path` afterwards, creating one level (mode 0700) when nothing
// is there; "Expected a directory" otherwise.
void ensure_directory(const fs::path& path);

// Renames `from` to `to`, which must not exist ("Refusing to replace existing directory"), then makes the
// rename durable.
void move_directory(const fs::path& from, const fs::path& to);

// Deletes one file.
void remove_storage_file(const fs::path& path);

// Removes the whole tree of `target`, which must be a direct child of `root` both as written ("Unsafe
// cleanup path") and once both are made canonical ("Cleanup escaped its storage directory"), and must not
// itself be a link or special file (the link refusals). A missing target succeeds; any other failure to
// examine it is an error. What lies inside is removed whatever it is: links, sockets, FIFOs and device
// nodes are unlinked themselves, never followed, and nesting of any depth is walked (one directory
// descriptor open at a time, so neither the descriptor limit nor PATH_MAX bounds it). The walk never
// leaves the tree: directories are opened without following links, and each step back up checks that it
// arrives where it came from ("Cleanup escaped its storage directory"). A failure part way (a file that
// cannot be removed) leaves the rest in place and is thrown naming that file.
void remove_inside_storage(const fs::path& root, const fs::path& target);

// The checks of remove_inside_storage without the removal: throws what it would refuse with, and gives
// false when the target does not exist. Lets a caller refuse before it changes anything else.
bool check_removal_target(const fs::path& root, const fs::path& target);

// The single-manager lock: an exclusive lock on `manager.lock` in the data directory, held as long as the
// returned object lives. Fails with "Another manager already owns this data directory" (the OS error as
// its cause) when another holder has it, in this process or another. While it is held, error lines name
// paths of that data directory relative to it (storage_display_path).
class LockFile {
 public:
  LockFile() = default;
  LockFile(platform::FileLock lock, fs::path data_dir);
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  bool held() const noexcept { return lock_.held(); }
  int fd() const noexcept { return lock_.fd(); }
  void release() noexcept;

 private:
  platform::FileLock lock_;
  std::vector<fs::path> shown_roots_;  // the data directory as given and canonical
};
LockFile lock_data_dir(const fs::path& data_dir);

// <data_dir>/instances/<id as lower-case hyphenated text>.
fs::path instance_dir(const fs::path& data_dir, const Uuid& id);
// <data_dir>/bin/sarovel-server.exe.
fs::path server_exe_path(const fs::path& data_dir);

// Entry names of a directory in listing order, without "." and "..".
std::vector<std::string> list_directory(const fs::path& dir);
// The same for an open directory, which is left open and unchanged.
std::vector<std::string> list_directory_fd(int dir_fd);

// Whether something exists at `path` (links followed). Only "no such file" and "not a directory" mean
// absent; any other failure to look is thrown.
bool path_exists(const fs::path& path);

}  // namespace sarovel::config
