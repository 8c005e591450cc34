// A deterministic test embedder: the vector depends only on the first `reads` bytes of the
// text (FNV-1a of that prefix spread over the dimensions), so its input window is exactly
// `reads`. Faults can be switched on: a short vector, a NaN at a position, an error.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "embedder/embedder.hpp"

namespace velmoradb::testing {

struct FakeEmbedderSpec {
  std::size_t dim = 64;
  std::size_t reads = std::numeric_limits<std::size_t>::max();
  std::optional<std::string> digest = "fake:digest-a";
  std::optional<std::string> name = "fake-model";
  std::size_t out_len = 0;                // 0: dim
  std::optional<std::size_t> nan_at{};    // a NaN at this index
  std::optional<std::string> error_text{};  // every call fails with this text
  std::function<void(std::string_view)> on_embed{};  // runs before each encoding, no lock held
};

class FakeEmbedder final : public Embedder {
 public:
  explicit FakeEmbedder(FakeEmbedderSpec spec) : spec_(std::move(spec)) {}

  EmbedResult<std::vector<float>> embed(std::string_view text) const override {
    calls_.fetch_add(1);
    if (spec_.on_embed) spec_.on_embed(text);
    if (spec_.error_text) return embed_fail(*spec_.error_text);
    const std::string_view seen = text.substr(0, std::min(spec_.reads, text.size()));
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : seen) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    std::vector<float> v(spec_.out_len != 0 ? spec_.out_len : spec_.dim);
    for (std::size_t idx = 0; idx < v.size(); ++idx) {
      h ^= h >> 29;
      h *= 0xbf58476d1ce4e5b9ull;
      v[idx] = static_cast<float>(static_cast<double>(h >> 11) / 9007199254740992.0) - 0.5f;
    }
    if (spec_.nan_at && *spec_.nan_at < v.size()) v[*spec_.nan_at] = std::nanf("");
    return v;
  }
  EmbedResult<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts) const override {
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) {
      auto v = embed(t);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }
  std::size_t dim() const override { return spec_.dim; }
  std::optional<std::string> digest() const override { return spec_.digest; }
  std::optional<std::string> name() const override { return spec_.name; }

  std::uint64_t calls() const { return calls_.load(); }

 private:
  FakeEmbedderSpec spec_;
  mutable std::atomic<std::uint64_t> calls_{0};
};

inline EmbedderBox make_fake(FakeEmbedderSpec spec = {}) { return std::make_unique<FakeEmbedder>(std::move(spec)); }

}  // namespace velmoradb::testing
