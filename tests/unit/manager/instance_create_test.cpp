/*
 * Tests instance creation, which the create helper below drives through create_instance_operation,
 * against a fresh data directory with isolated port pools. Each test opens a manager on the
 * directory and creates one or more instances. It then checks the returned record against
 * state.json, the audit log, the files under the instance directory and the ports picked from each
 * pool. Ports are taken as the first free one of each single-port pool plus a whole block of 16
 * media ports. Ports held by other sockets or kept by archived instances are passed over. Replays
 * by request id and a failed state save are covered too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "config/storage.hpp"
#include "manager/instance_ops.hpp"
#include "manager/ports.hpp"
#include "manager/server_config.hpp"
#include "platform_origin.hpp"
#include "support/manager_fixture.hpp"

namespace sarovel::manager {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using sarovel::testing::DataDir;
using sarovel::testing::DataDirOptions;

// Builds the create operation and runs it to its end, returning the instance or throwing its
// error. The request id defaults to a fresh random v4 UUID, so each call is a new request unless a
// caller passes one.
config::Instance create(const std::shared_ptr<Manager>& manager, const config::Settings& s,
                        config::Uuid request_id = config::Uuid::random_v4()) {
  return run(create_instance_operation(manager, request_id, s));
}

// On empty pools every port comes from the start of its pool, and the media block is the first 16
// ports: a media pool starting at P gives P..P+15.
TEST(CreateInstance, FirstPortsOfEachPoolAndTheFilesItWrites) {
  DataDir dir(isolated_pools());
  auto manager = open_manager(dir.path(), test_options());
  const config::Config& c = dir.config();
  const config::Instance instance = create(manager, settings());

  // Field order of Ports as the tests build it: https, backend, relay (turn), media_start,
  // media_end.
  EXPECT_EQ(instance.ports,
            (config::Ports{c.https_ports.start, c.backend_ports.start, c.relay_ports.start,
                           c.media_ports.start, static_cast<std::uint16_t>(c.media_ports.start + 15)}));
  // A new instance starts at revision 1 and is pinned to the SHA-256 of the server binary the
  // directory was set up with.
  EXPECT_EQ(instance.revision, 1u);
  EXPECT_EQ(instance.release, dir.server_sha256());
  // The stored record equals the returned one, and creation leaves exactly one audit entry.
  EXPECT_EQ(dir.read_state().instances.at(instance.id), instance);
  const auto audit = dir.read_state().audit;
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "create");
  EXPECT_EQ(audit[0].instance, instance.id);
  EXPECT_EQ(audit[0].outcome, "ok");

  const fs::path idir = config::instance_dir(dir.path(), instance.id);
  EXPECT_TRUE(fs::is_directory(idir / "tmp"));
  // The setup code is 64 lowercase hex characters; the 128-byte read limit is well above that.
  const std::string code = config::read_limited_file(idir / "setup-code.txt", 128);
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{64}")));
  struct stat st {};
  ASSERT_EQ(::stat((idir / "setup-code.txt").c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = config::read_limited_file(idir / "server.json", config::SERVER_JSON_LIMIT);
  const auto document = nlohmann::json::parse(text);
  // server.json keeps only the SHA-256 hex of the setup code, not the code itself.
  EXPECT_EQ(document["setupHash"], config::sha256_hex(code));
  const std::string key = document["storageKey"];
  // 44 base64 characters ending in a single '=' encode exactly 32 bytes: 11 groups of 4
  // characters, with the last group carrying 2 bytes.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9+/]{43}=")));

  // Golden form: sorted keys at every level, two-space indentation, no final line end.
  const std::string expected =
      std::string("{\n") + "  \"id\": \"" + instance.id.to_string() + "\",\n" + "  \"issuer\": \"" +
      std::string(PLATFORM_ORIGIN) + "\",\n" + "  \"name\": \"Community\",\n" +
      "  \"publicJwk\": {\n"
      "    \"crv\": \"P-256\",\n"
      "    \"kid\": \"test\",\n"
      "    \"kty\": \"EC\",\n"
      "    \"x\": \"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU\",\n"
      "    \"y\": \"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0\"\n"
      "  },\n"
      "  \"region\": \"eu-west\",\n"
      "  \"relay\": {\n"
      "    \"bind\": \"127.0.0.1\",\n"
      "    \"enabled\": true,\n"
      "    \"maxMbps\": 100,\n" +
      "    \"maxPort\": " + std::to_string(instance.ports.media_end) + ",\n" +
      "    \"minPort\": " + std::to_string(instance.ports.media_start) + ",\n" +
      "    \"port\": " + std::to_string(instance.ports.turn) + "\n" + "  },\n" + "  \"setupHash\": \"" +
      config::sha256_hex(code) + "\",\n" + "  \"storageKey\": \"" + key + "\"\n" + "}";
  // The file is compared byte for byte, so key order, indentation and the missing trailing newline
  // all count.
  EXPECT_EQ(text, expected);

  // Every port is free again once the creation is over.
  EXPECT_NO_THROW(bind_instance_ports(instance.ports, c.public_bind));
}

// The 40-port media pool holds blocks at start..start+15 and start+16..start+31. A third block
// would need start+32..start+47, past the pool's end at start+39, so the third creation fails. The
// archived first instance keeps all its ports, which is why every other pool also moves on by one
// for the second instance.
TEST(CreateInstance, WholeMediaBlocksOnlyAndArchivedPortsNeverReused) {
  DataDirOptions options = isolated_pools();
  // 40 ports with blocks of 16: two whole blocks, the last 8 ports are never used.
  options.media_ports.end = static_cast<std::uint16_t>(options.media_ports.start + 39);
  DataDir dir(options);
  auto manager = open_manager(dir.path(), test_options());
  const config::Instance first = create(manager, settings("one"));
  // Archiving does not give ports back to the pools.
  run(set_archived(manager, first.id, true));
  const config::Instance second = create(manager, settings("two"));
  EXPECT_EQ(second.ports.media_start, options.media_ports.start + 16);
  EXPECT_EQ(second.ports.media_end, options.media_ports.start + 31);
  EXPECT_EQ(second.ports.https, options.https_ports.start + 1);
  EXPECT_EQ(second.ports.backend, options.backend_ports.start + 1);
  EXPECT_EQ(second.ports.turn, options.relay_ports.start + 1);
  EXPECT_EQ(message_of([&] { create(manager, settings("three")); }),
            "No free media block, or a selected port became occupied; retry after checking the host");
}

// The https port is held for TCP, so https moves to start+1. Backend is untouched and stays at
// start. The relay port, held for UDP only, is still skipped. One busy port at start+5 rules out
// the whole first media block, so media begins at start+16.
TEST(CreateInstance, PortsHeldByOtherSocketsArePassedOver) {
  DataDir dir(isolated_pools());
  const config::Config& c = dir.config();
  auto manager = open_manager(dir.path(), test_options());
  // The first https port held for TCP, the first relay port held for UDP only, and one port of the
  // first media block.
  Socket https = bind_tcp_listener(c.public_bind, c.https_ports.start);
  Socket relay = bind_udp_socket(c.public_bind, c.relay_ports.start);
  Socket media = bind_udp_socket(c.public_bind, static_cast<std::uint16_t>(c.media_ports.start + 5));
  const config::Instance instance = create(manager, settings());
  EXPECT_EQ(instance.ports.https, c.https_ports.start + 1);
  EXPECT_EQ(instance.ports.backend, c.backend_ports.start);
  EXPECT_EQ(instance.ports.turn, c.relay_ports.start + 1);
  EXPECT_EQ(instance.ports.media_start, c.media_ports.start + 16);
}

// With a limit of one instance, the replay still succeeds because it creates nothing. It returns
// the stored record as it is now: revision 2 after archiving, archived set, state.json unchanged
// and still a single instance directory.
TEST(CreateInstance, ReplayByRequestId) {
  DataDirOptions options = isolated_pools();
  options.max_instances = 1;
  DataDir dir(options);
  auto manager = open_manager(dir.path(), test_options());
  const config::Uuid request = config::Uuid::random_v4();
  const config::Instance first = create(manager, settings(), request);
  run(set_archived(manager, first.id, true));

  // Same settings: the stored instance as it is now, nothing written, also past the limit and archived.
  const config::Disk before = dir.read_state();
  const config::Instance again = create(manager, settings(), request);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.created_at, first.created_at);
  EXPECT_EQ(again.revision, 2u);
  EXPECT_TRUE(again.archived);
  EXPECT_EQ(dir.read_state(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "instances"), fs::directory_iterator()), 1);

  // A trailing space in the label already makes the settings differ; the comparison does not trim.
  EXPECT_EQ(message_of([&] { create(manager, settings("Community "), request); }),
            "Request ID was already used with different settings");
  // A new request id is counted against the limit, and the archived instance still counts.
  EXPECT_EQ(message_of([&] { create(manager, settings()); }),
            "Instance limit reached (archived instances retain their ports)");
  // A default-constructed Uuid is refused before any other check shown here.
  EXPECT_EQ(message_of([&] { create(manager, settings(), config::Uuid()); }), "A request UUID is required");
}

// Replacing state.json with a non-empty directory makes the save fail. The registry in memory then
// holds neither the instance nor an audit entry, while the instance directory and its three files
// stay on disk.
TEST(CreateInstance, FailedSaveLeavesRegistryAndKeepsTheDirectory) {
  DataDir dir(isolated_pools());
  auto manager = open_manager(dir.path(), test_options());
  fs::remove(dir.path() / "state.json");
  fs::create_directories(dir.path() / "state.json" / "blocker");
  EXPECT_NE(message_of([&] { create(manager, settings()); }), "");
  {
    auto state = manager->state.lock();
    EXPECT_TRUE(state->instances.empty());
  }
  {
    auto state = manager->state.lock();
    EXPECT_TRUE(state->audit.empty());
  }
  // Exactly one directory is expected under instances, so the iterator on the next line names the
  // one left behind.
  ASSERT_EQ(std::distance(fs::directory_iterator(dir.path() / "instances"), fs::directory_iterator()), 1);
  const fs::path left = fs::directory_iterator(dir.path() / "instances")->path();
  EXPECT_TRUE(fs::exists(left / "tmp"));
  EXPECT_TRUE(fs::exists(left / "server.json"));
  EXPECT_TRUE(fs::exists(left / "setup-code.txt"));
}

}  // namespace
}  // namespace sarovel::manager
