// Per-block bounds of a numeric column, derived in memory from the stored column.
//
// A sort by a numeric field can pass over every document of a run whose best value cannot rank
// before the last hit a full heap holds. For that it needs, per run of kBlockDocs documents (a
// "block"), the smallest and largest value and whether some document lacks one. One pass over
// the column on first use records them; the segment reader keeps them per field and shares them
// read-only with every search. They cost 17 bytes per block, under 2% of a plain column's 8
// bytes per document, so their memory is bounded by the columns they describe.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kesa/segment/columnar.h"

namespace kesa {

class ColumnBlockBounds {
 public:
  static constexpr uint32_t kBlockDocs = 128;

  // Flags of a block.
  static constexpr uint8_t kHasValue = 1;    // some document has a value
  static constexpr uint8_t kHasMissing = 2;  // some document has none
  static constexpr uint8_t kHasNaN = 4;      // some value is a NaN (float columns)

  // The bounds of an integer column (encodings 2, 5 and 7, whose values sort as I64) or a float
  // column (3 and 6, sorted as F64); null for any other encoding.
  static std::shared_ptr<const ColumnBlockBounds> build(const Column& column);

  bool integral() const { return integral_; }
  // Documents the bounds cover: the column's value count. Later documents have no value.
  uint32_t doc_count() const { return doc_count_; }
  uint32_t block_count() const { return static_cast<uint32_t>(flags_.size()); }
  uint8_t flags(uint32_t block) const { return flags_[block]; }
  // Whether some value of the column is a NaN.
  bool has_nan() const { return has_nan_; }
  // The block's smallest and largest value, meaningful when it has one (kHasValue); NaNs are
  // left out of float bounds.
  int64_t min_i64(uint32_t block) const { return min_i64_[block]; }
  int64_t max_i64(uint32_t block) const { return max_i64_[block]; }
  double min_f64(uint32_t block) const { return min_f64_[block]; }
  double max_f64(uint32_t block) const { return max_f64_[block]; }

  size_t memory_bytes() const {
    return sizeof(*this) + flags_.capacity() + 8 * (min_i64_.capacity() + max_i64_.capacity() +
                                                     min_f64_.capacity() + max_f64_.capacity());
  }

 private:
  template <typename T>
  void build_blocks(const Column& column, std::vector<T>& mins, std::vector<T>& maxes);

  bool integral_ = true;
  bool has_nan_ = false;
  uint32_t doc_count_ = 0;
  std::vector<uint8_t> flags_;
  std::vector<int64_t> min_i64_;
  std::vector<int64_t> max_i64_;
  std::vector<double> min_f64_;
  std::vector<double> max_f64_;
};

}  // namespace kesa
