// An in-memory mirror of the full-text index `memories_fts`: postings per token with term
// frequencies, the token count of every row and the table's row and token totals, so that the
// full-text lane gets the matches of its expressions and their BM25 ranks without FTS5
// ranking every match through its auxiliary-function interface.
//
// What it answers: for a match expression of the shape the lane builds (quoted terms, quoted
// prefix terms `"stem"*`, parenthesised OR groups of them, groups joined all by AND or all by
// OR), exactly the rows of "SELECT rowid, rank FROM memories_fts WHERE memories_fts MATCH ?1":
// the same rowids, in rowid order, with rank equal bit for bit to FTS5's bm25(). Anything else
// (another shape, a quoted term that FTS5's tokenizer turns into more or fewer than one token,
// which would be a phrase) gets no answer, and the caller reads FTS5.
//
// States: Unbuilt -> Building -> Ready (a stopped build goes back to Unbuilt), and Off from any
// of them. Off means the mirror can no longer promise FTS5's answers (an encrypted store, a
// table of another definition, FTS5's totals or a row's token count differing from the
// mirror's, a failed read); it stays Off until the engine is opened again. Only Ready answers.
//
// Keeping in step: SQLite's update hook on the writer connection notes the rowid of every
// change of `memories` and of FTS5's per-row size table (every write route, caller SQL through
// the connection proxy included). When the writer lock is released outside a transaction, the
// noted rows are read again through the writer connection, still under its lock, and the
// mirror takes their current text: rows of a rolled-back write read as they were and change
// nothing, and a commit is applied before the next writer can start. While the mirror is not
// built yet the noted rows are kept and applied when the build ends (under the writer lock),
// so a build can read the store without blocking writers.
//
// Locks: `mu_` (reader-writer) guards the postings; a match holds it shared, an apply
// exclusively for the postings change only (texts are read and tokenized before). The writer
// thread alone touches `pending_`, under the writer lock. The tokenizer has its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/heap.hpp"
#include "base/sqlite.hpp"
#include "engine/store/writer_guard.hpp"

namespace velmoradb {

// FTS5's own "unicode61" tokenizer with its default options (the one `memories_fts` uses),
// reached through the connection's fts5_api. Thread-safe (one call at a time).
class UnicodeTokenizer {
 public:
  // Database when the connection has no FTS5 or no "unicode61" tokenizer.
  [[nodiscard]] static Result<std::unique_ptr<UnicodeTokenizer>> open(Connection& conn);
  ~UnicodeTokenizer();
  UnicodeTokenizer(const UnicodeTokenizer&) = delete;
  UnicodeTokenizer& operator=(const UnicodeTokenizer&) = delete;

  // The tokens of `text` as FTS5 indexes them (a document: `query` false) or reads them in a
  // match expression (`query` true, `prefix` for a term followed by "*"), each cut to FTS5's
  // largest token size. Database when the tokenizer fails.
  [[nodiscard]] Result<std::vector<std::string>> tokens(std::string_view text, bool query = false,
                                                        bool prefix = false) const;
  // The same into `out` (emptied first, its capacity kept), for callers that tokenize many
  // short texts. Database when the tokenizer fails, `out` then holding what came before.
  [[nodiscard]] Status tokens_into(std::string_view text, std::vector<std::string>& out, bool query = false,
                                   bool prefix = false) const;
  // A tokenizer of its own from the same module, for a thread that tokenizes beside this one
  // (the same tokens: the same tokenizer with the same default options). Valid while the
  // connection this one was opened on lives. Database when the module fails to create one.
  [[nodiscard]] Result<std::unique_ptr<UnicodeTokenizer>> another() const;

 private:
  UnicodeTokenizer() = default;
  mutable std::mutex mu_;  // guards tok_ (the tokenizer keeps a working buffer)
  // The module the tokenizer came from, kept for another(): FTS5's, alive as long as the
  // connection open() was given.
  void* module_user_ = nullptr;
  fts5_tokenizer module_{};
  Fts5Tokenizer* tok_ = nullptr;
  void (*delete_)(Fts5Tokenizer*) = nullptr;
  int (*tokenize_)(Fts5Tokenizer*, void*, int, const char*, int,
                   int (*)(void*, int, const char*, int, int, int)) = nullptr;
};

// One term of a match expression: the text between its quotes (quotes undoubled) and whether
// a "*" follows it.
struct MatchTerm {
  std::string text;
  bool prefix = false;
  bool operator==(const MatchTerm&) const = default;
};
// A match expression of the lane's shape: groups of terms (a group matches a row when any of
// its terms does), joined by AND (`all_groups`) or OR. Terms are numbered in text order.
struct MatchShape {
  bool all_groups = false;
  std::vector<std::vector<MatchTerm>> groups;
  bool operator==(const MatchShape&) const = default;
};
// The shape of `expr`, or nothing when it is not one (a bare word, NOT, NEAR, nested or mixed
// operators, an unclosed quote, anything else). Never fails otherwise; any bytes may be given.
[[nodiscard]] std::optional<MatchShape> parse_match_shape(std::string_view expr);

// Replaces each term's text by its one token as FTS5 reads it in a query; false when a term
// gives more tokens (a phrase, which needs positions) or none, or the tokenizer fails.
[[nodiscard]] bool tokenize_terms(const UnicodeTokenizer& tokenizer, MatchShape& shape);

// One row of a match: the memories rowid and FTS5's rank (-bm25).
struct RankedRow {
  std::int64_t rowid = 0;
  double rank = 0.0;
  bool operator==(const RankedRow&) const = default;
};

// The postings themselves, without locks or state: a plain value, also the unit tested against
// FTS5 on its own tables.
class TextPostings {
 public:
  // Moves only: the token hash holds iterators into the term map and views of its keys, which
  // a copy would still point at in the source.
  TextPostings() = default;
  TextPostings(TextPostings&&) = default;
  TextPostings& operator=(TextPostings&&) = default;
  TextPostings(const TextPostings&) = delete;
  TextPostings& operator=(const TextPostings&) = delete;

  class Builder;

  // The row's tokens (as UnicodeTokenizer gives them for a document) replace what it held.
  void put(std::int64_t rowid, const std::vector<std::string>& tokens);
  void erase(std::int64_t rowid);
  // True when the row is held with exactly these tokens (in any order).
  [[nodiscard]] bool holds(std::int64_t rowid, const std::vector<std::string>& tokens) const;
  [[nodiscard]] std::uint64_t rows() const { return n_docs_; }
  [[nodiscard]] std::uint64_t total_tokens() const { return total_tokens_; }
  // The rows matching `shape`, whose terms are given already tokenized (one token each), in
  // rowid order with their ranks.
  [[nodiscard]] std::vector<RankedRow> match(const MatchShape& shape) const;
  // The rows of the OR of the shape's groups (whatever its operator), and in `in_every_group`
  // (resized to the rows) whether each row matched every group. The rows so marked, with
  // their ranks, are exactly the answer to the AND of the same groups: a row's rank sums the
  // same phrases in the same order under either operator. So one evaluation answers both.
  // With `per_group`, it also receives one list per group: the rows and ranks of that group
  // matched alone (a group's own phrases summed in the same order, with the same idf).
  [[nodiscard]] std::vector<RankedRow> match_any(const MatchShape& shape, std::vector<std::uint8_t>& in_every_group,
                                                 std::vector<std::vector<RankedRow>>* per_group = nullptr) const;
  // The same into `rows`; every output is emptied and filled, its capacity kept, so that a
  // caller who keeps them per thread allocates nothing per query.
  void match_any(const MatchShape& shape, std::vector<RankedRow>& rows, std::vector<std::uint8_t>& in_every_group,
                 std::vector<std::vector<RankedRow>>* per_group = nullptr) const;
  // Heap bytes held, roughly (containers and strings), for the benchmark notes.
  [[nodiscard]] std::size_t approx_bytes() const;
  // Test seam: evaluates through the sorted path that serves stores whose rowids are too
  // sparse for the per-rowid scratch arrays.
  void force_sparse_for_test(bool on) { force_sparse_ = on; }

 private:
  // One row of a token's list. What the scoring reads of a token is its list: the rows holding
  // it in rowid order, each with the token's count in the row and the row's length.
  struct Posting {
    std::int64_t rowid;
    std::uint32_t tf;       // occurrences of the token in the row
    std::uint32_t doc_len;  // the row's token count
  };
  using TermMap = std::map<std::string, std::vector<Posting>, std::less<>>;
  // A row held: its token count and where its distinct tokens (in token order) begin in
  // doc_terms_. A slot of the open-addressed table docs_; `n_terms` kFreeSlot marks a free one.
  struct DocSlot {
    std::int64_t rowid;
    std::uint64_t at;
    std::uint32_t len;
    std::uint32_t n_terms;
  };
  static constexpr std::uint32_t kFreeSlot = std::numeric_limits<std::uint32_t>::max();
  TermMap terms_;
  // A token held: its place in terms_ and its number, which the rows' token lists hold (four
  // bytes where the place takes eight). Numbers of dropped tokens are given out again.
  struct TermRef {
    TermMap::iterator term;
    std::uint32_t id;
  };
  // The same tokens by hash (keys viewing terms_' own keys, which never move): a term is found
  // in a probe or two instead of a descent of the map. The map stays for its order (prefixes).
  std::unordered_map<std::string_view, TermRef> by_token_;
  std::vector<TermMap::iterator> term_of_id_;  // by number; a free number's entry is stale
  std::vector<std::uint32_t> free_ids_;
  // Rows by rowid: linear probing over a power-of-two table, at most three quarters full, with
  // backward-shift deletion (no tombstones).
  std::vector<DocSlot> docs_;
  std::uint64_t n_docs_ = 0;
  // Every held row's distinct tokens (their numbers), row after row. A row put again or erased
  // leaves its old entries dead in place (their numbers may be given out again and are never
  // read); the live ones are packed again once the dead outnumber them.
  std::vector<std::uint32_t> doc_terms_;
  std::uint64_t dead_terms_ = 0;
  std::uint64_t total_tokens_ = 0;
  std::uint32_t max_doc_len_ = 0;  // the longest row ever held (never lowered): the length table's reach
  std::int64_t max_rowid_ = 0;  // extremes ever held (never lowered): pick the scratch layout
  std::int64_t min_rowid_ = std::numeric_limits<std::int64_t>::max();
  bool force_sparse_ = false;

  // One row's count of one phrase: with the row's length, what the bm25 term needs.
  struct PhraseRow {
    std::int64_t rowid;
    std::uint32_t f;
    std::uint32_t doc_len;
  };
  // One phrase of an expression with its rows and counts: one posting list (rowid order), or
  // the merge of every token that a prefix term matches (one entry per row).
  struct Phrase {
    const std::vector<PhraseRow>* merged = nullptr;  // a prefix over several tokens
    const std::vector<Posting>* single = nullptr;    // one token
    std::size_t group = 0;
    [[nodiscard]] std::size_t hits() const { return single ? single->size() : merged ? merged->size() : 0; }
  };
  // The row's slot, or null.
  [[nodiscard]] const DocSlot* find_doc(std::int64_t rowid) const;
  // A slot for a row not held (the table grown first when it would pass three quarters full).
  DocSlot& insert_doc(std::int64_t rowid);
  void erase_doc_slot(std::size_t idx);
  void grow_docs(std::size_t slots);
  void pack_doc_terms();
  // The token's number, the token (with an empty list) added when not held.
  std::uint32_t term_id(std::string_view token);
  // What both scoring paths read: the phrases in expression order with their idf.
  struct Scoring {
    std::span<const Phrase> phrases;
    std::span<const double> idf;
    std::size_t n_groups;
    bool conjunction;  // only rows that matched every group are emitted
    double avgdl;
  };

  // Both matches, into `out`: `in_every_group` null evaluates the shape as given; else as
  // match_any.
  void evaluate(const MatchShape& shape, std::vector<RankedRow>& out, std::vector<std::uint8_t>* in_every_group,
                std::vector<std::vector<RankedRow>>* per_group) const;
  // The expression's phrases; a prefix term's merged list lives in per-thread storage, valid
  // until this thread's next evaluation. `dense`: merge through the per-rowid scratch.
  [[nodiscard]] std::vector<Phrase> collect_phrases(const MatchShape& shape, bool dense) const;
  // Both merges give one entry per row, in rowid order: dense walks the lists a block of rowids
  // at a time, sorted sorts every posting.
  static void merge_prefix_dense(std::span<const std::vector<Posting>* const> lists, std::vector<PhraseRow>& merged);
  static void merge_prefix_sorted(std::span<const std::vector<Posting>* const> lists, std::vector<PhraseRow>& merged);
  // The length part of the bm25 denominator for each row length below the table's reach.
  [[nodiscard]] const std::vector<double>& length_parts(double avgdl) const;
  // Rowids dense enough that a block of rowids holds many rows: every list walked one block at
  // a time, each row's sums in a block-sized scratch.
  void score_dense(const Scoring& sc, std::vector<RankedRow>& out, std::vector<std::uint8_t>* in_every_group,
                   std::vector<std::vector<RankedRow>>* per_group) const;
  // Any rowids: every (row, phrase) contribution sorted by row, then phrase.
  static void score_sparse(const Scoring& sc, std::vector<RankedRow>& out, std::vector<std::uint8_t>* in_every_group,
                           std::vector<std::vector<RankedRow>>* per_group);
};

// Builds postings from many rows at once: each row's distinct tokens are counted as it comes,
// then every token's list is laid out once, sized exactly, instead of growing row by row.
// Parts take the rows of disjoint rowid ranges, each part's above the previous one's and each
// in ascending rowid order, so that one thread can fill each part; finish joins them.
class TextPostings::Builder {
 public:
  explicit Builder(std::size_t parts);
  class Part {
   public:
    // The row's tokens (as UnicodeTokenizer gives them for a document). Rowids strictly
    // ascend within a part.
    void add(std::int64_t rowid, const std::vector<std::string>& tokens);

   private:
    friend class Builder;
    struct Entry {
      std::uint32_t term;  // the part's own token id
      std::uint32_t tf;
      std::uint32_t doc;  // index in docs
    };
    struct Row {
      std::int64_t rowid;
      std::uint32_t len;
      std::uint32_t n_terms;
    };
    struct Hash {
      using is_transparent = void;
      std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> ids_;
    std::vector<Entry> entries_;  // row after row, each row's tokens in token order
    std::vector<Row> docs_;
    std::uint64_t total_tokens_ = 0;
    std::uint32_t max_doc_len_ = 0;
  };
  [[nodiscard]] Part& part(std::size_t idx) { return parts_[idx]; }
  [[nodiscard]] std::size_t parts() const { return parts_.size(); }
  // The postings of every row added; the parts are emptied.
  [[nodiscard]] TextPostings finish();

 private:
  std::vector<Part> parts_;
};

// Every memories row as the mirror's bulk build reads it, in ascending rowid order: rowid, FTS5's
// token count and text, the texts end to end, in chunks of `chunk_rows` rows (the last one
// shorter). A chunk's pages are its own (PageAllocator), so that a build frees each chunk once
// its rows are tokenized and the store's texts are not all held beside the token runs.
struct TextRows {
  static constexpr std::size_t kChunkRows = 8192;
  static constexpr std::uint32_t kNotIndexed = std::numeric_limits<std::uint32_t>::max();
  struct Chunk {
    std::vector<std::int64_t, PageAllocator<std::int64_t>> rowids;
    std::vector<std::uint32_t, PageAllocator<std::uint32_t>> fts_len;  // kNotIndexed: no FTS5 row
    std::vector<std::uint64_t, PageAllocator<std::uint64_t>> ends;     // where each text ends in bytes
    std::vector<char, PageAllocator<char>> bytes;
    [[nodiscard]] std::size_t size() const { return rowids.size(); }
    // Row i's text (a NULL text reads as empty).
    [[nodiscard]] std::string_view text(std::size_t i) const {
      const std::uint64_t begin = i == 0 ? 0 : ends[i - 1];
      return {bytes.data() + begin, static_cast<std::size_t>(ends[i] - begin)};
    }
  };
  std::vector<Chunk> chunks;
  std::size_t rows = 0;
  std::size_t chunk_rows = kChunkRows;  // every chunk's rows but the last one's
  // Appends a row (rowids ascending), opening a new chunk when the last one is full.
  void add(std::int64_t rowid, std::uint32_t fts_len, std::string_view text);
};

class TextIndex final : public AfterWriteHook {
 public:
  enum class State : std::uint8_t { Unbuilt, Building, Ready, Off };

  TextIndex() = default;
  TextIndex(const TextIndex&) = delete;
  TextIndex& operator=(const TextIndex&) = delete;

  // At open, on the writer connection, which must outlive this value's use of it: installs the
  // update hook and takes the tokenizer. `enabled` false (an encrypted store) leaves the index
  // Off for good and installs nothing.
  void attach(Connection& writer, bool enabled);
  // Update-hook entry (writer thread, writer lock held). May throw (out of memory): the hook
  // catches it inside SQLite's frames and calls lose_change instead.
  void note_change(std::int64_t rowid) { pending_.push_back(rowid); }
  // Update-hook entry for a change of a `memories` row: noted unless a TextUnchangedScope is open.
  void note_memory_change(std::int64_t rowid) {
    if (!text_unchanged_) pending_.push_back(rowid);
  }
  // A change the hook could not note: the mirror no longer knows every changed row, so the next
  // after_write turns it Off (the lane then reads FTS5, which has the change). The write
  // itself stands: it is SQLite's, and by the time the guard reports it may have committed.
  void lose_change() noexcept { lost_change_ = true; }
  // Called by the writer guard just before it unlocks; applies or keeps the noted rows. Never
  // fails: a failure turns the index Off.
  void after_write(Connection& writer) noexcept override;
  // Called with the (rowid, rid) of every row that after_write read again, under the writer
  // lock, from the committed store: what a commit added is known by rowid from then on. Set
  // once at open, before the first write.
  using RowsRead = std::function<void(const std::vector<std::pair<std::int64_t, std::string>>&)>;
  void set_rows_read(RowsRead fn) { rows_read_ = std::move(fn); }

  // Reads the whole store into the mirror. `lock_writer` takes the writer lock for the final
  // step; `read` runs a function over a read connection. Stops early, leaving the index
  // Unbuilt, when `stop` becomes true. Does nothing unless the index is Unbuilt.
  template <class LockWriter, class ReadConn>
  void build(LockWriter&& lock_writer, ReadConn&& read_conn, const std::atomic<bool>* stop);

  // The rows and ranks of `expr`, or nothing when the caller must read FTS5 (not Ready, or an
  // expression the mirror cannot answer exactly).
  [[nodiscard]] std::optional<std::vector<RankedRow>> match(std::string_view expr) const;
  // The same read for the OR of the expression's groups with, per row, whether it matched
  // every group (TextPostings::match_any): the AND and the OR expression of the same groups
  // from one evaluation. Nothing when the caller must read FTS5.
  [[nodiscard]] std::optional<std::vector<RankedRow>> match_any(
      std::string_view expr, std::vector<std::uint8_t>& in_every_group,
      std::vector<std::vector<RankedRow>>* per_group = nullptr) const;
  // The same read into caller-owned vectors (TextPostings::match_any); false, the outputs left
  // unspecified, when the caller must read FTS5.
  [[nodiscard]] bool match_any(std::string_view expr, std::vector<RankedRow>& rows,
                               std::vector<std::uint8_t>& in_every_group,
                               std::vector<std::vector<RankedRow>>* per_group = nullptr) const;

  [[nodiscard]] State state() const { return state_.load(std::memory_order_acquire); }
  // Benchmark and test seam: turns the mirror Off, so that the lane reads FTS5 as before it.
  void turn_off_for_test() { turn_off("turned off for a test"); }
  // Rows and tokens held, and rough heap bytes; zero unless Ready.
  struct Totals {
    std::uint64_t rows = 0, tokens = 0, bytes = 0;
  };
  [[nodiscard]] Totals totals() const;
  // Rows read again after writes since the open (test seam: which writes cost the mirror work).
  [[nodiscard]] std::uint64_t rows_reread_for_test() const { return rows_reread_.load(std::memory_order_relaxed); }

  // Build steps (public for build()'s template body).
  struct ReadRow {
    std::int64_t rowid;
    std::optional<std::string> text;
    std::optional<std::uint32_t> fts_len;  // FTS5's token count of the row; none: not indexed
  };
  bool begin_build();
  void abandon_build();
  [[nodiscard]] bool load_rows(TextRows rows, const std::atomic<bool>* stop);
  void finish_build(Connection& writer);

 private:
  // Re-reads `rowids` and brings the mirror to them (under mu_ for the change); false turns Off.
  bool apply_rows(Connection& conn, std::vector<std::int64_t> rowids);
  bool totals_agree(Connection& conn) const;
  void turn_off(std::string_view why) noexcept;

  std::unique_ptr<UnicodeTokenizer> tokenizer_;
  RowsRead rows_read_;  // set before the first write, then only read (writer lock held)
  std::atomic<State> state_{State::Unbuilt};  // written under mu_, read anywhere
  // Runs `eval` (shape -> its outputs) over the postings, under the read lock, once `expr`
  // parses into a shape the mirror answers exactly and the mirror is Ready; false otherwise.
  template <class Eval>
  [[nodiscard]] bool evaluate_ready(std::string_view expr, Eval&& eval) const;

  mutable std::shared_mutex mu_;              // guards postings_, stale_
  TextPostings postings_;
  std::vector<std::int64_t> stale_;    // rows changed while the index was not Ready
  std::size_t stale_unique_ = 0;       // stale_'s length after its last deduplication
  std::vector<std::int64_t> pending_;  // noted by the hook since the last release (writer thread)
  bool text_unchanged_ = false;        // a TextUnchangedScope is open (writer thread)
  bool lost_change_ = false;           // the hook failed to note a change (writer thread)
  std::atomic<std::uint64_t> rows_reread_{0};  // written by apply_rows (writer thread), read by tests
  friend class TextUnchangedScope;
};

// Test seam: while set, the update hook fails to note every change as if out of memory
// (note_change throws inside SQLite's step), so the conversion of that failure can be shown.
// Never reachable through a user setting.
void fail_text_notes_for_test(bool fail);
// Test seam: the mirror's build gives each of its threads at least this many rows (0: the
// default), so that a small store is built on several threads too.
void split_text_build_for_test(std::size_t rows_per_thread);
// Test seam: the bulk build reads its texts in chunks of this many rows (0: the default), so
// that a small store spans many chunks and the build's parts begin and end inside them.
void chunk_text_rows_for_test(std::size_t rows);
// Test seam: the scoring walks its lists this many rowids at a time (a multiple of 64; 0: the
// default), so that a small table spans many blocks.
void block_text_scoring_for_test(std::size_t rows);

// While it lives, changes of `memories` rows are not noted for the mirror. Only for statements
// that cannot change a row's text or FTS5's index: an UPDATE whose SET list leaves out `text`
// (so the full-text update trigger does not fire) and that inserts and deletes no row. Changes
// of FTS5's size table are still noted. Writer thread, under the writer lock, around that one
// statement.
class TextUnchangedScope {
 public:
  explicit TextUnchangedScope(TextIndex& index) : index_(index) { index_.text_unchanged_ = true; }
  ~TextUnchangedScope() { index_.text_unchanged_ = false; }
  TextUnchangedScope(const TextUnchangedScope&) = delete;
  TextUnchangedScope& operator=(const TextUnchangedScope&) = delete;

 private:
  TextIndex& index_;
};

// Reads every memories row with FTS5's token count of it, through `conn`, in rowid order.
[[nodiscard]] Result<TextRows> read_text_rows(Connection& conn);

template <class LockWriter, class ReadConn>
void TextIndex::build(LockWriter&& lock_writer, ReadConn&& read_conn, const std::atomic<bool>* stop) {
  if (!begin_build()) return;
  Result<TextRows> rows = read_conn([](Connection& c) { return read_text_rows(c); });
  if (!rows) {
    turn_off(std::string("reading the memories failed: ") + rows.error().message);
    return;
  }
  if (!load_rows(std::move(*rows), stop)) return;
  auto writer = lock_writer();
  finish_build(writer.conn());
}

}  // namespace velmoradb
