#pragma once

// Building a snapshot: the instance directory is copied file by file into a pending directory, each
// file hashed as it is copied, then the manifest is written and the pending directory takes the
// snapshot's name. Everything here is blocking and runs on the blocking pool.
//
// The walk and the copy work relative to directory descriptors, one component at a time, never
// following a link: paths may be longer than PATH_MAX, and a link that the server swaps in between a
// check and a use is refused, never followed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backup/limits.hpp"
#include "backup/snapshot.hpp"
#include "config/records.hpp"

namespace sarovel::backup {

inline constexpr std::string_view SNAPSHOT_LIMIT_MESSAGE =
    "Keep at most 100 snapshots per instance; remove an older snapshot first";
inline constexpr std::string_view MISSING_CONFIGURATION_MESSAGE = "Snapshot lacks community configuration";
inline constexpr std::string_view DEPTH_LIMIT_MESSAGE = "Backup directory depth exceeds limit";
inline constexpr std::string_view NON_UTF8_NAME_MESSAGE = "Non-UTF8 backup filename";
inline constexpr std::string_view FILE_COUNT_MESSAGE = "Backup file count exceeds limit";
inline constexpr std::string_view UNSUPPORTED_FILE_MESSAGE = "Backup size limit or unsupported file";
inline constexpr std::string_view SIZE_EXCEEDED_MESSAGE = "Backup exceeds 100 GiB";

// Names directly in the instance directory that are never copied (exact bytes, top level only).
inline constexpr std::string_view SKIPPED_TMP = "tmp";
inline constexpr std::string_view SKIPPED_RELAY_RUNTIME = "relay-runtime";

struct CopiedFile {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// When a copy reaches the disk: `now` flushes it before returning (reported as a file_flush of
// `dest_dir`/`name`); `deferred` only starts its writeback, for a caller that flushes the whole tree
// once afterwards, as write_snapshot does.
enum class CopyFlush { now, deferred };

// Copies the regular file `name` in `source_dir_fd` to a new file `name` (mode 0600) in `dest_dir_fd`,
// at most `allowed` bytes, hashing what it copies. A link, FIFO, socket or device is refused at once,
// never opened in a way that could block. `dest_dir` names `dest_dir_fd` in the storage step reported;
// the work itself goes through the descriptors only.
CopiedFile copy_hashed_file(int source_dir_fd, const std::string& name, int dest_dir_fd,
                            const fs::path& dest_dir, std::uint64_t allowed,
                            const BackupOptions& options = {}, CopyFlush flush = CopyFlush::now);

// Copies the tree below `source_dir_fd` into `dest_dir_fd`, appending one Entry per file to
// `snapshot.files` and adding to `snapshot.bytes`. `prefix` is the relative path of the source ("" at the
// top) and `depth` its level (0 at the top). This thread walks and checks the tree in order; several
// files are copied at once (ParallelCopy), and a failure gives the error that a copy made file by file
// would have given. The copies are not flushed here (CopyFlush::deferred).
void walk_backup_tree(int source_dir_fd, int dest_dir_fd, const std::string& prefix, Snapshot& snapshot,
                      int depth, const BackupOptions& options = {});

// Fills the pending directory from the instance directory, flushes the copied tree (one flush of its
// file system, so every file and directory made is on disk), checks the result as read_snapshot would,
// writes manifest.json and renames the pending directory to the snapshot's name, each step flushed.
Snapshot write_snapshot(Snapshot snapshot, const fs::path& instance_dir, const fs::path& pending_dir,
                        const fs::path& pending_data_dir, const fs::path& data_dir,
                        const BackupOptions& options = {});

// A new snapshot of `instance`'s directory: counts the instance's snapshots, builds the new one under
// ".pending-<id>" and gives it its id as name only when complete. On failure the pending directory is
// removed and the error returned.
Snapshot create_snapshot(const fs::path& data_dir, const fs::path& instance_dir,
                         const config::Instance& instance, const std::string& reason,
                         const BackupOptions& options = {});

}  // namespace sarovel::backup
