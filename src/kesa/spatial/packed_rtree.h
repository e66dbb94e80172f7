// PackedRTree: a static packed Hilbert R-tree in the Flatbush layout (serialized format version
// 3 with f64 boxes), built once over a list of boxes and searched for every box that meets a
// query box. Items are sorted by the Hilbert value of their centres and packed bottom-up in
// nodes of `node_size` entries: the leaves (one per item) come first, then each level above,
// the root last. Node n of a level above the leaves covers the nodes n * node_size to
// (n + 1) * node_size - 1 of the level below, so the leaves of a subtree are contiguous.
//
// Immutable once built or decoded, so any number of threads may search one tree. Memory: 36
// bytes per node, about 38.4 bytes per item with the default node size of 16. A search
// allocates only when its output or stack vectors grow.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"
#include "kesa/spatial/geometry.h"

namespace kesa {

class PackedRTree {
 public:
  static constexpr uint16_t kDefaultNodeSize = 16;

  // A tree without items: every search finds nothing.
  PackedRTree() = default;

  // The tree over `items`; item k stands for items[k]. An item with an empty (NaN) box is kept
  // but never found by a search, and the boxes of the nodes above it are NaN, so those nodes are
  // always entered.
  static PackedRTree build(std::span<const Box> items, uint16_t node_size = kDefaultNodeSize);

  // Reads tree bytes stored for `items`. nullopt when the bytes end before the tree their header
  // announces (a truncated tree). IndexCorrupted when they are not a version 3 f64 tree over
  // exactly these items: a wrong header or item count, a node that does not cover its canonical
  // children, leaves that are not a permutation of the items or do not repeat their boxes, a
  // node box that does not contain a child's box, or bytes beyond the tree. A tree that decodes
  // therefore finds exactly what a freshly built one would.
  static Result<std::optional<PackedRTree>> decode(std::span<const uint8_t> bytes,
                                                   std::span<const Box> items);

  // Appends the serialized tree; nothing when there are no items.
  void encode(Bytes& out) const;

  uint32_t item_count() const { return item_count_; }
  uint16_t node_size() const { return node_size_; }
  size_t memory_bytes() const {
    return boxes_.capacity() * sizeof(Box) + indices_.capacity() * sizeof(uint32_t);
  }

  // Appends to `out`, in tree order, the number of every item whose box meets `query`
  // (boundaries included). An empty query box finds nothing. `stack` is scratch space.
  void search(const Box& query, std::vector<uint32_t>& out, std::vector<uint64_t>& stack) const;

 private:
  // Computes level_ends_ from the item count and node size.
  void plan_levels();
  void collect_leaves(size_t node, uint32_t level, std::vector<uint32_t>& out) const;

  uint32_t item_count_ = 0;
  uint16_t node_size_ = kDefaultNodeSize;
  // One box per node: the leaves first, then each level above, the root last.
  std::vector<Box> boxes_;
  // Per node: for a leaf the item number, for a node above the leaves its first child.
  std::vector<uint32_t> indices_;
  // End (exclusive, in nodes) of each level, leaves first; the last is the node count.
  std::vector<uint64_t> level_ends_;
};

}  // namespace kesa
