// Throughput of the tokenizer and the static-model runtime on one model folder and one
// list of texts (a JSON array of strings). Setup is untimed; each figure is the best of
// `reps` runs; the result is checked once (every vector has the model's width and unit
// length or zero). Prints one JSON object; bench/embed_peers.py compares it with the peers.
//
//   bench_embed <model folder> <texts.json> [reps]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedder/static_model.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class Fn>
double best_seconds(int reps, Fn fn) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_embed <model folder> <texts.json> [reps]\n");
    return 2;
  }
  const int reps = argc > 3 ? std::atoi(argv[3]) : 3;
  auto model = velmoradb::StaticModel::load(argv[1]);
  if (!model) {
    std::fprintf(stderr, "load: %s\n", model.error().c_str());
    return 1;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  const auto texts = nlohmann::json::parse(buf.str()).get<std::vector<std::string>>();
  const auto& m = **model;
  const auto& tok = m.tokenizer();
  const double n = static_cast<double>(texts.size());

  std::size_t sink = 0;
  const double tok_1t = best_seconds(reps, [&] {
    for (const auto& t : texts) sink += tok.encode(t, false)->ids.size();
  });
  const std::size_t hw = velmoradb::work_pool_size();
  const double tok_all = best_seconds(reps, [&] {
    std::vector<std::thread> threads;
    std::vector<std::size_t> counts(hw, 0);
    for (std::size_t w = 0; w < hw; ++w) {
      threads.emplace_back([&, w] {
        for (std::size_t k = w; k < texts.size(); k += hw) counts[w] += tok.encode(texts[k], false).value().ids.size();
      });
    }
    for (auto& t : threads) t.join();
    for (auto c : counts) sink += c;
  });

  std::vector<std::vector<float>> out;
  const double enc_1t = best_seconds(reps, [&] { out = m.encode(texts, velmoradb::EncodeOptions{512, 1024, 1}).value(); });
  const double enc_all = best_seconds(reps, [&] { out = m.encode(texts, velmoradb::EncodeOptions{512, 1024, 0}).value(); });

  for (const auto& v : out) {
    double norm = 0;
    for (float x : v) norm += double{x} * x;
    if (v.size() != m.dim() || (norm != 0 && std::abs(norm - 1.0) > 1e-4 && m.normalize())) {
      std::fprintf(stderr, "check failed: bad vector\n");
      return 1;
    }
  }
  if (sink == 0) std::fprintf(stderr, "no tokens?\n");
  std::printf("%s\n", nlohmann::json({{"texts", texts.size()},
                                      {"threads", hw},
                                      {"tokenize_1t", n / tok_1t},
                                      {"tokenize_all", n / tok_all},
                                      {"encode_1t", n / enc_1t},
                                      {"encode_all", n / enc_all}})
                          .dump()
                          .c_str());
  return 0;
}
