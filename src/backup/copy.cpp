#include "backup/copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "backup/listing.hpp"
#include "backup/parallel_copy.hpp"
#include "config/storage.hpp"
#include "core/error.hpp"
#include "json/utf8.hpp"
#include "platform/fs.hpp"

namespace sarovel::backup {

using platform::UniqueFd;

namespace {

constexpr const char* SYMLINK_MESSAGE = "Symbolic links are not allowed in manager storage";
constexpr const char* REPARSE_MESSAGE = "Reparse points are not allowed in manager storage";

// Bytes of a copy whose writeback is started at once, so that the disk works while the copy goes on.
constexpr std::uint64_t WRITEBACK_STEP = 8 << 20;

[[noreturn]] void fail(std::string_view message) { throw Error(std::string(message)); }

bool is_special(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode); }

// The storage link refusal for what lstat saw at one name; `shown` names it in error lines.
void reject_mode(mode_t mode, const std::string& shown = {}) {
  if (!S_ISLNK(mode) && !is_special(mode)) return;
  Error refusal(S_ISLNK(mode) ? SYMLINK_MESSAGE : REPARSE_MESSAGE);
  if (!shown.empty()) refusal.with_path(shown);
  throw refusal;
}

// lstat of one entry of an open directory; the OS error when it cannot be examined.
struct stat stat_entry(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_os_error();
  return st;
}

// Opens a directory below `parent_fd` (or a path when `parent_fd` is AT_FDCWD) without following a
// link at its name; a link swapped in since it was examined is refused with the storage message.
UniqueFd open_directory(int parent_fd, const char* name) {
  UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) throw Error(SYMLINK_MESSAGE);
    throw_os_error();
  }
  return fd;
}

UniqueFd open_directory_path(const fs::path& path) {
  config::reject_links(path);
  return open_directory(AT_FDCWD, path.c_str());
}

// Creates one directory (mode 0700 whatever the umask) below `parent_fd`; an existing real directory
// is accepted, as ensure_directory does.
void make_directory_at(int parent_fd, const std::string& name) {
  if (::mkdirat(parent_fd, name.c_str(), 0700) != 0) {
    if (errno != EEXIST) throw_os_error();
    const struct stat st = stat_entry(parent_fd, name);
    reject_mode(st.st_mode);
    if (!S_ISDIR(st.st_mode)) throw Error("Expected a directory");
    return;
  }
  if (::fchmodat(parent_fd, name.c_str(), 0700, 0) != 0) throw_os_error();
}

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestContext() {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
      throw Error("SHA-256 unavailable");
  }
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;

  void update(const char* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx, data, size) != 1) throw Error("SHA-256 failed");
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) throw Error("SHA-256 failed");
    return config::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
  }
};

void write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error();
    }
    if (n == 0) throw Error("Write accepted no bytes");
    data += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
}

// Zeros that a hole of the source reads as: they are hashed, never written.
const char ZEROS[COPY_CHUNK_SIZE] = {};

// Whether the file system may be asked where a file's holes are; a file system that cannot answer
// (EINVAL, EOPNOTSUPP) has its files read whole, holes as zeros.
bool holes_unsupported(int error) { return error == EINVAL || error == EOPNOTSUPP; }

// A file with fewer blocks allocated than its size holds holes (or inline or compressed data, which
// the hole search reports as data). One with at least its size allocated is copied as dense without
// asking, so a dense file costs no system call more than a plain copy.
bool may_hold_holes(const struct stat& st) {
  return static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

CopiedFile copy_hashed_file(int source_dir_fd, const std::string& name, int dest_dir_fd,
                            const fs::path& dest_dir, std::uint64_t allowed, const BackupOptions& options,
                            CopyFlush flush) {
  reject_mode(stat_entry(source_dir_fd, name).st_mode);
  // O_NONBLOCK: a FIFO swapped in after the check above must be refused below, not waited on while
  // the operation lock is held. O_NOFOLLOW: a link swapped in is refused, never followed.
  UniqueFd source(::openat(source_dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!source) {
    if (errno == ELOOP) throw Error(SYMLINK_MESSAGE);
    throw_os_error();
  }
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) throw_os_error();
  if (is_special(st.st_mode)) throw Error(REPARSE_MESSAGE);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > allowed)
    fail(UNSUPPORTED_FILE_MESSAGE);

  UniqueFd dest(
      ::openat(dest_dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dest) {
    if (errno == ELOOP) throw Error(SYMLINK_MESSAGE);
    throw_os_error();
  }
  if (::fchmod(dest.get(), 0600) != 0) throw_os_error();

  // The copy walks the source's data runs. A hole is hashed as the zeros it reads as and left a hole
  // in the copy (a new file is all hole until written; its size is set at the end), so a sparse file
  // takes as little disk in the snapshot as in the instance and its digest is that of its bytes.
  // Where the file system cannot tell data from holes, the file is one data run read to its end.
  DigestContext digest;
  const auto buffer = std::make_unique_for_overwrite<char[]>(COPY_CHUNK_SIZE);
  std::uint64_t total = 0;  // bytes of the file copied or hashed so far: also the read position
  std::uint64_t written_back = 0;
  std::uint64_t unflushed = 0;  // bytes written since writeback last started
  bool find_holes = may_hold_holes(st);
  std::uint64_t written_end = 0;  // end of the last bytes written to the copy
  const auto charge = [&](std::uint64_t bytes) {
    if (bytes > allowed - std::min(total, allowed)) fail(SIZE_EXCEEDED_MESSAGE);
  };
  // The hole from `total` up to `end`: counted and hashed as zeros, nothing written.
  const auto skip_hole = [&](std::uint64_t end) {
    while (total < end) {
      const std::uint64_t n = std::min<std::uint64_t>(end - total, COPY_CHUNK_SIZE);
      charge(n);
      digest.update(ZEROS, static_cast<std::size_t>(n));
      total += n;
    }
  };
  while (true) {
    std::uint64_t run_end = UINT64_MAX;
    if (find_holes) {
      const off_t data = ::lseek(source.get(), static_cast<off_t>(total), SEEK_DATA);
      if (data < 0 && errno == ENXIO) {
        // No data at or after this point: the rest of the file, up to its end, is a hole.
        struct stat now {};
        if (::fstat(source.get(), &now) != 0) throw_os_error();
        skip_hole(static_cast<std::uint64_t>(now.st_size));
        break;
      }
      if (data < 0) {
        if (!holes_unsupported(errno)) throw_os_error();
        find_holes = false;
        continue;
      }
      skip_hole(static_cast<std::uint64_t>(data));
      const off_t hole = ::lseek(source.get(), static_cast<off_t>(total), SEEK_HOLE);
      if (hole < 0) {
        if (!holes_unsupported(errno)) throw_os_error();
        find_holes = false;
      } else if (static_cast<std::uint64_t>(hole) <= total) {
        // A hole where data was just found: the file changes under the copy; read the rest whole.
        find_holes = false;
      } else {
        run_end = static_cast<std::uint64_t>(hole);
      }
    }
    // One data run, up to the next hole or to the end of the file, whichever comes first.
    bool at_end = false;
    while (total < run_end) {
      const ssize_t n =
          ::pread(source.get(), buffer.get(),
                  static_cast<std::size_t>(std::min<std::uint64_t>(run_end - total, COPY_CHUNK_SIZE)),
                  static_cast<off_t>(total));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error();
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      charge(static_cast<std::uint64_t>(n));
      write_all_at(dest.get(), buffer.get(), static_cast<std::size_t>(n), total);
      digest.update(buffer.get(), static_cast<std::size_t>(n));
      total += static_cast<std::uint64_t>(n);
      written_end = total;
      unflushed += static_cast<std::uint64_t>(n);
      if (flush == CopyFlush::deferred && unflushed >= WRITEBACK_STEP) {
        // A large file's writeback starts while the rest of it is being copied, not after its last byte.
        ::sync_file_range(dest.get(), static_cast<off_t>(written_back),
                          static_cast<off_t>(total - written_back), SYNC_FILE_RANGE_WRITE);
        written_back = total;
        unflushed = 0;
      }
      pass_backup_point(options, FAULT_BACKUP_CHUNK_COPIED);
    }
    if (at_end || !find_holes) break;
  }
  // A file that ends in a hole: the copy gets its size without a byte written there.
  if (written_end < total && ::ftruncate(dest.get(), static_cast<off_t>(total)) != 0) throw_os_error();
  if (flush == CopyFlush::now) {
    config::report_storage_step(config::StorageStep::file_flush, dest_dir / name);
    if (::fsync(dest.get()) != 0) throw_os_error();
  } else {
    // Writeback starts now, without waiting: the copy goes on while the disk works, and the one flush
    // of the whole tree before the snapshot is named finds little left to write. One fsync per file
    // would cost a journal commit each, which for many small files is most of the backup's time.
    ::sync_file_range(dest.get(), static_cast<off_t>(written_back), 0, SYNC_FILE_RANGE_WRITE);
  }
  return CopiedFile{total, digest.hex()};
}

namespace {

// The walk proper: every check in the order of the tree, on this thread; the copies go to `pool`. Each
// file's entry is appended with the size seen by the walk, which also charges the size budget, so that
// a file too large for what remains fails exactly as in a copy made file by file.
void walk_into(int source_dir_fd, int dest_dir_fd, const std::shared_ptr<const void>& keep_open,
               const std::string& prefix, Snapshot& snapshot, int depth, const BackupOptions& options,
               ParallelCopy& pool) {
  if (depth > options.limits.depth_limit) fail(DEPTH_LIMIT_MESSAGE);
  for (const std::string& name : config::list_directory_fd(source_dir_fd)) {
    if (!json::is_valid_utf8(name)) fail(NON_UTF8_NAME_MESSAGE);
    if (depth == 0 && (name == SKIPPED_TMP || name == SKIPPED_RELAY_RUNTIME)) continue;
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    check_backup_path(relative);
    const struct stat st = stat_entry(source_dir_fd, name);
    if (S_ISLNK(st.st_mode) || is_special(st.st_mode)) {
      reject_mode(st.st_mode, std::string(config::INSTANCES_DIR) + "/" + snapshot.instance.id.to_string() +
                                  "/" + relative);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (snapshot.files.size() >= options.limits.file_limit) fail(FILE_COUNT_MESSAGE);
      const std::uint64_t remaining =
          options.limits.size_limit > snapshot.bytes ? options.limits.size_limit - snapshot.bytes : 0;
      const auto seen = static_cast<std::uint64_t>(st.st_size);
      // A copy that failed earlier ends the walk with its error, as it would have file by file.
      if (!pool.add({source_dir_fd, dest_dir_fd, keep_open, name, {}, remaining, std::nullopt}))
        pool.finish();
      snapshot.bytes += seen;
      snapshot.files.push_back(Entry{relative, seen, {}});
    } else {
      make_directory_at(dest_dir_fd, name);
      auto children = std::make_shared<std::pair<UniqueFd, UniqueFd>>(
          open_directory(source_dir_fd, name.c_str()), open_directory(dest_dir_fd, name.c_str()));
      walk_into(children->first.get(), children->second.get(), children, relative, snapshot, depth + 1,
                options, pool);
    }
  }
}

}  // namespace

void walk_backup_tree(int source_dir_fd, int dest_dir_fd, const std::string& prefix, Snapshot& snapshot,
                      int depth, const BackupOptions& options) {
  const std::size_t first = snapshot.files.size();
  const std::uint64_t bytes_before = snapshot.bytes;
  ParallelCopy pool(options);
  try {
    walk_into(source_dir_fd, dest_dir_fd, nullptr, prefix, snapshot, depth, options, pool);
  } catch (...) {
    // A copy queued before the walk failed would have failed first in a walk that copied as it went.
    pool.rethrow_earlier_failure();
    throw;
  }
  pool.finish();
  // The manifest gets what was copied and hashed, not what the walk saw before.
  snapshot.bytes = bytes_before;
  for (std::size_t i = first; i < snapshot.files.size(); ++i) {
    const CopiedFile& copied = pool.result(i - first);
    snapshot.files[i].bytes = copied.bytes;
    snapshot.files[i].sha256 = copied.sha256;
    snapshot.bytes += copied.bytes;
  }
  // Files copied side by side each kept within what remained when they were queued; one that grew
  // while being copied must still not take the snapshot past the limit.
  if (snapshot.bytes > options.limits.size_limit) fail(SIZE_EXCEEDED_MESSAGE);
}

Snapshot write_snapshot(Snapshot snapshot, const fs::path& instance_dir, const fs::path& pending_dir,
                        const fs::path& pending_data_dir, const fs::path& data_dir,
                        const BackupOptions& options) {
  {
    const UniqueFd source = open_directory_path(instance_dir);
    const UniqueFd dest = open_directory_path(pending_data_dir);
    walk_backup_tree(source.get(), dest.get(), "", snapshot, 0, options);
    // Every copied file and every directory made, data and entries, reach the disk before the manifest
    // is written and long before the snapshot is named: one flush of the file system they are on.
    flush_copied_tree(dest.get(), pending_data_dir);
  }
  pass_backup_point(options, FAULT_BACKUP_AFTER_COPY);

  bool has_configuration = false;
  for (const Entry& entry : snapshot.files)
    has_configuration = has_configuration || entry.path == "server.json";
  if (!has_configuration) fail(MISSING_CONFIGURATION_MESSAGE);
  // A snapshot that read_snapshot would refuse (case twins above all, which this file system allows)
  // could never be listed, restored or deleted, and would block every later backup of the instance.
  validate_snapshot(snapshot, snapshot.instance.id, snapshot.id);

  // write_atomic returns only once the manifest's entry is on disk: the snapshot is named after it.
  config::write_atomic(pending_dir / MANIFEST_FILE, serialize_snapshot(snapshot));
  pass_backup_point(options, FAULT_BACKUP_MANIFEST_WRITTEN);

  const fs::path final_dir = snapshot_dir(data_dir, snapshot.instance.id, snapshot.id);
  config::move_directory(pending_dir, final_dir);
  pass_backup_point(options, FAULT_BACKUP_RENAMED);
  return snapshot;
}

Snapshot create_snapshot(const fs::path& data_dir, const fs::path& instance_dir,
                         const config::Instance& instance, const std::string& reason,
                         const BackupOptions& options) {
  if (list_snapshots(data_dir, instance.id, options.limits).size() >= options.limits.snapshot_limit) {
    fail(SNAPSHOT_LIMIT_MESSAGE);
  }
  const fs::path backups_dir = instance_backups_dir(data_dir, instance.id);
  config::ensure_directory(backups_dir);
  config::sync_directory(backups_dir.parent_path());

  Snapshot snapshot;
  snapshot.id = config::Uuid::random_v4();
  const fs::path pending_dir = backups_dir / (std::string(PENDING_DIR_PREFIX) + snapshot.id.to_string());
  const fs::path pending_data_dir = pending_dir / SNAPSHOT_DATA_DIR;
  config::ensure_directory(pending_dir);
  config::ensure_directory(pending_data_dir);

  snapshot.created_at = config::now_rfc3339();
  snapshot.reason = reason;
  snapshot.instance = instance;
  try {
    return write_snapshot(std::move(snapshot), instance_dir, pending_dir, pending_data_dir, data_dir,
                          options);
  } catch (...) {
    try {
      config::remove_inside_storage(backups_dir, pending_dir);
    } catch (...) {
      // The error of the copy is what the caller needs; a leftover pending directory is never read.
    }
    throw;
  }
}

}  // namespace sarovel::backup
