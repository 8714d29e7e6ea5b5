/*
 * Adapts the forward library's spawner to the manager's shared connection limit, TLS handle and
 * timings.
 */
#include "manager/forwarder.hpp"

#include "manager/manager.hpp"

namespace sarovel::manager {

forward::ForwarderHandle spawn_port_forwarder(const boost::asio::any_io_executor& executor, const Manager& manager,
                                              platform::UniqueFd listener, std::uint16_t backend_port) {
  // release() gives up the UniqueFd's ownership, so the forwarder is left as the only owner of the
  // listening descriptor.
  return forward::spawn_port_forwarder(executor, listener.release(), manager.connection_limit, manager.tls,
                                       backend_port, manager.timings.forwarder);
}

}  // namespace sarovel::manager
