/*
 * Handles the session endpoints. login checks the per-peer attempt limit and the admin token, then
 * makes a random session token and a random CSRF token. The session is stored under the SHA-256
 * hex of the session token, and the raw token is handed back only in the cookie. current_session
 * and logout look the cookie up in the same shared table under the auth lock, and logout also
 * sends an expiring cookie. The route functions adapt these to the router's Handler form.
 */
#include "api/session.hpp"

#include <exception>
#include <type_traits>

#include "api/guard.hpp"
#include "config/ids.hpp"
#include "json/record.hpp"

namespace sarovel::api {

using config::random_hex_token;
using config::sha256_hex;

const json::Record<Login>& describe(std::type_identity<Login>) {
  // Login has one member, read from the "token" key.
  static const json::Record<Login> record{"struct Login", {json::field<&Login::token>("token")}};
  return record;
}

namespace {

const ApiError TOO_MANY_LOGINS{429, "Too many login attempts; wait one minute"};
const ApiError TOKEN_NOT_ACCEPTED{401, "Access token not accepted"};

http::Response with_cookie(http::Response response, const std::string& cookie) {
  response.headers.set("set-cookie", cookie);
  return response;
}

}  // namespace

Login parse_login(std::string_view body) { return json::read_document<Login>(body); }

std::string session_cookie(std::string_view session_token, bool tls) {
  std::string cookie = "sv_manager=";
  cookie += session_token;
  // Max-Age 28800 seconds is eight hours. Secure is added only under TLS, since a Secure cookie is
  // not sent over plain HTTP.
  cookie += "; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800";
  if (tls) cookie += "; Secure";
  return cookie;
}

std::string expiring_session_cookie(bool tls) {
  // An empty value with Max-Age=0 deletes the cookie. Name and Path match session_cookie, so the
  // same cookie is addressed.
  std::string cookie = "sv_manager=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";
  if (tls) cookie += "; Secure";
  return cookie;
}

http::Response login(const ApiState& state, const http::PeerAddress& peer, const Login& body, bool tls) {
  std::string session_token;
  std::string csrf;
  {
    auto auth = state.auth->lock();
    // The lock gives nothing when no authentication state is held, and that answers 500.
    if (!auth) return api::error_response(ApiError{500, "Authentication unavailable"});
    // The limit is checked before the token, so a peer over LOGIN_ATTEMPT_LIMIT gets 429 even with
    // the right token.
    if (!check_rate_limit((*auth)->login_attempts, peer.ip, LOGIN_ATTEMPT_LIMIT)) {
      return api::error_response(TOO_MANY_LOGINS);
    }
    if (!verify_admin_token((*auth)->token_hash, body.token)) return api::error_response(TOKEN_NOT_ACCEPTED);
    // The sweep runs before the count, so MAX_SESSIONS is checked against the swept table. A full
    // table answers the same 429 as too many attempts.
    sweep_sessions((*auth)->sessions);
    if ((*auth)->sessions.size() >= MAX_SESSIONS) return api::error_response(TOO_MANY_LOGINS);
    std::exception_ptr failure;
    try {
      session_token = random_hex_token();
      csrf = random_hex_token();
    } catch (...) {
      // Without random bytes there is no session to make; nothing was changed, so the state stays usable.
      failure = std::current_exception();
    }
    if (failure) {
      // The lock is let go before operation_failed builds the answer, so that work is not done
      // under the lock.
      auth.reset();
      return to_http(operation_failed(failure));
    }
    // Only the hash of the session token is stored, with both time fields starting at now.
    // insert_or_assign replaces any entry under the same hash.
    const Instant now = Clock::now();
    (*auth)->sessions.insert_or_assign(sha256_hex(session_token), Session{csrf, now, now});
  }
  // Built after the lock block: the CSRF token goes in the body, the session token only in the
  // cookie.
  return with_cookie(to_http(JsonResponse{200, {{"csrf", csrf}}}), session_cookie(session_token, tls));
}

http::Response current_session(const ApiState& state, const http::Headers& headers) {
  // csrf stays null when there is no cookie or no matching session, so the answer is 200 {"csrf":
  // null}, not an error.
  nlohmann::json csrf = nullptr;
  if (const auto cookie = read_session_cookie(headers)) {
    auto auth = state.auth->lock();
    if (!auth) return api::error_response(ApiError{500, "Authentication unavailable"});
    if (auto found = lookup_session((*auth)->sessions, *cookie)) csrf = std::move(*found);
  }
  return to_http(JsonResponse{200, {{"csrf", std::move(csrf)}}});
}

http::Response logout(const ApiState& state, const http::Headers& headers, bool tls) {
  // The entry is erased by the hash of the cookie value. The answer is 200 with the expiring
  // cookie, with or without a session.
  if (const auto cookie = read_session_cookie(headers)) {
    auto auth = state.auth->lock();
    if (!auth) return api::error_response(ApiError{500, "Authentication unavailable"});
    (*auth)->sessions.erase(sha256_hex(*cookie));
  }
  return with_cookie(to_http(JsonResponse{200, {{"ok", true}}}), expiring_session_cookie(tls));
}

boost::asio::awaitable<http::Response> login_route(RouteContext& context) {
  auto body = co_await read_json_body<Login>(context.request, parse_login);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  // The cookie's Secure flag follows the listener's TLS setting.
  co_return login(context.state, *context.request.peer, std::get<Login>(body), context.identity.tls);
}

boost::asio::awaitable<http::Response> current_session_route(RouteContext& context) {
  co_return current_session(context.state, context.request.headers);
}

boost::asio::awaitable<http::Response> logout_route(RouteContext& context) {
  co_return logout(context.state, context.request.headers, context.identity.tls);
}

}  // namespace sarovel::api
