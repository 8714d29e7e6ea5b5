#pragma once

// The running manager: opening, the management listener, the background tasks, the ready line and the
// graceful shutdown. `serve` runs it in a terminal; the service host runs it with a stop signal and a
// ready callback.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "cli/runtime.hpp"

namespace sarovel::manager {
class Manager;
}

namespace sarovel::cli {

namespace detail {
struct StopState;
}

class StopSender;

// The receiving side of a stop request: false at first, true once a stop was asked for, never false
// again. Copies read the same request.
class StopReceiver {
 public:
  bool value() const;

  // Completes at once when the value is true or the sender is gone; otherwise when the value next
  // changes or the sender goes away. Throws operation_aborted when cancelled.
  boost::asio::awaitable<void> changed() const;

  // How many waits are pending (a snapshot; only for tests).
  std::size_t waiting() const;

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_signal();
  explicit StopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

// The one sending side of a stop request. Safe to use from any thread, signal dispatch included
// (though never from a signal handler itself).
class StopSender {
 public:
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  // Ends every wait: a receiver whose sender is gone never hears of a stop again.
  ~StopSender();

  // Makes the value true and wakes every waiter; later calls change nothing.
  void send() const;

  // Drops the pending waits without completing them. Called before the runtime on which they wait
  // goes away, so that a late send() never touches a dead runtime.
  void forget_waiters() const;

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_signal();
  explicit StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  void release() noexcept;
  std::shared_ptr<detail::StopState> state_;
};

std::pair<StopSender, StopReceiver> make_stop_signal();

// Announces readiness; serve_manager calls it at most once, right after the ready line.
using ReadyCallback = std::function<void()>;

// How long the listener may drain open requests once the shutdown began.
inline constexpr std::chrono::seconds SHUTDOWN_GRACE{30};

// Runs the manager on the data directory until a shutdown is requested (SIGINT, and in a terminal also
// SIGTERM; or the stop receiver), then drains the listener and stops every running instance. Throws
// the error of opening, of binding the listener, or of the server itself.
// Its tasks, the listener and every connection run on the runtime's workers.
boost::asio::awaitable<void> serve_manager(Runtime& runtime, std::filesystem::path data_dir,
                                           std::optional<StopReceiver> stop,
                                           std::optional<ReadyCallback> ready);

// Stops every running instance's process tree, one after another in ascending id order, under the
// operation lock (waited for without a time limit). A stop that fails prints "Instance shutdown failed:
// {message}" on standard error and the others are stopped all the same.
boost::asio::awaitable<void> stop_all_instances(std::shared_ptr<manager::Manager> manager);

// Writes one line to standard error at once; a closed or broken stream is ignored.
void print_error_line(std::string_view text) noexcept;

}  // namespace sarovel::cli
