/*
 * Gathers the figures that show how much maintenance is outstanding, and loads and stores the JSON
 * of the last cycle. The debt figures come from meta values and row counts read over one read
 * connection, and each falls back on its own when it cannot be read. The cycle functions instead
 * pass database errors to the caller.
 */
#include "engine/background/maintenance_ledger.hpp"

#include <charconv>
#include <string>

#include "engine/engine.hpp"
#include "engine/write_rows/sanitize.hpp"

namespace velmoradb {
namespace {

// A count that a failed or unreadable query leaves at 0: the ledger reports, it never fails.
std::uint64_t count_or_zero(Connection& conn, std::string_view sql) {
  auto n = query_int(conn, sql);
  if (!n || !*n || **n < 0) return 0;
  return static_cast<std::uint64_t>(**n);
}

// A failed read and an absent key look the same to the caller.
std::optional<std::string> meta_or_none(Connection& conn, std::string_view key) {
  auto v = meta_get(conn, key);
  if (!v || !*v) return std::nullopt;
  return std::move(**v);
}

}  // namespace

std::uint64_t parse_writes_since_think(std::string_view text) {
  std::string_view s = trim_unicode_whitespace(text);
  // std::from_chars accepts no leading plus sign, so one is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a number that fits: "+12" gives 12, while "12x" or an overflowing value
  // gives 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

std::optional<double> parse_last_think_at(std::string_view text) {
  std::string_view s = trim_unicode_whitespace(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Unreadable text gives no value rather than 0, which would pass for a real time.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

MaintenanceDebt maintenance_debt(VelmoraDB& e) {
  MaintenanceDebt d;
  ConnGuard conn = e.read_conn();
  if (auto v = meta_or_none(*conn, "writes_since_think")) d.writes_since_think = parse_writes_since_think(*v);
  if (auto v = meta_or_none(*conn, "last_think_at")) d.last_think_at = parse_last_think_at(*v);
  d.open_conflicts = count_or_zero(*conn, "SELECT COUNT(*) FROM conflicts WHERE status = 'open'");
  d.pending_triggers = count_or_zero(*conn, "SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'");
  return d;
}

Result<std::optional<std::string>> last_maintenance_cycle(VelmoraDB& e) {
  auto w = e.lock_writer();
  return meta_get(*w, "last_maintenance_cycle");
}

// Writes under the caller's guard, so it takes no lock itself.
Status store_maintenance_cycle(WriterGuard& w, std::string_view json) {
  return meta_put(w, "last_maintenance_cycle", json);
}

}  // namespace velmoradb
