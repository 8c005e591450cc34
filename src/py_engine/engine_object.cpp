// VelmoraDB: construction, the embedder bridge, close, stats, the op-log entry, policies and
// getters.
#include "engine/open/open.hpp"
#include "py_engine/engine_object.hpp"

#include <array>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "distributed/replicated_ops.hpp"
#include "embedder/builtin.hpp"
#include "engine/open/default_open.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/index/search_state.hpp"
#include "engine/open/stats.hpp"
#include "engine/write_rows/importance.hpp"
#include "py_engine/py_errors.hpp"
#include "py_engine/py_types.hpp"

namespace velmoradb::py {

// `workers` starts from `e` before `e` is moved into `engine`. Members initialise in declaration
// order, whatever order this list has, so the class must keep `workers` declared ahead of
// `engine`; otherwise the threads would be started on an emptied reference. `owner_pid` records
// the creating process so that a copy carried over by fork() can be told apart later.
EngineShare::EngineShare(EngineRef e)
    : workers(start_background_workers(e, materializer_worker_count())),
      engine(std::move(e)),
      owner_pid(this_process_id()) {}

// Threads stop first, then the worker set goes, then the engine reference. The order is spelled
// out because implicit destruction runs in reverse declaration order and would let go of the
// engine first. `workers` is null when close() or set_embedder_named has already taken it away,
// hence the check.
EngineShare::~EngineShare() {
  if (workers) workers->stop();
  workers.reset();
  engine.reset();
}

namespace {
// Shares by engine. Touched only under the interpreter lock, which the binding never releases.
std::map<const VelmoraDB*, std::weak_ptr<EngineShare>> g_shares;
}  // namespace

// Gives every Python object over one engine the same share, so an engine gets one set of
// background workers and the share's use count tells how many holders there are. close() and
// set_embedder_named both base their decisions on that count, so a share should be obtained here
// and not built directly.
ShareRef share_of(EngineRef engine) {
  // Sweeps out entries whose share has died, so the map does not grow with every store opened and
  // closed. It also removes stale keys: a new engine may be allocated at the address of a dead
  // one.
  for (auto it = g_shares.begin(); it != g_shares.end();) {
    if (it->second.expired()) it = g_shares.erase(it);
    else ++it;
  }
  if (auto it = g_shares.find(engine.get()); it != g_shares.end()) {
    // On a hit the `engine` argument is dropped at return, which leaves the share's own reference
    // as the one that counts.
    if (ShareRef held = it->second.lock()) return held;
  }
  // The key is read before the move, since `engine.get()` is null afterwards.
  const VelmoraDB* key = engine.get();
  auto share = std::make_shared<EngineShare>(std::move(engine));
  g_shares[key] = share;
  return share;
}

// Stops threads but frees nothing: objects that Python still holds at exit keep their shares. A
// share's destructor may later call stop() on the same workers again, so stop() has to accept a
// second call. Destroying a share does not alter the map, so the loop stays valid even if the lock
// taken here turns out to be the last reference.
void stop_every_engine_at_exit() {
  for (auto& [key, weak] : g_shares) {
    ShareRef share = weak.lock();
    if (!share || share->owner_pid != this_process_id()) continue;  // the parent's, after a fork
    if (share->workers) share->workers->stop();
    if (share->engine) stop_engine_threads(*share->engine);
  }
}

// The share goes first, so if this was its last holder the threads are joined and the engine
// released before the embedder is let go. Dropping a Python object can run Python code, so this
// destructor needs the interpreter lock.
PyVelmoraDB::~PyVelmoraDB() {
  inner.reset();
  embedder = Ref();
}

// The path is copied out before `share` is moved, and it stays with the object after close(). A
// null share produces an object that already counts as closed. Python's None is treated as no
// embedder.
std::unique_ptr<PyVelmoraDB> PyVelmoraDB::from_engine(ShareRef share, PyObject* embedder) {
  auto db = std::make_unique<PyVelmoraDB>();
  if (share && share->engine) db->path = share->engine->path;
  db->inner = std::move(share);
  if (embedder != nullptr && embedder != Py_None) db->embedder = Ref::borrow(embedder);
  return db;
}

namespace {

// "<velmoradb.VelmoraDB path='notes.db'>", with " closed" once close() has run: the path the
// store was opened with, in Python's own quoting so that any character in it reads back.
PyObject* vdb_repr(PyObject* self) {
  const PyVelmoraDB& db = native_of(self);
  // Uses the object's own copy of the path, not the engine's, so a closed object can still be
  // printed.
  Ref path(py_str(db.path));
  if (!path) return nullptr;
  return PyUnicode_FromFormat("<%s.VelmoraDB path=%R%s>", kModuleName, path.get(),
                              db.engine() == nullptr ? " closed" : "");
}

}  // namespace

// Returns null with the "closed" exception already set, so a caller needs only to return nullptr.
// The bodies that take arguments convert them before calling this, so a bad argument is reported
// ahead of a closed store.
VelmoraDB* open_engine_of(PyObject* self) {
  VelmoraDB* e = native_of(self).engine();
  if (e == nullptr) raise_closed();
  return e;
}

// ---------------------------------------------------------------------------------------------
// Embedder identity and the embedder bridge.

namespace {

// A str-valued attribute, or nullopt (missing, raising or not a str: errors discarded).
std::optional<std::string> str_attr(PyObject* obj, const char* name) {
  Ref v(PyObject_GetAttrString(obj, name));
  if (!v) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyUnicode_Check(v.get())) return std::nullopt;
  auto s = utf8_of(v.get());
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(*s);
}

// The vector rule: a non-str sequence of numbers converts; anything else is given one more
// chance through its `tolist()`. `strict` (the set_embedder probe) turns every failure into
// false with no error set; otherwise errors of tolist and of the final conversion propagate.
enum class VecOutcome { Ok, NotNumeric, Raised };

VecOutcome vector_rule(PyObject* value, std::vector<float>& out) {
  // A str is itself a Python sequence, so it is kept away from the numeric conversion and falls
  // through to `tolist()`. It has no such method, so a str result ends as Raised with an
  // AttributeError set.
  if (!PyUnicode_Check(value) && value_to_f32_vec(value, "embedder output", out)) return VecOutcome::Ok;
  // The first conversion may have left an exception set, and Python code must not be called with
  // one pending. From here on, the error a caller sees comes from `tolist()` or from the second
  // conversion.
  PyErr_Clear();
  Ref listed(PyObject_CallMethod(value, "tolist", nullptr));
  if (!listed) return VecOutcome::Raised;
  if (PyUnicode_Check(listed.get())) {
    raise(PyExc_TypeError, "embedder output: tolist() returned a str, not a sequence of numbers");
    return VecOutcome::Raised;
  }
  if (value_to_f32_vec(listed.get(), "embedder output", out)) return VecOutcome::Ok;
  return VecOutcome::Raised;
}

}  // namespace

// Both ends of the range are accepted: 1 and kMaxEmbeddingDim pass, while 0 and kMaxEmbeddingDim +
// 1 raise ValueError. `out` has already been written when the range check fails, so callers must
// go by the return value.
bool to_embedding_dim(const Args& a, std::size_t idx, std::uint64_t& out) {
  if (!to_u64(a, idx, out)) return false;
  if (out == 0 || out > kMaxEmbeddingDim) {
    raise(PyExc_ValueError, fmt::format("{}() argument '{}' must be between 1 and {}, got {}", a.spec().qualname,
                                        a.spec().names[idx], kMaxEmbeddingDim, out));
    return false;
  }
  return true;
}

// An argument that was left out stays nullopt and is not replaced by a namespace; only a given
// string goes through default_namespace.
bool to_opt_namespace(const Args& a, std::size_t idx, std::optional<std::string>& out) {
  if (!to_opt_string(a, idx, out)) return false;
  if (out) *out = default_namespace(*out);
  return true;
}

// Returns false only with a Python exception set. It lets the embedder through without comparing
// anything when the caller opted out, when there is no engine, or when the store has no recorded
// identity. Otherwise the embedder must declare exactly the recorded digest.
bool verify_embedder_identity(VelmoraDB* engine, PyObject* embedder, bool allow_unverified) {
  if (allow_unverified || engine == nullptr) return true;
  // The lambda limits the writer lock to the read. It has to be released before `str_attr` runs,
  // because reading an attribute can execute the embedder's own Python code, and that code may
  // call back into this store.
  Result<std::optional<EmbedderIdentity>> recorded = [&] {
    auto w = engine->lock_writer();
    return read_embedder_identity(w.conn());
  }();
  if (!recorded) {
    raise_engine_error(recorded.error());
    return false;
  }
  if (!*recorded) return true;
  const EmbedderIdentity& id = **recorded;
  std::optional<std::string> declared = str_attr(embedder, "fingerprint");
  // `digest` is looked at only when `fingerprint` is missing or not a str. An embedder whose
  // `fingerprint` differs is refused even if its `digest` matches.
  if (!declared) declared = str_attr(embedder, "digest");
  if (declared && *declared == id.digest) return true;
  const std::string phrase =
      declared ? "declares fingerprint " + quote_for_message(*declared) : std::string("declares no `fingerprint` or `digest`");
  raise(PyExc_RuntimeError,
        fmt::format("this database's vectors were built by {} (digest {}, dim {}), and the embedder being attached "
                    "{}. Queries would be encoded in a different space than the vectors they are compared against, "
                    "and cosine distance still returns a plausible number for unrelated spaces \u2014 so the results "
                    "would look fine and be wrong. Options: attach the embedder that built them; set `.fingerprint "
                    "= \"{}\"` on your embedder if it IS that model; call reembed() to rebuild the vectors in the new "
                    "space; or pass allow_unverified_embedder=True if you accept the risk.",
                    id.name.value_or("<unnamed>"), id.digest, id.dim, phrase, id.digest));
  return false;
}

namespace {

// The width the constructor opens a new store at when `embedding_dim` is left out.
constexpr std::size_t kConstructorDefaultDim = 384;

// The engine's no-embedder text; on a store at the constructor's default width, which no model
// of this build makes, also the one argument that gets a store that embeds text by itself.
std::string no_embedder_message(const PyVelmoraDB& db) {
  std::string text(err::no_embedder().message);
  const VelmoraDB* e = db.engine();
  if (e != nullptr && e->dim == kConstructorDefaultDim)
    text += fmt::format(" This store holds {}-dimensional vectors (the default embedding_dim), which no model of "
                        "this build makes; a new store opened with embedding_dim={} (VelmoraDB(path, "
                        "embedding_dim={})) embeds text with the built-in model.",
                        e->dim, kBuiltinDim, kBuiltinDim);
  return text;
}

}  // namespace

// The engine's own embedder wins whenever it has one; the attached Python object is the fallback.
// On false a Python exception is set, whichever path failed, and that is what python_encoder_of
// relies on to build its error text.
bool embed_text(PyVelmoraDB& db, std::string_view text, std::vector<float>& out) {
  if (VelmoraDB* e = db.engine(); e != nullptr && has_embedder(*e)) {
    Result<std::vector<float>> v = embed(*e, text);
    if (!v) {
      raise_engine_error(v.error());
      return false;
    }
    out = std::move(*v);
    return true;
  }
  if (!db.embedder) {
    raise(PyExc_RuntimeError, no_embedder_message(db));
    return false;
  }
  Ref text_obj(py_str(text));
  if (!text_obj) return false;
  Ref result(PyObject_CallMethod(db.embedder.get(), "encode", "O", text_obj.get()));
  if (!result) return false;  // encode's own exception, unchanged
  return vector_rule(result.get(), out) == VecOutcome::Ok;
}

// Takes the pending exception away, leaving none set, and describes it as type and text: a
// ValueError raised with "bad" gives "ValueError: bad". Normalising first turns a lazily stored
// value into a real instance so that str() works on it. With nothing pending the result is
// "Exception".
std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // PyErr_Fetch hands over owned references, and these wrappers release them on return.
  Ref t(type), v(value), b(tb);
  std::string described = type != nullptr ? type_name(value != nullptr ? value : type) : "Exception";
  if (value != nullptr) {
    Ref text(PyObject_Str(value));
    if (text) {
      if (auto s = utf8_of(text.get())) described += ": " + std::string(*s);
    }
    // The exception's own `__str__` may raise, or its text may not convert to UTF-8. That second
    // error is discarded and the type name alone is returned.
    PyErr_Clear();
  }
  return described;
}

// Returns an empty encoder when there is no Python embedder, when the store is closed, or when the
// engine can embed by itself. The returned function keeps a reference to `db`, so it must not
// outlive that object, and it calls Python, so it must run under the interpreter lock.
CallerEncoder python_encoder_of(PyVelmoraDB& db) {
  VelmoraDB* e = db.engine();
  if (!db.embedder || e == nullptr || has_embedder(*e)) return {};
  return [&db](std::string_view text) -> Result<std::vector<float>> {
    std::vector<float> v;
    if (embed_text(db, text, v)) return v;
    // The engine reports failures through Result, so the Python exception is turned into text here
    // and cleared instead of staying pending while engine code carries on.
    return fail(err::inference("the Python embedder failed: " + take_exception_text()));
  };
}

// ---------------------------------------------------------------------------------------------
// Construction.

namespace {

constexpr const char* kCls = "VelmoraDB";

// Local model folders are not part of this build; checked before anything is opened so that a
// refused call leaves no database file behind.
constexpr const char* kModelDirRefusal =
    "model_dir: loading an embedding model from a local directory needs the optional local-model runtime, which "
    "this build of velmoradb does not include. Use the built-in model (embedding_dim=64), "
    "set_embedder_named(...) for a catalog model, or pass your own embedder object.";

// Copies the key only if it has exactly 32 bytes; 31 or 33 raise ValueError and leave `key`
// untouched. The source buffer is overwritten with zeros on both outcomes, so it cannot be used
// again after this call.
bool key_of(std::vector<std::uint8_t>& bytes, std::array<std::uint8_t, 32>& key) {
  if (bytes.size() != 32) {
    std::fill(bytes.begin(), bytes.end(), 0);
    raise(PyExc_ValueError, "encryption_key must be exactly 32 bytes");
    return false;
  }
  std::copy(bytes.begin(), bytes.end(), key.begin());
  std::fill(bytes.begin(), bytes.end(), 0);
  return true;
}

// Converts all arguments before opening anything, then opens the engine, checks the embedder
// against the store and allocates the Python object last. Until that allocation succeeds `native`
// owns the engine, so every early return releases it. The embedder's `encode` is not called here,
// unlike in set_embedder.
PyObject* vdb_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    static const ParamSpec& spec = params_of(kCls, kCls);
    Args a(spec);
    if (!match_tuple(a, args, kwargs)) return nullptr;
    std::string path = ":memory:";
    std::uint64_t dim = 384;
    std::optional<std::string> model_dir;
    bool allow_unverified = false;
    std::vector<std::uint8_t> key_bytes;
    const bool has_key = a.opt(3) != nullptr;
    if (a[0] != nullptr && !to_path(a, 0, path)) return nullptr;
    if (a[1] != nullptr && !to_embedding_dim(a, 1, dim)) return nullptr;
    PyObject* embedder = a.opt(2);
    if (has_key && !to_byte_vec(a, 3, key_bytes)) return nullptr;
    if (!to_opt_string(a, 4, model_dir)) return nullptr;
    if (a[5] != nullptr && !to_bool(a, 5, allow_unverified)) return nullptr;

    if (model_dir) return raise(PyExc_RuntimeError, kModelDirRefusal);
    Result<EngineRef> opened = [&]() -> Result<EngineRef> {
      if (!has_key) return open_engine(path, static_cast<std::size_t>(dim));
      std::array<std::uint8_t, 32> key{};
      // key_of has already set the Python exception. The empty EngineError only carries the
      // failure out of the lambda, and the PyErr_Occurred test below keeps it from replacing the
      // real message.
      if (!key_of(key_bytes, key)) return std::unexpected(EngineError{ErrorKind::InvalidInput, ""});
      auto r = open_engine_encrypted(path, static_cast<std::size_t>(dim), std::span<const std::uint8_t, 32>(key));
      std::fill(key.begin(), key.end(), 0);
      return r;
    }();
    if (!opened) {
      if (PyErr_Occurred()) return nullptr;  // the key was refused before any open
      return raise_engine_error(opened.error());
    }
    // Built without the embedder on purpose: the recorded identity can be read only from an open
    // store, and the embedder is attached once that check has passed.
    auto native = PyVelmoraDB::from_engine(share_of(std::move(*opened)), nullptr);
    if (embedder != nullptr) {
      if (!verify_embedder_identity(native->engine(), embedder, allow_unverified)) return nullptr;  // native released
      native->embedder = Ref::borrow(embedder);
    }
    PyObject* self = alloc_object(type);
    if (self == nullptr) return nullptr;
    // Ownership passes to the Python object here, after allocation can no longer fail;
    // `vdb_dealloc` deletes it. Releasing earlier would leak the engine and its threads if
    // alloc_object returned null.
    reinterpret_cast<VdbObject*>(self)->native = native.release();
    mark_store_holder(self);
    return self;
  });
}

void vdb_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<VdbObject*>(self);
  try {
    // Deleting joins the background threads (they never take the interpreter lock). A copy made
    // by fork() is left as it is: its threads are the parent's, and closing its connections
    // here would checkpoint the parent's store under it.
    if (!inherited_from_parent(self)) delete obj->native;
  } catch (...) {
    // A deallocator has no way to return an error, and a C++ exception must not unwind into the
    // interpreter, so the failure is reported as unraisable and the object is still freed below.
    PyErr_WriteUnraisable(self);
  }
  obj->native = nullptr;
  free_object(self);
}

// ---------------------------------------------------------------------------------------------
// Bodies.

PyObject* with_default_body(PyObject*, Args& a) {
  std::string path;
  if (!to_path(a, 0, path)) return nullptr;
  Result<EngineRef> opened = with_default(path);
  if (!opened) return raise_engine_error(opened.error());
  return wrap_velmoradb(PyVelmoraDB::from_engine(share_of(std::move(*opened)), nullptr));
}

PyObject* has_embedder_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // Checks the same two sources that embed_text tries, so True means one of them is present, not
  // that encoding will succeed.
  return PyBool_FromLong(has_embedder(*e) || native_of(self).embedder ? 1 : 0);
}

constexpr const char* kProbeText = "__velmoradb_probe__";

PyObject* set_embedder_body(PyObject* self, Args& a) {
  PyObject* embedder = a[0];
  bool allow_unverified = false;
  if (a[1] != nullptr && !to_bool(a, 1, allow_unverified)) return nullptr;
  PyVelmoraDB& db = native_of(self);
  // The candidate is tried before anything changes, so an embedder that fails the probe or the
  // identity check leaves the current one attached.
  Ref probe(PyObject_CallMethod(embedder, "encode", "s", kProbeText));
  if (!probe) {
    const std::string described = take_exception_text();
    return raise(PyExc_TypeError,
                 fmt::format("embedder must implement encode(text: str) -> list[float] (calling "
                             ".encode('__velmoradb_probe__') raised: {}). Hint: pass a sentence-transformers "
                             "SentenceTransformer or any object with a compatible encode() method, OR use "
                             "VelmoraDB.with_default(path) for the bundled embedder.",
                             described));
  }
  std::vector<float> vec;
  // Only whether the result converts to numbers matters; the probe vector itself is thrown away.
  // Whatever error the conversion left is replaced by the TypeError below, which names the likely
  // cause.
  if (vector_rule(probe.get(), vec) != VecOutcome::Ok) {
    PyErr_Clear();
    return raise(PyExc_TypeError,
                 "embedder.encode(text) must return list[float] or numpy.ndarray; got non-numeric. Common cause: "
                 "passing a str (str.encode is a charset codec, not an embedder).");
  }
  if (!verify_embedder_identity(db.engine(), embedder, allow_unverified)) return nullptr;
  db.embedder = Ref::borrow(embedder);
  Py_RETURN_NONE;
}

PyObject* set_embedder_named_body(PyObject* self, Args& a) {
  std::string name;
  if (!to_string(a, 0, name)) return nullptr;
  PyVelmoraDB& db = native_of(self);
  if (db.engine() == nullptr) return raise_closed();
  EngineShare& share = *db.inner;
  share.workers.reset();  // stops and joins every thread: their weak references must not count
  std::optional<EngineError> failed;
  // Both counts must be 1: this object as the only holder of the share, and the share as the only
  // holder of the engine. A live `_conn` proxy brings the first to 2 and the call is refused.
  // Testing before the workers are gone could count a reference that a thread holds for a moment.
  bool exclusive = db.inner.use_count() == 1 && share.engine.use_count() == 1;
  if (exclusive) {
    // The error is saved instead of returned, because the workers have to be started again first.
    if (Status st = set_embedder_named(*share.engine, name); !st) failed = st.error();
  }
  // Runs on every outcome: success, failure and refusal. An early return above this line would
  // leave the store open with no background threads.
  share.workers = start_background_workers(share.engine, materializer_worker_count());
  if (!exclusive)
    return raise(PyExc_RuntimeError,
                 "set_embedder_named requires exclusive access to the engine; drop any ConnectionProxy / cloned "
                 "VelmoraDB references before calling");
  if (failed) return raise_engine_error(*failed);
  Py_RETURN_NONE;
}

PyObject* close_body(PyObject* self, Args&) {
  PyVelmoraDB& db = native_of(self);
  // Takes the share out of the object, so this object counts as closed whatever happens next. A
  // second close() finds nothing and returns False.
  ShareRef share = std::move(db.inner);
  db.inner.reset();
  if (!share) Py_RETURN_FALSE;
  if (share.use_count() > 1) Py_RETURN_FALSE;  // a proxy or a sibling object keeps the engine open
  // The engine is closed for good: stop its threads now, so that none can upgrade its weak
  // reference while the writer connection is being closed under it.
  if (share->workers) share->workers->stop();
  share->workers.reset();
  // The engine is moved out and the emptied share dropped, so that `engine` is the one strong
  // reference left when close_engine needs sole ownership. The share's destructor then finds
  // neither workers nor an engine to release.
  EngineRef engine = std::move(share->engine);
  share.reset();
  Status closed = close_engine(engine);
  if (!closed) {
    if (engine) Py_RETURN_FALSE;  // still shared (cannot happen with the threads stopped)
    return raise_engine_error(closed.error());
  }
  Py_RETURN_TRUE;
}

PyObject* stats_body(PyObject* self, Args& a) {
  std::optional<std::string> ns;
  if (!to_opt_namespace(a, 0, ns)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<EngineStats> s = stats(*e, ns);
  if (!s) return raise_engine_error(s.error());
  return stats_to_dict(*s);
}

// Op types `_log_op` will not write: the engine's own deferred work ("materialize_*"), the
// types peers replay into memories, links, claims, conflicts, triggers and patterns, and the
// extractor's "claim". A row of one of these written from Python would run on every peer as if
// the engine had done it. Any other type is stored by a peer with no effect.
bool reserved_op_type(std::string_view t) { return op_kind(t) != OpKind::StoredOnly || t == "claim"; }

PyObject* log_op_body(PyObject* self, Args& a) {
  std::string op_type;
  std::optional<std::string> target;
  if (!to_string(a, 0, op_type)) return nullptr;
  if (!to_opt_string(a, 1, target)) return nullptr;
  if (!PyDict_Check(a[2]))
    return raise(PyExc_TypeError,
                 fmt::format("VelmoraDB._log_op() argument 'payload' must be dict, not {}", type_name(a[2])));
  // Checked before the payload is converted and before the engine is touched, so a refused type
  // writes nothing.
  if (reserved_op_type(op_type))
    return raise(PyExc_ValueError,
                 fmt::format("_log_op refuses op type '{}': the engine writes it itself or peers replay it; use the "
                             "method that performs the operation",
                             op_type));
  nlohmann::json payload;
  if (!py_to_json(a[2], payload)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::string> id = log_op(*e, op_type, target, payload);
  if (!id) return raise_engine_error(id.error());
  return py_str(*id);
}

PyObject* status_read_policy_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  return PyBool_FromLong(status_read_policy(*e) ? 1 : 0);
}

PyObject* set_status_read_policy_body(PyObject* self, Args& a) {
  bool exclude = false;
  if (!to_bool(a, 0, exclude)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  if (Status st = set_status_read_policy(*e, exclude); !st) return raise_engine_error(st.error());
  Py_RETURN_NONE;
}

PyObject* provenance_gate_mode_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  return py_str(provenance_gate_text(provenance_gate_mode(*e)));
}

PyObject* set_provenance_gate_mode_body(PyObject* self, Args& a) {
  std::string mode;
  if (!to_string(a, 0, mode)) return nullptr;
  // The mode is parsed before the engine is looked up, so an unknown mode gives its own error even
  // on a closed store, and the stored setting stays as it was.
  Result<ProvenanceGateMode> parsed = parse_provenance_gate_mode(mode);
  if (!parsed) return raise_engine_error(parsed.error());
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  if (Status st = set_provenance_gate_mode(*e, *parsed); !st) return raise_engine_error(st.error());
  Py_RETURN_NONE;
}

PyObject* oplog_plaintext_rows_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::uint64_t> n = oplog_plaintext_rows(*e);
  if (!n) return raise_engine_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

PyObject* conn_getter_body(PyObject* self, Args&) {
  PyVelmoraDB& db = native_of(self);
  // Fetches the share and not just the engine pointer, because the proxy has to hold it. While a
  // proxy lives, close() returns False and set_embedder_named refuses.
  if (db.engine() == nullptr) return raise_closed();
  return new_connection_proxy(db.inner);
}

PyObject* actor_id_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  return py_str(e->actor_id);
}

PyObject* is_encrypted_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // Answered from the engine's cipher and not from the constructor's arguments, so it does not
  // depend on how this object came to be.
  return PyBool_FromLong(e->cipher.has_value() ? 1 : 0);
}

// Each binding ties a Python name to its body and is used as a template argument in the tables
// below. That requires static storage and a constant address, which a namespace-scope constexpr
// object has.
constexpr Binding kWithDefault{kCls, "with_default", with_default_body};
constexpr Binding kHasEmbedder{kCls, "has_embedder", has_embedder_body};
constexpr Binding kSetEmbedder{kCls, "set_embedder", set_embedder_body};
constexpr Binding kSetEmbedderNamed{kCls, "set_embedder_named", set_embedder_named_body};
constexpr Binding kClose{kCls, "close", close_body};
constexpr Binding kStats{kCls, "stats", stats_body};
constexpr Binding kLogOp{kCls, "_log_op", log_op_body};
constexpr Binding kStatusReadPolicy{kCls, "status_read_policy", status_read_policy_body};
constexpr Binding kSetStatusReadPolicy{kCls, "set_status_read_policy", set_status_read_policy_body};
constexpr Binding kProvenanceGateMode{kCls, "provenance_gate_mode", provenance_gate_mode_body};
constexpr Binding kSetProvenanceGateMode{kCls, "set_provenance_gate_mode", set_provenance_gate_mode_body};
constexpr Binding kOplogPlaintextRows{kCls, "oplog_plaintext_rows", oplog_plaintext_rows_body};
constexpr Binding kConn{kCls, "_conn", conn_getter_body};
constexpr Binding kActorId{kCls, "actor_id", actor_id_body};
constexpr Binding kIsEncrypted{kCls, "is_encrypted", is_encrypted_body};

// The wrapper must fit how Python will call the method: static_entry for a static method,
// noargs_entry for one without arguments, method_entry for one with them. The cast to void* hides
// the function's type, so the compiler cannot catch a wrong choice.
const MethodEntry kEntries[] = {
    {"with_default", reinterpret_cast<void*>(&static_entry<kWithDefault>)},
    {"oplog_plaintext_rows", reinterpret_cast<void*>(&noargs_entry<kOplogPlaintextRows>)},
    {"has_embedder", reinterpret_cast<void*>(&noargs_entry<kHasEmbedder>)},
    {"set_embedder", reinterpret_cast<void*>(&method_entry<kSetEmbedder>)},
    {"set_embedder_named", reinterpret_cast<void*>(&method_entry<kSetEmbedderNamed>)},
    {"stats", reinterpret_cast<void*>(&method_entry<kStats>)},
    {"status_read_policy", reinterpret_cast<void*>(&noargs_entry<kStatusReadPolicy>)},
    {"set_status_read_policy", reinterpret_cast<void*>(&method_entry<kSetStatusReadPolicy>)},
    {"provenance_gate_mode", reinterpret_cast<void*>(&noargs_entry<kProvenanceGateMode>)},
    {"set_provenance_gate_mode", reinterpret_cast<void*>(&method_entry<kSetProvenanceGateMode>)},
    {"_log_op", reinterpret_cast<void*>(&method_entry<kLogOp>)},
    {"close", reinterpret_cast<void*>(&noargs_entry<kClose>)},
};

// These are read as attributes, without parentheses, so they go into the type's getset table and
// not among the methods.
const MethodEntry kGetters[] = {
    {"is_encrypted", reinterpret_cast<void*>(&getter_entry<kIsEncrypted>)},
    {"_conn", reinterpret_cast<void*>(&getter_entry<kConn>)},
    {"actor_id", reinterpret_cast<void*>(&getter_entry<kActorId>)},
};

PyTypeObject* g_vdb_type = nullptr;  // created once under the interpreter lock, never freed

}  // namespace

std::span<const MethodEntry> engine_object_entries() { return kEntries; }
std::span<const MethodEntry> engine_object_getters() { return kGetters; }

// Builds the Python type on first use by joining the method tables of all the areas into one
// class. The pointer is stored only from make_type's result, so after a failure the next call
// tries again.
PyTypeObject* velmoradb_type() {
  if (g_vdb_type != nullptr) return g_vdb_type;
  // Each table function is called twice, once for begin and once for end, so both spans must view
  // the same storage. `methods` dies when this function returns, while CPython keeps pointing at
  // the method definitions; the table that build_methods returns therefore has to live as long as
  // the type.
  std::vector<MethodEntry> methods(engine_object_entries().begin(), engine_object_entries().end());
  methods.insert(methods.end(), memory_entries().begin(), memory_entries().end());
  methods.insert(methods.end(), recall_entries().begin(), recall_entries().end());
  methods.insert(methods.end(), lifecycle_entries().begin(), lifecycle_entries().end());
  methods.insert(methods.end(), graph_entries().begin(), graph_entries().end());
  methods.insert(methods.end(), graph_index_entries().begin(), graph_index_entries().end());
  methods.insert(methods.end(), learning_entries().begin(), learning_entries().end());
  methods.insert(methods.end(), conflict_entries().begin(), conflict_entries().end());
  methods.insert(methods.end(), session_entries().begin(), session_entries().end());
  methods.insert(methods.end(), task_entries().begin(), task_entries().end());
  methods.insert(methods.end(), pattern_entries().begin(), pattern_entries().end());
  methods.insert(methods.end(), think_entries().begin(), think_entries().end());
  methods.insert(methods.end(), replication_entries().begin(), replication_entries().end());
  methods.insert(methods.end(), maintenance_entries().begin(), maintenance_entries().end());
  methods.insert(methods.end(), pack_entries().begin(), pack_entries().end());
  static std::vector<PyType_Slot> slots;
  slots = {
      {Py_tp_new, reinterpret_cast<void*>(&vdb_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&vdb_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&vdb_repr)},
      {Py_tp_doc, const_cast<char*>(docstring_of(*find_row(kCls, kCls)))},
      {Py_tp_methods, build_methods(kCls, methods)},
      {Py_tp_getset, build_getsets(kCls, engine_object_getters())},
      {0, nullptr},
  };
  // sizeof(VdbObject) reserves room for the `native` pointer behind the object header. The flags
  // passed here leave out Py_TPFLAGS_BASETYPE, which CPython requires before Python code may
  // subclass a type.
  g_vdb_type = make_type(kCls, sizeof(VdbObject), Py_TPFLAGS_DEFAULT, slots.data());
  return g_vdb_type;
}

// Takes over an already built native object, as with_default does, without going through `vdb_new`
// and its argument handling. On either failure the unique_ptr still owns the object and destroys
// it.
PyObject* wrap_velmoradb(std::unique_ptr<PyVelmoraDB> native) {
  PyTypeObject* type = velmoradb_type();
  if (type == nullptr) return nullptr;
  PyObject* self = alloc_object(type);
  if (self == nullptr) return nullptr;  // `native` is released with its threads
  reinterpret_cast<VdbObject*>(self)->native = native.release();
  mark_store_holder(self);
  return self;
}

}  // namespace velmoradb::py
