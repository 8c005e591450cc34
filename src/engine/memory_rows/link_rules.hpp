// The rules of record links that the link and unlink apply functions share with the calls
// that make and remove links: link types and states with their stored names, one row of
// `record_links`, and the supersedes projection (the walk that keeps it acyclic, the
// reselection of a target's successor, the superseded-by map recall reads).
//
// What must stay true of the projection (supersedes rows that are 'active' and 'selected'): at
// most one row per target and no cycle; supersedes rows are never deleted (unlink retracts
// them); only active rows take part in the projection, the walk and reselection. Every
// statement here is prepared anew (not from the connection's statement cache) and runs on the
// connection the caller holds.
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

namespace velmoradb {

class WriterGuard;

enum class LinkKind : std::uint8_t { Advances, Supersedes, Contradicts, Supports, Questions, DerivedFrom, Custom };

// A link's type: one of six named kinds, or a custom kind carrying a name (possibly empty).
struct LinkType {
  LinkKind kind = LinkKind::Advances;
  std::string custom_name;  // only for LinkKind::Custom
  [[nodiscard]] static LinkType named(LinkKind k) { return {k, {}}; }
  [[nodiscard]] static LinkType custom(std::string name) { return {LinkKind::Custom, std::move(name)}; }
  bool operator==(const LinkType&) const = default;
};

// Never fails: the six lower-case names byte for byte; any other text starting with "custom:"
// is the custom type named by the rest; every other text is the custom type named by the whole
// text (so "Supersedes" is custom, stored "custom:Supersedes", and no supersedes rule applies).
[[nodiscard]] LinkType parse_link_type(std::string_view text);
// The six names, or "custom:" + name.
[[nodiscard]] std::string link_type_name(const LinkType& type);
// The factor link-aware recall scales a record reached over this type by.
[[nodiscard]] double link_type_recall_weight(const LinkType& type);

// Column `status`: the lifecycle of the endpoints (forget breaks a link; nothing mends it).
enum class LinkStatus : std::uint8_t { Active, BrokenSourceForgotten, BrokenTargetForgotten };
[[nodiscard]] std::string_view link_status_name(LinkStatus s);
[[nodiscard]] std::optional<LinkStatus> parse_link_status(std::string_view text);

// Column `selection_state`: the candidate selection of supersedes links.
enum class SelectionState : std::uint8_t { Selected, RejectedConflict, Retracted };
[[nodiscard]] std::string_view selection_state_name(SelectionState s);
[[nodiscard]] std::optional<SelectionState> parse_selection_state(std::string_view text);

// One row of `record_links`, in column order.
struct RecordLink {
  std::string link_id;
  std::string source_rid;
  std::string target_rid;
  LinkType link_type;
  LinkStatus status = LinkStatus::Active;
  SelectionState selection_state = SelectionState::Selected;
  double created_at = 0.0;
  std::vector<std::uint8_t> hlc;  // 16 bytes, big-endian
  std::string origin_actor;
};

// One requested link from a given source.
struct LinkSpec {
  std::string target_rid;
  LinkType link_type;
};

// --- the supersedes projection ---

inline constexpr std::size_t kSupersedesWalkLimit = 1000;

enum class WalkOutcome : std::uint8_t { PathFound, NoPath, LimitReached };

// Breadth-first walk along the projection's edges (newer -> replaced) from `start` looking for
// `sought`; only rids reached over an edge are compared, never `start` itself. At most 1001
// rids are expanded: with more than 1000 expanded and a rid still queued the outcome is
// LimitReached. Database. Runs under the caller's writer guard.
[[nodiscard]] Result<WalkOutcome> supersedes_path_exists(WriterGuard& w, std::string_view start,
                                                         std::string_view sought);

struct SupersedesCandidate {
  std::string link_id;
  std::string source_rid;
  bool operator==(const SupersedesCandidate&) const = default;
};
struct Reselection {
  std::optional<SupersedesCandidate> winner;
  std::vector<SupersedesCandidate> rejected;  // candidate order, the winner not among them
};

// Recomputes the target's selected successor among its active candidates ('selected' or
// 'rejected_conflict'): all are rejected, then the latest by (hlc, link_id) whose source the
// target cannot reach in the projection is selected; the rest stay 'rejected_conflict'. No
// transaction of its own: a Database failure part-way leaves what it changed, so a caller that
// must not keep that runs it inside its own savepoint. Runs under the caller's writer guard.
[[nodiscard]] Result<Reselection> reselect_supersedes_winner(WriterGuard& w, std::string_view target_rid);

// The selection of one target after a resettlement: its candidates newest first (by hlc, then
// link_id), the selected one apart.
struct TargetSelection {
  std::string target_rid;
  Reselection selection;
  double newest_created_at = 0.0;  // the latest created_at among its candidates (0 without any)
};

// Recomputes the selection of every target in the supersedes components that hold `rids` (the
// records joined by candidate links, 'selected' or 'rejected_conflict', of active rows) from the
// candidate rows alone, so every store that holds the same rows selects the same links whatever
// order they arrived in: the candidates of the whole component are taken newest first (by hlc,
// then link_id), and each is selected when its target has no selected successor yet and it closes
// no cycle with the ones selected before it. Of two links that would form a cycle the newer
// stands and the older is rejected. Returns one entry per record of the components (a record with
// no candidates has an empty selection). A component of more than kSupersedesComponentLimit
// records is reselected target by target (reselect_supersedes_winner) for the given rids only.
// No transaction of its own (see reselect_supersedes_winner). Database. Writer guard held.
inline constexpr std::size_t kSupersedesComponentLimit = 10000;
[[nodiscard]] Result<std::vector<TargetSelection>> resettle_supersedes(WriterGuard& w,
                                                                       std::span<const std::string> rids);

// Target rid -> source rid of the selected active supersedes link targeting it, for the given
// rids (absent: not superseded). Duplicates are allowed. The rids are bound in chunks well
// below SQLite's bound-parameter limit, so any count works. Database. Runs on the connection
// the caller holds exclusively (the writer under the writer lock, or a read slot it has
// taken); several statements run, so the caller that needs one consistent view across chunks
// holds the writer lock or an open read transaction.
[[nodiscard]] Result<std::unordered_map<std::string, std::string>> superseded_by_map(Connection& conn,
                                                                                     std::span<const std::string> rids);

// The text in column `col` of a `record_links` or `memories` row; Database naming `what` when
// the column holds no text.
[[nodiscard]] Result<std::string> link_row_text(const Stmt& st, int col, std::string_view what);

}  // namespace velmoradb
