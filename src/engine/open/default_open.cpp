#include "engine/open/default_open.hpp"

#include <sys/stat.h>

#include "base/compression.hpp"
#include "base/diag.hpp"
#include "base/sqlite.hpp"
#include "embedder/builtin.hpp"
#include "embedder/downloaded.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/open/open.hpp"

namespace velmoradb {

namespace {

constexpr std::string_view kTarget = "velmoradb::embedder";

std::size_t new_store_dim() {
  auto model = fetch_named_model("potion-base-8M");
  if (model) return (*model)->dim();  // released here; the second open stage loads it again
  diag::emit(diag::Level::Warn, kTarget,
             "could not obtain the default embedder (offline?); creating this store with the bundled potion-base-2M "
             "at 64 dims instead. Retrieval on large stores is measurably worse \u2014 to switch later you must "
             "re-embed, since dimension is fixed at creation.",
             {diag::f("error", model.error().message), diag::f("default_model", "potion-base-8M")});
  return kBuiltinDim;
}

}  // namespace

std::optional<std::size_t> measure_stored_width(Connection& conn) {
  // A hot row stores the plain blob, whose length is 4 bytes per element.
  auto hot = conn.prepare_uncached(
      "SELECT length(embedding) FROM memories WHERE embedding IS NOT NULL AND storage_tier = 'hot' LIMIT 1");
  if (!hot) {
    // A store from before the storage tiers holds only plain blobs.
    auto legacy = conn.prepare_uncached("SELECT length(embedding) FROM memories WHERE embedding IS NOT NULL LIMIT 1");
    if (!legacy) return std::nullopt;
    auto row = legacy->step();
    if (!row || !*row) return std::nullopt;
    const std::int64_t len = legacy->int64(0);
    if (len < 4) return std::nullopt;
    return static_cast<std::size_t>(len / 4);
  }
  if (auto row = hot->step(); row && *row) {
    const std::int64_t len = hot->int64(0);
    if (len >= 4) return static_cast<std::size_t>(len / 4);
    return std::nullopt;
  }
  // Only cold rows: their blob is a compressed frame, so its length says nothing about the
  // width; decompress it and count.
  auto cold = conn.prepare_uncached(
      "SELECT embedding FROM memories WHERE embedding IS NOT NULL AND storage_tier = 'cold' LIMIT 1");
  if (!cold) return std::nullopt;
  auto row = cold->step();
  if (!row || !*row) return std::nullopt;
  auto values = decompress_embedding(cold->blob_view(0));
  if (!values || values->empty()) return std::nullopt;
  return values->size();
}

std::size_t choose_default_dim(const std::string& path) {
  if (path.empty() || path.front() == ':') return kBuiltinDim;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return new_store_dim();
  // An empty file holds nothing to measure, and a read of it beside a stray write-ahead log
  // would delete that log (the open proper refuses such a file: check_no_orphaned_log).
  if (st.st_size == 0) return new_store_dim();

  std::optional<std::size_t> measured;
  std::optional<std::size_t> recorded;
  bool identity_failed = false;
  {
    auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
    if (!conn) return new_store_dim();
    measured = measure_stored_width(*conn);
    auto identity = read_embedder_identity(*conn);
    if (!identity) identity_failed = true;
    else if (*identity && (*identity)->dim != 0) recorded = (*identity)->dim;
  }  // the read-only connection is closed before the store is opened

  if (identity_failed) return measured ? *measured : new_store_dim();
  if (measured) {
    if (recorded && *recorded != *measured) {
      diag::emit(diag::Level::Warn, kTarget,
                 "database records an embedder dim that disagrees with its own vectors; opening at the measured "
                 "width. The recorded identity is not describing the vectors in this file \u2014 check how they "
                 "were produced before relying on provenance checks or mounting packs against it.",
                 {diag::f("measured_dim", static_cast<std::uint64_t>(*measured)),
                  diag::f("recorded_dim", static_cast<std::uint64_t>(*recorded))});
    }
    return *measured;
  }
  if (recorded) return *recorded;
  return new_store_dim();
}

Result<std::shared_ptr<VelmoraDB>> with_default(const std::string& path) {
  return open_engine(path, choose_default_dim(path));
}

}  // namespace velmoradb
