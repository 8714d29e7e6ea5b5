// Instance operations beyond creation and change: the audit entry each change leaves, a replayed create
// request, error texts that outlive changes, refused server.json files left alone, and the modes and
// descriptors of what creation makes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/storage.hpp"
#include "manager/instance_ops.hpp"
#include "manager/ports.hpp"
#include "manager/server_config.hpp"
#include "support/manager_fixture.hpp"

namespace sarovel::manager {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using sarovel::testing::DataDir;

// Uses the fixture's members as these tests show them: a manager, its data directory, one instance
// already created and the request id that created it.
class InstanceOperations : public OneInstanceTest {};

// Each step below must add exactly one audit entry with its own action, and must keep the registry
// in memory equal to state.json.
TEST_F(InstanceOperations, EveryChangeLeavesItsOwnAuditEntry) {
  EXPECT_EQ(last_audit().action, "create");
  EXPECT_EQ(last_audit().instance, instance.id);
  EXPECT_EQ(last_audit().outcome, "ok");
  // The timestamp is 20 characters long, a whole-second UTC form.
  EXPECT_EQ(last_audit().at.size(), 20u);

  struct Step {
    std::function<void()> run_step;
    const char* action;
    std::uint64_t revision;
  };
  // Revisions go 2 after the settings change and 3 after archiving. Reading the owner code is
  // audited but leaves the revision at 3. Restoring raises it to 4.
  const std::vector<Step> steps = {
      {[&] { run(update_settings_operation(manager, instance.id, 1, settings("B"))); }, "settings", 2},
      {[&] { run(set_archived(manager, instance.id, true)); }, "archive", 3},
      {[&] { run(reveal_owner_code(manager, instance.id)); }, "owner-code-read", 3},
      {[&] { run(set_archived(manager, instance.id, false)); }, "restore", 4},
  };
  std::size_t count = audit_count();
  for (const Step& step : steps) {
    step.run_step();
    SCOPED_TRACE(step.action);
    // The count must grow by exactly one per step, so no step writes extra entries or skips its
    // own.
    EXPECT_EQ(audit_count(), ++count);
    const config::Audit entry = last_audit();
    EXPECT_EQ(entry.action, step.action);
    EXPECT_EQ(entry.instance, instance.id);
    EXPECT_EQ(entry.outcome, "ok");
    EXPECT_EQ(dir.read_state().instances.at(instance.id).revision, step.revision);
    {
      auto state = manager->state.lock();
      // Comparing the locked state with the file after each step shows that every save updates
      // memory and disk together.
      EXPECT_EQ(*state, dir.read_state());
    }
  }
}

// A replay is matched against the instance's current settings, not the settings the request was
// first sent with.
TEST_F(InstanceOperations, ReplayFollowsTheCurrentSettings) {
  // A later settings update makes the original request a different one ...
  run(update_settings_operation(manager, instance.id, 1, settings("Renamed")));
  EXPECT_EQ(message_of([&] { run(create_instance_operation(manager, request, settings())); }),
            "Request ID was already used with different settings");
  // ... and the request that matches the current settings replays, at the current revision.
  const config::Instance again = run(create_instance_operation(manager, request, settings("Renamed")));
  EXPECT_EQ(again.id, instance.id);
  // The replay returns the current revision and ports. The audit count stays at 2 (create plus
  // settings), so a replay writes no entry.
  EXPECT_EQ(again.revision, 2u);
  EXPECT_EQ(again.ports, instance.ports);
  EXPECT_EQ(audit_count(), 2u);

  // Each of the six settings counts.
  const std::vector<std::function<void(config::Settings&)>> changes = {
      [](auto& s) { s.label += "!"; },          [](auto& s) { s.region = "us-east"; },
      [](auto& s) { s.relay_enabled = false; }, [](auto& s) { s.relay_mbps = 101; },
      [](auto& s) { s.memory_mib = 4096; },     [](auto& s) { s.autostart = true; },
  };
  for (const auto& change : changes) {
    config::Settings s = settings("Renamed");
    change(s);
    EXPECT_EQ(message_of([&] { run(create_instance_operation(manager, request, s)); }),
              "Request ID was already used with different settings");
  }
}

// Error texts live in manager->errors, apart from the registry. A settings update, an archive and
// a restore all leave them in place, so the status reads failed while no process runs.
TEST_F(InstanceOperations, ErrorTextsOutliveSettingsUpdatesAndArchiving) {
  {
    auto errors = manager->errors.lock();
    errors->emplace(instance.id, std::string(STARTUP_FAILED_TEXT));
  }
  run(update_settings_operation(manager, instance.id, 1, settings("B")));
  run(set_archived(manager, instance.id, true));
  run(set_archived(manager, instance.id, false));
  {
    auto errors = manager->errors.lock();
    EXPECT_EQ(errors->at(instance.id), STARTUP_FAILED_TEXT);
  }
  const config::Instance now = find_instance(*manager, instance.id);
  // Both maps stay locked while instance_status reads them.
  auto processes = manager->processes.lock();
  auto errors = manager->errors.lock();
  EXPECT_EQ(instance_status(now, *processes, *errors), "failed");
}

// Four refused inputs: truncated JSON, an empty file, an id of the wrong type, and a bare string
// instead of an object. Each must fail the rewrite and leave the file byte for byte as written.
TEST_F(InstanceOperations, ServerJsonThatIsNotJsonIsRefusedAndLeftAlone) {
  const fs::path path = config::instance_dir(dir.path(), instance.id) / "server.json";
  for (const std::string& text : {std::string("{\"id\": "), std::string(""),
                                  "{\"id\": 7, \"issuer\": \"" + std::string(platform_issuer()) + "\"}",
                                  std::string("\"" + instance.id.to_string() + "\"")}) {
    config::write_atomic(path, text);
    EXPECT_NE(message_of([&] { write_server_json(*manager, instance); }), "") << text;
    EXPECT_EQ(config::read_limited_file(path, config::SERVER_JSON_LIMIT), text);
  }
}

// The instance's process can write its server.json; a document nested past any sensible depth is
// refused like any other unreadable one instead of exhausting the manager's stack on the rewrite.
TEST_F(InstanceOperations, DeeplyNestedServerJsonIsRefusedAndLeftAlone) {
  const fs::path path = config::instance_dir(dir.path(), instance.id) / "server.json";
  // Builds a server.json whose x field is depth nested empty arrays inside the outer object.
  auto nested = [&](int depth) {
    return "{\"id\": \"" + instance.id.to_string() + "\", \"issuer\": \"" + std::string(platform_issuer()) +
           "\", \"x\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  config::write_atomic(path, nested(60));
  // 60 array levels plus the outer object make 61, under the limit of 64, so this one is rewritten
  // without error.
  EXPECT_EQ(message_of([&] { write_server_json(*manager, instance); }), "");
  const std::string deep = nested(30000);
  config::write_atomic(path, deep);
  EXPECT_EQ(message_of([&] { write_server_json(*manager, instance); }), "server.json nests deeper than 64 levels");
  // The refused 30000-level file stays on disk unchanged.
  EXPECT_EQ(config::read_limited_file(path, config::SERVER_JSON_LIMIT), deep);
}

// lstat reports a symlink's own mode rather than its target's. The mask keeps the permission bits
// together with setuid, setgid and sticky.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(InstanceOperations, InstanceFilesArePrivateAndReservedSocketsAreNotInherited) {
  // With umask 0 during creation, the modes checked below can only come from modes the creation
  // code sets itself. The old umask is put back right after.
  const mode_t old_umask = ::umask(0);
  const config::Instance other =
      run(create_instance_operation(manager, config::Uuid::random_v4(), settings("B")));
  ::umask(old_umask);
  const fs::path idir = config::instance_dir(dir.path(), other.id);
  EXPECT_EQ(mode_of(idir), 0700u);
  EXPECT_EQ(mode_of(idir / "tmp"), 0700u);
  EXPECT_EQ(mode_of(idir / "server.json"), 0600u);
  EXPECT_EQ(mode_of(idir / "setup-code.txt"), 0600u);

  // The ports just past the new instance's, with a media block of 16 right after its block.
  config::Ports ports = other.ports;
  ports.https = static_cast<std::uint16_t>(ports.https + 1);
  ports.backend = static_cast<std::uint16_t>(ports.backend + 1);
  ports.turn = static_cast<std::uint16_t>(ports.turn + 1);
  ports.media_start = static_cast<std::uint16_t>(ports.media_end + 1);
  ports.media_end = static_cast<std::uint16_t>(ports.media_start + 15);
  const PortReservation reservation = bind_instance_ports(ports, dir.config().public_bind);
  // TCP covers https, backend and the relay port. UDP covers the relay port plus 16 media ports,
  // which makes 17.
  ASSERT_EQ(reservation.tcp.size(), 3u);
  ASSERT_EQ(reservation.udp.size(), 17u);
  for (const auto* list : {&reservation.tcp, &reservation.udp}) {
    // Every reserved socket must carry FD_CLOEXEC so that it does not leak into a spawned process.
    for (const Socket& socket : *list) EXPECT_NE(::fcntl(socket.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

}  // namespace
}  // namespace sarovel::manager
