// The autostart task and the exit watcher against a real Manager and the stand-in server.

#include "manager/background.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "manager/start.hpp"
#include "support/start_fixture.hpp"
#include "support/storage_steps.hpp"

namespace sarovel::manager {
namespace {

using namespace testing;
using sarovel::testing::process_alive;
using sarovel::testing::wait_until;

// Plain settings with only the autostart flag turned on; the label is passed through unchanged.
config::Settings autostart_settings(std::string label) {
  config::Settings s = plain_settings(std::move(label));
  s.autostart = true;
  return s;
}

// Every audit entry of the registry after the creations, in order, with its instance.
std::vector<std::pair<config::Uuid, AuditLine>> audit_trail(RunningManager& m) {
  std::vector<std::pair<config::Uuid, AuditLine>> out;
  // The entries are copied under the state lock, so the trail is one consistent view even while a
  // background task is writing.
  auto state = m->state.lock();
  for (const auto& entry : state->audit) {
    // Creation entries and entries without an instance are skipped, so the trail holds only what
    // each test did after its m.create calls.
    if (entry.action != "create" && entry.instance)
      out.push_back({*entry.instance, {entry.action, entry.outcome}});
  }
  return out;
}

TEST(Autostart, StartsTheAutostartInstancesInIdOrderOneAfterTheOther) {
  RunningManager m;
  config::Instance a = m.create(autostart_settings("a"));
  config::Instance b = m.create(autostart_settings("b"));
  const config::Instance manual = m.create(plain_settings("manual"));
  const config::Instance archived = m.create(autostart_settings("archived"));
  m.run(set_archived(m.manager(), archived.id, true));
  // After the swap, a names the instance with the lower id, which autostart is expected to start
  // first.
  if (b.id < a.id) std::swap(a, b);
  // The first one is slow to become healthy: the second start must wait for it.
  m.behave(a.id, {{"health", {{"fail_times", 4}}}});

  m.run(autostart_instances(m.manager()));

  EXPECT_EQ(m.status(a.id), "running");
  EXPECT_EQ(m.status(b.id), "running");
  EXPECT_EQ(m.status(manual.id), "stopped");
  EXPECT_EQ(m.status(archived.id), "archived");
  // Skipping an archived instance is not a failure, so it gets no error text.
  EXPECT_FALSE(m.error_text(archived.id));
  const std::vector<std::pair<config::Uuid, AuditLine>> expected = {{archived.id, {"archive", "ok"}},
                                                                    {a.id, {"start", "requested"}},
                                                                    {a.id, {"start", "ready"}},
                                                                    {b.id, {"start", "requested"}},
                                                                    {b.id, {"start", "ready"}}};
  EXPECT_EQ(audit_trail(m), expected);
}

TEST(Autostart, WithoutCandidatesItNeverTakesTheOperationLock) {
  // A lock wait far longer than the test: an autostart that queued for the lock would still be queued
  // when it is looked at below, and would only finish once the test lets go.
  RunningManager m(isolated_pools(), sarovel::testing::fast_timings(60s, 3s));
  m.create(plain_settings("manual"));
  // The test holds the operation lock itself, so any attempt by autostart to wait for it shows up
  // in waiting().
  auto held = m->operation_lock.try_lock();
  ASSERT_TRUE(held);
  asio::cancellation_signal signal;
  std::future<void> done = m.spawn(autostart_instances(m.manager()), signal);
  // This waits for whichever comes first, autostart queueing for the lock or finishing; the check
  // below tells the two apart.
  ASSERT_TRUE(wait_until(
      [&] { return m->operation_lock.waiting() > 0 || done.wait_for(0s) == std::future_status::ready; },
      30'000ms))
      << "hung";
  EXPECT_EQ(m->operation_lock.waiting(), 0u) << "autostart queued for the lock with nothing to start";
  // Releasing the lock lets an autostart that did queue finish, so done.get() cannot hang, and
  // get() rethrows anything the task threw.
  held.reset();
  done.get();
}

TEST(Autostart, FailuresLeaveOnlyTheAutostartTextAndTheNextInstanceStarts) {
  RunningManager m;
  config::Instance a = m.create(autostart_settings("a"));
  config::Instance b = m.create(autostart_settings("b"));
  config::Instance c = m.create(autostart_settings("c"));
  std::vector<config::Instance> sorted{a, b, c};
  // Sorting by id ties each role to its place in the start order: the occupied one first, the
  // unhealthy one second and the one already running last.
  std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  const config::Instance& occupied = sorted[0];
  const config::Instance& unhealthy = sorted[1];
  const config::Instance& fine = sorted[2];
  // Holding a UDP socket on the instance's media port makes its start fail early, so its audit
  // shows the request but no outcome.
  Socket holder = bind_udp_socket(loopback_v4(), occupied.ports.media_end);
  // The health answer reports a different id, so this start is requested and then recorded as
  // failed, after which autostart overwrites its error text.
  m.behave(unhealthy.id, {{"health", {{"id", "someone-else"}}}});
  // Started by an administrator before its turn: left running, nothing written for it.
  m.run(start_instance(m.manager(), fine.id));
  const pid_t fine_pid = *m.pid(fine.id);

  ::testing::internal::CaptureStderr();
  m.run(autostart_instances(m.manager()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the autostart prints nothing";

  EXPECT_EQ(m.status(occupied.id), "failed");
  EXPECT_EQ(m.error_text(occupied.id), AUTOSTART_FAILED_TEXT);
  EXPECT_EQ(m.audit(occupied.id), (std::vector<AuditLine>{{"start", "requested"}}));
  EXPECT_EQ(m.status(unhealthy.id), "failed");
  EXPECT_EQ(m.error_text(unhealthy.id), AUTOSTART_FAILED_TEXT) << "replaces the start's own text";
  EXPECT_EQ(m.audit(unhealthy.id), (std::vector<AuditLine>{{"start", "requested"}, {"start", "failed"}}));
  // The same pid shows autostart left the running process alone rather than starting it again.
  EXPECT_EQ(m.pid(fine.id), fine_pid);
  EXPECT_EQ(m.audit(fine.id), (std::vector<AuditLine>{{"start", "requested"}, {"start", "ready"}}));
}

TEST(Autostart, ABusyLockIsAFailureOfThatInstance) {
  RunningManager m;
  const config::Instance instance = m.create(autostart_settings("a"));
  auto held = m->operation_lock.try_lock();
  ASSERT_TRUE(held);
  // The lock stays held the whole time, so the start is never requested, and the instance gets the
  // failure text but no audit entry.
  m.run(autostart_instances(m.manager()));  // gives up after Timings::operation_lock_timeout
  EXPECT_EQ(m.error_text(instance.id), AUTOSTART_FAILED_TEXT);
  EXPECT_EQ(m.audit(instance.id), std::vector<AuditLine>{});
}

// Runs watch_process_exits for the lifetime of the object. The destructor cancels it through
// signal_ and waits for the task to end, so the watcher never outlives the RunningManager it uses;
// wait() rather than get() keeps any exception from the task from being rethrown in a destructor.
class Watcher {
 public:
  explicit Watcher(RunningManager& m) : m_(m) { done_ = m.spawn(watch_process_exits(m.manager()), signal_); }
  ~Watcher() {
    m_.cancel(signal_);
    done_.wait();
  }

 private:
  RunningManager& m_;
  asio::cancellation_signal signal_;
  std::future<void> done_;
};

TEST(ExitWatcher, NoticesExitsWithinAPassAndMarksTheInstancesFailed) {
  RunningManager m;
  config::Instance a = m.create(plain_settings("a"));
  config::Instance b = m.create(plain_settings("b"));
  const config::Instance stays = m.create(plain_settings("stays"));
  if (b.id < a.id) std::swap(a, b);
  for (const auto& i : {a, b}) {
    // a and b exit on their own 400 ms after starting, while stays keeps running.
    m.behave(i.id, {{"exit_after_ms", 400}});
    m.run(start_instance(m.manager(), i.id));
  }
  m.run(start_instance(m.manager(), stays.id));
  const pid_t a_pid = *m.pid(a.id);
  const pid_t b_pid = *m.pid(b.id);

  Watcher watcher(m);
  // The processes are dead before the watcher can see them; the next wait then covers the status
  // change and the third audit entry.
  ASSERT_TRUE(wait_until([&] { return !process_alive(a_pid) && !process_alive(b_pid); }));
  // The error text is set before the audit entry is written: wait for both.
  ASSERT_TRUE(wait_until(
      [&] {
        return m.status(a.id) == "failed" && m.status(b.id) == "failed" && m.audit(a.id).size() == 3 &&
               m.audit(b.id).size() == 3;
      },
      30'000ms));

  for (const auto& i : {a, b}) {
    EXPECT_EQ(m.error_text(i.id), PROCESS_EXITED_TEXT);
    EXPECT_EQ(m.audit(i.id), (std::vector<AuditLine>{
                                 {"start", "requested"}, {"start", "ready"}, {"process-exit", "failed"}}));
    // After an exit the instance's HTTPS port can be bound again, so forwarding stopped with the
    // process.
    EXPECT_TRUE(tcp_port_free(i.ports.https)) << "the public port is no longer forwarded";
  }
  // Both exits came in one pass, in id order.
  auto trail = audit_trail(m);
  std::vector<config::Uuid> exits;
  for (const auto& [id, line] : trail) {
    if (line.action == "process-exit") exits.push_back(id);
  }
  EXPECT_EQ(exits, (std::vector<config::Uuid>{a.id, b.id}));
  EXPECT_EQ(m.status(stays.id), "running");

  // Nothing is started again: a later pass, which notices the third exit, still leaves them failed.
  ::kill(*m.pid(stays.id), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return m.audit(stays.id).size() == 3u; }, 30'000ms));
  EXPECT_EQ(m.status(a.id), "failed");
  EXPECT_EQ(m.status(b.id), "failed");
}

TEST(ExitWatcher, SkipsItsPassesWhileAnOperationHoldsTheLock) {
  RunningManager m;
  const config::Instance instance = m.create();
  m.behave(instance.id, {{"exit_after_ms", 300}});
  m.run(start_instance(m.manager(), instance.id));
  const pid_t pid = *m.pid(instance.id);

  Watcher watcher(m);
  {
    auto held = m->operation_lock.try_lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(wait_until([&] { return !process_alive(pid); }));
    // Two passes that began after the exit found the lock taken and gave way.
    const std::size_t refused = m->operation_lock.refused_tries();
    ASSERT_TRUE(wait_until([&] { return m->operation_lock.refused_tries() >= refused + 2; }, 60'000ms));
    EXPECT_EQ(m.status(instance.id), "running") << "not looked at while the lock is held";
    EXPECT_EQ(m.audit(instance.id).size(), 2u) << "nothing recorded while the lock is held";
  }
  // Once the lock is released, the next pass records the exit.
  EXPECT_TRUE(wait_until([&] { return m.status(instance.id) == "failed"; }, 60'000ms));
}

TEST(ExitWatcher, AFailedAuditWriteIsPrintedAndTheWatcherGoesOn) {
  RunningManager m;
  const config::Instance first = m.create(plain_settings("first"));
  const config::Instance second = m.create(plain_settings("second"));
  m.behave(first.id, {{"exit_after_ms", 300}});
  m.run(start_instance(m.manager(), first.id));
  m.run(start_instance(m.manager(), second.id));

  ::testing::internal::CaptureStderr();
  // The failed write of the pass's audit entry ends with its temporary file removed.
  sarovel::testing::StorageSteps steps(m->data_dir);
  // True once a rename of a temporary file onto state.json is followed later by an unlink of a
  // temporary file; if there was no rename, the search starts at the end and finds nothing.
  auto write_failed = [&] {
    const auto lines = steps.lines();
    const auto rename = std::find(lines.begin(), lines.end(), "rename *.tmp -> state.json");
    return std::find(rename, lines.end(), "unlink *.tmp") != lines.end();
  };
  auto block = m.block_state_writes();
  Watcher watcher(m);
  EXPECT_TRUE(wait_until([&] { return m.status(first.id) == "failed"; }));
  EXPECT_EQ(m.error_text(first.id), PROCESS_EXITED_TEXT);
  ASSERT_TRUE(wait_until(write_failed, 30'000ms));
  block.reset();
  // The watcher goes on: a later exit is noticed and recorded.
  ::kill(*m.pid(second.id), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return m.status(second.id) == "failed"; }));
  EXPECT_TRUE(wait_until([&] { return m.audit(second.id).size() == 3u; }));

  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 matches only at the start, so this checks the printed line's prefix.
  EXPECT_EQ(err.rfind("Could not record process exit: ", 0), 0u) << err;
  // Exactly one line: only the first exit's audit write failed, and the second exit was recorded
  // without printing.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // The failed write loses only the audit entry: the status and error text checked above still
  // changed.
  EXPECT_EQ(m.audit(first.id), (std::vector<AuditLine>{{"start", "requested"}, {"start", "ready"}}));
}

}  // namespace
}  // namespace sarovel::manager
