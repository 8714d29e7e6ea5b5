// HTTPS load client for one server over HTTP/1.1 or HTTP/2, used alike for the manager and for the
// static-file server it is compared with (bench/api/compare_nginx.py), so that both see the same client.
//
// Every connection is kept alive and bound to a source address of its own inside 127.64.0.0/10. The
// management listener counts requests per address in one-minute windows, so a connection sends at most
// --per-address requests and is then replaced by a connection from the next address, which offers the
// newest TLS session ticket that the server sent on this thread (resumption, when the server offers it).
// Addresses come from one shared counter and never repeat within a run.
//
// Two shapes of load:
//   load  closed loop: --connections connections, each with --streams requests in flight (HTTP/1.1
//         always one), the next request sent as soon as an answer is complete; requests/s and latency.
//   poll  the console: --connections clients, each sending every path of --paths at once every
//         --interval seconds (HTTP/1.1 over one connection per path, as a browser does; HTTP/2 as
//         streams of one connection), starting at a random point of the first interval.
//
// HTTP/2 over TLS starts with prior knowledge after the handshake (no ALPN offered), or, with
// --alpn-h2, after ALPN selected "h2" (servers that only speak HTTP/2 when ALPN chose it).
// Latency is measured per request from its first byte written (or its stream submitted) to the last
// byte of its answer; a request counts when it began and ended inside the measured interval.
//
// Output: one JSON object on standard output.

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "load_client.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using sarovel::bench::AnswerHead;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string connect = "127.0.0.1";
  int port = 0;
  std::string host;  // TLS server name and authority (without the port)
  std::vector<std::string> paths{"/api/v1/status"};
  std::string token_file;  // the bearer token is read from a file, never taken on the command line
  std::string ca_file;
  bool http2 = false;
  bool alpn_h2 = false;
  bool poll = false;
  int connections = 16;
  int streams = 1;
  int threads = 2;
  double warmup = 2;
  double duration = 10;
  double interval = 2;
  int per_address = 230;
  std::uint32_t source_offset = 0;
  std::uint32_t max_sources = 3000;
  int watch_pid = 0;  // a process whose CPU time over the measured interval is reported
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "proto_load: %s\n", message.c_str());
  std::exit(1);
}

struct Shared {
  Options options;
  std::string token;
  std::string authority;                 // host:port
  std::vector<std::string> h1_requests;  // one per path
  SSL_CTX* tls = nullptr;
  std::atomic<std::uint32_t> next_source{0};
  std::atomic<int> phase{0};  // 0 warm-up, 1 measuring, 2 stop
  std::atomic<bool> sources_exhausted{false};
};

struct Stats {
  std::vector<std::vector<std::uint32_t>> latencies_us;  // per path, measured phase only
  std::map<int, std::uint64_t> statuses;                 // measured phase only
  std::uint64_t response_bytes = 0;                      // measured phase only
  std::uint64_t transport_errors = 0;
  std::uint64_t connections = 0;
  std::uint64_t resumed = 0;
  std::uint64_t tickets = 0;
  std::string first_error;

  void error(const std::string& what) {
    ++transport_errors;
    if (first_error.empty()) first_error = what;
  }
};

// The TLS sessions the servers sent on this thread, newest last; each is offered once.
thread_local std::deque<SSL_SESSION*> session_pool;
thread_local Stats* thread_stats = nullptr;

int keep_session(SSL*, SSL_SESSION* session) {
  session_pool.push_back(session);
  if (thread_stats != nullptr) ++thread_stats->tickets;
  while (session_pool.size() > 64) {
    SSL_SESSION_free(session_pool.front());
    session_pool.pop_front();
  }
  return 1;  // the pool owns the reference now
}

// One request's measurement: counted when it began and ended in the measured phase.
struct Timing {
  Clock::time_point start = Clock::now();
  bool measured = false;
};

void record(Shared& shared, Stats& stats, std::size_t path, const Timing& timing, int status,
            std::size_t bytes) {
  if (!timing.measured || shared.phase.load() != 1) return;
  stats.latencies_us[path].push_back(static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - timing.start).count()));
  ++stats.statuses[status];
  stats.response_bytes += bytes;
}

using Stream = ssl::stream<tcp::socket>;

class Connection {
 public:
  Connection(asio::io_context& io, Shared& shared, Stats& stats)
      : stream_(io, ssl_ctx(shared)), shared_(shared), stats_(stats) {}
  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Connects from the next source address; false when the run has no address left.
  awaitable<bool> open() {
    const Options& o = shared_.options;
    const std::uint32_t n = shared_.next_source.fetch_add(1);
    if (n >= o.max_sources) {
      shared_.sources_exhausted = true;
      co_return false;
    }
    const in_addr source = sarovel::bench::source_address(o.source_offset + n);
    auto& socket = stream_.next_layer();
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::address_v4(ntohl(source.s_addr)), 0));
    co_await socket.async_connect(
        tcp::endpoint(asio::ip::make_address_v4(o.connect), static_cast<unsigned short>(o.port)),
        use_awaitable);
    socket.set_option(tcp::no_delay(true));
    SSL* ssl = stream_.native_handle();
    SSL_set_tlsext_host_name(ssl, o.host.c_str());
    SSL_set1_host(ssl, o.host.c_str());
    if (!session_pool.empty()) {
      SSL_SESSION* session = session_pool.back();
      session_pool.pop_back();
      SSL_set_session(ssl, session);
      SSL_SESSION_free(session);
    }
    co_await stream_.async_handshake(ssl::stream_base::client, use_awaitable);
    if (SSL_session_reused(ssl) == 1) ++stats_.resumed;
    ++stats_.connections;
    if (o.http2) {
      if (o.alpn_h2) {
        const unsigned char* selected = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(ssl, &selected, &length);
        if (std::string_view(reinterpret_cast<const char*>(selected), length) != "h2") {
          throw std::runtime_error("the server did not select h2 through ALPN");
        }
      }
      start_session();
    }
    co_return true;
  }

  // HTTP/1.1: one request and its whole answer.
  awaitable<void> exchange(std::size_t path) {
    Timing timing;
    timing.measured = shared_.phase.load() == 1;
    const std::string& request = shared_.h1_requests[path];
    co_await asio::async_write(stream_, asio::buffer(request), use_awaitable);
    AnswerHead head;
    while ((head = sarovel::bench::read_answer_head(input_)).state != AnswerHead::State::complete) {
      if (head.state == AnswerHead::State::failed) throw std::runtime_error(head.error);
      co_await fill();
    }
    const std::size_t total = head.head_size + head.content_length;
    while (input_.size() < total) co_await fill();
    input_.erase(0, total);
    ++used_;
    record(shared_, stats_, path, timing, head.status, total);
    if (!head.keep_alive) throw std::runtime_error("the server closed the connection");
  }

  // HTTP/2: submits one request for `path` on a new stream.
  void submit(std::size_t path) {
    const std::string& target = shared_.options.paths[path];
    const std::string bearer = "Bearer " + shared_.token;
    auto field = [](const std::string& name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                        value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string method = ":method", get = "GET", scheme = ":scheme", https = "https",
                             authority = ":authority", path_name = ":path", auth = "authorization",
                             accept = "accept", json = "application/json";
    const nghttp2_nv fields[] = {
        field(method, get),       field(scheme, https), field(authority, shared_.authority),
        field(path_name, target), field(auth, bearer),  field(accept, json)};
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, fields, std::size(fields), nullptr, nullptr);
    if (id < 0) throw std::runtime_error(std::string("submit: ") + nghttp2_strerror(id));
    Pending pending;
    pending.path = path;
    pending.timing.measured = shared_.phase.load() == 1;
    streams_[id] = pending;
    ++used_;
  }

  // HTTP/2: writes what the session has to send and reads until no stream is open; `refill` is called
  // after every read to submit more requests.
  template <typename Refill>
  awaitable<void> pump(Refill refill) {
    for (;;) {
      co_await flush();
      if (streams_.empty()) co_return;
      co_await read_some();
      const auto consumed = nghttp2_session_mem_recv(
          session_, reinterpret_cast<const std::uint8_t*>(chunk_.data()), chunk_size_);
      if (consumed < 0)
        throw std::runtime_error(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(consumed)));
      if (goaway_ && streams_.empty()) throw std::runtime_error("the server sent GOAWAY");
      refill();
    }
  }

  std::size_t open_streams() const { return streams_.size(); }
  int used() const { return used_; }
  bool goaway() const { return goaway_; }

 private:
  struct Pending {
    std::size_t path = 0;
    Timing timing;
    int status = 0;
    std::size_t bytes = 0;
  };

  static ssl::context& ssl_ctx(Shared& shared) {
    // One context for the process, made in main; Asio only needs a wrapper around it.
    static ssl::context context(shared.tls);
    return context;
  }

  awaitable<void> fill() {
    co_await read_some();
    input_.append(chunk_.data(), chunk_size_);
  }

  awaitable<void> read_some() {
    chunk_size_ = co_await stream_.async_read_some(asio::buffer(chunk_), use_awaitable);
  }

  awaitable<void> flush() {
    // What the session has to send is gathered and written at once, so that one record carries it.
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) throw std::runtime_error(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(n)));
      if (n > 0) output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (n > 0 && output_.size() < 65'536) continue;
      if (output_.empty()) co_return;
      co_await asio::async_write(stream_, asio::buffer(output_), use_awaitable);
      output_.clear();
    }
  }

  void start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
           const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* self) -> int {
          auto& c = *static_cast<Connection*>(self);
          if (frame->hd.type != NGHTTP2_HEADERS) return 0;
          auto it = c.streams_.find(frame->hd.stream_id);
          if (it == c.streams_.end()) return 0;
          it->second.bytes += name_length + value_length;
          if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status") {
            it->second.status =
                std::atoi(std::string(reinterpret_cast<const char*>(value), value_length).c_str());
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t*, std::size_t length,
           void* self) -> int {
          auto& c = *static_cast<Connection*>(self);
          auto it = c.streams_.find(id);
          if (it != c.streams_.end()) it->second.bytes += length;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* self) -> int {
          auto& c = *static_cast<Connection*>(self);
          auto it = c.streams_.find(id);
          if (it == c.streams_.end()) return 0;
          if (error_code != NGHTTP2_NO_ERROR || it->second.status == 0) {
            c.stats_.error("stream reset with code " + std::to_string(error_code));
          } else {
            record(c.shared_, c.stats_, it->second.path, it->second.timing, it->second.status,
                   it->second.bytes);
          }
          c.streams_.erase(it);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* self) -> int {
          if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Connection*>(self)->goaway_ = true;
          return 0;
        });
    const int rv = nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) throw std::runtime_error("nghttp2_session_client_new failed");
    // Windows large enough that flow control never holds an answer back, the same for every server.
    constexpr std::int32_t window = 1 << 24;
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, window);
  }

  Stream stream_;
  Shared& shared_;
  Stats& stats_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, Pending> streams_;
  bool goaway_ = false;
  int used_ = 0;
  std::string input_;
  std::string output_;
  std::array<char, 65'536> chunk_{};
  std::size_t chunk_size_ = 0;
};

// Closed loop on one connection slot until the run stops, replacing the connection before its address
// reaches the budget.
awaitable<void> load_slot(asio::io_context& io, Shared& shared, Stats& stats) {
  const Options& o = shared.options;
  while (shared.phase.load() < 2) {
    auto connection = std::make_unique<Connection>(io, shared, stats);
    bool failed = false;
    try {
      if (!co_await connection->open()) co_return;
      if (!o.http2) {
        while (connection->used() < o.per_address && shared.phase.load() < 2)
          co_await connection->exchange(0);
        continue;
      }
      auto refill = [&] {
        while (static_cast<int>(connection->open_streams()) < o.streams &&
               connection->used() < o.per_address && shared.phase.load() < 2 && !connection->goaway()) {
          connection->submit(0);
        }
      };
      refill();
      co_await connection->pump(refill);
    } catch (const std::exception& e) {
      stats.error(e.what());
      failed = true;
    }
    if (failed) {
      // A refused connection is not retried at full speed.
      asio::steady_timer pause(io, std::chrono::milliseconds(10));
      co_await pause.async_wait(use_awaitable);
    }
  }
}

// A sleep until `when` that gives way to the end of the run within a second.
awaitable<void> wait_until(asio::io_context& io, Shared& shared, Clock::time_point when) {
  asio::steady_timer timer(io);
  while (Clock::now() < when && shared.phase.load() < 2) {
    timer.expires_at(std::min(when, Clock::now() + std::chrono::seconds(1)));
    co_await timer.async_wait(use_awaitable);
  }
}

// One console over HTTP/1.1: one connection per path, all asked at the same ticks.
awaitable<void> poll_h1_path(asio::io_context& io, Shared& shared, Stats& stats, std::size_t path,
                             Clock::time_point first) {
  const Options& o = shared.options;
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.interval));
  std::unique_ptr<Connection> connection;
  for (auto tick = first; shared.phase.load() < 2; tick += interval) {
    co_await wait_until(io, shared, tick);
    if (shared.phase.load() >= 2) break;
    try {
      if (!connection || connection->used() >= o.per_address) {
        connection = std::make_unique<Connection>(io, shared, stats);
        if (!co_await connection->open()) co_return;
      }
      co_await connection->exchange(path);
    } catch (const std::exception& e) {
      stats.error(e.what());
      connection.reset();
    }
    while (tick + interval < Clock::now()) tick += interval;  // a late answer skips the ticks it missed
  }
}

// One console over HTTP/2: every path as a stream of one connection at each tick.
awaitable<void> poll_h2(asio::io_context& io, Shared& shared, Stats& stats, Clock::time_point first) {
  const Options& o = shared.options;
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.interval));
  std::unique_ptr<Connection> connection;
  for (auto tick = first; shared.phase.load() < 2; tick += interval) {
    co_await wait_until(io, shared, tick);
    if (shared.phase.load() >= 2) break;
    try {
      if (!connection || connection->goaway() ||
          connection->used() + static_cast<int>(o.paths.size()) > o.per_address) {
        connection = std::make_unique<Connection>(io, shared, stats);
        if (!co_await connection->open()) co_return;
      }
      for (std::size_t path = 0; path < o.paths.size(); ++path) connection->submit(path);
      co_await connection->pump([] {});
    } catch (const std::exception& e) {
      stats.error(e.what());
      connection.reset();
    }
    while (tick + interval < Clock::now()) tick += interval;
  }
}

void run_thread(Shared& shared, Stats& stats, int first_slot, int slots, asio::io_context& io) {
  thread_stats = &stats;
  const Options& o = shared.options;
  std::mt19937_64 random(static_cast<std::uint64_t>(first_slot) * 7919 + 17);
  std::uniform_real_distribution<double> offset(0, o.interval);
  const auto start = Clock::now();
  for (int slot = first_slot; slot < first_slot + slots; ++slot) {
    if (!o.poll) {
      asio::co_spawn(io, load_slot(io, shared, stats), asio::detached);
      continue;
    }
    const auto first =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset(random)));
    if (o.http2) {
      asio::co_spawn(io, poll_h2(io, shared, stats, first), asio::detached);
    } else {
      for (std::size_t path = 0; path < o.paths.size(); ++path) {
        asio::co_spawn(io, poll_h1_path(io, shared, stats, path, first), asio::detached);
      }
    }
  }
  io.run();
  for (SSL_SESSION* session : session_pool) SSL_SESSION_free(session);
  session_pool.clear();
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--http2") {
      o.http2 = true;
      continue;
    }
    if (name == "--alpn-h2") {
      o.alpn_h2 = true;
      continue;
    }
    if (i + 1 >= argc) die("missing value for " + name);
    const std::string value = argv[++i];
    if (name == "--connect")
      o.connect = value;
    else if (name == "--port")
      o.port = std::stoi(value);
    else if (name == "--host")
      o.host = value;
    else if (name == "--paths")
      o.paths = split(value, ',');
    else if (name == "--token-file")
      o.token_file = value;
    else if (name == "--ca")
      o.ca_file = value;
    else if (name == "--mode")
      o.poll = value == "poll" ? true : value == "load" ? false : (die("bad --mode"), false);
    else if (name == "--connections")
      o.connections = std::stoi(value);
    else if (name == "--streams")
      o.streams = std::stoi(value);
    else if (name == "--threads")
      o.threads = std::stoi(value);
    else if (name == "--warmup")
      o.warmup = std::stod(value);
    else if (name == "--duration")
      o.duration = std::stod(value);
    else if (name == "--interval")
      o.interval = std::stod(value);
    else if (name == "--per-address")
      o.per_address = std::stoi(value);
    else if (name == "--source-offset")
      o.source_offset = static_cast<std::uint32_t>(std::stoul(value));
    else if (name == "--max-sources")
      o.max_sources = static_cast<std::uint32_t>(std::stoul(value));
    else if (name == "--watch-pid")
      o.watch_pid = std::stoi(value);
    else
      die("unknown option " + name);
  }
  if (o.port <= 0 || o.host.empty() || o.token_file.empty() || o.ca_file.empty() || o.paths.empty()) {
    die("usage: proto_load --port P --host NAME --token-file F --ca F [--paths P1,P2] [--http2 [--alpn-h2]] "
        "[--mode load|poll] [--connections C] [--streams S] [--threads T] [--warmup S] [--duration S] "
        "[--interval S] [--per-address R] [--source-offset N] [--max-sources N] [--watch-pid PID]");
  }
  if (o.connections < 1 || o.streams < 1 || o.threads < 1 || o.per_address < 1 || o.duration <= 0 ||
      o.interval <= 0) {
    die("bad numbers");
  }
  if (!o.http2) o.streams = 1;
  if (!o.poll && o.paths.size() != 1) die("load mode takes one path");
  return o;
}

double self_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string latency_json(std::vector<std::uint32_t>& values) {
  std::sort(values.begin(), values.end());
  using sarovel::bench::percentile_ms;
  char text[256];
  std::snprintf(text, sizeof text,
                "\"requests\": %zu, \"p50_ms\": %.3f, \"p90_ms\": %.3f, \"p99_ms\": %.3f, \"p999_ms\": %.3f, "
                "\"max_ms\": %.3f",
                values.size(), percentile_ms(values, 50), percentile_ms(values, 90),
                percentile_ms(values, 99), percentile_ms(values, 99.9),
                values.empty() ? 0.0 : values.back() / 1000.0);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Shared shared;
  shared.options = parse(argc, argv);
  const Options& o = shared.options;

  std::ifstream token_in(o.token_file);
  std::getline(token_in, shared.token);
  if (shared.token.empty()) die("empty token file");
  shared.authority = o.host + ":" + std::to_string(o.port);
  for (const auto& path : o.paths) {
    shared.h1_requests.push_back("GET " + path + " HTTP/1.1\r\nHost: " + shared.authority +
                                 "\r\nAuthorization: Bearer " + shared.token +
                                 "\r\nAccept: application/json\r\n\r\n");
  }

  shared.tls = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(shared.tls, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(shared.tls, o.ca_file.c_str(), nullptr) != 1) die("cannot load CA file");
  SSL_CTX_set_verify(shared.tls, SSL_VERIFY_PEER, nullptr);
  static const unsigned char alpn_http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  static const unsigned char alpn_h2[] = {2, 'h', '2'};
  if (!o.http2) SSL_CTX_set_alpn_protos(shared.tls, alpn_http11, sizeof alpn_http11);
  if (o.http2 && o.alpn_h2) SSL_CTX_set_alpn_protos(shared.tls, alpn_h2, sizeof alpn_h2);
  SSL_CTX_set_session_cache_mode(shared.tls, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(shared.tls, keep_session);

  const int threads = std::min(o.threads, o.connections);
  std::vector<Stats> stats(static_cast<std::size_t>(threads));
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    stats[t].latencies_us.resize(o.paths.size());
    contexts.push_back(std::make_unique<asio::io_context>(1));
    const int first = o.connections * t / threads;
    const int slots = o.connections * (t + 1) / threads - first;
    workers.emplace_back(run_thread, std::ref(shared), std::ref(stats[t]), first, slots,
                         std::ref(*contexts[t]));
  }

  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  const double cpu_start = sarovel::bench::process_cpu_seconds(o.watch_pid);
  const double self_start = self_cpu_seconds();
  const auto measure_start = Clock::now();
  shared.phase = 1;
  // Short steps, so that a run whose addresses ran out ends early instead of idling.
  while (Clock::now() - measure_start < std::chrono::duration<double>(o.duration) &&
         !shared.sources_exhausted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  shared.phase = 2;
  const double measured_seconds = std::chrono::duration<double>(Clock::now() - measure_start).count();
  const double cpu_end = sarovel::bench::process_cpu_seconds(o.watch_pid);
  const double self_end = self_cpu_seconds();
  // Requests still open end the run's threads; a server that never answers them is given 15 s.
  std::thread watchdog([&] {
    const auto limit = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < limit) {
      if (std::all_of(contexts.begin(), contexts.end(), [](auto& io) { return io->stopped(); })) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& io : contexts) io->stop();
  });
  for (auto& worker : workers) worker.join();
  watchdog.join();

  std::vector<std::vector<std::uint32_t>> per_path(o.paths.size());
  std::vector<std::uint32_t> all;
  std::map<int, std::uint64_t> statuses;
  std::uint64_t errors = 0, connections = 0, resumed = 0, tickets = 0, bytes = 0;
  std::string first_error;
  for (auto& s : stats) {
    for (std::size_t p = 0; p < o.paths.size(); ++p) {
      per_path[p].insert(per_path[p].end(), s.latencies_us[p].begin(), s.latencies_us[p].end());
      all.insert(all.end(), s.latencies_us[p].begin(), s.latencies_us[p].end());
    }
    for (auto& [status, count] : s.statuses) statuses[status] += count;
    errors += s.transport_errors;
    connections += s.connections;
    resumed += s.resumed;
    tickets += s.tickets;
    bytes += s.response_bytes;
    if (first_error.empty()) first_error = s.first_error;
  }
  const std::uint64_t ok = statuses.count(200) != 0 ? statuses[200] : 0;

  std::printf("{\"protocol\": \"%s\", \"mode\": \"%s\", \"measured_seconds\": %.3f, \"ok\": %" PRIu64
              ", \"requests_per_second\": %.1f, %s, ",
              o.http2 ? (o.alpn_h2 ? "h2-alpn" : "h2-prior-knowledge") : "http/1.1", o.poll ? "poll" : "load",
              measured_seconds, ok, static_cast<double>(ok) / measured_seconds, latency_json(all).c_str());
  std::printf("\"paths\": {");
  for (std::size_t p = 0; p < o.paths.size(); ++p) {
    std::printf("%s\"%s\": {%s}", p == 0 ? "" : ", ", sarovel::bench::json_escape(o.paths[p]).c_str(),
                latency_json(per_path[p]).c_str());
  }
  std::printf("}, \"mean_response_bytes\": %.0f, \"connections_opened\": %" PRIu64 ", \"resumed\": %" PRIu64
              ", \"tickets_received\": %" PRIu64 ", \"sources_used\": %u, \"sources_exhausted\": %s, ",
              all.empty() ? 0.0 : static_cast<double>(bytes) / static_cast<double>(all.size()), connections,
              resumed, tickets, std::min(shared.next_source.load(), o.max_sources),
              shared.sources_exhausted ? "true" : "false");
  std::printf("\"transport_errors\": %" PRIu64 ", \"statuses\": {", errors);
  bool first = true;
  for (auto& [status, count] : statuses) {
    std::printf("%s\"%d\": %" PRIu64, first ? "" : ", ", status, count);
    first = false;
  }
  std::printf("}, \"watched_cpu_seconds\": %.2f, \"client_cpu_seconds\": %.2f, ",
              cpu_start < 0 || cpu_end < 0 ? -1.0 : cpu_end - cpu_start, self_end - self_start);
  std::printf("\"first_error\": \"%s\"}\n", sarovel::bench::json_escape(first_error).c_str());
  return 0;
}
