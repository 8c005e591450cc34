// The call frame every Python entry of the module runs: the call boundary (a C++ exception
// becomes the binding's fault exception, never an unwind into the interpreter), argument
// matching against a text signature, the borrow flag of the receiver, and the converters from
// Python values to the native ones with interpreter-style messages.
//
// The interpreter lock is held for the whole of every call, engine work included: the binding
// never releases it. Calls from Python threads therefore reach an object one at a time, yet a
// borrow conflict is still possible from other threads: an embedder's `encode` (Python code run
// in the middle of a call) may let the interpreter switch threads, and another thread's call on
// the same object then meets the borrow held by the first. Re-entrancy from that `encode` into
// the object meets it too.
//
// Errors inside the binding follow the interpreter's convention: a function that fails sets
// the Python error indicator and returns nullptr (or false / -1).
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmoradb::py {

// ---------------------------------------------------------------------------------------------
// Owned references.

class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}  // steals
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }
  [[nodiscard]] PyObject* get() const { return p_; }
  [[nodiscard]] PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Raising. Each returns nullptr so that bodies can `return raise_...(...)`.

PyObject* raise(PyObject* type, std::string_view message);
PyObject* raise_closed();  // RuntimeError "VelmoraDB is closed"
// The binding's fault exception: a subclass of BaseException, so `except Exception` does not
// swallow a broken invariant.
PyObject* fault_type();

// Runs `body` inside the call boundary: any C++ exception becomes the fault exception.
template <class Fn>
auto boundary(Fn&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& ex) {
    PyErr_SetString(fault_type(), ex.what());
  } catch (...) {
    PyErr_SetString(fault_type(), "internal fault in the velmoradb binding");
  }
  if constexpr (std::is_pointer_v<decltype(body())>) {
    return nullptr;
  } else {
    return static_cast<decltype(body())>(-1);
  }
}

// ---------------------------------------------------------------------------------------------
// Borrow flag: 0 free, n shared borrows, all ones while one exclusive borrow is held.

enum class BorrowMode : std::uint8_t { Shared, Exclusive };

class BorrowGuard {
 public:
  // Takes the borrow or raises RuntimeError (the guard is then empty: check ok()).
  BorrowGuard(std::atomic<std::uintptr_t>& flag, BorrowMode mode, const char* what);
  BorrowGuard(BorrowGuard&& o) noexcept : flag_(o.flag_), mode_(o.mode_) { o.flag_ = nullptr; }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard();
  [[nodiscard]] bool ok() const { return flag_ != nullptr; }

 private:
  std::atomic<std::uintptr_t>* flag_ = nullptr;
  BorrowMode mode_;
};

// ---------------------------------------------------------------------------------------------
// Argument matching.

// The parameters of one callable, read from its text signature: "name($self, a, b=1, *, c=None)".
struct ParamSpec {
  std::string qualname;  // "VelmoraDB.record", used in messages
  std::vector<std::string> names;
  std::size_t required = 0;       // leading parameters without a default
  std::size_t keyword_only = 0;   // index of the first keyword-only parameter (== names.size() when none)
};

// Parses a text signature. Parameters named "$self" and the bare "*" marker are not parameters.
// A signature may carry annotations ("name($self, a: int, b: str | None = None) -> bool"): they
// are for the stub generator and are skipped here.
[[nodiscard]] ParamSpec parse_signature(std::string_view qualname, std::string_view signature);

// The signature without its annotations, in the form the interpreter's `__text_signature__`
// takes ("name($self, a, b=None)"): inspect refuses annotated text signatures.
[[nodiscard]] std::string plain_signature(std::string_view signature);

// The matched arguments of one call: borrowed references, nullptr where not given. Every call
// makes one, so the values sit in the object itself; only a method with more parameters than
// that room takes a heap block.
class Args {
 public:
  explicit Args(const ParamSpec& spec) : spec_(&spec) {
    const std::size_t count = spec.names.size();
    if (count > kInline) spilled_.assign(count, nullptr);
    values_ = count > kInline ? std::span<PyObject*>(spilled_) : std::span<PyObject*>(inline_.data(), count);
  }
  Args(const Args&) = delete;  // values_ points into the object
  Args& operator=(const Args&) = delete;
  [[nodiscard]] PyObject* operator[](std::size_t idx) const { return values_[idx]; }
  // The value, or nullptr when the argument was not given or is None.
  [[nodiscard]] PyObject* opt(std::size_t idx) const {
    PyObject* v = values_[idx];
    return v == Py_None ? nullptr : v;
  }
  [[nodiscard]] const ParamSpec& spec() const { return *spec_; }
  [[nodiscard]] const char* name(std::size_t idx) const { return spec_->names[idx].c_str(); }
  [[nodiscard]] std::span<PyObject*> values() { return values_; }

 private:
  static constexpr std::size_t kInline = 24;
  const ParamSpec* spec_;
  std::array<PyObject*, kInline> inline_{};
  std::vector<PyObject*> spilled_;
  std::span<PyObject*> values_;
};

// Vectorcall-style matching (positional array, then keyword values named by `kwnames`).
[[nodiscard]] bool match_fastcall(Args& out, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Tuple-and-dict matching, for constructors.
[[nodiscard]] bool match_tuple(Args& out, PyObject* args, PyObject* kwargs);

// ---------------------------------------------------------------------------------------------
// Converters. Each names the parameter in its TypeError; false / nullopt with the error set.

[[nodiscard]] bool to_string(const Args& a, std::size_t idx, std::string& out);
// A str naming a file: to_string, then ValueError naming the argument when it holds a NUL byte
// (everything below would cut the name there and use the file its first part names).
[[nodiscard]] bool to_path(const Args& a, std::size_t idx, std::string& out);
[[nodiscard]] bool to_opt_string(const Args& a, std::size_t idx, std::optional<std::string>& out);
[[nodiscard]] bool to_f64(const Args& a, std::size_t idx, double& out);
[[nodiscard]] bool to_opt_f64(const Args& a, std::size_t idx, std::optional<double>& out);
// A finite float in [lo, hi] (pass an infinity for an open end; NaN and the infinities are
// always refused): to_f64, then ValueError naming the argument and the value.
[[nodiscard]] bool to_f64_in(const Args& a, std::size_t idx, double lo, double hi, double& out);
// to_f64_in with both ends open: any finite float.
[[nodiscard]] bool to_finite_f64(const Args& a, std::size_t idx, double& out);
// The same test on a value that is not a call's own argument (a config key, an item), with
// `what` naming it.
[[nodiscard]] bool check_f64_in(const std::string& what, double v, double lo, double hi);
// Non-negative integer: OverflowError for a negative one, TypeError for a non-integer.
[[nodiscard]] bool to_u64(const Args& a, std::size_t idx, std::uint64_t& out);
[[nodiscard]] bool to_opt_u64(const Args& a, std::size_t idx, std::optional<std::uint64_t>& out);
// None, or an integer in 0..2**32-1: OverflowError naming that range outside it.
[[nodiscard]] bool to_opt_u32(const Args& a, std::size_t idx, std::optional<std::uint32_t>& out);
// Signed 64-bit integer: OverflowError outside its range, TypeError for a non-integer.
[[nodiscard]] bool to_i64(const Args& a, std::size_t idx, std::int64_t& out);
[[nodiscard]] bool to_bool(const Args& a, std::size_t idx, bool& out);
// A sequence of numbers (not a str) as 32-bit floats.
[[nodiscard]] bool to_f32_vec(const Args& a, std::size_t idx, std::vector<float>& out);
[[nodiscard]] bool to_opt_f32_vec(const Args& a, std::size_t idx, std::optional<std::vector<float>>& out);
// bytes, bytearray, or a sequence of ints 0..255 (a str is refused).
[[nodiscard]] bool to_byte_vec(const Args& a, std::size_t idx, std::vector<std::uint8_t>& out);

// With CPython's OverflowError set (an int that does not fit), replaces it by one naming `what`,
// the value and the `range` expected; returns false, with any other error left as it is.
[[nodiscard]] bool replace_overflow(const std::string& what, PyObject* v, const char* range);

// The same conversions on a bare value, with `what` naming it in messages ("argument 'x'",
// "item 3 of 'inputs'", ...).
[[nodiscard]] bool value_to_string(PyObject* v, const std::string& what, std::string& out);
[[nodiscard]] bool value_to_f64(PyObject* v, const std::string& what, double& out);
[[nodiscard]] bool value_to_f32_vec(PyObject* v, const std::string& what, std::vector<float>& out);
[[nodiscard]] bool value_to_byte_vec(PyObject* v, const std::string& what, std::vector<std::uint8_t>& out);
// True for Python bools and numpy's boolean scalars; sets `out`.
[[nodiscard]] bool is_bool_like(PyObject* v, bool& out);
// UTF-8 of a str; nullopt with UnicodeEncodeError set (lone surrogates).
[[nodiscard]] std::optional<std::string_view> utf8_of(PyObject* str);
// The type name of an object, for messages.
[[nodiscard]] std::string type_name(PyObject* v);

// Texts and numbers out.
[[nodiscard]] PyObject* py_str(std::string_view s);
[[nodiscard]] PyObject* py_float_list(std::span<const float> v);
[[nodiscard]] PyObject* py_str_list(std::span<const std::string> v);
// None for an absent value.
[[nodiscard]] PyObject* py_str_or_none(const std::optional<std::string>& v);
[[nodiscard]] PyObject* py_float_or_none(const std::optional<double>& v);
// Sets `key` of `dict` to `value` and drops the reference to `value` (on failure too); false with
// the Python error set when `value` is null (its constructor failed) or the store fails.
[[nodiscard]] bool dict_put(PyObject* dict, const char* key, PyObject* value);

// Texts made once per process as interned str objects and kept for good, like the types: for
// keys and values that a converter writes into every dict it builds, so that no call makes or
// hashes them again. Made on first use; a failure leaves the error set and is retried on the
// next call. Every use holds the interpreter lock, which is all the guarding they need.
class StrTable {
 public:
  explicit StrTable(std::span<const char* const> texts) : texts_(texts) {}
  StrTable(const StrTable&) = delete;
  StrTable& operator=(const StrTable&) = delete;
  // False with the error set when a str could not be made.
  [[nodiscard]] bool ready();
  // The str of text `idx`, borrowed; only after ready() returned true.
  [[nodiscard]] PyObject* at(std::size_t idx) const { return strs_[idx]; }
  [[nodiscard]] std::size_t size() const { return texts_.size(); }

 private:
  std::span<const char* const> texts_;
  std::vector<PyObject*> strs_;  // one per text once ready; never released
};

// The fixed keys of one result dict, in insertion order. A new dict of the form is a copy of a
// kept dict that holds every key with the value None: it comes out already sized for all its
// keys (the same size that inserting them one by one ends at), in form order, and each put
// replaces a None in place. A dict only half filled after a failure is dropped by its caller.
class DictForm {
 public:
  explicit DictForm(std::span<const char* const> keys) : keys_(keys) {}
  DictForm(const DictForm&) = delete;
  DictForm& operator=(const DictForm&) = delete;
  // A new dict holding every key of the form with None; nullptr with the error set.
  [[nodiscard]] PyObject* new_dict();
  // Sets key `idx` of `dict` to `value` and drops the reference to `value` (on failure too);
  // false with the error set when `value` is null or the store fails. Only on a dict that
  // new_dict() made.
  [[nodiscard]] bool put(PyObject* dict, std::size_t idx, PyObject* value) const;

 private:
  StrTable keys_;
  PyObject* blank_ = nullptr;  // never handed out, never released
};

// ---------------------------------------------------------------------------------------------
// Engine errors, by kind (MissingQuery ValueError, ten kinds their module exception, the rest
// RuntimeError), with the display text as the only argument.
PyObject* raise_engine(const EngineError& e);

}  // namespace velmoradb::py
