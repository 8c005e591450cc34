// The methods of VelmoraDB that answer with a recall response or feed and inspect the learned
// ranking: recall_with_response, recall_refine, recall_feedback, reject_recalled, run_learning,
// last_learning_report and learned_weights.
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/learning/feedback.hpp"
#include "engine/learning/learning.hpp"
#include "engine/recall/response.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"
#include "py_engine/py_types.hpp"
#include "py_engine/recall_args.hpp"

namespace velmoradb::py {
namespace {

// Answers recalls with a full response dict, and carries feedback, rejections and learning runs to
// the engine. Both recall bodies gather their filters, let query_vector settle the search vector
// from the caller's embedding or the text, and convert the engine's response the same way. The
// feedback bodies name memories by rid. Arguments are read before the engine is looked up, so a
// bad argument changes nothing in the store.
constexpr const char* kCls = "VelmoraDB";

// A sequence of str (a single str is refused rather than read as its characters).
bool str_seq_arg(const Args& a, std::size_t idx, std::vector<std::string>& out) {
  PyObject* seq = a[idx];
  const std::string what = fmt::format("{}() argument '{}'", a.spec().qualname, a.name(idx));
  // Missing and None are refused here, so a body with an optional list must test for nullptr
  // first, as recall_refine_body does. str needs its own test because it also passes
  // PySequence_Check. Lists and tuples pass; a set or a generator does not.
  if (seq == nullptr || seq == Py_None || PyUnicode_Check(seq) || !PySequence_Check(seq)) {
    raise(PyExc_TypeError, fmt::format("{} must be a sequence of str, not {}", what, type_name(seq)));
    return false;
  }
  const Py_ssize_t n = PySequence_Size(seq);
  // A Python class may raise from its __len__; the error is then already set. The test also keeps
  // a negative n away from the cast to size_t below.
  if (n < 0) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t pos = 0; pos < n; ++pos) {
    // Gives a new reference, dropped each turn. If a list shrinks while it is read, this call
    // raises IndexError and the read ends there.
    Ref item(PySequence_GetItem(seq, pos));
    if (!item) return false;
    std::string s;
    // The position goes into the label: for ["a", 5] the failing value is called item 1.
    if (!value_to_string(item.get(), fmt::format("{} item {}", what, pos), s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

// recall_with_response($self, query, query_embedding, top_k, time_window, memory_type,
//                      include_consolidated, expand_entities, skip_reinforce, namespace, domain, source)
PyObject* recall_with_response_body(PyObject* self, Args& a) {
  std::optional<std::string> text;
  std::optional<std::vector<float>> given;
  ResponseQuery q;
  if (!to_opt_string(a, 0, text) || !to_opt_f32_vec(a, 1, given)) return nullptr;
  // When left out, top_k keeps the value ResponseQuery starts with; no default is set in this
  // body.
  if (a[2] != nullptr && !to_u64(a, 2, q.top_k)) return nullptr;
  if (!time_window_of(a, 3, q.time_window) || !to_opt_string(a, 4, q.memory_type) ||
      !bool_arg(a, 5, q.include_consolidated) || !bool_arg(a, 6, q.expand_entities) ||
      !bool_arg(a, 7, q.skip_reinforce) || !to_opt_namespace(a, 8, q.namespace_) || !to_opt_string(a, 9, q.domain) ||
      !to_opt_string(a, 10, q.source))
    return nullptr;
  PyVelmoraDB& db = native_of(self);
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // Reduces the two optional inputs to the one vector the engine call needs. It takes db and not
  // just the engine because a Python embedder is held there. The message is for a call that gives
  // neither input.
  if (!query_vector(db, given, text, "Must provide either query or query_embedding", q.query_embedding)) return nullptr;
  // Passed on even when the vector came from query_embedding, so the engine also gets the words if
  // there are any.
  q.query_text = text;
  Result<RecallResponse> resp = recall_with_response(*e, q);
  if (!resp) return raise_engine_error(resp.error());
  return recall_response_to_dict(*resp);
}

// recall_refine($self, original_query_embedding, refinement_text, refinement_embedding,
//               original_rids, top_k, namespace, domain, source)
PyObject* recall_refine_body(PyObject* self, Args& a) {
  std::vector<float> original;
  std::optional<std::string> refinement_text, ns, domain, source;
  std::optional<std::vector<float>> given;
  std::vector<std::string> original_rids;
  std::uint64_t top_k = 10;
  if (!to_f32_vec(a, 0, original) || !to_opt_string(a, 1, refinement_text) || !to_opt_f32_vec(a, 2, given))
    return nullptr;
  // Left out means an empty list, but an explicit None is a TypeError from str_seq_arg, unlike for
  // the optional strings around it.
  if (a[3] != nullptr && !str_seq_arg(a, 3, original_rids)) return nullptr;
  if (a[4] != nullptr && !to_u64(a, 4, top_k)) return nullptr;
  if (!to_opt_namespace(a, 5, ns) || !to_opt_string(a, 6, domain) || !to_opt_string(a, 7, source)) return nullptr;
  PyVelmoraDB& db = native_of(self);
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // The refinement has a vector of its own; combining it with the original one is left to the
  // engine.
  std::vector<float> refinement;
  if (!query_vector(db, given, refinement_text, "Must provide either refinement_text or refinement_embedding",
                    refinement))
    return nullptr;
  Result<RecallResponse> resp = recall_refine(*e, original, refinement, original_rids, top_k, ns, domain, source);
  if (!resp) return raise_engine_error(resp.error());
  return recall_response_to_dict(*resp);
}

// recall_feedback($self, rid, feedback, query_text, query_embedding, score_at_retrieval,
//                 rank_at_retrieval)
PyObject* recall_feedback_body(PyObject* self, Args& a) {
  FeedbackInput in;
  if (!to_string(a, 0, in.rid) || !to_string(a, 1, in.feedback) || !to_opt_string(a, 2, in.query_text) ||
      !to_opt_f32_vec(a, 3, in.query_embedding) || !to_opt_f64(a, 4, in.score_at_retrieval))
    return nullptr;
  if (PyObject* rank = a.opt(5)) {
    // bool is a subclass of int in Python, so without the second test True would be taken as rank
    // 1.
    if (!PyLong_Check(rank) || PyBool_Check(rank))
      return raise(PyExc_TypeError, fmt::format("{}() argument 'rank_at_retrieval' must be int or None, not {}",
                                                a.spec().qualname, type_name(rank)));
    const long long v = PyLong_AsLongLong(rank);
    // -1 is both a possible value and the error mark; PyErr_Occurred tells them apart. An int
    // beyond 64 bits ends here with Python's own OverflowError.
    if (v == -1 && PyErr_Occurred()) return nullptr;
    // The cast below would cut a wider value silently: 4294967297, which is 2^32 + 1, would arrive
    // as rank 1. The largest value let through is 2147483647.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
      return raise(PyExc_OverflowError, "signed integer is greater than maximum or less than minimum");
    in.rank_at_retrieval = static_cast<std::int32_t>(v);
  }
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  if (Status st = recall_feedback(*e, in); !st) return raise_engine_error(st.error());
  Py_RETURN_NONE;
}

// An empty list is accepted and reaches the engine as an empty vector. The answer is the engine's
// count as a Python int.
PyObject* reject_recalled_body(PyObject* self, Args& a) {
  std::vector<std::string> rids;
  if (!str_seq_arg(a, 0, rids)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::uint64_t> n = reject_recalled(*e, rids);
  if (!n) return raise_engine_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

// The report comes back as JSON text in a str, not as a dict, so the Python caller has to parse
// it.
PyObject* run_learning_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<LearningReport> report = run_learning(*e);
  if (!report) return raise_engine_error(report.error());
  return py_str(learning_report_to_json(*report));
}

// Has three outcomes: an engine error raises, an empty optional gives None, and a report text is
// returned as it is, without being parsed here.
PyObject* last_learning_report_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::optional<std::string>> text = last_learning_report(*e);
  if (!text) return raise_engine_error(text.error());
  // The first * opens the Result, the second one below opens the optional inside it.
  if (!*text) Py_RETURN_NONE;
  return py_str(**text);
}

// The format string and the argument list must be kept in step by hand: Py_BuildValue is variadic,
// so the compiler need not notice a mismatch. Each s:d takes a name and a double; s:L takes a name
// and a long long, which is why generation is cast. A new weight needs both a pair in the format
// and its two arguments.
PyObject* learned_weights_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<LearnedWeights> w = learned_weights(*e);
  if (!w) return raise_engine_error(w.error());
  // Py_BuildValue fills the dict in format order, which is the key order of the result.
  return Py_BuildValue("{s:d,s:d,s:d,s:d,s:d,s:d,s:L}", "w_sim", w->w_sim, "w_decay", w->w_decay, "w_recency",
                       w->w_recency, "gate_tau", w->gate_tau, "alpha_imp", w->alpha_imp, "keyword_boost",
                       w->keyword_boost, "generation", static_cast<long long>(w->generation));
}

constexpr Binding kRecallWithResponse{kCls, "recall_with_response", recall_with_response_body};
constexpr Binding kRecallRefine{kCls, "recall_refine", recall_refine_body};
constexpr Binding kRecallFeedback{kCls, "recall_feedback", recall_feedback_body};
constexpr Binding kRejectRecalled{kCls, "reject_recalled", reject_recalled_body};
constexpr Binding kRunLearning{kCls, "run_learning", run_learning_body};
constexpr Binding kLastLearningReport{kCls, "last_learning_report", last_learning_report_body};
constexpr Binding kLearnedWeights{kCls, "learned_weights", learned_weights_body};

// The three methods without arguments use noargs_entry, the others method_entry; the cast hides a
// wrong choice from the compiler.
const MethodEntry kEntries[] = {
    {"recall_with_response", reinterpret_cast<void*>(&method_entry<kRecallWithResponse>)},
    {"recall_refine", reinterpret_cast<void*>(&method_entry<kRecallRefine>)},
    {"recall_feedback", reinterpret_cast<void*>(&method_entry<kRecallFeedback>)},
    {"reject_recalled", reinterpret_cast<void*>(&method_entry<kRejectRecalled>)},
    {"run_learning", reinterpret_cast<void*>(&noargs_entry<kRunLearning>)},
    {"last_learning_report", reinterpret_cast<void*>(&noargs_entry<kLastLearningReport>)},
    {"learned_weights", reinterpret_cast<void*>(&noargs_entry<kLearnedWeights>)},
};

}  // namespace

// A view of the static table; nothing is copied.
std::span<const MethodEntry> learning_entries() { return kEntries; }

}  // namespace velmoradb::py
