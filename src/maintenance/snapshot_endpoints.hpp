#pragma once

// The bodies of the snapshot list and deletion endpoints.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "backup/limits.hpp"
#include "backup/snapshot.hpp"
#include "config/ids.hpp"
#include "manager/api_error.hpp"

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

// GET /api/v1/instances/{id}/backups: 200 {"backups": [summaries]}, or the operation-failure answer.
boost::asio::awaitable<manager::JsonResponse> list_backups(std::shared_ptr<manager::Manager> manager,
                                                           config::Uuid instance_id);

// DELETE /api/v1/instances/{id}/backups/{backup_id}: 200 {"ok": true}, or the operation-failure answer.
boost::asio::awaitable<manager::JsonResponse> delete_backup(std::shared_ptr<manager::Manager> manager,
                                                            config::Uuid instance_id, config::Uuid backup_id,
                                                            backup::BackupOptions options = {});

}  // namespace sarovel::maintenance
