// Closed-loop HTTPS load client for the management API.
//
// Each worker thread keeps one kept-alive TLS connection and sends one request at a time on it. The
// management listener counts requests per client IP address in one-minute windows, so a connection
// sends at most --per-connection requests and is then replaced by a connection from a fresh
// 127.0.0.0/8 source address; the addresses handed out come from one shared counter and never repeat
// within a run. Latency is measured per request, from the first byte written to the last body byte
// read; the TLS handshakes of the replacement connections count against throughput but not latency.
//
// Output: one JSON object on standard output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_client.hpp"

namespace {

using sarovel::bench::AnswerHead;
using sarovel::bench::percentile_ms;
using sarovel::bench::process_cpu_seconds;
using sarovel::bench::read_answer_head;
using sarovel::bench::source_address;
using sarovel::bench::ssl_error_text;

using Clock = std::chrono::steady_clock;

// Command-line settings with their defaults. Each connection takes the next counter value n and
// binds the source address with index source_offset + n, for n from 0 to max_sources - 1; with
// offset 100 and max 3000 the indices are 100 to 3099.
struct Options {
  std::string connect = "127.0.0.1";
  int port = 0;
  std::string host;         // Host header and TLS server name (without the port)
  std::string path = "/api/v1/instances";
  std::string token_file;   // the bearer token is read from a file, never taken on the command line
  std::string ca_file;
  int connections = 16;
  double warmup = 2;
  double duration = 10;
  int per_connection = 200;
  std::uint32_t source_offset = 0;
  std::uint32_t max_sources = 3000;
  int watch_pid = 0;        // a process whose CPU time over the measured interval is reported
};

// Prints the message and ends the whole process with status 1. It is also reached from worker
// threads, through open() when --connect does not parse.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "api_load: %s\n", message.c_str());
  std::exit(1);
}

// Options, tls and request are written before any thread starts and are only read afterwards. The
// atomics coordinate main with the workers. next_source hands out each address index once, because
// every fetch_add returns a distinct value.
struct Shared {
  Options options;
  SSL_CTX* tls = nullptr;
  std::string request;
  std::atomic<std::uint32_t> next_source{0};
  std::atomic<int> phase{0};  // 0 warm-up, 1 measuring, 2 stop
  std::atomic<bool> sources_exhausted{false};
};

// Each worker thread writes only its own result, and main reads it only after join, so no lock is
// needed.
struct WorkerResult {
  std::vector<std::uint32_t> latencies_us;  // measured phase only
  std::map<int, std::uint64_t> statuses;    // measured phase only
  std::uint64_t transport_errors = 0;
  // Counts connections whose TLS handshake succeeded; failed opens count only as transport errors.
  std::uint64_t connections = 0;
  std::uint64_t response_bytes = 0;
  std::string first_error;
};

class TlsConnection {
 public:
  ~TlsConnection() { close(); }

  // The steps run in order: socket, options, bind to the chosen source, connect, then TLS. On
  // failure it returns false with the error text. Anything already opened is released by close()
  // in the destructor.
  bool open(Shared& shared, in_addr source, std::string& error) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail(error, "socket");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A response that stalls counts as a transport error instead of stopping the worker for good.
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Port 0 lets the kernel pick the local port; only the address is chosen here, which is what
    // the per-address request count on the server sees.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = source;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail(error, "bind");
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(shared.options.port));
    if (::inet_pton(AF_INET, shared.options.connect.c_str(), &remote.sin_addr) != 1) die("bad --connect");
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return fail(error, "connect");
    ssl_ = SSL_new(shared.tls);
    SSL_set_fd(ssl_, fd_);
    // SNI is sent, and with SSL_VERIFY_PEER set in main, SSL_set1_host makes the handshake fail
    // unless the certificate matches --host.
    SSL_set_tlsext_host_name(ssl_, shared.options.host.c_str());
    SSL_set1_host(ssl_, shared.options.host.c_str());
    if (SSL_connect(ssl_) != 1) return fail(error, "TLS handshake: " + ssl_error_text());
    return true;
  }

  // One request and its whole response; returns the status, or -1 on a transport failure.
  int exchange(const std::string& request, bool& keep_alive, std::uint64_t& bytes, std::string& error) {
    // A short write counts as a transport failure, just like an error.
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
      error = "write: " + ssl_error_text();
      return -1;
    }
    AnswerHead head;
    // buffer_ may already hold bytes left over from the previous answer. More data is read only
    // while the head is incomplete.
    while ((head = read_answer_head(buffer_)).state != AnswerHead::State::complete) {
      if (head.state == AnswerHead::State::failed) return fail_status(error, head.error);
      if (!fill(error)) return -1;
    }
    const int status = head.status;
    keep_alive = head.keep_alive;
    // With a 180-byte head and a 2,000-byte body, total is 2,180. The loop reads until buffer_
    // holds that many bytes, then erases exactly those, keeping any later bytes.
    const std::size_t total = head.head_size + head.content_length;
    while (buffer_.size() < total) {
      if (!fill(error)) return -1;
    }
    bytes += total;
    buffer_.erase(0, total);
    return status;
  }

  // Can be called twice: each handle is reset after release. Clearing buffer_ stops leftovers from
  // one connection leaking into the next.
  void close() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    buffer_.clear();
  }

 private:
  bool fill(std::string& error) {
    // 64 KiB on the stack per call; one SSL_read returns what is available, at most this much.
    char chunk[65'536];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    // Covers the peer closing the connection as well as the 5 s SO_RCVTIMEO expiring.
    if (n <= 0) {
      error = "read: " + ssl_error_text();
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool fail(std::string& error, const std::string& what) {
    // strerror(errno) is appended only when the text has no colon. So "connect" becomes, for
    // example, "connect: Connection refused", while "TLS handshake: ..." keeps the OpenSSL text
    // alone.
    error = what + (what.find(':') == std::string::npos ? std::string(": ") + std::strerror(errno) : "");
    return false;
  }
  // Head parse errors carry their own text; errno says nothing about them.
  static int fail_status(std::string& error, const std::string& what) {
    error = what;
    return -1;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

// Each outer pass uses up one address index, even when the open fails. Each inner pass sends one
// request on that connection, up to per_connection of them.
void worker(Shared& shared, WorkerResult& result) {
  const Options& o = shared.options;
  while (shared.phase.load() < 2) {
    std::uint32_t n = shared.next_source.fetch_add(1);
    // The counter keeps rising past max_sources as other workers also fail here, which is why main
    // clamps sources_used with std::min.
    if (n >= o.max_sources) {
      shared.sources_exhausted = true;
      return;
    }
    TlsConnection connection;
    std::string error;
    if (!connection.open(shared, source_address(o.source_offset + n), error)) {
      ++result.transport_errors;
      if (result.first_error.empty()) result.first_error = error;
      // A 10 ms pause, so that a refused connection is not retried in a tight loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ++result.connections;
    for (int i = 0; i < o.per_connection && shared.phase.load() < 2; ++i) {
      // The phase is read before the request and again after it, so a request that spans the start
      // or the end of the measured interval is left out of every count.
      const bool measured = shared.phase.load() == 1;
      bool keep_alive = true;
      const auto start = Clock::now();
      std::uint64_t bytes = 0;
      int status = connection.exchange(shared.request, keep_alive, bytes, error);
      const auto end = Clock::now();
      if (status < 0) {
        ++result.transport_errors;
        if (result.first_error.empty()) result.first_error = error;
        // The connection is dropped; its destructor closes it, and the next pass connects from a
        // new address.
        break;
      }
      // A request counts when it began and ended inside the measured interval.
      if (measured && shared.phase.load() == 1) {
        // Microseconds in 32 bits hold latencies up to about 71 minutes.
        result.latencies_us.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
        ++result.statuses[status];
        result.response_bytes += bytes;
      }
      if (!keep_alive) break;
    }
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    // Every option takes a value, so a name in last position has none.
    if (i + 1 >= argc) die("missing value for " + name);
    std::string value = argv[++i];
    if (name == "--connect") o.connect = value;
    else if (name == "--port") o.port = std::stoi(value);
    else if (name == "--host") o.host = value;
    else if (name == "--path") o.path = value;
    else if (name == "--token-file") o.token_file = value;
    else if (name == "--ca") o.ca_file = value;
    else if (name == "--connections") o.connections = std::stoi(value);
    else if (name == "--warmup") o.warmup = std::stod(value);
    else if (name == "--duration") o.duration = std::stod(value);
    else if (name == "--per-connection") o.per_connection = std::stoi(value);
    else if (name == "--source-offset") o.source_offset = static_cast<std::uint32_t>(std::stoul(value));
    else if (name == "--watch-pid") o.watch_pid = std::stoi(value);
    else if (name == "--max-sources") o.max_sources = static_cast<std::uint32_t>(std::stoul(value));
    else die("unknown option " + name);
  }
  if (o.port <= 0 || o.host.empty() || o.token_file.empty() || o.ca_file.empty()) {
    die("usage: api_load --port P --host NAME --token-file F --ca F [--connections C] [--warmup S] "
        "[--duration S] [--per-connection R] [--source-offset N] [--max-sources N] [--path P]");
  }
  // A zero --warmup is accepted; only connections, per-connection and duration are checked here.
  if (o.connections < 1 || o.per_connection < 1 || o.duration <= 0) die("bad numbers");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Shared shared;
  shared.options = parse(argc, argv);
  const Options& o = shared.options;

  // Only the first line of the token file is used.
  std::ifstream token_in(o.token_file);
  std::string token;
  std::getline(token_in, token);
  if (token.empty()) die("empty token file");

  std::ostringstream request;
  // The Host header carries the port, while the TLS server name set in open() does not.
  request << "GET " << o.path << " HTTP/1.1\r\nHost: " << o.host << ":" << o.port
          << "\r\nAuthorization: Bearer " << token << "\r\nAccept: application/json\r\n\r\n";
  shared.request = request.str();

  shared.tls = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(shared.tls, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(shared.tls, o.ca_file.c_str(), nullptr) != 1) die("cannot load CA file");
  SSL_CTX_set_verify(shared.tls, SSL_VERIFY_PEER, nullptr);
  // ALPN wire format: a length byte (8) followed by "http/1.1".
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(shared.tls, alpn, sizeof alpn);
  // With the session cache off, no connection resumes a session, so each replacement connection
  // pays a full handshake.
  SSL_CTX_set_session_cache_mode(shared.tls, SSL_SESS_CACHE_OFF);

  // One result per thread, sized before any thread starts, so the references handed to the threads
  // stay valid.
  std::vector<WorkerResult> results(static_cast<std::size_t>(o.connections));
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back(worker, std::ref(shared), std::ref(result));

  // Workers are already running in phase 0; nothing they do now is recorded.
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  // A negative sample is reported as -1 at the end.
  const double cpu_start = process_cpu_seconds(o.watch_pid);
  const auto measure_start = Clock::now();
  shared.phase = 1;
  // Sleep in short steps so that a run whose sources ran out ends early instead of idling.
  while (Clock::now() - measure_start < std::chrono::duration<double>(o.duration) && !shared.sources_exhausted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  shared.phase = 2;
  // The real elapsed time, used as the divisor, so an early end still gives a correct rate.
  const double measured_seconds = std::chrono::duration<double>(Clock::now() - measure_start).count();
  const double cpu_end = process_cpu_seconds(o.watch_pid);
  // Workers may finish their request in flight first, each bounded by the 5 s socket timeouts.
  for (auto& thread : threads) thread.join();

  std::vector<std::uint32_t> latencies;
  std::map<int, std::uint64_t> statuses;
  std::uint64_t transport_errors = 0, connections = 0, bytes = 0;
  std::string first_error;
  for (auto& r : results) {
    latencies.insert(latencies.end(), r.latencies_us.begin(), r.latencies_us.end());
    for (auto& [status, count] : r.statuses) statuses[status] += count;
    transport_errors += r.transport_errors;
    connections += r.connections;
    bytes += r.response_bytes;
    // Keeps the error of the lowest-numbered worker that recorded one.
    if (first_error.empty()) first_error = r.first_error;
  }
  // Sorted ascending, so back() below is the maximum.
  std::sort(latencies.begin(), latencies.end());
  // requests counts every measured answer, while ok and requests_per_second count only status 200.
  // For example, 12,000 ok in 10.0 s gives 1200.0.
  const std::uint64_t ok = statuses.count(200) ? statuses[200] : 0;

  std::printf("{\"measured_seconds\": %.3f, \"requests\": %zu, \"ok\": %" PRIu64 ", \"requests_per_second\": %.1f, ",
              measured_seconds, latencies.size(), ok, static_cast<double>(ok) / measured_seconds);
  std::printf("\"p50_ms\": %.3f, \"p90_ms\": %.3f, \"p99_ms\": %.3f, \"p999_ms\": %.3f, \"max_ms\": %.3f, ",
              percentile_ms(latencies, 50), percentile_ms(latencies, 90), percentile_ms(latencies, 99),
              percentile_ms(latencies, 99.9), latencies.empty() ? 0.0 : latencies.back() / 1000.0);
  std::printf("\"mean_response_bytes\": %.0f, \"connections_opened\": %" PRIu64 ", \"sources_used\": %u, ",
              latencies.empty() ? 0.0 : static_cast<double>(bytes) / static_cast<double>(latencies.size()),
              connections, std::min(shared.next_source.load(), o.max_sources));
  std::printf("\"sources_exhausted\": %s, \"transport_errors\": %" PRIu64 ", \"statuses\": {",
              shared.sources_exhausted ? "true" : "false", transport_errors);
  bool first = true;
  for (auto& [status, count] : statuses) {
    std::printf("%s\"%d\": %" PRIu64, first ? "" : ", ", status, count);
    first = false;
  }
  std::printf("}, \"watched_cpu_seconds\": %.2f, ", cpu_start < 0 || cpu_end < 0 ? -1.0 : cpu_end - cpu_start);
  // The error text is escaped because it can contain quotes or control characters from OpenSSL or
  // the server.
  std::printf("\"first_error\": \"%s\"}\n", sarovel::bench::json_escape(first_error).c_str());
  SSL_CTX_free(shared.tls);
  return 0;
}
