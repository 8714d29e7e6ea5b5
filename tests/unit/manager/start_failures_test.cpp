// Start and autostart in the cases the main tests leave out: a process tree that cannot be stopped after
// a failed probe, a forwarder for a vanished entry, and an autostart during an unfinished data switch.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/storage.hpp"
#include "manager/background.hpp"
#include "manager/start.hpp"
#include "support/frozen_processes.hpp"
#include "support/start_fixture.hpp"

namespace sarovel::manager {
namespace {

using namespace testing;
using sarovel::testing::process_alive;
using sarovel::testing::wait_until;

// A start whose probe fails and whose tree stop then fails returns the stop's error: no "failed" entry,
// no error text, and no runtime entry.
TEST(StartInstance, ATreeStopThatFailsAfterAFailedProbeIsReturnedInstead) {
  if (auto reason = FrozenProcesses::unavailable_reason()) GTEST_SKIP() << "cannot freeze a server: " << *reason;
  Timings timings = short_stop_timings();
  timings.startup_timeout = 1s;
  RunningManager m(isolated_pools(), timings);
  const config::Instance instance = m.create();
  m.behave(instance.id, {{"health", {{"fail_times", 100000}}}});

  asio::cancellation_signal never;
  std::string error;
  pid_t pid = 0;
  {
    FrozenProcesses frozen;
    auto started = m.spawn(start_instance(m.manager(), instance.id), never);
    ASSERT_TRUE(wait_until([&] { return m.status(instance.id) == "starting"; }));
    pid = *m.pid(instance.id);
    frozen.freeze(pid);
    error = failure_of(started);
  }
  EXPECT_EQ(error, DEADLINE_ELAPSED);
  EXPECT_EQ(m.audit(instance.id), (std::vector<AuditLine>{{"start", "requested"}}));
  EXPECT_FALSE(m.error_text(instance.id));
  EXPECT_EQ(m.status(instance.id), "stopped");
  EXPECT_TRUE(tcp_port_free(instance.ports.https)) << "the public listener is closed";
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }));
}

// The entry is taken away (by something outside the operation lock) while the decisive health answer
// is on its way: the start records nothing into the table, and the forwarder it started is ended at
// once instead of holding the public port for nobody.
TEST(StartInstance, AForwarderForAVanishedEntryDoesNotKeepThePublicPort) {
  Timings timings = fast_timings();
  timings.probe_request_timeout = 3s;
  timings.startup_timeout = 5s;
  RunningManager m(isolated_pools(), timings);
  const config::Instance instance = m.create();
  m.behave(instance.id, {{"health", {{"delay_ms", 700}}}});

  asio::cancellation_signal never;
  auto started = m.spawn(start_instance(m.manager(), instance.id), never);
  ASSERT_TRUE(wait_until([&] { return m.status(instance.id) == "starting"; }));
  ASSERT_TRUE(wait_until([&] {
    auto env = sarovel::testing::wait_for_community_server_env(instance.ports.backend, 1000ms);
    return env.value("health_requests", 0) >= 1;
  }));
  // Kept alive outside the table, so that the pending answer still comes.
  std::optional<InstanceRuntime> taken;
  {
    auto processes = m->processes.lock();
    auto it = processes->find(instance.id);
    ASSERT_NE(it, processes->end());
    taken.emplace(std::move(it->second));
    processes->erase(it);
  }
  EXPECT_EQ(failure_of(started), "");
  EXPECT_FALSE(m.pid(instance.id)) << "the entry is not recreated";
  EXPECT_TRUE(wait_until([&] { return tcp_port_free(instance.ports.https); })) << "the forwarder was ended";
  EXPECT_EQ(m.audit(instance.id), (std::vector<AuditLine>{{"start", "requested"}, {"start", "ready"}}));
  taken.reset();
}

TEST(Autostart, AnUnfinishedDataSwitchIsAFailureOfEveryInstance) {
  RunningManager m;
  config::Settings settings = plain_settings("a");
  settings.autostart = true;
  const config::Instance instance = m.create(settings);
  config::write_atomic(m->data_dir / "transaction.json", "{}");
  ::testing::internal::CaptureStderr();
  m.run(autostart_instances(m.manager()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  fs::remove(m->data_dir / "transaction.json");
  EXPECT_EQ(m.status(instance.id), "failed");
  EXPECT_EQ(m.error_text(instance.id), AUTOSTART_FAILED_TEXT);
  EXPECT_EQ(m.audit(instance.id), std::vector<AuditLine>{});
  EXPECT_FALSE(m->operation_lock.is_locked());
}

}  // namespace
}  // namespace sarovel::manager
