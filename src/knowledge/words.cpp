#include "knowledge/words.hpp"

#include <algorithm>
#include <array>

#include "base/unicode.hpp"

// Per-thread state: contains_token_phrase's token list of the phrase it tests (an entity name),
// on every thread that tests mentions (recalls, extraction, entity links). Refilled per call and
// kept, strings and all, so that testing many names allocates nothing once warm. Never trimmed:
// it keeps the size of the longest name the thread has tested, and nothing bounds a name's length
// (relate takes any non-empty name). Freed at thread exit.
namespace velmoradb {
namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Writes token `count` of `out`, reusing the string already in that place (and its storage).
std::string& token_slot(std::vector<std::string>& out, std::size_t count) {
  if (count == out.size()) out.emplace_back();
  return out[count];
}

// Sorted in byte order, lower case, for the binary search.
constexpr std::array<std::string_view, 614> kCommonEnglishWords = {
    "according", "across", "action", "actions", "actually", "add", "added", "additional", "additionally",
    "afterwards", "against", "ago", "agreed", "ah", "allow", "allowed", "almost", "along", "already", "alright",
    "alternatively", "although", "always", "among", "amongst", "amount", "annotation", "annotations", "answer",
    "anybody", "anyhow", "anyone", "anything", "anyway", "anyways", "anywhere", "apparently", "apply",
    "approximately", "aren't", "argument", "arguments", "around", "ask", "assignment", "attribute", "attributes",
    "available", "avoid", "bad", "based", "basically", "behind", "below", "beneath", "beside", "besides", "best",
    "better", "beyond", "big", "book", "boolean", "briefly", "bring", "budget", "built", "buy", "call", "called",
    "can't", "cancel", "cannot", "case", "cases", "certain", "certainly", "change", "changed", "character",
    "characters", "check", "choose", "class", "classes", "clean", "clear", "clearly", "click", "close", "code",
    "collection", "collections", "compare", "comparison", "concerning", "conclusion", "confirm", "consequently",
    "consider", "considering", "context", "continue", "cool", "copy", "correct", "cost", "costs", "couldn't",
    "create", "created", "currently", "custom", "customer", "customers", "data", "date", "deadline", "decision",
    "default", "defined", "definitely", "delete", "deleted", "describe", "despite", "details", "dictionary",
    "didn't", "different", "disable", "documentation", "doesn't", "don't", "done", "down", "download", "drink",
    "due", "earlier", "early", "easy", "eat", "eight", "either", "element", "elements", "email", "empty", "enable",
    "ensure", "enter", "entire", "error", "errors", "especially", "essentially", "evaluation", "even", "eventually",
    "everybody", "everyone", "everything", "everywhere", "exactly", "example", "examples", "except", "exception",
    "exceptions", "execution", "explain", "expression", "expressions", "false", "fast", "feedback", "few", "fewer",
    "field", "fields", "file", "files", "finally", "find", "fine", "finish", "first", "firstly", "five", "fix",
    "floating", "follow", "following", "forget", "form", "format", "formatted", "forms", "fortunately", "found",
    "four", "frankly", "free", "full", "function", "functions", "furthermore", "generally", "give", "given", "goal",
    "goals", "good", "great", "hadn't", "half", "hard", "hasn't", "haven't", "he'll", "he's", "hello", "help",
    "hence", "here's", "herself", "hey", "hi", "him", "himself", "honestly", "hopefully", "i'd", "i'll", "i'm",
    "i've", "idea", "ideally", "identifier", "identifiers", "ignore", "important", "importantly", "include",
    "including", "indeed", "info", "information", "initially", "input", "inside", "install", "instance",
    "instances", "instead", "integer", "integers", "interestingly", "isn't", "issue", "issues", "it's", "item",
    "items", "iterable", "itself", "keep", "key", "keys", "kind", "kinds", "known", "last", "lastly", "late",
    "lately", "later", "leave", "let's", "like", "likely", "likewise", "line", "lines", "list", "lists", "literal",
    "literals", "look", "lots", "luckily", "main", "make", "many", "mapping", "maybe", "me", "meanwhile", "meeting",
    "meetings", "method", "methods", "mine", "module", "modules", "moreover", "mostly", "move", "moved", "multiple",
    "mutable", "myself", "name", "namely", "names", "naturally", "near", "need", "needed", "neither",
    "nevertheless", "new", "next", "nice", "nine", "nobody", "none", "nonetheless", "nope", "normally", "notably",
    "noted", "notes", "nothing", "nowhere", "number", "numbers", "numeric", "object", "objects", "obviously",
    "occasionally", "off", "often", "oh", "ok", "okay", "old", "one", "onto", "open", "operations", "option",
    "optional", "options", "order", "originally", "otherwise", "ours", "ourselves", "out", "output", "outside",
    "overall", "own", "part", "parts", "passed", "pattern", "patterns", "pay", "people", "per", "perfect",
    "perhaps", "personally", "pick", "place", "places", "please", "plenty", "plus", "point", "points", "possible",
    "possibly", "prefer", "prepare", "presumably", "previously", "primarily", "print", "probably", "problem", "put",
    "question", "quick", "quickly", "quite", "raised", "raises", "rather", "read", "ready", "real", "really",
    "reason", "recall", "recently", "reference", "references", "regarding", "regardless", "remember", "remind",
    "reminder", "remove", "removed", "rename", "renamed", "repeat", "replace", "reply", "request", "required",
    "respond", "response", "restart", "result", "results", "return", "returned", "returns", "review", "right",
    "rule", "rules", "save", "schedule", "search", "second", "secondly", "seen", "select", "send", "sent",
    "sequence", "sequences", "seriously", "set", "seven", "several", "share", "she'll", "she's", "shouldn't",
    "show", "shown", "similar", "similarly", "simple", "simply", "six", "skip", "slicing", "slowly", "small",
    "somebody", "somehow", "someone", "something", "sometimes", "somewhere", "soon", "sorry", "sort", "special",
    "specifically", "standard", "start", "status", "stay", "step", "steps", "stop", "stored", "string", "strings",
    "subject", "submit", "suddenly", "summary", "support", "supposedly", "sure", "surely", "take", "tell", "ten",
    "test", "text", "thank", "thanks", "that's", "theirs", "them", "themselves", "there's", "they'd", "they'll",
    "they're", "they've", "thing", "things", "think", "third", "thirdly", "though", "three", "time", "today",
    "todo", "together", "tomorrow", "tonight", "too", "total", "totally", "toward", "towards", "track", "true",
    "try", "turn", "two", "type", "types", "typically", "ultimately", "unfortunately", "unless", "unlike",
    "unlikely", "up", "update", "updated", "updates", "upgrade", "upon", "us", "use", "used", "user", "users",
    "using", "usually", "value", "values", "variable", "variables", "various", "verify", "via", "visit", "wait",
    "want", "warning", "wasn't", "watch", "way", "ways", "we'd", "we'll", "we're", "we've", "well", "weren't",
    "what's", "whatever", "whenever", "whereas", "wherever", "whether", "which", "whichever", "who's", "whoever",
    "whole", "whom", "whose", "within", "without", "won't", "word", "words", "worse", "worst", "wouldn't", "wow",
    "write", "written", "wrong", "yeah", "yep", "yes", "yesterday", "you'd", "you'll", "you're", "you've", "yours",
    "yourself", "yourselves",
};

}  // namespace

bool is_common_english_word(std::string_view word) {
  constexpr std::size_t kLongest = 16;
  if (word.empty() || word.size() > kLongest) return false;
  std::array<char, kLongest> lowered{};
  for (std::size_t idx = 0; idx < word.size(); ++idx) lowered[idx] = text::ascii_lower(word[idx]);
  return std::binary_search(kCommonEnglishWords.begin(), kCommonEnglishWords.end(),
                            std::string_view(lowered.data(), word.size()));
}

std::vector<std::string> tokenize_words(std::string_view text) {
  std::vector<std::string> out;
  tokenize_words(text, out);
  return out;
}

void tokenize_words(std::string_view text, std::vector<std::string>& out) {
  std::size_t count = 0;
  if (text::is_ascii(text)) {
    // For ASCII text the Unicode rules come down to runs of [0-9A-Za-z], lower-cased byte by
    // byte: the same tokens without the list of pieces and a string per piece.
    std::size_t pos = 0;
    while (pos < text.size()) {
      if (!is_ascii_alnum(text[pos])) {
        ++pos;
        continue;
      }
      std::string& token = token_slot(out, count++);
      token.clear();
      for (; pos < text.size() && is_ascii_alnum(text[pos]); ++pos) token.push_back(text::ascii_lower(text[pos]));
    }
  } else {
    for (std::string_view piece : text::alnum_pieces(text)) {
      if (piece.empty()) continue;
      token_slot(out, count++) = text::to_lower(piece);
    }
  }
  out.resize(count);
}

bool first_word_token(std::string_view text, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  // ASCII runs are lower-cased here; a token with any other byte goes through the Unicode rules.
  while (pos < text.size()) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) >= 0x80) break;
    if (is_ascii_alnum(c)) {
      out.push_back(text::ascii_lower(c));
    } else if (!out.empty()) {
      return true;
    }
    ++pos;
  }
  if (pos == text.size()) return !out.empty();
  // A non-ASCII byte inside or before the first token: the slow path decides.
  const std::vector<std::string_view> pieces = text::alnum_pieces(text);
  if (pieces.empty()) return false;
  out = text::to_lower(pieces.front());
  return true;
}

bool contains_token_phrase(std::string_view phrase, std::span<const std::string> tokens) {
  // Mention lookups test many entity names per query: the phrase's tokens go into this
  // thread's list, which keeps its storage from one call to the next.
  thread_local std::vector<std::string> want;
  tokenize_words(phrase, want);
  if (want.empty() || want.size() > tokens.size()) return false;
  return std::search(tokens.begin(), tokens.end(), want.begin(), want.end()) != tokens.end();
}

}  // namespace velmoradb
