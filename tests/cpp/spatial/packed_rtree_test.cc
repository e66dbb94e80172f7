/*
 * Tests PackedRTree by building it from random item boxes and checking its searches against a
 * brute-force scan, before and after an encode/decode round trip. It also pins down the encoded
 * byte layout, and checks that decode reports damaged bytes as kIndexCorrupted but treats
 * truncated bytes as a missing tree. Every decode is given the same item boxes the tree was built
 * from, so leaf boxes can be checked against them. A decoded tree is re-encoded and must give
 * identical bytes.
 */
#include "kesa/spatial/packed_rtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace kesa {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lists matching item numbers in ascending order, skipping items with an empty box; search() sorts
// its output so the two can be compared directly.
std::vector<uint32_t> brute_force(const std::vector<Box>& items, const Box& query) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < items.size(); ++i) {
    if (!items[i].empty() && query.intersects(items[i])) out.push_back(i);
  }
  return out;
}

// The tree reports items in its own node order, so the result is sorted here; `stack` is scratch
// space that tree.search uses while it walks the nodes.
std::vector<uint32_t> search(const PackedRTree& tree, const Box& query) {
  std::vector<uint32_t> out;
  std::vector<uint64_t> stack;
  tree.search(query, out, stack);
  std::sort(out.begin(), out.end());
  return out;
}

// Boxes on a coarse grid (so that edges often touch exactly), some without extent in one or
// both directions, and some items without a box.
Box random_box(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> coord(-40, 40);
  std::uniform_int_distribution<int> size(0, 6);
  std::uniform_int_distribution<int> kind(0, 19);
  // One draw in 20 (k == 0) gives an item without a box; k == 1 gives a point (w and h both 0); k
  // == 2 gives a horizontal segment (h only is 0).
  const int k = kind(rng);
  if (k == 0) return Box();
  // Coordinates are half-steps from -20 to 20, so edges of different boxes often coincide exactly.
  const double x = coord(rng) * 0.5;
  const double y = coord(rng) * 0.5;
  const double w = k == 1 ? 0 : size(rng) * 0.5;
  const double h = k <= 2 ? 0 : size(rng) * 0.5;
  return Box{x, y, x + w, y + h};
}

TEST(PackedRTree, FindsWhatABruteForceFinds) {
  std::mt19937_64 rng(19);
  // Sizes around one node, two levels and the switch to 32-bit indices (16,384 nodes).
  for (size_t count : {1u, 2u, 15u, 16u, 17u, 256u, 257u, 4097u, 15500u, 15600u}) {
    std::vector<Box> items(count);
    for (Box& b : items) b = random_box(rng);
    const PackedRTree tree = PackedRTree::build(items);
    ASSERT_EQ(tree.item_count(), count);
    Bytes bytes;
    tree.encode(bytes);
    // The result separates a corrupt tree (not ok) from a missing one (ok but empty); here both
    // checks must pass.
    auto decoded = PackedRTree::decode(bytes, items);
    ASSERT_TRUE(decoded.ok()) << decoded.error().display();
    ASSERT_TRUE(decoded->has_value());
    Bytes again;
    (*decoded)->encode(again);
    // Re-encoding the decoded tree must reproduce the bytes exactly.
    EXPECT_EQ(again, bytes);

    // The whole area, a point at the origin, a vertical line at x = 1, and a box beyond every
    // item: random boxes reach at most 20 + 3 = 23.
    std::vector<Box> queries = {Box{-100, -100, 100, 100}, Box{0, 0, 0, 0}, Box{1, -100, 1, 100},
                                Box{50, 50, 60, 60}};
    for (int q = 0; q < 100; ++q) {
      Box b = random_box(rng);
      // Empty random boxes are left out; the empty query is checked separately below.
      if (!b.empty()) queries.push_back(b);
    }
    for (const Box& query : queries) {
      const auto expected = brute_force(items, query);
      EXPECT_EQ(search(tree, query), expected) << count;
      EXPECT_EQ(search(**decoded, query), expected) << count;
    }
    EXPECT_TRUE(search(tree, Box()).empty());
  }
  EXPECT_TRUE(search(PackedRTree(), Box{0, 0, 1, 1}).empty());
}

TEST(PackedRTree, SerializedLayout) {
  // Three items fit in the root node: leaves in insertion order, then the root covering them.
  const std::vector<Box> items = {Box{0, 0, 1, 1}, Box{2, 2, 3, 3}, Box{4, 4, 5, 5}};
  Bytes bytes;
  PackedRTree::build(items).encode(bytes);
  // An 8-byte header, 4 nodes (3 leaves and the root) of four 8-byte doubles each, and one 2-byte
  // index per node.
  ASSERT_EQ(bytes.size(), 8u + 4 * 32 + 4 * 2);
  EXPECT_EQ(bytes[0], 0xFB);
  EXPECT_EQ(bytes[1], 0x38);
  // Bytes 2-3 hold the node size, 16 here; bytes 4-7 hold the item count.
  EXPECT_EQ(load_le<uint16_t>(bytes.data() + 2), 16);
  EXPECT_EQ(load_le<uint32_t>(bytes.data() + 4), 3u);
  const double root[4] = {0, 0, 5, 5};
  // The root box is stored after the three leaves and is the union of the leaf boxes.
  EXPECT_EQ(std::memcmp(bytes.data() + 8 + 3 * 32, root, 32), 0);
  const uint8_t* indices = bytes.data() + 8 + 4 * 32;
  // A leaf's index is the number of the item it stands for.
  EXPECT_EQ(load_le<uint16_t>(indices), 0);
  EXPECT_EQ(load_le<uint16_t>(indices + 2), 1);
  EXPECT_EQ(load_le<uint16_t>(indices + 4), 2);
  EXPECT_EQ(load_le<uint16_t>(indices + 6), 0);  // the root's first child: position 0

  // 17 items: 17 leaves, 2 nodes, the root; node 18 starts at leaf 16, stored as 16 * 4.
  std::vector<Box> many(17);
  // Point boxes along the x axis; 17 items exceed one 16-child node, which forces a second level.
  for (size_t i = 0; i < many.size(); ++i) many[i] = Box{double(i), 0, double(i), 0};
  Bytes bigger;
  PackedRTree::build(many).encode(bigger);
  ASSERT_EQ(bigger.size(), 8u + 20 * 32 + 20 * 2);
  const uint8_t* big_indices = bigger.data() + 8 + 20 * 32;
  // Node 17 is the first inner node, and its first child is leaf 0.
  EXPECT_EQ(load_le<uint16_t>(big_indices + 2 * 17), 0);
  EXPECT_EQ(load_le<uint16_t>(big_indices + 2 * 18), 64);
  // The root is node 19; its first child is node 17, stored as 17 * 4 = 68.
  EXPECT_EQ(load_le<uint16_t>(big_indices + 2 * 19), 17 * 4);
}

TEST(PackedRTree, ItemsWithoutBoxesAreNeverFound) {
  std::vector<Box> items(40, Box());
  items[7] = Box{1, 1, 2, 2};
  items[33] = Box{5, 5, 6, 6};
  const PackedRTree tree = PackedRTree::build(items);
  // Only items 7 and 33 carry boxes; the 38 empty ones never match, even under a query covering
  // everything.
  EXPECT_EQ(search(tree, Box{-1e9, -1e9, 1e9, 1e9}), (std::vector<uint32_t>{7, 33}));
  // The query's corners touch each box at a single point, and a touching corner counts as an
  // intersection.
  EXPECT_EQ(search(tree, Box{2, 2, 5, 5}), (std::vector<uint32_t>{7, 33}));
  Bytes bytes;
  tree.encode(bytes);
  auto decoded = PackedRTree::decode(bytes, items);
  ASSERT_TRUE(decoded.ok() && decoded->has_value());
  EXPECT_EQ(search(**decoded, Box{0, 0, 1, 1}), (std::vector<uint32_t>{7}));
}

TEST(PackedRTree, DamagedTrees) {
  std::vector<Box> items(40);
  for (size_t i = 0; i < items.size(); ++i) items[i] = Box{double(i), 0, double(i) + 1, 1};
  Bytes good;
  PackedRTree::build(items).encode(good);
  // 40 leaves, ceil(40 / 16) = 3 inner nodes and one root: 44 nodes.
  const size_t nodes = 40 + 3 + 1;
  const size_t index_at = 8 + nodes * 32;
  // Returns a copy of the good bytes with one change applied, so every case damages exactly one
  // thing.
  auto damaged = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  auto set_index = [&](size_t node, uint16_t value) {
    return damaged([=](Bytes& b) { store_le<uint16_t>(b.data() + index_at + 2 * node, value); });
  };
  auto set_box = [&](size_t node, int side, double value) {
    // `side` picks one of the node's four doubles; side 2 is max_x, as the leaf case below uses
    // it.
    return damaged([=](Bytes& b) { store_le<uint64_t>(b.data() + 8 + node * 32 + side * 8,
                                                      std::bit_cast<uint64_t>(value)); });
  };
  // Leaf order need not follow item order, so the item numbers of the first two leaves are read
  // from the encoding.
  const uint16_t leaf0 = load_le<uint16_t>(good.data() + index_at);
  const uint16_t leaf1 = load_le<uint16_t>(good.data() + index_at + 2);
  const std::pair<const char*, Bytes> corrupt[] = {
      {"magic", damaged([](Bytes& b) { b[0] = 0xFA; })},
      {"version 2", damaged([](Bytes& b) { b[1] = 0x28; })},
      {"f32 boxes", damaged([](Bytes& b) { b[1] = 0x37; })},
      {"node size 1", damaged([](Bytes& b) { store_le<uint16_t>(b.data() + 2, 1); })},
      {"more items than shapes", damaged([](Bytes& b) { store_le<uint32_t>(b.data() + 4, 41); })},
      {"no items", damaged([](Bytes& b) { store_le<uint32_t>(b.data() + 4, 0); })},
      {"trailing byte", damaged([](Bytes& b) { b.push_back(0); })},
      {"node points at the wrong children", set_index(40, 4)},
      {"root points into the leaves", set_index(43, 0)},
      {"leaf item out of range", set_index(0, 40)},
      {"leaf repeated", set_index(0, leaf1)},
      {"leaf box differs from its item", set_box(0, 2, items[leaf0].max_x + 0.5)},
      {"node box misses a child", set_box(40, 0, 1e9)},
      {"NaN node under a finite parent", set_box(41, 1, kNaN)},
  };
  // Each damaged encoding must fail with kIndexCorrupted, not just fail.
  for (const auto& [name, bytes] : corrupt) {
    auto result = PackedRTree::decode(bytes, items);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().kind(), ErrorKind::kIndexCorrupted) << name;
  }
  // Another writer's NaN node box (entered always) is accepted.
  EXPECT_TRUE(PackedRTree::decode(set_box(43, 3, kNaN), items).ok());
  // Trees cut short are missing, not corrupt.
  for (size_t cut : {size_t{0}, size_t{7}, size_t{8}, index_at, good.size() - 1}) {
    auto result = PackedRTree::decode(std::span<const uint8_t>(good).first(cut), items);
    ASSERT_TRUE(result.ok()) << cut;
    EXPECT_FALSE(result->has_value()) << cut;
  }
  // The tree records 40 items, so decoding it against 39 boxes must fail.
  auto fewer_items = PackedRTree::decode(good, std::span<const Box>(items).first(39));
  EXPECT_FALSE(fewer_items.ok());
}

}  // namespace
}  // namespace kesa
