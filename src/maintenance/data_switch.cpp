#include "maintenance/data_switch.hpp"

#include <exception>
#include <functional>
#include <iostream>
#include <utility>

#include "backup/restore_staging.hpp"
#include "backup/snapshot.hpp"
#include "config/releases.hpp"
#include "config/storage.hpp"
#include "core/error.hpp"
#include "maintenance/backup_job.hpp"
#include "maintenance/blocking.hpp"
#include "maintenance/jobs.hpp"
#include "maintenance/recovery.hpp"
#include "maintenance/transaction.hpp"
#include "manager/manager.hpp"
#include "manager/process.hpp"
#include "manager/start.hpp"
#include "platform/fs.hpp"

namespace sarovel::maintenance {

namespace asio = boost::asio;

namespace {

// `first` as the outer error with every message of `second` below its own causes: a restart that
// failed after a failed safety snapshot must not hide why the snapshot failed.
[[noreturn]] void throw_with_second_cause(std::exception_ptr first, std::exception_ptr second) {
  std::vector<std::string> messages = error_chain(first);
  for (std::string& message : error_chain(second)) messages.push_back(std::move(message));
  std::exception_ptr chain = std::make_exception_ptr(Error(messages.back()));
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) {
    try {
      std::rethrow_exception(chain);
    } catch (...) {
      try {
        std::throw_with_nested(Error(*it));
      } catch (...) {
        chain = std::current_exception();
      }
    }
  }
  std::rethrow_exception(chain);
}

// Starts the instance and gives the start's failure instead of throwing it, so that the caller can
// combine it with the failure it is already handling (a catch block cannot await).
asio::awaitable<std::exception_ptr> try_start(std::shared_ptr<manager::Manager> manager, config::Uuid id) {
  try {
    co_await manager::start_instance(std::move(manager), id);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// Removes a staged copy that will never be used, on the blocking pool: a large tree takes seconds. A
// failure is a line on standard error and no more: what matters then is the instance, and the next
// opening removes a copy that no record names.
asio::awaitable<void> discard_staged_copy(fs::path data_dir, fs::path restore) {
  std::function<void()> remove = [data_dir, restore] { remove_staged_copy(data_dir, restore); };
  try {
    co_await run_blocking(std::move(remove));
  } catch (const std::exception& e) {
    std::cerr << STAGED_RETAINED_LINE << restore.filename().string() << ": " << outermost_message(e) << '\n';
  }
}

// Deletes transaction.json, the switch's commit point. Every failure of the deletion counts, a record
// that is already gone included. Once it is deleted the switch has happened: a failed flush of the
// deletion is a warning, not a failure, since nothing could undo the switch any more.
void remove_transaction_record(const fs::path& data_dir) {
  const fs::path record = data_dir / config::TRANSACTION_FILE;
  config::remove_storage_file(record);
  try {
    config::sync_directory(data_dir);
  } catch (const std::exception& e) {
    std::cerr << RECORD_REMOVAL_NOT_DURABLE_LINE << outermost_message(e) << '\n';
  }
}

}  // namespace

asio::awaitable<nlohmann::json> run_data_switch(std::shared_ptr<manager::Manager> manager,
                                                config::Uuid instance_id, std::optional<std::string> release,
                                                std::optional<config::Uuid> backup_id, FaultHook fault_hook) {
  manager::Manager& m = *manager;
  const fs::path data_dir = m.data_dir;
  const fs::path record_path = data_dir / config::TRANSACTION_FILE;
  const fs::path instances = data_dir / config::INSTANCES_DIR;

  // A record left by an earlier switch (one whose rollback could not finish) belongs to recovery at the
  // next opening; a second switch would overwrite what that recovery needs. A record that cannot be
  // examined refuses as well.
  config::reject_links(record_path);
  if (config::path_exists(record_path)) throw Error(std::string(manager::RECOVERY_REQUIRED_MESSAGE));

  const config::Instance instance = manager::find_instance(m, instance_id);
  if (release && *release == instance.release) co_return unchanged_result();
  const bool was_running = manager::is_instance_running(m, instance_id);

  std::optional<backup::Snapshot> restore_snapshot;
  if (backup_id) restore_snapshot = backup::read_snapshot(data_dir, instance_id, *backup_id);
  std::string target_release;
  if (release) {
    target_release = *release;
  } else if (restore_snapshot) {
    target_release = restore_snapshot->instance.release;
  } else {
    throw Error(std::string(MISSING_TARGET_MESSAGE));
  }
  config::verify_release_binary(data_dir, target_release);

  const bool update = release.has_value();
  const std::string_view action = update ? "update" : "restore-backup";

  // The safety snapshot stops the instance and leaves it stopped for the switch.
  std::optional<backup::Snapshot> safety;
  std::exception_ptr snapshot_error;
  try {
    safety =
        co_await run_backup_job(manager, instance_id, update ? "before-update" : "before-restore", false);
  } catch (...) {
    snapshot_error = std::current_exception();
  }
  if (snapshot_error) {
    if (was_running) {
      if (std::exception_ptr start_error = co_await try_start(manager, instance_id)) {
        throw_with_second_cause(start_error, snapshot_error);
      }
    }
    std::rethrow_exception(snapshot_error);
  }

  const backup::Snapshot& staged = update ? *safety : *restore_snapshot;
  const Transaction transaction{config::Uuid::random_v4(), instance};
  const DataSwitchPaths paths = data_switch_paths(data_dir, transaction);

  // Staging. A blocking task that ends without a result (the pool shut down under it) is handled like
  // any other staging failure, so no half-built copy stays and a running instance comes back.
  std::exception_ptr staging_error;
  try {
    pass_fault_point(fault_hook, SWITCH_AFTER_SAFETY_SNAPSHOT);
    std::function<void()> stage = [&data_dir, &staged, &paths, &fault_hook] {
      bool first = true;
      backup::stage_restore(data_dir, staged, paths.restore, [&] {
        if (std::exchange(first, false)) pass_fault_point(fault_hook, SWITCH_MID_STAGING);
      });
    };
    co_await run_blocking(std::move(stage));
  } catch (...) {
    staging_error = std::current_exception();
  }
  if (staging_error) {
    co_await discard_staged_copy(data_dir, paths.restore);
    if (was_running) co_await manager::start_instance(manager, instance_id);
    std::rethrow_exception(staging_error);
  }

  // The switch proper. Each step's change is durable before the next begins (write_atomic and
  // move_directory flush the directory they change), so a power loss leaves a state that recovery
  // reads correctly from the record.
  bool record_written = false;
  std::exception_ptr failure;
  try {
    pass_fault_point(fault_hook, SWITCH_AFTER_STAGING);
    config::write_atomic(record_path, serialize_transaction(transaction));
    record_written = true;
    pass_fault_point(fault_hook, SWITCH_AFTER_RECORD);
    config::move_directory(paths.live, paths.previous);
    pass_fault_point(fault_hook, SWITCH_AFTER_MOVE_LIVE);
    config::move_directory(paths.restore, paths.live);
    pass_fault_point(fault_hook, SWITCH_AFTER_MOVE_RESTORE);

    config::Instance switched = instance;
    switched.release = target_release;
    switched.settings = staged.instance.settings;
    switched.revision += 1;
    {
      auto held = m.state.lock();
      config::Disk copy = *held;
      copy.instances.insert_or_assign(instance_id, switched);
      config::push_audit(copy.audit, action, instance_id, "checking");
      manager::commit_registry(m, held, std::move(copy));
    }
    pass_fault_point(fault_hook, SWITCH_AFTER_STATE_SAVE);

    // The check: the switched data and the target release must come up healthy.
    co_await manager::start_instance(manager, instance_id);
    pass_fault_point(fault_hook, SWITCH_AFTER_CHECK_START);
    if (!was_running) {
      co_await manager::stop_process_tree(manager, instance_id);
      pass_fault_point(fault_hook, SWITCH_AFTER_CHECK_STOP);
    }
    manager::record_audit(m, action, instance_id, "ok");
    pass_fault_point(fault_hook, SWITCH_AFTER_AUDIT);
    remove_transaction_record(data_dir);
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure) {
    // Rollback. Nothing may hold files in the directories that recovery moves.
    co_await manager::stop_process_tree(manager, instance_id);

    // The directories change on the blocking pool with no lock held: a staged tree of many files
    // takes seconds to remove, and the registry lock is wanted by every request that lists the
    // instances. Only the registry's change holds it. The operation lock, held by the job, keeps every
    // other operation away from these directories meanwhile.
    enum class Found { record, never_written, gone } found;
    config::reject_links(record_path);
    if (config::path_exists(record_path)) {
      const config::Disk registry = [&m] {
        auto held = m.state.lock();
        return *held;
      }();
      const std::optional<Transaction> recorded = read_recovery(data_dir, registry, m.config);
      if (!recorded) throw Error(std::string(RECORD_LOST_MESSAGE));
      std::function<void()> put_back = [&data_dir, &recorded] {
        restore_switched_directories(data_dir, *recorded);
        remove_staged_copy(data_dir, data_switch_paths(data_dir, *recorded).restore);
      };
      co_await run_blocking(std::move(put_back));
      {
        auto held = m.state.lock();
        commit_recovery(data_dir, *held, m.config, *recorded);
      }
      found = Found::record;
    } else {
      found = record_written ? Found::gone : Found::never_written;
    }
    if (found == Found::never_written) {
      // The record was never written, so no recovery would ever remove the staged copy.
      co_await discard_staged_copy(data_dir, paths.restore);
    }
    if (found == Found::gone) {
      std::cerr << "Data switch " << transaction.id.to_string() << " of instance " << instance_id.to_string()
                << " was not rolled back: its transaction record is gone\n";
    }
    if (was_running) {
      if (std::exception_ptr start_error = co_await try_start(manager, instance_id)) {
        try {
          std::rethrow_exception(start_error);
        } catch (...) {
          rethrow_with_context(std::string(ROLLBACK_RESTART_FAILED_MESSAGE));
        }
      }
    }
    if (found == Found::gone) {
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        rethrow_with_context(std::string(RECORD_LOST_MESSAGE));
      }
    }
    std::rethrow_exception(failure);
  }
  pass_fault_point(fault_hook, SWITCH_AFTER_RECORD_REMOVAL);

  // Committed. The old data is no longer needed; a failure to remove it costs space, not correctness.
  // The removal walks the whole old tree, so it runs on the blocking pool.
  std::function<void()> remove_previous = [&instances, &paths] {
    config::remove_inside_storage(instances, paths.previous);
  };
  try {
    co_await run_blocking(std::move(remove_previous));
  } catch (const std::exception& e) {
    std::cerr << PREVIOUS_RETAINED_LINE << outermost_message(e) << '\n';
  }
  co_return switch_result(safety->id, backup_id);
}

}  // namespace sarovel::maintenance
