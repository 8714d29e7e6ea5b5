// A small keep-alive HTTP/1.1 backend for the forwarder's side-by-side runs. It answers every GET at
// once from memory, so that the terminator in front of it is what gets measured:
//   GET /bulk/<n>   200 with a body of <n> bytes
//   any other GET   200 with a 13-byte body
// "Connection: close" in a request closes the connection after its answer; otherwise connections stay
// open. Several threads share one listener; pin them away from the core under test with taskset.
//
//   bench_http_backend --port P [--threads N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "load_client.hpp"

namespace {

constexpr std::string_view SMALL_ANSWER =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nHello, world\n";
constexpr std::size_t BULK_CHUNK = 256 * 1024;
const std::string bulk_data(BULK_CHUNK, 'x');

struct Connection {
  int fd = -1;
  std::string input;
  std::string head;      // what is still to be sent of the answer's head (and small body)
  std::size_t head_sent = 0;
  std::uint64_t body_left = 0;  // bulk body bytes still to be sent
  bool sending = false;
  bool close_after = false;
  bool peer_closed = false;
  bool watching_output = false;
};

bool contains_nocase(std::string_view text, std::string_view needle) {
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != text.end();
}

// Sets up the answer to the first complete request in the input; false when none is complete.
bool next_request(Connection& c) {
  const std::size_t end = c.input.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string_view request(c.input.data(), end + 4);
  c.close_after = contains_nocase(request, "\nconnection: close");
  constexpr std::string_view bulk = "GET /bulk/";
  if (request.starts_with(bulk)) {
    const std::uint64_t size = std::strtoull(request.data() + bulk.size(), nullptr, 10);
    c.head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
             std::to_string(size) + "\r\n\r\n";
    c.body_left = size;
  } else {
    c.head.assign(SMALL_ANSWER);
    c.body_left = 0;
  }
  c.head_sent = 0;
  c.sending = true;
  c.input.erase(0, end + 4);
  return true;
}

class Worker {
 public:
  explicit Worker(int listener) : listener_(listener), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = listener_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev);
  }

  void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::perror("epoll_wait");
        return;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener_) {
          accept_all();
          continue;
        }
        auto it = connections_.find(fd);
        if (it == connections_.end()) continue;
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          if (!read_input(it->second)) {
            close_connection(fd);
            continue;
          }
        }
        if (!serve(it->second)) close_connection(fd);
      }
    }
  }

 private:
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Connection& c = connections_[fd];
      c = Connection{};
      c.fd = fd;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
  }

  // False on a read error.
  bool read_input(Connection& c) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.input.append(buffer, static_cast<std::size_t>(n));
        if (c.input.size() > 1 << 20) return false;  // no sane client sends this much without reading
        continue;
      }
      if (n == 0) {
        c.peer_closed = true;
        return true;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
  }

  // Answers what it can; false when the connection is to be closed.
  bool serve(Connection& c) {
    for (;;) {
      if (!c.sending && !next_request(c)) return !c.peer_closed;
      while (c.head_sent < c.head.size()) {
        const ssize_t n = ::send(c.fd, c.head.data() + c.head_sent, c.head.size() - c.head_sent, MSG_NOSIGNAL);
        if (n < 0) return would_block() && watch_output(c, true);
        c.head_sent += static_cast<std::size_t>(n);
      }
      while (c.body_left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(c.body_left, BULK_CHUNK));
        const ssize_t n = ::send(c.fd, bulk_data.data(), want, MSG_NOSIGNAL);
        if (n < 0) return would_block() && watch_output(c, true);
        c.body_left -= static_cast<std::uint64_t>(n);
      }
      c.sending = false;
      if (c.close_after) return false;
      if (!watch_output(c, false)) return false;
    }
  }

  static bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

  bool watch_output(Connection& c, bool on) {
    if (c.watching_output == on) return true;
    c.watching_output = on;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
    ev.data.fd = c.fd;
    return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev) == 0;
  }

  void close_connection(int fd) {
    ::close(fd);  // also leaves the epoll set
    connections_.erase(fd);
  }

  int listener_;
  int epoll_;
  std::unordered_map<int, Connection> connections_;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_http_backend --port P [--threads N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  long port = -1;
  long threads = 2;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) usage();
    if (arg == "--port") {
      port = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--threads") {
      threads = std::strtol(argv[++i], nullptr, 10);
    } else {
      usage();
    }
  }
  if (port <= 0 || port > 65535 || threads <= 0 || threads > 64) usage();
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::signal(SIGPIPE, SIG_IGN);

  const int listener = sarovel::bench::listen_loopback(static_cast<int>(port), 4096, SOCK_NONBLOCK);
  if (listener < 0) {
    std::perror("bind/listen");
    return 1;
  }
  std::printf("backend on 127.0.0.1:%ld with %ld threads\n", port, threads);
  std::fflush(stdout);
  std::vector<std::thread> workers;
  for (long i = 0; i < threads; ++i) workers.emplace_back([listener] { Worker(listener).run(); });
  for (auto& t : workers) t.join();
}
