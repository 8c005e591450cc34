/*
 * Serves embeddings from a static model whose four files are linked into the binary as byte
 * ranges, each marked by a begin and an end symbol. Embed calls go from BuiltinEmbedder to one
 * process-wide cell, whose first get() parses the model; later calls read the kept outcome, a
 * shared model or an error text. The digest is worked out apart from this, over the same bytes,
 * and needs no loaded model.
 */
#include "embedder/builtin.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "base/blake3.hpp"
#include "base/codec.hpp"
#include "base/diag.hpp"

extern "C" {
extern const std::uint8_t velmoradb_builtin_model_safetensors[];
extern const std::uint8_t velmoradb_builtin_model_safetensors_end[];
extern const std::uint8_t velmoradb_builtin_tokenizer_json[];
extern const std::uint8_t velmoradb_builtin_tokenizer_json_end[];
extern const std::uint8_t velmoradb_builtin_config_json[];
extern const std::uint8_t velmoradb_builtin_config_json_end[];
extern const std::uint8_t velmoradb_builtin_modules_json[];
extern const std::uint8_t velmoradb_builtin_modules_json_end[];
}

namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::embedder";
// Fixed for good: recorded digests compare against it. Exactly 21 bytes.
constexpr std::string_view kDigestTag = "velmoradb.builtin.v1:";
static_assert(kDigestTag.size() == 21);

// `end` points one past the last byte, so the difference of the two symbols is the file's size.
std::span<const std::uint8_t> blob(const std::uint8_t* begin, const std::uint8_t* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::span<const BuiltinFile> builtin_model_files() {
  // Positions matter twice: BuiltinModelCell::get() picks files by index and the digest hashes
  // them in this order, so a reorder would hand the parser the wrong bytes and change the digest.
  static const std::array<BuiltinFile, 4> files = {
      BuiltinFile{"model.safetensors",
                  blob(velmoradb_builtin_model_safetensors, velmoradb_builtin_model_safetensors_end)},
      BuiltinFile{"tokenizer.json", blob(velmoradb_builtin_tokenizer_json, velmoradb_builtin_tokenizer_json_end)},
      BuiltinFile{"config.json", blob(velmoradb_builtin_config_json, velmoradb_builtin_config_json_end)},
      BuiltinFile{"modules.json", blob(velmoradb_builtin_modules_json, velmoradb_builtin_modules_json_end)},
  };
  return files;
}

const std::string& builtin_embedder_digest() {
  static const std::string digest = [] {
    Blake3Hasher h;
    h.update(kDigestTag);
    h.update(kBuiltinName);
    for (const BuiltinFile& f : builtin_model_files()) {
      std::array<std::uint8_t, 8> size_le{};
      const std::uint64_t n = f.bytes.size();
      // Low byte first whatever the host's byte order: a size of 300 (0x012C) gives 2C 01 and six
      // zero bytes. Hashed ahead of the content, it keeps bytes moved from one file's end to the
      // next one's start from giving the same digest.
      for (int b = 0; b < 8; ++b) size_le[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
      h.update(ByteView(size_le));
      h.update(f.bytes);
    }
    const Blake3Digest d = h.finalize();
    return "blake3:" + hex_encode(ByteView(d));
  }();
  return digest;
}

// The model is read straight from the carried bytes: nothing is written anywhere, so no
// process leaves a copy of the files behind, and the bytes loaded are the bytes hashed.
struct BuiltinModelCell::State {
  std::once_flag once;
  std::expected<std::shared_ptr<const StaticModel>, std::string> result = std::unexpected(std::string("not loaded"));
  // Atomic because loads() reads it without going through the once-flag, possibly while another
  // thread is loading.
  std::atomic<int> loads{0};
};

BuiltinModelCell::BuiltinModelCell() : state_(std::make_shared<State>()) {}

const std::expected<std::shared_ptr<const StaticModel>, std::string>& BuiltinModelCell::get() const {
  State& s = *state_;
  // Concurrent first callers wait here until the load ends, so `result` can be read below without
  // a lock.
  std::call_once(s.once, [&s] {
    s.loads.fetch_add(1);
    const auto files = builtin_model_files();
    auto text = [&](std::size_t k) {
      return std::string_view(reinterpret_cast<const char*>(files[k].bytes.data()), files[k].bytes.size());
    };
    // Config, tokenizer, then weights; modules.json (index 3) is not passed to the parser, though
    // it counts in the digest.
    if (auto model = StaticModel::from_bytes(text(2), text(1), text(0)); !model) {
      s.result = std::unexpected(fmt::format("load builtin model: {}", model.error()));
    } else {
      s.result = std::move(*model);
    }
    if (!s.result) diag::emit(diag::Level::Warn, kTarget, "builtin model load failed", {});
  });
  return s.result;
}

int BuiltinModelCell::loads() const { return state_->loads.load(); }

namespace {

// Never destroyed: an engine's background thread may still be embedding while the process
// exits, after the static destructors have started.
const std::shared_ptr<BuiltinModelCell>& process_cell() {
  static const auto* const cell = new std::shared_ptr<BuiltinModelCell>(std::make_shared<BuiltinModelCell>());
  return *cell;
}

}  // namespace

// Only shares the cell: the load's cost falls on the first embed call.
BuiltinEmbedder::BuiltinEmbedder() : cell_(process_cell()) {}

EmbedResult<std::vector<float>> BuiltinEmbedder::embed(std::string_view text) const {
  const auto& model = cell_->get();
  if (!model) return embed_fail(model.error());
  auto v = (*model)->encode_one(text);
  if (!v) return embed_fail(v.error());
  return std::move(*v);
}

EmbedResult<std::vector<std::vector<float>>> BuiltinEmbedder::embed_batch(std::span<const std::string> texts) const {
  const auto& model = cell_->get();
  if (!model) return embed_fail(model.error());
  // One error fails the whole batch; no partial vectors are returned.
  auto v = (*model)->encode(texts);
  if (!v) return embed_fail(v.error());
  return std::move(*v);
}

}  // namespace velmoradb
