/*
 * Builds SELECT statements over the active rows of `memories` and runs them under the writer lock.
 * The filtered listings collect their terms and bound values in a Conditions object, and
 * read_memories decodes the resulting rows. list_records pages by a rid cursor, and chain_head
 * asks it for a one-record descending page; list_memories counts the matches first, then reads an
 * offset page with the same terms. decay has its own scan and scores a row before it unseals the
 * text. A row that fails to decode fails the call instead of being left out.
 */
#include "engine/lifecycle/listing.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "base/diag.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "engine/engine.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::lifecycle";

// A WHERE clause under construction: condition texts and the values bound to ?1, ?2, ... in
// the order they were added. Only fixed column names and placeholder numbers enter the text.
struct Conditions {
  // The status term takes no placeholder, so `terms` starts one longer than `values`, and joined()
  // yields a valid WHERE body even when no filter is set.
  std::vector<std::string> terms{"consolidation_status = 'active'"};
  std::vector<std::string> values;

  // An unset filter adds nothing. The value is pushed before its number is read from the size,
  // which keeps ?N paired with values[N-1]: with kind unset, drive_id and namespace become ?1 and
  // ?2.
  void add_eq(std::string_view column, const std::optional<std::string>& value) {
    if (!value) return;
    values.push_back(*value);
    terms.push_back(std::string(column) + " = ?" + std::to_string(values.size()));
  }
  // Read this after the last filter is added; a number taken earlier would be shared with a filter
  // value.
  [[nodiscard]] int next_placeholder() const { return static_cast<int>(values.size()) + 1; }
  [[nodiscard]] std::string joined() const {
    std::string out;
    for (const std::string& t : terms) {
      if (!out.empty()) out += " AND ";
      out += t;
    }
    return out;
  }
  // SQLite numbers parameters from 1, hence the shift from the zero-based index.
  void bind_to(Stmt& st) const {
    for (std::size_t idx = 0; idx < values.size(); ++idx) st.bind(static_cast<int>(idx) + 1, values[idx]);
  }
};

// Steps every row of `st` (select list kMemoryColumns) and decodes each as it comes.
Result<std::vector<Memory>> read_memories(const FieldCipher* cipher, Stmt& st) {
  std::vector<Memory> out;
  Status walked = for_each_row(st, [&](const Stmt& stored) -> Status {
    auto row = read_memory_row_by_position(stored, false);
    if (!row) return fail(row.error());
    auto mem = decode_memory_row(cipher, std::move(*row));
    if (!mem) return fail(mem.error());
    out.push_back(std::move(*mem));
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

}  // namespace

Result<RecordPage> list_records(VelmoraDB& e, const RecordListQuery& q) {
  diag::Span span(kTarget, "list_records",
                  {diag::f("namespace", format_optional_text(q.namespace_)), diag::f("kind", format_optional_text(q.kind)),
                   diag::f("drive_id", format_optional_text(q.drive_id)),
                   diag::f("memory_type", format_optional_text(q.memory_type)),
                   diag::f("domain", format_optional_text(q.domain)),
                   diag::f("since_rid", format_optional_text(q.since_rid)), diag::f("limit", q.limit),
                   diag::f("order", q.order)});
  // One flag picks both the cursor comparison and the sort direction; if the two disagreed, the
  // next page would go back over records already listed.
  const bool desc = text::ascii_iequal(q.order, "desc");
  Conditions c;
  // The unary plus keeps the status index out of the plan: without statistics SQLite would
  // otherwise pick it for the equality, read every live row and sort them for each page, where
  // the cursor is meant to be a range on the primary key.
  c.terms.front() = "+consolidation_status = 'active'";
  c.add_eq("kind", q.kind);
  c.add_eq("drive_id", q.drive_id);
  c.add_eq("namespace", q.namespace_);
  c.add_eq("type", q.memory_type);
  c.add_eq("domain", q.domain);
  if (q.since_rid) {
    c.values.push_back(*q.since_rid);
    c.terms.push_back(std::string("rid ") + (desc ? "<" : ">") + " ?" + std::to_string(c.values.size()));
  }
  const std::string sql = std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " + c.joined() +
                          " ORDER BY rid " + (desc ? "DESC" : "ASC") + " LIMIT ?" +
                          std::to_string(c.next_placeholder());
  RecordPage page;
  {
    auto w = e.lock_writer();
    auto st = w->prepare_uncached(sql);
    if (!st) return fail(st.error());
    c.bind_to(*st);
    st->bind(c.next_placeholder(), q.limit);  // same 64 bits: 2^63 and above read as "no limit"
    auto rows = read_memories(e.cipher_ptr(), *st);
    if (!rows) return fail(rows.error());
    page.records = std::move(*rows);
  }
  // A full page gets a cursor even when nothing follows: with limit 10 and exactly 10 matches, the
  // next call returns an empty page without one. The emptiness test is needed because limit 0
  // gives 0 == 0, and back() on an empty vector is undefined.
  if (!page.records.empty() && page.records.size() == q.limit) page.next_cursor = page.records.back().rid;
  return page;
}

Result<std::optional<Memory>> chain_head(VelmoraDB& e, std::string_view namespace_) {
  RecordListQuery q;
  q.namespace_ = std::string(namespace_);
  q.limit = 1;
  q.order = "desc";
  auto page = list_records(e, q);
  if (!page) return fail(page.error());
  if (page->records.empty()) return std::optional<Memory>{};
  return std::optional<Memory>(std::move(page->records.back()));
}

Result<MemoryPage> list_memories(VelmoraDB& e, const MemoryListQuery& q) {
  std::string_view order = "created_at DESC";
  // The match is exact, unlike the case-blind `order` of list_records, so "Importance" sorts by
  // created_at.
  if (q.sort_by == "last_access") order = "last_access DESC";
  else if (q.sort_by == "importance") order = "importance DESC";
  Conditions c;
  c.add_eq("domain", q.domain);
  c.add_eq("type", q.memory_type);
  c.add_eq("namespace", q.namespace_);
  const std::string where = c.joined();
  const std::string count_sql = "SELECT COUNT(*) FROM memories WHERE " + where;
  // With two filters set, the limit is ?3 and the offset ?4; bind_to fills the numbers below them.
  const int limit_ph = c.next_placeholder();
  const std::string page_sql = std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " + where +
                               " ORDER BY " + std::string(order) + " LIMIT ?" + std::to_string(limit_ph) +
                               " OFFSET ?" + std::to_string(limit_ph + 1);
  MemoryPage page;
  auto w = e.lock_writer();
  {
    auto st = w->prepare_uncached(count_sql);
    if (!st) return fail(st.error());
    c.bind_to(*st);
    auto has = st->step();
    if (!has) return fail(has.error());
    // COUNT(*) yields a row even when nothing matches, so a missing row is an error and not a
    // total of 0.
    if (!*has) return fail(err::database("Query returned no rows"));
    page.total = static_cast<std::uint64_t>(st->int64(0));
  }
  auto st = w->prepare_uncached(page_sql);
  if (!st) return fail(st.error());
  c.bind_to(*st);
  st->bind(limit_ph, q.limit).bind(limit_ph + 1, q.offset);
  auto rows = read_memories(e.cipher_ptr(), *st);
  if (!rows) return fail(rows.error());
  page.memories = std::move(*rows);
  return page;
}

Result<std::vector<DecayedMemory>> decay(VelmoraDB& e, double threshold) {
  diag::Span span(kTarget, "decay", {diag::f("threshold", threshold)});
  // One clock reading serves the whole scan, so the scores are comparable with each other.
  const double now = now_secs();
  std::vector<DecayedMemory> out;
  auto w = e.lock_writer();
  auto st = w->prepare_uncached(
      "SELECT rid, text, importance, half_life, last_access, type FROM memories WHERE consolidation_status = "
      "'active'");
  if (!st) return fail(st.error());
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    // SQLite would convert a NULL or a text to a number without an error; the type check fails the
    // scan instead of scoring a damaged row as if it held 0.
    for (int col : {2, 3, 4}) {
      const int type = row.column_type(col);
      if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        return fail(err::database("memories: a numeric column of the decay scan is not a number"));
    }
    if (row.column_type(0) != SQLITE_TEXT || row.column_type(1) != SQLITE_TEXT || row.column_type(5) != SQLITE_TEXT)
      return fail(err::database("memories: a text column of the decay scan is not TEXT"));
    // Times are in seconds. Importance 0.8 with a half-life of 604800, last accessed 14 days ago,
    // has elapsed 1209600, two half-lives, and scores 0.8 / 4 = 0.2; a threshold of 0.3 reports it
    // with 14 days since access.
    const double importance = row.real(2);
    const double half_life = row.real(3);
    const double elapsed = now - row.real(4);
    // `half_life > 0` is false for NaN too, which then scores 0 like a non-positive half-life.
    const double score = half_life > 0.0 ? importance * std::exp2(-std::max(elapsed, 0.0) / half_life) : 0.0;
    // Written as a negation so that a NaN score or threshold leaves the row out.
    if (!(score < threshold)) return {};
    auto text = decrypt_text_field(e.cipher_ptr(), row.text(1));
    if (!text) return fail(text.error());
    out.push_back(DecayedMemory{row.text(0), std::move(*text), row.text(5), importance, score, elapsed / 86400.0});
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

}  // namespace velmoradb
