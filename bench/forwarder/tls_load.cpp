// Steady-state latency client for the forwarder's side-by-side runs (compare.py): closed-loop HTTP/1.1
// keep-alive requests over many TLS connections that are all open before anything is measured.
//
//   1. Opens --connections TLS connections, at most --handshake-window handshakes in flight at a time
//      (so that the server's listen backlog never overflows), and exits with status 1 and the failures
//      by kind on standard error if any of them cannot be opened.
//   2. Warm-up for --warmup seconds: one request in flight per connection, the next one written as soon
//      as the whole answer has been read. Nothing is recorded.
//   3. Measurement for --duration seconds, the same load: every request written in the interval is
//      recorded from its first byte written to its last byte read (the requests still in flight when
//      the interval ends are waited for, so that slow answers are not left out of the tail).
//
// Connections are never reopened after the first phase: a connection that fails or that the server
// closes counts as an error by kind and stays closed, so that no handshake runs during the measurement.
// Each thread runs one epoll loop over its share of the connections (non-blocking sockets,
// edge-triggered, registered once), so a request costs the client no epoll_ctl.
//
// Output: one JSON object on standard output.
//
//   bench_tls_load --port P [--connect 127.0.0.1] [--host localhost] [--path /] [--connections 2048]
//                  [--threads 4] [--warmup 2] [--duration 10] [--handshake-window 64] [--timeout 10]
//                  [--ca CA.pem] [--watch-pid PID]
//
// Without --ca the server's certificate is not verified, which is only acceptable because the runs
// stay on loopback; with it, the certificate must chain to that CA and name --host.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "load_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using sarovel::bench::AnswerHead;
using sarovel::bench::json_escape;
using sarovel::bench::ssl_error_text;

struct Options {
  std::string connect = "127.0.0.1";
  int port = 0;
  std::string host = "localhost";  // Host header, TLS server name and, with --ca, the name verified
  std::string path = "/";
  std::string ca_file;
  int connections = 2048;
  int threads = 4;
  double warmup = 2;
  double duration = 10;
  int handshake_window = 64;
  double timeout = 10;  // per handshake and per request
  int watch_pid = 0;    // a process whose CPU time over the measured interval is reported
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "tls_load: %s\n", message.c_str());
  std::exit(1);
}

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "tls_load: %s\nusage: bench_tls_load --port P [--connect ADDRESS] [--host NAME] [--path P] "
               "[--connections N] [--threads N] [--warmup S] [--duration S] [--handshake-window N] "
               "[--timeout S] [--ca FILE] [--watch-pid PID]\n",
               problem.c_str());
  std::exit(2);
}

// Latencies in nanoseconds, log-linear: values below 2,048 ns have their own bucket, larger ones fall
// in buckets no wider than 1/1,024 of their value (1 µs around 1 ms, 0.1 ms around 100 ms).
class Histogram {
 public:
  Histogram() : counts_(BUCKETS, 0) {}

  void record(std::uint64_t ns) {
    ++counts_[index_of(ns)];
    ++count_;
    max_ = std::max(max_, ns);
  }

  void merge(const Histogram& other) {
    for (std::size_t i = 0; i < BUCKETS; ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
  }

  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }

  // The value at percentile p (0 to 100): the middle of the bucket that holds the sample of the rank
  // that stats.hpp gives; 0 when nothing was recorded (the request count beside it is then 0).
  std::uint64_t percentile(double p) const {
    if (count_ == 0) return 0;
    const std::uint64_t rank = sarovel::bench::nearest_rank(count_, p);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < BUCKETS; ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(middle_of(i), max_);
    }
    return max_;
  }

 private:
  static constexpr int SUB_BITS = 11;
  static constexpr std::uint64_t SUB = std::uint64_t{1} << SUB_BITS;  // 2,048
  static constexpr std::uint64_t HALF = SUB / 2;
  static constexpr std::size_t BUCKETS = SUB + (64 - SUB_BITS) * HALF;

  static std::size_t index_of(std::uint64_t v) {
    if (v < SUB) return static_cast<std::size_t>(v);
    const int shift = std::bit_width(v) - SUB_BITS;  // at least 1
    const std::uint64_t top = v >> shift;            // in [HALF, SUB)
    return static_cast<std::size_t>(SUB + static_cast<std::uint64_t>(shift - 1) * HALF + (top - HALF));
  }

  static std::uint64_t middle_of(std::size_t index) {
    if (index < SUB) return index;
    const std::uint64_t k = index - SUB;
    const int shift = static_cast<int>(k / HALF) + 1;
    const std::uint64_t top = HALF + k % HALF;
    const std::uint64_t low = top << shift;
    return low + ((std::uint64_t{1} << shift) - 1) / 2;
  }

  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

enum Phase : int { OPENING, WARMUP, MEASURING, DRAINING, STOP };

struct Shared {
  Options options;
  SSL_CTX* tls = nullptr;
  sockaddr_in remote{};
  std::string request;
  std::chrono::nanoseconds timeout{};
  std::atomic<int> phase{OPENING};
  std::atomic<int> threads_opened{0};  // threads whose connections are all open or failed
};

using ErrorCounts = std::map<std::string, std::uint64_t>;

enum class State { unused, connecting, handshaking, idle, writing, reading, closed };

struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  State state = State::unused;
  Clock::time_point started;  // of the connect, or of the request in flight
  bool measured = false;      // the request in flight was written during the measured interval
  bool in_body = false;
  std::uint64_t body_left = 0;
  int status = 0;
  bool keep_alive = true;
  std::string input;  // the answer's head while it is incomplete
};

class Worker {
 public:
  Worker(Shared& shared, int count) : shared_(shared), connections_(static_cast<std::size_t>(count)) {
    window_ = std::max(1, shared.options.handshake_window / shared.options.threads);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) die(std::string("epoll_create1: ") + std::strerror(errno));
    const auto open_began = Clock::now();
    start_opening();
    int seen_phase = OPENING;
    bool open_reported = false;
    auto last_scan = Clock::now();
    std::vector<epoll_event> events(512);
    for (;;) {
      const int phase = shared_.phase.load(std::memory_order_acquire);
      if (phase != seen_phase) {
        seen_phase = phase;
        // Without a warm-up a thread may see the measurement start first.
        if (phase == WARMUP || phase == MEASURING) {
          for (auto& c : connections_) {
            if (c.state == State::idle) drive(c);
          }
        }
      }
      if (phase == STOP || (phase == DRAINING && measured_in_flight_ == 0)) break;
      if (!open_reported && next_ == connections_.size() && in_flight_ == 0) {
        open_reported = true;
        open_seconds = std::chrono::duration<double>(Clock::now() - open_began).count();
        shared_.threads_opened.fetch_add(1, std::memory_order_release);
      }
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 10);
      if (n < 0 && errno != EINTR) die(std::string("epoll_wait: ") + std::strerror(errno));
      for (int i = 0; i < n; ++i) drive(connections_[events[i].data.u64]);
      const auto now = Clock::now();
      if (now - last_scan > std::chrono::milliseconds(100)) {
        last_scan = now;
        expire(now);
      }
    }
    for (auto& c : connections_) {
      if (c.state != State::unused && c.state != State::closed) ++open_at_end;
      release(c);
    }
    ::close(epoll_);
  }

  Histogram histogram;
  ErrorCounts open_errors, warmup_errors, measured_errors;
  std::string first_open_error, first_error;
  std::uint64_t opened = 0, completed_in_window = 0, open_at_end = 0;
  double open_seconds = 0;
  std::string protocol, cipher;

 private:
  int phase() const { return shared_.phase.load(std::memory_order_acquire); }

  void start_opening() {
    while (in_flight_ < window_ && next_ < connections_.size()) {
      const std::size_t index = next_++;
      ++in_flight_;
      open(connections_[index], index);
    }
  }

  void open(Connection& c, std::size_t index) {
    c.started = Clock::now();
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return open_failed(c, "socket", std::strerror(errno));
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&shared_.remote), sizeof shared_.remote) != 0 &&
        errno != EINPROGRESS) {
      return open_failed(c, "connect", std::strerror(errno));
    }
    c.ssl = SSL_new(shared_.tls);
    if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1 ||
        SSL_set_tlsext_host_name(c.ssl, shared_.options.host.c_str()) != 1 ||
        (!shared_.options.ca_file.empty() && SSL_set1_host(c.ssl, shared_.options.host.c_str()) != 1)) {
      return open_failed(c, "handshake", ssl_error_text());
    }
    SSL_set_connect_state(c.ssl);
    c.state = State::connecting;
    // Edge-triggered and registered once for both directions: a wait never needs an epoll_ctl, and
    // every wait follows an attempt that would have blocked, so no edge is missed.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = index;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event) != 0) {
      return open_failed(c, "socket", std::strerror(errno));
    }
  }

  void open_failed(Connection& c, const std::string& kind, const std::string& text) {
    ++open_errors[kind];
    if (first_open_error.empty()) first_open_error = kind + ": " + text;
    release(c);
    --in_flight_;
    start_opening();
  }

  void open_done(Connection& c) {
    ++opened;
    if (protocol.empty()) {
      protocol = SSL_get_version(c.ssl);
      cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(c.ssl));
    }
    c.state = State::idle;
    --in_flight_;
    start_opening();
  }

  // Moves one connection on as far as it goes without blocking.
  void drive(Connection& c) {
    char chunk[16'384];
    for (;;) {
      switch (c.state) {
        case State::unused:
        case State::closed:
          return;
        case State::connecting: {
          int error = 0;
          socklen_t length = sizeof error;
          if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
          if (error != 0) return open_failed(c, "connect", std::strerror(error));
          c.state = State::handshaking;
          break;
        }
        case State::handshaking: {
          ERR_clear_error();
          const int result = SSL_do_handshake(c.ssl);
          if (result == 1) {
            open_done(c);
            break;
          }
          const int error = SSL_get_error(c.ssl, result);
          if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
          return open_failed(c, "handshake", io_error_text(error));
        }
        case State::idle: {
          const int now_phase = phase();
          if (now_phase != WARMUP && now_phase != MEASURING) return;
          c.started = Clock::now();
          c.measured = now_phase == MEASURING;
          if (c.measured) ++measured_in_flight_;
          c.state = State::writing;
          break;
        }
        case State::writing: {
          ERR_clear_error();
          const auto& request = shared_.request;
          const int result = SSL_write(c.ssl, request.data(), static_cast<int>(request.size()));
          if (result > 0) {
            c.state = State::reading;
            c.in_body = false;
            c.input.clear();
            break;
          }
          const int error = SSL_get_error(c.ssl, result);
          if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
          return request_failed(c, error == SSL_ERROR_ZERO_RETURN ? "closed" : "write", io_error_text(error));
        }
        case State::reading: {
          ERR_clear_error();
          errno = 0;
          const int result = SSL_read(c.ssl, chunk, sizeof chunk);
          if (result > 0) {
            take(c, std::string_view(chunk, static_cast<std::size_t>(result)));
            break;
          }
          const int error = SSL_get_error(c.ssl, result);
          if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
          // A clean close_notify, or the end of the stream without one, is the server closing.
          const bool eof = error == SSL_ERROR_ZERO_RETURN ||
                           (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0);
          return request_failed(c, eof ? "closed" : "read", io_error_text(error));
        }
      }
    }
  }

  // Takes answer bytes; completes the request when its last body byte has arrived.
  void take(Connection& c, std::string_view bytes) {
    if (!c.in_body) {
      c.input.append(bytes);
      const AnswerHead head = sarovel::bench::read_answer_head(c.input);
      if (head.state == AnswerHead::State::incomplete) return;
      if (head.state == AnswerHead::State::failed) return request_failed(c, "bad_answer", head.error);
      const std::size_t have = c.input.size() - head.head_size;
      if (have > head.content_length) return request_failed(c, "bad_answer", "bytes beyond the answer");
      c.in_body = true;
      c.body_left = head.content_length - have;
      c.status = head.status;
      c.keep_alive = head.keep_alive;
      c.input.clear();
    } else {
      if (bytes.size() > c.body_left) return request_failed(c, "bad_answer", "bytes beyond the answer");
      c.body_left -= bytes.size();
    }
    if (c.body_left == 0) answered(c);
  }

  void answered(Connection& c) {
    const auto now = Clock::now();
    const int now_phase = phase();
    if (c.measured) {
      histogram.record(static_cast<std::uint64_t>(std::chrono::nanoseconds(now - c.started).count()));
      --measured_in_flight_;
    }
    if (now_phase == MEASURING) ++completed_in_window;
    c.measured = false;
    if (c.status != 200)
      count_error(c.status >= 100 && c.status < 1000 ? "status_" + std::to_string(c.status)
                                                     : std::string("status_other"),
                  "status " + std::to_string(c.status));
    if (!c.keep_alive) {
      count_error("closed", "the server answered with Connection: close");
      release(c);
      return;
    }
    c.state = State::idle;  // drive() writes the next request at once unless the run is ending
  }

  void request_failed(Connection& c, const std::string& kind, const std::string& text) {
    if (c.measured) --measured_in_flight_;
    c.measured = false;
    count_error(kind, text);
    release(c);
  }

  // Errors count in the phase in which they happen.
  void count_error(const std::string& kind, const std::string& text) {
    const int now_phase = phase();
    ++(now_phase == WARMUP ? warmup_errors : measured_errors)[kind];
    if (first_error.empty()) first_error = kind + ": " + text;
  }

  // Handshakes and requests that took longer than --timeout.
  void expire(Clock::time_point now) {
    for (auto& c : connections_) {
      if (now - c.started < shared_.timeout) continue;
      if (c.state == State::connecting || c.state == State::handshaking) {
        open_failed(c, "timeout", "no connection or handshake within the timeout");
      } else if (c.state == State::writing || c.state == State::reading) {
        request_failed(c, "timeout", "no answer within the timeout");
      }
    }
  }

  static std::string io_error_text(int ssl_error) {
    if (ssl_error == SSL_ERROR_ZERO_RETURN) return "closed by the server";
    if (ssl_error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return errno == 0 ? "end of stream" : std::strerror(errno);
    }
    return ssl_error_text();
  }

  void release(Connection& c) {
    if (c.ssl != nullptr) SSL_free(c.ssl);
    if (c.fd >= 0) ::close(c.fd);  // also leaves the epoll set
    c.ssl = nullptr;
    c.fd = -1;
    if (c.state != State::unused) c.state = State::closed;
    c.input.clear();
    c.input.shrink_to_fit();
    ERR_clear_error();
  }

  Shared& shared_;
  std::vector<Connection> connections_;
  int epoll_ = -1;
  int window_ = 1;
  std::size_t next_ = 0;  // next connection to open
  int in_flight_ = 0;     // connections opening
  int measured_in_flight_ = 0;
};

template <typename Number>
Number parse_number(const std::string& name, const std::string& text) {
  Number value{};
  if constexpr (std::is_floating_point_v<Number>) {
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno != 0) usage("bad value for " + name);
  } else {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) usage("bad value for " + name);
  }
  return value;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage("missing value for " + name);
    const std::string value = argv[++i];
    if (name == "--connect")
      o.connect = value;
    else if (name == "--port")
      o.port = parse_number<int>(name, value);
    else if (name == "--host")
      o.host = value;
    else if (name == "--path")
      o.path = value;
    else if (name == "--ca")
      o.ca_file = value;
    else if (name == "--connections")
      o.connections = parse_number<int>(name, value);
    else if (name == "--threads")
      o.threads = parse_number<int>(name, value);
    else if (name == "--warmup")
      o.warmup = parse_number<double>(name, value);
    else if (name == "--duration")
      o.duration = parse_number<double>(name, value);
    else if (name == "--handshake-window")
      o.handshake_window = parse_number<int>(name, value);
    else if (name == "--timeout")
      o.timeout = parse_number<double>(name, value);
    else if (name == "--watch-pid")
      o.watch_pid = parse_number<int>(name, value);
    else
      usage("unknown option " + name);
  }
  if (o.port <= 0 || o.port > 65535) usage("--port is 1 to 65535");
  if (o.connections < 1 || o.threads < 1 || o.threads > 256 || o.threads > o.connections) {
    usage("--connections is at least 1 and --threads 1 to 256, at most one per connection");
  }
  if (o.handshake_window < 1) usage("--handshake-window is at least 1");
  if (!(o.duration > 0) || !(o.warmup >= 0) || !(o.timeout > 0)) usage("bad duration, warm-up or timeout");
  // The request line and Host header are written as given: refuse what would end them early.
  const auto unsafe = [](const std::string& s) { return s.find_first_of("\r\n ") != std::string::npos; };
  if (o.path.empty() || o.path[0] != '/' || unsafe(o.path) || o.host.empty() || unsafe(o.host)) {
    usage("--path starts with / and neither it nor --host holds spaces or line breaks");
  }
  return o;
}

std::string counts_json(const ErrorCounts& counts) {
  std::string text = "{";
  for (const auto& [kind, count] : counts) {
    if (text.size() > 1) text += ", ";
    text += "\"" + json_escape(kind) + "\": " + std::to_string(count);
  }
  return text + "}";
}

std::string counts_text(const ErrorCounts& counts) {
  std::string text;
  for (const auto& [kind, count] : counts) {
    if (!text.empty()) text += ", ";
    text += kind + " " + std::to_string(count);
  }
  return text;
}

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void sleep_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

}  // namespace

int main(int argc, char** argv) {
  Shared shared;
  shared.options = parse(argc, argv);
  const Options& o = shared.options;
  shared.timeout =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(o.timeout));

  // Each connection is one descriptor; the default soft limit of 1,024 is too small.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::signal(SIGPIPE, SIG_IGN);

  shared.remote.sin_family = AF_INET;
  shared.remote.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.connect.c_str(), &shared.remote.sin_addr) != 1) usage("bad --connect address");
  shared.request = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\n\r\n";

  shared.tls = SSL_CTX_new(TLS_client_method());
  if (shared.tls == nullptr) die("cannot create the TLS context: " + ssl_error_text());
  // TLS 1.3 where the server offers it, as every client of the side-by-side runs negotiates.
  SSL_CTX_set_min_proto_version(shared.tls, TLS1_2_VERSION);
  if (!o.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(shared.tls, o.ca_file.c_str(), nullptr) != 1) {
      die("cannot load the CA file " + o.ca_file + ": " + ssl_error_text());
    }
    SSL_CTX_set_verify(shared.tls, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(shared.tls, SSL_VERIFY_NONE, nullptr);
  }
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(shared.tls, alpn, sizeof alpn);
  // Every connection is opened once, so there is nothing to resume.
  SSL_CTX_set_session_cache_mode(shared.tls, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(shared.tls, SSL_OP_NO_TICKET);
  // A server that closes without close_notify reads as a close, not as a protocol error.
  SSL_CTX_set_options(shared.tls, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A whole record (and whatever follows it) in one read instead of a header read and a body read.
  SSL_CTX_set_read_ahead(shared.tls, 1);

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) {
    const int count = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(shared, count));
  }

  // Phase 1: every connection open and handshaken.
  const auto open_began = Clock::now();
  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back([&worker] { worker->run(); });
  while (shared.threads_opened.load(std::memory_order_acquire) < o.threads) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double open_seconds = std::chrono::duration<double>(Clock::now() - open_began).count();
  std::uint64_t opened = 0;
  ErrorCounts open_errors;
  std::string first_open_error;
  for (auto& w : workers) {
    opened += w->opened;
    for (const auto& [kind, count] : w->open_errors) open_errors[kind] += count;
    if (first_open_error.empty()) first_open_error = w->first_open_error;
  }
  if (opened < static_cast<std::uint64_t>(o.connections)) {
    shared.phase.store(STOP, std::memory_order_release);
    for (auto& thread : threads) thread.join();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", open_seconds);
    die("opened " + std::to_string(opened) + " of " + std::to_string(o.connections) + " connections in " +
        seconds + " s; failed: " + counts_text(open_errors) + " (first: " + first_open_error + ")");
  }
  std::fprintf(stderr, "tls_load: %d connections open in %.2f s\n", o.connections, open_seconds);

  // Phase 2: warm-up, not recorded. Phase 3: the measured interval.
  shared.phase.store(WARMUP, std::memory_order_release);
  sleep_for(o.warmup);
  const double watched_start = sarovel::bench::process_cpu_seconds(o.watch_pid);
  const double own_start = own_cpu_seconds();
  const auto measure_start = Clock::now();
  shared.phase.store(MEASURING, std::memory_order_release);
  sleep_for(o.duration);
  shared.phase.store(DRAINING, std::memory_order_release);
  const double measured_seconds = std::chrono::duration<double>(Clock::now() - measure_start).count();
  const double watched_end = sarovel::bench::process_cpu_seconds(o.watch_pid);
  const double own_end = own_cpu_seconds();
  for (auto& thread : threads) thread.join();

  Histogram all;
  ErrorCounts errors, warmup_errors;
  std::string first_error;
  std::uint64_t completed = 0, open_at_end = 0;
  for (auto& w : workers) {
    all.merge(w->histogram);
    for (const auto& [kind, count] : w->measured_errors) errors[kind] += count;
    for (const auto& [kind, count] : w->warmup_errors) warmup_errors[kind] += count;
    if (first_error.empty()) first_error = w->first_error;
    completed += w->completed_in_window;
    open_at_end += w->open_at_end;
  }
  const auto ms = [](std::uint64_t ns) { return static_cast<double>(ns) / 1e6; };
  std::printf("{\"connections\": %d, \"threads\": %d, \"protocol\": \"%s\", \"cipher\": \"%s\", ",
              o.connections, o.threads, json_escape(workers[0]->protocol).c_str(),
              json_escape(workers[0]->cipher).c_str());
  std::printf("\"open_seconds\": %.3f, \"warmup_seconds\": %.3f, \"measured_seconds\": %.3f, ", open_seconds,
              o.warmup, measured_seconds);
  std::printf("\"requests\": %" PRIu64 ", \"completed_in_window\": %" PRIu64
              ", \"requests_per_second\": %.1f, ",
              all.count(), completed, static_cast<double>(completed) / measured_seconds);
  std::printf("\"p50_ms\": %.3f, \"p90_ms\": %.3f, \"p99_ms\": %.3f, \"p999_ms\": %.3f, \"max_ms\": %.3f, ",
              ms(all.percentile(50)), ms(all.percentile(90)), ms(all.percentile(99)),
              ms(all.percentile(99.9)), ms(all.max()));
  std::printf("\"errors\": %s, \"warmup_errors\": %s, \"first_error\": \"%s\", ", counts_json(errors).c_str(),
              counts_json(warmup_errors).c_str(), json_escape(first_error).c_str());
  std::printf("\"connections_open\": %" PRIu64
              ", \"client_cpu_seconds\": %.2f, \"watched_cpu_seconds\": %.2f}\n",
              open_at_end, own_end - own_start,
              watched_start < 0 || watched_end < 0 ? -1.0 : watched_end - watched_start);
  SSL_CTX_free(shared.tls);
  return 0;
}
