// The check that keeps a certificate no client would accept out of service: the names it must cover
// and the end of its validity.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "http/tls.hpp"
#include "support/certs.hpp"

namespace sarovel::http {
namespace {

using sarovel::testing::LeafOptions;
using sarovel::testing::TestCa;

LeafOptions leaf(std::vector<std::string> dns, std::vector<std::string> ips = {}) {
  LeafOptions options;
  options.dns_names = std::move(dns);
  options.ip_addresses = std::move(ips);
  return options;
}

// The refusal text, or "" when the certificate is taken.
std::string refusal(const std::string& cert_pem, const std::string& domain,
                    const std::optional<std::string>& admin_domain = std::nullopt) {
  try {
    check_certificate_serves(cert_pem, domain, admin_domain);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(CertificateServes, NamesMustAllBeCovered) {
  const TestCa ca;
  const auto manager = ca.issue(leaf({"manager.example.test", "admin.example.test"})).chain_pem;
  const auto wildcard = ca.issue(leaf({"*.example.test"})).chain_pem;
  const auto partial = ca.issue(leaf({"m*.example.test"})).chain_pem;
  const auto loopback = ca.issue(leaf({"localhost"}, {"127.0.0.1", "::1"})).chain_pem;
  auto missing = [](const std::string& name) {
    return "The TLS certificate does not cover the host name `" + name + "`";
  };
  struct Case {
    std::string name;
    const std::string& cert;
    std::string domain;
    std::optional<std::string> admin_domain;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"domain", manager, "manager.example.test", std::nullopt, ""},
      {"domain and admin domain", manager, "manager.example.test", "admin.example.test", ""},
      {"names are not case sensitive", manager, "Manager.Example.Test", std::nullopt, ""},
      {"another domain", manager, "other.example.test", std::nullopt, missing("other.example.test")},
      {"admin domain not covered", manager, "manager.example.test", "console.example.test",
       missing("console.example.test")},
      {"wildcard covers one label", wildcard, "manager.example.test", "admin.example.test", ""},
      {"wildcard never covers two labels", wildcard, "a.manager.example.test", std::nullopt,
       missing("a.manager.example.test")},
      {"wildcard never covers the bare domain", wildcard, "example.test", std::nullopt, missing("example.test")},
      {"partial wildcards are refused as browsers do", partial, "manager.example.test", std::nullopt,
       missing("manager.example.test")},
      {"IP address entry", loopback, "127.0.0.1", std::nullopt, ""},
      {"IPv6 address entry", loopback, "localhost", "::1", ""},
      {"an address needs an IP entry", manager, "127.0.0.2", std::nullopt, missing("127.0.0.2")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.cert, c.domain, c.admin_domain), c.expected) << c.name;
  }
}

TEST(CertificateServes, EndedValidityIsRefusedWithItsDate) {
  const TestCa ca;
  LeafOptions ended = leaf({"localhost"});
  ended.not_before = -std::chrono::hours(72);
  ended.not_after = -std::chrono::hours(1);
  const std::string message = refusal(ca.issue(ended).chain_pem, "localhost");
  EXPECT_TRUE(message.starts_with("The TLS certificate expired at 20")) << message;
  EXPECT_TRUE(message.ends_with("Z")) << message;

  // Only the end matters: a certificate that becomes valid soon is a renewal staged early.
  LeafOptions early = leaf({"localhost"});
  early.not_before = std::chrono::hours(1);
  EXPECT_EQ(refusal(ca.issue(early).chain_pem, "localhost"), "");
}

TEST(CertificateServes, OnlyTheFirstCertificateOfTheChainIsTheServers) {
  const TestCa ca;
  // The issuer behind the leaf never covers anything on the leaf's behalf.
  const auto pair = ca.issue(leaf({"elsewhere.example.test"}));
  EXPECT_EQ(refusal(pair.chain_pem + ca.cert_pem(), "elsewhere.example.test"), "");
  EXPECT_EQ(refusal(ca.cert_pem() + pair.cert_pem, "elsewhere.example.test"),
            "The TLS certificate does not cover the host name `elsewhere.example.test`");
  EXPECT_EQ(refusal("no certificate here\n", "localhost"), "failed to parse certificate");
}

}  // namespace
}  // namespace sarovel::http
