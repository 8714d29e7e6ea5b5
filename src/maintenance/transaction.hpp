#pragma once

// The record of a data switch in progress, transaction.json: the switch's id, which names its two side
// directories, and the instance record as it was before the switch.

#include <filesystem>
#include <string>
#include <string_view>

#include "config/ids.hpp"
#include "config/records.hpp"
#include "json/record.hpp"

namespace sarovel::maintenance {

namespace fs = std::filesystem;

inline constexpr std::string_view PREVIOUS_DIR_PREFIX = ".previous-";
inline constexpr std::string_view RESTORE_DIR_PREFIX = ".restore-";

struct Transaction {
  config::Uuid id;
  config::Instance before;
  friend bool operator==(const Transaction&, const Transaction&) = default;
};

const json::Record<Transaction>& describe(std::type_identity<Transaction>);

// The bytes of transaction.json: {"id", "before"} in the record files' layout.
std::string serialize_transaction(const Transaction& transaction);
// transaction.json text: the object form (both members, nothing else) or the two-element array form.
Transaction deserialize_transaction(std::string_view text);

// The three directories of a switch, all directly in <data_dir>/instances.
struct DataSwitchPaths {
  fs::path live;      // <instance id>: the instance's directory
  fs::path previous;  // .previous-<transaction id>: the old live directory after the swap
  fs::path restore;   // .restore-<transaction id>: the staged copy until it takes the live name
};

DataSwitchPaths data_switch_paths(const fs::path& data_dir, const Transaction& transaction);

}  // namespace sarovel::maintenance
