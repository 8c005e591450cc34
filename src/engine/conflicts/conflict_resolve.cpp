/*
 * Settles a conflict by acting first on the records behind it and then on the conflict itself.
 * resolve_conflict turns a strategy into a winner and a loser, has the losing sides forgotten or
 * their claims tombstoned, and describes the outcome in a ConflictResolveOp; dismiss_conflict
 * builds the same kind of op without touching either side. Both end in apply_local_settlement,
 * which applies that op in one savepoint. auto_resolve_conflicts runs resolve_conflict over the
 * open conflicts and picks the newer memory. The writer lock is held in short scopes that close
 * before the next helper takes it again.
 */
#include "engine/conflicts/conflict_resolve.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/compression.hpp"
#include "base/diag.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "engine/background/state/reembed_gate.hpp"
#include "engine/conflicts/conflict.hpp"
#include "engine/engine.hpp"
#include "engine/index/indices.hpp"
#include "engine/index/search_state.hpp"
#include "engine/lifecycle/forget.hpp"
#include "engine/memory_rows/memory.hpp"
#include "engine/ops/conflict_ops.hpp"
#include "engine/ops/conflict_sides.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/write/record.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {
namespace {

// Caps only the ids listed in the report, not the work: 80 settled conflicts give auto_resolved 80
// and 50 samples.
constexpr std::size_t kMaxSamples = 50;
// Also bounds open_before, which is the size of the list read: with 12000 open conflicts it
// reports 10000, and the rest are not looked at in that pass.
constexpr std::uint64_t kBurnDownWindow = 10000;

// Holds the lock for the lookup alone, so the guard is gone before settle_side or record needs it.
// resolve_conflict calls this ahead of its first write, because an error here must leave
// everything as it was.
Result<ConflictSide> classify_side(VelmoraDB& e, std::string_view conflict_id, const std::string& key) {
  auto w = e.lock_writer();
  return classify_conflict_side(w, e.cipher_ptr(), conflict_id, key);
}

// Makes one side stop contradicting. A side that names nothing has nothing left to settle.
Status settle_side(VelmoraDB& e, const ConflictSide& side, double settled_at) {
  // forget gets the engine, not a guard, and takes the writer lock itself, so this branch has to
  // finish before lock_writer below. settled_at matters only to the claims branch.
  if (side.kind == ConflictSideKind::Memory) {
    auto f = forget(e, side.key);
    if (!f) return fail(f.error());
    return {};
  }
  auto w = e.lock_writer();
  return settle_side_claims(w, side, settled_at);
}

// The mean of the pair's stored vectors of the engine's width; zeros when neither has one.
Result<std::vector<float>> pair_mean_vector(VelmoraDB& e, const Conflict& c) {
  auto stored = load_embeddings_batch(e, {c.memory_a, c.memory_b});
  if (!stored) return fail(stored.error());
  std::vector<float> mean(e.dim, 0.0f);
  std::size_t count = 0;
  for (const std::string* rid : {&c.memory_a, &c.memory_b}) {
    const auto it = stored->find(*rid);
    if (it == stored->end()) continue;
    const std::vector<float> values = embedding_from_blob(it->second.first);
    // Vectors are summed index by index into a buffer of e.dim floats, so a longer one would write
    // past its end and a shorter one would leave the tail unaveraged. Such a vector counts as
    // absent.
    if (values.size() != e.dim) continue;
    for (std::size_t idx = 0; idx < values.size(); ++idx) mean[idx] += values[idx];
    ++count;
    // With equal keys the loop would add the same vector twice; one pass already gives the result.
    if (c.memory_a == c.memory_b) break;
  }
  // {1, 0} and {0, 1} sum to {1, 1} and become {0.5, 0.5}. With one usable vector the sum is the
  // answer, and with none the zeros stand, so there is no division by zero.
  if (count > 1)
    for (float& v : mean) v /= static_cast<float>(count);
  return mean;
}

Result<std::string> record_merged(VelmoraDB& e, const Conflict& c, const std::string& text,
                                  const MergeEncoder& encoder) {
  auto a = fetch_record_row(e, c.memory_a);
  if (!a) return fail(a.error());
  auto b = fetch_record_row(e, c.memory_b);
  if (!b) return fail(b.error());
  RecordInput in;
  in.text = text;
  in.memory_type = "semantic";
  // A missing row is not an error: it counts as importance 0.5, so 0.3 and a missing side give
  // 0.5, while 0.9 and 0.4 give 0.9. The namespace below comes from memory_a's row.
  in.importance = std::max(*a ? (*a)->importance : 0.5, *b ? (*b)->importance : 0.5);
  in.valence = 0.0;
  in.half_life = 604800.0;
  in.metadata = nlohmann::json::object();
  // The link back to the conflict and to both origins is kept on the new memory, since the two
  // sides are settled right after it is recorded.
  in.metadata["conflict_id"] = c.conflict_id;
  in.metadata["merged_from"] = nlohmann::json::array({c.memory_a, c.memory_b});
  in.namespace_ = *a ? (*a)->namespace_ : "default";
  in.certainty = 0.8;
  in.domain = "general";
  in.source = "user";
  // The merged memory is embedded from its text when there is an embedder (the caller's,
  // else the engine's). Without one a merge still completes: the memory carries the mean of
  // the pair's stored vectors, which sits between the two it replaces (zeros when neither
  // has a vector of this store's width).
  if (encoder) {
    auto v = encoder(text);
    if (!v) return fail(v.error());
    in.embedding = std::move(*v);
    return record(e, in);
  }
  if (has_embedder(e)) return record_text(e, in);
  auto mean = pair_mean_vector(e, c);
  if (!mean) return fail(mean.error());
  in.embedding = std::move(*mean);
  return record(e, in);
}

// Applies this store's settlement of a conflict, its row and op-log row in one savepoint, and
// runs what it leaves for after the commit. The sides were settled before (a forget, a merged
// record, each with its own op), so nothing more is retired here.
Status apply_local_settlement(VelmoraDB& e, const ConflictResolveOp& op) {
  // Declared outside the lock scope so that an admission, once granted, is held through the
  // savepoint and the after-commit work. The refusal dereferences loser_rid, so retires_loser()
  // may be true only when that field is set.
  std::optional<ReembedAdmission> admission;
  if (op.retires_loser()) {
    admission = reembed_gate_enter(*e.reembed_gate);
    if (!admission) return fail(err::forget_deferred_during_reembed(*op.loser_rid));
  }
  // Filled while the lock is held and run only after the scope below has closed and the savepoint
  // was released; any failure before that returns without running it.
  AfterCommit later;
  {
    auto w = e.lock_writer();
    auto sp = SavepointGuard::begin(*w, "conflict_resolve");
    if (!sp) return fail(sp.error());
    const OpOrigin origin = local_origin(e, w, now_secs());
    if (auto s = apply_conflict_resolve(e, w, origin, op, later); !s) return fail(s.error());
    if (auto s = sp->release(); !s) return fail(s.error());
  }
  return run_after_commit(e, later);
}

}  // namespace

Result<ResolveOutcome> resolve_conflict(VelmoraDB& e, std::string_view conflict_id, std::string_view strategy,
                                        const std::optional<std::string>& winner_rid,
                                        const std::optional<std::string>& new_text,
                                        const std::optional<std::string>& resolution_note,
                                        const MergeEncoder& encoder) {
  auto found = get_conflict(e, conflict_id);
  if (!found) return fail(found.error());
  if (!*found) return fail(err::not_found(fmt::format("conflict: {}", conflict_id)));
  // A reference into `found`, which therefore has to outlive every use of c.
  const Conflict& c = **found;
  if (c.status != "open") return fail(err::sync(fmt::format("conflict {} is already {}", conflict_id, c.status)));
  if (c.conflict_type == "supersede_merge")
    return fail(err::invalid_input(fmt::format(
        "conflict {} is structural (supersede_merge: concurrent successors of one record) and cannot be resolved with "
        "generic keep_a/keep_b/merge strategies; use the structural supersedes resolver (v0.10)",
        conflict_id)));
  // Read once, so tombstoned claims and the op carry the same time however long the steps between
  // them take.
  const double resolved_at = now_secs();

  ResolveOutcome out;
  out.conflict_id = std::string(conflict_id);
  out.strategy = std::string(strategy);
  std::optional<std::string> loser_rid;
  if (strategy == "merge") {
    if (!new_text) return fail(err::sync("merge strategy requires new_text"));
    // Both sides are classified before the merged memory is recorded, so a side that cannot be
    // settled leaves no stray merge behind. The merge is recorded before either side is settled,
    // so a failure to encode or record it leaves both originals in place.
    auto side_a = classify_side(e, conflict_id, c.memory_a);
    if (!side_a) return fail(side_a.error());
    auto side_b = classify_side(e, conflict_id, c.memory_b);
    if (!side_b) return fail(side_b.error());
    auto rid = record_merged(e, c, *new_text, encoder);
    if (!rid) return fail(rid.error());
    if (auto s = settle_side(e, *side_a, resolved_at); !s) return fail(s.error());
    if (auto s = settle_side(e, *side_b, resolved_at); !s) return fail(s.error());
    out.winner_rid = *rid;
    out.new_memory_rid = *rid;
    out.loser_tombstoned = true;
  } else if (strategy == "keep_both") {
    out.loser_tombstoned = false;
  } else if (strategy == "keep_a" || strategy == "keep_b") {
    // A winner outside the pair would make the other side lose by default: a named memory
    // kept, the conflict's own memory forgotten, with nothing checking the choice.
    if (winner_rid && *winner_rid != c.memory_a && *winner_rid != c.memory_b)
      return fail(err::invalid_input(fmt::format(
          "conflict {}: winner_rid {} is neither memory_a ({}) nor memory_b ({})", conflict_id, *winner_rid,
          c.memory_a, c.memory_b)));
    // For the pair (m1, m2), keep_a without winner_rid gives winner m1 and loser m2. keep_a with
    // winner_rid m2 gives winner m2 and loser m1: the named winner overrides the letter, while the
    // recorded strategy stays "keep_a".
    const bool keep_a = strategy == "keep_a";
    const std::string winner = winner_rid ? *winner_rid : (keep_a ? c.memory_a : c.memory_b);
    const std::string loser = keep_a ? (winner == c.memory_a ? c.memory_b : c.memory_a)
                                     : (winner == c.memory_b ? c.memory_a : c.memory_b);
    auto side = classify_side(e, conflict_id, loser);
    if (!side) return fail(side.error());
    if (auto s = settle_side(e, *side, resolved_at); !s) return fail(s.error());
    out.winner_rid = winner;
    out.loser_tombstoned = true;
    loser_rid = loser;
  } else {
    return fail(err::sync(fmt::format("unknown resolution strategy: {}", strategy)));
  }

  ConflictResolveOp op;
  op.conflict_id = out.conflict_id;
  op.strategy = out.strategy;
  op.winner_rid = out.winner_rid;
  // Set only by keep_a and keep_b. A merge settles both sides and names no single loser; keep_both
  // has none.
  op.loser_rid = loser_rid;
  op.new_text = new_text;
  op.resolution_note = resolution_note;
  op.resolved_at = resolved_at;
  op.resolved_by = e.actor_id;
  if (auto s = apply_local_settlement(e, op); !s) return fail(s.error());
  return out;
}

Status dismiss_conflict(VelmoraDB& e, std::string_view conflict_id, const std::optional<std::string>& note) {
  ConflictResolveOp op;
  op.conflict_id = std::string(conflict_id);
  // The flag is what tells this op from a real keep_both resolution, which has the same strategy
  // text.
  op.dismissed = true;
  op.strategy = "keep_both";
  op.resolution_note = note;
  op.resolved_at = now_secs();
  op.resolved_by = e.actor_id;
  {
    // Only an open conflict is dismissed: peers must not be told of a dismissal that wasn't.
    auto w = e.lock_writer();
    auto status = w->prepare("SELECT status FROM conflicts WHERE conflict_id = ?1");
    if (!status) return fail(status.error());
    status->bind(1, conflict_id);
    auto row = status->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(err::not_found(fmt::format("conflict: {}", conflict_id)));
    if (status->text(0) != "open")
      return fail(err::not_found(fmt::format("conflict: {} is not open (it is {})", conflict_id, status->text(0))));
  }
  return apply_local_settlement(e, op);
}

Result<AutoResolveReport> auto_resolve_conflicts(VelmoraDB& e, bool dry_run) {
  ConflictFilter filter;
  filter.status = "open";
  filter.limit = kBurnDownWindow;
  auto open = get_conflicts(e, filter);
  if (!open) return fail(open.error());
  AutoResolveReport report;
  report.dry_run = dry_run;
  report.open_before = open->size();
  constexpr std::string_view kEligibleTypes[] = {"minor", "temporal", "preference", "consolidation"};
  for (const Conflict& c : *open) {
    // Both tests must pass: a "minor" conflict raised to high priority goes to the operator, and
    // so does a low one of a type outside the list.
    const bool eligible =
        (c.priority == "low" || c.priority == "medium") &&
        std::find(std::begin(kEligibleTypes), std::end(kEligibleTypes), c.conflict_type) != std::end(kEligibleTypes);
    if (!eligible) {
      ++report.routed_to_operator;
      continue;
    }
    auto a = fetch_record_row(e, c.memory_a);
    if (!a) return fail(a.error());
    auto b = fetch_record_row(e, c.memory_b);
    if (!b) return fail(b.error());
    // Newer-wins is only sound between two live memories: a winner that is already forgotten
    // (by an earlier resolution of this very pass, say) would leave neither side in service.
    if (!*a || !*b || (*a)->consolidation_status != "active" || (*b)->consolidation_status != "active") {
      ++report.routed_to_operator;
      continue;
    }
    const bool a_wins = (*a)->created_at >= (*b)->created_at;
    if (!dry_run) {
      // The strategy and the explicit winner are derived from the same comparison, so they agree.
      // Equal creation times make a_wins true.
      auto done = resolve_conflict(e, c.conflict_id, a_wins ? "keep_a" : "keep_b", a_wins ? c.memory_a : c.memory_b,
                                   std::nullopt, std::string(kAutoResolveNote));
      // A failure is counted in neither total, so a finished pass satisfies open_before =
      // auto_resolved + routed_to_operator + errors, for example 10 = 6 + 3 + 1.
      if (!done) {
        report.errors.push_back(fmt::format("{}: {}", c.conflict_id, done.error().message));
        continue;
      }
    }
    // In a dry run this counts what would be settled against unchanged memories. If B loses to A
    // and the next conflict is B against C, a real run finds B inactive and routes it, while a dry
    // run counts both.
    ++report.auto_resolved;
    if (report.sample_resolved.size() < kMaxSamples) report.sample_resolved.push_back(c.conflict_id);
  }
  diag::emit(diag::Level::Info, "velmoradb::audit::conflict", "conflict burn-down complete",
             {diag::f("open_before", report.open_before), diag::f("auto_resolved", report.auto_resolved),
              diag::f("routed_to_operator", report.routed_to_operator),
              diag::f("errors", static_cast<std::uint64_t>(report.errors.size()))});
  return report;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output.
nlohmann::ordered_json auto_resolve_report_json(const AutoResolveReport& r) {
  nlohmann::ordered_json j;
  j["dry_run"] = r.dry_run;
  j["open_before"] = r.open_before;
  j["auto_resolved"] = r.auto_resolved;
  j["routed_to_operator"] = r.routed_to_operator;
  j["sample_resolved"] = r.sample_resolved;
  j["errors"] = r.errors;
  return j;
}

}  // namespace velmoradb
