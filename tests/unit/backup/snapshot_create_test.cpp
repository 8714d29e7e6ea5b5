// Snapshot creation from an instance directory without a Manager: the order of its durability steps,
// copies side by side against file by file, failed flushes, and a crash at any step.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backup/copy.hpp"
#include "backup/listing.hpp"
#include "backup/snapshot.hpp"
#include "config/storage.hpp"
#include "core/error.hpp"
#include "support/data_dir.hpp"
#include "support/storage_steps.hpp"

namespace sarovel::backup {
namespace {

namespace fs = std::filesystem;

using sarovel::testing::message_of;
using sarovel::testing::read_bytes;
using sarovel::testing::write_bytes;

config::Settings valid_settings(std::string label = "Community") {
  return config::Settings{std::move(label), "eu-west", false, 100, 1024, false};
}


// An instance directory in a bare data directory, for tests of the blocking copy without a Manager.
struct LooseInstance {
  sarovel::testing::TempDir temp;
  fs::path data_dir = temp.path();
  config::Instance instance;
  fs::path instance_dir;

  LooseInstance() {
    instance.id = config::Uuid::random_v4();
    instance.request_id = config::Uuid::random_v4();
    instance.settings = valid_settings();
    instance.release = std::string(64, 'a');
    instance_dir = config::instance_dir(data_dir, instance.id);
    fs::create_directories(data_dir / config::BACKUPS_DIR);
    write_bytes(instance_dir / "server.json", "{}");
    write_bytes(instance_dir / "logs/a.txt", std::string(100'000, 'a'));
    write_bytes(instance_dir / "logs/deep/b.txt", "b");
  }
};

// The order of the durability steps: the copied tree flushed (one flush of its file system, which
// takes every copied file and every directory made with it), then the manifest written and its
// directory flushed, all before the pending directory is renamed into place; the rename flushed in its
// parent before the job goes on.
TEST(SnapshotBackup, EveryCopyAndDirectoryIsFlushedBeforeTheSnapshotIsNamed) {
  const LooseInstance loose;
  sarovel::testing::StorageSteps steps(loose.data_dir / config::BACKUPS_DIR);
  const backup::Snapshot s =
      backup::create_snapshot(loose.data_dir, loose.instance_dir, loose.instance, "manual");
  const std::string inst = loose.instance.id.to_string();
  const std::string pending = inst + "/.pending-" + s.id.to_string();
  EXPECT_EQ(steps.lines(), (std::vector<std::string>{
                               "directory_flush .",
                               "directory_flush " + pending + "/data",
                               "file_flush " + pending + "/*.tmp",
                               "rename " + pending + "/*.tmp -> " + pending + "/manifest.json",
                               "directory_flush " + pending,
                               "rename " + pending + " -> " + inst + "/" + s.id.to_string(),
                               "directory_flush " + inst,
                           }));
}

// Files copied side by side give the snapshot a file-by-file copy gives: entries in the walk's order,
// each digest that of the file's bytes; and a copy that fails on a worker fails the backup with its own
// error even when the walk would have failed later, the pending directory removed.
TEST(SnapshotBackup, CopiesSideBySideGiveTheSameSnapshotAndErrorsAsFileByFile) {
  const LooseInstance loose;
  std::string bytes(300'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 7);
  for (int n = 0; n < 200; ++n) {
    // Empty, small, exactly one chunk, and several chunks.
    const std::size_t size = std::array<std::size_t, 4>{0, 777, backup::COPY_CHUNK_SIZE, 300'000}[n % 4];
    write_bytes(loose.instance_dir / ("d" + std::to_string(n % 7)) / ("f" + std::to_string(n)),
               std::string_view(bytes).substr(n % 13, size - (size > 0 ? n % 13 : 0)));
  }
  std::vector<backup::Entry> file_by_file;
  for (const std::size_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    backup::BackupOptions options;
    options.copy_workers = workers;
    const backup::Snapshot s =
        backup::create_snapshot(loose.data_dir, loose.instance_dir, loose.instance, "manual", options);
    ASSERT_EQ(s.files.size(), 203u);
    std::uint64_t total = 0;
    for (const backup::Entry& entry : s.files) {
      const std::string source = read_bytes(loose.instance_dir / entry.path);
      EXPECT_EQ(entry.bytes, source.size()) << entry.path;
      EXPECT_EQ(entry.sha256, config::sha256_hex(source)) << entry.path;
      total += entry.bytes;
    }
    EXPECT_EQ(s.bytes, total);
    if (file_by_file.empty()) {
      file_by_file = s.files;
    } else {
      EXPECT_EQ(s.files, file_by_file) << "same entries in the same order";
    }
  }

  // Failures: one the walk finds (a name it refuses), one a worker meets (a read error on the first or
  // fifth chunk), and both at once, where the one first in the walk's order must win as file by file.
  const fs::path backups = loose.data_dir / config::BACKUPS_DIR / loose.instance.id.to_string();
  const auto backup_names = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(backups)) names.insert(entry.path().filename().string());
    return names;
  };
  const auto failure = [&](std::size_t workers, int failing_chunk) {
    backup::BackupOptions options;
    options.copy_workers = workers;
    auto chunks = std::make_shared<int>(0);
    if (failing_chunk > 0) {
      options.fault_hook = [chunks, failing_chunk](std::string_view point) {
        if (point == backup::FAULT_BACKUP_CHUNK_COPIED && ++*chunks == failing_chunk) {
          throw Error("Input/output error (os error 5)", 5);
        }
      };
    }
    const std::set<std::string> before = backup_names();
    const std::string message = message_of([&] {
      backup::create_snapshot(loose.data_dir, loose.instance_dir, loose.instance, "manual", options);
    });
    EXPECT_EQ(backup_names(), before) << "pending directory removed";
    return message;
  };
  for (const std::size_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(failure(workers, 5), "Input/output error (os error 5)");
  }
  write_bytes(loose.instance_dir / "zz" / "bad\xFFname", "x");
  const std::string first_in_walk_order = failure(1, 1);
  for (const std::size_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(failure(workers, 0), "Non-UTF8 backup filename");
    EXPECT_EQ(failure(workers, 1), first_in_walk_order);
  }
}

// A flush that fails fails the backup, and nothing half-made stays behind.
TEST(SnapshotBackup, FailedFlushFailsTheBackup) {
  for (const std::string step : {"file_flush", "directory_flush"}) {
    SCOPED_TRACE(step);
    const LooseInstance loose;
    sarovel::testing::StorageSteps steps(loose.data_dir / config::BACKUPS_DIR,
                                         [&](const config::StorageEvent& e) {
                                           if (sarovel::testing::storage_step_name(e.step) == step &&
                                               e.path.string().find("/.pending-") != std::string::npos) {
                                             throw Error("Input/output error (os error 5)", 5);
                                           }
                                         });
    EXPECT_EQ(message_of([&] {
                backup::create_snapshot(loose.data_dir, loose.instance_dir, loose.instance, "manual");
              }),
              "Input/output error (os error 5)");
    EXPECT_TRUE(fs::is_empty(loose.data_dir / config::BACKUPS_DIR / loose.instance.id.to_string()));
  }
}

// The manifest's rename that its directory flush did not make durable: the manifest may vanish after a
// power loss, so the snapshot is not named and nothing half-made stays behind.
TEST(SnapshotBackup, AManifestWhoseRenameIsNotDurableIsNotNamed) {
  const LooseInstance loose;
  bool manifest_renamed = false;
  sarovel::testing::StorageSteps steps(
      loose.data_dir / config::BACKUPS_DIR, [&](const config::StorageEvent& e) {
        if (e.step == config::StorageStep::rename && e.target.filename() == "manifest.json")
          manifest_renamed = true;
        if (e.step == config::StorageStep::directory_flush && std::exchange(manifest_renamed, false)) {
          throw Error("Input/output error (os error 5)", 5);
        }
      });
  EXPECT_EQ(message_of([&] {
              backup::create_snapshot(loose.data_dir, loose.instance_dir, loose.instance, "manual");
            }),
            "Atomic write failed: Input/output error (os error 5)");
  EXPECT_TRUE(fs::is_empty(loose.data_dir / config::BACKUPS_DIR / loose.instance.id.to_string()));
}

// A crash at any step of a backup leaves the instance's snapshots listable: at worst a pending
// directory, which no listing reads and no count includes. The crash is a child process that ends at
// the step; the parent then reads the same data directory.
TEST(SnapshotBackup, CrashAtAnyStepLeavesTheSnapshotsListable) {
  for (const std::string_view point : {backup::FAULT_BACKUP_CHUNK_COPIED, backup::FAULT_BACKUP_AFTER_COPY,
                                       backup::FAULT_BACKUP_MANIFEST_WRITTEN, backup::FAULT_BACKUP_RENAMED}) {
    SCOPED_TRACE(point);
    const LooseInstance loose;
    const fs::path& data_dir = loose.data_dir;
    const config::Instance& instance = loose.instance;
    const fs::path& instance_dir = loose.instance_dir;
    const backup::Snapshot earlier = backup::create_snapshot(data_dir, instance_dir, instance, "manual");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      backup::BackupOptions options;
      options.fault_hook = [point](std::string_view at) {
        if (at == point) ::_exit(0);
      };
      try {
        backup::create_snapshot(data_dir, instance_dir, instance, "manual", options);
      } catch (...) {
      }
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child reached the point";
    const auto listed = backup::list_snapshots(data_dir, instance.id);
    EXPECT_EQ(listed.size(), point == backup::FAULT_BACKUP_RENAMED ? 2u : 1u);
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& s) { return s.id == earlier.id; }));
    // And the next backup works beside whatever the crash left.
    backup::create_snapshot(data_dir, instance_dir, instance, "manual");
  }
}

}  // namespace
}  // namespace sarovel::backup
