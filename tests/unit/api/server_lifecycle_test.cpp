// Start, stop and archive through the management listener with the real stand-in server as instance:
// the listed status follows the process ("starting", "running", "failed", "stopped"), and a certificate
// reload reaches the instances' public ports too.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "api/api_error.hpp"
#include "config/storage.hpp"
#include "manager/manager.hpp"
#include "support/community_server.hpp"
#include "server_fixture.hpp"

namespace sarovel::api {
namespace {

using namespace testing;
using sarovel::testing::write_community_server_behaviour;

const std::string OPERATION_FAILED =
    R"({"error":")" + std::string(OPERATION_FAILED_MESSAGE) + R"("})";

// Polls the listed element of `id` until `done` holds for it (at most 10 s); answers the last one seen.
nlohmann::json wait_listed(const ApiServer& server, const config::Uuid& id,
                           const std::function<bool(const nlohmann::json&)>& done) {
  nlohmann::json element;
  sarovel::testing::wait_until(
      [&] {
        element = server.listed(id);
        return done(element);
      },
      std::chrono::milliseconds(10000));
  return element;
}

TEST(ServerLifecycle, ListedStatusFollowsStartStopAndFailure) {
  ApiServer server(isolated_pools());
  const config::Uuid id = server.create_instance();
  const std::string base = "/api/v1/instances/" + id.to_string();
  const fs::path dir = config::instance_dir(server.manager()->data_dir, id);

  // The health answer stays unready for a while: the instance is "starting" with a process meanwhile.
  write_community_server_behaviour(dir, {{"health", {{"fail_times", 20}}}});
  auto start = std::async(std::launch::async, [&] { return server.call("POST", base + "/start"); });
  const nlohmann::json starting =
      wait_listed(server, id, [](const nlohmann::json& e) { return e.at("status") != "stopped"; });
  EXPECT_EQ(starting.at("status"), "starting");
  EXPECT_TRUE(starting.at("pid").is_number_integer()) << starting;
  EXPECT_TRUE(starting.at("started_at").is_string()) << starting;
  EXPECT_TRUE(starting.at("error").is_null());

  const Reply started = start.get();
  EXPECT_EQ(started.status, 200u) << started.body;
  EXPECT_EQ(started.body, R"({"ok":true})");
  const nlohmann::json running = server.listed(id);
  EXPECT_EQ(running.at("status"), "running");
  EXPECT_EQ(running.at("pid"), starting.at("pid"));
  EXPECT_EQ(running.at("started_at"), starting.at("started_at"));
  ASSERT_TRUE(sarovel::testing::process_alive(running.at("pid").get<pid_t>()));

  // A running instance is neither archived nor changed.
  ::testing::internal::CaptureStderr();
  const Reply archive = server.call("POST", base + "/archive");
  const std::string archive_err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(archive.status, 409u);
  EXPECT_EQ(archive.body, OPERATION_FAILED);
  EXPECT_NE(archive_err.find("Manager operation failed: Stop the instance before archiving"), std::string::npos)
      << archive_err;
  EXPECT_EQ(server.listed(id).at("instance").at("revision"), 1);

  const Reply stopped = server.call("POST", base + "/stop");
  EXPECT_EQ(stopped.status, 200u) << stopped.body;
  const nlohmann::json after_stop = server.listed(id);
  EXPECT_EQ(after_stop.at("status"), "stopped");
  EXPECT_TRUE(after_stop.at("pid").is_null());
  EXPECT_TRUE(after_stop.at("started_at").is_null());
  EXPECT_TRUE(sarovel::testing::wait_until([&] { return !sarovel::testing::process_alive(running.at("pid").get<pid_t>()); }));

  // A server that answers health for another identity never becomes ready: the start fails.
  write_community_server_behaviour(dir, {{"health", {{"id", config::Uuid::random_v4().to_string()}}}});
  ::testing::internal::CaptureStderr();
  const Reply failed = server.call("POST", base + "/start");
  const std::string start_err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.status, 409u);
  EXPECT_EQ(failed.body, OPERATION_FAILED);
  EXPECT_TRUE(start_err.starts_with("Manager operation failed: ")) << start_err;
  const nlohmann::json failure = server.listed(id);
  EXPECT_EQ(failure.at("status"), "failed");
  EXPECT_EQ(failure.at("error"), manager::STARTUP_FAILED_TEXT);
  EXPECT_TRUE(failure.at("pid").is_null());

  // A failed instance can be archived; the error text stays visible while archived.
  EXPECT_EQ(server.call("POST", base + "/archive").status, 200u);
  const nlohmann::json archived = server.listed(id);
  EXPECT_EQ(archived.at("status"), "archived");
  EXPECT_EQ(archived.at("error"), manager::STARTUP_FAILED_TEXT);
  EXPECT_EQ(server.call("POST", base + "/start").status, 409u);
  EXPECT_EQ(server.call("POST", base + "/restore").status, 200u);

  // Restart from failed brings it back with a clean health answer, and clears the error text.
  write_community_server_behaviour(dir, nlohmann::json::object());
  const Reply restarted = server.call("POST", base + "/restart");
  EXPECT_EQ(restarted.status, 200u) << restarted.body;
  const nlohmann::json back = server.listed(id);
  EXPECT_EQ(back.at("status"), "running");
  EXPECT_TRUE(back.at("error").is_null()) << back;
  EXPECT_EQ(server.call("POST", base + "/stop").status, 200u);
}

TEST(ServerLifecycle, RoutesRefuseMalformedIdsBeforeAnyOperation) {
  ApiServer server(isolated_pools());
  for (const std::string action : {"start", "stop", "restart"}) {
    const Reply bad = server.call("POST", "/api/v1/instances/not-a-uuid/" + action);
    EXPECT_EQ(bad.status, 400u) << action;
    EXPECT_EQ(bad.body, "Invalid URL: Cannot parse `id` as a UUID");
    ::testing::internal::CaptureStderr();
    const Reply unknown = server.call("POST", "/api/v1/instances/" + config::Uuid::random_v4().to_string() + "/" + action);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(unknown.status, 409u) << action;
    EXPECT_EQ(unknown.body, OPERATION_FAILED);
    EXPECT_NE(err.find("Manager operation failed: Instance not found"), std::string::npos) << action << err;
  }
}

// A reload reaches every listener that terminates TLS: the management port and an instance's public
// port present the new certificate to new connections, while an open forwarded connection keeps going.
TEST(ServerLifecycle, CertificateReloadReachesThePublicPort) {
  TlsSetup tls;
  ApiServer server(tls.options(isolated_pools()));
  const config::Uuid id = server.create_instance();
  ASSERT_EQ(server.call("POST", "/api/v1/instances/" + id.to_string() + "/start").status, 200u);
  const auto public_port = server.listed(id).at("instance").at("ports").at("https").get<std::uint16_t>();
  ClientOptions trusting;
  trusting.tls = true;
  trusting.ca_pem = tls.ca.cert_pem();
  const HeaderList health = {{"Host", "localhost"}};

  // The server answers one request per connection; this one is opened now and used after the reload.
  Client before(public_port, trusting);
  EXPECT_EQ(before.peer_certificate_pem(), tls.pair.cert_pem);

  const auto renewed = tls.issue();
  sarovel::testing::write_text_file(tls.files.cert, renewed.chain_pem);
  sarovel::testing::write_text_file(tls.files.key, renewed.key_pem);
  ASSERT_EQ(server.call("POST", "/api/v1/tls/reload").status, 200u);

  Client after(public_port, trusting);
  EXPECT_EQ(after.peer_certificate_pem(), renewed.cert_pem);
  EXPECT_EQ(after.alpn_selected(), "http/1.1");
  EXPECT_EQ(after.request("GET", "/health", health).status, 200u);
  const Reply kept = before.request("GET", "/health", health);
  EXPECT_EQ(kept.status, 200u);
  EXPECT_EQ(kept.json().at("id"), id.to_string());
  EXPECT_EQ(before.peer_certificate_pem(), tls.pair.cert_pem);
}

}  // namespace
}  // namespace sarovel::api
