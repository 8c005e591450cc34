#include "embedder/static_model.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/scratch.hpp"
#include "base/threads.hpp"

// Per-thread state: scratch of one encode, kept from one text to the next so that encoding a
// query allocates nothing here. `acc` (encode_into), the pooled sums, lives on every thread that
// encodes: the callers of encode and encode_one, and the pool's workers, which run for the
// process. It is refilled per text at the model's width and never trimmed (it keeps the widest
// model's size). `ids` (encode_one), the token ids of one text, lives on encode_one's callers
// only (encode gives each slice a list of its own); trim_scratch gives it back at its next use
// once a huge token limit grew it past kScratchKeep. Both are freed when their thread exits.
namespace velmoradb {
namespace {

using json = nlohmann::json;

// A fixed set of worker threads shared by every model in the process. parallel_for hands
// out indexes through one atomic counter; the caller works too and returns only when every
// index is done, so a job never outlives the data it points at.
//
// The pool is never destroyed: an engine's background thread may still be encoding while the
// process exits, and a static destructor joining the workers or freeing the pool would pull it
// out from under that thread. After fork() the child has none of the workers (only the forking
// thread is copied) and may have copies of mutexes a worker held: the child forgets the
// parent's threads without joining them, makes fresh mutexes, and starts its own workers at
// its first parallel job.
class WorkPool {
 public:
  static WorkPool& instance() {
    static WorkPool* const pool = [] {
      auto* made = new WorkPool;
      ::pthread_atfork(nullptr, nullptr, [] { instance().forget_parent_threads(); });
      return made;
    }();
    return *pool;
  }

  std::size_t size() {
    respawn_after_fork();
    return count_.load(std::memory_order_acquire) + 1;
  }

  void parallel_for(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& fn) {
    const std::size_t helpers = std::min({threads == 0 ? size() : threads, size(), count}) - (count > 0 ? 1 : 0);
    if (helpers == 0 || count < 2) {
      for (std::size_t k = 0; k < count; ++k) fn(k);
      return;
    }
    // One job at a time: concurrent callers queue here rather than share the counter.
    std::lock_guard<std::mutex> job_lock(job_mutex_);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> running{0};
    auto body = [&] {
      for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) fn(k);
    };
    {
      std::lock_guard<std::mutex> lk(mutex_);
      job_ = [&] {
        body();
        if (running.fetch_sub(1) == 1) {
          std::lock_guard<std::mutex> lk2(mutex_);
          done_.notify_all();
        }
      };
      running.store(helpers);
      wanted_ = helpers;
      ++epoch_;
    }
    wake_.notify_all();
    body();
    std::unique_lock<std::mutex> lk(mutex_);
    done_.wait(lk, [&] { return running.load() == 0; });
    job_ = nullptr;
  }

  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

 private:
  WorkPool() { spawn(); }
  ~WorkPool() = delete;  // never destroyed: see above

  void spawn() {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned k = 1; k < hw; ++k) workers_.push_back(start_named_thread("velmoradb-embed", [this] { loop(); }));
    count_.store(workers_.size(), std::memory_order_release);
  }

  // In the child of a fork(), which runs one thread: the parent's thread handles are moved
  // into a block that is never freed (destroying a joinable std::thread ends the process), and
  // every synchronisation object is made anew, since a worker may have held one at the fork.
  void forget_parent_threads() {
    new std::vector<std::thread>(std::move(workers_));
    workers_.clear();
    new (&job_mutex_) std::mutex;
    new (&mutex_) std::mutex;
    new (&spawn_mutex_) std::mutex;
    new (&wake_) std::condition_variable;
    new (&done_) std::condition_variable;
    new (&job_) std::function<void()>;
    wanted_ = 0;
    epoch_ = 0;
    count_.store(0, std::memory_order_release);
    forked_.store(true, std::memory_order_release);
  }

  void respawn_after_fork() {
    if (!forked_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lk(spawn_mutex_);
    if (!forked_.load(std::memory_order_acquire)) return;
    spawn();
    forked_.store(false, std::memory_order_release);
  }

  void loop() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
      wake_.wait(lk, [&] { return epoch_ != seen && wanted_ > 0; });
      seen = epoch_;
      --wanted_;
      std::function<void()> job = job_;
      lk.unlock();
      job();
      lk.lock();
    }
  }

  std::mutex job_mutex_;  // serialises parallel_for callers
  std::mutex spawn_mutex_;  // one respawn after a fork
  std::mutex mutex_;      // guards job_, wanted_, epoch_
  std::condition_variable wake_;
  std::condition_variable done_;
  std::function<void()> job_;
  std::size_t wanted_ = 0;  // helpers still to pick up the current job
  std::uint64_t epoch_ = 0;
  std::vector<std::thread> workers_;  // written by spawn only, before count_ publishes it
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> forked_{false};  // a child of fork() that has not started its workers yet
};

TokResult<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: cannot open", path.filename().string()));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("{}: read failed", path.filename().string()));
  return buf.str();
}

float f16_to_f32(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1F;
  std::uint32_t mant = h & 0x3FF;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      exp = 127 - 15 + 1;
      while ((mant & 0x400) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3FF;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

template <class T>
T load_le(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

struct Tensor {
  std::vector<float> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// Reads the "embeddings" tensor of a safetensors file. Every size and offset is checked
// against the file before use: the file comes from a cache folder or an archive.
TokResult<Tensor> read_embeddings(std::string_view bytes) {
  const char* kName = "model.safetensors";
  if (bytes.size() < 8) return std::unexpected(fmt::format("{}: shorter than its header length", kName));
  const auto header_len = load_le<std::uint64_t>(bytes.data());
  if (header_len > bytes.size() - 8 || header_len > (std::uint64_t{100} << 20))
    return std::unexpected(fmt::format("{}: header length {} exceeds the file", kName, header_len));
  json header;
  try {
    header = json::parse(bytes.substr(8, static_cast<std::size_t>(header_len)));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: header: {}", kName, e.what()));
  }
  for (const char* extra : {"weights", "mapping"}) {
    if (header.contains(extra))
      return std::unexpected(fmt::format("{}: tensor \"{}\" is not supported", kName, extra));
  }
  if (!header.contains("embeddings")) return std::unexpected(fmt::format("{}: no tensor \"embeddings\"", kName));
  const json& t = header.at("embeddings");
  try {
    const auto dtype = t.at("dtype").get<std::string>();
    const auto shape = t.at("shape").get<std::vector<std::uint64_t>>();
    const auto offsets = t.at("data_offsets").get<std::vector<std::uint64_t>>();
    if (shape.size() != 2 || shape[0] == 0 || shape[1] == 0 || shape[1] > 65536 || shape[0] > (std::uint64_t{1} << 26))
      return std::unexpected(fmt::format("{}: embeddings must be a 2-d tensor", kName));
    if (offsets.size() != 2 || offsets[0] > offsets[1])
      return std::unexpected(fmt::format("{}: bad data_offsets", kName));
    std::size_t width = 0;
    if (dtype == "F32") width = 4;
    else if (dtype == "F16" || dtype == "BF16") width = 2;
    else if (dtype == "F64") width = 8;
    else if (dtype == "I8") width = 1;
    else return std::unexpected(fmt::format("{}: dtype {} is not supported", kName, dtype));
    const std::uint64_t count = shape[0] * shape[1];
    const std::uint64_t data_start = 8 + header_len;
    if (offsets[1] - offsets[0] != count * width || offsets[1] > bytes.size() - data_start)
      return std::unexpected(fmt::format("{}: tensor data does not fit the file", kName));
    Tensor out;
    out.rows = static_cast<std::size_t>(shape[0]);
    out.cols = static_cast<std::size_t>(shape[1]);
    out.values.resize(static_cast<std::size_t>(count));
    const char* p = bytes.data() + data_start + offsets[0];
    // The dtype is chosen once, outside the per-element loop: a table holds millions of values.
    const auto convert = [&](auto element) {
      for (std::size_t k = 0; k < out.values.size(); ++k) out.values[k] = element(p + width * k);
    };
    if (dtype == "F32") convert([](const char* e) { return load_le<float>(e); });
    else if (dtype == "F16") convert([](const char* e) { return f16_to_f32(load_le<std::uint16_t>(e)); });
    else if (dtype == "BF16")
      convert([](const char* e) { return std::bit_cast<float>(std::uint32_t{load_le<std::uint16_t>(e)} << 16); });
    else if (dtype == "F64") convert([](const char* e) { return static_cast<float>(load_le<double>(e)); });
    else convert([](const char* e) { return static_cast<float>(static_cast<std::int8_t>(*e)); });
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: header: {}", kName, e.what()));
  }
}

std::size_t utf8_prefix_bytes(std::string_view s, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) {
      if (chars == max_chars) return pos;
      ++chars;
    }
  }
  return s.size();
}

}  // namespace

StaticModel::StaticModel(Tokenizer tokenizer, std::vector<float> table, std::size_t rows, std::size_t dim, bool normalize)
    : tokenizer_(std::move(tokenizer)), table_(std::move(table)), rows_(rows), dim_(dim), normalize_(normalize) {
  // The character cut before tokenising uses the median code-point length of the tokens.
  std::vector<std::size_t> lengths;
  lengths.reserve(tokenizer_.vocab_size());
  for (std::uint32_t id = 0; id < tokenizer_.vocab_size(); ++id) {
    const auto tok = tokenizer_.id_to_token(id);
    if (!tok) continue;
    std::size_t n = 0;
    for (char c : *tok) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    lengths.push_back(n);
  }
  if (!lengths.empty()) {
    std::sort(lengths.begin(), lengths.end());
    const std::size_t mid = lengths.size() / 2;
    const double median = lengths.size() % 2 ? static_cast<double>(lengths[mid])
                                             : (static_cast<double>(lengths[mid - 1]) + static_cast<double>(lengths[mid])) / 2.0;
    median_token_length_ = std::max<std::size_t>(1, static_cast<std::size_t>(median));
  }
  unk_id_ = tokenizer_.unk_id();
}

TokResult<std::shared_ptr<const StaticModel>> StaticModel::load(const std::filesystem::path& folder) {
  auto config_text = read_whole(folder / "config.json");
  if (!config_text) return std::unexpected(config_text.error());
  auto tokenizer_text = read_whole(folder / "tokenizer.json");
  if (!tokenizer_text) return std::unexpected(tokenizer_text.error());
  auto bytes = read_whole(folder / "model.safetensors");
  if (!bytes) return std::unexpected(bytes.error());
  return from_bytes(*config_text, *tokenizer_text, *bytes);
}

TokResult<std::shared_ptr<const StaticModel>> StaticModel::from_bytes(std::string_view config_json,
                                                                      std::string_view tokenizer_json,
                                                                      std::string_view safetensors) {
  bool normalize = false;
  std::optional<std::size_t> hidden_dim;
  try {
    const json cfg = json::parse(config_json);
    if (!cfg.is_object()) return std::unexpected(std::string("config.json: not a JSON object"));
    normalize = cfg.value("normalize", false);
    if (cfg.contains("hidden_dim") && cfg.at("hidden_dim").is_number_unsigned())
      hidden_dim = cfg.at("hidden_dim").get<std::size_t>();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("config.json: {}", e.what()));
  }
  auto tok = Tokenizer::from_json(tokenizer_json);
  if (!tok) return std::unexpected(tok.error());
  auto tensor = read_embeddings(safetensors);
  if (!tensor) return std::unexpected(tensor.error());
  if (hidden_dim && *hidden_dim != tensor->cols)
    return std::unexpected(fmt::format("config.json: hidden_dim {} but the embeddings have {} columns", *hidden_dim, tensor->cols));
  tok->set_truncation(std::nullopt);
  tok->set_padding(std::nullopt);
  return std::make_shared<const StaticModel>(std::move(*tok), std::move(tensor->values), tensor->rows, tensor->cols,
                                             normalize);
}

TokResult<void> StaticModel::encode_into(std::string_view text, const EncodeOptions& opts,
                                         std::vector<std::uint32_t>& ids, std::span<float> out) const try {
  // Saturating: a huge token limit must not wrap around into a short character cut.
  const std::size_t max_chars = opts.max_tokens > std::numeric_limits<std::size_t>::max() / median_token_length_
                                    ? std::numeric_limits<std::size_t>::max()
                                    : opts.max_tokens * median_token_length_;
  text = text.substr(0, utf8_prefix_bytes(text, max_chars));
  ids.clear();
  // The id limit applies before unknown ids are dropped: an unknown token still uses up
  // one of the max_tokens places.
  if (auto st = tokenizer_.encode_ids(text, opts.max_tokens, ids); !st) return st;
  // The sums are scratch of this thread: encoding a query allocates nothing here.
  thread_local std::vector<double> acc;
  acc.assign(dim_, 0.0);
  std::size_t used = 0;
  for (const std::uint32_t id : ids) {
    if (unk_id_ && id == *unk_id_) continue;
    if (id >= rows_) continue;  // a tokenizer larger than the table: such ids carry no row
    const float* row = table_.data() + std::size_t{id} * dim_;
    for (std::size_t d = 0; d < dim_; ++d) acc[d] += row[d];
    ++used;
  }
  if (used == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return {};
  }
  double norm = 0;
  for (std::size_t d = 0; d < dim_; ++d) {
    acc[d] /= static_cast<double>(used);
    norm += acc[d] * acc[d];
  }
  norm = std::sqrt(norm);
  const double scale = (normalize_ && norm > 0) ? 1.0 / norm : 1.0;
  for (std::size_t d = 0; d < dim_; ++d) out[d] = static_cast<float>(acc[d] * scale);
  return {};
} catch (const std::exception& e) {
  return std::unexpected(fmt::format("encode: {}", e.what()));
}

TokResult<std::vector<std::vector<float>>> StaticModel::encode(std::span<const std::string> texts,
                                                               const EncodeOptions& opts) const try {
  std::vector<std::vector<float>> out(texts.size());
  // A slice runs on a pool thread, where nothing may throw; it records the first failure.
  std::mutex failure_mu;
  std::optional<std::string> failure;  // guarded by failure_mu
  const std::size_t batch = std::max<std::size_t>(1, opts.batch_size);
  for (std::size_t begin = 0; begin < texts.size(); begin += batch) {
    const std::size_t end = std::min(texts.size(), begin + batch);
    // Slices of about 16 texts keep the counter traffic low without starving threads.
    constexpr std::size_t kSlice = 16;
    const std::size_t slices = (end - begin + kSlice - 1) / kSlice;
    WorkPool::instance().parallel_for(slices, opts.threads, [&](std::size_t slice) {
      TokResult<void> st;
      try {
        std::vector<std::uint32_t> ids;
        const std::size_t a = begin + slice * kSlice;
        const std::size_t b = std::min(end, a + kSlice);
        for (std::size_t k = a; k < b && st; ++k) {
          out[k].resize(dim_);
          st = encode_into(texts[k], opts, ids, out[k]);
        }
      } catch (const std::exception& e) {
        st = std::unexpected(fmt::format("encode: {}", e.what()));
      }
      if (!st) {
        std::lock_guard<std::mutex> lock(failure_mu);
        if (!failure) failure = std::move(st.error());
      }
    });
    if (failure) return std::unexpected(*failure);
  }
  return out;
} catch (const std::exception& e) {
  return std::unexpected(fmt::format("encode: {}", e.what()));
}

TokResult<std::vector<float>> StaticModel::encode_one(std::string_view text, const EncodeOptions& opts) const try {
  std::vector<float> out(dim_);
  // The ids are scratch kept by this thread, so that they do not grow a fresh vector id by id
  // on every query; a list grown on a huge token limit is given back.
  thread_local std::vector<std::uint32_t> ids;
  trim_scratch(ids);
  if (auto st = encode_into(text, opts, ids, out); !st) return std::unexpected(st.error());
  return out;
} catch (const std::exception& e) {
  return std::unexpected(fmt::format("encode: {}", e.what()));
}

std::size_t work_pool_size() { return WorkPool::instance().size(); }

}  // namespace velmoradb
