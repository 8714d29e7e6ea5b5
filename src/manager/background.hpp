#pragma once

// The two tasks that run beside the management API while the manager serves: the one-time start of
// the autostart instances, and the watcher that notices exited server processes. Spawn them with
// co_spawn and a cancellation slot (or keep the io_context's stop) so that serve can abort them; an
// aborted task stops where it waits and lets go of an operation lock it holds.

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace sarovel::manager {

class Manager;

// Starts, one after the other in id order, every unarchived instance whose settings ask for it, each
// under the operation lock. A failure of one instance leaves only its error text "Autostart failed;
// inspect port availability and configuration." and the next instance is started all the same.
boost::asio::awaitable<void> autostart_instances(std::shared_ptr<Manager> manager);

// Every Timings::exit_poll_interval, unless an operation holds the operation lock: removes every
// instance whose process has exited from the process table (which ends its forwarder and its job),
// sets its error text and records process-exit/failed. Never returns by itself; a failed audit write
// prints "Could not record process exit: {message}" and the watcher goes on.
boost::asio::awaitable<void> watch_process_exits(std::shared_ptr<Manager> manager);

}  // namespace sarovel::manager
