// Snapshot summaries, and listings that must fail rather than come out short.

#include "maintenance/snapshots.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backup/listing.hpp"
#include "maintenance/backup_job.hpp"
#include "support/start_fixture.hpp"

namespace sarovel::maintenance {
namespace {

namespace fs = std::filesystem;

using manager::testing::RunningManager;

config::Settings valid_settings() {
  return config::Settings{"Community", "eu-west", false, 100, 1024, false};
}

backup::Snapshot take(RunningManager& m, const config::Uuid& id) {
  return m.run(run_backup_job(m.manager(), id, "manual", true));
}

// Only a backups directory that is truly absent lists as empty. One that cannot be looked at must fail
// the listing, or it would hide the snapshots it holds and let a backup pass the snapshot limit. Root
// can look everywhere, so the child that looks gives its privileges up first.
TEST(Snapshots, ADirectoryThatCannotBeLookedAtIsNotAnEmptyList) {
  RunningManager m;
  const config::Instance instance = m.create(valid_settings());
  take(m, instance.id);
  const fs::path backups = m->data_dir / "backups";
  fs::permissions(backups, fs::perms::none);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(3);
    }
    int status = 1;  // listed as if there were no snapshots
    try {
      backup::list_snapshots(m->data_dir, instance.id, backup::BackupLimits{});
    } catch (const Error& e) {
      status = std::string(e.what()) == "Permission denied (os error 13)" ? 0 : 2;
    } catch (...) {
      status = 2;
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::permissions(backups, fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: listed as empty, 2: another error, 3: could not drop privileges";
  EXPECT_EQ(backup::list_snapshots(m->data_dir, instance.id, backup::BackupLimits{}).size(), 1u);
}

TEST(Snapshots, TooManySnapshotsFailTheList) {
  RunningManager m;
  const config::Instance instance = m.create(valid_settings());
  take(m, instance.id);
  take(m, instance.id);
  take(m, instance.id);
  backup::BackupLimits limits;
  limits.snapshot_limit = 2;
  EXPECT_EQ(sarovel::testing::message_of([&] { summarize_snapshots(m->data_dir, instance.id, limits); }),
            "Backup count exceeds limit");
  limits.snapshot_limit = 3;
  EXPECT_EQ(summarize_snapshots(m->data_dir, instance.id, limits).size(), 3u);
}

}  // namespace
}  // namespace sarovel::maintenance
