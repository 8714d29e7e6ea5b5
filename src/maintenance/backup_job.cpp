/*
 * Stops an instance, copies its directory into a new snapshot on the blocking pool, starts the
 * instance again when it was running and `restart` is set, and audits the request and the success.
 * A snapshot failure is held as an exception_ptr rather than thrown, so the restart is tried
 * first. When that restart also fails, both errors are flattened into copies of each chain level
 * and nested again under one outer message.
 */
#include "maintenance/backup_job.hpp"

#include <exception>
#include <optional>
#include <vector>

#include "backup/copy.hpp"
#include "config/storage.hpp"
#include "core/error.hpp"
#include "maintenance/blocking.hpp"
#include "manager/manager.hpp"
#include "manager/process.hpp"
#include "manager/start.hpp"

namespace sarovel::maintenance {

namespace fs = std::filesystem;

namespace {

// Copies of the levels of an error chain, outermost first; each copy leaves its causes behind.
void collect_levels(const std::exception& e, std::vector<Error>& out) {
  // Error levels are copied as Error; any other std::exception becomes an Error carrying its
  // what() text.
  if (const auto* error = dynamic_cast<const Error*>(&e)) {
    out.push_back(*error);
  } else {
    out.emplace_back(e.what());
  }
  try {
    // Throws the nested cause, if there is one, so the recursion walks down to the innermost
    // level.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    collect_levels(inner, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

void collect_levels(const std::exception_ptr& e, std::vector<Error>& out) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    collect_levels(ex, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

// One chain of the given levels, the first outermost.
std::exception_ptr nest_levels(const std::vector<Error>& levels) {
  std::exception_ptr current;
  // Builds from the innermost level outward. For levels [A, B, C], C is thrown alone, then B is
  // nested over C, then A over that, giving the chain A→B→C.
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    try {
      if (!current) throw *level;
      try {
        std::rethrow_exception(current);
      } catch (...) {
        std::throw_with_nested(*level);
      }
    } catch (...) {
      current = std::current_exception();
    }
  }
  return current;
}

// "Backup finished, but the instance could not restart", caused by the start's error and, when the
// snapshot failed too, by the snapshot's error after it, so neither is lost to the report.
std::exception_ptr restart_failure(const std::exception_ptr& start_error, const std::exception_ptr& snapshot_error) {
  std::vector<Error> levels{Error(std::string(BACKUP_RESTART_FAILED_MESSAGE))};
  collect_levels(start_error, levels);
  // Resulting order is the restart message, then the start's chain, then the snapshot's chain.
  if (snapshot_error) collect_levels(snapshot_error, levels);
  return nest_levels(levels);
}

}  // namespace

boost::asio::awaitable<backup::Snapshot> run_backup_job(std::shared_ptr<manager::Manager> manager,
                                                        config::Uuid instance_id, std::string reason,
                                                        bool restart, backup::BackupOptions options) {
  const config::Instance instance = manager::find_instance(*manager, instance_id);
  const bool was_running = manager::is_instance_running(*manager, instance_id);
  manager::record_audit(*manager, BACKUP_AUDIT_ACTION, instance_id, "requested");
  co_await manager::stop_process_tree(manager, instance_id);

  std::optional<backup::Snapshot> snapshot;
  std::exception_ptr snapshot_error;
  {
    const fs::path data_dir = manager->data_dir;
    // The references point into this coroutine's frame, which stays suspended until the body has
    // finished.
    std::function<void()> body = [&snapshot, &instance, &reason, &options, data_dir] {
      snapshot = backup::create_snapshot(data_dir, config::instance_dir(data_dir, instance.id), instance, reason,
                                         options);
    };
    try {
      co_await run_blocking(std::move(body));
    } catch (...) {
      snapshot_error = std::current_exception();
    }
    // A body that neither threw nor produced a snapshot counts as a lost task.
    if (!snapshot_error && !snapshot) {
      snapshot_error = std::make_exception_ptr(Error(std::string(BLOCKING_TASK_LOST_MESSAGE)));
    }
  }

  // The restart is tried even after a failed snapshot, so a failed snapshot does not also leave
  // the instance stopped.
  if (was_running && restart) {
    std::exception_ptr start_error;
    try {
      co_await manager::start_instance(manager, instance_id);
    } catch (...) {
      start_error = std::current_exception();
    }
    if (start_error) std::rethrow_exception(restart_failure(start_error, snapshot_error));
  }
  if (snapshot_error) std::rethrow_exception(snapshot_error);
  manager::record_audit(*manager, BACKUP_AUDIT_ACTION, instance_id, "ok");
  co_return std::move(*snapshot);
}

}  // namespace sarovel::maintenance
