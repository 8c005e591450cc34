// Shared private declarations of the schema modules (schema, migrations, schema_probe):
// the table texts that the base schema and the migration first creating the table both run,
// and the small text rules the migration splitter and the schema probe read SQL with.
// Included only inside src/engine/store.
#pragma once

#include <cctype>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmoradb {

// Defined in schema.cpp beside the rest of the base schema.
namespace schema_tables {
extern const std::string_view kMemoriesFts;
extern const std::string_view kMemoriesFtsFirstInsertTrigger;
extern const std::string_view kMemoriesFtsChangeTriggers;
extern const std::string_view kMemoriesFtsHold;
extern const std::string_view kMemoriesFtsInsertTrigger;
extern const std::string_view kReembedEvents;
extern const std::string_view kIdempotencyClaims;
extern const std::string_view kSyncPeers;
extern const std::string_view kReplicationApplyLog;
extern const std::string_view kRecallImpressions;
extern const std::string_view kRankingLabels;
extern const std::string_view kLabelRequests;
extern const std::string_view kRecallFeedback;
extern const std::string_view kLearnedWeights;
extern const std::string_view kLearnedWeightsHistory;
extern const std::string_view kEntityAliases;
extern const std::string_view kMemoryMentions;
extern const std::string_view kMemoryMentionsNameIndex;
extern const std::string_view kMemoryEntitiesView;
// The `oplog` view over oplog_rows with its write triggers.
const std::string& oplog_view();
extern const std::string_view kPropositions;
// The column list of the claims table (no CREATE around it), for the rebuild that replaces
// the relation table's old uniqueness rule.
extern const std::string_view kClaimsColumns;
extern const std::string_view kEdgesView;
extern const std::string_view kContestState;
extern const std::string_view kPropositionModel;
extern const std::string_view kMobilityModel;
extern const std::string_view kMoveModel;
extern const std::string_view kRelationPolicies;
extern const std::string_view kCognitiveGraph;
extern const std::string_view kConflicts;
extern const std::string_view kSubstitution;
extern const std::string_view kTriggerLog;
extern const std::string_view kPatterns;
extern const std::string_view kJoinTables;
extern const std::string_view kPersonalityTraits;
extern const std::string_view kConsolidationMembers;
extern const std::string_view kSessions;
extern const std::string_view kVecGraphImage;
}  // namespace schema_tables

// The parts one after the other, as one batch of statements.
[[nodiscard]] std::string join_sql(std::initializer_list<std::string_view> parts);

// The splitter's and the probe's reading of SQL text.
namespace schema_text {

[[nodiscard]] inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

[[nodiscard]] inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

[[nodiscard]] inline bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// ASCII case-insensitive equality, as SQLite compares keywords and names.
[[nodiscard]] inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t idx = 0; idx < a.size(); ++idx) {
    if (std::toupper(static_cast<unsigned char>(a[idx])) != std::toupper(static_cast<unsigned char>(b[idx])))
      return false;
  }
  return true;
}

}  // namespace schema_text

}  // namespace velmoradb
