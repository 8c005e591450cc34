/*
 * Finds names in a token list by looking up the token at each position in `by_first_` and
 * comparing the remaining tokens of the names filed there. `tokens_` owns the names and
 * `by_first_` points to its keys, so `add` and `remove` must change both maps together.
 */
#include "engine/graph/state/mention_names.hpp"

#include <algorithm>

#include "knowledge/words.hpp"

namespace velmoradb {

bool MentionNames::built(WriterGuard& /*w*/) const { return built_; }

void MentionNames::reset(WriterGuard& /*w*/) {
  built_ = false;
  tokens_.clear();
  by_first_.clear();
}

void MentionNames::build(WriterGuard& w, std::span<const std::string> names) {
  reset(w);
  tokens_.reserve(names.size());
  for (const std::string& name : names) add(w, name);
  built_ = true;
}

void MentionNames::add(WriterGuard& /*w*/, const std::string& name) {
  if (tokens_.contains(name)) return;
  std::vector<std::string> tokens = tokenize_words(name);
  // `front()` below needs at least one token.
  if (tokens.empty()) return;
  // Node-based map: the key's address stays put while other names come and go.
  auto [it, inserted] = tokens_.emplace(name, std::move(tokens));
  by_first_[it->second.front()].push_back(&it->first);
}

void MentionNames::remove(WriterGuard& /*w*/, const std::string& name) {
  auto it = tokens_.find(name);
  if (it == tokens_.end()) return;
  auto first = by_first_.find(it->second.front());
  if (first != by_first_.end()) {
    // The pointer goes before the `tokens_` entry that owns the name; otherwise `by_first_` would
    // be left with a dangling pointer.
    std::erase(first->second, &it->first);
    if (first->second.empty()) by_first_.erase(first);
  }
  tokens_.erase(it);
}

void MentionNames::mentioned(WriterGuard& /*w*/, std::span<const std::string> tokens,
                             std::vector<std::string>& out) const {
  out.clear();
  for (std::size_t pos = 0; pos < tokens.size(); ++pos) {
    auto it = by_first_.find(tokens[pos]);
    if (it == by_first_.end()) continue;
    for (const std::string* name : it->second) {
      const std::vector<std::string>& want = tokens_.at(*name);
      // Keeps the comparison inside `tokens`: at position 3 of 5 two tokens are left, so a
      // three-token name is skipped.
      if (want.size() > tokens.size() - pos) continue;
      // The lookup already matched the first token, so comparison starts at the second.
      if (std::equal(want.begin() + 1, want.end(), tokens.begin() + static_cast<std::ptrdiff_t>(pos) + 1))
        out.push_back(*name);
    }
  }
  // A name met at several places of the text is one mention.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace velmoradb
