#include "maintenance/recovery.hpp"

#include <cstdio>
#include <string>

#include "config/storage.hpp"
#include "core/error.hpp"
#include "platform/fs.hpp"

namespace sarovel::maintenance {

namespace {

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The registry as the record puts it back, checked against the configuration.
config::Disk restored_registry(const config::Disk& disk, const config::Config& config,
                               const Transaction& transaction) {
  const config::Uuid& instance_id = transaction.before.id;
  if (!disk.instances.contains(instance_id)) throw Error(std::string(INVALID_RECOVERY_MESSAGE));
  config::Disk restored = disk;
  restored.instances.insert_or_assign(instance_id, transaction.before);
  config::validate_state(restored, config);
  return restored;
}

}  // namespace

std::optional<Transaction> read_recovery(const fs::path& data_dir, const config::Disk& disk,
                                         const config::Config& config) {
  const fs::path record_path = data_dir / config::TRANSACTION_FILE;
  // Only a truly absent record means there is nothing to recover; a link in its place or a path that
  // cannot be examined fails, so an interrupted switch is never skipped by accident.
  config::reject_links(record_path);
  if (!config::path_exists(record_path)) return std::nullopt;

  Transaction transaction =
      deserialize_transaction(config::read_limited_file(record_path, config::TRANSACTION_FILE_LIMIT));
  if (transaction.id.is_nil()) throw Error(std::string(INVALID_RECOVERY_MESSAGE));
  restored_registry(disk, config, transaction);
  return transaction;
}

void restore_switched_directories(const fs::path& data_dir, const Transaction& transaction,
                                  const FaultHook& fault_hook) {
  const fs::path instances = data_dir / config::INSTANCES_DIR;
  const DataSwitchPaths paths = data_switch_paths(data_dir, transaction);
  config::reject_links(paths.live);
  config::reject_links(paths.previous);
  config::reject_links(paths.restore);

  // With the old data still aside, whatever holds the live name is the staged copy (or nothing). It
  // goes back to its staging name by one rename, whatever its size; its removal comes later and no
  // longer stands between the instance and its old data.
  if (config::path_exists(paths.previous)) {
    if (config::path_exists(paths.live)) {
      if (config::path_exists(paths.restore)) {
        config::remove_inside_storage(instances, paths.live);
      } else {
        config::move_directory(paths.live, paths.restore);
      }
    }
    pass_fault_point(fault_hook, RECOVERY_LIVE_REMOVED);
    config::move_directory(paths.previous, paths.live);
    pass_fault_point(fault_hook, RECOVERY_PREVIOUS_MOVED);
  }
  if (!config::path_exists(paths.live) || !fs::is_directory(paths.live)) {
    throw Error(std::string(RECOVERY_DATA_MISSING_MESSAGE));
  }
}

bool remove_staged_copy(const fs::path& data_dir, const fs::path& restore) {
  try {
    config::remove_inside_storage(data_dir / config::INSTANCES_DIR, restore);
    return true;
  } catch (const std::exception& e) {
    // The copy holds nothing anyone needs; the opening cleaning removes a copy that no record names.
    print_line(std::string(STAGED_RETAINED_LINE) + restore.filename().string() + ": " + outermost_message(e) +
               "\n");
    return false;
  }
}

void commit_recovery(const fs::path& data_dir, config::Disk& disk, const config::Config& config,
                     const Transaction& transaction, const FaultHook& fault_hook) {
  config::Disk restored = restored_registry(disk, config, transaction);
  config::push_audit(restored.audit, "maintenance-rollback", transaction.before.id, "ok");
  config::save_state(data_dir, restored);
  pass_fault_point(fault_hook, RECOVERY_STATE_SAVED);

  // Removing the record commits the recovery. The removal is made durable where the directory can be
  // flushed; a flush failure is not a failed recovery, since a record that came back after a power
  // loss would only be recovered once more.
  config::remove_storage_file(data_dir / config::TRANSACTION_FILE);
  try {
    config::sync_directory(data_dir);
  } catch (const Error&) {
  }
  disk = std::move(restored);
}

void recover_transaction(const fs::path& data_dir, config::Disk& disk, const config::Config& config,
                         const FaultHook& fault_hook) {
  const std::optional<Transaction> transaction = read_recovery(data_dir, disk, config);
  if (!transaction) return;
  restore_switched_directories(data_dir, *transaction, fault_hook);
  remove_staged_copy(data_dir, data_switch_paths(data_dir, *transaction).restore);
  pass_fault_point(fault_hook, RECOVERY_RESTORE_REMOVED);
  commit_recovery(data_dir, disk, config, *transaction, fault_hook);
}

}  // namespace sarovel::maintenance
