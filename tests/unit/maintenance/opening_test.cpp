#include "maintenance/opening.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/storage.hpp"
#include "maintenance/jobs.hpp"
#include "maintenance/recovery.hpp"
#include "manager/manager.hpp"
#include "recovery_fixture.hpp"
#include "support/storage_steps.hpp"

namespace sarovel::maintenance {
namespace {

using namespace testing;
using sarovel::testing::message_of;

manager::ManagerOptions options_with(manager::MaintenanceSteps steps) {
  manager::ManagerOptions options;
  options.maintenance = std::move(steps);
  return options;
}

std::shared_ptr<manager::Manager> open(InterruptedSwitch& sw, FaultHook hook = {}) {
  return manager::open_manager(sw.path(), options_with(opening_steps(std::move(hook))));
}

void write_jobs(InterruptedSwitch& sw, const std::vector<Job>& jobs) {
  config::write_atomic(sw.path() / config::JOBS_FILE, serialize_jobs(jobs));
}

Job running_update(const config::Uuid& instance) {
  return Job{config::Uuid::random_v4(),
             config::Uuid::random_v4(),
             config::now_rfc3339(),
             "running",
             Request{Request::Update{{instance}, std::string(64, 'e')}},
             {}};
}

// A manager that stopped in the middle of an update: the next opening puts the old data and record
// back before it loads the job list, which then shows the job interrupted.
TEST(Opening, RollsBackTheSwitchThenShowsTheJobInterrupted) {
  InterruptedSwitch sw(SwitchStage::second_move);
  const Job job = running_update(sw.before().id);
  write_jobs(sw, {job});

  auto manager = open(sw);
  {
    auto state = manager->state.lock();
    sw.expect_recovered(*state);
  }
  ASSERT_NE(manager->jobs, nullptr);
  std::vector<Job> jobs;
  {
    auto held = manager->jobs->lock();
    jobs = *held;
  }
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, job.id);
  EXPECT_EQ(jobs[0].status, "interrupted");
  EXPECT_EQ(jobs[0].results, std::vector<nlohmann::json>{interrupted_result()});
  EXPECT_EQ(config::read_limited_file(sw.path() / config::JOBS_FILE, config::JOBS_FILE_LIMIT),
            serialize_jobs(jobs));
}

TEST(Opening, WithoutMaintenanceFilesStartsWithAnEmptyJobList) {
  InterruptedSwitch sw(SwitchStage::record_written);
  fs::remove(sw.record_path());
  auto manager = open(sw);
  {
    auto jobs = manager->jobs->lock();
    EXPECT_TRUE(jobs->empty());
  }
  EXPECT_EQ(config::read_limited_file(sw.path() / config::JOBS_FILE, 16), "[]");
  {
    auto state = manager->state.lock();
    EXPECT_EQ(*state, sw.disk_at_stop());
  }
}

// A failed recovery ends the opening, releases the data directory and leaves the job list alone; the
// record stays, so every later opening tries again.
TEST(Opening, FailuresEndTheOpeningAndReleaseTheDataDirectory) {
  struct Case {
    const char* name;
    std::function<void(InterruptedSwitch&)> prepare;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unknown instance in the record",
       [](InterruptedSwitch& sw) {
         Transaction t = sw.transaction();
         t.before.id = config::Uuid::random_v4();
         config::write_atomic(sw.record_path(), serialize_transaction(t));
       },
       std::string(INVALID_RECOVERY_MESSAGE)},
      {"original data gone", [](InterruptedSwitch& sw) { fs::remove_all(sw.paths().previous); },
       std::string(RECOVERY_DATA_MISSING_MESSAGE)},
      {"too many jobs",
       [](InterruptedSwitch& sw) {
         std::vector<Job> jobs(JOB_HISTORY_LIMIT + 1, running_update(sw.before().id));
         write_jobs(sw, jobs);
       },
       std::string(JOB_HISTORY_LIMIT_MESSAGE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InterruptedSwitch sw(SwitchStage::first_move);
    write_jobs(sw, {running_update(sw.before().id)});
    c.prepare(sw);
    const std::string jobs_before =
        config::read_limited_file(sw.path() / config::JOBS_FILE, config::JOBS_FILE_LIMIT);
    EXPECT_EQ(message_of([&] { open(sw); }), c.expected);
    EXPECT_EQ(config::read_limited_file(sw.path() / config::JOBS_FILE, config::JOBS_FILE_LIMIT), jobs_before);
    // The lock was released: the directory can be locked again at once.
    EXPECT_NO_THROW(config::lock_data_dir(sw.path()));
  }
}

// A fault inside the recovery that opening runs: the opening fails, and the next one completes it
// without losing the old data or the job.
// The staged copy cannot be removed during recovery: a line on standard error, and the manager opens
// with the old data and record back (the opening's cleaning takes the copy in a second attempt).
TEST(Opening, AStagedCopyThatCannotBeRemovedDoesNotStopTheOpening) {
  InterruptedSwitch sw(SwitchStage::second_move);
  bool failed_once = false;
  std::shared_ptr<manager::Manager> manager;
  ::testing::internal::CaptureStderr();
  {
    sarovel::testing::StorageSteps steps(sw.path(), [&](const config::StorageEvent& e) {
      if (e.step == config::StorageStep::cleanup_checked && e.path == sw.paths().restore &&
          !std::exchange(failed_once, true)) {
        throw Error("Input/output error (os error 5)", 5);
      }
    });
    manager = open(sw);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failed_once);
  EXPECT_EQ(err, std::string(STAGED_RETAINED_LINE) + sw.paths().restore.filename().string() +
                     ": Input/output error (os error 5)\n");
  auto state = manager->state.lock();
  sw.expect_recovered(*state);
}

TEST(Opening, FaultDuringRecoveryIsCompletedByTheNextOpening) {
  for (std::string_view point : RECOVERY_FAULT_POINTS) {
    SCOPED_TRACE(point);
    InterruptedSwitch sw(SwitchStage::second_move);
    const Job job = running_update(sw.before().id);
    write_jobs(sw, {job});
    const auto fail_here = [point](std::string_view at) {
      if (at == point) throw Error("injected fault");
    };
    EXPECT_EQ(message_of([&] { open(sw, fail_here); }), "injected fault");
    EXPECT_TRUE(fs::exists(sw.record_path()));

    auto manager = open(sw);
    {
      auto state = manager->state.lock();
      sw.expect_recovered(*state, point == RECOVERY_STATE_SAVED ? 2 : 1);
    }
    {
      auto jobs = manager->jobs->lock();
      EXPECT_EQ(jobs->at(0).status, "interrupted");
    }
  }
}

}  // namespace
}  // namespace sarovel::maintenance
