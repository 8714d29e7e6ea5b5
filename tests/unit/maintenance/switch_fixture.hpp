#pragma once

// A data directory with one instance of the stand-in server and a second staged release of it, and
// the managers opened on it one after another, as successive runs of the manager would.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/ids.hpp"
#include "config/releases.hpp"
#include "config/storage.hpp"
#include "maintenance/opening.hpp"
#include "manager/instance_ops.hpp"
#include "manager/manager.hpp"
#include "manager/process.hpp"
#include "support/community_server.hpp"
#include "support/data_dir.hpp"
#include "support/manager_fixture.hpp"
#include "support/timings.hpp"

namespace sarovel::maintenance::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline manager::Timings switch_timings() { return sarovel::testing::fast_timings(300ms, 3s); }

// Pools from the lane of test ports this process claimed, so that tests in parallel binaries never share a
// port (a pool derived from the process id alone could overlap another binary's lane).
inline sarovel::testing::DataDirOptions switch_pools() { return manager::testing::isolated_pools(); }

// One run of the manager on a data directory: opened like a real run (recovery and jobs.json), with an
// io_context of its own. Closing it stops the instances it started.
class ManagerRun {
 public:
  explicit ManagerRun(const fs::path& data_dir, FaultHook recovery_hook = {},
                      manager::Timings timings = switch_timings()) {
    manager::ManagerOptions options;
    options.timings = timings;
    options.maintenance = opening_steps(std::move(recovery_hook));
    manager_ = manager::open_manager(data_dir, std::move(options));
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ManagerRun(const ManagerRun&) = delete;
  ManagerRun& operator=(const ManagerRun&) = delete;
  ~ManagerRun() { close(); }

  void close() {
    if (manager_) {
      manager::testing::stop_every_instance(manager_,
                                            [this](asio::awaitable<void> task) { run(std::move(task)); });
      manager_.reset();
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  const std::shared_ptr<manager::Manager>& manager() const { return manager_; }
  manager::Manager* operator->() const { return manager_.get(); }

  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("operation hung");
    return future.get();
  }

  bool running(const config::Uuid& id) { return manager::is_instance_running(*manager_, id); }
  config::Instance record(const config::Uuid& id) {
    auto state = manager_->state.lock();
    return state->instances.at(id);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<manager::Manager> manager_;
};

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every path below `root` with the SHA-256 of its content ("dir" for a directory).
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    if (entry.is_symlink()) {
      out[rel] = "link";
    } else if (entry.is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = config::sha256_hex(file_text(entry.path()));
    }
  }
  return out;
}

// What an update leaves of an instance directory: the snapshot carries no "tmp" contents, so the
// staged copy has an empty "tmp".
inline std::map<std::string, std::string> tree_after_switch(std::map<std::string, std::string> tree) {
  std::erase_if(tree, [](const auto& item) { return item.first.starts_with("tmp/"); });
  tree["tmp"] = "dir";
  return tree;
}

// Names in `instances` that a switch left beside the instance directories.
inline std::vector<std::string> side_directories(const fs::path& data_dir) {
  std::vector<std::string> out;
  for (const std::string& name : config::list_directory(data_dir / config::INSTANCES_DIR)) {
    if (name.starts_with(".")) out.push_back(name);
  }
  return out;
}

inline std::string last_audit_action(const fs::path& data_dir) {
  const config::Disk disk = config::deserialize_disk(
      config::read_limited_file(data_dir / config::STATE_FILE, config::STATE_FILE_LIMIT));
  return disk.audit.empty() ? std::string() : disk.audit.back().action;
}

// The data directory of a switch test: one instance with files of its own (one in "tmp"), and a second
// release of the stand-in staged in the catalog.
class SwitchSetup {
 public:
  explicit SwitchSetup(sarovel::testing::DataDirOptions options = switch_pools()) : dir_(std::move(options)) {
    ManagerRun run(dir_.path());
    instance_ = run.run(manager::create_instance_operation(
        run.manager(), config::Uuid::random_v4(),
        config::Settings{"Community", "eu-west", false, 100, 1024, false}));
    const fs::path live = live_dir();
    fs::create_directories(live / "data" / "maps");
    std::ofstream(live / "data" / "world.db") << "world of the old release";
    std::ofstream(live / "data" / "maps" / "north.map") << std::string(100'000, 'n');
    std::ofstream(live / "tmp" / "scratch.txt") << "scratch";

    const fs::path second = dir_.scratch() / "server-two";
    sarovel::testing::copy_community_server(second, "\nsecond release");
    second_release_ = config::sha256_hex(file_text(second));
    config::stage_release(dir_.path(), second, second_release_, "Second");
  }

  sarovel::testing::DataDir& dir() { return dir_; }
  const fs::path& path() const { return dir_.path(); }
  const config::Instance& instance() const { return instance_; }
  const config::Uuid& id() const { return instance_.id; }
  const std::string& second_release() const { return second_release_; }
  fs::path live_dir() const { return config::instance_dir(dir_.path(), instance_.id); }
  fs::path record_path() const { return dir_.path() / config::TRANSACTION_FILE; }

  // The record an update to the second release stores.
  config::Instance updated_record(const config::Instance& before) const {
    config::Instance updated = before;
    updated.release = second_release_;
    updated.revision += 1;
    return updated;
  }

 private:
  sarovel::testing::DataDir dir_;
  config::Instance instance_;
  std::string second_release_;
};

// What a finished rollback or recovery leaves: the old tree under the live name and the record from
// before the switch in `run`'s registry, no transaction.json, and nothing beside the instance
// directories.
inline void expect_old_data_back(const SwitchSetup& setup, ManagerRun& run,
                                 const std::map<std::string, std::string>& tree) {
  EXPECT_EQ(tree_of(setup.live_dir()), tree);
  EXPECT_EQ(run.record(setup.id()), setup.instance());
  EXPECT_FALSE(fs::exists(setup.record_path()));
  EXPECT_EQ(side_directories(setup.path()), std::vector<std::string>{});
}

}  // namespace sarovel::maintenance::testing
