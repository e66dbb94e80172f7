// HyperLogLog for the "cardinality" aggregation: 2^p one-byte registers, p from 4 to 18. A value
// is hashed to 64 bits; the low p bits pick a register, which keeps the largest rank (position
// of the first set bit) of the remaining bits. Registers of different segments merge by
// maximum, so the estimate of a merged sketch is that of the union. The standard error is about
// 1.04 / sqrt(2^p) (1.15% at the default p = 13).
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kesa {

// p = ceil(log2(threshold * 1.5)), limited to 4..18; 3000 gives 13.
uint8_t hll_precision(uint32_t precision_threshold);

// The hash of a number (its IEEE-754 bits, -0 read as 0, through a fixed mixing function).
uint64_t hll_hash_number(double value);
// The hash of a keyword's bytes: equal keywords hash equally in every segment.
uint64_t hll_hash_bytes(std::string_view bytes);

// The rank of a hash for precision p: one more than the leading zero bits of the bits above
// the register index, counted within those 64 - p bits.
inline uint8_t hll_rank(uint64_t hash, uint8_t p) {
  const uint64_t rest = hash >> p;
  return static_cast<uint8_t>((rest == 0 ? 64u : unsigned(std::countl_zero(rest)) + 1) - p);
}

// Raises the register the hash selects to the hash's rank.
inline void hll_add(uint8_t* registers, uint8_t p, uint64_t hash) {
  uint8_t& reg = registers[hash & ((uint64_t{1} << p) - 1)];
  const uint8_t rank = hll_rank(hash, p);
  if (rank > reg) reg = rank;
}

// The cardinality estimate of a register array (bias-corrected harmonic mean, with linear
// counting for small estimates), rounded to the nearest integer.
uint64_t hll_estimate(std::span<const uint8_t> registers);

// The sketch of one bucket: a short list of (register, rank) pairs while that takes less room
// than the registers, then the registers. Both forms raise the same registers, so the estimate
// does not depend on which one a bucket ended in.
class HllSketch {
 public:
  void add(uint64_t hash, uint8_t p);
  // The sketch of the given (register << 8 | rank) pairs: one that came from another process
  // as a partial.
  static HllSketch of_pairs(std::vector<uint32_t> pairs) {
    HllSketch sketch;
    sketch.sparse_ = std::move(pairs);
    return sketch;
  }
  // Raises `registers` (2^p of them) by this sketch.
  void merge_into(std::span<uint8_t> registers) const;

 private:
  void compact();

  std::vector<uint32_t> sparse_;  // register << 8 | rank
  std::vector<uint8_t> registers_;
};

}  // namespace kesa
