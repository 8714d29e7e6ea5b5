#include "maintenance/submission.hpp"

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backup/snapshot.hpp"
#include "config/releases.hpp"
#include "config/storage.hpp"
#include "core/error.hpp"
#include "maintenance/blocking.hpp"
#include "manager/instance_ops.hpp"
#include "manager/manager.hpp"

namespace sarovel::maintenance {

namespace asio = boost::asio;

namespace {

[[noreturn]] void fail(std::string_view message) { throw Error(std::string(message)); }

bool is_active(const Job& job) { return job.status == JOB_QUEUED || job.status == JOB_RUNNING; }

// The checks that only look at the job list and the registry; the caller holds the job list. Gives
// the job an earlier submission with the same request UUID made, when its operation is equal.
std::optional<Job> screen(manager::Manager& manager, const std::vector<Job>& jobs, const SubmitJob& body) {
  for (const Job& job : jobs) {
    if (job.request_id != body.request_id) continue;
    if (job.request == body.operation) return job;
    fail(JOB_REQUEST_ID_USED_MESSAGE);
  }
  if (std::any_of(jobs.begin(), jobs.end(), is_active)) fail(JOB_ACTIVE_MESSAGE);

  const std::vector<config::Uuid> targets = body.operation.targets();
  const std::set<config::Uuid> distinct(targets.begin(), targets.end());
  if (targets.empty() || targets.size() > MAX_JOB_TARGETS || distinct.size() != targets.size()) {
    fail(JOB_TARGETS_MESSAGE);
  }
  for (const config::Uuid& target : targets) {
    if (manager::find_instance(manager, target).archived) fail(JOB_ARCHIVED_TARGET_MESSAGE);
  }
  return std::nullopt;
}

// What the job will need, checked on the blocking pool: a restore's snapshot and the release saved in
// it, an update's release. A backup needs nothing more.
void check_needs(const fs::path& data_dir, const Request& request) {
  if (const auto* restore = std::get_if<Request::RestoreBackup>(&request.operation)) {
    const backup::Snapshot snapshot = backup::read_snapshot(data_dir, restore->instance_id, restore->backup_id);
    config::verify_release_binary(data_dir, snapshot.instance.release);
  } else if (const auto* update = std::get_if<Request::Update>(&request.operation)) {
    config::verify_release_binary(data_dir, update->release);
  }
}

manager::JobList& job_list(manager::Manager& manager) {
  if (!manager.jobs) fail(JOB_LIST_UNAVAILABLE_MESSAGE);
  return *manager.jobs;
}

// Stores the new job unless the list changed meanwhile in a way the screen refuses; gives the stored
// job, or the replayed one (then `stored` stays false).
Job store(manager::Manager& manager, const SubmitJob& body, bool& stored) {
  auto held = job_list(manager).lock();
  if (std::optional<Job> replay = screen(manager, *held, body)) return *replay;

  Job job{config::Uuid::random_v4(), body.request_id, config::now_rfc3339(), std::string(JOB_QUEUED),
          body.operation, {}};
  std::vector<Job> copy = *held;
  if (copy.size() >= JOB_HISTORY_LIMIT) copy.erase(copy.begin(), copy.end() - (JOB_HISTORY_LIMIT - 1));
  copy.push_back(job);
  write_job_list(manager.data_dir, copy, *held);
  *held = std::move(copy);
  stored = true;
  return job;
}

}  // namespace

asio::awaitable<Job> submit_job(std::shared_ptr<manager::Manager> manager, SubmitJob body, SubmitOptions options) {
  if (body.request_id.is_nil()) fail(manager::REQUEST_ID_REQUIRED_MESSAGE);
  {
    auto held = job_list(*manager).lock();
    if (std::optional<Job> replay = screen(*manager, *held, body)) co_return *replay;
  }

  if (!std::holds_alternative<Request::Backup>(body.operation.operation)) {
    std::function<void()> checks = [data_dir = manager->data_dir, request = body.operation,
                                    hook = options.fault_hook] {
      pass_fault_point(hook, SUBMIT_CHECKING);
      check_needs(data_dir, request);
    };
    co_await run_blocking(std::move(checks));
  }

  bool stored = false;
  Job job = store(*manager, body, stored);
  if (stored) {
    spawn_maintenance_job(co_await asio::this_coro::executor, manager, job, std::move(options.runner));
  }
  co_return job;
}

}  // namespace sarovel::maintenance
