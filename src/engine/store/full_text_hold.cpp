#include "engine/store/full_text_hold.hpp"

namespace velmoradb {

Result<FullTextHold> FullTextHold::begin(Connection& writer) {
  auto top = writer.prepare("SELECT COALESCE(MAX(rowid), 0) FROM memories");
  if (!top) return fail(top.error());
  auto row = top->step();
  if (!row) return fail(row.error());
  const std::int64_t after = *row ? top->int64(0) : 0;
  if (auto s = writer.exec("INSERT OR IGNORE INTO memories_fts_hold (holder) VALUES (1)"); !s) return fail(s.error());
  // A row already there is a hold nested in this one or left committed: releasing this one would
  // take it out and index only what came after this start, leaving the memories inserted under
  // the other without full-text rows and nothing to show it.
  if (writer.changes() != 1)
    return fail(err::database(
        "full-text hold: memories_fts_hold already has a row (a hold nested in another, or left committed); the "
        "memories inserted under it have no full-text rows until the store is reopened, which rebuilds the index"));
  return FullTextHold(after);
}

Status FullTextHold::release(Connection& writer) {
  if (!held_) return {};
  auto st = writer.prepare("INSERT INTO memories_fts(rowid, text) SELECT rowid, text FROM memories WHERE rowid > ?1");
  if (!st) return fail(st.error());
  st->bind(1, after_rowid_);
  if (auto s = st->exec(); !s) return fail(s.error());
  if (auto s = writer.exec("DELETE FROM memories_fts_hold"); !s) return fail(s.error());
  held_ = false;
  return {};
}

Status clear_left_full_text_hold(Connection& conn) {
  {
    auto st = conn.prepare_uncached("SELECT EXISTS (SELECT 1 FROM memories_fts_hold)");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row || st->int64(0) == 0) return {};
  }
  auto sp = SavepointGuard::begin(conn, "velmoradb_full_text_hold");
  if (!sp) return fail(sp.error());
  if (auto s = conn.exec("DELETE FROM memories_fts_hold; INSERT INTO memories_fts(memories_fts) VALUES ('rebuild');"); !s)
    return fail(s.error());
  return sp->release();
}

}  // namespace velmoradb
