// A small in-memory store for the recall tests: memories with chosen vectors, and the cached
// importance and valence that ranking reads set exactly (recording calibrates importance).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "engine/write/record.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"

namespace velmoradb::testing_support {

// cos x e0 + sin x e_other: a unit vector whose cosine with e0 is `cos`.
inline std::vector<float> unit_mix(std::size_t dim, double cos, std::size_t other = 1) {
  std::vector<float> v(dim, 0.0f);
  v[0] = static_cast<float>(cos);
  v[other] += static_cast<float>(std::sqrt(1.0 - cos * cos));
  return v;
}

// Seeded standard-normal vectors: one generator and one distribution for a whole fixture, so
// that a seed always gives the same vectors. `rng` is public for the fixture's other draws.
struct GaussianVectors {
  explicit GaussianVectors(std::uint32_t seed) : rng(seed) {}
  std::vector<float> next(std::size_t dim) {
    std::vector<float> v(dim);
    for (float& x : v) x = normal(rng);
    return v;
  }
  std::mt19937 rng;
  std::normal_distribution<float> normal{0.0f, 1.0f};
};

struct RecallStore : WriterSql {
  static constexpr std::size_t kDim = 8;

  explicit RecallStore(std::optional<MasterKey> key = std::nullopt) : WriterSql{open_memory_engine(kDim, key)} {}

  struct Opts {
    std::string ns = "default";
    std::optional<double> created_at;
    std::optional<double> importance;  // cached importance, set after the write
    double valence = 0.0;
  };
  std::string add(const std::string& text, std::vector<float> emb, const Opts& o) {
    RecordInput in;
    in.text = text;
    in.embedding = std::move(emb);
    in.namespace_ = o.ns;
    in.created_at = o.created_at;
    in.valence = o.valence;
    auto rid = record_with_idempotency(*e, in);
    EXPECT_TRUE(rid) << rid.error().message;
    if (!rid) return {};
    if (o.importance) set_importance(*rid, *o.importance);
    return *rid;
  }
  std::string add(const std::string& text, std::vector<float> emb) { return add(text, std::move(emb), Opts{}); }
  std::string add(const std::string& text, double cos) { return add(text, unit_mix(kDim, cos), Opts{}); }

  // The row and the cache alike (the full-text queries order by the row's importance).
  void set_importance(const std::string& rid, double importance) {
    exec(fmt::format("UPDATE memories SET importance = {} WHERE rid = '{}'", importance, rid));
    auto m = e->meta_cache.get(rid);
    ASSERT_TRUE(m.has_value());
    m->importance = importance;
    e->meta_cache.upsert(rid, *m);
  }
};

}  // namespace velmoradb::testing_support
