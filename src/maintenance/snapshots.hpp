#pragma once

// Listing the snapshots of an instance as summaries, and deleting one.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "backup/limits.hpp"
#include "backup/snapshot.hpp"
#include "config/ids.hpp"

namespace sarovel::manager {
class Manager;
}

namespace sarovel::maintenance {

namespace fs = std::filesystem;

inline constexpr std::string_view DELETE_BACKUP_AUDIT_ACTION = "delete-backup";
inline constexpr std::string_view BACKUP_PARENT_MISSING_MESSAGE = "Backup parent missing";
// A snapshot being deleted is first renamed to this prefix and its id: no longer a UUID, so a crash
// before the removal leaves a leftover that listings skip instead of a half-removed snapshot.
inline constexpr std::string_view DELETING_DIR_PREFIX = ".deleting-";

// {bytes, created_at, files, id, instance_id, reason, release} of one snapshot (keys in byte order).
nlohmann::json summarize_snapshot(const backup::Snapshot& snapshot);

// One summary per snapshot of the instance, newest first. Blocking.
std::vector<nlohmann::json> summarize_snapshots(const fs::path& data_dir, const config::Uuid& instance_id,
                                                const backup::BackupLimits& limits = {});

// Removes a snapshot that read_snapshot accepted: renamed aside (no replace, flushed), then removed.
// Blocking; the caller holds the operation lock.
void remove_snapshot(const fs::path& data_dir, const config::Uuid& instance_id, const config::Uuid& snapshot_id,
                     const backup::BackupOptions& options = {});

// The summaries of a known instance's snapshots, newest first, listed on the blocking pool.
boost::asio::awaitable<std::vector<nlohmann::json>> list_snapshot_summaries(
    std::shared_ptr<manager::Manager> manager, config::Uuid instance_id);

// Deletes a complete, valid snapshot of a known instance under the operation lock, between the audit
// entries "delete-backup"/"requested" and "delete-backup"/"ok".
boost::asio::awaitable<void> delete_snapshot(std::shared_ptr<manager::Manager> manager,
                                             config::Uuid instance_id, config::Uuid snapshot_id,
                                             backup::BackupOptions options = {});

}  // namespace sarovel::maintenance
