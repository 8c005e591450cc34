/*
 * Measures how much of a text the embedder takes in by bisecting over text lengths, embedding at
 * each length two texts that differ only in their tails. Detection puts the result in the engine's
 * atomic word and then in meta; loading restores that word when the stored digest matches. The
 * write-time check reads only the word, so it needs a detection or a successful load first and
 * otherwise stays silent.
 */
#include "engine/index/embedder_window.hpp"

#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>

#include "base/decimal.hpp"
#include "base/diag.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"

namespace velmoradb {

namespace {

constexpr std::string_view kProbePhrase = "the quick brown fox jumps over the lazy dog ";

std::mutex g_sink_mu;  // guards g_sink
std::function<void(const std::string&)> g_sink;

}  // namespace

std::string window_probe_text(std::size_t n) {
  std::string out;
  out.reserve(n + kProbePhrase.size());
  // Integer division plus one always reaches n: for n = 128 and the 44-byte phrase, 128 / 44 + 1 =
  // 3 copies give 132 bytes, which the resize cuts to 128.
  for (std::size_t rep = 0; rep < n / kProbePhrase.size() + 1; ++rep) out += kProbePhrase;
  out.resize(n);
  return out;
}

// Probes both ends first, then bisects, assuming that once a length hides the tail, longer ones do
// too.
Result<std::optional<std::size_t>> search_embedder_window(const std::function<Result<bool>(std::size_t)>& probe) {
  auto reads_all = probe(kWindowProbeMax);
  if (!reads_all) return fail(reads_all.error());
  if (*reads_all) return std::optional<std::size_t>();
  auto reads_min = probe(kWindowProbeMin);
  if (!reads_min) return fail(reads_min.error());
  // A window below the smallest probe is still reported as kWindowProbeMin, since nothing shorter
  // is tried.
  if (!*reads_min) return std::optional<std::size_t>(kWindowProbeMin);
  // Invariant: the embedder distinguishes at lo and does not at hi.
  std::size_t lo = kWindowProbeMin, hi = kWindowProbeMax;
  // The span of 65408 halves to 64 or less in ten probes. Returning lo keeps the answer on the
  // side where the tail still counted, at most 64 characters under the measured edge.
  while (hi - lo > 64) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto differs = probe(mid);
    if (!differs) return fail(differs.error());
    if (*differs) lo = mid;
    else hi = mid;
  }
  return std::optional<std::size_t>(lo);
}

std::string window_meta_text(std::size_t window) {
  return window == kWindowUnbounded ? std::string("none") : std::to_string(window);
}

std::optional<std::size_t> parse_window_meta(std::string_view text) {
  if (text == "none") return kWindowUnbounded;
  const std::optional<std::uint64_t> value = parse_unsigned(text, kWindowUnbounded, PlusSign::Allow);
  // SIZE_MAX itself would read back as "unbounded"; a stored number never means that.
  if (!value || *value == 0 || *value == kWindowUnbounded) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

std::string over_window_message(std::size_t len, std::size_t window, std::uint64_t count) {
  return fmt::format(
      "velmoradb: WARNING \u2014 text of {} chars exceeds the detected embedder window (~{} chars); the tail is "
      "stored but NOT embedded, so it cannot be retrieved. {} such write(s) since boot. Split long records, or "
      "attach an embedder with a larger window.\n",
      len, window, count);
}

void set_over_window_sink_for_test(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

namespace window_internal {

void report_over_window(const std::string& message) {
  std::lock_guard lock(g_sink_mu);
  if (g_sink) {
    g_sink(message);
    return;
  }
  std::string_view line = message;
  if (line.ends_with('\n')) line.remove_suffix(1);
  diag::stderr_line(line);
}

}  // namespace window_internal

Result<bool> probe_embedder_window(VelmoraDB& engine, std::size_t n) {
  const std::string base = window_probe_text(n);
  // Both texts share their first n characters, so an embedder that stops at or before n sees
  // identical input and the vectors agree within the tolerance below.
  auto a = embed(engine, base + " alpha zulu quasar");
  if (!a) return fail(a.error());
  auto b = embed(engine, base + " omega tundra basalt");
  if (!b) return fail(b.error());
  if (a->size() != b->size()) return true;
  for (std::size_t idx = 0; idx < a->size(); ++idx) {
    if (std::fabs((*a)[idx] - (*b)[idx]) > 1e-6f) return true;
  }
  return false;
}

Result<std::optional<std::size_t>> detect_embedder_window(VelmoraDB& engine) {
  auto found = search_embedder_window([&](std::size_t n) { return probe_embedder_window(engine, n); });
  if (!found) return fail(found.error());
  const std::size_t window = found->value_or(kWindowUnbounded);
  // Set before the meta write, so the measured window is in force even when storing it fails.
  engine.embedder_window_chars.store(window);
  store_embedder_window(engine, window);
  return *found;
}

void store_embedder_window(VelmoraDB& engine, std::size_t window) {
  const auto snap = engine.search_state.load();
  if (!snap || !snap->attached_embedder_digest) return;
  auto writer = engine.lock_writer();
  // A failed write does not fail the caller: the window is a cache of a measurement that can
  // be taken again. It is reported, since the next open will probe again.
  for (const auto& [key, value] : {std::pair<const char*, std::string>{"embedder_window_chars", window_meta_text(window)},
                                   std::pair<const char*, std::string>{"embedder_window_digest",
                                                                       *snap->attached_embedder_digest}}) {
    if (auto s = meta_put(writer, key, value); !s)
      diag::emit(diag::Level::Warn, "velmoradb::embedder", "storing the embedder window failed",
                 {diag::f("key", key), diag::f("error", s.error().message)});
  }
}

void load_embedder_window(VelmoraDB& engine) {
  // Resetting first means every early return below leaves the window unknown instead of keeping a
  // previous embedder's value.
  engine.embedder_window_chars.store(kWindowUnknown);
  const auto snap = engine.search_state.load();
  if (!snap || !snap->attached_embedder_digest) return;
  std::optional<std::string> digest, chars;
  {
    auto writer = engine.lock_writer();
    if (auto d = meta_get(*writer, "embedder_window_digest"); d) digest = *d;
    if (auto c = meta_get(*writer, "embedder_window_chars"); c) chars = *c;
  }
  if (!digest || *digest != *snap->attached_embedder_digest || !chars) return;
  // Text that does not parse is treated like a missing row: the window stays unknown.
  if (const auto window = parse_window_meta(*chars)) engine.embedder_window_chars.store(*window);
}

void warn_over_window(VelmoraDB& engine, std::size_t len) {
  const std::size_t window = engine.embedder_window_chars.load();
  // Unknown is 0, so without its own test every non-empty text would count as too long. A text of
  // exactly the window's length passes.
  if (window == kWindowUnknown || window == kWindowUnbounded || len <= window) return;
  // fetch_add returns the old value, so adding 1 gives each concurrent writer its own count and no
  // reporting threshold is hit twice.
  const std::uint64_t count = engine.over_window_writes.fetch_add(1) + 1;
  if (over_window_reported(count)) window_internal::report_over_window(over_window_message(len, window, count));
}

}  // namespace velmoradb
