// The miners of the pattern-mining pass that look past single memories: entity hubs of the
// relation graph, entities that bridge several knowledge domains, and memories of different
// domains that lie close together in embedding space. Each returns its findings in a stated
// order (the pass caps how many it keeps) and writes nothing.
//
// Locks: the caller holds no engine lock. Each miner reads on one read connection, held from
// its first statement to its return (the writer on a store without a read pool).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cognition/patterns.hpp"

namespace velmoradb {

struct VelmoraDB;

// Relation sources with at least `min_degree` live relations, at most 10, highest degree
// first; confidence degree / the first degree. Database.
[[nodiscard]] Result<std::vector<PatternFinding>> mine_entity_hubs(VelmoraDB& e, std::uint64_t min_degree);

// Entities mentioned by at least `min_mentions` active memories in each of at least
// `min_domains` domains other than "general"; scored ln(domains) x entropy of the spread x
// idf (ln(entities / (mentions + 1)), at least 0.1), confidence score / 5 capped at 1. At most
// 10, most confident first (ties by entity name). A failed mention-count lookup scores the
// entity as if it had one mention. Database.
[[nodiscard]] Result<std::vector<PatternFinding>> mine_entity_domain_patterns(VelmoraDB& e, std::uint64_t min_domains,
                                                                              std::uint64_t min_mentions);

// Samples active memories of every non-general domain (by importance, recency and at random),
// searches each sample's 10 nearest neighbours, and reports each neighbour of another
// non-general domain at similarity >= cross_domain_min_similarity, at most
// cross_domain_max_per_pair per pair of domains; score similarity x surprise (how small the
// two domains are against the store) x entity support. At most max_findings, most confident
// first. Cold memories are not sampled. Database, Encryption.
[[nodiscard]] Result<std::vector<PatternFinding>> discover_cross_domain(VelmoraDB& e,
                                                                        const PatternMiningConfig& config);

}  // namespace velmoradb
