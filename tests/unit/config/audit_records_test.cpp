// Cases the record and storage tests leave open: the exact bytes of a manager.json with every optional
// member set, reader positions inside a multi-line state.json, and cleanup of a target whose attributes
// cannot be read. (The order in which validation meets several faults at once is in config_test.)

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.hpp"
#include "config/records.hpp"
#include "config/storage.hpp"
#include "support/data_dir.hpp"

namespace sarovel::config {
namespace {

using testing::message_of;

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

TEST(AuditConfigFile, FullGoldenBytes) {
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

  testing::TempDir t;
  write_atomic(t / "manager.json", golden);
  EXPECT_EQ(load_config(t.path()), c);
}

// " at line L column C" for the character at `offset` of `text` (both counted from 1).
std::string position_of(const std::string& text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

TEST(AuditStateFile, MessagesCarryThePositionInsideAPrettyFile) {
  testing::DataDirOptions options;
  options.server_binary.clear();
  testing::DataDir dir(options);
  Disk disk;
  const Instance inst = dir.make_instance();
  disk.instances[inst.id] = inst;
  push_audit(disk.audit, "create", inst.id, "ok");
  const std::string text = serialize_disk(disk);

  // Replaces the first occurrence of `from` by `to`; the failing token is found in the changed text.
  auto changed = [&](const std::string& from, const std::string& to) {
    std::string out = text;
    const std::size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    out.replace(at, from.size(), to);
    return out;
  };
  struct Case {
    const char* what;
    std::string document;
    std::string message;  // without the position
    std::string token;    // the failing token: its last character is the position
    std::size_t occurrence = 1;
  };
  const std::string release_line = ",\n      \"release\": \"" + inst.release + "\"";
  const std::vector<Case> cases = {
      {"member twice", changed("\"revision\": 1,", "\"revision\": 1,\n      \"revision\": 1,"),
       "duplicate field `revision`", "\"revision\"", 2},
      {"member missing", changed(release_line, ""), "missing field `release`", "}", 3},
      {"unknown member in the settings",
       changed("\"autostart\": false", "\"autostart\": false,\n        \"note\": 1"),
       "unknown field `note`, expected one of `label`, `region`, `relay_enabled`, `relay_mbps`, "
       "`memory_mib`, `autostart`",
       "\"note\""},
      {"audit entry as an array without its instance",
       changed("{\n      \"at\"", "[\"2025-01-01T00:00:00Z\", \"create\", null], {\n      \"at\""),
       "invalid length 3, expected struct Audit with 4 elements", "null]"},
      {"schema as text", changed("\"schema\": 1", "\"schema\": \"1\""),
       "invalid type: string \"1\", expected u32", "\"1\""},
      {"media port out of range", changed("\"media_end\": ", "\"media_end\": 7"),
       "invalid value: integer `7" + std::to_string(inst.ports.media_end) + "`, expected u16",
       "7" + std::to_string(inst.ports.media_end)},
  };
  for (const auto& c : cases) {
    std::size_t at = std::string::npos;
    for (std::size_t n = 0; n < c.occurrence; ++n) at = c.document.find(c.token, at + 1);
    ASSERT_NE(at, std::string::npos) << c.what;
    const std::size_t last = at + c.token.size() - 1;
    EXPECT_EQ(message_of([&] { deserialize_disk(c.document); }), c.message + position_of(c.document, last))
        << c.what;
  }
}

// Only "does not exist" counts as nothing to remove; a target that cannot be examined is an error and
// the tree stays.
TEST(AuditRemoveInsideStorage, TargetThatCannotBeExaminedIsAnError) {
  testing::TempDir t;
  const fs::path root = t / "root";
  fs::create_directories(root);
  const std::string long_name(300, 'n');
  EXPECT_EQ(message_of([&] { remove_inside_storage(root, root / long_name); }),
            "File name too long (os error 36)");

  if (::geteuid() != 0) return;  // the unprivileged case has its own test
  // Root reads every directory, so the refused read is made by a child that gave up root.
  fs::create_directories(root / "locked" / "victim" / "inner");
  ::chmod(t.path().c_str(), 0711);
  ::chmod(root.c_str(), 0711);
  ::chmod((root / "locked").c_str(), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    try {
      remove_inside_storage(root / "locked", root / "locked" / "victim");
      ::_exit(0);
    } catch (const std::exception& e) {
      ::_exit(std::string(e.what()) == "Permission denied (os error 13)" ? 1 : 2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod((root / "locked").c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(fs::exists(root / "locked" / "victim" / "inner"));
}

}  // namespace
}  // namespace sarovel::config
