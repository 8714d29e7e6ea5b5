#include "manager/background.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "config/ids.hpp"
#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "manager/manager.hpp"
#include "manager/start.hpp"

namespace sarovel::manager {

namespace asio = boost::asio;

namespace {

std::vector<config::Uuid> autostart_ids(Manager& manager) {
  std::vector<config::Uuid> ids;
  auto state = manager.state.lock();
  for (const auto& [id, instance] : state->instances) {
    if (instance.settings.autostart && !instance.archived) ids.push_back(id);
  }
  return ids;
}

// The ids of entries whose process has exited, or cannot be asked; the caller holds the table.
std::vector<config::Uuid> exited_entries(Processes& processes) {
  std::vector<config::Uuid> exited;
  for (auto& [id, runtime] : processes) {
    bool gone = true;
    try {
      gone = runtime.process.try_wait().has_value();
    } catch (const std::exception&) {
      // A process that cannot be asked counts as exited.
    }
    if (gone) exited.push_back(id);
  }
  return exited;
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

asio::awaitable<void> autostart_instances(std::shared_ptr<Manager> manager) {
  for (const config::Uuid& id : autostart_ids(*manager)) {
    std::exception_ptr failure;
    try {
      OperationGuard guard = co_await acquire_operation_lock(manager);
      co_await start_instance(manager, id);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    // The cause is deliberately dropped: the instance's text tells the administrator where to look.
    auto errors = manager->errors.lock();
    errors->insert_or_assign(id, std::string(AUTOSTART_FAILED_TEXT));
  }
}

asio::awaitable<void> watch_process_exits(std::shared_ptr<Manager> manager) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(manager->timings.exit_poll_interval);
    co_await timer.async_wait(asio::use_awaitable);

    // Only tried: an operation under way (a start probing, a stop, a job) is never delayed; its
    // instances are looked at in the first pass after it.
    std::optional<AsyncMutex::Guard> guard = manager->operation_lock.try_lock();
    if (!guard) continue;

    std::vector<config::Uuid> exited;
    std::vector<Processes::node_type> taken;
    {
      auto processes = manager->processes.lock();
      exited = exited_entries(*processes);
      for (const config::Uuid& id : exited) {
        taken.push_back(processes->extract(id));
        auto errors = manager->errors.lock();
        errors->insert_or_assign(id, std::string(PROCESS_EXITED_TEXT));
      }
    }
    // Discarding an entry aborts its forwarder (without waiting) and releases its job, which ends
    // whatever is left of the tree and removes the job's cgroups: waits of up to half a second each,
    // which must not hold the process table that every instance list reads.
    taken.clear();
    for (const config::Uuid& id : exited) {
      try {
        record_audit(*manager, "process-exit", id, "failed");
      } catch (const std::exception& e) {
        print_line("Could not record process exit: " + outermost_message(e) + "\n");
      }
    }
  }
}

}  // namespace sarovel::manager
