// Instance list, audit, archive and unarchive over real connections to the management listener, with a
// real Manager behind it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/api_error.hpp"
#include "config/storage.hpp"
#include "server_fixture.hpp"

namespace sarovel::api {
namespace {

using namespace testing;

// The exact body of a failed manager operation, built from the shared message so that this test
// follows any change to its wording.
const std::string OPERATION_FAILED =
    R"({"error":")" + std::string(OPERATION_FAILED_MESSAGE) + R"("})";

// The audit events of GET /api/v1/audit as "action/outcome".
std::vector<std::string> audit_lines(const ApiServer& server, std::size_t count) {
  // One bearer request on a new connection. The events come newest first, so the lines are the
  // `count` newest; std::min caps them when fewer events exist.
  const nlohmann::json events = server.call("GET", "/api/v1/audit").json().at("events");
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < std::min(count, events.size()); ++i) {
    lines.push_back(events[i].at("action").get<std::string>() + "/" + events[i].at("outcome").get<std::string>());
  }
  return lines;
}

// A fresh data directory with isolated pools starts with no instances, so the first answer is the
// empty list byte for byte.
TEST(ServerInstances, StoppedAndArchivedInstancesAsListed) {
  ApiServer server(isolated_pools());
  EXPECT_EQ(server.call("GET", "/api/v1/instances").body, R"({"instances":[]})");

  const config::Uuid first = server.create_instance("First");
  const config::Uuid second = server.create_instance("Second");
  const Reply list = server.call("GET", "/api/v1/instances");
  ASSERT_EQ(list.status, 200u);
  const nlohmann::json instances = list.json().at("instances");
  // The ids are random UUIDs, so comparing their strings checks that the list is sorted by id
  // rather than by creation order.
  ASSERT_EQ(instances.size(), 2u);
  // Ascending instance id, whatever the order of creation.
  EXPECT_LT(instances[0].at("instance").at("id").get<std::string>(),
            instances[1].at("instance").at("id").get<std::string>());

  const nlohmann::json element = server.listed(first);
  std::vector<std::string> keys;
  for (const auto& item : element.items()) keys.push_back(item.key());
  // nlohmann::json keeps object keys in sorted order by default, so this checks the exact set of
  // keys and no extra ones.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "error", "instance", "owner_code_available", "pid",
                                            "started_at", "status"}));
  EXPECT_EQ(element.at("status"), "stopped");
  EXPECT_TRUE(element.at("pid").is_null());
  EXPECT_TRUE(element.at("started_at").is_null());
  EXPECT_TRUE(element.at("error").is_null());
  EXPECT_EQ(element.at("owner_code_available"), true);
  // Development mode serves plain HTTP, so the endpoint is an http URL on the instance's own https
  // port.
  EXPECT_EQ(element.at("endpoint"),
            "http://localhost:" + std::to_string(element.at("instance").at("ports").at("https").get<int>()));
  EXPECT_EQ(element.at("instance").at("settings").at("label"), "First");

  ASSERT_EQ(server.call("POST", "/api/v1/instances/" + second.to_string() + "/archive").status, 200u);
  EXPECT_EQ(server.listed(second).at("status"), "archived");
  EXPECT_EQ(server.listed(second).at("instance").at("archived"), true);
  EXPECT_EQ(server.listed(first).at("status"), "stopped");

  // The owner code is available only while setup-code.txt is a regular file.
  const fs::path code = config::instance_dir(server.manager()->data_dir, first) / "setup-code.txt";
  // Both cases give false: a missing file, and a directory at the same path, which exists but is
  // not a regular file.
  fs::remove(code);
  EXPECT_EQ(server.listed(first).at("owner_code_available"), false);
  fs::create_directory(code);
  EXPECT_EQ(server.listed(first).at("owner_code_available"), false);
}

// Creation leaves revision 1. Each call raises it by one, even when archive meets an already
// archived instance or restore meets a stopped one.
TEST(ServerInstances, ArchiveTwiceAndUnarchiveEachCountAsChanges) {
  ApiServer server(isolated_pools());
  const config::Uuid id = server.create_instance();
  const std::string base = "/api/v1/instances/" + id.to_string();

  struct Step {
    std::string action;
    std::string status;
    int revision;
  };
  const std::vector<Step> steps = {
      {"archive", "archived", 2}, {"archive", "archived", 3}, {"restore", "stopped", 4}, {"restore", "stopped", 5}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action + " to revision " + std::to_string(step.revision));
    const Reply reply = server.call("POST", base + "/" + step.action);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    const nlohmann::json element = server.listed(id);
    EXPECT_EQ(element.at("status"), step.status);
    EXPECT_EQ(element.at("instance").at("revision"), step.revision);
    // Element 0 is the newest event, the one that this step's call just wrote.
    const nlohmann::json newest = server.call("GET", "/api/v1/audit").json().at("events").at(0);
    EXPECT_EQ(newest.at("action"), step.action);
    EXPECT_EQ(newest.at("instance"), id.to_string());
    EXPECT_EQ(newest.at("outcome"), "ok");
  }
  // Five lines: the four steps, newest first, then the creation.
  EXPECT_EQ(audit_lines(server, 5),
            (std::vector<std::string>{"restore/ok", "restore/ok", "archive/ok", "archive/ok", "create/ok"}));
  // The registry on disk agrees.
  EXPECT_EQ(server.dir().read_state().instances.at(id).revision, 5u);

  // An unknown instance is a failed operation: the fixed answer, the reason on standard error only.
  ::testing::internal::CaptureStderr();
  const Reply unknown = server.call("POST", "/api/v1/instances/" + config::Uuid::random_v4().to_string() + "/archive");
  // The call blocks until its reply arrives, so the manager's message is already written when the
  // capture ends.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(unknown.status, 409u);
  EXPECT_EQ(unknown.body, OPERATION_FAILED);
  EXPECT_NE(err.find("Manager operation failed: Instance not found\n"), std::string::npos) << err;
  // The failed operation writes no audit entry: the newest event is still the last restore.
  EXPECT_EQ(audit_lines(server, 1), std::vector<std::string>{"restore/ok"});
}

TEST(ServerAudit, NewestFirstAndCappedAtTwoHundred) {
  std::vector<config::Audit> log;
  const config::Uuid subject = config::Uuid::random_v4();
  // Runs before the manager opens the directory, so state.json starts with 500 entries.
  ApiServer server(isolated_pools(), fast_timings(), [&](sarovel::testing::DataDir& dir) {
    config::Disk disk;
    for (int i = 0; i < 500; ++i) {
      char at[32];
      // Entry i is stamped i seconds after midnight, for example i = 125 gives 00:02:05. The
      // stamps rise with the index, so the log's order is also time order.
      std::snprintf(at, sizeof at, "2024-01-01T%02d:%02d:%02dZ", i / 3600, i / 60 % 60, i % 60);
      // Odd i is "start" and even i is "stop". Every fifth entry has no instance, and multiples of
      // 3 are "requested".
      log.push_back(config::Audit{at, i % 2 ? "start" : "stop",
                                  i % 5 == 0 ? std::optional<config::Uuid>() : std::optional(subject),
                                  i % 3 ? "ok" : "requested"});
    }
    disk.audit = log;
    dir.write_state(disk);
  });

  auto events = server.call("GET", "/api/v1/audit").json().at("events");
  ASSERT_EQ(events.size(), 200u);
  // The answer holds the 200 newest entries, newest first, so event i is log[499 - i].
  for (std::size_t i = 0; i < events.size(); ++i) {
    const config::Audit& entry = log[log.size() - 1 - i];
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].at("at"), entry.at);
    EXPECT_EQ(events[i].at("action"), entry.action);
    EXPECT_EQ(events[i].at("outcome"), entry.outcome);
    if (entry.instance) {
      EXPECT_EQ(events[i].at("instance"), entry.instance->to_string());
    } else {
      EXPECT_TRUE(events[i].at("instance").is_null());
    }
  }
  EXPECT_EQ(events.back().at("at"), log[300].at);  // the 301st entry of state.json
  std::vector<std::string> keys;
  for (const auto& item : events[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "at", "instance", "outcome"}));

  // A new entry pushes the oldest one out of the 500 kept and comes first in the answer.
  const config::Uuid id = server.create_instance();
  // Creation adds a 501st entry, and the oldest, log[0], is dropped. The answer becomes the create
  // event followed by log[499] down to log[301].
  events = server.call("GET", "/api/v1/audit").json().at("events");
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events[0].at("action"), "create");
  EXPECT_EQ(events[0].at("instance"), id.to_string());
  EXPECT_EQ(events[1].at("at"), log.back().at);
  EXPECT_EQ(events.back().at("at"), log[301].at);
  EXPECT_EQ(server.dir().read_state().audit.size(), 500u);
}

TEST(ServerAudit, AnEmptyLogAnswersAnEmptyList) {
  // A default data directory has no audit entries, so the list is empty byte for byte.
  ApiServer server;
  const Reply reply = server.call("GET", "/api/v1/audit");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"events":[]})");
}

}  // namespace
}  // namespace sarovel::api
