#pragma once

// A data directory caught in the middle of a data switch: one instance whose live directory holds the
// old data, a staged copy beside it, the transaction record, and the registry as the switch left it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/records.hpp"
#include "config/storage.hpp"
#include "maintenance/transaction.hpp"
#include "support/data_dir.hpp"

namespace sarovel::maintenance::testing {

namespace fs = std::filesystem;

// Where the switch stopped.
enum class SwitchStage {
  record_written,  // live: old data, restore: staged copy
  first_move,      // previous: old data, restore: staged copy, nothing at the live name
  second_move,     // live: staged copy, previous: old data, registry already holds the new record
};

inline const char* stage_name(SwitchStage stage) {
  switch (stage) {
    case SwitchStage::record_written:
      return "record written";
    case SwitchStage::first_move:
      return "first move";
    default:
      return "second move";
  }
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

class InterruptedSwitch {
 public:
  explicit InterruptedSwitch(SwitchStage stage, sarovel::testing::DataDirOptions options = {})
      : dir_(std::move(options)) {
    before_ = dir_.make_instance(0);
    bystander_ = dir_.make_instance(1);
    config::Disk disk;
    disk.instances.emplace(before_.id, before_);
    disk.instances.emplace(bystander_.id, bystander_);
    config::push_audit(disk.audit, "create", before_.id, "ok");
    transaction_ = Transaction{config::Uuid::random_v4(), before_};
    paths_ = data_switch_paths(dir_.path(), transaction_);

    const fs::path old_dir = stage == SwitchStage::record_written ? paths_.live : paths_.previous;
    const fs::path staged_dir = stage == SwitchStage::second_move ? paths_.live : paths_.restore;
    fs::create_directories(old_dir / "data");
    write_text(old_dir / "data" / "world.db", "old data");
    fs::create_directories(staged_dir / "tmp");
    write_text(staged_dir / "world.db", "staged data");
    fs::create_directories(config::instance_dir(dir_.path(), bystander_.id));

    if (stage == SwitchStage::second_move) {
      config::Instance switched = before_;
      switched.revision += 1;
      switched.settings.label = "Switched";
      disk.instances.insert_or_assign(switched.id, switched);
      config::push_audit(disk.audit, "update", before_.id, "checking");
    }
    dir_.write_state(disk);
    disk_ = disk;
    config::write_atomic(record_path(), serialize_transaction(transaction_));
  }

  sarovel::testing::DataDir& dir() { return dir_; }
  const fs::path& path() const { return dir_.path(); }
  const config::Config& config() const { return dir_.config(); }
  const config::Instance& before() const { return before_; }
  const config::Instance& bystander() const { return bystander_; }
  const Transaction& transaction() const { return transaction_; }
  const DataSwitchPaths& paths() const { return paths_; }
  // The registry as state.json held it when the switch stopped.
  const config::Disk& disk_at_stop() const { return disk_; }
  fs::path record_path() const { return dir_.path() / config::TRANSACTION_FILE; }

  std::size_t rollback_entries(const config::Disk& disk) const {
    std::size_t count = 0;
    for (const auto& entry : disk.audit) count += entry.action == "maintenance-rollback";
    return count;
  }

  // Everything a finished recovery leaves: the old data under the live name and nothing beside it, the
  // record gone, and state.json holding `before` with the rollback entry last.
  void expect_recovered(const config::Disk& in_memory, std::size_t rollbacks = 1) const {
    EXPECT_FALSE(fs::exists(record_path()));
    EXPECT_EQ(read_text(paths_.live / "data" / "world.db"), "old data");
    EXPECT_FALSE(fs::exists(paths_.live / "world.db"));
    EXPECT_FALSE(fs::exists(paths_.previous));
    EXPECT_FALSE(fs::exists(paths_.restore));
    EXPECT_TRUE(fs::is_directory(config::instance_dir(dir_.path(), bystander_.id)));
    const config::Disk saved = dir_.read_state();
    EXPECT_EQ(saved, in_memory);
    EXPECT_EQ(saved.instances.at(before_.id), before_);
    EXPECT_EQ(saved.instances.at(bystander_.id), bystander_);
    ASSERT_FALSE(saved.audit.empty());
    EXPECT_EQ(saved.audit.back().action, "maintenance-rollback");
    EXPECT_EQ(saved.audit.back().instance, before_.id);
    EXPECT_EQ(saved.audit.back().outcome, "ok");
    EXPECT_EQ(rollback_entries(saved), rollbacks);
  }

 private:
  sarovel::testing::DataDir dir_;
  config::Instance before_;
  config::Instance bystander_;
  Transaction transaction_;
  DataSwitchPaths paths_;
  config::Disk disk_;
};

}  // namespace sarovel::maintenance::testing
