#pragma once

// Stop and restart of an instance: the operations behind the stop and restart requests. As for
// start_instance (start.hpp), the caller holds the operation lock; a failure throws its own message.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "config/ids.hpp"

namespace sarovel::manager {

class Manager;

// Audit stop/requested, the tree stop, the error text removed, audit stop/ok.
boost::asio::awaitable<void> stop_instance_operation(std::shared_ptr<Manager> manager, config::Uuid id);

// Audit restart/requested, the tree stop, then a start.
boost::asio::awaitable<void> restart_instance_operation(std::shared_ptr<Manager> manager, config::Uuid id);

}  // namespace sarovel::manager
