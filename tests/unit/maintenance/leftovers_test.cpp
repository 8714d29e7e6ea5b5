// What interrupted work leaves in the data directory, and how the opening deals with it: removed by
// exact name, or named and kept when it cannot be removed, never a reason not to open.

#include "maintenance/leftovers.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "backup/copy.hpp"
#include "backup/listing.hpp"
#include "backup/snapshot.hpp"
#include "core/error.hpp"
#include "maintenance/backup_job.hpp"
#include "maintenance/data_switch.hpp"
#include "maintenance/snapshots.hpp"
#include "manager/start.hpp"
#include "support/immutable.hpp"
#include "support/special_files.hpp"
#include "switch_fixture.hpp"

namespace sarovel::maintenance {
namespace {

using namespace testing;
using sarovel::testing::ImmutableFile;
using sarovel::testing::make_socket;
using sarovel::testing::message_of;

std::string new_id() { return config::Uuid::random_v4().to_string(); }

// A run of the manager whose opening output is kept.
struct Opened {
  std::unique_ptr<ManagerRun> run;
  std::string stderr_text;
};

Opened open_capturing(const fs::path& data_dir) {
  ::testing::internal::CaptureStderr();
  Opened opened;
  try {
    opened.run = std::make_unique<ManagerRun>(data_dir);
  } catch (...) {
    opened.stderr_text = ::testing::internal::GetCapturedStderr();
    throw;
  }
  opened.stderr_text = ::testing::internal::GetCapturedStderr();
  return opened;
}

std::vector<std::string> names_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& name : config::list_directory(dir)) {
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> manifest_paths(const backup::Snapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& entry : snapshot.files) out.push_back(entry.path);
  return out;
}

// Runs `body` in a child process that is expected to end itself (a crash) before `body` returns.
void crash_in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      body();
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child reached the crash point";
}

// Ends the process at the rename of an atomic write's temporary file: the file stays beside its target.
config::StorageObserver crash_before_atomic_rename() {
  return [](const config::StorageEvent& e) {
    if (e.step == config::StorageStep::rename && e.path.filename().string().starts_with(".write-"))
      ::_exit(0);
  };
}

// A running server leaves a control socket, a FIFO and links in its tmp/: an update and a restore both
// complete, remove the old data whole without following the links, and the next opening is clean.
TEST(Leftovers, SwitchOfARunningInstanceWithSpecialFilesInTmpCompletesAndReopens) {
  for (const bool update : {true, false}) {
    SwitchSetup setup;
    const fs::path outside = setup.dir().scratch() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "precious") << "keep";
    {
      ManagerRun run(setup.path());
      std::optional<config::Uuid> restore;
      if (!update) restore = run.run(run_backup_job(run.manager(), setup.id(), "manual", true)).id;
      run.run(manager::start_instance(run.manager(), setup.id()));
      const fs::path tmp = setup.live_dir() / "tmp";
      make_socket(tmp / "s");
      ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
      fs::create_directory_symlink(outside, tmp / "dirlink");
      fs::create_symlink(outside / "precious", tmp / "filelink");

      ::testing::internal::CaptureStderr();
      const std::string error = message_of([&] {
        run.run(run_data_switch(run.manager(), setup.id(),
                                update ? std::optional(setup.second_release()) : std::nullopt, restore));
      });
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(error, "") << (update ? "update" : "restore");
      EXPECT_EQ(err, "") << (update ? "update" : "restore");
      EXPECT_TRUE(run.running(setup.id()));
      EXPECT_EQ(side_directories(setup.path()), std::vector<std::string>{});
    }
    EXPECT_EQ(file_text(outside / "precious"), "keep");
    Opened again = open_capturing(setup.path());
    EXPECT_EQ(again.stderr_text, "");
  }
}

// A leftover that cannot be removed is named on standard error and kept, and the opening goes on and
// removes everything else. The first leftover the cleaning meets (a temporary file in the data
// directory) cannot be removed, and a removable one of every kind cleaned after it must be gone; an
// immutable file in the old data of a committed switch keeps that directory too. Once removable, the
// next opening removes them.
TEST(Leftovers, ALeftoverThatCannotBeRemovedIsNamedAndKept) {
  SwitchSetup setup;
  const fs::path instances = setup.path() / config::INSTANCES_DIR;
  const fs::path backups = setup.path() / config::BACKUPS_DIR / setup.id().to_string();
  const std::string temp = ".write-" + new_id() + ".tmp";
  const std::string previous = ".previous-" + new_id();
  std::ofstream(setup.path() / temp) << "x";
  fs::create_directories(instances / previous / "tmp");
  std::ofstream(instances / previous / "tmp" / "locked") << "x";
  std::ofstream(instances / previous / "server.json") << "{}";
  std::optional<ImmutableFile> locked_temp(std::in_place, setup.path() / temp);
  std::optional<ImmutableFile> locked(std::in_place, instances / previous / "tmp" / "locked");
  if (!locked_temp->set() || !locked->set()) {
    GTEST_SKIP() << "this file system or user cannot set the immutable attribute";
  }

  const std::vector<fs::path> removable = {
      instances / (".previous-" + new_id()),
      instances / (".restore-" + new_id()),
      setup.live_dir() / (".write-" + new_id() + ".tmp"),
      backups / (".pending-" + new_id()),
      backups / (".deleting-" + new_id()),
  };
  for (const fs::path& path : removable) {
    if (path.extension() == ".tmp") {
      std::ofstream(path) << "x";
    } else {
      fs::create_directories(path / "data");
      std::ofstream(path / "data" / "file") << "x";
    }
  }

  {
    Opened opened = open_capturing(setup.path());
    const std::string shown = "instances/" + previous;
    EXPECT_EQ(opened.stderr_text, std::string(LEFTOVER_KEPT_LINE) + temp +
                                      ": Operation not permitted (os error 1)\n" +
                                      std::string(LEFTOVER_KEPT_LINE) + shown +
                                      ": Operation not permitted (os error 1): " + shown + "/tmp/locked\n");
    EXPECT_TRUE(fs::exists(setup.path() / temp));
    EXPECT_EQ(side_directories(setup.path()), std::vector<std::string>{previous});
    for (const fs::path& path : removable) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    // The manager works: a backup of the instance goes through.
    opened.run->run(run_backup_job(opened.run->manager(), setup.id(), "manual", true));
  }
  locked_temp.reset();
  locked.reset();
  Opened clean = open_capturing(setup.path());
  EXPECT_EQ(clean.stderr_text, "");
  EXPECT_FALSE(fs::exists(setup.path() / temp));
  EXPECT_EQ(side_directories(setup.path()), std::vector<std::string>{});
}

// A link named like an instance or a backup directory is never walked into: what it points to keeps
// every file and directory named like a leftover, and the link itself stays.
TEST(Leftovers, ALinkNamedLikeAnInstanceOrBackupDirectoryIsNotFollowed) {
  SwitchSetup setup;
  const fs::path outside = setup.dir().scratch() / "outside";
  fs::create_directories(outside / (".pending-" + new_id()) / "data");
  fs::create_directories(outside / (".deleting-" + new_id()));
  std::ofstream(outside / (".write-" + new_id() + ".tmp")) << "x";
  const auto before = tree_of(outside);
  const std::vector<fs::path> links = {
      setup.path() / config::INSTANCES_DIR / new_id(),
      setup.path() / config::BACKUPS_DIR / new_id(),
  };
  for (const fs::path& link : links) fs::create_directory_symlink(outside, link);

  Opened opened = open_capturing(setup.path());
  EXPECT_EQ(opened.stderr_text, "");
  EXPECT_EQ(tree_of(outside), before);
  for (const fs::path& link : links) EXPECT_TRUE(fs::is_symlink(link)) << link;
}

// Each kind of leftover a crash can leave, made by a crash at its point: the next opening removes it,
// and the next backup neither fails on it nor copies it.
TEST(Leftovers, EachKindACrashLeavesIsRemovedAtOpening) {
  struct Case {
    const char* name;
    std::function<void(SwitchSetup&, const std::vector<config::Uuid>& snapshots)> crash;
    std::function<fs::path(SwitchSetup&)> where;  // the directory the leftover is in
    std::string_view prefix;
  };
  const auto backups_of = [](SwitchSetup& s) { return s.path() / config::BACKUPS_DIR / s.id().to_string(); };
  const std::vector<Case> cases = {
      {"snapshot copy",
       [](SwitchSetup& s, const std::vector<config::Uuid>&) {
         crash_in_child([&] {
           backup::BackupOptions options;
           options.copy_workers = 1;
           options.fault_hook = [](std::string_view at) {
             if (at == backup::FAULT_BACKUP_AFTER_COPY) ::_exit(0);
           };
           backup::create_snapshot(s.path(), s.live_dir(), s.instance(), "manual", options);
         });
       },
       backups_of, backup::PENDING_DIR_PREFIX},
      {"snapshot deletion",
       [](SwitchSetup& s, const std::vector<config::Uuid>& snapshots) {
         crash_in_child([&] {
           backup::BackupOptions options;
           options.fault_hook = [](std::string_view at) {
             if (at == backup::FAULT_DELETE_RENAMED) ::_exit(0);
           };
           remove_snapshot(s.path(), s.id(), snapshots.at(0), options);
         });
       },
       backups_of, DELETING_DIR_PREFIX},
      {"registry write",
       [](SwitchSetup& s, const std::vector<config::Uuid>&) {
         crash_in_child([&] {
           const config::Disk disk = config::deserialize_disk(
               config::read_limited_file(s.path() / config::STATE_FILE, config::STATE_FILE_LIMIT));
           config::StorageObserverScope scope(crash_before_atomic_rename());
           config::save_state(s.path(), disk);
         });
       },
       [](SwitchSetup& s) { return s.path(); }, config::ATOMIC_TEMP_PREFIX},
      {"instance file write",
       [](SwitchSetup& s, const std::vector<config::Uuid>&) {
         crash_in_child([&] {
           const fs::path server_json = s.live_dir() / "server.json";
           const std::string text = config::read_limited_file(server_json, config::SERVER_JSON_LIMIT);
           config::StorageObserverScope scope(crash_before_atomic_rename());
           config::write_atomic(server_json, text);
         });
       },
       [](SwitchSetup& s) { return s.live_dir(); }, config::ATOMIC_TEMP_PREFIX},
  };
  for (const Case& c : cases) {
    SwitchSetup setup;
    std::vector<config::Uuid> snapshots;
    {
      ManagerRun run(setup.path());
      snapshots.push_back(run.run(run_backup_job(run.manager(), setup.id(), "manual", true)).id);
    }
    c.crash(setup, snapshots);
    ASSERT_EQ(names_starting(c.where(setup), c.prefix).size(), 1u) << c.name << ": the crash left it";

    Opened opened = open_capturing(setup.path());
    EXPECT_EQ(opened.stderr_text, "") << c.name;
    EXPECT_EQ(names_starting(c.where(setup), c.prefix), std::vector<std::string>{}) << c.name;
    const backup::Snapshot later =
        opened.run->run(run_backup_job(opened.run->manager(), setup.id(), "manual", true));
    for (const std::string& path : manifest_paths(later)) {
      EXPECT_EQ(path.find(".write-"), std::string::npos) << c.name << ": " << path;
    }
    EXPECT_EQ(names_starting(backups_of(setup), "."), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(backup::list_snapshots(setup.path(), setup.id()).empty()) << c.name;
  }
}

// Only the exact names the manager makes are removed: anything else that merely looks alike stays,
// and so does a temporary-file name that is not a regular file.
TEST(Leftovers, OnlyExactNamesAreRemoved) {
  SwitchSetup setup;
  const fs::path instances = setup.path() / config::INSTANCES_DIR;
  const fs::path backups = setup.path() / config::BACKUPS_DIR / setup.id().to_string();
  const std::string id = new_id();
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<fs::path> kept = {
      instances / ".previous-notauuid",
      instances / (".restore-" + upper),
      instances / (".previous-" + id + "x"),
      backups / (".pending-" + upper),
      backups / ".deleting-",
      setup.live_dir() / (".write-" + id + ".tmp.keep"),
      setup.live_dir() / ("write-" + id + ".tmp"),
      setup.live_dir() / (".write-" + new_id() + ".tmp"),           // a directory, not the writer's file
      setup.live_dir() / "data" / (".write-" + new_id() + ".tmp"),  // deeper than the writer writes
  };
  fs::create_directories(backups);
  for (const fs::path& path : kept) {
    if (path.filename().string().starts_with(".write-") && path.extension() == ".tmp" &&
        path.parent_path() == setup.live_dir()) {
      fs::create_directories(path);
    } else if (path.filename().string().find("write-") != std::string::npos) {
      std::ofstream(path) << "x";
    } else {
      fs::create_directories(path);
    }
  }
  const fs::path linked_temp = setup.live_dir() / (".write-" + new_id() + ".tmp");
  fs::create_symlink(setup.dir().scratch(), linked_temp);

  Opened opened = open_capturing(setup.path());
  EXPECT_EQ(opened.stderr_text, "");
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_TRUE(fs::exists(fs::symlink_status(linked_temp))) << "a link is not the writer's file";
}

// A snapshot with a link inside is deleted whole; the link is removed without being followed.
TEST(Leftovers, DeletingASnapshotWithALinkInsideRemovesItAndNothingOutside) {
  SwitchSetup setup;
  ManagerRun run(setup.path());
  const backup::Snapshot kept = run.run(run_backup_job(run.manager(), setup.id(), "manual", true));
  const backup::Snapshot doomed = run.run(run_backup_job(run.manager(), setup.id(), "manual", true));
  const fs::path outside = setup.dir().scratch() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "precious") << "keep";
  const fs::path data = backup::snapshot_dir(setup.path(), setup.id(), doomed.id) / "data";
  fs::create_directory_symlink(outside, data / "data" / "link");
  make_socket(data / "s");

  EXPECT_EQ(message_of([&] { run.run(delete_snapshot(run.manager(), setup.id(), doomed.id)); }), "");
  EXPECT_EQ(file_text(outside / "precious"), "keep");
  std::vector<config::Uuid> listed;
  for (const auto& s : backup::list_snapshots(setup.path(), setup.id())) listed.push_back(s.id);
  EXPECT_EQ(listed, std::vector<config::Uuid>{kept.id});
  EXPECT_EQ(names_starting(setup.path() / config::BACKUPS_DIR / setup.id().to_string(), "."),
            std::vector<std::string>{});
}

// A deletion that fails part way (a file that cannot be removed) fails with the file's error and leaves
// the snapshot set aside, out of every listing; the next opening names it, and removes it once it can.
TEST(Leftovers, ASnapshotDeletionThatFailsPartWayIsFinishedByALaterOpening) {
  SwitchSetup setup;
  const fs::path backups = setup.path() / config::BACKUPS_DIR / setup.id().to_string();
  backup::Snapshot doomed;
  const std::string aside = std::string(DELETING_DIR_PREFIX);
  fs::path locked_original;
  fs::path locked_aside;
  // The attribute travels with the file when the snapshot is set aside; it is cleared wherever it is.
  struct ClearAtEnd {
    std::vector<fs::path>* paths;
    ~ClearAtEnd() {
      for (const fs::path& p : *paths) sarovel::testing::clear_immutable(p);
    }
  };
  std::vector<fs::path> to_clear;
  const ClearAtEnd clear_at_end{&to_clear};
  {
    ManagerRun run(setup.path());
    doomed = run.run(run_backup_job(run.manager(), setup.id(), "manual", true));
    locked_original =
        backup::snapshot_dir(setup.path(), setup.id(), doomed.id) / "data" / "data" / "world.db";
    locked_aside = backups / (aside + doomed.id.to_string()) / "data" / "data" / "world.db";
    to_clear = {locked_original, locked_aside};
    if (!sarovel::testing::make_immutable(locked_original)) {
      GTEST_SKIP() << "this file system or user cannot set the immutable attribute";
    }
    std::string err;
    try {
      run.run(delete_snapshot(run.manager(), setup.id(), doomed.id));
    } catch (...) {
      err = outermost_message(std::current_exception());
    }
    const std::string shown = "backups/" + setup.id().to_string() + "/" + aside + doomed.id.to_string();
    EXPECT_EQ(err, "Operation not permitted (os error 1): " + shown + "/data/data/world.db");
    EXPECT_TRUE(backup::list_snapshots(setup.path(), setup.id()).empty());
  }
  {
    Opened opened = open_capturing(setup.path());
    EXPECT_NE(opened.stderr_text.find(std::string(LEFTOVER_KEPT_LINE) + "backups/" + setup.id().to_string() +
                                      "/" + aside + doomed.id.to_string() + ": "),
              std::string::npos)
        << opened.stderr_text;
  }
  sarovel::testing::clear_immutable(locked_aside);
  Opened clean = open_capturing(setup.path());
  EXPECT_EQ(clean.stderr_text, "");
  EXPECT_EQ(names_starting(backups, "."), std::vector<std::string>{});
}

}  // namespace
}  // namespace sarovel::maintenance
