/*
 * Appends, reads back and clears conversation turns, all through the engine's writer connection. A
 * new turn is sealed first, then inserted and pruned inside one savepoint, while reading copies
 * the stored rows under the lock and opens them after it is released. Order is by id throughout,
 * so a clock that steps back cannot reorder turns. The three functions share no state but the
 * table.
 */
#include "engine/sessions/conversation.hpp"

#include <algorithm>

#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/store/sealing.hpp"
#include "engine/write_rows/importance.hpp"

namespace velmoradb {

// The limits are bound as u64: a value past the i64 range arrives negative, which SQLite's
// LIMIT reads as no bound, as a caller asking for that many means.

Result<std::int64_t> record_turn(VelmoraDB& e, std::string_view namespace_, std::string_view role,
                                 std::string_view content, std::uint64_t max_turns) {
  const std::string ns = default_namespace(namespace_);
  // Sealing comes before the lock and the savepoint, so a cipher failure returns with nothing to
  // undo.
  auto stored = encrypt_text_field(e.cipher_ptr(), content);
  if (!stored) return fail(std::move(stored.error()));
  // The role is the caller's own word ("user", a tool's name, ...): sealed like a note, so
  // that turns written before it was sealed still read.
  auto stored_role = seal_note_field(e.cipher_ptr(), role);
  if (!stored_role) return fail(std::move(stored_role.error()));
  auto w = e.lock_writer();
  const double created_at = now_secs();
  // The error returns below leave without release(), which drops the insert together with the
  // prune.
  auto sp = SavepointGuard::begin(*w, "record_turn");
  if (!sp) return fail(sp.error());
  {
    auto st = w->prepare("INSERT INTO conversation_turns (namespace, role, content, created_at) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return fail(st.error());
    st->bind(1, ns).bind(2, *stored_role).bind(3, *stored).bind(4, created_at);
    if (auto s = st->exec(); !s) return fail(s.error());
  }
  // Read while the lock is still held, before another insert on this connection can replace the
  // value.
  const std::int64_t id = w->last_insert_rowid();
  // The new row is already in the table and counts among those kept: with ids 5, 6, 7 and
  // max_turns 2, row 5 goes. Zero skips the prune.
  if (max_turns > 0) {
    auto st = w->prepare(
        "DELETE FROM conversation_turns WHERE namespace = ?1 AND id NOT IN (SELECT id FROM conversation_turns WHERE "
        "namespace = ?1 ORDER BY id DESC LIMIT ?2)");
    if (!st) return fail(st.error());
    st->bind(1, ns).bind(2, max_turns);
    if (auto s = st->exec(); !s) return fail(s.error());
  }
  if (auto s = sp->release(); !s) return fail(s.error());
  return id;
}

Result<std::vector<ConversationTurn>> recent_turns(VelmoraDB& e, std::string_view namespace_, std::uint64_t limit) {
  const std::string ns = default_namespace(namespace_);
  std::vector<ConversationTurn> turns;  // newest first until the end
  {
    auto w = e.lock_writer();
    auto st = w->prepare(
        "SELECT role, content, created_at FROM conversation_turns WHERE namespace = ?1 ORDER BY id DESC LIMIT ?2");
    if (!st) return fail(st.error());
    st->bind(1, ns).bind(2, limit);
    Status walked = for_each_row(*st, [&](const Stmt& row) {
      turns.push_back(ConversationTurn{row.text(0), row.text(1), row.real(2)});
    });
    if (!walked) return fail(walked.error());
  }
  if (const FieldCipher* cipher = e.cipher_ptr()) {
    for (ConversationTurn& t : turns) {
      auto plain = decrypt_text(*cipher, t.content);
      if (!plain) return fail(std::move(plain.error()));
      t.content = std::move(*plain);
      auto role = open_note_field(cipher, t.role);
      if (!role) return fail(std::move(role.error()));
      t.role = std::move(*role);
    }
  }
  // The query runs newest first so that LIMIT drops the oldest turns; ids 9, 8, 7 are returned as
  // 7, 8, 9.
  std::reverse(turns.begin(), turns.end());
  return turns;
}

Result<std::uint64_t> clear_turns(VelmoraDB& e, std::string_view namespace_) {
  const std::string ns = default_namespace(namespace_);
  auto w = e.lock_writer();
  auto st = w->prepare("DELETE FROM conversation_turns WHERE namespace = ?1");
  if (!st) return fail(st.error());
  st->bind(1, ns);
  if (auto s = st->exec(); !s) return fail(s.error());
  // Counts the rows of the DELETE just run, so it must be read before the lock is released.
  return static_cast<std::uint64_t>(w->changes());
}

}  // namespace velmoradb
