#pragma once

// The maintenance area's share of opening the manager.

#include "maintenance/fault.hpp"
#include "manager/manager.hpp"

namespace sarovel::maintenance {

// The two opening steps every real run passes to manager::open_manager (ManagerOptions::maintenance):
// roll back an interrupted data switch (recover_transaction) and remove what interrupted work left behind
// (remove_leftovers; each leftover that cannot be removed is kept and named on standard error as a
// warning, and the opening goes on), then load jobs.json with unfinished jobs marked interrupted
// (load_jobs) into Manager::jobs. `fault_hook` reaches the recovery's fault points.
manager::MaintenanceSteps opening_steps(FaultHook fault_hook = {});

}  // namespace sarovel::maintenance
