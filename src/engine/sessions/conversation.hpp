// The conversation-turn buffer: the raw turns of a conversation per namespace, newest kept, as
// short-term context for the agent's next prompt. Turns are not embedded, extracted, recalled,
// logged in the op-log or replicated.
//
// What must stay true:
//  - Turn ids come from AUTOINCREMENT, so they rise with every append and are never reused,
//    across prunes and clears: id order is append order.
//  - An append and its prune are one transaction: a failed prune leaves no new turn behind, and
//    a namespace never holds more than max_turns turns after an append that asked for it.
//  - On an encrypted store `content` is a sealed text; a content that does not open fails the
//    read that selects it.
//
// Blank-namespace rule (every operation): an empty namespace, or one of white space only, is
// "default"; any other is used exactly as given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

struct ConversationTurn {
  std::string role;
  std::string content;  // opened when sealed
  double created_at = 0.0;
};

// Appends a turn and, when max_turns > 0, keeps only the newest max_turns turns of the
// namespace; returns the new turn's id. Encryption (nothing written), Database (neither the
// turn nor the prune committed). Caller holds no engine lock.
[[nodiscard]] Result<std::int64_t> record_turn(VelmoraDB& e, std::string_view namespace_, std::string_view role,
                                               std::string_view content, std::uint64_t max_turns);

// The newest `limit` turns of the namespace, oldest first. Database; Encryption when a selected
// content does not open (no list then). The sealed contents are opened after the writer lock is
// released. Caller holds no engine lock.
[[nodiscard]] Result<std::vector<ConversationTurn>> recent_turns(VelmoraDB& e, std::string_view namespace_,
                                                                 std::uint64_t limit);

// Removes every turn of the namespace; returns how many. Database. Caller holds no engine lock.
[[nodiscard]] Result<std::uint64_t> clear_turns(VelmoraDB& e, std::string_view namespace_);

}  // namespace velmoradb
