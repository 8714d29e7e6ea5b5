#include "maintenance/runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup/snapshot.hpp"
#include "config/storage.hpp"
#include "maintenance/jobs.hpp"
#include "support/runner_fixture.hpp"

namespace sarovel::maintenance {
namespace {

using namespace testing;
namespace fs = std::filesystem;

struct Recorded {
  std::string status;
  std::size_t results = 0;
  friend bool operator==(const Recorded&, const Recorded&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Recorded& r) {
    return out << r.status << "/" << r.results;
  }
};

// A hook that checks, at every recorded status change, that jobs.json and memory agree, and notes the
// job's status and result count there.
RunnerOptions recording(JobsManager& m, const config::Uuid& job_id, std::vector<Recorded>& seen) {
  RunnerOptions options;
  options.fault_hook = [&m, job_id, &seen](std::string_view point) {
    if (point != JOB_STATUS_RECORDED) return;
    m.expect_file_matches_memory();
    const Job job = m.job(job_id);
    seen.push_back({job.status, job.results.size()});
  };
  return options;
}

std::size_t backup_audits(JobsManager& m, const config::Uuid& id) {
  std::size_t n = 0;
  for (const auto& line : m.audit(id)) n += line.action == "backup";
  return n;
}

// A backup job over three instances whose second cannot be copied: the first is backed up and running
// again, the second fails with the fixed sentence, the third is never touched, and the host sees one
// line naming the second instance.
TEST(Runner, StopsAtTheFirstFailedTargetAndLeavesTheRestUntouched) {
  JobsManager m;
  const config::Uuid first = m.running_instance();
  const config::Uuid second = m.instance();
  const config::Uuid third = m.running_instance();
  const pid_t third_pid = *m.pid(third);
  fs::create_symlink("server.json", m.instance_dir(second) / "linked.json");

  const Job job = m.enqueue(Request{Request::Backup{{first, second, third}}});
  std::vector<Recorded> seen;
  ::testing::internal::CaptureStderr();
  m.run(run_maintenance_job(m.manager(), job, recording(m, job.id, seen)));
  const std::string err = ::testing::internal::GetCapturedStderr();

  const Job done = m.job(job.id);
  EXPECT_EQ(done.status, "failed");
  ASSERT_EQ(done.results.size(), 2u);
  const config::Uuid backup_id =
      config::Uuid::parse(done.results[0].at("result").at("backup_id").get<std::string>());
  EXPECT_EQ(done.results[0], target_completed_result(first, backup_result(backup_id)));
  EXPECT_EQ(done.results[1], target_failed_result(second));
  EXPECT_EQ(backup::read_snapshot(m->data_dir, first, backup_id).id, backup_id);

  EXPECT_EQ(err, "Maintenance for " + second.to_string() +
                     " failed: Symbolic links are not allowed in manager storage: instances/" +
                     second.to_string() + "/linked.json\n");
  EXPECT_EQ(seen, (std::vector<Recorded>{{"running", 0}, {"running", 1}, {"running", 2}, {"failed", 2}}));
  m.expect_file_matches_memory();

  EXPECT_EQ(m.status(first), "running");
  EXPECT_EQ(m.pid(third), third_pid);
  EXPECT_EQ(backup_audits(m, third), 0u);
  EXPECT_FALSE(fs::exists(m->data_dir / config::BACKUPS_DIR / third.to_string()));
  EXPECT_FALSE(m->operation_lock.is_locked());
}

TEST(Runner, CompletesEveryTargetInOrder) {
  JobsManager m;
  const config::Uuid a = m.instance();
  const config::Uuid b = m.running_instance();
  const Job job = m.enqueue(Request{Request::Backup{{b, a}}});
  std::vector<Recorded> seen;
  m.run(run_maintenance_job(m.manager(), job, recording(m, job.id, seen)));

  const Job done = m.job(job.id);
  EXPECT_EQ(done.status, "completed");
  ASSERT_EQ(done.results.size(), 2u);
  EXPECT_EQ(done.results[0].at("instance_id"), b.to_string());
  EXPECT_EQ(done.results[1].at("instance_id"), a.to_string());
  EXPECT_NE(done.results[0].at("result"), done.results[1].at("result"));
  EXPECT_EQ(seen, (std::vector<Recorded>{{"running", 0}, {"running", 1}, {"running", 2}, {"completed", 2}}));
  EXPECT_EQ(m.status(a), "stopped");
  EXPECT_EQ(m.status(b), "running");
}

// An update to the release an instance already pins changes nothing and still counts as done.
TEST(Runner, AnUpdateToThePinnedReleaseIsUnchanged) {
  JobsManager m;
  const config::Uuid id = m.running_instance();
  const pid_t pid = *m.pid(id);
  const Job job = m.enqueue(Request{Request::Update{{id}, m->config.server_sha256}});
  m.run(run_maintenance_job(m.manager(), job));
  const Job done = m.job(job.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.results, std::vector<nlohmann::json>{target_completed_result(id, unchanged_result())});
  EXPECT_EQ(m.pid(id), pid);
}

// Without the operation lock the job never runs: "queued" goes straight to "failed" with the job-level
// outcome only, and no target is touched.
TEST(Runner, WithoutTheOperationLockTheJobFailsAsAWhole) {
  struct Case {
    std::string name;
    std::function<std::function<void()>(JobsManager&)> arrange;  // gives the undo
    std::string message;
  };
  const std::vector<Case> cases = {
      {"lock busy",
       [](JobsManager& m) {
         auto held = std::make_shared<AsyncMutex::Guard>(*m->operation_lock.try_lock());
         return std::function<void()>([held] { held->unlock(); });
       },
       "Another instance operation is still running"},
      {"transaction.json present",
       [](JobsManager& m) {
         config::write_atomic(m->data_dir / config::TRANSACTION_FILE, "{}");
         return std::function<void()>([] {});
       },
       "An unfinished data switch requires recovery; restart the manager or run doctor while stopped"},
      {"shutdown has stopped the instances",
       [](JobsManager& m) {
         close_maintenance(m.manager());
         return std::function<void()>([] {});
       },
       std::string(MANAGER_STOPPING_MESSAGE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobsManager m;
    const config::Uuid id = m.instance();
    const Job job = m.enqueue(Request{Request::Backup{{id}}});
    const std::function<void()> undo = c.arrange(m);
    ::testing::internal::CaptureStderr();
    m.run(run_maintenance_job(m.manager(), job));
    const std::string err = ::testing::internal::GetCapturedStderr();
    undo();

    const Job done = m.job(job.id);
    EXPECT_EQ(done.status, "failed");
    EXPECT_EQ(done.results, std::vector<nlohmann::json>{job_failed_result()});
    EXPECT_EQ(err, "Maintenance failed: " + c.message + "\n");
    m.expect_file_matches_memory();
    EXPECT_EQ(backup_audits(m, id), 0u);
    EXPECT_FALSE(m->operation_lock.is_locked());
  }
}

// Closing maintenance concerns only the manager it was closed for.
TEST(Runner, ClosingMaintenanceIsPerManager) {
  JobsManager closed;
  JobsManager open;
  close_maintenance(closed.manager());
  EXPECT_TRUE(maintenance_closed(closed.manager()));
  EXPECT_FALSE(maintenance_closed(open.manager()));
}

// Makes every write of jobs.json fail until destroyed (the same block the registry tests use).
class JobsWriteBlock : public RunningManager::StateWriteBlock {
 public:
  explicit JobsWriteBlock(const fs::path& data_dir) : StateWriteBlock(data_dir / config::JOBS_FILE) {}
};

// An outcome that cannot be written to jobs.json still happened: the list in memory keeps it, standard
// error says it was not saved, and the next write of the list, whoever makes it, saves it. A step of the
// runner itself that fails before the outcome is recorded fails the job as a whole.
TEST(Runner, AnOutcomeThatCannotBeRecorded) {
  {
    SCOPED_TRACE("every later write fails");
    JobsManager m;
    const config::Uuid id = m.instance();
    const Job job = m.enqueue(Request{Request::Backup{{id}}});
    std::unique_ptr<JobsWriteBlock> block;
    std::string saved_running;  // the file once "running" is recorded, before the target runs
    RunnerOptions options;
    options.fault_hook = [&](std::string_view point) {
      if (point == JOB_STATUS_RECORDED && saved_running.empty()) saved_running = m.jobs_file();
      if (point == JOB_TARGET_FINISHED) block = std::make_unique<JobsWriteBlock>(m->data_dir);
    };
    ::testing::internal::CaptureStderr();
    m.run(run_maintenance_job(m.manager(), job, options));
    const std::string err = ::testing::internal::GetCapturedStderr();
    block.reset();

    const Job done = m.job(job.id);
    EXPECT_EQ(done.status, "completed");
    ASSERT_EQ(done.results.size(), 1u);
    EXPECT_EQ(done.results[0].at("status"), "completed");
    EXPECT_EQ(m.jobs_file(), saved_running) << "the file keeps what was last saved";
    const std::string line = "Job " + job.id.to_string() + std::string(OUTCOME_NOT_SAVED_LINE);
    std::size_t lines = 0;
    for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << err;  // the outcome and the final status
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(err.find("Maintenance failed"), std::string::npos) << err;
    EXPECT_FALSE(m->operation_lock.is_locked());

    // The next write of the list, here another job's, saves the outcome.
    m.enqueue(Request{Request::Backup{{id}}});
    EXPECT_EQ(m.job(job.id), done);
    m.expect_file_matches_memory();
  }
  {
    SCOPED_TRACE("the outcome's step fails, the job-level write succeeds");
    JobsManager m;
    const config::Uuid id = m.instance();
    const Job job = m.enqueue(Request{Request::Backup{{id}}});
    RunnerOptions options;
    options.fault_hook = [](std::string_view point) {
      if (point == JOB_TARGET_FINISHED) throw Error("Disk full (os error 28)");
    };
    ::testing::internal::CaptureStderr();
    m.run(run_maintenance_job(m.manager(), job, options));
    const std::string err = ::testing::internal::GetCapturedStderr();

    const Job done = m.job(job.id);
    EXPECT_EQ(done.status, "failed");
    EXPECT_EQ(done.results, std::vector<nlohmann::json>{job_failed_result()});
    EXPECT_EQ(err, "Maintenance failed: Disk full (os error 28)\n");
    m.expect_file_matches_memory();
  }
}

TEST(Runner, AJobNoLongerInTheListChangesNothing) {
  JobsManager m;
  const config::Uuid id = m.instance();
  const Job job{config::Uuid::random_v4(), config::Uuid::random_v4(),      config::now_rfc3339(),
                std::string(JOB_QUEUED),   Request{Request::Backup{{id}}}, {}};
  const std::string before = m.jobs_file();
  ::testing::internal::CaptureStderr();
  m.run(run_maintenance_job(m.manager(), job));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Maintenance failed: Job missing\n");
  EXPECT_EQ(m.jobs_file(), before);
  EXPECT_TRUE(m.jobs().empty());
}

TEST(UpdateJobStatus, ChangesFileAndMemoryTogetherOrNotAtAll) {
  JobsManager m;
  const Job job = m.enqueue(Request{Request::Backup{{config::Uuid::random_v4()}}});
  update_job_status(*m, job.id, JOB_RUNNING, job_failed_result());
  EXPECT_EQ(m.job(job.id).status, "running");
  EXPECT_EQ(m.job(job.id).results, std::vector<nlohmann::json>{job_failed_result()});
  m.expect_file_matches_memory();

  const std::vector<Job> before = m.jobs();
  {
    JobsWriteBlock block(m->data_dir);
    EXPECT_NE(sarovel::testing::message_of([&] { update_job_status(*m, job.id, JOB_FAILED); }), "");
  }
  EXPECT_EQ(m.jobs(), before);
  m.expect_file_matches_memory();
  EXPECT_EQ(
      sarovel::testing::message_of([&] { update_job_status(*m, config::Uuid::random_v4(), JOB_FAILED); }),
      "Job missing");
}

}  // namespace
}  // namespace sarovel::maintenance
