// The backup job and snapshot creation against a real Manager and the stand-in server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backup/copy.hpp"
#include "backup/listing.hpp"
#include "config/storage.hpp"
#include "core/error.hpp"
#include "maintenance/backup_job.hpp"
#include "manager/start.hpp"
#include "support/start_fixture.hpp"

namespace sarovel::maintenance {
namespace {

namespace fs = std::filesystem;

using manager::testing::AuditLine;
using manager::testing::RunningManager;
using sarovel::testing::message_of;
using sarovel::testing::read_bytes;
using sarovel::testing::write_bytes;


// The directory holding all snapshots of one instance, finished or not.
fs::path backups_of(RunningManager& m, const config::Uuid& id) {
  return m->data_dir / config::BACKUPS_DIR / id.to_string();
}

// Names in the instance's backups directory.
std::set<std::string> backup_names(RunningManager& m, const config::Uuid& id) {
  std::set<std::string> names;
  // An absent directory yields an empty set, so failures that never created it compare equal to
  // "nothing left".
  if (!fs::exists(backups_of(m, id))) return names;
  // Hidden leftovers such as .pending- directories appear here too, so an empty set proves nothing
  // was left behind.
  for (const auto& entry : fs::directory_iterator(backups_of(m, id))) names.insert(entry.path().filename());
  return names;
}

// Runs a backup as the job runner does (reason "manual", restart set) unless told otherwise.
backup::Snapshot backup_now(RunningManager& m, const config::Uuid& id, backup::BackupOptions options = {},
                            bool restart = true, std::string reason = "manual") {
  // m.run drives the job until it finishes; any error it throws reaches the caller.
  return m.run(run_backup_job(m.manager(), id, std::move(reason), restart, std::move(options)));
}

std::string backup_failure(RunningManager& m, const config::Uuid& id, backup::BackupOptions options = {}) {
  // "" means the backup succeeded.
  return message_of([&] { backup_now(m, id, std::move(options)); });
}

// Creation from a fixture tree: the skipped top-level names, a deeper "tmp" that is copied, an empty
// directory, digests of the copies and the byte total.
TEST(SnapshotBackup, CopiesTheInstanceDirectoryWithItsManifest) {
  RunningManager m;
  const config::Instance instance = m.create(manager::testing::plain_settings());
  const fs::path dir = m.instance_dir(instance.id);
  // Removed so that server.json and the files written below are the only regular files outside the
  // skipped names.
  fs::remove(dir / manager::SETUP_CODE_FILE);
  write_bytes(dir / "tmp/x", "scratch");
  // tmp and relay-runtime at the top level are skipped, so neither may appear in the snapshot.
  write_bytes(dir / "relay-runtime/y", "relay");
  write_bytes(dir / "logs/a.txt", "log line\n");
  // A tmp below the top level is copied like any other directory.
  write_bytes(dir / "logs/tmp/b", std::string(200'000, 'b'));
  // An empty directory has no manifest entry but must still exist in the copy.
  fs::create_directory(dir / "e");
  const std::string server_json = read_bytes(dir / "server.json");

  const backup::Snapshot snapshot = backup_now(m, instance.id);

  std::vector<std::string> paths;
  for (const auto& entry : snapshot.files) paths.push_back(entry.path);
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  // Sorted, because only the set of paths is fixed here; the next lines check the order
  // separately.
  EXPECT_EQ(sorted, (std::vector<std::string>{"logs/a.txt", "logs/tmp/b", "server.json"}));
  // Depth-first: the two entries of logs/ sit next to each other.
  const auto logs = std::find(paths.begin(), paths.end(), "logs/a.txt") - paths.begin();
  const auto deeper = std::find(paths.begin(), paths.end(), "logs/tmp/b") - paths.begin();
  EXPECT_EQ(std::abs(logs - deeper), 1);

  const fs::path snapshot_dir = backup::snapshot_dir(m->data_dir, instance.id, snapshot.id);
  std::uint64_t sum = 0;
  for (const auto& entry : snapshot.files) {
    SCOPED_TRACE(entry.path);
    const std::string copy = read_bytes(snapshot_dir / "data" / entry.path);
    EXPECT_EQ(entry.sha256, config::sha256_hex(copy));
    EXPECT_EQ(entry.bytes, copy.size());
    EXPECT_EQ(copy, read_bytes(dir / entry.path));
    struct stat st {};
    ASSERT_EQ(::stat((snapshot_dir / "data" / entry.path).c_str(), &st), 0);
    // Every copied file is 0600; the directories checked below are 0700.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    sum += entry.bytes;
  }
  EXPECT_EQ(read_bytes(snapshot_dir / "data/server.json"), server_json);
  // The total is the sum of entry sizes: 9 bytes for the log line, 200000 for logs/tmp/b and the
  // size of server.json.
  EXPECT_EQ(snapshot.bytes, sum);
  EXPECT_TRUE(fs::is_directory(snapshot_dir / "data/e"));
  EXPECT_FALSE(fs::exists(snapshot_dir / "data/tmp"));
  EXPECT_FALSE(fs::exists(snapshot_dir / "data/relay-runtime"));
  for (const fs::path& made : {snapshot_dir, snapshot_dir / "data", snapshot_dir / "data/logs"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }

  EXPECT_EQ(snapshot.reason, "manual");
  EXPECT_EQ(snapshot.instance, instance);
  EXPECT_EQ(snapshot.schema, 1u);
  EXPECT_EQ(backup::read_snapshot(m->data_dir, instance.id, snapshot.id), snapshot);
  // Only the finished snapshot's id remains in the backups directory.
  EXPECT_EQ(backup_names(m, instance.id), (std::set<std::string>{snapshot.id.to_string()}))
      << "no pending left";
  EXPECT_EQ(m.audit(instance.id), (std::vector<AuditLine>{{"backup", "requested"}, {"backup", "ok"}}));
  EXPECT_EQ(m.status(instance.id), "stopped") << "a stopped instance stays stopped, restart flag or not";
}

TEST(SnapshotBackup, RunningInstanceIsStoppedForTheCopyAndStartedAgain) {
  RunningManager m;
  const config::Instance instance = m.create(manager::testing::plain_settings());
  m.run(manager::start_instance(m.manager(), instance.id));
  const pid_t before = *m.pid(instance.id);

  backup::BackupOptions options;
  bool stopped_during_copy = false;
  options.fault_hook = [&](std::string_view point) {
    // At this point the old process must already be gone, which shows the copy ran with the server
    // stopped.
    if (point == backup::FAULT_BACKUP_AFTER_COPY)
      stopped_during_copy = !sarovel::testing::process_alive(before);
  };
  backup_now(m, instance.id, options);
  EXPECT_TRUE(stopped_during_copy);
  EXPECT_EQ(m.status(instance.id), "running");
  // A new pid shows the instance was started again rather than left running.
  EXPECT_NE(*m.pid(instance.id), before);

  // The data switch's safety snapshot: restart clear, so the instance stays stopped for the caller.
  const backup::Snapshot safety = backup_now(m, instance.id, {}, false, "before-update");
  EXPECT_EQ(safety.reason, "before-update");
  EXPECT_EQ(m.status(instance.id), "stopped");
}

// Every failure: its exact message, the pending directory gone, nothing new listed, and the running
// stand-in started again.
TEST(SnapshotBackup, FailuresRemoveThePendingDirectoryAndRestartTheInstance) {
  struct Case {
    const char* name;
    std::function<void(RunningManager&, const config::Instance&, backup::BackupOptions&)> prepare;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"trailing dot several levels down",
       [](RunningManager& m, const config::Instance& i, backup::BackupOptions&) {
         // A name ending in a dot is refused even four levels down.
         write_bytes(m.instance_dir(i.id) / "a/b/c/d/notes.", "x");
       },
       "Invalid backup path"},
      {"symbolic link",
       [](RunningManager& m, const config::Instance& i, backup::BackupOptions&) {
         fs::create_directories(m.instance_dir(i.id) / "logs");
         fs::create_symlink("../server.json", m.instance_dir(i.id) / "logs/link");
       },
       "Symbolic links are not allowed in manager storage"},
      {"FIFO fails at once",
       [](RunningManager& m, const config::Instance& i, backup::BackupOptions&) {
         fs::create_directories(m.instance_dir(i.id) / "logs");
         // A FIFO in the tree is refused with the special-file message.
         ASSERT_EQ(::mkfifo((m.instance_dir(i.id) / "logs/pipe").c_str(), 0600), 0);
       },
       "Reparse points are not allowed in manager storage"},
      {"socket",
       [](RunningManager& m, const config::Instance& i, backup::BackupOptions&) {
         // A socket node gets the same message as the FIFO.
         ASSERT_EQ(::mknod((m.instance_dir(i.id) / "sock").c_str(), S_IFSOCK | 0600, 0), 0);
       },
       "Reparse points are not allowed in manager storage"},
      {"name with byte 0xFF",
       [](RunningManager& m, const config::Instance& i, backup::BackupOptions&) {
         // 0xFF cannot appear in UTF-8, so this name cannot be a valid UTF-8 name.
         write_bytes(m.instance_dir(i.id) / "logs" / "bad\xFFname", "x");
       },
       "Non-UTF8 backup filename"},
      {"depth 33",
       [](RunningManager& m, const config::Instance& i, backup::BackupOptions&) {
         fs::path deep = m.instance_dir(i.id);
         // 33 nested directories, one more than ThirtyTwoLevelsAreCopied accepts.
         for (int level = 0; level < 33; ++level) deep /= "d";
         fs::create_directories(deep);
       },
       "Backup directory depth exceeds limit"},
      {"only Server.json",
       [](RunningManager& m, const config::Instance& i, backup::BackupOptions& options) {
         // Put back once copied: the restart needs the server's configuration.
         const fs::path dir = m.instance_dir(i.id);
         // Only the capitalised name is present during the copy, so the snapshot has no exact
         // "server.json".
         fs::rename(dir / "server.json", dir / "Server.json");
         options.fault_hook = [dir](std::string_view point) {
           if (point == backup::FAULT_BACKUP_AFTER_COPY) fs::rename(dir / "Server.json", dir / "server.json");
         };
       },
       "Snapshot lacks community configuration"},
      {"case twins",
       [](RunningManager& m, const config::Instance& i, backup::BackupOptions&) {
         // Two names that differ only in letter case count as a duplicate.
         write_bytes(m.instance_dir(i.id) / "maps/Map.bin", "upper");
         write_bytes(m.instance_dir(i.id) / "maps/map.bin", "lower");
       },
       "Invalid or duplicate backup entry"},
      {"file larger than the remaining budget",
       [](RunningManager& m, const config::Instance& i, backup::BackupOptions& options) {
         write_bytes(m.instance_dir(i.id) / "big.bin", std::string(300'000, 'x'));
         // A 300000-byte file against a 200000-byte limit fails before the copy completes.
         options.limits.size_limit = 200'000;
       },
       "Backup size limit or unsupported file"},
      {"file that grows between chunks",
       [](RunningManager& m, const config::Instance& i, backup::BackupOptions& options) {
         const fs::path big = m.instance_dir(i.id) / "big.bin";
         write_bytes(big, std::string(300'000, 'x'));
         // The file fits the 310000-byte limit when the backup starts.
         options.limits.size_limit = 310'000;
         const fs::path backups = m->data_dir / "backups" / i.id.to_string();
         // Shared so that every copy of the hook sees one flag and appends only once.
         auto grown = std::make_shared<bool>(false);
         options.fault_hook = [big, backups, grown](std::string_view point) {
           if (point != backup::FAULT_BACKUP_CHUNK_COPIED || *grown) return;
           // Only once the big file's copy has begun.
           for (const auto& entry : fs::directory_iterator(backups)) {
             // Waits until big.bin's copy appears in a backup directory. Appending 100000 bytes
             // then makes 400000 bytes, past the limit, while the copy is under way.
             if (fs::exists(entry.path() / "data/big.bin")) {
               std::ofstream(big, std::ios::app) << std::string(100'000, 'y');
               *grown = true;
             }
           }
         };
       },
       "Backup exceeds 100 GiB"},
      {"one file past the count limit",
       [](RunningManager& m, const config::Instance& i, backup::BackupOptions& options) {
         for (int n = 0; n < 5; ++n) write_bytes(m.instance_dir(i.id) / "many" / std::to_string(n), "x");
         std::size_t files = 0;
         for (const auto& entry : fs::recursive_directory_iterator(m.instance_dir(i.id))) {
           const auto rel = fs::relative(entry.path(), m.instance_dir(i.id)).string();
           // Counts the regular files the backup would copy, leaving out the skipped top-level tmp
           // and relay-runtime.
           if (entry.is_regular_file() && !rel.starts_with("tmp/") && !rel.starts_with("relay-runtime/"))
             ++files;
         }
         // One below the count, so exactly one file goes over.
         options.limits.file_limit = files - 1;
       },
       "Backup file count exceeds limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningManager m;
    const config::Instance instance = m.create(manager::testing::plain_settings());
    m.run(manager::start_instance(m.manager(), instance.id));
    const pid_t before = *m.pid(instance.id);
    backup::BackupOptions options;
    c.prepare(m, instance, options);
    // Each case runs against a started instance, so every failure must also restart it.
    EXPECT_EQ(backup_failure(m, instance.id, options), c.expected);
    EXPECT_EQ(backup_names(m, instance.id), std::set<std::string>{}) << "pending directory removed";
    EXPECT_TRUE(backup::list_snapshots(m->data_dir, instance.id).empty());
    EXPECT_EQ(m.status(instance.id), "running");
    EXPECT_NE(*m.pid(instance.id), before);
    // No backup/ok line: a failed backup records only its request, between the two starts.
    EXPECT_EQ(m.audit(instance.id), (std::vector<AuditLine>{{"start", "requested"},
                                                            {"start", "ready"},
                                                            {"backup", "requested"},
                                                            {"start", "requested"},
                                                            {"start", "ready"}}));
  }
}

TEST(SnapshotBackup, ThirtyTwoLevelsAreCopied) {
  RunningManager m;
  const config::Instance instance = m.create(manager::testing::plain_settings());
  fs::path deep = m.instance_dir(instance.id);
  std::string rel;
  for (int level = 0; level < 32; ++level) {
    deep /= "d";
    rel += "d/";
  }
  // 32 directory levels plus the file, which must appear in the manifest under the full relative
  // path.
  write_bytes(deep / "leaf", "x");
  const backup::Snapshot snapshot = backup_now(m, instance.id);
  EXPECT_TRUE(std::any_of(snapshot.files.begin(), snapshot.files.end(),
                          [&](const backup::Entry& e) { return e.path == rel + "leaf"; }));
}

// Copies `source` as a finished snapshot of the same instance under a new id.
void clone_snapshot(const fs::path& backups, const backup::Snapshot& source, int day) {
  // The clone gets a new id and created_at; the copied files stay the same and the manifest is
  // rewritten under the new directory.
  backup::Snapshot copy = source;
  copy.id = config::Uuid::random_v4();
  // The day is zero-padded to two digits; 5 gives "05".
  copy.created_at = "2025-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T00:00:00Z";
  const fs::path dir = backups / copy.id.to_string();
  fs::copy(backups / source.id.to_string(), dir, fs::copy_options::recursive);
  config::write_atomic(dir / backup::MANIFEST_FILE, backup::serialize_snapshot(copy));
}

TEST(SnapshotBackup, SnapshotLimitCountsFinishedSnapshotsOnly) {
  RunningManager m;
  const config::Instance instance = m.create(manager::testing::plain_settings());
  const backup::Snapshot first = backup_now(m, instance.id);
  const fs::path backups = backups_of(m, instance.id);
  // 98 clones plus the first make 99; n % 28 + 1 keeps the day between 1 and 28.
  for (int n = 1; n < 99; ++n) clone_snapshot(backups, first, n % 28 + 1);
  // A leftover of a crashed backup and one of a crashed deletion: neither counts.
  fs::create_directories(backups / (".pending-" + config::Uuid::random_v4().to_string()) / "data");
  fs::create_directories(backups / (".deleting-" + config::Uuid::random_v4().to_string()));
  ASSERT_EQ(backup::list_snapshots(m->data_dir, instance.id).size(), 99u);
  // The backup that brings the count to 100 is still allowed.
  backup_now(m, instance.id);  // the 100th

  // Started so that the refused backup also has to restart it.
  m.run(manager::start_instance(m.manager(), instance.id));
  EXPECT_EQ(backup_failure(m, instance.id),
            "Keep at most 100 snapshots per instance; remove an older snapshot first");
  EXPECT_EQ(backup::list_snapshots(m->data_dir, instance.id).size(), 100u);
  EXPECT_EQ(m.status(instance.id), "running") << "stopped and started again";
  // With restart false, the refused backup leaves the instance stopped.
  EXPECT_EQ(message_of([&] { backup_now(m, instance.id, {}, false); }),
            "Keep at most 100 snapshots per instance; remove an older snapshot first");
  EXPECT_EQ(m.status(instance.id), "stopped") << "restart clear: left stopped";
}

// A restart that fails: its own message, the start's error below it and, when the snapshot failed as
// well, the snapshot's error as the second cause.
TEST(SnapshotBackup, FailedRestartKeepsBothCausesInTheChain) {
  for (const bool snapshot_fails : {false, true}) {
    SCOPED_TRACE(snapshot_fails ? "snapshot failed too" : "snapshot made");
    RunningManager m;
    const config::Instance instance = m.create(manager::testing::plain_settings());
    m.run(manager::start_instance(m.manager(), instance.id));
    std::optional<manager::Socket> holder;
    backup::BackupOptions options;
    options.fault_hook = [&](std::string_view point) {
      if (point != backup::FAULT_BACKUP_AFTER_COPY) return;
      // The server is stopped now; taking its relay port makes the restart fail.
      holder.emplace(manager::bind_tcp_listener(manager::loopback_v4(), instance.ports.turn));
      // Makes the snapshot fail as well, so both causes must appear in the chain.
      if (snapshot_fails) throw Error("disk went away");
    };
    std::vector<std::string> chain;
    try {
      backup_now(m, instance.id, options);
    } catch (const std::exception& e) {
      // The chain lists messages from the outermost error to its causes.
      chain = error_chain(e);
    }
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain.front(), "Backup finished, but the instance could not restart");
    EXPECT_EQ(chain[1], "A reserved port is occupied; no process was launched");
    // The snapshot's error is the last cause only when the snapshot failed.
    EXPECT_EQ(chain.back() == "disk went away", snapshot_fails);
    EXPECT_EQ(backup::list_snapshots(m->data_dir, instance.id).size(), snapshot_fails ? 0u : 1u)
        << "a snapshot that was made stays";
    // The failed restart leaves "start requested" as the last audit line.
    EXPECT_EQ(m.audit(instance.id).back(), (AuditLine{"start", "requested"})) << "no backup/ok";
  }
}

TEST(SnapshotBackup, UnknownInstanceChangesNothing) {
  RunningManager m;
  const config::Uuid unknown = config::Uuid::random_v4();
  EXPECT_EQ(backup_failure(m, unknown), "Instance not found");
  // The failed backup must not create a backups directory for an unknown id.
  EXPECT_FALSE(fs::exists(backups_of(m, unknown)));
}

}  // namespace
}  // namespace sarovel::maintenance
