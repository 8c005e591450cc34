#include "engine/full_text/text_index.hpp"

#include <new>

#include <algorithm>
#include <cassert>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/threads.hpp"

// Per-thread state: the query side of the mirror keeps its working storage on the querying
// thread (a recall's thread or a lane worker), so that a query allocates nothing once warm and
// concurrent queries share no buffer. None is trimmed; all of it is freed when the thread exits.
// tokenize_terms' list holds one query term's tokens. collect_phrases' list pointers grow to the
// most tokens one prefix matched, and its merged prefix lists (one per term of the longest
// expression) to the most postings one prefix matched: up to every posting of the store, 16
// bytes each. merge_prefix_dense's and score_dense's block scratch hold one block of rowids
// (kDenseBlockRows: 8 bytes a row for the merge, 24 for the scoring) and a cursor per list.
// length_parts' table (kept with the average it was computed for) holds at most kLengthTable
// entries.
namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::text_index";

// The mirror's build after an open tokenizes on up to this many threads (the open's caller
// and the recall lanes keep the other cores), one per this many rows at least.
constexpr std::size_t kBuildThreads = 4;
constexpr std::size_t kRowsPerBuildThread = 16384;

// FTS5 cuts every token, of documents and of queries alike, to this many bytes.
constexpr std::size_t kMaxTokenBytes = 32768;

// The table definition the mirror reproduces; a store whose table reads otherwise (another
// tokenizer or its options) is left to FTS5.
constexpr std::string_view kExpectedFtsSql =
    "CREATE VIRTUAL TABLE memories_fts USING fts5(text, content=memories, content_rowid=rowid)";

// SQLite's variable-length integer (FTS5's size records use it): big-endian groups of 7 bits,
// the ninth byte whole. Nothing when the bytes end inside one.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int idx = 0; idx < 9; ++idx) {
    if (pos >= bytes.size()) return std::nullopt;
    const std::uint8_t byte = bytes[pos++];
    if (idx == 8) return (v << 8) | byte;
    v = (v << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return v;
  }
  return v;
}

// A one-column size record: exactly one varint.
std::optional<std::uint32_t> read_size_record(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  auto v = read_varint(bytes, pos);
  if (!v || pos != bytes.size() || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

struct TokenSink {
  std::vector<std::string>* out;
};

// Called from inside FTS5's tokenizer: an exception may not leave it, so a token that cannot
// be kept (out of memory) stops the tokenizer with SQLITE_NOMEM, which tokens_into reports.
int collect_token(void* ctx, int tflags, const char* token, int n, int, int) noexcept {
  if ((tflags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_ERROR;  // unicode61 makes none; refuse to guess
  const auto bytes = std::min(static_cast<std::size_t>(std::max(n, 0)), kMaxTokenBytes);
  try {
    static_cast<TokenSink*>(ctx)->out->emplace_back(token, bytes);
  } catch (...) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tokenizer.

Result<std::unique_ptr<UnicodeTokenizer>> UnicodeTokenizer::open(Connection& conn) {
  fts5_api* api = nullptr;
  {
    auto st = conn.prepare_uncached("SELECT fts5(?1)");
    if (!st) return fail(st.error());
    sqlite3_bind_pointer(st->raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    if (auto row = st->step(); !row) return fail(row.error());
  }
  if (api == nullptr) return fail(err::database("the connection offers no fts5_api"));
  void* user = nullptr;
  fts5_tokenizer module{};
  if (api->xFindTokenizer(api, "unicode61", &user, &module) != SQLITE_OK || module.xCreate == nullptr)
    return fail(err::database("FTS5 has no unicode61 tokenizer"));
  std::unique_ptr<UnicodeTokenizer> out(new UnicodeTokenizer());
  if (module.xCreate(user, nullptr, 0, &out->tok_) != SQLITE_OK || out->tok_ == nullptr)
    return fail(err::database("creating the unicode61 tokenizer failed"));
  out->delete_ = module.xDelete;
  out->tokenize_ = module.xTokenize;
  out->module_user_ = user;
  out->module_ = module;
  return out;
}

Result<std::unique_ptr<UnicodeTokenizer>> UnicodeTokenizer::another() const {
  std::unique_ptr<UnicodeTokenizer> out(new UnicodeTokenizer());
  if (module_.xCreate == nullptr || module_.xCreate(module_user_, nullptr, 0, &out->tok_) != SQLITE_OK ||
      out->tok_ == nullptr)
    return fail(err::database("creating the unicode61 tokenizer failed"));
  out->module_user_ = module_user_;
  out->module_ = module_;
  out->delete_ = module_.xDelete;
  out->tokenize_ = module_.xTokenize;
  return out;
}

UnicodeTokenizer::~UnicodeTokenizer() {
  if (tok_ != nullptr && delete_ != nullptr) delete_(tok_);
}

Result<std::vector<std::string>> UnicodeTokenizer::tokens(std::string_view text, bool query, bool prefix) const {
  std::vector<std::string> out;
  if (Status st = tokens_into(text, out, query, prefix); !st) return fail(st.error());
  return out;
}

Status UnicodeTokenizer::tokens_into(std::string_view text, std::vector<std::string>& out, bool query,
                                     bool prefix) const {
  out.clear();
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return fail(err::database("text too long to tokenize"));
  TokenSink sink{&out};
  const int flags = query ? (FTS5_TOKENIZE_QUERY | (prefix ? FTS5_TOKENIZE_PREFIX : 0)) : FTS5_TOKENIZE_DOCUMENT;
  std::lock_guard lock(mu_);
  const int rc = tokenize_(tok_, &sink, flags, text.data(), static_cast<int>(text.size()), &collect_token);
  if (rc != SQLITE_OK) return fail(err::database(fmt::format("tokenizing failed ({})", sqlite3_errstr(rc))));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Expression shape.

std::optional<MatchShape> parse_match_shape(std::string_view expr) {
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < expr.size() && (expr[pos] == ' ' || expr[pos] == '\t' || expr[pos] == '\n' || expr[pos] == '\r'))
      ++pos;
  };
  auto term = [&]() -> std::optional<MatchTerm> {
    if (pos >= expr.size() || expr[pos] != '"') return std::nullopt;
    ++pos;
    MatchTerm t;
    for (;;) {
      if (pos >= expr.size()) return std::nullopt;  // unclosed
      if (expr[pos] == '"') {
        if (pos + 1 < expr.size() && expr[pos + 1] == '"') {
          t.text.push_back('"');
          pos += 2;
          continue;
        }
        ++pos;
        break;
      }
      t.text.push_back(expr[pos++]);
    }
    if (pos < expr.size() && expr[pos] == '*') {
      t.prefix = true;
      ++pos;
    }
    return t;
  };
  // "AND" or "OR" standing alone between white space (FTS5 reads them only in upper case).
  auto keyword = [&](std::string_view word) {
    if (expr.substr(pos, word.size()) != word) return false;
    const std::size_t after = pos + word.size();
    if (after >= expr.size() || (expr[after] != ' ' && expr[after] != '\t' && expr[after] != '\n' &&
                                 expr[after] != '\r' && expr[after] != '"' && expr[after] != '('))
      return false;
    pos = after;
    return true;
  };
  auto group = [&]() -> std::optional<std::vector<MatchTerm>> {
    skip_space();
    if (pos < expr.size() && expr[pos] == '(') {
      ++pos;
      std::vector<MatchTerm> terms;
      for (;;) {
        skip_space();
        auto t = term();
        if (!t) return std::nullopt;
        terms.push_back(std::move(*t));
        skip_space();
        if (pos < expr.size() && expr[pos] == ')') {
          ++pos;
          return terms;
        }
        if (!keyword("OR")) return std::nullopt;
      }
    }
    auto t = term();
    if (!t) return std::nullopt;
    return std::vector<MatchTerm>{std::move(*t)};
  };

  MatchShape shape;
  auto first = group();
  if (!first) return std::nullopt;
  shape.groups.push_back(std::move(*first));
  std::optional<bool> all;
  for (;;) {
    skip_space();
    if (pos == expr.size()) break;
    bool is_and;
    if (keyword("AND")) {
      is_and = true;
    } else if (keyword("OR")) {
      is_and = false;
    } else {
      return std::nullopt;
    }
    if (all && *all != is_and) return std::nullopt;  // mixed operators: precedence not modelled
    all = is_and;
    auto next = group();
    if (!next) return std::nullopt;
    shape.groups.push_back(std::move(*next));
  }
  shape.all_groups = all.value_or(false);
  return shape;
}

bool tokenize_terms(const UnicodeTokenizer& tokenizer, MatchShape& shape) {
  // Every recall's expressions pass through here, a term at a time: one list per thread.
  thread_local std::vector<std::string> toks;
  for (auto& group : shape.groups) {
    for (MatchTerm& t : group) {
      if (!tokenizer.tokens_into(t.text, toks, true, t.prefix) || toks.size() != 1) return false;
      t.text = toks.front();
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Postings.

namespace {

// Fibonacci hashing of a rowid into a table of 2^bits slots: consecutive rowids spread.
inline std::size_t doc_home(std::int64_t rowid, std::size_t mask) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(rowid) * 0x9E3779B97F4A7C15ull) >> 20) & mask;
}

// The distinct tokens of a row in token order, each with its count, from its tokens sorted.
template <class Fn>
void for_each_distinct(const std::vector<std::string_view>& sorted, Fn&& fn) {
  for (std::size_t pos = 0; pos < sorted.size();) {
    std::size_t end = pos + 1;
    while (end < sorted.size() && sorted[end] == sorted[pos]) ++end;
    fn(sorted[pos], static_cast<std::uint32_t>(end - pos));
    pos = end;
  }
}

}  // namespace

const TextPostings::DocSlot* TextPostings::find_doc(std::int64_t rowid) const {
  if (docs_.empty()) return nullptr;
  const std::size_t mask = docs_.size() - 1;
  for (std::size_t idx = doc_home(rowid, mask);; idx = (idx + 1) & mask) {
    const DocSlot& slot = docs_[idx];
    if (slot.n_terms == kFreeSlot) return nullptr;
    if (slot.rowid == rowid) return &slot;
  }
}

void TextPostings::grow_docs(std::size_t slots) {
  std::vector<DocSlot> old;
  old.swap(docs_);
  docs_.assign(slots, DocSlot{0, 0, 0, kFreeSlot});
  const std::size_t mask = slots - 1;
  for (const DocSlot& slot : old) {
    if (slot.n_terms == kFreeSlot) continue;
    std::size_t idx = doc_home(slot.rowid, mask);
    while (docs_[idx].n_terms != kFreeSlot) idx = (idx + 1) & mask;
    docs_[idx] = slot;
  }
}

TextPostings::DocSlot& TextPostings::insert_doc(std::int64_t rowid) {
  if (4 * (n_docs_ + 1) > 3 * docs_.size()) grow_docs(std::max<std::size_t>(16, 2 * docs_.size()));
  const std::size_t mask = docs_.size() - 1;
  std::size_t idx = doc_home(rowid, mask);
  while (docs_[idx].n_terms != kFreeSlot) idx = (idx + 1) & mask;
  ++n_docs_;
  docs_[idx] = DocSlot{rowid, 0, 0, 0};
  return docs_[idx];
}

void TextPostings::erase_doc_slot(std::size_t idx) {
  // Backward shift: each later slot of the probe run that may move into the hole does, so no
  // lookup ever stops at a hole before its row.
  const std::size_t mask = docs_.size() - 1;
  std::size_t hole = idx;
  for (std::size_t next = (hole + 1) & mask; docs_[next].n_terms != kFreeSlot; next = (next + 1) & mask) {
    const std::size_t home = doc_home(docs_[next].rowid, mask);
    // The slot may fill the hole when its home is not cyclically within (hole, next].
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    docs_[hole] = docs_[next];
    hole = next;
  }
  docs_[hole].n_terms = kFreeSlot;
  --n_docs_;
}

std::uint32_t TextPostings::term_id(std::string_view token) {
  if (auto found = by_token_.find(token); found != by_token_.end()) return found->second.id;
  // A failure below leaves the number unused (and still free) and no token added.
  const bool reused = !free_ids_.empty();
  std::uint32_t id;
  if (reused) {
    id = free_ids_.back();
  } else {
    if (term_of_id_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many tokens");
    id = static_cast<std::uint32_t>(term_of_id_.size());
    term_of_id_.emplace_back();
  }
  const auto it = terms_.emplace(std::string(token), std::vector<Posting>{}).first;
  try {
    by_token_.emplace(std::string_view(it->first), TermRef{it, id});
  } catch (...) {
    terms_.erase(it);
    throw;
  }
  term_of_id_[id] = it;
  if (reused) free_ids_.pop_back();
  return id;
}

void TextPostings::pack_doc_terms() {
  std::vector<std::uint32_t> packed;
  packed.reserve(doc_terms_.size() - dead_terms_);
  for (DocSlot& slot : docs_) {
    if (slot.n_terms == kFreeSlot) continue;
    const std::size_t from = packed.size();
    packed.insert(packed.end(), doc_terms_.begin() + static_cast<std::ptrdiff_t>(slot.at),
                  doc_terms_.begin() + static_cast<std::ptrdiff_t>(slot.at + slot.n_terms));
    slot.at = from;
  }
  doc_terms_.swap(packed);
  dead_terms_ = 0;
}

void TextPostings::put(std::int64_t rowid, const std::vector<std::string>& tokens) {
  erase(rowid);
  std::vector<std::string_view> sorted(tokens.begin(), tokens.end());
  std::sort(sorted.begin(), sorted.end());
  const auto len = static_cast<std::uint32_t>(tokens.size());
  const std::uint64_t at = doc_terms_.size();
  std::uint32_t n_terms = 0;
  for_each_distinct(sorted, [&](std::string_view token, std::uint32_t tf) {
    const std::uint32_t id = term_id(token);
    std::vector<Posting>& list = term_of_id_[id]->second;
    const Posting p{rowid, tf, len};
    if (list.empty() || list.back().rowid < rowid) {
      list.push_back(p);
    } else {
      auto pos = std::lower_bound(list.begin(), list.end(), rowid,
                                  [](const Posting& a, std::int64_t r) { return a.rowid < r; });
      list.insert(pos, p);
    }
    doc_terms_.push_back(id);
    ++n_terms;
  });
  DocSlot& slot = insert_doc(rowid);
  slot.at = at;
  slot.len = len;
  slot.n_terms = n_terms;
  total_tokens_ += len;
  max_doc_len_ = std::max(max_doc_len_, len);
  max_rowid_ = std::max(max_rowid_, rowid);
  min_rowid_ = std::min(min_rowid_, rowid);
}

void TextPostings::erase(std::int64_t rowid) {
  const DocSlot* found = find_doc(rowid);
  if (found == nullptr) return;
  const DocSlot slot = *found;
  for (std::uint64_t idx = slot.at; idx < slot.at + slot.n_terms; ++idx) {
    const std::uint32_t id = doc_terms_[idx];
    const TermMap::iterator term = term_of_id_[id];
    std::vector<Posting>& list = term->second;
    auto pos = std::lower_bound(list.begin(), list.end(), rowid,
                                [](const Posting& a, std::int64_t r) { return a.rowid < r; });
    if (pos != list.end() && pos->rowid == rowid) list.erase(pos);
    if (list.empty()) {
      free_ids_.push_back(id);
      by_token_.erase(std::string_view(term->first));
      terms_.erase(term);
    }
  }
  total_tokens_ -= slot.len;
  dead_terms_ += slot.n_terms;
  erase_doc_slot(static_cast<std::size_t>(found - docs_.data()));
  if (dead_terms_ > 4096 && 2 * dead_terms_ > doc_terms_.size()) pack_doc_terms();
}

bool TextPostings::holds(std::int64_t rowid, const std::vector<std::string>& tokens) const {
  const DocSlot* slot = find_doc(rowid);
  if (slot == nullptr || slot->len != tokens.size()) return false;
  // The row's distinct tokens are in token order (put and the builder walk them sorted); each
  // one's count is the one in its list.
  std::vector<std::string_view> sorted(tokens.begin(), tokens.end());
  std::sort(sorted.begin(), sorted.end());
  std::uint64_t term_idx = 0;
  bool same = true;
  for_each_distinct(sorted, [&](std::string_view token, std::uint32_t tf) {
    if (!same) return;
    if (term_idx >= slot->n_terms) {
      same = false;
      return;
    }
    const TermMap::iterator term = term_of_id_[doc_terms_[slot->at + term_idx++]];
    if (term->first != token) {
      same = false;
      return;
    }
    const std::vector<Posting>& list = term->second;
    auto pos = std::lower_bound(list.begin(), list.end(), rowid,
                                [](const Posting& a, std::int64_t r) { return a.rowid < r; });
    same = pos != list.end() && pos->rowid == rowid && pos->tf == tf;
  });
  return same && term_idx == slot->n_terms;
}

std::size_t TextPostings::approx_bytes() const {
  std::size_t bytes = 0;
  for (const auto& [token, list] : terms_) {
    bytes += 96 + (token.size() > 15 ? token.capacity() + 1 : 0);  // map node and long strings
    bytes += list.capacity() * sizeof(Posting);
  }
  bytes += docs_.capacity() * sizeof(DocSlot) + doc_terms_.capacity() * sizeof(doc_terms_[0]);
  bytes += by_token_.size() * 48 + by_token_.bucket_count() * sizeof(void*);  // nodes of view, place, number, hash
  bytes += term_of_id_.capacity() * sizeof(TermMap::iterator) + free_ids_.capacity() * sizeof(std::uint32_t);
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Bulk build.

TextPostings::Builder::Builder(std::size_t parts) : parts_(std::max<std::size_t>(parts, 1)) {}

void TextPostings::Builder::Part::add(std::int64_t rowid, const std::vector<std::string>& tokens) {
  assert(docs_.empty() || docs_.back().rowid < rowid);
  // Views are sorted, not the strings: half the bytes to move, and no string is copied but a
  // token the part meets for the first time.
  thread_local std::vector<std::string_view> sorted;
  sorted.assign(tokens.begin(), tokens.end());
  std::sort(sorted.begin(), sorted.end());
  const auto doc = static_cast<std::uint32_t>(docs_.size());
  const auto len = static_cast<std::uint32_t>(tokens.size());
  std::uint32_t n_terms = 0;
  for_each_distinct(sorted, [&](std::string_view token, std::uint32_t tf) {
    auto found = ids_.find(token);
    std::uint32_t id;
    if (found != ids_.end()) {
      id = found->second;
    } else {
      id = static_cast<std::uint32_t>(ids_.size());
      ids_.emplace(std::string(token), id);
    }
    entries_.push_back(Entry{id, tf, doc});
    ++n_terms;
  });
  docs_.push_back(Row{rowid, len, n_terms});
  total_tokens_ += len;
  max_doc_len_ = std::max(max_doc_len_, len);
}

TextPostings TextPostings::Builder::finish() {
  TextPostings out;
  // First the tokens: each part's, sorted, then one walk over all of them in token order makes
  // the map (each node placed at its end, no descent), numbers the tokens and sizes each list
  // exactly from the parts' counts. Then the rows, part after part: each part's entries go to
  // the end of their tokens' lists (a part's rows ascend and lie above the previous part's, so
  // every list stays in rowid order) and the part is freed before the next one is read, so the
  // finished lists and the parts' entries are never all held at once.
  struct PartTokens {
    std::vector<std::pair<std::string_view, std::uint32_t>> sorted;  // token, the part's id
    std::vector<std::uint32_t> count;                                // postings by the part's id
    std::vector<std::uint32_t> term_of;                              // by the part's id: the token's number
    std::size_t cursor = 0;
  };
  std::vector<PartTokens> tokens(parts_.size());
  std::uint64_t n_docs = 0, n_entries = 0;
  for (std::size_t part_idx = 0; part_idx < parts_.size(); ++part_idx) {
    const Part& part = parts_[part_idx];
    PartTokens& pt = tokens[part_idx];
    pt.sorted.reserve(part.ids_.size());
    for (const auto& [token, id] : part.ids_) pt.sorted.emplace_back(token, id);
    std::sort(pt.sorted.begin(), pt.sorted.end());
    pt.count.assign(part.ids_.size(), 0);
    for (const Part::Entry& e : part.entries_) ++pt.count[e.term];
    pt.term_of.resize(part.ids_.size());
    n_docs += part.docs_.size();
    n_entries += part.entries_.size();
    out.total_tokens_ += part.total_tokens_;
    out.max_doc_len_ = std::max(out.max_doc_len_, part.max_doc_len_);
  }
  std::size_t most_tokens = 0;  // the distinct tokens are at least the most any one part holds
  for (const PartTokens& pt : tokens) most_tokens = std::max(most_tokens, pt.sorted.size());
  out.by_token_.reserve(most_tokens);
  for (;;) {
    // The smallest token not yet placed, over every part.
    std::optional<std::string_view> next;
    for (const PartTokens& pt : tokens)
      if (pt.cursor < pt.sorted.size() && (!next || pt.sorted[pt.cursor].first < *next)) next = pt.sorted[pt.cursor].first;
    if (!next) break;
    std::size_t size = 0;
    for (const PartTokens& pt : tokens)
      if (pt.cursor < pt.sorted.size() && pt.sorted[pt.cursor].first == *next) size += pt.count[pt.sorted[pt.cursor].second];
    const auto it = out.terms_.emplace_hint(out.terms_.end(), std::string(*next), std::vector<Posting>{});
    const auto id = static_cast<std::uint32_t>(out.term_of_id_.size());
    out.by_token_.emplace(std::string_view(it->first), TermRef{it, id});
    out.term_of_id_.push_back(it);
    it->second.reserve(size);
    for (PartTokens& pt : tokens) {
      if (pt.cursor >= pt.sorted.size() || pt.sorted[pt.cursor].first != *next) continue;
      pt.term_of[pt.sorted[pt.cursor].second] = id;
      ++pt.cursor;
    }
  }
  for (PartTokens& pt : tokens) {
    pt.sorted = {};  // views of the part's own keys, freed with it below
    pt.count = {};
  }
  // The rows, each with its distinct tokens in token order (as the parts took them).
  std::size_t slots = 16;
  while (4 * n_docs > 3 * slots) slots *= 2;
  out.docs_.assign(slots, DocSlot{0, 0, 0, kFreeSlot});
  out.doc_terms_.reserve(n_entries);
  for (std::size_t part_idx = 0; part_idx < parts_.size(); ++part_idx) {
    Part& part = parts_[part_idx];
    PartTokens& pt = tokens[part_idx];
    std::size_t e = 0;
    for (const Part::Row& row : part.docs_) {
      DocSlot& slot = out.insert_doc(row.rowid);
      slot.at = out.doc_terms_.size();
      slot.len = row.len;
      slot.n_terms = row.n_terms;
      for (std::uint32_t k = 0; k < row.n_terms; ++k) {
        const Part::Entry& entry = part.entries_[e++];
        const std::uint32_t id = pt.term_of[entry.term];
        out.doc_terms_.push_back(id);
        out.term_of_id_[id]->second.push_back(Posting{row.rowid, entry.tf, row.len});
      }
      out.max_rowid_ = std::max(out.max_rowid_, row.rowid);
      out.min_rowid_ = std::min(out.min_rowid_, row.rowid);
    }
    part = Part{};
    pt = PartTokens{};
  }
  return out;
}

namespace {

// FTS5's bm25() term for one phrase of one row, written as FTS5 writes it so that the
// floating-point operations, and with them the result, are the same.
// FTS5 computes idf * ((f * (k1 + 1)) / (f + k1 * (1 - b + b * D / avgdl))); the part that
// depends on the row's length D alone is computed first there too, so it may be computed once
// per length and the sum comes out the same.
constexpr double kBm25K1 = 1.2;
constexpr double kBm25B = 0.75;
inline double bm25_length_part(double D, double avgdl) { return kBm25K1 * (1 - kBm25B + kBm25B * D / avgdl); }
inline double bm25_term_from(double idf, double f, double length_part) {
  return idf * ((f * (kBm25K1 + 1.0)) / (f + length_part));
}
inline double bm25_term(double idf, double f, double D, double avgdl) {
  return bm25_term_from(idf, f, bm25_length_part(D, avgdl));
}

// Per-thread scratch of the dense path: one block of rowids at a time. Every list is in rowid
// order, so the scoring walks all of an expression's lists through one block of rows, then the
// next: a row's slot stays in the core's cache while each phrase adds to it, instead of being
// fetched again from a store-sized array once per phrase. A row's fields sit together in one
// 16-byte slot; `touched` has one bit per row of the block (the rows met so far) and is emptied as
// the block's rows are emitted, so nothing else is cleared between blocks or queries. The
// per-group sums, needed only by the per-group lists, are an array apart with bits of their own.
struct DenseScratch {
  struct Slot {
    double score;
    std::uint32_t groups_hit;  // groups that matched the row
    std::uint32_t last_group;  // 1 + index of the last group that counted the row
  };
  static_assert(sizeof(Slot) == 16);
  std::vector<Slot> slots;
  std::vector<double> group_score;           // the sum of the current group's phrases alone
  std::vector<std::uint64_t> touched;        // the block's rows met by any phrase
  std::vector<std::uint64_t> group_touched;  // the block's rows met by the current group
  std::vector<std::size_t> at;               // each list's next entry
  void fit(std::size_t rows, bool per_group) {
    if (slots.size() < rows) slots.resize(rows);
    touched.assign(rows / 64, 0);
    if (per_group) {
      if (group_score.size() < rows) group_score.resize(rows);
      group_touched.assign(rows / 64, 0);
    }
  }
};

// Rows per block of the dense scoring and of the prefix merge (a multiple of 64): the block's
// slots (16 bytes a row) and group sums (8) fit the core's own cache.
constexpr std::size_t kDenseBlockRows = 8192;
std::atomic<std::size_t> g_dense_block_rows{0};  // set by tests only; 0: kDenseBlockRows

std::size_t dense_block_rows() {
  const std::size_t rows = g_dense_block_rows.load(std::memory_order_relaxed);
  return rows == 0 ? kDenseBlockRows : rows;
}

// The first rowid of the block holding the lowest next entry of `lists` (each read through
// `rowid_at(list, entry)` from `at`), or -1 when every list is done.
template <class Lists, class RowidAt>
std::int64_t next_block(const Lists& lists, std::span<const std::size_t> at, std::size_t block_rows,
                        RowidAt&& rowid_at) {
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  for (std::size_t idx = 0; idx < lists.size(); ++idx)
    if (at[idx] < lists[idx].size) lowest = std::min(lowest, rowid_at(idx, at[idx]));
  if (lowest == std::numeric_limits<std::int64_t>::max()) return -1;
  return lowest - lowest % static_cast<std::int64_t>(block_rows);
}

// Calls `emit(row)` for each row whose bit is set, in order, emptying the bits.
template <class Emit>
void drain_bits(std::span<std::uint64_t> bits, Emit&& emit) {
  for (std::size_t word = 0; word < bits.size(); ++word) {
    for (std::uint64_t b = bits[word]; b != 0; b &= b - 1)
      emit(word * 64 + static_cast<std::size_t>(std::countr_zero(b)));
    bits[word] = 0;
  }
}

// The tokens of a sorted token map that start with `prefix`: from the first not below it to
// the first not below its successor (the prefix without its trailing 0xff bytes, the last
// byte left raised by one; none when every byte is 0xff, or the prefix is empty: the range
// then runs to the map's end). Two searches, no comparison per token in between.
template <class Map>
std::pair<typename Map::const_iterator, typename Map::const_iterator> prefix_range(const Map& map,
                                                                                   std::string_view prefix) {
  const auto from = map.lower_bound(prefix);
  std::string bound(prefix);
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xff) bound.pop_back();
  if (bound.empty()) return {from, map.end()};
  bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return {from, map.lower_bound(bound)};
}

// The dense slots count groups in 16 bits; an expression of more groups takes the sorted path.
constexpr std::size_t kDenseMaxGroups = 0xfffe;

// The part of bm25_term's denominator that depends on the row's length alone, for the lengths
// below kLengthTable: the same operations on the same values as bm25_term, so the same bits.
constexpr std::uint32_t kLengthTable = 4096;

}  // namespace

std::vector<RankedRow> TextPostings::match(const MatchShape& shape) const {
  std::vector<RankedRow> out;
  evaluate(shape, out, nullptr, nullptr);
  return out;
}

std::vector<RankedRow> TextPostings::match_any(const MatchShape& shape, std::vector<std::uint8_t>& in_every_group,
                                               std::vector<std::vector<RankedRow>>* per_group) const {
  std::vector<RankedRow> out;
  evaluate(shape, out, &in_every_group, per_group);
  return out;
}

void TextPostings::match_any(const MatchShape& shape, std::vector<RankedRow>& rows,
                             std::vector<std::uint8_t>& in_every_group,
                             std::vector<std::vector<RankedRow>>* per_group) const {
  evaluate(shape, rows, &in_every_group, per_group);
}

void TextPostings::evaluate(const MatchShape& shape, std::vector<RankedRow>& out,
                            std::vector<std::uint8_t>* in_every_group,
                            std::vector<std::vector<RankedRow>>* per_group) const {
  // Every output is emptied, never freed: a caller that keeps them per thread allocates
  // nothing once they have grown to the store's match sizes.
  out.clear();
  if (in_every_group != nullptr) in_every_group->clear();
  if (per_group != nullptr) {
    per_group->resize(shape.groups.size());
    for (std::vector<RankedRow>& rows : *per_group) rows.clear();
  }
  const std::int64_t n_row = static_cast<std::int64_t>(n_docs_);
  if (n_row == 0) return;
  const double avgdl = static_cast<double>(total_tokens_) / static_cast<double>(n_row);

  // Rowids dense enough that a block of rowids holds many rows; else the sorted path.
  const bool dense = !force_sparse_ && min_rowid_ >= 0 && shape.groups.size() <= kDenseMaxGroups &&
                     static_cast<std::uint64_t>(max_rowid_) < 4 * static_cast<std::uint64_t>(n_row) + 65536;

  const std::vector<Phrase> phrases = collect_phrases(shape, dense);
  std::vector<double> idf(phrases.size());
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const std::int64_t n_hit = static_cast<std::int64_t>(phrases[i].hits());
    double v = std::log((n_row - n_hit + 0.5) / (n_hit + 0.5));
    if (v <= 0.0) v = 1e-6;
    idf[i] = v;
  }
  const Scoring scoring{phrases, idf, shape.groups.size(),
                        in_every_group == nullptr && shape.all_groups && shape.groups.size() > 1, avgdl};
  // A row's score is the sum over the phrases in expression order, as FTS5 adds them (phrases
  // absent from the row add exactly 0). Both paths add each row's terms in that order.
  if (dense) {
    score_dense(scoring, out, in_every_group, per_group);
  } else {
    score_sparse(scoring, out, in_every_group, per_group);
  }
}

std::vector<TextPostings::Phrase> TextPostings::collect_phrases(const MatchShape& shape, bool dense) const {
  // The merged lists of prefix terms live in per-thread storage that keeps its capacity, one
  // list per term of the expression (the outer vector is sized first, so the lists stay put).
  thread_local std::vector<std::vector<PhraseRow>> merged_pool;
  thread_local std::vector<const std::vector<Posting>*> lists;
  std::size_t n_terms = 0;
  for (const auto& group : shape.groups) n_terms += group.size();
  if (merged_pool.size() < n_terms) merged_pool.resize(n_terms);
  std::size_t merged_used = 0;
  std::vector<Phrase> phrases;
  phrases.reserve(n_terms);
  // A prefix term met again in the expression (the lane's groups repeat a keyword's stem when
  // the query repeats the word) reads the merge of its first appearance: the same tokens give
  // the same rows and counts.
  std::vector<std::pair<std::string_view, const std::vector<PhraseRow>*>> merged_prefixes;
  for (std::size_t g = 0; g < shape.groups.size(); ++g) {
    for (const MatchTerm& t : shape.groups[g]) {
      Phrase p;
      p.group = g;
      if (!t.prefix) {
        auto it = by_token_.find(t.text);
        if (it != by_token_.end()) p.single = &it->second.term->second;
      } else if (auto seen = std::find_if(merged_prefixes.begin(), merged_prefixes.end(),
                                          [&](const auto& m) { return m.first == t.text; });
                 seen != merged_prefixes.end()) {
        p.merged = seen->second;
      } else {
        lists.clear();
        const auto [from, to] = prefix_range(terms_, t.text);
        for (auto it = from; it != to; ++it) lists.push_back(&it->second);
        if (lists.size() == 1) {
          p.single = lists.front();
        } else if (!lists.empty()) {
          std::vector<PhraseRow>& merged = merged_pool[merged_used++];
          p.merged = &merged;
          if (dense) {
            merge_prefix_dense(lists, merged);
          } else {
            merge_prefix_sorted(lists, merged);
          }
          merged_prefixes.emplace_back(t.text, &merged);
        }
      }
      phrases.push_back(p);
    }
  }
  return phrases;
}

void TextPostings::merge_prefix_dense(std::span<const std::vector<Posting>* const> lists,
                                      std::vector<PhraseRow>& merged) {
  merged.clear();
  std::size_t total = 0;
  for (const auto* l : lists) total += l->size();
  merged.reserve(total);
  // One entry per row, in rowid order: the token lists are walked one block of rowids at a time,
  // each row's counts summed in block-sized arrays (cache-resident) and the block's rows emitted
  // in order from their bits. A short stem has thousands of tokens, most of them in a row or
  // two: each list's next rowid is kept in one array, so a block passes over the lists with
  // nothing in it without touching their memory, and a list is dropped once walked to its end
  // (the counts are integer sums, so the order the lists are met in changes nothing).
  struct Cursor {
    std::int64_t head;  // the rowid of the next entry
    const Posting* next;
    const Posting* end;
  };
  struct Block {
    std::vector<std::uint32_t> f, len;
    std::vector<std::uint64_t> has_entry;
    std::vector<Cursor> cursors;
  };
  thread_local Block b;
  const std::size_t block_rows = dense_block_rows();
  if (b.f.size() < block_rows) {
    b.f.resize(block_rows);
    b.len.resize(block_rows);
  }
  b.has_entry.assign(block_rows / 64, 0);
  b.cursors.clear();
  for (const auto* l : lists)
    if (!l->empty()) b.cursors.push_back(Cursor{l->front().rowid, l->data(), l->data() + l->size()});
  // Plain pointers: the loop's stores then force no reload of its bounds.
  std::uint64_t* const has_entry = b.has_entry.data();
  std::uint32_t* const f = b.f.data();
  std::uint32_t* const len = b.len.data();
  const auto block = static_cast<std::int64_t>(block_rows);
  while (!b.cursors.empty()) {
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    for (const Cursor& c : b.cursors) lowest = std::min(lowest, c.head);
    const std::int64_t base = lowest - lowest % block;
    const std::int64_t limit = base + block;
    for (std::size_t idx = 0; idx < b.cursors.size();) {
      Cursor& c = b.cursors[idx];
      if (c.head >= limit) {
        ++idx;
        continue;
      }
      const Posting* post = c.next;
      for (; post != c.end && post->rowid < limit; ++post) {
        const auto at = static_cast<std::size_t>(post->rowid - base);
        std::uint64_t& word = has_entry[at / 64];
        const std::uint64_t bit = std::uint64_t{1} << (at % 64);
        if ((word & bit) == 0) {
          word |= bit;
          f[at] = post->tf;
          len[at] = post->doc_len;
        } else {
          f[at] += post->tf;
        }
      }
      if (post == c.end) {
        c = b.cursors.back();
        b.cursors.pop_back();
        continue;
      }
      c.next = post;
      c.head = post->rowid;
      ++idx;
    }
    drain_bits(b.has_entry, [&](std::size_t at) {
      merged.push_back(PhraseRow{base + static_cast<std::int64_t>(at), f[at], len[at]});
    });
  }
}

void TextPostings::merge_prefix_sorted(std::span<const std::vector<Posting>* const> lists,
                                       std::vector<PhraseRow>& merged) {
  merged.clear();
  std::size_t total = 0;
  for (const auto* l : lists) total += l->size();
  merged.reserve(total);
  for (const auto* l : lists)
    for (const Posting& post : *l) merged.push_back(PhraseRow{post.rowid, post.tf, post.doc_len});
  std::sort(merged.begin(), merged.end(), [](const PhraseRow& a, const PhraseRow& b) { return a.rowid < b.rowid; });
  std::size_t w = 0;
  for (std::size_t r = 0; r < merged.size(); ++r) {
    if (w > 0 && merged[w - 1].rowid == merged[r].rowid) {
      merged[w - 1].f += merged[r].f;
    } else {
      merged[w++] = merged[r];
    }
  }
  merged.resize(w);
}

// The length part of every term's denominator, once per length instead of once per posting.
// It depends on the average row length alone, so a thread keeps it from one query to the next
// until a write moves the average (or the longest row) and it is computed again.
const std::vector<double>& TextPostings::length_parts(double avgdl) const {
  thread_local std::vector<double> length_part;
  thread_local std::uint64_t length_part_avgdl = 0;  // the bits of the average it was computed for
  const std::size_t n_lengths = std::min<std::uint32_t>(max_doc_len_, kLengthTable - 1) + 1;
  if (length_part.size() != n_lengths || length_part_avgdl != std::bit_cast<std::uint64_t>(avgdl)) {
    length_part.resize(n_lengths);
    for (std::size_t len = 0; len < n_lengths; ++len)
      length_part[len] = bm25_length_part(static_cast<double>(len), avgdl);
    length_part_avgdl = std::bit_cast<std::uint64_t>(avgdl);
  }
  return length_part;
}

void TextPostings::score_dense(const Scoring& sc, std::vector<RankedRow>& out,
                               std::vector<std::uint8_t>* in_every_group,
                               std::vector<std::vector<RankedRow>>* per_group) const {
  thread_local DenseScratch s;
  const std::size_t block_rows = dense_block_rows();
  s.fit(block_rows, per_group != nullptr);
  const std::vector<double>& length_part = length_parts(sc.avgdl);
  const std::span<const Phrase> phrases = sc.phrases;
  // Every phrase's list in rowid order, one kind of entry or the other.
  struct ListView {
    const Posting* single;
    const PhraseRow* merged;
    std::size_t size;
  };
  thread_local std::vector<ListView> views;
  views.clear();
  for (const Phrase& p : phrases) {
    if (p.single != nullptr) {
      views.push_back(ListView{p.single->data(), nullptr, p.single->size()});
    } else if (p.merged != nullptr) {
      views.push_back(ListView{nullptr, p.merged->data(), p.merged->size()});
    } else {
      views.push_back(ListView{nullptr, nullptr, 0});
    }
  }
  s.at.assign(views.size(), 0);
  auto rowid_at = [&](std::size_t list, std::size_t entry) {
    return views[list].single != nullptr ? views[list].single[entry].rowid : views[list].merged[entry].rowid;
  };
  // The loop below runs once per posting of every phrase: its state is read through plain
  // pointers held in registers, and the per-posting step is inlined into both list kinds.
  DenseScratch::Slot* const slots = s.slots.data();
  std::uint64_t* const touched = s.touched.data();
  double* const group_score = per_group != nullptr ? s.group_score.data() : nullptr;
  std::uint64_t* const group_touched = per_group != nullptr ? s.group_touched.data() : nullptr;
  const double* const parts = length_part.data();
  const std::size_t n_parts = length_part.size();
  const double avgdl = sc.avgdl;
  for (std::int64_t base; (base = next_block(views, s.at, block_rows, rowid_at)) >= 0;) {
    const std::int64_t limit = base + static_cast<std::int64_t>(block_rows);
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      const auto group_mark = static_cast<std::uint32_t>(phrases[i].group + 1);
      const double w = sc.idf[i];
      // Captured by value: the loop's stores (through pointers of the same integer types) then
      // force no reload of its bounds and weights.
      auto add = [=](std::int64_t rowid, std::uint32_t f, std::uint32_t len) __attribute__((always_inline)) {
        const auto at = static_cast<std::size_t>(rowid - base);
        DenseScratch::Slot& slot = slots[at];
        const std::uint64_t bit = std::uint64_t{1} << (at % 64);
        if ((touched[at / 64] & bit) == 0) {
          slot = DenseScratch::Slot{0.0, 0, 0};
          touched[at / 64] |= bit;
        }
        const double part = len < n_parts ? parts[len] : bm25_length_part(static_cast<double>(len), avgdl);
        const double term = bm25_term_from(w, static_cast<double>(f), part);
        slot.score += term;
        if (slot.last_group != group_mark) {
          slot.last_group = group_mark;
          ++slot.groups_hit;
          if (group_score != nullptr) {
            group_score[at] = 0.0;
            group_touched[at / 64] |= bit;
          }
        }
        if (group_score != nullptr) group_score[at] += term;
      };
      // This phrase's entries inside the block, from where the last block left it.
      auto score_list = [=](const auto* rows, std::size_t n) __attribute__((always_inline)) {
        std::size_t k = s.at[i];
        for (; k < n && rows[k].rowid < limit; ++k) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(rows[k])>, Posting>) {
            add(rows[k].rowid, rows[k].tf, rows[k].doc_len);
          } else {
            add(rows[k].rowid, rows[k].f, rows[k].doc_len);
          }
        }
        s.at[i] = k;
      };
      if (views[i].single != nullptr) {
        score_list(views[i].single, views[i].size);
      } else if (views[i].merged != nullptr) {
        score_list(views[i].merged, views[i].size);
      }
      // The group's rows of this block alone, in rowid order, once its last phrase is done and
      // before a later group touches the rows again; blocks come in rowid order, so each
      // group's list does too.
      if (per_group != nullptr && (i + 1 == phrases.size() || phrases[i + 1].group != phrases[i].group)) {
        std::vector<RankedRow>& rows = (*per_group)[phrases[i].group];
        drain_bits(s.group_touched, [&](std::size_t at) {
          rows.push_back(RankedRow{base + static_cast<std::int64_t>(at), -1.0 * group_score[at]});
        });
      }
    }
    // The block's rows in rowid order, from its bits.
    if (in_every_group != nullptr) {
      drain_bits(s.touched, [&](std::size_t at) __attribute__((always_inline)) {
        const DenseScratch::Slot& slot = slots[at];
        out.push_back(RankedRow{base + static_cast<std::int64_t>(at), -1.0 * slot.score});
        in_every_group->push_back(slot.groups_hit == sc.n_groups ? 1 : 0);
      });
    } else {
      drain_bits(s.touched, [&](std::size_t at) {
        const DenseScratch::Slot& slot = slots[at];
        if (sc.conjunction && slot.groups_hit != sc.n_groups) return;
        out.push_back(RankedRow{base + static_cast<std::int64_t>(at), -1.0 * slot.score});
      });
    }
  }
}

void TextPostings::score_sparse(const Scoring& sc, std::vector<RankedRow>& out,
                                std::vector<std::uint8_t>* in_every_group,
                                std::vector<std::vector<RankedRow>>* per_group) {
  // Sparse rowids: every (row, phrase) contribution, sorted by row then phrase.
  struct Entry {
    std::int64_t rowid;
    std::uint32_t phrase;
    double term;
  };
  const std::span<const Phrase> phrases = sc.phrases;
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    auto push = [&](std::int64_t rowid, std::uint32_t f, std::uint32_t len) {
      entries.push_back(Entry{rowid, static_cast<std::uint32_t>(i),
                              bm25_term(sc.idf[i], static_cast<double>(f), static_cast<double>(len), sc.avgdl)});
    };
    if (phrases[i].single) {
      for (const Posting& post : *phrases[i].single) push(post.rowid, post.tf, post.doc_len);
    } else if (phrases[i].merged) {
      for (const PhraseRow& r : *phrases[i].merged) push(r.rowid, r.f, r.doc_len);
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.rowid != b.rowid ? a.rowid < b.rowid : a.phrase < b.phrase;
  });
  for (std::size_t pos = 0; pos < entries.size();) {
    double score = 0.0;
    double group_score = 0.0;
    std::size_t groups_hit = 0;
    std::size_t last_group = std::numeric_limits<std::size_t>::max();
    const std::int64_t rowid = entries[pos].rowid;
    for (; pos < entries.size() && entries[pos].rowid == rowid; ++pos) {
      score += entries[pos].term;
      const std::size_t g = phrases[entries[pos].phrase].group;
      if (g != last_group) {  // phrases come in order, so a group's phrases are adjacent
        if (per_group != nullptr && last_group != std::numeric_limits<std::size_t>::max())
          (*per_group)[last_group].push_back(RankedRow{rowid, -1.0 * group_score});
        group_score = 0.0;
        last_group = g;
        ++groups_hit;
      }
      group_score += entries[pos].term;
    }
    if (per_group != nullptr) (*per_group)[last_group].push_back(RankedRow{rowid, -1.0 * group_score});
    if (sc.conjunction && groups_hit != sc.n_groups) continue;
    out.push_back(RankedRow{rowid, -1.0 * score});
    if (in_every_group != nullptr) in_every_group->push_back(groups_hit == sc.n_groups ? 1 : 0);
  }
}

// ---------------------------------------------------------------------------------------------
// The engine's index.

namespace {

std::atomic<bool> g_fail_notes_for_test{false};
std::atomic<std::size_t> g_rows_per_build_thread{0};  // set by tests only; 0: kRowsPerBuildThread
std::atomic<std::size_t> g_text_chunk_rows{0};        // set by tests only; 0: TextRows::kChunkRows

// Called from inside SQLite's step: nothing may leave it as an exception, and it cannot fail
// the statement either, so a change it cannot note is handed on as a lost change.
void update_hook(void* arg, int, const char* db, const char* table, sqlite3_int64 rowid) noexcept {
  if (std::string_view(db) != "main") return;
  auto* index = static_cast<TextIndex*>(arg);
  const std::string_view t(table);
  try {
    if (g_fail_notes_for_test.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (t == "memories") index->note_memory_change(rowid);
    else if (t == "memories_fts_docsize") index->note_change(rowid);
  } catch (...) {
    index->lose_change();
  }
}

void sort_unique(std::vector<std::int64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

constexpr const char* kReadRowsSql =
    "SELECT m.rowid, m.text, d.sz FROM memories m LEFT JOIN memories_fts_docsize d ON d.id = m.rowid "
    "ORDER BY m.rowid";
constexpr const char* kReadSomeSql =
    "SELECT m.rowid, m.text, d.sz, m.rid FROM memories m LEFT JOIN memories_fts_docsize d ON d.id = m.rowid "
    "WHERE m.rowid IN ({})";
constexpr const char* kReadSizesSql = "SELECT id, sz FROM memories_fts_docsize WHERE id IN ({})";
constexpr const char* kAveragesSql = "SELECT block FROM memories_fts_data WHERE id = 1";

// One row of kReadSomeSql. A size record that does not decode is an error.
Result<TextIndex::ReadRow> row_from(const Stmt& st) {
  TextIndex::ReadRow r{st.int64(0), std::nullopt, std::nullopt};
  if (!st.is_null(1)) r.text = st.text(1);
  if (!st.is_null(2)) {
    auto len = read_size_record(st.blob_view(2));
    if (!len) return fail(err::database("an FTS5 size record does not decode"));
    r.fts_len = *len;
  }
  return r;
}

}  // namespace

void fail_text_notes_for_test(bool fail) { g_fail_notes_for_test.store(fail); }
void split_text_build_for_test(std::size_t rows_per_thread) { g_rows_per_build_thread.store(rows_per_thread); }
void chunk_text_rows_for_test(std::size_t rows) { g_text_chunk_rows.store(rows); }

void block_text_scoring_for_test(std::size_t rows) { g_dense_block_rows.store(rows); }

void TextRows::add(std::int64_t rowid, std::uint32_t fts_len, std::string_view text) {
  if (chunks.empty() || chunks.back().size() == chunk_rows) {
    Chunk& chunk = chunks.emplace_back();
    chunk.rowids.reserve(chunk_rows);
    chunk.fts_len.reserve(chunk_rows);
    chunk.ends.reserve(chunk_rows);
    chunk.bytes.reserve(chunk_rows * 64);
  }
  Chunk& chunk = chunks.back();
  chunk.rowids.push_back(rowid);
  chunk.fts_len.push_back(fts_len);
  chunk.bytes.insert(chunk.bytes.end(), text.begin(), text.end());
  chunk.ends.push_back(chunk.bytes.size());
  ++rows;
}

Result<TextRows> read_text_rows(Connection& conn) {
  TextRows out;
  if (const std::size_t rows = g_text_chunk_rows.load(std::memory_order_relaxed); rows != 0) out.chunk_rows = rows;
  auto st = conn.prepare_uncached(kReadRowsSql);
  if (!st) return fail(st.error());
  std::optional<std::int64_t> last;
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    const std::int64_t rowid = row.int64(0);
    if (last && rowid <= *last) return fail(err::database("the memories rows did not come in rowid order"));
    last = rowid;
    std::uint32_t fts_len = TextRows::kNotIndexed;
    if (!row.is_null(2)) {
      auto len = read_size_record(row.blob_view(2));
      if (!len) return fail(err::database("an FTS5 size record does not decode"));
      fts_len = *len;
    }
    out.add(rowid, fts_len, row.is_null(1) ? std::string_view() : row.text_view(1));
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

void TextIndex::attach(Connection& writer, bool enabled) {
  if (!enabled) {
    state_.store(State::Off, std::memory_order_release);
    return;
  }
  auto sql = query_text(writer, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'memories_fts'");
  if (!sql || !*sql || **sql != kExpectedFtsSql) {
    state_.store(State::Off, std::memory_order_release);
    return;
  }
  auto tok = UnicodeTokenizer::open(writer);
  if (!tok) {
    diag::emit(diag::Level::Warn, kTarget, "full-text mirror unavailable: no tokenizer",
               {diag::f("error", tok.error().message)});
    state_.store(State::Off, std::memory_order_release);
    return;
  }
  tokenizer_ = std::move(*tok);
  sqlite3_update_hook(writer.raw(), &update_hook, this);
}

void TextIndex::turn_off(std::string_view why) noexcept {
  try {
    std::unique_lock lock(mu_);
    state_.store(State::Off, std::memory_order_release);
    postings_ = TextPostings{};
    stale_.clear();
    stale_.shrink_to_fit();
    stale_unique_ = 0;
    lock.unlock();
    diag::emit(diag::Level::Warn, kTarget, "full-text mirror off; the lane reads FTS5", {diag::f("reason", why)});
  } catch (...) {
    state_.store(State::Off, std::memory_order_release);
  }
}

void TextIndex::after_write(Connection& writer) noexcept {
  if (lost_change_) {
    lost_change_ = false;
    pending_.clear();
    turn_off("a changed row could not be noted");
    return;
  }
  if (pending_.empty()) return;
  if (writer.in_transaction()) return;  // applied at a later release, once the outcome is known
  try {
    std::vector<std::int64_t> rows;
    rows.swap(pending_);
    switch (state()) {
      case State::Off: return;
      case State::Ready:
        if (!apply_rows(writer, std::move(rows))) turn_off("a changed row could not be mirrored");
        return;
      case State::Unbuilt:
      case State::Building: {
        std::unique_lock lock(mu_);
        stale_.insert(stale_.end(), rows.begin(), rows.end());
        // Deduplicated only when it doubled since the last time, so a store written long
        // before its build pays a sort per doubling, not per write.
        if (stale_.size() > 2 * stale_unique_ + 4096) {
          sort_unique(stale_);
          stale_unique_ = stale_.size();
        }
        return;
      }
    }
  } catch (...) {
    turn_off("out of memory while mirroring a write");
  }
}

bool TextIndex::apply_rows(Connection& conn, std::vector<std::int64_t> rowids) {
  sort_unique(rowids);
  rows_reread_.fetch_add(rowids.size(), std::memory_order_relaxed);
  struct Change {
    std::int64_t rowid;
    bool present;
    std::vector<std::string> tokens;
  };
  std::vector<Change> changes;
  for (std::size_t begin = 0; begin < rowids.size(); begin += kInListMaxWidth) {
    const std::size_t n = std::min(kInListMaxWidth, rowids.size() - begin);
    const std::string places = in_list_placeholders(in_list_width(n));
    std::vector<ReadRow> read;
    std::vector<std::pair<std::int64_t, std::string>> rids;
    {
      auto st = conn.prepare(fmt::format(kReadSomeSql, places));
      if (!st) return false;
      for (std::size_t idx = 0; idx < n; ++idx) st->bind(static_cast<int>(idx + 1), rowids[begin + idx]);
      Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
        auto r = row_from(row);
        if (!r) return fail(r.error());
        if (rows_read_ && row.column_type(3) == SQLITE_TEXT) rids.emplace_back(r->rowid, row.text(3));
        read.push_back(std::move(*r));
        return {};
      });
      if (!walked) return false;
    }
    if (!rids.empty()) rows_read_(rids);
    // Rows FTS5 still sizes but memories no longer holds: the mirror cannot know their text.
    {
      auto st = conn.prepare(fmt::format(kReadSizesSql, places));
      if (!st) return false;
      for (std::size_t idx = 0; idx < n; ++idx) st->bind(static_cast<int>(idx + 1), rowids[begin + idx]);
      std::size_t sized = 0;
      Status walked = for_each_row(*st, [&](const Stmt&) { ++sized; });
      if (!walked) return false;
      std::size_t sized_and_read = 0;
      for (const ReadRow& r : read) sized_and_read += r.fts_len ? 1 : 0;
      if (sized != sized_and_read) return false;
    }
    std::vector<bool> seen(n, false);
    for (ReadRow& r : read) {
      auto at = std::lower_bound(rowids.begin() + static_cast<std::ptrdiff_t>(begin),
                                 rowids.begin() + static_cast<std::ptrdiff_t>(begin + n), r.rowid);
      seen[static_cast<std::size_t>(at - rowids.begin()) - begin] = true;
      if (!r.fts_len) {  // a memories row FTS5 does not hold: neither does the mirror
        changes.push_back(Change{r.rowid, false, {}});
        continue;
      }
      const std::string_view text = r.text ? std::string_view(*r.text) : std::string_view();
      auto toks = tokenizer_->tokens(text);
      if (!toks || toks->size() != *r.fts_len) return false;
      {
        std::shared_lock lock(mu_);
        if (postings_.holds(r.rowid, *toks)) continue;  // a write that left the text as it was
      }
      changes.push_back(Change{r.rowid, true, std::move(*toks)});
    }
    for (std::size_t idx = 0; idx < n; ++idx)
      if (!seen[idx]) changes.push_back(Change{rowids[begin + idx], false, {}});
  }
  {
    std::unique_lock lock(mu_);
    for (const Change& c : changes) {
      if (c.present) {
        postings_.put(c.rowid, c.tokens);
      } else {
        postings_.erase(c.rowid);
      }
    }
  }
  return changes.empty() || totals_agree(conn);
}

bool TextIndex::totals_agree(Connection& conn) const {
  auto st = conn.prepare(kAveragesSql);
  if (!st) return false;
  auto row = st->step();
  if (!row) return false;
  std::uint64_t fts_rows = 0, fts_tokens = 0;
  if (*row) {
    const auto bytes = st->blob_view(0);
    std::size_t pos = 0;
    if (!bytes.empty()) {
      auto r = read_varint(bytes, pos);
      auto t = read_varint(bytes, pos);
      if (!r || !t || pos != bytes.size()) return false;
      fts_rows = *r;
      fts_tokens = *t;
    }
  }
  std::shared_lock lock(mu_);
  return fts_rows == postings_.rows() && fts_tokens == postings_.total_tokens();
}

bool TextIndex::begin_build() {
  std::unique_lock lock(mu_);
  if (state_.load(std::memory_order_acquire) != State::Unbuilt || !tokenizer_) return false;
  state_.store(State::Building, std::memory_order_release);
  return true;
}

void TextIndex::abandon_build() {
  std::unique_lock lock(mu_);
  if (state_.load(std::memory_order_acquire) != State::Building) return;
  postings_ = TextPostings{};
  state_.store(State::Unbuilt, std::memory_order_release);
}

bool TextIndex::load_rows(TextRows rows, const std::atomic<bool>* stop) {
  // The rows are tokenized on a few threads, each with a tokenizer of its own, over disjoint
  // rowid ranges in order; the builder then lays every list out once. A chunk of texts is freed
  // by the part that tokenizes its last rows, so the texts go as the token runs come. The
  // threads are joined before anything is published.
  const std::size_t per_thread = g_rows_per_build_thread.load(std::memory_order_relaxed);
  const std::size_t n_parts =
      std::clamp<std::size_t>(rows.rows / (per_thread != 0 ? per_thread : kRowsPerBuildThread), 1, kBuildThreads);
  std::vector<std::unique_ptr<UnicodeTokenizer>> tokenizers;
  for (std::size_t part = 1; part < n_parts; ++part) {
    auto tok = tokenizer_->another();
    if (!tok) break;  // fewer threads, the same mirror
    tokenizers.push_back(std::move(*tok));
  }
  const std::size_t parts = tokenizers.size() + 1;
  TextPostings::Builder builder(parts);
  // Rows of each chunk not yet tokenized: the part that brings a chunk's count to zero frees it
  // (the other parts are done with it by then).
  std::unique_ptr<std::atomic<std::size_t>[]> untokenized(new std::atomic<std::size_t>[rows.chunks.size()]);
  for (std::size_t c = 0; c < rows.chunks.size(); ++c) untokenized[c].store(rows.chunks[c].size());
  enum class Outcome : std::uint8_t { Done, Stopped, Miscounted, Failed };
  std::vector<Outcome> outcomes(parts, Outcome::Done);
  auto fill = [&](std::size_t part) {
    const UnicodeTokenizer& tok = part == 0 ? *tokenizer_ : *tokenizers[part - 1];
    const std::size_t from = rows.rows * part / parts, to = rows.rows * (part + 1) / parts;
    TextPostings::Builder::Part& into = builder.part(part);
    std::vector<std::string> toks;
    try {
      for (std::size_t row_idx = from; row_idx < to;) {
        const std::size_t c = row_idx / rows.chunk_rows;
        const TextRows::Chunk& chunk = rows.chunks[c];
        const std::size_t first = row_idx - c * rows.chunk_rows;
        const std::size_t last = std::min(chunk.size(), to - c * rows.chunk_rows);
        for (std::size_t i = first; i < last; ++i, ++row_idx) {
          if (stop != nullptr && (row_idx - from) % 1024 == 1023 && stop->load(std::memory_order_relaxed)) {
            outcomes[part] = Outcome::Stopped;
            return;
          }
          const std::uint32_t fts_len = chunk.fts_len[i];
          if (fts_len == TextRows::kNotIndexed) continue;  // not in FTS5: the totals check at the end tells whether that is sound
          if (!tok.tokens_into(chunk.text(i), toks) || toks.size() != fts_len) {
            outcomes[part] = Outcome::Miscounted;
            return;
          }
          into.add(chunk.rowids[i], toks);
        }
        if (untokenized[c].fetch_sub(last - first, std::memory_order_acq_rel) == last - first)
          rows.chunks[c] = TextRows::Chunk{};
      }
    } catch (...) {
      outcomes[part] = Outcome::Failed;
    }
  };
  // Every part is filled exactly once, on a thread of its own or on this one. The handles' room
  // is taken before any thread starts, so keeping a started thread's handle cannot throw (a
  // joinable thread dropped by a throw would end the process, and its part be filled twice).
  std::vector<std::thread> threads;
  try {
    threads.reserve(parts - 1);
  } catch (...) {
    // no room for the handles: this thread fills every part
  }
  for (std::size_t part = 1; part < parts; ++part) {
    std::thread started;
    if (threads.size() < threads.capacity()) {
      try {
        started = start_named_thread("velmoradb-fts", [&fill, part] { fill(part); });
      } catch (...) {
        // no thread to be had: this thread fills the part below
      }
    }
    if (started.joinable()) threads.push_back(std::move(started));
    else fill(part);
  }
  fill(0);
  for (std::thread& t : threads) t.join();
  rows = TextRows{};
  const auto worst = *std::max_element(outcomes.begin(), outcomes.end(), [](Outcome a, Outcome b) {
    return static_cast<int>(a) < static_cast<int>(b);
  });
  switch (worst) {
    case Outcome::Done: break;
    case Outcome::Stopped: abandon_build(); return false;
    case Outcome::Miscounted: turn_off("a row's token count differs from FTS5's"); return false;
    case Outcome::Failed: turn_off("out of memory while building the mirror"); return false;
  }
  TextPostings built;
  try {
    built = builder.finish();
  } catch (...) {
    turn_off("out of memory while building the mirror");
    return false;
  }
  std::unique_lock lock(mu_);
  if (state_.load(std::memory_order_acquire) != State::Building) return false;
  postings_ = std::move(built);
  return true;
}

void TextIndex::finish_build(Connection& writer) {
  std::vector<std::int64_t> stale;
  {
    std::unique_lock lock(mu_);
    if (state_.load(std::memory_order_acquire) != State::Building) return;
    stale.swap(stale_);
    stale_unique_ = 0;
  }
  // Rows written since the read began (and before: a superset does no harm) are read again
  // now, under the writer lock, so no commit can fall between this and Ready.
  stale.insert(stale.end(), pending_.begin(), pending_.end());
  pending_.clear();
  bool ok = false;
  try {
    ok = apply_rows(writer, std::move(stale)) && totals_agree(writer);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    turn_off("the mirror's totals differ from FTS5's after the build");
    return;
  }
  std::unique_lock lock(mu_);
  state_.store(State::Ready, std::memory_order_release);
}

template <class Eval>
bool TextIndex::evaluate_ready(std::string_view expr, Eval&& eval) const {
  if (state() != State::Ready) return false;
  std::optional<MatchShape> shape = parse_match_shape(expr);
  if (!shape || !tokenize_terms(*tokenizer_, *shape)) return false;
  std::shared_lock lock(mu_);
  if (state() != State::Ready) return false;
  eval(*shape);
  return true;
}

std::optional<std::vector<RankedRow>> TextIndex::match(std::string_view expr) const {
  std::vector<RankedRow> rows;
  if (!evaluate_ready(expr, [&](const MatchShape& shape) { rows = postings_.match(shape); })) return std::nullopt;
  return rows;
}

std::optional<std::vector<RankedRow>> TextIndex::match_any(std::string_view expr,
                                                           std::vector<std::uint8_t>& in_every_group,
                                                           std::vector<std::vector<RankedRow>>* per_group) const {
  std::vector<RankedRow> rows;
  if (!match_any(expr, rows, in_every_group, per_group)) return std::nullopt;
  return rows;
}

bool TextIndex::match_any(std::string_view expr, std::vector<RankedRow>& rows, std::vector<std::uint8_t>& in_every_group,
                          std::vector<std::vector<RankedRow>>* per_group) const {
  return evaluate_ready(
      expr, [&](const MatchShape& shape) { postings_.match_any(shape, rows, in_every_group, per_group); });
}

TextIndex::Totals TextIndex::totals() const {
  std::shared_lock lock(mu_);
  if (state() != State::Ready) return {};
  return Totals{postings_.rows(), postings_.total_tokens(), postings_.approx_bytes()};
}

}  // namespace velmoradb
