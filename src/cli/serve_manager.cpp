#include "cli/serve_manager.hpp"

#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "api/response.hpp"
#include "api/routes.hpp"
#include "config/config.hpp"
#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "core/version.hpp"
#include "http/server.hpp"
#include "maintenance/blocking.hpp"
#include "maintenance/opening.hpp"
#include "maintenance/runner.hpp"
#include "manager/background.hpp"
#include "manager/manager.hpp"
#include "manager/process.hpp"
#include "platform/signals.hpp"

namespace sarovel::cli {

namespace asio = boost::asio;

namespace detail {

struct StopWaiter {
  virtual ~StopWaiter() = default;
  // Called at most once, outside the state lock.
  virtual void complete(boost::system::error_code ec) = 0;
};

struct StopState : std::enable_shared_from_this<StopState> {
  std::mutex mutex;
  bool value = false;
  bool sender_alive = true;
  std::list<std::shared_ptr<StopWaiter>> waiters;

  // Takes every waiter out of the list when `change` changed something.
  template <typename Change>
  void change_and_wake(Change change) {
    std::list<std::shared_ptr<StopWaiter>> woken;
    {
      std::lock_guard lock(mutex);
      if (!change()) return;
      woken.swap(waiters);
    }
    for (auto& waiter : woken) waiter->complete({});
  }

  bool remove_if_queued(const std::shared_ptr<StopWaiter>& waiter) {
    std::lock_guard lock(mutex);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (*it == waiter) {
        waiters.erase(it);
        return true;
      }
    }
    return false;
  }
};

}  // namespace detail

namespace {

// One write per line, straight to the descriptor: a line must reach a pipe at once, and a closed
// stream (EPIPE, EBADF) must not end the manager.
void write_line(int fd, std::string_view text) noexcept {
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

template <typename Handler>
struct StopWaiterFor final : detail::StopWaiter {
  explicit StopWaiterFor(Handler h)
      : handler(std::move(h)),
        work(asio::make_work_guard(asio::get_associated_executor(handler))),
        posts(maintenance::PostsInFlight::of(work.get_executor())) {}
  void complete(boost::system::error_code ec) override {
    // Never inline: the sender runs on the signal-dispatch thread, not on the waiter's runtime. Counted,
    // so that the runtime's context outlives this thread's post to it.
    const maintenance::PostsInFlight::Counted counted(posts);
    auto executor = work.get_executor();
    asio::post(executor, [h = std::move(handler), ec, w = std::move(work)]() mutable { std::move(h)(ec); });
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  maintenance::PostsInFlight& posts;
};

template <typename Handler>
void initiate_stop_wait(detail::StopState* raw_state, Handler handler) {
  const auto state = raw_state->shared_from_this();
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_shared<StopWaiterFor<Handler>>(std::move(handler));
  bool settled = false;
  {
    std::lock_guard lock(state->mutex);
    settled = state->value || !state->sender_alive;
    if (!settled) state->waiters.push_back(waiter);
  }
  if (settled) {
    waiter->complete({});
    return;
  }
  if (slot.is_connected()) {
    slot.assign([state, weak = std::weak_ptr<detail::StopWaiter>(waiter)](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      auto w = weak.lock();
      if (w && state->remove_if_queued(w)) w->complete(asio::error::operation_aborted);
    });
  }
}

}  // namespace

bool StopReceiver::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

std::size_t StopReceiver::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

asio::awaitable<void> StopReceiver::changed() const {
  // The frame owns the state for the whole wait; the initiation only borrows it. (An owning capture in
  // the initiation, a temporary of the co_await expression, is released twice by GCC 12.)
  const std::shared_ptr<detail::StopState> state = state_;
  detail::StopState* raw = state.get();
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [raw](auto handler) { initiate_stop_wait(raw, std::move(handler)); }, asio::use_awaitable);
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

StopSender::~StopSender() { release(); }

void StopSender::release() noexcept {
  if (!state_) return;
  state_->change_and_wake([this] { return std::exchange(state_->sender_alive, false); });
  state_.reset();
}

void StopSender::send() const {
  state_->change_and_wake([this] { return !std::exchange(state_->value, true); });
}

void StopSender::forget_waiters() const {
  std::list<std::shared_ptr<detail::StopWaiter>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->waiters);
  }
  // Destroyed here, outside the lock: their handlers own coroutine frames.
}

std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto state = std::make_shared<detail::StopState>();
  return {StopSender(state), StopReceiver(state)};
}

void print_error_line(std::string_view text) noexcept {
  write_line(STDERR_FILENO, text);
}

namespace {

// A background task of one serve run, spawned on a strand of its own so that it can be aborted from
// outside: the abort is posted to that strand, where it cancels whatever the task waits for.
struct BackgroundTask {
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::cancellation_signal> cancel;
  // Becomes true when the task has ended, however it ended.
  StopReceiver finished;

  void abort() const {
    asio::post(strand, [cancel = cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
};

BackgroundTask spawn_background_task(asio::strand<asio::any_io_executor> strand, asio::awaitable<void> body) {
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto [done, finished] = make_stop_signal();
  auto done_sender = std::make_shared<StopSender>(std::move(done));
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(cancel->slot(), [cancel, done_sender](std::exception_ptr error) {
                   if (error && !is_cancellation(error)) {
                     print_error_line("Background task failed: " + outermost_message(error));
                   }
                   done_sender->send();
                 }));
  return {std::move(strand), std::move(cancel), std::move(finished)};
}

// The signals that begin the graceful shutdown: SIGINT always; SIGTERM too in a terminal. Under the
// service manager SIGTERM is the STOP control, which arrives through the stop receiver instead.
std::unique_ptr<asio::signal_set> install_console_watch(const asio::strand<asio::any_io_executor>& strand,
                                                        bool terminal) {
  try {
    auto watch = std::make_unique<asio::signal_set>(strand);
    watch->add(SIGINT);
    if (terminal) watch->add(SIGTERM);
    return watch;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The shutdown task: waits for the console event or the stop request, then starts the graceful
// shutdown with its grace period.
asio::awaitable<void> wait_for_shutdown(std::unique_ptr<asio::signal_set> console, std::optional<StopReceiver> stop,
                                        std::shared_ptr<http::ShutdownHandle> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  // Without a watch (the system refused it) the console event counts as having happened.
  if (console) {
    if (stop) {
      co_await (console->async_wait(asio::use_awaitable) || stop->changed());
    } else {
      co_await console->async_wait(asio::use_awaitable);
    }
  }
  shutdown->graceful_shutdown(SHUTDOWN_GRACE);
  // Returning releases the watch: a second Ctrl-C gets the system's default handling again.
}

}  // namespace

asio::awaitable<void> stop_all_instances(std::shared_ptr<manager::Manager> manager) {
  // The plain lock, without a time limit: an operation or maintenance job under way finishes first.
  AsyncMutex::Guard held = co_await manager->operation_lock.lock();
  // A job still waiting for the lock must not start instances or begin a switch after this point.
  maintenance::close_maintenance(manager);
  std::vector<config::Uuid> ids;
  {
    auto processes = manager->processes.lock();
    for (const auto& [id, runtime] : *processes) ids.push_back(id);
  }
  for (const config::Uuid& id : ids) {
    try {
      co_await manager::stop_process_tree(manager, id);
    } catch (const std::exception& e) {
      print_error_line("Instance shutdown failed: " + outermost_message(e));
    }
  }
}

namespace {

asio::ip::address listen_address(const config::IpAddress& address) {
  const auto& bytes = address.bytes();
  if (address.is_v4()) return asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return asio::ip::address_v6(bytes, 0);
}

asio::awaitable<void> serve_on_runtime(asio::any_io_executor executor, std::filesystem::path data_dir,
                                       std::optional<StopReceiver> stop, std::optional<ReadyCallback> ready) {
  manager::ManagerOptions options;
  options.maintenance = maintenance::opening_steps();
  std::shared_ptr<manager::Manager> manager = manager::open_manager(data_dir, std::move(options));

  // The operating system's error as it stands, e.g. "Address already in use (os error 98)".
  asio::ip::tcp::acceptor listener =
      http::bind_listener(executor, listen_address(manager->config.admin_bind), manager->config.admin_port);

  const auto router = api::build_router(manager);
  auto shutdown = std::make_shared<http::ShutdownHandle>();

  auto shutdown_strand = asio::make_strand(executor);
  // Installed before the ready line, so that an interrupt right after it is already a graceful one.
  auto console = install_console_watch(shutdown_strand, !stop.has_value());
  // Spawned, and later aborted, in this order: the shutdown task, autostart, the exit watcher.
  std::vector<BackgroundTask> tasks;
  tasks.reserve(3);
  tasks.push_back(
      spawn_background_task(shutdown_strand, wait_for_shutdown(std::move(console), std::move(stop), shutdown)));
  tasks.push_back(spawn_background_task(asio::make_strand(executor), manager::autostart_instances(manager)));
  tasks.push_back(spawn_background_task(asio::make_strand(executor), manager::watch_process_exits(manager)));

  write_line(STDOUT_FILENO,
             std::string(PRODUCT_NAME) + " " + VERSION + " ready at " + config::management_url(manager->config));
  if (ready && *ready) (*ready)();

  http::ServerOptions server_options;
  http::Response headers_only;
  api::set_security_headers(headers_only, manager->tls != nullptr);
  server_options.error_headers = headers_only.headers;
  // Addresses from which the administrator's credentials came keep a place in a full listener.
  server_options.proven = router->state().proven;
  std::exception_ptr server_error;
  try {
    co_await http::serve(std::move(listener), manager->tls, api::router_handler(router), shutdown,
                         std::move(server_options));
  } catch (...) {
    server_error = std::current_exception();
  }

  // Neither autostart nor the exit watcher may start or mark an instance while instances are stopped.
  for (const BackgroundTask& task : tasks) task.abort();
  for (const BackgroundTask& task : tasks) co_await task.finished.changed();

  co_await stop_all_instances(manager);
  if (server_error) std::rethrow_exception(server_error);
}

}  // namespace

asio::awaitable<void> serve_manager(Runtime& runtime, std::filesystem::path data_dir,
                                    std::optional<StopReceiver> stop, std::optional<ReadyCallback> ready) {
  platform::ignore_sigpipe();
  co_await asio::co_spawn(runtime.executor(),
                          serve_on_runtime(runtime.executor(), std::move(data_dir), std::move(stop), std::move(ready)),
                          asio::use_awaitable);
}

}  // namespace sarovel::cli
