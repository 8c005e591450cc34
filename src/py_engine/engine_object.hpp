// The native object behind the Python class VelmoraDB: one opened engine, its background
// threads and an optional Python embedder object.
//
// States: open (inner present, workers running) -> closed (inner empty; the worker handles
// are kept and joined at release) -> released. While set_embedder_named swaps the engine's
// embedder the workers are stopped (absent) and started again afterwards, on success and on
// failure alike.
//
// Ownership: the Python-side holders of an engine (VelmoraDB objects and ConnectionProxy
// objects, and two objects the tenant manager hands out for one tenant) share one EngineShare;
// the background threads hold weak references to the engine itself. "This object is the only
// holder" is therefore `inner.use_count() == 1`, which no background turn can disturb.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/background/materializer.hpp"
#include "engine/index/caller_encoder.hpp"
#include "engine/open/open.hpp"
#include "py_engine/py_frame.hpp"
#include "py_engine/py_objects.hpp"

namespace velmoradb::cognition {
struct Trigger;
}

namespace velmoradb::py {

// One open engine and its background threads. Every Python-side holder (VelmoraDB objects,
// ConnectionProxy objects) shares it; the threads belong to the engine, not to one holder, so
// that the holder that really closes the engine can stop every thread that could still upgrade
// a weak reference. Destroyed with the last holder: the threads are joined first, then the
// engine is dropped on this thread.
struct EngineShare {
  explicit EngineShare(EngineRef e);
  ~EngineShare();
  EngineShare(const EngineShare&) = delete;
  EngineShare& operator=(const EngineShare&) = delete;
  // Absent while set_embedder_named has them stopped, and after a close.
  std::optional<BackgroundWorkers> workers;
  EngineRef engine;
  // The process that started the threads: a child of fork() has none of them.
  int owner_pid;
};
using ShareRef = std::shared_ptr<EngineShare>;

// The share of `engine`: the one an object of this process already holds for it (open_engine
// hands out the engine already open on a file), else a new one, which starts its background
// threads. One engine never gets two sets of threads.
[[nodiscard]] ShareRef share_of(EngineRef engine);
// At interpreter exit (registered with Py_AtExit, which runs after the last Python code and
// before the static destructors): stops the background threads of every engine this process
// still has open (a daemon thread's store, one never closed), so that none runs on into the
// static destructors. The engines stay open; their committed writes are in the WAL already.
void stop_every_engine_at_exit();

struct PyVelmoraDB {
  ShareRef inner;
  Ref embedder;      // the Python-side embedder; empty when none
  std::string path;  // the store's path as opened, kept for repr() after close()

  PyVelmoraDB() = default;
  PyVelmoraDB(const PyVelmoraDB&) = delete;
  PyVelmoraDB& operator=(const PyVelmoraDB&) = delete;
  // Releases the engine reference (the last one stops and joins the threads), then the embedder.
  ~PyVelmoraDB();

  // Wraps a shared engine; `embedder` may be nullptr.
  [[nodiscard]] static std::unique_ptr<PyVelmoraDB> from_engine(ShareRef share, PyObject* embedder);
  [[nodiscard]] VelmoraDB* engine() const { return inner ? inner->engine.get() : nullptr; }
};

struct VdbObject : ObjBase {
  PyVelmoraDB* native;
};

// The VelmoraDB type, created on first use (borrowed; nullptr with the error set on failure).
[[nodiscard]] PyTypeObject* velmoradb_type();
// A new VelmoraDB object owning `native`.
[[nodiscard]] PyObject* wrap_velmoradb(std::unique_ptr<PyVelmoraDB> native);
[[nodiscard]] inline PyVelmoraDB& native_of(PyObject* self) { return *reinterpret_cast<VdbObject*>(self)->native; }
// The open engine, or nullptr with RuntimeError "VelmoraDB is closed" set.
[[nodiscard]] VelmoraDB* open_engine_of(PyObject* self);

// Checks a Python embedder against the embedder identity recorded in the database (skipped
// with `allow_unverified`, without an engine, or when nothing is recorded).
// Reads argument `idx` as an embedding width: to_u64, then ValueError naming the argument when
// it is 0 or wider than kMaxEmbeddingDim, before anything is opened.
[[nodiscard]] bool to_embedding_dim(const Args& a, std::size_t idx, std::uint64_t& out);

// Reads argument `idx` as the namespace filter of a read: to_opt_string, then a namespace that
// is empty or only white space becomes "default", the rule the writers store it by, so that a
// read given the namespace a write was given finds what it wrote.
[[nodiscard]] bool to_opt_namespace(const Args& a, std::size_t idx, std::optional<std::string>& out);

[[nodiscard]] bool verify_embedder_identity(VelmoraDB* engine, PyObject* embedder, bool allow_unverified);
// The one road from a text to a vector: the engine's embedder first, then the Python
// embedder's encode, else the no-embedder RuntimeError.
[[nodiscard]] bool embed_text(PyVelmoraDB& db, std::string_view text, std::vector<float>& out);
// The pending Python exception as "Type: message", cleared.
[[nodiscard]] std::string take_exception_text();
// The Python embedder as the engine's caller encoder, for a store whose only embedder is a
// Python object; none otherwise. A failing encode is an Inference error naming the exception,
// which is cleared. Call with the GIL held, as every engine call of the binding is made.
[[nodiscard]] CallerEncoder python_encoder_of(PyVelmoraDB& db);

// Method groups register their entries on the VelmoraDB type through these lists.
[[nodiscard]] std::span<const MethodEntry> engine_object_entries();  // frame: construction, close, policies
[[nodiscard]] std::span<const MethodEntry> engine_object_getters();
[[nodiscard]] std::span<const MethodEntry> memory_entries();  // record, record_text, record_batch, embed
[[nodiscard]] std::span<const MethodEntry> recall_entries();  // recall, query, get, get_memory
[[nodiscard]] std::span<const MethodEntry> lifecycle_entries();  // listings, corrections, forget, links, tiers
[[nodiscard]] std::span<const MethodEntry> graph_entries();  // relate, edges, entities, mention links
[[nodiscard]] std::span<const MethodEntry> graph_index_entries();  // rebuild_graph_index
[[nodiscard]] std::span<const MethodEntry> learning_entries();  // recall responses, feedback, learning, weights
[[nodiscard]] std::span<const MethodEntry> conflict_entries();  // conflicts and substitution categories
[[nodiscard]] std::span<const MethodEntry> session_entries();  // sessions and conversation turns
[[nodiscard]] std::span<const MethodEntry> task_entries();  // tasks, procedural memories, skill outcomes
[[nodiscard]] std::span<const MethodEntry> pattern_entries();  // get_patterns
// The consolidation module functions, registered on the module (mod.cpp).
[[nodiscard]] std::span<const MethodEntry> consolidation_functions();
[[nodiscard]] std::span<const MethodEntry> think_entries();  // think, trigger moves and reads, personality
// The module functions check_decay_triggers, check_consolidation_triggers, check_all_triggers.
[[nodiscard]] std::span<const MethodEntry> trigger_function_entries();
[[nodiscard]] std::span<const MethodEntry> replication_entries();  // op extraction and apply, peer watermarks
[[nodiscard]] std::span<const MethodEntry> maintenance_entries();  // maintenance passes, debt, digests, drafts
[[nodiscard]] std::span<const MethodEntry> pack_entries();  // packs, publisher trust, embedder identity

// The ConnectionProxy handed out by `_conn` (proxies.cpp).
[[nodiscard]] PyObject* new_connection_proxy(ShareRef share);
[[nodiscard]] PyTypeObject* connection_proxy_type();
[[nodiscard]] PyTypeObject* cursor_proxy_type();
[[nodiscard]] PyTypeObject* tenant_manager_type();
[[nodiscard]] PyTypeObject* trigger_type();
// A new Trigger object holding a copy of `t`; nullptr with the error set.
[[nodiscard]] PyObject* wrap_trigger(const cognition::Trigger& t);

}  // namespace velmoradb::py
