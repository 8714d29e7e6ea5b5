#pragma once

// The backup job: the one way a snapshot comes into being. The job runner calls it for every target of
// a backup job ("manual", restart set); the data switch calls it for the safety snapshot before an
// update or a restore ("before-update" / "before-restore", restart clear).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "backup/limits.hpp"
#include "backup/snapshot.hpp"
#include "config/ids.hpp"

namespace sarovel::manager {
class Manager;
}

namespace sarovel::maintenance {

inline constexpr std::string_view BACKUP_RESTART_FAILED_MESSAGE =
    "Backup finished, but the instance could not restart";

inline constexpr std::string_view BACKUP_AUDIT_ACTION = "backup";

// Audits "backup"/"requested", stops the instance, copies its directory into a new snapshot on the
// blocking pool, starts it again when it ran and `restart` is set, and audits "backup"/"ok". The caller
// holds the operation lock for the whole call. When the restart fails after a failed snapshot, the
// error is BACKUP_RESTART_FAILED_MESSAGE with the start's error and then the snapshot's error as causes.
boost::asio::awaitable<backup::Snapshot> run_backup_job(std::shared_ptr<manager::Manager> manager,
                                                        config::Uuid instance_id, std::string reason,
                                                        bool restart, backup::BackupOptions options = {});

}  // namespace sarovel::maintenance
