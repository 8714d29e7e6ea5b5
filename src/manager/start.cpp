#include "manager/start.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "config/storage.hpp"
#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "manager/forwarder.hpp"
#include "manager/manager.hpp"
#include "manager/ports.hpp"
#include "manager/process.hpp"
#include "manager/server_config.hpp"
#include "manager/server_identity.hpp"

namespace sarovel::manager {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Waits `duration` on the calling coroutine's executor.
asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

const nlohmann::json* member(const nlohmann::json& document, const char* name) {
  if (!document.is_object()) return nullptr;
  auto it = document.find(name);
  return it == document.end() ? nullptr : &*it;
}

bool is_string_equal(const nlohmann::json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// Whether the process table still holds the instance's entry and its process runs. Throws the probe's
// error otherwise. Never holds the table across a wait.
void check_entry(Manager& manager, const config::Uuid& id) {
  auto processes = manager.processes.lock();
  auto it = processes->find(id);
  if (it == processes->end()) throw Error(std::string(STARTUP_INTERRUPTED_MESSAGE));
  if (it->second.process.try_wait()) throw Error(std::string(EXITED_DURING_STARTUP_MESSAGE));
}

Error timed_out() { return Error(std::string(STARTUP_TIMED_OUT_MESSAGE)); }

}  // namespace

void check_health_answer(std::string_view body, const config::Instance& instance) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    std::throw_with_nested(Error(std::string(HEALTH_NOT_JSON_MESSAGE)));
  }
  // The id is tested first; both identity tests give the same text.
  if (!is_string_equal(member(document, "id"), instance.id.to_string()) ||
      !is_string_equal(member(document, "implementation"), SERVER_IMPLEMENTATION_ID)) {
    throw Error(std::string(UNEXPECTED_PROCESS_MESSAGE));
  }
  if (instance.settings.relay_enabled) {
    const nlohmann::json* relay = member(document, "voiceRelay");
    if (relay == nullptr || !is_string_equal(member(*relay, "status"), "ready")) {
      throw Error(std::string(RELAY_UNAVAILABLE_MESSAGE));
    }
  }
}

asio::awaitable<void> probe_instance_health(std::shared_ptr<Manager> manager, config::Instance instance) {
  const Timings& timings = manager->timings;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  // One deadline over the whole probe: every request and every pause is cut to what is left of it.
  const auto deadline = Clock::now() + timings.startup_timeout;
  for (std::size_t attempt = 0;; ++attempt) {
    if (attempt >= timings.health_probe_attempts) throw timed_out();
    check_entry(*manager, instance.id);

    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) throw timed_out();
    bool decisive = false;
    http::RequestOptions options;
    options.timeout = std::min(manager->http_client.timeout(), left);
    options.body_limit = HEALTH_BODY_LIMIT;
    // The first 2xx answer decides; the body of any other answer is never read.
    options.read_body_if = [&decisive](unsigned status) {
      decisive = status >= 200 && status <= 299;
      return decisive;
    };
    std::optional<http::ClientResponse> response;
    std::optional<http::ClientErrorKind> failed;
    try {
      response = co_await manager->http_client.get(instance.ports.backend, HEALTH_PATH, options);
    } catch (const http::ClientError& e) {
      failed = e.kind();
      if (decisive && e.kind() == http::ClientErrorKind::too_large) {
        throw Error(std::string(HEALTH_TOO_LARGE_MESSAGE));
      }
      if (decisive && !(e.kind() == http::ClientErrorKind::timeout && Clock::now() >= deadline)) {
        throw;  // the body of the decisive answer could not be read
      }
    } catch (const boost::system::system_error& e) {
      // Off a strand, the client's deadline can race with its read and surface as a bare
      // cancellation; only a cancellation of this coroutine itself abandons the probe.
      if (e.code() != asio::error::operation_aborted) throw;
      if (cancellation.cancelled() != asio::cancellation_type::none) throw;
      failed = http::ClientErrorKind::timeout;
    }
    if (failed && Clock::now() >= deadline) throw timed_out();
    if (response && response->status >= 200 && response->status <= 299) {
      check_health_answer(response->body, instance);
      co_return;
    }
    const auto pause_left = deadline - Clock::now();
    if (pause_left <= timings.health_probe_interval) {
      if (pause_left > Clock::duration::zero()) co_await sleep_for(pause_left);
      throw timed_out();
    }
    co_await sleep_for(timings.health_probe_interval);
  }
}

asio::awaitable<void> start_instance(std::shared_ptr<Manager> manager, config::Uuid id) {
  const config::Instance instance = find_instance(*manager, id);
  if (instance.archived) throw Error(std::string(ARCHIVED_START_MESSAGE));
  {
    auto processes = manager->processes.lock();
    auto it = processes->find(id);
    if (it != processes->end()) {
      if (!it->second.process.try_wait()) co_return;  // already running: nothing to do
      throw Error(std::string(EXITED_ENTRY_MESSAGE));
    }
  }

  const platform::ExecutableFile program = open_verified_release(manager->data_dir, instance.release);
  write_server_json(*manager, instance);
  record_audit(*manager, "start", id, "requested");

  Socket listener;
  {
    PortReservation reservation;
    try {
      reservation = bind_instance_ports(instance.ports, manager->config.public_bind);
    } catch (...) {
      rethrow_with_context(std::string(PORT_OCCUPIED_MESSAGE));
    }
    // The public listener stays bound, with early connections waiting in its backlog, until the
    // forwarder takes it; every other port is let go so that the server can bind it.
    listener = take_first_socket(reservation.tcp);
  }

  ChildProcess child =
      spawn_instance_process(manager->job_host, program, config::instance_dir(manager->data_dir, id),
                             instance.ports.backend, instance.settings.memory_mib);
  {
    auto processes = manager->processes.lock();
    processes->insert_or_assign(id, InstanceRuntime(std::move(child), config::now_rfc3339()));
  }

  std::exception_ptr failure;
  try {
    co_await probe_instance_health(manager, instance);
    forward::ForwarderHandle forwarder = spawn_port_forwarder(co_await asio::this_coro::executor, *manager,
                                                     std::move(listener), instance.ports.backend);
    bool recorded = false;
    {
      auto processes = manager->processes.lock();
      auto it = processes->find(id);
      if (it != processes->end()) {
        it->second.forwarder = forwarder;
        it->second.ready = true;
        recorded = true;
      }
    }
    // An entry that vanished meanwhile must not leave its public port held by nobody's forwarder.
    if (!recorded) forwarder.abort();
    record_audit(*manager, "start", id, "ready");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // An abandoned start is no failed start: it changes nothing more.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    listener.reset();
    // A failing tree stop or audit entry is returned in place of the start's own error.
    co_await stop_process_tree(manager, id);
    {
      auto errors = manager->errors.lock();
      errors->insert_or_assign(id, std::string(STARTUP_FAILED_TEXT));
    }
    record_audit(*manager, "start", id, "failed");
    std::rethrow_exception(failure);
  }
  auto errors = manager->errors.lock();
  errors->erase(id);
}

}  // namespace sarovel::manager
