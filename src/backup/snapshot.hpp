#pragma once

// Snapshots of an instance directory: where they live under `backups`, their manifest.json record, the
// rule every manifest path obeys, and the one reader every consumer goes through.
//
//   backups/<instance id>/<snapshot id>/manifest.json   the Snapshot record
//   backups/<instance id>/<snapshot id>/data/...         the copied files
//   backups/<instance id>/.pending-<snapshot id>/        a snapshot still being built (never read)

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/ids.hpp"
#include "config/records.hpp"
#include "json/record.hpp"

namespace sarovel::backup {

namespace fs = std::filesystem;

inline constexpr std::uint32_t SNAPSHOT_SCHEMA = 1;

// Limits of one snapshot; the copy enforces them while it builds one, the reader refuses a manifest past
// them.
inline constexpr std::uint64_t BACKUP_SIZE_LIMIT = 107'374'182'400;  // 100 GiB of copied bytes
inline constexpr std::size_t BACKUP_FILE_LIMIT = 100'000;            // files in one snapshot
inline constexpr std::size_t BACKUP_PATH_LIMIT = 4'096;              // bytes of one Entry.path
inline constexpr int BACKUP_DEPTH_LIMIT = 32;                        // directory levels below the top
inline constexpr std::size_t SNAPSHOT_LIMIT = 100;                   // snapshots of one instance
inline constexpr std::size_t COPY_CHUNK_SIZE = 65'536;               // one read of the copy

inline constexpr std::string_view MANIFEST_FILE = "manifest.json";
inline constexpr std::string_view SNAPSHOT_DATA_DIR = "data";
inline constexpr std::string_view PENDING_DIR_PREFIX = ".pending-";

inline constexpr std::string_view INVALID_MANIFEST_MESSAGE = "Invalid backup manifest";
inline constexpr std::string_view INVALID_PATH_MESSAGE = "Invalid backup path";
inline constexpr std::string_view INVALID_ENTRY_MESSAGE = "Invalid or duplicate backup entry";
inline constexpr std::string_view INVALID_SIZE_MESSAGE = "Invalid backup size";
inline constexpr std::string_view INCOMPLETE_MANIFEST_MESSAGE = "Incomplete backup manifest";
inline constexpr std::string_view INVALID_SAVED_RELEASE_MESSAGE = "Invalid saved release";

// One copied file: its path below the instance directory (and below the snapshot's `data`), joined
// with "/", its size and the SHA-256 of its bytes.
struct Entry {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The record of manifest.json.
struct Snapshot {
  std::uint32_t schema = SNAPSHOT_SCHEMA;
  config::Uuid id;
  std::string created_at;
  std::string reason;  // "manual", "before-update" or "before-restore"
  config::Instance instance;  // the instance record as it was when the backup began
  std::uint64_t bytes = 0;    // the sum of the entries' sizes
  std::vector<Entry> files;   // in the order the copy met them
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

const json::Record<Entry>& describe(std::type_identity<Entry>);
const json::Record<Snapshot>& describe(std::type_identity<Snapshot>);

// The bytes of manifest.json in the record files' layout.
std::string serialize_snapshot(const Snapshot& snapshot);
// manifest.json text: every member required, unknown or repeated members refused.
Snapshot deserialize_snapshot(std::string_view text);

// <data_dir>/backups/<instance id>, with links refused at `backups` and at the instance's directory.
fs::path instance_backups_dir(const fs::path& data_dir, const config::Uuid& instance_id);

// <data_dir>/backups/<instance id>/<snapshot id>, refusing a link at each of the three levels. Missing
// levels pass; nothing is created.
fs::path snapshot_dir(const fs::path& data_dir, const config::Uuid& instance_id, const config::Uuid& snapshot_id);

// The rule for every Entry.path ("Invalid backup path"): 1 to 4,096 bytes, no NUL, ":" or "\", segments
// split at "/" non-empty, neither "." nor "..", not ending in a space or a dot.
void check_backup_path(std::string_view path);

// Full Unicode lower-case mapping of UTF-8 text in the root locale (so "İ" becomes "i̇", two code
// points). Text that is not UTF-8 is refused with INVALID_ENTRY_MESSAGE.
std::string lower_case_full(std::string_view text);

// Every check of read_snapshot after the parse, on a record in memory: record, entries (paths, lower-cased
// duplicates, digests, size sum), completeness, saved settings and release. The backup runs it on a new
// manifest before the snapshot takes its name, so it never makes a snapshot that cannot be read.
void validate_snapshot(const Snapshot& snapshot, const config::Uuid& instance_id,
                       const config::Uuid& snapshot_id);

// Reads and checks backups/<instance id>/<snapshot id>/manifest.json (32 MiB limit). Blocking; takes no
// lock and changes nothing.
Snapshot read_snapshot(const fs::path& data_dir, const config::Uuid& instance_id, const config::Uuid& snapshot_id);

}  // namespace sarovel::backup
