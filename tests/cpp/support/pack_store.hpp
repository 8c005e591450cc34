// Fixtures of the pack tests: a publisher store on a file (the built-in 64-wide embedder, so
// record_text and the identity stamp work), sealing it into a pack file, and raw SQL on a pack
// file to make it hostile.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/index/search_state.hpp"
#include "engine/packs/manifest.hpp"
#include "engine/packs/seal.hpp"
#include "engine/write/record.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"

namespace velmoradb::testing_support {

inline constexpr std::size_t kPackDim = 64;

// A manifest with only the required values.
inline PackManifest bare_manifest(std::string name = "faq", std::string version = "1", std::string origin = "acme") {
  PackManifest m;
  m.name = std::move(name);
  m.version = std::move(version);
  m.origin = std::move(origin);
  m.embedder.dim = kPackDim;
  return m;
}

// Records `text` through the engine's own embedder and returns the rid; throws on failure.
inline std::string record_pack_text(VelmoraDB& e, const std::string& text, const std::string& ns = "default",
                                    double importance = 0.5) {
  RecordInput in;
  in.text = text;
  in.namespace_ = ns;
  in.importance = importance;
  auto rid = record_text(e, in);
  if (!rid) throw std::runtime_error("record_text failed: " + rid.error().message);
  return *rid;
}

// Seals `e` into `dest` with the embedder identity the store records (as the Python method
// fills it) and returns the written manifest; throws on failure.
inline PackManifest seal_for_test(VelmoraDB& e, const std::string& dest, PackManifest m,
                                  const std::optional<std::string>& ns = std::nullopt) {
  std::optional<EmbedderIdentity> id;
  {
    auto w = e.lock_writer();
    auto read = read_embedder_identity(*w);
    if (!read) throw std::runtime_error("identity: " + read.error().message);
    id = *read;
  }
  if (id) m.embedder = PackEmbedder{id->name, id->digest, id->dim};
  auto sealed = seal_pack(e, dest, m, ns);
  if (!sealed) throw std::runtime_error("seal " + dest + ": " + sealed.error().message);
  return *sealed;
}

// Runs `sql` on the pack file with a plain read-write connection (the hostile edits).
inline void edit_pack(const std::string& path, const std::string& sql) {
  auto c = Connection::open_rw(path);
  if (!c) throw std::runtime_error("open " + path + ": " + c.error().message);
  auto st = c->exec(sql);
  if (!st) throw std::runtime_error("edit " + path + ": " + st.error().message);
}

}  // namespace velmoradb::testing_support
