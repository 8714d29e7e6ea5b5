/*
 * Exercises the instance operations on the single instance that OneInstanceTest creates. They
 * check optimistic revisions on settings updates, the order in which an update's refusals are
 * tried, archive and restore as revision-raising operations, and reading the owner code file under
 * its size limit. They also check that server.json is refused untouched on any identity mismatch
 * and that a rewrite keeps foreign members while rebuilding the relay object. Each test reads the
 * results back from disk through `dir` as well as from the returned values.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/storage.hpp"
#include "manager/instance_ops.hpp"
#include "manager/server_config.hpp"
#include "platform_origin.hpp"
#include "support/manager_fixture.hpp"

namespace sarovel::manager {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using sarovel::testing::DataDir;

// Adds nothing to OneInstanceTest; it only gives these tests their own suite name.
class InstanceChange : public OneInstanceTest {};

// The instance starts at revision 1, so an update passing 1 is current and moves it to 2; the
// label's spaces show the label is stored as given, not trimmed.
TEST_F(InstanceChange, SettingsUpdateRaisesRevisionAndAudits) {
  const fs::path server_json = config::instance_dir(dir.path(), instance.id) / "server.json";
  const std::string before = config::read_limited_file(server_json, config::SERVER_JSON_LIMIT);
  config::Settings changed = settings(" Renamed ");
  const config::Instance updated = run(update_settings_operation(manager, instance.id, 1, changed));
  EXPECT_EQ(updated.revision, 2u);
  EXPECT_EQ(updated.settings.label, " Renamed ");
  EXPECT_EQ(dir.read_state().instances.at(instance.id), updated);
  EXPECT_EQ(dir.read_state().audit.back().action, "settings");
  // Unchanged settings at the current revision still count as an update.
  EXPECT_EQ(run(update_settings_operation(manager, instance.id, 2, changed)).revision, 3u);
  // Nothing but the registry changes.
  EXPECT_EQ(config::read_limited_file(server_json, config::SERVER_JSON_LIMIT), before);
}

// Each step clears one refusal to reach the next, so the expected messages fix the order in which
// the checks run.
TEST_F(InstanceChange, SettingsRefusalOrder) {
  // A launched process wins over a stale revision.
  mark_launched();
  EXPECT_EQ(update_error(99, settings()), "Stop the instance before changing settings");
  {
    // Emptying the process table undoes mark_launched, so the later checks get past the
    // launched-process refusal.
    auto processes = manager->processes.lock();
    processes->clear();
  }

  EXPECT_EQ(
      message_of([&] { run(update_settings_operation(manager, config::Uuid::random_v4(), 1, settings())); }),
      "Instance not found");
  // Revision 7 is ahead of the current 1, and a revision that is not the current one is refused
  // whichever way it differs.
  EXPECT_EQ(update_error(7, settings()), "Settings changed; refresh before saving");
  // Archiving raises the revision to 2, so 1 is now stale and 2 is current.
  run(set_archived(manager, instance.id, true));
  // Archived at a stale revision: the revision is refused first.
  EXPECT_EQ(update_error(1, settings()), "Settings changed; refresh before saving");
  EXPECT_EQ(update_error(2, settings()), "Restore the instance before changing settings");
  config::Settings invalid = settings();
  invalid.memory_mib = 512;
  // Invalid settings at the current revision of an archived instance get the memory message, not
  // the archive one, so validation runs before the archive check.
  EXPECT_EQ(update_error(2, invalid), "Memory limit must be 1024–16384 MiB");
}

// Each set_archived call counts, even a second archive of an archived instance: revision 1 becomes
// 2, 3 and 4, with one audit entry per call.
TEST_F(InstanceChange, ArchiveAndRestore) {
  run(set_archived(manager, instance.id, true));
  run(set_archived(manager, instance.id, true));
  run(set_archived(manager, instance.id, false));
  const config::Disk disk = dir.read_state();
  EXPECT_EQ(disk.instances.at(instance.id).revision, 4u);
  EXPECT_FALSE(disk.instances.at(instance.id).archived);
  std::vector<std::string> actions;
  for (const auto& entry : disk.audit) actions.push_back(entry.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"create", "archive", "archive", "restore"}));
  EXPECT_EQ(update_error(1, settings()), "Settings changed; refresh before saving");
}

// The code is read with a 128-byte limit, and the reveal is run on an archived instance
// throughout.
TEST_F(InstanceChange, OwnerCode) {
  const fs::path code_file = config::instance_dir(dir.path(), instance.id) / "setup-code.txt";
  const std::string code = config::read_limited_file(code_file, 128);
  run(set_archived(manager, instance.id, true));

  struct Case {
    std::string content;
    std::string expected;  // "" : returned whole
  };
  // Exactly 128 bytes and the code with a trailing newline come back unchanged, so nothing is
  // trimmed; 129 bytes hit the limit and the two non-text bytes are refused as content.
  for (const Case& c : std::vector<Case>{{std::string(128, 'a'), ""},
                                         {code + "\n", ""},
                                         {std::string(129, 'a'), "File exceeds its size limit"},
                                         {"\xff\xfe", "Invalid owner code"}}) {
    config::write_atomic(code_file, c.content);
    // message_of gives an empty string when nothing throws, and in that case the inner EXPECT_EQ
    // checks that the whole file content was returned.
    const std::string got =
        message_of([&] { EXPECT_EQ(run(reveal_owner_code(manager, instance.id)), c.content); });
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(InstanceChange, ServerJsonIdentityRefusalsLeaveTheFileAlone) {
  const fs::path path = config::instance_dir(dir.path(), instance.id) / "server.json";
  const std::string id = instance.id.to_string();
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string other_issuer(PLATFORM_ORIGIN);
  // Swapping the last character for x, or for y when it already is x, always yields an issuer that
  // differs from the real one by exactly one byte.
  other_issuer.back() = other_issuer.back() == 'x' ? 'y' : 'x';
  const std::string issuer(PLATFORM_ORIGIN);
  // Refused in turn: another instance's id, the right id in upper case (so the comparison is
  // case-sensitive), the wrong issuer, no issuer at all, and the right object wrapped in an array.
  for (const std::string& text : std::vector<std::string>{
           R"({"id":")" + config::Uuid::random_v4().to_string() + R"(","issuer":")" + issuer + R"("})",
           R"({"id":")" + upper + R"(","issuer":")" + issuer + R"("})",
           R"({"id":")" + id + R"(","issuer":")" + other_issuer + R"("})", R"({"id":")" + id + R"("})",
           R"([{"id":")" + id + R"(","issuer":")" + issuer + R"("}])"}) {
    config::write_atomic(path, text);
    EXPECT_EQ(message_of([&] { write_server_json(*manager, instance); }),
              "Instance identity/configuration mismatch");
    // The refusal happens before any write: the file still holds exactly the text written above.
    EXPECT_EQ(config::read_limited_file(path, config::SERVER_JSON_LIMIT), text);
  }
}

// The refresh merges into the existing document: unknown members survive, the relay object is
// rebuilt from settings, and the file's size limit is checked before anything else.
TEST_F(InstanceChange, ServerJsonRefreshKeepsForeignMembersAndReplacesRelay) {
  const fs::path path = config::instance_dir(dir.path(), instance.id) / "server.json";
  nlohmann::json document = nlohmann::json::parse(config::read_limited_file(path, config::SERVER_JSON_LIMIT));
  document["aaa"] = "kept";
  document["relay"]["extra"] = 1;
  // A member given twice keeps its last value.
  std::string text = server_json_text(document);
  // Inserting at index 1, just after the opening brace, puts this region ahead of the one
  // server_json_text wrote, so the parse sees both.
  text.insert(1, "\n  \"region\": \"first\",");
  config::write_atomic(path, text);

  // With relay disabled and no public address configured, the rebuilt relay object carries only
  // its enabled flag.
  instance.settings.region = "";
  instance.settings.relay_enabled = false;
  write_server_json(*manager, instance);
  document = nlohmann::json::parse(config::read_limited_file(path, config::SERVER_JSON_LIMIT));
  EXPECT_EQ(document["aaa"], "kept");
  EXPECT_EQ(document["region"], "");
  EXPECT_EQ(document["name"], "Community");
  EXPECT_FALSE(document["relay"].contains("extra"));
  EXPECT_FALSE(document["relay"].contains("publicIP"));
  EXPECT_EQ(document["relay"]["enabled"], false);
  EXPECT_EQ(document.begin().key(), "aaa");

  // With a public address configured, the relay announces it.
  manager->config.public_ip = config::Ipv4Address::parse("203.0.113.7");
  write_server_json(*manager, instance);
  document = nlohmann::json::parse(config::read_limited_file(path, config::SERVER_JSON_LIMIT));
  EXPECT_EQ(document["relay"]["publicIP"], "203.0.113.7");

  // Over the read limit the file is refused and left as it is.
  config::write_atomic(path, std::string(config::SERVER_JSON_LIMIT + 1, ' '));
  EXPECT_EQ(message_of([&] { write_server_json(*manager, instance); }), "File exceeds its size limit");
}

}  // namespace
}  // namespace sarovel::manager
