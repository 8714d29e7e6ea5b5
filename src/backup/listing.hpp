#pragma once

// The finished snapshots of one instance, newest first.

#include <filesystem>
#include <vector>

#include "backup/limits.hpp"
#include "backup/snapshot.hpp"
#include "config/ids.hpp"

namespace sarovel::backup {

inline constexpr std::string_view BACKUP_COUNT_MESSAGE = "Backup count exceeds limit";

// Reads every entry of backups/<instance id> whose name is a UUID with read_snapshot (any failure ends
// the listing); other names (pending directories, leftovers of a deletion) are skipped. A missing
// directory is an empty list; more than `limits.snapshot_limit` snapshots fail. Blocking.
std::vector<Snapshot> list_snapshots(const fs::path& data_dir, const config::Uuid& instance_id,
                                     const BackupLimits& limits = {});

// Stable sort by created_at compared as bytes, newest first.
void sort_snapshots(std::vector<Snapshot>& snapshots);

}  // namespace sarovel::backup
