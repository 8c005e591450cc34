// Record links put to use: the live links of one record, recall that demotes superseded results
// and adds linked records, and record writes that link the new memory to existing records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "engine/lifecycle/links.hpp"
#include "engine/recall/recall.hpp"
#include "engine/write/record.hpp"

namespace velmoradb {

struct VelmoraDB;

enum class LinkDirection : std::uint8_t { Outbound, Inbound, Both };

struct LinkedRecord {
  std::string rid;        // the other end of the link
  std::string link_type;  // as stored
  double created_at = 0.0;
  std::string direction;  // "outbound" or "inbound", seen from the record asked about
  bool operator==(const LinkedRecord&) const = default;
};

// The record's active, selected links in the given direction (and of the given type), each
// statement's rows oldest first: outbound, then inbound; for a one-sided listing also the
// contradicts links that run the other way (contradiction is symmetric). Database. Takes the
// writer lock: the caller holds no engine lock.
[[nodiscard]] Result<std::vector<LinkedRecord>> linked_records(VelmoraDB& e, std::string_view rid,
                                                               LinkDirection direction,
                                                               const std::optional<LinkType>& link_type);

// recall (include_superseded off) with top_k + 50 fetched when expand_links > 0: results that
// have a selected successor score half, and the live records the fetched results link to are
// added with score weight x parent score x 0.25 (at most 50, never expanded further), then the
// whole list is sorted by score and cut to top_k. An added record that has a selected successor
// is marked superseded (superseded_by, and recall's note), and open conflicts naming it give it
// recall's dispute notes. expand_links 0 is plain recall. Errors of recall, linked_records,
// fetch_record_row and those two reads (Database). Caller holds no engine lock.
[[nodiscard]] Result<std::vector<RecallResult>> recall_with_links(VelmoraDB& e, const RecallQuery& q,
                                                                  std::uint64_t expand_links);

enum class LinkResult : std::uint8_t { Inserted, AlreadyExists, Failed };
struct LinkOutcome {
  LinkResult result = LinkResult::Inserted;
  std::string target_rid;
  std::string link_type;  // link_type_name of the requested link's type
  std::string error;      // Failed only: the error's display text
};

// Checks every requested link that can be judged before the memory exists (an empty target; for
// supersedes a target that is missing, tombstoned, in another namespace or already superseded),
// then records the memory and makes each link in order. A link refused by the check
// leaves nothing written, so a corrected retry records once. A link that still fails afterwards
// (a concurrent writer) returns its error with the memory and earlier links kept. Caller holds
// no engine lock.
[[nodiscard]] Result<std::string> record_with_links(VelmoraDB& e, const RecordInput& in,
                                                    const std::vector<LinkSpec>& links);

// Records the memory, then attempts every link (without ranking labels) and reports one outcome
// per requested link, in order. Only the record's error fails the call. Caller holds no engine lock.
[[nodiscard]] Result<std::pair<std::string, std::vector<LinkOutcome>>> record_with_links_partial(
    VelmoraDB& e, const RecordInput& in, const std::vector<LinkSpec>& links);

}  // namespace velmoradb
