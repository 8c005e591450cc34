// The process heap as the engine leaves it after its large one-off work (an open's loads, the
// full-text mirror's bulk build): the allocator keeps what it was given, spread over one arena
// per thread that allocated, so without help the process would hold the peak of that work for
// good. Both calls only tune the C library's allocator (glibc); elsewhere they do nothing.
#pragma once

namespace velmoradb {

// Gives the heap's free pages back to the system (every arena's, not only the caller's).
// Takes the allocator's arena locks in turn: call it after large work, not on a hot path.
void return_free_heap();

// Limits the allocator to kHeapArenas arenas, once per process and before the engine starts
// threads of its own (later calls do nothing): the engine's many threads (an open's side
// loads, the mirror's build parts, the lane workers, the background workers) would otherwise
// each take an arena and keep free memory in it. A limit set in the environment
// (MALLOC_ARENA_MAX or the allocator's arena_max tunable) is left as it is; one the host set by
// mallopt cannot be read back and is replaced. The allocator fixes its limit once the process
// has made more than a few arenas, so a host that already runs many threads keeps its own.
inline constexpr int kHeapArenas = 4;
void limit_heap_arenas();

}  // namespace velmoradb
