/*
 * Tests open_manager on prepared data directories. They cover each refusal and the order the
 * checks meet them in, and the single-owner lock, which every failed opening must leave free. They
 * also cover the maintenance hooks that run before the manager exists and the operation lock that
 * serialises instance operations. Registry saves are tested as well: when record_audit fails, both
 * the in-memory audit and state.json stay as they were. Last come find_instance and
 * instance_status.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/releases.hpp"
#include "config/storage.hpp"
#include "manager/manager.hpp"
#include "support/manager_fixture.hpp"
#include "support/storage_steps.hpp"

namespace sarovel::manager {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using sarovel::testing::DataDir;
using sarovel::testing::DataDirOptions;

// Pads state.json with trailing white space up to exactly `size` bytes.
void pad_state(const DataDir& dir, std::size_t size) {
  // Trailing spaces keep the JSON valid, so only the byte count decides whether opening accepts
  // it.
  std::string text = config::serialize_disk(dir.read_state());
  text.resize(size, ' ');
  config::write_atomic(dir.path() / "state.json", text);
}

// Each case prepares a fresh directory and returns the path to open. After each refusal,
// lock_data_dir must succeed, which shows the failed opening released its lock.
TEST(OpenManager, RefusalTable) {
  struct Case {
    const char* name;
    std::function<fs::path(DataDir&)> prepare;  // returns the path to open
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"symlinked data directory",
       [](DataDir& dir) {
         // A link to a valid data directory is still refused.
         fs::path link = dir.scratch() / "link";
         fs::create_directory_symlink(dir.path(), link);
         return link;
       },
       "Symbolic links are not allowed in manager storage"},
      {"symlinked instance directory",
       [](DataDir& dir) {
         config::Disk disk;
         config::Instance instance = dir.make_instance();
         disk.instances.emplace(instance.id, instance);
         dir.write_state(disk);
         fs::create_directory(dir.scratch() / "elsewhere");
         // The registry names an instance whose directory is a symlink to an empty directory
         // elsewhere.
         fs::create_directory_symlink(dir.scratch() / "elsewhere",
                                      config::instance_dir(dir.path(), instance.id));
         return dir.path();
       },
       "Symbolic links are not allowed in manager storage"},
      {"oversize state.json",
       [](DataDir& dir) {
         // One byte over the limit is refused; the next test opens a file of exactly the limit.
         pad_state(dir, config::STATE_FILE_LIMIT + 1);
         return dir.path();
       },
       "File exceeds its size limit"},
      {"changed pinned binary",
       [](DataDir& dir) {
         // Appending one byte to the pinned executable changes its digest.
         std::ofstream(config::server_exe_path(dir.path()), std::ios::app) << "x";
         return dir.path();
       },
       "Server binary does not match supplied SHA-256"},
      {"missing data directory", [](DataDir& dir) { return dir.scratch() / "absent"; },
       "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir dir(isolated_pools());
    const fs::path path = c.prepare(dir);
    EXPECT_EQ(message_of([&] { open_manager(path, test_options()); }), c.expected);
    // A failed opening holds no lock.
    EXPECT_NO_THROW(config::lock_data_dir(dir.path()));
  }
}

// A state.json of exactly STATE_FILE_LIMIT bytes opens. Opening then creates backups, stores the
// canonical path and records the pinned release as Initial server. With no TLS files it has no TLS
// context, and the forwarding connection limit starts full.
TEST(OpenManager, StateAtItsLimitOpensAndBackupsAreCreated) {
  DataDir dir(isolated_pools());
  pad_state(dir, config::STATE_FILE_LIMIT);
  ASSERT_FALSE(fs::exists(dir.path() / "backups"));
  auto manager = open_manager(dir.path(), test_options());
  EXPECT_TRUE(fs::is_directory(dir.path() / "backups"));
  EXPECT_EQ(manager->data_dir, fs::canonical(dir.path()));
  EXPECT_EQ(config::read_release_entry(dir.path(), dir.server_sha256()).version, "Initial server");
  EXPECT_EQ(manager->tls, nullptr);
  EXPECT_EQ(manager->connection_limit->available(), forward::FORWARD_CONNECTION_LIMIT);
}

// Resetting the only shared_ptr drops the manager, which releases the directory lock for the next
// opening.
TEST(OpenManager, OneManagerPerDataDirectoryUntilDropped) {
  DataDir dir(isolated_pools());
  auto first = open_manager(dir.path(), test_options());
  EXPECT_EQ(message_of([&] { open_manager(dir.path(), test_options()); }),
            "Another manager already owns this data directory");
  first.reset();
  EXPECT_NO_THROW(open_manager(dir.path(), test_options()));
}

// recover_transaction gets the canonical path, the loaded config and a mutable Disk. The audit
// entry it adds shows up in the manager's state, so its changes become the registry. load_jobs
// runs after it, and an empty JobList pointer still lets opening finish.
TEST(OpenManager, MaintenanceStepsRunInOrderBeforeTheManagerExists) {
  DataDir dir(isolated_pools());
  std::vector<std::string> calls;
  ManagerOptions options = test_options();
  options.maintenance.recover_transaction = [&](const fs::path& data_dir, config::Disk& disk,
                                                const config::Config& config) {
    EXPECT_EQ(data_dir, fs::canonical(dir.path()));
    EXPECT_EQ(config.server_sha256, dir.server_sha256());
    disk.audit.push_back(config::Audit{"2025-01-01T00:00:00Z", "maintenance-rollback", std::nullopt, "ok"});
    calls.push_back("recover");
  };
  options.maintenance.load_jobs = [&](const fs::path&) {
    calls.push_back("jobs");
    return std::shared_ptr<JobList>();
  };
  auto manager = open_manager(dir.path(), options);
  EXPECT_EQ(calls, (std::vector<std::string>{"recover", "jobs"}));
  {
    auto state = manager->state.lock();
    EXPECT_EQ(state->audit.size(), 1u);
  }

  // A failing step ends the opening and releases the lock.
  manager.reset();
  // A throwing load_jobs ends the opening with its own message and leaves the lock free.
  options.maintenance.load_jobs = [](const fs::path&) -> std::shared_ptr<JobList> {
    throw Error("Job history limit exceeded");
  };
  EXPECT_EQ(message_of([&] { open_manager(dir.path(), options); }), "Job history limit exceeded");
  EXPECT_NO_THROW(config::lock_data_dir(dir.path()));
}

// A second acquire fails with the busy message instead of waiting. The first guard still owns the
// lock until release, after which acquiring works again.
TEST(OperationLock, BusyWaitGivesUpAndLeavesTheHolderAlone) {
  DataDir dir(isolated_pools());
  auto manager = open_manager(dir.path(), test_options());
  OperationGuard held = run(acquire_operation_lock(manager));
  EXPECT_EQ(message_of([&] { run(acquire_operation_lock(manager)); }),
            "Another instance operation is still running");
  EXPECT_TRUE(held.owns_lock());
  EXPECT_TRUE(manager->operation_lock.is_locked());
  held.release();
  EXPECT_NO_THROW(run(acquire_operation_lock(manager)));
}

// Any transaction.json, even an empty object, makes acquire refuse and release the lock before
// returning, so try_lock succeeds at once.
TEST(OperationLock, RefusedWhileADataSwitchAwaitsRecovery) {
  DataDir dir(isolated_pools());
  auto manager = open_manager(dir.path(), test_options());
  config::write_atomic(dir.path() / "transaction.json", "{}");
  EXPECT_EQ(message_of([&] { run(acquire_operation_lock(manager)); }),
            "An unfinished data switch requires recovery; restart the manager or run doctor while stopped");
  // The refusal released the lock at once.
  EXPECT_FALSE(manager->operation_lock.is_locked());
  EXPECT_TRUE(manager->operation_lock.try_lock().has_value());
}

// The first record_audit writes one entry. With a non-empty directory in place of state.json, the
// rename over it fails even for root. The in-memory audit stays at one entry, and the moved-away
// file can be put back unchanged.
TEST(Registry, RecordAuditSaveFailureChangesNothing) {
  DataDir dir(isolated_pools());
  auto manager = open_manager(dir.path(), test_options());
  record_audit(*manager, "certificate-reload", std::nullopt, "ok");
  EXPECT_EQ(dir.read_state().audit.size(), 1u);

  // A non-empty directory where state.json lives makes the atomic replace fail, also for root.
  const std::string before = config::read_limited_file(dir.path() / "state.json", config::STATE_FILE_LIMIT);
  fs::rename(dir.path() / "state.json", dir.scratch() / "state.json");
  fs::create_directories(dir.path() / "state.json" / "blocker");
  EXPECT_THROW(record_audit(*manager, "certificate-reload", std::nullopt, "ok"), Error);
  {
    auto state = manager->state.lock();
    EXPECT_EQ(state->audit.size(), 1u);
  }
  fs::remove_all(dir.path() / "state.json");
  fs::rename(dir.scratch() / "state.json", dir.path() / "state.json");
  EXPECT_EQ(config::read_limited_file(dir.path() / "state.json", config::STATE_FILE_LIMIT), before);
}

// A save whose rename its directory flush did not make durable fails like any other: the registry in
// memory keeps what it had, and state.json is put back to match it.
TEST(Registry, ASaveWhoseRenameIsNotDurableChangesNothing) {
  DataDir dir(isolated_pools());
  auto manager = open_manager(dir.path(), test_options());
  record_audit(*manager, "certificate-reload", std::nullopt, "ok");
  const std::string before = config::read_limited_file(dir.path() / "state.json", config::STATE_FILE_LIMIT);
  bool renamed = false;
  {
    // The hook fails only the directory flush that directly follows the rename of state.json.
    // std::exchange clears the flag, so later flushes pass.
    sarovel::testing::StorageSteps steps(dir.path(), [&](const config::StorageEvent& e) {
      if (e.step == config::StorageStep::rename && e.target.filename() == config::STATE_FILE) renamed = true;
      if (e.step == config::StorageStep::directory_flush && std::exchange(renamed, false)) {
        throw Error("Input/output error (os error 5)", 5);
      }
    });
    // The I/O error comes back wrapped as an atomic write failure. The in-memory audit keeps its
    // single entry, and state.json is back to its earlier bytes.
    EXPECT_EQ(sarovel::testing::message_of(
                  [&] { record_audit(*manager, "certificate-reload", std::nullopt, "failed"); }),
              "Atomic write failed: Input/output error (os error 5)");
  }
  {
    auto state = manager->state.lock();
    EXPECT_EQ(state->audit.size(), 1u);
  }
  EXPECT_EQ(config::read_limited_file(dir.path() / "state.json", config::STATE_FILE_LIMIT), before);
}

TEST(Registry, FindInstanceAndStatus) {
  DataDir dir(isolated_pools());
  config::Disk disk;
  config::Instance instance = dir.make_instance();
  disk.instances.emplace(instance.id, instance);
  dir.write_state(disk);
  auto manager = open_manager(dir.path(), test_options());
  // find_instance returns the stored record and throws Instance not found for an unknown id.
  EXPECT_EQ(find_instance(*manager, instance.id), instance);
  EXPECT_EQ(message_of([&] { find_instance(*manager, config::Uuid::random_v4()); }), "Instance not found");
  EXPECT_FALSE(is_instance_running(*manager, instance.id));

  Processes processes;
  ErrorTexts errors;
  // Status precedence shown here: stopped with no process and no error text, failed once an error
  // text exists, and archived ahead of failed.
  EXPECT_EQ(instance_status(instance, processes, errors), "stopped");
  errors.emplace(instance.id, std::string(STARTUP_FAILED_TEXT));
  EXPECT_EQ(instance_status(instance, processes, errors), "failed");
  instance.archived = true;
  EXPECT_EQ(instance_status(instance, processes, errors), "archived");
}

// The order in which opening meets its refusals, and what each refusal leaves behind.
constexpr const char* SYMLINK = "Symbolic links are not allowed in manager storage";

// The message of the error open_manager throws for path.
std::string opening_error(const fs::path& path) {
  return message_of([&] { open_manager(path, test_options()); });
}

// Every case below must refuse and leave the lock free. Symlinked instances, bin or state.json are
// caught first. Then come a registry with schema 2, a config whose management port is 80, and a
// bin directory that is gone, so the pinned executable cannot be read.
TEST(OpenManager, StepsAndTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(DataDir&)> prepare;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"linked instances directory",
       [](DataDir& dir) {
         fs::rename(dir.path() / "instances", dir.scratch() / "instances");
         fs::create_directory_symlink(dir.scratch() / "instances", dir.path() / "instances");
       },
       SYMLINK},
      {"linked bin directory",
       [](DataDir& dir) {
         fs::rename(dir.path() / "bin", dir.scratch() / "bin");
         fs::create_directory_symlink(dir.scratch() / "bin", dir.path() / "bin");
       },
       SYMLINK},
      {"linked state.json",
       [](DataDir& dir) {
         fs::rename(dir.path() / "state.json", dir.scratch() / "state.json");
         fs::create_symlink(dir.scratch() / "state.json", dir.path() / "state.json");
       },
       SYMLINK},
      {"registry that fails validation",
       [](DataDir& dir) {
         config::Disk disk;
         disk.schema = 2;
         dir.write_state(disk);
       },
       "Invalid manager state"},
      {"configuration that fails validation",
       [](DataDir& dir) {
         config::Config c = dir.config();
         c.admin_port = 80;
         dir.write_config(c);
       },
       "Management port must be unprivileged"},
      {"missing bin directory: the pinned executable cannot be read",
       [](DataDir& dir) { fs::remove_all(dir.path() / "bin"); }, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir dir(isolated_pools());
    c.prepare(dir);
    EXPECT_EQ(opening_error(dir.path()), c.expected);
    EXPECT_NO_THROW(config::lock_data_dir(dir.path()));
  }

  // Neither instances nor bin is created by opening.
  DataDir dir(isolated_pools());
  fs::remove_all(dir.path() / "bin");
  fs::remove_all(dir.path() / "instances");
  opening_error(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "bin"));
  EXPECT_FALSE(fs::exists(dir.path() / "instances"));
}

// While the first manager holds the lock, a state.json that is not JSON goes unnoticed, because
// the lock check comes first. An unsupported config schema is still reported under the lock, so
// the config is read before the lock.
TEST(OpenManager, ConfigurationIsReadBeforeTheLockAndTheRegistryAfterIt) {
  DataDir dir(isolated_pools());
  auto first = open_manager(dir.path(), test_options());
  // The registry is read only once the lock is held: a second opening meets the lock first.
  config::write_atomic(dir.path() / "state.json", "not json");
  EXPECT_EQ(opening_error(dir.path()), "Another manager already owns this data directory");
  // The configuration comes before the lock.
  config::Config c = dir.config();
  c.schema = 7;
  dir.write_config(c);
  EXPECT_EQ(opening_error(dir.path()), "Unsupported configuration schema");
}

TEST(OpenManager, UnloadableTlsFilesEndTheOpeningWithTheirCause) {
  DataDirOptions options = isolated_pools();
  DataDir probe(options);
  // The probe directory serves only to name certificate and key paths that do not exist.
  options.tls = config::TlsFiles{probe.scratch() / "absent-cert.pem", probe.scratch() / "absent-key.pem"};
  DataDir dir(options);
  try {
    open_manager(dir.path(), test_options());
    FAIL() << "opened without its certificate";
  } catch (const std::exception& e) {
    const auto chain = error_chain(e);
    ASSERT_GE(chain.size(), 2u);
    // The first link of the chain is the opening's own message, and at least one cause follows it.
    EXPECT_EQ(chain[0], "TLS files could not be loaded");
  }
  EXPECT_NO_THROW(config::lock_data_dir(dir.path()));
}

}  // namespace
}  // namespace sarovel::manager
