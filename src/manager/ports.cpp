/*
 * Checks whether ports are free by binding them, and holds an instance's ports by keeping those
 * sockets open. find_free_port tests each candidate by binding and at once closing, after skipping
 * ports the registry already hands out (used_ports). allocate_ports picks the three single ports
 * that way, then walks the media pool block by block and binds the whole set through
 * bind_instance_ports. Only that last binding is kept, so a port taken by someone else between
 * test and hold just moves the search on to the next block.
 */
#include "manager/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"

namespace sarovel::manager {

namespace {

constexpr const char* NO_FREE_PORT = "No free port in the configured pool";
constexpr const char* NO_FREE_MEDIA_BLOCK =
    "No free media block, or a selected port became occupied; retry after checking the host";

// The port goes in network byte order; the four octets are copied in the order they are stored,
// which is the order sin_addr expects.
sockaddr_in socket_address(const config::Ipv4Address& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr.s_addr, address.octets().data(), 4);
  return sa;
}

// Any failed step throws while `socket` still owns the descriptor, so it is closed on the way out.
// Only TCP sockets listen, which also makes the port refuse a second listener.
Socket bind_socket(const config::Ipv4Address& address, std::uint16_t port, int type) {
  Socket socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!socket) throw_os_error();
  if (type == SOCK_STREAM) {
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throw_os_error();
  }
  const sockaddr_in sa = socket_address(address, port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) throw_os_error();
  if (type == SOCK_STREAM && ::listen(socket.get(), RESERVATION_BACKLOG) != 0) throw_os_error();
  return socket;
}

// Whether `port` binds now; the sockets are closed again on return.
bool port_binds(const config::Ipv4Address& address, std::uint16_t port, bool udp) {
  // With `udp`, the TCP listener is still open while the UDP socket binds, so both protocols are
  // tested on the same port. Only Error is caught.
  try {
    Socket tcp = bind_tcp_listener(address, port);
    if (udp) Socket probe = bind_udp_socket(address, port);
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

config::Ipv4Address loopback_v4() { return *config::Ipv4Address::parse("127.0.0.1"); }

Socket bind_tcp_listener(const config::Ipv4Address& address, std::uint16_t port) {
  return bind_socket(address, port, SOCK_STREAM);
}

Socket bind_udp_socket(const config::Ipv4Address& address, std::uint16_t port) {
  return bind_socket(address, port, SOCK_DGRAM);
}

PortReservation bind_instance_ports(const config::Ports& ports, const config::Ipv4Address& public_bind) {
  // A failure unwinds `reservation`, closing everything bound before the failed step.
  PortReservation reservation;
  // Only the three TCP listeners are reserved up front; the UDP count depends on the media block.
  reservation.tcp.reserve(3);
  reservation.tcp.push_back(bind_tcp_listener(public_bind, ports.https));
  reservation.tcp.push_back(bind_tcp_listener(loopback_v4(), ports.backend));
  reservation.tcp.push_back(bind_tcp_listener(public_bind, ports.turn));
  reservation.udp.push_back(bind_udp_socket(public_bind, ports.turn));
  // Example: media 40000 to 40009 adds ten sockets, so `udp` ends with eleven. The 32-bit counter
  // stops at a media_end of 65535 instead of wrapping.
  for (std::uint32_t port = ports.media_start; port <= ports.media_end; ++port) {
    reservation.udp.push_back(bind_udp_socket(public_bind, static_cast<std::uint16_t>(port)));
  }
  return reservation;
}

// Calling this on an empty list is undefined, since front() is read without a check.
Socket take_first_socket(std::vector<Socket>& sockets) {
  Socket first = std::move(sockets.front());
  sockets.erase(sockets.begin());
  return first;
}

// The set folds duplicates into one entry. An instance whose media_start is above its media_end
// adds no media ports.
UsedPorts used_ports(const config::Disk& disk) {
  UsedPorts used;
  for (const auto& [id, instance] : disk.instances) {
    const config::Ports& p = instance.ports;
    used.insert({p.https, p.backend, p.turn});
    for (std::uint32_t port = p.media_start; port <= p.media_end; ++port) {
      used.insert(static_cast<std::uint16_t>(port));
    }
  }
  return used;
}

std::uint16_t find_free_port(const config::PortRange& range, const config::Ipv4Address& address,
                             const UsedPorts& used, bool udp) {
  // Counted in 32 bits so that a range ending at 65535 ends there instead of wrapping.
  for (std::uint32_t port = range.start; port <= range.end; ++port) {
    const auto candidate = static_cast<std::uint16_t>(port);
    // A registry port is skipped even when it binds, because a stopped or archived instance keeps
    // its ports while nothing listens on them.
    if (used.contains(candidate)) continue;
    if (port_binds(address, candidate, udp)) return candidate;
  }
  throw Error(NO_FREE_PORT);
}

std::pair<config::Ports, PortReservation> allocate_ports(const config::Config& config,
                                                         const UsedPorts& used) {
  config::Ports ports;
  // These test sockets are already closed again; the ports are held only once bind_instance_ports
  // succeeds below.
  ports.https = find_free_port(config.https_ports, config.public_bind, used, false);
  ports.backend = find_free_port(config.backend_ports, loopback_v4(), used, false);
  ports.turn = find_free_port(config.relay_ports, config.public_bind, used, true);

  const config::PortRange& pool = config.media_ports;
  const std::uint32_t block = config.media_block;
  // A zero block size or an empty pool goes straight to the media-block error.
  if (block > 0 && pool.start <= pool.end) {
    // Only whole blocks count. Example: pool 50000 to 50009 with block 4 gives 50000 to 50003 and
    // 50004 to 50007; 50008 + 3 = 50011 lies past 50009, so the last two ports are never offered.
    for (std::uint32_t first = pool.start; first + block - 1 <= pool.end; first += block) {
      const std::uint32_t last = first + block - 1;
      bool taken = false;
      // The scan stops at the first port already in use.
      for (std::uint32_t port = first; port <= last && !taken; ++port) {
        taken = used.contains(static_cast<std::uint16_t>(port));
      }
      if (taken) continue;
      ports.media_start = static_cast<std::uint16_t>(first);
      ports.media_end = static_cast<std::uint16_t>(last);
      try {
        return {ports, bind_instance_ports(ports, config.public_bind)};
      } catch (const Error&) {
        // Something else holds a port of this block (or took one of the single ports since its
        // test); the next block may still do.
      }
    }
  }
  throw Error(NO_FREE_MEDIA_BLOCK);
}

}  // namespace sarovel::manager
