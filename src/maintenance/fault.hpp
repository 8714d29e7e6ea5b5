#pragma once

// Named points inside the maintenance area's multi-step changes. A change passes each point by name;
// a test's hook may throw there, making that step fail, or end the process there, standing in for a
// crash, and then reopens the data directory to check that nothing was lost.

#include <functional>
#include <string_view>

namespace sarovel::maintenance {

using FaultHook = std::function<void(std::string_view point)>;

// Runs the hook, when there is one, at `point`.
inline void pass_fault_point(const FaultHook& hook, std::string_view point) {
  if (hook) hook(point);
}

}  // namespace sarovel::maintenance
