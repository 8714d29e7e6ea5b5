#pragma once

// Every wait of instance supervision in one value, with the production values as defaults. Tests hand
// a shortened copy to open_manager so that they finish in seconds; production code never changes it.

#include <chrono>
#include <cstddef>

#include "forward/forwarder.hpp"
#include "manager/process.hpp"

namespace sarovel::manager {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds OPERATION_LOCK_TIMEOUT = 40s;
inline constexpr std::chrono::seconds PROBE_REQUEST_TIMEOUT = 2s;
inline constexpr std::chrono::seconds STARTUP_TIMEOUT = 25s;
inline constexpr std::size_t HEALTH_PROBE_ATTEMPTS = 80;
inline constexpr std::chrono::milliseconds HEALTH_PROBE_INTERVAL = 250ms;
inline constexpr std::chrono::seconds EXIT_POLL_INTERVAL = 1s;

struct Timings {
  // Longest wait for the operation lock (acquire_operation_lock, autostart).
  std::chrono::steady_clock::duration operation_lock_timeout = OPERATION_LOCK_TIMEOUT;
  // Total time-out of one request of the health-probe client.
  std::chrono::steady_clock::duration probe_request_timeout = PROBE_REQUEST_TIMEOUT;
  // Deadline of a whole health probe.
  std::chrono::steady_clock::duration startup_timeout = STARTUP_TIMEOUT;
  // Health requests at most, and the pause after each failed one.
  std::size_t health_probe_attempts = HEALTH_PROBE_ATTEMPTS;
  std::chrono::steady_clock::duration health_probe_interval = HEALTH_PROBE_INTERVAL;
  // Pause before each pass of the exit watcher.
  std::chrono::steady_clock::duration exit_poll_interval = EXIT_POLL_INTERVAL;
  // The waits of a process-tree stop.
  ProcessTimings process;
  // The limits of the public port forwarders.
  forward::ForwarderTimings forwarder;
};

}  // namespace sarovel::manager
