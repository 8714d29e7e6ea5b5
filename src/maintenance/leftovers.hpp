#pragma once

// What an interrupted run of the manager can leave in the data directory, and its removal when the
// manager opens.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sarovel::maintenance {

namespace fs = std::filesystem;

// The start of the standard error line for a leftover that could not be removed; the line goes on with
// the leftover's path relative to the data directory, ": " and the reason.
inline constexpr std::string_view LEFTOVER_KEPT_LINE = "Warning: leftover kept in the data directory: ";

struct KeptLeftover {
  std::string path;    // relative to the data directory
  std::string reason;  // the error line of the failed removal
};

// Removes, by exact name pattern only, what no record names and nothing else removes:
//   instances/.previous-<uuid>, instances/.restore-<uuid>   side directories of a data switch
//   backups/<id>/.pending-<uuid>                             a snapshot whose copy never finished
//   backups/<id>/.deleting-<uuid>                            a snapshot whose deletion never finished
//   .write-<uuid>.tmp in the data directory and in each instance directory (regular files only)
// Best effort: what cannot be removed (or examined) is left in place and returned; nothing is thrown.
// Call only while no other holder of manager.lock can be working and after recovery left no transaction
// record: at opening. releases/ is left alone, since stage-release works beside a serving manager.
std::vector<KeptLeftover> remove_leftovers(const fs::path& data_dir);

}  // namespace sarovel::maintenance
