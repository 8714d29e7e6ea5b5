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

// Refuses a second switch while a record of an earlier one (one whose rollback could not finish) is
// there: that record belongs to recovery at the next opening, and a second switch would overwrite what
// that recovery needs. A record that cannot be examined refuses as well.
void refuse_second_switch(const fs::path& record_path) {
  config::reject_links(record_path);
  if (config::path_exists(record_path)) throw Error(std::string(manager::RECOVERY_REQUIRED_MESSAGE));
}

// The release the switch moves to (the update's, or the one the restored snapshot saved), its
// executable checked against its digest.
std::string target_release_of(const fs::path& data_dir, const std::optional<std::string>& release,
                              const backup::Snapshot* restore_snapshot) {
  std::string target_release;
  if (release) {
    target_release = *release;
  } else if (restore_snapshot) {
    target_release = restore_snapshot->instance.release;
  } else {
    throw Error(std::string(MISSING_TARGET_MESSAGE));
  }
  config::verify_release_binary(data_dir, target_release);
  return target_release;
}

// Takes the safety snapshot, which stops the instance and leaves it stopped for the switch; when it
// fails, a running instance is started again before its error goes on.
asio::awaitable<std::shared_ptr<const backup::Snapshot>> take_safety_snapshot(
    std::shared_ptr<manager::Manager> manager, config::Uuid instance_id, std::string reason,
    bool was_running) {
  std::optional<backup::Snapshot> safety;
  std::exception_ptr snapshot_error;
  try {
    safety = co_await run_backup_job(manager, instance_id, std::move(reason), false);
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
  co_return std::make_shared<const backup::Snapshot>(std::move(*safety));
}

// Stages `staged` as the copy `restore` on the blocking pool. A blocking task that ends without a
// result (the pool shut down under it) is handled like any other staging failure: the half-built copy
// is discarded and a running instance comes back before the error goes on.
asio::awaitable<void> stage_copy(std::shared_ptr<manager::Manager> manager, config::Uuid instance_id,
                                 bool was_running, std::shared_ptr<const backup::Snapshot> staged,
                                 fs::path restore, std::shared_ptr<const FaultHook> fault_hook) {
  const fs::path data_dir = manager->data_dir;
  std::exception_ptr staging_error;
  try {
    pass_fault_point(*fault_hook, SWITCH_AFTER_SAFETY_SNAPSHOT);
    std::function<void()> stage = [data_dir, staged, restore, fault_hook] {
      bool first = true;
      backup::stage_restore(data_dir, *staged, restore, [&] {
        if (std::exchange(first, false)) pass_fault_point(*fault_hook, SWITCH_MID_STAGING);
      });
    };
    co_await run_blocking(std::move(stage));
  } catch (...) {
    staging_error = std::current_exception();
  }
  if (staging_error) {
    co_await discard_staged_copy(data_dir, restore);
    if (was_running) co_await manager::start_instance(manager, instance_id);
    std::rethrow_exception(staging_error);
  }
}

// The switch proper: the record written, the live directory moved aside, the staged copy moved to the
// live name, and the switched instance record (target release, the staged snapshot's settings,
// revision + 1) saved with the action and "checking". Each step's change is durable before the next
// begins (write_atomic and move_directory flush the directory they change), so a power loss leaves a
// state that recovery reads correctly from the record. `record_written` is set once the record is.
void switch_data(manager::Manager& m, const Transaction& transaction, const DataSwitchPaths& paths,
                 const backup::Snapshot& staged, const std::string& target_release, std::string_view action,
                 bool& record_written, const FaultHook& fault_hook) {
  config::write_atomic(m.data_dir / config::TRANSACTION_FILE, serialize_transaction(transaction));
  record_written = true;
  pass_fault_point(fault_hook, SWITCH_AFTER_RECORD);
  config::move_directory(paths.live, paths.previous);
  pass_fault_point(fault_hook, SWITCH_AFTER_MOVE_LIVE);
  config::move_directory(paths.restore, paths.live);
  pass_fault_point(fault_hook, SWITCH_AFTER_MOVE_RESTORE);

  config::Instance switched = transaction.before;
  switched.release = target_release;
  switched.settings = staged.instance.settings;
  switched.revision += 1;
  {
    auto held = m.state.lock();
    config::Disk copy = *held;
    copy.instances.insert_or_assign(switched.id, switched);
    config::push_audit(copy.audit, action, switched.id, "checking");
    manager::commit_registry(m, held, std::move(copy));
  }
  pass_fault_point(fault_hook, SWITCH_AFTER_STATE_SAVE);
}

// The check: the switched data and the target release must come up healthy. An instance that was
// stopped is stopped again after it.
asio::awaitable<void> check_start(std::shared_ptr<manager::Manager> manager, config::Uuid instance_id,
                                  bool was_running, std::shared_ptr<const FaultHook> fault_hook) {
  co_await manager::start_instance(manager, instance_id);
  pass_fault_point(*fault_hook, SWITCH_AFTER_CHECK_START);
  if (!was_running) {
    co_await manager::stop_process_tree(manager, instance_id);
    pass_fault_point(*fault_hook, SWITCH_AFTER_CHECK_STOP);
  }
}

// The commit: the action audited "ok", then the record deleted.
void commit_switch(manager::Manager& m, std::string_view action, const config::Uuid& instance_id,
                   const FaultHook& fault_hook) {
  manager::record_audit(m, action, instance_id, "ok");
  pass_fault_point(fault_hook, SWITCH_AFTER_AUDIT);
  remove_transaction_record(m.data_dir);
}

// Recovers the switch from its record, if the record is there (false when it is not). The directories
// change on the blocking pool with no lock held: a staged tree of many files takes seconds to remove,
// and the registry lock is wanted by every request that lists the instances. Only the registry's change
// holds it. The operation lock, held by the job, keeps every other operation away from these
// directories meanwhile.
asio::awaitable<bool> recover_switch(std::shared_ptr<manager::Manager> manager,
                                     std::shared_ptr<const FaultHook> fault_hook) {
  manager::Manager& m = *manager;
  const fs::path data_dir = m.data_dir;
  const fs::path record_path = data_dir / config::TRANSACTION_FILE;
  config::reject_links(record_path);
  if (!config::path_exists(record_path)) co_return false;

  const config::Disk registry = [&m] {
    auto held = m.state.lock();
    return *held;
  }();
  const std::optional<Transaction> recorded = read_recovery(data_dir, registry, m.config);
  if (!recorded) throw Error(std::string(RECORD_LOST_MESSAGE));
  std::function<void()> put_back = [data_dir, recorded = *recorded, fault_hook] {
    restore_switched_directories(data_dir, recorded, *fault_hook);
    remove_staged_copy(data_dir, data_switch_paths(data_dir, recorded).restore);
    pass_fault_point(*fault_hook, RECOVERY_RESTORE_REMOVED);
  };
  co_await run_blocking(std::move(put_back));
  {
    auto held = m.state.lock();
    commit_recovery(data_dir, *held, m.config, *recorded, *fault_hook);
  }
  co_return true;
}

// The rollback's recovery, with the instance stopped and the operation lock held: nothing else touches
// the instance or its directories, as at an opening. A recovery that fails is therefore run once more
// at once, the run the next opening would make: every step accepts what a failed run left. The second
// failure is thrown.
asio::awaitable<bool> recover_in_rollback(std::shared_ptr<manager::Manager> manager,
                                          std::shared_ptr<const FaultHook> fault_hook) {
  std::exception_ptr first;
  try {
    co_return co_await recover_switch(manager, fault_hook);
  } catch (...) {
    first = std::current_exception();
  }
  std::cerr << ROLLBACK_RETRIED_LINE << outermost_message(first) << '\n';
  co_return co_await recover_switch(std::move(manager), std::move(fault_hook));
}

// Starts an instance that was running before the switch again after the rollback.
asio::awaitable<void> restart_after_rollback(std::shared_ptr<manager::Manager> manager,
                                             config::Uuid instance_id) {
  if (std::exception_ptr start_error = co_await try_start(std::move(manager), instance_id)) {
    try {
      std::rethrow_exception(start_error);
    } catch (...) {
      rethrow_with_context(std::string(ROLLBACK_RESTART_FAILED_MESSAGE));
    }
  }
}

// The record was written but is gone when the rollback looks for it: nothing was rolled back, and the
// switch fails with the step's error `failure` as the cause.
[[noreturn]] void throw_record_lost(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    std::throw_with_nested(SwitchRecordLost(std::string(RECORD_LOST_MESSAGE)));
  }
}

// The rollback after a failure of the switch proper, the check or the commit: the instance stopped
// (nothing may hold files in the directories that recovery moves), the switch recovered from its
// record, a staged copy that no record names discarded, and a running instance started again. Throws
// when the rollback fails, when the restart fails and when the record is gone; otherwise the caller
// goes on to report `failure`. A rollback that cannot stop the instance leaves the record alone: a
// process that may still hold the instance's files rules out any recovery before the manager's exit
// has ended it.
asio::awaitable<void> roll_back(std::shared_ptr<manager::Manager> manager, config::Uuid instance_id,
                                config::Uuid transaction_id, fs::path restore, bool record_written,
                                bool was_running, std::exception_ptr failure,
                                std::shared_ptr<const FaultHook> fault_hook) {
  const std::string named =
      "Data switch " + transaction_id.to_string() + " of instance " + instance_id.to_string();
  bool recovered = false;
  std::exception_ptr unfinished;
  try {
    co_await manager::stop_process_tree(manager, instance_id);
    recovered = co_await recover_in_rollback(manager, fault_hook);
  } catch (...) {
    unfinished = std::current_exception();
  }
  if (unfinished) {
    if (record_written) std::cerr << named << LEFT_FOR_RECOVERY_LINE << outermost_message(unfinished) << '\n';
    std::rethrow_exception(unfinished);
  }
  const bool gone = !recovered && record_written;
  if (!recovered && !record_written) {
    // The record was never written, so no recovery would ever remove the staged copy.
    co_await discard_staged_copy(manager->data_dir, std::move(restore));
  }
  if (gone) std::cerr << named << " was not rolled back: its transaction record is gone\n";
  if (was_running) co_await restart_after_rollback(manager, instance_id);
  if (gone) throw_record_lost(std::move(failure));
}

// Removes the old data after the commit, on the blocking pool: the removal walks the whole old tree. A
// failure costs space, not correctness, and is a line on standard error.
asio::awaitable<void> remove_previous_data(fs::path instances, fs::path previous) {
  std::function<void()> remove_previous = [instances, previous] {
    config::remove_inside_storage(instances, previous);
  };
  try {
    co_await run_blocking(std::move(remove_previous));
  } catch (const std::exception& e) {
    std::cerr << PREVIOUS_RETAINED_LINE << outermost_message(e) << '\n';
  }
}

}  // namespace

std::string_view failed_switch_message(const fs::path& data_dir, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SwitchRecordLost&) {
    return TARGET_NOT_ROLLED_BACK_MESSAGE;
  } catch (...) {
  }
  // A record that cannot be examined keeps the next opening from starting until it is recovered, so it
  // counts as left.
  const fs::path record = data_dir / config::TRANSACTION_FILE;
  bool left = true;
  try {
    config::reject_links(record);
    left = config::path_exists(record);
  } catch (const std::exception&) {
  }
  return left ? TARGET_LEFT_FOR_RECOVERY_MESSAGE : TARGET_FAILED_MESSAGE;
}

asio::awaitable<nlohmann::json> run_data_switch(std::shared_ptr<manager::Manager> manager,
                                                config::Uuid instance_id, std::optional<std::string> release,
                                                std::optional<config::Uuid> backup_id, FaultHook fault_hook) {
  manager::Manager& m = *manager;
  const fs::path data_dir = m.data_dir;
  // One hook for every step, shared rather than copied: a hook may keep state between the points.
  const auto hook = std::make_shared<const FaultHook>(std::move(fault_hook));

  refuse_second_switch(data_dir / config::TRANSACTION_FILE);

  const config::Instance instance = manager::find_instance(m, instance_id);
  if (release && *release == instance.release) co_return unchanged_result();
  const bool was_running = manager::is_instance_running(m, instance_id);

  std::shared_ptr<const backup::Snapshot> restore_snapshot;
  if (backup_id) {
    restore_snapshot =
        std::make_shared<const backup::Snapshot>(backup::read_snapshot(data_dir, instance_id, *backup_id));
  }
  const std::string target_release = target_release_of(data_dir, release, restore_snapshot.get());

  const bool update = release.has_value();
  const std::string_view action = update ? "update" : "restore-backup";

  const std::shared_ptr<const backup::Snapshot> safety = co_await take_safety_snapshot(
      manager, instance_id, update ? "before-update" : "before-restore", was_running);

  const std::shared_ptr<const backup::Snapshot> staged = update ? safety : restore_snapshot;
  const Transaction transaction{config::Uuid::random_v4(), instance};
  const DataSwitchPaths paths = data_switch_paths(data_dir, transaction);

  co_await stage_copy(manager, instance_id, was_running, staged, paths.restore, hook);

  // From here to the commit, any failure rolls the switch back and is then the switch's error.
  bool record_written = false;
  std::exception_ptr failure;
  try {
    pass_fault_point(*hook, SWITCH_AFTER_STAGING);
    switch_data(m, transaction, paths, *staged, target_release, action, record_written, *hook);
    co_await check_start(manager, instance_id, was_running, hook);
    commit_switch(m, action, instance_id, *hook);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await roll_back(manager, instance_id, transaction.id, paths.restore, record_written, was_running,
                       failure, hook);
    std::rethrow_exception(failure);
  }
  pass_fault_point(*hook, SWITCH_AFTER_RECORD_REMOVAL);

  co_await remove_previous_data(data_dir / config::INSTANCES_DIR, paths.previous);
  co_return switch_result(safety->id, backup_id);
}

}  // namespace sarovel::maintenance
