#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/response.hpp"
#include "api/state.hpp"
#include "http/message.hpp"

namespace sarovel::api {

// What a handler gets: its own copy of the shared state, the listener's identity, the request and the
// path parameters, already checked to be UUIDs and written in lower-case hyphenated form.
struct RouteContext {
  ApiState state;
  const ListenerIdentity& identity;
  http::Request& request;
  std::vector<std::string> params;  // in the order of the pattern's `{...}` segments
};

using Handler = std::function<boost::asio::awaitable<http::Response>(RouteContext&)>;

// Whether a route's handler reads the request body. Only the routes that take a JSON record do; the
// guard reads their body before the request may take a permit, and leaves every other body unread.
enum class RouteBody { none, json };

struct Route {
  std::string method;   // "GET" routes also answer HEAD
  std::string pattern;  // literal segments and `{name}` segments that must hold a UUID
  Handler handler;
  RouteBody body = RouteBody::none;
};

// Reads the request body as a JSON record for a handler, or gives the HTTP layer's refusal (415, 413, 400,
// 422 in plain text). `parse` turns the body text into the record and throws sarovel::Error with a JSON
// category: syntax errors answer 400, data errors 422.
template <typename T>
using BodyOrRefusal = std::variant<T, http::Response>;

boost::asio::awaitable<std::variant<std::string, http::Response>> read_json_text(http::Request& request);
// The refusal for a body that `parse` rejected with `error` (400 or 422 by its JSON category).
http::Response json_body_refusal(const std::exception& error);

template <typename T, typename Parse>
boost::asio::awaitable<BodyOrRefusal<T>> read_json_body(http::Request& request, Parse parse) {
  auto text = co_await read_json_text(request);
  if (auto* refusal = std::get_if<http::Response>(&text)) co_return std::move(*refusal);
  try {
    co_return parse(std::get<std::string>(text));
  } catch (const std::exception& error) {
    co_return json_body_refusal(error);
  }
}

// Parses a path segment as a UUID in hyphenated form, either case; gives its lower-case text.
std::optional<std::string> parse_uuid_segment(std::string_view segment);

// The management router: the request guard around the route table, the fallback and the HTTP layer's
// own answers (405 with Allow, HEAD for GET routes, invalid path parameters). Immutable once built and
// shared by every connection.
class Router {
 public:
  Router(ApiState state, ListenerIdentity identity, std::vector<Route> routes);

  // Answers one request. Never throws an error of its own: every outcome is a response.
  boost::asio::awaitable<http::Response> handle(http::Request& request) const;

  const ApiState& state() const noexcept { return state_; }
  const ListenerIdentity& identity() const noexcept { return identity_; }
  // (method, pattern) of every route, in registration order.
  std::vector<std::pair<std::string, std::string>> route_list() const;

 private:
  struct CompiledRoute {
    std::vector<std::string> segments;  // "{...}" marks a parameter
    std::vector<std::size_t> methods;   // indexes into routes_
  };
  // Where a request goes: its path's entry in the table (none: the fallback) and the route of its method
  // there (none: the 405 answer).
  struct Selection {
    std::vector<std::string_view> segments;
    const CompiledRoute* path = nullptr;
    const Route* route = nullptr;
  };

  Selection select(const http::Request& request) const;
  boost::asio::awaitable<http::Response> dispatch(http::Request& request, const Selection& selection) const;

  ApiState state_;
  ListenerIdentity identity_;
  std::vector<Route> routes_;
  std::vector<CompiledRoute> paths_;
};

}  // namespace sarovel::api
