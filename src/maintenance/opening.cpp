#include "maintenance/opening.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "maintenance/jobs.hpp"
#include "maintenance/leftovers.hpp"
#include "maintenance/recovery.hpp"

namespace sarovel::maintenance {

manager::MaintenanceSteps opening_steps(FaultHook fault_hook) {
  manager::MaintenanceSteps steps;
  steps.recover_transaction = [hook = std::move(fault_hook)](const fs::path& data_dir, config::Disk& disk,
                                                             const config::Config& config) {
    recover_transaction(data_dir, disk, config, hook);
    // With no record left and manager.lock held, nothing is in progress: side directories of a switch
    // that crashed while it staged or before it removed the old data, unfinished snapshot copies and
    // deletions, and temporary files of atomic writes are only in the way. What cannot be removed is
    // named and kept; it costs space, and must not keep every instance down.
    for (const KeptLeftover& kept : remove_leftovers(data_dir)) {
      const std::string line = std::string(LEFTOVER_KEPT_LINE) + kept.path + ": " + kept.reason + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    std::fflush(stderr);
  };
  steps.load_jobs = [](const fs::path& data_dir) {
    return std::make_shared<manager::JobList>(load_jobs(data_dir));
  };
  return steps;
}

}  // namespace sarovel::maintenance
