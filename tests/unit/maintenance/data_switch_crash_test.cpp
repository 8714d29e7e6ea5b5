// The crash matrix: a child process runs a real data switch (or the recovery after one) and ends
// abruptly at a named step; the next opening of the data directory must find either the old data and
// record, or, only once the switch had committed, the new ones, and nothing left beside them.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "maintenance/data_switch.hpp"
#include "maintenance/jobs.hpp"
#include "maintenance/recovery.hpp"
#include "switch_fixture.hpp"

namespace sarovel::maintenance {
namespace {

using namespace testing;

constexpr int CRASHED = 42;
constexpr const char* ENV_DIR = "SAROVEL_CRASH_DATA_DIR";
constexpr const char* ENV_INSTANCE = "SAROVEL_CRASH_INSTANCE";
constexpr const char* ENV_RELEASE = "SAROVEL_CRASH_RELEASE";
constexpr const char* ENV_POINT = "SAROVEL_CRASH_POINT";
constexpr const char* ENV_JOB = "SAROVEL_CRASH_JOB";
// Set for a crash inside the rollback of a running switch: the switch step that fails first, and the
// run of the rollback's recovery (1, or 2 for the one run again after a failure) that ends at the
// recovery point ENV_POINT.
constexpr const char* ENV_FAILED_STEP = "SAROVEL_CRASH_FAILED_STEP";
constexpr const char* ENV_RECOVERY_RUN = "SAROVEL_CRASH_RECOVERY_RUN";

// Ends the process at `point`: no destructor runs, no buffer is flushed, as in a crash.
FaultHook crash_at(std::string point) {
  return [point = std::move(point)](std::string_view at) {
    if (at == point) ::_exit(CRASHED);
  };
}

// Fails the switch at `failed_step`, then ends the process at `point` in the rollback's recovery: in its
// first run, or in the one run again after the first failed at that same point.
FaultHook crash_in_rollback(std::string failed_step, std::string point, int run) {
  return [failed_step = std::move(failed_step), point = std::move(point), run,
          passes = 0](std::string_view at) mutable {
    if (at == failed_step) throw Error("injected fault at " + failed_step);
    if (at != point) return;
    if (++passes < run) throw Error("injected fault at " + point);
    ::_exit(CRASHED);
  };
}

// The child's side, run only when the matrix starts this binary again with the environment set.
TEST(DataSwitchCrashChild, DISABLED_Run) {
  const char* dir = std::getenv(ENV_DIR);
  if (dir == nullptr) GTEST_SKIP() << "run by the crash matrix only";
  const std::string point = std::getenv(ENV_POINT);
  const char* failed_step = std::getenv(ENV_FAILED_STEP);
  const bool in_recovery = point.starts_with("recovery.") && failed_step == nullptr;
  ManagerRun run(dir, in_recovery ? crash_at(point) : FaultHook{});
  if (in_recovery) ::_exit(0);  // the opening's recovery went through without passing the point

  // As the job runner leaves it while it works on the target.
  const auto job_id = config::Uuid::parse(std::getenv(ENV_JOB));
  const auto instance_id = config::Uuid::parse(std::getenv(ENV_INSTANCE));
  Job job{job_id,
          config::Uuid::random_v4(),
          config::now_rfc3339(),
          std::string(JOB_RUNNING),
          Request{Request::Update{{instance_id}, std::getenv(ENV_RELEASE)}},
          {}};
  config::write_atomic(fs::path(dir) / config::JOBS_FILE, serialize_jobs({job}));
  try {
    FaultHook hook = failed_step == nullptr
                         ? crash_at(point)
                         : crash_in_rollback(failed_step, point, std::atoi(std::getenv(ENV_RECOVERY_RUN)));
    run.run(run_data_switch(run.manager(), instance_id, std::string(std::getenv(ENV_RELEASE)), std::nullopt,
                            std::move(hook)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "switch failed: %s\n", e.what());
    ::_exit(1);
  }
  ::_exit(0);
}

// Runs the child test in a fresh process of this binary and gives its exit status.
int run_child(const SwitchSetup& setup, const config::Uuid& job, std::string_view point,
              std::string_view failed_step = {}, int recovery_run = 0) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!failed_step.empty()) {
      ::setenv(ENV_FAILED_STEP, std::string(failed_step).c_str(), 1);
      ::setenv(ENV_RECOVERY_RUN, std::to_string(recovery_run).c_str(), 1);
    }
    ::setenv(ENV_DIR, setup.path().c_str(), 1);
    ::setenv(ENV_INSTANCE, setup.id().to_string().c_str(), 1);
    ::setenv(ENV_RELEASE, setup.second_release().c_str(), 1);
    ::setenv(ENV_POINT, std::string(point).c_str(), 1);
    ::setenv(ENV_JOB, job.to_string().c_str(), 1);
    ::execl("/proc/self/exe", "crash-child", "--gtest_filter=DataSwitchCrashChild.DISABLED_Run",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool committed_at(std::string_view point) { return point == SWITCH_AFTER_RECORD_REMOVAL; }

bool rolled_back_at(std::string_view point) {
  for (std::string_view p :
       {SWITCH_AFTER_RECORD, SWITCH_AFTER_MOVE_LIVE, SWITCH_AFTER_MOVE_RESTORE, SWITCH_AFTER_STATE_SAVE,
        SWITCH_AFTER_CHECK_START, SWITCH_AFTER_CHECK_STOP, SWITCH_AFTER_AUDIT}) {
    if (p == point) return true;
  }
  return false;
}

struct Expected {
  std::map<std::string, std::string> tree;
  config::Instance record;
  bool rolled_back;
};

// Opens the data directory as the next start does and checks what it finds.
void expect_reopened(const SwitchSetup& setup, const config::Uuid& job, const Expected& expected) {
  ManagerRun run(setup.path());
  EXPECT_EQ(tree_of(setup.live_dir()), expected.tree);
  EXPECT_EQ(run.record(setup.id()), expected.record);
  EXPECT_FALSE(fs::exists(setup.record_path()));
  EXPECT_EQ(side_directories(setup.path()), std::vector<std::string>{});
  EXPECT_EQ(last_audit_action(setup.path()) == "maintenance-rollback", expected.rolled_back);
  const auto jobs = run->jobs->lock();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->front().id, job);
  EXPECT_EQ(jobs->front().status, JOB_INTERRUPTED);
}

TEST(DataSwitchCrash, EveryStepOfTheSwitchAndOfItsRecovery) {
  for (std::string_view point : SWITCH_FAULT_POINTS) {
    SCOPED_TRACE(point);
    // The check stop is a step only for an instance that was stopped, as this one is.
    SwitchSetup setup;
    const auto before_tree = tree_of(setup.live_dir());
    const config::Instance before = setup.instance();
    const config::Uuid job = config::Uuid::random_v4();
    ASSERT_EQ(run_child(setup, job, point), CRASHED) << "the child never reached the step";

    const Expected expected =
        committed_at(point) ? Expected{tree_after_switch(before_tree), setup.updated_record(before), false}
                            : Expected{before_tree, before, rolled_back_at(point)};
    if (!rolled_back_at(point)) {
      expect_reopened(setup, job, expected);
      continue;
    }
    // The same crash, then a second one inside the recovery at the next start, at each of its steps.
    for (std::string_view recovery_point : RECOVERY_FAULT_POINTS) {
      SCOPED_TRACE(recovery_point);
      SwitchSetup again;
      const auto again_tree = tree_of(again.live_dir());
      ASSERT_EQ(run_child(again, job, point), CRASHED);
      const int second = run_child(again, job, recovery_point);
      // Recovery of an early step never moves the old data, so it passes fewer points.
      ASSERT_TRUE(second == CRASHED || second == 0) << second;
      expect_reopened(again, job, Expected{again_tree, again.instance(), true});
    }
    expect_reopened(setup, job, expected);
  }
}

// A step of the switch fails, and the process ends inside the rollback's recovery, at each of its steps,
// in its first run and in the one run again after the first failed there: the next opening finishes
// the rollback.
TEST(DataSwitchCrash, EveryStepOfTheRollbacksRecovery) {
  for (std::string_view failed_step :
       {SWITCH_AFTER_RECORD, SWITCH_AFTER_MOVE_LIVE, SWITCH_AFTER_MOVE_RESTORE, SWITCH_AFTER_CHECK_STOP}) {
    for (std::string_view point : RECOVERY_FAULT_POINTS) {
      for (int recovery_run : {1, 2}) {
        SCOPED_TRACE(std::string(failed_step) + " / " + std::string(point) + " / run " +
                     std::to_string(recovery_run));
        SwitchSetup setup;
        const auto before_tree = tree_of(setup.live_dir());
        const config::Uuid job = config::Uuid::random_v4();
        const int status = run_child(setup, job, point, failed_step, recovery_run);
        // A run again after a failure at an early point finds the old data back and passes fewer points.
        ASSERT_TRUE(status == CRASHED || status == 1) << status;
        expect_reopened(setup, job, Expected{before_tree, setup.instance(), true});
      }
    }
  }
}

}  // namespace
}  // namespace sarovel::maintenance
