// Consolidation: folding a cluster of similar memories, recorded close together in time, into
// one new semantic memory that names its sources.
//
// The read half (candidates, clustering and the pure pieces of a consolidation record) writes
// nothing. The write half writes one consolidation at a time, and what must stay true of it:
//  - a consolidation's record, its relation copies, its membership rows, the retirement of
//    its sources and its "consolidate" op-log row commit together or not at all, so a failure
//    never leaves sources active beside a record that already names them (the next pass would
//    fold them again into a duplicate);
//  - the new record carries an embedding of its own text, from the engine's embedder or, for
//    the automatic pass, the caller's encoder; an automatic pass with neither gives it the
//    mean of its members' vectors;
//  - a source is retired only while it is still active: one retired by another writer between
//    the load and the write fails the consolidation, which then writes nothing.
//
// Locks: every operation here is called with no engine lock held. The candidate reads run on a
// read connection (the writer on a store without a read pool): what they see may be older than
// the write, which is why the retirement checks each source again. The member loads of the
// explicit operations take the writer lock per member; the write of one consolidation holds it
// once, for its whole savepoint, after the reembed gate admitted it (gate before writer, as
// every write route).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

// One memory as consolidation sees it; the text always plain, the metadata parsed (an empty
// object when the stored text is not JSON).
struct ConsolidationMemory {
  std::string rid;
  std::string type = "episodic";
  std::string text;
  std::vector<float> embedding;
  double created_at = 0.0;
  double importance = 0.5;
  double valence = 0.0;
  double half_life = 604800.0;
  double last_access = 0.0;
  nlohmann::json metadata = nlohmann::json::object();
  std::string namespace_ = "default";
};

// Seed first (the oldest member), then the members in joining order (ascending created_at).
using ConsolidationCluster = std::vector<ConsolidationMemory>;

// rid -> the entity names linked to that memory; a memory without entities has no entry.
using MemoryEntityMap = std::unordered_map<std::string, std::unordered_set<std::string>>;

// Encodes one text into a vector of the engine's width; the automatic pass's fallback when
// the engine has no embedder of its own (the binding passes the Python embedder through it).
using TextEncoder = std::function<Result<std::vector<float>>(std::string_view text)>;

// --- the pure pieces ---

// Seed-greedy clustering in creation order (stable sort by created_at under the total order):
// every unused position seeds a cluster; each later unused position joins when it lies within
// `time_window_days` of the seed (a NaN never fails this test), shares an entity with the seed
// when both have entities in `entities`, and has cosine similarity >= `sim_threshold` with the
// seed. The scan stops once the cluster reaches `max_cluster_size` (checked after each join,
// so a seed with a member has at least 2). Clusters below `min_cluster_size` are dropped, their
// members staying used. Positions into `memories`, seed first. Never fails.
[[nodiscard]] std::vector<std::vector<std::size_t>> find_clusters(std::span<const ConsolidationMemory> memories,
                                                                  const MemoryEntityMap* entities,
                                                                  double sim_threshold, double time_window_days,
                                                                  std::size_t min_cluster_size,
                                                                  std::size_t max_cluster_size);

// The element-wise f32 mean, as long as the first member's embedding: a shorter member adds
// nothing where it ends, a longer one's extra values are left out. Empty for no members.
[[nodiscard]] std::vector<float> mean_embedding(std::span<const ConsolidationMemory> members);

// The most important member's text (stable under ties), then " | " and each other member's
// trimmed text, leaving out blank ones and those equal to the top text. Empty for no members.
[[nodiscard]] std::string extractive_summary(std::span<const ConsolidationMemory> members);

// --- candidates ---

// InvalidInput naming the argument (after "`op`: ") when a setting would fold unrelated
// memories: `sim_threshold` outside (0, 1] or NaN, `time_window_days` negative, NaN or
// infinite, `min_cluster_size` below 2.
[[nodiscard]] Status check_consolidation_options(std::string_view op, double sim_threshold, double time_window_days,
                                                 std::size_t min_cluster_size);

// The hot, active episodic or semantic memories that have an embedding, minus former
// consolidation records (those with membership rows, or a metadata object with the key
// "consolidated_from"), read in pages of `limit` in insertion (rowid) order; each namespace's
// memories of a page clustered with find_clusters (maximum size 10; with
// `require_entity_overlap` the entity rule uses the memories' linked entities). The clusters of
// the first page that yields any are returned, so a call holds at most about 2 x `limit`
// memories and the pages after it are read only while nothing folds. A page carries its
// unfolded memories within one window of its newest into the next one. Namespaces follow in
// byte order, each one's clusters in find_clusters order. `limit` 0 returns nothing without a
// query. The settings are taken as given (it only reads; `consolidate` checks them before it
// writes). Database; the decryption error of a sealed field.
[[nodiscard]] Result<std::vector<ConsolidationCluster>> find_consolidation_candidates(
    VelmoraDB& e, double sim_threshold, double time_window_days, std::size_t min_cluster_size, std::size_t limit,
    bool require_entity_overlap);

// --- writes ---

// The automatic pass: find_consolidation_candidates with the first five arguments, then per
// cluster one consolidation of its extractive summary, retiring the sources. A dry run returns
// one preview per cluster ({cluster_size, preview_summary, source_rids, texts}) and writes
// nothing; otherwise one result per cluster ({cluster_size, consolidated_rid,
// embedded_from_text, entities_linked, importance, source_rids, summary}). The summary is
// embedded with the engine's embedder, else with `fallback`; with neither the record carries
// the mean of its members' vectors (embedded_from_text false). InvalidInput from
// check_consolidation_options before anything is read. The first failing cluster ends the pass with its error;
// clusters written before it stay written (each one whole). A cluster whose rows committed but
// an after-commit effect of which failed ends it too, with that effect's error, once every
// effect of the cluster has run.
[[nodiscard]] Result<std::vector<nlohmann::json>> consolidate(VelmoraDB& e, double sim_threshold,
                                                              double time_window_days, std::size_t min_cluster_size,
                                                              std::size_t limit, bool require_entity_overlap,
                                                              bool dry_run, const TextEncoder& fallback = {});

// A caller-written synthesis over the named sources, which stay active. A rid named twice
// counts once. Refusals, before anything is read or written, in this order: no rids, a blank
// text (InvalidInput), an embedding of the wrong width or with a non-finite element
// (InvalidEmbedding at "summarize_cluster"); then, loading the sources: NotFound for a missing
// rid, InvalidInput for one that is not active or sits in another namespace than the first.
// Without an embedding the engine embeds the text (NoEmbedder when it has no embedder).
[[nodiscard]] Result<nlohmann::json> summarize_cluster(VelmoraDB& e, std::span<const std::string> source_rids,
                                                       std::string_view text,
                                                       const std::optional<std::vector<float>>& embedding);

// summarize_cluster, but the sources are retired (status 'consolidated', consolidated_into set,
// importance x 0.3); its own messages carry "consolidate_cluster:".
[[nodiscard]] Result<nlohmann::json> consolidate_cluster(VelmoraDB& e, std::span<const std::string> source_rids,
                                                         std::string_view text,
                                                         const std::optional<std::vector<float>>& embedding);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a UTF-8 character
// boundary (a view into `text`).
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace velmoradb
