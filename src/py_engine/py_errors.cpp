/*
 * Turns engine and SQLite failures into pending Python exceptions. A table ties error kinds to
 * exception names and docstrings, and the type object for a row is built on first request, then
 * kept in a process-wide array under the same index. An engine error first has its type chosen by
 * kind; if it carries a SQLite code, it then goes through the same path as a bare SQLite failure,
 * which attaches the code to the exception instance. Both raising functions return nullptr with a
 * Python error set, so a caller can return their result directly.
 */
#include "py_engine/py_errors.hpp"

#include <mutex>

#include "py_engine/py_frame.hpp"
#include "py_engine/py_objects.hpp"

namespace velmoradb::py {

// A row's position is also its slot in g_types and the index module_exception takes, so the order
// here has to stay in step with whoever passes indexes. The array size is fixed by
// kModuleExceptionCount: a row added without raising the count does not compile, while a count
// raised without a row leaves an entry with a null name. Kinds should stay distinct, because the
// lookup in raise_engine_error stops at the first match.
const ExceptionSpec kModuleExceptions[kModuleExceptionCount] = {
    {"Backpressure",
     "The engine is saturated (pending-op queue or delta capacity); nothing was written. Retryable: back off "
     "and reissue the identical call. Keyed duplicate retries resolve even under saturation.",
     ErrorKind::Backpressure},
    {"CorrectionDeferredDuringReembed",
     "A re-embedding cutover is in flight; the correction was not applied. Retryable: reissue verbatim after "
     "the cutover completes.\n\nNo public call starts a re-embedding cutover, so `correct` on a store in "
     "ordinary use does not raise it; code that retries on it stays correct.",
     ErrorKind::CorrectionDeferredDuringReembed},
    {"BatchDeferredDuringReembed",
     "A re-embedding cutover is in flight; the WHOLE batch was deferred and nothing was written. Retryable: "
     "reissue the identical batch. Fully keyed duplicate batches resolve without deferring.\n\nNo public call "
     "starts a re-embedding cutover, so `record_batch` on a store in ordinary use does not raise it; code that "
     "retries on it stays correct.",
     ErrorKind::BatchDeferredDuringReembed},
    {"IdempotencyConflict",
     "An idempotency claim could not resolve to a hit. USUALLY: the same key was already committed with a "
     "DIFFERENT payload \u2014 the first write's content stands, the message carries the existing rid, and the "
     "fix is to change the key or the payload (not retryable as-is). The variant also covers anomalous claim "
     "states (a crashed prior attempt, an engine-invariant violation), some of which the message marks as "
     "retryable \u2014 read it before deciding, but branch on this TYPE to know you are in claim-resolution "
     "territory at all.",
     ErrorKind::IdempotencyConflict},
    {"InvalidIdempotencyKey",
     "The idempotency key is empty, whitespace-only, or longer than 512 bytes. Not retryable as-is: fix the key.",
     ErrorKind::InvalidIdempotencyKey},
    {"ProvenanceInconsistent",
     "The write's declared provenance is internally inconsistent (e.g. source=inference claiming kind=fact "
     "without confirmation/verification) and the anti-laundering gate refused it. Not retryable as-is: fix the "
     "declaration or raise the confidence basis.",
     ErrorKind::ProvenanceInconsistent},
    {"RecallContended",
     "A recall lost a bounded read-contention race (writer-priority lock tuning). Nothing is wrong with the "
     "query. Retryable: back off briefly and reissue the identical recall.",
     ErrorKind::RecallContended},
    {"PackEmbedderMismatch",
     "The pack's vectors are not provably in this database's embedding space, so mounting it would return "
     "confident nonsense rather than an error \u2014 the query is encoded once, by the host's embedder, and "
     "searched against both indexes. Not retryable: rebuild the pack with the host's embedder. If the spaces are "
     "merely UNPROVEN (a legacy database with no recorded embedder identity) rather than known to differ, mount "
     "with allow_unverified_embedder=True to accept that risk explicitly.",
     ErrorKind::PackEmbedderMismatch},
    {"PackAlreadyMounted",
     "A pack with this origin@version is already mounted. Not retryable as-is: unmount it first, or mount a "
     "different version.",
     ErrorKind::PackAlreadyMounted},
    {"PackSignatureInvalid",
     "The pack claims a signature that does not verify: it was modified after signing or the signature is "
     "forged. There is no legitimate state that produces this and no override \u2014 re-download the pack from "
     "its publisher.",
     ErrorKind::PackSignatureInvalid},
};

namespace {

// Created once per process and never freed: every module object and raise site shares them.
// Guarded by the interpreter lock (the binding never releases it) plus this mutex for the
// first creation.
PyObject* g_types[kModuleExceptionCount] = {};
std::mutex g_types_mu;

}  // namespace

PyObject* module_exception(int index) {
  // Valid indexes run from 0 to kModuleExceptionCount - 1; with ten rows, 10 is already refused
  // before either array is touched.
  if (index < 0 || index >= kModuleExceptionCount) {
    PyErr_SetString(PyExc_RuntimeError, "internal error: exception index out of range");
    return nullptr;
  }
  std::lock_guard lock(g_types_mu);
  if (g_types[index] == nullptr) {
    const ExceptionSpec& spec = kModuleExceptions[index];
    std::string qualified = std::string(kModuleName) + "." + spec.name;
    // RuntimeError is the base, so Python code that catches RuntimeError also catches each of
    // these types.
    PyObject* t = PyErr_NewExceptionWithDoc(qualified.c_str(), spec.docstring, PyExc_RuntimeError, nullptr);
    if (t == nullptr) {
      // Replaces whatever error the failed creation left. The slot stays null, so a later call
      // tries again.
      PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
      return nullptr;
    }
    g_types[index] = t;  // keeps the new reference for the life of the process
  }
  return g_types[index];
}

PyObject* raise_engine_error(const EngineError& e) {
  PyObject* type = PyExc_RuntimeError;
  // MissingQuery has no table row and is settled here; a kind that matches no row keeps the
  // RuntimeError set above.
  if (e.kind == ErrorKind::MissingQuery) {
    type = PyExc_ValueError;
  } else {
    for (int idx = 0; idx < kModuleExceptionCount; ++idx) {
      if (kModuleExceptions[idx].kind == e.kind) {
        type = module_exception(idx);
        // The type could not be created, so that failure's own Python error is what the caller
        // sees instead of the engine's message.
        if (type == nullptr) return nullptr;
        break;
      }
    }
  }
  // The type chosen by kind is kept; the SQLite code only adds attributes to it.
  if (e.sqlite_code) return raise_sqlite_error(type, e.message, *e.sqlite_code);
  // The message is decoded as strict UTF-8, so malformed bytes raise a decoding error in place of
  // this one.
  Ref msg(PyUnicode_FromStringAndSize(e.message.data(), static_cast<Py_ssize_t>(e.message.size())));
  if (!msg) return nullptr;
  PyErr_SetObject(type, msg.get());
  return nullptr;
}

PyObject* raise_sqlite_error(PyObject* type, std::string_view message, int rc) {
  Ref msg(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!msg) return nullptr;
  // The instance is built here so that it carries SQLite's code from the start: a caller tells
  // a busy store from a full or corrupt one by the attribute, never by parsing the message.
  Ref exc(PyObject_CallFunctionObjArgs(type, msg.get(), nullptr));
  if (!exc) return nullptr;
  // SQLite keeps the primary code in the low eight bits: 517 (SQLITE_BUSY_SNAPSHOT) is 2 * 256 + 5
  // and becomes 5, SQLITE_BUSY.
  const int primary = rc & 0xff;
  const std::string_view name = sqlite_code_name(primary);
  Ref code(PyLong_FromLong(primary));
  Ref code_name(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  // The null checks come first so that no attribute is set from a null value. If any step fails,
  // its own Python error stays pending and the SQLite failure is not raised.
  if (!code || !code_name || PyObject_SetAttrString(exc.get(), "sqlite_errorcode", code.get()) < 0 ||
      PyObject_SetAttrString(exc.get(), "sqlite_errorname", code_name.get()) < 0)
    return nullptr;
  // The value is already an instance of the type, so Python raises this very object and the
  // attributes survive. PyErr_SetObject takes its own reference, so exc may release its one on
  // return.
  PyErr_SetObject(type, exc.get());
  return nullptr;
}

}  // namespace velmoradb::py
