/*
 * Stores tasks as rows of the `tasks` table and reads them back, sealing the title on the way in
 * and opening it on the way out when the store has a cipher. Sealing and opening happen outside
 * the writer lock, which covers only the SQL. task_update runs its one or two column updates
 * inside a savepoint; adding and deleting are single statements.
 */
#include "engine/sessions/tasks.hpp"

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/store/sealing.hpp"
#include "engine/write_rows/importance.hpp"

namespace velmoradb {
namespace {

// The CASE turns the priority into a rank, since plain text order would put 'low' before 'medium'.
// 'low' has no rank of its own and shares 3 with unknown texts.
constexpr const char* kOrder =
    " ORDER BY CASE priority WHEN 'critical' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 ELSE 3 END, created_at DESC";

// Runs one `UPDATE tasks SET <column> = ?1, updated_at = ?2 WHERE id = ?3`; true when a row matched.
Result<bool> update_task_column(WriterGuard& w, const char* sql, std::string_view id, std::string_view value) {
  auto st = w->prepare(sql);
  if (!st) return fail(st.error());
  st->bind(1, value).bind(2, now_secs()).bind(3, id);
  if (auto s = st->exec(); !s) return fail(s.error());
  // SQLite counts the rows the WHERE clause matched, not the values that differ, so writing the
  // stored value again still gives true.
  return w->changes() > 0;
}

}  // namespace

Result<std::string> task_add(VelmoraDB& e, std::string_view namespace_, std::string_view title,
                             std::string_view priority, const std::optional<std::string>& parent_id) {
  const std::string ns = default_namespace(namespace_);
  std::string id = new_uuid_v7();
  // Sealed before the lock is taken, so a failure here returns with no row written.
  auto stored = encrypt_text_field(e.cipher_ptr(), title);
  if (!stored) return fail(std::move(stored.error()));
  // A single clock reading is bound as ?6 for both time columns, which makes them exactly equal in
  // a new task.
  const double now = now_secs();
  auto w = e.lock_writer();
  auto st = w->prepare(
      "INSERT INTO tasks (id, namespace, title, status, priority, parent_id, created_at, updated_at) VALUES (?1, ?2, "
      "?3, 'open', ?4, ?5, ?6, ?6)");
  if (!st) return fail(st.error());
  st->bind(1, id).bind(2, ns).bind(3, *stored).bind(4, priority).bind(5, parent_id).bind(6, now);
  if (auto s = st->exec(); !s) return fail(s.error());
  return id;
}

Result<std::optional<Task>> task_get(VelmoraDB& e, std::string_view id) {
  Task t;
  {
    auto w = e.lock_writer();
    auto st = w->prepare(
        "SELECT id, namespace, title, status, priority, parent_id, created_at, updated_at FROM tasks WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Task>();
    t = Task{st->text(0), st->text(1), st->text(2), st->text(3), st->text(4), st->opt_text(5), st->real(6), st->real(7)};
  }
  // The row was copied into `t` above, so the lock is already released while the title is opened.
  auto title = decrypt_text_field(e.cipher_ptr(), t.title);
  if (!title) return fail(std::move(title.error()));
  t.title = std::move(*title);
  return std::optional<Task>(std::move(t));
}

Result<std::vector<Task>> task_list(VelmoraDB& e, std::string_view namespace_, const std::optional<std::string>& status) {
  const std::string ns = default_namespace(namespace_);
  std::string sql = "SELECT id, title, status, priority, parent_id, created_at, updated_at FROM tasks WHERE namespace = ?1";
  // ?2 is in the SQL only when a status is given, so the bind below depends on the same condition.
  if (status) sql += " AND status = ?2";
  sql += kOrder;
  std::vector<Task> out;
  {
    auto w = e.lock_writer();
    auto st = w->prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, ns);
    if (status) st->bind(2, *status);
    Status walked = for_each_row(*st, [&](const Stmt& row) {
      // The namespace is not selected, because the WHERE clause already makes it equal to `ns` in
      // each row.
      out.push_back(Task{row.text(0), ns, row.text(1), row.text(2), row.text(3), row.opt_text(4), row.real(5),
                         row.real(6)});
    });
    if (!walked) return fail(walked.error());
  }
  if (const FieldCipher* cipher = e.cipher_ptr()) {
    for (Task& t : out) {
      auto title = decrypt_text(*cipher, t.title);
      if (!title) return fail(std::move(title.error()));
      t.title = std::move(*title);
    }
  }
  return out;
}

Result<bool> task_update(VelmoraDB& e, std::string_view id, const std::optional<std::string>& status,
                         const std::optional<std::string>& priority) {
  auto w = e.lock_writer();
  if (!status && !priority) return false;
  // A return before release() leaves the savepoint unreleased, so a status change does not outlive
  // a failed priority change.
  auto sp = SavepointGuard::begin(*w, "task_update");
  if (!sp) return fail(sp.error());
  bool changed = false;
  if (status) {
    auto r = update_task_column(w, "UPDATE tasks SET status = ?1, updated_at = ?2 WHERE id = ?3", id, *status);
    if (!r) return fail(std::move(r.error()));
    changed = *r;
  }
  if (priority) {
    auto r = update_task_column(w, "UPDATE tasks SET priority = ?1, updated_at = ?2 WHERE id = ?3", id, *priority);
    if (!r) return fail(std::move(r.error()));
    // The `||` keeps a match reported by the status update.
    changed = changed || *r;
  }
  if (auto s = sp->release(); !s) return fail(s.error());
  return changed;
}

Result<bool> task_delete(VelmoraDB& e, std::string_view id) {
  auto w = e.lock_writer();
  auto st = w->prepare("DELETE FROM tasks WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id);
  if (auto s = st->exec(); !s) return fail(s.error());
  return w->changes() > 0;
}

}  // namespace velmoradb
