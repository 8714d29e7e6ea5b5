#include "cli/service_host.hpp"

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/storage.hpp"
#include "core/error.hpp"
#include "platform/signals.hpp"

namespace sarovel::cli {

namespace asio = boost::asio;
using platform::ServiceState;
using platform::ServiceStatus;
using platform::ServiceStatusHandle;

namespace {

using ControlHandler = std::uint32_t (*)(std::uint32_t, std::uint32_t, void*, void*);

// SERVICE_DATA_DIR: set once by the dispatcher before the service thread starts, read by service_main.
std::mutex g_data_dir_mutex;
std::optional<std::filesystem::path> g_service_data_dir;

std::optional<std::filesystem::path> service_data_dir() {
  std::lock_guard lock(g_data_dir_mutex);
  return g_service_data_dir;
}

// The connection to the service manager for one `service` run: what the control dispatcher and the
// service main routine share. It lives on the dispatcher's stack until the service thread has ended.
struct Dispatcher {
  std::shared_ptr<platform::NotifySocket> socket;
  ServiceOptions options;

  std::mutex mutex;
  ControlHandler handler = nullptr;
  void* context = nullptr;
  // Controls that arrived before the handler was registered; handed over at registration, so that a
  // stop during start-up is not lost.
  std::vector<std::uint32_t> early_controls;

  // The stop signal's writer: the control handler's context for as long as controls can arrive.
  std::optional<StopSender> stop_sender;

  // The outcome of the run, which the process's exit status reports.
  std::exception_ptr run_error;

  void dispatch(std::uint32_t control) {
    ControlHandler h = nullptr;
    void* ctx = nullptr;
    {
      std::lock_guard lock(mutex);
      if (handler == nullptr) {
        early_controls.push_back(control);
        return;
      }
      h = handler;
      ctx = context;
    }
    h(control, 0, nullptr, ctx);
  }
};

std::atomic<Dispatcher*> g_dispatcher{nullptr};

// Registers the control handler with the running dispatcher and gives the status handle.
ServiceStatusHandle register_control_handler(const char* name, ControlHandler handler, void* context) {
  Dispatcher* dispatcher = g_dispatcher.load();
  if (dispatcher == nullptr) throw Error("The service control dispatcher is not running");
  if (std::string_view(name) != SERVICE_NAME) throw Error("Unknown service name");
  std::vector<std::uint32_t> early;
  {
    std::lock_guard lock(dispatcher->mutex);
    dispatcher->handler = handler;
    dispatcher->context = context;
    early.swap(dispatcher->early_controls);
  }
  for (const std::uint32_t control : early) handler(control, 0, nullptr, context);
  return ServiceStatusHandle(dispatcher->socket);
}

ServiceStatus start_pending_status() {
  return {.state = ServiceState::start_pending, .checkpoint = 1, .wait_hint_ms = SERVICE_WAIT_HINT_MS};
}

ServiceStatus running_status() {
  return {.state = ServiceState::running,
          .controls_accepted = platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN};
}

ServiceStatus stop_pending_status(std::uint32_t checkpoint) {
  return {.state = ServiceState::stop_pending,
          .checkpoint = checkpoint,
          .wait_hint_ms = checkpoint == 0 ? 0 : SERVICE_WAIT_HINT_MS};
}

// Reports STOP_PENDING at every tick while a stop is pending. The first tick is due at once. A failed
// report must not end the graceful stop: abandoning the serve run here would kill instances mid-write,
// so the failure is printed and the next tick tries again.
asio::awaitable<void> report_stop_pending(StopReceiver stop, ServiceStatusHandle status,
                                          std::chrono::steady_clock::duration tick,
                                          std::function<void(std::uint32_t)> on_tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint32_t checkpoint = 1;
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    if (stop.value()) {
      ++checkpoint;
      try {
        status.set_status(stop_pending_status(checkpoint));
      } catch (const std::exception& e) {
        print_error_line("Service status report failed: " + outermost_message(e));
      }
    }
    if (on_tick) on_tick(checkpoint);
    due += tick;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void write_service_error(const std::filesystem::path& data_dir, const std::exception_ptr& error) noexcept {
  try {
    config::write_atomic(data_dir / SERVICE_ERROR_FILE, outermost_message(error));
  } catch (...) {
    // Nowhere left to report it: the exit status still tells the service manager that the run failed.
  }
}

void run_service_main_body(const std::filesystem::path& data_dir, Dispatcher& dispatcher) {
  // Named, not a structured binding: the run's lambda below captures the receiver, and clang before
  // version 16 cannot capture a structured binding.
  std::pair<StopSender, StopReceiver> signal = make_stop_signal();
  StopReceiver& first_reader = signal.second;
  // The writer outlives the run: controls may arrive until the dispatcher ends.
  StopSender& writer = dispatcher.stop_sender.emplace(std::move(signal.first));
  const ServiceStatusHandle status = register_control_handler(SERVICE_NAME, service_control_handler, &writer);
  status.set_status(start_pending_status());

  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (...) {
    rethrow_with_context("Failed building the service runtime");
  }
  std::exception_ptr failure;
  try {
    runtime->block_on<void>([&]() -> asio::awaitable<void> {
      co_await asio::co_spawn(
          runtime->executor(),
          run_service(*runtime, data_dir, std::move(first_reader), status, dispatcher.options),
          asio::use_awaitable);
    });
  } catch (...) {
    failure = std::current_exception();
  }
  // The runtime's tasks are dropped with it; waits on the stop signal go first, so that a late STOP
  // never wakes a task of a runtime that is gone.
  runtime->shutdown();
  writer.forget_waiters();
  runtime.reset();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::uint32_t control_for_signal(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return SERVICE_CONTROL_STOP;
    case SIGHUP:
      return SERVICE_CONTROL_PARAMCHANGE;
    case SIGUSR1:
      return SERVICE_CONTROL_USER_1;
    case SIGUSR2:
      return SERVICE_CONTROL_USER_2;
    default:
      return SERVICE_CONTROL_INTERROGATE;
  }
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t /*event_type*/, void* /*event_data*/,
                                      void* context) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      static_cast<StopSender*>(context)->send();
      return SERVICE_NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_NO_ERROR;
    default:
      return SERVICE_ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void report_service_running(const ServiceStatusHandle& status) {
  try {
    status.set_status(running_status());
  } catch (...) {
    // The service keeps serving; the service manager will time the start out on its own.
  }
}

asio::awaitable<void> run_service(Runtime& runtime, std::filesystem::path data_dir, StopReceiver stop,
                                  ServiceStatusHandle status, ServiceOptions options) {
  ReadyCallback ready = [status] { report_service_running(status); };
  const auto executor = co_await asio::this_coro::executor;
  // Whichever ends first, the other is cancelled; the ticker only ends when cancelled, so the result is
  // the serve run's, success or failure alike.
  auto serve_run = options.serve(runtime, std::move(data_dir), stop, std::move(ready));
  auto ticker = report_stop_pending(stop, status, options.status_tick, std::move(options.on_status_tick));
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(serve_run), asio::deferred),
                                                       asio::co_spawn(executor, std::move(ticker), asio::deferred));
  auto [order, serve_error, ticker_error] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (serve_error) std::rethrow_exception(serve_error);
    co_return;
  }
  if (ticker_error) std::rethrow_exception(ticker_error);
}

void service_main(int /*argc*/, char** /*argv*/) {
  Dispatcher* dispatcher = g_dispatcher.load();
  const auto data_dir = service_data_dir();
  if (dispatcher == nullptr) return;
  if (!data_dir) {
    // Nothing is registered, reported or written: there is no directory to write into.
    dispatcher->run_error = std::make_exception_ptr(Error("Service data path missing"));
    return;
  }
  try {
    run_service_main_body(*data_dir, *dispatcher);
  } catch (...) {
    dispatcher->run_error = std::current_exception();
    // Written before the stopped report, which on this platform is the process's exit status.
    write_service_error(*data_dir, dispatcher->run_error);
  }
}

void dispatch_service(const std::filesystem::path& data_dir, ServiceOptions options) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(data_dir.c_str(), nullptr), &::free);
  if (!resolved) throw_os_error();
  {
    std::lock_guard lock(g_data_dir_mutex);
    if (g_service_data_dir) throw Error("Service already initialized");
    g_service_data_dir.emplace(resolved.get());
  }

  Dispatcher dispatcher;
  dispatcher.options = std::move(options);
  try {
    dispatcher.socket = platform::connect_notify_socket_from_environment();
  } catch (...) {
    rethrow_with_context(
        "The service manager is not reachable; run the manager in a terminal with `serve` instead");
  }

  // Installed before the service thread starts, so that a stop during start-up is already a control.
  platform::SignalPipe signals{SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};
  g_dispatcher.store(&dispatcher);
  std::thread service_thread;
  try {
    service_thread = std::thread([&signals] {
      service_main(0, nullptr);
      signals.close();
    });
  } catch (const std::system_error& e) {
    g_dispatcher.store(nullptr);
    throw Error("Could not start the service thread: " + std::string(e.what()));
  }
  while (const auto signal_number = signals.wait()) {
    // SIGHUP, SIGUSR1 and SIGUSR2 become controls the handler does not implement: they change nothing.
    dispatcher.dispatch(control_for_signal(*signal_number));
  }
  service_thread.join();
  g_dispatcher.store(nullptr);
  if (dispatcher.run_error) std::rethrow_exception(dispatcher.run_error);
}

}  // namespace sarovel::cli
