#pragma once

// An instance's public port forwarder, set up from the manager's shared parts.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>

#include "forward/forwarder.hpp"
#include "platform/fs.hpp"

namespace sarovel::manager {

class Manager;

// The instance's forwarder: the manager's shared connection limit, its TLS handle (the same handle,
// so that a certificate reload reaches later connections) and Timings::forwarder. Takes no lock of
// the manager and keeps no reference to it.
forward::ForwarderHandle spawn_port_forwarder(const boost::asio::any_io_executor& executor, const Manager& manager,
                                              platform::UniqueFd listener, std::uint16_t backend_port);

}  // namespace sarovel::manager
