/*
 * Feeds simple attribute statements found in recent active memories into claim ingestion. It works
 * in two phases: one query copies the rows into local storage, then each copied text is parsed and
 * its claims are ingested one by one. A failed read ends the call before anything is ingested,
 * while a refused claim is logged and the loop goes on.
 */
#include "cognition/attribute_claim_pass.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/diag.hpp"
#include "cognition/attribute_claims.hpp"
#include "cognition/triggers_internal.hpp"
#include "engine/engine.hpp"
#include "engine/graph/extraction.hpp"

namespace velmoradb::cognition {
namespace {

constexpr std::int64_t kNewestMemories = 500;

struct MemoryRow {
  std::string rid;
  std::string text;
  std::string namespace_;
};

}  // namespace

Result<std::uint64_t> ingest_attribute_claims(VelmoraDB& e) {
  std::vector<MemoryRow> rows;
  {
    // The lock and the statement end with this block, because ingest_claim takes the writer lock
    // itself for each claim below.
    auto w = e.lock_writer();
    auto st = w->prepare(
        "SELECT rid, text, namespace FROM memories WHERE consolidation_status = 'active' ORDER BY created_at DESC "
        "LIMIT ?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, kNewestMemories);
    auto walked = for_each_row(*st, [&](const Stmt& row) -> Status {
      // A column refused here stops the walk and fails the whole call, so no claim is built from a
      // partly readable row.
      for (int col = 0; col < 3; ++col)
        if (auto s = detail::need_column(row, col, detail::Want::Text, col == 0 ? "rid" : col == 1 ? "text" : "namespace");
            !s)
          return s;
      rows.push_back({row.text(0), row.text(1), row.text(2)});
      return {};
    });
    if (!walked) return fail(std::move(walked.error()));
  }
  std::uint64_t ingested = 0;
  for (const MemoryRow& m : rows) {
    for (const AttributeClaim& c : extract_attribute_claims(m.text)) {
      knowledge::ClaimInput in;
      in.src = c.subject;
      in.rel_type = c.predicate;
      in.dst = c.value;
      in.namespace_ = m.namespace_;
      in.polarity = 1;
      in.modality = "asserted";
      in.extractor = "attr_value_v1";
      in.extractor_version = "0.1.0";
      in.confidence_band = "medium";
      in.source_memory_rid = m.rid;
      in.weight = 1.0;
      if (auto id = ingest_claim(e, in); id) {
        ++ingested;
      } else {
        diag::emit(diag::Level::Warn, "velmoradb::engine::cognition", "ingest_attribute_claims: skipped a claim",
                   {diag::f("rid", m.rid), diag::f("error", id.error().message)});
      }
    }
  }
  return ingested;
}

}  // namespace velmoradb::cognition
