#include "maintenance/data_switch.hpp"

#include "config/storage.hpp"
#include "core/error.hpp"
#include "maintenance/transaction.hpp"
#include "manager/manager.hpp"

namespace sarovel::maintenance {

boost::asio::awaitable<nlohmann::json> run_data_switch(std::shared_ptr<manager::Manager> manager,
                                                       config::Uuid instance_id,
                                                       std::optional<std::string> release,
                                                       std::optional<config::Uuid> backup_id,
                                                       FaultHook fault_hook) {
  (void)manager, (void)instance_id, (void)release, (void)backup_id, (void)fault_hook;
  throw Error("The data switch is not available in this build");
  co_return nlohmann::json();
}

void remove_switch_leftovers(const fs::path& data_dir) {
  const fs::path instances = data_dir / config::INSTANCES_DIR;
  for (const std::string& name : config::list_directory(instances)) {
    for (std::string_view prefix : {PREVIOUS_DIR_PREFIX, RESTORE_DIR_PREFIX}) {
      if (!name.starts_with(prefix)) continue;
      // Only names a switch makes: the prefix and a lower-case hyphenated UUID.
      const std::string_view rest = std::string_view(name).substr(prefix.size());
      const auto id = config::Uuid::try_parse(rest);
      if (!id || id->to_string() != rest) continue;
      config::remove_inside_storage(instances, instances / name);
    }
  }
}

}  // namespace sarovel::maintenance
