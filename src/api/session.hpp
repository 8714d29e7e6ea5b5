#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "api/router.hpp"

namespace sarovel::api {

// The body of POST /api/v1/session: exactly one member, the administrator token.
struct Login {
  std::string token;
};

// Parses a login body strictly (unknown, missing or repeated members are refused); throws json::ReadError.
Login parse_login(std::string_view body);

// "sv_manager=...; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800", with "; Secure" under TLS.
std::string session_cookie(std::string_view session_token, bool tls);
// The cookie that makes the browser forget the session at once.
std::string expiring_session_cookie(bool tls);

// POST /api/v1/session: exchanges the administrator token for a session cookie and its CSRF token.
http::Response login(const ApiState& state, const http::PeerAddress& peer, const Login& body, bool tls);
// GET /api/v1/session: the CSRF token of the caller's live session, or null.
http::Response current_session(const ApiState& state, const http::Headers& headers);
// POST /api/v1/logout: ends the caller's session, if any, and expires the cookie.
http::Response logout(const ApiState& state, const http::Headers& headers, bool tls);

// The route handlers around the three.
boost::asio::awaitable<http::Response> login_route(RouteContext& context);
boost::asio::awaitable<http::Response> current_session_route(RouteContext& context);
boost::asio::awaitable<http::Response> logout_route(RouteContext& context);

}  // namespace sarovel::api
