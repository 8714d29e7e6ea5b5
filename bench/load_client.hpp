// Pieces shared by the benchmarks' HTTPS load clients and backends (bench/api/api_load.cpp,
// bench/api/proto_load.cpp, bench/forwarder/tls_load.cpp, latency_probe.cpp, http_backend.cpp): the reading
// of an answer's head, OpenSSL's error text, the CPU time of a watched process, JSON string escaping for
// their one-line reports, and a listening socket on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "stats.hpp"

namespace sarovel::bench {

// A listening TCP socket on 127.0.0.1:`port` (SO_REUSEADDR, close-on-exec, plus `flags` such as
// SOCK_NONBLOCK), or -1 with errno set.
inline int listen_loopback(int port, int backlog, int flags = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Source number n of a load client as an address inside 127.64.0.0/10, avoiding host bytes 0 and 255.
// The management listener counts requests per client address, so load clients spread their
// connections over these.
inline in_addr source_address(std::uint32_t n) {
  const std::uint32_t z = 1 + n % 250;
  const std::uint32_t y = 1 + (n / 250) % 250;
  const std::uint32_t x = 64 + n / 62'500;
  if (x > 127) throw std::out_of_range("source address space exhausted");
  in_addr address{};
  address.s_addr = htonl((127u << 24) | (x << 16) | (y << 8) | z);
  return address;
}

// The value at percentile p (0 to 100) of sorted microseconds, in milliseconds, by the rule of
// stats.hpp; 0 when nothing was recorded (the request count printed beside it is then 0 as well).
inline double percentile_ms(const std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  return percentile_of_sorted(sorted, p) / 1000.0;
}

// The answer heads the clients accept: HTTP/1.1, a status, a Content-Length (both backends measured
// answer with one, never chunked).
struct AnswerHead {
  enum class State { incomplete, complete, failed };
  State state = State::incomplete;
  const char* error = "";  // set when failed
  int status = 0;
  std::size_t head_size = 0;  // up to and including the blank line
  std::size_t content_length = 0;
  bool keep_alive = true;  // false when the answer says "Connection: close"
};

inline std::size_t find_nocase(std::string_view text, std::string_view lower_needle) {
  if (lower_needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < lower_needle.size() &&
           std::tolower(static_cast<unsigned char>(text[i + j])) == lower_needle[j]) {
      ++j;
    }
    if (j == lower_needle.size()) return i;
  }
  return std::string_view::npos;
}

// Reads the head at the start of `input`; incomplete while the blank line has not arrived and the
// input is no longer than `head_limit`.
inline AnswerHead read_answer_head(std::string_view input, std::size_t head_limit = 65'536) {
  AnswerHead head;
  const std::size_t end = input.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (input.size() > head_limit) {
      head.state = AnswerHead::State::failed;
      head.error = "response head too long";
    }
    return head;
  }
  head.state = AnswerHead::State::failed;
  const std::string_view text = input.substr(0, end);
  constexpr std::string_view version = "HTTP/1.1 ";
  if (!text.starts_with(version)) {
    head.error = "bad status line";
    return head;
  }
  char* status_end = nullptr;
  const std::string status_text(text.substr(version.size(), 4));
  head.status = static_cast<int>(std::strtol(status_text.c_str(), &status_end, 10));
  if (status_end == status_text.c_str()) {
    head.error = "bad status line";
    return head;
  }
  const std::size_t length_at = find_nocase(text, "\r\ncontent-length:");
  if (length_at == std::string_view::npos) {
    head.error = "response without content-length";
    return head;
  }
  // The head ends in "\r\n\r\n", so the number is followed by a character strtoull stops at.
  head.content_length = std::strtoull(input.data() + length_at + 17, nullptr, 10);
  head.keep_alive = find_nocase(text, "\r\nconnection: close") == std::string_view::npos;
  head.head_size = end + 4;
  head.state = AnswerHead::State::complete;
  return head;
}

// The oldest error on OpenSSL's queue of this thread, or errno's text when the queue is empty (an
// I/O failure below TLS).
inline std::string ssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return std::strerror(errno);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// User plus system CPU seconds of a whole process (all threads), or -1 when unreadable.
inline double process_cpu_seconds(int pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command name start at field 3 (state); utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// For error texts inside a JSON string: quotes and backslashes escaped, control characters dropped.
inline std::string json_escape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) escaped += c;
  }
  return escaped;
}

}  // namespace sarovel::bench
