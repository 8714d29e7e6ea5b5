/*
 * Starts a community server in a job of its own and ends it again. spawn_instance_process builds
 * the command line and a reduced environment, creates the job before the process, and wraps both
 * in a ChildProcess, which kills the server and ends the job when dropped. stop_process_tree takes
 * an instance's runtime entry out of the process table and ends its forwarder. It then hands the
 * child to stop_child_process_tree, which ends the job and waits on the process descriptor against
 * a timer. If the server is still there, it kills it directly, then polls until the job is empty.
 */
#include "manager/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "config/ids.hpp"
#include "core/error.hpp"
#include "manager/manager.hpp"

namespace sarovel::manager {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view DEADLINE_ELAPSED = "deadline has elapsed";

// The variables the server gets, in this order, and no others.
std::vector<std::string> server_environment(const fs::path& instance_dir) {
  // The list starts empty, so nothing else from the manager's environment reaches the server.
  // SystemRoot and WINDIR are copied only when set. The three temp variables all name the
  // instance's own tmp directory.
  std::vector<std::string> environment;
  for (const char* name : {"SystemRoot", "WINDIR"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  const std::string tmp = (instance_dir / "tmp").string();
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) environment.push_back(std::string(name) + "=" + tmp);
  return environment;
}

// The timer runs on the calling coroutine's executor; a cancellation ends the wait with an
// exception.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// The flag is set only when there is a process, so an empty ChildProcess never tries a kill.
ChildProcess::ChildProcess(platform::Process process, platform::ProcessJob job) noexcept
    : process_(std::move(process)), job_(std::move(job)), terminate_on_release_(static_cast<bool>(process_)) {}

// Clearing the source's flag means the moved-from object's release has nothing to kill.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::move(other.process_)),
      job_(std::move(other.job_)),
      terminate_on_release_(std::exchange(other.terminate_on_release_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held here is killed and its job ended before the other's are taken over. The
    // self-check keeps a self-move from killing the process it would keep.
    release();
    process_ = std::move(other.process_);
    job_ = std::move(other.job_);
    terminate_on_release_ = std::exchange(other.terminate_on_release_, false);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  // A server whose exit has already been seen is not killed again; a failed kill is ignored, since
  // the job release that follows still ends it.
  if (process_ && terminate_on_release_ && !process_.exit_status()) {
    try {
      process_.kill();
    } catch (...) {
    }
  }
  // The process is reaped once it has gone, in the background when it has not yet.
  process_ = platform::Process();
  // Last: the job ends whatever is still in it.
  job_ = platform::ProcessJob();
  terminate_on_release_ = false;
}

std::optional<platform::ExitStatus> ChildProcess::try_wait() { return process_.try_wait(); }

asio::awaitable<std::optional<platform::ExitStatus>> ChildProcess::wait_for(
    std::chrono::steady_clock::duration limit) {
  // When the exit is already known, this returns without duplicating a descriptor.
  if (auto status = try_wait()) co_return status;
  auto executor = co_await asio::this_coro::executor;
  // The process descriptor turns readable when the process exits. Asio owns and closes its copy.
  int copy = ::fcntl(process_.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw_os_error();
  asio::posix::stream_descriptor exited(executor, copy);
  asio::steady_timer timer(executor, limit);
  try {
    // This operator finishes when the first of the two waits completes and cancels the other.
    co_await (exited.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
              timer.async_wait(asio::use_awaitable));
  } catch (const boost::system::system_error& e) {
    // operation_aborted means the waiting coroutine itself was cancelled, so it passes through
    // unchanged. Other codes become the operating system's error.
    if (e.code() == asio::error::operation_aborted) throw;
    throw os_error(e.code().value());
  }
  // After either event one look decides: an exit that raced the timer still counts.
  co_return try_wait();
}

void ChildProcess::terminate() noexcept {
  try {
    process_.kill();
    // The flag is cleared only when kill did not throw, so after a failed kill the release still
    // tries again.
    terminate_on_release_ = false;
  } catch (...) {
  }
}

ChildProcess spawn_instance_process(const std::shared_ptr<platform::JobHost>& host,
                                    const platform::ExecutableFile& program, const fs::path& instance_dir,
                                    std::uint16_t backend_port, std::uint32_t memory_mib) {
  // Made absolute because the child's working directory becomes `dir`; a relative path in its
  // arguments would otherwise be resolved a second time from inside it.
  const fs::path dir = fs::absolute(instance_dir);
  platform::SpawnOptions options;
  options.arguments = {program.path().string(),
                       "serve",
                       "--config",
                       (dir / "server.json").string(),
                       "--host",
                       "127.0.0.1",
                       "--port",
                       std::to_string(backend_port)};
  options.environment = server_environment(dir);
  options.working_directory = dir;

  // The job comes first, so that the server runs inside it from its first instruction. The texts
  // below are the whole messages: the operating system's error is not shown with them.
  platform::ProcessJob job;
  try {
    // Example: memory_mib 512 gives 536,870,912 bytes, and the task limit is 4 × 64 = 256.
    job = platform::ProcessJob::create(host, {job_memory_limit(memory_mib), JOB_TASK_LIMIT});
  } catch (const Error& e) {
    throw Error(e.message());
  }
  // A pointer to the local job, which lives past the spawn call and is then moved into the
  // ChildProcess.
  options.job = &job;

  platform::Process process;
  try {
    process = platform::spawn_process(program, options);
  } catch (const platform::SpawnError& e) {
    // The stage names which step failed. A launch failure is rethrown as it is, so its operating
    // system error reaches the caller. The throw after the switch covers a stage the cases do not
    // list.
    switch (e.stage()) {
      case platform::SpawnStage::open_process:
        throw Error("Could not open owned process");
      case platform::SpawnStage::join_job:
        throw Error("Could not attach process lifetime protection");
      case platform::SpawnStage::launch:
        throw;
    }
    throw;
  }
  job.adopt(process.pid());
  return ChildProcess(std::move(process), std::move(job));
}

// `child` belongs to the coroutine frame, so it is released when the frame ends, whether by
// return, error or cancellation.
asio::awaitable<void> stop_child_process_tree(ChildProcess child, ProcessTimings timings) {
  try {
    // Ending the job first reaches every process in the tree, the server included. The direct kill
    // below is only the fallback for a server that outlives this.
    child.job().terminate();
  } catch (const Error&) {
    throw Error("Could not stop owned process job");
  }

  auto status = co_await child.wait_for(timings.stop_wait);
  if (!status) {
    child.terminate();
    status = co_await child.wait_for(timings.kill_wait);
    if (!status) throw Error(std::string(DEADLINE_ELAPSED));
  }

  // The deadline is fixed once, so the poll pauses cannot stretch the drain past it.
  const auto deadline = std::chrono::steady_clock::now() + timings.job_drain_timeout;
  for (;;) {
    std::size_t active = 0;
    try {
      active = child.job().active_processes();
    } catch (const Error&) {
      throw Error("Could not verify process-tree shutdown");
    }
    if (active == 0) co_return;
    const auto now = std::chrono::steady_clock::now();
    // Example: with 3 s and 20 ms, once less than 20 ms remains, the rest is slept away and the
    // error follows. The error therefore comes no earlier than the full drain timeout.
    if (now + timings.job_poll_interval >= deadline) {
      if (deadline > now) co_await sleep_for(deadline - now);
      throw Error(std::string(DEADLINE_ELAPSED));
    }
    co_await sleep_for(timings.job_poll_interval);
  }
}

asio::awaitable<void> stop_process_tree(std::shared_ptr<Manager> manager, config::Uuid id) {
  std::optional<InstanceRuntime> entry;
  {
    // The table lock is released before any await, because these sections must never suspend.
    auto held = manager->processes.lock();
    auto found = held->find(id);
    // Without an entry nothing is running, and the stop does nothing.
    if (found == held->end()) co_return;
    entry.emplace(std::move(found->second));
    // Erased at once, so is_instance_running reports the instance gone for the whole stop, even if
    // it fails.
    held->erase(found);
  }
  if (entry->forwarder) {
    entry->forwarder->abort();
    try {
      co_await entry->forwarder->join();
    } catch (const boost::system::system_error& e) {
      // Only a cancellation of this stop ends it here; any other way the forwarder ended is
      // dropped.
      if (e.code() == asio::error::operation_aborted) throw;
    } catch (...) {
      // How the forwarder ended does not matter to the stop.
    }
  }
  co_await stop_child_process_tree(std::move(entry->process), manager->timings.process);
}

}  // namespace sarovel::manager
