#pragma once

// Rolling back an interrupted data switch from transaction.json.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "config/records.hpp"
#include "maintenance/fault.hpp"
#include "maintenance/transaction.hpp"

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

// A staged copy that could not be removed: this text, its directory name, ": " and the reason, on
// standard error. The copy is harmless where it is, and the opening cleaning removes it later.
inline constexpr std::string_view STAGED_RETAINED_LINE = "Staged data retained: ";

// Undoes the data switch that <data_dir>/transaction.json records, if there is one: the old directory
// back under the instance's name, the staged copy removed, the instance record of the transaction
// back in the registry, a "maintenance-rollback" audit entry, state.json saved, and the record removed
// last. `disk` is replaced only when every step succeeded; on failure the record stays, so the next
// run tries again, and every step accepts what an earlier failed run left behind. A staged copy that
// cannot be removed is reported on standard error and does not fail the recovery. Blocking.
//
// The same steps are offered one by one below, so that a rollback inside a running manager can move
// and remove directories on the blocking pool and hold the registry only for the registry's change.
void recover_transaction(const fs::path& data_dir, config::Disk& disk, const config::Config& config,
                         const FaultHook& fault_hook = {});

// The record, read and checked against `disk` and the configuration; nothing when there is none.
// Changes nothing.
std::optional<Transaction> read_recovery(const fs::path& data_dir, const config::Disk& disk,
                                         const config::Config& config);

// Puts the old data back under the live name; a staged copy that holds the live name goes back to its
// staging name first (a rename). "Recovery cannot find the original instance data" when neither name
// holds it. Blocking; changes no file of the registry.
void restore_switched_directories(const fs::path& data_dir, const Transaction& transaction,
                                  const FaultHook& fault_hook = {});

// Removes a staged copy (a ".restore-" directory in <data_dir>/instances; nothing when it is absent).
// A failure is a STAGED_RETAINED_LINE on standard error and false. Blocking, and as slow as the tree is
// large: never call it under a lock that a request may wait for.
bool remove_staged_copy(const fs::path& data_dir, const fs::path& restore);

// The registry's part, after the directories are back: `transaction.before` in place of the instance's
// record, "maintenance-rollback"/"ok", state.json saved, then transaction.json removed, which commits
// the recovery. `disk` (the registry, held by the caller in a running manager) is replaced only when
// all of that succeeded.
void commit_recovery(const fs::path& data_dir, config::Disk& disk, const config::Config& config,
                     const Transaction& transaction, const FaultHook& fault_hook = {});

}  // namespace sarovel::maintenance
