#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "config/releases.hpp"
#include "config/storage.hpp"
#include "json/record.hpp"
#include "maintenance/jobs.hpp"
#include "maintenance/submission.hpp"
#include "manager/instance_ops.hpp"
#include "support/runner_fixture.hpp"
#include "support/storage_steps.hpp"

namespace sarovel::maintenance {
namespace {

using namespace testing;
namespace fs = std::filesystem;

SubmitJob submission(Request operation, config::Uuid request_id = config::Uuid::random_v4()) {
  return SubmitJob{request_id, std::move(operation)};
}

Request backup_of(std::vector<config::Uuid> ids) { return Request{Request::Backup{std::move(ids)}}; }

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Submissions made while the test holds the operation lock: their runners wait (up to 30 s), so the
// jobs stay "queued" for as long as the test looks at them.
class Held {
 public:
  explicit Held(JobsManager& m) : guard_(*m->operation_lock.try_lock()) {}
  void release() { guard_.unlock(); }

 private:
  AsyncMutex::Guard guard_;
};

// A repeated request UUID answers the job it made when the operation is equal, whatever its status, and
// is refused with any other operation.
TEST(Submit, ReplayAndConflict) {
  JobsManager m(30s);
  const config::Uuid a = m.instance();
  const config::Uuid b = m.instance();
  const std::string pinned = m->config.server_sha256;
  Held held(m);

  const SubmitJob first = submission(Request{Request::Update{{a, b}, pinned}});
  const Job job = m.run(submit_job(m.manager(), first));
  EXPECT_EQ(job.status, "queued");
  EXPECT_EQ(job.request, first.operation);
  EXPECT_TRUE(job.results.empty());

  // The active job's own retry is no second job.
  const Job again = m.run(submit_job(m.manager(), first));
  EXPECT_EQ(again, job);

  // The request UUID written in another form is the same UUID.
  const SubmitJob other_form = json::read_document<SubmitJob>(
      R"({"request_id": ")" + upper(first.request_id.to_string()) + R"(", "operation": {"action": "update",
          "instance_ids": [")" + a.to_string() + R"(", ")" + upper(b.to_string()) + R"("], "release": ")" + pinned +
      R"("}})");
  EXPECT_EQ(m.run(submit_job(m.manager(), other_form)).id, job.id);

  const std::string before = m.jobs_file();
  const std::vector<std::pair<std::string, Request>> conflicts = {
      {"other order", Request{Request::Update{{b, a}, pinned}}},
      {"other targets", Request{Request::Update{{a}, pinned}}},
      {"other release", Request{Request::Update{{a, b}, std::string(64, 'a')}}},
      {"release in upper case", Request{Request::Update{{a, b}, upper(pinned)}}},
      {"other action", backup_of({a, b})},
      {"restore", Request{Request::RestoreBackup{a, b}}},
  };
  for (const auto& [name, operation] : conflicts) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sarovel::testing::message_of([&, op = operation] {
                m.run(submit_job(m.manager(), submission(op, first.request_id)));
              }),
              "Request ID already used");
  }
  EXPECT_EQ(m.jobs_file(), before);
  ASSERT_EQ(m.jobs().size(), 1u);

  held.release();
  const Job ended = m.wait_for_end(job.id);
  // Replayed after the end: the job as it stands now, not a new one.
  EXPECT_EQ(m.run(submit_job(m.manager(), first)), ended);
  EXPECT_EQ(m.jobs().size(), 1u);
}

// Every refusal leaves jobs.json byte for byte as it was, the list as it was, and starts nothing.
TEST(Submit, RefusalsChangeNothing) {
  JobsManager m(30s);
  const config::Uuid a = m.instance();
  const config::Uuid b = m.instance();
  const config::Uuid archived = m.instance();
  m.run(manager::set_archived(m.manager(), archived, true));
  const config::Uuid stranger = config::Uuid::random_v4();
  const std::string pinned = m->config.server_sha256;

  std::vector<config::Uuid> many;
  for (int i = 0; i < 129; ++i) many.push_back(config::Uuid::random_v4());
  const SubmitJob twice = json::read_document<SubmitJob>(
      R"({"request_id": ")" + config::Uuid::random_v4().to_string() + R"(", "operation": {"action": "backup",
          "instance_ids": [")" + a.to_string() + R"(", ")" + upper(a.to_string()) + R"("]}})");

  struct Case {
    std::string name;
    SubmitJob body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nil request UUID", submission(backup_of({a}), config::Uuid()), "A request UUID is required"},
      {"no target", submission(backup_of({})), "Select 1–128 distinct instances"},
      {"129 targets", submission(backup_of(many)), "Select 1–128 distinct instances"},
      {"one instance twice, in two letter cases", twice, "Select 1–128 distinct instances"},
      {"unknown instance", submission(backup_of({a, stranger})), "Instance not found"},
      {"archived instance", submission(backup_of({a, archived})), "Unarchive selected instances first"},
      {"archived before unknown", submission(backup_of({archived, stranger})), "Unarchive selected instances first"},
      {"release not a digest", submission(Request{Request::Update{{a}, "latest"}}), "Invalid release digest"},
      {"release in upper case", submission(Request{Request::Update{{a}, upper(pinned)}}), "Invalid release digest"},
      {"restore of a snapshot that does not exist", submission(Request{Request::RestoreBackup{a, stranger}}), ""},
  };
  const std::string before = m.jobs_file();
  const std::vector<Job> jobs_before = m.jobs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = sarovel::testing::message_of([&] { m.run(submit_job(m.manager(), c.body)); });
    if (c.message.empty()) {
      EXPECT_NE(message, "");
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(m.jobs_file(), before);
    EXPECT_EQ(m.jobs(), jobs_before);
  }

  // A release that is no staged one: the catalog's own error for the missing executable.
  const std::string unstaged = config::sha256_hex("not staged");
  EXPECT_NE(sarovel::testing::message_of([&] {
              m.run(submit_job(m.manager(), submission(Request{Request::Update{{a}, unstaged}})));
            }),
            "");
  EXPECT_EQ(m.jobs_file(), before);

  // One job at a time.
  Held held(m);
  const Job active = m.run(submit_job(m.manager(), submission(backup_of({a}))));
  const std::string with_active = m.jobs_file();
  EXPECT_EQ(sarovel::testing::message_of([&] { m.run(submit_job(m.manager(), submission(backup_of({b})))); }),
            "A maintenance job is already active");
  EXPECT_EQ(m.jobs_file(), with_active);
  held.release();
  m.wait_for_end(active.id);
  const Job next = m.run(submit_job(m.manager(), submission(backup_of({b}))));
  EXPECT_EQ(next.status, "queued");
  // The job's blocking steps resume on the manager's runtime: it must end before the runtime goes.
  m.wait_for_end(next.id);
}

// A jobs.json that cannot be written queues nothing; the same request UUID then counts as new.
TEST(Submit, AnUnwritableJobListQueuesNothing) {
  JobsManager m(30s);
  const config::Uuid a = m.instance();
  const SubmitJob body = submission(backup_of({a}));
  const fs::path file = m->data_dir / config::JOBS_FILE;
  fs::rename(file, m->data_dir / "elsewhere.json");
  fs::create_symlink("elsewhere.json", file);
  EXPECT_EQ(sarovel::testing::message_of([&] { m.run(submit_job(m.manager(), body)); }),
            "Symbolic links are not allowed in manager storage");
  EXPECT_TRUE(m.jobs().empty());
  EXPECT_FALSE(m->operation_lock.is_locked());

  fs::remove(file);
  fs::rename(m->data_dir / "elsewhere.json", file);
  const Job job = m.run(submit_job(m.manager(), body));
  ASSERT_EQ(m.jobs().size(), 1u);
  EXPECT_EQ(m.jobs()[0].id, job.id);
  m.wait_for_end(job.id);
}

// A jobs.json whose rename its directory flush did not make durable: the submission is refused and
// nothing is queued, in memory or in the file, which shows the list as it was.
TEST(Submit, AJobListWhoseRenameIsNotDurableQueuesNothing) {
  JobsManager m(30s);
  const config::Uuid a = m.instance();
  const std::string before = m.jobs_file();
  bool renamed = false;
  {
    sarovel::testing::StorageSteps steps(m->data_dir, [&](const config::StorageEvent& e) {
      if (e.step == config::StorageStep::rename && e.target.filename() == config::JOBS_FILE) renamed = true;
      if (e.step == config::StorageStep::directory_flush && std::exchange(renamed, false)) {
        throw Error("Input/output error (os error 5)", 5);
      }
    });
    EXPECT_EQ(
        sarovel::testing::message_of([&] { m.run(submit_job(m.manager(), submission(backup_of({a})))); }),
        "Atomic write failed: Input/output error (os error 5)");
  }
  EXPECT_TRUE(m.jobs().empty());
  EXPECT_EQ(m.jobs_file(), before);
  EXPECT_FALSE(m->operation_lock.is_locked());
}

// With 50 jobs kept, a new one drops the oldest.
TEST(Submit, KeepsTheNewestFiftyJobs) {
  JobsManager m(30s);
  const config::Uuid a = m.instance();
  for (std::size_t i = 0; i < JOB_HISTORY_LIMIT; ++i) {
    const Job old = m.enqueue(backup_of({a}));
    update_job_status(*m, old.id, JOB_COMPLETED);
  }
  const std::vector<Job> before = m.jobs();
  Held held(m);
  const Job job = m.run(submit_job(m.manager(), submission(backup_of({a}))));
  std::vector<Job> expected(before.begin() + 1, before.end());
  expected.push_back(job);
  EXPECT_EQ(m.jobs(), expected);
  m.expect_file_matches_memory();
  held.release();
  m.wait_for_end(job.id);

  // The dropped job's request UUID is free again: the same body makes a new job.
  const Job reused = m.run(submit_job(m.manager(), SubmitJob{before.front().request_id, before.front().request}));
  EXPECT_NE(reused.id, before.front().id);
  EXPECT_EQ(m.jobs().size(), JOB_HISTORY_LIMIT);
  EXPECT_EQ(m.jobs().back().id, reused.id);
  m.wait_for_end(reused.id);
}

// The snapshot read and the release hash run on the blocking pool without the job list held: the list
// can be read meanwhile.
TEST(Submit, ChecksRunWithoutHoldingTheJobList) {
  JobsManager m(30s);
  const config::Uuid a = m.instance();
  bool list_free = false;
  SubmitOptions options;
  options.fault_hook = [&](std::string_view point) {
    if (point != SUBMIT_CHECKING) return;
    auto reader = std::async(std::launch::async, [&] {
      auto jobs = m->jobs->lock();
      return jobs->size();
    });
    list_free = reader.wait_for(30s) == std::future_status::ready;
    if (!list_free) std::abort();  // the list would never come free: end the test rather than hang
  };
  Held held(m);
  const Job job = m.run(submit_job(m.manager(), submission(Request{Request::Update{{a}, m->config.server_sha256}}),
                                   options));
  EXPECT_TRUE(list_free);
  EXPECT_EQ(job.status, "queued");
  held.release();
  m.wait_for_end(job.id);
}

}  // namespace
}  // namespace sarovel::maintenance
