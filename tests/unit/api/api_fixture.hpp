/*
 * Test helpers for driving the API router: a fixed admin token whose SHA-256 digest seeds the API
 * state, a listener identity for one test host, and a Req description. run() turns a Req into an
 * http::Request and awaits Router::handle on a private io_context until it returns.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/router.hpp"
#include "api/routes.hpp"
#include "config/ids.hpp"
#include "http/message.hpp"

namespace sarovel::api::testing {

using config::sha256_hex;

// 64 bytes: 32 'a' then 32 '0'; router() stores only its digest.
inline const std::string TOKEN = std::string(32, 'a') + std::string(32, '0');
inline const std::string HOST = "manage.example.test:8443";

inline ListenerIdentity identity(bool tls) {
  return ListenerIdentity{HOST, std::string(tls ? "https" : "http") + "://" + HOST, tls};
}

// One request as the listener would hand it over; headers in the order given, duplicates kept.
struct Req {
  std::string method = "GET";
  std::string path = "/health";
  std::vector<std::pair<std::string, std::string>> headers = {{"Host", HOST}};
  std::string body;
  // With nullopt, run() leaves request.peer unset.
  std::optional<std::string> peer = "127.0.0.1";

  Req& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

inline http::Response run(const Router& router, const Req& spec) {
  http::Request request;
  request.method = spec.method;
  request.target = spec.path;
  // target keeps spec.path whole, while path holds raw_path_of it.
  request.path = http::raw_path_of(spec.path);
  for (const auto& [name, value] : spec.headers) request.headers.add(name, value);
  if (spec.peer) request.peer = http::PeerAddress{*spec.peer, 40000};
  request.preset_body = spec.body;
  boost::asio::io_context io;
  std::optional<http::Response> response;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { response = co_await router.handle(request); },
      boost::asio::detached);
  // io.run() returns once the coroutine ends, since nothing else is queued; if it ended without a
  // response, value() throws.
  io.run();
  return std::move(response.value());
}

inline std::shared_ptr<const Router> router(bool tls = false) {
  return make_router(make_api_state(nullptr, sha256_hex(TOKEN)), identity(tls));
}

// An absent header and an empty value both give "".
inline std::string header(const http::Response& response, std::string_view name) {
  const std::string* value = response.headers.find(name);
  return value == nullptr ? std::string() : *value;
}

}  // namespace sarovel::api::testing
