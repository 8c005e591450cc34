/*
 * Pins how leaked tool-call markup is cut from the end of a text, and how blanks are trimmed.
 * sanitize_write_text returns the shortened text, or nullopt when nothing is cut; a cut also
 * raises an audit event, which a CaptureSink created before the call picks up. The last two tests
 * cover trim_unicode_whitespace and default_namespace, mainly with byte sequences that are not
 * valid UTF-8 and must survive.
 */
#include "engine/write_rows/sanitize.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/diag.hpp"
#include "engine/write_rows/importance.hpp"

namespace velmoradb {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::optional<std::string> want;  // nullopt: unchanged
};

std::string markup(std::size_t n) { return std::string(n, 'x'); }

// A whole serialised call whose parameter value is `value`.
std::string call_with(const std::string& value) {
  // The wrapper adds 91 bytes around the value, which sets the tail lengths in the table: 150
  // filler bytes make a tail of 241, 300 make 391.
  return "<function_calls><invoke name=\"a\"><parameter name=\"b\">" + value + "</parameter></invoke></function_calls>";
}

TEST(WriteTextSanitizer, Cases) {
  const std::string invoke = "<invoke name=\"remember\">\n<parameter name=\"text\">milk</parameter>\n</invoke>";
  // Later starts are tried when an earlier one fails: in quoted_opener_then_leaked_call prose
  // follows the first opener, so the cut is made at the second. An expected empty string means the
  // whole text was markup, unlike nullopt. In opener_long_tail even the parameter tag, the last
  // opener, has a tail of 358 bytes, so no start fits the bound. Blanks before the cut go, leading
  // ones stay.
  const Case kCases[] = {
      {"closing_tag_then_invoke", "Bought milk at the shop.</text>\n" + invoke, "Bought milk at the shop."},
      {"closing_tag_then_words", "See the </text> tag docs", std::nullopt},
      {"later_closing_tag_still_found", "See the </text> tag docs. </text><parameter name=\"x\">1</parameter></invoke>",
       "See the </text> tag docs."},
      {"opener_short_tail", "Notes... " + call_with(markup(150)), "Notes..."},
      {"opener_long_tail", "Notes... " + call_with(markup(300)), std::nullopt},
      {"opener_tail_with_blank_line", "Notes... <function_calls>\n\n</function_calls>", std::nullopt},
      {"opener_at_start", "<invoke name=\"x\"><parameter name=\"p\">y</parameter></invoke>", ""},
      {"other_case_not_recognised", "Done <INVOKE name=\"x\"></INVOKE>", std::nullopt},
      {"quoted_opener_then_leaked_call", "A <invoke name=\"a\"> B " + invoke, "A <invoke name=\"a\"> B"},
      {"trailing_space_removed_leading_kept", "  keep me \n\t </text>\n<invoke name=\"z\"></invoke>", "  keep me"},
      {"unicode_space_before_artifact", "note\u00a0\u3000<parameter name=\"q\">1</parameter>\n</invoke>", "note"},
      {"closing_tag_unicode_space_before_continuation", "t</text>\u2003</invoke>", "t"},
      {"plain_text", "nothing to see here", std::nullopt},
      // Markup quoted in prose is the user's text: only a tail that is call markup through to its
      // end and closes a call is cut.
      {"parameter_element_in_prose", "The XML sample was: <parameter name=\"city\">Paris</parameter>", std::nullopt},
      {"closing_tag_in_prose", "Close the element with </text> <invoke name=\"x\"> opens a call.", std::nullopt},
      {"open_invoke_in_prose", "The XML sample was: <invoke name=\"x\">", std::nullopt},
      {"closing_tag_then_open_parameter", "It ends in </text><parameter name=\"x\">", std::nullopt},
      {"call_then_prose_after", "Use <invoke name=\"x\"></invoke> to call it.", std::nullopt},
      {"unquoted_name", "Done <invoke name=x></invoke>", std::nullopt},
      {"unclosed_parameter_value", "Done <invoke name=\"x\"><parameter name=\"p\">v</invoke>", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_write_text(c.in), c.want);
  }
}

TEST(WriteTextSanitizer, ManyClosingTagsCostABoundedScan) {
  // A text full of closing tags followed by continuations that never close a call: each start is
  // tried only up to a bound, and the text is kept.
  std::string in;
  // Each round adds 27 bytes, 135,000 in all, so rescanning to the end from every closing tag
  // would show as a very slow test.
  for (int idx = 0; idx < 5000; ++idx) in += "a </text><invoke name=\"x\"> ";
  EXPECT_EQ(sanitize_write_text(in), std::nullopt);
}

TEST(WriteTextSanitizer, AuditEventCarriesLengthsOnly) {
  diag::CaptureSink sink;
  const std::string in = "Bought milk at the shop. </text>\n<invoke name=\"r\"><parameter name=\"t\">secret</parameter></invoke>";
  auto out = sanitize_write_text(in);
  ASSERT_TRUE(out);
  auto events = sink.find("stripped leaked tool-call serialization artifact from write");
  ASSERT_EQ(events.size(), 1u);
  const diag::Event& ev = events[0];
  EXPECT_EQ(ev.level, diag::Level::Warn);
  EXPECT_EQ(ev.target, "velmoradb::audit::ingest");
  EXPECT_EQ(std::get<std::uint64_t>(*diag::field(ev, "original_len")), in.size());
  EXPECT_EQ(std::get<std::uint64_t>(*diag::field(ev, "cleaned_len")), out->size());
  EXPECT_EQ(std::get<std::uint64_t>(*diag::field(ev, "stripped_bytes")), in.size() - out->size());
  // The word searched for comes from the part of the text that is kept, so a field quoting the
  // cleaned text would fail here.
  for (const diag::Field& f : ev.fields)
    if (auto* s = std::get_if<std::string>(&f.value)) {
      EXPECT_EQ(s->find("milk"), std::string::npos);
    }
}

TEST(WriteTextSanitizer, TailBoundIsInclusive) {
  // One opener only (a self-closing invoke), so no later opener with a shorter tail can stand in.
  const auto call = [](std::size_t name_len) { return "<invoke name=\"" + markup(name_len) + "\"/>"; };
  // The tag with an empty name is 17 bytes. Taking them off the limit makes the whole tag, not
  // just its name, exactly kArtifactTailMax bytes long; the leading "n " is outside the tail.
  const std::size_t frame = call(0).size();
  const std::string at_limit = "n " + call(kArtifactTailMax - frame);
  const std::string over = "n " + call(kArtifactTailMax - frame + 1);
  EXPECT_EQ(sanitize_write_text(at_limit), "n");
  EXPECT_EQ(sanitize_write_text(over), std::nullopt);
}

TEST(UnicodeTrim, Cases) {
  struct T {
    const char* name;
    std::string in;
    std::string both;
  };
  // Undecodable bytes are kept and also stop the trimming, so the blank between two bad bytes
  // stays. One literal before abc is split in two because a hex escape takes in all hex digits
  // that follow, and a, b and c are hex digits.
  const T kCases[] = {
      {"ascii", "  a b \t\n", "a b"},
      {"nbsp_ideographic", "\u00a0x\u3000", "x"},
      {"all_space", " \u2028\u2029 ", ""},
      {"not_space_zero_width", "\u200bx\u200b", "\u200bx\u200b"},
      {"invalid_utf8_kept", "\xff \x80", "\xff \x80"},
      // Overlong forms of U+0020, U+00A0 and U+3000 decode to spaces only in a lax decoder.
      {"overlong_space_2_bytes", "abc\xC0\xA0", "abc\xC0\xA0"},
      {"overlong_space_leading", "\xC0\xA0" "abc", "\xC0\xA0" "abc"},
      {"overlong_nbsp_3_bytes", "\xE0\x82\xA0x\xE0\x82\xA0", "\xE0\x82\xA0x\xE0\x82\xA0"},
      {"overlong_space_4_bytes", "\xF0\x80\x80\xA0x", "\xF0\x80\x80\xA0x"},
      {"overlong_ideographic_4_bytes", "x\xF0\x83\x80\x80", "x\xF0\x83\x80\x80"},
      {"surrogate_then_space", " \xED\xA0\x80 ", "\xED\xA0\x80"},
      {"past_u10ffff_then_space", "\xF4\x90\x80\x80 ", "\xF4\x90\x80\x80"},
      {"shortest_forms_still_trim", "\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8", "x"},
  };
  for (const T& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.both);
  }
}

TEST(UnicodeTrim, DefaultNamespaceKeepsAnOverlongSpace) {
  struct T {
    const char* name;
    std::string in;
    std::string want;
  };
  // The fallback applies when trimming leaves nothing. An overlong space must stay a name of its
  // own; trimmed as a blank, it would land in the shared default namespace.
  const T kCases[] = {
      {"empty", "", "default"},
      {"real_spaces", " \u3000\u00a0", "default"},
      {"overlong_space", "\xC0\xA0", "\xC0\xA0"},
      {"overlong_nbsp", "\xE0\x82\xA0", "\xE0\x82\xA0"},
  };
  for (const T& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_namespace(c.in), c.want);
  }
}

}  // namespace
}  // namespace velmoradb
