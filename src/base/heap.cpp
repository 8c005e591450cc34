/*
 * Adjusts glibc's allocator and maps whole pages from the system, with operator new and delete
 * standing in without mmap.
 */
#include "base/heap.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define VELMORADB_HAVE_MMAP 1
#endif

namespace velmoradb {

void return_free_heap() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

void limit_heap_arenas() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, "arena_max") != nullptr) return;
    (void)mallopt(M_ARENA_MAX, kHeapArenas);
  });
#endif
}

void throw_bad_alloc() { throw std::bad_alloc(); }

void* map_pages(std::size_t bytes) {
  // mmap refuses a length of zero, so an empty request becomes one byte, which still takes a page.
  if (bytes == 0) bytes = 1;
#if defined(VELMORADB_HAVE_MMAP)
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure by MAP_FAILED, not by null.
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
#else
  return ::operator new(bytes);
#endif
}

void unmap_pages(void* pages, std::size_t bytes) noexcept {
  if (pages == nullptr) return;
  // Mirrors map_pages, so a block requested with zero bytes is unmapped with the length it was
  // mapped with.
  if (bytes == 0) bytes = 1;
#if defined(VELMORADB_HAVE_MMAP)
  (void)munmap(pages, bytes);
#else
  (void)bytes;
  ::operator delete(pages);
#endif
}

}  // namespace velmoradb
