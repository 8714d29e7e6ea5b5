// The start, stop and restart handlers against a real Manager and the stand-in server.

#include "api/lifecycle_handlers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/storage.hpp"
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

// Every successful lifecycle call answers with this body; it is compared as a JSON value, so
// spacing and member order in the reply do not matter.
const nlohmann::json OK = {{"ok", true}};
// Every refusal carries the same generic message in its body, so the specific cause can only be
// checked through the captured standard error.
const nlohmann::json REFUSED = {{"error", OPERATION_FAILED_MESSAGE}};

// The expected audit list at the end has nine lines, and the second start contributes none of
// them. That is how this test shows that starting an already running instance records nothing.
TEST(LifecycleHandlers, StartStopRestartAnswersAndAuditTrail) {
  RunningManager m;
  const config::Instance instance = m.create();

  // `call` captures standard error around the handler. An empty capture shows that the success
  // path prints nothing.
  auto answer = call(m, start_instance_endpoint, instance.id);
  EXPECT_EQ(answer.response.status, 200);
  EXPECT_EQ(answer.response.body, OK);
  EXPECT_EQ(m.status(instance.id), "running");
  EXPECT_EQ(answer.stderr_text, "");

  // Starting a running instance answers ok and writes nothing.
  EXPECT_EQ(call(m, start_instance_endpoint, instance.id).response.body, OK);

  // The pid is read before the restart. A different pid afterwards, with the old process gone,
  // shows that the restart replaced the process rather than keeping it.
  const pid_t first = *m.pid(instance.id);
  EXPECT_EQ(call(m, restart_instance, instance.id).response.body, OK);
  EXPECT_EQ(m.status(instance.id), "running");
  EXPECT_NE(m.pid(instance.id), first);
  EXPECT_FALSE(sarovel::testing::process_alive(first));

  EXPECT_EQ(call(m, stop_instance, instance.id).response.body, OK);
  EXPECT_EQ(m.status(instance.id), "stopped");
  // The instance's https port being bindable again means whatever listened on it was closed by the
  // stop.
  EXPECT_TRUE(tcp_port_free(instance.ports.https)) << "the forwarder is gone";
  // Stopping a stopped instance is fine too, and audited.
  EXPECT_EQ(call(m, stop_instance, instance.id).response.body, OK);

  // A restart writes its own "requested" and then a full start pair. Each stop writes "requested"
  // and "ok", including the second stop of an already stopped instance.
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
  {
    // The lock guard lives only inside this block, so it is released before the handler runs and
    // can take the same lock itself.
    auto errors = m->errors.lock();
    errors->insert_or_assign(instance.id, std::string(STARTUP_FAILED_TEXT));
  }
  // No process is running and an error text is held, and that alone makes the status read
  // "failed".
  EXPECT_EQ(m.status(instance.id), "failed");
  EXPECT_EQ(call(m, stop_instance, instance.id).response.body, OK);
  EXPECT_EQ(m.status(instance.id), "stopped");
  // `error_text` returns an optional. A false result means the entry was erased, not merely
  // emptied.
  EXPECT_FALSE(m.error_text(instance.id));
}

TEST(LifecycleHandlers, RestartOfAStoppedInstanceStartsIt) {
  RunningManager m;
  const config::Instance instance = m.create();
  // A restart of a stopped instance writes no stop lines at all: only its own "requested",
  // followed by the start pair.
  EXPECT_EQ(call(m, restart_instance, instance.id).response.body, OK);
  EXPECT_EQ(m.status(instance.id), "running");
  EXPECT_EQ(m.audit(instance.id),
            (std::vector<AuditLine>{{"restart", "requested"}, {"start", "requested"}, {"start", "ready"}}));
}

TEST(LifecycleHandlers, FailuresAnswer409AndNameTheCauseOnStandardError) {
  RunningManager m;
  const config::Instance archived = m.create(plain_settings("archived"));
  // The instance is archived through the manager directly rather than a handler. This is why its
  // audit starts with "archive ok" in the cases below.
  m.run(set_archived(m.manager(), archived.id, true));
  const config::Instance blocked = m.create(plain_settings("blocked"));
  // `holder` keeps the instance's turn port bound until the test ends, so every start of `blocked`
  // finds that port occupied.
  Socket holder = bind_tcp_listener(loopback_v4(), blocked.ports.turn);

  struct Case {
    const char* name;
    InstanceHandler handler;
    config::Uuid id;
    std::string line;
    std::vector<AuditLine> audit;
  };
  const config::Uuid unknown = config::Uuid::random_v4();
  // The cases share one manager, so audit lists accumulate per id. The archived id appears twice:
  // its start case must come first, because it expects only "archive ok", while the later restart
  // case expects that line plus "restart requested". A start of an archived instance is refused
  // before it records anything. A restart records its "requested" first. Unknown ids never get an
  // audit line.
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
    // The cause is a single line: a fixed prefix, the outermost message and a newline.
    EXPECT_EQ(answer.stderr_text, "Manager operation failed: " + c.line + "\n");
    EXPECT_EQ(m.audit(c.id), c.audit);
  }
}

TEST(LifecycleHandlers, BusyLockAndUnfinishedDataSwitchAnswer409WithoutTouchingTheInstance) {
  RunningManager m;
  const config::Instance instance = m.create();
  // Each handler is refused twice: once while the operation lock is held here, and once while a
  // transaction file is present.
  for (const InstanceHandler& handler : {InstanceHandler(start_instance_endpoint),
                                         InstanceHandler(stop_instance), InstanceHandler(restart_instance)}) {
    {
      // `try_lock` returns a guard that is true only if the lock was free. The handler then finds
      // it held until the guard's block ends.
      auto held = m->operation_lock.try_lock();
      ASSERT_TRUE(held);
      auto answer = call(m, handler, instance.id);
      EXPECT_EQ(answer.response.status, 409);
      EXPECT_EQ(answer.stderr_text,
                "Manager operation failed: Another instance operation is still running\n");
    }
    // An atomic write leaves the file complete before the call. It is removed straight after the
    // call, so the next handler's busy-lock case meets only the held lock.
    config::write_atomic(m->data_dir / "transaction.json", "{}");
    auto answer = call(m, handler, instance.id);
    fs::remove(m->data_dir / "transaction.json");
    EXPECT_EQ(answer.response.status, 409);
    EXPECT_EQ(answer.stderr_text,
              std::string("Manager operation failed: ") + std::string(RECOVERY_REQUIRED_MESSAGE) + "\n");
    // The handler must release the lock on refusal. Otherwise the next iteration's `try_lock`
    // would fail its assertion.
    EXPECT_FALSE(m->operation_lock.is_locked()) << "the lock is let go";
  }
  // Neither refusal wrote to the audit log, and no handler got far enough to start the instance.
  EXPECT_EQ(m.audit(instance.id), std::vector<AuditLine>{});
  EXPECT_EQ(m.status(instance.id), "stopped");
}

TEST(LifecycleHandlers, StopWhoseRequestCannotBeRecordedChangesNothing) {
  RunningManager m;
  const config::Instance instance = m.create();
  EXPECT_EQ(call(m, start_instance_endpoint, instance.id).response.body, OK);
  {
    auto errors = m->errors.lock();
    errors->insert_or_assign(instance.id, "stale");
  }
  {
    // While this guard lives, state writes are blocked. The stop cannot record its request, so it
    // refuses before touching the process, the error text or the log.
    auto block = m.block_state_writes();
    EXPECT_EQ(call(m, stop_instance, instance.id).response.status, 409);
  }
  EXPECT_EQ(m.status(instance.id), "running");
  EXPECT_EQ(m.error_text(instance.id), "stale");
  EXPECT_EQ(m.audit(instance.id), (std::vector<AuditLine>{{"start", "requested"}, {"start", "ready"}}));
}

// Stop and restart in the cases the tests above leave out: a process tree that cannot be stopped, a stop
// of an archived instance, and a stop that waits for a start.

// Stop and restart of a running instance whose tree stop fails: 409 with the stop's error on standard
// error, "requested" alone in the audit log, the error text as it was, the runtime entry gone and, for
// the restart, no start attempted.
TEST(LifecycleHandlers, ATreeStopThatFailsAnswers409AndLeavesOnlyTheRequest) {
  // Freezing a process depends on the host. Without it, the failing tree stop cannot be produced,
  // so the test is skipped.
  if (auto reason = FrozenProcesses::unavailable_reason())
    GTEST_SKIP() << "cannot freeze a server: " << *reason;
  struct Case {
    const char* name;
    InstanceHandler handler;
    const char* action;
  };
  for (const Case& c : {Case{"stop", stop_instance, "stop"}, Case{"restart", restart_instance, "restart"}}) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh manager, so its audit log starts empty. The short stop timings make
    // the tree-stop deadline run out quickly against a frozen process.
    RunningManager m(isolated_pools(), short_stop_timings());
    const config::Instance instance = m.create();
    m.run(start_instance(m.manager(), instance.id));
    const pid_t pid = *m.pid(instance.id);
    {
      auto errors = m->errors.lock();
      errors->insert_or_assign(instance.id, "an older failure");
    }

    Answer answer;
    {
      // The freezer's scope closes right after the call. The later wait for the process to exit
      // therefore runs on a thawed process.
      FrozenProcesses frozen;
      frozen.freeze(pid);
      answer = call(m, c.handler, instance.id);
    }
    EXPECT_EQ(answer.response.status, 409);
    EXPECT_EQ(answer.response.body, nlohmann::json({{"error", OPERATION_FAILED_MESSAGE}}));
    // The cause on standard error is the elapsed deadline: the frozen tree did not stop in time.
    EXPECT_EQ(answer.stderr_text, "Manager operation failed: " + std::string(DEADLINE_ELAPSED) + "\n");
    EXPECT_EQ(m.audit(instance.id),
              (std::vector<AuditLine>{{"start", "requested"}, {"start", "ready"}, {c.action, "requested"}}));
    EXPECT_EQ(m.error_text(instance.id), "an older failure");
    EXPECT_FALSE(m.pid(instance.id)) << "the entry is not put back";
    // With the runtime entry gone and the old error text still held, the status reads "failed".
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
  // Stopping an archived instance succeeds and is audited, but the status stays "archived".
  EXPECT_EQ(m.status(instance.id), "archived");
  EXPECT_EQ(m.audit(instance.id),
            (std::vector<AuditLine>{{"archive", "ok"}, {"stop", "requested"}, {"stop", "ok"}}));
}

TEST(LifecycleHandlers, AStopIssuedDuringAStartWaitsForItAndThenStops) {
  Timings timings = fast_timings();
  // The long lock timeout lets the stop wait out the start instead of being refused as busy.
  timings.operation_lock_timeout = 10s;
  RunningManager m(isolated_pools(), timings);
  const config::Instance instance = m.create();
  // Six failed health checks keep the start in "starting" long enough for the stop to arrive
  // mid-start.
  m.behave(instance.id, {{"health", {{"fail_times", 6}}}});

  asio::cancellation_signal never;
  // `spawn` runs the start in the background. The cancellation signal is never emitted, so the
  // start is not cancelled.
  auto started = m.spawn(start_instance_endpoint(m.manager(), instance.id), never);
  // The stop is issued only once the start is visibly under way.
  ASSERT_TRUE(wait_until([&] { return m.status(instance.id) == "starting"; }));
  const Answer stopped = call(m, stop_instance, instance.id);
  // `get` blocks until the background start has finished. The start still answers 200 even though
  // a stop was waiting behind it.
  EXPECT_EQ(started.get().status, 200);
  EXPECT_EQ(stopped.response.status, 200);
  EXPECT_EQ(stopped.stderr_text, "");
  EXPECT_EQ(m.status(instance.id), "stopped");
  // The start's pair fully precedes the stop's pair, so the stop recorded nothing until the start
  // was done.
  EXPECT_EQ(m.audit(instance.id),
            (std::vector<AuditLine>{
                {"start", "requested"}, {"start", "ready"}, {"stop", "requested"}, {"stop", "ok"}}));
}

}  // namespace
}  // namespace sarovel::api
