// The engine-side text embedder: one small interface behind which the built-in model,
// the downloaded catalog models and test fakes all sit. A Python embedder object is not
// an Embedder; the Python layer keeps it apart.
//
// Ownership: a caller hands an embedder over as a uniquely owned value; attaching turns it
// into a shared handle (EmbedderHandle) held by the search state. Implementations are
// shared between threads and must be callable concurrently, so every operation is const.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

// An embedder's own failure: an owned value that carries only a display text. The engine
// never looks inside it beyond that text.
struct EmbedderError {
  std::string message;

  [[nodiscard]] const std::string& display() const { return message; }
  bool operator==(const EmbedderError&) const = default;
};

template <class T>
using EmbedResult = std::expected<T, EmbedderError>;

inline std::unexpected<EmbedderError> embed_fail(std::string message) {
  return std::unexpected(EmbedderError{std::move(message)});
}

class Embedder {
 public:
  virtual ~Embedder() = default;

  // One text to one vector. Thread-safe.
  [[nodiscard]] virtual EmbedResult<std::vector<float>> embed(std::string_view text) const = 0;
  // One vector per text, in input order. Thread-safe.
  [[nodiscard]] virtual EmbedResult<std::vector<std::vector<float>>> embed_batch(
      std::span<const std::string> texts) const = 0;
  // The vector length.
  [[nodiscard]] virtual std::size_t dim() const = 0;
  // Identity text; present means the embedder is fingerprinted (its vectors are tied to a
  // recorded identity). Absent means it is never fingerprinted.
  [[nodiscard]] virtual std::optional<std::string> digest() const = 0;
  // Model name, when the embedder has one.
  [[nodiscard]] virtual std::optional<std::string> name() const = 0;

 protected:
  Embedder() = default;
  Embedder(const Embedder&) = default;
  Embedder& operator=(const Embedder&) = default;
};

using EmbedderBox = std::unique_ptr<Embedder>;
using EmbedderHandle = std::shared_ptr<Embedder>;

// Every engine path that calls an engine-side embedder maps its failure through this, so
// callers see "inference error: " followed by the embedder's own message.
[[nodiscard]] inline EngineError inference_error(EmbedderError e) {
  return err::inference(std::move(e.message));
}

}  // namespace velmoradb
