// The management listener end to end over real connections: the raw path that the guard and the router
// share, the host status answer byte for byte, and the in-flight limit.

#include <gtest/gtest.h>

#include <thread>
#include <string>
#include <vector>

#include "server_fixture.hpp"

namespace sarovel::api {
namespace {

using namespace testing;

const std::vector<std::pair<std::string, std::string>> SECURITY_HEADERS = {
    {"cache-control", "no-store"},
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"referrer-policy", "no-referrer"},
    {"permissions-policy", "camera=(), microphone=(), geolocation=()"},
    {"content-security-policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
     "base-uri 'none'; frame-ancestors 'none'; form-action 'self'"},
};

void expect_security_headers(const Reply& reply, bool tls) {
  for (const auto& [name, value] : SECURITY_HEADERS) {
    EXPECT_EQ(reply.count(name), 1u) << name;
    EXPECT_EQ(reply.header(name), value) << name;
  }
  if (tls) {
    EXPECT_EQ(reply.header("strict-transport-security"), "max-age=31536000");
  } else {
    EXPECT_EQ(reply.count("strict-transport-security"), 0u);
  }
}

// Spellings of protected paths that a decoding or normalising layer would map onto a handler. The
// listener matches the raw path only, so each one is either protected (401 without credentials) or an
// unknown public path (404), and with a bearer token reaches the handler only when its raw path is
// exactly the route's.
TEST(ServerPaths, BypassSpellingsNeverReachAHandlerUnauthenticated) {
  ApiServer server;
  const std::string id = server.create_instance().to_string();
  const auto audit_before = server.dir().read_state().audit.size();

  struct Row {
    std::string method;
    std::string target;
    unsigned anonymous;      // without credentials
    unsigned authenticated;  // with the bearer token
  };
  const std::string archive = "/instances/" + id + "/archive";
  const std::vector<Row> rows = {
      {"GET", "/%61pi/v1/status", 404, 404},
      {"GET", "/%2561pi/v1/status", 404, 404},
      {"GET", "/api%2Fv1/status", 404, 404},
      {"GET", "/%2Fapi/v1/status", 404, 404},
      {"GET", "//api/v1/status", 404, 404},
      {"GET", "///api/v1/audit", 404, 404},
      {"GET", "/API/v1/status", 404, 404},
      {"GET", "/api", 404, 404},
      {"GET", "/./api/v1/status", 404, 404},
      {"GET", "/x/../api/v1/status", 404, 404},
      {"GET", "/%2e/api/v1/status", 404, 404},
      {"GET", "/api/v1/../v1/status", 401, 404},
      {"GET", "/api/v1/./status", 401, 404},
      {"GET", "/api/v1//status", 401, 404},
      {"GET", "/api/v1/status/", 401, 404},
      {"GET", "/api/v1/%73tatus", 401, 404},
      {"GET", "/api/v1/status;x", 401, 404},
      {"GET", "http://localhost:8443/api/v1/status", 401, 200},
      // An absolute-form target names the host it is for; another host is refused before anything else.
      {"GET", "http://attacker.test/api/v1/status?x=1", 421, 421},
      {"GET", "http://localhost:8443//api/v1/status", 404, 404},
      {"GET", "http://localhost:8443/%61pi/v1/status", 404, 404},
      {"GET", "localhost:8443", 404, 404},
      {"GET", "*", 404, 404},
      {"POST", "/%61pi/v1" + archive, 404, 404},
      {"POST", "//api/v1" + archive, 404, 404},
      {"POST", "/x/../api/v1" + archive, 404, 404},
      {"POST", "/api/v1/instances/" + id + "/./archive", 401, 404},
      {"POST", "/api/v1/instances/../instances/" + id + "/archive", 401, 404},
      {"POST", "/api/v1/instances/" + id + "/archive/", 401, 404},
      {"POST", "http://localhost:8443/api/v1" + archive, 401, 0},
      // An empty segment never stands for a path parameter.
      {"GET", "/api/v1/instances/", 401, 404},
      {"PUT", "/api/v1/instances/", 401, 404},
      {"POST", "/api/v1/instances//archive", 401, 404},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    Client anonymous = server.client();
    const Reply refused = anonymous.request(row.method, row.target, {{"Host", server.host()}});
    EXPECT_EQ(refused.status, row.anonymous);
    EXPECT_EQ(refused.body, row.anonymous == 401   ? R"({"error":"Authentication required"})"
                            : row.anonymous == 421 ? R"({"error":"Unexpected management host"})"
                                                   : R"({"error":"Not found"})");
    expect_security_headers(refused, false);
    if (row.authenticated == 0) continue;  // a write that would succeed: checked below
    Client authenticated = server.client();
    const Reply reply = authenticated.request(row.method, row.target, server.bearer());
    EXPECT_EQ(reply.status, row.authenticated) << reply.body;
    if (row.authenticated == 200) {
      EXPECT_EQ(reply.json().at("version"), "0.1.0");
    }
  }
  // None of the archive spellings changed anything.
  EXPECT_EQ(server.listed(config::Uuid::parse(id)).at("status"), "stopped");
  EXPECT_EQ(server.dir().read_state().audit.size(), audit_before);
  // The absolute form is the same path for guard and router alike: with the token it archives.
  Client client = server.client();
  const Reply archived = client.request("POST", "http://localhost:8443/api/v1" + archive, server.bearer());
  EXPECT_EQ(archived.status, 200u);
  EXPECT_EQ(archived.body, R"({"ok":true})");
  EXPECT_EQ(server.listed(config::Uuid::parse(id)).at("status"), "archived");
}

// A percent-encoded session cookie name or a login path spelled differently is no login: the guard only
// lets POST /api/v1/session through without credentials, and only with the console Origin.
TEST(ServerPaths, OnlyTheExactLoginPathIsOpenWithoutCredentials) {
  ApiServer server;
  const std::string body = R"({"token":")" + server.dir().token() + R"("})";
  for (const std::string target : {"/api/v1/session/", "/api/v1//session", "/api/v1/%73ession",
                                   "http://localhost:8443/api/v1/session/"}) {
    Client client = server.client();
    const Reply reply = client.request(
        "POST", target,
        {{"Host", server.host()}, {"Origin", server.origin()}, {"Content-Type", "application/json"}}, body);
    EXPECT_EQ(reply.status, 401u) << target;
    EXPECT_EQ(reply.count("set-cookie"), 0u) << target;
  }
  Client client = server.client();
  const Reply login = client.request(
      "POST", "http://localhost:8443/api/v1/session",
      {{"Host", server.host()}, {"Origin", server.origin()}, {"Content-Type", "application/json"}}, body);
  EXPECT_EQ(login.status, 200u) << login.body;
  EXPECT_EQ(login.count("set-cookie"), 1u);
}

TEST(ServerStatus, HostStatusIsByteExactForTheInitDefaults) {
  ApiServer server;  // the pools, media block and instance limit that init writes
  Client client = server.client();
  const Reply reply = client.request("GET", "/api/v1/status", server.bearer());
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body,
            R"({"development":true,"domain":"localhost","max_instances":32,"platform":"linux",)"
            R"("ports":{"backend":{"end":20999,"start":20000},"https":{"end":10999,"start":10000},)"
            R"("media":{"end":49999,"start":40000},"media_block":100,"turn":{"end":30999,"start":30000}},)"
            R"("tls":false,"version":"0.1.0"})");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
  expect_security_headers(reply, false);

  // HEAD answers the same head without a body, on the same connection.
  const Reply head = client.request("HEAD", "/api/v1/status", server.bearer());
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), std::to_string(reply.body.size()));
  EXPECT_TRUE(head.body.empty());
  expect_security_headers(head, false);
  const Reply again = client.request("GET", "/api/v1/status", server.bearer());
  EXPECT_EQ(again.body, reply.body);
}

TEST(ServerStatus, TlsHostStatusNamesTheTlsDomainAndSendsHsts) {
  TlsSetup tls;
  ApiServer server(tls.options());
  const Reply reply = server.call("GET", "/api/v1/status");
  EXPECT_EQ(reply.status, 200u);
  const auto status = reply.json();
  EXPECT_EQ(status.at("tls"), true);
  EXPECT_EQ(status.at("development"), false);
  EXPECT_EQ(status.at("domain"), "sarovel.test");
  expect_security_headers(reply, true);
  // Refusals of the guard carry the same headers.
  Client client = server.client();
  const Reply refused = client.request("GET", "/api/v1/status", {{"Host", "localhost:8443"}});
  EXPECT_EQ(refused.status, 421u);
  expect_security_headers(refused, true);
}

// 32 requests wait inside handlers (archive waits for the operation lock, which the test holds); the
// 33rd request, on its own connection, is refused at once, whatever its path; once the lock is free the
// 32 finish and permits are free again.
TEST(ServerInFlight, TheThirtyThirdConcurrentRequestIsRefusedAtOnce) {
  manager::Timings timings = fast_timings();
  timings.operation_lock_timeout = 120s;
  ApiServer server(isolated_pools(), timings);
  const std::string id = server.create_instance().to_string();

  auto lock = server.manager()->operation_lock.try_lock();
  ASSERT_TRUE(lock);

  std::vector<Client> clients;
  for (int i = 0; i < 32; ++i) {
    // Distinct sources keep the per-client rate window out of the way.
    ClientOptions options;
    options.source = "127.0.1." + std::to_string(i + 1);
    clients.push_back(server.client(options));
    clients.back().send("POST /api/v1/instances/" + id + "/archive HTTP/1.1\r\nHost: " + server.host() +
                        "\r\nAuthorization: Bearer " + server.dir().token() + "\r\n\r\n");
  }
  // Wait until all 32 hold permits, which they take before they queue for the lock. (Probing with
  // requests instead would race: a probe holds a permit while it is answered, and a late archive
  // request arriving just then would be the one refused.)
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // only a hang catch
  while (server.manager()->operation_lock.waiting() < 32 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server.manager()->operation_lock.waiting(), 32u);
  Client probe = server.client({.source = "127.0.3.1"});
  const Reply busy = probe.request("GET", "/health", {{"Host", server.host()}});
  EXPECT_EQ(busy.status, 429u);
  EXPECT_EQ(busy.body, R"({"error":"Manager is busy; retry shortly"})");
  expect_security_headers(busy, false);
  {
    // Refused at once: not after the lock wait of the handlers.
    const auto start = std::chrono::steady_clock::now();
    Client other = server.client({.source = "127.0.2.1"});
    const Reply refused = other.request("GET", "/api/v1/status", server.bearer());
    EXPECT_EQ(refused.status, 429u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "waited for the lock like the handlers";
  }

  lock->unlock();
  for (auto& client : clients) {
    const Reply reply = client.read_reply();
    EXPECT_EQ(reply.status, 200u) << reply.body;
  }
  Client after = server.client({.source = "127.0.2.2"});
  EXPECT_EQ(after.request("GET", "/health", {{"Host", server.host()}}).status, 200u);
  // Every archive ran: 32 audit entries, revision up by 32.
  EXPECT_EQ(server.listed(config::Uuid::parse(id)).at("instance").at("revision"), 33);
}

// Sign-in bodies that trickle in hold their connections, never the in-flight permits: the body is read
// after the guard's checks and before the permit, within the body time limit.
TEST(ServerInFlight, TricklingBodiesHoldNoPermit) {
  http::ServerOptions listener;
  listener.body_timeout = 3s;
  ApiServer server(isolated_pools(), fast_timings(), {}, listener);
  const std::string body = R"({"token":")" + std::string(64, '0') + R"("})";
  std::vector<Client> trickling;
  for (int i = 0; i < 40; ++i) {
    // One address each: the guard's rate map then shows when all of them have passed its checks.
    trickling.push_back(server.client({.source = "127.0.4." + std::to_string(i + 1)}));
    trickling.back().send("POST /api/v1/session HTTP/1.1\r\nHost: " + server.host() + "\r\nOrigin: " +
                          server.origin() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 1));
  }
  const auto passed_checks = [&] {
    auto auth = server.router().state().auth->lock();
    return auth ? (*auth)->request_counts.size() : 0u;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // only a hang catch
  while (passed_checks() < 40 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(passed_checks(), 40u);

  Client admin = server.client({.source = "127.0.5.1"});
  for (int i = 0; i < 5; ++i) {
    const Reply reply = admin.request("GET", "/api/v1/status", server.bearer());
    EXPECT_EQ(reply.status, 200u) << reply.body;
  }
  // The trickling ones are cut by the body time limit; a body that arrives in time is answered as usual.
  for (auto& client : trickling) EXPECT_TRUE(client.closed_by_server(10s));
  Client prompt = server.client({.source = "127.0.5.2"});
  prompt.send("POST /api/v1/session HTTP/1.1\r\nHost: " + server.host() + "\r\nOrigin: " + server.origin() +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body.substr(0, 1));
  prompt.send(body.substr(1));
  const Reply refused = prompt.read_reply();
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, R"({"error":"Access token not accepted"})");
  EXPECT_EQ(admin.request("GET", "/api/v1/status", server.bearer()).status, 200u);
}

// A request whose route reads no body is answered without waiting for it, with the status it has without
// one. A body that came whole with the head is skipped and the connection serves on; one still on its way
// is left unread and the connection closes after the answer. (An answer that waited for the trickled body
// would be the 400 of an unread body, at the body time limit.) The sign-in route, which takes a body, still
// waits for it: ServerInFlight.TricklingBodiesHoldNoPermit.
TEST(ServerBodies, RoutesThatTakeNoBodyAnswerWithoutWaitingForIt) {
  http::ServerOptions listener;
  listener.body_timeout = 60s;
  ApiServer server({}, fast_timings(), {}, listener);
  const std::string token = "Authorization: Bearer " + server.dir().token() + "\r\n";
  struct Row {
    std::string name;
    std::string head;  // request line and fields after Host
    std::string body;  // sent right after the head
    unsigned status;
    bool kept;  // the connection takes another request after the answer
  };
  const std::vector<Row> rows = {
      {"POST /health, body trickling", "POST /health HTTP/1.1\r\nContent-Length: 16000\r\n", "{", 405, false},
      {"POST /health, chunked body trickling", "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n",
       "10\r\n{", 405, false},
      {"GET status, body trickling", "GET /api/v1/status HTTP/1.1\r\n" + token + "Content-Length: 100\r\n",
       "x", 200, false},
      {"no route, body trickling", "PUT /nothing HTTP/1.1\r\nContent-Length: 100\r\n", "x", 404, false},
      {"refused by the guard, body trickling", "POST /api/v1/logout HTTP/1.1\r\nContent-Length: 100\r\n", "x",
       401, false},
      {"POST /health, body whole", "POST /health HTTP/1.1\r\nContent-Length: 5\r\n", "hello", 405, true},
      {"POST /health, chunked body whole", "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n", 405, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client client = server.client({.source = "127.0.6." + std::to_string(++n)});
    client.send(row.head + "Host: " + server.host() + "\r\n\r\n" + row.body);
    const Reply reply = client.read_reply();
    EXPECT_EQ(reply.status, row.status) << reply.body;
    if (row.kept) {
      EXPECT_EQ(reply.count("connection"), 0u);
      EXPECT_EQ(client.request("GET", "/health", {{"Host", server.host()}}).status, 200u);
    } else {
      EXPECT_EQ(reply.header("connection"), "close");
      EXPECT_TRUE(client.closed_by_server(5s));
    }
  }
}

// The host of an absolute-form target is the host the request is for; the Host field is then ignored.
TEST(ServerGuardHost, AnAbsoluteFormTargetNamesTheHost) {
  ApiServer server;
  const std::string token = "Bearer " + server.dir().token();
  Client client = server.client();
  const Reply elsewhere = client.request("GET", "http://elsewhere/api/v1/status",
                                         {{"Host", server.host()}, {"Authorization", token}});
  EXPECT_EQ(elsewhere.status, 421u);
  EXPECT_EQ(elsewhere.body, R"({"error":"Unexpected management host"})");
  expect_security_headers(elsewhere, false);
  const Reply ours = client.request("GET", "http://" + server.host() + "/api/v1/status",
                                    {{"Host", "elsewhere"}, {"Authorization", token}});
  EXPECT_EQ(ours.status, 200u) << ours.body;
  EXPECT_EQ(client.request("GET", "https://" + server.host() + "/health", {{"Host", server.host()}}).status, 200u);
  EXPECT_EQ(client.request("GET", "http://user@" + server.host() + "/health", {{"Host", server.host()}}).status,
            421u);
}

}  // namespace
}  // namespace sarovel::api
