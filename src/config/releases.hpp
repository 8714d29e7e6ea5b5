#pragma once

// The release catalog: <data_dir>/releases/<sha256>/{sarovel-server.exe, release.json}.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "platform/spawn.hpp"

namespace sarovel::config {

inline constexpr std::uint64_t RELEASE_FILE_LIMIT = 4'096;
inline constexpr std::size_t VERSION_LABEL_LIMIT = 80;
inline constexpr std::size_t RELEASE_CATALOG_LIMIT = 512;

struct Release {
  std::string sha256;
  std::string version;
  std::string staged_at;
  friend bool operator==(const Release&, const Release&) = default;
};

const json::Record<Release>& describe(std::type_identity<Release>);

// Throws "Invalid release digest" unless `digest` is 64 lower-case hexadecimal characters.
void check_release_digest(std::string_view digest);

// <data_dir>/releases/<digest>/sarovel-server.exe after checking the digest and refusing a link at the
// release directory. Checks nothing else.
std::filesystem::path release_binary_path(const std::filesystem::path& data_dir, std::string_view digest);

// Opens the release's executable once, refusing a link at it, and confirms its SHA-256 on that
// descriptor ("Release binary checksum mismatch"; "File exceeds its size limit" past BINARY_FILE_LIMIT).
// A launch executes this same descriptor, so the file cannot be swapped between the check and the run.
platform::ExecutableFile open_verified_release(const std::filesystem::path& data_dir,
                                               std::string_view digest);

// The checks of open_verified_release for a release that is not launched; returns the executable's path.
std::filesystem::path verify_release_binary(const std::filesystem::path& data_dir, std::string_view digest);

// The release's release.json; "Release catalog identity mismatch" when it names another digest.
Release read_release_entry(const std::filesystem::path& data_dir, std::string_view digest);

// Adds the executable at `source` under `digest` with `version_label`, or returns the entry the catalog
// already holds for that digest. A failed staging removes its own staging directory.
Release stage_release(const std::filesystem::path& data_dir, const std::filesystem::path& source,
                      std::string_view digest, std::string_view version_label);

std::string serialize_release(const Release& release);
Release deserialize_release(std::string_view text);

// The catalog's entries, newest staged_at first (stable for equal times). Fails when the catalog is
// missing, a link, unreadable, holds an unreadable entry, or holds more than RELEASE_CATALOG_LIMIT
// entries ("Release catalog exceeds limit"). Names other than 64 lower-case hexadecimal digits are
// skipped.
std::vector<Release> list_releases(const std::filesystem::path& data_dir);

// {"releases": [{"sha256", "staged_at", "version"}, ...]} for the API answer.
nlohmann::json releases_to_value(const std::vector<Release>& releases);

}  // namespace sarovel::config
