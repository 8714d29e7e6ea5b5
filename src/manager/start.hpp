#pragma once

// Instance start: release check, server.json refresh, port reservation, launch in a job, health probe
// on the loopback backend port, and the public port forwarder.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "config/ids.hpp"
#include "config/records.hpp"

namespace sarovel::manager {

class Manager;

// The largest health answer body accepted.
inline constexpr std::size_t HEALTH_BODY_LIMIT = 16'384;
inline constexpr std::string_view HEALTH_PATH = "/health";

inline constexpr std::string_view ARCHIVED_START_MESSAGE = "Restore the archived instance first";
inline constexpr std::string_view EXITED_ENTRY_MESSAGE =
    "Process exited; refresh its status before restarting";
inline constexpr std::string_view PORT_OCCUPIED_MESSAGE =
    "A reserved port is occupied; no process was launched";
inline constexpr std::string_view STARTUP_TIMED_OUT_MESSAGE = "Community startup timed out";
inline constexpr std::string_view STARTUP_INTERRUPTED_MESSAGE = "Startup interrupted";
inline constexpr std::string_view EXITED_DURING_STARTUP_MESSAGE = "Community server exited during startup";
inline constexpr std::string_view HEALTH_TOO_LARGE_MESSAGE = "Health response too large";
inline constexpr std::string_view HEALTH_NOT_JSON_MESSAGE = "Health response is not valid JSON";
inline constexpr std::string_view UNEXPECTED_PROCESS_MESSAGE =
    "Unexpected process on the private backend port";
inline constexpr std::string_view RELAY_UNAVAILABLE_MESSAGE =
    "The configured voice relay is unavailable; check public IP and relay ports";

// Brings a stopped or failed instance to running; succeeds without doing anything when its process
// already runs. The caller holds the operation lock for the whole call. After a failure that followed
// the launch, the process tree is stopped, the instance's error text is the startup-failed text and the
// audit log ends with start/failed. Cancellation (an abandoned start) runs no failure handling: it
// leaves the runtime entry as far as the start got. Await it from a coroutine on a strand, as the
// management listener runs its requests: the probe client's deadlines rely on it.
boost::asio::awaitable<void> start_instance(std::shared_ptr<Manager> manager, config::Uuid id);

// Polls GET /health on 127.0.0.1:<backend> until the first 2xx answer, which decides: its body must be
// a JSON object naming this instance and the expected implementation (and, with the relay enabled, a
// ready voice relay). At most Timings::health_probe_attempts requests, each failed one followed by
// Timings::health_probe_interval, all within Timings::startup_timeout. The instance's runtime entry
// must exist; its process is checked before every attempt.
boost::asio::awaitable<void> probe_instance_health(std::shared_ptr<Manager> manager,
                                                   config::Instance instance);

// The checks of a decisive (2xx) health answer body. Throws the probe's error for the body.
void check_health_answer(std::string_view body, const config::Instance& instance);

}  // namespace sarovel::manager
