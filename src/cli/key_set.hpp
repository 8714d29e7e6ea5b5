#pragma once

// The platform's public signing key, fetched once by `init` from the platform's JSON Web Key Set.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "http/tls.hpp"

namespace sarovel::cli {

// The largest key-set body accepted (this many bytes pass, one more does not).
inline constexpr std::size_t KEY_SET_LIMIT = 16'384;
// The whole exchange: name resolution, proxy tunnel, TLS, request, answer and body.
inline constexpr std::chrono::seconds KEY_SET_TIMEOUT{15};
inline constexpr std::string_view KEY_SET_PATH = "/.well-known/jwks.json";

// Where a key set is fetched from and whom to trust for it.
struct KeySetSource {
  std::string origin;         // "https://host" (tests add a port)
  http::TlsContextPtr trust;  // a client context trusting only the origin's certificate authorities
  http::ProxySettings proxy;  // how to reach the origin
  std::chrono::steady_clock::duration timeout = KEY_SET_TIMEOUT;
};

// The platform of this build: its origin and the certificates embedded for it, with the proxy settings
// of the environment (HTTPS_PROXY, ALL_PROXY, NO_PROXY, in either case).
KeySetSource platform_key_set_source();

// One GET of <origin>/.well-known/jwks.json: no redirect followed (a 3xx body is read like a 200), a
// status from 400 to 599 fails with the client's status error before any body is read, a body over
// KEY_SET_LIMIT fails with "Platform key response too large". Returns the single key of the set, with
// all its members, as parse_key_set checks it.
boost::asio::awaitable<nlohmann::json> fetch_key_set(KeySetSource source);

// fetch_key_set from the platform of this build.
boost::asio::awaitable<nlohmann::json> fetch_platform_key_set();

// The one public P-256 key of a key-set document: the body must be one JSON document (the parser's
// message otherwise), an object whose "keys" is an array ("Missing public keys") of exactly one element
// ("Unexpected platform key set") that is a public P-256 key (config::parse_public_jwk).
nlohmann::json parse_key_set(std::string_view body);

}  // namespace sarovel::cli
