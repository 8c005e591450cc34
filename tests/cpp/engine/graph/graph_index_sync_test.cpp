// The in-memory graph index kept current by single updates must hold what a build from the
// tables would: a random run of the calls that change memory links, compared with a fresh build
// after every step.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cognition/consolidation.hpp"
#include "distributed/replication.hpp"
#include "engine/background/drain.hpp"
#include "engine/graph/graph_ops.hpp"
#include "engine/lifecycle/correction.hpp"
#include "engine/lifecycle/forget.hpp"
#include "engine/packs/seal.hpp"
#include "engine/write/record_batch.hpp"
#include "knowledge/graph_index.hpp"
#include "support/lifecycle_store.hpp"
#include "support/peer_ops.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::LifecycleStore;
using testing_support::peer_op;
// rid -> its entities' names, read from the memories' side and from the nodes' side.
using Links = std::map<std::string, std::set<std::string>>;

// Both maps are keyed by rid, though one is filled by walking memories and the other by walking
// nodes, so a link held in only one direction shows up as a plain inequality.
struct LinkSides {
  Links by_memory;
  Links by_node;
  std::map<std::string, std::vector<std::string>> memories_of_name;  // graph_index_memories_of_entities per name
  bool operator==(const LinkSides&) const = default;
};

// Turns an index into names and rids, leaving out slot and node numbers, so two indexes that
// number the same links differently still compare equal. A slot without nodes never reaches the
// inner insert and so gets no key: a memory with no entities looks the same as one the index does
// not hold.
LinkSides sides(const GraphIndex& g) {
  LinkSides out;
  for (std::uint32_t slot = 0; slot < g.memory_rids.size(); ++slot)
    for (std::uint32_t node : g.nodes_of_slot(slot)) out.by_memory[std::string(g.memory_rids.text(slot))].insert(g.names[node]);
  // The same links read the other way: each node's rids are inverted into rid -> names, which
  // gives the shape of by_memory.
  for (std::uint32_t node = 0; node < g.node_count(); ++node) {
    const std::vector<std::string> rids = graph_index_memories_of_node(g, node);
    for (const std::string& rid : rids) out.by_node[rid].insert(g.names[node]);
    // A node without memories is a node only the single updates made (a bare link's, a
    // tombstoned claim's): a build need not have it.
    if (!rids.empty())
      out.memories_of_name[g.names[node]] = graph_index_memories_of_entities(g, std::vector<std::string>{g.names[node]});
  }
  return out;
}

const char* const kNames[] = {"Ada Stone", "Bruno", "Carla Vey", "Dario", "Elena", "Paris", "Acme Labs", "Zed"};
const char* const kVerbs[] = {" met ", " called ", " works with ", " visited "};

// Joins two to four names with verbs: more is 1 to 3, so more = 2 can give "Bruno met Paris called
// Zed." Names are drawn with repeats, so a text may name the same one twice.
std::string random_text(std::mt19937& rng) {
  std::string text = kNames[rng() % std::size(kNames)];
  const int more = 1 + static_cast<int>(rng() % 3);
  for (int idx = 0; idx < more; ++idx) {
    text += kVerbs[rng() % std::size(kVerbs)];
    text += kNames[rng() % std::size(kNames)];
  }
  return text + ".";
}

// Components run from 0.1 to about 1.099, so no vector is all zeros and each has a length to
// divide by.
std::vector<float> random_vector(std::mt19937& rng) {
  std::vector<float> v(testing_support::kLifecycleDim);
  for (float& x : v) x = 0.1f + static_cast<float>(rng() % 1000) / 1000.0f;
  return v;
}

// Each seed starts with its own store and draws its choices from one generator, so adding or
// removing a draw changes everything that follows it in that seed. A failed ASSERT leaves the
// whole test, and later seeds do not run.
TEST(GraphIndexSync, RandomUpdatesKeepTheIndexEqualToAFreshBuild) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    LifecycleStore s;
    testing_support::TempDir dir;
    std::vector<std::string> live;  // rids of active memories
    int peer_records = 0;
    int packs = 0;
    // Needs a non-empty live, since it takes a remainder by its size; the choice of what below
    // sees to that.
    auto pick = [&]() -> std::string { return live[rng() % live.size()]; };
    auto entity_names = [&] { return s.rows("SELECT name FROM entities ORDER BY name"); };
    for (int step = 0; step < 70; ++step) {
      // With fewer than four live memories the step is forced to be a record, which leaves enough
      // for forget and for the two distinct sources of a consolidation. Otherwise 0 to 10 is
      // drawn: 0 and 1 both record, and 10 falls to the default.
      const unsigned what = live.size() < 4 ? 0 : rng() % 11;
      std::string did;
      switch (what) {
        case 0:
        case 1: {
          did = "record";
          live.push_back(s.add(random_text(rng)));
          break;
        }
        case 2: {
          did = "record_batch";
          std::vector<RecordInput> inputs(3);
          for (RecordInput& in : inputs) {
            in.text = random_text(rng);
            in.embedding = random_vector(rng);
          }
          auto rids = record_batch(*s.e, inputs);
          ASSERT_TRUE(rids) << rids.error().message;
          live.insert(live.end(), rids->begin(), rids->end());
          break;
        }
        case 3: {
          did = "forget";
          // The position is kept, not just the rid, because the same element is erased from live
          // once forget has succeeded.
          const std::size_t at = rng() % live.size();
          auto r = forget(*s.e, live[at]);
          ASSERT_TRUE(r) << r.error().message;
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        }
        case 4: {
          did = "correct";
          Correction c;
          c.rid = pick();
          c.reason = "edit";
          c.new_text = random_text(rng);
          c.caller_embedding = CallerEmbedding{random_vector(rng), current_search_generation(*s.e)};
          auto r = correct(*s.e, c);
          ASSERT_TRUE(r) << r.error().message;
          break;
        }
        case 5: {
          did = "consolidate_cluster";
          // A set, so that a rid picked twice counts once; the loop ends because live holds at
          // least four here.
          std::set<std::string> sources;
          while (sources.size() < 2) sources.insert(pick());
          const std::vector<std::string> rids(sources.begin(), sources.end());
          auto r = consolidate_cluster(*s.e, rids, random_text(rng), random_vector(rng));
          ASSERT_TRUE(r) << r.error().message;
          // Two sources go and one result comes, so live shrinks by one: from 4 to 3, which makes
          // the next step a record.
          std::erase_if(live, [&](const std::string& rid) { return sources.contains(rid); });
          live.push_back((*r)["consolidated_rid"].get<std::string>());
          break;
        }
        case 6: {
          did = "apply_ops";
          // A peer's record, sometimes after a link under its rid arrived first (a pending
          // mention the record's row then takes in), and sometimes the peer's forget of it.
          const std::string rid = "peer-" + std::to_string(seed) + "-" + std::to_string(++peer_records);
          const std::vector<std::string> names = entity_names();
          if (!names.empty() && rng() % 2 == 0) ASSERT_TRUE(link_memory_entity(*s.e, rid, names[rng() % names.size()]));
          auto r = apply_ops(*s.e, {peer_op("record", {{"rid", rid}, {"text", random_text(rng)}})});
          ASSERT_TRUE(r) << r.error().message;
          if (rng() % 3 == 0) {
            r = apply_ops(*s.e, {peer_op("forget", {{"rid", rid}, {"updated_at", 1e10}})});
            ASSERT_TRUE(r) << r.error().message;
          } else {
            // Only a peer record that was not forgotten joins live; otherwise later steps would
            // pick a rid that is gone.
            live.push_back(rid);
          }
          break;
        }
        case 7: {
          did = "link_memory_entity";
          const std::vector<std::string> names = entity_names();
          // This leaves the switch only: the step still goes on to the drain and the comparison.
          if (names.empty()) break;
          // Now and then to a rid no memory has yet: a pending mention.
          const std::string rid = rng() % 4 == 0 ? "ahead-" + std::to_string(step) : pick();
          ASSERT_TRUE(link_memory_entity(*s.e, rid, names[rng() % names.size()]));
          break;
        }
        case 8: {
          did = "mention passes";
          // Puts a name straight into the table, outside the engine's calls, before the passes
          // run. The name is pasted into the SQL between single quotes, so an entry of kNames with
          // an apostrophe would break the statement.
          s.exec("INSERT OR IGNORE INTO entities (name, first_seen, last_seen) VALUES ('" +
                 std::string(kNames[rng() % std::size(kNames)]) + "', 1, 1)");
          auto backfilled = backfill_memory_entities(*s.e);
          ASSERT_TRUE(backfilled) << backfilled.error().message;
          auto noted = link_noted_mentions(*s.e);
          ASSERT_TRUE(noted) << noted.error().message;
          // Read after the insert, so the name just added is among those passed on.
          const std::vector<std::string> names = entity_names();
          ASSERT_TRUE(link_entity_mentions(*s.e, names));
          break;
        }
        case 9: {
          did = "seal_pack";
          PackManifest m;
          m.name = "p" + std::to_string(++packs);
          m.version = "1";
          m.origin = "acme";
          m.embedder.dim = testing_support::kLifecycleDim;
          auto r = seal_pack(*s.e, dir.file((m.name + ".vmxpack").c_str()), m, std::nullopt);
          ASSERT_TRUE(r) << r.error().message;
          break;
        }
        // No call at all: the step is just the possible drain below and the comparison.
        default: {
          did = "drain";
          break;
        }
      }
      // The materializer's extraction of what was written, as the workers would run it, now or
      // a step later.
      if (rng() % 3 != 0) ASSERT_TRUE(drain_pending_ops(*s.e, 64));
      // Set after the switch, so it labels the comparisons below but not a failure inside a case.
      SCOPED_TRACE(did);
      // The writer guard is a temporary that lasts to the end of this statement, so it is released
      // before the live index is read.
      auto built = build_graph_index(*s.e->lock_writer());
      ASSERT_TRUE(built) << built.error().message;
      const LinkSides want = sides(*built);
      const LinkSides got = sides(*s.e->graph_index.read());
      // First the live index must agree with itself, then with the build. That order tells a link
      // missing in one direction from an update missed in both.
      ASSERT_EQ(got.by_memory, got.by_node) << "step " << step;
      ASSERT_EQ(got.by_memory, want.by_memory) << "step " << step;
      // The values are vectors, so the rids of a name must come back in the same order too, not
      // just as the same set.
      ASSERT_EQ(got.memories_of_name, want.memories_of_name) << "step " << step;
    }
    // Keeps the test from passing on nothing: two empty indexes would be equal at every step.
    EXPECT_GT(sides(*s.e->graph_index.read()).by_memory.size(), 4u);
  }
}

}  // namespace
}  // namespace velmoradb
