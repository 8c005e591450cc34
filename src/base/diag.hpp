// Structured diagnostics: events and spans with a level, a target such as
// "velmoradb::engine::recall", a message and named fields. The library installs no sink;
// a host (or a test) installs one. Fields carry ids, counts and lengths, never memory text,
// metadata, query text, idempotency keys or key material.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmoradb::diag {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

using FieldValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;
struct Field {
  std::string name;
  FieldValue value;
};
using Fields = std::vector<Field>;

struct Event {
  Level level;
  std::string target;
  std::string message;
  Fields fields;
  std::string span;  // innermost open span on this thread, empty when none
};

using Sink = std::function<void(const Event&)>;

// Installs (or with an empty function, removes) the process-wide sink. Thread-safe.
void set_sink(Sink sink);
// True when a sink is installed; callers may skip building costly fields otherwise.
[[nodiscard]] bool enabled();

void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

// Writes `line` and a line end to standard error, whole (one write per line, so lines of
// several threads do not interleave). The only way this library writes there: output a user
// asked for by name (an environment variable that switches it on) and the last words of a
// process about to abort. Everything else is an event.
void stderr_line(std::string_view line);

// Field helpers that keep call sites short.
inline Field f(std::string name, std::string_view v) { return {std::move(name), std::string(v)}; }
inline Field f(std::string name, const char* v) { return {std::move(name), std::string(v)}; }
inline Field f(std::string name, const std::string& v) { return {std::move(name), v}; }
inline Field f(std::string name, bool v) { return {std::move(name), v}; }
inline Field f(std::string name, double v) { return {std::move(name), v}; }
template <class I>
  requires std::is_integral_v<I>
Field f(std::string name, I v) {
  if constexpr (std::is_signed_v<I>) return {std::move(name), static_cast<std::int64_t>(v)};
  else return {std::move(name), static_cast<std::uint64_t>(v)};
}

// A span names the operation in progress on this thread; events emitted inside it carry
// its name. Entering and leaving emit TRACE events "span enter"/"span exit".
class Span {
 public:
  Span(std::string_view target, std::string_view name, Fields fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::string target_;
  std::string name_;
  std::string previous_;
};

// The name of the innermost span on this thread; empty outside every span.
[[nodiscard]] std::string current_span();

// Work that another thread runs on behalf of a span carries it along: while alive, events
// emitted on this thread carry `name`, as they would on the span's own thread. Emits nothing.
class SpanCarry {
 public:
  explicit SpanCarry(std::string name);
  ~SpanCarry();
  SpanCarry(const SpanCarry&) = delete;
  SpanCarry& operator=(const SpanCarry&) = delete;

 private:
  std::string previous_;
};

// Test helper: captures every event while alive and restores the previous sink after.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;
  [[nodiscard]] std::vector<Event> events() const;
  // Events whose message equals `message` exactly.
  [[nodiscard]] std::vector<Event> find(std::string_view message) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Looks up a named field; nullptr when absent.
const FieldValue* field(const Event& e, std::string_view name);

}  // namespace velmoradb::diag
