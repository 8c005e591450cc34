/*
 * Loads the ranking weights from row 1 of learned_weights, turns them into JSON and back, and
 * records the caller's verdicts on recalled memories. The six weights are handled by index:
 * kBounds, kKeys and field() share one order, with the generation as the seventh key, so a change
 * to one of them must be made in the others. A loaded row is pulled into bounds, while parsed JSON
 * is taken as written. A verdict is checked and sealed first, then inserted and counted under the
 * writer lock, and last passed to label_recent_episode with the lock released.
 */
#include "engine/learning/feedback.hpp"

#include <array>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/compression.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/memory_rows/memory.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {
namespace {

struct Bound {
  double lo, hi, def;
};
// These limits for a stored weight contain the fitting ranges in learning.cpp, so a weight inside
// those ranges passes settle() unchanged.
constexpr std::array<Bound, 6> kBounds = {{{0.05, 1.0, 0.50},
                                           {0.0, 1.0, 0.20},
                                           {0.0, 1.0, 0.30},
                                           {0.05, 0.9, 0.25},
                                           {0.0, 1.5, 0.80},
                                           {0.0, 1.0, 0.31}}};
constexpr std::array<const char*, 7> kKeys = {"w_sim", "w_decay", "w_recency", "gate_tau",
                                              "alpha_imp", "keyword_boost", "generation"};

// A w_sim of 1.7 becomes 1.0 and one of 0.01 becomes 0.05, while NaN gives the default 0.50.
double settle(double v, const Bound& b) {
  if (!std::isfinite(v)) return b.def;  // before the clamp: an infinite weight is not its bound
  return v < b.lo ? b.lo : (v > b.hi ? b.hi : v);
}

// Any index above 4 gives keyword_boost, so loops must stop before 6: index 6, the generation in
// kKeys, would overwrite that weight without an error.
double* field(LearnedWeights& w, std::size_t idx) {
  switch (idx) {
    case 0: return &w.w_sim;
    case 1: return &w.w_decay;
    case 2: return &w.w_recency;
    case 3: return &w.gate_tau;
    case 4: return &w.alpha_imp;
    default: return &w.keyword_boost;
  }
}

EngineError bad_json(const std::string& why) { return err::serialization(why); }

// An integer such as 1 is accepted as 1.0, but null is refused, so text in which
// learned_weights_to_json wrote null for a non-finite weight does not parse back.
Result<double> weight_of(const nlohmann::json& v, const char* key) {
  if (!v.is_number()) return std::unexpected(bad_json(fmt::format("invalid type for `{}`: expected f64", key)));
  return v.get<double>();
}

// The JSON library holds a parsed non-negative integer as unsigned and a negative one as signed,
// hence the two branches. 7 passes through the second; 9223372036854775808 is one above INT64_MAX
// and is refused, as is 7.0, which is a float.
Result<std::int64_t> generation_of(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::unexpected(bad_json("invalid type for `generation`: expected i64"));
}

}  // namespace

Result<LearnedWeights> learned_weights(VelmoraDB& e) {
  // One statement on a read connection reads one committed state of the row: the generation
  // before a weight writer's transaction or the one after it, never a mix, and without
  // waiting for a writer in the middle of its pass.
  auto conn = e.read_conn();
  auto stmt = conn->prepare(
      "SELECT w_sim, w_decay, w_recency, gate_tau, alpha_imp, keyword_boost, generation FROM learned_weights "
      "WHERE id = 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  LearnedWeights out;
  if (!*row) return out;
  for (std::size_t col = 0; col < 6; ++col) {
    // SQLite would convert a text or NULL column to a number, often 0.0, when it is read as a
    // real. Checking the storage class first turns such a row into an error instead of a weight.
    const int t = stmt->column_type(static_cast<int>(col));
    if (t != SQLITE_INTEGER && t != SQLITE_FLOAT)
      return std::unexpected(err::database(
          fmt::format("learned_weights.{} has storage class {}, expected a number", kKeys[col], t)));
    *field(out, col) = settle(stmt->real(static_cast<int>(col)), kBounds[col]);
  }
  if (stmt->column_type(6) != SQLITE_INTEGER)
    return std::unexpected(err::database("learned_weights.generation is not an INTEGER"));
  out.generation = stmt->int64(6);
  return out;
}

std::string learned_weights_to_json(const LearnedWeights& w) {
  std::string out = "{";
  LearnedWeights copy = w;
  for (std::size_t idx = 0; idx < 6; ++idx) {
    const double v = *field(copy, idx);
    out += fmt::format("\"{}\":", kKeys[idx]);
    out += std::isfinite(v) ? nlohmann::json(v).dump() : "null";
    out += ",";
  }
  out += fmt::format("\"generation\":{}}}", w.generation);
  return out;
}

Result<LearnedWeights> learned_weights_from_json(std::string_view text) {
  // Repeated keys are an error, which a plain parse would hide (the last one would win).
  std::optional<std::string> repeated;
  std::vector<std::string> seen_top;
  // Keys of the outermost object arrive at depth 1; keys inside nested values are deeper and may
  // repeat. Returning true keeps the parsed value in the document.
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    if (ev == nlohmann::json::parse_event_t::key && depth == 1) {
      const std::string k = parsed.get<std::string>();
      for (const std::string& s : seen_top)
        if (s == k && !repeated) repeated = k;
      seen_top.push_back(k);
    }
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::exception& ex) {
    return std::unexpected(bad_json(ex.what()));
  }
  LearnedWeights w;
  if (doc.is_object()) {
    if (repeated) {
      bool known = false;
      for (const char* k : kKeys) known = known || *repeated == k;
      if (known) return std::unexpected(bad_json(fmt::format("duplicate field `{}`", *repeated)));
    }
    for (std::size_t idx = 0; idx < 7; ++idx) {
      auto it = doc.find(kKeys[idx]);
      if (it == doc.end()) return std::unexpected(bad_json(fmt::format("missing field `{}`", kKeys[idx])));
      if (idx < 6) {
        auto v = weight_of(*it, kKeys[idx]);
        if (!v) return std::unexpected(v.error());
        *field(w, idx) = *v;
      } else {
        auto g = generation_of(*it);
        if (!g) return std::unexpected(g.error());
        w.generation = *g;
      }
    }
    return w;
  }
  // Array elements carry no names, so position alone decides their meaning: element 3 is gate_tau
  // and element 6 the generation. The exact length check keeps a list with a field more or less
  // from being read shifted.
  if (doc.is_array()) {
    if (doc.size() < 7)
      return std::unexpected(bad_json(fmt::format("invalid length {}, expected struct LearnedWeights with 7 elements",
                                                  doc.size())));
    if (doc.size() > 7) return std::unexpected(bad_json("trailing characters: more than 7 elements"));
    for (std::size_t idx = 0; idx < 6; ++idx) {
      auto v = weight_of(doc[idx], kKeys[idx]);
      if (!v) return std::unexpected(v.error());
      *field(w, idx) = *v;
    }
    auto g = generation_of(doc[6]);
    if (!g) return std::unexpected(g.error());
    w.generation = *g;
    return w;
  }
  return std::unexpected(bad_json("invalid type: expected struct LearnedWeights"));
}

Status recall_feedback(VelmoraDB& e, const FeedbackInput& in) {
  if (in.feedback != "relevant" && in.feedback != "irrelevant")
    return std::unexpected(err::invalid_input(fmt::format("feedback must be \"relevant\" or \"irrelevant\", got {}",
                                                          quote_for_message(in.feedback))));
  const double created_at = now_secs();
  // The query is the caller's words and vector: on an encrypted store they are sealed like a
  // memory's text and vector, never kept in the clear.
  const FieldCipher* cipher = e.cipher_ptr();
  // Sealing is done before the writer lock is taken, so an encryption failure leaves nothing
  // written and other writers do not wait for the work.
  std::optional<std::string> query_text;
  if (in.query_text) {
    auto sealed = encrypt_text_field(cipher, *in.query_text);
    if (!sealed) return std::unexpected(sealed.error());
    query_text = std::move(*sealed);
  }
  std::optional<Bytes> query_blob;
  if (in.query_embedding) {
    auto sealed = encrypt_blob_field(cipher, embedding_to_blob(*in.query_embedding));
    if (!sealed) return std::unexpected(sealed.error());
    query_blob = std::move(*sealed);
  }
  {
    auto w = e.lock_writer();
    auto ins = w->prepare(
        "INSERT INTO recall_feedback (query_text, query_embedding, rid, feedback, score_at_retrieval, "
        "rank_at_retrieval, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!ins) return std::unexpected(ins.error());
    ins->bind(1, query_text);
    if (query_blob) ins->bind_blob(2, *query_blob);
    else ins->bind(2, nullptr);
    ins->bind(3, in.rid).bind(4, in.feedback).bind(5, in.score_at_retrieval);
    if (in.rank_at_retrieval) ins->bind(6, static_cast<std::int64_t>(*in.rank_at_retrieval));
    else ins->bind(6, nullptr);
    ins->bind(7, created_at);
    if (Status st = ins->exec(); !st) return st;
    auto count = w->prepare("UPDATE learned_weights SET feedback_count = feedback_count + 1 WHERE id = 1");
    if (!count) return std::unexpected(count.error());
    if (Status st = count->exec(); !st) return st;
  }
  const std::int32_t polarity = in.feedback == "irrelevant" ? -1 : 1;
  // The feedback is committed: a label the episode could not take leaves only that episode out
  // of learning, where failing the call would have a retry count the feedback twice.
  (void)label_recent_episode(e, in.rid, "explicit", polarity, 1.0);
  return {};
}

Result<std::uint64_t> reject_recalled(VelmoraDB& e, const std::vector<std::string>& rids) {
  std::uint64_t written = 0;
  for (const std::string& rid : rids) {
    auto labelled = label_recent_episode(e, rid, "rejected_refine", -1, 0.5);
    if (!labelled) return std::unexpected(labelled.error());
    if (*labelled) ++written;
  }
  return written;
}

}  // namespace velmoradb
