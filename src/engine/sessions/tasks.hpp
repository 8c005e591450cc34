// The task store: flat tasks per namespace with a title, a status, a priority and an optional
// parent task. Tasks are not embedded, recalled, logged in the op-log or replicated, and the
// metadata cache never holds them.
//
// Status and priority are the callers' vocabularies (open, in_progress, done, cancelled; low,
// medium, high, critical) and are stored as given; only the list order reads the priorities
// critical, high and medium. `parent_id` is never checked against existing tasks.
//
// What must stay true:
//  - On an encrypted store `title` is a sealed text; every task handed out carries it opened.
//  - An update of status and priority is one transaction: a failure leaves neither change.
//  - Every operation runs on the writer connection under the writer lock, reads included; each
//    takes no other lock.
//
// task_add and task_list use the blank-namespace rule: an empty namespace, or one of white space
// only, is "default"; any other is used exactly as given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

struct Task {
  std::string id;
  std::string namespace_;
  std::string title;  // always plain
  std::string status;
  std::string priority;
  std::optional<std::string> parent_id;
  double created_at = 0.0;
  double updated_at = 0.0;  // equal to created_at until the first change
};

// A new task with status "open", the given priority and parent; returns its id (UUIDv7).
// Encryption (nothing written), Database. Caller holds no engine lock.
[[nodiscard]] Result<std::string> task_add(VelmoraDB& e, std::string_view namespace_, std::string_view title,
                                           std::string_view priority, const std::optional<std::string>& parent_id);

// The task with that id, or none. Database, Encryption. Caller holds no engine lock.
[[nodiscard]] Result<std::optional<Task>> task_get(VelmoraDB& e, std::string_view id);

// The tasks of the namespace (only those of exactly `status` when given), priority critical,
// high, medium, then every other text, each rank newest created_at first. Database; Encryption
// when a title does not open (no list then). Caller holds no engine lock.
[[nodiscard]] Result<std::vector<Task>> task_list(VelmoraDB& e, std::string_view namespace_,
                                                  const std::optional<std::string>& status);

// Sets the given status and/or priority (each with its own updated_at reading) in one
// transaction; true when a row matched. Neither given: false, nothing runs. A value equal to the
// stored one counts as a change and moves updated_at. Database (nothing changed). Caller holds
// no engine lock.
[[nodiscard]] Result<bool> task_update(VelmoraDB& e, std::string_view id, const std::optional<std::string>& status,
                                       const std::optional<std::string>& priority);

// Removes the task; true when a row went. Subtasks keep their parent_id. Database. Caller holds
// no engine lock.
[[nodiscard]] Result<bool> task_delete(VelmoraDB& e, std::string_view id);

}  // namespace velmoradb
