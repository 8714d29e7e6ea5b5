#include "platform/cpus.hpp"

#include <sched.h>

#include <cerrno>
#include <memory>
#include <thread>

namespace sarovel::platform {

namespace {

// Processor numbers the mask may hold. The kernel refuses a buffer smaller than its own mask (EINVAL),
// which a host with more than CPU_SETSIZE (1024) possible processors has; the mask is then read again
// into one twice as large, up to this bound.
constexpr int MAX_CPU_NUMBERS = 1 << 16;

struct CpuSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

std::size_t affinity_count() {
  for (int cpus = CPU_SETSIZE; cpus <= MAX_CPU_NUMBERS; cpus *= 2) {
    const std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
    if (!set) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0)
      return static_cast<std::size_t>(CPU_COUNT_S(size, set.get()));
    if (errno != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

std::size_t usable_cpu_count() {
  if (const std::size_t n = affinity_count(); n > 0) return n;
  const unsigned host = std::thread::hardware_concurrency();
  return host == 0 ? 1 : host;
}

}  // namespace sarovel::platform
