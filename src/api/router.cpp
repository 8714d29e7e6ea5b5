/*
 * Routes management requests. The constructor groups the route table by path pattern. select
 * matches the request's split path against those groups and picks the route for its method. handle
 * gives that choice to guard_request, with dispatch as the inner service. dispatch answers the
 * fallback, 405 with Allow, or 400 for a bad UUID parameter, and otherwise runs the handler,
 * turning any escaping exception into the operation-failure answer. The body helpers check the
 * content type, read the body within REQUEST_BODY_LIMIT and map parse failures to plain-text 400
 * or 422.
 */
#include "api/router.hpp"

#include <exception>
#include <string>
#include <utility>

#include "api/guard.hpp"
#include "api/static_content.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"

namespace sarovel::api {
namespace {

constexpr std::string_view UNSUPPORTED_CONTENT_TYPE =
    "Expected request with `Content-Type: application/json`";
constexpr std::string_view PARSE_FAILED = "Failed to parse the request body as JSON";
constexpr std::string_view DESERIALIZE_FAILED = "Failed to deserialize the JSON body into the target type";

// Splits after the leading slash at every '/' and keeps empty segments: "/api/v1/" gives ["api",
// "v1", ""] and "/" gives [""]. A path without a leading slash gives no segments and so matches no
// pattern that starts with '/'.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.starts_with('/')) return segments;
  path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    segments.push_back(
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return segments;
    start = end + 1;
  }
}

bool is_parameter(std::string_view segment) { return segment.starts_with('{') && segment.ends_with('}'); }

// application/json, or any application type with the +json suffix; parameters after ';' are ignored.
bool is_json_content_type(std::string_view value) {
  // Example: "application/problem+json; charset=utf-8" is cut to "application/problem+json"; the
  // type is application and the subtype ends in "+json", so the result is true. A bare "+json"
  // subtype fails the size > 5 test.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = value.substr(0, slash);
  const std::string_view subtype = value.substr(slash + 1);
  if (!http::iequals(type, "application")) return false;
  if (http::iequals(subtype, "json")) return true;
  return subtype.size() > 5 && http::iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::string with_reason(std::string_view prefix, std::string_view reason) {
  std::string text(prefix);
  text += ": ";
  text += reason;
  return text;
}

// The reader's message, led by the member path of the failure when it lies below the root.
std::string reader_message(const std::exception& error) {
  // Only a json::ReadError carries a member path; any other exception gives its what() text.
  if (const auto* read = dynamic_cast<const json::ReadError*>(&error)) {
    const std::string path = read->path();
    return path == "." ? read->message() : path + ": " + read->message();
  }
  return error.what();
}

}  // namespace

// Checks the layout by position: hyphens exactly at 8, 13, 18 and 23 and hex digits everywhere
// else, so any other length is refused before the loop. Upper-case A-F is folded, so "ABCDEF01-…"
// gives "abcdef01-…".
std::optional<std::string> parse_uuid_segment(std::string_view segment) {
  if (segment.size() != 36) return std::nullopt;
  std::string text(segment);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char& c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  return text;
}

boost::asio::awaitable<std::variant<std::string, http::Response>> read_json_text(http::Request& request) {
  // The content type is checked before any body byte is read, so a missing or wrong type answers
  // 415 without touching the body.
  const std::string* content_type = request.headers.find("content-type");
  if (content_type == nullptr || !is_json_content_type(*content_type)) {
    co_return plain_text_response(415, UNSUPPORTED_CONTENT_TYPE);
  }
  // read_body stops at REQUEST_BODY_LIMIT. body_read_refusal gives a response only for a status
  // that is not a success.
  http::BodyResult body = co_await request.read_body(REQUEST_BODY_LIMIT);
  if (auto refusal = body_read_refusal(body.status)) co_return std::move(*refusal);
  co_return std::move(body.body);
}

http::Response json_body_refusal(const std::exception& error) {
  // Only a sarovel::Error in the data category answers 422. Any other exception, including a
  // sarovel::Error of another category, is a parse failure with 400.
  const auto* ours = dynamic_cast<const Error*>(&error);
  if (ours != nullptr && ours->json_category() == JsonCategory::data) {
    return plain_text_response(422, with_reason(DESERIALIZE_FAILED, reader_message(error)));
  }
  return plain_text_response(400, with_reason(PARSE_FAILED, reader_message(error)));
}

// Routes with the same segment list share one CompiledRoute, kept in the order of its first
// registration. methods holds indexes into routes_, which nothing here changes after construction.
Router::Router(ApiState state, ListenerIdentity identity, std::vector<Route> routes)
    : state_(std::move(state)), identity_(std::move(identity)), routes_(std::move(routes)) {
  for (std::size_t index = 0; index < routes_.size(); ++index) {
    std::vector<std::string> segments;
    for (const std::string_view segment : split_path(routes_[index].pattern)) segments.emplace_back(segment);
    auto same =
        std::find_if(paths_.begin(), paths_.end(), [&](const auto& p) { return p.segments == segments; });
    if (same == paths_.end()) same = paths_.insert(paths_.end(), CompiledRoute{std::move(segments), {}});
    same->methods.push_back(index);
  }
}

std::vector<std::pair<std::string, std::string>> Router::route_list() const {
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& route : routes_) list.emplace_back(route.method, route.pattern);
  return list;
}

boost::asio::awaitable<http::Response> Router::handle(http::Request& request) const {
  // The route is known before the guard runs, so that a request whose route reads no body is answered
  // without waiting for one.
  const Selection selection = select(request);
  // A request with no route (no path or no method) counts as reading no body.
  const bool reads_body = selection.route != nullptr && selection.route->body == RouteBody::json;
  // The lambda holds this and a reference to selection. guard_request is awaited in this frame, so
  // selection outlives every call to it.
  const InnerService inner = [this, &selection](http::Request& r) { return dispatch(r, selection); };
  http::Response response = co_await guard_request(state_, identity_, request, reads_body, inner);
  co_return response;
}

Router::Selection Router::select(const http::Request& request) const {
  Selection selection;
  selection.segments = split_path(request.path);
  const auto& segments = selection.segments;
  for (const auto& path : paths_) {
    // Patterns are tried in table order and the first match wins. "/api/v1/instances/abc" matches
    // "/api/v1/instances/{id}" here, so it gets the 400 from dispatch, not the fallback.
    if (path.segments.size() != segments.size()) continue;
    bool equal = true;
    for (std::size_t i = 0; i < segments.size() && equal; ++i) {
      // An empty segment ("/instances/", "/instances//archive") is no parameter value: no route, not a 405.
      equal = (is_parameter(path.segments[i]) && !segments[i].empty()) || path.segments[i] == segments[i];
    }
    if (equal) {
      selection.path = &path;
      break;
    }
  }
  if (selection.path == nullptr) return selection;
  for (const std::size_t index : selection.path->methods) {
    const std::string& method = routes_[index].method;
    // HEAD is served by a GET route. The first route with the method wins, so a second route with
    // the same method on a path is never reached.
    if (method == request.method || (request.method == "HEAD" && method == "GET")) {
      selection.route = &routes_[index];
      break;
    }
  }
  return selection;
}

boost::asio::awaitable<http::Response> Router::dispatch(http::Request& request,
                                                        const Selection& selection) const {
  const CompiledRoute* match = selection.path;
  if (match == nullptr) co_return not_found();

  const Route* route = selection.route;
  if (route == nullptr) {
    std::string allow;
    // Allow lists the path's methods in registration order, comma-separated, with HEAD after each
    // GET: GET and POST give "GET,HEAD,POST".
    for (const std::size_t index : match->methods) {
      const std::string& method = routes_[index].method;
      allow += allow.empty() ? method : "," + method;
      if (method == "GET") allow += ",HEAD";
    }
    http::Response refusal;
    refusal.status = 405;
    refusal.headers.set("allow", allow);
    co_return refusal;
  }

  const auto& segments = selection.segments;
  std::vector<std::string> params;
  // Parameters are parsed in pattern order. The first bad one answers 400 and names the parameter
  // without braces: "{backup_id}" becomes `backup_id`.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!is_parameter(match->segments[i])) continue;
    auto id = parse_uuid_segment(segments[i]);
    if (!id) {
      const std::string& name = match->segments[i];
      co_return plain_text_response(
          400, "Invalid URL: Cannot parse `" + name.substr(1, name.size() - 2) + "` as a UUID");
    }
    params.push_back(std::move(*id));
  }

  // params holds the lower-case UUID texts in pattern order, and handlers read them by index.
  RouteContext context{state_, identity_, request, std::move(params)};
  http::Response response;
  try {
    response = co_await route->handler(context);
  } catch (...) {
    // Handlers answer their own failures; anything that still escapes is a failed operation like any other.
    response = to_http(operation_failed(std::current_exception()));
  }
  // A HEAD answer keeps the GET body here: the server sends its length and leaves the bytes out.
  co_return response;
}

}  // namespace sarovel::api
