// Latency probes for the forwarder's side-by-side runs (latency.py), and the echo backend they need.
//
//   bench_latency_probe echo-server --port P [--part-pause-us U]
//       A plain TCP echo server on 127.0.0.1:P: every byte read is written back as it arrives, read and
//       written 4 KiB at a time as many servers do, so that a message larger than that comes back in
//       parts; with --part-pause-us each part after the first of a message leaves U microseconds after
//       the one before, as from a server that writes a message while it is still making it. Blocking
//       sockets, one thread per connection (the probes open one or two at a time).
//
//   bench_latency_probe rtt --port P --size S --count N [--tls]
//       One connection (TLS 1.3 when --tls, no certificate check: loopback only). Sends S bytes, reads
//       until S bytes have come back, N times one after the other after a warm-up of N / 10. Each round
//       trip is timed from its first byte written to its last byte read.
//
//   bench_latency_probe storm --port P --rate R --duration D [--threads T]
//       New TLS connections at R per second in all, spread over T threads, each opened, handshaken, sent
//       one request ("GET / HTTP/1.1", "Connection: close") and read to the end of its answer. Each
//       first request is timed from its first byte written (after the handshake) to the last byte of
//       the answer. Connections that fall behind the schedule start at once: the achieved rate is
//       reported.
//
// Output of rtt and storm: one JSON object on standard output (microseconds).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_latency_probe echo-server --port P [--part-pause-us U]\n"
               "       bench_latency_probe rtt --port P --size S --count N [--tls]\n"
               "       bench_latency_probe storm --port P --rate R --duration D [--threads T]\n");
  std::exit(2);
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // The client itself never holds a write back: what is measured is the server's handling.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// p (0 to 100) by the rule of stats.hpp; 0 when nothing was recorded (the count beside it says so).
double percentile(const std::vector<double>& values, double p) {
  return values.empty() ? 0 : sarovel::bench::percentile(values, p);
}

// ---- echo server ----------------------------------------------------------------------------

int part_pause_us = 0;

void echo_connection(int fd) {
  // The echo server answers at once, whatever it is given; it must not add a delay of its own.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // A part that follows another already queued behind it in the socket is a later part of the same
    // message.
    int queued = 0;
    if (part_pause_us > 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) ::usleep(part_pause_us);
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = ::send(fd, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) {
        ::close(fd);
        return;
      }
      sent += w;
    }
  }
  ::close(fd);
}

int echo_server(int port) {
  const int fd = sarovel::bench::listen_loopback(port, 1024);
  if (fd < 0) die("bind/listen");
  std::printf("echo on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  for (;;) {
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(echo_connection, client).detach();
  }
}

// ---- TLS client -----------------------------------------------------------------------------

SSL_CTX* client_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) die("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Every connection is a full handshake, as a new player's is.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
  return ctx;
}

// A stream that is either the plain socket or a TLS session over it.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;

  bool write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const int n = ssl ? SSL_write(ssl, data, static_cast<int>(size))
                        : static_cast<int>(::send(fd, data, size, MSG_NOSIGNAL));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // Some bytes, 0 at the end, -1 on an error.
  int read_some(char* data, std::size_t size) {
    if (ssl) {
      const int n = SSL_read(ssl, data, static_cast<int>(size));
      if (n > 0) return n;
      return SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    return static_cast<int>(::read(fd, data, size));
  }
  void close() {
    if (ssl) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool open_stream(Stream& stream, int port, SSL_CTX* ctx) {
  stream.fd = connect_loopback(port);
  if (stream.fd < 0) return false;
  if (ctx == nullptr) return true;
  stream.ssl = SSL_new(ctx);
  SSL_set_fd(stream.ssl, stream.fd);
  SSL_set_tlsext_host_name(stream.ssl, "localhost");
  if (SSL_connect(stream.ssl) != 1) {
    ERR_clear_error();
    stream.close();
    return false;
  }
  return true;
}

int rtt(int port, std::size_t size, int count, bool tls) {
  SSL_CTX* ctx = tls ? client_context() : nullptr;
  Stream stream;
  if (!open_stream(stream, port, ctx)) die("connect");
  std::string message(size, 'x');
  std::vector<char> back(size);
  std::vector<double> times;
  const int warmup = std::max(1, count / 10);
  for (int i = 0; i < warmup + count; ++i) {
    const auto start = Clock::now();
    if (!stream.write_all(message.data(), size)) die("write");
    for (std::size_t got = 0; got < size;) {
      const int n = stream.read_some(back.data() + got, size - got);
      if (n <= 0) die("read");
      got += static_cast<std::size_t>(n);
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= warmup) times.push_back(us);
  }
  stream.close();
  double sum = 0;
  for (double t : times) sum += t;
  const double mean = sum / static_cast<double>(times.size());
  const double p50 = percentile(times, 50);
  const double p99 = percentile(times, 99);
  std::printf("{\"size\": %zu, \"count\": %zu, \"tls\": %s, \"p50_us\": %.1f, \"p99_us\": %.1f, \"mean_us\": %.1f, "
              "\"max_us\": %.1f}\n",
              size, times.size(), tls ? "true" : "false", p50, p99, mean,
              *std::max_element(times.begin(), times.end()));
  return 0;
}

// ---- handshake storm ------------------------------------------------------------------------

int storm(int port, double rate, double duration, int threads) {
  SSL_CTX* ctx = client_context();
  std::mutex mutex;
  std::vector<double> times;
  std::atomic<long> failures{0};
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(threads) / rate));
  static const char request[] = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<double> mine;
      // Threads start spread over one interval, so that the connections arrive evenly.
      auto next = begin + interval * t / threads;
      char buffer[4096];
      while (next < end) {
        std::this_thread::sleep_until(next);
        next += interval;
        Stream stream;
        if (!open_stream(stream, port, ctx)) {
          ++failures;
          continue;
        }
        const auto start = Clock::now();
        bool ok = stream.write_all(request, sizeof request - 1);
        std::string answer;
        while (ok) {
          const int n = stream.read_some(buffer, sizeof buffer);
          if (n < 0) ok = false;
          if (n <= 0) break;
          answer.append(buffer, static_cast<std::size_t>(n));
          // The whole answer is its head and the body that Content-Length announces.
          const auto head_end = answer.find("\r\n\r\n");
          const auto length_at = answer.find("Content-Length: ");
          if (head_end != std::string::npos && length_at != std::string::npos &&
              answer.size() >= head_end + 4 + std::strtoul(answer.c_str() + length_at + 16, nullptr, 10)) {
            break;
          }
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        stream.close();
        if (ok && answer.starts_with("HTTP/1.1 200")) {
          mine.push_back(us);
        } else {
          ++failures;
        }
      }
      std::lock_guard lock(mutex);
      times.insert(times.end(), mine.begin(), mine.end());
    });
  }
  for (auto& worker : workers) worker.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const std::size_t done = times.size();
  const double p50 = percentile(times, 50);
  const double p99 = percentile(times, 99);
  std::printf("{\"connections\": %zu, \"failures\": %ld, \"rate\": %.1f, \"p50_us\": %.1f, \"p99_us\": %.1f}\n",
              done, failures.load(), static_cast<double>(done) / elapsed, p50, p99);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string_view mode = argv[1];
  int port = -1;
  long size = 64;
  int count = 1000;
  bool tls = false;
  double rate = 1000;
  double duration = 5;
  int threads = 4;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--port") port = std::atoi(value());
    else if (arg == "--size") size = std::atol(value());
    else if (arg == "--count") count = std::atoi(value());
    else if (arg == "--tls") tls = true;
    else if (arg == "--rate") rate = std::atof(value());
    else if (arg == "--duration") duration = std::atof(value());
    else if (arg == "--threads") threads = std::atoi(value());
    else if (arg == "--part-pause-us") part_pause_us = std::atoi(value());
    else usage();
  }
  if (port <= 0 || port > 65535 || size <= 0 || count <= 0 || rate <= 0 || duration <= 0 || threads <= 0) usage();
  std::signal(SIGPIPE, SIG_IGN);
  if (mode == "echo-server") return echo_server(port);
  if (mode == "rtt") return rtt(port, static_cast<std::size_t>(size), count, tls);
  if (mode == "storm") return storm(port, rate, duration, threads);
  usage();
}
