// A host for one public port forwarder, for side-by-side runs against other TLS terminators: it
// listens on 127.0.0.1:<port>, terminates TLS with the given certificate and key (the manager's own
// context builder and TLS policy), and forwards every connection to 127.0.0.1:<backend-port>. One
// thread runs everything, as the peers run on one core; pin it with taskset.
//
//   bench_forwarder_host --port P --backend-port B --cert CERT.pem --key KEY.pem
//                        [--connection-limit N] [--plain]
//
// The TLS context is the manager's own, unchanged: it sends the TLS library's default session tickets
// after every full handshake, and the peers' configurations send theirs (compare.py). The per-forwarder connection limit defaults to the
// manager's shared limit (2,048), so that one port can hold the 2,048 connections of the latency
// run. Ends on SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "http/tls.hpp"
#include "forward/forwarder.hpp"
#include "manager/ports.hpp"

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_forwarder_host --port P --backend-port B --cert CERT.pem --key KEY.pem "
               "[--connection-limit N] [--plain]\n");
  std::exit(2);
}

int listen_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The manager's reservation backlog, so that the forwarder meets connection bursts as it would in
  // production.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, sarovel::manager::RESERVATION_BACKLOG) != 0) {
    std::perror("bind/listen");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  long port = -1;
  long backend_port = -1;
  std::string cert;
  std::string key;
  std::size_t limit = sarovel::forward::FORWARD_CONNECTION_LIMIT;
  bool plain = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--port") {
      port = std::strtol(value().c_str(), nullptr, 10);
    } else if (arg == "--backend-port") {
      backend_port = std::strtol(value().c_str(), nullptr, 10);
    } else if (arg == "--cert") {
      cert = value();
    } else if (arg == "--key") {
      key = value();
    } else if (arg == "--connection-limit") {
      limit = std::strtoul(value().c_str(), nullptr, 10);
    } else if (arg == "--plain") {
      plain = true;
    } else {
      usage();
    }
  }
  if (port <= 0 || port > 65535 || backend_port <= 0 || backend_port > 65535 || limit == 0) usage();
  if (!plain && (cert.empty() || key.empty())) usage();

  // Two descriptors per connection: raise the soft limit as the manager does at start-up.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::signal(SIGPIPE, SIG_IGN);

  try {
    sarovel::http::TlsHandlePtr tls;
    if (!plain) {
      // The manager's context exactly as it serves it, session tickets included.
      tls = std::make_shared<sarovel::http::TlsHandle>(sarovel::http::load_tls_server_context(cert, key));
    }
    boost::asio::io_context io(1);
    sarovel::forward::ForwarderTimings timings;
    timings.connection_limit = limit;
    auto shared = std::make_shared<sarovel::forward::ConnectionLimit>(limit);
    auto handle = sarovel::forward::spawn_port_forwarder(io.get_executor(),
                                                         listen_loopback(static_cast<std::uint16_t>(port)),
                                                         shared, tls, static_cast<std::uint16_t>(backend_port),
                                                         timings);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
      handle.abort();
      io.stop();
    });
    std::printf("forwarding 127.0.0.1:%ld to 127.0.0.1:%ld (%s)\n", port, backend_port, plain ? "plain" : "TLS");
    std::fflush(stdout);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  return 0;
}
