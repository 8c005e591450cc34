/*
 * Converts pack manifests between JSON text and PackManifest, and opens pack files read-only under
 * limits on the work a query may do. read_pack_manifest shows the whole path: PackConnection::open
 * restricts the SQLite connection, check_pack_meta proves that meta is an ordinary table, and
 * fetch_pack_manifest bounds the stored text before the Reader parses it. That order matters,
 * because the pack's own schema decides what a select from meta would run. The Reader makes one
 * forward pass over the text; its parsing methods share the cursor pos_ and the message error_,
 * and a failure travels up as false. Writing takes the other direction, from pack_manifest_to_json
 * through store_pack_manifest.
 */
#include "engine/packs/manifest.hpp"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "engine/engine.hpp"

namespace velmoradb {

namespace {

// A manifest is a few kilobytes; the constitution budget caps the largest honest one far below
// this. Anything longer is refused before it is parsed.
constexpr std::size_t kMaxManifestBytes = 4U << 20;
// Nesting of skipped unknown values; the manifest itself is two levels deep.
constexpr int kMaxSkipDepth = 64;
// A host's meta holds a few dozen keys.
constexpr std::int64_t kMaxMetaRows = 100000;

// Appends s as a quoted JSON string. The bytes are not checked as UTF-8 here, whereas the Reader
// refuses a string that is not, so the caller must pass valid text if the result is to be read
// back.
void write_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    // Without this cast a UTF-8 byte such as 0xC3 would be negative where char is signed, and
    // would pass for a control character in the test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// An absent value is written as null, which keeps it distinct from a present but empty string.
void write_opt_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    write_json_string(out, *s);
  } else {
    out += "null";
  }
}

void write_string_list(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t idx = 0; idx < v.size(); ++idx) {
    if (idx > 0) out += ',';
    write_json_string(out, v[idx]);
  }
  out += ']';
}

// Shortest text that reads back to the same double; a whole number keeps ".0".
std::string json_double(double v) {
  // Infinity and NaN must be filtered out by the caller: "inf" holds none of the characters looked
  // for below and would leave as "inf.0", which is not JSON. For finite values, 1 becomes "1.0",
  // while 0.25 and 1e+20 stay as they are.
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// ---------------------------------------------------------------------------------------------
// The strict reader.

class Reader {
 public:
  // Keeps only a view, so the text must outlive the Reader; the manifest it returns owns its
  // strings.
  explicit Reader(std::string_view text) : text_(text) {}

  // Accepts both shapes of a manifest: an object with named fields, or an array whose elements
  // follow the order of kFields. On failure the partly filled manifest is dropped and the first
  // recorded error is returned.
  std::expected<PackManifest, std::string> manifest() {
    skip_ws();
    PackManifest m;
    if (peek() == '{') {
      if (!read_object_fields(m)) return std::unexpected(error_);
    } else if (peek() == '[') {
      if (!read_array_fields(m)) return std::unexpected(error_);
    } else {
      return std::unexpected(fail_here("expected a JSON object or array"));
    }
    // White space may follow the closing bracket, but a second value or stray text makes the whole
    // manifest invalid.
    skip_ws();
    if (pos_ != text_.size()) return std::unexpected(fail_here("trailing characters after the manifest"));
    return m;
  }

 private:
  // The position in this list is the field's identity: the switch in field(), the seen flags, the
  // list of required fields and the array form all use it. Moving an entry changes the meaning of
  // every manifest written as an array.
  static constexpr const char* kFields[15] = {"name",
                                              "version",
                                              "origin",
                                              "description",
                                              "embedder",
                                              "content_digest",
                                              "corpus_rows",
                                              "namespace",
                                              "publisher_pubkey",
                                              "signature",
                                              "reembedded_from",
                                              "constitution",
                                              "coverage",
                                              "recommended_top_k",
                                              "recommended_min_similarity"};

  // Returns NUL at the end of the text, so callers can compare without a bounds check. A real NUL
  // byte in the text looks the same, but matches no token either; only string() has to tell the
  // two apart and asks at_end().
  [[nodiscard]] char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  std::string fail_here(std::string_view what) {
    std::size_t line = 1, col = 1;
    for (std::size_t idx = 0; idx < pos_ && idx < text_.size(); ++idx) {
      if (text_[idx] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    error_ = fmt::format("{} at line {} column {}", what, line, col);
    return error_;
  }
  // Lets a parsing method record the error and return false in one statement. Outside this class,
  // fail builds the error of a Result instead.
  bool fail(std::string_view what) {
    fail_here(what);
    return false;
  }

  bool expect(char c) {
    skip_ws();
    if (peek() != c) return fail(fmt::format("expected '{}'", c));
    ++pos_;
    return true;
  }

  // Matches a prefix only: "nullx" passes here, and the "x" is then refused by whoever expects a
  // separator or the end.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  // Looks without consuming the word: a caller that gets true must advance pos_ by 4 itself. The
  // white space is already skipped, so that step lands right after "null".
  bool is_null() {
    skip_ws();
    return text_.substr(pos_, 4) == "null";
  }

  // Encodes one code point in one to four bytes. U+20AC takes the third branch and gives E2 82 AC.
  // Surrogates must be combined or refused before the call, as string() does, since they would be
  // encoded here like any other value.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > text_.size()) return fail("truncated \\u escape");
    out = 0;
    for (int idx = 0; idx < 4; ++idx) {
      const char c = text_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("invalid \\u escape");
      }
    }
    return true;
  }

  // Decodes a quoted string into out, replacing what it held. Keys, values and skipped strings all
  // pass through here, so the same rules on escapes and UTF-8 hold for unknown fields too.
  bool string(std::string& out) {
    skip_ws();
    if (peek() != '"') return fail("expected a string");
    ++pos_;
    out.clear();
    for (;;) {
      if (at_end()) return fail("unterminated string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        // One check of the finished text is enough: escapes append well-formed sequences, so only
        // bytes copied raw from the input can fail it. The reported position is just after the
        // closing quote.
        if (auto bad = utf8_error(out)) return fail("string is not valid UTF-8");
        return true;
      }
      // JSON requires control characters to be escaped, so a raw newline or tab inside the quotes
      // is refused.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return fail("unterminated escape");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // Code points above U+FFFF are written as two escapes, a high half and then a low half.
          // A half without its partner stands for no character and is refused.
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (text_.substr(pos_, 2) != "\\u") return fail("unpaired surrogate escape");
            pos_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low >= 0xE000) return fail("unpaired surrogate escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return fail("unpaired surrogate escape");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Steps back so that the error points at the letter after the backslash.
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  // The JSON number at the cursor, as its text; the grammar is checked.
  bool number_text(std::string_view& out, bool& integral) {
    skip_ws();
    const std::size_t start = pos_;
    // Judged by spelling, not by value: 1.0 and 1e3 both count as not integral.
    integral = true;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone. In "012" the number ends after "0", and the caller then fails
    // on the "1".
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return fail("expected a number");
    }
    if (peek() == '.') {
      integral = false;
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    out = text_.substr(start, pos_ - start);
    return true;
  }

  // Reads a whole number from 0 to max, both included. out is written only on success, and
  // refusals of the value point back at its first character.
  bool unsigned_int(std::uint64_t& out, std::uint64_t max, std::string_view field) {
    skip_ws();
    const std::size_t at = pos_;
    std::string_view num;
    bool integral = false;
    // Tested before number_text so that a value of another type, such as a string, gets an error
    // naming the field instead of "expected a number".
    if (peek() != '-' && !(peek() >= '0' && peek() <= '9')) return fail(fmt::format("{} must be an unsigned integer", field));
    if (!number_text(num, integral)) return false;
    if (!integral || num.front() == '-') {
      pos_ = at;
      return fail(fmt::format("{} must be an unsigned integer without fraction or exponent", field));
    }
    std::uint64_t v = 0;
    for (const char c : num) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying. The 64-bit maximum ends in ...1615: with v at
      // 1844674407370955161, a next digit of 5 still fits, while 6 lowers the bound to ...160 and
      // is refused.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        pos_ = at;
        return fail(fmt::format("{} is out of range", field));
      }
      v = v * 10 + d;
    }
    if (v > max) {
      pos_ = at;
      return fail(fmt::format("{} is out of range", field));
    }
    out = v;
    return true;
  }

  bool float_value(double& out, std::string_view field) {
    std::string_view num;
    bool integral = false;
    skip_ws();
    if (peek() != '-' && !(peek() >= '0' && peek() <= '9')) return fail(fmt::format("{} must be a number", field));
    if (!number_text(num, integral)) return false;
    // strtod needs a terminated string, and num is a view into the middle of the text, hence the
    // copy.
    out = std::strtod(std::string(num).c_str(), nullptr);
    return true;
  }

  // null clears the value, while "" leaves it present and empty.
  bool opt_string(std::optional<std::string>& out) {
    if (is_null()) {
      pos_ += 4;
      out.reset();
      return true;
    }
    std::string s;
    if (!string(s)) return false;
    out = std::move(s);
    return true;
  }

  // Unlike the optional strings, a list cannot be null; "no entries" is written as []. A trailing
  // comma fails, because another string must follow each comma.
  bool string_list(std::vector<std::string>& out, std::string_view field) {
    skip_ws();
    if (peek() != '[') return fail(fmt::format("{} must be an array of strings", field));
    ++pos_;
    out.clear();
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      std::string s;
      if (!string(s)) return false;
      out.push_back(std::move(s));
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  // Any well-formed value, discarded.
  bool skip_value(int depth) {
    // Limits the recursion, so that deeply nested input cannot exhaust the stack. Callers start at
    // 1, so depth 64 is still read and 65 is refused.
    if (depth > kMaxSkipDepth) return fail("value nested too deeply");
    skip_ws();
    const char c = peek();
    if (c == '"') {
      // The string is decoded only to check it; the result is thrown away.
      std::string s;
      return string(s);
    }
    if (c == '{') {
      ++pos_;
      skip_ws();
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      for (;;) {
        // Keys are not compared with one another here: repeats are refused among the known fields,
        // not inside a skipped value.
        std::string k;
        if (!string(k) || !expect(':') || !skip_value(depth + 1)) return false;
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == '}') {
          ++pos_;
          return true;
        }
        return fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      ++pos_;
      skip_ws();
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      for (;;) {
        if (!skip_value(depth + 1)) return false;
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == ']') {
          ++pos_;
          return true;
        }
        return fail("expected ',' or ']'");
      }
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    // Whatever is left must be a number, so a stray bracket or the end of the text ends in
    // "expected a number".
    std::string_view num;
    bool integral = false;
    return number_text(num, integral);
  }

  // Reads either [name, digest, dim], with exactly these three elements, or an object with the
  // same keys in free order. Name and digest may be null in both forms and missing in the object;
  // dim is required in both.
  bool embedder(PackEmbedder& out) {
    skip_ws();
    if (peek() == '[') {
      ++pos_;
      if (!opt_string(out.name) || !expect(',') || !opt_string(out.digest) || !expect(',')) return false;
      if (!unsigned_int(out.dim, std::numeric_limits<std::uint64_t>::max(), "embedder.dim")) return false;
      return expect(']');
    }
    if (peek() != '{') return fail("embedder must be an object");
    ++pos_;
    bool seen[3] = {false, false, false};
    skip_ws();
    if (peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        std::string key;
        skip_ws();
        const std::size_t key_at = pos_;
        if (!string(key) || !expect(':')) return false;
        // An unknown key keeps -1: its value is skipped, and it may occur more than once.
        int field = -1;
        if (key == "name") field = 0;
        if (key == "digest") field = 1;
        if (key == "dim") field = 2;
        if (field >= 0 && seen[field]) {
          pos_ = key_at;
          return fail(fmt::format("duplicate key embedder.{}", key));
        }
        bool ok = true;
        switch (field) {
          case 0: ok = opt_string(out.name); break;
          case 1: ok = opt_string(out.digest); break;
          case 2: ok = unsigned_int(out.dim, std::numeric_limits<std::uint64_t>::max(), "embedder.dim"); break;
          default: ok = skip_value(1);
        }
        if (!ok) return false;
        if (field >= 0) seen[field] = true;
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == '}') {
          ++pos_;
          break;
        }
        return fail("expected ',' or '}'");
      }
    }
    // An empty object also ends here and is refused.
    if (!seen[2]) return fail("missing field embedder.dim");
    return true;
  }

  // Reads the value of field idx of kFields into the manifest. Both forms of the manifest come
  // through here, so a value obeys the same rules whether it was found by key or by position.
  bool field(PackManifest& m, int idx) {
    switch (idx) {
      case 0: return string(m.name);
      case 1: return string(m.version);
      case 2: return string(m.origin);
      case 3: return opt_string(m.description);
      case 4: return embedder(m.embedder);
      case 5: return opt_string(m.content_digest);
      case 6: return unsigned_int(m.corpus_rows, std::numeric_limits<std::uint64_t>::max(), "corpus_rows");
      case 7: return opt_string(m.namespace_);
      case 8: return opt_string(m.publisher_pubkey);
      case 9: return opt_string(m.signature);
      case 10: return opt_string(m.reembedded_from);
      case 11: return string_list(m.constitution, "constitution");
      case 12: return string_list(m.coverage, "coverage");
      case 13: {
        if (is_null()) {
          pos_ += 4;
          m.recommended_top_k.reset();
          return true;
        }
        std::uint64_t v = 0;
        // The 32-bit limit is applied while reading, so the cast below cannot lose bits.
        if (!unsigned_int(v, std::numeric_limits<std::uint32_t>::max(), "recommended_top_k")) return false;
        m.recommended_top_k = static_cast<std::uint32_t>(v);
        return true;
      }
      case 14: {
        if (is_null()) {
          pos_ += 4;
          m.recommended_min_similarity.reset();
          return true;
        }
        double v = 0;
        if (!float_value(v, "recommended_min_similarity")) return false;
        m.recommended_min_similarity = v;
        return true;
      }
      default: return fail("internal: unknown field");
    }
  }

  // Fields may come in any order, and unknown keys are checked for syntax and skipped, so a
  // manifest with additional fields still reads.
  bool read_object_fields(PackManifest& m) {
    ++pos_;  // '{'
    bool seen[15] = {};
    skip_ws();
    if (peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        std::string key;
        skip_ws();
        const std::size_t key_at = pos_;
        if (!string(key) || !expect(':')) return false;
        int idx = -1;
        for (int f = 0; f < 15; ++f)
          if (key == kFields[f]) idx = f;
        // Without this the later value would silently win. A key whose value was null counts as
        // seen too.
        if (idx >= 0 && seen[idx]) {
          pos_ = key_at;
          return fail(fmt::format("duplicate key {}", key));
        }
        if (idx >= 0) {
          if (!field(m, idx)) return false;
          seen[idx] = true;
        } else if (!skip_value(1)) {
          return false;
        }
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == '}') {
          ++pos_;
          break;
        }
        return fail("expected ',' or '}'");
      }
    }
    // These are name, version, origin and embedder. The other fields keep the defaults of
    // PackManifest when their keys are missing.
    for (int idx : {0, 1, 2, 4})
      if (!seen[idx]) return fail(fmt::format("missing field {}", kFields[idx]));
    return true;
  }

  // Elements are matched to fields by position alone. Optional ones may be left off at the end,
  // but one in the middle must be present, for example as null for a missing description.
  bool read_array_fields(PackManifest& m) {
    ++pos_;  // '['
    int count = 0;
    skip_ws();
    if (peek() != ']') {
      for (;;) {
        // Tested before the element is read, so field() is not called with an index beyond the
        // list.
        if (count >= 15) return fail("manifest array holds more than 15 elements");
        if (!field(m, count)) return false;
        ++count;
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == ']') break;
        return fail("expected ',' or ']'");
      }
    }
    // The first five elements reach up to the embedder, the last required field. The cursor still
    // stands on the closing bracket, which is where the error points.
    if (count < 5) return fail("manifest array holds fewer than 5 elements");
    ++pos_;
    return true;
  }

  std::string_view text_;
  // Stays at or below text_.size(): it moves only over characters already seen to be there. The
  // substr calls rely on this, since a start beyond the end would throw.
  std::size_t pos_ = 0;
  std::string error_;
};

// SQLite calls this at intervals while a statement runs, and a nonzero return interrupts the
// statement. With 2 left, two calls pass and the third interrupts. The counter then stays
// negative, so later statements are cut off at their first call as well, until reset_budget.
int progress_handler(void* arg) noexcept {
  auto* budget = static_cast<std::int64_t*>(arg);
  return --*budget < 0 ? 1 : 0;
}

}  // namespace

// Writes every field in the order of kFields, absent ones as null, so equal manifests give equal
// text and the result reads back through the object form.
std::string pack_manifest_to_json(const PackManifest& m) {
  std::string out;
  out.reserve(256);
  out += "{\"name\":";
  write_json_string(out, m.name);
  out += ",\"version\":";
  write_json_string(out, m.version);
  out += ",\"origin\":";
  write_json_string(out, m.origin);
  out += ",\"description\":";
  write_opt_string(out, m.description);
  out += ",\"embedder\":{\"name\":";
  write_opt_string(out, m.embedder.name);
  out += ",\"digest\":";
  write_opt_string(out, m.embedder.digest);
  // In a format string "}}" prints one brace, so this writes the number and closes the embedder
  // object.
  out += fmt::format(",\"dim\":{}}}", m.embedder.dim);
  out += ",\"content_digest\":";
  write_opt_string(out, m.content_digest);
  out += fmt::format(",\"corpus_rows\":{}", m.corpus_rows);
  out += ",\"namespace\":";
  write_opt_string(out, m.namespace_);
  out += ",\"publisher_pubkey\":";
  write_opt_string(out, m.publisher_pubkey);
  out += ",\"signature\":";
  write_opt_string(out, m.signature);
  out += ",\"reembedded_from\":";
  write_opt_string(out, m.reembedded_from);
  out += ",\"constitution\":";
  write_string_list(out, m.constitution);
  out += ",\"coverage\":";
  write_string_list(out, m.coverage);
  out += ",\"recommended_top_k\":";
  out += m.recommended_top_k ? std::to_string(*m.recommended_top_k) : "null";
  out += ",\"recommended_min_similarity\":";
  // JSON has no infinity or NaN, so both are written as null. Infinity can come from the input
  // itself: strtod turns a literal such as 1e999 into it.
  if (m.recommended_min_similarity && std::isfinite(*m.recommended_min_similarity)) {
    out += json_double(*m.recommended_min_similarity);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

// Errors are plain text with line and column; the caller adds the path of the pack.
std::expected<PackManifest, std::string> pack_manifest_from_json(std::string_view text) {
  Reader r(text);
  return r.manifest();
}

Result<PackConnection> PackConnection::open(const std::string& path) {
  // Without SQLITE_OPEN_URI a "file:" name is still a URI when SQLite was built to read URIs
  // everywhere; a "./" in front makes it a plain relative name in every build.
  const std::string name = path.rfind("file:", 0) == 0 ? "./" + path : path;
  // Only a regular file is a pack. Opening a FIFO blocks until a writer comes (forever, with
  // the caller's locks held), and a device or folder is no database either: refused before
  // any open. A missing file is left to SQLite's own error.
  if (struct stat st{}; ::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(err::pack_open_failed(
        path, S_ISFIFO(st.st_mode) ? "it is a FIFO, not a regular file" : "it is not a regular file"));
  // SQLite usually hands back a connection even when opening fails, and that one must be closed
  // too. It is null when memory ran out, hence the two sources of the message. The message is
  // copied first, because its text belongs to the connection.
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(err::pack_open_failed(path, msg));
  }
  PackConnection pc;
  // From here conn_ holds the connection, so the early returns below do not close it themselves.
  pc.conn_ = Connection(db);
  int applied = 0;
  // SQLite reports the resulting setting through applied. Both the return code and that value are
  // compared, so a pack is not read on a connection where the restriction did not take hold.
  // Defensive mode disables SQL features that can deliberately corrupt a database file.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &applied) != SQLITE_OK || applied != 1)
    return fail(pc.conn_.error());
  // With the schema untrusted, views and other schema expressions of the pack cannot call
  // functions or use virtual tables that are not marked harmless.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &applied) != SQLITE_OK || applied != 0)
    return fail(pc.conn_.error());
  if (auto st = pc.conn_.exec("PRAGMA trusted_schema = OFF; PRAGMA query_only = 1;"); !st) return fail(st.error());
  // Allocated on the heap because SQLite keeps the raw pointer: moving a PackConnection moves the
  // unique_ptr but leaves the counter at its address. As a plain member it would move with the
  // object, and the handler would write to the old place.
  pc.budget_ = std::make_unique<std::int64_t>(kPackProgressBudget);
  sqlite3_progress_handler(db, kPackProgressStep, progress_handler, pc.budget_.get());
  return pc;
}

PackConnection::PackConnection(PackConnection&&) noexcept = default;
PackConnection& PackConnection::operator=(PackConnection&&) noexcept = default;
PackConnection::~PackConnection() {
  // The handler points at budget_: it goes before the budget does.
  if (conn_.raw() != nullptr) sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr);
}

// Gives the next piece of work a full allowance; what earlier statements used is forgotten. A
// moved-from object has no budget and is left alone.
void PackConnection::reset_budget() {
  if (budget_) *budget_ = kPackProgressBudget;
}

// Returns false when the pack has no such table, leaving it to the caller whether that is an
// error; a name that exists in the wrong shape is an error here. The schema is examined before the
// first read of the table, since reading a view or virtual table would already run what the pack
// defines.
Result<bool> check_pack_table(Connection& conn, const std::string& path, const PackTableCheck& check) {
  // SQLite finds tables without regard to case, so a view named "Meta" would answer a select from
  // meta. An exact comparison would not find it.
  auto st = conn.prepare_uncached("SELECT type, sql FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE");
  if (!st) return fail(st.error());
  st->bind(1, check.table);
  std::optional<std::string> type;
  std::string sql;
  std::size_t entries = 0;
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    ++entries;
    type = row.opt_text(0).value_or("");
    sql = row.opt_text(1).value_or("");
  });
  if (!walked) return fail(walked.error());
  if (!type) return false;
  if (entries > 1 || *type != "table") {
    return fail(err::pack_manifest_malformed(
        path, fmt::format("'{}' is a {}, not a table \u2014 a pack must not shadow the engine's storage with "
                          "publisher-authored SQL",
                          check.table, entries > 1 ? std::string("name given to several schema entries") : *type)));
  }
  // A virtual table runs its module's code on every read.
  std::string head = sql.substr(0, 32);
  // toupper is defined only for values of unsigned char, so the inner cast is needed for bytes
  // above 0x7F.
  for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A virtual table also has the type "table" in the schema, so only its SQL tells it apart.
  // "CREATE VIRTUAL TABLE" lies well within the 32 bytes taken.
  if (head.find("VIRTUAL") != std::string::npos) {
    return fail(err::pack_manifest_malformed(
        path, fmt::format("'{}' is a virtual table, not a table \u2014 a pack must not shadow the engine's storage "
                          "with publisher-authored SQL",
                          check.table)));
  }
  auto cols = conn.prepare_uncached("SELECT name FROM pragma_table_info(?1)");
  if (!cols) return fail(cols.error());
  cols->bind(1, check.table);
  std::set<std::string, std::less<>> have;
  Status listed = for_each_row(*cols, [&](const Stmt& row) { have.insert(row.text(0)); });
  if (!listed) return fail(listed.error());
  // Additional columns are accepted. The comparison is exact, including case.
  for (std::string_view col : check.columns) {
    if (!have.contains(col))
      return fail(err::pack_manifest_malformed(path, fmt::format("'{}' has no column '{}'", check.table, col)));
  }
  // A table name cannot be bound as a parameter and is pasted into the SQL, so check.table must be
  // a name chosen by the program, not one read from a pack. Counting visits the whole table and
  // therefore draws on the connection's progress budget.
  auto count = conn.prepare_uncached(fmt::format("SELECT COUNT(*) FROM \"{}\"", check.table));
  if (!count) return fail(count.error());
  auto has = count->step();
  if (!has) return fail(has.error());
  const std::int64_t rows = *has ? count->int64(0) : 0;
  if (rows > check.max_rows) {
    if (check.table == "memories") {
      return fail(err::pack_manifest_malformed(
          path, fmt::format("{} rows exceeds the {}-row mount limit; mounting builds a vector index over every row, "
                            "so an oversized pack is a denial of service against the host",
                            rows, check.max_rows)));
    }
    return fail(err::pack_manifest_malformed(
        path, fmt::format("'{}' holds {} rows, above the {}-row limit of a pack", check.table, rows, check.max_rows)));
  }
  return true;
}

// Here a missing table is an error, unlike in check_pack_table: without meta there is no manifest
// to read.
Status check_pack_meta(Connection& conn, const std::string& path) {
  auto present = check_pack_table(conn, path, PackTableCheck{"meta", {"key", "value"}, kMaxMetaRows});
  if (!present) return fail(present.error());
  if (!*present) return fail(err::database("no such table: meta"));
  return {};
}

// Expects check_pack_meta to have passed on this connection. The size is asked for first, so an
// oversized value is refused before its text is loaded. The cast to BLOB makes length count bytes;
// on text it counts characters and stops at the first NUL.
Result<PackManifest> fetch_pack_manifest(Connection& conn, const std::string& path) {
  auto st = conn.prepare_uncached("SELECT length(CAST(value AS BLOB)) FROM meta WHERE key = 'pack_manifest'");
  if (!st) return fail(st.error());
  auto has = st->step();
  if (!has) return fail(has.error());
  // A missing row is not an error yet; it falls through to meta_get, which finds nothing and leads
  // to the "missing" error. Exactly 4194304 bytes still pass.
  if (*has && st->int64(0) > static_cast<std::int64_t>(kMaxManifestBytes))
    return fail(err::pack_manifest_malformed(
        path, fmt::format("the manifest is {} bytes, above the limit of {}", st->int64(0), kMaxManifestBytes)));
  auto text = meta_get(conn, "pack_manifest");
  if (!text) return fail(text.error());
  if (!*text) return fail(err::pack_manifest_missing(path));
  auto m = pack_manifest_from_json(**text);
  if (!m) return fail(err::pack_manifest_malformed(path, m.error()));
  return std::move(*m);
}

// Opens its own connection for this one read and drops it on return.
Result<PackManifest> read_pack_manifest(const std::string& path) {
  auto pc = PackConnection::open(path);
  if (!pc) return fail(pc.error());
  if (auto st = check_pack_meta(pc->conn(), path); !st) return fail(st.error());
  return fetch_pack_manifest(pc->conn(), path);
}

// Replacing works through the uniqueness of meta's key: a pack that already has a manifest gets
// the new one in its place.
Status store_pack_manifest(PackFileWriter& pack, const PackManifest& m) {
  auto st = pack.conn().prepare_uncached("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
  if (!st) return fail(st.error());
  st->bind(1, "pack_manifest").bind(2, pack_manifest_to_json(m));
  return st->exec();
}

// Looks at the name itself without following a link, so a symbolic link whose target is gone still
// counts as taken.
bool pack_path_taken(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  return !ec;
}

// Renders text from a pack on one line for people to read. Line breaks and control characters come
// out as visible escapes, so a value cannot break the line or send terminal codes: byte 0x1B
// becomes \x1b. Bytes above 0x7F pass unchanged. The \0 and \x forms are not JSON, so this cannot
// stand in for write_json_string.
std::string quote_pack_value(std::string_view v) {
  std::string out = "\"";
  for (const char c : v) {
    switch (c) {
      case '\0': out += "\\0"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace velmoradb
