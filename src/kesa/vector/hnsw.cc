/*
 * Builds, encodes, decodes and searches a layered proximity graph of float vectors for
 * nearest-neighbour lookup. GraphBuilder appends nodes one at a time. Each node gets a random
 * level, is routed down from the current entry node, and is linked both ways at every level it
 * shares with the graph, with lists that overflow selected again. encode_vectors writes a header,
 * the raw vectors, one record of lists per node and a quantized section. decode_graph reads that
 * layout back in two passes, checking counts before allocating, and packs each node's level-0 list
 * beside its codes and norm in one aligned block. knn_search descends the upper levels, searches
 * level 0 in per-thread scratch, then rescores the candidates exactly.
 */
#include "kesa/vector/hnsw.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "kesa/core/byte_reader.h"
#include "kesa/vector/graph_search.h"
#include "kesa/vector/quantize.h"

namespace kesa {

namespace {

// With kGraphM at 16 a block is 33 u32: slot 0 holds the count and slots 1..32 the node numbers.
constexpr uint32_t kListStride = 1 + kMaxNeighbours;  // count, then the entries
// Matches what encode_vectors writes: dims, M, node count, entry and max level as five u32, plus
// one metric byte, so 5*4+1 = 21.
constexpr size_t kHeaderSize = 21;
// The payload length must fit a u32, so encode_vectors refuses anything larger.
constexpr uint64_t kMaxPayload = std::numeric_limits<uint32_t>::max();

// Read-only prefetch (0) with the highest locality hint (3).
inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

Error corrupt(const std::string& what) {
  return Error::index_corrupted("vector payload: " + what);
}

}  // namespace

uint32_t LevelGenerator::next() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  // Scales the 64-bit state into [0,1) and clamps it at 1e-10 so that log never sees zero. The
  // largest level is then floor(23.03*0.3607) = 8, which fits the uint8 levels_. For example,
  // u=0.5 gives floor(0.25) = 0. Level 1 or above needs u below 1/16.
  const double u = std::max(static_cast<double>(state_) / 18446744073709551616.0, 1e-10);
  return static_cast<uint32_t>(std::floor(-std::log(u) * kLevelMultiplier));
}

// ---------------------------------------------------------------------------------------------
// Building

// Reused by every insert: the level search's state and the pruning buffer.
struct GraphBuilder::Scratch {
  LayerSearch layer;
  // Holds a full list plus the node being linked, ranked by distance.
  Neighbour prune[kMaxNeighbours + 1];
  Neighbour selected[kGraphM];
};

GraphBuilder::GraphBuilder(uint32_t dims)
    : dims_(dims), kernels_(kernels()), scratch_(std::make_unique<Scratch>()) {}

GraphBuilder::~GraphBuilder() = default;

// Level-0 blocks are indexed by node. A node's upper blocks are contiguous from
// upper_start_[node], with level l at (l-1)*kListStride. The level must not exceed the node's own
// level. The span skips the count slot.
std::span<const uint32_t> GraphBuilder::neighbours(uint32_t node, uint32_t level) const {
  const uint32_t* block = level == 0
                              ? links0_.data() + uint64_t{node} * kListStride
                              : upper_links_.data() + upper_start_[node] +
                                    uint64_t{level - 1} * kListStride;
  return std::span<const uint32_t>(block + 1, block[0]);
}

uint32_t* GraphBuilder::list(uint32_t node, uint32_t level) {
  return level == 0 ? links0_.data() + uint64_t{node} * kListStride
                    : upper_links_.data() + upper_start_[node] + uint64_t{level - 1} * kListStride;
}

// Every node gets a level-0 block, even at level 0. For nodes without upper levels the
// upper_start_ entry is 0 and is never read, because lists are only asked for up to a node's own
// level.
void GraphBuilder::add_node(uint32_t level, bool has_vector) {
  levels_.push_back(static_cast<uint8_t>(level));
  has_vector_.push_back(has_vector);
  links0_.resize(links0_.size() + kListStride, 0);
  in_links0_.push_back(0);
  if (level > 0) {
    upper_start_.push_back(static_cast<uint32_t>(upper_links_.size()));
    upper_links_.resize(upper_links_.size() + uint64_t{level} * kListStride, 0);
    upper_list_count_ += level;
  } else {
    upper_start_.push_back(0);
  }
}

// The zero norm makes distance() return 1.0 for this node, and with no links no search reaches it.
void GraphBuilder::insert_placeholder() {
  vectors_.resize(vectors_.size() + dims_, 0.0f);
  norms_.push_back(0.0f);
  add_node(0, false);
}

// Cosine distance 1 - dot/(|v|*|node|). If either vector is all zeros the product is 0, and the
// result is 1.0, as for orthogonal vectors, instead of a division by zero. Example: v=(1,0)
// against (3,0) gives dot 3, p 3, distance 0.
float GraphBuilder::distance(const float* v, float v_norm, uint32_t node) const {
  const float p = v_norm * norms_[node];
  if (p == 0) return 1.0f;
  const float dot = kernels_.dot(v, vectors_.data() + uint64_t{node} * dims_, dims_);
  return sanitize_distance(1.0f - dot / p);
}

void GraphBuilder::search_layer(const float* v, float v_norm, Neighbour ep, uint32_t ef,
                                uint32_t level) {
  // Results are left in scratch_->layer.results, nearest first, where insert() reads them. Node
  // count sizes the visited set.
  scratch_->layer.run(
      ep, ef, levels_.size(),
      [&](uint32_t node) { return neighbours(node, level); },
      [&](uint32_t node) { return distance(v, v_norm, node); },
      [&](uint32_t node) { prefetch(vectors_.data() + uint64_t{node} * dims_); },
      [&](uint32_t node) { prefetch(list(node, level)); });
}

uint32_t GraphBuilder::select_neighbours(const Neighbour* ranked, uint32_t count,
                                         Neighbour* selected) const {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count && kept < kGraphM; ++i) {
    const Neighbour candidate = ranked[i];
    const float* c = vectors_.data() + uint64_t{candidate.node} * dims_;
    const float c_norm = norms_[candidate.node];
    bool diverse = true;
    for (uint32_t j = 0; j < kept && diverse; ++j) {
      // A candidate is dropped when some node already taken is strictly nearer to it than the node
      // being linked is. Example: a candidate at 0.3 from the node but 0.2 from selected[0] is
      // dropped. Ties keep it.
      diverse = !(distance(c, c_norm, selected[j].node) < candidate.distance);
    }
    if (diverse) selected[kept++] = candidate;
  }
  return kept;
}

uint32_t GraphBuilder::keep_only_links(const Neighbour* ranked, uint32_t count,
                                       Neighbour* selected, uint32_t kept) {
  const auto is_selected = [&](uint32_t node) {
    return std::any_of(selected, selected + kept, [&](Neighbour s) { return s.node == node; });
  };
  // Marks slots filled or taken over here, so that a later rescue never evicts an earlier one.
  bool rescued[kGraphM] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t node = ranked[i].node;
    // A count of 1 means this list is the node's only holder. link() has already counted the node
    // being added.
    if (in_links0_[node] != 1 || is_selected(node)) continue;
    if (kept < kGraphM) {
      rescued[kept] = true;
      selected[kept++] = ranked[i];
      continue;
    }
    // Full: the farthest selected node that other lists also hold gives up its place.
    for (uint32_t j = kept; j-- > 0;) {
      if (!rescued[j] && in_links0_[selected[j].node] > 1) {
        rescued[j] = true;
        selected[j] = ranked[i];
        break;
      }
    }
  }
  // Each ranked node left out of the final list loses this list from its holder count.
  for (uint32_t i = 0; i < count; ++i) {
    if (!is_selected(ranked[i].node)) --in_links0_[ranked[i].node];
  }
  return kept;
}

void GraphBuilder::link(uint32_t from, uint32_t to, uint32_t level) {
  uint32_t* block = list(from, level);
  // Counted before any pruning, so keep_only_links sees `to` as held by this list.
  if (level == 0) ++in_links0_[to];
  // Room left: the entry goes at slot count+1 and the count rises by one.
  if (block[0] < kMaxNeighbours) {
    block[++block[0]] = to;
    ++neighbour_count_;
    return;
  }
  // The list would pass 2M: rank all of it by distance from `from` and select again, as for a
  // new node. Insertion sort keeps equal distances in list order.
  Neighbour* ranked = scratch_->prune;
  const float* v = vectors_.data() + uint64_t{from} * dims_;
  const float v_norm = norms_[from];
  for (uint32_t i = 0; i <= kMaxNeighbours; ++i) {
    const uint32_t node = i < kMaxNeighbours ? block[i + 1] : to;
    const Neighbour entry{node, distance(v, v_norm, node)};
    uint32_t j = i;
    for (; j > 0 && ranked[j - 1].distance > entry.distance; --j) ranked[j] = ranked[j - 1];
    ranked[j] = entry;
  }
  Neighbour* selected = scratch_->selected;
  uint32_t kept = select_neighbours(ranked, kMaxNeighbours + 1, selected);
  // Only level 0 gets the reachability guard, since searches return nodes only from level 0.
  if (level == 0) kept = keep_only_links(ranked, kMaxNeighbours + 1, selected, kept);
  block[0] = kept;
  for (uint32_t i = 0; i < kept; ++i) block[i + 1] = selected[i].node;
  // The list held kMaxNeighbours entries before and now holds kept, and `to` was never counted.
  // With kept 16 the total drops by 16.
  neighbour_count_ -= kMaxNeighbours - kept;
}

void GraphBuilder::insert(std::span<const float> vector) {
  assert(vector.size() == dims_);
  const uint32_t node = node_count();
  const uint32_t level = levels_generator_.next();
  // vectors_ may reallocate here, so v is taken only after the append.
  vectors_.insert(vectors_.end(), vector.begin(), vector.end());
  const float* v = vectors_.data() + uint64_t{node} * dims_;
  const float v_norm = std::sqrt(kernels_.dot(v, v, dims_));
  norms_.push_back(v_norm);
  add_node(level, true);
  // The first real node becomes the entry with empty lists. Placeholders never reach this point.
  if (!entry_) {
    entry_ = node;
    max_level_ = level;
    return;
  }

  const auto to_v = [&](uint32_t other) { return distance(v, v_norm, other); };
  // Routes from the entry through the levels between max_level_ and the node's own level. Only the
  // resulting neighbour seeds the linking loop.
  Neighbour ep = greedy_descent(
      Neighbour{*entry_, to_v(*entry_)}, max_level_, level,
      [&](uint32_t n, uint32_t l) { return neighbours(n, l); }, to_v);

  const std::vector<Neighbour>& results = scratch_->layer.results;
  // Runs l from min(level, max_level_) down to 0. For example, level 2 in a graph of max level 5
  // links at levels 2, 1 and 0.
  for (uint32_t l = std::min(level, max_level_) + 1; l-- > 0;) {
    search_layer(v, v_norm, ep, kEfConstruction, l);
    if (results.empty()) continue;
    // The nearest result seeds the search of the next level down.
    ep = results[0];
    Neighbour* selected = scratch_->selected;
    const uint32_t count =
        select_neighbours(results.data(), static_cast<uint32_t>(results.size()), selected);
    uint32_t* own = list(node, l);
    own[0] = count;
    for (uint32_t i = 0; i < count; ++i) own[i + 1] = selected[i].node;
    neighbour_count_ += count;
    if (l == 0) {
      // The new node's own level-0 list now holds each selected node.
      for (uint32_t i = 0; i < count; ++i) ++in_links0_[selected[i].node];
    }
    // link() reselects into the same buffer when it prunes: take the nodes out first.
    uint32_t chosen[kGraphM];
    for (uint32_t i = 0; i < count; ++i) chosen[i] = selected[i].node;
    for (uint32_t i = 0; i < count; ++i) link(chosen[i], node, l);
  }
  // A node above the current top becomes the entry for later inserts and searches.
  if (level > max_level_) {
    max_level_ = level;
    entry_ = node;
  }
}

uint64_t GraphBuilder::payload_size() const {
  const uint64_t n = node_count();
  // Per node 8 bytes (level and list count), 4 bytes per list for its count (n level-0 lists plus
  // the upper ones), and 4 bytes per entry. Two level-0 nodes with one link each take 16+8+8 = 32
  // bytes.
  const uint64_t records = 8 * n + 4 * (n + upper_list_count_) + 4 * neighbour_count_;
  // The 1 and 4 are the quantization flag byte and the section's u32 length.
  return kHeaderSize + 4 * uint64_t{dims_} * n + records + 1 + 4 +
         quantized_section_size(dims_, n);
}

// Counts capacities, not sizes, so spare vector room is included.
uint64_t GraphBuilder::memory_bytes() const {
  return vectors_.capacity() * sizeof(float) + norms_.capacity() * sizeof(float) +
         levels_.capacity() + has_vector_.capacity() +
         (links0_.capacity() + in_links0_.capacity() + upper_links_.capacity() +
          upper_start_.capacity()) *
             sizeof(uint32_t) +
         scratch_->layer.visited.capacity() * sizeof(uint16_t);
}

Result<Bytes> encode_vectors(const GraphBuilder& graph) {
  const uint64_t size = graph.payload_size();
  // Checked before reserve, so an oversized graph allocates nothing.
  if (size > kMaxPayload) {
    return Error::invalid_query("the vectors of a dense_vector field take " +
                                std::to_string(size) +
                                " bytes in one segment, more than a payload can hold");
  }
  const uint32_t n = graph.node_count();
  const uint32_t dims = graph.dims();
  Bytes out;
  out.reserve(size);
  append_le<uint32_t>(out, dims);
  append_le<uint32_t>(out, kGraphM);
  out.push_back(static_cast<uint8_t>(Metric::kCosine));
  append_le<uint32_t>(out, n);
  // An empty graph stores kNoEntry, which decode_graph maps back to no entry.
  append_le<uint32_t>(out, graph.entry_ ? *graph.entry_ : kNoEntry);
  append_le<uint32_t>(out, graph.max_level_);
  const size_t raw_at = out.size();
  out.resize(raw_at + graph.vectors_.size() * sizeof(float));
  // Skips memcpy when there are no vectors, since data() may then be null.
  if (!graph.vectors_.empty()) {
    std::memcpy(out.data() + raw_at, graph.vectors_.data(), graph.vectors_.size() * sizeof(float));
  }
  for (uint32_t node = 0; node < n; ++node) {
    const uint32_t level = graph.level(node);
    append_le<uint32_t>(out, level);
    // The list count is always level+1, and decode_graph rejects any other.
    append_le<uint32_t>(out, level + 1);
    for (uint32_t l = 0; l <= level; ++l) {
      const auto list = graph.neighbours(node, l);
      append_le<uint32_t>(out, static_cast<uint32_t>(list.size()));
      for (uint32_t e : list) append_le<uint32_t>(out, e);
    }
  }
  // A flag of 1 tells decode_graph that a quantized section follows.
  out.push_back(1);
  append_le<uint32_t>(out, static_cast<uint32_t>(quantized_section_size(dims, n)));
  // has_vector_ keeps placeholders out of the quantization bounds.
  append_quantized_section(out, quantize(graph.vectors_, dims, n,
                                         static_cast<uint8_t>(Metric::kCosine),
                                         graph.has_vector_));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Searches jump between random nodes, so the blocks of a large graph are put on 2 MiB pages
// where the system allows it: one TLB entry then covers thousands of nodes.
constexpr size_t kHugePage = size_t{2} << 20;

// Graphs under 2 MiB only get cache-line alignment.
size_t block_alignment(uint64_t bytes) { return bytes >= kHugePage ? kHugePage : 64; }

}  // namespace

// The alignment must match the aligned operator new in decode_graph.
void GraphReader::BlockDeleter::operator()(uint8_t* p) const {
  ::operator delete(p, std::align_val_t(alignment));
}

GraphReader::~GraphReader() = default;

// Level-0 lists live in the node's block, and upper lists in the flat upper arrays.
std::span<const uint32_t> GraphReader::neighbours(uint32_t node, uint32_t level) const {
  if (level == 0) {
    const uint8_t* b = block(node);
    return std::span<const uint32_t>(block_list(b) + 1, block_list(b)[0]);
  }
  const UpperList& list = upper_lists_[upper_start_[node] + level - 1];
  return std::span<const uint32_t>(upper_neighbours_.data() + list.offset, list.count);
}

std::vector<float> GraphReader::vector(uint32_t node) const {
  std::vector<float> out(dims_);
  if (dims_ > 0) std::memcpy(out.data(), raw(node), uint64_t{dims_} * sizeof(float));
  return out;
}

float GraphReader::quantized_norm(uint32_t node) const { return block_norm(block(node)); }

// Counts node_count*block_size, without the 64-byte minimum the allocation may round up to.
uint64_t GraphReader::memory_bytes() const {
  return uint64_t{node_count_} * block_size_ + levels_.capacity() * sizeof(uint32_t) +
         (mins_.capacity() + scales_.capacity()) * sizeof(float) +
         upper_start_.capacity() * sizeof(uint32_t) + upper_lists_.capacity() * sizeof(UpperList) +
         upper_neighbours_.capacity() * sizeof(uint32_t);
}

Result<std::shared_ptr<const GraphReader>> decode_graph(std::span<const uint8_t> payload) {
  ByteReader in(payload);
  // Once 21 bytes remain, the header reads below cannot fail, so they are dereferenced unchecked.
  if (in.remaining() < kHeaderSize) return corrupt("header truncated");
  std::shared_ptr<GraphReader> g(new GraphReader());
  g->dims_ = *in.u32();
  g->m_ = *in.u32();
  const uint8_t metric = *in.u8();
  if (!valid_metric(metric)) return corrupt("unknown metric code " + std::to_string(metric));
  g->metric_ = static_cast<Metric>(metric);
  const uint32_t n = *in.u32();
  const uint32_t entry = *in.u32();
  g->node_count_ = n;
  g->max_level_ = *in.u32();
  const uint64_t dims = g->dims_;

  // Raw vectors, read in place.
  if (dims > 0 && n > in.remaining() / (4 * dims)) return corrupt("vectors truncated");
  KESA_ASSIGN_OR_RETURN(auto raw, in.bytes(4 * dims * n));
  g->raw_ = raw.data();

  // First pass over the node records: levels, list sizes, and where the lists end. Every
  // record takes at least 12 bytes, which bounds the per-node arrays.
  if (n > in.remaining() / 12) return corrupt("node records truncated");
  g->levels_.resize(n);
  g->upper_start_.assign(n, 0);
  uint64_t stride = 0;
  uint64_t upper_lists = 0;
  uint64_t upper_neighbours = 0;
  // Copy of the position of the first record, so the second pass can walk the same bytes.
  const ByteReader records = in;
  for (uint32_t node = 0; node < n; ++node) {
    KESA_ASSIGN_OR_RETURN(uint32_t level, in.u32());
    KESA_ASSIGN_OR_RETURN(uint32_t list_count, in.u32());
    // Compared in 64 bits, so a level of 0xFFFFFFFF cannot wrap to a list count of 0.
    if (uint64_t{list_count} != uint64_t{level} + 1) {
      return corrupt("node " + std::to_string(node) + " has " + std::to_string(list_count) +
                     " lists at level " + std::to_string(level));
    }
    g->levels_[node] = level;
    g->upper_start_[node] = static_cast<uint32_t>(upper_lists);
    upper_lists += level;
    for (uint32_t l = 0; l < list_count; ++l) {
      KESA_ASSIGN_OR_RETURN(uint32_t count, in.u32());
      // skip() fails when the count exceeds the bytes left, which also bounds upper_neighbours.
      KESA_TRY(in.skip(4 * uint64_t{count}));
      if (l == 0) {
        // Every block is sized for the longest level-0 list.
        stride = std::max<uint64_t>(stride, count);
      } else {
        upper_neighbours += count;
      }
    }
  }
  if (entry != kNoEntry) {
    if (entry >= n) return corrupt("entry node " + std::to_string(entry) + " out of range");
    // Descent starts at max_level_, so the entry must reach it.
    if (g->max_level_ > g->levels_[entry]) return corrupt("entry node below the top level");
    g->entry_ = entry;
  } else if (n == 0) {
    g->max_level_ = 0;
  }

  // The quantized section.
  KESA_ASSIGN_OR_RETURN(uint8_t flag, in.u8());
  std::span<const uint8_t> section;
  if (flag == 1) {
    KESA_ASSIGN_OR_RETURN(uint32_t length, in.u32());
    KESA_ASSIGN_OR_RETURN(section, in.bytes(length));
    // bytes(length) has already failed if fewer bytes remain. This check is against the size that
    // dims and n require.
    if (length < quantized_section_size(dims, n)) return corrupt("quantized section truncated");
    g->quantized_ = true;
  } else if (flag != 0) {
    return corrupt("invalid quantization flag " + std::to_string(flag));
  }

  // Level-0 blocks. A block never takes much more memory than the stored bytes of its node
  // (a list of the builder's 32 entries costs 128 bytes; a node's record and vector at least
  // 16 bytes), so lists far longer than any node stored are refused rather than multiplied by
  // the node count.
  const uint64_t codes = g->quantized_ ? dims : 0;
  // The norm is aligned to 4 after the codes. dims 10 gives offset 12.
  const uint64_t norm_offset = (codes + 3) / 4 * 4;
  // Norm, count and stride entries, rounded up to 64. Quantized dims 10 with stride 32 gives
  // 12+8+128 = 148, rounded to 192.
  const uint64_t block_size = (norm_offset + 8 + 4 * stride + 63) / 64 * 64;
  // Keeps block_size*n within 8 bytes per payload byte plus 4096 before anything is allocated.
  if (n > 0 && block_size > (8 * uint64_t{payload.size()} + 4096) / n) {
    return corrupt("neighbour lists too long for the payload");
  }
  g->norm_offset_ = static_cast<uint32_t>(norm_offset);
  g->block_size_ = block_size;
  g->stride_ = static_cast<uint32_t>(stride);
  // At least 64 bytes, so the allocation is never of zero size.
  const uint64_t block_bytes = std::max<uint64_t>(block_size * n, 64);
  const size_t alignment = block_alignment(block_bytes);
  g->blocks_ = std::unique_ptr<uint8_t[], GraphReader::BlockDeleter>(
      static_cast<uint8_t*>(::operator new(block_bytes, std::align_val_t(alignment))),
      GraphReader::BlockDeleter{alignment});
#if defined(__linux__)
  if (alignment == kHugePage) {
    // Only whole huge pages are advised.
    madvise(g->blocks_.get(), block_bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
  }
#endif
  // Zeroing leaves unused list slots and the unused norm slot of non-cosine unquantized payloads
  // at 0.
  std::memset(g->blocks_.get(), 0, block_bytes);
  g->upper_lists_.resize(upper_lists);
  g->upper_neighbours_.resize(upper_neighbours);

  // Second pass: copy the lists, checking every neighbour.
  in = records;
  uint64_t upper_list = 0;
  uint64_t upper_offset = 0;
  for (uint32_t node = 0; node < n; ++node) {
    (void)*in.u32();
    (void)*in.u32();
    const uint32_t level = g->levels_[node];
    uint8_t* b = g->blocks_.get() + uint64_t{node} * block_size;
    for (uint32_t l = 0; l <= level; ++l) {
      const uint32_t count = *in.u32();
      uint32_t* target;
      if (l == 0) {
        target = reinterpret_cast<uint32_t*>(b + norm_offset + 4);
        *target++ = count;
      } else {
        g->upper_lists_[upper_list++] = GraphReader::UpperList{
            static_cast<uint32_t>(upper_offset), count};
        target = g->upper_neighbours_.data() + upper_offset;
        upper_offset += count;
      }
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t e = *in.u32();
        // A neighbour must exist and reach level l, or a later lookup of its list at l would index
        // outside its blocks.
        if (e >= n || g->levels_[e] < l) {
          return corrupt("node " + std::to_string(node) + " links to node " + std::to_string(e) +
                         " at level " + std::to_string(l));
        }
        target[i] = e;
      }
    }
  }

  const DistanceKernels& k = kernels();
  if (g->quantized_) {
    // Bounds, norms and codes: located from the header's dims and node count.
    const uint8_t* q = section.data() + 9;
    g->mins_.resize(dims);
    g->scales_.resize(dims);
    if (dims > 0) {
      std::memcpy(g->mins_.data(), q, 4 * dims);
      std::memcpy(g->scales_.data(), q + 4 * dims, 4 * dims);
    }
    const uint8_t* norms = q + 8 * dims;
    const uint8_t* all_codes = norms + 4 * uint64_t{n};
    for (uint32_t node = 0; node < n; ++node) {
      uint8_t* b = g->blocks_.get() + uint64_t{node} * block_size;
      if (dims > 0) std::memcpy(b, all_codes + uint64_t{node} * dims, dims);
      std::memcpy(b + norm_offset, norms + 4 * uint64_t{node}, 4);
    }
  } else if (g->metric_ == Metric::kCosine) {
    for (uint32_t node = 0; node < n; ++node) {
      // The squared norm fills the block's norm slot, as the block layout describes.
      const float squared = k.dot(g->raw(node), g->raw(node), dims);
      std::memcpy(g->blocks_.get() + uint64_t{node} * block_size + norm_offset, &squared, 4);
    }
  }
  return std::shared_ptr<const GraphReader>(std::move(g));
}

// ---------------------------------------------------------------------------------------------
// Searching

namespace {

// Per-thread search state, reused by every search on the thread: the level search's state and
// the prepared query.
struct SearchScratch {
  LayerSearch layer;
  QuantizedQuery query;
};

SearchScratch& search_scratch() {
  // One instance per thread, built on first use and reused by later searches.
  thread_local SearchScratch scratch;
  return scratch;
}

}  // namespace

namespace {

// The exact distance of the payload's metric between the query and a stored vector.
float exact_distance(const GraphReader& g, const DistanceKernels& k, std::span<const float> query,
                     float query_squared_norm, const float* stored) {
  const size_t dims = g.dims();
  const size_t shared = std::min(dims, query.size());
  switch (g.metric()) {
    case Metric::kCosine: {
      float dot, stored_squared;
      // For a full-length query the dot product and the stored squared norm come from one pass.
      if (shared == dims) {
        k.dot_and_norm(query.data(), stored, dims, &dot, &stored_squared);
      } else {
        // For a shorter or longer query the dot product uses the shared prefix, while the stored
        // norm still spans all dims.
        dot = k.dot(query.data(), stored, shared);
        stored_squared = k.dot(stored, stored, dims);
      }
      return cosine_from_dot(dot, query_squared_norm, stored_squared);
    }
    case Metric::kDotProduct:
      // Negated so that a larger dot product sorts as nearer.
      return sanitize_distance(-k.dot(query.data(), stored, shared));
    case Metric::kEuclidean:
      return sanitize_distance(std::sqrt(k.squared_l2(query.data(), stored, shared)));
  }
  // Reached only for a metric value outside the enum's cases.
  return std::numeric_limits<float>::infinity();
}

}  // namespace

std::vector<Neighbour> knn_search(const GraphReader& g, std::span<const float> query, uint32_t k,
                                  uint32_t num_candidates, const ExcludedNodes& excluded) {
  std::vector<Neighbour> out;
  // No results when k is 0 or when the graph has no entry, as for an empty graph.
  if (k == 0 || !g.entry_) return out;
  const DistanceKernels& kern = kernels();
  SearchScratch& s = search_scratch();
  // The norm is taken over the whole query, not just the shared prefix.
  const float query_squared_norm = kern.dot(query.data(), query.data(), query.size());
  const uint32_t dims = g.dims_;

  // The distance used while traversing: quantized when the payload has codes.
  if (g.quantized_) {
    // The weights read just below come from this preparation. They go unused when the payload is
    // not quantized.
    s.query.prepare(g.mins_, g.scales_, query, std::sqrt(query_squared_norm));
  }
  const float* weights = s.query.weights.data();
  const auto distance = [&](uint32_t node) -> float {
    const uint8_t* b = g.block(node);
    if (g.quantized_) {
      return s.query.distance(kern.weighted_codes(weights, b, dims), g.block_norm(b));
    }
    return exact_distance(g, kern, query, query_squared_norm, g.raw(node));
  };

  // Greedy descent through the upper levels, then level 0.
  const Neighbour ep = greedy_descent(
      Neighbour{*g.entry_, distance(*g.entry_)}, g.max_level_, 0,
      [&](uint32_t node, uint32_t level) { return g.neighbours(node, level); }, distance);
  // The codes and norm come first in the block. The list is prefetched separately by the next
  // callback.
  const uint64_t prefetch_bytes = g.norm_offset_ + 4;
  const uint64_t list_bytes = 4 + 4 * uint64_t{g.stride_};
  // A generic lambda, so the exclusion test and AnyNode each get their own instantiation of run().
  const auto search_level0 = [&](auto&& returnable) {
    s.layer.run(
        ep, std::max(k, num_candidates), g.node_count_,
        [&](uint32_t node) {
          const uint32_t* list = g.block_list(g.block(node));
          return std::span<const uint32_t>(list + 1, list[0]);
        },
        distance,
        [&](uint32_t node) {
          const uint8_t* b = g.block(node);
          for (uint64_t at = 0; at < prefetch_bytes; at += 64) prefetch(b + at);
        },
        [&](uint32_t node) {
          const uint8_t* list = reinterpret_cast<const uint8_t*>(g.block_list(g.block(node)));
          for (uint64_t at = 0; at < list_bytes; at += 64) prefetch(list + at);
        },
        returnable);
  };
  if (excluded) {
    // Excluded nodes are still walked through, but they are never kept as results.
    search_level0([&](uint32_t node) { return !excluded(node); });
  } else {
    search_level0(LayerSearch::AnyNode());
  }

  // Exact rescoring of the candidates, nearest (by traversal distance) first.
  out.assign(s.layer.results.begin(), s.layer.results.end());
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 2 < out.size()) {
      // Prefetches the raw vector two candidates ahead of the one being rescored.
      const auto* next = reinterpret_cast<const uint8_t*>(g.raw(out[i + 2].node));
      for (uint64_t at = 0; at < uint64_t{dims} * sizeof(float); at += 64) prefetch(next + at);
    }
    out[i].distance = exact_distance(g, kern, query, query_squared_norm, g.raw(out[i].node));
  }
  // A stable sort keeps the traversal order for equal exact distances.
  std::stable_sort(out.begin(), out.end(), LayerSearch::Nearer());
  if (out.size() > k) out.resize(k);
  return out;
}

}  // namespace kesa
