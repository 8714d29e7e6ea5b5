/*
 * Runs the API router in-process and checks what it answers. Requests are built either with a
 * bearer token or as session logins and are run through a fresh router. The tests cover refusals
 * at the HTTP layer, method-not-allowed answers, UUID path parameters, handlers that throw, HEAD
 * handling and embedded static assets. Table-driven tests build a new router for each row. The
 * last test requires the set of operations in the embedded OpenAPI document to equal the set of
 * routed /api/ routes.
 */
#include "api/router.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "api/assets.hpp"
#include "api/session.hpp"
#include "api_fixture.hpp"
#include "core/error.hpp"

namespace sarovel::api {
using config::sha256_hex;

namespace {

using namespace testing;

// Adds Content-Type only when one is given, so an empty argument yields a request with no such
// header at all rather than an empty one.
Req bearer(std::string method, std::string path, std::string body = "", std::string content_type = "") {
  Req request{std::move(method),
              std::move(path),
              {{"Host", HOST}, {"Authorization", "Bearer " + TOKEN}},
              std::move(body)};
  if (!content_type.empty()) request.header("Content-Type", content_type);
  return request;
}

// Builds an unauthenticated login carrying the Origin that identity(false) expects. The content
// type defaults to JSON, and an empty string leaves the header out, which the 415 rows rely on.
Req login_request(const std::string& body, const std::string& content_type = "application/json") {
  Req request{"POST", "/api/v1/session", {{"Host", HOST}, {"Origin", identity(false).expected_origin}}, body};
  if (!content_type.empty()) request.header("Content-Type", content_type);
  return request;
}

// Splices the token into the JSON text without escaping, so callers pass only characters that need
// none. The wrapping adds 12 bytes: 10 before the token and 2 after it.
std::string token_body(const std::string& token) { return "{\"token\":\"" + token + "\"}"; }

TEST(Router, RefusalsOfTheHttpLayer) {
  struct Row {
    std::string name;
    Req request;
    unsigned status;
    std::string content_type;
    std::string body_prefix;  // the whole body when content_type is JSON
  };
  // A body of exactly the limit passes it (and then fails the token check); one byte more is refused.
  const std::string at_limit = token_body(std::string(REQUEST_BODY_LIMIT - 12, 'a'));
  // A token of REQUEST_BODY_LIMIT - 12 characters plus the 12 wrapping bytes makes the body
  // exactly the limit. This assert guards that arithmetic before the rows depend on it.
  ASSERT_EQ(at_limit.size(), REQUEST_BODY_LIMIT);
  // Expected statuses: 404 for path lookup, and 405 for the method with no content type and an
  // empty body. Then 415 for content type, 400 for JSON syntax, 422 for the body's shape and 413
  // for size, with 401 only once the body was read. The last row shows that a +json suffix type
  // with parameters is taken as JSON.
  const std::vector<Row> rows = {
      {"unknown path", bearer("GET", "/nothing"), 404, "application/json", R"({"error":"Not found"})"},
      {"trailing slash", bearer("GET", "/api/v1/openapi.json/"), 404, "application/json",
       R"({"error":"Not found"})"},
      {"empty path", bearer("GET", "*"), 404, "application/json", R"({"error":"Not found"})"},
      {"method case matters", bearer("get", "/health"), 405, "", ""},
      {"post to health", bearer("POST", "/health"), 405, "", ""},
      {"delete on session", bearer("DELETE", "/api/v1/session"), 405, "", ""},
      {"no content type", login_request(token_body(TOKEN), ""), 415, "text/plain; charset=utf-8",
       "Expected request with `Content-Type: application/json`"},
      {"text content type", login_request(token_body(TOKEN), "text/plain"), 415, "text/plain; charset=utf-8",
       "Expected request with `Content-Type: application/json`"},
      {"not json", login_request("{\"token\":"), 400, "text/plain; charset=utf-8",
       "Failed to parse the request body as JSON: "},
      {"trailing garbage", login_request(token_body(TOKEN) + "x"), 400, "text/plain; charset=utf-8",
       "Failed to parse the request body as JSON: "},
      {"extra member", login_request(R"({"token":"x","admin":true})"), 422, "text/plain; charset=utf-8",
       "Failed to deserialize the JSON body into the target type: "},
      {"repeated member", login_request(R"({"token":"x","token":"y"})"), 422, "text/plain; charset=utf-8",
       "Failed to deserialize the JSON body into the target type: "},
      {"token not a string", login_request(R"({"token":5})"), 422, "text/plain; charset=utf-8",
       "Failed to deserialize the JSON body into the target type: "},
      {"missing token", login_request("{}"), 422, "text/plain; charset=utf-8",
       "Failed to deserialize the JSON body into the target type: "},
      {"body at the limit", login_request(at_limit), 401, "application/json",
       R"({"error":"Access token not accepted"})"},
      {"body over the limit", login_request(at_limit + " "), 413, "text/plain; charset=utf-8",
       "Failed to buffer the request body"},
      {"json suffix type", login_request(token_body("short"), "application/merge-patch+json; charset=utf-8"),
       401, "application/json", R"({"error":"Access token not accepted"})"},
  };
  // A new router per row means any per-router state, such as counted login attempts, starts fresh
  // for each row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto router = testing::router();
    const http::Response response = run(*router, row.request);
    EXPECT_EQ(response.status, row.status) << response.body;
    EXPECT_EQ(header(response, "content-type"), row.content_type);
    // JSON answers are compared whole. Text answers append a parser message after a fixed prefix,
    // so only the prefix is compared.
    if (row.content_type == "application/json") {
      EXPECT_EQ(response.body, row.body_prefix);
    } else {
      EXPECT_TRUE(response.body.starts_with(row.body_prefix)) << response.body;
    }
    EXPECT_EQ(header(response, "cache-control"), "no-store") << "every refusal passed the guard";
  }
}

// Allow lists the path's methods joined by commas without spaces, with HEAD listed beside GET. A
// 405 carries an empty body.
TEST(Router, MethodNotAllowedNamesTheRouteMethods) {
  auto router = testing::router();
  const auto on_health = run(*router, bearer("POST", "/health"));
  EXPECT_EQ(header(on_health, "allow"), "GET,HEAD");
  EXPECT_TRUE(on_health.body.empty());
  const auto on_session = run(*router, bearer("PUT", "/api/v1/session"));
  EXPECT_EQ(header(on_session, "allow"), "POST,GET,HEAD");
}

// Ten 422 answers and ten 415 answers before a valid login still let it succeed. Bodies refused
// while being read therefore count against no login limit.
TEST(Router, UnreadableBodiesDoNotCountAsLoginAttempts) {
  auto router = testing::router();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(run(*router, login_request(R"({"token":1})")).status, 422u);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(run(*router, login_request("x", "text/plain")).status, 415u);
  EXPECT_EQ(run(*router, login_request(token_body(TOKEN))).status, 200u);
}

// The 422 message names the unexpected member in backticks but must not echo the token value that
// the same body holds.
TEST(Router, ReaderMessagesNameTheMemberAndNeverTheTokenValue) {
  auto router = testing::router();
  const auto response = run(*router, login_request(R"({"token":"secret-value","extra":"x"})"));
  EXPECT_EQ(response.status, 422u);
  EXPECT_NE(response.body.find("`extra`"), std::string::npos) << response.body;
  EXPECT_EQ(response.body.find("secret-value"), std::string::npos) << response.body;
}

// The server leaves the body of a HEAD answer out on the wire but announces its length, so the router
// answers HEAD exactly as GET.
TEST(Router, HeadAnswersLikeGet) {
  auto router = testing::router();
  for (const std::string path : {"/", "/health", "/app.js"}) {
    Req get{"GET", path, {{"Host", HOST}}, ""};
    Req head{"HEAD", path, {{"Host", HOST}}, ""};
    const auto full = run(*router, get);
    const auto bare = run(*router, head);
    EXPECT_EQ(bare.status, full.status);
    // Equal header counts show that HEAD carries the same fields as GET, Content-Length included,
    // even though the server drops the body on the wire.
    EXPECT_EQ(bare.headers.fields().size(), full.headers.fields().size());
    EXPECT_EQ(header(bare, "content-type"), header(full, "content-type"));
    EXPECT_FALSE(full.content().empty());
    EXPECT_EQ(bare.content(), full.content());
  }
}

// Only the dashed 8-4-4-4-12 hex form parses, and upper-case digits are lower-cased. Refused are
// the undashed form, a non-hex digit, a percent-encoded segment and the empty string.
TEST(Router, UuidSegments) {
  struct Row {
    std::string text;
    std::optional<std::string> parsed;
  };
  const std::vector<Row> rows = {
      {"0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b", "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"},
      {"0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B", "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"},
      {"not-a-uuid", std::nullopt},
      {"0f8e2c1a3b4d4e5f8a9b0c1d2e3f4a5b", std::nullopt},
      {"0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5g", std::nullopt},
      {"%30f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_uuid_segment(row.text), row.parsed) << row.text;
}

// The router checks {id} before calling the handler. A bad value gets a plain-text 400 and the
// handler never runs. A good one reaches context.params already lower-cased.
TEST(Router, InvalidPathParameterIsRefusedBeforeTheHandler) {
  bool called = false;
  std::vector<Route> routes = {{"POST", "/api/v1/instances/{id}/start",
                                [&](RouteContext& context) -> boost::asio::awaitable<http::Response> {
                                  called = true;
                                  co_return http::Response{200, {}, context.params.at(0)};
                                }}};
  // The route table is passed in directly, and the state holds only the SHA-256 hex of the token,
  // not the token itself.
  const Router router(make_api_state(nullptr, sha256_hex(TOKEN)), identity(false), routes);
  const auto bad = run(router, bearer("POST", "/api/v1/instances/not-a-uuid/start"));
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(header(bad, "content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(bad.body.starts_with("Invalid URL: ")) << bad.body;
  EXPECT_FALSE(called);
  const auto good =
      run(router, bearer("POST", "/api/v1/instances/0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B/start"));
  EXPECT_EQ(good.body, "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(run(router, bearer("GET", "/api/v1/instances/not-a-uuid/start")).status, 405u)
      << "the method is decided before the parameters are read";
}

// A sarovel::Error escaping a handler becomes a 409 with the generic operation-failed JSON. Its
// message goes only to stderr, after a fixed prefix.
TEST(Router, AHandlerThatThrowsAnswersTheOperationFailure) {
  std::vector<Route> routes = {{"GET", "/boom", [](RouteContext&) -> boost::asio::awaitable<http::Response> {
                                  throw sarovel::Error("disk on fire");
                                  // Never reached, but its presence makes the lambda a coroutine,
                                  // which it must be to return an awaitable.
                                  co_return http::Response{};
                                }}};
  const Router router(make_api_state(nullptr, sha256_hex(TOKEN)), identity(false), routes);
  ::testing::internal::CaptureStderr();
  const auto response = run(router, Req{"GET", "/boom", {{"Host", HOST}}, ""});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(response.status, 409u);
  EXPECT_EQ(response.body, nlohmann::json({{"error", OPERATION_FAILED_MESSAGE}}).dump());
  EXPECT_EQ(err, "Manager operation failed: disk on fire\n");
}

// The file the build embeds, read from the source tree rather than from the embedded table under test.
std::string source_asset(const std::string& name) {
  // Binary mode keeps the bytes unchanged so they compare equal to the embedded copy. A failed
  // open records a test failure and still returns an empty string.
  std::ifstream in(std::string(SAROVEL_SOURCE_ASSETS) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StaticContent, ServedAsEmbeddedWithTheirTypes) {
  auto router = testing::router();
  struct Row {
    std::string path;
    std::string content_type;
    std::string asset;
  };
  for (const Row& row : std::vector<Row>{{"/", "text/html; charset=utf-8", "index.html"},
                                         {"/app.js", "text/javascript; charset=utf-8", "app.js"},
                                         {"/app.css", "text/css; charset=utf-8", "app.css"}}) {
    // Each path is fetched twice so the data pointers of the two answers can be compared.
    const auto first = run(*router, Req{"GET", row.path, {{"Host", HOST}}, ""});
    const auto second = run(*router, Req{"GET", row.path, {{"Host", HOST}}, ""});
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(header(first, "content-type"), row.content_type);
    EXPECT_EQ(first.content(), source_asset(row.asset));
    // The embedded bytes themselves, never a copy per answer.
    EXPECT_EQ(first.content().data(), second.content().data());
    EXPECT_EQ(first.content().data(), asset_bytes(row.asset).data());
  }
  // The health body is compared byte for byte, so member order and spacing are part of what is
  // checked.
  const auto health = run(*router, Req{"GET", "/health", {{"Host", HOST}}, ""});
  EXPECT_EQ(health.body, R"({"service":"sarovel-cluster-manager","status":"ok","version":"0.1.0"})");
  EXPECT_EQ(header(health, "content-type"), "application/json");

  // The OpenAPI document needs the bearer token, while '/', the assets and /health are served
  // without one.
  EXPECT_EQ(run(*router, Req{"GET", "/api/v1/openapi.json", {{"Host", HOST}}, ""}).status, 401u);
  const auto document = run(*router, bearer("GET", "/api/v1/openapi.json"));
  EXPECT_EQ(document.status, 200u);
  EXPECT_EQ(header(document, "content-type"), "application/json");
  EXPECT_EQ(document.content(), source_asset("openapi.json"));
}

TEST(OpenApiDocument, ParsesInOrderAndDescribesTheRoutedApi) {
  // ordered_json keeps the file's key order so it can be asserted. An empty security list placed
  // first in the login operation means login needs no credentials, as OpenAPI defines it.
  const auto document = nlohmann::ordered_json::parse(asset_bytes("openapi.json"));
  EXPECT_EQ(document.at("openapi"), "3.1.0");
  std::vector<std::string> top;
  for (const auto& item : document.items()) top.push_back(item.key());
  EXPECT_EQ(top, (std::vector<std::string>{"openapi", "info", "servers", "security", "components", "paths"}));
  std::vector<std::string> schemas;
  for (const auto& item : document.at("components").at("schemas").items()) schemas.push_back(item.key());
  EXPECT_EQ(schemas, (std::vector<std::string>{"Settings", "Create", "Update", "Maintenance", "SubmitJob"}));
  const auto& login = document.at("paths").at("/session").at("post");
  EXPECT_EQ(login.begin().key(), "security");
  EXPECT_TRUE(login.at("security").empty());

  std::set<std::pair<std::string, std::string>> documented;
  // Documented paths are relative to /api/v1 and use lower-case methods, so each is upper-cased
  // and prefixed before the comparison. The 'parameters' key of a path item is not an operation
  // and is skipped.
  for (const auto& [path, item] : document.at("paths").items()) {
    for (const auto& [method, operation] : item.items()) {
      if (method == "parameters") continue;
      std::string upper = method;
      for (char& c : upper) c = static_cast<char>(std::toupper(c));
      documented.emplace(upper, "/api/v1" + path);
    }
  }
  std::set<std::pair<std::string, std::string>> routed;
  // Only /api/ routes are compared, which leaves out '/', the assets and /health.
  for (const auto& [method, pattern] : testing::router()->route_list()) {
    if (pattern.starts_with("/api/")) routed.emplace(method, pattern);
  }
  EXPECT_EQ(documented, routed);
}

}  // namespace
}  // namespace sarovel::api
