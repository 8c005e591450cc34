/*
 * Cuts a session summary into pieces and embeds each one, collecting the finished inputs in memory
 * until a single record_batch call stores them all and supplies the returned ids.
 */
#include "engine/sessions/drafts.hpp"

#include <nlohmann/json.hpp>

#include "base/datetext.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/write/record.hpp"
#include "engine/write/record_batch.hpp"

namespace velmoradb {

Result<std::vector<std::string>> draft_memories_from_summary(VelmoraDB& e, std::string_view summary,
                                                             std::string_view namespace_, std::string_view domain) {
  std::vector<std::string> pieces = split_sentences(summary, kDraftPieceBytes, kDraftMaxPieces);
  if (pieces.empty()) return std::vector<std::string>();
  nlohmann::json metadata = nlohmann::json::object();
  metadata["kind"] = "session_auto_capture";
  metadata["provisional"] = true;

  std::vector<RecordInput> inputs;
  inputs.reserve(pieces.size());
  for (std::string& piece : pieces) {
    // Embedding has to come before the move into in.text below, which leaves piece without its
    // text.
    auto vec = embed(e, piece);
    if (!vec) return fail(std::move(vec.error()));
    RecordInput in;
    in.text = std::move(piece);
    in.memory_type = "semantic";
    in.importance = 0.5;
    in.valence = 0.0;
    // In seconds: 7 x 86400 = 604800, a quarter of kProceduralHalfLife.
    in.half_life = 604800.0;
    // Copied, not moved, because the next pieces need the same object.
    in.metadata = metadata;
    in.embedding = std::move(*vec);
    in.namespace_ = std::string(namespace_);
    in.certainty = 0.7;
    in.domain = std::string(domain);
    in.source = "session_auto_capture";
    inputs.push_back(std::move(in));
  }
  return record_batch(e, inputs);
}

}  // namespace velmoradb
