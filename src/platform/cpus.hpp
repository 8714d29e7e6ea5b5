#pragma once

#include <cstddef>

namespace sarovel::platform {

// The processors the calling thread may run on: the count of its affinity mask (sched_getaffinity),
// which every thread inherits from the thread that made it, so for the main thread and the threads it
// starts this is the process's own. At least 1; the host's logical processors when the mask cannot be
// read. Thread counts that follow the processors (the request threads, the blocking pool, the copy
// workers of a backup) are sized from it, so a process confined to fewer processors (taskset, a
// container's cpuset) starts no more threads than it can run.
std::size_t usable_cpu_count();

}  // namespace sarovel::platform
