#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vector/hnsw.hpp"
#include "vector/vector_test_data.hpp"

namespace velmoradb {
namespace {

using testdata::key_of;

HnswIndex build(const std::vector<std::vector<float>>& points) {
  HnswIndex index = HnswIndex::create(points[0].size());
  for (std::size_t i = 0; i < points.size(); ++i) EXPECT_TRUE(index.insert(key_of(i), points[i]).has_value());
  index.repair_connectivity();
  return index;
}

// The image decoded and every live node given its vector from `points` (by key), as an open
// does from the stored rows.
HnswIndex reload(const HnswIndex& original, const std::vector<std::vector<float>>& points) {
  std::vector<std::uint64_t> fingerprints;
  auto decoded = HnswIndex::decode_links(original.encode_links(), original.dim(), fingerprints);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().message;
  HnswIndex g = std::move(*decoded);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::uint32_t node = g.node_of(key_of(i));
    if (node == HnswIndex::kNoNode || g.is_deleted(node)) continue;
    EXPECT_EQ(fingerprints[node], HnswIndex::vector_fingerprint(points[i])) << key_of(i);
    g.set_vector_for_load(node, points[i]);
  }
  return g;
}

void expect_same_links(const HnswIndex& a, const HnswIndex& b) {
  ASSERT_EQ(a.node_count(), b.node_count());
  EXPECT_EQ(a.live_count(), b.live_count());
  EXPECT_EQ(a.entry_point(), b.entry_point());
  EXPECT_EQ(a.entry_level(), b.entry_level());
  EXPECT_EQ(std::vector<std::uint32_t>(a.free_slots().begin(), a.free_slots().end()),
            std::vector<std::uint32_t>(b.free_slots().begin(), b.free_slots().end()));
  for (std::uint32_t node = 0; node < a.node_count(); ++node) {
    SCOPED_TRACE(node);
    ASSERT_EQ(a.key_of(node), b.key_of(node));
    ASSERT_EQ(a.level_of(node), b.level_of(node));
    ASSERT_EQ(a.is_deleted(node), b.is_deleted(node));
    ASSERT_EQ(a.in_degree(node), b.in_degree(node));
    for (std::uint32_t layer = 0; layer <= a.level_of(node); ++layer) {
      const auto la = a.neighbours(node, layer);
      const auto lb = b.neighbours(node, layer);
      ASSERT_EQ(std::vector<std::uint32_t>(la.begin(), la.end()), std::vector<std::uint32_t>(lb.begin(), lb.end()));
    }
  }
}

TEST(HnswLinksImage, RoundTripKeepsEveryLinkAndAnswersAlike) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{1024}}) {
    SCOPED_TRACE(n);
    const auto data = testdata::clustered(97, n, 20, 1234 + n);
    const HnswIndex original = build(data.points);
    const HnswIndex loaded = reload(original, data.points);
    expect_same_links(original, loaded);
    for (const auto& q : data.queries) EXPECT_EQ(original.search(q, 10), loaded.search(q, 10));
  }
}

// The level generator goes on where the stored graph left it: the same inserts after a reload
// link exactly as they would have in the running graph.
TEST(HnswLinksImage, LaterInsertsContinueTheStoredGraph) {
  const auto data = testdata::clustered(16, 600, 0, 77);
  const std::vector<std::vector<float>> first(data.points.begin(), data.points.begin() + 400);
  HnswIndex running = build(first);
  HnswIndex reloaded = reload(running, first);
  for (std::size_t i = 400; i < data.points.size(); ++i) {
    ASSERT_TRUE(running.insert(key_of(i), data.points[i]).has_value());
    ASSERT_TRUE(reloaded.insert(key_of(i), data.points[i]).has_value());
  }
  expect_same_links(running, reloaded);
}

// Deleted nodes come back deleted, keep their lists and free slots, carry no fingerprint, and
// the next new key takes the same slot it would have taken before the reload.
TEST(HnswLinksImage, DeletedNodesAndFreeSlotsSurvive) {
  const auto data = testdata::clustered(8, 300, 10, 5);
  HnswIndex original = build(data.points);
  for (std::size_t i = 0; i < 300; i += 7) ASSERT_TRUE(original.remove(key_of(i)));
  HnswIndex loaded = reload(original, data.points);
  expect_same_links(original, loaded);
  for (const auto& q : data.queries) {
    for (const auto& [key, d] : loaded.search(q, 20)) EXPECT_TRUE(original.contains(key)) << key;
  }
  const std::vector<float> fresh(8, 0.5f);
  ASSERT_TRUE(original.insert("fresh", fresh).has_value());
  ASSERT_TRUE(loaded.insert("fresh", fresh).has_value());
  EXPECT_EQ(original.node_of("fresh"), loaded.node_of("fresh"));
  EXPECT_EQ(loaded.search(fresh, 1).at(0).first, "fresh");
}

TEST(HnswLinksImage, FingerprintFollowsEveryBit) {
  std::vector<float> v = {0.25f, -1.0f, 3.5f};
  const std::uint64_t before = HnswIndex::vector_fingerprint(v);
  std::uint32_t bits;
  std::memcpy(&bits, &v[1], sizeof bits);
  bits ^= 1u;
  std::memcpy(&v[1], &bits, sizeof bits);
  EXPECT_NE(HnswIndex::vector_fingerprint(v), before);
}

struct Damage {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> apply;
  const char* reason;
};

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

TEST(HnswLinksImage, DamagedImagesAreRefused) {
  HnswIndex g = HnswIndex::create(3);
  ASSERT_TRUE(g.insert("a", std::vector<float>{1, 0, 0}).has_value());
  ASSERT_TRUE(g.insert("bb", std::vector<float>{0, 1, 0}).has_value());
  ASSERT_EQ(g.level_of(0), 0u);
  ASSERT_EQ(g.level_of(1), 0u);
  const std::vector<std::uint8_t> image = g.encode_links();
  // Two nodes of level 0 with a one-byte and a two-byte key. Node 0 starts after the header
  // (60 bytes) and the empty free list (4): flags at +0..2, in-degree +3, fingerprint +7, key
  // length +15, key +19, list count +20, its one link +24; node 1 follows at +28.
  constexpr std::size_t kNode0 = 64;
  const Damage cases[] = {
      {"magic", [](auto& b) { b[0] ^= 0xFF; }, "unknown format"},
      {"dimension", [](auto& b) { put32(b, 4, 4); }, "dimension 4 where 3 was expected"},
      {"node count past the bytes", [](auto& b) { put32(b, 8, 1000); }, "node count beyond the image"},
      {"entry point past the nodes", [](auto& b) { put32(b, 12, 2); }, "entry point out of range"},
      {"zero generator", [](auto& b) { std::fill(b.begin() + 28, b.begin() + 60, 0); }, "generator state is zero"},
      {"level past the cap", [](auto& b) { b[kNode0 + 1] = 40; }, "node header out of range"},
      {"deleted flag not 0 or 1", [](auto& b) { b[kNode0] = 2; }, "node header out of range"},
      {"link past the nodes", [](auto& b) { put32(b, kNode0 + 24, 2); }, "link out of range"},
      {"live count", [](auto& b) { b[20] = 3; }, "live count does not match the nodes"},
      {"trailing byte", [](auto& b) { b.push_back(0); }, "bytes after the last node"},
      {"duplicate key", [](auto& b) {
         // Node 1's key "bb" becomes "a" plus a trailing byte that then reads as a list count.
         const std::size_t node1 = kNode0 + 28;
         put32(b, node1 + 15, 1);
         b[node1 + 19] = 'a';
       }, "key held by two nodes"},
  };
  ASSERT_EQ(image[kNode0 + 19], 'a');
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = image;
    c.apply(bytes);
    std::vector<std::uint64_t> fps;
    auto decoded = HnswIndex::decode_links(bytes, 3, fps);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, ErrorKind::InvalidInput);
    EXPECT_NE(decoded.error().message.find(c.reason), std::string::npos) << decoded.error().message;
  }
  // Every cut of the image is refused, never read past its end.
  for (std::size_t len = 0; len < image.size(); ++len) {
    std::vector<std::uint64_t> fps;
    EXPECT_FALSE(HnswIndex::decode_links(std::span(image.data(), len), 3, fps).has_value()) << len;
  }
}

}  // namespace
}  // namespace velmoradb
