/*
 * Tests `run_data_switch`, which moves an instance to another release or restores it from a
 * backup, through a ManagerRun opened on a SwitchSetup data directory. Each test checks the live
 * tree, the in-memory record, the saved state file, the absence of a transaction record and of
 * side directories, whether the instance runs, and the audit trail. A FaultHook is called with a
 * named point at each step, so `fail_at` can make the switch fail at any step, optionally after
 * changing things at that step. StorageSteps reports file-system steps (renames, flushes, unlinks,
 * cleanup checks), which lets tests inject I/O errors, hold a removal while the registry is
 * probed, or check the order of durable steps.
 */
#include "maintenance/data_switch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup/snapshot.hpp"
#include "maintenance/backup_job.hpp"
#include "maintenance/jobs.hpp"
#include "manager/start.hpp"
#include "support/frozen_processes.hpp"
#include "support/immutable.hpp"
#include "support/storage_steps.hpp"
#include "switch_fixture.hpp"

namespace sarovel::maintenance {
namespace {

using namespace testing;
using manager::testing::FrozenProcesses;
using sarovel::testing::message_of;

// Builds "action/outcome" strings for one instance while holding the state lock. "create" entries
// are dropped, so the list begins with what the test itself did.
std::vector<std::string> audit_actions(ManagerRun& run, const config::Uuid& id) {
  std::vector<std::string> out;
  auto state = run->state.lock();
  for (const auto& entry : state->audit) {
    if (entry.instance == id && entry.action != "create") out.push_back(entry.action + "/" + entry.outcome);
  }
  return out;
}

// A hook that fails the step after `point`.
FaultHook fail_at(std::string point, std::function<void()> before_throw = {}) {
  // The hook is called at every point, and only the named one fails.
  return [point = std::move(point), before_throw = std::move(before_throw)](std::string_view at) {
    if (at != point) return;
    // `before_throw` runs at exactly that step, so a test can change things there (freeze the
    // server, remove the record, plant a file) before the failure starts the rollback.
    if (before_throw) before_throw();
    throw Error("injected fault at " + point);
  };
}

std::string run_switch(ManagerRun& run, const config::Uuid& id, std::optional<std::string> release,
                       std::optional<config::Uuid> backup = std::nullopt, FaultHook hook = {}) {
  // Gives "" when the switch succeeds and the error's message otherwise.
  return message_of([&] { run.run(run_data_switch(run.manager(), id, release, backup, std::move(hook))); });
}

TEST(DataSwitch, UpdatesARunningInstanceToTheNewRelease) {
  SwitchSetup setup;
  ManagerRun run(setup.path());
  run.run(manager::start_instance(run.manager(), setup.id()));
  const auto before_tree = tree_of(setup.live_dir());

  const nlohmann::json result =
      run.run(run_data_switch(run.manager(), setup.id(), setup.second_release(), std::nullopt));
  ASSERT_TRUE(result.contains("backup_id"));
  EXPECT_TRUE(result.at("restored_backup_id").is_null());
  EXPECT_EQ(result.size(), 2u);

  const config::Instance after = run.record(setup.id());
  // Only what `updated_record` changes differs from the old record; the settings carry over.
  EXPECT_EQ(after, setup.updated_record(setup.instance()));
  EXPECT_EQ(after.settings, setup.instance().settings);
  EXPECT_TRUE(run.running(setup.id()));
  // The public HTTPS port answering /health shows the instance was brought back up after the
  // switch.
  const auto answer = sarovel::testing::http_get(after.ports.https, "/health");
  ASSERT_TRUE(answer.has_value()) << "the public port answers";
  EXPECT_EQ(answer->status, 200);

  const backup::Snapshot safety = backup::read_snapshot(
      setup.path(), setup.id(), config::Uuid::parse(result["backup_id"].get<std::string>()));
  // The safety snapshot is taken before anything moves, so it holds the pre-switch record.
  EXPECT_EQ(safety.reason, "before-update");
  EXPECT_EQ(safety.instance, setup.instance());
  EXPECT_EQ(tree_of(setup.live_dir()), tree_after_switch(before_tree));
  EXPECT_FALSE(fs::exists(setup.record_path()));
  EXPECT_EQ(side_directories(setup.path()), std::vector<std::string>{});

  const auto audit = audit_actions(run, setup.id());
  const std::vector<std::string> head = {"start/requested", "start/ready", "backup/requested", "backup/ok",
                                         "update/checking"};
  // The audit must start with the test's own start, then the safety backup and the check, and must
  // end with update/ok.
  ASSERT_GE(audit.size(), head.size() + 1);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), audit.begin()));
  EXPECT_EQ(audit.back(), "update/ok");
  // Two starts reach ready in all: the test's own start and one more during the switch.
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "start/ready"), 2);
}

TEST(DataSwitch, UpdatesAStoppedInstanceWithOneCheckStart) {
  SwitchSetup setup;
  ManagerRun run(setup.path());
  ASSERT_EQ(run_switch(run, setup.id(), setup.second_release()), "");
  EXPECT_FALSE(run.running(setup.id()));
  EXPECT_EQ(run.record(setup.id()), setup.updated_record(setup.instance()));
  const auto audit = audit_actions(run, setup.id());
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "start/ready"), 1) << "started once, for the check";
  EXPECT_EQ(audit.back(), "update/ok");
}

TEST(DataSwitch, UpdateToThePinnedReleaseChangesNothing) {
  SwitchSetup setup;
  ManagerRun run(setup.path());
  run.run(manager::start_instance(run.manager(), setup.id()));
  const auto pid_of = [&] {
    auto processes = run->processes.lock();
    return processes->at(setup.id()).process.id();
  };
  const auto pid = pid_of();
  const auto audit = audit_actions(run, setup.id());

  const nlohmann::json result =
      run.run(run_data_switch(run.manager(), setup.id(), setup.instance().release, std::nullopt));
  // Switching to the release already pinned is a no-op that returns "unchanged".
  EXPECT_EQ(result, nlohmann::json({{"unchanged", true}}));
  EXPECT_EQ(audit_actions(run, setup.id()), audit);
  EXPECT_EQ(pid_of(), pid) << "never stopped";
  // No safety snapshot is made, so the instance's backups directory is never even created.
  EXPECT_FALSE(fs::exists(setup.path() / config::BACKUPS_DIR / setup.id().to_string()));
}

TEST(DataSwitch, RestoreTakesTheSavedReleaseAndSettingsAndKeepsTheRest) {
  SwitchSetup setup;
  ManagerRun run(setup.path());
  const backup::Snapshot saved = run.run(run_backup_job(run.manager(), setup.id(), "manual", true));
  const auto saved_tree = tree_of(setup.live_dir());
  // Move away from what the snapshot holds: other settings, the other release, other data.
  run.run(manager::update_settings_operation(run.manager(), setup.id(), setup.instance().revision,
                                             config::Settings{"Renamed", "us-east", false, 200, 2048, true}));
  // After the settings change, the instance is moved off the snapshot's release and given
  // different data, so that every restored value is distinguishable.
  ASSERT_EQ(run_switch(run, setup.id(), setup.second_release()), "");
  std::ofstream(setup.live_dir() / "data" / "world.db") << "world of the new release";
  const config::Instance current = run.record(setup.id());
  run.run(manager::start_instance(run.manager(), setup.id()));

  // No release is given: the restore takes the release from the snapshot named by `saved.id`.
  const nlohmann::json result = run.run(run_data_switch(run.manager(), setup.id(), std::nullopt, saved.id));
  EXPECT_EQ(result.at("restored_backup_id"), saved.id.to_string());
  const backup::Snapshot safety = backup::read_snapshot(
      setup.path(), setup.id(), config::Uuid::parse(result["backup_id"].get<std::string>()));
  EXPECT_EQ(safety.reason, "before-restore");

  const config::Instance restored = run.record(setup.id());
  // The release and settings come from the snapshot. The revision moves one past the current
  // record, and the ports, archived flag, creation time and request id are kept from the current
  // record.
  EXPECT_EQ(restored.release, setup.instance().release);
  EXPECT_EQ(restored.settings, setup.instance().settings);
  EXPECT_EQ(restored.revision, current.revision + 1);
  EXPECT_EQ(restored.ports, current.ports);
  EXPECT_EQ(restored.archived, current.archived);
  EXPECT_EQ(restored.created_at, current.created_at);
  EXPECT_EQ(restored.request_id, current.request_id);
  // The live tree becomes the snapshot's tree, changed in the same way a switch changes it.
  EXPECT_EQ(tree_of(setup.live_dir()), tree_after_switch(saved_tree));
  // The instance was running before the restore, so it runs afterwards too.
  EXPECT_TRUE(run.running(setup.id()));
  EXPECT_EQ(audit_actions(run, setup.id()).back(), "restore-backup/ok");
}

TEST(DataSwitch, RefusalsBeforeAnythingChanges) {
  SwitchSetup setup;
  ManagerRun run(setup.path());
  const auto tree = tree_of(setup.live_dir());
  const auto audit = audit_actions(run, setup.id());
  // Neither a release nor a backup is given.
  EXPECT_EQ(run_switch(run, setup.id(), std::nullopt), "Missing target");
  EXPECT_EQ(run_switch(run, config::Uuid::random_v4(), setup.second_release()), "Instance not found");
  // A release name with no directory behind it fails on the OS lookup before any change is made.
  EXPECT_EQ(run_switch(run, setup.id(), std::string(64, 'a')), "No such file or directory (os error 2)");
  // A record left by an earlier switch belongs to recovery at the next opening.
  config::write_atomic(setup.record_path(), "{}");
  // An existing transaction record blocks a new switch until recovery has dealt with it.
  EXPECT_EQ(run_switch(run, setup.id(), setup.second_release()), manager::RECOVERY_REQUIRED_MESSAGE);
  fs::remove(setup.record_path());
  // Every refusal leaves both the tree and the audit as they were.
  EXPECT_EQ(tree_of(setup.live_dir()), tree);
  EXPECT_EQ(audit_actions(run, setup.id()), audit);
}

// Failures up to the end of staging stop without writing a rollback to the audit; every later
// point before the commit ends in maintenance-rollback/ok.
bool rolls_back(std::string_view point) {
  return point != SWITCH_AFTER_SAFETY_SNAPSHOT && point != SWITCH_MID_STAGING &&
         point != SWITCH_AFTER_STAGING;
}

// A failure at every step before the commit, for a running and a stopped instance: the old tree and
// record are back, nothing is left beside them and the instance runs exactly when it ran before.
TEST(DataSwitch, AFailureAtEveryStepRestoresTheOldDataRecordAndState) {
  for (bool was_running : {true, false}) {
    for (std::string_view point : SWITCH_FAULT_POINTS) {
      if (point == SWITCH_AFTER_RECORD_REMOVAL) continue;  // committed: nothing fails after it
      // A running instance is not stopped for a check, so it never reaches the check-stop point.
      if (point == SWITCH_AFTER_CHECK_STOP && was_running) continue;
      SCOPED_TRACE(std::string(point) + (was_running ? " / running" : " / stopped"));
      SwitchSetup setup;
      ManagerRun run(setup.path());
      if (was_running) run.run(manager::start_instance(run.manager(), setup.id()));
      const auto tree = tree_of(setup.live_dir());

      EXPECT_EQ(
          run_switch(run, setup.id(), setup.second_release(), std::nullopt, fail_at(std::string(point))),
          "injected fault at " + std::string(point));
      EXPECT_EQ(tree_of(setup.live_dir()), tree);
      EXPECT_EQ(run.record(setup.id()), setup.instance());
      // The state file on disk holds the old record as well, not only the manager's memory.
      EXPECT_EQ(setup.dir().read_state().instances.at(setup.id()), setup.instance());
      EXPECT_FALSE(fs::exists(setup.record_path()));
      EXPECT_EQ(side_directories(setup.path()), std::vector<std::string>{});
      EXPECT_EQ(run.running(setup.id()), was_running);
      const auto audit = audit_actions(run, setup.id());
      const bool rolled_back =
          std::find(audit.begin(), audit.end(), "maintenance-rollback/ok") != audit.end();
      EXPECT_EQ(rolled_back, rolls_back(point));
      // For a stopped instance, the rollback is the last audit entry.
      if (rolled_back && !was_running) {
        EXPECT_EQ(audit.back(), "maintenance-rollback/ok");
      }
      // A running instance is started again after the rollback, so its last entry is start/ready.
      if (was_running) {
        EXPECT_EQ(audit.back(), "start/ready");
      }
      // Later operations go ahead.
      EXPECT_NO_THROW(run.run(manager::acquire_operation_lock(run.manager())));
    }
  }
}

// The staged copy fails its check: the copy is removed and the running instance comes back on its
// unchanged data.
TEST(DataSwitch, AStagingFailureRemovesTheCopyAndRestartsTheInstance) {
  SwitchSetup setup;
  ManagerRun run(setup.path());
  const backup::Snapshot saved = run.run(run_backup_job(run.manager(), setup.id(), "manual", false));
  run.run(manager::start_instance(run.manager(), setup.id()));
  const auto tree = tree_of(setup.live_dir());
  // This is the snapshot's copy of world.db inside the backups directory.
  const fs::path copied = setup.path() / config::BACKUPS_DIR / setup.id().to_string() / saved.id.to_string() /
                          "data" / "data" / "world.db";
  std::string bytes = file_text(copied);
  // Flipping one bit keeps the file's size but changes its contents, so only the integrity check
  // can catch it.
  bytes[0] ^= 1;
  // Owner write permission is set so that the truncating write can open the file.
  fs::permissions(copied, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(copied, std::ios::binary | std::ios::trunc) << bytes;

  // The check fails while the copy is staged, before the live data is touched.
  EXPECT_EQ(run_switch(run, setup.id(), std::nullopt, saved.id), "Backup integrity check failed");
  EXPECT_EQ(tree_of(setup.live_dir()), tree);
  EXPECT_EQ(run.record(setup.id()), setup.instance());
  EXPECT_EQ(side_directories(setup.path()), std::vector<std::string>{});
  EXPECT_TRUE(run.running(setup.id()));
}

// The rollback cannot stop the instance: the record stays, every later operation is refused, and the
// next opening rolls the switch back.
TEST(DataSwitch, ARollbackWhoseStopFailsKeepsTheRecordForTheNextOpening) {
  // Freezing a server needs support from the system; the test is skipped when it is unavailable.
  if (auto reason = FrozenProcesses::unavailable_reason())
    GTEST_SKIP() << "cannot freeze a server: " << *reason;
  SwitchSetup setup;
  const auto tree = tree_of(setup.live_dir());
  {
    // The short waits make the rollback's stop of the frozen server give up quickly.
    manager::Timings timings = switch_timings();
    timings.process.stop_wait = 300ms;
    timings.process.kill_wait = 300ms;
    timings.process.job_drain_timeout = 300ms;
    ManagerRun run(setup.path(), {}, timings);
    FrozenProcesses frozen;
    const std::string error = run_switch(run, setup.id(), setup.second_release(), std::nullopt,
                                         fail_at(std::string(SWITCH_AFTER_CHECK_START), [&] {
                                           auto processes = run->processes.lock();
                                           // The server is frozen just before the injected fault,
                                           // so the rollback cannot stop it.
                                           frozen.freeze(processes->at(setup.id()).process.id());
                                         }));
    // The stop times out, and that is the error the switch reports.
    EXPECT_EQ(error, "deadline has elapsed");
    EXPECT_TRUE(fs::exists(setup.record_path()));
    // While the record stays, the operation lock is refused with the recovery message.
    EXPECT_EQ(message_of([&] { run.run(manager::acquire_operation_lock(run.manager())); }),
              manager::RECOVERY_REQUIRED_MESSAGE);
  }
  // Opening the directory again runs recovery, which finishes the rollback.
  ManagerRun next(setup.path());
  expect_old_data_back(setup, next, tree);
}

TEST(DataSwitch, ARestartAfterTheRollbackThatFailsIsReported) {
  SwitchSetup setup;
  ManagerRun run(setup.path());
  run.run(manager::start_instance(run.manager(), setup.id()));
  // The old data, while it waits aside, learns to exit at once: the restart after the rollback fails.
  const auto break_old_data = [&] {
    // The old data waits aside in a directory whose name starts with ".previous-".
    for (const std::string& name : config::list_directory(setup.path() / config::INSTANCES_DIR)) {
      if (name.starts_with(".previous-")) {
        sarovel::testing::write_community_server_behaviour(setup.path() / config::INSTANCES_DIR / name,
                                                           {{"exit_after_ms", 0}});
      }
    }
  };
  std::vector<std::string> chain;
  try {
    run.run(run_data_switch(run.manager(), setup.id(), setup.second_release(), std::nullopt,
                            fail_at(std::string(SWITCH_AFTER_CHECK_START), break_old_data)));
  } catch (const std::exception& e) {
    // `error_chain` lists the outer error first and then its causes.
    chain = error_chain(e);
  }
  ASSERT_GE(chain.size(), 2u);
  // The restart failure leads the chain and the injected fault follows it.
  EXPECT_EQ(chain[0], ROLLBACK_RESTART_FAILED_MESSAGE);
  // The rollback itself completed: the record and tree are back and nothing is left aside, but the
  // instance is not running.
  EXPECT_EQ(run.record(setup.id()), setup.instance());
  EXPECT_FALSE(run.running(setup.id()));
  EXPECT_FALSE(fs::exists(setup.record_path()));
  EXPECT_EQ(side_directories(setup.path()), std::vector<std::string>{});
}

// The record is written, then vanishes before the rollback looks for it (something outside the manager
// removed it): nothing can be rolled back, and neither the switch nor the job may claim otherwise.
TEST(DataSwitch, ARecordThatVanishedBeforeTheRollbackIsReportedNotRolledBack) {
  SwitchSetup setup;
  ManagerRun run(setup.path());
  std::exception_ptr error;
  ::testing::internal::CaptureStderr();
  try {
    run.run(run_data_switch(
        run.manager(), setup.id(), setup.second_release(), std::nullopt,
        fail_at(std::string(SWITCH_AFTER_MOVE_RESTORE), [&] { fs::remove(setup.record_path()); })));
  } catch (...) {
    error = std::current_exception();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(error);
  // The outer error says the record is gone, and the injected fault stays as its cause.
  EXPECT_EQ(error_chain(error), (std::vector<std::string>{std::string(RECORD_LOST_MESSAGE),
                                                          "injected fault at switch.after_move_restore"}));
  EXPECT_TRUE(err.ends_with(" of instance " + setup.id().to_string() +
                            " was not rolled back: its transaction record is gone\n"))
      << err;
  // The job-facing message must say the target was not rolled back.
  EXPECT_EQ(failed_switch_message(setup.path(), error), TARGET_NOT_ROLLED_BACK_MESSAGE);
  const auto audit = audit_actions(run, setup.id());
  // No rollback is claimed in the audit.
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "maintenance-rollback/ok"), 0);
}

// The record is deleted (the commit) but the deletion's flush fails: the switch has happened and
// nothing can undo it, so it succeeds with a warning, and no rollback is claimed or made.
TEST(DataSwitch, AFlushFailureAfterTheCommitIsAWarning) {
  SwitchSetup setup;
  ManagerRun run(setup.path());
  bool removed = false;
  sarovel::testing::StorageSteps steps(setup.path(), [&](const config::StorageEvent& e) {
    // This flags the unlink of the transaction record, which is the commit.
    if (e.step == config::StorageStep::unlink && e.path.filename() == config::TRANSACTION_FILE)
      removed = true;
    // Only the next flush of the data directory root fails, and only once, because the flag is
    // cleared before the throw.
    if (removed && e.step == config::StorageStep::directory_flush && e.path == setup.path()) {
      removed = false;
      throw Error("Input/output error (os error 5)", 5);
    }
  });
  ::testing::internal::CaptureStderr();
  const std::string error = run_switch(run, setup.id(), setup.second_release());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The switch still succeeds, and the flush error only reaches stderr, after the fixed warning
  // prefix.
  EXPECT_EQ(error, "");
  EXPECT_EQ(err, std::string(RECORD_REMOVAL_NOT_DURABLE_LINE) + "Input/output error (os error 5)\n");
  EXPECT_EQ(run.record(setup.id()), setup.updated_record(setup.instance()));
  // The updated record is in memory and in the state file.
  EXPECT_EQ(setup.dir().read_state().instances.at(setup.id()), setup.updated_record(setup.instance()));
  const auto audit = audit_actions(run, setup.id());
  EXPECT_EQ(audit.back(), "update/ok");
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "maintenance-rollback/ok"), 0);
  EXPECT_FALSE(fs::exists(setup.record_path()));
  EXPECT_EQ(side_directories(setup.path()), std::vector<std::string>{});
}

// The record's rename is not made durable (its directory flush fails): the switch stops before it moves
// any directory, and the rollback puts everything back, the running instance included.
TEST(DataSwitch, ARecordWhoseRenameIsNotDurableStopsTheSwitchBeforeAnyMove) {
  SwitchSetup setup;
  ManagerRun run(setup.path());
  run.run(manager::start_instance(run.manager(), setup.id()));
  const auto tree = tree_of(setup.live_dir());
  bool renamed = false;
  const std::string error = [&] {
    sarovel::testing::StorageSteps steps(setup.path(), [&](const config::StorageEvent& e) {
      // This flags the rename that puts the transaction record in place.
      if (e.step == config::StorageStep::rename && e.target.filename() == config::TRANSACTION_FILE)
        renamed = true;
      // `std::exchange` clears the flag, so only the first directory flush after that rename
      // fails.
      if (e.step == config::StorageStep::directory_flush && std::exchange(renamed, false)) {
        throw Error("Input/output error (os error 5)", 5);
      }
      // Any rename of the live directory after the unflushed record would break the rule under
      // test.
      if (e.step == config::StorageStep::rename && e.path == setup.live_dir()) {
        ADD_FAILURE() << "the live directory moved although its record may not survive";
      }
    });
    return run_switch(run, setup.id(), setup.second_release());
  }();
  // The failure surfaces as the atomic write's error, wrapping the OS message.
  EXPECT_EQ(error, "Atomic write failed: Input/output error (os error 5)");
  EXPECT_EQ(tree_of(setup.live_dir()), tree);
  EXPECT_EQ(run.record(setup.id()), setup.instance());
  EXPECT_EQ(setup.dir().read_state().instances.at(setup.id()), setup.instance());
  EXPECT_FALSE(fs::exists(setup.record_path()));
  EXPECT_EQ(side_directories(setup.path()), std::vector<std::string>{});
  EXPECT_TRUE(run.running(setup.id()));
  const auto audit = audit_actions(run, setup.id());
  // The rollback runs once and the running instance is started again afterwards.
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "maintenance-rollback/ok"), 1);
  EXPECT_EQ(audit.back(), "start/ready");
}

// Every tree removal of a switch (the staged copy after a failed staging or in a rollback, the old data
// after the commit) runs while the registry and the process table are free: a request that lists the
// instances is answered while the removal is held at its start.
TEST(DataSwitch, TreeRemovalsLeaveTheRegistryFree) {
  struct Case {
    const char* name;
    // Builds the hook for one case; the committed case uses an empty hook and expects no error.
    std::function<FaultHook(SwitchSetup&)> hook;
    std::string expected_error;
  };
  const std::vector<Case> cases = {
      {"rollback after the check start",
       [](SwitchSetup&) { return fail_at(std::string(SWITCH_AFTER_CHECK_START)); },
       "injected fault at " + std::string(SWITCH_AFTER_CHECK_START)},
      {"rollback after the first move",
       [](SwitchSetup&) { return fail_at(std::string(SWITCH_AFTER_MOVE_LIVE)); },
       "injected fault at " + std::string(SWITCH_AFTER_MOVE_LIVE)},
      {"failed staging", [](SwitchSetup&) { return fail_at(std::string(SWITCH_MID_STAGING)); },
       "injected fault at " + std::string(SWITCH_MID_STAGING)},
      {"committed switch", [](SwitchSetup&) { return FaultHook{}; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchSetup setup;
    ManagerRun run(setup.path());
    run.run(manager::start_instance(run.manager(), setup.id()));
    const fs::path instances = setup.path() / config::INSTANCES_DIR;
    int removals = 0;
    std::vector<std::thread> readers;
    std::string error;
    {
      sarovel::testing::StorageSteps steps(setup.path(), [&](const config::StorageEvent& e) {
        // Only the cleanup checks of directories directly under the instances directory count as
        // removals.
        if (e.step != config::StorageStep::cleanup_checked || e.path.parent_path() != instances) return;
        ++removals;
        // A reader as the instance list is: registry, then process table. It must get both while the
        // removal waits here; a removal under either lock would keep it waiting.
        auto answered = std::make_shared<std::promise<std::size_t>>();
        std::future<std::size_t> answer = answered->get_future();
        // The reader takes the state lock and then the process table, in the same order as the
        // instance list does.
        readers.emplace_back([&run, answered] {
          auto state = run->state.lock();
          auto processes = run->processes.lock();
          answered->set_value(state->instances.size());
        });
        // If the removal held either lock, the reader would wait and this wait would time out.
        if (answer.wait_for(30s) != std::future_status::ready) {
          ADD_FAILURE() << "the instance list waited for the removal of " << e.path;
        } else {
          // The registry still holds the one instance while its old or staged tree is being
          // removed.
          EXPECT_EQ(answer.get(), 1u);
        }
      });
      error = run_switch(run, setup.id(), setup.second_release(), std::nullopt, c.hook(setup));
    }
    // The threads are joined after StorageSteps has gone out of scope, so no hook is running by
    // then.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(error, c.expected_error);
    EXPECT_GE(removals, 1);
    EXPECT_EQ(side_directories(setup.path()), std::vector<std::string>{});
    // The instance runs after every case: after a rollback, after a failed staging and after the
    // commit.
    EXPECT_TRUE(run.running(setup.id()));
  }
}

// Each step is on disk before the next begins: the staged tree before the record that names it, the
// record before the first rename, each rename before the next step, and the record's removal before
// the old data goes and the switch reports success.
TEST(DataSwitch, EveryStepIsDurableBeforeTheNext) {
  SwitchSetup setup;
  ManagerRun run(setup.path());
  // Without a callback, StorageSteps only records each step as a text line.
  sarovel::testing::StorageSteps steps(setup.path());
  ASSERT_EQ(run_switch(run, setup.id(), setup.second_release()), "");
  const std::vector<std::string> lines = steps.lines();
  const std::string live = "instances/" + setup.id().to_string();
  // Finds the first line that starts with `prefix` at or after `from`. If there is none, it adds a
  // failure and returns `lines.size()`, which makes later comparisons fail too.
  const auto find = [&](const std::string& prefix, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].starts_with(prefix)) return i;
    }
    ADD_FAILURE() << "no step " << prefix << " after " << from;
    return lines.size();
  };
  // The step after the one at `i` (found by `find`), or none: the comparison then names the missing step.
  const auto after = [&](std::size_t i) {
    if (i + 1 < lines.size()) return lines[i + 1];
    if (i < lines.size()) ADD_FAILURE() << "no step after " << lines[i];
    return std::string();
  };
  const std::size_t record = find("rename *.tmp -> transaction.json");
  const std::size_t aside = find("rename " + live + " -> instances/.previous-");
  ASSERT_LT(aside, lines.size());
  // ".previous-" is 10 characters long, so the substring is the suffix shared by the old data set
  // aside and the staged copy named ".restore-" plus the same suffix.
  const std::string restore = lines[aside].substr(lines[aside].find(".previous-") + 10);
  const std::size_t into_place = find("rename instances/.restore-" + restore + " -> " + live);
  // The search starts from `into_place`, because a state write may also happen before the move.
  const std::size_t state = find("rename *.tmp -> state.json", into_place);
  const std::size_t unlink = find("unlink transaction.json");
  const std::size_t cleanup = find("cleanup_checked instances/.previous-" + restore);

  // Staged tree: its directories and then instances flushed before the record is written.
  std::size_t last_staged_flush = 0;
  // Finds the last flush of the staged tree before the record is written.
  for (std::size_t i = 0; i < record; ++i) {
    if (lines[i].starts_with("directory_flush instances/.restore-" + restore)) last_staged_flush = i;
  }
  ASSERT_GT(last_staged_flush, 0u);
  // The instances directory is flushed after the staged tree and before the record.
  EXPECT_LT(find("directory_flush instances", last_staged_flush + 1), record);
  // The record's temporary file is flushed before it is renamed into place.
  EXPECT_LT(find("file_flush *.tmp", last_staged_flush), record);
  // The data directory root is flushed on the line right after the record's rename.
  EXPECT_EQ(find("directory_flush .", record), record + 1);
  EXPECT_LT(record + 1, aside);
  EXPECT_EQ(after(aside), "directory_flush instances");
  // Only the flush of the instances directory lies between moving the old data aside and moving
  // the staged copy into place.
  EXPECT_EQ(into_place, aside + 2);
  EXPECT_EQ(after(into_place), "directory_flush instances");
  EXPECT_LT(into_place + 1, state);
  // The unlink that commits the switch is flushed before the old data is removed.
  EXPECT_EQ(after(unlink), "directory_flush .");
  EXPECT_LT(unlink + 1, cleanup);
}

TEST(DataSwitch, OldDataThatCannotBeRemovedAfterSuccessIsReported) {
  SwitchSetup setup;
  ManagerRun run(setup.path());
  std::optional<sarovel::testing::ImmutableFile> locked;
  std::string shown;
  // The immutable file goes into the old data once the commit has happened, so that its removal
  // fails.
  const auto plant_locked_file = [&] {
    for (const std::string& name : config::list_directory(setup.path() / config::INSTANCES_DIR)) {
      if (name.starts_with(".previous-")) {
        std::ofstream(setup.path() / config::INSTANCES_DIR / name / "locked") << "x";
        locked.emplace(setup.path() / config::INSTANCES_DIR / name / "locked");
        shown = "instances/" + name + "/locked";
      }
    }
  };
  ::testing::internal::CaptureStderr();
  const std::string error =
      run_switch(run, setup.id(), setup.second_release(), std::nullopt, [&](std::string_view at) {
        if (at == SWITCH_AFTER_RECORD_REMOVAL) plant_locked_file();
      });
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The skip is decided after the run because the file exists only once the hook has fired.
  if (!locked || !locked->set())
    GTEST_SKIP() << "this file system or user cannot set the immutable attribute";
  // The switch succeeds, and only a warning that names the file reports what stays.
  EXPECT_EQ(error, "");
  EXPECT_EQ(err,
            std::string(PREVIOUS_RETAINED_LINE) + "Operation not permitted (os error 1): " + shown + "\n");
  EXPECT_EQ(run.record(setup.id()), setup.updated_record(setup.instance()));
  // The old data directory that could not be removed is the only side directory left.
  EXPECT_EQ(side_directories(setup.path()).size(), 1u);
}

// The safety snapshot fails and the restart that follows fails too: the restart's error leads, and the
// snapshot's error stays in the chain.
TEST(DataSwitch, AFailedRestartAfterAFailedSnapshotKeepsBothCauses) {
  SwitchSetup setup;
  ManagerRun run(setup.path());
  run.run(manager::start_instance(run.manager(), setup.id()));
  // A file with this name makes the safety snapshot fail with "Invalid backup path".
  std::ofstream(setup.live_dir() / "data" / "bad name.") << "x";
  // This behaviour makes the server exit at once, so the restart after the failed snapshot fails
  // too.
  sarovel::testing::write_community_server_behaviour(setup.live_dir(), {{"exit_after_ms", 0}});
  std::vector<std::string> chain;
  try {
    run.run(run_data_switch(run.manager(), setup.id(), setup.second_release(), std::nullopt));
  } catch (const std::exception& e) {
    chain = error_chain(e);
  }
  ASSERT_GE(chain.size(), 2u);
  // The snapshot's error is last in the chain, and the restart's error leads it.
  EXPECT_EQ(chain.back(), "Invalid backup path");
  EXPECT_EQ(chain.front(), manager::EXITED_DURING_STARTUP_MESSAGE);
}

}  // namespace
}  // namespace sarovel::maintenance
