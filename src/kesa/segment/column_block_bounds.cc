/*
 * Derives, in one pass over a numeric column, each block's smallest and largest value and flags
 * for present, missing and NaN values. build picks int64 or double from the column's encoding and
 * passes the matching min and max vectors to build_blocks. build_blocks reads each block in runs
 * of up to 64 documents and visits only the documents whose bit is set in the returned presence
 * mask.
 */
#include "kesa/segment/column_block_bounds.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

namespace kesa {
namespace {

// Reads up to 64 documents of a run in one call.
constexpr uint32_t kReadDocs = 64;
// Runs never straddle a block, so one 64-bit presence mask covers each read.
static_assert(ColumnBlockBounds::kBlockDocs % kReadDocs == 0);

template <typename T>
uint64_t read_block(const Column& column, uint32_t first, size_t n, T* values) {
  if constexpr (std::is_same_v<T, int64_t>) {
    return column.get_i64_block(first, n, values);
  } else {
    return column.get_f64_block(first, n, values);
  }
}

}  // namespace

template <typename T>
void ColumnBlockBounds::build_blocks(const Column& column, std::vector<T>& mins,
                                     std::vector<T>& maxes) {
  // Rounds up: 300 documents give 3 blocks, the last holding 44.
  const uint32_t blocks = (doc_count_ + kBlockDocs - 1) / kBlockDocs;
  flags_.resize(blocks);
  mins.resize(blocks);
  maxes.resize(blocks);
  T values[kReadDocs];
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t first = b * kBlockDocs;
    const uint32_t end = std::min(doc_count_, first + kBlockDocs);
    // A block without values keeps these extremes as its bounds, so callers must check kHasValue
    // first.
    T lo = std::numeric_limits<T>::max();
    T hi = std::numeric_limits<T>::lowest();
    uint8_t flags = 0;
    for (uint32_t start = first; start < end; start += kReadDocs) {
      const auto n = static_cast<size_t>(std::min(kReadDocs, end - start));
      const uint64_t present = read_block(column, start, n, values);
      // Shifting by 64 is undefined, hence the full-mask case; for n = 3 the mask is 0b111.
      const uint64_t all = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
      if (present != all) flags |= kHasMissing;
      // Clearing the lowest set bit each step visits present documents in order; countr_zero gives
      // the offset.
      for (uint64_t bits = present; bits != 0; bits &= bits - 1) {
        const T value = values[std::countr_zero(bits)];
        if constexpr (std::is_floating_point_v<T>) {
          // NaN compares unordered, so it would break min and max; it only sets the flag.
          if (std::isnan(value)) {
            flags |= kHasNaN;
            continue;
          }
        }
        flags |= kHasValue;
        lo = std::min(lo, value);
        hi = std::max(hi, value);
      }
    }
    flags_[b] = flags;
    has_nan_ = has_nan_ || (flags & kHasNaN) != 0;
    mins[b] = lo;
    maxes[b] = hi;
  }
}

std::shared_ptr<const ColumnBlockBounds> ColumnBlockBounds::build(const Column& column) {
  auto bounds = std::make_shared<ColumnBlockBounds>();
  bounds->doc_count_ = column.value_count();
  switch (column.encoding()) {
    case ColumnEncoding::kPlainI64:
    case ColumnEncoding::kConstI64:
    case ColumnEncoding::kPackedI64:
      bounds->integral_ = true;
      bounds->build_blocks(column, bounds->min_i64_, bounds->max_i64_);
      return bounds;
    case ColumnEncoding::kPlainF64:
    case ColumnEncoding::kConstF64:
      bounds->integral_ = false;
      bounds->build_blocks(column, bounds->min_f64_, bounds->max_f64_);
      return bounds;
    default:
      return nullptr;
  }
}

}  // namespace kesa
