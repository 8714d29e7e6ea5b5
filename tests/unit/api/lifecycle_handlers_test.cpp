// The start, stop and restart handlers against a real Manager and the stand-in server.

#include "api/lifecycle_handlers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/storage.hpp"
#include "lifecycle_fixture.hpp"
#include "manager/start.hpp"
#include "support/start_fixture.hpp"

namespace sarovel::api {
namespace {

using namespace manager;
using namespace manager::testing;
using namespace api::testing;

const nlohmann::json OK = {{"ok", true}};
const nlohmann::json REFUSED = {{"error", OPERATION_FAILED_MESSAGE}};

TEST(LifecycleHandlers, StartStopRestartAnswersAndAuditTrail) {
  RunningManager m;
  const config::Instance instance = m.create();

  auto answer = call(m, start_instance_endpoint, instance.id);
  EXPECT_EQ(answer.response.status, 200);
  EXPECT_EQ(answer.response.body, OK);
  EXPECT_EQ(m.status(instance.id), "running");
  EXPECT_EQ(answer.stderr_text, "");

  // Starting a running instance answers ok and writes nothing.
  EXPECT_EQ(call(m, start_instance_endpoint, instance.id).response.body, OK);

  const pid_t first = *m.pid(instance.id);
  EXPECT_EQ(call(m, restart_instance, instance.id).response.body, OK);
  EXPECT_EQ(m.status(instance.id), "running");
  EXPECT_NE(m.pid(instance.id), first);
  EXPECT_FALSE(sarovel::testing::process_alive(first));

  EXPECT_EQ(call(m, stop_instance, instance.id).response.body, OK);
  EXPECT_EQ(m.status(instance.id), "stopped");
  EXPECT_TRUE(tcp_port_free(instance.ports.https)) << "the forwarder is gone";
  // Stopping a stopped instance is fine too, and audited.
  EXPECT_EQ(call(m, stop_instance, instance.id).response.body, OK);

  EXPECT_EQ(m.audit(instance.id), (std::vector<AuditLine>{{"start", "requested"},
                                                          {"start", "ready"},
                                                          {"restart", "requested"},
                                                          {"start", "requested"},
                                                          {"start", "ready"},
                                                          {"stop", "requested"},
                                                          {"stop", "ok"},
                                                          {"stop", "requested"},
                                                          {"stop", "ok"}}));
}

TEST(LifecycleHandlers, StoppingAFailedInstanceClearsItsErrorText) {
  RunningManager m;
  const config::Instance instance = m.create();
  m->errors.lock()->insert_or_assign(instance.id, std::string(STARTUP_FAILED_TEXT));
  EXPECT_EQ(m.status(instance.id), "failed");
  EXPECT_EQ(call(m, stop_instance, instance.id).response.body, OK);
  EXPECT_EQ(m.status(instance.id), "stopped");
  EXPECT_FALSE(m.error_text(instance.id));
}

TEST(LifecycleHandlers, RestartOfAStoppedInstanceStartsIt) {
  RunningManager m;
  const config::Instance instance = m.create();
  EXPECT_EQ(call(m, restart_instance, instance.id).response.body, OK);
  EXPECT_EQ(m.status(instance.id), "running");
  EXPECT_EQ(m.audit(instance.id),
            (std::vector<AuditLine>{{"restart", "requested"}, {"start", "requested"}, {"start", "ready"}}));
}

TEST(LifecycleHandlers, FailuresAnswer409AndNameTheCauseOnStandardError) {
  RunningManager m;
  const config::Instance archived = m.create(plain_settings("archived"));
  m.run(set_archived(m.manager(), archived.id, true));
  const config::Instance blocked = m.create(plain_settings("blocked"));
  Socket holder = bind_tcp_listener(loopback_v4(), blocked.ports.turn);

  struct Case {
    const char* name;
    InstanceHandler handler;
    config::Uuid id;
    std::string line;
    std::vector<AuditLine> audit;
  };
  const config::Uuid unknown = config::Uuid::random_v4();
  const std::vector<Case> cases = {
      {"start of an unknown id", start_instance_endpoint, unknown, "Instance not found", {}},
      {"stop of an unknown id", stop_instance, unknown, "Instance not found", {}},
      {"restart of an unknown id", restart_instance, unknown, "Instance not found", {}},
      {"start of an archived instance",
       start_instance_endpoint,
       archived.id,
       "Restore the archived instance first",
       {{"archive", "ok"}}},
      {"restart of an archived instance",
       restart_instance,
       archived.id,
       "Restore the archived instance first",
       {{"archive", "ok"}, {"restart", "requested"}}},
      // Only the outermost message: not the operating system's cause below it.
      {"start with a port taken",
       start_instance_endpoint,
       blocked.id,
       "A reserved port is occupied; no process was launched",
       {{"start", "requested"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(m, c.handler, c.id);
    EXPECT_EQ(answer.response.status, 409);
    EXPECT_EQ(answer.response.body, REFUSED);
    EXPECT_EQ(answer.stderr_text, "Manager operation failed: " + c.line + "\n");
    EXPECT_EQ(m.audit(c.id), c.audit);
  }
}

TEST(LifecycleHandlers, BusyLockAndUnfinishedDataSwitchAnswer409WithoutTouchingTheInstance) {
  RunningManager m;
  const config::Instance instance = m.create();
  for (const InstanceHandler& handler : {InstanceHandler(start_instance_endpoint),
                                         InstanceHandler(stop_instance), InstanceHandler(restart_instance)}) {
    {
      auto held = m->operation_lock.try_lock();
      ASSERT_TRUE(held);
      auto answer = call(m, handler, instance.id);
      EXPECT_EQ(answer.response.status, 409);
      EXPECT_EQ(answer.stderr_text,
                "Manager operation failed: Another instance operation is still running\n");
    }
    config::write_atomic(m->data_dir / "transaction.json", "{}");
    auto answer = call(m, handler, instance.id);
    fs::remove(m->data_dir / "transaction.json");
    EXPECT_EQ(answer.response.status, 409);
    EXPECT_EQ(answer.stderr_text,
              std::string("Manager operation failed: ") + std::string(RECOVERY_REQUIRED_MESSAGE) + "\n");
    EXPECT_FALSE(m->operation_lock.is_locked()) << "the lock is let go";
  }
  EXPECT_EQ(m.audit(instance.id), std::vector<AuditLine>{});
  EXPECT_EQ(m.status(instance.id), "stopped");
}

TEST(LifecycleHandlers, StopWhoseRequestCannotBeRecordedChangesNothing) {
  RunningManager m;
  const config::Instance instance = m.create();
  EXPECT_EQ(call(m, start_instance_endpoint, instance.id).response.body, OK);
  m->errors.lock()->insert_or_assign(instance.id, "stale");
  {
    auto block = m.block_state_writes();
    EXPECT_EQ(call(m, stop_instance, instance.id).response.status, 409);
  }
  EXPECT_EQ(m.status(instance.id), "running");
  EXPECT_EQ(m.error_text(instance.id), "stale");
  EXPECT_EQ(m.audit(instance.id), (std::vector<AuditLine>{{"start", "requested"}, {"start", "ready"}}));
}

}  // namespace
}  // namespace sarovel::api
