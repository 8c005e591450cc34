// The method table: every Python-visible callable of the module as data (class, name, calling
// form, annotated signature, docstring), in one place. Type objects and module functions are
// built from it; argument matching reads its parameters from the same signature text, so a
// callable's `__text_signature__` and the way its arguments are matched can never drift apart.
// The annotations in the signatures ("name($self, a: int = 1) -> str") are for the type stubs,
// which tools/gen_stubs.py writes from these rows; the module itself strips them.
//
// A row is only a description. A callable appears in Python once its class registers an entry
// for it (`MethodEntry` below), which each method group does when the engine operation behind
// it exists; rows without an entry are simply absent from the class.
#pragma once

#include <Python.h>

#include <span>
#include <string>
#include <string_view>

#include "py_engine/py_frame.hpp"

namespace velmoradb::py {

enum class RowKind : std::uint8_t { Constructor, Method, Static, Getter, Function };

struct MethodRow {
  const char* cls;        // "VelmoraDB", "TenantManager", "Trigger", "ConnectionProxy", "CursorProxy", "module"
  const char* name;
  RowKind kind;
  const char* signature;  // the annotated signature ("-> type" alone for getters)
  const char* doc;        // the text after the signature
};

// A result dictionary the return annotations name: its keys with their types.
struct DictShape {
  const char* name;    // "Memory", "RecallHit", ...
  const char* doc;     // one line
  const char* fields;  // "key: type, key: type, ..."
};

// A typed variant of a row, for a return type that depends on an argument's value (the stubs'
// overloads): the same parameters as the row, other annotations.
struct OverloadRow {
  const char* cls;
  const char* name;
  const char* signature;
};

// The docstring of a class that has no constructor row (the constructor row's text is the
// docstring of the classes that have one).
struct ClassDoc {
  const char* cls;
  const char* doc;
};

[[nodiscard]] std::span<const MethodRow> method_table();
[[nodiscard]] std::span<const DictShape> dict_shapes();
[[nodiscard]] std::span<const OverloadRow> overload_table();
// The row of a callable; nullptr when the table has none.
[[nodiscard]] const MethodRow* find_row(std::string_view cls, std::string_view name);
// The row's docstring in the interpreter's form: the signature line, "--", an empty line, then
// the text (getters: the text alone). Process-lifetime storage.
[[nodiscard]] const char* docstring_of(const MethodRow& row);
// The class docstring of `cls` from the class-doc table; the class must have a row there.
[[nodiscard]] const char* class_doc(std::string_view cls);
// The parameters of a callable, parsed once from its signature. The row must exist.
[[nodiscard]] const ParamSpec& params_of(std::string_view cls, std::string_view name);
// Exclusive for set_embedder, set_embedder_named and close of VelmoraDB and register_tenant of
// TenantManager; shared for everything else.
[[nodiscard]] BorrowMode borrow_mode_of(std::string_view cls, std::string_view name);

// One registered callable of a class: its row's name and the C entry the interpreter calls.
struct MethodEntry {
  const char* name;
  void* fn;  // PyCFunction-compatible for methods, getter function for getters
};

// Builds the methods and getters of `cls` from the rows that `entries` registers. The arrays
// live for the process (types are created once and never freed).
[[nodiscard]] PyMethodDef* build_methods(std::string_view cls, std::span<const MethodEntry> entries);
[[nodiscard]] PyGetSetDef* build_getsets(std::string_view cls, std::span<const MethodEntry> entries);

}  // namespace velmoradb::py
