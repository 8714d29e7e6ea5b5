#pragma once

#include <chrono>
#include <cstddef>

namespace sarovel::platform {

// The allocator keeps the memory that a crowd of connections freed in its arenas, one per thread that
// allocated it, and gives it back to the system only from the top of each heap: after a burst of
// connections closes, the process would keep its peak size for good. This gives the free pages back
// (malloc_trim), on a thread of its own, once enough connections have closed and their closing has
// calmed down, and never more often than HEAP_RETURN_INTERVAL.
//
// The walk takes each arena's lock in turn and holds it while it gives that arena's pages back, and every
// thread that allocates from the arena waits for it: the accept loop and the connections' strands among
// them. On a loaded machine the walking thread can be preempted while it holds a lock, and a walk over a
// crowd's heap then stalls the accepting for a large part of a second. So the walk never runs while
// connections keep closing as a crowd's do (the listener cutting and a crowd renewing hundreds a
// second): what the crowd freed it soon takes again, and the memory goes back once the closing calms down.

// Connections that must have closed since the last return before another is worth its walk over the
// arenas (an idle connection keeps a few tens of KiB; a handful of them leave nothing worth returning).
inline constexpr std::size_t HEAP_RETURN_AFTER_CLOSINGS = 64;
// The closing has calmed down once a window of HEAP_RETURN_QUIET has seen at most
// HEAP_RETURN_QUIET_CLOSINGS closings (16 a second): a light, steady traffic of short connections lets the
// return happen, a crowd that is being cut and comes back does not.
inline constexpr std::chrono::milliseconds HEAP_RETURN_QUIET{500};
inline constexpr std::size_t HEAP_RETURN_QUIET_CLOSINGS = 8;
// At most one return in this time.
inline constexpr std::chrono::seconds HEAP_RETURN_INTERVAL{5};

// The allocator's arenas, at most: one for every two processors the process may use, and never fewer
// than two. glibc gives a thread that finds the arenas busy one of its own, up to eight for each core,
// and keeps in each what its threads freed: a crowd of TLS connections that comes and goes, its
// connections made, served and freed on whichever worker runs them, leaves freed memory spread over
// many arenas, each at the size of its own peak. With fewer, what one connection frees the next one
// takes, whichever thread it runs on: an arena for each worker left most of that growth, one for every
// two took much of it away. Two workers that share an arena each keep their own small cache of freed
// blocks (glibc's tcache), so they seldom wait on its lock (docs/network.md has the measurements).
std::size_t heap_arena_bound();

// Bounds the arenas to heap_arena_bound(), unless the environment names a bound of its own
// (MALLOC_ARENA_MAX, which glibc reads itself). Call it first thing in main, before any thread starts:
// arenas made before it stay. Never fails: a bound refused leaves the allocator as it was.
void bound_heap_arenas();

// Counts a closed connection; safe from any thread, takes only a short lock and never fails (returning
// memory is worth trying, not worth failing for). Starts the returning thread on first use.
void note_connection_closed();

}  // namespace sarovel::platform
