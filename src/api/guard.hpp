#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/state.hpp"
#include "http/message.hpp"

namespace sarovel::api {

inline constexpr std::string_view SESSION_COOKIE_PREFIX = "sv_manager=";
inline constexpr std::string_view CSRF_HEADER = "x-csrf-token";
inline constexpr std::string_view LOGIN_PATH = "/api/v1/session";
inline constexpr std::string_view PROTECTED_PREFIX = "/api/";
inline constexpr std::string_view BEARER_PREFIX = "Bearer ";

// Every byte in 0x20..0x7E or a horizontal tab.
bool is_visible_ascii(std::string_view value);

// The first value of a header when it is visible ASCII; none otherwise.
std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name);

// One step of read_session_cookie: advances `piece` to the next ";"-separated piece that, trimmed of spaces
// and tabs, begins with "sv_manager=", and gives the rest of that piece; none when no piece is left.
std::optional<std::string_view> next_session_cookie(std::vector<std::string_view>::const_iterator& piece,
                                                    std::vector<std::string_view>::const_iterator end);

// The value of the single sv_manager cookie of the first Cookie header; none when that header is missing or
// not visible ASCII, names no such cookie, or names it twice.
std::optional<std::string> read_session_cookie(const http::Headers& headers);

// The HTTP layer's plain-text refusal of a body that could not be read whole within the limit: 413 when
// it is longer, 400 when it could not be read (malformed framing, the body time limit, a closed
// connection); none for a body that was read.
std::optional<http::Response> body_read_refusal(http::BodyResult::Status status);

using InnerService = std::function<boost::asio::awaitable<http::Response>(http::Request&)>;

// The request guard: refuses ambiguous, misdirected, foreign, unauthenticated and excess requests in a fixed
// order, admits at most MAX_IN_FLIGHT_REQUESTS into `inner` at once, and puts the security headers on every
// answer. When the request's route reads a body (`reads_body`), the guard reads it first (within
// REQUEST_BODY_LIMIT and the server's body time limit), before the request takes a permit: a body that cannot
// be read is refused here without a permit, one that is too long is left for the handler to refuse. Any other
// request is answered without waiting for its body, which stays unread. Never throws: every outcome is a
// response.
boost::asio::awaitable<http::Response> guard_request(const ApiState& state, const ListenerIdentity& identity,
                                                     http::Request& request, bool reads_body,
                                                     const InnerService& inner);

}  // namespace sarovel::api
