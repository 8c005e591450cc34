// The entity names the incremental mention pass matches noted memories against, by first token,
// kept between passes so that a pass costs what its batch brings and not a read and split of
// every name of the store.
//
// What must stay true:
//  - Once built, the set holds every entity name that existed when it was built, and every name
//    a later pass read from the connection's mention notes. Names are never noted away without
//    a pass adding them first, except by a full pass, which empties the set (so the next
//    incremental pass builds it again from the table). It may hold names the table lost since
//    (no trigger notes a removal): a caller checks a matched name against the table.
//  - A name is held once, however many passes add it.
//
// Locking: none of its own. Every call takes the WriterGuard, as the notes it follows live on
// the writer connection and change only under its lock.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/store/writer_guard.hpp"

namespace velmoradb {

class MentionNames {
 public:
  // Whether the set has been built since it was last emptied.
  [[nodiscard]] bool built(WriterGuard& w) const;
  // Empties the set; the next incremental pass builds it again.
  void reset(WriterGuard& w);
  // Marks the set built from `names` (every name of the table, read under the same lock).
  void build(WriterGuard& w, std::span<const std::string> names);
  // Adds a name (held once); a name without tokens is never mentioned and is not held.
  void add(WriterGuard& w, const std::string& name);
  // Drops a name the table no longer holds.
  void remove(WriterGuard& w, const std::string& name);
  // The held names whose tokens occur contiguously in `tokens`, each once, in byte order of the
  // name (the table's key order, which a full pass links in).
  void mentioned(WriterGuard& w, std::span<const std::string> tokens, std::vector<std::string>& out) const;

 private:
  bool built_ = false;
  std::unordered_map<std::string, std::vector<std::string>> tokens_;          // name -> its tokens
  std::unordered_map<std::string, std::vector<const std::string*>> by_first_;  // first token -> names
};

}  // namespace velmoradb
