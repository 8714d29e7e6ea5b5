// Update jobs whose history must follow what happened to the instance: an outcome that jobs.json could
// not take after the switch committed, and a switch whose rollback could not finish.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "maintenance/data_switch.hpp"
#include "maintenance/jobs.hpp"
#include "maintenance/recovery.hpp"
#include "maintenance/runner.hpp"
#include "maintenance/transaction.hpp"
#include "manager/start.hpp"
#include "support/storage_steps.hpp"
#include "switch_fixture.hpp"

namespace sarovel::maintenance {
namespace {

using namespace testing;

// Stores a queued job for `request` the way submission stores it.
Job enqueue(ManagerRun& run, Request request) {
  Job job{config::Uuid::random_v4(), config::Uuid::random_v4(), config::now_rfc3339(),
          std::string(JOB_QUEUED),   std::move(request),        {}};
  auto held = run->jobs->lock();
  std::vector<Job> copy = *held;
  copy.push_back(job);
  config::write_atomic(run->data_dir / config::JOBS_FILE, serialize_jobs(copy));
  *held = std::move(copy);
  return job;
}

std::vector<Job> jobs_of(ManagerRun& run) {
  auto held = run->jobs->lock();
  return *held;
}

// Runs `job` to its end and gives its standard error.
std::string run_job(ManagerRun& run, const Job& job, RunnerOptions options = {}) {
  ::testing::internal::CaptureStderr();
  run.run(run_maintenance_job(run.manager(), job, std::move(options)));
  return ::testing::internal::GetCapturedStderr();
}

std::size_t rollbacks(SwitchSetup& setup) {
  std::size_t n = 0;
  for (const auto& entry : setup.dir().read_state().audit) {
    n += entry.instance == setup.id() && entry.action == "maintenance-rollback";
  }
  return n;
}

// A write of jobs.json that fails once the update has committed, at each step a write takes: the
// instance runs the new release, the job in memory is "completed" with the target's outcome, standard
// error says the outcome was not saved and why, and the next write of the list (the final status here)
// saves the true outcome.
TEST(SwitchJob, AnOutcomeWhoseWriteFailsAfterTheCommitIsKeptAndSavedNext) {
  struct Case {
    const char* name;
    config::StorageStep step;
    int error;
    std::string reason;  // the write's outermost message
  };
  const Case cases[] = {
      {"the write runs out of space", config::StorageStep::file_flush, ENOSPC, os_error_text(ENOSPC)},
      {"the file's flush fails", config::StorageStep::file_flush, EIO, os_error_text(EIO)},
      {"the rename crosses devices", config::StorageStep::rename, EXDEV, os_error_text(EXDEV)},
      {"the rename fails", config::StorageStep::rename, EIO, os_error_text(EIO)},
      // The file may hold the new list already; the write is still not durable.
      {"the directory's flush fails", config::StorageStep::directory_flush, EIO,
       "Atomic write failed: " + os_error_text(EIO)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchSetup setup;
    ManagerRun run(setup.path());
    run.run(manager::start_instance(run.manager(), setup.id()));
    const Job job = enqueue(run, Request{Request::Update{{setup.id()}, setup.second_release()}});

    // Armed when the target's switch has returned; fails the next jobs.json write at the case's step:
    // the flush of its temporary file, its rename to jobs.json, or the data directory's flush after it.
    bool armed = false;
    bool renamed = false;
    const fs::path data_dir = fs::weakly_canonical(setup.path());
    sarovel::testing::StorageSteps steps(setup.path(), [&](const config::StorageEvent& e) {
      if (!armed) return;
      bool of_jobs = false;
      if (e.step == config::StorageStep::file_flush) {
        of_jobs = fs::weakly_canonical(e.path.parent_path()) == data_dir &&
                  e.path.filename().string().starts_with(config::ATOMIC_TEMP_PREFIX);
      } else if (e.step == config::StorageStep::rename) {
        of_jobs = renamed = e.target.filename() == config::JOBS_FILE;
      } else if (e.step == config::StorageStep::directory_flush) {
        of_jobs = std::exchange(renamed, false);
      }
      if (!of_jobs || e.step != c.step) return;
      armed = false;
      throw os_error(c.error);
    });
    RunnerOptions options;
    options.fault_hook = [&](std::string_view point) {
      if (point == JOB_TARGET_FINISHED) armed = true;
    };
    const std::string err = run_job(run, job, options);
    EXPECT_FALSE(armed) << "the write never reached the step";

    const Job done = jobs_of(run).back();
    EXPECT_EQ(done.status, "completed");
    ASSERT_EQ(done.results.size(), 1u);
    EXPECT_EQ(done.results[0].at("status"), "completed");
    EXPECT_EQ(done.results[0].at("instance_id"), setup.id().to_string());
    EXPECT_TRUE(done.results[0].at("result").at("restored_backup_id").is_null());
    EXPECT_EQ(err, "Job " + job.id.to_string() + std::string(OUTCOME_NOT_SAVED_LINE) + c.reason + "\n");
    EXPECT_EQ(file_text(setup.path() / config::JOBS_FILE), serialize_jobs(jobs_of(run)));
    EXPECT_EQ(run.record(setup.id()), setup.updated_record(setup.instance()));
    EXPECT_TRUE(run.running(setup.id()));
    EXPECT_FALSE(fs::exists(setup.record_path()));
  }
}

// The rollback's recovery fails once, at each of its steps: it is run again at once, the old data and
// record are back, the instance runs again and the job says the switch was rolled back.
TEST(SwitchJob, ARollbackWhoseRecoveryFailsOnceIsRunAgainAtOnce) {
  for (std::string_view point : RECOVERY_FAULT_POINTS) {
    SCOPED_TRACE(point);
    SwitchSetup setup;
    ManagerRun run(setup.path());
    run.run(manager::start_instance(run.manager(), setup.id()));
    const auto tree = tree_of(setup.live_dir());
    const Job job = enqueue(run, Request{Request::Update{{setup.id()}, setup.second_release()}});
    bool failed_once = false;
    RunnerOptions options;
    options.fault_hook = [&](std::string_view at) {
      if (at == SWITCH_AFTER_CHECK_START) throw Error("injected fault at the check");
      if (at == point && !std::exchange(failed_once, true)) throw Error("injected fault in the rollback");
    };
    const std::string err = run_job(run, job, options);

    EXPECT_TRUE(failed_once);
    EXPECT_EQ(err, std::string(ROLLBACK_RETRIED_LINE) + "injected fault in the rollback\n" +
                       "Maintenance for " + setup.id().to_string() +
                       " failed: injected fault at the check\n");
    const Job done = jobs_of(run).back();
    EXPECT_EQ(done.status, "failed");
    EXPECT_EQ(done.results, std::vector<nlohmann::json>{target_failed_result(setup.id())});
    expect_old_data_back(setup, run, tree);
    EXPECT_TRUE(run.running(setup.id()));
    // The run again starts from the registry in memory, which a failed run leaves as it was: one entry
    // even when the first run had saved state.json.
    EXPECT_EQ(rollbacks(setup), 1u);
    EXPECT_NO_THROW(run.run(manager::acquire_operation_lock(run.manager())));
  }
}

// The rollback's recovery fails twice: the record stays, the job says the switch waits for the next
// start (not that it was rolled back), every later operation is refused, and the next start recovers.
TEST(SwitchJob, ARollbackThatCannotFinishNamesRecoveryAtTheNextStart) {
  SwitchSetup setup;
  const auto tree = tree_of(setup.live_dir());
  Job job;
  {
    ManagerRun run(setup.path());
    run.run(manager::start_instance(run.manager(), setup.id()));
    job = enqueue(run, Request{Request::Update{{setup.id()}, setup.second_release()}});
    RunnerOptions options;
    options.fault_hook = [&](std::string_view at) {
      if (at == SWITCH_AFTER_CHECK_START) throw Error("injected fault at the check");
      // A step that each run of the recovery passes, the first and the one run again.
      if (at == RECOVERY_RESTORE_REMOVED) throw Error("injected fault in the rollback");
    };
    const std::string err = run_job(run, job, options);

    ASSERT_TRUE(fs::exists(setup.record_path()));
    const Transaction left = deserialize_transaction(file_text(setup.record_path()));
    const std::string id = setup.id().to_string();
    EXPECT_EQ(err, std::string(ROLLBACK_RETRIED_LINE) + "injected fault in the rollback\n" + "Data switch " +
                       left.id.to_string() + " of instance " + id + std::string(LEFT_FOR_RECOVERY_LINE) +
                       "injected fault in the rollback\n" + "Maintenance for " + id +
                       " failed: injected fault in the rollback\n");
    const Job done = jobs_of(run).back();
    EXPECT_EQ(done.status, "failed");
    EXPECT_EQ(done.results, std::vector<nlohmann::json>{
                                target_failed_result(setup.id(), TARGET_LEFT_FOR_RECOVERY_MESSAGE)});
    EXPECT_EQ(file_text(setup.path() / config::JOBS_FILE), serialize_jobs(jobs_of(run)));
    EXPECT_FALSE(run.running(setup.id()));
    EXPECT_EQ(sarovel::testing::message_of([&] { run.run(manager::acquire_operation_lock(run.manager())); }),
              manager::RECOVERY_REQUIRED_MESSAGE);
  }
  ManagerRun next(setup.path());
  expect_old_data_back(setup, next, tree);
  EXPECT_EQ(jobs_of(next).back().results,
            std::vector<nlohmann::json>{target_failed_result(setup.id(), TARGET_LEFT_FOR_RECOVERY_MESSAGE)});
}

}  // namespace
}  // namespace sarovel::maintenance
