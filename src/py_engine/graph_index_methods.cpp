// The entity-graph index method of VelmoraDB: rebuild_graph_index, which builds the in-memory
// graph anew from the database and reports its node count.
#include "engine/index/indices.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"

namespace velmoradb::py {
namespace {

constexpr const char* kCls = "VelmoraDB";

// rebuild_graph_index($self)
PyObject* rebuild_graph_index_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::size_t> nodes = rebuild_graph_index(*e);
  if (!nodes) return raise_engine_error(nodes.error());
  return PyLong_FromSize_t(*nodes);
}

constexpr Binding kRebuildGraphIndex{kCls, "rebuild_graph_index", rebuild_graph_index_body};

const MethodEntry kEntries[] = {
    {"rebuild_graph_index", reinterpret_cast<void*>(&noargs_entry<kRebuildGraphIndex>)},
};

}  // namespace

std::span<const MethodEntry> graph_index_entries() { return kEntries; }

}  // namespace velmoradb::py
