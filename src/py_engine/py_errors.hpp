// Exception types of the module and the mapping of engine errors onto them.
#pragma once

#include <Python.h>

#include <string_view>

#include "base/error.hpp"

namespace velmoradb::py {

// The ten module exception types, in the order they are added to the module.
inline constexpr int kModuleExceptionCount = 10;
struct ExceptionSpec {
  const char* name;       // bare name; the qualified name is "velmoradb.<name>"
  const char* docstring;
  ErrorKind kind;         // the engine error kind that raises it
};
extern const ExceptionSpec kModuleExceptions[kModuleExceptionCount];

// The exception type of one table row, created once per process (borrowed reference), or
// nullptr with a Python error set.
PyObject* module_exception(int index);

// Raises the Python exception for `e`: ValueError for MissingQuery, the module exception
// of the same name for the ten kinds that have one, RuntimeError for every other kind.
// The message is always the display text. An error SQLite reported also carries its primary
// result code as the attributes sqlite_errorcode (int) and sqlite_errorname ("SQLITE_BUSY");
// other errors have neither. Returns nullptr for use in return statements.
PyObject* raise_engine_error(const EngineError& e);

// Raises `type` with `message` as it is and the primary code of `rc` (an extended code is
// reduced to it) as sqlite_errorcode and sqlite_errorname: the form of every failure SQLite
// reported, for raise_engine_error and for caller SQL that reaches SQLite without an
// EngineError. Returns nullptr.
PyObject* raise_sqlite_error(PyObject* type, std::string_view message, int rc);

}  // namespace velmoradb::py
