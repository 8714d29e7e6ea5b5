#pragma once

// Waits of instance supervision short enough for component tests with real servers to finish in
// seconds. Header-only: it needs the manager area, which the support library does not link.

#include <chrono>

#include "manager/timings.hpp"

namespace sarovel::testing {

// The shortened waits every component suite shares, with the two that suites tune to their own
// scenarios: how long an operation waits for the lock, and how long a start may take.
inline manager::Timings fast_timings(std::chrono::steady_clock::duration operation_lock_timeout,
                                     std::chrono::steady_clock::duration startup_timeout) {
  using namespace std::chrono_literals;
  manager::Timings t;
  t.operation_lock_timeout = operation_lock_timeout;
  t.probe_request_timeout = 400ms;
  t.startup_timeout = startup_timeout;
  t.health_probe_interval = 50ms;
  t.exit_poll_interval = 100ms;
  t.process.stop_wait = 2s;
  t.process.kill_wait = 1s;
  t.process.job_drain_timeout = 2s;
  return t;
}

}  // namespace sarovel::testing
