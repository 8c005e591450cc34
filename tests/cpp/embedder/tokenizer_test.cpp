/*
 * Checks the tokenizer against reference ids kept in compressed JSON fixtures, then against small
 * hand-written cases for limits, padding, broken UTF-8 and load errors. The parity and padding
 * tests load a tokenizer by name, take texts from one shared list of strings and compare the
 * encodings with the ids recorded for the same positions. The later tests build tiny tokenizers
 * from inline JSON, where the wording of the error is part of what is checked. The string list and
 * the Unigram vocabulary are parsed once, on first use, and only read after that.
 */
#include "embedder/tokenizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedder_test_support.hpp"

namespace velmoradb {
namespace {

using nlohmann::json;
using embedder_test_support::read_file;
using embedder_test_support::read_zst;

const std::string kTokData = std::string(VELMORADB_TEST_DATA_DIR) + "/tokenizers/";
const std::string kBuiltinTokenizer = std::string(VELMORADB_DATA_DIR) + "/tokenizer.json";

// Two names have a place of their own; any other name is taken as a plain JSON file in the fixture
// directory. A failed load throws, because GoogleTest's ASSERT macros work only in functions
// returning void; the exception then fails the calling test with the name and the reason.
Tokenizer load_named(const std::string& name) {
  TokResult<Tokenizer> t = name == "builtin"  ? Tokenizer::from_file(kBuiltinTokenizer)
                           : name == "whisper" ? Tokenizer::from_json(read_zst(kTokData + "whisper_bpe.tokenizer.json.zst"))
                                               : Tokenizer::from_file(kTokData + name + ".tokenizer.json");
  if (!t) throw std::runtime_error(name + ": " + t.error());
  return std::move(*t);
}

// The fixtures refer to these strings by position, so the order of the list is part of the
// reference data. It is parsed on the first call and kept for the rest of the run.
const std::vector<std::string>& parity_strings() {
  static const std::vector<std::string> strings =
      json::parse(read_zst(kTokData + "strings.json.zst")).at("strings").get<std::vector<std::string>>();
  return strings;
}

// Bounds a text to 120 bytes for failure messages and escapes control bytes, so that a newline in
// the text cannot break up the report. Bytes from 0x80 up pass through unchanged, which keeps
// UTF-8 readable, though the cut counts bytes and can split the last character.
std::string show(const std::string& s) {
  std::string out;
  // The unsigned type matters: where char is signed, the bytes of a multi-byte character would be
  // negative and pass the c < 0x20 test.
  for (unsigned char c : s.substr(0, 120)) {
    if (c < 0x20 || c == 0x7f) out += "\\x" + std::to_string(c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

// A Unigram lattice can hold two segmentations of exactly the same score; which one wins
// then depends on visiting order alone. Such a pair spells the same text with the same
// total score, and is accepted as a tie rather than a fault.
bool is_unigram_tie(const Tokenizer& tok, const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  // An array in id order whose entries hold the score as their second element, hence at(id).at(1)
  // below.
  static const json vocab = json::parse(read_file(kTokData + "unigram.tokenizer.json")).at("model").at("vocab");
  // Joins the pieces and adds up their scores. An id without a token is spelled as a question
  // mark, and an id beyond the vocabulary array makes vocab.at throw, which fails the test.
  auto spell = [&](const std::vector<std::uint32_t>& ids, double& score) {
    std::string text;
    score = 0;
    for (auto id : ids) {
      text += tok.id_to_token(id).value_or("?");
      score += vocab.at(id).at(1).get<double>();
    }
    return text;
  };
  double sa = 0, sb = 0;
  // The left side of && runs first, so both scores are filled in before they are compared. The
  // tolerance is relative, because the same scores added in another order can round differently:
  // for a total of -200 it is 2e-7.
  return spell(a, sa) == spell(b, sb) && std::abs(sa - sb) <= 1e-9 * std::abs(sa);
}

// Every fixture string must give exactly the reference ids, with the file's own
// post-processing, and the model-only ids must be those ids without the template's tokens.
class TokenizerParity : public ::testing::TestWithParam<const char*> {};

TEST_P(TokenizerParity, MatchesReferenceIds) {
  const std::string name = GetParam();
  const Tokenizer tok = load_named(name);
  const json fx = json::parse(read_zst(kTokData + name + ".parity.json.zst"));
  const auto& strings = parity_strings();
  // index[k] is the position in the shared list of the text whose expected ids are ids[k], so a
  // fixture may cover just a part of the strings.
  const auto index = fx.at("index").get<std::vector<std::size_t>>();
  const auto& ids = fx.at("ids");
  ASSERT_EQ(index.size(), ids.size());
  // Without a lower bound, an empty or cut-down fixture would let the loop pass while comparing
  // little or nothing.
  ASSERT_GT(index.size(), 600u);
  std::size_t mismatches = 0;
  // Ten mismatches end the loop, so that one broken rule does not flood the log with hundreds of
  // reports.
  for (std::size_t k = 0; k < index.size() && mismatches < 10; ++k) {
    const std::string& text = strings.at(index[k]);
    const auto want = ids[k].get<std::vector<std::uint32_t>>();
    const Encoding got = tok.encode(text, true).value();
    // The name has to be tested first: is_unigram_tie scores with the vocabulary of the unigram
    // fixture, and its answer would mean nothing for another model.
    if (got.ids != want && !(name == "unigram" && is_unigram_tie(tok, got.ids, want))) {
      ++mismatches;
      ADD_FAILURE() << name << " case " << index[k] << " text \"" << show(text) << "\"\n got  "
                    << ::testing::PrintToString(got.ids) << "\n want " << ::testing::PrintToString(want);
      continue;
    }
    // Declared inside the loop because encode_ids appends; a vector kept across cases would still
    // hold the ids of earlier texts. SIZE_MAX stands for no limit.
    std::vector<std::uint32_t> raw;
    ASSERT_TRUE(tok.encode_ids(text, SIZE_MAX, raw));
    EXPECT_EQ(raw, tok.encode(text, false)->ids) << name << " case " << index[k];
  }
}

// Each name serves twice, in load_named and as the stem of the parity fixture. A new entry
// therefore needs a .parity.json.zst file, and a .tokenizer.json file too unless load_named gets a
// branch for it.
INSTANTIATE_TEST_SUITE_P(Files, TokenizerParity,
                         ::testing::Values("builtin", "whisper", "unigram", "wordlevel", "bpe_suffix"));

// Case number k in the fixture belongs to string number k of the shared list, so the cases must
// start at the list's beginning and skip nothing. The padded length of 24 lies above the
// truncation limit of 16, so a text that was cut can still be padded afterwards.
TEST(Tokenizer, TruncationAndFixedPaddingMatchReference) {
  Tokenizer tok = load_named("builtin");
  tok.set_truncation(TruncationParams{16, false});
  PaddingParams pad;
  pad.fixed = 24;
  tok.set_padding(pad);
  const json fx = json::parse(read_zst(kTokData + "builtin.parity.json.zst"));
  const auto& strings = parity_strings();
  std::size_t k = 0;
  for (const auto& c : fx.at("truncated")) {
    SCOPED_TRACE(show(strings[k]));
    const Encoding enc = tok.encode(strings[k], true).value();
    EXPECT_EQ(enc.ids, c.at(0).get<std::vector<std::uint32_t>>());
    EXPECT_EQ(enc.attention_mask, c.at(1).get<std::vector<std::uint8_t>>());
    ++k;
  }
}

// With no fixed length set, the length comes from the batch itself: if its longest text had 13
// tokens, a multiple of 8 would bring all of them to 16. The fixture holds the expected ids and
// the half-open range of shared strings that forms the batch.
TEST(Tokenizer, BatchPaddingToLongestRoundedUp) {
  Tokenizer tok = load_named("builtin");
  PaddingParams pad;
  pad.multiple_of = 8;
  tok.set_padding(pad);
  const json fx = json::parse(read_zst(kTokData + "builtin.parity.json.zst"));
  const auto& b = fx.at("batch");
  const auto& strings = parity_strings();
  const std::vector<std::string> texts(strings.begin() + b.at("begin").get<long>(), strings.begin() + b.at("end").get<long>());
  const auto encs = tok.encode_batch(texts, true).value();
  // An assertion rather than an expectation, since the loop below uses the same index for both
  // lists.
  ASSERT_EQ(encs.size(), b.at("ids").size());
  for (std::size_t k = 0; k < encs.size(); ++k) {
    EXPECT_EQ(encs[k].ids, b.at("ids")[k].get<std::vector<std::uint32_t>>()) << k;
  }
}

// Every per-token array has one entry per id: the template's special tokens and padding are
// marked special, the text's own tokens are not.
TEST(Tokenizer, SpecialTokensMaskCoversEveryToken) {
  Tokenizer tok = load_named("builtin");
  const Encoding plain = tok.encode("hello world", false).value();
  EXPECT_EQ(plain.special_tokens_mask, std::vector<std::uint8_t>(plain.ids.size(), 0));
  const Encoding with = tok.encode("hello world", true).value();
  ASSERT_EQ(with.special_tokens_mask.size(), with.ids.size());
  // At least two more tokens, because the template has to put one in front of the text and one
  // behind it; the checks on front and back rely on that.
  ASSERT_GE(with.ids.size(), plain.ids.size() + 2);
  EXPECT_EQ(with.special_tokens_mask.front(), 1);
  EXPECT_EQ(with.special_tokens_mask.back(), 1);
  std::size_t inner = 0;
  for (std::uint8_t m : with.special_tokens_mask) inner += m == 0 ? 1 : 0;
  // Counting the zeros shows that the text's own tokens are exactly the unmarked ones: n text
  // tokens inside any number of template tokens must leave n zeros.
  EXPECT_EQ(inner, plain.ids.size());
  PaddingParams pad;
  // Three more than the unpadded length, so the last entry is sure to be padding and not the
  // template's closing token.
  pad.fixed = with.ids.size() + 3;
  tok.set_padding(pad);
  const Encoding padded = tok.encode("hello world", true).value();
  ASSERT_EQ(padded.special_tokens_mask.size(), padded.ids.size());
  EXPECT_EQ(padded.ids.size(), with.ids.size() + 3);
  EXPECT_EQ(padded.special_tokens_mask.back(), 1);
  // Padding counts as special but must not be attended to, so the two masks hold opposite values
  // for the same token.
  EXPECT_EQ(padded.attention_mask.back(), 0);
}

// The runtime's limit: tokenising stops once enough ids exist, and the ids are the prefix
// of the full tokenisation (also when the cut falls inside a multi-piece word).
TEST(Tokenizer, EncodeIdsStopsAtLimitWithAPrefixOfTheFullIds) {
  const Tokenizer tok = load_named("builtin");
  std::string text;
  // The repeats make a text of more than 1000 ids, so even the largest limit below, 513, really
  // cuts something off.
  for (int k = 0; k < 400; ++k) text += "unbelievably antidisestablishmentarianism café 東京 ";
  std::vector<std::uint32_t> full;
  ASSERT_TRUE(tok.encode_ids(text, SIZE_MAX, full));
  ASSERT_GT(full.size(), 1000u);
  // Neighbouring limits such as 512 and 513 must give sizes exactly one apart, which can expose a
  // stop made only at the end of a word.
  for (std::size_t limit : {std::size_t{1}, std::size_t{7}, std::size_t{512}, std::size_t{513}}) {
    std::vector<std::uint32_t> cut{99};  // appends after what is there
    ASSERT_TRUE(tok.encode_ids(text, limit, cut));
    // The limit counts the ids added by this call, not the size of the vector: with a limit of 7,
    // the 99 already present makes 8.
    ASSERT_EQ(cut.size(), limit + 1);
    EXPECT_EQ(cut[0], 99u);
    EXPECT_TRUE(std::equal(cut.begin() + 1, cut.end(), full.begin())) << limit;
  }
  // A limit of zero is a success that adds nothing, not an error.
  std::vector<std::uint32_t> none;
  ASSERT_TRUE(tok.encode_ids(text, 0, none));
  EXPECT_TRUE(none.empty());
}

TEST(Tokenizer, InvalidUtf8IsReplacedNotFatal) {
  // The broken text holds two kinds of damage: the bytes ff and fe never occur in UTF-8, and the
  // closing c3 opens a two-byte sequence that never ends.
  const Tokenizer tok = load_named("builtin");
  // Broken input decodes like U+FFFD, which the BERT normaliser's text cleaning drops.
  EXPECT_EQ(tok.encode("ab\xff\xfe cd\xc3", false)->ids, tok.encode("ab cd", false)->ids);
  const Tokenizer bpe = load_named("whisper");
  // This tokenizer keeps the replacement character, so the expected text spells U+FFFD out as its
  // bytes EF BF BD, one character for the one bad byte.
  EXPECT_EQ(bpe.encode("x\xffy", false)->ids, bpe.encode("x\xEF\xBF\xBDy", false)->ids);
}

// Encoding keeps its buffers per thread between calls. Whatever the thread encoded before (a
// text long enough that the buffers are given back, broken UTF-8, another tokenizer's text),
// a text must give the ids a thread that encodes only it gets.
TEST(Tokenizer, EarlierEncodesOnTheThreadLeaveNoTrace) {
  const Tokenizer tok = load_named("builtin");
  const Tokenizer bpe = load_named("whisper");
  std::string long_text;
  for (int k = 0; k < 3000; ++k) long_text += "Unbelievably, the CAFÉ in 東京 said: antidisestablishmentarianism! ";
  // The order matters. The long text comes first so that the others run after it on the same
  // thread, and the empty text follows a broken one, where leftovers would show up as ids that
  // should not exist.
  const std::vector<std::string> texts = {long_text, "ab\xff\xfe cd\xc3", "", "Short words, then a naïve résumé.",
                                          "x\xffy", "One more: Ünïcödé and 12345 digits."};
  // A new thread starts with its own fresh thread-local state, which makes its result the
  // reference. Joining before the return keeps the captured references alive and ensures that ids
  // is complete when it is read.
  auto fresh_ids = [](const Tokenizer& t, const std::string& text) {
    std::vector<std::uint32_t> ids;
    std::thread([&] { ids = t.encode(text, false)->ids; }).join();
    return ids;
  };
  for (const Tokenizer* t : {&tok, &bpe}) {
    for (std::size_t text_idx = 0; text_idx < texts.size(); ++text_idx) {
      SCOPED_TRACE(text_idx);
      // This thread has encoded every earlier text with both tokenizers by now.
      EXPECT_EQ(t->encode(texts[text_idx], false)->ids, fresh_ids(*t, texts[text_idx]));
      // Letting the other tokenizer encode the same text here means that the next round starts on
      // buffers last used by a different model.
      std::vector<std::uint32_t> other;
      ASSERT_TRUE((t == &tok ? bpe : tok).encode_ids(texts[text_idx], SIZE_MAX, other));
    }
  }
}

// The numbers belong to the built-in tokenizer file and have to change with it. Ids start at 0, so
// 29528, the vocabulary size, is the first id out of range and must give an empty optional, just
// like a token text that is not in the vocabulary.
TEST(Tokenizer, VocabularyLookups) {
  const Tokenizer tok = load_named("builtin");
  EXPECT_EQ(tok.vocab_size(), 29528u);
  EXPECT_EQ(tok.token_to_id("[PAD]"), 0u);
  EXPECT_EQ(tok.token_to_id("[MASK]"), 4u);
  EXPECT_EQ(tok.id_to_token(1), "[UNK]");
  EXPECT_EQ(tok.unk_id(), 1u);
  EXPECT_FALSE(tok.token_to_id("[unused0]").has_value());
  EXPECT_FALSE(tok.id_to_token(29528).has_value());
}

// Two tokens may share an id, which leaves another id without a token: that id has no text, not
// an empty one, and every text an id gives back looks up again.
TEST(Tokenizer, AnIdNoTokenNamesHasNoText) {
  auto tok = Tokenizer::from_json(R"({"model":{"type":"WordLevel","vocab":{"a":0,"b":1,"c":1}}})");
  ASSERT_TRUE(tok.has_value()) << tok.error();
  // Three tokens on two ids give a size of 2, so the size does not count tokens.
  ASSERT_EQ(tok->vocab_size(), 2u);
  // Three entries allow ids up to 2, so this file loads, yet no token has id 1.
  auto holes = Tokenizer::from_json(R"({"model":{"type":"WordLevel","vocab":{"a":0,"b":2,"c":2}}})");
  ASSERT_TRUE(holes.has_value()) << holes.error();
  EXPECT_FALSE(holes->id_to_token(1).has_value());
  for (std::uint32_t id = 0; id < holes->vocab_size(); ++id) {
    // For id 2 either b or c may come back, and both look up as 2 again. The hole at id 1 returns
    // nothing and is passed over.
    if (const auto text = holes->id_to_token(id)) EXPECT_EQ(holes->token_to_id(*text), id) << id;
  }
}

// A broken tokenizer file and a piece of the error it must give. The piece is matched anywhere in
// the message, so the wording around it is free to change.
struct BadFile {
  const char* name;
  const char* json_text;
  const char* want_in_error;
};
// An id must be smaller than the number of entries, added tokens included: one vocabulary word and
// one added token make the 2 entries in the message for added_token_past_the_end. Boundary values
// are chosen to sit just outside: 1048577 is one above the length limit, and 4294967296 is 2^32,
// which a plain 32-bit read would turn into 0.
const BadFile kBadFiles[] = {
    {"not_json", "{", "tokenizer.json"},
    {"unknown_model", R"({"model":{"type":"Nope"}})", "unsupported model type Nope"},
    {"unknown_normalizer", R"({"normalizer":{"type":"Zap"},"model":{"type":"WordLevel","vocab":{}}})",
     "unsupported normalizer type Zap"},
    {"bad_regex", R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":"("},"behavior":"Isolated"},"model":{"type":"WordLevel","vocab":{}}})",
     "bad regex pattern"},
    {"merge_outside_vocab", R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a b"]}})", "outside the vocabulary"},
    {"bpe_dropout", R"({"model":{"type":"BPE","dropout":0.1,"vocab":{},"merges":[]}})", "dropout"},
    // Ids size the id table: each of these used to allocate gigabytes or throw bad_alloc.
    {"wordlevel_id_past_the_end", R"({"model":{"type":"WordLevel","vocab":{"a":100000000}}})",
     "token id 100000000 is past the end of the vocabulary (1 entries)"},
    {"wordlevel_id_near_u32_max", R"({"model":{"type":"WordLevel","vocab":{"a":0,"b":4000000000}}})",
     "token id 4000000000 is past the end"},
    {"wordlevel_id_negative", R"({"model":{"type":"WordLevel","vocab":{"a":-1}}})", "bad vocab id -1"},
    {"wordlevel_id_fraction", R"({"model":{"type":"WordLevel","vocab":{"a":0.5}}})", "bad vocab id"},
    {"wordpiece_id_past_the_end", R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,"a":2},"unk_token":"[UNK]"}})",
     "token id 2 is past the end"},
    {"bpe_id_past_the_end", R"({"model":{"type":"BPE","vocab":{"a":7},"merges":[]}})", "token id 7 is past the end"},
    {"unigram_unk_negative", R"({"model":{"type":"Unigram","vocab":[["a",-1.0]],"unk_id":-1}})", "bad unk id -1"},
    {"added_token_negative", R"({"model":{"type":"WordLevel","vocab":{"a":0}},"added_tokens":[{"id":-1,"content":"x"}]})",
     "bad added token id -1"},
    {"added_token_past_the_end",
     R"({"model":{"type":"WordLevel","vocab":{"a":0}},"added_tokens":[{"id":4000000000,"content":"x"}]})",
     "token id 4000000000 is past the end of the vocabulary (2 entries)"},
    {"template_special_negative",
     R"({"model":{"type":"WordLevel","vocab":{"a":0}},"post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"c"}}],"special_tokens":{"c":{"ids":[-1]}}}})",
     "bad special token id -1"},
    // Lengths the encoder allocates from.
    {"fixed_padding_huge", R"({"model":{"type":"WordLevel","vocab":{"a":0}},"padding":{"strategy":{"Fixed":1000000000000}}})",
     "padding Fixed 1000000000000 is not a whole number from 0 to 1048576"},
    {"fixed_padding_negative", R"({"model":{"type":"WordLevel","vocab":{"a":0}},"padding":{"strategy":{"Fixed":-1}}})",
     "padding Fixed -1"},
    {"pad_multiple_huge",
     R"({"model":{"type":"WordLevel","vocab":{"a":0}},"padding":{"strategy":"BatchLongest","pad_to_multiple_of":18446744073709551615}})",
     "padding pad_to_multiple_of"},
    {"max_length_huge", R"({"model":{"type":"WordLevel","vocab":{"a":0}},"truncation":{"max_length":1048577}})",
     "truncation max_length 1048577"},
    // A plain u32 read would wrap -1 to about 4e9 and pad with that id.
    {"pad_id_negative", R"({"model":{"type":"WordLevel","vocab":{"a":0}},"padding":{"strategy":"BatchLongest","pad_id":-1}})",
     "bad padding pad_id id -1"},
    {"pad_id_past_u32", R"({"model":{"type":"WordLevel","vocab":{"a":0}},"padding":{"strategy":"BatchLongest","pad_id":4294967296}})",
     "bad padding pad_id id 4294967296"},
    {"pad_type_id_negative",
     R"({"model":{"type":"WordLevel","vocab":{"a":0}},"padding":{"strategy":"BatchLongest","pad_type_id":-1}})",
     "padding pad_type_id -1"},
    {"stride_negative", R"({"model":{"type":"WordLevel","vocab":{"a":0}},"truncation":{"max_length":8,"stride":-1}})",
     "truncation stride -1"},
};

TEST(Tokenizer, LoadFailuresNameTheProblem) {
  for (const BadFile& c : kBadFiles) {
    SCOPED_TRACE(c.name);
    auto t = Tokenizer::from_json(c.json_text);
    // A bad file must come back as a result without a value. The check is an assertion because
    // error() is read on the next line.
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().find(c.want_in_error), std::string::npos) << t.error();
  }
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("cannot open"), std::string::npos);
}

// The padding is exactly the largest length a file may ask for. The first test below uses it as
// loaded; the second replaces it through set_padding and needs just the two-word vocabulary.
const char* kTwoWords = R"({"pre_tokenizer":{"type":"Whitespace"},"model":{"type":"WordLevel","vocab":{"[PAD]":0,"a":1}},
  "padding":{"strategy":{"Fixed":1048576},"pad_id":0}})";

TEST(Tokenizer, BoundsAtTheLimitLoadAndPadFully) {
  // The text gives the ids 1 and 1, and zeros fill the rest up to 1048576, so index 2 is the first
  // padding slot. The test also ties kMaxEncodingLength to the number written in the JSON.
  auto tok = Tokenizer::from_json(kTwoWords);
  ASSERT_TRUE(tok.has_value()) << tok.error();
  auto enc = tok->encode("a a", false);
  ASSERT_TRUE(enc.has_value()) << enc.error();
  EXPECT_EQ(enc->ids.size(), kMaxEncodingLength);
  EXPECT_EQ(enc->ids[1], 1u);
  EXPECT_EQ(enc->ids[2], 0u);
}

// Padding set by the caller is not checked at load: encode must refuse it as an error instead
// of throwing bad_alloc (10^12 tokens) or wrapping around (a multiple near SIZE_MAX).
PaddingParams padding(std::optional<std::size_t> fixed, std::optional<std::size_t> multiple_of) {
  PaddingParams p;
  p.fixed = fixed;
  p.multiple_of = multiple_of;
  return p;
}

TEST(Tokenizer, EncodeRefusesAbsurdPaddingAsAnError) {
  struct Case {
    const char* name;
    PaddingParams pad;
    const char* want_in_error;
  };
  // The limit applies to the tokens added: kMaxEncodingLength + 3 adds 1048578 to a one-token text
  // and still 1048577 to a two-token one, both over 1048576. Rounding SIZE_MAX - 1 up to a
  // multiple of 4 would wrap to 0, a length that looks harmless, so it needs an error of its own.
  const Case kCases[] = {
      {"fixed_10e12", padding(std::size_t{1000000000000}, std::nullopt), "adds more than the limit of 1048576"},
      {"fixed_just_over", padding(kMaxEncodingLength + 3, std::nullopt), "adds more than the limit"},
      {"multiple_wraps", padding(SIZE_MAX - 1, 4), "overflows"},
      {"multiple_huge", padding(std::nullopt, SIZE_MAX / 2), "adds more than the limit"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto tok = Tokenizer::from_json(kTwoWords);
    ASSERT_TRUE(tok.has_value()) << tok.error();
    // set_padding gives no verdict on the values; the refusal has to come from each encode call. A
    // tokenizer is loaded per case so that no padding carries over.
    tok->set_padding(c.pad);
    auto one = tok->encode("a", false);
    ASSERT_FALSE(one.has_value());
    EXPECT_NE(one.error().find(c.want_in_error), std::string::npos) << one.error();
    // Two texts of different length, so the batch has to work out a common length and must fail as
    // a whole for the same reason as the single text.
    const std::vector<std::string> texts = {"a", "a a"};
    auto batch = tok->encode_batch(texts, false);
    ASSERT_FALSE(batch.has_value());
    EXPECT_NE(batch.error().find(c.want_in_error), std::string::npos) << batch.error();
  }
}

}  // namespace
}  // namespace velmoradb
