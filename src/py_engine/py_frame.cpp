/*
 * Turns the arguments of a Python call into native values and native results back into Python
 * objects. A text signature is parsed into a ParamSpec, the two match functions place the call's
 * borrowed references into the slots of an Args by position and then by keyword, and the
 * converters read those slots by index. Matching has to succeed first, because the converters for
 * required arguments use a slot without testing it for null. A matching or conversion step that
 * fails sets the Python error and returns false, so a caller stops at the first failure.
 * BorrowGuard stands apart from that path and holds a shared or exclusive claim on an atomic flag
 * for as long as it lives.
 */
#include "py_engine/py_frame.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "py_engine/py_errors.hpp"

namespace velmoradb::py {

// Decoding with "replace" means a message holding malformed UTF-8 still gets raised, with
// substitute characters in it. If the str itself cannot be made, the error set by that failure
// stands in place of `type`. The indicator takes its own reference to `msg`, so the local one is
// dropped.
PyObject* raise(PyObject* type, std::string_view message) {
  PyObject* msg = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (msg == nullptr) return nullptr;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
  return nullptr;
}

PyObject* raise_closed() { return raise(PyExc_RuntimeError, "VelmoraDB is closed"); }

PyObject* raise_engine(const EngineError& e) { return raise_engine_error(e); }

namespace {
std::once_flag g_fault_once;
PyObject* g_fault = nullptr;  // created once per process, never freed
}  // namespace

PyObject* fault_type() {
  // The creation is tried a single time. If it fails, its error is cleared so that the caller can
  // set its own, `g_fault` stays null, and every later call falls back to SystemError.
  std::call_once(g_fault_once, [] {
    g_fault = PyErr_NewExceptionWithDoc(
        "velmoradb.EngineFault",
        "A broken invariant inside the velmoradb engine or its binding. Derives from BaseException so that "
        "ordinary `except Exception` handlers do not hide it.",
        PyExc_BaseException, nullptr);
    if (g_fault == nullptr) PyErr_Clear();
  });
  return g_fault != nullptr ? g_fault : PyExc_SystemError;
}

// ---------------------------------------------------------------------------------------------

BorrowGuard::BorrowGuard(std::atomic<std::uintptr_t>& flag, BorrowMode mode, const char* what) : mode_(mode) {
  constexpr std::uintptr_t kExclusive = ~std::uintptr_t{0};
  // Exclusive succeeds only from 0, so one shared borrow is enough to refuse it, just as another
  // exclusive one is.
  if (mode == BorrowMode::Exclusive) {
    std::uintptr_t expected = 0;
    if (!flag.compare_exchange_strong(expected, kExclusive, std::memory_order_acq_rel)) {
      raise(PyExc_RuntimeError, fmt::format("{} is already borrowed by a call in progress; this call needs it "
                                            "exclusively (borrow conflict)",
                                            what));
      // Leaving before `flag_` is set makes ok() false and the destructor a no-op, so a refused
      // guard cannot release a borrow that another call holds.
      return;
    }
  } else {
    std::uintptr_t cur = flag.load(std::memory_order_acquire);
    for (;;) {
      if (cur == kExclusive) {
        raise(PyExc_RuntimeError,
              fmt::format("{} is exclusively borrowed by a call in progress (borrow conflict)", what));
        return;
      }
      // A failed exchange reloads `cur`, so the loop tests again for an exclusive holder before it
      // retries. With two shared borrows held, `cur` is 2 and a success stores 3.
      if (flag.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) break;
    }
  }
  flag_ = &flag;
}

BorrowGuard::~BorrowGuard() {
  if (flag_ == nullptr) return;
  if (mode_ == BorrowMode::Exclusive) {
    // An exclusive holder is alone by construction, so the flag goes straight back to 0. A shared
    // one takes off only its own count, since others may remain.
    flag_->store(0, std::memory_order_release);
  } else {
    flag_->fetch_sub(1, std::memory_order_acq_rel);
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

// Strips plain spaces only; tabs and line breaks stay part of the text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// One parameter of a signature: its name and its default ("" when it has none); the
// annotation between them is dropped.
struct SigItem {
  std::string_view name;
  std::string_view default_text;
  bool has_default = false;
};

// The position of the first `stop` character outside brackets and quoted text, or npos.
std::size_t find_top_level(std::string_view s, char stop) {
  // In `a: dict[str, Any], b` the comma at index 11 is met at depth 1 and passed over, and the
  // search for ',' returns 17, the one after the bracket.
  int depth = 0;
  char quote = 0;
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    const char c = s[pos];
    if (quote != 0) {
      // A backslash inside quotes skips the character after it, so an escaped quote does not end
      // the text.
      if (c == '\\') ++pos;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == stop && depth == 0) return pos;  // before the brackets: `stop` may be ')' itself
    if (c == '"' || c == '\'') quote = c;
    else if (c == '[' || c == '(' || c == '{') ++depth;
    else if (c == ']' || c == ')' || c == '}') --depth;
  }
  return std::string_view::npos;
}

// The parameters between the outer parentheses, split at top-level commas (an annotation such
// as `dict[str, Any]` holds commas of its own).
std::vector<SigItem> signature_items(std::string_view signature, std::string_view* head) {
  // The returned items are views into `signature`, so its characters must outlive them.
  std::vector<SigItem> items;
  const std::size_t open = signature.find('(');
  // Without a parenthesis the whole text is the head and there are no parameters.
  if (head != nullptr) *head = open == std::string_view::npos ? signature : signature.substr(0, open);
  if (open == std::string_view::npos) return items;
  std::string_view rest = signature.substr(open + 1);
  // `rest` starts after the opening parenthesis, so the matching ')' is the first one at depth 0.
  // Cutting there also drops a return annotation such as `-> bool`; if no ')' is found, the text
  // is read to its end.
  const std::size_t close = find_top_level(rest, ')');
  std::string_view inner = close == std::string_view::npos ? rest : rest.substr(0, close);
  while (!inner.empty()) {
    const std::size_t comma = find_top_level(inner, ',');
    std::string_view item = trim(inner.substr(0, comma));
    inner = comma == std::string_view::npos ? std::string_view{} : inner.substr(comma + 1);
    // Skips the empty piece that a doubled comma or blank parentheses leave behind.
    if (item.empty()) continue;
    SigItem out;
    // The default is split off before the annotation, so that a colon inside a default such as a
    // dict literal is not taken for the end of the name.
    const std::size_t eq = find_top_level(item, '=');
    std::string_view lhs = item.substr(0, eq);
    if (eq != std::string_view::npos) {
      out.has_default = true;
      out.default_text = trim(item.substr(eq + 1));
    }
    const std::size_t colon = lhs.find(':');
    out.name = trim(lhs.substr(0, colon));
    items.push_back(out);
  }
  return items;
}

}  // namespace

// Rebuilds the text from the parsed items: `f($self, a: int, b: str | None = None) -> bool`
// becomes `f($self, a, b=None)`. Both `$self` and a bare `*` count as items here and are kept,
// unlike in parse_signature.
std::string plain_signature(std::string_view signature) {
  std::string_view head;
  const std::vector<SigItem> items = signature_items(signature, &head);
  std::string out(trim(head));
  out += '(';
  for (std::size_t idx = 0; idx < items.size(); ++idx) {
    if (idx > 0) out += ", ";
    out += items[idx].name;
    if (items[idx].has_default) {
      out += '=';
      out += items[idx].default_text;
    }
  }
  out += ')';
  return out;
}

// For `name($self, a, b=1, *, c=None)` the result is names a, b, c with `required` 1 and
// `keyword_only` 2.
ParamSpec parse_signature(std::string_view qualname, std::string_view signature) {
  ParamSpec spec;
  spec.qualname = std::string(qualname);
  bool keyword_only = false;
  bool seen_default = false;
  // The largest value stands for "no `*` seen" and is replaced after the loop by the number of
  // names, which makes every parameter positional.
  spec.keyword_only = static_cast<std::size_t>(-1);
  for (const SigItem& item : signature_items(signature, nullptr)) {
    if (item.name == "$self") continue;
    if (item.name == "*") {
      keyword_only = true;
      spec.keyword_only = spec.names.size();
      continue;
    }
    if (item.has_default) seen_default = true;
    // Grows only while no default and no `*` has been met, so it covers the leading positional
    // parameters. A parameter after `*` is never counted, even without a default, and its slot
    // simply stays null when it is not given.
    if (!seen_default && !keyword_only) spec.required = spec.names.size() + 1;
    spec.names.emplace_back(item.name);
  }
  if (spec.keyword_only == static_cast<std::size_t>(-1)) spec.keyword_only = spec.names.size();
  return spec;
}

namespace {

bool name_equals(PyObject* key, const std::string& name) {
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(key, &len);
  // A key that is not a str, or cannot be encoded, counts as a mismatch; the error is cleared so
  // that place_keyword can raise its own.
  if (s == nullptr) {
    PyErr_Clear();
    return false;
  }
  return static_cast<std::size_t>(len) == name.size() && std::memcmp(s, name.data(), name.size()) == 0;
}

bool place_keyword(Args& out, PyObject* key, PyObject* value) {
  const ParamSpec& spec = out.spec();
  for (std::size_t idx = 0; idx < spec.names.size(); ++idx) {
    if (!name_equals(key, spec.names[idx])) continue;
    // A filled slot means that the parameter was already given, by position or by an earlier
    // keyword. This works only because Args starts with every slot null and the positional values
    // are placed first.
    if (out.values()[idx] != nullptr) {
      raise(PyExc_TypeError, fmt::format("{}() got multiple values for argument '{}'", spec.qualname, spec.names[idx]));
      return false;
    }
    // Stored without taking a reference: the caller's argument array or dict has to keep the value
    // alive while `out` is in use.
    out.values()[idx] = value;
    return true;
  }
  Py_ssize_t len = 0;
  // Reached when no name matched. A str that cannot be encoded ends in the same "must be strings"
  // message as a key of another type.
  const char* s = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    raise(PyExc_TypeError, fmt::format("{}() keywords must be strings", spec.qualname));
  } else {
    raise(PyExc_TypeError, fmt::format("{}() got an unexpected keyword argument '{}'", spec.qualname,
                                       std::string_view(s, static_cast<std::size_t>(len))));
  }
  return false;
}

bool place_positional(Args& out, PyObject* const* args, Py_ssize_t nargs) {
  const ParamSpec& spec = out.spec();
  // `keyword_only` is the index of the first keyword-only parameter and so also the largest number
  // of positional arguments. This test keeps the writes below inside the slots.
  if (static_cast<std::size_t>(nargs) > spec.keyword_only) {
    const std::size_t most = spec.keyword_only;
    // The wording is exact only when every positional parameter is required. With `required` 1 and
    // `keyword_only` 2, three arguments give "takes at most 2 positional arguments (3 given)".
    if (spec.required == most)
      raise(PyExc_TypeError, fmt::format("{}() takes {} positional argument{} but {} were given", spec.qualname, most,
                                         most == 1 ? "" : "s", nargs));
    else
      raise(PyExc_TypeError,
            fmt::format("{}() takes at most {} positional argument{} ({} given)", spec.qualname, most,
                        most == 1 ? "" : "s", nargs));
    return false;
  }
  for (Py_ssize_t idx = 0; idx < nargs; ++idx) out.values()[static_cast<std::size_t>(idx)] = args[idx];
  return true;
}

bool check_required(const Args& out) {
  const ParamSpec& spec = out.spec();
  for (std::size_t idx = 0; idx < spec.required; ++idx) {
    // Null means not given; an explicit None fills the slot and passes, leaving it to the
    // converter to accept or refuse it.
    if (out[idx] == nullptr) {
      raise(PyExc_TypeError,
            fmt::format("{}() missing required argument '{}' (pos {})", spec.qualname, spec.names[idx], idx + 1));
      return false;
    }
  }
  return true;
}

}  // namespace

bool match_fastcall(Args& out, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!place_positional(out, args, nargs)) return false;
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t idx = 0; idx < nkw; ++idx) {
      // In the vectorcall layout the keyword values follow the positional ones in the same array,
      // so with `nargs` 2 the first keyword's value is `args[2]`.
      if (!place_keyword(out, PyTuple_GetItem(kwnames, idx), args[nargs + idx])) return false;
    }
  }
  return check_required(out);
}

bool match_tuple(Args& out, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  // Copies the borrowed pointers into a flat array so that place_positional serves both calling
  // forms. A null `args` counts as an empty tuple and a null `kwargs` as no keywords.
  std::vector<PyObject*> pos(static_cast<std::size_t>(nargs));
  for (Py_ssize_t idx = 0; idx < nargs; ++idx) pos[static_cast<std::size_t>(idx)] = PyTuple_GetItem(args, idx);
  if (!place_positional(out, pos.data(), nargs)) return false;
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t it = 0;
    while (PyDict_Next(kwargs, &it, &key, &value)) {
      if (!place_keyword(out, key, value)) return false;
    }
  }
  return check_required(out);
}

// ---------------------------------------------------------------------------------------------

std::string type_name(PyObject* v) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(v)), "__name__"));
  // The name is wanted for a message about another problem, so a failure here is cleared and a
  // generic word is used instead.
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &len);
  if (s == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(s, static_cast<std::size_t>(len));
}

namespace {

std::string arg_what(const Args& a, std::size_t idx) {
  return fmt::format("{}() argument '{}'", a.spec().qualname, a.spec().names[idx]);
}

// Returns false every time, so that a converter can raise and fail in one return statement.
bool wrong_type(const std::string& what, const char* expected, PyObject* v) {
  raise(PyExc_TypeError, fmt::format("{} must be {}, not {}", what, expected, type_name(v)));
  return false;
}

// CPython's own OverflowError for an int that does not fit says only "can't convert negative
// int to unsigned": replaced by one that names the argument and the value.
bool out_of_int_range(const Args& a, std::size_t idx, PyObject* v, const char* range) {
  return replace_overflow(arg_what(a, idx), v, range);
}

}  // namespace

// The view points at the UTF-8 form that the str object keeps for itself, so it is valid only
// while that object lives. Copy it before dropping the reference.
std::optional<std::string_view> utf8_of(PyObject* str) {
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &len);
  if (s == nullptr) return std::nullopt;
  return std::string_view(s, static_cast<std::size_t>(len));
}

bool value_to_string(PyObject* v, const std::string& what, std::string& out) {
  if (!PyUnicode_Check(v)) return wrong_type(what, "str", v);
  auto s = utf8_of(v);
  if (!s) return false;
  out.assign(*s);
  return true;
}

bool value_to_f64(PyObject* v, const std::string& what, double& out) {
  if (PyUnicode_Check(v) || PyBytes_Check(v)) return wrong_type(what, "a number", v);
  const double d = PyFloat_AsDouble(v);
  // -1.0 is also a valid input, so only a pending error tells a failure from the number.
  if (d == -1.0 && PyErr_Occurred()) {
    // Only a TypeError is reworded to name the value; others, such as the OverflowError for an int
    // too large for a double, go to the caller unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return wrong_type(what, "a number", v);
    }
    return false;
  }
  out = d;
  return true;
}

bool is_bool_like(PyObject* v, bool& out) {
  // Every false return leaves no error set and `out` untouched, so callers may go on to try
  // something else or raise their own message.
  if (PyBool_Check(v)) {
    out = v == Py_True;
    return true;
  }
  // numpy's boolean scalar: a type named bool_ (or bool) from the numpy module.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(v));
  Ref mod(PyObject_GetAttrString(type, "__module__"));
  if (!mod) {
    PyErr_Clear();
    return false;
  }
  auto m = PyUnicode_Check(mod.get()) ? utf8_of(mod.get()) : std::nullopt;
  if (!m) {
    PyErr_Clear();
    return false;
  }
  // The scalar is recognised by module and type name, which needs no link to numpy. A subclass
  // defined in another module does not match.
  if (*m != "numpy") return false;
  const std::string name = type_name(v);
  if (name != "bool_" && name != "bool") return false;
  const int truth = PyObject_IsTrue(v);
  if (truth < 0) {
    PyErr_Clear();
    return false;
  }
  out = truth == 1;
  return true;
}

namespace {

// 1-D contiguous float32/float64 buffers (numpy arrays, array.array) convert without touching
// each element as a Python object. Anything else returns false with no error set.
bool f32_from_buffer(PyObject* v, std::vector<float>& out) {
  if (!PyObject_CheckBuffer(v)) return false;
  Py_buffer view;
  // An exporter that cannot offer contiguous memory, such as a numpy slice with a step, refuses
  // this request. The error is cleared and the caller reads the elements one by one instead.
  if (PyObject_GetBuffer(v, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return false;
  }
  bool done = false;
  // By the buffer protocol a missing format means unsigned bytes, which then fails the float test
  // below.
  std::string_view fmt = view.format != nullptr ? std::string_view(view.format) : std::string_view("B");
  // A '>' prefix is not stripped, so explicitly big-endian data fails the comparison below and
  // takes the element path rather than being copied raw.
  if (!fmt.empty() && (fmt.front() == '<' || fmt.front() == '=' || fmt.front() == '@')) fmt.remove_prefix(1);
  if (view.ndim == 1 && (fmt == "f" || fmt == "d")) {
    const std::size_t n = static_cast<std::size_t>(view.shape != nullptr ? view.shape[0] : view.len / view.itemsize);
    out.resize(n);
    if (fmt == "f") {
      std::memcpy(out.data(), view.buf, n * sizeof(float));
    } else {
      const double* src = static_cast<const double*>(view.buf);
      for (std::size_t idx = 0; idx < n; ++idx) out[idx] = static_cast<float>(src[idx]);
    }
    done = true;
  }
  // Runs for unsupported shapes and formats too, because every successful PyObject_GetBuffer needs
  // its release.
  PyBuffer_Release(&view);
  return done;
}

}  // namespace

namespace {

// `what` is only rendered when a conversion fails: building it costs a format per call.
template <class What>
bool f32_vec_impl(PyObject* v, const What& what, std::vector<float>& out) {
  // A str is itself a sequence, so it has to be refused before the sequence test below accepts it.
  if (PyUnicode_Check(v)) {
    raise(PyExc_TypeError, fmt::format("{} must be a sequence of numbers, not str", what()));
    return false;
  }
  if (f32_from_buffer(v, out)) return true;
  if (!PySequence_Check(v)) return wrong_type(what(), "a sequence of numbers", v);
  const Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  const bool is_list = PyList_Check(v);
  for (Py_ssize_t idx = 0; idx < n; ++idx) {
    Ref owned;
    PyObject* item = nullptr;
    if (is_list) {
      item = PyList_GetItem(v, idx);  // borrowed
    } else {
      owned = Ref(PySequence_GetItem(v, idx));
      item = owned.get();
    }
    // The length is read once, before the loop. Null therefore covers a failing item lookup as
    // well as a list that became shorter while an item's own conversion code ran; the error is
    // already set in both cases.
    if (item == nullptr) return false;
    double d = 0.0;
    // Floats skip the other branch, which formats an item name for each element even when the
    // conversion succeeds.
    if (PyFloat_Check(item)) {
      d = PyFloat_AsDouble(item);
    } else if (!value_to_f64(item, fmt::format("item {} of {}", idx, what()), d)) {
      return false;
    }
    out.push_back(static_cast<float>(d));
  }
  return true;
}

}  // namespace

bool value_to_f32_vec(PyObject* v, const std::string& what, std::vector<float>& out) {
  return f32_vec_impl(v, [&] { return what; }, out);
}

bool to_string(const Args& a, std::size_t idx, std::string& out) {
  // The argument must have been given, since the check reads the object's type. The direct path
  // for a str avoids building the argument's name, which only a message needs.
  if (PyUnicode_Check(a[idx])) {
    auto s = utf8_of(a[idx]);
    if (!s) return false;
    out.assign(*s);
    return true;
  }
  return value_to_string(a[idx], arg_what(a, idx), out);
}

bool to_path(const Args& a, std::size_t idx, std::string& out) {
  if (!to_string(a, idx, out)) return false;
  if (out.find('\0') != std::string::npos) {
    raise(PyExc_ValueError, fmt::format("{} holds a NUL byte, which no file name can contain", arg_what(a, idx)));
    return false;
  }
  return true;
}

bool to_opt_string(const Args& a, std::size_t idx, std::optional<std::string>& out) {
  // An omitted argument and an explicit None both come out as null here and empty the optional.
  PyObject* v = a.opt(idx);
  if (v == nullptr) {
    out.reset();
    return true;
  }
  std::string s;
  if (PyUnicode_Check(v)) {
    auto u = utf8_of(v);
    if (!u) return false;
    out = std::string(*u);
    return true;
  }
  if (!value_to_string(v, arg_what(a, idx), s)) return false;
  out = std::move(s);
  return true;
}

bool to_f64(const Args& a, std::size_t idx, double& out) {
  // Reading a float object cannot fail, so no error check is needed on this path.
  if (PyFloat_Check(a[idx])) {
    out = PyFloat_AsDouble(a[idx]);
    return true;
  }
  return value_to_f64(a[idx], arg_what(a, idx), out);
}

bool to_opt_f64(const Args& a, std::size_t idx, std::optional<double>& out) {
  PyObject* v = a.opt(idx);
  if (v == nullptr) {
    out.reset();
    return true;
  }
  double d = 0.0;
  if (PyFloat_Check(v)) {
    out = PyFloat_AsDouble(v);
    return true;
  }
  if (!value_to_f64(v, arg_what(a, idx), d)) return false;
  out = d;
  return true;
}

bool replace_overflow(const std::string& what, PyObject* v, const char* range) {
  // Call this only with an error set. Anything but an OverflowError is left pending, and false is
  // returned either way.
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  // The old error must be gone before PyObject_Repr, which may run Python code and must not start
  // with an error pending.
  PyErr_Clear();
  std::string shown = "the given value";
  if (Ref text{PyObject_Repr(v)}) {
    if (auto u = utf8_of(text.get())) shown = std::string(*u);
  }
  // Drops the error of a failed repr or encoding, for example an int with too many digits to
  // print; the message then says "the given value".
  PyErr_Clear();
  raise(PyExc_OverflowError, fmt::format("{} is out of range: {} (expected an int in {})", what, shown, range));
  return false;
}

bool check_f64_in(const std::string& what, double v, double lo, double hi) {
  // Infinities are refused even where an end is open: an unbounded threshold, window or
  // weight is never a setting anyone means.
  if (std::isfinite(v) && v >= lo && v <= hi) return true;
  // The text follows which ends are open: both give "a finite number", one gives a single bound,
  // none gives the closed interval. NaN arrives here as well, as it fails isfinite.
  const std::string expected = std::isinf(lo) && std::isinf(hi) ? std::string("a finite number")
                               : std::isinf(hi)                 ? fmt::format("a finite number >= {}", lo)
                               : std::isinf(lo)                 ? fmt::format("a finite number <= {}", hi)
                                                                : fmt::format("a number in [{}, {}]", lo, hi);
  raise(PyExc_ValueError, fmt::format("{} must be {}, not {}", what, expected, v));
  return false;
}

bool to_f64_in(const Args& a, std::size_t idx, double lo, double hi, double& out) {
  // The range is tested only after a successful conversion, so a type error is not overwritten.
  // When only the range test fails, `out` already holds the refused value.
  return to_f64(a, idx, out) && check_f64_in(arg_what(a, idx), out, lo, hi);
}

bool to_finite_f64(const Args& a, std::size_t idx, double& out) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  return to_f64_in(a, idx, -kInf, kInf, out);
}

bool to_u64(const Args& a, std::size_t idx, std::uint64_t& out) {
  PyObject* v = a[idx];
  // Accepts an int or any object with `__index__`, such as numpy integers. A float is refused even
  // when it is whole, and a bool passes as 0 or 1 because it is an int subclass.
  if (!PyLong_Check(v) && !PyIndex_Check(v)) return wrong_type(arg_what(a, idx), "int", v);
  Ref as_int(PyNumber_Index(v));
  if (!as_int) return false;
  const unsigned long long u = PyLong_AsUnsignedLongLong(as_int.get());
  // The failure value equals 2**64-1, which is also a valid input, so the pending error decides. A
  // negative int arrives here as an OverflowError too.
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return out_of_int_range(a, idx, v, "0..2**64-1");
  out = u;
  return true;
}

bool to_i64(const Args& a, std::size_t idx, std::int64_t& out) {
  PyObject* v = a[idx];
  if (!PyLong_Check(v) && !PyIndex_Check(v)) return wrong_type(arg_what(a, idx), "int", v);
  Ref as_int(PyNumber_Index(v));
  if (!as_int) return false;
  const long long n = PyLong_AsLongLong(as_int.get());
  // -1 is an ordinary value here, so it counts as a failure only with an error pending.
  if (n == -1 && PyErr_Occurred()) return out_of_int_range(a, idx, v, "-2**63..2**63-1");
  out = n;
  return true;
}

bool to_opt_u64(const Args& a, std::size_t idx, std::optional<std::uint64_t>& out) {
  if (a.opt(idx) == nullptr) {
    out.reset();
    return true;
  }
  std::uint64_t u = 0;
  if (!to_u64(a, idx, u)) return false;
  out = u;
  return true;
}

bool to_opt_u32(const Args& a, std::size_t idx, std::optional<std::uint32_t>& out) {
  if (a.opt(idx) == nullptr) {
    out.reset();
    return true;
  }
  PyObject* v = a[idx];
  if (!PyLong_Check(v) && !PyIndex_Check(v)) return wrong_type(arg_what(a, idx), "int", v);
  Ref as_int(PyNumber_Index(v));
  if (!as_int) return false;
  const unsigned long long u = PyLong_AsUnsignedLongLong(as_int.get());
  const bool failed = u == static_cast<unsigned long long>(-1) && PyErr_Occurred();
  // A value such as 4294967296 fits 64 bits and raises nothing by itself, yet replace_overflow
  // acts only on a pending OverflowError. One is set here for it to replace, and its text is never
  // shown.
  if (!failed && u > std::numeric_limits<std::uint32_t>::max()) PyErr_SetString(PyExc_OverflowError, "");
  if (failed || u > std::numeric_limits<std::uint32_t>::max()) return out_of_int_range(a, idx, v, "0..2**32-1");
  out = static_cast<std::uint32_t>(u);
  return true;
}

bool to_bool(const Args& a, std::size_t idx, bool& out) {
  // Only real booleans pass; 0, 1 and other truthy values are refused rather than converted.
  if (is_bool_like(a[idx], out)) return true;
  return wrong_type(arg_what(a, idx), "bool", a[idx]);
}

bool to_f32_vec(const Args& a, std::size_t idx, std::vector<float>& out) {
  return f32_vec_impl(a[idx], [&] { return arg_what(a, idx); }, out);
}

bool to_opt_f32_vec(const Args& a, std::size_t idx, std::optional<std::vector<float>>& out) {
  if (a.opt(idx) == nullptr) {
    out.reset();
    return true;
  }
  // Filled apart from `out`, so a failed conversion leaves the caller's optional as it was.
  std::vector<float> v;
  if (!to_f32_vec(a, idx, v)) return false;
  out = std::move(v);
  return true;
}

bool to_byte_vec(const Args& a, std::size_t idx, std::vector<std::uint8_t>& out) {
  return value_to_byte_vec(a[idx], arg_what(a, idx), out);
}

bool value_to_byte_vec(PyObject* v, const std::string& what, std::vector<std::uint8_t>& out) {
  if (PyBytes_Check(v)) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(v, &data, &len) < 0) return false;
    // The pointer refers to the bytes object's own storage, so the content is copied out.
    out.assign(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + len);
    return true;
  }
  if (PyByteArray_Check(v)) {
    const char* data = PyByteArray_AsString(v);
    const Py_ssize_t len = PyByteArray_Size(v);
    out.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len);
    return true;
  }
  // A str is a sequence as well and has to be excluded by name.
  if (PyUnicode_Check(v) || !PySequence_Check(v)) return wrong_type(what, "bytes", v);
  const Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return false;
  out.clear();
  for (Py_ssize_t pos = 0; pos < n; ++pos) {
    Ref item(PySequence_GetItem(v, pos));
    if (!item) return false;
    // Stricter than to_u64: an item must be an int itself, and `__index__` alone is not enough.
    if (!PyLong_Check(item.get())) return wrong_type(fmt::format("item {} of {}", pos, what), "int", item.get());
    const long b = PyLong_AsLong(item.get());
    // An int too large for a C long keeps CPython's own error. A plain -1 has no error pending and
    // falls through to the range test below.
    if (b == -1 && PyErr_Occurred()) return false;
    if (b < 0 || b > 255) {
      raise(PyExc_OverflowError, fmt::format("item {} of {} is out of the byte range 0..255", pos, what));
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return true;
}

PyObject* py_str(std::string_view s) {
  // Malformed UTF-8 comes out with replacement characters instead of failing the whole result.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* py_str_or_none(const std::optional<std::string>& v) {
  if (!v) Py_RETURN_NONE;
  return py_str(*v);
}

PyObject* py_float_or_none(const std::optional<double>& v) {
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(*v);
}

bool dict_put(PyObject* dict, const char* key, PyObject* value) {
  // Takes over the reference, and PyDict_SetItemString adds its own. A call such as `dict_put(d,
  // "k", py_str(s))` therefore neither leaks nor needs a null check of its own.
  Ref v(value);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

bool StrTable::ready() {
  // `strs_` is either empty or complete, so comparing sizes is enough to tell whether the table is
  // built.
  if (strs_.size() == texts_.size()) return true;
  std::vector<PyObject*> made;
  made.reserve(texts_.size());
  for (const char* text : texts_) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) {
      // Releases the partial set and leaves `strs_` empty, so the next call starts again from the
      // first text.
      for (PyObject* m : made) Py_DECREF(m);
      return false;
    }
    made.push_back(s);
  }
  strs_ = std::move(made);
  return true;
}

PyObject* DictForm::new_dict() {
  if (blank_ == nullptr) {
    if (!keys_.ready()) return nullptr;
    Ref blank(PyDict_New());
    if (!blank) return nullptr;
    for (std::size_t idx = 0; idx < keys_.size(); ++idx)
      if (PyDict_SetItem(blank.get(), keys_.at(idx), Py_None) != 0) return nullptr;
    // Kept only once every key is in. On an earlier failure the Ref drops the half-filled dict and
    // the next call builds it anew.
    blank_ = blank.release();
  }
  return PyDict_Copy(blank_);
}

bool DictForm::put(PyObject* dict, std::size_t idx, PyObject* value) const {
  // Owning `value` first releases it on every path. The key lookup relies on new_dict having made
  // the key table ready.
  Ref v(value);
  return v && PyDict_SetItem(dict, keys_.at(idx), v.get()) == 0;
}

PyObject* py_float_list(std::span<const float> v) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t idx = 0; idx < v.size(); ++idx) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>(v[idx]));
    // The Ref drops the list on this early return; slots not yet filled are null, which a list's
    // deallocation tolerates.
    if (f == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(idx), f);  // steals
  }
  return list.release();
}

PyObject* py_str_list(std::span<const std::string> v) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t idx = 0; idx < v.size(); ++idx) {
    PyObject* s = py_str(v[idx]);
    if (s == nullptr) return nullptr;
    // The list takes over the reference to `s`, so it must not be released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(idx), s);
  }
  return list.release();
}

}  // namespace velmoradb::py
