#!/usr/bin/env python3
"""Checks that no function body under src/ runs longer than a limit (150 lines by default).

A long body hides its steps: split it into named steps instead. The scan is lexical, not a
compiler's: comments, string and character literals are blanked first, then braces are
matched. A brace opens a function body when it is met outside any function and the text
before it (back to the last ';', '{' or '}') closes a parameter list, allowing qualifiers, a
trailing return type and a constructor's initializer list; namespace, class, struct, union
and enum braces are walked into; any other brace outside a function (an initializer) is
skipped whole. Lambdas and local classes count toward the body that holds them.

Usage: check_function_length.py [--limit N] [--root DIR] [--self-test]
Exits 1 and lists each body over the limit (file:line name length), else prints a summary.
ctest runs it on src/ and its self-test. ALLOWED_OVER names the bodies exempt for now.
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

import check_main

SOURCE_SUFFIXES = {".cpp", ".hpp", ".cc", ".h"}

# Bodies allowed over the limit for now, by name. Keep it empty: a name here is a body still to
# be split, listed only while that split is under way.
ALLOWED_OVER: set[str] = set()
SCOPE_RE = re.compile(r"^(?:(?:template\s*<.*>\s*)?(?:class|struct|union|enum(?:\s+class|\s+struct)?)\b[^()]*"
                      r"|(?:inline\s+)?namespace\b[^()]*|extern\s*\"C\"[^()]*)$", re.S)
CONTROL_RE = re.compile(r"\b(if|for|while|switch|catch|do|else|return|sizeof|decltype)\s*$")
MEMBER_INIT_RE = re.compile(r"\)\s*(?:noexcept\s*)?:(?!:)(?:[^;]*[)}]\s*,)?\s*[A-Za-z_][\w:<>]*$")
NAME_RE = re.compile(r"([~A-Za-z_][\w:<>~]*(?:operator\s*[^\s(]+)?)\s*\($")


def blank_literals(text: str) -> str:
    """Comments, strings and character literals replaced by spaces (newlines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator: 1'000
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def strip_preprocessor(text: str) -> str:
    lines = text.split("\n")
    out, cont = [], False
    for line in lines:
        if cont or line.lstrip().startswith("#"):
            cont = line.rstrip().endswith("\\")
            out.append("")
        else:
            out.append(line)
    return "\n".join(out)


def function_name(header: str) -> str | None:
    """The function's name when `header` (text before a '{') ends a function's declarator."""
    h = " ".join(header.split())
    if not h or "=" in h.split("(")[0] and "operator" not in h:
        return None  # an initializer such as `const Foo kTable[] = {` or a lambda in an assignment
    # A constructor's initializer list (") : a_(x), b_{y}") is not part of the declarator.
    init = re.search(r"\)\s*(?:noexcept\s*)?:(?!:)", h)
    if init:
        h = h[: init.start() + 1]
    depth = 0
    close = -1
    for idx in range(len(h) - 1, -1, -1):
        ch = h[idx]
        if ch == ")":
            if depth == 0 and close < 0:
                close = idx
            depth += 1
        elif ch == "(":
            depth -= 1
            if depth == 0:
                before = h[:idx].rstrip()
                rest = h[close + 1:].strip() if close >= 0 else ""
                # What may follow a parameter list: qualifiers, a trailing return, an initializer list.
                if re.fullmatch(r"(?:(?:const|volatile|noexcept(?:\(.*\))?|override|final|mutable|&&?|"
                                r"->\s*[\w:<>,\s*&]+|requires.*|__attribute__\(\(.*\)\))\s*)*(?::.*)?", rest) is None:
                    return None
                if CONTROL_RE.search(before) or before.endswith("]") or before.endswith(">") and "operator" not in before:
                    if not re.search(r"\w\s*<.*>$", before):
                        return None
                m = NAME_RE.search(before + "(")
                if not m:
                    return None
                return m.group(1)
    return None


def scan(text: str):
    """Yields (line, name, length) for every function body in a file's text."""
    code = strip_preprocessor(blank_literals(text))
    header_start = 0
    stack: list[tuple[str, int, str]] = []  # (kind, line, name): scope, function, skip
    line = 1
    in_function = 0  # braces open inside the current function (or skipped initializer)
    in_member_init = 0  # braces open inside a constructor's `member_{...}` initializer
    for pos, ch in enumerate(code):
        if ch == "\n":
            line += 1
            continue
        if in_member_init:
            in_member_init += {"{": 1, "}": -1}.get(ch, 0)
            continue
        if in_function:
            if ch == "{":
                in_function += 1
            elif ch == "}":
                in_function -= 1
                if in_function == 0:
                    kind, start, name = stack.pop()
                    if kind == "function":
                        yield start, name, line - start
                    header_start = pos + 1
            continue
        if ch == ";":
            header_start = pos + 1
        elif ch == "{":
            header = code[header_start:pos]
            flat = " ".join(header.split())
            if MEMBER_INIT_RE.search(flat):
                in_member_init = 1  # `Foo::Foo(int v) : w_{v}`: part of the header, not a body
                continue
            if SCOPE_RE.match(flat) or flat.startswith("template") and SCOPE_RE.match(re.sub(r"^template\s*<.*?>\s*", "", flat)):
                stack.append(("scope", line, ""))
            else:
                name = function_name(header)
                stack.append(("function" if name else "skip", line, name or ""))
                in_function = 1
            header_start = pos + 1
        elif ch == "}":
            if stack:
                stack.pop()
            header_start = pos + 1


def check(root: Path, limit: int) -> tuple[list[str], str]:
    """Every body over `limit` lines (file:line name length), and the summary for none."""
    over = []
    count = 0
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        for start, name, length in scan(path.read_text(encoding="utf-8", errors="replace")):
            count += 1
            if length > limit and name not in ALLOWED_OVER:
                over.append(f"{path}:{start} {name} {length} lines")
    return over, f"{count} function bodies, none over {limit} lines"


SELF_TEST = r'''
namespace a { namespace {
struct S { int f() const { return 1; } };
const int kTable[] = {1, 2, 3};
}  // namespace
int Foo::bar(int x) const noexcept {
  if (x) { return 1; }
  auto l = [&](int y) { return y; };
  const char* s = "}{";
  return l(x);
}
Foo::Foo(int v) : v_(v), w_{v} {
  ++v_;
}
template <class T>
std::vector<T> make(T t) {
  return {t};
}
}
'''


def self_test() -> list[str]:
    found = {name: length for _, name, length in scan(SELF_TEST)}
    want = {"f": 0, "Foo::bar": 5, "Foo::Foo": 2, "make": 2}
    return [] if found == want else [f"found {found}, want {want}"]


if __name__ == "__main__":
    sys.exit(check_main.run(
        "check_function_length", __doc__,
        lambda args: check(Path(args.root), args.limit), self_test,
        default_root=str(Path(check_main.REPO_ROOT) / "src"),
        add_arguments=lambda p: p.add_argument("--limit", type=int, default=150),
        failed=lambda n: f"{n} function bodies over the limit; split them into named steps"))
