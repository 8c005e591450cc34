// Seeded test data for the vector index: clustered points (a few tight clusters around random
// centres, the shape real embeddings have; i.i.d. Gaussian data has no neighbourhoods worth
// finding) and a brute-force oracle that uses the same distance definition as the index.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vector/kernels.hpp"

namespace velmoradb::testdata {

struct Clustered {
  std::size_t dim = 0;
  std::vector<std::vector<float>> points;
  std::vector<std::vector<float>> queries;
};

// `clusters` centres with unit-scale coordinates; each point is a centre plus noise of
// `spread`; queries are drawn the same way (new noise), so every query has real neighbours.
inline Clustered clustered(std::size_t dim, std::size_t n, std::size_t n_queries, std::uint64_t seed,
                           std::size_t clusters = 20, float spread = 0.25f) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<std::size_t> pick(0, clusters - 1);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres)
    for (float& x : c) x = normal(rng);
  const auto draw = [&]() {
    const auto& c = centres[pick(rng)];
    std::vector<float> v(dim);
    for (std::size_t d = 0; d < dim; ++d) v[d] = c[d] + spread * normal(rng);
    return v;
  };
  Clustered out;
  out.dim = dim;
  for (std::size_t i = 0; i < n; ++i) out.points.push_back(draw());
  for (std::size_t i = 0; i < n_queries; ++i) out.queries.push_back(draw());
  return out;
}

inline std::string key_of(std::size_t i) { return "k" + std::to_string(i); }

// Exact cosine distances of every point to `q`, nearest first (ties by index).
inline std::vector<std::pair<std::size_t, double>> brute_force(const std::vector<std::vector<float>>& points,
                                                                std::span<const float> q, std::size_t k) {
  const double qn = kernels::norm_f32(q);
  std::vector<std::pair<std::size_t, double>> all;
  all.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    all.emplace_back(i, kernels::cosine_distance(q, qn, points[i], kernels::norm_f32(points[i])));
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (all.size() > k) all.resize(k);
  return all;
}

}  // namespace velmoradb::testdata
