// The pack manifest: the self-description of a pack file, kept as compact JSON under the meta
// key `pack_manifest` inside the pack. Its JSON form is part of the file format: fifteen members
// in field order, every member always written, and a strict reader (duplicate keys, wrong types
// and trailing text refuse the whole text; unknown keys are skipped).
//
// Also the hardened opening of a pack file: a pack is outside input, so every read of one goes
// through open_pack_file, which fixes what SQLite may do on it before the first statement.
#pragma once

#include <expected>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/store/writer_guard.hpp"

namespace velmoradb {

struct PackEmbedder {
  std::optional<std::string> name;
  std::optional<std::string> digest;
  std::uint64_t dim = 0;
  bool operator==(const PackEmbedder&) const = default;
};

struct PackManifest {
  std::string name;
  std::string version;
  std::string origin;
  std::optional<std::string> description;
  PackEmbedder embedder;
  std::optional<std::string> content_digest;
  std::uint64_t corpus_rows = 0;
  std::optional<std::string> namespace_;
  std::optional<std::string> publisher_pubkey;
  std::optional<std::string> signature;
  std::optional<std::string> reembedded_from;
  std::vector<std::string> constitution;
  std::vector<std::string> coverage;
  std::optional<std::uint32_t> recommended_top_k;
  std::optional<double> recommended_min_similarity;

  // origin + "@" + version, with no escaping: it identifies a mounted pack and keys pack_mounts.
  [[nodiscard]] std::string pack_id() const { return origin + "@" + version; }
  bool operator==(const PackManifest&) const = default;
};

// Compact JSON, members in field order; a non-finite recommended_min_similarity is null.
[[nodiscard]] std::string pack_manifest_to_json(const PackManifest& m);
// The strict reader. The error text names the problem and its line and column.
[[nodiscard]] std::expected<PackManifest, std::string> pack_manifest_from_json(std::string_view text);

// A read-only connection to a pack file, opened defensively: read-only without create, the path
// never read as a URI, SQLITE_DBCONFIG_DEFENSIVE on, trusted_schema off, query_only on, and a
// progress handler that ends any statement once the connection has spent its step budget (a
// hostile file can make a plain-looking query run for ever). reset_budget() gives a new budget
// for the next piece of work. Not thread-safe: a mounted pack keeps it behind its own mutex.
class PackConnection {
 public:
  // PackOpenFailed (path, SQLite's text) when SQLite cannot open it; Database when a setting
  // cannot be applied.
  [[nodiscard]] static Result<PackConnection> open(const std::string& path);
  PackConnection(PackConnection&&) noexcept;
  PackConnection& operator=(PackConnection&&) noexcept;
  ~PackConnection();
  PackConnection(const PackConnection&) = delete;
  PackConnection& operator=(const PackConnection&) = delete;

  [[nodiscard]] Connection& conn() { return conn_; }
  void reset_budget();

 private:
  PackConnection() = default;
  Connection conn_;
  // Progress-handler calls left before statements are interrupted; the handler runs on the
  // thread that steps a statement, which holds the connection exclusively.
  std::unique_ptr<std::int64_t> budget_;
};

// Steps of SQLite's virtual machine between two progress-handler calls, and the calls a
// connection may spend between two reset_budget() calls: about 10^10 steps, far beyond what the
// digest and the index build of the largest accepted pack take.
inline constexpr int kPackProgressStep = 10000;
inline constexpr std::int64_t kPackProgressBudget = 1'000'000;

// The structural checks a pack must pass before its tables are read: `table` is a plain table
// (not a view, not a virtual table) with the named columns, and holds at most `max_rows` rows.
// PackManifestMalformed (path, detail) naming what is wrong; Database when the schema or the
// count cannot be read. A missing table is reported as `missing` says: nullopt when absence is
// acceptable (the caller checks later), otherwise the detail to fail with.
struct PackTableCheck {
  std::string_view table;
  std::vector<std::string_view> columns;
  std::int64_t max_rows = 0;
};
// Whether the table exists (false only when it is absent); fails as described above.
[[nodiscard]] Result<bool> check_pack_table(Connection& conn, const std::string& path, const PackTableCheck& check);

// The meta table of a pack: checked as a plain table of bounded size before it is read.
// Database when it is missing (as any read of it would fail), PackManifestMalformed otherwise.
[[nodiscard]] Status check_pack_meta(Connection& conn, const std::string& path);

// The manifest text of a pack connection, fetched and parsed: PackManifestMissing without the
// row, PackManifestMalformed (path, reader's text) when it does not parse or is oversized,
// Database when the read fails.
[[nodiscard]] Result<PackManifest> fetch_pack_manifest(Connection& conn, const std::string& path);

// Reads the manifest of a pack file without mounting it: nothing else is read or verified.
// PackOpenFailed, Database, PackManifestMissing, PackManifestMalformed.
[[nodiscard]] Result<PackManifest> read_pack_manifest(const std::string& path);

// Stores `m` as the pack's manifest ("INSERT OR REPLACE INTO meta"). Database on failure.
[[nodiscard]] Status store_pack_manifest(PackFileWriter& pack, const PackManifest& m);

// A text in double quotes, with backslash, double quote and control characters escaped (a NUL
// as \0, a line feed as \n), for messages that name outside values.
[[nodiscard]] std::string quote_pack_value(std::string_view v);

// Whether anything stands at `path` (a file, a folder, or a link, dangling or not, which is not
// followed): the check before a pack file is written or replaced there.
[[nodiscard]] bool pack_path_taken(const std::string& path);

}  // namespace velmoradb
