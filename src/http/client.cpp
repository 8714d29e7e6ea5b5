#include "http/client.hpp"
#include "core/text.hpp"
#include "http/framing.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace sarovel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t RESPONSE_HEADER_LIMIT = 16 * 1024;
constexpr std::size_t SCRATCH_SIZE = 8 * 1024;

// What an answer's chunked framing may make the client keep: its trailer section is held to the head's
// limit. A server that never ends a chunk-size line or a trailer section fails the request once it passes
// these, instead of filling the manager's memory until the deadline.
FramingLimits answer_framing() noexcept {
  FramingLimits limits;
  limits.trailer_section = RESPONSE_HEADER_LIMIT;
  return limits;
}

// The most that an answer's buffer holds: a head, or what a body's framing leaves waiting.
std::size_t answer_buffer_limit() noexcept {
  return std::max(RESPONSE_HEADER_LIMIT + 4, answer_framing().pending_bound());
}

struct Url {
  std::string text;         // as given, for messages
  bool https = false;
  std::string host;         // without IPv6 brackets
  std::uint16_t port = 0;
  std::string host_header;  // host[:port], brackets kept
  std::string target;       // path and query, at least "/"
};

[[noreturn]] void throw_client_error(ClientErrorKind kind, std::string message, std::string cause) {
  try {
    throw Error(std::move(cause));
  } catch (...) {
    std::throw_with_nested(ClientError(kind, std::move(message)));
  }
}

std::string sending_message(const Url& url) { return "error sending request for url (" + url.text + ")"; }

// Splits "host[:port]" / "[v6][:port]" of an authority without userinfo.
bool split_host_port(std::string_view authority, std::string& host, std::optional<std::uint16_t>& port) {
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = std::string(authority.substr(0, colon));
      port_text = authority.substr(colon + 1);
    } else {
      host = std::string(authority);
    }
  }
  if (host.empty()) return false;
  if (!port_text.empty()) {
    // A URL's port names where to connect: port 0 names nothing.
    const std::optional<std::uint16_t> p = parse_port(port_text);
    if (!p || *p == 0) return false;
    port = *p;
  }
  return true;
}

Url parse_url(std::string_view text) {
  Url url;
  url.text = std::string(text);
  auto fail = [&](const char* why) {
    throw_client_error(ClientErrorKind::invalid_url, "invalid url (" + url.text + ")", why);
  };
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) fail("the url has no scheme");
  std::string scheme(text.substr(0, scheme_end));
  scheme = ascii_lower(scheme);
  if (scheme == "https") {
    url.https = true;
  } else if (scheme != "http") {
    fail("only http and https urls are supported");
  }
  auto rest = text.substr(scheme_end + 3);
  auto authority_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, authority_end);
  if (authority.find('@') != std::string_view::npos) fail("credentials in the url are not supported");
  std::optional<std::uint16_t> port;
  if (!split_host_port(authority, url.host, port)) fail("the url has no valid host and port");
  url.port = port.value_or(url.https ? 443 : 80);
  url.host_header = std::string(authority);
  if (authority_end == std::string_view::npos) {
    url.target = "/";
  } else {
    auto path = rest.substr(authority_end);
    path = path.substr(0, path.find('#'));
    url.target = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  }
  return url;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Name resolution on a thread of its own, so that the request's deadline also cuts a resolver that
// hangs (Asio's resolver cannot abandon a running lookup).
//
// The thread holds nothing of the runtime: no executor, no work guard. A lookup can outlive the runtime
// that asked for it (a deadline, or the runtime torn down as soon as its answers are in while the thread
// still finishes), and a copy of an executor or its strand would then reach into freed state when the
// thread lets go of it. The thread shares only the Lookup: the waiting coroutine registers there its
// strand and its deadline timer, and unregisters them when its frame goes, however it goes (also when a
// runtime that is torn down destroys it). The thread wakes the waiter only while it is registered, under
// the Lookup's mutex, so a lookup that finishes late finds nothing to tell and touches nothing. The
// waiter's pending timer keeps the runtime's work outstanding meanwhile, as the thread's wake-up does once
// posted.
//
// Runs on a strand: the wake-up is posted to the same strand and cancels the timer there (a timer is not
// safe to use from two threads at once); it lands either before the check of `done` or after the wait has
// begun, never between them (where it would find no wait to end, and the lookup would then sit out the
// whole deadline).
asio::awaitable<std::vector<tcp::endpoint>> await_lookup(std::string host, std::uint16_t port,
                                                         Clock::time_point deadline) {
  struct Lookup {
    std::mutex mutex;
    bool done = false;
    int rc = 0;
    int err = 0;
    std::vector<tcp::endpoint> endpoints;
    // Set while the coroutine waits: where to wake it, and the timer that the wake-up cancels.
    std::optional<asio::any_io_executor> waiter;
    asio::steady_timer* timer = nullptr;
  };
  auto executor = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>();
  asio::steady_timer timer(executor, deadline);
  // Declared after the timer, so that the waiter is gone before its timer is.
  struct Registration {
    Lookup& lookup;
    ~Registration() {
      // The executor is let go of outside the mutex: the last copy of a strand takes the strand
      // service's lock.
      std::optional<asio::any_io_executor> gone;
      std::lock_guard lock(lookup.mutex);
      gone.swap(lookup.waiter);
      lookup.timer = nullptr;
    }
  };
  {
    std::lock_guard lock(lookup->mutex);
    lookup->waiter.emplace(std::move(executor));
    lookup->timer = &timer;
  }
  Registration registration{*lookup};
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    int err = errno;
    std::vector<tcp::endpoint> endpoints;
    for (auto* ai = result; rc == 0 && ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sin->sin_addr, 4);
        endpoints.emplace_back(asio::ip::address_v4(b), port);
      } else if (ai->ai_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        endpoints.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id), port);
      }
    }
    if (result != nullptr) ::freeaddrinfo(result);
    std::lock_guard lock(lookup->mutex);
    lookup->done = true;
    lookup->rc = rc;
    lookup->err = err;
    lookup->endpoints = std::move(endpoints);
    // A registered waiter's frame, and so its runtime, lives until it has unregistered, which waits for
    // this mutex: the post completes while both exist. The posted wake-up holds only the Lookup.
    if (lookup->waiter) {
      asio::post(*lookup->waiter, [lookup] {
        std::lock_guard inner(lookup->mutex);
        if (lookup->timer != nullptr) lookup->timer->cancel();
      });
    }
  }).detach();

  bool done = false;
  for (;;) {
    {
      std::lock_guard lock(lookup->mutex);
      done = lookup->done;
    }
    if (done || Clock::now() >= deadline) break;
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
      std::lock_guard lock(lookup->mutex);
      // Cancelled from outside, not by the lookup.
      if (!lookup->done) throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  std::lock_guard lock(lookup->mutex);
  if (!lookup->done) throw boost::system::system_error(beast::error::timeout);
  if (lookup->rc != 0) {
    std::string reason = lookup->rc == EAI_SYSTEM ? os_error_text(lookup->err) : ::gai_strerror(lookup->rc);
    throw Error("could not resolve host `" + host + "`: " + reason);
  }
  if (lookup->endpoints.empty()) throw Error("could not resolve host `" + host + "`: no addresses");
  co_return std::move(lookup->endpoints);
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "operation timed out";
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

void rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// A stream's expiry cancels the pending operation from the timer's own handler. When the io_context
// runs on several threads, the operation can complete as "aborted" before the stream has noted that
// the expiry caused it; an abort at or after the deadline is that expiry, never the caller's
// cancellation, so it reads as the time-out it is. An earlier abort is the caller's and propagates.
void settle(boost::system::error_code& ec, Clock::time_point deadline) {
  if (ec == asio::error::operation_aborted && Clock::now() >= deadline) ec = beast::error::timeout;
  rethrow_if_cancelled(ec);
}

ClientErrorKind kind_of(const boost::system::error_code& ec, ClientErrorKind otherwise) {
  return ec == beast::error::timeout ? ClientErrorKind::timeout : otherwise;
}

asio::awaitable<void> connect_to(beast::tcp_stream& stream, const std::string& host, std::uint16_t port,
                                 Clock::time_point deadline, const std::string& message, const char* what) {
  std::vector<tcp::endpoint> endpoints;
  try {
    endpoints = co_await resolve_host(host, port, deadline);
  } catch (const boost::system::system_error& e) {
    rethrow_if_cancelled(e.code());
    throw_client_error(ClientErrorKind::timeout, message, "operation timed out");
  } catch (const Error& e) {
    throw_client_error(ClientErrorKind::resolve, message, e.what());
  }
  stream.expires_at(deadline);
  auto [ec, endpoint] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    settle(ec, deadline);
    throw_client_error(kind_of(ec, ClientErrorKind::connect), message,
                       std::string("could not connect to ") + what + ": " + error_text(ec));
  }
}

std::string base64(std::string_view in) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

struct Proxy {
  std::string host;
  std::uint16_t port = 80;
  std::optional<std::string> authorization;  // "Basic ...": never shown anywhere
  std::string display;                       // "host:port", for messages
};

Proxy parse_proxy(std::string_view text, const std::string& message) {
  std::string_view rest = text;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    std::string scheme(rest.substr(0, scheme_end));
    scheme = ascii_lower(scheme);
    if (scheme != "http") {
      throw_client_error(ClientErrorKind::proxy, message, "unsupported proxy scheme `" + scheme + "`");
    }
    rest = rest.substr(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  Proxy proxy;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    auto userinfo = rest.substr(0, at);
    auto colon = userinfo.find(':');
    std::string user = percent_decode(userinfo.substr(0, colon));
    std::string password = colon == std::string_view::npos ? "" : percent_decode(userinfo.substr(colon + 1));
    proxy.authorization = "Basic " + base64(user + ":" + password);
    rest = rest.substr(at + 1);
  }
  std::optional<std::uint16_t> port;
  if (!split_host_port(rest, proxy.host, port)) {
    throw_client_error(ClientErrorKind::proxy, message, "the proxy setting has no valid host and port");
  }
  proxy.port = port.value_or(80);
  proxy.display = (proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host) + ":" +
                  std::to_string(proxy.port);
  return proxy;
}

// Reads an answer's head (a proxy's to CONNECT, or a server's) into `buffer`, then hands it whole to `put`
// (the parser's put, or the framing's). The parser counts toward its head limit only what waits unparsed,
// and takes complete field lines as they arrive: a head whose reads each ended just past a line's end would
// pass any limit, its fields kept as they came. Gathered whole, the head is held to RESPONSE_HEADER_LIMIT
// bytes (its empty line included), and each read to the room that the buffer's max_size leaves. Completes
// with the parser's error, header_limit, buffer_overflow, end_of_stream or partial_message at an early end,
// or a read error.
template <typename Stream, typename Parser, typename Put>
asio::awaitable<boost::system::error_code> read_answer_head(Stream& stream, beast::flat_buffer& buffer,
                                                            Parser& parser, Put put) {
  static constexpr std::string_view HEAD_END = "\r\n\r\n";
  static constexpr std::size_t READ_SIZE = 16 * 1024;
  for (;;) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t end = seen.substr(0, RESPONSE_HEADER_LIMIT).find(HEAD_END);
    // A line ended by a LF alone is refused at once rather than waited on.
    const std::string_view head =
        seen.substr(0, end != std::string_view::npos ? end + HEAD_END.size() : RESPONSE_HEADER_LIMIT);
    if (find_bare_line_feed(head) != std::string_view::npos) co_return bhttp::error::bad_line_ending;
    if (end != std::string_view::npos) {
      boost::system::error_code ec;
      buffer.consume(put(asio::buffer(seen.data(), end + HEAD_END.size()), ec));
      if (!ec && !parser.is_header_done()) ec = bhttp::error::bad_value;
      co_return ec;
    }
    if (seen.size() >= RESPONSE_HEADER_LIMIT) co_return bhttp::error::header_limit;
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(std::min(room, READ_SIZE)),
                                                   asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      co_return buffer.size() == 0 ? bhttp::error::end_of_stream : bhttp::error::partial_message;
    }
    if (ec) co_return ec;
  }
}

asio::awaitable<void> open_tunnel(beast::tcp_stream& stream, const Proxy& proxy, const Url& url,
                                  Clock::time_point deadline, const std::string& message) {
  std::string authority = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  authority += ":" + std::to_string(url.port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.authorization) request += "Proxy-Authorization: " + *proxy.authorization + "\r\n";
  request += "\r\n";
  stream.expires_at(deadline);
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (wec) {
    settle(wec, deadline);
    throw_client_error(kind_of(wec, ClientErrorKind::proxy), message,
                       "proxy " + proxy.display + " failed: " + error_text(wec));
  }
  // The proxy's answer is a head alone: the buffer holds that much and no more.
  beast::flat_buffer buffer(RESPONSE_HEADER_LIMIT);
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // a successful CONNECT answer has no body: the tunnel follows
  parser.header_limit(RESPONSE_HEADER_LIMIT);
  auto rec = co_await read_answer_head(stream, buffer, parser, [&](asio::const_buffer head, auto& ec) {
    return parser.put(head, ec);
  });
  if (rec) {
    settle(rec, deadline);
    throw_client_error(kind_of(rec, ClientErrorKind::proxy), message,
                       "proxy " + proxy.display + " failed: " + error_text(rec));
  }
  unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    throw_client_error(ClientErrorKind::proxy, message,
                       "proxy " + proxy.display + " refused the tunnel with status " + std::to_string(status));
  }
  if (buffer.size() != 0) {
    throw_client_error(ClientErrorKind::proxy, message, "proxy " + proxy.display + " sent data before the tunnel");
  }
}

// One request and its answer over an established stream.
template <typename Stream>
asio::awaitable<ClientResponse> exchange(Stream& stream, beast::tcp_stream& lowest, const Url& url,
                                         Clock::time_point deadline, const RequestOptions& options) {
  const std::string message = sending_message(url);
  std::string request = "GET " + url.target + " HTTP/1.1\r\nHost: " + url.host_header + "\r\nConnection: close\r\n\r\n";
  lowest.expires_at(deadline);
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (wec) {
    settle(wec, deadline);
    throw_client_error(kind_of(wec, ClientErrorKind::io), message, error_text(wec));
  }
  beast::flat_buffer buffer(answer_buffer_limit());
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.header_limit(RESPONSE_HEADER_LIMIT);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  ChunkedFraming framing(answer_framing());
  framing.attach(parser);
  auto hec = co_await read_answer_head(stream, buffer, parser, [&](asio::const_buffer head, auto& ec) {
    return framing.put(parser, head, ec);
  });
  if (hec) {
    settle(hec, deadline);
    ClientErrorKind kind = hec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() ? ClientErrorKind::protocol
                                                                                   : ClientErrorKind::io;
    throw_client_error(kind_of(hec, kind), message, error_text(hec));
  }
  const std::string body_message = "error decoding response body for url (" + url.text + ")";
  // The answer's body is read only as its fields frame it, by the listener's rules: one whose framing could
  // be read two ways, or that the parser would read otherwise, is not valid HTTP/1.1, whatever its status.
  if (const BodyFraming framing = framing_of(parser);
      framing.kind == BodyFraming::Kind::malformed || framing.kind == BodyFraming::Kind::unsupported) {
    throw_client_error(ClientErrorKind::protocol, body_message,
                       "the answer's framing cannot be trusted: " + std::string(framing.reason));
  }
  ClientResponse response;
  response.status = parser.get().result_int();
  for (const auto& field : parser.get()) response.headers.add(field.name_string(), field.value());
  if (options.read_body_if && !options.read_body_if(response.status)) co_return response;

  const std::string too_large = "response body too large for url (" + url.text + ")";
  const std::string limit_text = "the body is longer than " + std::to_string(options.body_limit) + " bytes";
  if (auto announced = parser.content_length(); announced && *announced > options.body_limit) {
    throw_client_error(ClientErrorKind::too_large, too_large, limit_text);
  }
  // A chunk that announces more than the limit leaves fails as its size line is parsed, as an announced
  // length does, rather than once its bytes have come. (A body that the end of the connection delimits is
  // held to the limit as it arrives, below.)
  if (parser.chunked()) parser.body_limit(options.body_limit);
  std::array<char, SCRATCH_SIZE> scratch;
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto ec = co_await read_body_some(stream, buffer, parser, framing);
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t got = scratch.size() - parser.get().body().size;
    // The limit is checked before a piece is kept, also on the last piece before an error.
    if (response.body.size() + got > options.body_limit) {
      throw_client_error(ClientErrorKind::too_large, too_large, limit_text);
    }
    response.body.append(scratch.data(), got);
    if (ec == bhttp::error::body_limit) throw_client_error(ClientErrorKind::too_large, too_large, limit_text);
    if (ec) {
      settle(ec, deadline);
      ClientErrorKind kind = ClientErrorKind::io;
      if ((ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
           ec != bhttp::error::partial_message) ||
          ec.category() == framing_category()) {
        kind = ClientErrorKind::protocol;
      }
      throw_client_error(kind_of(ec, kind), body_message,
                         ec.category() == framing_category() ? framing_error_text(ec, framing.limits())
                                                              : error_text(ec));
    }
  }
  response.body_read = true;
  co_return response;
}

std::optional<std::string> env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

bool cidr_contains(std::string_view cidr, const asio::ip::address& address) {
  auto slash = cidr.find('/');
  boost::system::error_code ec;
  auto network = asio::ip::make_address(std::string(cidr.substr(0, slash)), ec);
  if (ec) return false;
  if (slash == std::string_view::npos) return network == address;
  int bits = 0;
  for (char c : cidr.substr(slash + 1)) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
    if (bits > 128) return false;
  }
  if (network.is_v4() != address.is_v4()) return false;
  auto compare = [bits](const auto& a, const auto& b) {
    int total = static_cast<int>(a.size()) * 8;
    if (bits > total) return false;
    for (int i = 0; i < bits; ++i) {
      int byte = i / 8, bit = 7 - i % 8;
      if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
    }
    return true;
  };
  if (address.is_v4()) return compare(network.to_v4().to_bytes(), address.to_v4().to_bytes());
  return compare(network.to_v6().to_bytes(), address.to_v6().to_bytes());
}

}  // namespace

asio::awaitable<std::vector<tcp::endpoint>> resolve_host(std::string host, std::uint16_t port,
                                                         Clock::time_point deadline) {
  boost::system::error_code parse_ec;
  auto literal = asio::ip::make_address(host, parse_ec);
  if (!parse_ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, await_lookup(host, port, deadline), asio::use_awaitable);
}

std::string_view client_error_kind_name(ClientErrorKind kind) noexcept {
  switch (kind) {
    case ClientErrorKind::invalid_url: return "invalid url";
    case ClientErrorKind::resolve: return "resolve";
    case ClientErrorKind::connect: return "connect";
    case ClientErrorKind::proxy: return "proxy";
    case ClientErrorKind::tls: return "tls";
    case ClientErrorKind::tls_verify: return "tls verify";
    case ClientErrorKind::timeout: return "timeout";
    case ClientErrorKind::io: return "io";
    case ClientErrorKind::protocol: return "protocol";
    case ClientErrorKind::too_large: return "too large";
  }
  return "unknown";
}

std::string status_error_message(unsigned status, std::string_view url) {
  std::string reason(bhttp::obsolete_reason(bhttp::int_to_status(status)));
  std::string kind = status >= 500 ? "HTTP status server error (" : "HTTP status client error (";
  return kind + std::to_string(status) + (reason.empty() ? "" : " " + reason) + ") for url (" + std::string(url) +
         ")";
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host_in) {
  std::string host = ascii_lower(host_in);
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  bool is_ip = !ec;
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    auto end = no_proxy.find(',', start);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string entry = ascii_lower(no_proxy.substr(start, end - start));
    start = end + 1;
    auto first = entry.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    if (entry == "*") return true;
    if (is_ip) {
      std::string bare = entry;
      if (bare.size() > 1 && bare.front() == '[') bare = bare.substr(1, bare.find(']') - 1);
      if (cidr_contains(bare, address)) return true;
      continue;
    }
    // A port on a name entry does not restrict it.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entry = entry.substr(0, colon);
    }
    if (!entry.empty() && entry.front() == '*') entry.erase(0, 1);
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

ProxySettings ProxySettings::from_environment() {
  ProxySettings settings;
  settings.proxy = env("HTTPS_PROXY", "https_proxy");
  if (!settings.proxy) settings.proxy = env("ALL_PROXY", "all_proxy");
  settings.no_proxy = env("NO_PROXY", "no_proxy");
  return settings;
}

std::optional<std::string> ProxySettings::proxy_for(std::string_view host) const {
  if (!proxy) return std::nullopt;
  if (no_proxy && no_proxy_matches(*no_proxy, host)) return std::nullopt;
  return proxy;
}

asio::awaitable<ClientResponse> LoopbackClient::get(std::uint16_t port, std::string_view path,
                                                    std::size_t body_limit) const {
  RequestOptions options;
  options.timeout = timeout_;
  options.body_limit = body_limit;
  options.read_body_if = [](unsigned status) { return status >= 200 && status <= 299; };
  co_return co_await get(port, path, options);
}

asio::awaitable<ClientResponse> LoopbackClient::get(std::uint16_t port, std::string_view path,
                                                    const RequestOptions& options) const {
  auto deadline = Clock::now() + options.timeout;
  Url url;
  url.host = "127.0.0.1";
  url.port = port;
  url.host_header = "127.0.0.1:" + std::to_string(port);
  url.target = path.empty() ? "/" : std::string(path);
  url.text = "http://" + url.host_header + url.target;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await connect_to(stream, url.host, url.port, deadline, sending_message(url), url.host_header.c_str());
  co_return co_await exchange(stream, stream, url, deadline, options);
}

asio::awaitable<ClientResponse> HttpsClient::get(std::string_view url_text, const RequestOptions& options) const {
  auto deadline = Clock::now() + options.timeout;
  Url url = parse_url(url_text);
  const std::string message = sending_message(url);
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream tcp_stream(executor);
  std::string target_display = url.host_header;

  if (auto proxy_text = proxy_.proxy_for(url.host)) {
    Proxy proxy = parse_proxy(*proxy_text, message);
    co_await connect_to(tcp_stream, proxy.host, proxy.port, deadline, message, ("proxy " + proxy.display).c_str());
    co_await open_tunnel(tcp_stream, proxy, url, deadline, message);
  } else {
    co_await connect_to(tcp_stream, url.host, url.port, deadline, message, target_display.c_str());
  }
  if (!url.https) co_return co_await exchange(tcp_stream, tcp_stream, url, deadline, options);

  if (!context_) throw_client_error(ClientErrorKind::tls, message, "no TLS client configuration");
  asio::ssl::stream<beast::tcp_stream> stream(std::move(tcp_stream), *context_);
  SSL* ssl = stream.native_handle();
  if (is_ip_literal(url.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    SSL_set1_host(ssl, url.host.c_str());
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  beast::tcp_stream& lowest = stream.next_layer();
  lowest.expires_at(deadline);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    settle(hec, deadline);
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      throw_client_error(ClientErrorKind::tls_verify, message,
                         std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
    }
    throw_client_error(kind_of(hec, ClientErrorKind::tls), message, "TLS handshake failed: " + error_text(hec));
  }
  auto response = co_await exchange(stream, lowest, url, deadline, options);
  // The answer is complete; closing politely is not worth waiting for.
  boost::system::error_code ignored;
  lowest.socket().close(ignored);
  co_return response;
}

}  // namespace sarovel::http
