// The C++ twin of the Python frame benchmark (bench/frame_peers.py): the same writes and
// encodes through the engine API, on the texts and vectors the script wrote, in a store of the
// same kind, with the same background workers the binding starts (the compactor and
// materializer_worker_count() materializers). One case per process, so that each run starts
// as cold as the script's own.
//
//   bench_frame <case> <memory|file path> <texts.json> <vectors.f32> <dim>
//
//   record       record_with_idempotency per record, caller vectors (what `record(...,
//                embedding=v)` calls)
//   batch1000    record_batch in slices of 1,000, caller vectors
//   text         record_text per record, the built-in model (the engine-side text entry)
//   embed_record embed then record_with_idempotency per record (what the binding's
//                `record_text` does: it encodes first, then takes the single-write entry)
//   embed        embed per text
//
// A write refused with Backpressure is retried after 1 ms, as the script does. Setup (open,
// reading the files, building the inputs, one warm-up encode) is untimed; the row count (or the vector count and
// width) is checked once. Prints one JSON object: {"case", "count", "per_sec", "seconds", "retries"}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "engine/engine.hpp"
#include "engine/background/materializer.hpp"
#include "engine/open/open.hpp"
#include "engine/write/record.hpp"
#include "engine/write/record_batch.hpp"
#include "engine/index/search_state.hpp"

using namespace velmoradb;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kProgram = "bench_frame";
[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }
std::string slurp(const char* path) { return bench::slurp(kProgram, path); }

std::uint64_t g_retries = 0;  // Backpressure refusals, reported with the rate

// Retries a write refused with Backpressure (a full delta waits for the compactor).
template <class Fn>
void write_retrying(Fn fn) {
  for (;;) {
    auto r = fn();
    if (r) return;
    if (r.error().kind != ErrorKind::Backpressure) die(r.error().message);
    ++g_retries;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::int64_t memory_rows(VelmoraDB& e) {
  auto w = e.lock_writer();
  return query_int(*w, "SELECT COUNT(*) FROM memories")->value_or(-1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: bench_frame <case> <memory|file path> <texts.json> <vectors.f32> <dim>\n");
    return 2;
  }
  const std::string which = argv[1];
  const std::string store = argv[2];
  const std::size_t dim = static_cast<std::size_t>(std::atoi(argv[5]));
  const auto texts = nlohmann::json::parse(slurp(argv[3])).get<std::vector<std::string>>();
  const std::size_t count = texts.size();

  std::vector<RecordInput> inputs(count);
  for (std::size_t row_idx = 0; row_idx < count; ++row_idx) inputs[row_idx].text = texts[row_idx];
  if (which == "record" || which == "batch1000") {
    const std::string raw = slurp(argv[4]);
    if (raw.size() != count * dim * sizeof(float)) die("vector file does not hold count x dim floats");
    for (std::size_t row_idx = 0; row_idx < count; ++row_idx) {
      inputs[row_idx].embedding.resize(dim);
      std::memcpy(inputs[row_idx].embedding.data(), raw.data() + row_idx * dim * sizeof(float), dim * sizeof(float));
    }
  }

  auto opened = open_engine(store == "memory" ? std::string(":memory:") : store, dim);
  if (!opened) die(opened.error().message);
  EngineRef e = *opened;
  BackgroundWorkers workers = start_background_workers(e, materializer_worker_count());

  // The built-in model loads once per process, on its first encode, and the first encode of a
  // store records the embedder's identity: both are setup, and the script's process has paid
  // them before it times anything.
  if (which == "text" || which == "embed_record" || which == "embed") {
    if (auto v = embed(*e, "warm up"); !v) die(v.error().message);
  }

  std::size_t checked = 0;
  const auto t0 = Clock::now();
  if (which == "record") {
    for (const RecordInput& in : inputs) write_retrying([&] { return record_with_idempotency(*e, in); });
  } else if (which == "batch1000") {
    constexpr std::size_t kBatch = 1000;
    for (std::size_t start = 0; start < count; start += kBatch) {
      const std::span<const RecordInput> part(inputs.data() + start, std::min(kBatch, count - start));
      write_retrying([&] { return record_batch(*e, part); });
    }
  } else if (which == "text") {
    for (const RecordInput& in : inputs) write_retrying([&] { return record_text(*e, in); });
  } else if (which == "embed_record") {
    for (RecordInput& in : inputs) {
      auto v = embed(*e, in.text);
      if (!v) die(v.error().message);
      in.embedding = std::move(*v);
      write_retrying([&] { return record_with_idempotency(*e, in); });
    }
  } else if (which == "embed") {
    for (const RecordInput& in : inputs) {
      auto v = embed(*e, in.text);
      if (!v) die(v.error().message);
      checked += v->size() == dim ? 1 : 0;
    }
  } else {
    die("unknown case " + which);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  if (which == "embed") {
    if (checked != count) die("an embed returned a vector of the wrong width");
  } else if (const std::int64_t rows = memory_rows(*e); rows != static_cast<std::int64_t>(count)) {
    die("memories holds " + std::to_string(rows) + " rows, expected " + std::to_string(count));
  }
  std::printf("%s\n", nlohmann::json({{"case", which}, {"count", count}, {"per_sec", count / secs}, {"seconds", secs},
                                      {"retries", g_retries}})
                          .dump()
                          .c_str());
  return 0;
}
