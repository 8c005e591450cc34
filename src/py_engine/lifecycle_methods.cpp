// The lifecycle methods of VelmoraDB: listings (list_records, list_memories, chain_head), the
// decay report and the stale and upcoming listings. Each checks and copies its arguments, calls
// one engine operation and converts the result.
#include <string>
#include <vector>

#include "cognition/leak_audit.hpp"
#include "engine/index/chunking.hpp"
#include "engine/lifecycle/correction.hpp"
#include "engine/index/embedder_window.hpp"
#include "engine/lifecycle/forget.hpp"
#include "engine/lifecycle/linked.hpp"
#include "engine/lifecycle/links.hpp"
#include "engine/lifecycle/listing.hpp"
#include "engine/index/search_state.hpp"
#include "engine/lifecycle/storage.hpp"
#include "engine/lifecycle/temporal_helpers.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"
#include "py_engine/py_types.hpp"

namespace velmoradb::py {
namespace {

// Carries the calls that list, correct, link, forget, move and audit stored memories from Python
// to the engine. A body reads its arguments into native values, fetches the open engine, calls the
// engine function and turns the result into a dict, list, tuple or plain value. Calls of the same
// shape share a template, window_listing_body or rid_bool_body, and the two record_with_links
// forms share linked_record_args. Correcting a text and recording with links may also run the
// Python embedder before the engine call. lifecycle_entries hands the method table to the type.
constexpr const char* kCls = "VelmoraDB";

// list_records($self, namespace, kind, drive_id, memory_type, domain, since_rid, limit, order)
PyObject* list_records_body(PyObject* self, Args& a) {
  RecordListQuery q;
  // These defaults hold when limit and order are left out, since their readers are then skipped.
  q.limit = 50;
  q.order = "asc";
  if (!to_opt_namespace(a, 0, q.namespace_) || !to_opt_string(a, 1, q.kind) || !to_opt_string(a, 2, q.drive_id) ||
      !to_opt_string(a, 3, q.memory_type) || !to_opt_string(a, 4, q.domain) || !to_opt_string(a, 5, q.since_rid))
    return nullptr;
  if (a[6] != nullptr && !to_u64(a, 6, q.limit)) return nullptr;
  if (a[7] != nullptr && !to_string(a, 7, q.order)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<RecordPage> page = list_records(*e, q);
  if (!page) return raise_engine_error(page.error());
  Ref records(memories_to_list(page->records));
  if (!records) return nullptr;
  // A missing cursor becomes None, so the key is present on the last page too. Py_NewRef is needed
  // because the Ref will drop one reference, and Py_None itself is borrowed.
  Ref cursor(page->next_cursor ? py_str(*page->next_cursor) : Py_NewRef(Py_None));
  // Read from the query, not from the page: with limit left out and 3 records found, the dict
  // still says 50.
  Ref limit(PyLong_FromUnsignedLongLong(q.limit));
  if (!cursor || !limit) return nullptr;
  Ref d(PyDict_New());
  if (!d || PyDict_SetItemString(d.get(), "records", records.get()) < 0 ||
      PyDict_SetItemString(d.get(), "next_cursor", cursor.get()) < 0 ||
      PyDict_SetItemString(d.get(), "limit", limit.get()) < 0)
    return nullptr;
  return d.release();
}

// list_memories($self, limit, offset, domain, memory_type, namespace, sort_by)
PyObject* list_memories_body(PyObject* self, Args& a) {
  MemoryListQuery q;
  // Only limit and sort_by get a default here; offset keeps the value MemoryListQuery starts with
  // unless it is passed.
  q.limit = 50;
  q.sort_by = "created_at";
  if (a[0] != nullptr && !to_u64(a, 0, q.limit)) return nullptr;
  if (a[1] != nullptr && !to_u64(a, 1, q.offset)) return nullptr;
  if (!to_opt_string(a, 2, q.domain) || !to_opt_string(a, 3, q.memory_type) || !to_opt_namespace(a, 4, q.namespace_))
    return nullptr;
  if (a[5] != nullptr && !to_string(a, 5, q.sort_by)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<MemoryPage> page = list_memories(*e, q);
  if (!page) return raise_engine_error(page.error());
  Ref memories(memories_to_list(page->memories));
  // total is a separate field of the page and not the length of the list returned beside it.
  Ref total(PyLong_FromUnsignedLongLong(page->total));
  Ref offset(PyLong_FromUnsignedLongLong(q.offset));
  if (!memories || !total || !offset) return nullptr;
  Ref d(PyDict_New());
  if (!d || PyDict_SetItemString(d.get(), "memories", memories.get()) < 0 ||
      PyDict_SetItemString(d.get(), "total", total.get()) < 0 ||
      PyDict_SetItemString(d.get(), "offset", offset.get()) < 0)
    return nullptr;
  return d.release();
}

// The namespace is required here and read as a plain string, without the blank-to-default rule of
// to_opt_namespace. The Result holds an optional: an error raises, no head gives None, and a head
// becomes a memory dict.
PyObject* chain_head_body(PyObject* self, Args& a) {
  std::string ns;
  if (!to_string(a, 0, ns)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::optional<Memory>> head = chain_head(*e, ns);
  if (!head) return raise_engine_error(head.error());
  if (!*head) Py_RETURN_NONE;
  return memory_to_dict(**head);
}

PyObject* decay_body(PyObject* self, Args& a) {
  // Used when threshold is left out; which memories count as decayed is decided in the engine.
  double threshold = 0.01;
  if (a[0] != nullptr && !to_f64(a, 0, threshold)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::vector<DecayedMemory>> found = decay(*e, threshold);
  if (!found) return raise_engine_error(found.error());
  // The list is created at full length with empty slots, so it must not reach Python code before
  // the loop has filled them all. If a conversion fails, dropping the list is still fine, since
  // Python skips empty slots when freeing it.
  Ref list(PyList_New(static_cast<Py_ssize_t>(found->size())));
  if (!list) return nullptr;
  for (std::size_t idx = 0; idx < found->size(); ++idx) {
    PyObject* d = decayed_memory_to_dict((*found)[idx]);
    if (d == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to d, so d must not be released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(idx), d);
  }
  return list.release();
}

// stale($self, days, limit, namespace) and upcoming($self, days, limit, namespace)
template <auto Op>
PyObject* window_listing_body(PyObject* self, Args& a, double default_days) {
  // Op is the engine function, fixed at compile time. It must accept the engine, days, limit and
  // namespace in that order and return a vector of memories; the two users differ in Op and in the
  // default number of days.
  double days = default_days;
  std::uint64_t limit = 50;
  std::optional<std::string> ns;
  if (a[0] != nullptr && !to_f64(a, 0, days)) return nullptr;
  if (a[1] != nullptr && !to_u64(a, 1, limit)) return nullptr;
  if (!to_opt_namespace(a, 2, ns)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::vector<Memory>> found = Op(*e, days, limit, ns);
  if (!found) return raise_engine_error(found.error());
  return memories_to_list(*found);
}

// A bare stale() therefore asks for 30 days and at most 50 memories. &stale names the engine
// function, since the function here ends in _body.
PyObject* stale_body(PyObject* self, Args& a) { return window_listing_body<&stale>(self, a, 30.0); }
// Same road with a 7 day default; a limit left out is 50 here as well.
PyObject* upcoming_body(PyObject* self, Args& a) { return window_listing_body<&upcoming>(self, a, 7.0); }

// correct($self, rid, reason, new_text, metadata_merge, new_importance, new_valence)
PyObject* correct_body(PyObject* self, Args& a) {
  Correction c;
  if (!to_string(a, 0, c.rid) || !to_string(a, 1, c.reason) || !to_opt_string(a, 2, c.new_text)) return nullptr;
  // The block is skipped when there is no merge value, and metadata_merge then stays as Correction
  // starts it.
  if (PyObject* merge = a.opt(3)) {
    // Checked before the conversion because py_to_json is given the object as it is, and a list or
    // a number is not a set of keys to merge.
    if (!PyDict_Check(merge))
      return raise(PyExc_TypeError, "VelmoraDB.correct() argument 'metadata_merge' must be dict, not " + type_name(merge));
    nlohmann::json value;
    if (!py_to_json(merge, value)) return nullptr;
    c.metadata_merge = std::move(value);
  }
  // These two are optional values without defaults, so the engine can tell a value that was not
  // given from a given 0.0.
  if (!to_opt_f64(a, 4, c.new_importance) || !to_opt_f64(a, 5, c.new_valence)) return nullptr;
  PyVelmoraDB& db = native_of(self);
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // The text is embedded here only if there is new text, the engine has no embedder of its own and
  // a Python one is present. With an engine embedder the text goes on without a vector; with no
  // embedder at all the engine gets the text alone and decides what to do.
  if (c.new_text && !has_embedder(*e) && db.embedder) {
    // The Python embedder runs Python code, during which another thread may publish a new
    // search state: the generation read first makes the engine refuse a vector from a
    // replaced space.
    CallerEmbedding given;
    given.generation = current_search_generation(*e);
    if (!embed_text(db, *c.new_text, given.vector)) return nullptr;
    // Set only after embed_text has succeeded, so the engine does not see a generation without its
    // vector.
    c.caller_embedding = std::move(given);
  }
  // c is moved into the call and must not be read after it.
  Result<CorrectionResult> r = correct(*e, std::move(c));
  if (!r) return raise_engine_error(r.error());
  Ref d(PyDict_New());
  Ref original(py_str(r->original_rid));
  Ref corrected(py_str(r->corrected_rid));
  Ref num(PyLong_FromLongLong(r->revision_num));
  // The three owned values are checked before the first use, because a null value must not be put
  // into a dict. Py_True and Py_False go in borrowed, since the dict takes its own reference.
  if (!d || !original || !corrected || !num || PyDict_SetItemString(d.get(), "original_rid", original.get()) < 0 ||
      PyDict_SetItemString(d.get(), "corrected_rid", corrected.get()) < 0 ||
      PyDict_SetItemString(d.get(), "original_tombstoned", r->original_tombstoned ? Py_True : Py_False) < 0 ||
      PyDict_SetItemString(d.get(), "revision_num", num.get()) < 0)
    return nullptr;
  return d.release();
}

// Returns the revisions in the order the engine gives them. The list is built as in decay_body:
// full length first, then each slot filled with a dict whose reference the list takes over.
PyObject* history_body(PyObject* self, Args& a) {
  std::string rid;
  if (!to_string(a, 0, rid)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::vector<RecordRevision>> revs = history(*e, rid);
  if (!revs) return raise_engine_error(revs.error());
  Ref list(PyList_New(static_cast<Py_ssize_t>(revs->size())));
  if (!list) return nullptr;
  for (std::size_t idx = 0; idx < revs->size(); ++idx) {
    PyObject* d = revision_to_dict((*revs)[idx]);
    if (d == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(idx), d);
  }
  return list.release();
}


// link($self, source_rid, target_rid, link_type)
PyObject* link_body(PyObject* self, Args& a) {
  // All three strings are required. The link type is turned into its native form by
  // parse_link_type, as in unlink_body, so both calls read a type name in the same way.
  std::string source, target, type;
  if (!to_string(a, 0, source) || !to_string(a, 1, target) || !to_string(a, 2, type)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // Target and type travel as one LinkSpec, the same struct the record_with_links calls collect.
  // The string that comes back is returned to Python as it is.
  Result<std::string> id = link(*e, source, LinkSpec{target, parse_link_type(type)});
  if (!id) return raise_engine_error(id.error());
  return py_str(*id);
}

// When the engine answers false, Python gets False and no exception, so a caller who needs the
// link gone has to look at the result.
PyObject* unlink_body(PyObject* self, Args& a) {
  std::string source, target, type;
  if (!to_string(a, 0, source) || !to_string(a, 1, target) || !to_string(a, 2, type)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<bool> removed = unlink(*e, source, target, parse_link_type(type));
  if (!removed) return raise_engine_error(removed.error());
  return PyBool_FromLong(*removed ? 1 : 0);
}

// Shared body for engine functions that take the engine and one rid and return a Result<bool>.
// Only an engine error raises; false comes back as False. Op must name a function without
// overloads, or the auto parameter could not be deduced.
template <auto Op>
PyObject* rid_bool_body(PyObject* self, Args& a) {
  std::string rid;
  if (!to_string(a, 0, rid)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<bool> done = Op(*e, rid);
  if (!done) return raise_engine_error(done.error());
  return PyBool_FromLong(*done ? 1 : 0);
}

// This and the next two differ only in the engine function they name, so a change in rid_bool_body
// reaches all three.
PyObject* forget_body(PyObject* self, Args& a) { return rid_bool_body<&forget>(self, a); }
PyObject* archive_body(PyObject* self, Args& a) { return rid_bool_body<&archive>(self, a); }
PyObject* hydrate_body(PyObject* self, Args& a) { return rid_bool_body<&hydrate>(self, a); }

PyObject* evict_body(PyObject* self, Args& a) {
  // The 0 only initialises the variable: max_active is read without a test for a missing value, so
  // there is no default as in the listings.
  std::uint64_t max_active = 0;
  if (!to_u64(a, 0, max_active)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::vector<std::string>> rids = evict(*e, max_active);
  if (!rids) return raise_engine_error(rids.error());
  // The caller gets the rids the engine returned, not just their number.
  return py_str_list(*rids);
}

// linked_records($self, rid, direction, link_type)
PyObject* linked_records_body(PyObject* self, Args& a) {
  std::string rid;
  // Applies when direction is left out; the text is checked further down, once the engine is known
  // to be open.
  std::string direction_text = "both";
  std::optional<std::string> type_text;
  if (!to_string(a, 0, rid)) return nullptr;
  if (a[1] != nullptr && !to_string(a, 1, direction_text)) return nullptr;
  if (!to_opt_string(a, 2, type_text)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // The comparison is exact, so "Both" or "in" is refused with a ValueError that quotes the text.
  // Both is set first, which lets the last branch serve just to reject unknown words.
  LinkDirection direction = LinkDirection::Both;
  if (direction_text == "outbound") direction = LinkDirection::Outbound;
  else if (direction_text == "inbound") direction = LinkDirection::Inbound;
  else if (direction_text != "both")
    return raise(PyExc_ValueError, "linked_records: invalid direction " + quote_for_message(direction_text) +
                                       "; expected \"outbound\" | \"inbound\" | \"both\"");
  // Stays empty when no link_type was given, which is passed on as no type rather than as some
  // default type.
  std::optional<LinkType> type;
  if (type_text) type = parse_link_type(*type_text);
  Result<std::vector<LinkedRecord>> found = linked_records(*e, rid, direction, type);
  if (!found) return raise_engine_error(found.error());
  Ref list(PyList_New(static_cast<Py_ssize_t>(found->size())));
  if (!list) return nullptr;
  for (std::size_t idx = 0; idx < found->size(); ++idx) {
    const LinkedRecord& l = (*found)[idx];
    Ref d(PyDict_New());
    // Each value has its own Ref, so whichever step fails, the ones already made are dropped on
    // return.
    Ref r(py_str(l.rid)), t(py_str(l.link_type)), c(PyFloat_FromDouble(l.created_at)), dir(py_str(l.direction));
    if (!d || !r || !t || !c || !dir || PyDict_SetItemString(d.get(), "rid", r.get()) < 0 ||
        PyDict_SetItemString(d.get(), "link_type", t.get()) < 0 ||
        PyDict_SetItemString(d.get(), "created_at", c.get()) < 0 ||
        PyDict_SetItemString(d.get(), "direction", dir.get()) < 0)
      return nullptr;
    // d gives up its reference here because the list takes it over; this comes after the dict is
    // complete.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(idx), d.release());
  }
  return list.release();
}

// The arguments shared by record_with_links and record_with_links_partial: text, links, then the
// record fields; the vector is the caller's or the embedding of the text.
bool linked_record_args(PyObject* self, Args& a, RecordInput& in, std::vector<LinkSpec>& links) {
  // Kept apart from in until the end, where it decides whether the text still has to be embedded.
  std::optional<std::vector<float>> embedding;
  if (!to_string(a, 0, in.text)) return false;
  PyObject* seq = a[1];
  // A str is refused even though it is a sequence. A single dict passed without a list is refused
  // too, since PySequence_Check is false for dicts.
  if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
    raise(PyExc_TypeError, a.spec().qualname + "() argument 'links' must be a sequence of dicts, not " + type_name(seq));
    return false;
  }
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return false;
  // The items are only checked to be dicts here; their keys are read after the embedding. The Refs
  // keep the dicts alive until then, even if Python code run in between changes the caller's list.
  std::vector<Ref> items;
  for (Py_ssize_t idx = 0; idx < n; ++idx) {
    Ref item(PySequence_GetItem(seq, idx));
    if (!item) return false;
    if (!PyDict_Check(item.get())) {
      raise(PyExc_TypeError, a.spec().qualname + "() argument 'links' item " + std::to_string(idx) +
                                 " must be dict, not " + type_name(item.get()));
      return false;
    }
    items.push_back(std::move(item));
  }
  // From here on, a field that is left out keeps the value RecordInput starts with, as its reader
  // is skipped.
  if (a[2] != nullptr && !to_string(a, 2, in.memory_type)) return false;
  if (a[3] != nullptr && !to_f64(a, 3, in.importance)) return false;
  if (a[4] != nullptr && !to_f64(a, 4, in.valence)) return false;
  if (a[5] != nullptr && !to_f64(a, 5, in.half_life)) return false;
  if (PyObject* meta = a.opt(6)) {
    if (!PyDict_Check(meta)) {
      raise(PyExc_TypeError, a.spec().qualname + "() argument 'metadata' must be dict, not " + type_name(meta));
      return false;
    }
    // Fills in.metadata directly; on failure both callers return before they use in.
    if (!py_to_json(meta, in.metadata)) return false;
  }
  if (!to_opt_f32_vec(a, 7, embedding)) return false;
  if (a[8] != nullptr && !to_string(a, 8, in.namespace_)) return false;
  if (a[9] != nullptr && !to_f64(a, 9, in.certainty)) return false;
  if (a[10] != nullptr && !to_string(a, 10, in.domain)) return false;
  if (a[11] != nullptr && !to_string(a, 11, in.source)) return false;
  if (!to_opt_string(a, 12, in.emotional_state)) return false;
  // Tested before the embedding, so that a closed database is reported without first running the
  // embedder.
  if (open_engine_of(self) == nullptr) return false;
  // A vector from the caller wins, and the text is then not embedded at all. Otherwise embed_text
  // fills the vector, and its failure ends the call before a record is written.
  if (embedding) in.embedding = std::move(*embedding);
  else if (!embed_text(native_of(self), in.text, in.embedding)) return false;
  for (const Ref& item : items) {
    // The result is borrowed from the dict, and nullptr means the key is missing. No error is set
    // for a missing key, so the ValueError has to be raised here.
    PyObject* target = PyDict_GetItemString(item.get(), "target_rid");
    if (target == nullptr) {
      raise(PyExc_ValueError, "each link must have a 'target_rid' key");
      return false;
    }
    PyObject* type = PyDict_GetItemString(item.get(), "link_type");
    if (type == nullptr) {
      raise(PyExc_ValueError, "each link must have a 'link_type' key");
      return false;
    }
    LinkSpec spec;
    std::string type_text;
    // The key is present at this point; this checks its value. The labels name the key, so an
    // error points at target_rid or link_type and not at the whole links argument.
    if (!value_to_string(target, "link 'target_rid'", spec.target_rid) ||
        !value_to_string(type, "link 'link_type'", type_text))
      return false;
    spec.link_type = parse_link_type(type_text);
    // Specs are added in the order of the caller's sequence. Duplicates are not filtered here.
    links.push_back(std::move(spec));
  }
  return true;
}

// Answers with the new rid alone. A caller who wants to know how each link went uses the partial
// form, which reads its arguments through the same helper.
PyObject* record_with_links_body(PyObject* self, Args& a) {
  RecordInput in;
  std::vector<LinkSpec> links;
  if (!linked_record_args(self, a, in, links)) return nullptr;
  Result<std::string> rid = record_with_links(*open_engine_of(self), in, links);
  if (!rid) return raise_engine_error(rid.error());
  return py_str(*rid);
}

// Takes the same arguments as record_with_links but returns a tuple of the rid and a list of
// outcome dicts. A link that failed is described in that list rather than raised; an exception
// comes only from an error of the whole call.
PyObject* record_with_links_partial_body(PyObject* self, Args& a) {
  RecordInput in;
  std::vector<LinkSpec> links;
  if (!linked_record_args(self, a, in, links)) return nullptr;
  // On success this holds a pair: first is the rid, second the link outcomes.
  auto done = record_with_links_partial(*open_engine_of(self), in, links);
  if (!done) return raise_engine_error(done.error());
  Ref outcomes(PyList_New(static_cast<Py_ssize_t>(done->second.size())));
  if (!outcomes) return nullptr;
  for (std::size_t idx = 0; idx < done->second.size(); ++idx) {
    const LinkOutcome& o = done->second[idx];
    // "failed" is also the answer for a value that is neither of the two tested. A new LinkResult
    // value would be shown as failed but get no error key, because the test below asks for Failed
    // exactly.
    const char* result = o.result == LinkResult::Inserted      ? "inserted"
                         : o.result == LinkResult::AlreadyExists ? "already_exists"
                                                                 : "failed";
    Ref d(PyDict_New());
    Ref r(py_str(result)), t(py_str(o.target_rid)), lt(py_str(o.link_type));
    if (!d || !r || !t || !lt || PyDict_SetItemString(d.get(), "result", r.get()) < 0 ||
        PyDict_SetItemString(d.get(), "target_rid", t.get()) < 0 ||
        PyDict_SetItemString(d.get(), "link_type", lt.get()) < 0)
      return nullptr;
    // The error key exists only for failed links, so Python code should test result before reading
    // it.
    if (o.result == LinkResult::Failed) {
      Ref err(py_str(o.error));
      if (!err || PyDict_SetItemString(d.get(), "error", err.get()) < 0) return nullptr;
    }
    PyList_SetItem(outcomes.get(), static_cast<Py_ssize_t>(idx), d.release());
  }
  Ref rid(py_str(done->first));
  if (!rid) return nullptr;
  // PyTuple_Pack takes its own references, so rid and outcomes still drop theirs on return.
  return PyTuple_Pack(2, rid.get(), outcomes.get());
}

// A dict built key by key; false with the Python error set once any step failed.
class DictBuilder {
 public:
  // A failed PyDict_New is not reported here; the empty d_ makes put mark the failure and done
  // return nullptr.
  DictBuilder() : d_(PyDict_New()) {}
  // Takes over the reference to value, also when the step fails, so callers must pass a new
  // reference and not a borrowed one. A null value is allowed and marks the build as failed, which
  // lets a converter's result be passed in unchecked.
  DictBuilder& put(const char* key, PyObject* value) {
    Ref v(value);
    if (!d_ || !v || PyDict_SetItemString(d_.get(), key, v.get()) < 0) failed_ = true;
    return *this;
  }
  // Gives the dict away, so it must be the last call in a chain. After a failure the partly filled
  // dict stays with d_ and is dropped with the builder.
  PyObject* done() { return failed_ || !d_ ? nullptr : d_.release(); }

 private:
  Ref d_;
  bool failed_ = false;
};


PyObject* entity_profile_body(PyObject* self, Args& a) {
  std::string entity;
  // The window is 90 days when left out; the window_days in the result comes from the engine's
  // profile, not from this variable.
  double days = 90.0;
  std::optional<std::string> ns;
  if (!to_string(a, 0, entity)) return nullptr;
  if (a[1] != nullptr && !to_f64(a, 1, days)) return nullptr;
  if (!to_opt_namespace(a, 2, ns)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<EntityProfile> p = entity_profile(*e, entity, days, ns);
  if (!p) return raise_engine_error(p.error());
  Ref domains(PyList_New(static_cast<Py_ssize_t>(p->domains.size())));
  if (!domains) return nullptr;
  for (std::size_t idx = 0; idx < p->domains.size(); ++idx) {
    // The temporary builder lives to the end of this statement, and done has moved the dict out of
    // it by then.
    PyObject* d = DictBuilder()
                      .put("domain", py_str(p->domains[idx].first))
                      .put("count", PyLong_FromUnsignedLongLong(p->domains[idx].second))
                      .done();
    if (d == nullptr) return nullptr;
    PyList_SetItem(domains.get(), static_cast<Py_ssize_t>(idx), d);
  }
  // domains is handed over with release because put takes the reference; passing domains.get()
  // would drop it twice. Values that may be absent need a converter that yields None, as for
  // dominant_emotion, since a null pointer would count as a failure.
  return DictBuilder()
      .put("entity", py_str(p->entity))
      .put("entity_type", py_str(p->entity_type))
      .put("mention_count", PyLong_FromUnsignedLongLong(p->mention_count))
      .put("session_count", PyLong_FromUnsignedLongLong(p->session_count))
      .put("domains", domains.release())
      .put("avg_valence", PyFloat_FromDouble(p->avg_valence))
      .put("valence_trend", PyFloat_FromDouble(p->valence_trend))
      .put("dominant_emotion", py_str_or_none(p->dominant_emotion))
      .put("interaction_frequency", PyFloat_FromDouble(p->interaction_frequency))
      .put("last_mentioned_at", PyFloat_FromDouble(p->last_mentioned_at))
      .put("first_seen", PyFloat_FromDouble(p->first_seen))
      .put("window_days", PyFloat_FromDouble(p->window_days))
      .done();
}

// Unlike entity_profile, this takes no number of days, only the entity and an optional namespace.
// The two lists are built as new objects inside the chain, and a failure in either makes the whole
// call return nullptr.
PyObject* relationship_depth_body(PyObject* self, Args& a) {
  std::string entity;
  std::optional<std::string> ns;
  if (!to_string(a, 0, entity) || !to_opt_namespace(a, 1, ns)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<RelationshipDepth> d = relationship_depth(*e, entity, ns);
  if (!d) return raise_engine_error(d.error());
  return DictBuilder()
      .put("entity", py_str(d->entity))
      .put("entity_type", py_str(d->entity_type))
      .put("sessions_together", PyLong_FromLongLong(d->sessions_together))
      .put("memories_mentioning", PyLong_FromLongLong(d->memories_mentioning))
      .put("avg_valence", PyFloat_FromDouble(d->avg_valence))
      .put("domains_spanning", py_str_list(d->domains_spanning))
      .put("relationship_types", py_str_list(d->relationship_types))
      .put("connection_count", PyLong_FromLongLong(d->connection_count))
      .put("depth_score", PyFloat_FromDouble(d->depth_score))
      .put("first_seen", PyFloat_FromDouble(d->first_seen))
      .put("last_seen", PyFloat_FromDouble(d->last_seen))
      .put("interaction_frequency", PyFloat_FromDouble(d->interaction_frequency))
      .done();
}

// None means the engine reported no window, which differs from an error, which raises, and from a
// window of 0, which would come back as the int 0.
PyObject* detect_embedder_window_body(PyObject* self, Args& /*a*/) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::optional<std::size_t>> w = detect_embedder_window(*e);
  if (!w) return raise_engine_error(w.error());
  if (!*w) Py_RETURN_NONE;
  return PyLong_FromSize_t(**w);
}

// Returns a tuple of two counts, records first and vectors second; Python callers unpack it by
// position, so the order must stay.
PyObject* rechunk_long_records_body(PyObject* self, Args& /*a*/) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto done = rechunk_long_records(*e);
  if (!done) return raise_engine_error(done.error());
  Ref records(PyLong_FromUnsignedLongLong(done->first));
  Ref vectors(PyLong_FromUnsignedLongLong(done->second));
  if (!records || !vectors) return nullptr;
  return PyTuple_Pack(2, records.get(), vectors.get());
}

PyObject* audit_leak_candidates_body(PyObject* self, Args& a) {
  // Used when max_rids is left out. It is passed to the engine; nothing is cut off on this side.
  std::uint64_t max_rids = 100;
  if (a[0] != nullptr && !to_u64(a, 0, max_rids)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<LeakAudit> audit = audit_leak_candidates(*e, max_rids);
  if (!audit) return raise_engine_error(audit.error());
  // Both branches for window_floor yield a new reference, as put requires, so an absent floor
  // appears as None. candidate_count is a field of its own and is not worked out from the list of
  // rids.
  return DictBuilder()
      .put("window_floor", audit->window_floor ? PyFloat_FromDouble(*audit->window_floor) : Py_NewRef(Py_None))
      .put("candidate_count", PyLong_FromUnsignedLongLong(audit->candidate_count))
      .put("candidate_rids", py_str_list(audit->candidate_rids))
      .done();
}

// Each Binding joins the class name, the Python method name and the body. They are constexpr so
// that the table below can use them as template arguments.
constexpr Binding kDetectEmbedderWindow{kCls, "detect_embedder_window", detect_embedder_window_body};
constexpr Binding kRechunkLongRecords{kCls, "rechunk_long_records", rechunk_long_records_body};
constexpr Binding kAuditLeakCandidates{kCls, "audit_leak_candidates", audit_leak_candidates_body};
constexpr Binding kEntityProfile{kCls, "entity_profile", entity_profile_body};
constexpr Binding kRelationshipDepth{kCls, "relationship_depth", relationship_depth_body};
constexpr Binding kLinkedRecords{kCls, "linked_records", linked_records_body};
constexpr Binding kRecordWithLinks{kCls, "record_with_links", record_with_links_body};
constexpr Binding kRecordWithLinksPartial{kCls, "record_with_links_partial", record_with_links_partial_body};
constexpr Binding kArchive{kCls, "archive", archive_body};
constexpr Binding kHydrate{kCls, "hydrate", hydrate_body};
constexpr Binding kEvict{kCls, "evict", evict_body};
constexpr Binding kCorrect{kCls, "correct", correct_body};
constexpr Binding kHistory{kCls, "history", history_body};
constexpr Binding kForget{kCls, "forget", forget_body};
constexpr Binding kLink{kCls, "link", link_body};
constexpr Binding kUnlink{kCls, "unlink", unlink_body};
constexpr Binding kListRecords{kCls, "list_records", list_records_body};
constexpr Binding kListMemories{kCls, "list_memories", list_memories_body};
constexpr Binding kChainHead{kCls, "chain_head", chain_head_body};
constexpr Binding kDecay{kCls, "decay", decay_body};
constexpr Binding kStale{kCls, "stale", stale_body};
constexpr Binding kUpcoming{kCls, "upcoming", upcoming_body};

// A method is reachable from Python only through a row here. The name stands both in the row and
// in the Binding, and the two must agree. The two methods without arguments use noargs_entry; the
// cast removes the function type, so a mix-up would still compile.
const MethodEntry kEntries[] = {
    {"list_records", reinterpret_cast<void*>(&method_entry<kListRecords>)},
    {"list_memories", reinterpret_cast<void*>(&method_entry<kListMemories>)},
    {"chain_head", reinterpret_cast<void*>(&method_entry<kChainHead>)},
    {"decay", reinterpret_cast<void*>(&method_entry<kDecay>)},
    {"stale", reinterpret_cast<void*>(&method_entry<kStale>)},
    {"upcoming", reinterpret_cast<void*>(&method_entry<kUpcoming>)},
    {"correct", reinterpret_cast<void*>(&method_entry<kCorrect>)},
    {"history", reinterpret_cast<void*>(&method_entry<kHistory>)},
    {"forget", reinterpret_cast<void*>(&method_entry<kForget>)},
    {"link", reinterpret_cast<void*>(&method_entry<kLink>)},
    {"unlink", reinterpret_cast<void*>(&method_entry<kUnlink>)},
    {"linked_records", reinterpret_cast<void*>(&method_entry<kLinkedRecords>)},
    {"detect_embedder_window", reinterpret_cast<void*>(&noargs_entry<kDetectEmbedderWindow>)},
    {"rechunk_long_records", reinterpret_cast<void*>(&noargs_entry<kRechunkLongRecords>)},
    {"audit_leak_candidates", reinterpret_cast<void*>(&method_entry<kAuditLeakCandidates>)},
    {"entity_profile", reinterpret_cast<void*>(&method_entry<kEntityProfile>)},
    {"relationship_depth", reinterpret_cast<void*>(&method_entry<kRelationshipDepth>)},
    {"record_with_links", reinterpret_cast<void*>(&method_entry<kRecordWithLinks>)},
    {"record_with_links_partial", reinterpret_cast<void*>(&method_entry<kRecordWithLinksPartial>)},
    {"archive", reinterpret_cast<void*>(&method_entry<kArchive>)},
    {"hydrate", reinterpret_cast<void*>(&method_entry<kHydrate>)},
    {"evict", reinterpret_cast<void*>(&method_entry<kEvict>)},
};

}  // namespace

// Returns a view of the static table, which outlives the call.
std::span<const MethodEntry> lifecycle_entries() { return kEntries; }

}  // namespace velmoradb::py
