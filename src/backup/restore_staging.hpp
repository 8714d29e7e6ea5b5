#pragma once

// Restore staging: the copy of a snapshot that a data switch puts in place of an instance's live
// directory, built beside it and verified file by file against the snapshot's manifest.

#include <filesystem>
#include <functional>
#include <string_view>

namespace sarovel::backup {

namespace fs = std::filesystem;

struct Snapshot;

inline constexpr std::string_view STAGING_EXISTS_MESSAGE = "Restore staging directory already exists";
inline constexpr std::string_view EMPTY_ENTRY_MESSAGE = "Empty entry";
inline constexpr std::string_view INTEGRITY_FAILED_MESSAGE = "Backup integrity check failed";

// Fills `restore_dir`, which must not exist yet, with exactly the files `snapshot` lists (each copied
// from the snapshot's data directory with its size and SHA-256 checked), the directories that hold
// them and an empty "tmp", and makes the whole tree durable before it returns. On failure whatever was
// made so far stays for the caller to remove. `after_file`, when set, is called after each copied file
// (tests end or fail the staging there). Blocking.
void stage_restore(const fs::path& data_dir, const Snapshot& snapshot, const fs::path& restore_dir,
                   const std::function<void()>& after_file = {});

}  // namespace sarovel::backup
