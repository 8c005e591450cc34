#include "base/diag.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <mutex>
#include <utility>

// Per-thread state: t_span, the name of the innermost span open on this thread, which events
// emitted inside it carry. Every thread that opens a span or emits has one; a Span sets it and
// puts back the outer name when it ends, and a SpanCarry lends a caller's span to a lane worker
// for one task. It only ever holds a span name, so it is never longer than the longest one and
// needs no trimming; freed at thread exit. Per thread because spans nest along one call stack: a
// shared name would tag other threads' events with this thread's span.
namespace velmoradb::diag {

namespace {

// The installed sink; swapped atomically so emitting never blocks on installation.
std::atomic<std::shared_ptr<const Sink>> g_sink;
thread_local std::string t_span;

}  // namespace

void set_sink(Sink sink) {
  if (sink) g_sink.store(std::make_shared<const Sink>(std::move(sink)));
  else g_sink.store(nullptr);
}

bool enabled() { return g_sink.load() != nullptr; }

void stderr_line(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  std::size_t written = 0;
  while (written < whole.size()) {
    const ssize_t n = ::write(STDERR_FILENO, whole.data() + written, whole.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failed write to standard error
    written += static_cast<std::size_t>(n);
  }
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto sink = g_sink.load();
  if (!sink) return;
  Event e{level, std::string(target), std::string(message), std::move(fields), t_span};
  (*sink)(e);
}

Span::Span(std::string_view target, std::string_view name, Fields fields)
    : target_(target), name_(name), previous_(t_span) {
  t_span = name_;
  if (enabled()) emit(Level::Trace, target_, "span enter", std::move(fields));
}

Span::~Span() {
  if (enabled()) emit(Level::Trace, target_, "span exit");
  t_span = previous_;
}

std::string current_span() { return t_span; }

SpanCarry::SpanCarry(std::string name) : previous_(std::exchange(t_span, std::move(name))) {}

SpanCarry::~SpanCarry() { t_span = std::move(previous_); }

struct CaptureSink::State {
  mutable std::mutex mu;  // guards events
  std::vector<Event> events;
  std::shared_ptr<const Sink> previous;
};

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
  state_->previous = g_sink.load();
  std::weak_ptr<State> weak = state_;
  set_sink([weak](const Event& e) {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->events.push_back(e);
    }
  });
}

CaptureSink::~CaptureSink() { g_sink.store(state_->previous); }

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

std::vector<Event> CaptureSink::find(std::string_view message) const {
  std::lock_guard lock(state_->mu);
  std::vector<Event> out;
  for (const auto& e : state_->events)
    if (e.message == message) out.push_back(e);
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mu);
  state_->events.clear();
}

const FieldValue* field(const Event& e, std::string_view name) {
  for (const auto& fl : e.fields)
    if (fl.name == name) return &fl.value;
  return nullptr;
}

}  // namespace velmoradb::diag
