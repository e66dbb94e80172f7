// The records that collectors keep and hand to the searcher: a scored hit, the sort key of a
// request (SortSpec) and one sort value of a hit (SortValue). Plain values; a ScoredHit borrows
// its segment reader, which the search snapshot keeps alive for as long as any hit refers to it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kesa {

class SegmentReader;

struct ScoredHit {
  const SegmentReader* segment = nullptr;
  uint32_t doc = 0;
  float score = 0;
};

// One entry of a request's sort: the key, its direction and where missing values go.
struct SortSpec {
  enum class Key : uint8_t { kScore, kDoc, kField };
  Key key = Key::kScore;
  std::string field;  // the field name of a kField key
  bool descending = false;
  bool missing_first = false;

  bool operator==(const SortSpec& other) const = default;
};

// One sort value of a hit. The alternatives keep this order (the variant index names them).
struct SortDoc {
  uint64_t value = 0;  // segment id x 1,000,000,000 + document number, wrapping
  bool operator==(const SortDoc& other) const = default;
};
struct SortMissing {
  bool operator==(const SortMissing&) const = default;
};
using SortValue = std::variant<float, SortDoc, double, int64_t, std::string, bool, SortMissing>;

enum class SortValueKind : uint8_t { kScore, kDoc, kF64, kI64, kStr, kBool, kMissing };
inline SortValueKind kind_of(const SortValue& value) {
  return static_cast<SortValueKind>(value.index());
}

// Collectors reserve at most this many entries up front and grow beyond it only as hits arrive,
// so a huge page size does not allocate in proportion to itself.
inline constexpr uint64_t kMaxInitialHeapReserve = 4096;

inline size_t initial_heap_reserve(uint64_t capacity) {
  return static_cast<size_t>(std::min(capacity, kMaxInitialHeapReserve));
}

// k = size + from, saturating instead of wrapping.
inline uint64_t page_capacity(uint64_t size, uint64_t from) {
  const uint64_t k = size + from;
  return k < size ? UINT64_MAX : k;
}

// Drops the first `from` entries of a sorted result (all of them when it has fewer).
template <typename T>
void skip_first(std::vector<T>& hits, uint64_t from) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(from, hits.size()));
  hits.erase(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n));
}

// Score order used by every collector: numeric, with NaN below every number, so a NaN score
// never outranks a real one and the heaps keep a consistent order.
inline bool score_less(float a, float b) {
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a < b;
}

}  // namespace kesa
