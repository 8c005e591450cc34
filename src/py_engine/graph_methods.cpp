// The entity-graph methods of VelmoraDB: relate, get_edges, search_entities,
// link_memory_entity, backfill_memory_entities and auto_relate. Each checks and copies its
// arguments, calls one engine operation and converts the result.
#include <string>
#include <vector>

#include "engine/graph/graph_ops.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"
#include "py_engine/py_types.hpp"

namespace velmoradb::py {
namespace {

// Connects Python calls on the entity graph to the engine's graph operations. A call with
// arguments is first copied into native strings and numbers, and the open engine is looked up
// after that, so a bad argument is reported even on a closed database. Engine errors become Python
// exceptions; rows pass through list_of with a converter for their type. The bodies keep no state
// between calls and reach the VelmoraDB type through Binding objects and the table that
// graph_entries returns.
constexpr const char* kCls = "VelmoraDB";

// Gives the caller a new dict to own. The && chain stops at the first put that fails, so no later
// value is created while a Python error is pending, and d then drops the half-filled dict.
PyObject* edge_to_dict(const Edge& edge) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  const bool ok = dict_put(o, "edge_id", py_str(edge.edge_id)) && dict_put(o, "src", py_str(edge.src)) &&
                  dict_put(o, "dst", py_str(edge.dst)) && dict_put(o, "rel_type", py_str(edge.rel_type)) &&
                  dict_put(o, "weight", PyFloat_FromDouble(edge.weight));
  return ok ? d.release() : nullptr;
}

// Same scheme as edge_to_dict; mention_count crosses as a signed integer and the two seen times as
// floats.
PyObject* entity_to_dict(const Entity& entity) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  const bool ok = dict_put(o, "name", py_str(entity.name)) && dict_put(o, "entity_type", py_str(entity.entity_type)) &&
                  dict_put(o, "first_seen", PyFloat_FromDouble(entity.first_seen)) &&
                  dict_put(o, "last_seen", PyFloat_FromDouble(entity.last_seen)) &&
                  dict_put(o, "mention_count", PyLong_FromLongLong(entity.mention_count));
  return ok ? d.release() : nullptr;
}

// Keeps the order of the vector, and an empty vector gives an empty list rather than None. The
// list starts at length 0 and grows by append, so it has no unfilled slots if to_dict fails
// halfway.
template <class T, class Fn>
PyObject* list_of(const std::vector<T>& items, Fn to_dict) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const T& item : items) {
    Ref d(to_dict(item));
    // PyList_Append takes its own reference, so d still has to drop the one it owns at the end of
    // the turn.
    if (!d || PyList_Append(list.get(), d.get()) < 0) return nullptr;
  }
  return list.release();
}

// relate($self, src, dst, rel_type="related_to", weight=1.0)
PyObject* relate_body(PyObject* self, Args& a) {
  std::string src;
  std::string dst;
  std::string rel_type = "related_to";
  double weight = 1.0;
  if (!to_string(a, 0, src) || !to_string(a, 1, dst)) return nullptr;
  // Left out takes the default; None is refused like any other non-str.
  if (a[2] != nullptr && !to_string(a, 2, rel_type)) return nullptr;
  if (a[3] != nullptr && !to_f64(a, 3, weight)) return nullptr;
  // Looked up after the last conversion, so the engine pointer is not held while arguments are
  // being read.
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // This is the engine function; the _body suffix keeps the Python-facing function apart from it.
  Result<std::string> id = relate(*e, src, dst, rel_type, weight);
  if (!id) return raise_engine_error(id.error());
  return py_str(*id);
}

// get_edges($self, entity)
PyObject* get_edges_body(PyObject* self, Args& a) {
  std::string entity;
  if (!to_string(a, 0, entity)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::vector<Edge>> edges = get_edges(*e, entity);
  if (!edges) return raise_engine_error(edges.error());
  return list_of(*edges, edge_to_dict);
}

// search_entities($self, pattern=None, entity_type=None, limit=20)
PyObject* search_entities_body(PyObject* self, Args& a) {
  std::optional<std::string> pattern;
  std::optional<std::string> entity_type;
  // Applies when limit is left out; an explicit None goes to to_u64 like any other value.
  std::uint64_t limit = 20;
  if (!to_opt_string(a, 0, pattern) || !to_opt_string(a, 1, entity_type)) return nullptr;
  if (a[2] != nullptr && !to_u64(a, 2, limit)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::vector<Entity>> found = search_entities(*e, pattern, entity_type, limit);
  if (!found) return raise_engine_error(found.error());
  return list_of(*found, entity_to_dict);
}

// link_memory_entity($self, memory_rid, entity_name)
PyObject* link_memory_entity_body(PyObject* self, Args& a) {
  std::string rid;
  std::string name;
  if (!to_string(a, 0, rid) || !to_string(a, 1, name)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // A Status has no value to convert, so success answers None.
  if (Status s = link_memory_entity(*e, rid, name); !s) return raise_engine_error(s.error());
  Py_RETURN_NONE;
}

PyObject* backfill_memory_entities_body(PyObject* self, Args& /*a*/) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::uint64_t> n = backfill_memory_entities(*e);
  if (!n) return raise_engine_error(n.error());
  // The unsigned conversion keeps a count above 2^63 - 1 from coming out negative.
  return PyLong_FromUnsignedLongLong(*n);
}

// auto_relate($self, dry_run=True, max_edges=500)
PyObject* auto_relate_body(PyObject* self, Args& a) {
  // A bare auto_relate() asks for a dry run; the caller must pass False to ask for a real one.
  bool dry_run = true;
  std::uint64_t max_edges = 500;
  if (a[0] != nullptr && !to_bool(a, 0, dry_run)) return nullptr;
  if (a[1] != nullptr && !to_u64(a, 1, max_edges)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<AutoRelateReport> r = auto_relate(*e, dry_run, max_edges);
  if (!r) return raise_engine_error(r.error());
  Ref d(PyDict_New());
  Ref pairs(PyLong_FromUnsignedLongLong(r->pairs_considered));
  Ref edges(PyLong_FromUnsignedLongLong(r->edges_upserted));
  if (!d || !pairs || !edges) return nullptr;
  // PyDict_SetItemString takes its own references, so pairs and edges still drop theirs, and the
  // borrowed Py_True and Py_False need no extra count. The dry_run value comes from the report,
  // not from the argument.
  if (PyDict_SetItemString(d.get(), "dry_run", r->dry_run ? Py_True : Py_False) < 0 ||
      PyDict_SetItemString(d.get(), "pairs_considered", pairs.get()) < 0 ||
      PyDict_SetItemString(d.get(), "edges_upserted", edges.get()) < 0)
    return nullptr;
  return d.release();
}

// These are constexpr because the table below uses them as template arguments.
constexpr Binding kRelate{kCls, "relate", relate_body};
constexpr Binding kGetEdges{kCls, "get_edges", get_edges_body};
constexpr Binding kSearchEntities{kCls, "search_entities", search_entities_body};
constexpr Binding kLinkMemoryEntity{kCls, "link_memory_entity", link_memory_entity_body};
constexpr Binding kBackfillMemoryEntities{kCls, "backfill_memory_entities", backfill_memory_entities_body};
constexpr Binding kAutoRelate{kCls, "auto_relate", auto_relate_body};

// The cast erases the function type, so the compiler cannot check the choice of entry: a body that
// reads a[0] needs method_entry, one without arguments noargs_entry.
const MethodEntry kEntries[] = {
    {"relate", reinterpret_cast<void*>(&method_entry<kRelate>)},
    {"get_edges", reinterpret_cast<void*>(&method_entry<kGetEdges>)},
    {"search_entities", reinterpret_cast<void*>(&method_entry<kSearchEntities>)},
    {"link_memory_entity", reinterpret_cast<void*>(&method_entry<kLinkMemoryEntity>)},
    {"backfill_memory_entities", reinterpret_cast<void*>(&noargs_entry<kBackfillMemoryEntities>)},
    {"auto_relate", reinterpret_cast<void*>(&method_entry<kAutoRelate>)},
};

}  // namespace

// The span points into the static table, so it stays valid after the call.
std::span<const MethodEntry> graph_entries() { return kEntries; }

}  // namespace velmoradb::py
