#pragma once

// The one object that every instance operation shares: configuration, data directory, registry,
// launched processes, error texts, the operation lock, the maintenance job list, the TLS handle, the
// forwarders' connection limit, the health-probe client and the lock file of the data directory.
//
// Lock order, always: operation lock, jobs, registry (state), processes, error texts. The operation
// lock is an AsyncMutex held across whole operations; the other four are std::mutex sections that
// never suspend (see Guarded).

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/ids.hpp"
#include "config/records.hpp"
#include "config/storage.hpp"
#include "core/async_mutex.hpp"
#include "http/client.hpp"
#include "http/tls.hpp"
#include "forward/forwarder.hpp"
#include "manager/guarded.hpp"
#include "manager/process.hpp"
#include "manager/timings.hpp"

namespace sarovel::platform {
class JobHost;
}

namespace sarovel::maintenance {
struct Job;
}

namespace sarovel::manager {

namespace fs = std::filesystem;

// Error texts shown for an instance (memory only).
inline constexpr std::string_view STARTUP_FAILED_TEXT =
    "Startup failed. Check the binary, memory limit and port availability.";
inline constexpr std::string_view AUTOSTART_FAILED_TEXT =
    "Autostart failed; inspect port availability and configuration.";
inline constexpr std::string_view PROCESS_EXITED_TEXT =
    "The server process exited. Restart it after checking the instance settings.";

inline constexpr std::string_view OPERATION_BUSY_MESSAGE = "Another instance operation is still running";
inline constexpr std::string_view RECOVERY_REQUIRED_MESSAGE =
    "An unfinished data switch requires recovery; restart the manager or run doctor while stopped";
inline constexpr std::string_view INSTANCE_NOT_FOUND_MESSAGE = "Instance not found";
inline constexpr std::string_view PIN_CHANGED_MESSAGE =
    "Pinned server binary has changed; refusing to execute it";
inline constexpr std::string_view TLS_LOAD_MESSAGE = "TLS files could not be loaded";
inline constexpr std::string_view INITIAL_RELEASE_LABEL = "Initial server";

// The in-memory entry of a launched instance. Discarding it aborts its forwarder first (without
// waiting), then releases the child process, whose job then ends every process left in it.
struct InstanceRuntime {
  // Declared so that destruction runs process, then started_at, then forwarder; the destructor aborts
  // the forwarder before any of them.
  std::optional<forward::ForwarderHandle> forwarder;
  std::string started_at;
  ChildProcess process;
  bool ready = false;

  InstanceRuntime(ChildProcess process, std::string started_at)
      : started_at(std::move(started_at)), process(std::move(process)) {}
  InstanceRuntime(InstanceRuntime&&) noexcept = default;
  InstanceRuntime& operator=(InstanceRuntime&&) noexcept = default;
  ~InstanceRuntime() {
    if (forwarder) forwarder->abort();
  }
};

using Processes = std::map<config::Uuid, InstanceRuntime>;
using ErrorTexts = std::map<config::Uuid, std::string>;
// The maintenance job list; the maintenance area defines Job and builds the list in load_jobs.
using JobList = Guarded<std::vector<maintenance::Job>>;

// The two opening steps that belong to the maintenance jobs. The manager area cannot link them
// itself (maintenance builds on it), so whoever opens the manager for a run passes them in.
struct MaintenanceSteps {
  // Rolls back an interrupted data switch; changes `disk` only when it succeeds.
  std::function<void(const fs::path& data_dir, config::Disk& disk, const config::Config& config)>
      recover_transaction;
  // Loads jobs.json, marking unfinished jobs interrupted, and writes it back.
  std::function<std::shared_ptr<JobList>(const fs::path& data_dir)> load_jobs;
};

struct ManagerOptions {
  Timings timings;
  // Without them opening leaves transaction.json and jobs.json alone and Manager.jobs stays empty.
  MaintenanceSteps maintenance;
  // The containment of launched servers; empty: the host's best backend (platform::JobHost::system).
  std::shared_ptr<platform::JobHost> job_host;
};

class Manager {
 public:
  // Members are destroyed in reverse order: the lock file is declared first so that it is closed
  // last, after every launched process has been released.
  config::LockFile lock_file;
  config::Config config;
  // Canonical absolute path; every storage path of the run is built from it.
  fs::path data_dir;
  Timings timings;
  std::shared_ptr<platform::JobHost> job_host;
  Guarded<config::Disk> state;
  Guarded<Processes> processes;
  Guarded<ErrorTexts> errors;
  AsyncMutex operation_lock;
  std::shared_ptr<JobList> jobs;
  // Present exactly when the configuration names TLS files.
  http::TlsHandlePtr tls;
  forward::ConnectionLimitPtr connection_limit;
  http::LoopbackClient http_client;

  Manager(config::LockFile lock_file, config::Config config, fs::path data_dir, Timings timings,
          config::Disk disk);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();
};

// Opens the data directory into the run's one Manager: link refusal and canonical path, manager.json,
// manager.lock, state.json, backups, the pinned executable staged as "Initial server", the maintenance
// steps, the TLS files, the pin check and the instance directories' link check. Any failure releases
// everything built so far, the lock included.
std::shared_ptr<Manager> open_manager(const fs::path& data_dir, ManagerOptions options = {});

// The held operation lock; released when discarded, on every path. Keeps the Manager alive.
class OperationGuard {
 public:
  OperationGuard() noexcept = default;
  OperationGuard(std::shared_ptr<Manager> manager, AsyncMutex::Guard guard) noexcept
      : manager_(std::move(manager)), guard_(std::move(guard)) {}
  OperationGuard(OperationGuard&&) noexcept = default;
  // No assignment: it could drop the last Manager reference before the old guard lets go.
  OperationGuard& operator=(OperationGuard&&) = delete;

  bool owns_lock() const noexcept { return guard_.owns_lock(); }
  void release() noexcept { guard_.unlock(); }

 private:
  std::shared_ptr<Manager> manager_;  // outlives guard_, which is destroyed first
  AsyncMutex::Guard guard_;
};

// Waits at most Timings::operation_lock_timeout for the operation lock ("Another instance operation is
// still running"), then refuses while transaction.json exists (the lock is released at once).
boost::asio::awaitable<OperationGuard> acquire_operation_lock(std::shared_ptr<Manager> manager);

// A copy of the instance as the registry holds it now ("Instance not found").
config::Instance find_instance(Manager& manager, const config::Uuid& id);

// Whether the process table holds an entry for the instance (starting, running, or exited unnoticed).
bool is_instance_running(Manager& manager, const config::Uuid& id) noexcept;

// Appends one audit entry and saves state.json; on failure memory and file stay as they were.
void record_audit(Manager& manager, std::string_view action, std::optional<config::Uuid> instance,
                  std::string_view outcome);

// Saves `copy` as state.json and, only when that worked, makes it the held registry. The caller holds
// the registry lock (`held`) from taking the copy until here.
void commit_registry(Manager& manager, Guarded<config::Disk>::Locked& held, config::Disk copy);

// The derived status: "archived", "running", "starting", "failed" or "stopped". The caller holds the
// registry, process and error locks (in that order) or works on copies.
std::string_view instance_status(const config::Instance& instance, const Processes& processes,
                                 const ErrorTexts& errors);

}  // namespace sarovel::manager
