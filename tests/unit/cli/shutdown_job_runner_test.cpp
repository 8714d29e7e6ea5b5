// Maintenance jobs at the end of serve: a job that took the operation lock before the instance stop runs
// to its end first; one that was still waiting when the stop took the lock never runs, so it cannot
// start instances again while the process goes down.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "cli/serve_manager.hpp"
#include "maintenance/runner.hpp"
#include "support/runner_fixture.hpp"

namespace sarovel::cli {
namespace {

using maintenance::testing::JobsManager;
using namespace std::chrono_literals;

// Waits until `count` coroutines queue for the operation lock.
void wait_for_waiters(JobsManager& m, std::size_t count) {
  ASSERT_TRUE(sarovel::testing::wait_until([&] { return m->operation_lock.waiting() == count; }, 30s));
}

// The signals of the two coroutines, which nothing emits. A signal has one slot, and its slot holds one
// handler: a second spawn bound to the same signal would replace the first coroutine's handler, and with
// it the cancellation state that the first coroutine's waits still use. They go before the manager does:
// a spawn's handler stays in its signal's slot after the coroutine ends, with the manager's executor.
struct NeverCancelled {
  boost::asio::cancellation_signal stop;
  boost::asio::cancellation_signal job;
};

std::size_t backup_audits(JobsManager& m, const config::Uuid& id) {
  std::size_t n = 0;
  for (const auto& line : m.audit(id)) n += line.action == "backup";
  return n;
}

TEST(ShutdownJobs, AJobQueuedBehindTheInstanceStopNeverRuns) {
  JobsManager m(30s);
  const config::Uuid id = m.running_instance();
  const maintenance::Job job = m.enqueue(maintenance::Request{maintenance::Request::Backup{{id}}});

  AsyncMutex::Guard held = *m->operation_lock.try_lock();
  NeverCancelled never;
  std::future<void> stop = m.spawn(stop_all_instances(m.manager()), never.stop);
  wait_for_waiters(m, 1);
  std::future<void> run = m.spawn(maintenance::run_maintenance_job(m.manager(), job), never.job);
  wait_for_waiters(m, 2);

  ::testing::internal::CaptureStderr();
  held.unlock();
  ASSERT_EQ(stop.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "Maintenance failed: " + std::string(maintenance::MANAGER_STOPPING_MESSAGE) + "\n");
  const maintenance::Job done = m.job(job.id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.results, std::vector<nlohmann::json>{maintenance::job_failed_result()});
  EXPECT_EQ(m.status(id), "stopped") << "the job must not start the stopped instance again";
  EXPECT_EQ(backup_audits(m, id), 0u);
}

TEST(ShutdownJobs, AJobHoldingTheLockRunsToItsEndBeforeTheInstancesStop) {
  JobsManager m(30s);
  const config::Uuid id = m.running_instance();
  const maintenance::Job job = m.enqueue(maintenance::Request{maintenance::Request::Backup{{id}}});

  AsyncMutex::Guard held = *m->operation_lock.try_lock();
  NeverCancelled never;
  std::future<void> run = m.spawn(maintenance::run_maintenance_job(m.manager(), job), never.job);
  wait_for_waiters(m, 1);
  std::future<void> stop = m.spawn(stop_all_instances(m.manager()), never.stop);
  wait_for_waiters(m, 2);

  held.unlock();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(stop.wait_for(60s), std::future_status::ready);

  const maintenance::Job done = m.job(job.id);
  EXPECT_EQ(done.status, "completed");
  ASSERT_EQ(done.results.size(), 1u);
  EXPECT_EQ(done.results[0].at("status"), "completed");
  EXPECT_EQ(backup_audits(m, id), 2u) << "requested, then ok";
  EXPECT_EQ(m.status(id), "stopped") << "restarted by the job, then stopped by the shutdown";
}

}  // namespace
}  // namespace sarovel::cli
