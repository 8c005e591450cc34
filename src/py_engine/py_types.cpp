/*
 * Python values go in through py_to_json, and engine records come out as new Python objects. The
 * inward path is a recursive converter that tries one type test after another, so the order of the
 * tests decides what a value becomes. The outward path builds a dict or list, fills it through
 * chained put calls and returns nullptr at the first failure, while a Ref drops the half-built
 * object. Metadata passes through json_to_py, and recall results share key tables kept at
 * namespace scope. A list is given up whole if one record fails.
 */
#include "py_engine/py_types.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "engine/recall/response.hpp"
#include "py_engine/py_frame.hpp"

namespace velmoradb::py {
namespace {

// UTF-8 of a str whose text may hold lone surrogates: each becomes U+FFFD.
bool utf8_replacing(PyObject* str, std::string& out) {
  // Ordinary text takes this route and is copied with its length, so a NUL inside it survives.
  // CPython cannot encode a lone surrogate and returns null with an error set, which sends the
  // text to the loop below.
  Py_ssize_t len = 0;
  if (const char* s = PyUnicode_AsUTF8AndSize(str, &len); s != nullptr) {
    out.assign(s, static_cast<std::size_t>(len));
    return true;
  }
  // The pending error has to go first: the caller would otherwise get true with an exception still
  // set.
  PyErr_Clear();
  const Py_ssize_t n = PyUnicode_GetLength(str);
  if (n < 0) return false;
  out.clear();
  for (Py_ssize_t idx = 0; idx < n; ++idx) {
    Py_UCS4 c = PyUnicode_ReadChar(str, idx);
    if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) return false;
    // The swap comes before the length choice, so a surrogate is written by the three-byte branch
    // as EF BF BD.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Three bytes carry 4 + 6 + 6 bits: U+20AC gives E2, then 82 and AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// Integer protocol: int and subclasses, and objects with __index__. Returns false with no error
// set when the object is not an integer or does not fit 64 bits either way.
bool as_integer(PyObject* obj, nlohmann::json& out) {
  if (!PyLong_Check(obj) && !PyIndex_Check(obj)) return false;
  // PyNumber_Index may run a Python __index__ that raises. The error is cleared, since false tells
  // convert to try the next kind.
  Ref as_int(PyNumber_Index(obj));
  if (!as_int) {
    PyErr_Clear();
    return false;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(as_int.get(), &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    // Non-negative values are stored as unsigned, as in the branch for large values below, so the
    // sign alone decides the JSON number type: 5 becomes unsigned 5, -5 signed -5.
    if (v >= 0)
      out = static_cast<std::uint64_t>(v);
    else
      out = static_cast<std::int64_t>(v);
    return true;
  }
  if (overflow > 0) {
    // 2^63 .. 2^64-1 keep their exact value as unsigned.
    const unsigned long long u = PyLong_AsUnsignedLongLong(as_int.get());
    // The error mark is also a legal value, 2^64-1, so the error check decides. From 2^64 on the
    // call raises OverflowError, which is cleared, and convert goes on to try a float.
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    out = static_cast<std::uint64_t>(u);
    return true;
  }
  return false;
}

// Containers are built in locals, so out is not left half filled when an item fails. Integers past
// 64 bits run on through the chain: 2**70 becomes a float, while 2**2000, too large for a double,
// ends as the text of its digits.
bool convert(PyObject* obj, nlohmann::json& out, int depth, NonFinite non_finite) {
  // The outermost value has depth 0, so 200 lists around a number pass and 201 do not. A list that
  // contains itself also ends here instead of recursing without limit.
  if (depth > kMaxJsonDepth) {
    raise(PyExc_RecursionError, fmt::format("value nested more than {} levels deep", kMaxJsonDepth));
    return false;
  }
  if (obj == Py_None) {
    out = nullptr;
    return true;
  }
  bool truth = false;
  // Bools must be caught before as_integer: Python's bool is a subclass of int, and True would
  // otherwise become 1.
  if (is_bool_like(obj, truth)) {
    out = truth;
    return true;
  }
  if (as_integer(obj, out)) return true;
  // str, list and dict skip the float attempt, so a subclass that defines __float__ still reaches
  // its own branch. Other objects with __float__ become numbers here.
  if (!PyUnicode_Check(obj) && !PyList_Check(obj) && !PyDict_Check(obj)) {
    const double d = PyFloat_AsDouble(obj);
    // -1.0 is both the error mark and a legal value, so it counts as failure only with an error
    // pending.
    if (!(d == -1.0 && PyErr_Occurred())) {
      if (std::isfinite(d) || non_finite == NonFinite::Keep)
        out = d;
      else
        out = nullptr;
      return true;
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t len = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(obj, &len); s != nullptr) {
      out = std::string(s, static_cast<std::size_t>(len));
      return true;
    }
    PyErr_Clear();  // lone surrogates: taken by the str() step below with replacements
  } else if (PyList_Check(obj)) {
    // The length is read once. If Python code run by an item shortens the list, PyList_GetItem
    // raises IndexError and the conversion fails; items appended meanwhile are not visited.
    const Py_ssize_t n = PyList_Size(obj);
    nlohmann::json arr = nlohmann::json::array();
    for (Py_ssize_t idx = 0; idx < n; ++idx) {
      PyObject* item = PyList_GetItem(obj, idx);
      if (item == nullptr) return false;
      Py_INCREF(item);  // the list may change while a nested str() runs Python code
      Ref hold(item);
      nlohmann::json v;
      if (!convert(item, v, depth + 1, non_finite)) return false;
      arr.push_back(std::move(v));
    }
    out = std::move(arr);
    return true;
  } else if (PyDict_Check(obj)) {
    nlohmann::json map = nlohmann::json::object();
    Ref items(PyDict_Items(obj));  // a snapshot: converting a value may run Python code
    if (!items) return false;
    const Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t idx = 0; idx < n; ++idx) {
      // All three are borrowed: the snapshot list holds the tuples, and the tuples hold key and
      // value.
      PyObject* pair = PyList_GetItem(items.get(), idx);
      PyObject* key = PyTuple_GetItem(pair, 0);
      PyObject* value = PyTuple_GetItem(pair, 1);
      // Turning keys into text would let 1 and "1" land on one JSON key, the later replacing the
      // earlier.
      if (!PyUnicode_Check(key)) {
        raise(PyExc_TypeError, fmt::format("dict keys must be str, not {}", type_name(key)));
        return false;
      }
      auto k = utf8_of(key);  // UnicodeEncodeError for lone surrogates in a key
      if (!k) return false;
      nlohmann::json v;
      if (!convert(value, v, depth + 1, non_finite)) return false;
      map[std::string(*k)] = std::move(v);
    }
    out = std::move(map);
    return true;
  }
  // Reached by a str with lone surrogates and by whatever matched no earlier test. A tuple is such
  // a case: (1, 2) becomes the text "(1, 2)", not an array. An exception raised by the object's
  // own __str__ is passed to the caller.
  Ref text(PyObject_Str(obj));
  if (!text) return false;
  std::string s;
  if (!utf8_replacing(text.get(), s)) return false;
  out = std::move(s);
  return true;
}

}  // namespace

bool py_to_json(PyObject* obj, nlohmann::json& out, NonFinite non_finite) { return convert(obj, out, 0, non_finite); }

// The stored number type picks the constructor, so values above 2^63-1 come back through the
// unsigned one instead of turning negative. Binary and discarded values become None. Arrays and
// objects recurse once per nesting level.
PyObject* json_to_py(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      Py_RETURN_NONE;
    case nlohmann::json::value_t::boolean:
      return PyBool_FromLong(value.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_integer:
      return PyLong_FromLongLong(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return PyFloat_FromDouble(value.get<double>());
    case nlohmann::json::value_t::string:
      return py_str(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      Ref list(PyList_New(static_cast<Py_ssize_t>(value.size())));
      if (!list) return nullptr;
      Py_ssize_t idx = 0;
      for (const auto& item : value) {
        // PyList_SetItem takes over the reference, so v needs no Ref. On failure the unfilled
        // slots are still null, which a list accepts when it is freed.
        PyObject* v = json_to_py(item);
        if (v == nullptr) return nullptr;
        PyList_SetItem(list.get(), idx++, v);
      }
      return list.release();
    }
    case nlohmann::json::value_t::object: {
      Ref dict(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [k, item] : value.items()) {
        // PyDict_SetItem adds its own references, unlike PyList_SetItem, so value and key stay in
        // Refs that let go at the end of each turn.
        Ref v(json_to_py(item));
        if (!v) return nullptr;
        Ref key(py_str(k));
        if (!key || PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) return nullptr;
      }
      return dict.release();
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  Py_RETURN_NONE;
}

namespace {

PyObject* py_uint(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

}  // namespace

PyObject* stats_to_dict(const EngineStats& s) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // A count the store could not read is None.
  auto count = [&s](std::int64_t v, std::string_view field) -> PyObject* {
    // The name is looked up in the stats record, so it must be spelled as known() expects. Both
    // branches yield a new reference, which lets dict_put treat them alike.
    return s.known(field) ? PyLong_FromLongLong(v) : Py_NewRef(Py_None);
  };
  // Python dicts keep insertion order, so the order of this chain is the key order a caller sees.
  // Values made with py_uint skip the known() test; the window and the degraded text are None when
  // absent.
  const bool ok = dict_put(o, "active_memories", count(s.active_memories, "active_memories")) &&
                  dict_put(o, "consolidated_memories", count(s.consolidated_memories, "consolidated_memories")) &&
                  dict_put(o, "tombstoned_memories", count(s.tombstoned_memories, "tombstoned_memories")) &&
                  dict_put(o, "archived_memories", count(s.archived_memories, "archived_memories")) && dict_put(o, "edges", count(s.edges, "edges")) &&
                  dict_put(o, "entities", count(s.entities, "entities")) && dict_put(o, "operations", count(s.operations, "operations")) &&
                  dict_put(o, "open_conflicts", count(s.open_conflicts, "open_conflicts")) &&
                  dict_put(o, "resolved_conflicts", count(s.resolved_conflicts, "resolved_conflicts")) &&
                  dict_put(o, "pending_triggers", count(s.pending_triggers, "pending_triggers")) &&
                  dict_put(o, "active_patterns", count(s.active_patterns, "active_patterns")) &&
                  dict_put(o, "scoring_cache_entries", py_uint(s.scoring_cache_entries)) &&
                  dict_put(o, "vec_index_entries", py_uint(s.vec_index_entries)) &&
                  dict_put(o, "graph_index_entities", py_uint(s.graph_index_entities)) &&
                  dict_put(o, "graph_index_edges", py_uint(s.graph_index_edges)) &&
                  dict_put(o, "status_read_policy", py_str(s.status_read_policy)) &&
                  dict_put(o, "superseded_records", count(s.superseded_records, "superseded_records")) &&
                  dict_put(o, "superseded_served_since_boot", py_uint(s.superseded_served_since_boot)) &&
                  dict_put(o, "provenance_gate_mode", py_str(s.provenance_gate_mode)) &&
                  dict_put(o, "provenance_flagged_since_boot", py_uint(s.provenance_flagged_since_boot)) &&
                  dict_put(o, "embedder_window_chars",
                           s.embedder_window_chars ? py_uint(*s.embedder_window_chars) : Py_NewRef(Py_None)) &&
                  dict_put(o, "embedder_truncated_writes", py_uint(s.embedder_truncated_writes)) &&
                  dict_put(o, "embedder_chunked_writes", py_uint(s.embedder_chunked_writes)) &&
                  dict_put(o, "chunk_vectors", py_uint(s.chunk_vectors)) &&
                  dict_put(o, "apostrophe_entities", py_uint(s.apostrophe_entities)) &&
                  dict_put(o, "possessive_aliases", py_uint(s.possessive_aliases)) &&
                  dict_put(o, "degraded", s.degraded ? py_str(*s.degraded) : Py_NewRef(Py_None));
  if (!ok) return nullptr;
  return d.release();
}

namespace {

PyObject* flt(double v) { return PyFloat_FromDouble(v); }

}  // namespace

// json_to_py copies the metadata into fresh Python objects, so a caller who edits the returned
// dict does not change the record.
PyObject* memory_to_dict(const Memory& m) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  const bool ok = dict_put(o, "rid", py_str(m.rid)) && dict_put(o, "type", py_str(m.type)) && dict_put(o, "text", py_str(m.text)) &&
                  dict_put(o, "created_at", flt(m.created_at)) && dict_put(o, "importance", flt(m.importance)) &&
                  dict_put(o, "valence", flt(m.valence)) && dict_put(o, "half_life", flt(m.half_life)) &&
                  dict_put(o, "last_access", flt(m.last_access)) &&
                  dict_put(o, "access_count", PyLong_FromLongLong(m.access_count)) &&
                  dict_put(o, "consolidation_status", py_str(m.consolidation_status)) &&
                  dict_put(o, "storage_tier", py_str(m.storage_tier)) &&
                  dict_put(o, "consolidated_into", py_str_or_none(m.consolidated_into)) &&
                  dict_put(o, "metadata", json_to_py(m.metadata)) && dict_put(o, "namespace", py_str(m.namespace_)) &&
                  dict_put(o, "certainty", flt(m.certainty)) && dict_put(o, "domain", py_str(m.domain)) &&
                  dict_put(o, "source", py_str(m.source)) && dict_put(o, "emotional_state", py_str_or_none(m.emotional_state));
  if (!ok) return nullptr;
  return d.release();
}

PyObject* memories_to_list(const std::vector<Memory>& ms) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(ms.size())));
  if (!list) return nullptr;
  for (std::size_t idx = 0; idx < ms.size(); ++idx) {
    PyObject* d = memory_to_dict(ms[idx]);
    if (d == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(idx), d);
  }
  return list.release();
}

PyObject* decayed_memory_to_dict(const DecayedMemory& m) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  const bool ok = dict_put(o, "rid", py_str(m.rid)) && dict_put(o, "text", py_str(m.text)) && dict_put(o, "type", py_str(m.type)) &&
                  dict_put(o, "original_importance", flt(m.original_importance)) &&
                  dict_put(o, "current_score", flt(m.current_score)) &&
                  dict_put(o, "days_since_access", flt(m.days_since_access));
  if (!ok) return nullptr;
  return d.release();
}

PyObject* revision_to_dict(const RecordRevision& r) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  const bool ok = dict_put(o, "revision_id", py_str(r.revision_id)) && dict_put(o, "rid", py_str(r.rid)) &&
                  dict_put(o, "revision_num", PyLong_FromLongLong(r.revision_num)) &&
                  dict_put(o, "prior_text", py_str(r.prior_text)) && dict_put(o, "prior_metadata", json_to_py(r.prior_metadata)) &&
                  dict_put(o, "prior_importance", flt(r.prior_importance)) &&
                  dict_put(o, "prior_valence", flt(r.prior_valence)) && dict_put(o, "reason", py_str(r.reason)) &&
                  dict_put(o, "applied_at", flt(r.applied_at)) && dict_put(o, "origin_actor", py_str(r.origin_actor)) &&
                  dict_put(o, "prior_embedding_model", py_str_or_none(r.prior_embedding_model)) &&
                  dict_put(o, "prior_embedding_hash", py_str_or_none(r.prior_embedding_hash));
  if (!ok) return nullptr;
  return d.release();
}

namespace {

// The recall result dict, built for every result of every recall: its keys, the keys of its
// two nested dicts and the two texts of `current_status` are made once (see DictForm).
enum ResultKey : std::size_t {
  // Enumerators are positions in kResultKeys, so both lists must change together: kScores is 7 and
  // kResultKeys[7] is "scores". An enumerator added without its text still compiles and leaves a
  // null pointer at the end of the array.
  kRid, kType, kText, kCreatedAt, kImportance, kValence, kScore, kScores, kWhyRetrieved, kMetadata, kNamespace,
  kCertainty, kDomain, kSource, kEmotionalState, kCurrentStatus, kSupersededBy, kDisputedWith, kAgedLastVerified,
  kBestSpan, kResultKeyCount
};
constexpr const char* kResultKeys[kResultKeyCount] = {
    "rid", "type", "text", "created_at", "importance", "valence", "score", "scores", "why_retrieved", "metadata",
    "namespace", "certainty", "domain", "source", "emotional_state", "current_status", "superseded_by",
    "disputed_with", "aged_last_verified", "best_span"};
// kImportance is already taken by ResultKey, and both enums are unscoped in one namespace, hence
// kFactorImportance. Its position, 3, still gives the key "importance".
enum ScoreKey : std::size_t {
  kSimilarity, kDecay, kRecency, kFactorImportance, kGraphProximity, kValenceMultiplier, kContributions,
  kScoreKeyCount
};
constexpr const char* kScoreKeys[kScoreKeyCount] = {"similarity",      "decay",           "recency",
                                                    "importance",      "graph_proximity", "valence_multiplier",
                                                    "contributions"};
// The contribution dict has the first five factor keys, in the same order.
constexpr std::size_t kContributionKeyCount = 5;
constexpr const char* kStatusTexts[] = {"active", "superseded"};

DictForm g_result_form{kResultKeys};
DictForm g_scores_form{kScoreKeys};
// Built on the first five entries of kScoreKeys, so kSimilarity to kGraphProximity (0 to 4) work
// with both forms. kValenceMultiplier (5) and kContributions (6) lie beyond this form's keys.
DictForm g_contributions_form{std::span(kScoreKeys, kContributionKeyCount)};
StrTable g_status_texts{kStatusTexts};

PyObject* span_tuple(const BestSpan& span) {
  Ref t(PyTuple_New(2));
  if (!t) return nullptr;
  for (Py_ssize_t pos = 0; pos < 2; ++pos) {
    // PyTuple_SetItem takes the reference even when it fails, so n is not released on that path.
    PyObject* n = PyLong_FromSsize_t(static_cast<Py_ssize_t>(pos == 0 ? span.start : span.end));
    if (n == nullptr || PyTuple_SetItem(t.get(), pos, n) != 0) return nullptr;
  }
  return t.release();
}

PyObject* scores_dict(const RecallScores& f) {
  Ref scores(g_scores_form.new_dict());
  if (!scores) return nullptr;
  Ref contributions(g_contributions_form.new_dict());
  if (!contributions) return nullptr;
  const DictForm& s = g_scores_form;
  const DictForm& c = g_contributions_form;
  PyObject* sd = scores.get();
  PyObject* cd = contributions.get();
  // Handing over the contributions must be the last step, as cd is a bare pointer into a dict that
  // the Ref owns until then. If an earlier put fails, release() is not reached and the Ref frees
  // it.
  const bool ok =
      s.put(sd, kSimilarity, flt(f.similarity)) && s.put(sd, kDecay, flt(f.decay)) &&
      s.put(sd, kRecency, flt(f.recency)) && s.put(sd, kFactorImportance, flt(f.importance)) &&
      s.put(sd, kGraphProximity, flt(f.graph_proximity)) && s.put(sd, kValenceMultiplier, flt(f.valence_multiplier)) &&
      c.put(cd, kSimilarity, flt(f.contributions.similarity)) && c.put(cd, kDecay, flt(f.contributions.decay)) &&
      c.put(cd, kRecency, flt(f.contributions.recency)) &&
      c.put(cd, kFactorImportance, flt(f.contributions.importance)) &&
      c.put(cd, kGraphProximity, flt(f.contributions.graph_proximity)) &&
      s.put(sd, kContributions, contributions.release());
  if (!ok) return nullptr;
  return scores.release();
}

}  // namespace

PyObject* recall_result_to_dict(const RecallResult& r) {
  // Checked before anything is built, because the status text fetched with at() goes straight to
  // Py_NewRef, which must not be given null.
  if (!g_status_texts.ready()) return nullptr;
  Ref d(g_result_form.new_dict());
  if (!d) return nullptr;
  const DictForm& f = g_result_form;
  PyObject* o = d.get();
  // Nested values are made inline and may be nullptr, so the chain relies on put() to report that
  // as failure. A superseded result picks status text 1, the others 0.
  const bool ok =
      f.put(o, kRid, py_str(r.rid)) && f.put(o, kType, py_str(r.type)) && f.put(o, kText, py_str(r.text)) &&
      f.put(o, kCreatedAt, flt(r.created_at)) && f.put(o, kImportance, flt(r.importance)) &&
      f.put(o, kValence, flt(r.valence)) && f.put(o, kScore, flt(r.score)) && f.put(o, kScores, scores_dict(r.scores)) &&
      f.put(o, kWhyRetrieved, py_str_list(r.why_retrieved)) && f.put(o, kMetadata, json_to_py(r.metadata)) &&
      f.put(o, kNamespace, py_str(r.namespace_)) && f.put(o, kCertainty, flt(r.certainty)) &&
      f.put(o, kDomain, py_str(r.domain)) && f.put(o, kSource, py_str(r.source)) &&
      f.put(o, kEmotionalState, py_str_or_none(r.emotional_state)) &&
      f.put(o, kCurrentStatus, Py_NewRef(g_status_texts.at(r.superseded ? 1 : 0))) &&
      f.put(o, kSupersededBy, py_str_or_none(r.superseded_by)) &&
      f.put(o, kDisputedWith, py_str_list(r.disputed_with)) &&
      f.put(o, kAgedLastVerified, py_float_or_none(r.aged_last_verified)) &&
      f.put(o, kBestSpan, r.best_span ? span_tuple(*r.best_span) : Py_NewRef(Py_None));
  if (!ok) return nullptr;
  return d.release();
}

PyObject* recall_results_to_list(const std::vector<RecallResult>& results) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(results.size())));
  if (!list) return nullptr;
  for (std::size_t idx = 0; idx < results.size(); ++idx) {
    PyObject* d = recall_result_to_dict(results[idx]);
    if (d == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(idx), d);
  }
  return list.release();
}

PyObject* recall_response_to_dict(const RecallResponse& r) {
  Ref results(recall_results_to_list(r.results));
  if (!results) return nullptr;
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // results.release() gives the list to dict_put. The later sections follow the same pattern: fill
  // through a Ref, then release into the outer dict.
  if (!dict_put(o, "results", results.release()) || !dict_put(o, "confidence", PyFloat_FromDouble(r.confidence)) ||
      !dict_put(o, "certainty_reasons", py_str_list(r.certainty_reasons)))
    return nullptr;
  Ref summary(PyDict_New());
  if (!summary) return nullptr;
  const RetrievalSummary& s = r.retrieval_summary;
  // The summary is attached by the last test of the chain: || runs left to right, so its four
  // fields are stored before ownership moves.
  if (!dict_put(summary.get(), "top_similarity", PyFloat_FromDouble(s.top_similarity)) ||
      !dict_put(summary.get(), "score_spread", PyFloat_FromDouble(s.score_spread)) ||
      !dict_put(summary.get(), "sources_used", py_str_list(s.sources_used)) ||
      !dict_put(summary.get(), "candidate_count", PyLong_FromUnsignedLongLong(s.candidate_count)) ||
      !dict_put(o, "retrieval_summary", summary.release()))
    return nullptr;
  Ref hints(PyList_New(static_cast<Py_ssize_t>(r.hints.size())));
  if (!hints) return nullptr;
  for (std::size_t idx = 0; idx < r.hints.size(); ++idx) {
    Ref h(PyDict_New());
    if (!h) return nullptr;
    const RecallHint& hint = r.hints[idx];
    if (!dict_put(h.get(), "hint_type", py_str(hint.hint_type)) || !dict_put(h.get(), "suggestion", py_str(hint.suggestion)) ||
        !dict_put(h.get(), "related_entities", py_str_list(hint.related_entities)))
      return nullptr;
    PyList_SetItem(hints.get(), static_cast<Py_ssize_t>(idx), h.release());
  }
  if (!dict_put(o, "hints", hints.release())) return nullptr;
  Ref cov(PyDict_New());
  if (!cov) return nullptr;
  const RecallCoverage& c = r.coverage;
  PyObject* cv = cov.get();
  // candidate_count and top_similarity also appear in the summary, but these come from r.coverage
  // and are copied as given, without comparing the two records.
  if (!dict_put(cv, "namespace", py_str_or_none(c.namespace_)) || !dict_put(cv, "memory_type", py_str_or_none(c.memory_type)) ||
      !dict_put(cv, "candidate_count", PyLong_FromUnsignedLongLong(c.candidate_count)) ||
      !dict_put(cv, "threshold_tau", PyFloat_FromDouble(c.threshold_tau)) ||
      !dict_put(cv, "top_similarity", PyFloat_FromDouble(c.top_similarity)) ||
      !dict_put(cv, "outcome", py_str(recall_outcome_text(c.outcome))) ||
      !dict_put(cv, "label_request", py_str_list(c.label_request)) || !dict_put(o, "coverage", cov.release()))
    return nullptr;
  return d.release();
}

}  // namespace velmoradb::py
