/*
 * Tests the manager.json configuration: its exact serialized bytes and round trip, the reader's
 * accepted forms and error messages, the size limit and schema check on load, the order in which
 * validate_config reports the first of several faults, development-mode rules, hostname syntax,
 * public key checks and the management URL. The table-driven tests each start from valid_config
 * (or a development variant built from it), apply one change lambda and compare the text returned
 * by message_of, where an expected empty message stands for the call passing. Every case gets a
 * fresh copy, so no change leaks into the next case.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "config/storage.hpp"
#include "support/data_dir.hpp"

namespace sarovel::config {
namespace {

using testing::message_of;

// Baseline that passes validation, as the "valid" case of ChecksInOrder expects. The admin port
// 8443 lies below every pool, the four pools are disjoint, the media pool of 10000 ports holds
// blocks of 100, and admin_domain and public_ip stay unset so that they serialize as null.
Config valid_config() {
  Config c;
  c.domain = "sarovel.example";
  c.admin_bind = *IpAddress::parse("0.0.0.0");
  c.public_bind = *Ipv4Address::parse("0.0.0.0");
  c.admin_port = 8443;
  c.https_ports = {10000, 10999};
  c.backend_ports = {20000, 20999};
  c.relay_ports = {30000, 30999};
  c.media_ports = {40000, 49999};
  c.media_block = 100;
  c.max_instances = 32;
  c.tls = TlsFiles{"/etc/sarovel/cert.pem", "/etc/sarovel/key.pem"};
  c.development = false;
  c.server_sha256 = std::string(64, 'a');
  c.token_hash = std::string(64, 'b');
  c.public_jwk = testing::test_public_jwk();
  return c;
}

// Exact output of serialize_config(valid_config()): two-space indentation, the 18 top-level
// members in a fixed order with schema first, unset optionals written as null, and the public_jwk
// members sorted by name.
constexpr const char* GOLDEN = R"({
  "schema": 1,
  "domain": "sarovel.example",
  "admin_domain": null,
  "admin_bind": "0.0.0.0",
  "public_bind": "0.0.0.0",
  "admin_port": 8443,
  "https_ports": {
    "start": 10000,
    "end": 10999
  },
  "backend_ports": {
    "start": 20000,
    "end": 20999
  },
  "relay_ports": {
    "start": 30000,
    "end": 30999
  },
  "media_ports": {
    "start": 40000,
    "end": 49999
  },
  "media_block": 100,
  "max_instances": 32,
  "tls": {
    "cert": "/etc/sarovel/cert.pem",
    "key": "/etc/sarovel/key.pem"
  },
  "development": false,
  "public_ip": null,
  "server_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "token_hash": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "public_jwk": {
    "crv": "P-256",
    "kid": "test",
    "kty": "EC",
    "x": "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
    "y": "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"
  }
})";

// Checks both directions: serializing gives GOLDEN byte for byte, and reading GOLDEN gives back an
// equal Config.
TEST(ConfigFile, GoldenBytesAndRoundTrip) {
  const Config c = valid_config();
  EXPECT_EQ(serialize_config(c), GOLDEN);
  EXPECT_EQ(deserialize_config(GOLDEN), c);

  // Sets the optional members that valid_config leaves unset. The IPv6 admin bind is written as
  // the text "::1", and the Config read back must still compare equal.
  Config full = c;
  full.admin_domain = "admin.sarovel.example";
  full.admin_bind = *IpAddress::parse("::1");
  full.public_ip = *Ipv4Address::parse("203.0.113.9");
  const std::string text = serialize_config(full);
  EXPECT_NE(text.find("\"admin_bind\": \"::1\""), std::string::npos);
  EXPECT_EQ(deserialize_config(text), full);
}

// A manager.json with every optional member set: its exact bytes, read back, and loaded from the data
// directory.
Config production_config() {
  Config c;
  c.domain = "play.sarovel.example";
  c.admin_domain = "admin.sarovel.example";
  c.admin_bind = *IpAddress::parse("::1");
  c.public_bind = *Ipv4Address::parse("192.0.2.10");
  c.admin_port = 9443;
  c.https_ports = {10000, 10999};
  c.backend_ports = {20000, 20999};
  c.relay_ports = {30000, 30999};
  c.media_ports = {40000, 49999};
  c.media_block = 100;
  c.max_instances = 128;
  // The quotes in the certificate path must come out escaped as \" in the golden text below.
  c.tls = TlsFiles{"/etc/sarovel/chain \"2025\".pem", "/etc/sarovel/key.pem"};
  c.development = false;
  c.public_ip = *Ipv4Address::parse("203.0.113.9");
  c.server_sha256 = std::string(64, 'a');
  c.token_hash = std::string(64, 'b');
  // Members given out of byte order, with a nested object: both come out sorted.
  c.public_jwk = nlohmann::json::parse(
      R"({"y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
      R"("kty":"EC","crv":"P-256","ext":{"b":[],"a":true}})");
  return c;
}

// Validates first, so that the golden bytes describe a configuration the loader also accepts, not
// just one the serializer can write.
TEST(ConfigFile, FullGoldenBytes) {
  const Config c = production_config();
  ASSERT_NO_THROW(validate_config(c));
  const std::string golden = R"({
  "schema": 1,
  "domain": "play.sarovel.example",
  "admin_domain": "admin.sarovel.example",
  "admin_bind": "::1",
  "public_bind": "192.0.2.10",
  "admin_port": 9443,
  "https_ports": {
    "start": 10000,
    "end": 10999
  },
  "backend_ports": {
    "start": 20000,
    "end": 20999
  },
  "relay_ports": {
    "start": 30000,
    "end": 30999
  },
  "media_ports": {
    "start": 40000,
    "end": 49999
  },
  "media_block": 100,
  "max_instances": 128,
  "tls": {
    "cert": "/etc/sarovel/chain \"2025\".pem",
    "key": "/etc/sarovel/key.pem"
  },
  "development": false,
  "public_ip": "203.0.113.9",
  "server_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "token_hash": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "public_jwk": {
    "crv": "P-256",
    "ext": {
      "a": true,
      "b": []
    },
    "kty": "EC",
    "x": "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
    "y": "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"
  }
})";
  EXPECT_EQ(serialize_config(c), golden);
  EXPECT_EQ(deserialize_config(golden), c);

  // load_config takes the directory and reads manager.json inside it. The file is written with
  // write_atomic, as the other load tests here do.
  testing::TempDir t;
  write_atomic(t / "manager.json", golden);
  EXPECT_EQ(load_config(t.path()), c);
}

TEST(ConfigFile, ReaderForms) {
  // ordered_json keeps GOLDEN's member order. The array form built below depends on this, because
  // its values are positional.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(GOLDEN);
  // The three optional members may be left out.
  nlohmann::ordered_json without = doc;
  without.erase("admin_domain");
  without.erase("tls");
  without.erase("public_ip");
  // The three optional members may be missing: each one reads back as empty, and no error is
  // raised.
  const Config read = deserialize_config(without.dump());
  EXPECT_FALSE(read.admin_domain || read.tls || read.public_ip);
  // Array form of the 18 values.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  // Pushes the 18 values in file order with their names dropped. The positional form must read
  // back as the same Config as the object form.
  for (auto& [k, v] : doc.items()) array.push_back(v);
  EXPECT_EQ(deserialize_config(array.dump()), valid_config());

  // Copies the parsed document, applies one edit to the copy and returns the reader's error
  // message for it. The original doc is never altered, so every check starts from GOLDEN.
  auto error_after = [&](auto change) {
    nlohmann::ordered_json d = doc;
    change(d);
    return message_of([&] { deserialize_config(d.dump()); });
  };
  // rfind(prefix, 0) == 0 checks only the start of the message. The full text goes on, listing the
  // remaining expected names and the position.
  EXPECT_EQ(error_after([](auto& d) { d["later_setting"] = 1; })
                .rfind("unknown field `later_setting`, expected one of `schema`, `domain`, `admin_domain`, "
                       "`admin_bind`, ",
                       0),
            0u);
  EXPECT_EQ(error_after([](auto& d) {
              d["https_ports"]["step"] = 1;
            }).rfind("unknown field `step`, expected `start` or `end`", 0),
            0u);
  EXPECT_EQ(error_after([](auto& d) {
              d["tls"]["chain"] = "";
            }).rfind("unknown field `chain`, expected `cert` or `key`", 0),
            0u);
  EXPECT_EQ(error_after([](auto& d) { d.erase("development"); }).rfind("missing field `development`", 0), 0u);
  // public_bind holds an IPv4 address only, so an IPv6 literal there fails at read time, not
  // during validation.
  EXPECT_EQ(error_after([](auto& d) { d["public_bind"] = "::1"; }).rfind("invalid IPv4 address syntax", 0),
            0u);
  EXPECT_EQ(error_after([](auto& d) {
              // 70000 is above 65535, the largest u16, so the reader refuses the port before any
              // range check.
              d["admin_port"] = 70000;
            }).rfind("invalid value: integer `70000`, expected u16", 0),
            0u);
  EXPECT_EQ(error_after([](auto& d) {
              // A port range also has a two-element array form, and one element is too few for it.
              d["https_ports"] = nlohmann::ordered_json::array({1});
            }).rfind("invalid length 1, expected struct PortRange with 2 elements", 0),
            0u);
  EXPECT_EQ(message_of([&] {
              deserialize_config("[1]");
            }).rfind("invalid length 1, expected struct Config with 18 elements", 0),
            0u);
  // The only check on the full message, position included. The token "true" has four characters,
  // and column 4 is its last character.
  EXPECT_EQ(message_of([&] { deserialize_config("true"); }),
            "invalid type: boolean `true`, expected struct Config at line 1 column 4");
}

// 0xff can never appear in UTF-8. Serializing such a path throws rather than writing bytes that
// the reader could not take back.
TEST(ConfigFile, TlsPathMustBeUtf8) {
  Config c = valid_config();
  c.tls->cert = std::string("/etc/\xff.pem");
  EXPECT_EQ(message_of([&] { serialize_config(c); }), "path contains invalid UTF-8 characters");
}

TEST(ConfigFile, LoadAppliesTheSizeLimitAndValidation) {
  testing::TempDir t;
  std::string text = serialize_config(valid_config());
  // Pad with white space to exactly the limit, then one byte more.
  text.append(CONFIG_FILE_LIMIT - text.size(), ' ');
  write_atomic(t / "manager.json", text);
  EXPECT_EQ(load_config(t.path()), valid_config());
  // One byte over the limit is refused before any parsing.
  write_atomic(t / "manager.json", text + " ");
  EXPECT_EQ(message_of([&] { load_config(t.path()); }), "File exceeds its size limit");
  Config bad = valid_config();
  // Schema 2 still serializes. It is load_config that rejects it, which shows that loading
  // validates.
  bad.schema = 2;
  write_atomic(t / "manager.json", serialize_config(bad));
  EXPECT_EQ(message_of([&] { load_config(t.path()); }), "Unsupported configuration schema");
}

// One fault at a time, then several at once: the first check in the documented order names the failure.
TEST(ValidateConfig, ChecksInOrder) {
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"valid", [](Config&) {}, ""},
      {"schema",
       [](Config& c) {
         // The bad domain is set as well, to show that the schema is checked before the domain.
         c.schema = 2;
         c.domain = "BAD";
       },
       "Unsupported configuration schema"},
      {"domain",
       [](Config& c) {
         // Upper-case letters make the domain invalid. The privileged admin port set alongside
         // goes unreported, because the domain check comes first.
         c.domain = "Sarovel.example";
         c.admin_port = 80;
       },
       "Use a plain DNS hostname or IPv4 address, without a scheme, path or port"},
      {"admin domain", [](Config& c) { c.admin_domain = "admin_host"; }, "Invalid management hostname"},
      {"admin port", [](Config& c) { c.admin_port = 1023; }, "Management port must be unprivileged"},
      {"no instances", [](Config& c) { c.max_instances = 0; }, "Instance limit must be 1–128"},
      {"129 instances", [](Config& c) { c.max_instances = 129; }, "Instance limit must be 1–128"},
      {"128 instances", [](Config& c) { c.max_instances = 128; }, ""},
      {"media block", [](Config& c) { c.media_block = 15; }, "Media block must be 16–1000 ports"},
      {"admin in pool",
       [](Config& c) {
         // The https pool 8000–8999 now contains the admin port 8443.
         c.https_ports = {8000, 8999};
       },
       "Management port overlaps an instance pool"},
      {"inclusive overlap",
       [](Config& c) {
         // Pools are inclusive, so a backend pool that starts on the https pool's last port,
         // 10999, already overlaps it.
         c.backend_ports = {10999, 11999};
       },
       "Port pools must not overlap"},
      {"reversed later pool seen by overlap",
       [](Config& c) {
         // The reversed backend pool 20999..20000 lies inside the widened https pool 10000–25000.
         // The overlap is reported before the backend pool's own reversed order.
         c.https_ports = {10000, 25000};
         c.backend_ports = {20999, 20000};
       },
       "Port pools must not overlap"},
      {"reversed pool",
       [](Config& c) {
         // On its own, a pool whose start is above its end is invalid.
         c.backend_ports = {20999, 20000};
       },
       "Invalid port pool"},
      {"privileged pool",
       [](Config& c) {
         // A pool below port 1024 is invalid.
         c.https_ports = {1000, 1999};
       },
       "Invalid port pool"},
      {"media fits",
       [](Config& c) {
         // 40000–40099 holds exactly 100 ports, one block of 100, which is enough.
         c.media_ports = {40000, 40099};
       },
       ""},
      {"media too small",
       [](Config& c) {
         c.media_ports = {40000, 40099};
         // With a block of 101, the 100-port pool cannot hold even one block.
         c.media_block = 101;
       },
       "Media pool is too small"},
      {"relay 65534",
       [](Config& c) {
         // A relay pool ending at 65534 is refused. 65533 is accepted in the next case.
         c.relay_ports = {60000, 65534};
       },
       "Native relay ports must be at most 65533"},
      {"relay 65533",
       [](Config& c) {
         c.relay_ports = {60000, 65533};
       },
       ""},
      {"upper-case pin", [](Config& c) { c.server_sha256 = std::string(64, 'A'); }, "Invalid SHA-256 pin"},
      {"short token hash", [](Config& c) { c.token_hash = std::string(63, 'a'); }, "Invalid SHA-256 pin"},
      {"no tls", [](Config& c) { c.tls.reset(); }, "HTTPS certificate and key are required"},
      {"jwk", [](Config& c) { c.public_jwk = nlohmann::json::array(); },
       "Expected a public P-256 platform key"},
      // Several faults at once: the first check in the documented order names the failure.
      {"admin domain before admin port",
       [](Config& c) {
         // An upper-case admin hostname is reported before the privileged admin port.
         c.admin_domain = "Admin.example";
         c.admin_port = 80;
       },
       "Invalid management hostname"},
      {"admin port before instance limit",
       [](Config& c) {
         // Port 443 is privileged and is reported before the zero instance limit.
         c.admin_port = 443;
         c.max_instances = 0;
       },
       "Management port must be unprivileged"},
      {"instance limit before media block",
       [](Config& c) {
         // 200 instances and a 1001-port block are both out of range. The instance limit comes
         // first.
         c.max_instances = 200;
         c.media_block = 1001;
       },
       "Instance limit must be 1–128"},
      {"media block before pools",
       [](Config& c) {
         c.media_block = 1001;
         // The https pool 10–20 is privileged, but the out-of-range media block is reported first.
         c.https_ports = {10, 20};
       },
       "Media block must be 16–1000 ports"},
      {"admin port inside a pool before that pool's overlap",
       [](Config& c) {
         // The admin port 10500 lies in the https pool, and the backend pool 10900–11999 also
         // overlaps that pool. The admin port is reported first.
         c.admin_port = 10500;
         c.backend_ports = {10900, 11999};
       },
       "Management port overlaps an instance pool"},
      {"an earlier pool's overlap before a later pool's own fault",
       [](Config& c) {
         // The backend pool starts at the privileged port 1000 and also reaches into the https
         // pool. The overlap is the message.
         c.backend_ports = {1000, 10500};
       },
       "Port pools must not overlap"},
      {"admin port in a later pool after an earlier pool's overlap",
       [](Config& c) {
         // The https pool now spans 10000–30500 and overlaps the backend and relay pools. The
         // admin port 40001 sits in the later media pool, and the overlap is what gets reported.
         c.https_ports = {10000, 30500};
         c.admin_port = 40001;
       },
       "Port pools must not overlap"},
      {"later pool's own fault once the earlier pools pass",
       [](Config& c) {
         // The privileged relay pool is reported before the admin port inside the media pool,
         // which comes later in the pool order.
         c.relay_ports = {900, 950};
         c.admin_port = 40001;
       },
       "Invalid port pool"},
      {"media pool size before relay ceiling",
       [](Config& c) {
         // 11 ports cannot hold a block of 100, and this is reported before the relay end of
         // 65535.
         c.media_ports = {40000, 40010};
         c.relay_ports = {60000, 65535};
       },
       "Media pool is too small"},
      {"relay ceiling before the pin",
       [](Config& c) {
         c.relay_ports = {60000, 65535};
         c.server_sha256 = "x";
       },
       "Native relay ports must be at most 65533"},
      {"pin before missing TLS files",
       [](Config& c) {
         // Upper-case hex in token_hash is refused just as in the pin, and both come before the
         // missing TLS files.
         c.token_hash = std::string(64, 'B');
         c.tls.reset();
       },
       "Invalid SHA-256 pin"},
      {"missing TLS files before the key",
       [](Config& c) {
         c.tls.reset();
         c.public_jwk = nullptr;
       },
       "HTTPS certificate and key are required"},
      {"development listeners before development hostname",
       [](Config& c) {
         // Development mode with the wildcard admin bind and a non-localhost domain: the listener
         // check comes first.
         c.development = true;
         c.admin_bind = *IpAddress::parse("0.0.0.0");
         c.domain = "example.test";
       },
       "Development listeners must be loopback-only"},
      {"development host before development management host",
       [](Config& c) {
         c.development = true;
         c.admin_bind = *IpAddress::parse("127.0.0.1");
         c.public_bind = *Ipv4Address::parse("127.0.0.1");
         c.domain = "example.test";
         c.admin_domain = "admin.test";
       },
       "Development hostname must be localhost"},
      {"development management host before the key",
       [](Config& c) {
         c.development = true;
         c.admin_bind = *IpAddress::parse("127.0.0.1");
         c.public_bind = *Ipv4Address::parse("127.0.0.1");
         c.domain = "localhost";
         c.admin_domain = "admin.test";
         c.public_jwk = nullptr;
       },
       "Development management hostname must be loopback"},
      {"development without TLS files reaches the key",
       [](Config& c) {
         // Missing TLS files are allowed in development, so validation reaches the key. The key
         // then fails because the private member "d" is present.
         c.development = true;
         c.admin_bind = *IpAddress::parse("127.0.0.1");
         c.public_bind = *Ipv4Address::parse("127.0.0.1");
         c.domain = "localhost";
         c.admin_domain.reset();
         c.tls.reset();
         c.public_jwk["d"] = "secret";
       },
       "Expected a public P-256 platform key"},
  };
  for (const auto& c : cases) {
    Config config = valid_config();
    c.change(config);
    EXPECT_EQ(message_of([&] { validate_config(config); }), c.message) << c.what;
  }
}

TEST(ValidateConfig, DevelopmentMode) {
  // A development Config that passes: no TLS files, the domain localhost, and both listeners on
  // loopback.
  auto dev = [] {
    Config c = valid_config();
    c.development = true;
    c.tls.reset();
    c.domain = "localhost";
    c.admin_bind = *IpAddress::parse("127.0.0.1");
    c.public_bind = *Ipv4Address::parse("127.0.0.1");
    return c;
  };
  struct Case {
    std::function<void(Config&)> change;
    const char* message;
  };
  const Case cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.admin_bind = *IpAddress::parse("127.0.0.2"); }, ""},
      {[](Config& c) {
         c.admin_bind = *IpAddress::parse("::1");
         c.domain = "127.0.0.1";
       },
       ""},
      {[](Config& c) { c.admin_bind = *IpAddress::parse("0.0.0.0"); },
       "Development listeners must be loopback-only"},
      {[](Config& c) { c.admin_bind = *IpAddress::parse("::ffff:127.0.0.1"); },
       "Development listeners must be loopback-only"},
      {[](Config& c) { c.public_bind = *Ipv4Address::parse("10.0.0.1"); },
       "Development listeners must be loopback-only"},
      {[](Config& c) { c.domain = "LOCALHOST"; },
       "Use a plain DNS hostname or IPv4 address, without a scheme, path or port"},
      {[](Config& c) { c.domain = "example.test"; }, "Development hostname must be localhost"},
      {[](Config& c) { c.admin_domain = "admin.test"; }, "Development management hostname must be loopback"},
      {[](Config& c) {
         // TLS files are optional in development, but they are still accepted when given.
         c.tls = TlsFiles{"/c", "/k"};
       },
       ""},
  };
  for (const auto& c : cases) {
    Config config = dev();
    c.change(config);
    EXPECT_EQ(message_of([&] { validate_config(config); }), c.message);
  }
}

// The accepted names include IPv4 literals, labels made only of digits such as "999.1", and
// one-character names. The refused ones include upper case, a trailing dot, a leading hyphen, a
// 64-character label, ports, schemes, slashes, underscores, empty names or labels, IPv6 literals,
// spaces and non-ASCII bytes.
TEST(DnsHostname, Syntax) {
  for (const char* good : {"localhost", "a-b.example", "127.0.0.1", "999.1", "x"})
    EXPECT_TRUE(is_dns_hostname(good)) << good;
  const std::string long_label(64, 'a');
  for (const std::string& bad :
       {std::string("A-b.example"), std::string("example."), std::string("-a.example"), long_label,
        std::string("example:8443"), std::string("https://example"), std::string("a/b"), std::string("a_b"),
        std::string(""), std::string("a..b"), std::string("::1"), std::string("ex ample"),
        std::string("\xc3\xa9.example")}) {
    EXPECT_FALSE(is_dns_hostname(bad)) << bad;
  }
  // 63 characters is the longest label accepted. The 64-character label above is refused.
  EXPECT_TRUE(is_dns_hostname(std::string(63, 'a')));
}

TEST(PublicJwk, Checks) {
  const nlohmann::json good = testing::test_public_jwk();
  EXPECT_NO_THROW(parse_public_jwk(good));
  // The good x is 43 base64url characters without padding, which decode to the 32 bytes of a P-256
  // coordinate.
  const std::string x = good["x"];
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    std::string message;
  };
  // Lengths follow from 6 bits a character. 42 characters give 252 bits, so 31 bytes. 44
  // characters give 264 bits, so 33 bytes. 41 and 45 leave a lone character and fail on length. In
  // 43 characters the last two bits must be zero, and "F" has them set. The symbols are reported
  // by ASCII code, for example 43 for "+" and 61 for "=".
  const Case cases[] = {
      {"RSA", [](auto& k) { k["kty"] = "RSA"; }, "Expected a public P-256 platform key"},
      {"P-384", [](auto& k) { k["crv"] = "P-384"; }, "Expected a public P-256 platform key"},
      {"private member", [](auto& k) { k["d"] = nullptr; }, "Expected a public P-256 platform key"},
      {"no y", [](auto& k) { k.erase("y"); }, "Missing public key coordinate"},
      {"x not a string", [](auto& k) { k["x"] = 5; }, "Missing public key coordinate"},
      {"padded", [&](auto& k) { k["x"] = x + "="; }, "Invalid padding"},
      {"31-byte coordinate", [&](auto& k) { k["x"] = x.substr(0, 41) + "A"; },
       "Invalid public key coordinate"},
      {"41 characters", [&](auto& k) { k["x"] = x.substr(0, 41); }, "Invalid input length: 41"},
      {"standard alphabet plus", [&](auto& k) { k["x"] = "+" + x.substr(1); }, "Invalid symbol 43, offset 0."},
      {"padding inside", [&](auto& k) { k["x"] = x.substr(0, 20) + "=" + x.substr(21); },
       "Invalid symbol 61, offset 20."},
      {"last symbol with trailing bits", [&](auto& k) { k["x"] = x.substr(0, 42) + "F"; },
       "Invalid last symbol 70, offset 42."},
      {"no kty", [](auto& k) { k.erase("kty"); }, "Expected a public P-256 platform key"},
      {"kty not a string", [](auto& k) { k["kty"] = nlohmann::json::array({"EC"}); },
       "Expected a public P-256 platform key"},
      {"kty in lower case", [](auto& k) { k["kty"] = "ec"; }, "Expected a public P-256 platform key"},
      {"no crv, no x",
       [](auto& k) {
         // Without crv, the key-type check fails before the missing x is ever looked at.
         k.erase("crv");
         k.erase("x");
       },
       "Expected a public P-256 platform key"},
      {"private member before missing coordinates",
       [](auto& k) {
         // Any "d" member counts as private, even with the value false, and it is checked before
         // the coordinates.
         k["d"] = false;
         k.erase("x");
       },
       "Expected a public P-256 platform key"},
      {"x is looked at before y",
       [&](auto& k) {
         // A bad symbol in x is reported although y is missing, because x is decoded first.
         k["x"] = "*" + x.substr(1);
         k.erase("y");
       },
       "Invalid symbol 42, offset 0."},
      {"y after a good x", [&](auto& k) { k["y"] = x.substr(0, 41) + "A"; }, "Invalid public key coordinate"},
      {"padding that does not close the text", [&](auto& k) { k["x"] = x + "=="; },
       "Invalid symbol 61, offset 43."},
      {"two padding characters", [&](auto& k) { k["x"] = x.substr(0, 42) + "=="; }, "Invalid padding"},
      {"a lone last character", [&](auto& k) { k["x"] = x + "AB"; }, "Invalid input length: 45"},
      {"standard alphabet", [&](auto& k) { k["y"] = x.substr(0, 10) + "/" + x.substr(11); },
       "Invalid symbol 47, offset 10."},
      {"44 characters decode to 33 bytes", [&](auto& k) { k["x"] = x + "A"; },
       "Invalid public key coordinate"},
      {"other members are ignored",
       [](auto& k) {
         // Members other than the checked ones are ignored, whatever their type.
         k["use"] = 5;
         k["alg"] = nullptr;
       },
       ""},
  };
  for (const auto& c : cases) {
    nlohmann::json key = good;
    c.change(key);
    EXPECT_EQ(message_of([&] { parse_public_jwk(key); }), c.message) << c.what << ": " << key.dump();
  }
  // A JSON string instead of an object fails with the key-type message.
  EXPECT_EQ(message_of([] { parse_public_jwk("EC"); }), "Expected a public P-256 platform key");
}

TEST(ManagementUrl, SchemeAndHost) {
  // The URL host is admin_domain when set, otherwise domain. The port is admin_port, and the
  // scheme is https with TLS files, http without.
  Config c = valid_config();
  c.domain = "localhost";
  EXPECT_EQ(management_url(c), "https://localhost:8443");
  c.admin_domain = "admin.example";
  EXPECT_EQ(management_url(c), "https://admin.example:8443");
  c.tls.reset();
  EXPECT_EQ(management_url(c), "http://admin.example:8443");
  // A plain nlohmann::json dump sorts keys by name, so "end" comes before "start" here. The
  // configuration file itself keeps start before end.
  EXPECT_EQ(port_range_to_value({1, 2}).dump(), R"({"end":2,"start":1})");
}

}  // namespace
}  // namespace sarovel::config
