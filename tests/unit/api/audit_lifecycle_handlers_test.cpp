// Stop and restart in the cases the main tests leave out: a process tree that cannot be stopped, a stop
// of an archived instance, and a stop that waits for a start.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/lifecycle_handlers.hpp"
#include "lifecycle_fixture.hpp"
#include "manager/start.hpp"
#include "support/frozen_processes.hpp"
#include "support/start_fixture.hpp"

namespace sarovel::api {
namespace {

using namespace manager;
using namespace manager::testing;
using namespace api::testing;
using sarovel::testing::process_alive;
using sarovel::testing::wait_until;

// Stop and restart of a running instance whose tree stop fails: 409 with the stop's error on standard
// error, "requested" alone in the audit log, the error text as it was, the runtime entry gone and, for
// the restart, no start attempted.
TEST(LifecycleHandlers, ATreeStopThatFailsAnswers409AndLeavesOnlyTheRequest) {
  if (auto reason = FrozenProcesses::unavailable_reason())
    GTEST_SKIP() << "cannot freeze a server: " << *reason;
  struct Case {
    const char* name;
    InstanceHandler handler;
    const char* action;
  };
  for (const Case& c : {Case{"stop", stop_instance, "stop"}, Case{"restart", restart_instance, "restart"}}) {
    SCOPED_TRACE(c.name);
    RunningManager m(isolated_pools(), short_stop_timings());
    const config::Instance instance = m.create();
    m.run(start_instance(m.manager(), instance.id));
    const pid_t pid = *m.pid(instance.id);
    m->errors.lock()->insert_or_assign(instance.id, "an older failure");

    Answer answer;
    {
      FrozenProcesses frozen;
      frozen.freeze(pid);
      answer = call(m, c.handler, instance.id);
    }
    EXPECT_EQ(answer.response.status, 409);
    EXPECT_EQ(answer.response.body, nlohmann::json({{"error", OPERATION_FAILED_MESSAGE}}));
    EXPECT_EQ(answer.stderr_text, "Manager operation failed: " + std::string(DEADLINE_ELAPSED) + "\n");
    EXPECT_EQ(m.audit(instance.id),
              (std::vector<AuditLine>{{"start", "requested"}, {"start", "ready"}, {c.action, "requested"}}));
    EXPECT_EQ(m.error_text(instance.id), "an older failure");
    EXPECT_FALSE(m.pid(instance.id)) << "the entry is not put back";
    EXPECT_EQ(m.status(instance.id), "failed");
    EXPECT_TRUE(tcp_port_free(instance.ports.https)) << "the forwarder ended before the tree stop";
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); })) << "released once thawed";
  }
}

TEST(LifecycleHandlers, StoppingAnArchivedInstanceIsRecordedAndLeavesItArchived) {
  RunningManager m;
  const config::Instance instance = m.create();
  m.run(set_archived(m.manager(), instance.id, true));
  const Answer answer = call(m, stop_instance, instance.id);
  EXPECT_EQ(answer.response.status, 200);
  EXPECT_EQ(answer.response.body, nlohmann::json({{"ok", true}}));
  EXPECT_EQ(m.status(instance.id), "archived");
  EXPECT_EQ(m.audit(instance.id),
            (std::vector<AuditLine>{{"archive", "ok"}, {"stop", "requested"}, {"stop", "ok"}}));
}

TEST(LifecycleHandlers, AStopIssuedDuringAStartWaitsForItAndThenStops) {
  Timings timings = fast_timings();
  timings.operation_lock_timeout = 10s;
  RunningManager m(isolated_pools(), timings);
  const config::Instance instance = m.create();
  m.behave(instance.id, {{"health", {{"fail_times", 6}}}});

  asio::cancellation_signal never;
  auto started = m.spawn(start_instance_endpoint(m.manager(), instance.id), never);
  ASSERT_TRUE(wait_until([&] { return m.status(instance.id) == "starting"; }));
  const Answer stopped = call(m, stop_instance, instance.id);
  EXPECT_EQ(started.get().status, 200);
  EXPECT_EQ(stopped.response.status, 200);
  EXPECT_EQ(stopped.stderr_text, "");
  EXPECT_EQ(m.status(instance.id), "stopped");
  EXPECT_EQ(m.audit(instance.id),
            (std::vector<AuditLine>{
                {"start", "requested"}, {"start", "ready"}, {"stop", "requested"}, {"stop", "ok"}}));
}

}  // namespace
}  // namespace sarovel::api
