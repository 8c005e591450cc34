// The keywords of a query text and their full-text terms: the stop words, the stem and the
// irregular verb forms a keyword also matches, the FTS5 expression of one keyword. Private to
// engine/recall; defined in keywords.cpp (drop_pooled_rids in lexical.cpp).
//
// Reads only the text it is given and the word tables, built once on first use and shared by
// every thread; touches nothing. Any thread: the full-text collection runs it on a lane worker,
// the rescue and the graph lane's anchors on the recall's thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmoradb {

[[nodiscard]] const std::vector<std::string_view>& keyword_stop_words();
// A query text gives at most this many keywords, the first ones in text order. Each keyword is a
// term group of the full-text expressions and, with two or more, a read of its own, so an
// unbounded list made the recall of a pasted document cost far more than its length; a question
// or a paragraph stays well below it, and gets every keyword it holds.
inline constexpr std::size_t kMaxQueryKeywords = 64;
[[nodiscard]] std::vector<std::string> extract_keywords(std::string_view text);
// The same rule with another stop list (the lexical rescue keeps more words).
[[nodiscard]] std::vector<std::string> extract_keywords_except(std::string_view text,
                                                               std::span<const std::string_view> stops);
[[nodiscard]] std::optional<std::string> stem_query_term(std::string_view word);
// The other forms of an irregular verb keyed by `word` (base or past form), or nullptr.
[[nodiscard]] const std::vector<std::string_view>* irregular_verb_base(std::string_view word);
// The FTS5 expression of one keyword: its quoted form, its quoted prefix stem and the quoted
// forms of its irregular verb, OR-ed in parentheses when there is more than one. Every term is
// a quoted string with embedded double quotes doubled, so no keyword can change the shape of
// the MATCH expression.
[[nodiscard]] std::string term_group(std::string_view keyword);
// The terms of term_group, in order, without the grouping.
[[nodiscard]] std::vector<std::string> keyword_terms(std::string_view keyword);
// `open`, the parts separated by `sep`, then `close`, in a string sized once.
[[nodiscard]] std::string join_fts_terms(const std::vector<std::string>& parts, std::string_view sep,
                                         std::string_view open = {}, std::string_view close = {});
[[nodiscard]] std::vector<std::string> drop_pooled_rids(const std::vector<std::string>& rids,
                                                       const std::unordered_set<std::string>& pooled);

}  // namespace velmoradb
