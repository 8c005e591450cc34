/*
 * Finds the categories ready to grow and turns each into a Trigger for the caller. One grouped
 * query picks the categories and their members, and its rows are copied out before anything is
 * decrypted. Each row then goes through a fixed sequence: open the name, look up the pause under a
 * key built from that name, split and open the members, fill in the trigger. An error in the query
 * or in decryption ends the step without candidates.
 */
#include "cognition/gossip.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/time.hpp"
#include "cognition/triggers_internal.hpp"
#include "engine/engine.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb::cognition {
namespace {

using detail::need_column;
using detail::Want;

constexpr double kPauseSecs = 604800.0;

// A copy of one result row. Name and members stay as stored, possibly sealed, until the loop opens
// them.
struct CategoryRow {
  std::string id;
  std::string name;
  std::string members;
};

// Pieces of the list at every ", ", in order; a display name holding ", " splits too.
std::vector<std::string> split_members(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // For "ab, cd" the first pass finds the separator at 2, stores "ab" and moves start to 4; the
  // second finds none and stores "cd". An empty list gives one empty piece.
  for (;;) {
    const std::size_t at = list.find(", ", start);
    if (at == std::string_view::npos) {
      out.emplace_back(list.substr(start));
      return out;
    }
    out.emplace_back(list.substr(start, at - start));
    start = at + 2;
  }
}

bool paused(WriterGuard& w, std::string_view category_key) {
  auto st = w->prepare("SELECT COUNT(*) > 0 FROM trigger_log WHERE cooldown_key = ?1 AND created_at > ?2");
  if (!st) return false;
  // The comparison is strict, so a log row exactly 604800 seconds old no longer pauses its
  // category.
  st->bind(1, gossip_pause_key(category_key)).bind(2, now_secs() - kPauseSecs);
  auto any = detail::single_int(*st);
  return any && *any != 0;
}

}  // namespace

Result<std::vector<Trigger>> check_gossip_triggers(VelmoraDB& e) {
  auto w = e.lock_writer();
  // The source filter leaves two values, so "not seed" means user_confirmed. Two seeds and one
  // confirmed member pass (count 3, sum 1); three seeds fail (sum 0).
  auto st = w->prepare(
      "SELECT c.id, c.name, COUNT(*) as confirmed_count, GROUP_CONCAT(m.token_display, ', ') as member_list FROM "
      "substitution_categories c JOIN substitution_members m ON m.category_id = c.id WHERE c.status IN ('active', "
      "'provisional') AND m.status = 'active' AND m.source IN ('seed', 'user_confirmed') GROUP BY c.id HAVING "
      "confirmed_count >= 3 AND SUM(CASE WHEN m.source != 'seed' THEN 1 ELSE 0 END) >= 1");
  if (!st) return fail(std::move(st.error()));
  std::vector<CategoryRow> rows;
  auto walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    if (auto s = need_column(row, 0, Want::Text, "id"); !s) return s;
    if (auto s = need_column(row, 1, Want::Text, "name"); !s) return s;
    if (auto s = need_column(row, 2, Want::Integer, "confirmed_count"); !s) return s;
    if (auto s = need_column(row, 3, Want::Text, "member_list"); !s) return s;
    rows.push_back({row.text(0), row.text(1), row.text(3)});
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  st->reset();

  std::vector<Trigger> out;
  const FieldCipher* cipher = e.cipher_ptr();
  for (CategoryRow& row : rows) {
    // A learned name and learned members are sealed on an encrypted store; a sealed value
    // holds no ", " (Base64), so the list splits the same before they are opened.
    auto name = open_note_field(cipher, row.name);
    if (!name) return fail(std::move(name.error()));
    row.name = std::move(*name);
    // The key is built from the opened name, so this check has to follow the decryption above.
    // Members are opened only afterwards, which spares that work for a paused category.
    if (paused(w, gossip_category_key(row.id, row.name))) continue;
    std::vector<std::string> members = split_members(row.members);
    for (std::string& m : members) {
      auto opened = open_note_field(cipher, m);
      if (!opened) return fail(std::move(opened.error()));
      m = std::move(*opened);
    }
    Trigger t;
    t.trigger_type = std::string(kGossipTriggerType);
    t.urgency = 0.3;
    t.reason = fmt::format("Category '{}' has {} confirmed members and is ready for vocabulary expansion", row.name,
                           members.size());
    t.suggested_action = fmt::format("Ask LLM to suggest additional members for the '{}' category", row.name);
    t.context["category_id"] = row.id;
    t.context["category_name"] = row.name;
    // This move empties the vector, so the reason text above has to read its size first.
    t.context["confirmed_members"] = std::move(members);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace velmoradb::cognition
