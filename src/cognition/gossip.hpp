// Vocabulary-expansion ("gossip") triggers: a substitution category with at least three active
// members of source seed or user_confirmed, one of them confirmed by a user, is ready to be
// grown by a language model. Only proposes; the think pass fires the candidates.
//
// Each category pauses on its own for seven days after a candidate of it was stored: the
// trigger log keeps such a candidate under gossip_pause_key(gossip_category_key(id, name)), which
// this step looks up.
//
// Locking: holds the writer lock for the whole step; the caller holds no engine lock.
#pragma once

#include <vector>

#include "base/error.hpp"
#include "cognition/trigger_log.hpp"

namespace velmoradb::cognition {

// One candidate per qualifying category not in its pause, in the database's row order.
// Database when the category query fails (no candidates); a failed pause check counts as no
// pause.
[[nodiscard]] Result<std::vector<Trigger>> check_gossip_triggers(VelmoraDB& e);

}  // namespace velmoradb::cognition
