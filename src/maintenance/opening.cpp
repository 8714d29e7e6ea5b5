#include "maintenance/opening.hpp"

#include <memory>
#include <utility>

#include "maintenance/data_switch.hpp"
#include "maintenance/jobs.hpp"
#include "maintenance/recovery.hpp"

namespace sarovel::maintenance {

manager::MaintenanceSteps opening_steps(FaultHook fault_hook) {
  manager::MaintenanceSteps steps;
  steps.recover_transaction = [hook = std::move(fault_hook)](const fs::path& data_dir, config::Disk& disk,
                                                             const config::Config& config) {
    recover_transaction(data_dir, disk, config, hook);
    // With no record left, no switch is in progress: side directories of one that crashed while it
    // staged, or that committed before removing the old data, are only in the way.
    remove_switch_leftovers(data_dir);
  };
  steps.load_jobs = [](const fs::path& data_dir) {
    return std::make_shared<manager::JobList>(load_jobs(data_dir));
  };
  return steps;
}

}  // namespace sarovel::maintenance
