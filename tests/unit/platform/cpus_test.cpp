// The processors a thread may use follow its affinity mask, as the kernel applies it, not the host's
// processor count: checked on threads confined with sched_setaffinity.

#include "platform/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace sarovel::platform::testing {
namespace {

// The processors of the calling thread's mask, at most `limit` of them, lowest first.
std::vector<int> allowed_cpus(std::size_t limit) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < limit; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Runs `body` on a new thread confined to `cpus`.
template <typename Body>
void on_thread_confined_to(const std::vector<int>& cpus, Body body) {
  std::thread thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    body();
  });
  thread.join();
}

TEST(UsableCpuCount, CountsTheProcessorsOfTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(usable_cpu_count(), static_cast<std::size_t>(CPU_COUNT(&set)));
}

TEST(UsableCpuCount, AThreadConfinedToFewerProcessorsCountsOnlyThose) {
  const std::vector<int> cpus = allowed_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "the test runs on a single processor";
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(n);
    const std::vector<int> confined(cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(n));
    std::size_t counted = 0;
    std::size_t counted_by_child = 0;
    on_thread_confined_to(confined, [&] {
      counted = usable_cpu_count();
      // A thread started by the confined one inherits its mask: a pool it starts is sized alike.
      std::thread child([&] { counted_by_child = usable_cpu_count(); });
      child.join();
    });
    EXPECT_EQ(counted, n);
    EXPECT_EQ(counted_by_child, n);
  }
}

}  // namespace
}  // namespace sarovel::platform::testing
