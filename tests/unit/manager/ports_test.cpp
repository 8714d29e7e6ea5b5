/*
 * Tests the port helpers on the IPv4 loopback address. bind_instance_ports reserves an instance's
 * ports all or nothing, and take_first_socket keeps one listener alive while the rest of a
 * reservation is freed. find_free_port is checked on an empty pool, a pool whose only port is
 * excluded, and a pool where the excluded port is skipped.
 */
#include "manager/ports.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/manager_fixture.hpp"

namespace sarovel::manager {
namespace {

using namespace testing;

// The media end and the relay port are each held for UDP only, so the reservation throws at a UDP
// bind. Once the holder closes, the same set binds in full (3 TCP, 17 UDP), which shows the failed
// attempt closed everything it had bound.
TEST(PortReservation, FailedBindFreesEverythingBoundBefore) {
  const auto opts = isolated_pools();
  const config::Ipv4Address address = loopback_v4();
  const config::Ports ports{opts.https_ports.start, opts.backend_ports.start, opts.relay_ports.start,
                            opts.media_ports.start, static_cast<std::uint16_t>(opts.media_ports.start + 15)};
  for (std::uint16_t held_port : {ports.media_end, ports.turn}) {
    SCOPED_TRACE(held_port);
    // Held for UDP only: the TCP binds pass, the UDP bind fails.
    Socket held = bind_udp_socket(address, held_port);
    EXPECT_THROW(bind_instance_ports(ports, address), Error);
    held.reset();
    PortReservation reservation = bind_instance_ports(ports, address);
    EXPECT_EQ(reservation.tcp.size(), 3u);
    EXPECT_EQ(reservation.udp.size(), 17u);
  }
}

// take_first_socket moves the https listener out, leaving 2 TCP sockets. Dropping the reservation
// frees backend and media, while the taken listener still accepts connections into its backlog, so
// connect succeeds without any accept.
TEST(PortReservation, TakenHttpsListenerKeepsAcceptingIntoItsBacklog) {
  const auto opts = isolated_pools();
  const config::Ipv4Address address = loopback_v4();
  const config::Ports ports{opts.https_ports.start, opts.backend_ports.start, opts.relay_ports.start,
                            opts.media_ports.start, static_cast<std::uint16_t>(opts.media_ports.start + 15)};
  Socket https;
  {
    PortReservation reservation = bind_instance_ports(ports, address);
    https = take_first_socket(reservation.tcp);
    EXPECT_EQ(reservation.tcp.size(), 2u);
  }
  // The rest is free again, the https port still listens.
  EXPECT_NO_THROW(bind_tcp_listener(address, ports.backend));
  EXPECT_NO_THROW(bind_udp_socket(address, ports.media_start));
  Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ports.https);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
}

TEST(FindFreePort, PoolEdges) {
  const config::Ipv4Address address = loopback_v4();
  EXPECT_EQ(message_of([&] {
              // A start of 2000 above an end of 1999 makes an empty pool.
              find_free_port({2000, 1999}, address, {}, false);
            }),
            "No free port in the configured pool");
  const auto opts = isolated_pools();
  const std::uint16_t p = opts.https_ports.start;
  EXPECT_EQ(message_of([&] {
              // A one-port pool whose only port is excluded has nothing left.
              find_free_port({p, p}, address, {p}, false);
            }),
            "No free port in the configured pool");
  // With p excluded, a two-port pool yields p+1.
  EXPECT_EQ(find_free_port({p, static_cast<std::uint16_t>(p + 1)}, address, {p}, false), p + 1);
}

}  // namespace
}  // namespace sarovel::manager
