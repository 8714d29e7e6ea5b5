#pragma once

// A small HTTP/1.1 client: plain GETs to the loopback interface for health probes, and HTTPS GETs with
// peer verification and an optional CONNECT proxy. Every request gets one deadline over the whole
// exchange; redirects are never followed (a 3xx is returned as it is); one connection per request.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/message.hpp"
#include "http/tls.hpp"

namespace sarovel::http {

enum class ClientErrorKind {
  invalid_url,  // the URL cannot be used (not http/https, no host, bad port)
  resolve,      // the host name could not be resolved
  connect,      // the TCP connection failed (refused, unreachable)
  proxy,        // the proxy refused the tunnel, spoke something else, or its setting is unusable
  tls,          // the TLS handshake failed for another reason than the peer's certificate
  tls_verify,   // the peer's certificate was refused (unknown issuer, wrong host name, expired...)
  timeout,      // the deadline passed
  io,           // sending or receiving failed (reset, closed early)
  protocol,     // the answer is not valid HTTP/1.1
  too_large,    // the body is longer than the limit
};

std::string_view client_error_kind_name(ClientErrorKind kind) noexcept;

// The outermost error of a failed request. Its message names the request ("error sending request for
// url (https://host/path)"); the nested cause names the reason ("operation timed out"). Proxy
// credentials never appear in any message.
class ClientError : public Error {
 public:
  ClientError(ClientErrorKind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  ClientErrorKind kind() const noexcept { return kind_; }

 private:
  ClientErrorKind kind_;
};

struct ClientResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
  bool body_read = false;  // false when the options said not to read the body of this status
};

struct RequestOptions {
  // Over the whole exchange: name resolution, connect, proxy tunnel, TLS, sending, the answer and its
  // body.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);
  // The largest body accepted; a longer one fails with too_large as soon as it is seen to be longer.
  std::size_t body_limit = 16 * 1024;
  // Whether to read the body of an answer with this status; when false the body is left unread and
  // the connection closed. Empty: always.
  std::function<bool(unsigned status)> read_body_if;
};

// The addresses of `host` for `port` (an IP literal is its own address). The system's resolver runs
// on a thread of its own, so that `deadline` also ends a lookup that hangs: throws
// boost::system::system_error (timed out) at the deadline, and Error when the name does not resolve.
boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> resolve_host(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

// "HTTP status client error (404 Not Found) for url (https://host/path)", or "server error" for 5xx.
std::string status_error_message(unsigned status, std::string_view url);

// The plain-HTTP client of the health probes: GET http://127.0.0.1:<port><path>, no proxy. One object
// serves any number of requests, also at once.
class LoopbackClient {
 public:
  explicit LoopbackClient(std::chrono::steady_clock::duration timeout = std::chrono::seconds(2))
      : timeout_(timeout) {}

  // Reads the body only for a status from 200 to 299.
  boost::asio::awaitable<ClientResponse> get(std::uint16_t port, std::string_view path,
                                             std::size_t body_limit) const;
  // Full control over the options (the deadline is options.timeout).
  boost::asio::awaitable<ClientResponse> get(std::uint16_t port, std::string_view path,
                                             const RequestOptions& options) const;

  std::chrono::steady_clock::duration timeout() const noexcept { return timeout_; }

 private:
  std::chrono::steady_clock::duration timeout_;
};

// Where HTTPS requests go through: from HTTPS_PROXY (or https_proxy), else ALL_PROXY (or all_proxy),
// with NO_PROXY (or no_proxy) exempting hosts. An empty value counts as unset.
struct ProxySettings {
  std::optional<std::string> proxy;     // "http://[user:password@]host[:port]"; no scheme means http
  std::optional<std::string> no_proxy;  // comma-separated: "*", host names (suffix match), IPs, CIDRs

  static ProxySettings from_environment();
  // The proxy URL to use for `host`, or nothing for a direct connection.
  std::optional<std::string> proxy_for(std::string_view host) const;
};

// True when `host` is exempted by a NO_PROXY list.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// HTTPS GETs: the peer is verified against the context's trusted certificates and the URL's host
// name (or IP address); SNI is sent for host names; ALPN offers "http/1.1".
class HttpsClient {
 public:
  HttpsClient(TlsContextPtr client_context, ProxySettings proxy)
      : context_(std::move(client_context)), proxy_(std::move(proxy)) {}

  boost::asio::awaitable<ClientResponse> get(std::string_view url, const RequestOptions& options) const;

 private:
  TlsContextPtr context_;
  ProxySettings proxy_;
};

}  // namespace sarovel::http
