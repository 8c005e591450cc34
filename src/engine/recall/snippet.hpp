// Best spans: for a result whose text is longer than the embedder's input window, the window of
// the text that best fits the query (the chunk through which the vector search found it, else
// the one holding most of the query's words, else the head). Private to engine/recall; defined
// in snippet.cpp.
//
// Pure functions of the texts and hits it is given; touches only the results it is handed. Runs
// on the recall's thread, after hydration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/recall/recall.hpp"

namespace velmoradb {

[[nodiscard]] std::vector<std::string> snippet_terms(std::string_view query_text);
[[nodiscard]] std::vector<BestSpan> span_windows(std::string_view text, std::size_t window);
void compute_best_span(std::vector<RecallResult>& results, const std::unordered_map<std::string, std::uint32_t>& hits,
                       const std::optional<std::string>& query_text, std::size_t window);
// 700 when the measured window is unknown (0) or unbounded (the largest value).
[[nodiscard]] std::size_t span_window_bytes(std::size_t measured);

}  // namespace velmoradb
