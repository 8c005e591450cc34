/*
 * Writes the built-in categories and their terms into the store from one constant table, in a
 * single pass that can be repeated. The walk goes down the table and inserts a category row
 * whenever the category column changes, then the member row that points at it. Row ids are built
 * from the table's own text, so a second run produces the same ids and its inserts are ignored.
 * The text goes in unsealed, as no cipher is involved.
 */
#include "engine/conflicts/conflict_seed.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace velmoradb {
namespace {

// The views point into string literals, so an entry owns nothing and the table can be constexpr.
// Editing a category or a normalized text changes the row id: the next run inserts a new row, and
// the one stored under the old id stays beside it.
struct SeedMember {
  std::string_view category;
  std::string_view display;
  std::string_view normalized;    // lower-case lookup form; two differ from display beyond case
  std::string_view context_hint;  // compact JSON array text, empty for none
};

// Grouped by category in seeding order: a category row is written before its first member
// (the members reference it).
constexpr SeedMember kMembers[] = {
    {"databases", "PostgreSQL", "postgresql", ""},
    {"databases", "MySQL", "mysql", ""},
    {"databases", "MariaDB", "mariadb", ""},
    {"databases", "SQLite", "sqlite", ""},
    {"databases", "MongoDB", "mongodb", ""},
    {"databases", "Redis", "redis", ""},
    {"databases", "ClickHouse", "clickhouse", ""},
    {"databases", "Cassandra", "cassandra", ""},
    {"databases", "DynamoDB", "dynamodb", ""},
    {"databases", "CockroachDB", "cockroachdb", ""},
    {"databases", "Neo4j", "neo4j", ""},
    {"databases", "Elasticsearch", "elasticsearch", ""},
    {"databases", "Firestore", "firestore", ""},
    {"databases", "Supabase", "supabase", ""},
    {"databases", "PlanetScale", "planetscale", ""},
    {"cloud_providers", "AWS", "aws", ""},
    {"cloud_providers", "GCP", "gcp", ""},
    {"cloud_providers", "Azure", "azure", ""},
    {"cloud_providers", "DigitalOcean", "digitalocean", ""},
    {"cloud_providers", "Vercel", "vercel", ""},
    {"cloud_providers", "Netlify", "netlify", ""},
    {"cloud_providers", "Cloudflare", "cloudflare", ""},
    {"cloud_providers", "Hetzner", "hetzner", ""},
    {"programming_languages", "Python", "python", ""},
    {"programming_languages", "JavaScript", "javascript", ""},
    {"programming_languages", "TypeScript", "typescript", ""},
    {"programming_languages", "Rust", "rust", R"(["language","backend","compile","systems"])"},
    {"programming_languages", "Go", "go", R"(["language","backend","compile","golang"])"},
    {"programming_languages", "Java", "java", ""},
    {"programming_languages", "Kotlin", "kotlin", ""},
    {"programming_languages", "Swift", "swift", R"(["language","ios","apple","mobile"])"},
    {"programming_languages", "Ruby", "ruby", R"(["language","rails","backend","scripting"])"},
    {"programming_languages", "PHP", "php", ""},
    {"programming_languages", "C++", "c++", ""},
    {"programming_languages", "C#", "c#", ""},
    {"programming_languages", "Scala", "scala", ""},
    {"programming_languages", "Elixir", "elixir", ""},
    {"programming_languages", "Zig", "zig", ""},
    {"frameworks", "React", "react", ""},
    {"frameworks", "Vue", "vue", ""},
    {"frameworks", "Angular", "angular", ""},
    {"frameworks", "Svelte", "svelte", ""},
    {"frameworks", "Django", "django", ""},
    {"frameworks", "Flask", "flask", R"(["python","web","backend","api"])"},
    {"frameworks", "FastAPI", "fastapi", ""},
    {"frameworks", "Spring", "spring", R"(["java","boot","framework","dependency"])"},
    {"frameworks", "Express", "express", R"(["nodejs","javascript","backend","api"])"},
    {"frameworks", "Next.js", "nextjs", ""},
    {"frameworks", "Rails", "rails", ""},
    {"frameworks", "Laravel", "laravel", ""},
    {"roles", "backend", "backend", R"(["engineer","developer","role","team"])"},
    {"roles", "frontend", "frontend", R"(["engineer","developer","role","team"])"},
    {"roles", "fullstack", "fullstack", ""},
    {"roles", "devops", "devops", ""},
    {"roles", "SRE", "sre", ""},
    {"roles", "ML", "ml", ""},
    {"roles", "data", "data", R"(["engineer","scientist","analyst","role"])"},
    {"roles", "platform", "platform", R"(["engineer","team","infrastructure","role"])"},
    {"roles", "mobile", "mobile", R"(["engineer","developer","ios","android","role"])"},
    {"roles", "QA", "qa", ""},
    {"infrastructure", "Kubernetes", "kubernetes", ""},
    {"infrastructure", "Docker", "docker", ""},
    {"infrastructure", "Terraform", "terraform", ""},
    {"infrastructure", "Ansible", "ansible", ""},
    {"infrastructure", "nginx", "nginx", ""},
    {"infrastructure", "Apache", "apache", R"(["webserver","httpd","proxy","server"])"},
    {"infrastructure", "Caddy", "caddy", ""},
    {"infrastructure", "Traefik", "traefik", ""},
    {"editors_tools", "VS Code", "vscode", ""},
    {"editors_tools", "Neovim", "neovim", ""},
    {"editors_tools", "Vim", "vim", ""},
    {"editors_tools", "IntelliJ", "intellij", ""},
    {"editors_tools", "Cursor", "cursor", R"(["editor","ide","ai","coding"])"},
    {"editors_tools", "Windsurf", "windsurf", ""},
    {"llm_providers", "OpenAI", "openai", ""},
    {"llm_providers", "Anthropic", "anthropic", ""},
    {"llm_providers", "Google", "google", R"(["ai","llm","gemini","model"])"},
    {"llm_providers", "Mistral", "mistral", ""},
    {"llm_providers", "Meta", "meta", R"(["ai","llm","llama","model"])"},
    {"llm_providers", "DeepSeek", "deepseek", ""},
};

// Built-in rows carry no clock value of a real write.
constexpr std::array<std::uint8_t, 16> kZeroHlc{};

}  // namespace

// The clock is read once, so the rows written by one run share the same created_at and updated_at.
// Rows that already exist keep their older times, because an ignored insert changes no column. The
// first error ends the walk and is returned; a later run starts again from the top of the table
// and fills in what is left.
Status seed_substitution_categories(Connection& conn) {
  const double now = now_secs();
  std::string_view current;
  std::string category_id;
  for (const SeedMember& member : kMembers) {
    // Holds for the first entry too, as `current` starts empty and no category in the table is
    // empty. The comparison is with the entry just before, which is why a category's entries stand
    // together: the fifteen databases entries cause one category insert, not fifteen.
    if (member.category != current) {
      current = member.category;
      // Declared outside the loop because the later members of the group reuse it, both as their
      // category_id and as the prefix of their own id.
      category_id = "seed_" + std::string(current);
      auto stmt = conn.prepare(
          "INSERT OR IGNORE INTO substitution_categories (id, name, conflict_mode, status, created_at, "
          "updated_at, hlc, origin_actor) VALUES (?1, ?2, ?3, 'active', ?4, ?4, ?5, 'seed')");
      if (!stmt) return fail(stmt.error());
      // ?4 is bound once and fills both time columns.
      stmt->bind(1, category_id).bind(2, current).bind(3, "exclusive").bind(4, now).bind_blob(5, kZeroHlc);
      if (auto st = stmt->exec(); !st) return st;
    }
    {
      auto stmt = conn.prepare(
          "INSERT OR IGNORE INTO substitution_members (id, category_id, token_normalized, token_display, "
          "confidence, source, status, context_hint, created_at, updated_at, hlc, origin_actor) VALUES (?1, ?2, "
          "?3, ?4, 0.95, 'seed', 'active', ?5, ?6, ?6, ?7, 'seed')");
      if (!stmt) return fail(stmt.error());
      // Next.js becomes seed_frameworks_nextjs and AWS becomes seed_cloud_providers_aws. With the
      // category in the id, one token can stand in two categories without a clash of ids.
      stmt->bind(1, category_id + "_" + std::string(member.normalized))
          .bind(2, category_id)
          .bind(3, member.normalized)
          .bind(4, member.display);
      // A missing hint is stored as SQL NULL, not as empty text, which would not parse as JSON.
      if (member.context_hint.empty()) stmt->bind(5, nullptr);
      else stmt->bind(5, member.context_hint);
      stmt->bind(6, now).bind_blob(7, kZeroHlc);
      // A row skipped by OR IGNORE counts as success, so seeding goes on past members that are
      // already there.
      if (auto st = stmt->exec(); !st) return st;
    }
  }
  return {};
}

}  // namespace velmoradb
