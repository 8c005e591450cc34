// A short text that many values repeat (a record's status, type, namespace, domain, source,
// emotional state), held as one pointer: the text itself lives once, in a process-wide pool, and
// every value naming it points there. Reads see a `const std::string&` (the type converts to one
// implicitly), so code written against a std::string field reads it unchanged.
//
// The pool never gives a text back (a pointer into it stays valid for the life of the process),
// so it takes only what is likely to repeat and is bounded: texts of at most kMaxPooledBytes, and
// at most kMaxPooledTexts distinct ones. Any other text is owned by its value, as a std::string
// would hold it (a copy copies it). Which of the two a value holds is invisible to its readers.
//
// Thread safety: values are like std::string (one writer or many readers); making a value from
// a text takes the pool's mutex only when this thread has not met the text lately.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmoradb {

class InternedText {
 public:
  static constexpr std::size_t kMaxPooledBytes = 64;
  static constexpr std::size_t kMaxPooledTexts = 1 << 16;

  InternedText() noexcept;
  InternedText(std::string_view text);  // NOLINT: a text converts to one, as to a std::string
  InternedText(const std::string& text) : InternedText(std::string_view(text)) {}  // NOLINT
  InternedText(const char* text) : InternedText(std::string_view(text)) {}         // NOLINT
  InternedText(const InternedText& other);
  InternedText(InternedText&& other) noexcept;
  InternedText& operator=(const InternedText& other);
  InternedText& operator=(InternedText&& other) noexcept;
  InternedText& operator=(std::string_view text) { return *this = InternedText(text); }
  InternedText& operator=(const std::string& text) { return *this = InternedText(std::string_view(text)); }
  InternedText& operator=(const char* text) { return *this = InternedText(std::string_view(text)); }
  ~InternedText();

  [[nodiscard]] const std::string& str() const noexcept { return *text(); }
  operator const std::string&() const noexcept { return *text(); }  // NOLINT: reads as the string
  operator std::string_view() const noexcept { return *text(); }   // NOLINT
  [[nodiscard]] const char* c_str() const noexcept { return text()->c_str(); }
  [[nodiscard]] const char* data() const noexcept { return text()->data(); }
  [[nodiscard]] std::size_t size() const noexcept { return text()->size(); }
  [[nodiscard]] std::size_t length() const noexcept { return text()->size(); }
  [[nodiscard]] bool empty() const noexcept { return text()->empty(); }
  [[nodiscard]] std::string::const_iterator begin() const noexcept { return text()->begin(); }
  [[nodiscard]] std::string::const_iterator end() const noexcept { return text()->end(); }
  [[nodiscard]] bool starts_with(std::string_view prefix) const noexcept { return text()->starts_with(prefix); }
  // Whether the text is held in the pool (shared) rather than by this value.
  [[nodiscard]] bool pooled_for_test() const noexcept { return (bits_ & kOwnedBit) == 0; }

  friend bool operator==(const InternedText& a, const InternedText& b) noexcept {
    return a.bits_ == b.bits_ || a.str() == b.str();
  }
  friend bool operator==(const InternedText& a, std::string_view b) noexcept { return std::string_view(a) == b; }
  friend bool operator==(const InternedText& a, const std::string& b) noexcept { return a.str() == b; }
  friend bool operator==(const InternedText& a, const char* b) noexcept { return std::string_view(a) == b; }
  friend std::strong_ordering operator<=>(const InternedText& a, const InternedText& b) noexcept {
    return std::string_view(a) <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const InternedText& a, std::string_view b) noexcept {
    return std::string_view(a) <=> b;
  }
  friend std::strong_ordering operator<=>(const InternedText& a, const std::string& b) noexcept {
    return std::string_view(a) <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const InternedText& a, const char* b) noexcept {
    return std::string_view(a) <=> std::string_view(b);
  }
  friend std::string operator+(const InternedText& a, std::string_view b) {
    std::string out(a.str());
    out += b;
    return out;
  }
  friend std::string operator+(std::string_view a, const InternedText& b) {
    std::string out(a);
    out += b.str();
    return out;
  }

 private:
  // The text's address, with the low bit set when this value owns it (a std::string of its own,
  // freed with it); clear, it points into the pool.
  static constexpr std::uintptr_t kOwnedBit = 1;
  [[nodiscard]] const std::string* text() const noexcept {
    return reinterpret_cast<const std::string*>(bits_ & ~kOwnedBit);
  }
  std::uintptr_t bits_;
};

}  // namespace velmoradb

template <>
struct std::hash<velmoradb::InternedText> {
  std::size_t operator()(const velmoradb::InternedText& t) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(t));
  }
};
