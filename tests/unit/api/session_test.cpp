/*
 * Tests the login, session lookup and logout routes through the router, and the session table's
 * limits through `login` called directly. The `LoginFlow` fixture builds requests: `login` posts a
 * JSON token with a matching Origin, `with_cookie` replays the `sv_manager` cookie, and
 * `cookie_of` and `csrf_of` read the two secrets back from a login reply. Logins are limited to
 * five per minute for each peer address, and refused tokens count toward that limit. A full
 * session table refuses new logins until one session has been idle for `SESSION_IDLE_TIMEOUT`.
 */
#include "api/session.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_fixture.hpp"

namespace sarovel::api {
using config::sha256_hex;

namespace {

using namespace testing;

// Each test runs twice, with the parameter false ("plain") and true ("tls"); the parameter picks
// the router, the expected Origin and whether cookies carry "; Secure".
class LoginFlow : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  std::string origin() const { return identity(tls()).expected_origin; }

  // The default peer is the same on every call, so repeated logins share one rate-limit window;
  // passing another address opens a separate window.
  http::Response login(const std::string& token, const std::string& peer = "127.0.0.1") {
    Req request{"POST",
                "/api/v1/session",
                {{"Host", HOST}, {"Origin", origin()}, {"Content-Type", "application/json"}},
                "{\"token\":\"" + token + "\"}"};
    request.peer = peer;
    return run(*router_, request);
  }
  // Origin and `x-csrf-token` are sent only when a CSRF token is given, so GET session checks send
  // the cookie alone.
  http::Response with_cookie(std::string method, std::string path, const std::string& cookie,
                             const std::string& csrf = "") {
    Req request{std::move(method), std::move(path), {{"Host", HOST}, {"Cookie", "sv_manager=" + cookie}}, ""};
    if (!csrf.empty()) request.header("Origin", origin()).header("x-csrf-token", csrf);
    request.peer = "127.0.0.3";
    return run(*router_, request);
  }
  // The offset 11 skips "sv_manager=", and 64 is the token length checked below, so
  // "sv_manager=<64 chars>; Path=/…" yields just the token.
  static std::string cookie_of(const http::Response& response) {
    return header(response, "set-cookie").substr(11, 64);
  }
  static std::string csrf_of(const http::Response& response) {
    return nlohmann::json::parse(response.body).at("csrf").get<std::string>();
  }

  std::shared_ptr<const Router> router_ = testing::router(GetParam());
};

TEST_P(LoginFlow, FiveLoginsPerMinuteThenRefusedWithoutACookie) {
  for (int i = 0; i < 5; ++i) {
    const auto response = login(TOKEN);
    ASSERT_EQ(response.status, 200u) << i;
  }
  const auto refused = login(TOKEN);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, R"({"error":"Too many login attempts; wait one minute"})");
  EXPECT_EQ(refused.headers.count("set-cookie"), 0u);
  EXPECT_EQ(login(TOKEN, "127.0.0.4").status, 200u) << "another client has its own window";
}

TEST_P(LoginFlow, WrongTokensAreRefusedAndCounted) {
  // The four tokens are too short, too long, the right length but wrong, and TOKEN with its last
  // character replaced; each must be refused with 401 and no cookie.
  for (const std::string& token :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'b'), TOKEN.substr(0, 63) + "A"}) {
    const auto response = login(token);
    EXPECT_EQ(response.status, 401u);
    EXPECT_EQ(response.body, R"({"error":"Access token not accepted"})");
    EXPECT_EQ(response.headers.count("set-cookie"), 0u);
  }
  EXPECT_EQ(login(TOKEN).status, 200u);
  EXPECT_EQ(login(TOKEN).status, 429u) << "the four refusals and the success used up the five attempts";
}

TEST_P(LoginFlow, CookieCsrfAndLogout) {
  const auto accepted = login(TOKEN);
  ASSERT_EQ(accepted.status, 200u);
  const std::string cookie = cookie_of(accepted);
  const std::string csrf = csrf_of(accepted);
  EXPECT_EQ(cookie.size(), 64u);
  EXPECT_EQ(csrf.size(), 64u);
  EXPECT_NE(cookie, csrf);
  // The cookie lasts eight hours (28800 s); Secure is added only in the TLS variant.
  EXPECT_EQ(header(accepted, "set-cookie"), "sv_manager=" + cookie +
                                                "; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800" +
                                                (tls() ? "; Secure" : ""));
  EXPECT_EQ(accepted.body, "{\"csrf\":\"" + csrf + "\"}");
  EXPECT_EQ(accepted.headers.count("set-cookie"), 1u);

  const auto current = with_cookie("GET", "/api/v1/session", cookie);
  EXPECT_EQ(current.status, 200u);
  EXPECT_EQ(current.body, "{\"csrf\":\"" + csrf + "\"}");

  // Logout expires the cookie by sending an empty value with Max-Age=0.
  const std::string expiring =
      std::string("sv_manager=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0") + (tls() ? "; Secure" : "");
  const auto out = with_cookie("POST", "/api/v1/logout", cookie, csrf);
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, R"({"ok":true})");
  EXPECT_EQ(header(out, "set-cookie"), expiring);

  // The session is gone: the old cookie no longer authenticates, not even for a second logout.
  const auto again = with_cookie("POST", "/api/v1/logout", cookie, csrf);
  EXPECT_EQ(again.status, 401u);
  EXPECT_EQ(with_cookie("GET", "/api/v1/session", cookie).status, 401u);

  // A bearer logout twice in a row answers ok both times, with or without a stale cookie.
  for (int i = 0; i < 2; ++i) {
    // Bearer logout is repeated to show that it stays idempotent; the stale cookie names a session
    // that is already gone.
    Req by_bearer{"POST",
                  "/api/v1/logout",
                  {{"Host", HOST}, {"Authorization", "Bearer " + TOKEN}, {"Cookie", "sv_manager=" + cookie}},
                  ""};
    const auto response = run(*router_, by_bearer);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, R"({"ok":true})");
    EXPECT_EQ(header(response, "set-cookie"), expiring);
  }
}

TEST_P(LoginFlow, BearerCallerHasNoSessionCsrf) {
  const auto response = run(
      *router_, Req{"GET", "/api/v1/session", {{"Host", HOST}, {"Authorization", "Bearer " + TOKEN}}, ""});
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"csrf":null})");
}

// Both sessions come from the same token, but only the session named in the Cookie header is
// removed.
TEST_P(LoginFlow, BearerLogoutRemovesOnlyTheSessionItNames) {
  const auto first = login(TOKEN);
  const auto second = login(TOKEN);
  Req by_bearer{
      "POST",
      "/api/v1/logout",
      {{"Host", HOST}, {"Authorization", "Bearer " + TOKEN}, {"Cookie", "sv_manager=" + cookie_of(first)}},
      ""};
  EXPECT_EQ(run(*router_, by_bearer).status, 200u);
  EXPECT_EQ(with_cookie("GET", "/api/v1/session", cookie_of(first)).status, 401u);
  EXPECT_EQ(with_cookie("GET", "/api/v1/session", cookie_of(second)).status, 200u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, LoginFlow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

// The table is filled to MAX_SESSIONS with digests of "0", "1", …; a login is then refused with
// the same 429 text as the rate limit. Aging one entry to the idle timeout lets the next login
// take a slot, so the size stays at MAX_SESSIONS.
TEST(LoginLimits, AFullSessionTableRefusesUntilASessionEnds) {
  const ApiState state = make_api_state(nullptr, sha256_hex(TOKEN));
  const Instant now = Clock::now();
  {
    auto auth = state.auth->lock();
    for (std::size_t i = 0; i < MAX_SESSIONS; ++i) {
      (*auth)->sessions[sha256_hex(std::to_string(i))] = Session{"c", now, now};
    }
  }
  const http::PeerAddress peer{"127.0.0.1", 1};
  const auto refused = login(state, peer, Login{TOKEN}, false);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, R"({"error":"Too many login attempts; wait one minute"})");
  {
    auto auth = state.auth->lock();
    (*auth)->sessions.begin()->second.last_seen = now - SESSION_IDLE_TIMEOUT;
  }
  const auto accepted = login(state, peer, Login{TOKEN}, false);
  EXPECT_EQ(accepted.status, 200u);
  auto auth = state.auth->lock();
  EXPECT_EQ((*auth)->sessions.size(), MAX_SESSIONS);
}

// The table key is the SHA-256 of the cookie token, so the raw token never appears as a key.
TEST(LoginLimits, SessionsAreKeyedByTheDigestOfTheirToken) {
  const ApiState state = make_api_state(nullptr, sha256_hex(TOKEN));
  const auto accepted = login(state, http::PeerAddress{"127.0.0.1", 1}, Login{TOKEN}, false);
  const std::string token = header(accepted, "set-cookie").substr(11, 64);
  auto auth = state.auth->lock();
  ASSERT_EQ((*auth)->sessions.size(), 1u);
  EXPECT_EQ((*auth)->sessions.begin()->first, sha256_hex(token));
  EXPECT_FALSE((*auth)->sessions.contains(token));
}

}  // namespace
}  // namespace sarovel::api
