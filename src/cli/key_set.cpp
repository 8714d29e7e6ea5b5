/*
 * Fetches the platform's key set over HTTPS and reduces it to its single public key.
 * platform_key_set_source pairs the built-in origin with trust in only the embedded certificate
 * authorities, the environment's proxy settings and the default timeout. fetch_key_set makes one
 * GET with such a source, turns an oversized body or an error status into a message, and passes
 * any other body to parse_key_set.
 */
#include "cli/key_set.hpp"

#include <boost/asio/ssl/context.hpp>

#include "cli/tls_provider.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "platform_origin.hpp"

namespace sarovel::cli {

KeySetSource platform_key_set_source() {
  http::TlsContextPtr trust = http::build_tls_client_context(PLATFORM_CA_PEM);
  return KeySetSource{std::string(PLATFORM_ORIGIN), std::move(trust), http::ProxySettings::from_environment(),
                      KEY_SET_TIMEOUT};
}

nlohmann::json parse_key_set(std::string_view body) {
  json::Reader reader(body);
  nlohmann::json document = reader.value();
  reader.finish();
  if (!document.is_object() || !document.contains("keys") || !document["keys"].is_array()) {
    throw Error("Missing public keys");
  }
  const nlohmann::json& keys = document["keys"];
  if (keys.size() != 1) throw Error("Unexpected platform key set");
  // The parsed key is dropped: the call only validates, and the element is returned as the raw
  // JSON with all its members.
  config::parse_public_jwk(keys[0]);
  return keys[0];
}

boost::asio::awaitable<nlohmann::json> fetch_key_set(KeySetSource source) {
  const http::HttpsClient client(source.trust, source.proxy);
  const std::string url = source.origin + std::string(KEY_SET_PATH);
  http::RequestOptions options;
  options.timeout = source.timeout;
  options.body_limit = KEY_SET_LIMIT;
  // An error status ends the fetch before its body is read; any other status is judged by its body.
  options.read_body_if = [](unsigned status) { return status < 400 || status > 599; };

  http::ClientResponse response;
  try {
    response = co_await client.get(url, options);
  } catch (const http::ClientError& e) {
    // Only an oversized body gets its own message; every other client error propagates unchanged.
    if (e.kind() == http::ClientErrorKind::too_large) throw Error("Platform key response too large");
    throw;
  }
  // For example, a 404 fails here without a body, while a 302 falls through and its body is parsed
  // like a 200's.
  if (response.status >= 400 && response.status <= 599) {
    throw Error(http::status_error_message(response.status, url));
  }
  co_return parse_key_set(response.body);
}

boost::asio::awaitable<nlohmann::json> fetch_platform_key_set() {
  co_return co_await fetch_key_set(platform_key_set_source());
}

}  // namespace sarovel::cli
