// The snapshot manifest: its path rule, its reader's checks in order, and where snapshots live.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "backup/snapshot.hpp"
#include "config/storage.hpp"
#include "support/data_dir.hpp"

namespace sarovel::backup {
namespace {

namespace fs = std::filesystem;

using sarovel::testing::message_of;
using sarovel::testing::TempDir;

// Builds an instance whose saved fields pass the reader's checks: a label within 1 to 60
// characters and a release of 64 lower-case characters, as the failing cases below that change
// exactly these show.
config::Instance saved_instance() {
  config::Instance instance;
  instance.id = config::Uuid::random_v4();
  instance.request_id = config::Uuid::random_v4();
  instance.created_at = "2025-01-01T00:00:00Z";
  instance.revision = 3;
  instance.settings = config::Settings{"Community", "eu-west", false, 100, 1024, false};
  instance.ports = config::Ports{10000, 20000, 30000, 40000, 40099};
  instance.release = std::string(64, 'a');
  return instance;
}

// A minimal valid snapshot: a top-level server.json entry, digests of 64 lower-case hex digits,
// and bytes equal to the entry sizes' sum, 10 + 5 = 15; each reader case breaks one of these or
// keeps them all.
Snapshot valid_snapshot() {
  Snapshot s;
  s.id = config::Uuid::random_v4();
  s.created_at = "2025-02-01T00:00:00Z";
  s.reason = "manual";
  s.instance = saved_instance();
  s.files = {{"server.json", 10, std::string(64, '1')}, {"logs/a.txt", 5, std::string(64, '2')}};
  s.bytes = 15;
  return s;
}

// Writes `text` as the manifest of `snapshot` under `data_dir`.
void put_manifest(const fs::path& data_dir, const Snapshot& snapshot, const std::string& text) {
  // The layout the reader looks in: backups, then the instance id, then the snapshot id, with the
  // manifest inside; the text is written unchecked, so malformed manifests can be planted.
  const fs::path dir = data_dir / "backups" / snapshot.instance.id.to_string() / snapshot.id.to_string();
  fs::create_directories(dir);
  config::write_atomic(dir / MANIFEST_FILE, text);
}

std::string read_message(const fs::path& data_dir, const Snapshot& s) {
  // Runs the reader and returns its error message, or an empty string when it succeeds, which is
  // what every expectation of success below compares against.
  return message_of([&] { read_snapshot(data_dir, s.instance.id, s.id); });
}

TEST(SnapshotManifest, BackupPathRule) {
  // Refused: empty, longer than 4096 bytes, a colon, a backslash or NUL, a leading, trailing or
  // doubled slash, any component of only dots, a component ending in a dot or a space, and drive
  // or share prefixes.
  const std::vector<std::string> refused = {
      "",
      std::string(4097, 'a'),
      "a:b",
      "a\\b",
      std::string("a\0b", 3),
      "/a",
      "a/",
      "a//b",
      ".",
      "..",
      "...",
      "a/./b",
      "a/../b",
      "a/.../b",
      "a/b.",
      "a/b ",
      "dir./x",
      "C:/x",
      "//server/share/x",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(message_of([&] { check_backup_path(path); }), "Invalid backup path");
  }
  // Accepted: exactly 4096 bytes, so the length limit is inclusive, components that start with a
  // dot or hold a space, and non-ASCII names.
  const std::vector<std::string> accepted = {std::string(4096, 'a'), ".config/a b/x.y", "server.json",
                                             "a/.b/c", "名前/ファイル"};
  for (const std::string& path : accepted) {
    SCOPED_TRACE(path);
    EXPECT_EQ(message_of([&] { check_backup_path(path); }), "");
  }
}

TEST(SnapshotManifest, FullLowerCasingInTheRootLocale) {
  EXPECT_EQ(lower_case_full("Data/Map.BIN"), "data/map.bin");
  // Full mappings: one code point may become two, and no Turkish rule applies.
  EXPECT_EQ(lower_case_full("\xC4\xB0"), "i\xCC\x87");  // İ -> i + combining dot above
  EXPECT_EQ(lower_case_full("I"), "i");
  EXPECT_EQ(lower_case_full("\xCE\xA3"), "\xCF\x83");  // Σ -> σ
}

// Serializing then reading back gives an equal snapshot, and the exact text layout is pinned as
// well as the values.
TEST(SnapshotManifest, ValidManifestRoundTrips) {
  TempDir dir;
  const Snapshot s = valid_snapshot();
  const std::string text = serialize_snapshot(s);
  put_manifest(dir.path(), s, text);
  EXPECT_EQ(read_snapshot(dir.path(), s.instance.id, s.id), s);
  // The record files' layout: two-space indentation, field order, no final line end.
  EXPECT_EQ(text.substr(0, 20), "{\n  \"schema\": 1,\n  \"");
  // Nested objects indent by a further two spaces, so the instance's fields sit at four and each
  // entry's at six, with path written before bytes.
  EXPECT_NE(text.find("\n  \"instance\": {\n    \"id\": \""), std::string::npos);
  EXPECT_NE(text.find("\"files\": [\n    {\n      \"path\": \"server.json\",\n      \"bytes\": 10,"),
            std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

// Each case changes one thing of a valid manifest; the first failing check decides the message.
TEST(SnapshotManifest, ReaderChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"schema 2", [](Snapshot& s) { s.schema = 2; }, "Invalid backup manifest"},
      {"id of another snapshot", [](Snapshot& s) { s.id = config::Uuid::random_v4(); }, "Invalid backup manifest"},
      {"another instance", [](Snapshot& s) { s.instance.id = config::Uuid::random_v4(); },
       "Invalid backup manifest"},
      {"bytes at the limit pass that check",
       [](Snapshot& s) {
         // The total sits exactly at the limit and the first entry shrinks so the sum still
         // matches, (LIMIT - 5) + 5 = LIMIT, leaving the whole manifest valid.
         s.bytes = BACKUP_SIZE_LIMIT;
         s.files[0].bytes = BACKUP_SIZE_LIMIT - 5;
       },
       ""},
      {"bytes one past the limit", [](Snapshot& s) { s.bytes = BACKUP_SIZE_LIMIT + 1; }, "Invalid backup manifest"},
      {"entry path with a trailing dot", [](Snapshot& s) { s.files[1].path = "logs/a."; }, "Invalid backup path"},
      {"case twins",
       [](Snapshot& s) {
         // Data/Map.bin and data/map.bin lower-case to the same path, so the entries clash
         // although the strings differ; bytes = 3 keeps the sum right so only the clash can fail.
         s.files = {{"server.json", 1, std::string(64, '1')},
                    {"Data/Map.bin", 1, std::string(64, '1')},
                    {"data/map.bin", 1, std::string(64, '1')}};
         s.bytes = 3;
       },
       "Invalid or duplicate backup entry"},
      {"upper-case digest", [](Snapshot& s) { s.files[1].sha256 = std::string(64, 'A'); },
       "Invalid or duplicate backup entry"},
      {"63-character digest", [](Snapshot& s) { s.files[1].sha256 = std::string(63, 'a'); },
       "Invalid or duplicate backup entry"},
      {"sizes overflow",
       [](Snapshot& s) {
         // The maximum 64-bit size plus 1 would wrap to 0; the reader reports the overflow itself
         // rather than a mismatch with bytes = 15.
         s.files[0].bytes = ~std::uint64_t{0};
         s.files[1].bytes = 1;
       },
       "Invalid backup size"},
      {"sum one short", [](Snapshot& s) { s.bytes = 16; }, "Incomplete backup manifest"},
      {"no entries",
       [](Snapshot& s) {
         // An empty list sums to 0, matching bytes, so the refusal comes from the missing
         // server.json, not from the size check.
         s.files.clear();
         s.bytes = 0;
       },
       "Incomplete backup manifest"},
      {"no server.json", [](Snapshot& s) { s.files[0].path = "server.json.bak"; }, "Incomplete backup manifest"},
      {"SERVER.JSON stands for server.json", [](Snapshot& s) { s.files[0].path = "SERVER.JSON"; }, ""},
      {"server.json deeper down only", [](Snapshot& s) { s.files[0].path = "x/server.json"; },
       "Incomplete backup manifest"},
      {"label of 61 characters", [](Snapshot& s) { s.instance.settings.label = std::string(61, 'x'); },
       "Use a label of 1–60 characters"},
      {"release with an upper-case letter", [](Snapshot& s) { s.instance.release = "A" + std::string(63, 'a'); },
       "Invalid saved release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Snapshot s = valid_snapshot();
    // The ids are taken before the change, since some cases replace them, and the manifest is
    // written under the original ids, so a changed id shows up as a mismatch with its directory.
    const config::Uuid instance_id = s.instance.id;
    const config::Uuid snapshot_id = s.id;
    c.change(s);
    // The manifest stays where the original ids put it.
    const fs::path at = dir.path() / "backups" / instance_id.to_string() / snapshot_id.to_string();
    fs::create_directories(at);
    config::write_atomic(at / MANIFEST_FILE, serialize_snapshot(s));
    // Reading the planted file and validating the in-memory snapshot must reach the same first
    // failure.
    EXPECT_EQ(message_of([&] { read_snapshot(dir.path(), instance_id, snapshot_id); }), c.expected);
    EXPECT_EQ(message_of([&] { validate_snapshot(s, instance_id, snapshot_id); }), c.expected);
  }
}

// The file count limit is inclusive: BACKUP_FILE_LIMIT entries, server.json counted among them,
// pass, and one more is refused.
TEST(SnapshotManifest, FileCountLimit) {
  Snapshot s = valid_snapshot();
  s.files.clear();
  // Zero-byte entries keep every sum at 0, matching bytes = 0, so only the count can fail.
  s.files.push_back({"server.json", 0, std::string(64, '0')});
  for (std::size_t i = 1; i < BACKUP_FILE_LIMIT; ++i) s.files.push_back({"f/" + std::to_string(i), 0, std::string(64, '0')});
  s.bytes = 0;
  EXPECT_EQ(message_of([&] { validate_snapshot(s, s.instance.id, s.id); }), "");
  s.files.push_back({"f/last", 0, std::string(64, '0')});
  EXPECT_EQ(message_of([&] { validate_snapshot(s, s.instance.id, s.id); }), "Invalid backup manifest");
}

TEST(SnapshotManifest, ParseRefusals) {
  const Snapshot s = valid_snapshot();
  const std::string good = serialize_snapshot(s);
  // Replaces the first occurrence of `from` in the valid text; the expectation flags an anchor the
  // serialized text lacks.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string contains;
  };
  // Unknown, missing and repeated keys are refused at every level, top, entry and instance; a
  // non-object where an entry or the snapshot belongs names the expected struct.
  const std::vector<Case> cases = {
      {"unknown top-level key", replaced("\"reason\"", "\"extra\": 1,\n  \"reason\""), "unknown field `extra`"},
      {"unknown key in an entry", replaced("\"path\": \"server.json\"", "\"path\": \"server.json\", \"x\": 1"),
       "unknown field `x`"},
      {"unknown key in the instance", replaced("\"archived\"", "\"extra\": 1,\n    \"archived\""),
       "unknown field `extra`"},
      {"missing reason", replaced("\"reason\": \"manual\",", ""), "missing field `reason`"},
      {"repeated key", replaced("\"reason\": \"manual\",", "\"reason\": \"manual\", \"reason\": \"manual\","),
       "duplicate field `reason`"},
      {"trailing text", good + " x", "trailing characters"},
      {"entry of the wrong shape", replaced("{\n      \"path\": \"server.json\"", "7, {\n      \"path\": \"server.json\""),
       "struct Entry"},
      {"not an object", "[]", "struct Snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put_manifest(dir.path(), s, c.text);
    // The message is read a second time only to show it when the fragment is missing.
    EXPECT_NE(read_message(dir.path(), s).find(c.contains), std::string::npos) << read_message(dir.path(), s);
  }
  TempDir dir;
  // White space before and after the single JSON object is accepted, unlike any other trailing
  // text.
  put_manifest(dir.path(), s, "  \n" + good + "\n\t ");
  EXPECT_EQ(read_message(dir.path(), s), "") << "white space around the object is allowed";
}

// The manifest is read up to 32 MiB exactly: a valid manifest padded with white space to the limit
// is read, one byte more is refused before it is parsed.
TEST(SnapshotManifest, ManifestSizeLimit) {
  TempDir dir;
  const Snapshot s = valid_snapshot();
  const std::string good = serialize_snapshot(s);
  // Padding makes the file exactly MANIFEST_FILE_LIMIT bytes: good.size() + (LIMIT - good.size()).
  put_manifest(dir.path(), s, good + std::string(config::MANIFEST_FILE_LIMIT - good.size(), ' '));
  EXPECT_EQ(read_message(dir.path(), s), "");
  put_manifest(dir.path(), s, good + std::string(config::MANIFEST_FILE_LIMIT - good.size() + 1, ' '));
  EXPECT_EQ(read_message(dir.path(), s), "File exceeds its size limit");
}

TEST(SnapshotManifest, LinksAtEveryLevelAreRefused) {
  const Snapshot s = valid_snapshot();
  const std::string text = serialize_snapshot(s);
  const std::string instance = s.instance.id.to_string();
  const std::string snapshot = s.id.to_string();
  const std::string links = "Symbolic links are not allowed in manager storage";
  struct Case {
    const char* name;
    std::function<void(const fs::path& data, const fs::path& elsewhere)> prepare;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"backups is a link",
       [&](const fs::path& data, const fs::path& elsewhere) {
         fs::create_directories(elsewhere / instance / snapshot);
         config::write_atomic(elsewhere / instance / snapshot / MANIFEST_FILE, text);
         fs::create_directory_symlink(elsewhere, data / "backups");
       },
       links},
      {"backups/<instance> is a link",
       [&](const fs::path& data, const fs::path& elsewhere) {
         fs::create_directories(elsewhere / snapshot);
         config::write_atomic(elsewhere / snapshot / MANIFEST_FILE, text);
         fs::create_directories(data / "backups");
         fs::create_directory_symlink(elsewhere, data / "backups" / instance);
       },
       links},
      {"the snapshot is a link",
       [&](const fs::path& data, const fs::path& elsewhere) {
         config::write_atomic(elsewhere / MANIFEST_FILE, text);
         fs::create_directories(data / "backups" / instance);
         fs::create_directory_symlink(elsewhere, data / "backups" / instance / snapshot);
       },
       links},
      {"the manifest is a link",
       [&](const fs::path& data, const fs::path& elsewhere) {
         config::write_atomic(elsewhere / MANIFEST_FILE, text);
         fs::create_directories(data / "backups" / instance / snapshot);
         fs::create_symlink(elsewhere / MANIFEST_FILE, data / "backups" / instance / snapshot / MANIFEST_FILE);
       },
       links},
      {"the manifest is a FIFO",
       [&](const fs::path& data, const fs::path&) {
         fs::create_directories(data / "backups" / instance / snapshot);
         // A FIFO is refused with its own message rather than being read.
         ASSERT_EQ(::mkfifo((data / "backups" / instance / snapshot / MANIFEST_FILE).c_str(), 0600), 0);
       },
       "Reparse points are not allowed in manager storage"},
      {"no manifest",
       [&](const fs::path& data, const fs::path&) { fs::create_directories(data / "backups" / instance / snapshot); },
       "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Data and elsewhere are siblings in one temporary directory, so each link points outside the
    // data directory at a valid manifest tree.
    fs::create_directory(dir / "data");
    fs::create_directory(dir / "elsewhere");
    c.prepare(dir / "data", dir / "elsewhere");
    // Every level on the way to the manifest is checked, not just the final file: a link at the
    // backups directory is refused just as one at the manifest itself.
    EXPECT_EQ(read_message(dir / "data", s), c.expected);
  }
}

}  // namespace
}  // namespace sarovel::backup
