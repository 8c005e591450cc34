// The replication methods of VelmoraDB: extract_ops_since, apply_ops, get_peer_watermark and
// set_peer_watermark. The op dict (ten keys) is the exchange format between stores: what
// extract_ops_since builds, apply_ops reads back by name. Peers are not authenticated here;
// the host's transport must do it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "distributed/replication.hpp"
#include "engine/engine.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"
#include "py_engine/py_types.hpp"

namespace velmoradb::py {
namespace {

constexpr const char* kCls = "VelmoraDB";

constexpr std::array<const char*, 10> kOpKeys = {"op_id",  "op_type",        "timestamp",    "target_rid", "payload",
                                                 "actor_id", "hlc", "embedding_hash", "origin_actor", "embedding"};
constexpr std::array<const char*, 2> kApplyKeys = {"ops_applied", "ops_skipped"};
constexpr std::array<const char*, 2> kWatermarkKeys = {"hlc", "op_id"};
DictForm g_op_form{kOpKeys};
DictForm g_apply_form{kApplyKeys};
DictForm g_watermark_form{kWatermarkKeys};

PyObject* py_bytes(std::span<const std::uint8_t> b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}
PyObject* py_bytes_or_none(const std::optional<std::vector<std::uint8_t>>& b) {
  if (!b) Py_RETURN_NONE;
  return py_bytes(*b);
}

PyObject* op_to_dict(const OpLogEntry& op) {
  PyObject* d = g_op_form.new_dict();
  if (d == nullptr) return nullptr;
  Ref keep(d);
  const bool ok = g_op_form.put(d, 0, py_str(op.op_id)) && g_op_form.put(d, 1, py_str(op.op_type)) &&
                  g_op_form.put(d, 2, PyFloat_FromDouble(op.timestamp)) &&
                  g_op_form.put(d, 3, py_str_or_none(op.target_rid)) && g_op_form.put(d, 4, json_to_py(op.payload)) &&
                  g_op_form.put(d, 5, py_str(op.actor_id)) && g_op_form.put(d, 6, py_bytes(op.hlc)) &&
                  g_op_form.put(d, 7, py_bytes_or_none(op.embedding_hash)) &&
                  g_op_form.put(d, 8, py_str(op.origin_actor)) && g_op_form.put(d, 9, py_bytes_or_none(op.embedding));
  return ok ? keep.release() : nullptr;
}

// One member of an op dict: borrowed, nullptr when absent (with no error set) or on a lookup
// failure (with the error set).
PyObject* member(PyObject* dict, const char* key) { return PyDict_GetItemString(dict, key); }

bool required(PyObject* dict, const char* key, PyObject*& out) {
  out = member(dict, key);
  if (out != nullptr) return true;
  if (!PyErr_Occurred()) raise(PyExc_ValueError, fmt::format("Each op must have '{}'", key));
  return false;
}

bool opt_bytes(PyObject* dict, const char* key, std::size_t op_idx, std::optional<std::vector<std::uint8_t>>& out) {
  PyObject* v = member(dict, key);
  if (v == nullptr || v == Py_None) return !PyErr_Occurred();
  std::vector<std::uint8_t> bytes;
  if (!value_to_byte_vec(v, fmt::format("'{}' of op {}", key, op_idx), bytes)) return false;
  out = std::move(bytes);
  return true;
}

// One op dict as an OpLogEntry, its keys read in the op dict's order.
bool op_from_dict(PyObject* dict, std::size_t op_idx, OpLogEntry& op) {
  const auto what = [&](const char* key) { return fmt::format("'{}' of op {}", key, op_idx); };
  PyObject* v = nullptr;
  if (!required(dict, "op_id", v) || !value_to_string(v, what("op_id"), op.op_id)) return false;
  if (!required(dict, "op_type", v) || !value_to_string(v, what("op_type"), op.op_type)) return false;
  if (!required(dict, "timestamp", v) || !value_to_f64(v, what("timestamp"), op.timestamp)) return false;
  v = member(dict, "target_rid");
  if (v != nullptr && v != Py_None) {
    std::string rid;
    if (!value_to_string(v, what("target_rid"), rid)) return false;
    op.target_rid = std::move(rid);
  } else if (PyErr_Occurred()) {
    return false;
  }
  v = member(dict, "payload");
  if (v != nullptr) {
    // A NaN in a payload is refused by apply_ops, naming the key, instead of arriving as null.
    if (!py_to_json(v, op.payload, NonFinite::Keep)) return false;
  } else if (PyErr_Occurred()) {
    return false;
  }
  if (!required(dict, "actor_id", v) || !value_to_string(v, what("actor_id"), op.actor_id)) return false;
  if (!required(dict, "hlc", v) || !value_to_byte_vec(v, what("hlc"), op.hlc)) return false;
  if (!opt_bytes(dict, "embedding_hash", op_idx, op.embedding_hash)) return false;
  if (!required(dict, "origin_actor", v) || !value_to_string(v, what("origin_actor"), op.origin_actor)) return false;
  return opt_bytes(dict, "embedding", op_idx, op.embedding);
}

// extract_ops_since($self, since_hlc=None, since_op_id=None, exclude_actor=None, limit=1000)
PyObject* extract_ops_since_body(PyObject* self, Args& a) {
  ExtractRequest req;
  if (a.opt(0) != nullptr) {
    std::vector<std::uint8_t> hlc;
    if (!to_byte_vec(a, 0, hlc)) return nullptr;
    req.since_hlc = std::move(hlc);
  }
  if (!to_opt_string(a, 1, req.since_op_id) || !to_opt_string(a, 2, req.exclude_actor)) return nullptr;
  if (a[3] != nullptr && !to_u64(a, 3, req.limit)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::vector<OpLogEntry>> ops = [&] {
    auto w = e->lock_writer();
    return extract_ops_since(w, e->cipher_ptr(), req);
  }();
  if (!ops) return raise_engine_error(ops.error());
  return py_list_of(*ops, op_to_dict);
}

// The `since` argument of apply_ops: None or a watermark dict ({"hlc", "op_id"}, as
// get_peer_watermark returns it). A dict with neither key (the `or {}` of a first pull) is a
// pull from the first op, as extract_ops_since reads it; one with a single key names no place.
bool since_from_arg(PyObject* v, std::optional<PeerWatermark>& out) {
  if (v == nullptr) return true;
  if (!PyDict_Check(v)) {
    raise(PyExc_TypeError, fmt::format("apply_ops() argument 'since' must be a watermark dict or None, not {}",
                                       type_name(v)));
    return false;
  }
  PyObject* hlc = member(v, "hlc");
  if (hlc == nullptr && PyErr_Occurred()) return false;
  PyObject* op_id = member(v, "op_id");
  if (op_id == nullptr && PyErr_Occurred()) return false;
  const bool has_hlc = hlc != nullptr && hlc != Py_None, has_id = op_id != nullptr && op_id != Py_None;
  if (!has_hlc && !has_id) return true;
  if (!has_hlc || !has_id) {
    raise(PyExc_ValueError,
          "apply_ops() argument 'since' must hold both 'hlc' and 'op_id' (as get_peer_watermark returns them), or "
          "neither for a pull from the first op");
    return false;
  }
  PeerWatermark mark;
  if (!value_to_byte_vec(hlc, "'hlc' of since", mark.hlc) || !value_to_string(op_id, "'op_id' of since", mark.op_id))
    return false;
  out = std::move(mark);
  return true;
}

// The host's list of op dicts as apply_ops takes it: every dict is converted once up front, so
// that a bad one is refused before anything of the batch is applied, keeping only its place
// (op_id and hlc); the ops themselves are converted again a slice at a time as the engine takes
// them, each slice freeing the one before, so a large batch never stands whole as ops. A batch
// of one slice keeps what the first reading converted.
class PyOpFeed final : public OpFeed {
 public:
  // False with the Python error set when `seq` holds an op that is not a dict or does not convert.
  bool read(PyObject* seq, std::string_view qualname) {
    // The ops as the call passed them: Python code run while the batch is applied (a payload
    // value's __str__, the Python embedder) may change the caller's list, never this tuple.
    seq_ = Ref(PySequence_Tuple(seq));
    if (!seq_) return false;
    qualname_ = qualname;
    const Py_ssize_t n = PyTuple_Size(seq_.get());
    if (n < 0) return false;
    const auto count = static_cast<std::size_t>(n);
    places_.reserve(count);
    const bool keep = count <= kApplySliceOps;
    if (keep) ops_.resize(count);
    for (Py_ssize_t pos = 0; pos < n; ++pos) {
      OpLogEntry op;
      OpLogEntry& into = keep ? ops_[static_cast<std::size_t>(pos)] : op;
      if (!convert(pos, into)) return false;
      places_.push_back(OpPlace{into.op_id, into.hlc});
    }
    held_ = keep ? count : 0;
    return true;
  }
  [[nodiscard]] std::span<const OpPlace> places() const override { return places_; }
  [[nodiscard]] Result<std::span<const OpLogEntry>> slice(std::size_t start, std::size_t count) override {
    if (start == 0 && held_ > 0 && count == held_) return std::span<const OpLogEntry>(ops_);
    release();
    ops_.resize(count);
    // The dicts themselves can still be changed by Python code run since the first reading:
    // an op that no longer converts, or names another place in the batch, ends it here (the
    // slices before this one are committed).
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t idx = start + k;
      const auto changed = [&](std::string_view why) {
        return err::invalid_input(fmt::format(
            "apply_ops: op {} changed while the batch was applied ({}); apply_ops stopped at op {}: the ops before it "
            "were applied, it and the ops after it were not",
            idx, why, start));
      };
      if (!convert(static_cast<Py_ssize_t>(idx), ops_[k])) return fail(changed(take_exception_text()));
      if (ops_[k].op_id != places_[idx].op_id || ops_[k].hlc != places_[idx].hlc)
        return fail(changed("its op_id or hlc is not the one read first"));
    }
    return std::span<const OpLogEntry>(ops_);
  }
  void release() override {
    ops_.clear();
    ops_.shrink_to_fit();
    held_ = 0;
  }

 private:
  bool convert(Py_ssize_t pos, OpLogEntry& op) const {
    PyObject* item = PyTuple_GetItem(seq_.get(), pos);  // borrowed: the tuple holds it
    if (item == nullptr) return false;
    if (!PyDict_Check(item)) {
      raise(PyExc_TypeError,
            fmt::format("{}() argument 'ops': item {} must be dict, not {}", qualname_, pos, type_name(item)));
      return false;
    }
    return op_from_dict(item, static_cast<std::size_t>(pos), op);
  }

  Ref seq_;  // the snapshot of the call's argument
  std::string qualname_;
  std::vector<OpPlace> places_;
  std::vector<OpLogEntry> ops_;
  std::size_t held_ = 0;  // ops_ holds the whole batch as the first reading converted it
};

// apply_ops($self, ops, *, peer=None, since=None)
PyObject* apply_ops_body(PyObject* self, Args& a) {
  PyObject* seq = a[0];
  if (!PyList_Check(seq) && !PyTuple_Check(seq))
    return raise(PyExc_TypeError, fmt::format("{}() argument 'ops' must be a list or tuple of dicts, not {}",
                                              a.spec().qualname, type_name(seq)));
  PyOpFeed feed;
  if (!feed.read(seq, a.spec().qualname)) return nullptr;
  std::optional<std::string> peer;
  if (!to_opt_string(a, 1, peer)) return nullptr;
  PulledFrom pulled;
  if (!since_from_arg(a.opt(2), pulled.since)) return nullptr;
  if (!peer && a.opt(2) != nullptr)
    return raise(PyExc_ValueError, "apply_ops() argument 'since' needs 'peer': the peer the batch was pulled from");
  if (peer) pulled.peer = std::move(*peer);
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // A store whose only embedder is a Python object embeds what it receives through it.
  Result<ApplyOpsResult> r =
      apply_ops(*e, feed, python_encoder_of(native_of(self)), a.opt(1) != nullptr ? &pulled : nullptr);
  if (!r) return raise_engine_error(r.error());
  PyObject* d = g_apply_form.new_dict();
  if (d == nullptr) return nullptr;
  Ref keep(d);
  if (!g_apply_form.put(d, 0, PyLong_FromUnsignedLongLong(r->ops_applied)) ||
      !g_apply_form.put(d, 1, PyLong_FromUnsignedLongLong(r->ops_skipped)))
    return nullptr;
  return keep.release();
}

// get_peer_watermark($self, peer_actor)
PyObject* get_peer_watermark_body(PyObject* self, Args& a) {
  std::string peer;
  if (!to_string(a, 0, peer)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::optional<PeerWatermark>> wm = [&] {
    auto w = e->lock_writer();
    return get_peer_watermark(w, peer);
  }();
  if (!wm) return raise_engine_error(wm.error());
  if (!*wm) Py_RETURN_NONE;
  PyObject* d = g_watermark_form.new_dict();
  if (d == nullptr) return nullptr;
  Ref keep(d);
  if (!g_watermark_form.put(d, 0, py_bytes((*wm)->hlc)) || !g_watermark_form.put(d, 1, py_str((*wm)->op_id)))
    return nullptr;
  return keep.release();
}

// set_peer_watermark($self, peer_actor, hlc, op_id)
PyObject* set_peer_watermark_body(PyObject* self, Args& a) {
  std::string peer, op_id;
  std::vector<std::uint8_t> hlc;
  if (!to_string(a, 0, peer) || !to_byte_vec(a, 1, hlc) || !to_string(a, 2, op_id)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Status s = [&] {
    auto w = e->lock_writer();
    return set_peer_watermark(w, peer, hlc, op_id);
  }();
  if (!s) return raise_engine_error(s.error());
  Py_RETURN_NONE;
}

constexpr Binding kExtractOpsSince{kCls, "extract_ops_since", extract_ops_since_body};
constexpr Binding kApplyOps{kCls, "apply_ops", apply_ops_body};
constexpr Binding kGetPeerWatermark{kCls, "get_peer_watermark", get_peer_watermark_body};
constexpr Binding kSetPeerWatermark{kCls, "set_peer_watermark", set_peer_watermark_body};

const MethodEntry kEntries[] = {
    {"extract_ops_since", reinterpret_cast<void*>(&method_entry<kExtractOpsSince>)},
    {"apply_ops", reinterpret_cast<void*>(&method_entry<kApplyOps>)},
    {"get_peer_watermark", reinterpret_cast<void*>(&method_entry<kGetPeerWatermark>)},
    {"set_peer_watermark", reinterpret_cast<void*>(&method_entry<kSetPeerWatermark>)},
};

}  // namespace

std::span<const MethodEntry> replication_entries() { return kEntries; }

}  // namespace velmoradb::py
