#include "manager/manager.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "config/releases.hpp"
#include "core/error.hpp"
#include "platform/process_job.hpp"

namespace sarovel::manager {

namespace {

// The canonical absolute form of an existing path, or the operating system's error for it.
fs::path canonical_path(const fs::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) throw_os_error();
  return fs::path(resolved);
}

config::Disk load_state(const fs::path& data_dir, const config::Config& config) {
  const std::string text = config::read_limited_file(data_dir / config::STATE_FILE, config::STATE_FILE_LIMIT);
  config::Disk disk = config::deserialize_disk(text);
  config::validate_state(disk, config);
  return disk;
}

void check_pin(const fs::path& data_dir, const config::Config& config) {
  const std::string binary =
      config::read_limited_file(config::server_exe_path(data_dir), config::BINARY_FILE_LIMIT);
  if (config::sha256_hex(binary) != config.server_sha256) throw Error(std::string(PIN_CHANGED_MESSAGE));
}

// Metadata that can be read means the file is there; any failure to read it counts as absent.
bool transaction_pending(const fs::path& data_dir) {
  struct stat st {};
  return ::stat((data_dir / config::TRANSACTION_FILE).c_str(), &st) == 0;
}

}  // namespace

Manager::Manager(config::LockFile lock_file_, config::Config config_, fs::path data_dir_, Timings timings_,
                 config::Disk disk)
    : lock_file(std::move(lock_file_)),
      config(std::move(config_)),
      data_dir(std::move(data_dir_)),
      timings(timings_),
      state(std::move(disk)),
      connection_limit(std::make_shared<forward::ConnectionLimit>(forward::FORWARD_CONNECTION_LIMIT)),
      http_client(timings.probe_request_timeout) {}

Manager::~Manager() = default;

std::shared_ptr<Manager> open_manager(const fs::path& given_path, ManagerOptions options) {
  config::reject_links(given_path);
  const fs::path data_dir = canonical_path(given_path);
  config::Config config = config::load_config(data_dir);
  // The containment backend is chosen once per run, before any instance can start, and before the data
  // directory's lock is taken: choosing it forks the job keeper, which must never hold the lock. The
  // keeper closes what it inherits as soon as it runs, but a busy machine may not run it before this
  // process ends, and a manager started again at that moment would be refused the directory.
  std::shared_ptr<platform::JobHost> job_host =
      options.job_host ? std::move(options.job_host) : platform::JobHost::system();
  config::LockFile lock_file = config::lock_data_dir(data_dir);
  config::reject_links(data_dir / config::INSTANCES_DIR);
  config::reject_links(data_dir / config::BIN_DIR);
  config::Disk disk = load_state(data_dir, config);
  config::ensure_directory(data_dir / config::BACKUPS_DIR);
  config::stage_release(data_dir, config::server_exe_path(data_dir), config.server_sha256,
                        INITIAL_RELEASE_LABEL);

  // The maintenance jobs' share of opening: roll back an interrupted data switch, then load the job
  // list with unfinished jobs marked interrupted.
  if (options.maintenance.recover_transaction)
    options.maintenance.recover_transaction(data_dir, disk, config);
  std::shared_ptr<JobList> jobs;
  if (options.maintenance.load_jobs) jobs = options.maintenance.load_jobs(data_dir);

  http::TlsHandlePtr tls;
  if (config.tls) {
    tls = with_context(std::string(TLS_LOAD_MESSAGE), [&] {
      return std::make_shared<http::TlsHandle>(
          http::load_tls_server_context(config.tls->cert, config.tls->key));
    });
  }

  auto manager = std::make_shared<Manager>(std::move(lock_file), std::move(config), data_dir, options.timings,
                                           std::move(disk));
  manager->jobs = std::move(jobs);
  manager->tls = std::move(tls);
  manager->job_host = std::move(job_host);

  check_pin(manager->data_dir, manager->config);
  {
    auto held = manager->state.lock();
    for (const auto& [id, instance] : held->instances) {
      config::reject_links(config::instance_dir(manager->data_dir, id));
    }
  }
  return manager;
}

boost::asio::awaitable<OperationGuard> acquire_operation_lock(std::shared_ptr<Manager> manager) {
  std::optional<AsyncMutex::Guard> guard =
      co_await manager->operation_lock.lock_for(manager->timings.operation_lock_timeout);
  if (!guard) throw Error(std::string(OPERATION_BUSY_MESSAGE));
  if (transaction_pending(manager->data_dir)) {
    guard->unlock();
    throw Error(std::string(RECOVERY_REQUIRED_MESSAGE));
  }
  co_return OperationGuard(std::move(manager), std::move(*guard));
}

config::Instance find_instance(Manager& manager, const config::Uuid& id) {
  auto held = manager.state.lock();
  auto found = held->instances.find(id);
  if (found == held->instances.end()) throw Error(std::string(INSTANCE_NOT_FOUND_MESSAGE));
  return found->second;
}

bool is_instance_running(Manager& manager, const config::Uuid& id) noexcept {
  auto held = manager.processes.lock();
  return held->contains(id);
}

void commit_registry(Manager& manager, Guarded<config::Disk>::Locked& held, config::Disk copy) {
  try {
    config::save_state(manager.data_dir, copy);
  } catch (...) {
    // A save can fail after its rename (the directory flush): state.json may then show a change that
    // was reported as failed and that a power loss may still undo. The held registry is what the
    // manager stands by, so its bytes go back at once; if that fails too, the next save replaces them.
    try {
      config::save_state(manager.data_dir, *held);
    } catch (...) {
    }
    throw;
  }
  *held = std::move(copy);
}

void record_audit(Manager& manager, std::string_view action, std::optional<config::Uuid> instance,
                  std::string_view outcome) {
  auto held = manager.state.lock();
  config::Disk copy = *held;
  config::push_audit(copy.audit, action, instance, outcome);
  commit_registry(manager, held, std::move(copy));
}

std::string_view instance_status(const config::Instance& instance, const Processes& processes,
                                 const ErrorTexts& errors) {
  if (instance.archived) return "archived";
  if (auto entry = processes.find(instance.id); entry != processes.end()) {
    return entry->second.ready ? "running" : "starting";
  }
  if (errors.contains(instance.id)) return "failed";
  return "stopped";
}

}  // namespace sarovel::manager
