#include "maintenance/snapshots.hpp"

#include <cerrno>
#include <functional>

#include "backup/listing.hpp"
#include "config/storage.hpp"
#include "core/error.hpp"
#include "maintenance/blocking.hpp"
#include "manager/manager.hpp"

namespace sarovel::maintenance {

nlohmann::json summarize_snapshot(const backup::Snapshot& snapshot) {
  return nlohmann::json{{"bytes", snapshot.bytes},
                        {"created_at", snapshot.created_at},
                        {"files", snapshot.files.size()},
                        {"id", snapshot.id.to_string()},
                        {"instance_id", snapshot.instance.id.to_string()},
                        {"reason", snapshot.reason},
                        {"release", snapshot.instance.release}};
}

std::vector<nlohmann::json> summarize_snapshots(const fs::path& data_dir, const config::Uuid& instance_id,
                                                const backup::BackupLimits& limits) {
  std::vector<nlohmann::json> summaries;
  for (const backup::Snapshot& snapshot : backup::list_snapshots(data_dir, instance_id, limits)) {
    summaries.push_back(summarize_snapshot(snapshot));
  }
  return summaries;
}

void remove_snapshot(const fs::path& data_dir, const config::Uuid& instance_id, const config::Uuid& snapshot_id,
                     const backup::BackupOptions& options) {
  const fs::path dir = backup::snapshot_dir(data_dir, instance_id, snapshot_id);
  const fs::path parent = dir.parent_path();
  if (parent.empty()) throw Error(std::string(BACKUP_PARENT_MISSING_MESSAGE));
  // Everything the removal would refuse is refused here, while the snapshot is still listed.
  if (!config::check_removal_target(parent, dir)) {
    throw os_error(ENOENT).with_path(config::storage_display_path(dir));
  }
  // Out of the listings first, in one durable rename: a crash during the removal below then leaves a
  // leftover under a name that is no UUID, never a half-removed snapshot that every listing of the
  // instance (and so every later backup) would fail on. A removal that fails part way (a file that
  // cannot be removed) leaves the same leftover; the next opening removes it, or names it if it still
  // cannot.
  const fs::path aside = parent / (std::string(DELETING_DIR_PREFIX) + snapshot_id.to_string());
  config::move_directory(dir, aside);
  backup::pass_backup_point(options, backup::FAULT_DELETE_RENAMED);
  config::remove_inside_storage(parent, aside);
}

boost::asio::awaitable<std::vector<nlohmann::json>> list_snapshot_summaries(
    std::shared_ptr<manager::Manager> manager, config::Uuid instance_id) {
  manager::find_instance(*manager, instance_id);
  std::vector<nlohmann::json> summaries;
  std::function<void()> body = [&summaries, data_dir = manager->data_dir, instance_id] {
    summaries = summarize_snapshots(data_dir, instance_id);
  };
  co_await run_blocking(std::move(body));
  co_return summaries;
}

boost::asio::awaitable<void> delete_snapshot(std::shared_ptr<manager::Manager> manager,
                                             config::Uuid instance_id, config::Uuid snapshot_id,
                                             backup::BackupOptions options) {
  manager::OperationGuard operation = co_await manager::acquire_operation_lock(manager);
  manager::find_instance(*manager, instance_id);
  // Only a complete, valid snapshot is deleted.
  backup::read_snapshot(manager->data_dir, instance_id, snapshot_id);
  manager::record_audit(*manager, DELETE_BACKUP_AUDIT_ACTION, instance_id, "requested");
  remove_snapshot(manager->data_dir, instance_id, snapshot_id, options);
  manager::record_audit(*manager, DELETE_BACKUP_AUDIT_ACTION, instance_id, "ok");
}

}  // namespace sarovel::maintenance
