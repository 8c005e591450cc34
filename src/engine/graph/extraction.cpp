#include "engine/graph/extraction.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/diag.hpp"
#include "base/machine_load.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/graph/graph_ops.hpp"
#include "engine/graph/json_rows.hpp"
#include "engine/write_rows/oplog.hpp"
#include "knowledge/aliases.hpp"
#include "knowledge/claims.hpp"

namespace velmoradb {

namespace {

constexpr std::string_view kGraphTarget = "velmoradb::engine::graph_ops";

// The claim's own fields, without the two names: the span is visible at INFO.
diag::Fields ingest_span_fields(const knowledge::ClaimInput& c) {
  diag::Fields fields = {diag::f("rel_type", c.rel_type),   diag::f("namespace", c.namespace_),
                         diag::f("polarity", c.polarity),   diag::f("modality", c.modality),
                         diag::f("extractor", c.extractor), diag::f("confidence_band", c.confidence_band),
                         diag::f("weight", c.weight)};
  if (c.extractor_version) fields.push_back(diag::f("extractor_version", *c.extractor_version));
  if (c.source_memory_rid) fields.push_back(diag::f("source_memory_rid", *c.source_memory_rid));
  return fields;
}

// The run's entities, each once, in the order of their first mention in the run (the order one
// upsert per name inserts them, so their rowids are the same): a name new to the table takes the
// time of its first mention as first_seen; every name takes the time of its last as last_seen and
// the count of its new links.
constexpr const char* kRunEntityUpsert =
    "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) SELECT CAST(unhex(value ->> 0) AS "
    "TEXT), CAST(unhex(value ->> 1) AS TEXT), value ->> 2, value ->> 3, value ->> 4 FROM jsonb_each(?1) WHERE true "
    "ORDER BY key ON CONFLICT(name) DO UPDATE SET last_seen = excluded.last_seen, mention_count = mention_count + "
    "excluded.mention_count";
// Then a type still unknown takes the one the name's form gives. Apart from the upsert, whose
// update would otherwise rewrite the type index entry of every entity it meets. The `+` keeps
// the planner off the type index: without statistics it would walk every unknown entity of the
// store and look each up in the run's rows, where the rows are few and the names are keys.
constexpr const char* kRunEntityPromote =
    "UPDATE entities SET entity_type = CAST(unhex(j.value ->> 1) AS TEXT) FROM jsonb_each(?1) j WHERE entities.name = "
    "CAST(unhex(j.value ->> 0) AS TEXT) AND +entities.entity_type = 'unknown'";

struct RunEntity {
  std::string_view name;
  double first_seen = 0.0;
  double last_seen = 0.0;
  std::int64_t counted = 0;
};

}  // namespace

bool record_extraction_enabled(VelmoraDB& e) {
  if (e.cipher_ptr() == nullptr) return true;
  auto w = e.lock_writer();
  auto v = meta_get(*w, kExtractSealedTextKey);
  return v && *v && **v == "1";
}

knowledge::RecordKnowledge extract_record_knowledge(VelmoraDB& e, std::string_view text) {
  if (!record_extraction_enabled(e)) return knowledge::RecordKnowledge{};
  return knowledge::extract_record_knowledge(*e.graph_index.read(), text);
}

void link_names_in_graph_index(VelmoraDB& e, std::string_view rid, const std::vector<std::string>& names) {
  knowledge::link_names_in_graph_index(*e.graph_index.write(), rid, names);
}

std::string resolve_entity_alias(VelmoraDB& e, std::string_view name, std::string_view namespace_) {
  auto writer = e.lock_writer();
  return knowledge::resolve_entity_alias(*writer, name, namespace_);
}

Result<std::string> ingest_claim(VelmoraDB& e, const knowledge::ClaimInput& given) {
  diag::Span span(kGraphTarget, "ingest_claim", ingest_span_fields(given));
  const std::string new_id = new_uuid_v7();
  const double now = now_secs();
  knowledge::ClaimInput claim = given;

  knowledge::StoredClaim stored;
  std::pair<std::string, std::string> types;
  std::vector<MentionLink> links;
  {
    auto w = e.lock_writer();
    claim.src = knowledge::resolve_entity_alias(*w, given.src, given.namespace_);
    claim.dst = knowledge::resolve_entity_alias(*w, given.dst, given.namespace_);
    types = knowledge::infer_endpoint_types(claim.src, claim.dst, claim.rel_type);
    // One savepoint for every row of the claim, its op-log row included: a failure leaves
    // nothing (no proposition without its claim, no claim a peer never hears of), and a retry
    // after it counts each mention once.
    auto sp = SavepointGuard::begin(*w, "ingest_claim");
    if (!sp) return fail(sp.error());
    auto rows = knowledge::store_claim(*w, claim, new_id, types, now);
    if (!rows) return fail(rows.error());
    stored = std::move(*rows);
    const std::string names[] = {claim.src, claim.dst};
    auto found = find_unlinked_mentions(*w, e.cipher_ptr(), names);
    if (!found) return fail(found.error());
    links = std::move(*found);
    if (auto s = insert_memory_links(w, links); !s) return fail(s.error());
    const auto generation = static_cast<std::int64_t>(e.current_search_state()->generation);
    auto op = log_op_with_embedding(e, w, "claim", stored.claim_id,
                                    knowledge::claim_payload(claim, stored.claim_id, now), std::nullopt,
                                    std::nullopt, generation);
    if (!op) return fail(op.error());
    if (auto s = sp->release(); !s) return fail(s.error());
  }
  if (knowledge::entity_names_in_trace())
    diag::emit(diag::Level::Trace, kGraphTarget, "claim endpoints",
               {diag::f("claim_id", stored.claim_id), diag::f("src", claim.src), diag::f("dst", claim.dst)});
  {
    const SharedGraphIndex::Writer graph = e.graph_index.write();
    graph_index_add_entity(*graph, claim.src, types.first);
    graph_index_add_entity(*graph, claim.dst, types.second);
    graph_index_add_edge(*graph, claim.src, claim.dst, static_cast<float>(claim.weight));
  }
  link_mentions_in_graph_index(e, links);
  return stored.claim_id;
}

Result<std::int64_t> heuristic_edge_exists(WriterGuard& w, std::string_view src, std::string_view rel_type,
                                           std::string_view dst, std::string_view ns, std::int32_t polarity) {
  auto st = w->prepare(
      "SELECT COUNT(*) FROM edges WHERE src = ?1 AND rel_type = ?2 AND dst = ?3 AND namespace = ?4 AND extractor = "
      "'heuristic_v1' AND polarity = ?5 AND tombstoned = 0");
  if (!st) return fail(st.error());
  st->bind(1, src).bind(2, rel_type).bind(3, dst).bind(4, ns).bind(5, polarity);
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row ? st->int64(0) : 0;
}

RecordExtraction extract_for_record(VelmoraDB& e, std::string_view plain_text) {
  RecordExtraction x;
  x.knowledge = extract_record_knowledge(e, plain_text);
  x.linked = knowledge::linked_names(x.knowledge);
  return x;
}

std::vector<RecordExtraction> extract_for_records(VelmoraDB& e, const std::vector<std::string_view>& plain_texts) {
  std::vector<RecordExtraction> out(plain_texts.size());
  if (plain_texts.empty() || !record_extraction_enabled(e)) return out;
  // A thread gets at least this many texts: fewer cost more to start than they save.
  constexpr std::size_t kTextsPerThread = 64;
  constexpr unsigned kMaxThreads = 8;
  const std::size_t wanted = std::min<std::size_t>({(plain_texts.size() + kTextsPerThread - 1) / kTextsPerThread,
                                                    hardware_threads(), kMaxThreads});
  const SharedGraphIndex::Reader graph = e.graph_index.read();
  std::atomic<std::size_t> next{0};
  // Texts are taken in blocks off one counter, so a thread that meets long texts takes fewer.
  const auto work = [&] {
    constexpr std::size_t kBlock = 16;
    for (std::size_t start = next.fetch_add(kBlock); start < plain_texts.size(); start = next.fetch_add(kBlock)) {
      for (std::size_t idx = start; idx < std::min(start + kBlock, plain_texts.size()); ++idx) {
        out[idx].knowledge = knowledge::extract_record_knowledge(*graph, plain_texts[idx]);
        out[idx].linked = knowledge::linked_names(out[idx].knowledge);
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t k = 1; k < wanted; ++k) {
    try {
      helpers.push_back(start_named_thread("velmoradb-xtrct", work));
    } catch (const std::system_error&) {
      break;  // the calling thread does what the missing helpers would have done
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  return out;
}

Status store_record_entities(WriterGuard& w, std::string_view rid, const RecordExtraction& x, double seen_at) {
  const RecordEntities one[] = {{rid, &x, seen_at, true}};
  return store_run_entities(w, one);
}

Status store_record_entity_names(WriterGuard& w, const RecordExtraction& x, double seen_at) {
  const RecordEntities one[] = {{{}, &x, seen_at, false}};
  return store_run_entities(w, one);
}

Status store_run_entities(WriterGuard& w, std::span<const RecordEntities> run) {
  // The links first, as each memory's own calls made them: its extracted names, then its graph
  // matches (a link only: the name is known already, and this text did not name it as an entity
  // of its own). An extracted name counts a mention only where its link is new, so a repeat of
  // the same memory counts nothing twice.
  std::vector<MentionRef> pairs;
  for (const RecordEntities& m : run) {
    if (!m.mentions) continue;
    for (const std::string& name : m.extraction->knowledge.names) pairs.push_back({m.rid, name});
    for (const std::string& name : m.extraction->linked) pairs.push_back({m.rid, name});
  }
  std::vector<bool> fresh;
  if (!pairs.empty()) {
    auto inserted = insert_memory_link_run(w, pairs);
    if (!inserted) return fail(inserted.error());
    fresh = std::move(*inserted);
  }

  std::vector<RunEntity> entities;
  std::unordered_map<std::string_view, std::size_t> slot;
  std::size_t pair_idx = 0;
  for (const RecordEntities& m : run) {
    for (const std::string& name : m.extraction->knowledge.names) {
      const bool counted = m.mentions && fresh[pair_idx++];
      auto [it, added] = slot.try_emplace(name, entities.size());
      if (added) entities.push_back({name, m.seen_at, m.seen_at, 0});
      RunEntity& entity = entities[it->second];
      entity.last_seen = m.seen_at;
      entity.counted += counted ? 1 : 0;
    }
    if (m.mentions) pair_idx += m.extraction->linked.size();
  }
  if (entities.empty()) return {};
  JsonRows rows;
  JsonRows typed;
  for (const RunEntity& entity : entities) {
    const std::string type = knowledge::classify_entity_type(entity.name);
    rows.row().text(entity.name).text(type).real(entity.first_seen).real(entity.last_seen).integer(entity.counted);
    if (type != "unknown") typed.row().text(entity.name).text(type);
  }
  auto st = w->prepare(kRunEntityUpsert);
  if (!st) return fail(st.error());
  st->bind(1, rows.json());
  if (auto s = st->exec(); !s) return s;
  if (typed.empty()) return {};
  auto promote = w->prepare(kRunEntityPromote);
  if (!promote) return fail(promote.error());
  promote->bind(1, typed.json());
  return promote->exec();
}

void finish_record_extraction(VelmoraDB& e, const RecordOrigin& origin, const RecordExtraction& x,
                              std::string_view target, std::string_view audit_message, bool batch_route) {
  if (!x.linked.empty()) link_names_in_graph_index(e, origin.rid, x.linked);
  for (const knowledge::ExtractedClaim& claim : x.knowledge.claims) {
    std::int64_t existing = 0;
    {
      auto w = e.lock_writer();
      // A failed check counts as no edge: ingesting twice is better than losing the claim.
      existing = heuristic_edge_exists(w, claim.src, claim.rel_type, claim.dst, origin.namespace_, claim.polarity)
                     .value_or(0);
    }
    if (existing >= 1) continue;
    knowledge::ClaimInput in;
    in.src = claim.src;
    in.rel_type = claim.rel_type;
    in.dst = claim.dst;
    in.namespace_ = std::string(origin.namespace_);
    in.polarity = claim.polarity;
    in.modality = claim.modality;
    in.extractor = "heuristic_v1";
    in.extractor_version = "1.0";
    in.confidence_band = claim.confidence_band;
    in.source_memory_rid = std::string(origin.rid);
    in.weight = 1.0;
    // A claim that fails is lost but must not cost the record its other effects; it is
    // reported instead of dropped unseen.
    auto ingested = ingest_claim(e, in);
    if (ingested) continue;
    if (batch_route)
      diag::emit(diag::Level::Warn, target, "batch claims ingestion failed \u2014 claims lane will miss this relation",
                 {diag::f("rid", origin.rid), diag::f("error", ingested.error().message)});
    else
      diag::emit(diag::Level::Warn, target, "claim ingestion failed; the claim is not stored",
                 {diag::f("memory_rid", origin.rid), diag::f("namespace", origin.namespace_),
                  diag::f("error_kind", error_kind_name(ingested.error().kind)),
                  diag::f("error", ingested.error().message)});
  }
  knowledge::emit_extraction_audit(audit_message, {origin.namespace_, origin.rid, origin.domain, origin.source},
                                   x.knowledge, x.linked.size(), batch_route);
}

}  // namespace velmoradb
