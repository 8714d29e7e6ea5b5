#pragma once

// The job runner: one task per queued maintenance job. It holds the operation lock for the whole job,
// marks the job "running", works through the targets in request order (a backup per target, or a data
// switch for an update or a restore), records one outcome per target, stops at the first failed one and
// records the final status. "running" goes through update_job_status, so that jobs.json and
// Manager::jobs change together or not at all; what then happens to the instances (each outcome, the
// final status) goes through record_job_outcome, which keeps it in Manager::jobs even when jobs.json
// cannot be written, and the next write of the list carries it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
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

// The middle of the standard error line for an outcome that reached the job list but not jobs.json:
// "Job {id}", this text, and the write's reason.
inline constexpr std::string_view OUTCOME_NOT_SAVED_LINE =
    ": outcome not saved to jobs.json, check host storage; the job list shows it and its next save records "
    "it: ";

// Points the runner passes; a test's hook may look at the job list there, or break the next write.
// After each job status change that reached jobs.json and memory (not after an outcome that reached
// memory only).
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

// Records what happened to a job's instances: a target's outcome, or the final status once its targets
// ran. Like update_job_status, except that a failed write of jobs.json does not keep the change from
// the list in memory, which must show what happened: the next write of the list, whoever makes it,
// carries the change to the file. Gives the write's failure (nullptr when the file has the change);
// throws JOB_MISSING_MESSAGE when the list lacks the job.
std::exception_ptr record_job_outcome(manager::Manager& manager, const config::Uuid& job_id,
                                      std::string_view status,
                                      std::optional<nlohmann::json> result = std::nullopt);

// Carries out one queued job. Never throws: every failure ends up in the job's status and results and
// as a line on standard error ("Maintenance for {id} failed: {message}" for a target,
// "Maintenance failed: {message}" for the job).
boost::asio::awaitable<void> run_maintenance_job(std::shared_ptr<manager::Manager> manager, Job job,
                                                 RunnerOptions options = {});

// Starts run_maintenance_job as a detached task on a strand of `executor` and returns at once. The task
// is never aborted; it keeps the manager alive until it ends.
void spawn_maintenance_job(const boost::asio::any_io_executor& executor,
                           std::shared_ptr<manager::Manager> manager, Job job, RunnerOptions options = {});

// Called by the shutdown once it holds the operation lock to stop the instances: from then on no job of
// this run takes the lock again; one still waiting for it fails with MANAGER_STOPPING_MESSAGE. A job
// that got the lock earlier has already run to its end.
void close_maintenance(const std::shared_ptr<manager::Manager>& manager);
bool maintenance_closed(const std::shared_ptr<manager::Manager>& manager);

}  // namespace sarovel::maintenance
