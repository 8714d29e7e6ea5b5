#pragma once

// The data switch: one instance moved to another release (an update) or back to one of its snapshots
// (a restore). The new content is staged beside the live directory, the two change places by renaming
// while transaction.json records the switch, and the instance must pass a check start before the old
// data goes; any failure on the way puts the old directory and record back through recover_transaction.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/ids.hpp"
#include "core/error.hpp"
#include "maintenance/fault.hpp"

namespace sarovel::manager {
class Manager;
}

namespace sarovel::maintenance {

namespace fs = std::filesystem;

inline constexpr std::string_view MISSING_TARGET_MESSAGE = "Missing target";
inline constexpr std::string_view ROLLBACK_RESTART_FAILED_MESSAGE =
    "Rolled back data, but the previous server could not restart";
inline constexpr std::string_view PREVIOUS_RETAINED_LINE =
    "Previous data retained after successful maintenance: ";
// The switch committed (its record is deleted) but the deletion could not be flushed: this text and the
// reason on standard error. The switch still succeeds.
inline constexpr std::string_view RECORD_REMOVAL_NOT_DURABLE_LINE =
    "Data switch committed, but the removal of its record may not survive a power loss: ";
// A switch whose record vanished after it was written (its removal failed after it happened) cannot be
// rolled back; the job must not report a rollback that never took place.
inline constexpr std::string_view RECORD_LOST_MESSAGE =
    "The data switch record disappeared; nothing was rolled back";
// A rollback whose recovery failed runs it once more at once: this text and the first failure's
// reason on standard error.
inline constexpr std::string_view ROLLBACK_RETRIED_LINE =
    "Data switch rollback failed; running it once more: ";
// A rollback that could not finish (the instance could not be stopped, or its recovery failed twice)
// leaves the record to the recovery at the next start: "Data switch {transaction} of instance {id}",
// this text, and the reason, on standard error.
inline constexpr std::string_view LEFT_FOR_RECOVERY_LINE =
    " is left for recovery at the next start of the manager: ";

// The error of a switch whose record was gone when its rollback looked for it: RECORD_LOST_MESSAGE, with
// the failed step's error as its cause.
class SwitchRecordLost : public Error {
 public:
  using Error::Error;
};

// The points a switch passes, in order, after each step that changes the data directory or the
// instance. A test's hook may fail the next step there, or end the process there.
inline constexpr std::string_view SWITCH_AFTER_SAFETY_SNAPSHOT = "switch.after_safety_snapshot";
inline constexpr std::string_view SWITCH_MID_STAGING = "switch.mid_staging";  // after the first staged file
inline constexpr std::string_view SWITCH_AFTER_STAGING = "switch.after_staging";
inline constexpr std::string_view SWITCH_AFTER_RECORD = "switch.after_record";
inline constexpr std::string_view SWITCH_AFTER_MOVE_LIVE = "switch.after_move_live";
inline constexpr std::string_view SWITCH_AFTER_MOVE_RESTORE = "switch.after_move_restore";
inline constexpr std::string_view SWITCH_AFTER_STATE_SAVE = "switch.after_state_save";
inline constexpr std::string_view SWITCH_AFTER_CHECK_START = "switch.after_check_start";
inline constexpr std::string_view SWITCH_AFTER_CHECK_STOP = "switch.after_check_stop";  // stopped instances
inline constexpr std::string_view SWITCH_AFTER_AUDIT = "switch.after_audit";
inline constexpr std::string_view SWITCH_AFTER_RECORD_REMOVAL = "switch.after_record_removal";
inline constexpr std::array<std::string_view, 11> SWITCH_FAULT_POINTS = {
    SWITCH_AFTER_SAFETY_SNAPSHOT, SWITCH_MID_STAGING,         SWITCH_AFTER_STAGING,
    SWITCH_AFTER_RECORD,          SWITCH_AFTER_MOVE_LIVE,     SWITCH_AFTER_MOVE_RESTORE,
    SWITCH_AFTER_STATE_SAVE,      SWITCH_AFTER_CHECK_START,   SWITCH_AFTER_CHECK_STOP,
    SWITCH_AFTER_AUDIT,           SWITCH_AFTER_RECORD_REMOVAL};

// Runs one update target (`release` given: the digest to move to) or restore target (`backup_id`
// given: the snapshot to put back) for `instance_id`. The caller holds the operation lock for the whole
// call. Returns the target's result object: {"unchanged": true} for an update to the pinned release,
// else {"backup_id": safety snapshot, "restored_backup_id": restored snapshot or null}. Throws after
// any rollback has finished.
boost::asio::awaitable<nlohmann::json> run_data_switch(std::shared_ptr<manager::Manager> manager,
                                                       config::Uuid instance_id,
                                                       std::optional<std::string> release,
                                                       std::optional<config::Uuid> backup_id,
                                                       FaultHook fault_hook = {});

// The sentence of a failed update or restore target's outcome, from what the switch's failure `error`
// left: TARGET_NOT_ROLLED_BACK_MESSAGE when the record was gone before the rollback, else
// TARGET_LEFT_FOR_RECOVERY_MESSAGE while <data_dir>/transaction.json remains (or cannot be examined), else
// TARGET_FAILED_MESSAGE. Call with the operation lock still held.
std::string_view failed_switch_message(const fs::path& data_dir, const std::exception_ptr& error);

}  // namespace sarovel::maintenance
