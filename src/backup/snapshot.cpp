/*
 * Defines how Entry and Snapshot records map to manifest.json and checks a parsed manifest before
 * anything uses it. describe() supplies the field tables that serialize_snapshot and
 * deserialize_snapshot hand to the json writer and reader. read_snapshot resolves the link-checked
 * snapshot directory, reads a size-limited manifest, parses it and runs validate_snapshot.
 * validate_snapshot applies check_backup_path to every entry and uses lower_case_full to refuse
 * paths that differ only in letter case.
 */
#include "backup/snapshot.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <limits>
#include <unordered_set>

#include "config/storage.hpp"
#include "core/error.hpp"
#include "json/utf8.hpp"

namespace sarovel::backup {

// Function-local static: the table is built on the first call, and every later call returns that
// same object.
const json::Record<Entry>& describe(std::type_identity<Entry>) {
  static const json::Record<Entry> record{
      "struct Entry",
      {json::field<&Entry::path>("path"), json::field<&Entry::bytes>("bytes"),
       json::field<&Entry::sha256>("sha256")}};
  return record;
}

const json::Record<Snapshot>& describe(std::type_identity<Snapshot>) {
  // `instance` goes through the instance record's own reader and writer, so the record kept in a
  // manifest is exactly the one state.json holds.
  static const json::Record<Snapshot> record{
      "struct Snapshot",
      {json::field<&Snapshot::schema>("schema"), json::field<&Snapshot::id>("id"),
       json::field<&Snapshot::created_at>("created_at"), json::field<&Snapshot::reason>("reason"),
       json::Field<Snapshot>{
           "instance", [](json::Reader& r, Snapshot& s) { s.instance = config::deserialize_instance(r); },
           [](json::Writer& w, const Snapshot& s) { config::serialize_instance(w, s.instance); }, true},
       json::field<&Snapshot::bytes>("bytes"), json::field<&Snapshot::files>("files")}};
  return record;
}

std::string serialize_snapshot(const Snapshot& snapshot) { return json::write_document(snapshot); }

Snapshot deserialize_snapshot(std::string_view text) { return json::read_document<Snapshot>(text); }

fs::path instance_backups_dir(const fs::path& data_dir, const config::Uuid& instance_id) {
  const fs::path backups = data_dir / config::BACKUPS_DIR;
  config::reject_links(backups);
  // Each level is checked for a link before the next is named below it, so a link at `backups` is
  // refused before the instance directory is looked at through it.
  fs::path dir = backups / instance_id.to_string();
  config::reject_links(dir);
  return dir;
}

fs::path snapshot_dir(const fs::path& data_dir, const config::Uuid& instance_id,
                      const config::Uuid& snapshot_id) {
  fs::path dir = instance_backups_dir(data_dir, instance_id) / snapshot_id.to_string();
  config::reject_links(dir);
  return dir;
}

void check_backup_path(std::string_view path) {
  const auto fail = [] { throw Error(std::string(INVALID_PATH_MESSAGE)); };
  // The length is tested before the character scan, so an over-long path fails without being
  // walked.
  if (path.empty() || path.size() > BACKUP_PATH_LIMIT) fail();
  for (const char c : path) {
    if (c == '\0' || c == ':' || c == '\\') fail();
  }
  // With ":" and "\" gone, a drive, UNC or device prefix and a root can only show up as an empty
  // segment, so the segment rule below covers the reading as a Windows path as well.
  std::size_t start = 0;
  // Walks segments between slashes. For example, "a/./b" fails at ".", "a/b." fails at the
  // trailing dot, and "a/b" passes after segments "a" and "b".
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // "/a" gives an empty first segment, "a//b" an empty middle one and "a/" an empty last one, so
    // leading, doubled and trailing slashes all fail here.
    if (segment.empty() || segment == "." || segment == "..") fail();
    // The segment is known to be non-empty here, so back() is valid.
    if (segment.back() == ' ' || segment.back() == '.') fail();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

std::string lower_case_full(std::string_view text) {
  // Bytes that are not UTF-8 are refused here with the entry message and never reach the ICU
  // conversion.
  if (!json::is_valid_utf8(text)) throw Error(std::string(INVALID_ENTRY_MESSAGE));
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  // The root locale: no language-specific rules (Turkish dotless i and the like) apply.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

void validate_snapshot(const Snapshot& snapshot, const config::Uuid& instance_id,
                       const config::Uuid& snapshot_id) {
  const auto invalid_manifest = [] { throw Error(std::string(INVALID_MANIFEST_MESSAGE)); };
  if (snapshot.schema != SNAPSHOT_SCHEMA) invalid_manifest();
  if (snapshot.id != snapshot_id) invalid_manifest();
  if (snapshot.instance.id != instance_id) invalid_manifest();
  if (snapshot.bytes > BACKUP_SIZE_LIMIT) invalid_manifest();
  if (snapshot.files.size() > BACKUP_FILE_LIMIT) invalid_manifest();

  // Keys are lower-cased paths, so "Data/a" and "data/A" collide and the second is refused as a
  // duplicate.
  std::unordered_set<std::string> seen;
  seen.reserve(snapshot.files.size());
  std::uint64_t sum = 0;
  for (const Entry& entry : snapshot.files) {
    check_backup_path(entry.path);
    if (!seen.insert(lower_case_full(entry.path)).second) throw Error(std::string(INVALID_ENTRY_MESSAGE));
    if (!config::is_sha256_hex(entry.sha256)) throw Error(std::string(INVALID_ENTRY_MESSAGE));
    // Written as a subtraction so the sum never wraps. With sum = max - 5, an entry of 6 bytes is
    // refused instead of wrapping to 0.
    if (entry.bytes > std::numeric_limits<std::uint64_t>::max() - sum) {
      throw Error(std::string(INVALID_SIZE_MESSAGE));
    }
    sum += entry.bytes;
  }
  if (sum != snapshot.bytes || snapshot.files.empty() || !seen.contains("server.json")) {
    throw Error(std::string(INCOMPLETE_MANIFEST_MESSAGE));
  }
  config::validate_settings(snapshot.instance.settings);
  // The saved release must be a SHA-256 hex string, as entry digests are.
  if (!config::is_sha256_hex(snapshot.instance.release)) throw Error(std::string(INVALID_SAVED_RELEASE_MESSAGE));
}

// A snapshot is returned only after the path, size limit, parse and validation all pass. Any
// failure throws.
Snapshot read_snapshot(const fs::path& data_dir, const config::Uuid& instance_id,
                       const config::Uuid& snapshot_id) {
  const fs::path dir = snapshot_dir(data_dir, instance_id, snapshot_id);
  const std::string text = config::read_limited_file(dir / MANIFEST_FILE, config::MANIFEST_FILE_LIMIT);
  Snapshot snapshot = deserialize_snapshot(text);
  validate_snapshot(snapshot, instance_id, snapshot_id);
  return snapshot;
}

}  // namespace sarovel::backup
