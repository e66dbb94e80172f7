#include "kesa/spatial/packed_rtree.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kesa {

namespace {

constexpr uint8_t kMagic = 0xFB;
constexpr uint8_t kVersion = 3;
constexpr uint8_t kFloat64Type = 8;  // Flatbush's index of Float64Array among its array types
constexpr size_t kHeaderBytes = 8;
// Trees of fewer nodes store their indices as u16.
constexpr uint64_t kWideIndexNodes = 16384;

// The position of (x, y), two 16-bit coordinates, along the Hilbert curve (the branch-free
// algorithm published by rawrunprotected, the one Flatbush uses).
uint32_t hilbert(uint32_t x, uint32_t y) {
  uint32_t a = x ^ y;
  uint32_t b = 0xFFFF ^ a;
  uint32_t c = 0xFFFF ^ (x | y);
  uint32_t d = x & (y ^ 0xFFFF);

  uint32_t A = a | (b >> 1);
  uint32_t B = (a >> 1) ^ a;
  uint32_t C = c ^ ((c >> 1) ^ (b & (d >> 1)));
  uint32_t D = d ^ ((a & (c >> 1)) ^ (d >> 1));

  a = (A & (A >> 2)) ^ (B & (B >> 2));
  b = (A & (B >> 2)) ^ (B & ((A ^ B) >> 2));
  c = C ^ ((A & (C >> 2)) ^ (B & (D >> 2)));
  d = D ^ ((B & (C >> 2)) ^ ((A ^ B) & (D >> 2)));

  A = (a & (a >> 4)) ^ (b & (b >> 4));
  B = (a & (b >> 4)) ^ (b & ((a ^ b) >> 4));
  C = c ^ ((a & (c >> 4)) ^ (b & (d >> 4)));
  D = d ^ ((b & (c >> 4)) ^ ((a ^ b) & (d >> 4)));

  c = C ^ ((A & (C >> 8)) ^ (B & (D >> 8)));
  d = D ^ ((B & (C >> 8)) ^ ((A ^ B) & (D >> 8)));

  c ^= c >> 1;
  d ^= d >> 1;
  a = x ^ y;
  b = d | (0xFFFF ^ (a | c));

  a = (a | (a << 8)) & 0x00FF00FF;
  a = (a | (a << 4)) & 0x0F0F0F0F;
  a = (a | (a << 2)) & 0x33333333;
  a = (a | (a << 1)) & 0x55555555;

  b = (b | (b << 8)) & 0x00FF00FF;
  b = (b | (b << 4)) & 0x0F0F0F0F;
  b = (b | (b << 2)) & 0x33333333;
  b = (b | (b << 1)) & 0x55555555;

  return (b << 1) | a;
}

// A centre offset scaled into the 16-bit Hilbert grid; NaN and out-of-range values clamp.
uint32_t grid(double scaled) {
  if (!(scaled > 0)) return 0;
  if (scaled >= 65535) return 65535;
  return static_cast<uint32_t>(scaled);
}

// Node boxes take NaN from any child, so a node above an item without a box is always entered.
double union_min(double a, double b) {
  return std::isnan(a) || std::isnan(b) ? a + b : std::min(a, b);
}
double union_max(double a, double b) {
  return std::isnan(a) || std::isnan(b) ? a + b : std::max(a, b);
}

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
bool same_box(const Box& a, const Box& b) {
  return same(a.min_x, b.min_x) && same(a.min_y, b.min_y) && same(a.max_x, b.max_x) &&
         same(a.max_y, b.max_y);
}

// A parent side covers a child side when the parent's is NaN (entered always) or reaches at
// least as far; a NaN child side needs a NaN parent side.
bool covers_low(double parent, double child) {
  return std::isnan(parent) || (!std::isnan(child) && parent <= child);
}
bool covers_high(double parent, double child) {
  return std::isnan(parent) || (!std::isnan(child) && child <= parent);
}

Error corrupt(const std::string& what) { return Error::index_corrupted("R-tree: " + what); }

}  // namespace

void PackedRTree::plan_levels() {
  level_ends_.clear();
  uint64_t count = item_count_;
  uint64_t total = count;
  level_ends_.push_back(total);
  do {
    count = (count + node_size_ - 1) / node_size_;
    total += count;
    level_ends_.push_back(total);
  } while (count != 1);
}

PackedRTree PackedRTree::build(std::span<const Box> items, uint16_t node_size) {
  PackedRTree tree;
  tree.node_size_ = std::max<uint16_t>(node_size, 2);
  tree.item_count_ = static_cast<uint32_t>(items.size());
  if (items.empty()) return tree;
  tree.plan_levels();
  const uint64_t nodes = tree.level_ends_.back();
  tree.boxes_.resize(nodes);
  tree.indices_.resize(nodes);

  // Leaves in Hilbert order of the item centres over the extent of the items with boxes.
  Box extent;
  for (const Box& b : items) {
    if (b.empty()) continue;
    extent.extend(Coord{b.min_x, b.min_y});
    extent.extend(Coord{b.max_x, b.max_y});
  }
  std::vector<uint64_t> order(items.size());
  const double width = extent.max_x - extent.min_x > 0 ? extent.max_x - extent.min_x : 1;
  const double height = extent.max_y - extent.min_y > 0 ? extent.max_y - extent.min_y : 1;
  const double sx = 65535 / width;
  const double sy = 65535 / height;
  for (size_t i = 0; i < items.size(); ++i) {
    const Box& b = items[i];
    const uint32_t x = grid(sx * ((b.min_x + b.max_x) / 2 - extent.min_x));
    const uint32_t y = grid(sy * ((b.min_y + b.max_y) / 2 - extent.min_y));
    order[i] = (uint64_t{hilbert(x, y)} << 32) | i;
  }
  if (items.size() > tree.node_size_) std::sort(order.begin(), order.end());
  for (size_t k = 0; k < items.size(); ++k) {
    const uint32_t item = static_cast<uint32_t>(order[k]);
    tree.boxes_[k] = items[item];
    tree.indices_[k] = item;
  }

  // Each level up: one node per run of node_size nodes below.
  uint64_t child_begin = 0;
  for (size_t level = 1; level < tree.level_ends_.size(); ++level) {
    const uint64_t child_end = tree.level_ends_[level - 1];
    uint64_t parent = child_end;
    for (uint64_t first = child_begin; first < child_end; first += tree.node_size_, ++parent) {
      const uint64_t last = std::min<uint64_t>(first + tree.node_size_, child_end);
      Box box = tree.boxes_[first];
      for (uint64_t c = first + 1; c < last; ++c) {
        const Box& b = tree.boxes_[c];
        box = Box{union_min(box.min_x, b.min_x), union_min(box.min_y, b.min_y),
                  union_max(box.max_x, b.max_x), union_max(box.max_y, b.max_y)};
      }
      tree.boxes_[parent] = box;
      tree.indices_[parent] = static_cast<uint32_t>(first);
    }
    child_begin = child_end;
  }
  return tree;
}

Result<std::optional<PackedRTree>> PackedRTree::decode(std::span<const uint8_t> bytes,
                                                       std::span<const Box> items) {
  if (bytes.size() < kHeaderBytes) return std::optional<PackedRTree>();
  if (bytes[0] != kMagic) return corrupt("not a Flatbush tree");
  if (bytes[1] >> 4 != kVersion) {
    return corrupt("unsupported version " + std::to_string(bytes[1] >> 4));
  }
  if ((bytes[1] & 0x0F) != kFloat64Type) {
    return corrupt("unsupported coordinate type " + std::to_string(bytes[1] & 0x0F));
  }
  PackedRTree tree;
  tree.node_size_ = load_le<uint16_t>(bytes.data() + 2);
  tree.item_count_ = load_le<uint32_t>(bytes.data() + 4);
  if (tree.node_size_ < 2) return corrupt("node size " + std::to_string(tree.node_size_));
  if (tree.item_count_ == 0 || tree.item_count_ != items.size()) {
    return corrupt("holds " + std::to_string(tree.item_count_) + " items, expected " +
                   std::to_string(items.size()));
  }
  tree.plan_levels();
  const uint64_t nodes = tree.level_ends_.back();
  const uint64_t index_width = nodes < kWideIndexNodes ? 2 : 4;
  const uint64_t length = kHeaderBytes + nodes * sizeof(Box) + nodes * index_width;
  if (bytes.size() < length) return std::optional<PackedRTree>();
  if (bytes.size() > length) return corrupt("bytes after the tree");

  tree.boxes_.resize(nodes);
  std::memcpy(tree.boxes_.data(), bytes.data() + kHeaderBytes, nodes * sizeof(Box));
  tree.indices_.resize(nodes);
  const uint8_t* index_bytes = bytes.data() + kHeaderBytes + nodes * sizeof(Box);
  for (uint64_t i = 0; i < nodes; ++i) {
    tree.indices_[i] = index_width == 2 ? load_le<uint16_t>(index_bytes + 2 * i)
                                        : load_le<uint32_t>(index_bytes + 4 * i);
  }

  // Leaves: a permutation of the items, each with its item's box.
  std::vector<bool> seen(tree.item_count_, false);
  for (uint32_t k = 0; k < tree.item_count_; ++k) {
    const uint32_t item = tree.indices_[k];
    if (item >= tree.item_count_ || seen[item]) return corrupt("leaf " + std::to_string(k));
    seen[item] = true;
    if (!same_box(tree.boxes_[k], items[item])) {
      return corrupt("leaf box of item " + std::to_string(item));
    }
  }
  // Nodes above: stored as the position of their first child (4 per node); each must point at
  // its canonical children and contain their boxes.
  uint64_t child_begin = 0;
  for (size_t level = 1; level < tree.level_ends_.size(); ++level) {
    const uint64_t child_end = tree.level_ends_[level - 1];
    uint64_t first = child_begin;
    for (uint64_t parent = child_end; parent < tree.level_ends_[level];
         ++parent, first += tree.node_size_) {
      if (tree.indices_[parent] != 4 * first) return corrupt("node " + std::to_string(parent));
      tree.indices_[parent] = static_cast<uint32_t>(first);
      const Box& p = tree.boxes_[parent];
      const uint64_t last = std::min<uint64_t>(first + tree.node_size_, child_end);
      for (uint64_t c = first; c < last; ++c) {
        const Box& b = tree.boxes_[c];
        if (level == 1 && b.empty()) continue;  // an item without a box is never found
        if (!covers_low(p.min_x, b.min_x) || !covers_low(p.min_y, b.min_y) ||
            !covers_high(p.max_x, b.max_x) || !covers_high(p.max_y, b.max_y)) {
          return corrupt("node " + std::to_string(parent) + " does not contain its children");
        }
      }
    }
    child_begin = child_end;
  }
  return std::optional<PackedRTree>(std::move(tree));
}

void PackedRTree::encode(Bytes& out) const {
  if (item_count_ == 0) return;
  const uint64_t nodes = level_ends_.back();
  out.push_back(kMagic);
  out.push_back(static_cast<uint8_t>((kVersion << 4) | kFloat64Type));
  append_le<uint16_t>(out, node_size_);
  append_le<uint32_t>(out, item_count_);
  const size_t at = out.size();
  out.resize(at + nodes * sizeof(Box));
  std::memcpy(out.data() + at, boxes_.data(), nodes * sizeof(Box));
  for (uint64_t i = 0; i < nodes; ++i) {
    // Leaves hold item numbers; nodes above hold their first child's position, 4 per node.
    const uint64_t value = i < item_count_ ? indices_[i] : uint64_t{4} * indices_[i];
    if (nodes < kWideIndexNodes) {
      append_le<uint16_t>(out, static_cast<uint16_t>(value));
    } else {
      append_le<uint32_t>(out, static_cast<uint32_t>(value));
    }
  }
}

void PackedRTree::collect_leaves(size_t node, uint32_t level, std::vector<uint32_t>& out) const {
  // Follow first children down to the leaves; the next node of the level starts where this
  // node's leaves end.
  auto first_leaf = [&](size_t n) {
    for (uint32_t l = level; l > 0; --l) n = indices_[n];
    return n;
  };
  const size_t begin = first_leaf(node);
  const size_t end = node + 1 < level_ends_[level] ? first_leaf(node + 1) : item_count_;
  for (size_t k = begin; k < end; ++k) {
    if (!std::isnan(boxes_[k].min_x)) out.push_back(indices_[k]);
  }
}

void PackedRTree::search(const Box& query, std::vector<uint32_t>& out,
                         std::vector<uint64_t>& stack) const {
  if (item_count_ == 0 || query.empty()) return;
  // Entries: the first node of a run of siblings (high bits) and its level (low byte).
  stack.clear();
  const uint64_t root_level = level_ends_.size() - 1;
  stack.push_back(((level_ends_.back() - 1) << 8) | root_level);
  while (!stack.empty()) {
    const uint64_t entry = stack.back();
    stack.pop_back();
    const uint64_t first = entry >> 8;
    const uint32_t level = static_cast<uint32_t>(entry & 0xFF);
    const uint64_t end = std::min<uint64_t>(first + node_size_, level_ends_[level]);
    for (uint64_t pos = first; pos < end; ++pos) {
      const Box& b = boxes_[pos];
      if (query.max_x < b.min_x || query.max_y < b.min_y || query.min_x > b.max_x ||
          query.min_y > b.max_y) {
        continue;
      }
      if (level == 0) {
        if (!std::isnan(b.min_x)) out.push_back(indices_[pos]);
      } else if (query.contains(b)) {
        collect_leaves(pos, level, out);
      } else {
        stack.push_back((uint64_t{indices_[pos]} << 8) | (level - 1));
      }
    }
  }
}

}  // namespace kesa
