/*
 * Keeps the engine's current search snapshot and decides which embedder may join it. Readers load
 * one shared, immutable snapshot and work from it to the end; changes build a whole new
 * SearchState and go through publish_search_state, which swaps it in unless its generation is
 * older. Attaching checks the candidate's width and digest against what is indexed, encoding then
 * uses the attached model, and the first good encoding writes that model's identity to the meta
 * table. Adoption does the same write on request and also puts the identity into the snapshot. The
 * writer lock and embedder_swap_lock are taken one after the other there, not nested.
 */
#include "engine/index/search_state.hpp"

#include <cmath>
#include <fmt/format.h>
#include <mutex>

#include "base/decimal.hpp"
#include "base/sqlite.hpp"
#include "embedder/downloaded.hpp"
#include "engine/index/embedder_window.hpp"
#include "engine/engine.hpp"

namespace velmoradb {

namespace {

}  // namespace

SearchState initial_search_state(std::size_t dim, std::optional<EmbedderIdentity> recorded,
                                 std::shared_ptr<DeltaIndex> index, std::uint64_t generation) {
  SearchState st;
  // An identity dropped here counts as unknown in set_embedder: with vectors indexed, the width
  // check alone then decides whether an embedder may attach.
  if (recorded && recorded->dim == dim) st.identity = std::move(recorded);
  st.dim = dim;
  st.index = std::move(index);
  st.generation = generation;
  return st;
}

Status publish_search_state(VelmoraDB& engine, SearchState next) {
  // Allocated once and reused by each retry; readers share it, so it is const from here on.
  auto fresh = std::make_shared<const SearchState>(std::move(next));
  std::shared_ptr<const SearchState> current = engine.search_state.load();
  for (;;) {
    // With generation 7 installed, a snapshot of 6 is refused, while another of 7 replaces it.
    // Attaching an embedder relies on the equal case, since it keeps the generation.
    if (current && fresh->generation < current->generation) {
      return fail(err::stale_search_state(current->generation, fresh->generation));
    }
    // On failure `current` is reloaded with the winner, and the generation rule is checked
    // against it again.
    if (engine.search_state.compare_exchange(current, fresh)) return {};
  }
}

bool has_embedder(const VelmoraDB& engine) {
  const auto st = engine.search_state.load();
  return st && st->embedder != nullptr;
}

Status set_embedder(VelmoraDB& engine, EmbedderBox candidate_box) {
  // Everything needed from the box is read before the move below empties it.
  const std::size_t cand_dim = candidate_box->dim();
  const std::optional<std::string> cand_digest = candidate_box->digest();
  const std::optional<std::string> cand_name = candidate_box->name();
  EmbedderHandle candidate(std::move(candidate_box));

  // Held until return, so that attaches and the publication in adopt_embedder_identity run one at
  // a time and neither builds its snapshot from a state the other is replacing.
  std::lock_guard swap(engine.embedder_swap_lock);
  const std::shared_ptr<const SearchState> current = engine.search_state.load();
  auto indexed = count_indexed_memories(engine);
  if (!indexed) return fail(indexed.error());
  const std::size_t index_dim = current->dim;
  if (cand_dim != index_dim) return fail(err::embedder_dim_change(index_dim, *indexed, cand_dim));

  std::optional<EmbedderIdentity> identity;
  // Stored vectors pin the embedding space. With a known identity the candidate must carry the
  // same digest, and one without a digest is refused. With no known identity the candidate is
  // accepted and the identity stays empty rather than being assumed from the candidate.
  if (*indexed > 0) {
    if (current->identity) {
      if (!cand_digest || *cand_digest != current->identity->digest) {
        return fail(err::embedder_digest_change(current->identity->digest, cand_digest, index_dim, *indexed));
      }
    }
    identity = current->identity;
  } else if (cand_digest) {
    // With nothing indexed there is no space to protect, so the candidate defines it, even if the
    // snapshot held another identity. A candidate without a digest leaves the identity empty.
    identity = EmbedderIdentity{cand_name, *cand_digest, cand_dim};
  }

  // The identity describes the space of the indexed vectors, the attached name and digest describe
  // the model now loaded. They can differ when the identity is unknown, so both are kept. Index
  // and generation carry over because the vectors do not change.
  SearchState next;
  next.identity = std::move(identity);
  next.dim = index_dim;
  next.attached_embedder_name = cand_name;
  next.attached_embedder_digest = cand_digest;
  next.index = current->index;
  next.embedder = std::move(candidate);
  next.generation = current->generation;
  if (auto st = publish_search_state(engine, std::move(next)); !st) return st;
  load_embedder_window(engine);
  return {};
}

namespace {

// The model's width appears twice because it is also the suggested setting: a 768-wide model on a
// 384-wide engine yields the advice to reopen with embedding_dim=768.
EngineError named_dim_refusal(std::string_view name, std::size_t model_dim, std::size_t engine_dim) {
  return err::invalid_input(fmt::format(
      "embedder {} dim={} but engine was opened with dim={}; either reopen with `VelmoraDB(path, embedding_dim={})` or "
      "pick a differently-dimensioned named embedder",
      quote_for_message(name), model_dim, engine_dim, model_dim));
}

}  // namespace

Status set_embedder_named(VelmoraDB& engine, std::string_view name) {
  // The catalog knows each model's width, so a store of another width is refused before a
  // download that could only end in the same refusal. The loaded model is checked again: its
  // folder, not the catalog, decides what it produces.
  if (const CatalogEntry* entry = find_catalog_entry(name); entry != nullptr && entry->dim != engine.dim)
    return fail(named_dim_refusal(name, entry->dim, engine.dim));
  auto model = fetch_named_model(name);
  if (!model) return fail(model.error());
  const std::size_t model_dim = (*model)->dim();
  if (model_dim != engine.dim) return fail(named_dim_refusal(name, model_dim, engine.dim));
  return set_embedder(engine, std::move(*model));
}

Status check_encoded_vector(std::string_view op, std::span<const float> v, std::size_t dim) {
  if (v.size() != dim) {
    return fail(err::invalid_embedding(op, fmt::format("dimension mismatch: expected {}, got {}", dim, v.size())));
  }
  // Only the first bad element is reported. The infinities are caught as well as NaN.
  for (std::size_t idx = 0; idx < v.size(); ++idx) {
    if (!std::isfinite(v[idx])) {
      return fail(err::invalid_embedding(
          op, fmt::format("non-finite element {} at index {}", format_f64(static_cast<double>(v[idx])), idx), idx));
    }
  }
  return {};
}

Result<std::vector<float>> embed(VelmoraDB& engine, std::string_view text) {
  // Holding the snapshot keeps this embedder alive through the call even if another is attached
  // meanwhile, and the width checked below belongs to the same snapshot.
  const std::shared_ptr<const SearchState> snap = engine.search_state.load();
  if (!snap || !snap->embedder) return fail(err::no_embedder());
  auto vec = snap->embedder->embed(text);
  if (!vec) return fail(inference_error(std::move(vec.error())));
  // Checked before the identity is stamped, so a model whose output is rejected does not get its
  // identity recorded by this call.
  if (auto st = check_encoded_vector("embed", *vec, snap->dim); !st) return fail(st.error());
  warn_over_window(engine, text.size());
  stamp_embedder_identity(engine);
  return std::move(*vec);
}

Result<std::optional<EmbedderIdentity>> read_embedder_identity(Connection& conn) {
  auto digest = meta_get(conn, "embedder_digest");
  if (!digest) return fail(digest.error());
  auto dim = meta_get(conn, "embedder_dim");
  if (!dim) return fail(dim.error());
  auto name = meta_get(conn, "embedder_name");
  if (!name) return fail(name.error());
  // All three rows are read first, so a failed read is reported as an error and not mistaken for
  // an absent identity.
  if (!*digest || !*dim) return std::optional<EmbedderIdentity>();
  // A leading "+" is accepted, as in a pack written by another tool.
  const auto parsed = parse_unsigned(**dim, std::numeric_limits<std::uint64_t>::max(), PlusSign::Allow);
  if (!parsed) return std::optional<EmbedderIdentity>();
  return std::optional<EmbedderIdentity>(EmbedderIdentity{*name, **digest, static_cast<std::size_t>(*parsed)});
}

namespace {

Status put_identity_row(Connection& conn, std::string_view key, std::string_view value) {
  auto st = conn.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
  if (!st) return fail(st.error());
  st->bind(1, key).bind(2, value);
  return st->exec();
}

// The host's writer (under its guard) or a pack file's own connection.
Status write_identity_rows(Connection& conn, const EmbedderIdentity& id) {
  auto stored = meta_get(conn, "embedder_digest");
  if (!stored) return fail(stored.error());
  // The first recorded digest wins: vectors already stored are in its space, and no write of
  // another identity may relabel them (a reembed changes the space by its own road).
  if (*stored && **stored != id.digest) return {};
  // Also reached when the same digest is already stored, which refreshes the width and name. An
  // error return below leaves the savepoint unreleased, so a new digest cannot remain beside an
  // old width.
  auto sp = SavepointGuard::begin(conn, "write_embedder_identity");
  if (!sp) return fail(sp.error());
  if (auto st = put_identity_row(conn, "embedder_digest", id.digest); !st) return st;
  if (auto st = put_identity_row(conn, "embedder_dim", std::to_string(id.dim)); !st) return st;
  if (id.name) {
    if (auto st = put_identity_row(conn, "embedder_name", *id.name); !st) return st;
  } else {
    // A name left from an earlier identity would describe a different model.
    auto del = conn.prepare("DELETE FROM meta WHERE key = 'embedder_name'");
    if (!del) return fail(del.error());
    if (auto st = del->exec(); !st) return st;
  }
  return sp->release();
}

}  // namespace

Status write_embedder_identity(WriterGuard& w, const EmbedderIdentity& id) { return write_identity_rows(*w, id); }

Status write_embedder_identity_on(PackFileWriter& pack, const EmbedderIdentity& id) {
  return write_identity_rows(pack.conn(), id);
}

void stamp_embedder_identity(VelmoraDB& engine) {
  if (engine.identity_recorded.load()) return;
  const auto snap = engine.search_state.load();
  if (!snap || !snap->attached_embedder_digest) return;
  const EmbedderIdentity id{snap->attached_embedder_name, *snap->attached_embedder_digest, snap->dim};
  Status written;
  {
    auto writer = engine.lock_writer();
    written = write_embedder_identity(writer, id);
  }
  // Success includes the case where another digest was already recorded and nothing was written;
  // the flag then stops later encodings from taking the writer lock for it again.
  if (written) engine.identity_recorded.store(true);
}

Result<std::string> adopt_embedder_identity(VelmoraDB& engine) {
  const std::shared_ptr<const SearchState> start = engine.search_state.load();
  if (!start->embedder || !start->attached_embedder_digest) {
    return fail(err::invalid_input(
        "no fingerprinted embedder is attached, so there is no identity to adopt; attach one with set_embedder() "
        "first"));
  }
  const EmbedderIdentity id{start->attached_embedder_name, *start->attached_embedder_digest, start->dim};
  {
    // One guard covers both the check and the write, so no other holder of the writer lock can
    // record an identity between them. It ends with this block, before the swap lock is taken.
    auto writer = engine.lock_writer();
    auto recorded = read_embedder_identity(*writer);
    if (!recorded) return fail(recorded.error());
    if (*recorded && (*recorded)->digest != id.digest) {
      return fail(err::invalid_input(fmt::format(
          "this database already records embedder {}; adopting {} would silently reinterpret its existing vectors. "
          "Use reembed() to move an index between embedders.",
          (*recorded)->digest, id.digest)));
    }
    if (auto st = write_embedder_identity(writer, id); !st) return fail(st.error());
  }
  // Set only after the write succeeded, so that stamp_embedder_identity has nothing left to do.
  engine.identity_recorded.store(true);
  // Built from the state current now, not the one read at the start: an index or embedder
  // published meanwhile must not be rolled back by this publication.
  std::lock_guard swap(engine.embedder_swap_lock);
  SearchState next = *engine.search_state.load();
  next.identity = id;
  if (auto st = publish_search_state(engine, std::move(next)); !st) return fail(st.error());
  return id.digest;
}

}  // namespace velmoradb
