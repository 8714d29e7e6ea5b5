#pragma once

// The limits and test hooks of snapshot creation and listing, with production values as defaults.
// Tests hand smaller limits in so that a limit is reached with a handful of files.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "backup/snapshot.hpp"

namespace sarovel::backup {

struct BackupLimits {
  std::size_t snapshot_limit = SNAPSHOT_LIMIT;
  std::uint64_t size_limit = BACKUP_SIZE_LIMIT;
  std::size_t file_limit = BACKUP_FILE_LIMIT;
  int depth_limit = BACKUP_DEPTH_LIMIT;
};

// Named points of snapshot creation and deletion; a hook may throw there (that step fails) or end the
// process there (a crash at that step). Same shape as maintenance::FaultHook.
using FaultHook = std::function<void(std::string_view point)>;

inline constexpr std::string_view FAULT_BACKUP_CHUNK_COPIED = "backup.chunk_copied";  // after each chunk
inline constexpr std::string_view FAULT_BACKUP_AFTER_COPY = "backup.after_copy";      // tree copied, flushed
inline constexpr std::string_view FAULT_BACKUP_MANIFEST_WRITTEN = "backup.manifest_written";
inline constexpr std::string_view FAULT_BACKUP_RENAMED = "backup.renamed";  // snapshot has its name
inline constexpr std::string_view FAULT_DELETE_RENAMED = "delete.renamed";  // set aside, not yet removed

struct BackupOptions {
  BackupLimits limits;
  FaultHook fault_hook;
  // Files copied at once; 0 takes one per processor this process may run on (at most 8). Tests and the
  // benchmark set 1 to copy file by file.
  std::size_t copy_workers = 0;
};

inline void pass_backup_point(const BackupOptions& options, std::string_view point) {
  if (options.fault_hook) options.fault_hook(point);
}

}  // namespace sarovel::backup
