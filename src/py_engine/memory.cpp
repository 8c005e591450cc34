// The record and embed methods of VelmoraDB: record, record_text, record_batch, embed.
//
// Where a written memory's vector comes from: a vector the caller passes is used unchanged;
// `record` without one lets the engine embed inside its own write path when it has an
// embedder; every other case computes the vector here first with embed_text, and then an
// idempotency key is refused, because a vector computed outside the engine could differ
// between an honest retry and the first attempt and turn the retry into a false conflict.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "engine/write/record.hpp"
#include "engine/write/record_batch.hpp"
#include "engine/index/search_state.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"
#include "py_engine/py_types.hpp"

namespace velmoradb::py {
namespace {

constexpr const char* kCls = "VelmoraDB";

constexpr const char* kKeyNeedsEngineEmbedder =
    "idempotency_key with a Python-side fallback embedder is not supported: the wrapper generates the vector "
    "outside the engine, so a drift across retries would fake a conflict. Pass an explicit `embedding`, or attach "
    "an engine embedder (bundled/named).";

constexpr const char* kBatchKeyNeedsEmbedding =
    "idempotency_key on a record_batch item requires an explicit 'embedding': the batch digest includes the "
    "caller's vector (API-byte identity), and a wrapper-generated vector would make an honest retry a false "
    "conflict. Pass the embedding, or use record(text, idempotency_key=...) for an engine-embedded keyed write.";

// Parameter positions shared by record and record_text up to `namespace`.
enum RecordArg : std::size_t { kText = 0, kType, kImportance, kValence, kHalfLife, kMetadata };

bool metadata_of(const Args& a, std::size_t idx, nlohmann::json& out) {
  PyObject* v = a.opt(idx);
  if (v == nullptr) {
    out = nlohmann::json::object();
    return true;
  }
  if (!PyDict_Check(v)) {
    raise(PyExc_TypeError,
          fmt::format("{}() argument '{}' must be dict, not {}", a.spec().qualname, a.name(idx), type_name(v)));
    return false;
  }
  return py_to_json(v, out);
}

// The scalar and text fields common to record and record_text, at their own positions.
bool common_fields(const Args& a, RecordInput& in, std::size_t ns_idx) {
  if (!to_string(a, kText, in.text)) return false;
  if (a[kType] != nullptr && !to_string(a, kType, in.memory_type)) return false;
  if (a[kImportance] != nullptr && !to_f64(a, kImportance, in.importance)) return false;
  if (a[kValence] != nullptr && !to_f64(a, kValence, in.valence)) return false;
  if (a[kHalfLife] != nullptr && !to_f64(a, kHalfLife, in.half_life)) return false;
  if (a[ns_idx] != nullptr && !to_string(a, ns_idx, in.namespace_)) return false;
  if (a[ns_idx + 1] != nullptr && !to_f64(a, ns_idx + 1, in.certainty)) return false;
  if (a[ns_idx + 2] != nullptr && !to_string(a, ns_idx + 2, in.domain)) return false;
  if (a[ns_idx + 3] != nullptr && !to_string(a, ns_idx + 3, in.source)) return false;
  if (!to_opt_string(a, ns_idx + 4, in.emotional_state)) return false;
  return true;
}

PyObject* rid_or_raise(const Result<std::string>& rid) {
  if (!rid) return raise_engine_error(rid.error());
  return py_str(*rid);
}

// record($self, text, memory_type, importance, valence, half_life, metadata, embedding,
//        namespace, certainty, domain, source, emotional_state, idempotency_key, created_at)
PyObject* record_body(PyObject* self, Args& a) {
  RecordInput in;
  std::optional<std::vector<float>> embedding;
  if (!common_fields(a, in, 7)) return nullptr;
  if (a.opt(kMetadata) != nullptr && !PyDict_Check(a.opt(kMetadata))) {
    nlohmann::json unused;
    return metadata_of(a, kMetadata, unused) ? nullptr : nullptr;
  }
  if (!to_opt_f32_vec(a, 6, embedding)) return nullptr;
  if (!to_opt_string(a, 12, in.idempotency_key)) return nullptr;
  if (!to_opt_f64(a, 13, in.created_at)) return nullptr;
  PyVelmoraDB& db = native_of(self);
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  if (!metadata_of(a, kMetadata, in.metadata)) return nullptr;
  // Checked here, under the name the caller used: each route below checks again under its own.
  if (Status s = check_record_scalars("record", in.importance, in.valence, in.certainty, in.half_life, in.created_at);
      !s)
    return raise_engine_error(s.error());
  if (embedding) {
    in.embedding = std::move(*embedding);
    return rid_or_raise(record_with_idempotency(*e, in));
  }
  if (has_embedder(*e)) return rid_or_raise(record_text(*e, in));
  if (in.idempotency_key) return raise(PyExc_ValueError, kKeyNeedsEngineEmbedder);
  if (!embed_text(db, in.text, in.embedding)) return nullptr;
  return rid_or_raise(record_with_idempotency(*e, in));
}

// record_text($self, text, memory_type, importance, valence, half_life, metadata, namespace,
//             certainty, domain, source, emotional_state, created_at)
PyObject* record_text_body(PyObject* self, Args& a) {
  RecordInput in;
  if (!common_fields(a, in, 6)) return nullptr;
  if (a.opt(kMetadata) != nullptr && !PyDict_Check(a.opt(kMetadata))) {
    nlohmann::json unused;
    return metadata_of(a, kMetadata, unused) ? nullptr : nullptr;
  }
  if (!to_opt_f64(a, 11, in.created_at)) return nullptr;
  PyVelmoraDB& db = native_of(self);
  if (db.engine() == nullptr) return raise_closed();
  if (Status s =
          check_record_scalars("record_text", in.importance, in.valence, in.certainty, in.half_life, in.created_at);
      !s)
    return raise_engine_error(s.error());
  if (!embed_text(db, in.text, in.embedding)) return nullptr;
  if (!metadata_of(a, kMetadata, in.metadata)) return nullptr;  // after the embedder, as documented
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  return rid_or_raise(record_with_idempotency(*e, in));
}

PyObject* embed_body(PyObject* self, Args& a) {
  std::string text;
  if (!to_string(a, 0, text)) return nullptr;
  std::vector<float> v;
  if (!embed_text(native_of(self), text, v)) return nullptr;
  return py_float_list(v);
}

// One batch item: the keys in their documented order, each with its default; a key given as
// None is a TypeError except where None means "not given".
class ItemReader {
 public:
  ItemReader(PyObject* dict, Py_ssize_t pos) : dict_(dict), pos_(pos) {}

  // nullptr when absent; the borrowed value otherwise (None included). Key objects are made
  // once per name and kept: a batch looks up fourteen keys in every item.
  PyObject* get(const char* key) {
    static std::unordered_map<std::string_view, PyObject*> keys;  // interned, never freed
    auto it = keys.find(key);
    if (it == keys.end()) {
      PyObject* k = PyUnicode_InternFromString(key);
      if (k == nullptr) {
        PyErr_Clear();
        return PyDict_GetItemString(dict_, key);
      }
      it = keys.emplace(key, k).first;
    }
    return PyDict_GetItem(dict_, it->second);  // borrowed; no error when absent
  }
  std::string what(const char* key) const { return fmt::format("inputs[{}]['{}']", pos_, key); }

  bool str(const char* key, std::string& out) {
    PyObject* v = get(key);
    if (v == nullptr) return true;
    if (PyUnicode_Check(v)) {
      auto s = utf8_of(v);
      if (!s) return false;
      out.assign(*s);
      return true;
    }
    return value_to_string(v, what(key), out);
  }
  bool num(const char* key, double& out) {
    PyObject* v = get(key);
    if (v == nullptr) return true;
    if (PyFloat_Check(v)) {
      out = PyFloat_AsDouble(v);
      return true;
    }
    return value_to_f64(v, what(key), out);
  }
  bool opt_str(const char* key, std::optional<std::string>& out) {
    PyObject* v = get(key);
    if (v == nullptr || v == Py_None) return true;
    std::string s;
    if (!value_to_string(v, what(key), s)) return false;
    out = std::move(s);
    return true;
  }
  bool opt_num(const char* key, std::optional<double>& out) {
    PyObject* v = get(key);
    if (v == nullptr || v == Py_None) return true;
    double d = 0.0;
    if (!value_to_f64(v, what(key), d)) return false;
    out = d;
    return true;
  }

 private:
  PyObject* dict_;
  Py_ssize_t pos_;
};

PyObject* record_batch_body(PyObject* self, Args& a) {
  PyObject* inputs = a[0];
  if (PyUnicode_Check(inputs) || !PySequence_Check(inputs))
    return raise(PyExc_TypeError, fmt::format("VelmoraDB.record_batch() argument 'inputs' must be a sequence of "
                                              "dicts, not {}",
                                              type_name(inputs)));
  const Py_ssize_t n = PySequence_Size(inputs);
  if (n < 0) return nullptr;
  std::vector<Ref> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t pos = 0; pos < n; ++pos) {
    Ref item(PySequence_GetItem(inputs, pos));
    if (!item) return nullptr;
    if (!PyDict_Check(item.get()))
      return raise(PyExc_TypeError, fmt::format("VelmoraDB.record_batch() argument 'inputs': item {} must be dict, "
                                                "not {}",
                                                pos, type_name(item.get())));
    items.push_back(std::move(item));
  }
  PyVelmoraDB& db = native_of(self);
  if (db.engine() == nullptr) return raise_closed();

  std::vector<RecordInput> batch(items.size());
  for (std::size_t pos = 0; pos < items.size(); ++pos) {
    ItemReader r(items[pos].get(), static_cast<Py_ssize_t>(pos));
    RecordInput& in = batch[pos];
    if (r.get("text") == nullptr) return raise(PyExc_ValueError, "Each input must have a 'text' key");
    if (!r.str("text", in.text) || !r.str("memory_type", in.memory_type) || !r.num("importance", in.importance) ||
        !r.num("valence", in.valence) || !r.num("half_life", in.half_life))
      return nullptr;
    // A metadata of None is stored as an empty object, as `record` stores it.
    if (PyObject* m = r.get("metadata"); m != nullptr && m != Py_None) {
      if (!py_to_json(m, in.metadata)) return nullptr;
    }
    PyObject* key = r.get("idempotency_key");
    const bool keyed = key != nullptr && key != Py_None;
    if (PyObject* emb = r.get("embedding"); emb != nullptr && emb != Py_None) {
      if (!value_to_f32_vec(emb, r.what("embedding"), in.embedding)) return nullptr;
    } else if (keyed) {
      return raise(PyExc_ValueError, kBatchKeyNeedsEmbedding);
    } else if (!embed_text(db, in.text, in.embedding)) {
      return nullptr;
    }
    if (!r.str("namespace", in.namespace_) || !r.num("certainty", in.certainty) || !r.str("domain", in.domain) ||
        !r.str("source", in.source) || !r.opt_str("emotional_state", in.emotional_state) ||
        !r.opt_str("idempotency_key", in.idempotency_key) || !r.opt_num("created_at", in.created_at))
      return nullptr;
  }
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::vector<std::string>> rids = record_batch(*e, batch);
  if (!rids) return raise_engine_error(rids.error());
  return py_str_list(*rids);
}

constexpr Binding kRecord{kCls, "record", record_body};
constexpr Binding kRecordText{kCls, "record_text", record_text_body};
constexpr Binding kEmbed{kCls, "embed", embed_body};
constexpr Binding kRecordBatch{kCls, "record_batch", record_batch_body};

const MethodEntry kEntries[] = {
    {"record", reinterpret_cast<void*>(&method_entry<kRecord>)},
    {"record_text", reinterpret_cast<void*>(&method_entry<kRecordText>)},
    {"record_batch", reinterpret_cast<void*>(&method_entry<kRecordBatch>)},
    {"embed", reinterpret_cast<void*>(&method_entry<kEmbed>)},
};

}  // namespace

std::span<const MethodEntry> memory_entries() { return kEntries; }

}  // namespace velmoradb::py
