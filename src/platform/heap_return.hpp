#pragma once

#include <chrono>
#include <cstddef>

namespace sarovel::platform {

// The allocator keeps the memory that a crowd of connections freed in its arenas, one per thread that
// allocated it, and gives it back to the system only from the top of each heap: after a burst of
// connections closes, the process would keep its peak size for good. This gives the free pages back
// (malloc_trim), on a thread of its own so that no request waits for it, once enough connections have
// closed and their closing has paused, and never more often than HEAP_RETURN_INTERVAL.

// Connections that must have closed since the last return before another is worth its walk over the
// arenas (an idle connection keeps a few tens of KiB; a handful of them leave nothing worth returning).
inline constexpr std::size_t HEAP_RETURN_AFTER_CLOSINGS = 64;
// The closing must pause this long, so that the return follows the burst rather than each connection in it.
inline constexpr std::chrono::milliseconds HEAP_RETURN_QUIET{500};
// Under a crowd that keeps closing and coming back, the return still happens this long after the first
// closing it waits for.
inline constexpr std::chrono::seconds HEAP_RETURN_LATEST{5};
// At most one return in this time: a walk over the arenas takes each one's lock in turn, which stalls
// the threads that allocate there for the length of the walk (milliseconds for a large heap).
inline constexpr std::chrono::seconds HEAP_RETURN_INTERVAL{5};

// Counts a closed connection; safe from any thread, takes only a short lock and never fails (returning
// memory is worth trying, not worth failing for). Starts the returning thread on first use.
void note_connection_closed();

}  // namespace sarovel::platform
