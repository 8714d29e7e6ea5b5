// What the guard does to the headers an inner answer already carries: each security header replaces
// every value of its name, and the transport-security header never leaves a listener without TLS.

#include <gtest/gtest.h>

#include "api/guard.hpp"
#include "api_fixture.hpp"

namespace sarovel::api {
namespace {

using namespace testing;

// Runs guard_request once on a GET /health from loopback with the test Host, around an inner
// service that returns inner_answer as given, so every header change in the result comes from the
// guard itself.
http::Response guarded(bool tls, const http::Response& inner_answer) {
  const ApiState state = make_api_state(nullptr, sha256_hex(TOKEN));
  const ListenerIdentity listener = identity(tls);
  http::Request request;
  request.method = "GET";
  request.target = request.path = "/health";
  request.headers.add("Host", HOST);
  request.peer = http::PeerAddress{"127.0.0.1", 40000};
  // Captures inner_answer by reference, which stays valid because the guard is awaited to
  // completion before guarded() returns.
  const InnerService inner = [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return inner_answer;
  };
  boost::asio::io_context io;
  std::optional<http::Response> response;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { response = co_await guard_request(state, listener, request, inner); },
      boost::asio::detached);
  // Returns once the guard's coroutine finishes, as nothing else is posted on io.
  io.run();
  return std::move(response.value());
}

TEST(AuditGuardHeaders, SecurityHeadersReplaceWhatTheAnswerCarriedAndKeepTheRest) {
  http::Response answer;
  answer.status = 200;
  answer.headers.add("Cache-Control", "max-age=600");
  // A second spelling of the same name with another value: the count of one checked below shows
  // that the guard matches names regardless of case and drops both.
  answer.headers.add("cache-control", "public");
  answer.headers.add("X-Frame-Options", "SAMEORIGIN");
  answer.headers.add("Content-Security-Policy", "default-src *");
  // An inner value here must vanish on a plain listener and be replaced by max-age=31536000 under
  // TLS.
  answer.headers.add("Strict-Transport-Security", "max-age=1");
  answer.headers.add("content-type", "application/json");
  // Not a security header, so it must come through unchanged, as must content-type.
  answer.headers.add("allow", "GET,HEAD");
  answer.body = "{}";

  // The same inner answer goes through both listener kinds; SCOPED_TRACE labels a failure with the
  // kind.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    const http::Response response = guarded(tls, answer);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, "{}");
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

}  // namespace
}  // namespace sarovel::api
