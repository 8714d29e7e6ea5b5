/*
 * Tests stage_restore, which rebuilds an instance directory from a snapshot into a fresh staging
 * path. StagingFixture fills an instance directory, snapshots it with create_snapshot, and picks
 * an unused .restore-<uuid> path under the instances directory without creating it. stage() runs
 * stage_restore and returns its error message, or "" on success. Tests alter the snapshot's copied
 * files or its in-memory manifest before staging, then compare the staged tree or the exact
 * message.
 */
#include "backup/restore_staging.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "backup/copy.hpp"
#include "backup/snapshot.hpp"
#include "config/ids.hpp"
#include "config/storage.hpp"
#include "support/community_server.hpp"
#include "support/data_dir.hpp"

namespace sarovel::backup {
namespace {

namespace fs = std::filesystem;
using sarovel::testing::message_of;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // Creates the parent directories first and truncates, so a rewrite replaces every byte,
  // including when the new content is shorter.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // generic_string uses '/' separators, so keys match forms like "logs/2024/a.txt"; every
    // directory maps to "dir".
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    out[rel] = entry.is_directory() ? "dir" : read_all(entry.path());
  }
  return out;
}

// A snapshot of an instance directory holding server.json, a nested log, a data file, an empty
// directory and files in tmp, and the restore path of a switch beside the instance.
class StagingFixture {
 public:
  StagingFixture() {
    instance_ = dir_.make_instance(0);
    const fs::path live = config::instance_dir(dir_.path(), instance_.id);
    fs::create_directories(live);
    fs::create_directories(dir_.path() / config::BACKUPS_DIR);
    sarovel::testing::write_community_server_json(live, instance_.id.to_string());
    write_file(live / "logs" / "2024" / "a.txt", "log line\n");
    write_file(live / "data" / "x.bin", std::string(70'000, 'x'));
    write_file(live / "tmp" / "scratch", "scratch");
    fs::create_directories(live / "empty");
    // The snapshot is taken after the whole tree exists, so its manifest lists these files; tmp's
    // content and the empty directory matter to the staging tests.
    snapshot_ = create_snapshot(dir_.path(), live, instance_, "manual");
    // A random id, so the path does not exist yet; stage_restore must create it itself.
    restore_ = dir_.path() / config::INSTANCES_DIR / (".restore-" + config::Uuid::random_v4().to_string());
  }

  Snapshot& snapshot() { return snapshot_; }
  const fs::path& restore() const { return restore_; }
  // Points into the snapshot's data copy, letting tests change the bytes staging will read.
  fs::path data(const std::string& rel) const {
    return snapshot_dir(dir_.path(), instance_.id, snapshot_.id) / SNAPSHOT_DATA_DIR / rel;
  }
  fs::path live() const { return config::instance_dir(dir_.path(), instance_.id); }
  std::string stage() {
    return message_of([&] { stage_restore(dir_.path(), snapshot_, restore_); });
  }
  sarovel::testing::DataDir& dir() { return dir_; }

 private:
  sarovel::testing::DataDir dir_;
  config::Instance instance_;
  Snapshot snapshot_;
  fs::path restore_;
};

// Exact equality means the unlisted file, the empty directory and tmp's scratch file are all
// absent. Only listed files, their parent directories and an empty tmp appear.
TEST(StageRestore, BuildsExactlyTheListedFilesTheirParentsAndAnEmptyTmp) {
  StagingFixture f;
  write_file(f.data("unlisted.txt"), "not in the manifest");
  ASSERT_EQ(f.stage(), "");
  std::map<std::string, std::string> expected = {
      {"server.json", read_all(f.live() / "server.json")},
      {"logs", "dir"},
      {"logs/2024", "dir"},
      {"logs/2024/a.txt", "log line\n"},
      {"data", "dir"},
      {"data/x.bin", std::string(70'000, 'x')},
      {"tmp", "dir"},
  };
  EXPECT_EQ(tree_of(f.restore()), expected);
}

TEST(StageRestore, AListedFileInTmpIsKept) {
  StagingFixture f;
  write_file(f.data("tmp/x"), "kept");
  // The entry's size 4 and digest match "kept", so staging must copy this file even though it lies
  // in tmp.
  f.snapshot().files.push_back(Entry{"tmp/x", 4, config::sha256_hex("kept")});
  ASSERT_EQ(f.stage(), "");
  EXPECT_EQ(read_all(f.restore() / "tmp" / "x"), "kept");
}

TEST(StageRestore, CopiesThatDoNotMatchTheManifestFail) {
  struct Case {
    const char* name;
    std::function<void(StagingFixture&)> change;
    std::string expected;
  };
  const auto edit = [](const char* rel, std::function<void(std::string&)> change) {
    return [rel, change](StagingFixture& f) {
      std::string bytes = read_all(f.data(rel));
      change(bytes);
      // Makes the copy owner-writable before write_file rewrites it.
      fs::permissions(f.data(rel), fs::perms::owner_read | fs::perms::owner_write);
      write_file(f.data(rel), bytes);
    };
  };
  const std::vector<Case> cases = {
      {"a flipped byte", edit("data/x.bin", [](std::string& b) { b[40'000] ^= 1; }),
       "Backup integrity check failed"},
      {"one byte short", edit("data/x.bin", [](std::string& b) { b.pop_back(); }),
       "Backup integrity check failed"},
      {"one byte longer", edit("data/x.bin", [](std::string& b) { b.push_back('x'); }),
       "Backup size limit or unsupported file"},
      {"a missing file", [](StagingFixture& f) { fs::remove(f.data("logs/2024/a.txt")); },
       "No such file or directory (os error 2)"},
      {"a link in place of a directory",
       [](StagingFixture& f) {
         fs::rename(f.data("logs"), f.dir().scratch() / "logs");
         fs::create_directory_symlink(f.dir().scratch() / "logs", f.data("logs"));
       },
       "Symbolic links are not allowed in manager storage"},
      {"an entry path that breaks the rule",
       [](StagingFixture& f) { f.snapshot().files.back().path = "../escape"; }, "Invalid backup path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StagingFixture f;
    c.change(f);
    EXPECT_EQ(f.stage(), c.expected);
  }
}

// The user's file inside the existing directory must survive the refusal.
TEST(StageRestore, AnExistingStagingDirectoryIsRefusedAndNothingIsCreated) {
  StagingFixture f;
  fs::create_directory(f.restore());
  write_file(f.restore() / "mine", "x");
  EXPECT_EQ(f.stage(), "Restore staging directory already exists");
  EXPECT_EQ(tree_of(f.restore()), (std::map<std::string, std::string>{{"mine", "x"}}));
}

}  // namespace
}  // namespace sarovel::backup
