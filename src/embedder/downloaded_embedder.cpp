// DownloadedEmbedder and the last step of a catalog fetch: loading the verified model folder.
#include <fmt/format.h>

#include "embedder/downloaded.hpp"
#include "embedder/downloaded_internal.hpp"

namespace velmoradb {

DownloadedEmbedder::DownloadedEmbedder(std::string name, std::shared_ptr<const StaticModel> model,
                                       std::string archive_sha256, std::size_t dim)
    : name_(std::move(name)), model_(std::move(model)), archive_sha256_(std::move(archive_sha256)), dim_(dim) {}

EmbedResult<std::vector<float>> DownloadedEmbedder::embed(std::string_view text) const {
  auto v = model_->encode_one(text);
  if (!v) return embed_fail(v.error());
  return std::move(*v);
}

EmbedResult<std::vector<std::vector<float>>> DownloadedEmbedder::embed_batch(std::span<const std::string> texts) const {
  auto v = model_->encode(texts);
  if (!v) return embed_fail(v.error());
  return std::move(*v);
}

Result<std::unique_ptr<DownloadedEmbedder>> fetch_named_model(std::string_view name) {
  auto prepared = embedder_internal::prepare_model_folder(name);
  if (!prepared) return fail(prepared.error());
  const std::string folder = prepared->folder.string();
  auto model = StaticModel::load(prepared->folder);
  if (!model) return fail(err::invalid_input(fmt::format("static model load from {}: {}", folder, model.error())));
  // A cached folder is not verified again, so it could hold another model than the pinned
  // archive; vectors of the wrong width would only fail later, one write at a time.
  if ((*model)->dim() != prepared->entry->dim) {
    return fail(err::invalid_input(fmt::format("static model load from {}: the model has {} dimensions, {} expects {}",
                                               folder, (*model)->dim(), prepared->entry->name,
                                               prepared->entry->dim)));
  }
  return std::make_unique<DownloadedEmbedder>(std::string(prepared->entry->name), std::move(*model), prepared->pin,
                                              prepared->entry->dim);
}

}  // namespace velmoradb
