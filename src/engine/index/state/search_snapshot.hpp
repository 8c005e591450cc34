// The search-state cell: one immutable snapshot of everything a search or an encoding must
// see consistently (attached embedder, the identity of the space the index is in, the
// vector index, the embedding generation). The engine keeps the current snapshot in a
// SharedCell; readers copy the pointer (a lock held only for the copy) and keep it to the end
// of their operation, writers build a new snapshot and install it with publish_search_state.
//
// Invariants:
//  - a published snapshot is never changed; a change is a new snapshot;
//  - the generation of the installed snapshot never decreases;
//  - when `identity` is present its dim equals `dim` (the index dimension);
//  - attaching an embedder changes neither the index nor the generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "embedder/embedder.hpp"

namespace velmoradb {

class DeltaIndex;

// The durable identity of the embedder that built a database's vectors. Stored in meta
// `embedder_name`, `embedder_digest` and `embedder_dim`.
struct EmbedderIdentity {
  std::optional<std::string> name;
  std::string digest;
  std::size_t dim = 0;
  bool operator==(const EmbedderIdentity&) const = default;
};

struct SearchState {
  // Known embedder space of the vectors in `index` when present; absent means Unknown, in
  // which case only the index dimension `dim` is known.
  std::optional<EmbedderIdentity> identity;
  // The index dimension (equal to identity->dim when identity is present).
  std::size_t dim = 0;
  // name() and digest() of the attached embedder, taken when it was attached; both absent
  // without an embedder, the digest also absent when the embedder has none.
  std::optional<std::string> attached_embedder_name;
  std::optional<std::string> attached_embedder_digest;
  // The vector index; several snapshots may share one index.
  std::shared_ptr<DeltaIndex> index;
  // The engine-side embedder; null when none is attached.
  EmbedderHandle embedder;
  // Embedding generation of the index.
  std::uint64_t generation = 0;

  [[nodiscard]] std::size_t index_dim() const { return dim; }
  [[nodiscard]] bool has_identity() const { return identity.has_value(); }
};

}  // namespace velmoradb
