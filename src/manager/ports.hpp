#pragma once

// Proving an instance's ports free, and holding them, by binding every one of them.

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/records.hpp"
#include "platform/fs.hpp"

namespace sarovel::manager {

// Backlog of every reserved TCP listener.
inline constexpr int RESERVATION_BACKLOG = 128;

using Socket = platform::UniqueFd;

// The sockets that hold an instance's ports. Every socket is close-on-exec, so a server process
// launched while a reservation is held never inherits one; dropping the reservation closes them all.
struct PortReservation {
  // TCP listeners: public_bind:https, 127.0.0.1:backend, public_bind:turn (in this order).
  std::vector<Socket> tcp;
  // UDP sockets on public_bind: turn, then every media port from media_start to media_end upwards.
  std::vector<Socket> udp;
};

// Binds the whole port set in the order of PortReservation. On failure every socket bound so far is
// closed and the operating system's error of the failed step is thrown.
//
// TCP listeners set SO_REUSEADDR: on Linux that only lets a bind pass over connections in TIME_WAIT
// (a restart right after traffic), while a port that anything listens on is still refused. UDP
// sockets never set it, since on UDP it would let two sockets share a port.
PortReservation bind_instance_ports(const config::Ports& ports, const config::Ipv4Address& public_bind);

// Removes and returns the first socket of a list; the others keep their order. The list must not be
// empty.
Socket take_first_socket(std::vector<Socket>& sockets);

// A TCP listener on address:port (IPv4, close-on-exec, SO_REUSEADDR, backlog 128). Throws the OS error.
Socket bind_tcp_listener(const config::Ipv4Address& address, std::uint16_t port);
// A UDP socket bound on address:port (IPv4, close-on-exec). Throws the OS error.
Socket bind_udp_socket(const config::Ipv4Address& address, std::uint16_t port);

// The loopback address every backend port lives on.
config::Ipv4Address loopback_v4();

// Ports already given to an instance of the registry, archived ones included.
using UsedPorts = std::unordered_set<std::uint16_t>;

// Every port of every instance: https, backend, turn and the whole media block.
UsedPorts used_ports(const config::Disk& disk);

// The lowest port of `range` that is not in `used` and that a TCP listener (and, with `udp`, also a
// UDP socket) can bind on `address`; the test sockets are closed again before it returns. Fails with
// "No free port in the configured pool".
std::uint16_t find_free_port(const config::PortRange& range, const config::Ipv4Address& address,
                             const UsedPorts& used, bool udp);

// Chooses an instance's ports from the configured pools and binds them all. The media block is the
// first block, counted from the start of the media pool in steps of media_block, that lies wholly
// inside the pool, shares no port with `used`, and binds together with the three single ports. Fails
// with the free-port error, or with "No free media block, or a selected port became occupied; retry
// after checking the host".
std::pair<config::Ports, PortReservation> allocate_ports(const config::Config& config, const UsedPorts& used);

}  // namespace sarovel::manager
