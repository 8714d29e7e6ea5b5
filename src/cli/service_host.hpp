#pragma once

// The manager as a system service. The service manager (systemd) starts `service --data-dir ...` as a
// notify service: the main thread becomes the control dispatcher, turning SIGTERM into the STOP control
// and ignoring SIGHUP, SIGUSR1 and SIGUSR2; the service main routine runs on a thread of its own with a
// runtime of its own, reports its status through the notification socket and leaves the message of a
// failed run in `last-service-error.txt` before the process ends with status 1.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "cli/runtime.hpp"
#include "cli/serve_manager.hpp"
#include "platform/service_notify.hpp"

namespace sarovel::cli {

inline constexpr const char* SERVICE_NAME = "SarovelClusterManager";
inline constexpr const char* SERVICE_ERROR_FILE = "last-service-error.txt";
inline constexpr std::uint32_t SERVICE_WAIT_HINT_MS = 30'000;
inline constexpr std::chrono::seconds STATUS_TICK{5};

// Control codes the dispatcher hands to the control handler, and the handler's answers.
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
// SIGUSR1 and SIGUSR2 arrive as the first two user-defined controls.
inline constexpr std::uint32_t SERVICE_CONTROL_USER_1 = 128;
inline constexpr std::uint32_t SERVICE_CONTROL_USER_2 = 129;
inline constexpr std::uint32_t SERVICE_NO_ERROR = 0;
inline constexpr std::uint32_t SERVICE_ERROR_CALL_NOT_IMPLEMENTED = 120;

// The control that a signal stands for: SIGTERM is STOP (systemd sends it to stop the unit and at
// system shutdown alike), SIGHUP a parameter change, SIGUSR1/SIGUSR2 user controls.
std::uint32_t control_for_signal(int signal_number);

// The serve run that a service runs, replaceable so that the host can be exercised on its own.
using ServeRun = std::function<boost::asio::awaitable<void>(
    Runtime&, std::filesystem::path, std::optional<StopReceiver>, std::optional<ReadyCallback>)>;

struct ServiceOptions {
  std::chrono::steady_clock::duration status_tick = STATUS_TICK;
  ServeRun serve = serve_manager;
  // Called on the runtime after every tick of the status reporter, report or not, with the checkpoint
  // last reported (1 before the stop). Empty in the service itself; tests wait on it instead of a clock.
  std::function<void(std::uint32_t checkpoint)> on_status_tick;
};

// What the `service` command does (its command body, run_service_dispatcher, calls this on the main
// thread): canonicalises the data directory, connects to the service manager
// (NOTIFY_SOCKET) and dispatches its controls until the service main routine has ended. Throws when the
// data directory cannot be resolved, when the service manager cannot be reached (the process was not
// started as a notify service), and with the run's own error after a failed run (whose message is then
// already in `last-service-error.txt`).
void dispatch_service(const std::filesystem::path& data_dir, ServiceOptions options = {});

// The service main routine; the dispatcher runs it on a thread of its own. The arguments are ignored.
void service_main(int argc, char** argv);

// Answers one control; `context` is the StopSender of the run. Only sets the stop signal, never waits.
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                      void* context);

// Runs the serve run on `runtime` and, while a stop is pending, reports STOP_PENDING with a rising checkpoint
// every tick. A failed report is printed and the graceful stop goes on. Gives the serve run's result.
boost::asio::awaitable<void> run_service(Runtime& runtime, std::filesystem::path data_dir, StopReceiver stop,
                                         platform::ServiceStatusHandle status, ServiceOptions options = {});

// Reports RUNNING; a failure is ignored.
void report_service_running(const platform::ServiceStatusHandle& status);

}  // namespace sarovel::cli
