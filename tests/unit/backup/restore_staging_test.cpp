#include "backup/restore_staging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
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
    snapshot_ = create_snapshot(dir_.path(), live, instance_, "manual");
    restore_ = dir_.path() / config::INSTANCES_DIR / (".restore-" + config::Uuid::random_v4().to_string());
  }

  Snapshot& snapshot() { return snapshot_; }
  const fs::path& restore() const { return restore_; }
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

// What stands in place of the snapshot's copy of data/x.bin: a link to a file of the very same bytes,
// which following would pass every size and digest check, and a FIFO, which opening to read would
// wait on for a writer while the operation lock is held.
TEST(StageRestore, ALinkOrFifoInPlaceOfASnapshotFileIsRefusedWithoutBlocking) {
  struct Case {
    const char* name;
    std::function<void(StagingFixture&)> replace;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a link to identical bytes",
       [](StagingFixture& f) {
         fs::rename(f.data("data/x.bin"), f.dir().scratch() / "x.bin");
         fs::create_symlink(f.dir().scratch() / "x.bin", f.data("data/x.bin"));
       },
       "Symbolic links are not allowed in manager storage"},
      {"a FIFO",
       [](StagingFixture& f) {
         fs::remove(f.data("data/x.bin"));
         ASSERT_EQ(::mkfifo(f.data("data/x.bin").c_str(), 0600), 0);
       },
       "Reparse points are not allowed in manager storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StagingFixture f;
    c.replace(f);
    auto staged = std::async(std::launch::async, [&f] { return f.stage(); });
    if (staged.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // The staging waits on the FIFO: give it a writer that closes at once, so the test ends.
      const int writer = ::open(f.data("data/x.bin").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "staging blocked on what stands in place of a snapshot file";
    }
    EXPECT_EQ(staged.get(), c.expected);
    EXPECT_FALSE(fs::exists(f.restore() / "data" / "x.bin")) << "nothing staged from it";
  }
}

TEST(StageRestore, AnExistingStagingDirectoryIsRefusedAndNothingIsCreated) {
  StagingFixture f;
  fs::create_directory(f.restore());
  write_file(f.restore() / "mine", "x");
  EXPECT_EQ(f.stage(), "Restore staging directory already exists");
  EXPECT_EQ(tree_of(f.restore()), (std::map<std::string, std::string>{{"mine", "x"}}));
}

// SHA-256 of a file read in chunks, as 64 lower-case hexadecimal digits.
std::string digest_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return config::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A sparse file of `size` bytes holding `extents` ({offset, bytes}) of non-zero data, holes elsewhere.
void write_sparse(const fs::path& path, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::size_t>>& extents) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  char fill = 1;
  for (const auto& [offset, bytes] : extents) {
    std::string data(bytes, '\0');
    for (char& c : data) c = fill = static_cast<char>(fill * 7 + 3);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(data.size()));
  }
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

// Sparse files go through a snapshot and a restore staging with their holes: the snapshot's copy and
// the staged copy take about the disk space of the source, not their apparent size, and keep every
// byte (holes read as zeros) under the digest of those bytes.
TEST(SparseFiles, KeepTheirHolesAndTheirBytesThroughSnapshotAndStaging) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Layout {
    const char* path;
    std::uint64_t size;
    std::vector<std::pair<std::uint64_t, std::size_t>> extents;
  };
  const std::vector<Layout> layouts = {
      // data at the start, in the middle and up to the last byte
      {"worlds/region.bin",
       512 * MiB,
       {{0, 100'000}, {300 * MiB + 12'345, 1 << 20}, {512 * MiB - 5'000, 5'000}}},
      // a hole first, and a hole up to the end
      {"worlds/tail.bin", 128 * MiB, {{64 * MiB, 70'000}}},
      // nothing but a hole
      {"worlds/empty.bin", 64 * MiB, {}},
  };

  sarovel::testing::DataDir dir;
  const config::Instance instance = dir.make_instance(0);
  const fs::path live = config::instance_dir(dir.path(), instance.id);
  fs::create_directories(live);
  fs::create_directories(dir.path() / config::BACKUPS_DIR);
  sarovel::testing::write_community_server_json(live, instance.id.to_string());
  for (const Layout& layout : layouts) write_sparse(live / layout.path, layout.size, layout.extents);
  if (static_cast<std::uint64_t>(stat_of(live / layouts[0].path).st_blocks) * 512 > 32 * MiB)
    GTEST_SKIP() << "the file system under " << live << " keeps no holes";

  const Snapshot snapshot = create_snapshot(dir.path(), live, instance, "manual");
  const fs::path restore =
      dir.path() / config::INSTANCES_DIR / (".restore-" + config::Uuid::random_v4().to_string());
  stage_restore(dir.path(), snapshot, restore);

  const fs::path data = snapshot_dir(dir.path(), instance.id, snapshot.id) / SNAPSHOT_DATA_DIR;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.path);
    const struct stat source = stat_of(live / layout.path);
    const std::string digest = digest_of_file(live / layout.path);
    const auto entry = std::find_if(snapshot.files.begin(), snapshot.files.end(),
                                    [&](const Entry& e) { return e.path == layout.path; });
    ASSERT_NE(entry, snapshot.files.end());
    EXPECT_EQ(entry->bytes, layout.size);
    EXPECT_EQ(entry->sha256, digest);
    for (const fs::path& copy : {data / layout.path, restore / layout.path}) {
      SCOPED_TRACE(copy.string());
      const struct stat st = stat_of(copy);
      EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), layout.size);
      // The copy may round its extents differently from the source, never fill the holes.
      EXPECT_LE(st.st_blocks, source.st_blocks + static_cast<blkcnt_t>(MiB / 512));
      EXPECT_EQ(digest_of_file(copy), digest);
    }
  }
}

}  // namespace
}  // namespace sarovel::backup
