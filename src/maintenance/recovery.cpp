#include "maintenance/recovery.hpp"

#include "config/storage.hpp"
#include "core/error.hpp"
#include "maintenance/transaction.hpp"
#include "platform/fs.hpp"

namespace sarovel::maintenance {

void recover_transaction(const fs::path& data_dir, config::Disk& disk, const config::Config& config,
                         const FaultHook& fault_hook) {
  const fs::path record_path = data_dir / config::TRANSACTION_FILE;
  // Only a truly absent record means there is nothing to recover; a link in its place or a path that
  // cannot be examined fails, so an interrupted switch is never skipped by accident.
  config::reject_links(record_path);
  if (!config::path_exists(record_path)) return;

  const Transaction transaction =
      deserialize_transaction(config::read_limited_file(record_path, config::TRANSACTION_FILE_LIMIT));
  if (transaction.id.is_nil()) throw Error(std::string(INVALID_RECOVERY_MESSAGE));
  const config::Uuid& instance_id = transaction.before.id;
  if (!disk.instances.contains(instance_id)) throw Error(std::string(INVALID_RECOVERY_MESSAGE));

  config::Disk restored = disk;
  restored.instances.insert_or_assign(instance_id, transaction.before);
  config::validate_state(restored, config);

  const fs::path instances = data_dir / config::INSTANCES_DIR;
  const DataSwitchPaths paths = data_switch_paths(data_dir, transaction);
  config::reject_links(paths.live);
  config::reject_links(paths.previous);
  config::reject_links(paths.restore);

  // With the old data still aside, whatever holds the live name is the staged copy (or nothing).
  if (config::path_exists(paths.previous)) {
    config::remove_inside_storage(instances, paths.live);
    pass_fault_point(fault_hook, RECOVERY_LIVE_REMOVED);
    config::move_directory(paths.previous, paths.live);
    pass_fault_point(fault_hook, RECOVERY_PREVIOUS_MOVED);
  }
  if (!config::path_exists(paths.live) || !fs::is_directory(paths.live)) {
    throw Error(std::string(RECOVERY_DATA_MISSING_MESSAGE));
  }
  config::remove_inside_storage(instances, paths.restore);
  pass_fault_point(fault_hook, RECOVERY_RESTORE_REMOVED);

  config::push_audit(restored.audit, "maintenance-rollback", instance_id, "ok");
  config::save_state(data_dir, restored);
  pass_fault_point(fault_hook, RECOVERY_STATE_SAVED);

  // Removing the record commits the recovery. The removal is made durable where the directory can be
  // flushed; a flush failure is not a failed recovery, since a record that came back after a power
  // loss would only be recovered once more.
  config::remove_storage_file(record_path);
  try {
    platform::fsync_directory(data_dir);
  } catch (const Error&) {
  }
  disk = std::move(restored);
}

}  // namespace sarovel::maintenance
