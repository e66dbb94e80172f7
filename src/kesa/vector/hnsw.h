// The HNSW graph of one dense_vector field in one segment.
//
// GraphBuilder grows the graph while documents are added (fixed parameters: at most 16
// neighbours chosen per node and level by the HNSW selection heuristic, lists selected again
// down to at most 16 when they pass 32, 100 construction candidates, cosine distance, levels
// from a xorshift64 generator seeded with 42), and encode_vectors() writes it as the field's
// vector payload with its quantized section. A builder is used by one thread at a time.
//
// decode_graph() reads a payload from untrusted bytes into a GraphReader: every count and length
// is checked against the bytes that remain before anything is allocated, and a bad payload is
// the corruption error. The reader lays the level-0 lists out in memory next to each node's
// quantized codes (one fixed-size, cache-line aligned block per node) and reads the raw vectors
// in place from the payload, which must outlive it. A GraphReader is immutable and shared by
// concurrent searches; knn_search() keeps its visited set and heaps in per-thread scratch, so a
// search allocates only its result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"
#include "kesa/vector/distance.h"

namespace kesa {

inline constexpr uint32_t kGraphM = 16;                   // neighbours kept per node and level
inline constexpr uint32_t kMaxNeighbours = 2 * kGraphM;   // a list is pruned when it passes this
inline constexpr uint32_t kEfConstruction = 100;          // candidate list size while inserting
inline constexpr double kLevelMultiplier = 0.36067376022224085;  // 1 / ln 16
inline constexpr uint64_t kLevelSeed = 42;
inline constexpr uint32_t kNoEntry = 0xFFFFFFFF;  // stored entry node of an empty graph

// Random node levels: floor(-ln(u) * mL) with u from xorshift64 (shifts 13, 7, 17).
class LevelGenerator {
 public:
  explicit LevelGenerator(uint64_t seed = kLevelSeed) : state_(seed) {}
  uint32_t next();

 private:
  uint64_t state_;
};

// Nodes a search walks through but must not return (deleted documents); empty: none.
using ExcludedNodes = std::function<bool(uint32_t node)>;

struct Neighbour {
  uint32_t node = 0;
  float distance = 0;
  bool operator==(const Neighbour&) const = default;
};

class GraphBuilder {
 public:
  explicit GraphBuilder(uint32_t dims);
  ~GraphBuilder();
  GraphBuilder(const GraphBuilder&) = delete;
  GraphBuilder& operator=(const GraphBuilder&) = delete;

  // Adds `vector` (exactly dims() components) as the next node and links it into the graph.
  void insert(std::span<const float> vector);
  // Adds a node without a vector, so that node numbers stay equal to document numbers: it is
  // never linked, never the entry, so no search reaches it; its stored vector is zeros and it
  // takes no part in the quantization bounds.
  void insert_placeholder();

  uint32_t dims() const { return dims_; }
  uint32_t node_count() const { return static_cast<uint32_t>(levels_.size()); }
  std::optional<uint32_t> entry() const { return entry_; }
  uint32_t max_level() const { return max_level_; }
  uint32_t level(uint32_t node) const { return levels_[node]; }
  bool has_vector(uint32_t node) const { return has_vector_[node] != 0; }
  std::span<const uint32_t> neighbours(uint32_t node, uint32_t level) const;
  std::span<const float> vector(uint32_t node) const {
    return std::span<const float>(vectors_).subspan(uint64_t{node} * dims_, dims_);
  }
  // Byte length of the payload encode_vectors() writes.
  uint64_t payload_size() const;
  // Bytes held in memory.
  uint64_t memory_bytes() const;

 private:
  friend Result<Bytes> encode_vectors(const GraphBuilder& graph);
  struct Scratch;

  void add_node(uint32_t level, bool has_vector);
  uint32_t* list(uint32_t node, uint32_t level);
  float distance(const float* v, float v_norm, uint32_t node) const;
  // Greedy search of `level` from `ep`; leaves up to `ef` results in scratch, nearest first.
  void search_layer(const float* v, float v_norm, Neighbour ep, uint32_t ef, uint32_t level);
  // The neighbours kept out of `ranked` (candidates nearest first, distances to the node being
  // linked): the HNSW heuristic takes a candidate only when it is nearer to the node than to
  // every candidate taken before it, up to M. Keeping links in every direction rather than the
  // M closest keeps tight clusters connected to each other. Returns the number written.
  uint32_t select_neighbours(const Neighbour* ranked, uint32_t count, Neighbour* selected) const;
  // Level 0 after a selection from `ranked` (a full list and the node being linked): a search
  // reaches a node only through level-0 links, so a node that this list alone holds stays in it,
  // in place of a selected node that other lists hold too when the selection is full. Updates
  // the counts of the lists holding each node and returns the new selection's size.
  uint32_t keep_only_links(const Neighbour* ranked, uint32_t count, Neighbour* selected,
                           uint32_t kept);
  // Appends `to` to from's list at `level`; when it would pass 2M, selects again from all of
  // them, keeping at most M.
  void link(uint32_t from, uint32_t to, uint32_t level);

  uint32_t dims_;
  const DistanceKernels& kernels_;
  LevelGenerator levels_generator_;
  std::vector<float> vectors_;  // node_count * dims, placeholders zero
  std::vector<float> norms_;
  std::vector<uint8_t> levels_;
  std::vector<uint8_t> has_vector_;
  // Per node and level a block of kListStride u32: the count, then up to 32 node numbers.
  // Level-0 blocks by node number; blocks of levels 1.. at upper_start_[node].
  std::vector<uint32_t> links0_;
  std::vector<uint32_t> in_links0_;  // per node: the level-0 lists that hold it
  std::vector<uint32_t> upper_links_;
  std::vector<uint32_t> upper_start_;
  std::optional<uint32_t> entry_;
  uint32_t max_level_ = 0;
  uint64_t upper_list_count_ = 0;  // lists at levels 1.., over all nodes
  uint64_t neighbour_count_ = 0;   // entries of all lists
  std::unique_ptr<Scratch> scratch_;
};

// The field's vector payload: header, raw vectors, node records and the quantized section.
// Fails (InvalidQuery) when the payload would not fit its 32-bit length.
Result<Bytes> encode_vectors(const GraphBuilder& graph);

class GraphReader {
 public:
  ~GraphReader();
  GraphReader(const GraphReader&) = delete;
  GraphReader& operator=(const GraphReader&) = delete;

  uint32_t dims() const { return dims_; }
  uint32_t m() const { return m_; }
  Metric metric() const { return metric_; }
  uint32_t node_count() const { return node_count_; }
  std::optional<uint32_t> entry() const { return entry_; }
  uint32_t max_level() const { return max_level_; }
  bool quantized() const { return quantized_; }
  uint32_t level(uint32_t node) const { return levels_[node]; }
  std::span<const uint32_t> neighbours(uint32_t node, uint32_t level) const;
  // The stored f32 vector of `node`, copied out.
  std::vector<float> vector(uint32_t node) const;
  // The quantized section (only when quantized()).
  std::span<const float> mins() const { return mins_; }
  std::span<const float> scales() const { return scales_; }
  float quantized_norm(uint32_t node) const;
  std::span<const uint8_t> codes(uint32_t node) const {
    return quantized_ ? std::span<const uint8_t>(block(node), dims_) : std::span<const uint8_t>();
  }
  // Bytes held in memory beyond the payload.
  uint64_t memory_bytes() const;

 private:
  friend Result<std::shared_ptr<const GraphReader>> decode_graph(std::span<const uint8_t>);
  friend std::vector<Neighbour> knn_search(const GraphReader&, std::span<const float>, uint32_t,
                                           uint32_t, const ExcludedNodes&);
  struct UpperList {
    uint32_t offset;
    uint32_t count;
  };
  struct BlockDeleter {
    size_t alignment;
    void operator()(uint8_t* p) const;
  };

  GraphReader() = default;
  const uint8_t* block(uint32_t node) const { return blocks_.get() + uint64_t{node} * block_size_; }
  const float* raw(uint32_t node) const {
    return reinterpret_cast<const float*>(raw_ + uint64_t{node} * dims_ * sizeof(float));
  }
  // Level-0 block of a node: [codes: dims bytes (quantized only)][pad to 4][f32 norm][u32 count]
  // [u32 neighbours * stride], padded to a multiple of 64 bytes. The norm is the dequantized
  // norm, or for unquantized cosine payloads the squared norm of the raw vector.
  float block_norm(const uint8_t* b) const {
    return *reinterpret_cast<const float*>(b + norm_offset_);
  }
  const uint32_t* block_list(const uint8_t* b) const {
    return reinterpret_cast<const uint32_t*>(b + norm_offset_ + 4);
  }

  uint32_t dims_ = 0;
  uint32_t m_ = 0;
  Metric metric_ = Metric::kCosine;
  uint32_t node_count_ = 0;
  std::optional<uint32_t> entry_;
  uint32_t max_level_ = 0;
  bool quantized_ = false;
  const uint8_t* raw_ = nullptr;  // node_count * dims little-endian f32, in the payload
  std::vector<uint32_t> levels_;
  std::vector<float> mins_;
  std::vector<float> scales_;
  std::unique_ptr<uint8_t[], BlockDeleter> blocks_;
  uint64_t block_size_ = 0;
  uint32_t norm_offset_ = 0;
  uint32_t stride_ = 0;
  // Lists of levels 1..: node x's list at level l is upper_lists_[upper_start_[x] + l - 1].
  std::vector<uint32_t> upper_start_;
  std::vector<UpperList> upper_lists_;
  std::vector<uint32_t> upper_neighbours_;
};

// Reads a vector payload; IndexCorrupted when it is malformed.
Result<std::shared_ptr<const GraphReader>> decode_graph(std::span<const uint8_t> payload);

// The k nearest nodes to `query`, nearest first: greedy descent through the upper levels, a
// search of level 0 with max(k, num_candidates) candidates on the quantized distance (the exact
// one when the payload has no quantized section), then exact rescoring of those candidates.
// Excluded nodes are tested inside the level-0 search, which walks on until it holds that many
// other candidates, so k hits come back whenever k reachable nodes are not excluded.
// A query of another length than dims() is compared over the shared components.
std::vector<Neighbour> knn_search(const GraphReader& graph, std::span<const float> query,
                                  uint32_t k, uint32_t num_candidates,
                                  const ExcludedNodes& excluded = {});

}  // namespace kesa
