/*
 * Reads the reembed record from the meta table and writes re-encoded vectors back to memories.
 * reembed_in_flight fetches the stored text and hands it to parse_reembed_state, which requires a
 * valid generation and phase but lets the other fields fall back to defaults.
 * store_refreshed_embedding stands apart from that path: it takes its generation from the caller
 * and updates one row per item, guarded by the text that was encoded.
 */
#include "engine/background/state/reembed_state.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "base/diag.hpp"
#include "base/sqlite.hpp"
#include "engine/store/writer_guard.hpp"

namespace velmoradb {

namespace {

struct PhaseName {
  std::string_view name;
  ReembedPhase phase;
};
constexpr PhaseName kPhases[] = {
    {"Probing", ReembedPhase::Probing},     {"Encoding", ReembedPhase::Encoding},
    {"Rebuilding", ReembedPhase::Rebuilding}, {"Swapping", ReembedPhase::Swapping},
    {"Verifying", ReembedPhase::Verifying}, {"Completed", ReembedPhase::Completed},
    {"Aborted", ReembedPhase::Aborted},
};

// The JSON type decides, not the value alone: 3 is accepted, while -1, 3.0 and "3" all give
// nullopt.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if (s >= 0) return static_cast<std::uint64_t>(s);
  }
  return std::nullopt;
}

// Any number reads; negative (and NaN) read as 0, and values past the u64 range saturate
// rather than fail, since nothing relies on the start time.
std::uint64_t seconds_field(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!(d > 0.0)) return 0;
    // The bound is 2^64, because the largest u64 has no exact double, and converting a double at
    // or above it would be undefined behaviour. Below it the fraction is dropped: 1.9 gives 1.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  return 0;
}

std::string text_field(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

ReembedPhase parse_reembed_phase(std::string_view name) {
  for (const PhaseName& p : kPhases) {
    if (p.name == name) return p.phase;
  }
  return ReembedPhase::Unknown;
}

std::string_view reembed_phase_name(ReembedPhase phase) {
  for (const PhaseName& p : kPhases) {
    if (p.phase == phase) return p.name;
  }
  return "Unknown";
}

std::optional<ReembedState> parse_reembed_state(std::string_view value) {
  // With exceptions off, a syntax error yields a discarded value instead of a throw.
  const nlohmann::json doc = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto gen = doc.find("generation");
  if (gen == doc.end()) return std::nullopt;
  const auto generation = non_negative_integer(*gen);
  if (!generation) return std::nullopt;
  const auto phase_it = doc.find("phase");
  if (phase_it == doc.end() || !phase_it->is_string()) return std::nullopt;
  const ReembedPhase phase = parse_reembed_phase(phase_it->get_ref<const std::string&>());
  // A stored phase spelled "Unknown" is refused too, since kPhases has no such name.
  if (phase == ReembedPhase::Unknown) return std::nullopt;

  ReembedState st;
  st.generation = *generation;
  st.phase = phase;
  st.old_embedder = text_field(doc, "old_embedder");
  st.new_embedder_name = text_field(doc, "new_embedder_name");
  // A negative, fractional or non-numeric old_dim leaves the field empty without rejecting the
  // record.
  if (const auto it = doc.find("old_dim"); it != doc.end()) st.old_dim = non_negative_integer(*it);
  if (const auto it = doc.find("started_at_unix"); it != doc.end()) st.started_at_unix = seconds_field(*it);
  st.write_policy_pause = text_field(doc, "write_policy") == "Pause";
  return st;
}

std::optional<ReembedState> reembed_in_flight(Connection& conn) {
  // The contract reads every problem as no reembed; a failed read is still said out loud.
  auto report = [](const EngineError& error) {
    diag::emit(diag::Level::Warn, "velmoradb::engine", "reading meta reembed_state failed; taken as no reembed in flight",
               {diag::f("error", error.message)});
    return std::nullopt;
  };
  auto stmt = conn.prepare("SELECT value FROM meta WHERE key = 'reembed_state'");
  if (!stmt) return report(stmt.error());
  auto row = stmt->step();
  if (!row) return report(row.error());
  // No row or an SQL NULL is the ordinary case of no record, so it returns without a warning.
  if (!*row || stmt->is_null(0)) return std::nullopt;
  return parse_reembed_state(stmt->text(0));
}

Status store_refreshed_embedding(WriterGuard& w, std::span<const RefreshedEmbedding> items,
                                 std::string_view embedder_name, std::uint64_t generation, double updated_at,
                                 std::uint64_t& refreshed, std::uint64_t& skipped) {
  for (const RefreshedEmbedding& item : items) {
    // Matching on text puts check and write in one statement: if "a" was encoded and the row now
    // holds "b", no row matches and the vector of "a" is not stored.
    auto stmt = w->prepare(
        "UPDATE memories SET embedding = ?1, embedding_model = ?2, embedding_generation = ?3, updated_at = ?4 "
        "WHERE rid = ?5 AND text = ?6");
    if (!stmt) return fail(stmt.error());
    stmt->bind_blob(1, item.embedding_blob)
        .bind(2, embedder_name)
        .bind(3, generation)
        .bind(4, updated_at)
        .bind(5, item.rid)
        .bind(6, item.text_as_read);
    if (auto st = stmt->exec(); !st) return st;
    // The counters are added to, never reset, so the caller sets their start. After an error they
    // still include the earlier items, whose rows the caller's rollback undoes.
    if (w->changes() == 1) ++refreshed;
    else ++skipped;
  }
  return {};
}

}  // namespace velmoradb
