// The snapshot list and deletion handlers against a real Manager.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "api/backups_endpoint.hpp"
#include "backup/copy.hpp"
#include "backup/listing.hpp"
#include "config/storage.hpp"
#include "maintenance/backup_job.hpp"
#include "maintenance/snapshots.hpp"
#include "support/start_fixture.hpp"

namespace sarovel::api {
namespace {

namespace fs = std::filesystem;

using manager::testing::AuditLine;
using manager::testing::RunningManager;

// Every refused handler call answers with this body; the specific reason appears only on standard
// error.
const nlohmann::json REFUSED = {{"error", OPERATION_FAILED_MESSAGE}};

config::Settings valid_settings() {
  return config::Settings{"Community", "eu-west", false, 100, 1024, false};
}

// Pairs a handler's JSON reply with the standard error captured during the call, because refusal
// reasons are checked there.
struct Answer {
  JsonResponse response;
  std::string stderr_text;
};

// Runs the list handler on the manager through `m.run` and captures standard error around it.
Answer list(RunningManager& m, const config::Uuid& id) {
  ::testing::internal::CaptureStderr();
  JsonResponse response = m.run(list_backups(m.manager(), id));
  return {response, ::testing::internal::GetCapturedStderr()};
}

// Same capture for the delete handler; default options are passed unless a test supplies its own.
Answer remove(RunningManager& m, const config::Uuid& id, const config::Uuid& backup_id,
              backup::BackupOptions options = {}) {
  ::testing::internal::CaptureStderr();
  JsonResponse response = m.run(delete_backup(m.manager(), id, backup_id, std::move(options)));
  return {response, ::testing::internal::GetCapturedStderr()};
}

// The backup is taken with reason "manual", which the listing reports back in each summary's
// `reason` field.
backup::Snapshot take(RunningManager& m, const config::Uuid& id) {
  return m.run(maintenance::run_backup_job(m.manager(), id, "manual", true));
}

// Rewrites a snapshot's manifest with another creation time.
void set_created_at(RunningManager& m, backup::Snapshot& snapshot, std::string created_at) {
  // The in-memory copy and the manifest on disk are both updated; the atomic write keeps the
  // listing from seeing a half-written manifest.
  snapshot.created_at = std::move(created_at);
  config::write_atomic(
      backup::snapshot_dir(m->data_dir, snapshot.instance.id, snapshot.id) / backup::MANIFEST_FILE,
      backup::serialize_snapshot(snapshot));
}

std::vector<std::string> listed_ids(const Answer& answer) {
  std::vector<std::string> ids;
  for (const auto& summary : answer.response.body.at("backups")) ids.push_back(summary.at("id"));
  return ids;
}

TEST(SnapshotEndpoints, ListsNewestFirstAndIgnoresOtherNames) {
  RunningManager m;
  const config::Instance instance = m.create(valid_settings());
  EXPECT_EQ(list(m, instance.id).response.body, nlohmann::json::parse(R"({"backups":[]})"));

  // The snapshots are taken in the order January, March, February, so a newest-first result can
  // come only from the rewritten `created_at`, not from the order of creation.
  backup::Snapshot january = take(m, instance.id);
  backup::Snapshot march = take(m, instance.id);
  backup::Snapshot february = take(m, instance.id);
  set_created_at(m, january, "2025-01-01T00:00:00Z");
  set_created_at(m, march, "2025-03-01T00:00:00Z");
  set_created_at(m, february, "2025-02-01T00:00:00Z");
  const fs::path backups = m->data_dir / "backups" / instance.id.to_string();
  // A `.pending-` directory, a non-UUID directory and a plain file sit beside the snapshots; the
  // listing skips them and writes nothing to standard error.
  fs::create_directories(backups / (".pending-" + config::Uuid::random_v4().to_string()));
  fs::create_directories(backups / "old");
  std::ofstream(backups / "notes.txt") << "notes";

  const Answer answer = list(m, instance.id);
  EXPECT_EQ(answer.response.status, 200);
  EXPECT_EQ(listed_ids(answer), (std::vector<std::string>{march.id.to_string(), february.id.to_string(),
                                                          january.id.to_string()}));
  const nlohmann::json& summary = answer.response.body.at("backups").at(0);
  EXPECT_EQ(summary, (nlohmann::json{{"bytes", march.bytes},
                                     {"created_at", "2025-03-01T00:00:00Z"},
                                     {"files", march.files.size()},
                                     {"id", march.id.to_string()},
                                     {"instance_id", instance.id.to_string()},
                                     {"reason", "manual"},
                                     {"release", instance.release}}));
  // The dump starts with "bytes", the first key in byte order, which shows that the keys are
  // sorted.
  EXPECT_EQ(summary.dump().substr(0, 9), R"({"bytes":)") << "keys in byte order";
  EXPECT_EQ(answer.stderr_text, "");
}

// One snapshot the reader refuses, or a UUID name in another form, fails the whole list.
TEST(SnapshotEndpoints, UnreadableEntriesFailTheList) {
  // Each case damages the backups directory of a fresh instance in one way and gives the exact
  // reason expected after "Manager operation failed: ".
  struct Case {
    const char* name;
    std::function<void(const fs::path& backups, const backup::Snapshot&)> prepare;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"manifest missing",
       [](const fs::path& backups, const backup::Snapshot&) {
         fs::create_directories(backups / config::Uuid::random_v4().to_string());
       },
       "No such file or directory (os error 2)"},
      {"a UUID without hyphens",
       [](const fs::path& backups, const backup::Snapshot& s) {
         // The original directory is moved to a `.pending-` name, which the listing ignores, so
         // the hyphen-less copy is the remaining entry and the list fails with the error shown.
         std::string bare = s.id.to_string();
         std::erase(bare, '-');
         fs::copy(backups / s.id.to_string(), backups / bare, fs::copy_options::recursive);
         fs::rename(backups / s.id.to_string(), backups / ".pending-moved");
       },
       "No such file or directory (os error 2)"},
      {"a file named by a UUID",
       [](const fs::path& backups, const backup::Snapshot&) {
         std::ofstream(backups / config::Uuid::random_v4().to_string()) << "x";
       },
       "Not a directory (os error 20)"},
      {"a manifest with a wrong id",
       [](const fs::path& backups, const backup::Snapshot& s) {
         // The copied manifest still holds the original id, which differs from its new directory
         // name.
         const fs::path other = backups / config::Uuid::random_v4().to_string();
         fs::copy(backups / s.id.to_string(), other, fs::copy_options::recursive);
       },
       "Invalid backup manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each case keeps the damage from one case out of the others.
    RunningManager m;
    const config::Instance instance = m.create(valid_settings());
    const backup::Snapshot s = take(m, instance.id);
    c.prepare(m->data_dir / "backups" / instance.id.to_string(), s);
    const Answer answer = list(m, instance.id);
    EXPECT_EQ(answer.response.status, 409);
    EXPECT_EQ(answer.response.body, REFUSED);
    EXPECT_EQ(answer.stderr_text, "Manager operation failed: " + c.line + "\n");
  }
}

TEST(SnapshotEndpoints, UnknownInstanceAnswers409) {
  RunningManager m;
  const config::Uuid unknown = config::Uuid::random_v4();
  // Listing and deletion for an unknown instance fail the same way, with the same reason.
  for (const Answer& answer : {list(m, unknown), remove(m, unknown, config::Uuid::random_v4())}) {
    EXPECT_EQ(answer.response.status, 409);
    EXPECT_EQ(answer.response.body, REFUSED);
    EXPECT_EQ(answer.stderr_text, "Manager operation failed: Instance not found\n");
  }
}

TEST(SnapshotEndpoints, DeleteRemovesTheSnapshotWithItsAuditPair) {
  RunningManager m;
  const config::Instance instance = m.create(valid_settings());
  const config::Instance other = m.create(valid_settings());
  const backup::Snapshot kept = take(m, instance.id);
  const backup::Snapshot gone = take(m, instance.id);
  const backup::Snapshot others = take(m, other.id);

  // Deleting `gone` must leave only `kept` in the directory, with no renamed leftover, and add a
  // requested/ok audit pair.
  const Answer answer = remove(m, instance.id, gone.id);
  EXPECT_EQ(answer.response.status, 200);
  EXPECT_EQ(answer.response.body, nlohmann::json::parse(R"({"ok":true})"));
  EXPECT_EQ(answer.stderr_text, "");
  const fs::path backups = m->data_dir / "backups" / instance.id.to_string();
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(backups)) names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<std::string>{kept.id.to_string()}) << "nothing left behind";
  EXPECT_EQ(listed_ids(list(m, instance.id)), std::vector<std::string>{kept.id.to_string()});
  const std::vector<AuditLine> audit = m.audit(instance.id);
  EXPECT_EQ(std::vector<AuditLine>(audit.end() - 2, audit.end()),
            (std::vector<AuditLine>{{"delete-backup", "requested"}, {"delete-backup", "ok"}}));

  // Again: its manifest is gone. Another instance's snapshot: not in this instance's directory.
  for (const config::Uuid& id : {gone.id, others.id}) {
    // A second delete finds no manifest, and another instance's snapshot is not in this instance's
    // directory; both fail with ENOENT.
    const Answer refused = remove(m, instance.id, id);
    EXPECT_EQ(refused.response.status, 409);
    EXPECT_EQ(refused.response.body, REFUSED);
    EXPECT_EQ(refused.stderr_text, "Manager operation failed: No such file or directory (os error 2)\n");
  }
  EXPECT_EQ(m.audit(instance.id), audit) << "refused deletions audit nothing";
  EXPECT_EQ(listed_ids(list(m, other.id)), std::vector<std::string>{others.id.to_string()});
}

TEST(SnapshotEndpoints, DeleteWaitsForTheOperationLockThenGivesUp) {
  RunningManager m;
  const config::Instance instance = m.create(valid_settings());
  const backup::Snapshot s = take(m, instance.id);
  // `held` keeps the operation lock until the test ends, so the delete waits for the lock
  // time-out, gives up, and the snapshot remains listed.
  auto held = m.run(manager::acquire_operation_lock(m.manager()));
  const Answer answer = remove(m, instance.id, s.id);
  EXPECT_EQ(answer.response.status, 409);
  EXPECT_EQ(answer.stderr_text, "Manager operation failed: Another instance operation is still running\n");
  EXPECT_EQ(listed_ids(list(m, instance.id)), std::vector<std::string>{s.id.to_string()});
}

// A crash between the deletion's rename and its removal: the snapshot is no longer listed, the
// leftover is ignored, and the instance's listings and backups go on working.
TEST(SnapshotEndpoints, CrashBetweenRenameAndRemovalLeavesAListableInstance) {
  RunningManager m;
  const config::Instance instance = m.create(valid_settings());
  const backup::Snapshot kept = take(m, instance.id);
  const backup::Snapshot doomed = take(m, instance.id);
  const fs::path data_dir = m->data_dir;

  // The child deletes with a fault hook that exits with 0 at FAULT_DELETE_RENAMED, which stands
  // for a crash right after the rename. Any other way out exits with 1, and `_exit` skips the exit
  // handlers inherited from the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    backup::BackupOptions options;
    options.fault_hook = [](std::string_view at) {
      if (at == backup::FAULT_DELETE_RENAMED) ::_exit(0);
    };
    try {
      maintenance::remove_snapshot(data_dir, instance.id, doomed.id, options);
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child reached the point";

  // The renamed leftover `.deleting-<id>` is still on disk.
  EXPECT_TRUE(
      fs::exists(data_dir / "backups" / instance.id.to_string() / (".deleting-" + doomed.id.to_string())));
  const Answer answer = list(m, instance.id);
  EXPECT_EQ(answer.response.status, 200);
  EXPECT_EQ(listed_ids(answer), std::vector<std::string>{kept.id.to_string()});
  // A new backup still succeeds next to the leftover, so the list then holds `kept` and the new
  // snapshot.
  take(m, instance.id);
  EXPECT_EQ(listed_ids(list(m, instance.id)).size(), 2u);
}

}  // namespace
}  // namespace sarovel::api
