// The instance stop at the end of serve: one instance whose process tree cannot be stopped does not
// keep the others running, and is reported on one line of standard error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/serve_manager.hpp"
#include "manager/start.hpp"
#include "support/frozen_processes.hpp"
#include "support/start_fixture.hpp"

namespace sarovel::cli {
namespace {

using manager::testing::FrozenProcesses;
using manager::testing::RunningManager;
using manager::testing::plain_settings;
using namespace std::chrono_literals;

TEST(ServeShutdown, AFailedTreeStopIsPrintedOnceAndTheNextInstanceIsStoppedAllTheSame) {
  if (auto reason = FrozenProcesses::unavailable_reason()) GTEST_SKIP() << "cannot freeze a server: " << *reason;
  manager::Timings timings = manager::testing::fast_timings();
  timings.process.stop_wait = 300ms;
  timings.process.kill_wait = 300ms;
  RunningManager m(manager::testing::isolated_pools(), timings);
  config::Instance first = m.create(plain_settings("first"));
  config::Instance second = m.create(plain_settings("second"));
  if (second.id < first.id) std::swap(first, second);
  for (const auto& instance : {first, second}) m.run(manager::start_instance(m.manager(), instance.id));
  const pid_t first_pid = *m.pid(first.id);
  const pid_t second_pid = *m.pid(second.id);

  std::string err;
  {
    // The first server in id order survives its job's end and the direct kill: its stop runs out of time.
    FrozenProcesses frozen;
    frozen.freeze(first_pid);
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(m.run(stop_all_instances(m.manager())));
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(sarovel::testing::process_alive(first_pid)) << "still frozen while the stop gave up";
  }

  EXPECT_EQ(err, "Instance shutdown failed: deadline has elapsed\n");
  EXPECT_FALSE(sarovel::testing::process_alive(second_pid)) << "the second instance is stopped all the same";
  {
    auto processes = m->processes.lock();
    EXPECT_TRUE(processes->empty()) << "no entry is put back after a failed stop";
  }
  EXPECT_FALSE(m->operation_lock.is_locked());
  EXPECT_TRUE(manager::testing::tcp_port_free(first.ports.https));
  EXPECT_TRUE(manager::testing::tcp_port_free(second.ports.https));
  // Once thawed, the kill that the released job sent takes effect.
  EXPECT_TRUE(sarovel::testing::wait_until([&] { return !sarovel::testing::process_alive(first_pid); }));
}

}  // namespace
}  // namespace sarovel::cli
