// The recall request: the builders of RecallQuery, the check of its order, the size of its
// vector search (fetch_k_for) and the fields the recall spans carry. The declarations are in
// recall.hpp and recall_internal.hpp.
//
// Pure functions of the request: no engine state, no locks; any thread.
#include "engine/recall/recall_request.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/diag.hpp"

namespace velmoradb {

// A missing order and "relevance" give the same result. Matching is exact and case-sensitive, so
// "Recency" or an empty string ends in the invalid-input error, which quotes the value.
Result<RecallOrder> parse_recall_order(const std::optional<std::string>& order) {
  if (!order) return RecallOrder::Relevance;
  if (*order == "relevance") return RecallOrder::Relevance;
  if (*order == "certainty") return RecallOrder::Certainty;
  if (*order == "recency") return RecallOrder::Recency;
  return std::unexpected(err::invalid_input(fmt::format(
      "recall: invalid `order` value {}; expected one of \"relevance\" (default) | \"certainty\" | \"recency\"",
      quote_for_message(*order))));
}

RecallQuery RecallQuery::make(std::vector<float> embedding, std::uint64_t top_k) {
  RecallQuery q;
  q.query_embedding = std::move(embedding);
  q.top_k = top_k;
  return q;
}
// Like the other with_ builders, this consumes the query it is called on: it chains directly on
// make(), while a named query needs std::move and the returned value kept.
RecallQuery RecallQuery::with_memory_type(std::string t) && {
  memory_type = std::move(t);
  return std::move(*this);
}
// Sets the text and the flag together, replacing any earlier text. The text alone also opens lanes
// that return early without one, such as the lexical rescue.
RecallQuery RecallQuery::with_expand_entities(std::string text) && {
  query_text = std::move(text);
  expand_entities = true;
  return std::move(*this);
}
RecallQuery RecallQuery::with_domain(std::string d) && {
  domain = std::move(d);
  return std::move(*this);
}
RecallQuery RecallQuery::with_source(std::string s) && {
  source = std::move(s);
  return std::move(*this);
}
RecallQuery RecallQuery::with_namespace(std::string ns) && {
  namespace_ = std::move(ns);
  return std::move(*this);
}

// Twenty candidates per wanted result, at most 500: top_k 10 gives 200, 25 and above give 500, and
// 0 gives 0.
std::uint64_t fetch_k_for(std::uint64_t top_k) {
  // Tested by division before multiplying, since a wrapped unsigned product could come out small
  // and slip under the cap.
  const std::uint64_t product = top_k > UINT64_MAX / 20 ? UINT64_MAX : top_k * 20;
  return std::min<std::uint64_t>(product, 500);
}

diag::Fields recall_span_fields(const RecallQuery& q) {
  std::string window;
  if (q.time_window) window = fmt::format("{}..{}", q.time_window->first, q.time_window->second);
  // Unset and empty strings both appear as "", and query_len is 0 for either. An unset
  // certainty_min becomes NaN, which keeps it distinct from a real minimum of 0.0.
  return diag::Fields{diag::f("time_window", window),
                      diag::f("memory_type", q.memory_type.value_or("")),
                      diag::f("include_consolidated", q.include_consolidated),
                      diag::f("query_len", q.query_text ? q.query_text->size() : 0),
                      diag::f("skip_reinforce", q.skip_reinforce),
                      diag::f("domain", q.domain.value_or("")),
                      diag::f("source", q.source.value_or("")),
                      diag::f("certainty_min", q.certainty_min.value_or(std::numeric_limits<double>::quiet_NaN())),
                      diag::f("order", q.order.value_or("")),
                      diag::f("include_superseded", q.include_superseded),
                      diag::f("top_k", q.top_k),
                      diag::f("expand_entities", q.expand_entities),
                      diag::f("namespace", q.namespace_.value_or(""))};
}

}  // namespace velmoradb
