// The process heap as the engine leaves it after its large one-off work (an open's loads, the
// full-text mirror's bulk build): the allocator keeps what it was given, spread over one arena
// per thread that allocated, so without help the process would hold the peak of that work for
// good. Both calls only tune the C library's allocator (glibc); elsewhere they do nothing.
#pragma once

#include <cstddef>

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

// Whole pages of their own for `bytes` (rounded up), mapped from the system and given back to it
// by unmap_pages at once, whatever the allocator would keep of a block of that size (after the
// open's large one-off blocks it keeps blocks of up to tens of megabytes in its arenas). Throws
// std::bad_alloc when no pages are to be had. Where the system has no such call, the allocator's
// own blocks stand in.
[[nodiscard]] void* map_pages(std::size_t bytes);
void unmap_pages(void* pages, std::size_t bytes) noexcept;
[[noreturn]] void throw_bad_alloc();  // std::bad_alloc, thrown out of line

// An allocator over map_pages, for a large buffer that lives for one phase of a build (the
// full-text mirror's texts while they are tokenized): freed, its pages leave the process.
// Meant for a few large blocks: each block takes at least a page and a mapping.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}  // NOLINT: allocators convert implicitly
  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw_bad_alloc();
    return static_cast<T*>(map_pages(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { unmap_pages(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace velmoradb
