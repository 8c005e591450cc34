// Best spans: for a result whose text is longer than the embedder's input window, the window of
// the text that best fits the query (the chunk through which the vector search found it, else
// the one holding most of the query's words, else the head).
#include "engine/recall/snippet.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "engine/index/chunking.hpp"

namespace velmoradb {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The nearest character boundary at or before `pos`.
std::size_t boundary_at_or_before(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  while (pos > 0 && is_continuation(static_cast<unsigned char>(s[pos]))) --pos;
  return pos;
}

std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t n = 0;
  std::size_t pos = 0;
  while ((pos = hay.find(needle, pos)) != std::string_view::npos) {
    ++n;
    pos += needle.size();
  }
  return n;
}

}  // namespace

std::size_t span_window_bytes(std::size_t measured) {
  if (measured == 0 || measured == std::numeric_limits<std::size_t>::max()) return 700;
  return measured;
}

std::vector<std::string> snippet_terms(std::string_view query_text) {
  std::vector<std::string> out;
  for (std::string_view piece : text::alnum_pieces(query_text))
    if (piece.size() >= 3) out.push_back(text::to_lower(piece));
  return out;
}

std::vector<BestSpan> span_windows(std::string_view text, std::size_t window) {
  std::vector<BestSpan> out;
  if (text.size() <= window) return out;
  out.push_back(BestSpan{0, boundary_at_or_before(text, window)});
  for (const TextSlice& s : split_at_char_boundaries(text, window)) out.push_back(BestSpan{s.start, s.end});
  return out;
}

void compute_best_span(std::vector<RecallResult>& results, const std::unordered_map<std::string, std::uint32_t>& hits,
                       const std::optional<std::string>& query_text, std::size_t window) {
  const std::vector<std::string> terms = query_text ? snippet_terms(*query_text) : std::vector<std::string>{};
  for (RecallResult& r : results) {
    r.best_span.reset();
    if (r.text.size() <= window) continue;
    const std::vector<BestSpan> windows = span_windows(r.text, window);
    if (windows.empty()) continue;
    if (!hits.empty()) {
      auto it = hits.find(r.rid);
      if (it != hits.end() && it->second < windows.size()) {
        r.best_span = windows[it->second];
        continue;
      }
    }
    if (terms.empty()) {
      r.best_span = windows.front();
      continue;
    }
    std::size_t best = 0;
    std::size_t best_score = 0;
    for (std::size_t idx = 0; idx < windows.size(); ++idx) {
      const std::string lower =
          text::to_lower(std::string_view(r.text).substr(windows[idx].start, windows[idx].end - windows[idx].start));
      std::size_t score = 0;
      for (const std::string& t : terms) score += count_occurrences(lower, t) * t.size();
      if (score > best_score) {
        best_score = score;
        best = idx;
      }
    }
    r.best_span = windows[best];
  }
}

}  // namespace velmoradb
