/*
 * Stages server executables into a catalog keyed by their lower-case SHA-256, verifies them, and
 * reads or lists their release.json entries. Staging reads and hashes the source, then writes the
 * executable and release.json into a randomly named staging directory. It then renames that
 * directory to the digest name, so a catalog entry appears only with both files present.
 * Verification hashes the executable through the very descriptor that is returned. Listing reads
 * every digest-named entry through read_release_entry and sorts the result by staged_at.
 */
#include "config/releases.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "config/ids.hpp"
#include "config/storage.hpp"
#include "core/error.hpp"
#include "json/utf8.hpp"

namespace sarovel::config {

const json::Record<Release>& describe(std::type_identity<Release>) {
  static const json::Record<Release> record{"struct Release",
                                            {
                                                json::field<&Release::sha256>("sha256"),
                                                json::field<&Release::version>("version"),
                                                json::field<&Release::staged_at>("staged_at"),
                                            }};
  return record;
}

namespace {

constexpr std::string_view RELEASE_FILE = "release.json";

bool valid_version_label(std::string_view label) {
  // The limit counts bytes, not characters: 27 three-byte characters make 81 bytes and are
  // refused.
  if (label.size() > VERSION_LABEL_LIMIT) return false;
  // The label goes into release.json and the API as text, so it must be UTF-8.
  if (!json::is_valid_utf8(label)) return false;
  if (json::trim_unicode_white_space(label).empty()) return false;
  // The loop has no increment; i advances only through next_code_point, one code point per call.
  for (std::size_t i = 0; i < label.size();) {
    if (json::is_control(json::next_code_point(label, i))) return false;
  }
  return true;
}

// SHA-256 of what the descriptor holds, read in pieces so that a large executable is never held in
// memory whole; "File exceeds its size limit" past `limit` bytes.
std::string sha256_of_descriptor(int fd, std::uint64_t limit) {
  // The unique_ptr frees the context on every exit, including a throw from the read callback.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 computation failed");
  }
  platform::read_limited(fd, limit, [&context](std::string_view piece) {
    if (EVP_DigestUpdate(context.get(), piece.data(), piece.size()) != 1) {
      throw Error("SHA-256 computation failed");
    }
  });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw Error("SHA-256 computation failed");
  // Lower-case hex, so the result compares directly with a digest that check_release_digest
  // accepted.
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

void check_release_digest(std::string_view digest) {
  if (!is_sha256_hex(digest)) throw Error("Invalid release digest");
}

std::filesystem::path release_binary_path(const std::filesystem::path& data_dir, std::string_view digest) {
  check_release_digest(digest);
  // The digest is checked first, so it cannot carry a separator or ".." into the joined path.
  const std::filesystem::path dir = data_dir / RELEASES_DIR / std::string(digest);
  reject_links(dir);
  return dir / SERVER_EXE;
}

platform::ExecutableFile open_verified_release(const std::filesystem::path& data_dir,
                                               std::string_view digest) {
  const std::filesystem::path path = release_binary_path(data_dir, digest);
  reject_links(path);
  platform::ExecutableFile file = platform::ExecutableFile::open(path);
  // The hash is taken from the opened descriptor rather than by reopening the path, so the bytes
  // checked are the bytes of the returned file.
  if (sha256_of_descriptor(file.fd(), BINARY_FILE_LIMIT) != digest) {
    throw Error("Release binary checksum mismatch");
  }
  return file;
}

std::filesystem::path verify_release_binary(const std::filesystem::path& data_dir, std::string_view digest) {
  return open_verified_release(data_dir, digest).path();
}

std::string serialize_release(const Release& release) { return json::write_document(release); }

Release deserialize_release(std::string_view text) { return json::read_document<Release>(text); }

Release read_release_entry(const std::filesystem::path& data_dir, std::string_view digest) {
  const std::filesystem::path dir = release_binary_path(data_dir, digest).parent_path();
  // The parent of the binary path is the already checked release directory; its release.json must
  // name this same digest.
  Release release = deserialize_release(read_limited_file(dir / RELEASE_FILE, RELEASE_FILE_LIMIT));
  if (release.sha256 != digest) throw Error("Release catalog identity mismatch");
  return release;
}

Release stage_release(const std::filesystem::path& data_dir, const std::filesystem::path& source,
                      std::string_view digest, std::string_view version_label) {
  check_release_digest(digest);
  if (!valid_version_label(version_label)) throw Error("Invalid version label");
  // The bytes that were hashed are the bytes that get written, so the staged copy matches the
  // digest even if the source changes afterwards.
  const std::string bytes = read_limited_file(source, BINARY_FILE_LIMIT);
  if (sha256_hex(bytes) != digest) throw Error("Server binary does not match supplied SHA-256");
  const std::filesystem::path releases = data_dir / RELEASES_DIR;
  ensure_directory(releases);
  const std::filesystem::path final_dir = releases / std::string(digest);
  // When the digest is already catalogued, the stored entry is verified and returned and
  // version_label is ignored.
  if (path_exists(final_dir)) {
    verify_release_binary(data_dir, digest);
    return read_release_entry(data_dir, digest);
  }
  // A random staging name keeps concurrent attempts apart. If two attempts race to the same
  // digest, the later rename fails with "Refusing to replace existing directory".
  const std::filesystem::path staging = releases / (".stage-" + Uuid::random_v4().to_string());
  ensure_directory(staging);
  try {
    write_atomic(staging / SERVER_EXE, bytes, FileMode::executable);
    Release release{std::string(digest), std::string(version_label), now_rfc3339()};
    write_atomic(staging / RELEASE_FILE, serialize_release(release));
    // The move happens only after both files are written, so final_dir never appears half filled.
    move_directory(staging, final_dir);
    return release;
  } catch (...) {
    // A failed staging would otherwise leave a copy of up to 256 MiB behind on every attempt.
    try {
      remove_inside_storage(releases, staging);
    } catch (...) {
    }
    // The original failure is rethrown; any failure of the clean-up itself is discarded.
    throw;
  }
}

std::vector<Release> list_releases(const std::filesystem::path& data_dir) {
  const std::filesystem::path releases = data_dir / RELEASES_DIR;
  reject_links(releases);
  std::vector<std::string> names;
  // Names such as ".stage-…" staging directories are not 64 hex digits and are skipped.
  for (std::string& name : list_directory(releases)) {
    if (is_sha256_hex(name)) names.push_back(std::move(name));
  }
  std::vector<Release> out;
  for (const std::string& name : names) {
    out.push_back(read_release_entry(data_dir, name));
    // The count is checked after each read, so the 513th entry throws after all earlier entries
    // were read.
    if (out.size() > RELEASE_CATALOG_LIMIT) throw Error("Release catalog exceeds limit");
  }
  // staged_at is compared as a string, greatest first.
  std::stable_sort(out.begin(), out.end(),
                   [](const Release& a, const Release& b) { return a.staged_at > b.staged_at; });
  return out;
}

nlohmann::json releases_to_value(const std::vector<Release>& releases) {
  nlohmann::json list = nlohmann::json::array();
  for (const Release& r : releases) {
    // A nlohmann object keeps its keys sorted, so each entry is written as sha256, staged_at,
    // version.
    list.push_back({{"sha256", r.sha256}, {"version", r.version}, {"staged_at", r.staged_at}});
  }
  return nlohmann::json{{"releases", std::move(list)}};
}

}  // namespace sarovel::config
