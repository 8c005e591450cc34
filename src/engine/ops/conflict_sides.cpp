#include "engine/ops/conflict_sides.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/write_rows/oplog.hpp"

namespace velmoradb {

Result<ConflictSide> classify_conflict_side(WriterGuard& w, const FieldCipher* cipher, std::string_view conflict_id,
                                            const std::string& key) {
  ConflictSide side;
  side.key = key;
  auto mem = w->prepare("SELECT 1 FROM memories WHERE rid = ?1");
  if (!mem) return fail(mem.error());
  mem->bind(1, key);
  auto row = mem->step();
  if (!row) return fail(row.error());
  if (*row) {
    side.kind = ConflictSideKind::Memory;
    return side;
  }
  auto claim = w->prepare("SELECT src, dst, rel_type FROM claims WHERE claim_id = ?1");
  if (!claim) return fail(claim.error());
  claim->bind(1, key);
  row = claim->step();
  if (!row) return fail(row.error());
  if (*row) {
    side.kind = ConflictSideKind::Triple;
    side.src = claim->text(0);
    side.dst = claim->text(1);
    side.rel = claim->text(2);
    return side;
  }
  // A repeated relate keeps the older claim id, so the newest relate op's target may name no
  // claim row: its payload says which relation it was.
  auto relate =
      w->prepare("SELECT payload FROM oplog WHERE op_type = 'relate' AND target_rid = ?1 ORDER BY hlc DESC LIMIT 1");
  if (!relate) return fail(relate.error());
  relate->bind(1, key);
  row = relate->step();
  if (!row) return fail(row.error());
  if (*row) {
    auto refuse = [&] {
      return fail(err::invalid_input(fmt::format(
          "conflict {}: the relation behind {} cannot be read, so it cannot be settled; nothing was changed",
          conflict_id, key)));
    };
    if (relate->column_type(0) != SQLITE_TEXT) return refuse();
    auto opened = open_oplog_payload(cipher, relate->text(0));
    if (!opened) return refuse();
    nlohmann::json p = nlohmann::json::parse(*opened, nullptr, false);
    if (!p.is_object() || !p.contains("src") || !p.contains("dst") || !p.contains("rel_type") ||
        !p["src"].is_string() || !p["dst"].is_string() || !p["rel_type"].is_string())
      return refuse();
    side.kind = ConflictSideKind::Triple;
    side.src = p["src"].get<std::string>();
    side.dst = p["dst"].get<std::string>();
    side.rel = p["rel_type"].get<std::string>();
    return side;
  }
  if (key.starts_with("claim:")) {
    auto synthetic = w->prepare(
        "SELECT COUNT(*) FROM claims WHERE tombstoned = 0 AND 'claim:' || src || ':' || rel_type || ':' || dst = ?1");
    if (!synthetic) return fail(synthetic.error());
    synthetic->bind(1, key);
    row = synthetic->step();
    if (!row) return fail(row.error());
    if (*row && synthetic->int64(0) > 0) {
      side.kind = ConflictSideKind::ClaimKey;
      return side;
    }
  }
  return side;
}

// Tombstones the claims of a relation side at `settled_at`; nothing for another kind. A relate
// relation (extractor 'manual', which peers replicate) is a last-writer-wins register on its
// created_at: it is tombstoned only when it is not newer than the settlement, and takes the
// settlement's time, so a relate of the triple made elsewhere meanwhile stands or falls by time
// in every order of delivery (a tie goes to the tombstone). An extracted claim, which each store
// derives at its own time, is tombstoned when live. Writer guard held.
Status settle_side_claims(WriterGuard& w, const ConflictSide& side, double settled_at) {
  if (side.kind != ConflictSideKind::Triple && side.kind != ConflictSideKind::ClaimKey) return {};
  constexpr const char* kSettle =
      "UPDATE claims SET tombstoned = 1, created_at = CASE WHEN extractor = 'manual' THEN ?2 ELSE created_at END "
      "WHERE {} AND (CASE WHEN extractor = 'manual' THEN created_at <= ?2 ELSE tombstoned = 0 END)";
  const bool triple = side.kind == ConflictSideKind::Triple;
  auto st = w->prepare(fmt::format(kSettle, triple ? "src = ?1 AND rel_type = ?3 AND dst = ?4"
                                                   : "'claim:' || src || ':' || rel_type || ':' || dst = ?1"));
  if (!st) return fail(st.error());
  if (triple) st->bind(1, side.src).bind(3, side.rel).bind(4, side.dst);
  else st->bind(1, side.key);
  st->bind(2, settled_at);
  return st->exec();
}

Result<bool> settle_relation_side(VelmoraDB& e, WriterGuard& w, std::string_view conflict_id, const std::string& key,
                                  double settled_at) {
  auto side = classify_conflict_side(w, e.cipher_ptr(), conflict_id, key);
  if (!side) return fail(side.error());
  if (side->kind != ConflictSideKind::Triple && side->kind != ConflictSideKind::ClaimKey) return false;
  if (auto s = settle_side_claims(w, *side, settled_at); !s) return fail(s.error());
  return true;
}

}  // namespace velmoradb
