// Record links: typed, directed edges from a source record to a target record, both named by
// rid (`record_links`), their creation and removal with the op-log rows `link` and `unlink`,
// and the supersedes projection built on them (its rules in engine/memory_rows/link_rules.hpp).
//
// What must stay true:
//  - a link row is never inserted without its `link` op-log row (one savepoint, one id, one
//    time and one Hlc for both), and a removal or retraction never stays without its `unlink`
//    row (one savepoint over the change, the reselection and the row);
//  - the projection (supersedes rows that are 'active' and 'selected') holds at most one row
//    per target and no cycle: link_core refuses a second successor and a closing edge, and
//    reselection leaves at most one candidate selected;
//  - supersedes rows are never deleted (unlink retracts them); rows of other types are;
//  - only active rows take part in the projection, the walk and reselection.
//
// Selection state of one supersedes link: inserted 'selected'; reselection of its target moves
// an active one between 'selected' and 'rejected_conflict'; unlink makes it 'retracted', which
// nothing reverses. Forget may break its status, after which it keeps its selection state but
// leaves the projection.
//
// Every statement here is prepared anew (not from the connection's statement cache).
// Lock order: the writer lock, then briefly the mounted-pack list's read lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/memory_rows/link_rules.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

struct LinkCoreResult {
  std::string link_id;
  bool inserted = false;  // false: a row for this source, target and type existed (any state)
};

// Creates one link unless a row for (source, target, type text) exists in any status or
// selection state, whose id is then returned with inserted = false and nothing written.
// Errors, in check order: InvalidInput (empty source, empty target, source == target); for
// supersedes only, InvalidLinkEndpoints (source not found, target in neither the store nor a
// mounted pack, an endpoint tombstoned, namespaces differ), SupersedeConflict (the target
// has a selected active successor), SupersedeCycle, ChainLimitExceeded (limit 1000 from the
// target); then Serialization, Encryption, Database. A failure leaves the store unchanged
// (the clock tick is not undone). Other types need no live, existing or same-namespace
// endpoints. Takes the writer lock itself: the caller holds no engine lock.
[[nodiscard]] Result<LinkCoreResult> link_core(VelmoraDB& e, std::string_view source_rid, const LinkSpec& spec);

// link_core, then for a link inserted now a caller_used label for the source and then the
// target (failures ignored). The link id either way; link_core's errors unchanged. Caller
// holds no engine lock.
[[nodiscard]] Result<std::string> link(VelmoraDB& e, std::string_view source_rid, const LinkSpec& spec);

// Removes one link: a supersedes row is retracted (whatever its status; then the target's
// successor is reselected), a row of any other type deleted. True when a row changed, and
// then the `unlink` op-log row is written in the same savepoint; false with nothing written.
// Database, Serialization, Encryption, leaving the store unchanged. Custom types match their
// stored text exactly. Takes the writer lock itself: the caller holds no engine lock.
[[nodiscard]] Result<bool> unlink(VelmoraDB& e, std::string_view source_rid, std::string_view target_rid,
                                  const LinkType& link_type);

// Turns the legacy metadata member "supersedes" (a rid text) of every active record into a
// supersedes link through link_core (no labels). Skipped without error: metadata that is not
// JSON or not an object, a member that is missing, not a string, empty or the record's own
// rid. Returns the number of records linked, existing links included, so a repeat returns the
// same count and inserts nothing. Stops at the first error (Database, Encryption, any
// link_core error); links made before it stay. Caller holds no engine lock.
[[nodiscard]] Result<std::uint64_t> reify_supersedes_links(VelmoraDB& e);

}  // namespace velmoradb
