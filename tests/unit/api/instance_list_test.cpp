// The instance list is written as text rather than dumped from a built value; these tests hold it to the
// value it stands for, byte for byte, for every shape an element can take, and over the real route.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/endpoints.hpp"
#include "config/storage.hpp"
#include "server_fixture.hpp"

namespace sarovel::api {
namespace {

using namespace testing;

nlohmann::json optional_value(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The list as a free JSON value, element by element from the record's value, compactly dumped with
// invalid bytes replaced: what every other answer of the API is.
std::string list_as_value(const config::Config& config, const std::vector<ListedInstance>& items) {
  nlohmann::json instances = nlohmann::json::array();
  for (const ListedInstance& item : items) {
    instances.push_back(nlohmann::json{
        {"instance", config::instance_to_value(item.instance)},
        {"endpoint", std::string(config.tls ? "https" : "http") + "://" + config.domain + ":" +
                         std::to_string(item.instance.ports.https)},
        {"status", std::string(item.status)},
        {"pid", item.pid ? nlohmann::json(*item.pid) : nlohmann::json(nullptr)},
        {"started_at", optional_value(item.started_at)},
        {"error", optional_value(item.error)},
        {"owner_code_available", item.owner_code_available},
    });
  }
  return nlohmann::json{{"instances", std::move(instances)}}.dump(-1, ' ', false,
                                                                  nlohmann::json::error_handler_t::replace);
}

config::Instance record(std::string label, bool archived, bool relay) {
  config::Instance instance;
  instance.id = config::Uuid::random_v4();
  instance.request_id = config::Uuid::random_v4();
  instance.created_at = "2026-03-01T10:20:30Z";
  instance.revision = 7;
  instance.archived = archived;
  instance.settings = {std::move(label), "eu-west", relay, relay ? 250u : 0u, 1024, !relay};
  instance.ports = {10007, 20007, 30007, 40700, 40799};
  instance.release = std::string(64, 'a');
  return instance;
}

TEST(InstanceListText, MatchesTheListBuiltAsAValueForEveryShape) {
  std::vector<ListedInstance> items;
  // Running, with its process and start time, relay on.
  items.push_back(
      {record("Running", false, true), "running", 4242, "2026-03-01T11:00:00Z", std::nullopt, true});
  // Starting: a process, not yet ready; an old error text is still shown.
  items.push_back({record("Starting", false, false), "starting", 77, "2026-03-01T11:00:01Z",
                   "Startup failed. Check the binary, memory limit and port availability.", true});
  // A runtime entry whose child has been reaped: no pid, but a start time.
  items.push_back(
      {record("Reaped", false, false), "running", std::nullopt, "2026-03-01T11:00:02Z", std::nullopt, false});
  // Stopped, relay off, no owner code.
  items.push_back(
      {record("Stopped", false, false), "stopped", std::nullopt, std::nullopt, std::nullopt, false});
  // Failed with the exit text; archived with an error left over.
  items.push_back({record("Failed", false, true), "failed", std::nullopt, std::nullopt,
                   "The server process exited. Restart it after checking the instance settings.", true});
  items.push_back(
      {record("Archived", true, false), "archived", std::nullopt, std::nullopt, "old \"error\"\n", true});
  // Texts that need escaping, characters beyond ASCII, and bytes that are not UTF-8 (an error text is
  // memory only and never validated).
  items.push_back({record("Qu\"ote \\ tab\t \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", false, false), "failed",
                   std::nullopt, std::nullopt, "bad \xff\xfe bytes \x01", false});
  items.back().instance.settings.region = "r\xc3\xa9gion \x7f";
  items.back().instance.revision = 18446744073709551615u;
  items.back().instance.ports = {65535, 1, 0, 0, 65535};

  config::Config plain;
  plain.domain = "play.example.test";
  config::Config secure = plain;
  secure.tls = config::TlsFiles{"/etc/cert.pem", "/etc/key.pem"};
  for (const config::Config* config : {&plain, &secure}) {
    EXPECT_EQ(instance_list_text(*config, items), list_as_value(*config, items));
    EXPECT_EQ(instance_list_text(*config, {}), R"({"instances":[]})");
    for (const ListedInstance& item : items) {
      EXPECT_EQ(instance_list_text(*config, {item}), list_as_value(*config, {item}))
          << item.instance.settings.label;
    }
  }
}

// The route, with a real manager: the answer equals the list built as a value from the manager's own
// tables, with each owner code asked of the file system by its full path.
TEST(InstanceListText, TheRouteAnswersWhatTheTablesHold) {
  ApiServer server(isolated_pools());  // room for three instances
  const config::Uuid kept = server.create_instance("Kept");
  const config::Uuid removed = server.create_instance("Archived, code removed");
  const config::Uuid replaced = server.create_instance("Code replaced");
  ASSERT_EQ(server.call("POST", "/api/v1/instances/" + removed.to_string() + "/archive").status, 200u);
  manager::Manager& manager = *server.manager();
  fs::remove(config::instance_dir(manager.data_dir, removed) / "setup-code.txt");
  fs::remove(config::instance_dir(manager.data_dir, replaced) / "setup-code.txt");
  fs::create_directory(config::instance_dir(manager.data_dir, replaced) / "setup-code.txt");
  {
    auto errors = manager.errors.lock();
    errors->emplace(kept, "Autostart failed; inspect port availability and configuration.");
  }

  std::vector<ListedInstance> expected;
  {
    auto disk = manager.state.lock();
    auto processes = manager.processes.lock();
    auto errors = manager.errors.lock();
    for (const auto& [id, instance] : disk->instances) {
      std::error_code ec;
      const auto error = errors->find(id);
      expected.push_back(
          {instance, manager::instance_status(instance, *processes, *errors), std::nullopt, std::nullopt,
           error == errors->end() ? std::nullopt : std::optional(error->second),
           fs::is_regular_file(config::instance_dir(manager.data_dir, id) / "setup-code.txt", ec)});
    }
  }
  ASSERT_EQ(expected.size(), 3u);
  const Reply reply = server.call("GET", "/api/v1/instances");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, list_as_value(manager.config, expected));
  EXPECT_EQ(server.listed(kept).at("status"), "failed");
  EXPECT_EQ(server.listed(kept).at("owner_code_available"), true);
  EXPECT_EQ(server.listed(removed).at("owner_code_available"), false);
  EXPECT_EQ(server.listed(replaced).at("owner_code_available"), false);
}

}  // namespace
}  // namespace sarovel::api
