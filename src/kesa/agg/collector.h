// The machinery under every aggregation kind. An aggregation collects for all the buckets of its
// enclosing bucket aggregation at once: a document arrives with the number of the bucket it
// falls in (0 for a top-level aggregation), and the kind keeps its state in arrays indexed by
// that number. Sub-aggregations thus cost no object per bucket, and a terms aggregation with an
// average per term reads each value once into a flat array.
//
// Bucket numbers are dense and chosen by the enclosing kind per segment; the partial of a kind
// answers for every bucket number it met, and merge is given the (partial, bucket number) pairs
// that make up one final bucket, in segment order.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kesa/agg/aggregator.h"
#include "kesa/core/byte_reader.h"
#include "kesa/core/codec.h"
#include "kesa/segment/reader.h"

namespace kesa {

// Documents are handed between collectors in runs of at most this many.
inline constexpr size_t kAggRun = 128;

// One bucket of one segment's partial.
struct PartialBucket {
  const AggPartial* partial;
  uint32_t bucket;
};

// Encoded partials, kept alive by the decoded partials whose keys point into them.
using PartialBytes = std::shared_ptr<const std::string>;

class BucketedCollector {
 public:
  virtual ~BucketedCollector() = default;
  // docs[i] falls in bucket buckets[i]; n is at most kAggRun. Within a bucket, documents come
  // in increasing order.
  virtual void collect(const uint32_t* docs, const uint32_t* buckets, size_t n) = 0;
  // Every document falls in `bucket`; n is at most kAggRun.
  virtual void collect_in(uint32_t bucket, const uint32_t* docs, size_t n);
  // Every document of [first, end) falls in `bucket`.
  virtual void collect_range(uint32_t bucket, uint32_t first, uint32_t end);
  virtual std::unique_ptr<AggPartial> harvest() = 0;
  // An error met while collecting (corrupt segment bytes under a filter), with those of the
  // sub-aggregations'.
  virtual Result<void> status() const { return {}; }
};

class BucketedAggregator {
 public:
  virtual ~BucketedAggregator() = default;
  // `single`: every document will come in bucket 0 (no enclosing aggregation with several
  // buckets), which lets a kind index its own buckets directly.
  virtual Result<std::unique_ptr<BucketedCollector>> collector(const SegmentReader& segment,
                                                               bool single) const = 0;
  // The final result of one bucket from its parts (possibly none), in segment order.
  virtual AggResult merge(std::span<const PartialBucket> parts) const = 0;
  // The whole partial (every bucket number it answers for) as bytes, so that another process
  // can merge it with the partials of other indexes (the shards of a sharded index); decode
  // reads it back from bytes that are untrusted, checking every count against the bytes left.
  // Kinds without a byte form fail with not_supported_yet.
  virtual Result<void> encode(const AggPartial& partial, Bytes& out) const;
  virtual Result<std::unique_ptr<AggPartial>> decode(ByteReader& in,
                                                     const PartialBytes& bytes) const;
};

[[nodiscard]] Result<std::unique_ptr<BucketedAggregator>> make_bucketed_aggregator(
    const AggregationDef& definition, const AggContext& context);

using PartialList = std::vector<std::unique_ptr<AggPartial>>;

// The partial of a list of aggregations, one entry each.
struct ListPartial final : AggPartial {
  PartialList parts;
};

// The sub-aggregations' partials of one final bucket in one segment.
struct SubBucket {
  const PartialList* partials;
  uint32_t bucket;
};

// The collectors of a list of aggregations in one segment, fed together.
class SubCollectors {
 public:
  SubCollectors() = default;
  explicit SubCollectors(std::vector<std::unique_ptr<BucketedCollector>> collectors)
      : collectors_(std::move(collectors)) {}
  bool empty() const { return collectors_.empty(); }
  void collect(const uint32_t* docs, const uint32_t* buckets, size_t n) {
    for (auto& collector : collectors_) collector->collect(docs, buckets, n);
  }
  void collect_in(uint32_t bucket, const uint32_t* docs, size_t n) {
    for (auto& collector : collectors_) collector->collect_in(bucket, docs, n);
  }
  void collect_range(uint32_t bucket, uint32_t first, uint32_t end) {
    for (auto& collector : collectors_) collector->collect_range(bucket, first, end);
  }
  PartialList harvest();
  Result<void> status() const {
    for (const auto& collector : collectors_) KESA_TRY(collector->status());
    return {};
  }

 private:
  std::vector<std::unique_ptr<BucketedCollector>> collectors_;
};

// Buffers (document, bucket) pairs for sub-collectors and hands them over a run at a time.
class SubBatch {
 public:
  explicit SubBatch(SubCollectors& target) : target_(target) {}
  ~SubBatch() { flush(); }
  void add(uint32_t doc, uint32_t bucket) {
    docs_[size_] = doc;
    buckets_[size_] = bucket;
    if (++size_ == kAggRun) flush();
  }
  void flush() {
    if (size_ > 0) target_.collect(docs_, buckets_, size_);
    size_ = 0;
  }

 private:
  SubCollectors& target_;
  uint32_t docs_[kAggRun];
  uint32_t buckets_[kAggRun];
  size_t size_ = 0;
};

// A list of named aggregations: the sub-aggregations of a bucket kind, or a request's top level.
class SubAggregators {
 public:
  [[nodiscard]] static Result<SubAggregators> build(const std::vector<NamedAggregation>& list,
                                                    const AggContext& context);
  bool empty() const { return aggregators_.empty(); }
  size_t size() const { return aggregators_.size(); }
  const BucketedAggregator& aggregator(size_t i) const { return *aggregators_[i]; }

  [[nodiscard]] Result<SubCollectors> collectors(const SegmentReader& segment, bool single) const;
  // The results of one final bucket, by name; each aggregation merges the parts of its own.
  std::vector<NamedAggResult> merge(std::span<const SubBucket> parts) const;
  // One partial per aggregation, each by its aggregator's encode and decode.
  [[nodiscard]] Result<void> encode(const PartialList& partials, Bytes& out) const;
  [[nodiscard]] Result<PartialList> decode(ByteReader& in, const PartialBytes& bytes) const;

 private:
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<BucketedAggregator>> aggregators_;
};

// The column of the field of that name in the segment, shared with the segment reader; null when
// the segment has no such field or no column for it. An error only for corrupt bytes.
[[nodiscard]] Result<std::shared_ptr<const Column>> field_column(const SegmentReader& segment,
                                                                 std::string_view field);

inline bool is_integer_column(const Column& column) {
  const ColumnEncoding e = column.encoding();
  return e == ColumnEncoding::kPlainI64 || e == ColumnEncoding::kConstI64 ||
         e == ColumnEncoding::kPackedI64;
}
inline bool is_numeric_column(const Column& column) {
  return is_integer_column(column) || column.encoding() == ColumnEncoding::kPlainF64 ||
         column.encoding() == ColumnEncoding::kConstF64;
}

// A stored NaN is no number: every aggregation passes over it as over a missing value, so that
// no sum, bound or bucket turns NaN.
template <typename T>
inline bool is_number(T value) {
  if constexpr (std::is_same_v<T, double>) {
    return value == value;
  } else {
    return true;
  }
}

// Calls visit(i, value) for each of the n documents (n at most kAggRun) that has a value, in
// order, reading the column a run at a time: T is double for any numeric column, int64_t for
// the integers of an integer column, uint32_t for the ordinals of a string column.
template <typename T, typename Visit>
inline void for_each_value(const Column& column, const uint32_t* docs, size_t n, Visit&& visit) {
  T values[kAggRun];
  if constexpr (std::is_same_v<T, uint32_t>) {
    column.get_ordinal_run(docs, n, values);
    for (size_t i = 0; i < n; ++i) {
      if (values[i] != kNoOrdinal) visit(i, values[i]);
    }
  } else {
    uint8_t present[kAggRun];
    if constexpr (std::is_same_v<T, int64_t>) {
      column.get_i64_run(docs, n, values, present);
    } else {
      column.get_f64_run(docs, n, values, present);
    }
    for (size_t i = 0; i < n; ++i) {
      if (present[i] && is_number(values[i])) visit(i, values[i]);
    }
  }
}

// Reads [first, end) of the column 64 documents at a time: a block whose documents all have a
// value goes whole to whole(block_first, values, n), the others value by value to
// visit(doc, value). T is double for any numeric column, int64_t for the integers of an integer
// column, uint32_t for the ordinals of a string column.
template <typename T, typename Whole, typename Visit>
inline void for_each_block_in(const Column& column, uint32_t first, uint32_t end, Whole&& whole,
                              Visit&& visit) {
  T values[64];
  while (first < end) {
    const size_t n = std::min<size_t>(64, end - first);
    uint64_t present;
    if constexpr (std::is_same_v<T, int64_t>) {
      present = column.get_i64_block(first, n, values);
    } else if constexpr (std::is_same_v<T, double>) {
      present = column.get_f64_block(first, n, values);
    } else {
      present = column.get_ordinal_block(first, n, values);
    }
    if (present == (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1)) {
      whole(first, static_cast<const T*>(values), n);
    } else {
      for (uint64_t bits = present; bits != 0; bits &= bits - 1) {
        const auto i = static_cast<uint32_t>(std::countr_zero(bits));
        if (is_number(values[i])) visit(first + i, values[i]);
      }
    }
    first += static_cast<uint32_t>(n);
  }
}

// Calls visit(doc, value) for every document of [first, end) that has a value, in order.
template <typename T, typename Visit>
inline void for_each_value_in(const Column& column, uint32_t first, uint32_t end,
                              Visit&& visit) {
  for_each_block_in<T>(
      column, first, end,
      [&](uint32_t block, const T* values, size_t n) {
        for (size_t i = 0; i < n; ++i) {
          if (is_number(values[i])) visit(block + static_cast<uint32_t>(i), values[i]);
        }
      },
      visit);
}

// Grows `states` so that index `bucket` exists.
template <typename T>
inline T& state_at(std::vector<T>& states, uint32_t bucket) {
  if (bucket >= states.size()) states.resize(size_t{bucket} + 1);
  return states[bucket];
}

// Keeps the best `size` of the candidates offered: the highest counts, equal counts by
// ascending key. Holds at most min(size, offered) candidates.
template <typename Key>
class TopBuckets {
 public:
  struct Candidate {
    Key key;
    uint64_t count;
    size_t tag;  // the caller's
  };
  explicit TopBuckets(uint64_t size) : size_(size) {}

  void offer(const Key& key, uint64_t count, size_t tag) {
    if (size_ == 0) return;
    Candidate candidate{key, count, tag};
    if (heap_.size() < size_) {
      heap_.push_back(candidate);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(candidate, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = candidate;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }
  std::vector<Candidate> take_sorted() {
    std::sort(heap_.begin(), heap_.end(), better);
    return std::move(heap_);
  }

 private:
  // The heap's front is the worst candidate kept.
  static bool better(const Candidate& a, const Candidate& b) {
    return a.count != b.count ? a.count > b.count : a.key < b.key;
  }
  uint64_t size_;
  std::vector<Candidate> heap_;
};

}  // namespace kesa
