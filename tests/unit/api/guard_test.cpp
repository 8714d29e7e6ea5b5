/*
 * Tests the management API's request guard through a router built by the fixture. A table of
 * requests checks each status, error body and the security headers on plain and TLS listeners.
 * Separate tests cover the per-peer rate window, the cap on concurrent requests, a poisoned
 * authentication state, reading the session cookie, how the guard rewrites an inner answer's
 * headers, and which peer addresses end up recorded as proven. Requests that need a session first
 * sign in through the same router. Each checked request gets a peer address of its own, so that
 * earlier traffic does not fill its rate window.
 */
#include "api/guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"

namespace sarovel::api {
using config::sha256_hex;

namespace {

using namespace testing;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One table row. The placeholders in its header values are replaced by fill with values from that
// run's sign-in, and the row then expects the given status and, when an error text is set, that
// exact JSON error body.
struct GuardCase {
  std::string name;
  std::string method;
  std::string path;
  Headers headers;  // "{host}", "{origin}", "{token}", "{session}" and "{csrf}" are filled in per run
  // Expected HTTP status. Rows that reach a handler expect that handler's own status, such as 415
  // for a login without a JSON body, or 404 for a path with no route.
  unsigned status;
  std::string error;  // the refusal's message; empty when the request passes the guard
  // When false, the run drops the request's peer address entirely, which must produce the 500
  // "Peer address unavailable" refusal.
  bool with_peer = true;
};

// Placeholder forms shared by many rows. For example, "Bearer {token}" becomes "Bearer " followed
// by the fixture's TOKEN once fill has run.
const std::string BEARER = "Bearer {token}";
// The cookie name is followed by the session token that this run's sign-in produced.
const std::string SESSION = "sv_manager={session}";

// Every row is one request against a fresh router (fresh rate windows) that holds one live session.
const std::vector<GuardCase> CASES = {
    // Ambiguous headers come first, before the Host is even looked at.
    {"two hosts", "GET", "/", {{"Host", "{host}"}, {"Host", "{host}"}}, 400, "Ambiguous request headers"},
    {"two csrf on console",
     "GET",
     "/",
     {{"Host", "{host}"}, {"x-csrf-token", "a"}, {"X-CSRF-Token", "a"}},
     400,
     "Ambiguous request headers"},
    {"two origins",
     "GET",
     "/health",
     {{"Host", "{host}"}, {"Origin", "{origin}"}, {"Origin", "{origin}"}},
     400,
     "Ambiguous request headers"},
    {"two authorizations",
     "GET",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Authorization", BEARER}, {"Authorization", BEARER}},
     400,
     "Ambiguous request headers"},
    {"two cookies are not ambiguous",
     "GET",
     "/health",
     {{"Host", "{host}"}, {"Cookie", "a=1"}, {"Cookie", "b=2"}},
     200,
     ""},
    // Host.
    {"host missing", "GET", "/health", {}, 421, "Unexpected management host"},
    {"host without port",
     "GET",
     "/health",
     {{"Host", "manage.example.test"}},
     421,
     "Unexpected management host"},
    {"host in capitals",
     "GET",
     "/health",
     {{"Host", "MANAGE.EXAMPLE.TEST:8443"}},
     421,
     "Unexpected management host"},
    {"host with trailing dot",
     "GET",
     "/health",
     {{"Host", "manage.example.test.:8443"}},
     421,
     "Unexpected management host"},
    {"host not visible ascii",
     "GET",
     "/health",
     {{"Host", "manage.example.test:8443\x7f"}},
     421,
     "Unexpected management host"},
    {"wrong host never gets the page",
     "GET",
     "/",
     {{"Host", "other.test:8443"}},
     421,
     "Unexpected management host"},
    // Origin.
    {"no origin passes", "GET", "/health", {{"Host", "{host}"}}, 200, ""},
    {"exact origin passes", "GET", "/health", {{"Host", "{host}"}, {"Origin", "{origin}"}}, 200, ""},
    {"origin other port",
     "GET",
     "/health",
     {{"Host", "{host}"}, {"Origin", "{origin}0"}},
     403,
     "Origin not allowed"},
    {"origin trailing slash",
     "GET",
     "/health",
     {{"Host", "{host}"}, {"Origin", "{origin}/"}},
     403,
     "Origin not allowed"},
    {"origin other scheme",
     "GET",
     "/health",
     {{"Host", "{host}"}, {"Origin", "ftp://manage.example.test:8443"}},
     403,
     "Origin not allowed"},
    {"origin with high byte counts as absent",
     "GET",
     "/health",
     {{"Host", "{host}"}, {"Origin", "http://m\xc3\xa9.test"}},
     200,
     ""},
    {"bearer with foreign origin",
     "GET",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Authorization", BEARER}, {"Origin", "http://evil.test"}},
     403,
     "Origin not allowed"},
    // Peer.
    {"no peer address", "GET", "/health", {{"Host", "{host}"}}, 500, "Peer address unavailable", false},
    // Login needs the management origin, credentials or not.
    {"login without origin",
     "POST",
     "/api/v1/session",
     {{"Host", "{host}"}},
     403,
     "Login requires the management origin"},
    {"login without origin but bearer",
     "POST",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Authorization", BEARER}},
     403,
     "Login requires the management origin"},
    {"login with origin reaches the handler",
     "POST",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Origin", "{origin}"}},
     415,
     ""},
    {"session read needs credentials",
     "GET",
     "/api/v1/session",
     {{"Host", "{host}"}},
     401,
     "Authentication required"},
    {"logout needs credentials",
     "POST",
     "/api/v1/logout",
     {{"Host", "{host}"}, {"Origin", "{origin}"}},
     401,
     "Authentication required"},
    // Bearer forms.
    {"bearer accepted", "GET", "/api/v1/session", {{"Host", "{host}"}, {"Authorization", BEARER}}, 200, ""},
    {"bearer lower-case prefix",
     "GET",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Authorization", "bearer {token}"}},
     401,
     "Authentication required"},
    {"bearer prefix only",
     "GET",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Authorization", "Bearer "}},
     401,
     "Authentication required"},
    {"bearer with extra space",
     "GET",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Authorization", "Bearer  {token}"}},
     401,
     "Authentication required"},
    {"bearer wrong token",
     "GET",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Authorization", "Bearer " + std::string(64, 'b')}},
     401,
     "Authentication required"},
    {"valid bearer, invalid cookie",
     "GET",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Authorization", BEARER}, {"Cookie", "sv_manager=nonsense"}},
     200,
     ""},
    {"invalid bearer, valid cookie",
     "GET",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Authorization", "Bearer x"}, {"Cookie", SESSION}},
     401,
     "Authentication required"},
    {"bearer for a write needs no csrf",
     "POST",
     "/api/v1/logout",
     {{"Host", "{host}"}, {"Authorization", BEARER}},
     200,
     ""},
    {"authorization on a public path is ignored",
     "GET",
     "/",
     {{"Host", "{host}"}, {"Authorization", "junk"}},
     200,
     ""},
    // Cookie forms.
    {"session cookie", "GET", "/api/v1/session", {{"Host", "{host}"}, {"Cookie", SESSION}}, 200, ""},
    {"other cookie first",
     "GET",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Cookie", "theme=dark; \t" + SESSION}},
     200,
     ""},
    {"session cookie twice",
     "GET",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Cookie", SESSION + "; sv_manager={session}"}},
     401,
     "Authentication required"},
    {"second cookie line is not read",
     "GET",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Cookie", "theme=dark"}, {"Cookie", SESSION}},
     401,
     "Authentication required"},
    {"unknown session",
     "GET",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Cookie", "sv_manager=" + std::string(64, 'c')}},
     401,
     "Authentication required"},
    {"empty session cookie",
     "GET",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Cookie", "sv_manager="}},
     401,
     "Authentication required"},
    // CSRF for session writes.
    {"session HEAD without csrf",
     "HEAD",
     "/api/v1/session",
     {{"Host", "{host}"}, {"Cookie", SESSION}},
     200,
     ""},
    {"session write verified",
     "POST",
     "/api/v1/logout",
     {{"Host", "{host}"}, {"Cookie", SESSION}, {"Origin", "{origin}"}, {"x-csrf-token", "{csrf}"}},
     200,
     ""},
    {"session write without csrf",
     "POST",
     "/api/v1/logout",
     {{"Host", "{host}"}, {"Cookie", SESSION}, {"Origin", "{origin}"}},
     403,
     "Session request verification failed"},
    {"session write with other csrf",
     "POST",
     "/api/v1/logout",
     {{"Host", "{host}"},
      {"Cookie", SESSION},
      {"Origin", "{origin}"},
      {"x-csrf-token", std::string(64, 'd')}},
     403,
     "Session request verification failed"},
    {"session write without origin",
     "POST",
     "/api/v1/logout",
     {{"Host", "{host}"}, {"Cookie", SESSION}, {"x-csrf-token", "{csrf}"}},
     403,
     "Session request verification failed"},
    {"session delete without csrf",
     "DELETE",
     "/api/v1/logout",
     {{"Host", "{host}"}, {"Cookie", SESSION}, {"Origin", "{origin}"}},
     403,
     "Session request verification failed"},
    // The prefix is compared on the raw path, byte for byte.
    {"prefix in capitals is public", "GET", "/API/v1/session", {{"Host", "{host}"}}, 404, ""},
    {"prefix without slash is public", "GET", "/api", {{"Host", "{host}"}}, 404, ""},
    {"percent-encoded prefix is public and unrouted",
     "GET",
     "/%61pi/v1/session",
     {{"Host", "{host}"}},
     404,
     ""},
    {"bare prefix is protected", "GET", "/api/", {{"Host", "{host}"}}, 401, "Authentication required"},
    {"trailing slash protected first",
     "GET",
     "/api/v1/session/",
     {{"Host", "{host}"}},
     401,
     "Authentication required"},
    {"trailing slash authenticated is not found",
     "GET",
     "/api/v1/session/",
     {{"Host", "{host}"}, {"Authorization", BEARER}},
     404,
     ""},
    {"dot segments are not removed", "GET", "/x/../api/v1/session", {{"Host", "{host}"}}, 404, ""},
    {"wrong method passes the guard first",
     "DELETE",
     "/api/v1/session",
     {{"Host", "{host}"}},
     401,
     "Authentication required"},
};

// Replaces each placeholder key in turn, in the map's key order. For example,
// "sv_manager={session}" becomes "sv_manager=" plus the signed-in token, and "{origin}0" becomes
// the listener's origin with a 0 appended. Text with no placeholder is returned unchanged.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    // The search starts again from the beginning after each replacement, so a key that appears
    // twice (as in the "session cookie twice" row) is filled in both places.
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

// Checks the fixed set of security headers that the guard puts on every answer, whatever its
// status, including refusals and 404s.
void expect_security_headers(const http::Response& response, bool tls) {
  EXPECT_EQ(header(response, "cache-control"), "no-store");
  EXPECT_EQ(header(response, "x-content-type-options"), "nosniff");
  EXPECT_EQ(header(response, "x-frame-options"), "DENY");
  EXPECT_EQ(header(response, "referrer-policy"), "no-referrer");
  EXPECT_EQ(header(response, "permissions-policy"), "camera=(), microphone=(), geolocation=()");
  EXPECT_EQ(header(response, "content-security-policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
            "base-uri 'none'; frame-ancestors 'none'; form-action 'self'");
  // The header is counted, not only read, so that a stray transport-security header on a plain
  // listener fails the test.
  EXPECT_EQ(response.headers.count("strict-transport-security"), tls ? 1u : 0u);
  if (tls) {
    EXPECT_EQ(header(response, "strict-transport-security"), "max-age=31536000");
  }
}

// Logs in through the router and returns the session token and its CSRF token.
std::pair<std::string, std::string> sign_in(const Router& router, bool tls) {
  // The login carries the listener's expected origin, because the table shows that a login without
  // it is refused with 403 even when the token is right.
  Req login{"POST",
            "/api/v1/session",
            {{"Host", HOST}, {"Origin", identity(tls).expected_origin}, {"Content-Type", "application/json"}},
            "{\"token\":\"" + TOKEN + "\"}"};
  const http::Response response = run(router, login);
  EXPECT_EQ(response.status, 200u) << response.body;
  const std::string cookie = header(response, "set-cookie");
  // "sv_manager=" is 11 characters long, so this takes the 64 characters that follow it in the
  // Set-Cookie value.
  const std::string session = cookie.substr(11, 64);
  // The CSRF token comes from the login's JSON body, not from a header. Session writes must echo
  // it in x-csrf-token.
  return {session, nlohmann::json::parse(response.body).at("csrf").get<std::string>()};
}

// The parameter selects the listener: false is plain and true is TLS.
class GuardTable : public ::testing::TestWithParam<bool> {};

TEST_P(GuardTable, EveryRowAnswersItsStatusAndCarriesTheSecurityHeaders) {
  const bool tls = GetParam();
  for (const GuardCase& row : CASES) {
    SCOPED_TRACE(row.name);
    // A new router for each row gives fresh rate windows and exactly one live session, the one
    // that sign_in creates next.
    auto router = testing::router(tls);
    const auto [session, csrf] = sign_in(*router, tls);
    const std::map<std::string, std::string> values = {{"{host}", HOST},
                                                       {"{origin}", identity(tls).expected_origin},
                                                       {"{token}", TOKEN},
                                                       {"{session}", session},
                                                       {"{csrf}", csrf}};
    Req request{row.method, row.path, {}, ""};
    for (const auto& [name, value] : row.headers) request.header(name, fill(value, values));
    // Rows that test a missing peer remove the address that the request was built with.
    if (!row.with_peer) request.peer.reset();
    // A distinct client per row, so the login above does not count against it.
    if (row.with_peer) request.peer = "127.0.0.2";
    // The request is run through the whole router, so a row that passes the guard gets the
    // handler's or router's own answer.
    const http::Response response = run(*router, request);
    EXPECT_EQ(response.status, row.status) << response.body;
    // Only refusals are checked for their body. Rows with an empty error text end in a handler or
    // a 404, whose bodies the guard does not write.
    if (!row.error.empty()) {
      EXPECT_EQ(header(response, "content-type"), "application/json");
      EXPECT_EQ(response.body, nlohmann::json({{"error", row.error}}).dump());
    }
    // The security headers are checked on every row, refused or not.
    expect_security_headers(response, tls);
  }
}

// The name generator gives the two instances the suffixes "plain" and "tls".
INSTANTIATE_TEST_SUITE_P(PlainAndTls, GuardTable, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

// Shows that refusals made before the peer step do not use up the window, and that every path
// counts against it, whether routed, protected or unrouted.
TEST(GuardRate, TheWindowCountsEveryPathAndRefusalsBeforeThePeerStepAreFree) {
  auto router = testing::router();
  // These ten requests come from the default peer with a wrong Host. They are refused with 421
  // before the peer step, so none of them counts against that peer's window.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(run(*router, Req{"GET", "/health", {{"Host", "wrong:1"}}, ""}).status, 421u);
  }
  // With i running from 1 to 240, all 240 requests pass, so the ten refusals above took no place
  // in the window.
  for (int i = 1; i <= 240; ++i) {
    // i % 3 picks the path: 1 gives /health, 2 gives /api/v1/status and 0 gives /nothing. Public,
    // protected and unrouted requests therefore all fill the same window.
    const std::string path = i % 3 == 0 ? "/nothing" : (i % 3 == 1 ? "/health" : "/api/v1/status");
    const auto response = run(*router, Req{"GET", path, {{"Host", HOST}}, ""});
    ASSERT_NE(response.status, 429u) << i;
  }
  // This is the 241st counted request from the same peer, and it is refused.
  const auto refused = run(*router, Req{"GET", "/health", {{"Host", HOST}}, ""});
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, R"({"error":"Request limit reached"})");
  // Rate refusals still carry the security headers. The router here is plain, so there is no
  // transport-security header.
  expect_security_headers(refused, false);
  // Another address is another client; an IPv6 peer never shares the IPv4 window.
  Req other{"GET", "/health", {{"Host", HOST}}, ""};
  // A different IPv4 address has a separate window and passes at once.
  other.peer = "127.0.0.9";
  EXPECT_EQ(run(*router, other).status, 200u);
  // The IPv6 loopback peer also passes, showing that it is not counted with the IPv4 windows.
  other.peer = "::1";
  EXPECT_EQ(run(*router, other).status, 200u);
}

// One wrong sign-in from each of 4,100 addresses fills both rate tables (requests and sign-in attempts)
// past their 4,096 places; the administrator, from an address of its own, still gets in at once by bearer
// token, by signing in, and with the session that sign-in made.
TEST(GuardRate, AFullRateTableNeverLocksOutANewClient) {
  // The router uses the fixture's defaults, so the plain listener's origin is the one expected.
  auto router = testing::router();
  const std::string origin = identity(false).expected_origin;
  for (int i = 0; i < 4100; ++i) {
    Req attempt{"POST",
                "/api/v1/session",
                {{"Host", HOST}, {"Origin", origin}, {"Content-Type", "application/json"}},
                R"({"token":"wrong"})"};
    attempt.peer = "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    // Each address makes only one attempt, so the wrong token is refused with 401 and never with
    // 429, while the tables fill up with new entries.
    ASSERT_EQ(run(*router, attempt).status, 401u) << i;
  }
  Req bearer{"GET", "/api/v1/session", {{"Host", HOST}, {"Authorization", "Bearer " + TOKEN}}, ""};
  // The bearer, sign-in and session requests below each come from a new address that is not in
  // either full table.
  bearer.peer = "127.0.0.50";
  const auto by_token = run(*router, bearer);
  EXPECT_EQ(by_token.status, 200u) << by_token.body;

  Req sign_in{"POST",
              "/api/v1/session",
              {{"Host", HOST}, {"Origin", origin}, {"Content-Type", "application/json"}},
              "{\"token\":\"" + TOKEN + "\"}"};
  sign_in.peer = "127.0.0.51";
  const auto signed_in = run(*router, sign_in);
  ASSERT_EQ(signed_in.status, 200u) << signed_in.body;
  // Keeps "sv_manager=" (11 characters) plus the 64-character token and drops any attributes after
  // it, so the value can be sent back as a Cookie header.
  const std::string cookie = header(signed_in, "set-cookie").substr(0, 11 + 64);
  const std::string csrf = nlohmann::json::parse(signed_in.body).at("csrf").get<std::string>();

  Req session{"GET", "/api/v1/session", {{"Host", HOST}, {"Cookie", cookie}}, ""};
  session.peer = "127.0.0.52";
  const auto by_session = run(*router, session);
  EXPECT_EQ(by_session.status, 200u) << by_session.body;
  // A session read answers with the same CSRF token that the sign-in returned.
  EXPECT_EQ(by_session.body, R"({"csrf":")" + csrf + R"("})");
}

// Holds 32 requests inside a handler to show that the 33rd is refused without waiting, and that a
// new request passes once the held ones finish.
TEST(GuardInFlight, TheThirtyThirdConcurrentRequestIsRefusedAtOnceAndPermitsComeBack) {
  namespace asio = boost::asio;
  asio::io_context io;
  // The timer's expiry is the largest time point, so every wait on it stays suspended until
  // gate->cancel() wakes it.
  auto gate = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  std::vector<Route> routes = {
      {"GET", "/slow",
       [gate](RouteContext&) -> asio::awaitable<http::Response> {
         boost::system::error_code ignored;
         // redirect_error stores the cancellation in ignored instead of throwing, so each slow
         // handler goes on to answer "slow" normally.
         co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
         co_return http::Response{200, {}, "slow"};
       }},
      {"GET", "/fast", [](RouteContext&) -> asio::awaitable<http::Response> { co_return http::Response{}; }},
  };
  // The router serves only the two routes above, on a state built without a manager and with the
  // hash of the fixture token.
  const Router router(make_api_state(nullptr, sha256_hex(TOKEN)), identity(false), routes);

  // Both vectors are sized once for all 34 requests (32 slow, the refused one and the final one),
  // so the references that the coroutines keep into them stay valid.
  std::vector<http::Request> requests(34);
  std::vector<std::optional<http::Response>> responses(34);
  auto start = [&](std::size_t i, const std::string& path) {
    http::Request& request = requests[i];
    request.method = "GET";
    request.path = path;
    request.headers.add("Host", HOST);
    // Each request has its own peer address, so the rate window plays no part and only the
    // in-flight limit is tested.
    request.peer = http::PeerAddress{"127.0.0." + std::to_string(10 + i), 1};
    // The coroutine captures by reference. An empty optional therefore means that request has not
    // been answered yet.
    asio::co_spawn(
        io, [&, i]() -> asio::awaitable<void> { responses[i] = co_await router.handle(requests[i]); },
        asio::detached);
  };
  for (std::size_t i = 0; i < 32; ++i) start(i, "/slow");
  // poll runs only the work that is ready, leaving each slow handler suspended at the gate while
  // it holds its permit.
  io.poll();
  start(32, "/fast");
  io.poll();
  // The busy refusal was produced within a single poll, without any slow handler finishing.
  ASSERT_TRUE(responses[32]);
  EXPECT_EQ(responses[32]->status, 429u);
  EXPECT_EQ(responses[32]->body, R"({"error":"Manager is busy; retry shortly"})");
  expect_security_headers(*responses[32], false);

  // Cancelling the timer ends all 32 waits, and the following poll lets them finish and give back
  // their permits.
  gate->cancel();
  io.poll();
  for (std::size_t i = 0; i < 32; ++i) {
    ASSERT_TRUE(responses[i]) << i;
    EXPECT_EQ(responses[i]->body, "slow");
  }
  io.restart();  // the context ran out of work once the slow handlers finished
  // With the permits returned, a fresh request within the same router is served normally.
  start(33, "/fast");
  io.poll();
  ASSERT_TRUE(responses[33]);
  EXPECT_EQ(responses[33]->status, 200u);
}

// Shows that a failure while the authentication state is locked leaves the router refusing every
// later request, public paths included.
TEST(GuardPoisoned, APoisonedAuthenticationStateRefusesEveryLaterRequest) {
  auto router = testing::router();
  try {
    // The exception is thrown while this lock is held. The test expects leaving the scope this way
    // to poison the state, and the loop below checks the result.
    auto lock = router->state().auth->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // /health is refused too, so the guard checks the authentication state before it tells public
  // paths from protected ones.
  for (const std::string path : {"/health", "/api/v1/session"}) {
    const auto response = run(*router, Req{"GET", path, {{"Host", HOST}}, ""});
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, R"({"error":"Authentication unavailable"})");
  }
}

TEST(SessionCookie, ReadsTheSingleSessionCookieOfTheFirstHeader) {
  // One case: the Cookie header lines to add, in order, and the session value expected back.
  struct Row {
    std::vector<std::string> cookies;
    // nullopt means no usable session cookie was found. An empty string means the cookie is
    // present with an empty value.
    std::optional<std::string> expected;
  };
  // Only the first Cookie line is read. The name must match exactly and appear once, and a control
  // byte in the value rejects it. Whitespace around each part and empty parts are skipped, while
  // spaces inside the value stay, as in "a b".
  const std::vector<Row> rows = {
      {{}, std::nullopt},
      {{"sv_manager=abc"}, "abc"},
      {{" a=1 ;\tsv_manager=abc\t; b=2"}, "abc"},
      {{"sv_manager="}, ""},
      {{"sv_manager=abc; sv_manager=abc"}, std::nullopt},
      {{"xsv_manager=abc"}, std::nullopt},
      {{"SV_MANAGER=abc"}, std::nullopt},
      {{"a=1", "sv_manager=abc"}, std::nullopt},
      {{"sv_manager=ab\x01"}, std::nullopt},
      {{";;sv_manager=a b;;"}, "a b"},
  };
  for (const Row& row : rows) {
    http::Headers headers;
    for (const auto& value : row.cookies) headers.add("Cookie", value);
    // The first cookie line is printed to identify the failing row.
    EXPECT_EQ(read_session_cookie(headers), row.expected) << (row.cookies.empty() ? "" : row.cookies[0]);
  }
}

// What the guard does to the headers an inner answer already carries: each security header replaces
// every value of its name, and the transport-security header never leaves a listener without TLS.

http::Response guarded(bool tls, const http::Response& inner_answer) {
  // A state with no manager and with the fixture token's hash is enough for the guard to run on a
  // public path.
  const ApiState state = make_api_state(nullptr, sha256_hex(TOKEN));
  const ListenerIdentity listener = identity(tls);
  http::Request request;
  request.method = "GET";
  // Both target and path are set, because this request skips the router's parsing.
  request.target = request.path = "/health";
  request.headers.add("Host", HOST);
  // The guard needs a peer address. Without one it would refuse the request instead of calling the
  // inner service.
  request.peer = http::PeerAddress{"127.0.0.1", 40000};
  // The inner service returns the given answer unchanged, so any difference in the result comes
  // from the guard.
  const InnerService inner = [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return inner_answer;
  };
  boost::asio::io_context io;
  std::optional<http::Response> response;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        response = co_await guard_request(state, listener, request, false, inner);
      },
      boost::asio::detached);
  // run returns once the coroutine has finished. If the guard never set a response, value()
  // throws.
  io.run();
  return std::move(response.value());
}

TEST(GuardHeaders, SecurityHeadersReplaceWhatTheAnswerCarriedAndKeepTheRest) {
  http::Response answer;
  answer.status = 200;
  // Two cache-control values that differ only in letter case, to show that the replacement ignores
  // case and removes both.
  answer.headers.add("Cache-Control", "max-age=600");
  answer.headers.add("cache-control", "public");
  answer.headers.add("X-Frame-Options", "SAMEORIGIN");
  answer.headers.add("Content-Security-Policy", "default-src *");
  // An inner transport-security header must vanish on the plain listener and be replaced on the
  // TLS one.
  answer.headers.add("Strict-Transport-Security", "max-age=1");
  answer.headers.add("content-type", "application/json");
  answer.headers.add("allow", "GET,HEAD");
  answer.body = "{}";

  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    const http::Response response = guarded(tls, answer);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, "{}");
    // Exactly one cache-control header remains, although the inner answer carried two.
    EXPECT_EQ(response.headers.count("cache-control"), 1u);
    EXPECT_EQ(header(response, "cache-control"), "no-store");
    EXPECT_EQ(response.headers.count("x-frame-options"), 1u);
    EXPECT_EQ(header(response, "x-frame-options"), "DENY");
    EXPECT_EQ(header(response, "content-security-policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
              "base-uri 'none'; frame-ancestors 'none'; form-action 'self'");
    if (tls) {
      EXPECT_EQ(response.headers.count("strict-transport-security"), 1u);
      EXPECT_EQ(header(response, "strict-transport-security"), "max-age=31536000");
    } else {
      EXPECT_EQ(response.headers.count("strict-transport-security"), 0u);
    }
    // What is not a security header stays as the inner answer set it.
    EXPECT_EQ(header(response, "content-type"), "application/json");
    EXPECT_EQ(header(response, "allow"), "GET,HEAD");
  }
}

// Each row's request comes from an address of its own; the address is proven exactly when the request
// passed authentication with the bearer token or a session.
TEST(GuardProvenAddresses, OnlyARequestThatPassedAuthenticationProvesItsAddress) {
  auto router = testing::router();
  const std::string origin = identity(false).expected_origin;
  // The sign-in comes from the fixture's default peer, which is not one of the row addresses
  // checked below.
  const auto [session, csrf] = sign_in(*router, false);
  const std::string cookie = "sv_manager=" + session;
  const std::string bearer = "Bearer " + TOKEN;
  struct Row {
    std::string name;
    Req request;
    // Whether this row's peer address must be in the proven set after the request.
    bool proves;
  };
  const std::vector<Row> rows = {
      {"bearer token", Req{"GET", "/api/v1/session", {{"Host", HOST}, {"Authorization", bearer}}, ""}, true},
      {"session read", Req{"GET", "/api/v1/session", {{"Host", HOST}, {"Cookie", cookie}}, ""}, true},
      {"session write with its token",
       Req{"POST",
           "/api/v1/logout",
           {{"Host", HOST}, {"Cookie", cookie}, {"Origin", origin}, {"x-csrf-token", csrf}},
           ""},
       true},
      {"bearer token on a path without a route",
       Req{"GET", "/api/v1/nothing", {{"Host", HOST}, {"Authorization", bearer}}, ""}, true},
      {"wrong bearer token",
       Req{"GET",
           "/api/v1/session",
           {{"Host", HOST}, {"Authorization", "Bearer " + std::string(64, 'f')}},
           ""},
       false},
      {"session write without its token",
       Req{"POST", "/api/v1/logout", {{"Host", HOST}, {"Cookie", cookie}, {"Origin", origin}}, ""}, false},
      {"sign-in with the right token",
       Req{"POST",
           "/api/v1/session",
           {{"Host", HOST}, {"Origin", origin}, {"Content-Type", "application/json"}},
           "{\"token\":\"" + TOKEN + "\"}"},
       false},
      {"bearer token on a public path",
       Req{"GET", "/health", {{"Host", HOST}, {"Authorization", bearer}}, ""}, false},
      {"bearer token to a foreign host",
       Req{"GET", "/api/v1/session", {{"Host", "elsewhere:1"}, {"Authorization", bearer}}, ""}, false},
  };
  // The set of proven addresses is read directly from the router's state after each row.
  const auto& proven = *router->state().proven;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    Req request = rows[i].request;
    // The address 127.0.3.(i+1) is new for each row, so one row's request cannot prove another
    // row's address.
    request.peer = "127.0.3." + std::to_string(i + 1);
    // The answer is ignored. Only the change to the proven set is checked.
    run(*router, request);
    // A bearer request to an unrouted /api/v1 path proves its address, because authentication
    // comes before routing. A correct sign-in, a public path and a foreign Host do not.
    EXPECT_EQ(proven.contains(*request.peer), rows[i].proves);
  }
}

}  // namespace
}  // namespace sarovel::api
