#pragma once

// Rolling back an interrupted data switch from transaction.json.

#include <array>
#include <filesystem>
#include <string_view>

#include "config/config.hpp"
#include "config/records.hpp"
#include "maintenance/fault.hpp"

namespace sarovel::maintenance {

namespace fs = std::filesystem;

inline constexpr std::string_view INVALID_RECOVERY_MESSAGE = "Invalid recovery transaction";
inline constexpr std::string_view RECOVERY_DATA_MISSING_MESSAGE =
    "Recovery cannot find the original instance data";

// The points a recovery passes, in order, after each step that changes the data directory.
inline constexpr std::string_view RECOVERY_LIVE_REMOVED = "recovery.live-removed";
inline constexpr std::string_view RECOVERY_PREVIOUS_MOVED = "recovery.previous-moved";
inline constexpr std::string_view RECOVERY_RESTORE_REMOVED = "recovery.restore-removed";
inline constexpr std::string_view RECOVERY_STATE_SAVED = "recovery.state-saved";
inline constexpr std::array<std::string_view, 4> RECOVERY_FAULT_POINTS = {
    RECOVERY_LIVE_REMOVED, RECOVERY_PREVIOUS_MOVED, RECOVERY_RESTORE_REMOVED, RECOVERY_STATE_SAVED};

// Undoes the data switch that <data_dir>/transaction.json records, if there is one: the old directory
// back under the instance's name, the staged copy removed, the instance record of the transaction
// back in the registry, a "maintenance-rollback" audit entry, state.json saved, and the record removed
// last. `disk` is replaced only when every step succeeded; on failure the record stays, so the next
// run tries again, and every step accepts what an earlier failed run left behind. Blocking.
void recover_transaction(const fs::path& data_dir, config::Disk& disk, const config::Config& config,
                         const FaultHook& fault_hook = {});

}  // namespace sarovel::maintenance
