// Certificate reload on a live management listener: new connections see the new certificate, open ones
// keep theirs, ALPN still selects http/1.1, a refused pair changes nothing, development mode refuses.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/api_error.hpp"
#include "server_fixture.hpp"

namespace sarovel::api {
namespace {

using namespace testing;
using sarovel::testing::write_text_file;

const std::string OPERATION_FAILED =
    R"({"error":")" + std::string(OPERATION_FAILED_MESSAGE) + R"("})";

ClientOptions trusting(const TlsSetup& tls, std::string source = "127.0.0.1") {
  ClientOptions options;
  options.ca_pem = tls.ca.cert_pem();
  options.source = std::move(source);
  return options;
}

TEST(ServerTlsReload, NewConnectionsSeeTheNewCertificateAndOpenOnesKeepWorking) {
  TlsSetup tls;
  ApiServer server(tls.options());
  const HeaderList health = {{"Host", server.host()}};

  Client before = server.client(trusting(tls));
  EXPECT_EQ(before.peer_certificate_pem(), tls.pair.cert_pem);
  EXPECT_EQ(before.alpn_selected(), "http/1.1");
  ASSERT_EQ(before.request("GET", "/health", health).status, 200u);

  // A renewed certificate for the same host from the same CA, with a key of its own.
  const auto renewed = tls.issue();
  write_text_file(tls.files.cert, renewed.chain_pem);
  write_text_file(tls.files.key, renewed.key_pem);
  // Until the reload the old pair is served.
  EXPECT_EQ(server.client(trusting(tls)).peer_certificate_pem(), tls.pair.cert_pem);

  // The reload itself travels over the connection opened before it.
  Reply reply = before.request("POST", "/api/v1/tls/reload", server.bearer());
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(reply.header("strict-transport-security"), "max-age=31536000");

  Client after = server.client(trusting(tls));
  EXPECT_EQ(after.peer_certificate_pem(), renewed.cert_pem);
  EXPECT_EQ(after.alpn_selected(), "http/1.1");
  EXPECT_EQ(after.request("GET", "/health", health).status, 200u);
  // A client that offers only another protocol is refused by ALPN, as before the reload.
  ClientOptions h2_only = trusting(tls);
  h2_only.alpn = {"h2"};
  EXPECT_ANY_THROW(server.client(h2_only));

  // The old connection still works with the certificate it was accepted with.
  EXPECT_EQ(before.request("GET", "/health", health).status, 200u);
  EXPECT_EQ(before.peer_certificate_pem(), tls.pair.cert_pem);

  const nlohmann::json newest = server.call("GET", "/api/v1/audit").json().at("events").at(0);
  EXPECT_EQ(newest, (nlohmann::json{{"action", "certificate-reload"},
                                    {"at", newest.at("at")},
                                    {"instance", nullptr},
                                    {"outcome", "ok"}}));
}

TEST(ServerTlsReload, ARefusedPairKeepsTheServedCertificate) {
  TlsSetup tls;
  ApiServer server(tls.options());
  const auto audit_before = server.dir().read_state().audit.size();
  const auto renewed = tls.issue();
  const auto foreign = tls.issue();
  sarovel::testing::LeafOptions elsewhere;
  elsewhere.dns_names = {"elsewhere.example.test"};
  const auto other_name = tls.ca.issue(elsewhere);
  sarovel::testing::LeafOptions ended;
  ended.dns_names = {"localhost", "sarovel.test"};
  ended.not_before = -std::chrono::hours(48);
  ended.not_after = -std::chrono::hours(24);
  const auto expired = tls.ca.issue(ended);

  struct Row {
    std::string name;
    std::string cert;
    std::string key;
    std::string reason;  // on standard error after "Manager operation failed: "
  };
  const std::vector<Row> rows = {
      {"two keys", renewed.chain_pem, renewed.key_pem + foreign.key_pem,
       "The private key file containsed multiple keys (it must only contain one)"},
      {"no key", renewed.chain_pem, "", "The private key file contained no keys"},
      {"key of another certificate", renewed.chain_pem, foreign.key_pem, "key values mismatch"},
      {"no certificate", "not a certificate\n", renewed.key_pem, "failed to parse certificate"},
      // Pairs that load but that every client would refuse.
      {"certificate for another name", other_name.chain_pem, other_name.key_pem,
       "The TLS certificate does not cover the host name `sarovel.test`"},
      {"expired certificate", expired.chain_pem, expired.key_pem, "The TLS certificate expired at "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_text_file(tls.files.cert, row.cert);
    write_text_file(tls.files.key, row.key);
    ::testing::internal::CaptureStderr();
    const Reply reply = server.call("POST", "/api/v1/tls/reload");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.status, 409u);
    EXPECT_EQ(reply.body, OPERATION_FAILED);
    EXPECT_TRUE(err.starts_with("Manager operation failed: ")) << err;
    EXPECT_NE(err.find(row.reason), std::string::npos) << err;
    EXPECT_EQ(server.client(trusting(tls)).peer_certificate_pem(), tls.pair.cert_pem);
  }
  // A missing file is named without changing anything either.
  std::filesystem::remove(tls.files.key);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(server.call("POST", "/api/v1/tls/reload").status, 409u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Manager operation failed: failed to open file `" + tls.files.key.string() + "`"),
            std::string::npos)
      << err;
  EXPECT_EQ(server.client(trusting(tls)).peer_certificate_pem(), tls.pair.cert_pem);
  EXPECT_EQ(server.dir().read_state().audit.size(), audit_before);
}

TEST(ServerTlsReload, DevelopmentModeRefusesWithoutAnAuditEntry) {
  ApiServer server;
  ::testing::internal::CaptureStderr();
  const Reply reply = server.call("POST", "/api/v1/tls/reload");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 409u);
  EXPECT_EQ(reply.body, OPERATION_FAILED);
  EXPECT_EQ(err, "Manager operation failed: TLS is disabled in development\n");
  EXPECT_EQ(server.call("GET", "/api/v1/audit").body, R"({"events":[]})");
}

// The reload waits for the operation lock like every instance operation and gives up after the lock
// time-out without touching the certificate.
TEST(ServerTlsReload, WaitsForTheOperationLock) {
  TlsSetup tls;
  manager::Timings timings = fast_timings();
  timings.operation_lock_timeout = 300ms;
  ApiServer server(tls.options(), timings);
  const auto renewed = tls.issue();
  write_text_file(tls.files.cert, renewed.chain_pem);
  write_text_file(tls.files.key, renewed.key_pem);
  {
    auto lock = server.manager()->operation_lock.try_lock();
    ASSERT_TRUE(lock);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(server.call("POST", "/api/v1/tls/reload").status, 409u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Manager operation failed: Another instance operation is still running\n");
    EXPECT_EQ(server.client(trusting(tls)).peer_certificate_pem(), tls.pair.cert_pem);
  }
  EXPECT_EQ(server.call("POST", "/api/v1/tls/reload").status, 200u);
  EXPECT_EQ(server.client(trusting(tls)).peer_certificate_pem(), renewed.cert_pem);
}

}  // namespace
}  // namespace sarovel::api
