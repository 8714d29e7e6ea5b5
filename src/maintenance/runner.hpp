#pragma once

// The job runner: one task per queued maintenance job. It holds the operation lock for the whole job,
// marks the job "running", works through the targets in request order (a backup per target, or a data
// switch for an update or a restore), records one outcome per target, stops at the first failed one and
// records the final status. Every change of a job's progress goes through update_job_status, so
// jobs.json and Manager::jobs always change together.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "backup/limits.hpp"
#include "config/ids.hpp"
#include "maintenance/fault.hpp"
#include "maintenance/jobs.hpp"

namespace sarovel::manager {
class Manager;
}

namespace sarovel::maintenance {

inline constexpr std::string_view JOB_MISSING_MESSAGE = "Job missing";
inline constexpr std::string_view JOB_LIST_UNAVAILABLE_MESSAGE = "This run keeps no maintenance job list";
// A job that gets the operation lock only after the shutdown has stopped the instances must not start
// them again (or begin a switch) while the process goes down.
inline constexpr std::string_view MANAGER_STOPPING_MESSAGE =
    "The manager is stopping; maintenance can no longer start in this run";

// Points the runner passes; a test's hook may look at the job list there, or break the next write.
// After each job status change that reached jobs.json and memory.
inline constexpr std::string_view JOB_STATUS_RECORDED = "job.status_recorded";
// After a target's operation returned, before its outcome is recorded.
inline constexpr std::string_view JOB_TARGET_FINISHED = "job.target_finished";

struct RunnerOptions {
  FaultHook fault_hook;
  // Passed to every backup target (limits and the snapshot's own fault points).
  backup::BackupOptions backup;
};

// Sets the job's status and appends `result`, when given, in one write of jobs.json; memory changes
// only when the write succeeded. Fails with JOB_MISSING_MESSAGE when the list lacks the job.
void update_job_status(manager::Manager& manager, const config::Uuid& job_id, std::string_view status,
                       std::optional<nlohmann::json> result = std::nullopt);

// Carries out one queued job. Never throws: every failure ends up in the job's status and results and
// as a line on standard error ("Maintenance for {id} failed: {message}" for a target,
// "Maintenance failed: {message}" for the job).
boost::asio::awaitable<void> run_maintenance_job(std::shared_ptr<manager::Manager> manager, Job job,
                                                 RunnerOptions options = {});

// Starts run_maintenance_job as a detached task on a strand of `executor` and returns at once. The task
// is never aborted; it keeps the manager alive until it ends.
void spawn_maintenance_job(const boost::asio::any_io_executor& executor, std::shared_ptr<manager::Manager> manager,
                           Job job, RunnerOptions options = {});

// Called by the shutdown once it holds the operation lock to stop the instances: from then on no job of
// this run takes the lock again; one still waiting for it fails with MANAGER_STOPPING_MESSAGE. A job
// that got the lock earlier has already run to its end.
void close_maintenance(const std::shared_ptr<manager::Manager>& manager);
bool maintenance_closed(const std::shared_ptr<manager::Manager>& manager);

}  // namespace sarovel::maintenance
