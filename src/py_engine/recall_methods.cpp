// The recall and read methods of VelmoraDB: recall, query, recall_text, recall_as_of,
// recall_with_links, get, get_memory.
//
// Where the query vector comes from: a vector the caller passes is used unchanged; otherwise
// the query text is embedded by embed_text; with neither the call is refused before the engine
// is touched. `recall` applies two options of its own to the engine's answer: the relative
// score floor `min_score_ratio` (checked before the engine runs, so a bad ratio reinforces
// nothing) and `snippets`.
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/recall/demand.hpp"
#include "engine/memory_rows/memory.hpp"
#include "engine/lifecycle/linked.hpp"
#include "engine/recall/recall.hpp"
#include "engine/recall/recall_as_of.hpp"
#include "engine/recall/recall_explain.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"
#include "py_engine/recall_args.hpp"
#include "py_engine/py_types.hpp"

namespace velmoradb::py {
namespace {

constexpr const char* kCls = "VelmoraDB";

}  // namespace

// A missing or None window returns true and leaves out as it was, so the caller's default stands;
// out is written once both numbers have passed. Other sequences are not accepted: the list [0.0,
// 10.0] is a TypeError, and a three-item tuple is a ValueError.
bool time_window_of(const Args& a, std::size_t idx, std::optional<std::pair<double, double>>& out) {
  PyObject* v = a.opt(idx);
  if (v == nullptr) return true;
  const std::string what = fmt::format("{}() argument '{}'", a.spec().qualname, a.name(idx));
  if (!PyTuple_Check(v)) {
    raise(PyExc_TypeError, fmt::format("{} must be a tuple (start, end), not {}", what, type_name(v)));
    return false;
  }
  if (PyTuple_Size(v) != 2) {
    raise(PyExc_ValueError,
          fmt::format("{} must be a tuple of exactly 2 numbers, got {} items", what, PyTuple_Size(v)));
    return false;
  }
  double start = 0.0, end = 0.0;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A NaN end would match no memory and an infinite one every memory: neither is a window.
  if (!value_to_f64(PyTuple_GetItem(v, 0), what + " start", start) || !check_f64_in(what + " start", start, -kInf, kInf))
    return false;
  if (!value_to_f64(PyTuple_GetItem(v, 1), what + " end", end) || !check_f64_in(what + " end", end, -kInf, kInf))
    return false;
  out = std::make_pair(start, end);
  return true;
}

// The raw a[idx] is null for an argument that was left out, so an explicit None goes on to
// to_bool. That differs from a.opt(), which treats None as absent.
bool bool_arg(const Args& a, std::size_t idx, bool& out) { return a[idx] == nullptr || to_bool(a, idx, out); }

// An optional threshold: None, or a finite float (a NaN threshold would pass or drop every
// memory without saying so).
bool opt_finite_arg(const Args& a, std::size_t idx, std::optional<double>& out) {
  if (a.opt(idx) == nullptr) return true;
  double v = 0.0;
  if (!to_finite_f64(a, idx, v)) return false;
  out = v;
  return true;
}

// The query vector: the caller's, else the embedding of the text.
bool query_vector(PyVelmoraDB& db, const std::optional<std::vector<float>>& given, const std::optional<std::string>& text,
                  const char* neither, std::vector<float>& out) {
  // Presence decides, not content: an empty vector counts as given and is passed on, and a vector
  // wins over a text that comes with it. The embedder is then not called.
  if (given) {
    out = *given;
    return true;
  }
  if (text) return embed_text(db, *text, out);
  raise(PyExc_ValueError, neither);
  return false;
}

namespace {

// recall($self, query, query_embedding, top_k, time_window, memory_type, include_consolidated,
//        expand_entities, skip_reinforce, namespace, domain, source, certainty_min, order,
//        include_superseded, snippets, min_score_ratio)
PyObject* recall_body(PyObject* self, Args& a) {
  // Arguments are read first, then the ratio is checked, the vector found, the engine asked and
  // its answer trimmed. The numbers given to the readers are positions in the signature above, so
  // inserting a parameter shifts those after it.
  std::optional<std::string> text;
  std::optional<std::vector<float>> given;
  RecallQuery q;
  bool snippets = false;
  std::optional<double> ratio;
  if (!to_opt_string(a, 0, text) || !to_opt_f32_vec(a, 1, given)) return nullptr;
  // A left-out top_k keeps the default of RecallQuery; query_body sets its own default of 10
  // instead.
  if (a[2] != nullptr && !to_u64(a, 2, q.top_k)) return nullptr;
  if (!time_window_of(a, 3, q.time_window) || !to_opt_string(a, 4, q.memory_type) ||
      !bool_arg(a, 5, q.include_consolidated) || !bool_arg(a, 6, q.expand_entities) ||
      !bool_arg(a, 7, q.skip_reinforce) || !to_opt_namespace(a, 8, q.namespace_) || !to_opt_string(a, 9, q.domain) ||
      !to_opt_string(a, 10, q.source) || !opt_finite_arg(a, 11, q.certainty_min) || !to_opt_string(a, 12, q.order) ||
      !bool_arg(a, 13, q.include_superseded) || !bool_arg(a, 14, snippets) || !to_opt_f64(a, 15, ratio))
    return nullptr;
  PyVelmoraDB& db = native_of(self);
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // Checked before the engine runs: a refused call must not have reinforced anything.
  if (ratio && !(*ratio >= 0.0 && *ratio <= 1.0)) return raise(PyExc_ValueError, "min_score_ratio must be in [0.0, 1.0]");
  // Embedding comes after the ratio check, so a refused ratio costs no embedder call.
  if (!query_vector(db, given, text, "Must provide either query or query_embedding", q.query_embedding)) return nullptr;
  // Moved only now, because query_vector still had to read the text. It is handed on even if the
  // caller supplied the vector.
  q.query_text = std::move(text);
  Result<std::vector<RecallResult>> found = recall(*e, q);
  if (!found) return raise_engine_error(found.error());
  std::vector<RecallResult>& results = *found;
  if (ratio && !results.empty()) {
    double top = -std::numeric_limits<double>::infinity();
    for (const RecallResult& r : results)
      if (!std::isnan(r.score) && r.score > top) top = r.score;
    // Scores 0.8, 0.5 and 0.3 with a ratio of 0.5 give a floor of 0.4, which drops 0.3.
    const double floor = *ratio * top;
    // A negative top puts the floor above the best score: top -2 with ratio 0.5 gives -1, which no
    // result reaches. The test then leaves the results alone instead of emptying them. The same
    // happens when all scores are NaN.
    const bool any = std::any_of(results.begin(), results.end(), [&](const RecallResult& r) { return r.score >= floor; });
    // Written as not-at-least rather than less-than, so that a NaN score, which compares false
    // both ways, is removed too.
    if (any) std::erase_if(results, [&](const RecallResult& r) { return !(r.score >= floor); });
  }
  if (snippets) {
    for (RecallResult& r : results) {
      if (!r.best_span) continue;
      const std::size_t start = r.best_span->start;
      const std::size_t end = r.best_span->end;
      const std::size_t len = r.text.size();
      // An empty, reversed or overlong span keeps the full text: end - start would wrap round for
      // a reversed one, and substr throws when start lies past the end.
      if (!(start < end && end <= len)) continue;
      // An ellipsis marks each side where text was cut: "abcdefghij" with span 2..5 becomes "cde"
      // with one on both sides, and span 0..5 gets one at the end. best_span is left as it is, so
      // its offsets refer to the full text and not to the snippet.
      std::string cut = (start > 0 ? "\u2026" : "") + r.text.substr(start, end - start) + (end < len ? "\u2026" : "");
      r.text = std::move(cut);
      // len was taken before the text was replaced, so the note reports the full length. It is
      // added even if the span covers the whole text.
      r.why_retrieved.push_back(fmt::format("snippet {}..{} of {} chars", start, end, len));
    }
  }
  return recall_results_to_list(results);
}

// query($self, query, embedding, top_k, memory_type, namespace, time_window, expand_entities,
//       include_consolidated, skip_reinforce, domain, source)
PyObject* query_body(PyObject* self, Args& a) {
  std::optional<std::string> text, memory_type, ns, domain, source;
  std::optional<std::vector<float>> given;
  std::uint64_t top_k = 10;
  std::optional<std::pair<double, double>> window;
  bool expand = false, consolidated = false, skip = false;
  if (!to_opt_string(a, 0, text) || !to_opt_f32_vec(a, 1, given)) return nullptr;
  if (a[2] != nullptr && !to_u64(a, 2, top_k)) return nullptr;
  if (!to_opt_string(a, 3, memory_type) || !to_opt_namespace(a, 4, ns) || !time_window_of(a, 5, window) ||
      !bool_arg(a, 6, expand) || !bool_arg(a, 7, consolidated) || !bool_arg(a, 8, skip) ||
      !to_opt_string(a, 9, domain) || !to_opt_string(a, 10, source))
    return nullptr;
  PyVelmoraDB& db = native_of(self);
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  std::vector<float> vec;
  if (!query_vector(db, given, text, "Must provide either query or embedding", vec)) return nullptr;
  // The setters are called on an rvalue and their result is assigned back, hence the move at each
  // step. The setter of a left-out filter is not called at all.
  RecallQuery q = RecallQuery::make(std::move(vec), top_k);
  if (memory_type) q = std::move(q).with_memory_type(*memory_type);
  if (ns) q = std::move(q).with_namespace(*ns);
  q.time_window = window;
  // This is the one place where the text itself enters the query; without expansion it serves just
  // for the vector. With a vector and no text, expansion gets an empty string.
  if (expand) q = std::move(q).with_expand_entities(text.value_or(""));
  q.include_consolidated = consolidated;
  q.skip_reinforce = skip;
  if (domain) q = std::move(q).with_domain(*domain);
  if (source) q = std::move(q).with_source(*source);
  Result<std::vector<RecallResult>> found = query(*e, std::move(q));
  if (!found) return raise_engine_error(found.error());
  return recall_results_to_list(*found);
}

// recall_with_links($self, query, query_embedding, top_k, expand_links, time_window, memory_type,
//                   include_consolidated, expand_entities, skip_reinforce, namespace, domain,
//                   source, certainty_min, order)
PyObject* recall_with_links_body(PyObject* self, Args& a) {
  std::optional<std::string> text;
  std::optional<std::vector<float>> given;
  RecallQuery q;
  // expand_links sits at position 3, so the arguments from time_window on are one place further
  // than in recall_body. Its default, 1, is set here and passed beside the query, not inside it.
  std::uint64_t expand_links = 1;
  if (!to_opt_string(a, 0, text) || !to_opt_f32_vec(a, 1, given)) return nullptr;
  if (a[2] != nullptr && !to_u64(a, 2, q.top_k)) return nullptr;
  if (a[3] != nullptr && !to_u64(a, 3, expand_links)) return nullptr;
  if (!time_window_of(a, 4, q.time_window) || !to_opt_string(a, 5, q.memory_type) ||
      !bool_arg(a, 6, q.include_consolidated) || !bool_arg(a, 7, q.expand_entities) ||
      !bool_arg(a, 8, q.skip_reinforce) || !to_opt_namespace(a, 9, q.namespace_) || !to_opt_string(a, 10, q.domain) ||
      !to_opt_string(a, 11, q.source) || !opt_finite_arg(a, 12, q.certainty_min) || !to_opt_string(a, 13, q.order))
    return nullptr;
  PyVelmoraDB& db = native_of(self);
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  if (!query_vector(db, given, text, "Must provide either query or query_embedding", q.query_embedding)) return nullptr;
  q.query_text = std::move(text);
  Result<std::vector<RecallResult>> found = recall_with_links(*e, q, expand_links);
  if (!found) return raise_engine_error(found.error());
  return recall_results_to_list(*found);
}

// Sets dict[key] to `value` (a new reference, consumed; nullptr fails); the key is borrowed.
bool put_key(PyObject* dict, PyObject* key, PyObject* value) {
  // Lets callers create the value inside the call: if that failed, its Python error is still set
  // and false passes it on.
  if (value == nullptr) return false;
  // PyDict_SetItem takes a reference of its own, so the caller's one is dropped whether or not the
  // insert worked.
  const int rc = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* finite_or_none(double v) {
  if (std::isfinite(v)) return PyFloat_FromDouble(v);
  Py_RETURN_NONE;
}


// The trace as a dict: every record and map a dict with its keys in byte order, texts as str,
// counts as int, finite numbers as float, NaN, infinities and absent values as None. The
// pool holds a row per candidate (often more than a thousand), so each call makes one key
// object per field and one str per lane name and shares them across the rows.
class ExplainDict {
 public:
  PyObject* build(const RecallExplain& x) {
    // Must come first: until it has run, key() hands out null pointers.
    if (!make_keys()) return nullptr;
    Ref lanes(PyDict_New());
    if (!lanes) return nullptr;
    for (const auto& [name, lane] : x.lanes) {
      Ref entry(PyDict_New());
      if (!entry || !put_key(entry.get(), key(kCandidates), PyLong_FromUnsignedLongLong(lane.candidates)) ||
          !put_key(entry.get(), key(kReason), py_str_or_none(lane.reason)) ||
          !put_key(entry.get(), key(kStatus), py_str(lane.status)))
        return nullptr;
      Ref lane_key(py_str(name));
      if (!lane_key || PyDict_SetItem(lanes.get(), lane_key.get(), entry.get()) != 0) return nullptr;
    }
    Ref pool(PyList_New(static_cast<Py_ssize_t>(x.pool.size())));
    if (!pool) return nullptr;
    for (std::size_t row_idx = 0; row_idx < x.pool.size(); ++row_idx) {
      PyObject* row = pool_row(x.pool[row_idx]);
      if (row == nullptr) return nullptr;
      PyList_SetItem(pool.get(), static_cast<Py_ssize_t>(row_idx), row);
    }
    Ref out(PyDict_New());
    // The order of these calls gives the byte order of the keys, as dicts keep insertion order.
    // release() sits inside the put_key call, so if an earlier put fails the lanes and pool are
    // still owned by their Refs, and if put_key itself fails it has already dropped them.
    if (!out ||
        !put_key(out.get(), key(kFraction),
                 x.bm25_near_best_fraction ? finite_or_none(*x.bm25_near_best_fraction) : Py_NewRef(Py_None)) ||
        !put_key(out.get(), key(kComparator), py_str(x.comparator)) ||
        !put_key(out.get(), key(kLanes), lanes.release()) || !put_key(out.get(), key(kPool), pool.release()) ||
        !put_key(out.get(), key(kSentiment), finite_or_none(x.query_sentiment)) ||
        !put_key(out.get(), key(kAlgebra), py_str(x.score_algebra)))
      return nullptr;
    return out.release();
  }

 private:
  // Positions in kKeyNames, so both lists change together; the order says nothing about the
  // output, which follows the put_key calls. kFraction, for example, is 11 here but comes first in
  // the built dict.
  enum Key : std::size_t {
    kCandidates, kReason, kStatus, kLanesAdmitted, kLex, kRankPost, kRankPre, kRid, kScoreQ, kSelected,
    kSimilarity, kFraction, kComparator, kLanes, kPool, kSentiment, kAlgebra, kKeyCount
  };
  static constexpr const char* kKeyNames[kKeyCount] = {
      "candidates", "reason", "status", "lanes_admitted", "lex", "rank_post_fusion", "rank_pre_fusion", "rid",
      "score_q", "selected", "similarity", "bm25_near_best_fraction", "comparator", "lanes", "pool",
      "query_sentiment", "score_algebra"};

  bool make_keys() {
    for (std::size_t idx = 0; idx < kKeyCount; ++idx) {
      keys_[idx] = Ref(PyUnicode_FromString(kKeyNames[idx]));
      if (!keys_[idx]) return false;
    }
    return true;
  }
  // Borrowed: the objects belong to keys_, and each dict that uses one adds its own reference.
  PyObject* key(Key k) const { return keys_[k].get(); }

  // A new reference to the shared str of a lane name.
  PyObject* lane_name(const std::string& name) {
    // A thousand rows naming the same three lanes make three str objects. The str is created
    // before the map entry, so a failure leaves no empty Ref behind for later rows to find.
    auto it = lane_names_.find(name);
    if (it == lane_names_.end()) {
      Ref text(py_str(name));
      if (!text) return nullptr;
      it = lane_names_.emplace(name, std::move(text)).first;
    }
    return Py_NewRef(it->second.get());
  }

  PyObject* pool_row(const PoolEntryTrace& row) {
    Ref admitted(PyList_New(static_cast<Py_ssize_t>(row.lanes_admitted.size())));
    if (!admitted) return nullptr;
    for (std::size_t idx = 0; idx < row.lanes_admitted.size(); ++idx) {
      PyObject* name = lane_name(row.lanes_admitted[idx]);
      if (name == nullptr) return nullptr;
      PyList_SetItem(admitted.get(), static_cast<Py_ssize_t>(idx), name);
    }
    Ref d(PyDict_New());
    // Keys again go in by bytes: rank_post_fusion precedes rank_pre_fusion because o sorts before
    // r. lex is None for an absent value and for a non-finite one, so the two look the same to the
    // caller.
    if (!d || !put_key(d.get(), key(kLanesAdmitted), admitted.release()) ||
        !put_key(d.get(), key(kLex), row.lex ? finite_or_none(*row.lex) : Py_NewRef(Py_None)) ||
        !put_key(d.get(), key(kRankPost), PyLong_FromUnsignedLongLong(row.rank_post_fusion)) ||
        !put_key(d.get(), key(kRankPre), PyLong_FromUnsignedLongLong(row.rank_pre_fusion)) ||
        !put_key(d.get(), key(kRid), py_str(row.rid)) ||
        !put_key(d.get(), key(kScoreQ), finite_or_none(row.score_q)) ||
        !put_key(d.get(), key(kSelected), PyBool_FromLong(row.selected ? 1 : 0)) ||
        !put_key(d.get(), key(kSimilarity), finite_or_none(row.similarity)))
      return nullptr;
    return d.release();
  }

  Ref keys_[kKeyCount];
  std::map<std::string, Ref, std::less<>> lane_names_;
};

// recall_text($self, query, top_k, *, namespace, domain, source, skip_reinforce, explain)
PyObject* recall_text_body(PyObject* self, Args& a) {
  std::string text;
  RecallQuery q;
  bool explain = false;
  // The text is required here and there is no vector argument, so embed_text is called directly.
  if (!to_string(a, 0, text)) return nullptr;
  if (a[1] != nullptr && !to_u64(a, 1, q.top_k)) return nullptr;
  if (!to_opt_namespace(a, 2, q.namespace_) || !to_opt_string(a, 3, q.domain) || !to_opt_string(a, 4, q.source) ||
      !bool_arg(a, 5, q.skip_reinforce) || !bool_arg(a, 6, explain))
    return nullptr;
  PyVelmoraDB& db = native_of(self);
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  if (!embed_text(db, text, q.query_embedding)) return nullptr;
  q.query_text = std::move(text);
  // The return type depends on explain: a list of results without it, a dict with "results" and
  // "explain" with it.
  if (!explain) {
    Result<std::vector<RecallResult>> found = recall(*e, q);
    if (!found) return raise_engine_error(found.error());
    return recall_results_to_list(*found);
  }
  Result<ExplainedRecall> found = recall_explained(*e, q);
  if (!found) return raise_engine_error(found.error());
  Ref out(PyDict_New());
  if (!out) return nullptr;
  Ref results(recall_results_to_list(found->results));
  if (!results || PyDict_SetItemString(out.get(), "results", results.get()) != 0) return nullptr;
  // The ExplainDict dies at the end of this statement; the dict it built holds its own references
  // to the shared keys and lane names.
  Ref explained(ExplainDict().build(found->explain));
  if (!explained || PyDict_SetItemString(out.get(), "explain", explained.get()) != 0) return nullptr;
  return out.release();
}

// recall_as_of($self, as_of, query, query_embedding, top_k, namespace, memory_type)
PyObject* recall_as_of_body(PyObject* self, Args& a) {
  double as_of = 0.0;
  std::optional<std::string> text, ns, memory_type;
  std::optional<std::vector<float>> given;
  std::uint64_t top_k = 10;
  if (!to_finite_f64(a, 0, as_of) || !to_opt_string(a, 1, text) || !to_opt_f32_vec(a, 2, given)) return nullptr;
  if (a[3] != nullptr && !to_u64(a, 3, top_k)) return nullptr;
  if (!to_opt_namespace(a, 4, ns) || !to_opt_string(a, 5, memory_type)) return nullptr;
  PyVelmoraDB& db = native_of(self);
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  std::vector<float> vec;
  if (!query_vector(db, given, text, "Must provide either query or query_embedding", vec)) return nullptr;
  // The text only yields the vector: the recall as of an instant runs without a query text.
  Result<std::vector<RecallResult>> found =
      velmoradb::recall_as_of(*e, std::move(vec), top_k, as_of, std::move(ns), std::move(memory_type));
  if (!found) return raise_engine_error(found.error());
  return recall_results_to_list(*found);
}

// Two layers to unwrap: a failed call raises, a successful one without a memory gives None, and a
// found memory becomes a dict. The error test must come first, as the optional can be read just on
// success.
PyObject* memory_or_none(const Result<std::optional<Memory>>& m) {
  if (!m) return raise_engine_error(m.error());
  if (!*m) Py_RETURN_NONE;
  return memory_to_dict(**m);
}

PyObject* get_body(PyObject* self, Args& a) {
  std::string rid;
  if (!to_string(a, 0, rid)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  return memory_or_none(velmoradb::get(*e, rid));
}

PyObject* get_memory_body(PyObject* self, Args& a) {
  std::string rid;
  if (!to_string(a, 0, rid)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  return memory_or_none(get_memory(*e, rid));
}

// knowledge_gaps($self, min_count=3, max_avg_top_score=0.4, limit=20, namespace=None): the
// frequently asked, poorly answered queries of one demand bucket, as dicts in row order.
PyObject* knowledge_gaps_body(PyObject* self, Args& a) {
  std::int64_t min_count = 3;
  double max_avg_top_score = 0.4;
  std::int64_t limit = 20;
  std::optional<std::string> ns;
  if ((a[0] != nullptr && !to_i64(a, 0, min_count)) || (a[1] != nullptr && !to_finite_f64(a, 1, max_avg_top_score)) ||
      (a[2] != nullptr && !to_i64(a, 2, limit)) || !to_opt_string(a, 3, ns))
    return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // The namespace goes first here though it is the last Python argument.
  Result<std::vector<KnowledgeGap>> gaps = velmoradb::knowledge_gaps(*e, ns, min_count, max_avg_top_score, limit);
  if (!gaps) return raise_engine_error(gaps.error());
  Ref out(PyList_New(static_cast<Py_ssize_t>(gaps->size())));
  if (!out) return nullptr;
  for (std::size_t idx = 0; idx < gaps->size(); ++idx) {
    const KnowledgeGap& g = (*gaps)[idx];
    // N hands the new str over to the dict and makes the call fail if py_str returned null. K
    // reads an unsigned long long from the variable arguments, where no conversion to that type
    // takes place, so the cast of the count must stay.
    PyObject* row = Py_BuildValue("{s:N,s:K,s:d,s:d,s:d}", "query", py_str(g.query), "count",
                                  static_cast<unsigned long long>(g.count), "avg_top_score", g.avg_top_score,
                                  "avg_results", g.avg_results, "last_seen", g.last_seen);
    if (row == nullptr || PyList_SetItem(out.get(), static_cast<Py_ssize_t>(idx), row) != 0) return nullptr;
  }
  return out.release();
}

// Each Binding is a template argument of method_entry below, so it must be a constant expression;
// every body gets an entry function of its own that way.
constexpr Binding kRecall{kCls, "recall", recall_body};
constexpr Binding kQuery{kCls, "query", query_body};
constexpr Binding kGet{kCls, "get", get_body};
constexpr Binding kRecallText{kCls, "recall_text", recall_text_body};
constexpr Binding kRecallAsOf{kCls, "recall_as_of", recall_as_of_body};
constexpr Binding kRecallWithLinks{kCls, "recall_with_links", recall_with_links_body};
constexpr Binding kGetMemory{kCls, "get_memory", get_memory_body};
constexpr Binding kKnowledgeGaps{kCls, "knowledge_gaps", knowledge_gaps_body};

// The cast to void* drops the signature, so whoever calls through an entry has to restore the
// right function type. Each name is spelled here and in its Binding, so a rename touches both.
const MethodEntry kEntries[] = {
    {"recall", reinterpret_cast<void*>(&method_entry<kRecall>)},
    {"query", reinterpret_cast<void*>(&method_entry<kQuery>)},
    {"get", reinterpret_cast<void*>(&method_entry<kGet>)},
    {"recall_with_links", reinterpret_cast<void*>(&method_entry<kRecallWithLinks>)},
    {"get_memory", reinterpret_cast<void*>(&method_entry<kGetMemory>)},
    {"recall_text", reinterpret_cast<void*>(&method_entry<kRecallText>)},
    {"recall_as_of", reinterpret_cast<void*>(&method_entry<kRecallAsOf>)},
    {"knowledge_gaps", reinterpret_cast<void*>(&method_entry<kKnowledgeGaps>)},
};

}  // namespace

// The span points at a constant array with static lifetime, so it stays valid after the call.
std::span<const MethodEntry> recall_entries() { return kEntries; }

}  // namespace velmoradb::py
