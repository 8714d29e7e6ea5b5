#pragma once

// An HTTP/2 client for the server tests that writes frames by hand, so that a test can send what no
// stock client would (unfinished header blocks, floods, windows that never open), and reads the
// server's frames and answers back.

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "unit/http/test_util.hpp"

namespace sarovel::http::test {

enum FrameType : std::uint8_t {
  DATA = 0,
  HEADERS = 1,
  RST_STREAM = 3,
  SETTINGS = 4,
  PING = 6,
  GOAWAY = 7,
  WINDOW_UPDATE = 8,
  CONTINUATION = 9
};
constexpr std::uint8_t END_STREAM = 0x1;
constexpr std::uint8_t END_HEADERS = 0x4;

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload) {
  std::string out;
  auto length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>((stream >> 24) & 0x7f);
  out += static_cast<char>(stream >> 16);
  out += static_cast<char>(stream >> 8);
  out += static_cast<char>(stream);
  out += payload;
  return out;
}

inline std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string setting(std::uint16_t id, std::uint32_t value) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + u32(value);
}

// An HPACK integer with an n-bit prefix.
inline void hpack_int(std::string& out, std::uint8_t first, int bits, std::size_t value) {
  std::size_t max = (1u << bits) - 1;
  if (value < max) {
    out += static_cast<char>(first | value);
    return;
  }
  out += static_cast<char>(first | max);
  value -= max;
  while (value >= 128) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// A literal field without indexing, new name, no Huffman coding.
inline std::string literal(std::string_view name, std::string_view value, bool index = false) {
  std::string out;
  if (index) {
    out += static_cast<char>(0x40);
  } else {
    out += static_cast<char>(0x00);
  }
  hpack_int(out, 0, 7, name.size());
  out += name;
  hpack_int(out, 0, 7, value.size());
  out += value;
  return out;
}

inline std::string request_block(std::string_view method, std::string_view path,
                                 std::string_view authority = "h") {
  return literal(":method", method) + literal(":scheme", "http") + literal(":path", path) +
         literal(":authority", authority);
}

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// A client that writes frames by hand and reads what the server answers, over TLS when it is given a
// client context (prior knowledge after the handshake).
class H2Raw {
 public:
  explicit H2Raw(std::uint16_t port, std::string settings = {}, const std::string& source = "127.0.0.1",
                 asio::ssl::context* tls = nullptr, int receive_buffer = 0)
      : client_(port, source, tls, receive_buffer, 10s) {
    client_.handshake();
    client_.send(std::string(HTTP2_PREFACE) + frame(SETTINGS, 0, 0, settings));
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~H2Raw() { nghttp2_hd_inflate_del(inflater_); }

  // Sends, ignoring a connection that the server has already closed.
  bool send(std::string_view bytes) { return client_.send(bytes); }

  // The next frame, or none when the connection closed or stayed silent for the time-out.
  std::optional<Frame> next() {
    std::array<unsigned char, 9> head{};
    if (!client_.read_exact(asio::buffer(head))) return std::nullopt;
    Frame f;
    std::size_t length = (head[0] << 16) | (head[1] << 8) | head[2];
    f.type = head[3];
    f.flags = head[4];
    f.stream = ((head[5] & 0x7fu) << 24) | (head[6] << 16) | (head[7] << 8) | head[8];
    f.payload.resize(length);
    if (!client_.read_exact(asio::buffer(f.payload))) return std::nullopt;
    return f;
  }

  // Whether the last frame read failed because the server closed the connection (not a time-out).
  bool ended() const { return client_.ended(); }

  // Reads until the server closes; whether a GOAWAY came, and its error code.
  std::optional<std::uint32_t> goaway_then_close() {
    std::optional<std::uint32_t> code;
    while (auto f = next()) {
      if (f->type == GOAWAY && f->payload.size() >= 8) {
        auto* p = reinterpret_cast<const unsigned char*>(f->payload.data());
        code = (p[4] << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
      }
    }
    return code;
  }

  struct Answer {
    unsigned status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    std::optional<std::uint32_t> reset;
  };

  // Reads frames until the stream's answer is complete (or reset).
  Answer answer(std::uint32_t stream) {
    Answer a;
    while (auto f = next()) {
      if (f->type == SETTINGS && (f->flags & 1) == 0) send(frame(SETTINGS, 1, 0, ""));
      if (f->type == HEADERS) decode(*f, f->stream == stream ? &a : nullptr);
      if (f->stream != stream) continue;
      if (f->type == DATA) {
        a.body += f->payload;
        // Keep the windows open for larger answers.
        send(frame(WINDOW_UPDATE, 0, 0, u32(static_cast<std::uint32_t>(f->payload.size()))) +
             frame(WINDOW_UPDATE, 0, stream, u32(static_cast<std::uint32_t>(f->payload.size()))));
      }
      if (f->type == RST_STREAM) {
        auto* p = reinterpret_cast<const unsigned char*>(f->payload.data());
        a.reset = (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        return a;
      }
      if ((f->type == HEADERS || f->type == DATA) && (f->flags & END_STREAM)) return a;
    }
    return a;
  }

  H2Raw::Answer get(std::uint32_t stream, std::string_view path) {
    send(frame(HEADERS, END_HEADERS | END_STREAM, stream, request_block("GET", path)));
    return answer(stream);
  }

  tcp::socket& socket() { return client_.socket(); }

 private:
  void decode(const Frame& f, Answer* into) {
    auto* in = reinterpret_cast<const std::uint8_t*>(f.payload.data());
    std::size_t left = f.payload.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) return;
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string name(reinterpret_cast<char*>(nv.name), nv.namelen);
        std::string value(reinterpret_cast<char*>(nv.value), nv.valuelen);
        if (into != nullptr) {
          if (name == ":status") {
            into->status = static_cast<unsigned>(std::stoul(value));
          } else {
            into->headers[name] = value;
          }
        }
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      if (n == 0 && left == 0) return;
    }
  }

  Peer client_;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

// ---------------------------------------------------------------------------------------------------------
// Waiting on the server within bounds

inline ServerOptions quick_options() {
  ServerOptions options;
  options.header_timeout = 2s;
  options.idle_timeout = 2s;
  options.write_timeout = 500ms;
  return options;
}

// The frame of `stream` that arrives next (the server's SETTINGS acknowledged on the way); none when the
// connection ends first.
inline std::optional<Frame> next_on(H2Raw& client, std::uint32_t stream) {
  while (auto f = client.next()) {
    if (f->type == SETTINGS && (f->flags & 1) == 0) client.send(frame(SETTINGS, 1, 0, ""));
    if (f->stream == stream) return f;
  }
  return std::nullopt;
}

inline std::uint32_t reset_code(const Frame& f) {
  auto* p = reinterpret_cast<const unsigned char*>(f.payload.data());
  return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// Whether the server closes the connection within `wait` (what it sends meanwhile is dropped).
inline bool closed_by_server(H2Raw& client, std::chrono::milliseconds wait = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::array<char, 4096> buf{};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{client.socket().native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    boost::system::error_code ec;
    client.socket().read_some(asio::buffer(buf), ec);
    if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
}

// Reads frames until `done(frame)` holds (the server's SETTINGS acknowledged on the way, and every increment
// of the connection's window added to `credit` when given); false when the connection ends first.
inline bool read_until(H2Raw& client, const std::function<bool(const Frame&)>& done,
                       std::int64_t* credit = nullptr) {
  while (auto f = client.next()) {
    if (f->type == SETTINGS && (f->flags & 1) == 0) client.send(frame(SETTINGS, 1, 0, ""));
    if (credit != nullptr && f->type == WINDOW_UPDATE && f->stream == 0) *credit += reset_code(*f);
    if (done(*f)) return true;
  }
  return false;
}

// A PING and its acknowledgement: the server has taken in everything sent before.
inline bool in_step(H2Raw& client, std::int64_t* credit = nullptr) {
  client.send(frame(PING, 0, 0, "in-step!"));
  return read_until(
      client, [](const Frame& f) { return f.type == PING && (f.flags & 1) != 0; }, credit);
}

// Bounds a wait on a client's connection by a deadline of its own: past it the socket is shut down, so that
// a read blocked on it returns (the connection then counts as ended) and the test fails with its message
// instead of waiting for frames that never come.
class WaitLimit {
 public:
  WaitLimit(H2Raw& client, std::chrono::milliseconds limit)
      : watch_([this, fd = client.socket().native_handle(), limit] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, limit, [this] { return done_; })) ::shutdown(fd, SHUT_RDWR);
        }) {}
  ~WaitLimit() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    watch_.join();
  }
  WaitLimit(const WaitLimit&) = delete;
  WaitLimit& operator=(const WaitLimit&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread watch_;  // last, so that it starts once the members above exist
};

// How long a test waits for a frame that the server sends at once: only a loaded machine makes it late.
inline constexpr std::chrono::milliseconds FRAME_WAIT = 10s;

// read_until within `limit`: false when the connection ends or the limit passes first.
inline bool read_within(H2Raw& client, const std::function<bool(const Frame&)>& done,
                        std::int64_t* credit = nullptr, std::chrono::milliseconds limit = FRAME_WAIT) {
  WaitLimit wait(client, limit);
  return read_until(client, done, credit);
}

// The connection's receive window before the server's first WINDOW_UPDATE (which opens it to 256 KiB).
inline constexpr std::int64_t INITIAL_CONNECTION_WINDOW = 65535;

// Waits until `count` holds at least `n` (a deadline only catches a hang); whether it did.
inline bool wait_for_count(const std::atomic<int>& count, int n, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (count.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  return count.load() >= n;
}

// An answer larger than any socket buffer, sent from where it lies: it stalls the write of a client that
// does not read, and counts in no budget.
inline std::string_view stalling_body() {
  static const std::string body(16 * 1024 * 1024, 's');
  return body;
}

// Stalls on /stall with stalling_body(); answers "ok" elsewhere.
inline Handler stalling_handler() {
  return [](Request& req) -> asio::awaitable<Response> {
    Response res;
    if (req.path == "/stall") {
      res.static_body = stalling_body();
    } else {
      res.body = "ok";
    }
    co_return res;
  };
}

// Writes `bytes` for as long as the connection takes them within `limit`; gives how many it took.
inline std::size_t flood(H2Raw& client, std::string_view bytes, std::chrono::milliseconds limit) {
  const int fd = client.socket().native_handle();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100))) <= 0) continue;
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

}  // namespace sarovel::http::test
