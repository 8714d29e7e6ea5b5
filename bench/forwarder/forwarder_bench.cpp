// Start-to-ready latency of the stand-in server over repeated starts (and the floor: launch to the first
// healthy answer without the probe's spacing), and bulk throughput and new-connection rate of the
// public port forwarder, plain and over TLS.
//
//   bench_forwarder [starts=100] [megabytes=256] [connections=2000]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "forward/forwarder.hpp"
#include "manager/start.hpp"
#include "stats.hpp"
#include "support/start_fixture.hpp"

using namespace sarovel;
using namespace sarovel::manager;
using namespace sarovel::forward;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Times two parts of the manager in turn, each reporting its own figures. start_latency drives one
// created instance through the manager's start and stop calls, and between them launches the same
// release directly to measure the floor. forwarder_throughput spawns a port forwarder on one
// io_context thread, in front of a Sink that swallows every byte, once plain and once with TLS.
// main checks up to three positional arguments and runs the forwarder part before the start part.
// ms gives the millisecond figures that percentile summarises.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }


void start_latency(int starts) {
  Timings timings;  // production probe spacing
  manager::testing::RunningManager m(manager::testing::isolated_pools(), timings);
  const config::Instance instance = m.create();
  std::vector<double> ready;
  std::vector<double> floor;
  for (int i = 0; i < starts; ++i) {
    auto began = Clock::now();
    m.run(start_instance(m.manager(), instance.id));
    ready.push_back(ms(Clock::now() - began));
    // The managed process is stopped first because the direct child below serves the same backend
    // port; otherwise the still-running instance could answer the /health poll.
    m.run(stop_process_tree(m.manager(), instance.id));

    // The floor: launch, then poll /health as fast as possible.
    const auto program = open_verified_release(m->data_dir, instance.release);
    began = Clock::now();
    ChildProcess child = spawn_instance_process(m->job_host, program, m.instance_dir(instance.id),
                                                instance.ports.backend, 512);
    // Each attempt waits up to 200 ms and failures are retried 1 ms apart, so the floor is launch
    // time plus at most about a millisecond of polling slack.
    while (!sarovel::testing::http_get(instance.ports.backend, "/health", 200ms))
      std::this_thread::sleep_for(1ms);
    floor.push_back(ms(Clock::now() - began));
    m.run(stop_child_process_tree(std::move(child), timings.process));
  }
  // Keeps percentile away from empty vectors.
  if (ready.empty() || floor.empty()) {
    std::printf("start-to-ready: no start was recorded\n");
    return;
  }
  using sarovel::bench::percentile;
  std::printf("start-to-ready over %zu starts: p50 %.1f ms, p99 %.1f ms; floor p50 %.1f ms, p99 %.1f ms\n",
              ready.size(), percentile(ready, 50), percentile(ready, 99), percentile(floor, 50),
              percentile(floor, 99));
}

// sin_port stays zero from the value-initialised address, so the kernel picks a free port; port_of
// reads it back. The 1024 backlog absorbs the connection-rate loop.
int listen_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1024);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// A sink backend: reads everything and closes; one thread per connection.
struct Sink {
  // Declared before thread, so it is initialised first; the accept loop started by thread reads it
  // at once.
  int listener = listen_loopback();
  std::thread thread{[this] {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::thread([fd] {
        char buf[65536];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
      }).detach();
    }
  }};
  // shutdown makes the blocked accept fail, which ends the loop so join can return; the socket is
  // closed only after that. Detached per-connection threads are not waited for.
  ~Sink() {
    ::shutdown(listener, SHUT_RDWR);
    thread.join();
    ::close(listener);
  }
};

void forwarder_throughput(std::size_t megabytes, int connections) {
  boost::asio::io_context io;
  // Keeps io.run from returning before any forwarder has posted work.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });  // one core, as the peers would get
  sarovel::testing::TestCa ca;
  auto pair = ca.issue_localhost();
  auto tls = std::make_shared<http::TlsHandle>(http::build_tls_server_context(pair.chain_pem, pair.key_pem));
  Sink sink;
  // One limit object serves both the plain and the TLS forwarder.
  auto limit = std::make_shared<ConnectionLimit>(FORWARD_CONNECTION_LIMIT);
  for (bool use_tls : {false, true}) {
    int listener = listen_loopback();
    const std::uint16_t port = port_of(listener);
    ForwarderHandle handle = spawn_port_forwarder(io.get_executor(), listener, limit, use_tls ? tls : nullptr,
                                                  port_of(sink.listener));
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // With the client session cache off, each SSL_connect below does a full handshake.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);  // full handshakes only

    // Bulk data over one connection.
    std::vector<char> chunk(64 * 1024, 'x');
    int fd = connect_loopback(port);
    SSL* ssl = nullptr;
    if (use_tls) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      SSL_connect(ssl);
    }
    auto began = Clock::now();
    // Sends megabytes × 1 MiB in 64 KiB chunks; for 256 that is 4,096 chunks.
    for (std::size_t sent = 0; sent < megabytes * 1024 * 1024; sent += chunk.size()) {
      if (ssl) {
        SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size()));
      } else {
        ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      }
    }
    // After the write side is shut, reading until end of stream or error keeps the clock running
    // until the forwarder closes its side, not only until the data sits in the local send buffer.
    if (ssl) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (ssl) SSL_free(ssl);
    ::close(fd);

    // New connections, each with a full handshake.
    began = Clock::now();
    // Plain mode times connect and close alone; TLS mode adds a handshake and close_notify for
    // each connection.
    for (int i = 0; i < connections; ++i) {
      int cfd = connect_loopback(port);
      if (use_tls) {
        SSL* s = SSL_new(ctx);
        SSL_set_fd(s, cfd);
        SSL_connect(s);
        SSL_shutdown(s);
        SSL_free(s);
      }
      ::close(cfd);
    }
    const double conn_seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("%s: %.0f MB/s bulk, %.0f new connections/s\n", use_tls ? "TLS  " : "plain",
                static_cast<double>(megabytes) / seconds, connections / conn_seconds);
    SSL_CTX_free(ctx);
    // Stops this forwarder before the next mode spawns its own on a fresh listener.
    handle.abort();
  }
  // The guard is dropped and the context stopped before join, or runner would never return.
  work.reset();
  io.stop();
  runner.join();
}

constexpr const char* USAGE = "usage: bench_forwarder [starts=100] [megabytes=256] [connections=2000]\n";

// A whole positive number no larger than `max`, or the usage text and exit status 2.
long positive_argument(const char* text, long max) {
  char* end = nullptr;
  // errno is cleared so that only a range error from this strtol call sets it.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // Rejects empty text, trailing characters ("12x" stops at 'x'), overflow and values outside
  // 1..max.
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > max) {
    std::fprintf(stderr, "bench_forwarder: `%s` is not a whole number from 1 to %ld\n%s", text, max, USAGE);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // More than three arguments is an error on stderr with status 2; --help or -h, only as the first
  // argument, prints to stdout and returns 0.
  if (argc > 4 || (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h"))) {
    std::fputs(USAGE, argc > 4 ? stderr : stdout);
    return argc > 4 ? 2 : 0;
  }
  const int starts = argc > 1 ? static_cast<int>(positive_argument(argv[1], 100'000)) : 100;
  const auto megabytes = argc > 2 ? static_cast<std::size_t>(positive_argument(argv[2], 1'000'000)) : 256;
  const int connections = argc > 3 ? static_cast<int>(positive_argument(argv[3], 1'000'000)) : 2000;
  // Runs before start_latency, so its figures appear first.
  forwarder_throughput(megabytes, connections);
  start_latency(starts);
}
