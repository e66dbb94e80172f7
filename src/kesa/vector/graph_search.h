// The two searches of an HNSW graph, shared by the builder (exact distances on its own lists)
// and the reader (quantized distances on its decoded lists): the greedy descent through the
// upper levels and the best-first search of one level. Both take the level's lists and the
// distance to a node as callables, so each side inlines its own. The state (visited marks, the
// heaps, the unvisited neighbours of the node being expanded) is reused between searches, so a
// search allocates nothing once the buffers have grown.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "kesa/vector/hnsw.h"

namespace kesa {

// Visited marks as an epoch per node: starting a search costs nothing, and the array is cleared
// only when the epoch wraps.
class VisitedSet {
 public:
  void begin(size_t nodes) {
    if (marks_.size() < nodes) marks_.resize(nodes, 0);
    if (++epoch_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      epoch_ = 1;
    }
  }
  // True the first time `node` is seen in this search.
  bool visit(uint32_t node) {
    if (marks_[node] == epoch_) return false;
    marks_[node] = epoch_;
    return true;
  }
  size_t capacity() const { return marks_.capacity(); }

 private:
  std::vector<uint16_t> marks_;
  uint16_t epoch_ = 0;
};

struct LayerSearch {
  VisitedSet visited;
  std::vector<Neighbour> candidates;  // min-heap by distance: the nearest on top
  std::vector<Neighbour> results;     // max-heap by distance: the farthest on top
  std::vector<uint32_t> pending;

  // Heap orders, as types so that the heap operations inline them.
  struct Farther {
    bool operator()(const Neighbour& a, const Neighbour& b) const {
      return a.distance > b.distance;
    }
  };
  struct Nearer {
    bool operator()(const Neighbour& a, const Neighbour& b) const {
      return a.distance < b.distance;
    }
  };

  // Every node may be a result.
  struct AnyNode {
    bool operator()(uint32_t /*node*/) const { return true; }
  };

  // Best-first search of one level from `ep` over `node_count` nodes, keeping the `ef` nearest
  // nodes that `returnable` accepts; leaves them in `results`, nearest first. Nodes it refuses
  // are still walked through, and the search goes on until it holds `ef` results or runs out of
  // nodes, so refused nodes never leave it short while enough others are reachable.
  // `list(node)` gives a node's neighbours at the level, `prefetch(node)` starts loading what
  // `distance(node)` will read, `prefetch_list(node)` what `list(node)` will. `ef` is at least 1.
  template <typename List, typename Distance, typename Prefetch, typename PrefetchList,
            typename Returnable = AnyNode>
  void run(Neighbour ep, uint32_t ef, size_t node_count, List&& list, Distance&& distance,
           Prefetch&& prefetch, PrefetchList&& prefetch_list, Returnable&& returnable = {}) {
    visited.begin(node_count);
    candidates.clear();
    results.clear();
    visited.visit(ep.node);
    candidates.push_back(ep);
    if (returnable(ep.node)) results.push_back(ep);
    while (!candidates.empty()) {
      const Neighbour c = candidates.front();
      if (results.size() >= ef && c.distance > results.front().distance) break;
      std::pop_heap(candidates.begin(), candidates.end(), Farther());
      candidates.pop_back();
      // The next candidate is likely expanded next: start loading its list.
      if (!candidates.empty()) prefetch_list(candidates.front().node);
      // Unvisited neighbours first, their data requested before any distance is computed.
      pending.clear();
      for (uint32_t e : list(c.node)) {
        if (!visited.visit(e)) continue;
        pending.push_back(e);
        prefetch(e);
      }
      for (uint32_t e : pending) {
        const float d = distance(e);
        if (results.size() >= ef && !(d < results.front().distance)) continue;
        candidates.push_back(Neighbour{e, d});
        std::push_heap(candidates.begin(), candidates.end(), Farther());
        if (!returnable(e)) continue;
        results.push_back(Neighbour{e, d});
        std::push_heap(results.begin(), results.end(), Nearer());
        if (results.size() > ef) {
          std::pop_heap(results.begin(), results.end(), Nearer());
          results.pop_back();
        }
      }
    }
    std::sort_heap(results.begin(), results.end(), Nearer());
  }
};

// Greedy descent from `ep` through levels `top` down to `bottom` (exclusive): at each level,
// move to the nearest neighbour while it is strictly nearer than the current node.
template <typename Lists, typename Distance>
Neighbour greedy_descent(Neighbour ep, uint32_t top, uint32_t bottom, Lists&& lists,
                         Distance&& distance) {
  for (uint32_t l = top; l > bottom; --l) {
    for (bool moved = true; moved;) {
      moved = false;
      Neighbour best = ep;
      for (uint32_t e : lists(ep.node, l)) {
        const float d = distance(e);
        if (d < best.distance) best = Neighbour{e, d};
      }
      if (best.node != ep.node) {
        ep = best;
        moved = true;
      }
    }
  }
  return ep;
}

}  // namespace kesa
