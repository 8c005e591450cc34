#include "base/interned_text.hpp"

#include <array>
#include <mutex>
#include <unordered_set>

namespace velmoradb {

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view t) const noexcept { return std::hash<std::string_view>{}(t); }
};

// The pool: node-based, so a text's address never changes once it is in. Made on first use and
// never destroyed, so values in static storage still read their texts while the process exits.
class Pool {
 public:
  Pool() { texts_.emplace(); }  // the empty text, found even once the pool is full
  // The pooled copy of `text`, or null when it may not be pooled (too long, or the pool full).
  const std::string* find_or_add(std::string_view text) {
    std::lock_guard lock(mu_);
    auto it = texts_.find(text);
    if (it != texts_.end()) return &*it;
    if (text.size() > InternedText::kMaxPooledBytes || texts_.size() >= InternedText::kMaxPooledTexts) return nullptr;
    return &*texts_.emplace(text).first;
  }

 private:
  std::mutex mu_;  // guards texts_
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts_;
};

Pool& pool() {
  static Pool* const p = new Pool();  // never destroyed: see Pool
  return *p;
}

const std::string* empty_text() {
  static const std::string* const e = pool().find_or_add({});
  return e;
}

// The texts this thread made values of lately, by hash: a load that makes a million values of a
// handful of texts takes the pool's mutex a handful of times.
struct RecentTexts {
  static constexpr std::size_t kWays = 64;
  std::array<const std::string*, kWays> texts{};
};
thread_local RecentTexts recent;

}  // namespace

InternedText::InternedText() noexcept : bits_(reinterpret_cast<std::uintptr_t>(empty_text())) {}

InternedText::InternedText(std::string_view text) {
  if (text.empty()) {
    bits_ = reinterpret_cast<std::uintptr_t>(empty_text());
    return;
  }
  const std::size_t hash = TextHash{}(text);
  const std::string*& seen = recent.texts[hash % RecentTexts::kWays];
  if (seen != nullptr && *seen == text) {
    bits_ = reinterpret_cast<std::uintptr_t>(seen);
    return;
  }
  if (const std::string* pooled = pool().find_or_add(text)) {
    seen = pooled;
    bits_ = reinterpret_cast<std::uintptr_t>(pooled);
    return;
  }
  bits_ = reinterpret_cast<std::uintptr_t>(new std::string(text)) | kOwnedBit;
}

InternedText::InternedText(const InternedText& other) : bits_(other.bits_) {
  if (bits_ & kOwnedBit) bits_ = reinterpret_cast<std::uintptr_t>(new std::string(*other.text())) | kOwnedBit;
}

InternedText::InternedText(InternedText&& other) noexcept : bits_(other.bits_) {
  other.bits_ = reinterpret_cast<std::uintptr_t>(empty_text());
}

InternedText& InternedText::operator=(const InternedText& other) {
  if (this != &other) *this = InternedText(other);
  return *this;
}

InternedText& InternedText::operator=(InternedText&& other) noexcept {
  if (this != &other) {
    if (bits_ & kOwnedBit) delete text();
    bits_ = other.bits_;
    other.bits_ = reinterpret_cast<std::uintptr_t>(empty_text());
  }
  return *this;
}

InternedText::~InternedText() {
  if (bits_ & kOwnedBit) delete text();
}

}  // namespace velmoradb
