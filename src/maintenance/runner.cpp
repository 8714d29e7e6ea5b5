#include "maintenance/runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/storage.hpp"
#include "core/error.hpp"
#include "maintenance/backup_job.hpp"
#include "maintenance/data_switch.hpp"
#include "manager/manager.hpp"

namespace sarovel::maintenance {

namespace asio = boost::asio;

namespace {

void print_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The managers whose shutdown has taken the operation lock for good. Weak references keep each
// manager's control block, so a later manager can never be mistaken for a closed one.
struct ClosedManagers {
  std::mutex mutex;
  std::vector<std::weak_ptr<manager::Manager>> closed;
};

ClosedManagers& closed_managers() {
  static ClosedManagers registry;
  return registry;
}

bool same_manager(const std::weak_ptr<manager::Manager>& a, const std::shared_ptr<manager::Manager>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// The operation lock for a whole job: the 40-second wait and the data-switch check of every operation,
// and no lock at all once the shutdown has closed maintenance.
asio::awaitable<manager::OperationGuard> acquire_job_lock(std::shared_ptr<manager::Manager> manager) {
  manager::OperationGuard guard = co_await manager::acquire_operation_lock(manager);
  if (maintenance_closed(manager)) {
    guard.release();
    throw Error(std::string(MANAGER_STOPPING_MESSAGE));
  }
  co_return guard;
}

bool is_switch(const Request& request) { return !std::holds_alternative<Request::Backup>(request.operation); }

// One target's work; gives the result object of its completed outcome.
asio::awaitable<nlohmann::json> run_target(std::shared_ptr<manager::Manager> manager, const Request& request,
                                           config::Uuid target, const RunnerOptions& options) {
  if (!is_switch(request)) {
    const backup::Snapshot snapshot =
        co_await run_backup_job(manager, target, "manual", true, options.backup);
    co_return backup_result(snapshot.id);
  }
  std::optional<std::string> release;
  std::optional<config::Uuid> backup_id;
  if (const auto* update = std::get_if<Request::Update>(&request.operation)) {
    release = update->release;
  } else {
    backup_id = std::get<Request::RestoreBackup>(request.operation).backup_id;
  }
  co_return co_await run_data_switch(manager, target, std::move(release), backup_id, options.fault_hook);
}

// What the job's own failure leaves: the line, then the job-level outcome if it can still be recorded.
void record_job_failure(manager::Manager& manager, const config::Uuid& job_id,
                        const std::exception_ptr& error) {
  print_line("Maintenance failed: " + outermost_message(error));
  try {
    update_job_status(manager, job_id, JOB_FAILED, job_failed_result());
  } catch (const std::exception&) {
    // The job stays as it was last recorded; the line above already told the host.
  }
}

// Steps 1 to 7 of a job: everything that runs with the operation lock. Throws the job-level failure,
// after the lock was released.
asio::awaitable<void> run_locked(std::shared_ptr<manager::Manager> manager, const Job& job,
                                 const RunnerOptions& options) {
  manager::OperationGuard guard = co_await acquire_job_lock(manager);
  update_job_status(*manager, job.id, JOB_RUNNING);
  pass_fault_point(options.fault_hook, JOB_STATUS_RECORDED);

  // From here on the job records what happened to its instances, which a failed write of jobs.json
  // cannot undo: the list keeps it and the next write carries it (record_job_outcome).
  const auto happened = [&](std::string_view status, std::optional<nlohmann::json> result) {
    if (std::exception_ptr unsaved = record_job_outcome(*manager, job.id, status, std::move(result))) {
      print_line("Job " + job.id.to_string() + std::string(OUTCOME_NOT_SAVED_LINE) +
                 outermost_message(unsaved));
      return;
    }
    pass_fault_point(options.fault_hook, JOB_STATUS_RECORDED);
  };

  bool failed = false;
  for (const config::Uuid& target : job.request.targets()) {
    nlohmann::json outcome;
    std::exception_ptr error;
    try {
      outcome = target_completed_result(target, co_await run_target(manager, job.request, target, options));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      // The error's text stays on the host; the job shows a fixed sentence that says how far the
      // target's failure was undone.
      print_line("Maintenance for " + target.to_string() + " failed: " + outermost_message(error));
      failed = true;
      outcome = target_failed_result(target, is_switch(job.request)
                                                 ? failed_switch_message(manager->data_dir, error)
                                                 : TARGET_FAILED_MESSAGE);
    }
    pass_fault_point(options.fault_hook, JOB_TARGET_FINISHED);
    happened(JOB_RUNNING, std::move(outcome));
    if (failed) break;
  }

  std::exception_ptr final_error;
  try {
    happened(failed ? JOB_FAILED : JOB_COMPLETED, std::nullopt);
  } catch (...) {
    final_error = std::current_exception();
  }
  guard.release();
  if (final_error) std::rethrow_exception(final_error);
}

// Under the job list lock: copies the list and changes the job in the copy (`status`, and `result`
// appended when given); then `write` gets the list and the copy, writes jobs.json from the copy and
// decides what the list becomes. Fails with JOB_MISSING_MESSAGE, writing nothing, when the list lacks
// the job.
template <typename Write>
void change_job(manager::Manager& manager, const config::Uuid& job_id, std::string_view status,
                std::optional<nlohmann::json> result, Write write) {
  if (!manager.jobs) throw Error(std::string(JOB_LIST_UNAVAILABLE_MESSAGE));
  auto held = manager.jobs->lock();
  std::vector<Job> copy = *held;
  auto found = std::find_if(copy.begin(), copy.end(), [&](const Job& job) { return job.id == job_id; });
  if (found == copy.end()) throw Error(std::string(JOB_MISSING_MESSAGE));
  found->status = std::string(status);
  if (result) found->results.push_back(std::move(*result));
  write(*held, std::move(copy));
}

}  // namespace

void update_job_status(manager::Manager& manager, const config::Uuid& job_id, std::string_view status,
                       std::optional<nlohmann::json> result) {
  change_job(manager, job_id, status, std::move(result), [&](std::vector<Job>& held, std::vector<Job> copy) {
    write_job_list(manager.data_dir, copy, held);
    held = std::move(copy);
  });
}

std::exception_ptr record_job_outcome(manager::Manager& manager, const config::Uuid& job_id,
                                      std::string_view status, std::optional<nlohmann::json> result) {
  std::exception_ptr unsaved;
  change_job(manager, job_id, status, std::move(result), [&](std::vector<Job>& held, std::vector<Job> copy) {
    // No write of the old list after a failure: whatever reached the file is closer to the truth.
    try {
      config::write_atomic(manager.data_dir / config::JOBS_FILE, serialize_jobs(copy));
    } catch (...) {
      unsaved = std::current_exception();
    }
    held = std::move(copy);
  });
  return unsaved;
}

asio::awaitable<void> run_maintenance_job(std::shared_ptr<manager::Manager> manager, Job job,
                                          RunnerOptions options) {
  std::exception_ptr error;
  try {
    co_await run_locked(manager, job, options);
  } catch (...) {
    error = std::current_exception();
  }
  // The operation lock is no longer held here, whatever failed.
  if (error) record_job_failure(*manager, job.id, error);
}

void spawn_maintenance_job(const asio::any_io_executor& executor, std::shared_ptr<manager::Manager> manager,
                           Job job, RunnerOptions options) {
  asio::co_spawn(asio::make_strand(executor),
                 run_maintenance_job(std::move(manager), std::move(job), std::move(options)),
                 [](std::exception_ptr error) {
                   // run_maintenance_job handles its own failures; this only catches what should not happen.
                   if (error) print_line("Maintenance failed: " + outermost_message(error));
                 });
}

void close_maintenance(const std::shared_ptr<manager::Manager>& manager) {
  ClosedManagers& registry = closed_managers();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.closed, [](const auto& weak) { return weak.expired(); });
  registry.closed.emplace_back(manager);
}

bool maintenance_closed(const std::shared_ptr<manager::Manager>& manager) {
  ClosedManagers& registry = closed_managers();
  std::lock_guard lock(registry.mutex);
  for (const auto& weak : registry.closed) {
    if (same_manager(weak, manager)) return true;
  }
  return false;
}

}  // namespace sarovel::maintenance
