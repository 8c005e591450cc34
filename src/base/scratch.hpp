#pragma once
// Per-thread scratch buffers: a hot path keeps a thread_local vector or string from one call to
// the next so that it stops allocating once the buffer has grown. A buffer that grew past
// kScratchKeep elements on one unusually large call is given back instead of being held by the
// thread for good. The check runs when the buffer is next used, so the thread holds that room
// until its next call (or its exit, when its thread_locals are freed). It counts elements, not
// bytes, and not the storage the elements own (the strings of a vector of strings).

#include <cstddef>

namespace velmoradb {

inline constexpr std::size_t kScratchKeep = std::size_t{1} << 16;

// Gives `b`'s storage back when it holds room for more than kScratchKeep elements.
template <class Buffer>
void trim_scratch(Buffer& b) {
  if (b.capacity() > kScratchKeep) Buffer().swap(b);
}

}  // namespace velmoradb
