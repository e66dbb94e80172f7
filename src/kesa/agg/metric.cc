/*
 * Implements the metric aggregations (numeric statistics, cardinality, percentiles and top hits),
 * each as a per-segment collector paired with an aggregator. The aggregator's collector() builds a
 * collector for one segment. That collector receives matching documents with their bucket numbers
 * through collect, collect_in or collect_range, keeps one state per bucket, and harvest() moves
 * those states into an AggPartial. Except for top hits, the aggregator can encode a partial to
 * bytes and decode it back. merge() then folds one bucket's states from many partials into an
 * AggResult, so a bucket's result can combine segments and processes.
 */
#include "kesa/agg/metric.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "kesa/agg/hll.h"
#include "kesa/agg/partial_codec.h"
#include "kesa/agg/tdigest.h"
#include "kesa/core/json.h"

namespace kesa {

namespace {

// __extension__ lets the GCC/Clang 128-bit integer types be named without pedantic warnings; they
// hold integer sums that cannot overflow for any realistic count of int64 values.
__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------------
// Numeric statistics

struct StatsState {
  uint64_t count = 0;
  Int128 integer_sum = 0;  // values of integer columns, exactly
  double float_sum = 0;    // values of double columns
  double sum_of_squares = 0;
  // The double extremes start at the infinities, so the first value replaces them and an empty
  // state leaves merge's own infinities untouched.
  double min = kInfinity;  // of double values
  double max = -kInfinity;
  // The integer extremes start inverted (min above max); merge reads integer_min <= integer_max as
  // "at least one integer value was seen".
  int64_t integer_min = std::numeric_limits<int64_t>::max();  // of integer values
  int64_t integer_max = std::numeric_limits<int64_t>::min();
  // Moments about `shift` (the bucket's first value), for the variance.
  double shift = 0;
  // Sums about the shift stay small when values are large and close together, which keeps the
  // variance from losing its digits to cancellation.
  double shifted_sum = 0;
  double shifted_squares = 0;
};

// What a metric type needs from each value.
struct StatsNeeds {
  bool sum;
  bool min_max;
  bool squares;
};

// Maps a metric type to the work each value needs; value_count needs none, because the count is
// always incremented.
constexpr StatsNeeds needs_of(MetricType type) {
  switch (type) {
    case MetricType::kAvg:
    case MetricType::kSum:
      return {true, false, false};
    case MetricType::kMin:
    case MetricType::kMax:
      return {false, true, false};
    case MetricType::kValueCount:
      return {false, false, false};
    case MetricType::kStats:
      return {true, true, false};
    case MetricType::kExtendedStats:
      return {true, true, true};
  }
  // Reached only by a type value outside the listed cases; doing all the work is a correct
  // superset.
  return {true, true, true};
}

// Adds one value to a state. The flags are compile-time, so each collector instantiation carries
// only the work its metric needs. V is int64_t for integer columns and double otherwise.
template <bool kSum, bool kMinMax, bool kSquares, typename V>
inline void accumulate(StatsState& s, V value) {
  const auto d = static_cast<double>(value);
  if constexpr (kSum) {
    // Integers go into the exact 128-bit sum and doubles into the double sum; merge adds the two
    // only at the end.
    if constexpr (std::is_integral_v<V>) {
      s.integer_sum += value;
    } else {
      s.float_sum += d;
    }
  }
  if constexpr (kMinMax) {
    if constexpr (std::is_integral_v<V>) {
      // Integer extremes are compared as integers, so values above 2^53 keep their exact order.
      s.integer_min = value < s.integer_min ? value : s.integer_min;
      s.integer_max = value > s.integer_max ? value : s.integer_max;
    } else {
      s.min = d < s.min ? d : s.min;
      s.max = d > s.max ? d : s.max;
    }
  }
  if constexpr (kSquares) {
    // The first value becomes the shift, so its own shifted term is 0. Example: values 10 and 12
    // give shifted_sum 2 and shifted_squares 4.
    if (s.count == 0) s.shift = d;
    const double x = d - s.shift;
    s.shifted_sum += x;
    s.shifted_squares += x * x;
    s.sum_of_squares += d * d;
  }
  ++s.count;
}

// One state per bucket, indexed by the bucket number the collector was given.
struct StatsPartial final : AggPartial {
  std::vector<StatsState> states;  // by bucket
};

// Collects numeric values into StatsState by bucket. A column that is missing or not numeric
// leaves column_ null, and every collect method then returns at once, so buckets keep no state for
// this segment.
template <bool kSum, bool kMinMax, bool kSquares>
class StatsCollector final : public BucketedCollector {
 public:
  StatsCollector(std::shared_ptr<const Column> column, uint32_t doc_count)
      : column_(std::move(column)), doc_count_(doc_count) {
    if (column_ && !is_numeric_column(*column_)) column_.reset();
    integers_ = column_ && is_integer_column(*column_);
  }

  // Documents arrive with each one's own bucket, so each value looks up its state through
  // state_at.
  void collect(const uint32_t* docs, const uint32_t* buckets, size_t n) override {
    if (!column_) return;
    const auto visit = [&](size_t i, auto v) { add(state_at(states_, buckets[i]), v); };
    if (integers_) {
      for_each_value<int64_t>(*column_, docs, n, visit);
    } else {
      for_each_value<double>(*column_, docs, n, visit);
    }
  }

  // Works on a copy of the bucket's state and writes it back at the end. The loop never touches
  // the vector, and the state stays in registers instead of memory.
  void collect_in(uint32_t bucket, const uint32_t* docs, size_t n) override {
    if (!column_) return;
    StatsState& target = state_at(states_, bucket);
    StatsState s = target;  // a local copy the compiler keeps in registers
    const auto visit = [&](size_t, auto v) { add(s, v); };
    if (integers_) {
      for_each_value<int64_t>(*column_, docs, n, visit);
    } else {
      for_each_value<double>(*column_, docs, n, visit);
    }
    target = s;
  }

  // Collects the documents [first, end) of one bucket. Constant columns take a multiply instead of
  // a loop, and some whole-segment cases read only column metadata.
  void collect_range(uint32_t bucket, uint32_t first, uint32_t end) override {
    if (!column_) return;
    const ColumnEncoding encoding = column_->encoding();
    if (encoding == ColumnEncoding::kConstI64 || encoding == ColumnEncoding::kConstF64) {
      add_constant(state_at(states_, bucket), first, end);
      return;
    }
    // Only count, min and max wanted and every document of the segment matches: the column's
    // stored extremes are those of the matching documents, so no value is read. (Integers
    // only: a double column may hold NaN entries, which count as no value.)
    if constexpr (!kSum && !kSquares) {
      // first == 0 and end >= doc_count_ means the range is the whole segment; the stored extremes
      // are then exact for it.
      if (integers_ && first == 0 && end >= doc_count_) {
        const uint32_t n = column_->count_values(first, end);
        if (n == 0) return;
        StatsState& s = state_at(states_, bucket);
        s.count += n;
        if constexpr (kMinMax) {
          // The stored extremes go into the double min and max; merge takes the smaller and larger
          // of these and the integer extremes, so either place gives the same result.
          s.min = std::min(s.min, column_->min());
          s.max = std::max(s.max, column_->max());
        }
        return;
      }
    }
    // The general path: integer columns come in blocks of present values through add_block, with
    // single values through visit; double columns go value by value.
    StatsState& target = state_at(states_, bucket);
    StatsState s = target;
    const auto visit = [&](uint32_t, auto v) { add(s, v); };
    if (integers_) {
      for_each_block_in<int64_t>(
          *column_, first, end,
          [&](uint32_t, const int64_t* values, size_t n) { add_block(s, values, n); }, visit);
    } else {
      for_each_value_in<double>(*column_, first, end, visit);
    }
    target = s;
  }

  // Moves the states out; the collector is left with none.
  std::unique_ptr<AggPartial> harvest() override {
    auto partial = std::make_unique<StatsPartial>();
    partial->states = std::move(states_);
    return partial;
  }

 private:
  template <typename V>
  static void add(StatsState& s, V value) {
    accumulate<kSum, kMinMax, kSquares>(s, value);
  }

  // A block of integers, all present: the sum in two 64-bit halves (no carries to follow
  // value by value), the extremes compared as integers.
  static void add_block(StatsState& s, const int64_t* values, size_t n) {
    // Extended stats needs the shifted moments value by value, so it takes the per-value path.
    if constexpr (kSquares) {
      for (size_t i = 0; i < n; ++i) add(s, values[i]);
      return;
    }
    // Each int64 is split into a signed upper half (v >> 32) and an unsigned lower 32 bits, and
    // each half is summed in 64 bits. Example: v = -1 gives high -1 and low 4294967295, and -1 *
    // 2^32 + 4294967295 = -1. Neither half overflows for fewer than 2^32 values.
    uint64_t low = 0;
    int64_t high = 0;
    int64_t min = s.integer_min;
    int64_t max = s.integer_max;
    for (size_t i = 0; i < n; ++i) {
      const int64_t v = values[i];
      if constexpr (kSum) {
        low += static_cast<uint32_t>(v);
        high += v >> 32;
      }
      if constexpr (kMinMax) {
        min = v < min ? v : min;
        max = v > max ? v : max;
      }
    }
    // Rebuilds the block's sum as high * 2^32 + low in 128 bits and adds it once.
    if constexpr (kSum) s.integer_sum += static_cast<Int128>(high) * 4294967296 + low;
    // Writing the extremes back is harmless when kMinMax is off, because they then still hold the
    // values read from the state.
    s.integer_min = min;
    s.integer_max = max;
    s.count += n;
  }

  // A constant column: the n documents of the range that have a value all hold the one value,
  // so the state takes n of it at once.
  void add_constant(StatsState& s, uint32_t first, uint32_t end) {
    // n counts only the documents that have a value. With n > 0 the scan below must find one, so
    // it stops inside the range.
    const uint32_t n = column_->count_values(first, end);
    if (n == 0) return;
    uint32_t doc = first;
    while (!column_->has_value(doc)) ++doc;
    const double x =
        integers_ ? static_cast<double>(*column_->get_i64(doc)) : *column_->get_f64(doc);
    // If the one value is not a number, the whole range adds nothing, count included.
    if (!is_number(x)) return;
    if constexpr (kSum) {
      if (integers_) {
        // For integers the sum multiplies the exact int64 by n in 128 bits. Example: 7 in 3
        // documents adds 21 and raises count by 3.
        s.integer_sum += static_cast<Int128>(*column_->get_i64(doc)) * n;
      } else {
        s.float_sum += x * n;
      }
    }
    if constexpr (kMinMax) {
      s.min = std::min(s.min, x);
      s.max = std::max(s.max, x);
    }
    if constexpr (kSquares) {
      // The shifted moments take n copies of one deviation d: shifted_sum gains d * n and
      // shifted_squares gains d * d * n. A fresh state shifts by x, so both get 0.
      if (s.count == 0) s.shift = x;
      const double d = x - s.shift;
      s.shifted_sum += d * n;
      s.shifted_squares += d * d * n;
      s.sum_of_squares += x * x * n;
    }
    s.count += n;
  }

  std::shared_ptr<const Column> column_;
  uint32_t doc_count_;
  bool integers_ = false;
  std::vector<StatsState> states_;
};

// One aggregator for avg, sum, min, max, value_count, stats and extended_stats; the definition's
// type picks which work the collector does and what merge reports.
class StatsAggregator final : public BucketedAggregator {
 public:
  explicit StatsAggregator(MetricAgg definition) : definition_(std::move(definition)) {}

  // Every state as twelve fixed 8-byte words.
  Result<void> encode(const AggPartial& partial, Bytes& out) const override {
    // The 128-bit integer sum goes out as its low then high 64 bits; each double uses append_f64.
    const auto& states = static_cast<const StatsPartial&>(partial).states;
    append_varint(out, states.size());
    for (const StatsState& s : states) {
      append_le<uint64_t>(out, s.count);
      append_le<uint64_t>(out, static_cast<uint64_t>(s.integer_sum));
      // The shift is done on the unsigned type, so a negative sum splits into its two's-complement
      // halves.
      append_le<uint64_t>(out, static_cast<uint64_t>(static_cast<UInt128>(s.integer_sum) >> 64));
      for (double d : {s.float_sum, s.sum_of_squares, s.min, s.max}) append_f64(out, d);
      append_le<uint64_t>(out, static_cast<uint64_t>(s.integer_min));
      append_le<uint64_t>(out, static_cast<uint64_t>(s.integer_max));
      for (double d : {s.shift, s.shifted_sum, s.shifted_squares}) append_f64(out, d);
    }
    return {};
  }

  Result<std::unique_ptr<AggPartial>> decode(ByteReader& in, const PartialBytes&) const override {
    // 12 * 8 is the encoded size of one state, as written by encode.
    KESA_ASSIGN_OR_RETURN(const uint64_t n, read_count(in, 12 * 8));
    auto partial = std::make_unique<StatsPartial>();
    partial->states.resize(n);
    for (StatsState& s : partial->states) {
      KESA_ASSIGN_OR_RETURN(s.count, in.u64());
      KESA_ASSIGN_OR_RETURN(const uint64_t low, in.u64());
      KESA_ASSIGN_OR_RETURN(const uint64_t high, in.u64());
      // Rejoins the halves in unsigned 128 bits before the signed cast, so negative sums come back
      // unchanged.
      s.integer_sum = static_cast<Int128>((static_cast<UInt128>(high) << 64) | low);
      for (double* d : {&s.float_sum, &s.sum_of_squares, &s.min, &s.max}) {
        KESA_ASSIGN_OR_RETURN(*d, in.f64());
      }
      KESA_ASSIGN_OR_RETURN(const uint64_t min, in.u64());
      KESA_ASSIGN_OR_RETURN(const uint64_t max, in.u64());
      s.integer_min = static_cast<int64_t>(min);
      s.integer_max = static_cast<int64_t>(max);
      for (double* d : {&s.shift, &s.shifted_sum, &s.shifted_squares}) {
        KESA_ASSIGN_OR_RETURN(*d, in.f64());
      }
    }
    return std::unique_ptr<AggPartial>(std::move(partial));
  }

  Result<std::unique_ptr<BucketedCollector>> collector(const SegmentReader& segment,
                                                       bool /*single*/) const override {
    // The five instantiations cover every StatsNeeds combination that needs_of returns. The
    // template lambda picks one at run time, and each one compiles its own accumulate.
    KESA_ASSIGN_OR_RETURN(std::shared_ptr<const Column> column,
                          field_column(segment, definition_.field));
    const StatsNeeds needs = needs_of(definition_.type);
    const uint32_t docs = segment.doc_count();
    std::unique_ptr<BucketedCollector> made;
    const auto make = [&]<bool kSum, bool kMinMax, bool kSquares>() {
      made = std::make_unique<StatsCollector<kSum, kMinMax, kSquares>>(std::move(column), docs);
    };
    if (needs.squares) {
      make.template operator()<true, true, true>();
    } else if (needs.sum && needs.min_max) {
      make.template operator()<true, true, false>();
    } else if (needs.sum) {
      make.template operator()<true, false, false>();
    } else if (needs.min_max) {
      make.template operator()<false, true, false>();
    } else {
      make.template operator()<false, false, false>();
    }
    return made;
  }

  AggResult merge(std::span<const PartialBucket> parts) const override {
    uint64_t count = 0;
    Int128 integer_sum = 0;
    double float_sum = 0;
    double squares = 0;
    double min = kInfinity;
    double max = -kInfinity;
    // Chan's pairwise update: each part is folded in with its own mean and m2, so no part's raw
    // moments are shifted by another part's origin.
    double mean = 0;  // mean and sum of squared deviations so far (parallel variance)
    double m2 = 0;
    for (const PartialBucket& part : parts) {
      const auto& states = static_cast<const StatsPartial*>(part.partial)->states;
      // A partial may have fewer states than the bucket number, when that bucket had no documents
      // in its segment.
      if (part.bucket >= states.size()) continue;
      const StatsState& s = states[part.bucket];
      if (s.count == 0) continue;
      const auto n = static_cast<double>(s.count);
      // A part's mean and squared deviations come from its shifted moments. Example: shift 1 and
      // values 1 and 3 give x = 0 and 2, so mean = 1 + 2/2 = 2 and m2 = 4 - 4/2 = 2. Rounding can
      // drive m2 slightly negative, so it is clamped at 0.
      const double part_mean = s.shift + s.shifted_sum / n;
      const double part_m2 = std::max(s.shifted_squares - s.shifted_sum * s.shifted_sum / n, 0.0);
      const double before = static_cast<double>(count);
      // Example: a part with mean 2, count 2 and m2 2 (values 1 and 3), then a part with value 5.
      // delta is 3, the mean becomes 2 + 3*1/3 = 3, and m2 becomes 2 + 9*2*1/3 = 8, which is the
      // sum of squared deviations of 1, 3 and 5.
      const double delta = part_mean - mean;
      mean += delta * n / (before + n);
      m2 += part_m2 + delta * delta * before * n / (before + n);
      count += s.count;
      integer_sum += s.integer_sum;
      float_sum += s.float_sum;
      squares += s.sum_of_squares;
      min = std::min(min, s.min);
      max = std::max(max, s.max);
      // Converting after comparing gives the same extremes: the conversion keeps the order.
      if (s.integer_min <= s.integer_max) {
        min = std::min(min, static_cast<double>(s.integer_min));
        max = std::max(max, static_cast<double>(s.integer_max));
      }
    }
    AggResult::Metric metric;
    // With no values in any part, the metric is returned with nothing set.
    if (count == 0) return AggResult{metric};
    const auto n = static_cast<double>(count);
    // The exact integer sum and the double sum are joined only here, so integer columns lose
    // precision once at most.
    const double sum = static_cast<double>(integer_sum) + float_sum;
    const double avg = sum / n;
    switch (definition_.type) {
      case MetricType::kAvg:
        metric.value = avg;
        break;
      case MetricType::kSum:
        metric.value = sum;
        break;
      case MetricType::kMin:
        metric.value = min;
        break;
      case MetricType::kMax:
        metric.value = max;
        break;
      case MetricType::kValueCount:
        metric.value = n;
        break;
      case MetricType::kStats:
      case MetricType::kExtendedStats:
        metric.value = avg;
        metric.extras = {{"count", n}, {"min", min}, {"max", max}, {"sum", sum}};
        if (definition_.type == MetricType::kExtendedStats) {
          // Population variance: the summed squared deviations divided by the count.
          const double variance = m2 / n;
          const double deviation = std::sqrt(variance);
          metric.extras["sum_of_squares"] = squares;
          metric.extras["variance"] = variance;
          metric.extras["std_deviation"] = deviation;
          // The bounds lie two standard deviations above and below the mean.
          metric.extras["std_deviation_bounds.upper"] = avg + 2 * deviation;
          metric.extras["std_deviation_bounds.lower"] = avg - 2 * deviation;
        }
        break;
    }
    return AggResult{metric};
  }

 private:
  MetricAgg definition_;
};

// ---------------------------------------------------------------------------------------------
// Cardinality

struct CardinalityPartial final : AggPartial {
  // A single collector fills one register array directly. Sketches are used only when a collector
  // serves several buckets.
  std::vector<uint8_t> registers;  // bucket 0 of a single collector
  std::vector<HllSketch> sketches;  // by bucket otherwise
};

// Hashes field values into HyperLogLog registers by bucket. Keyword columns work on dictionary
// ordinals, and each distinct term is hashed by its bytes, so equal terms agree across segments
// whose ordinals differ. Numbers are hashed through hll_hash_number.
class CardinalityCollector final : public BucketedCollector {
 public:
  CardinalityCollector(std::shared_ptr<const Column> column, uint8_t p, bool single)
      : column_(std::move(column)), p_(p), single_(single) {
    if (column_) {
      // A column that is neither keywords nor numeric leaves column_ null, and collection then
      // does nothing.
      keywords_ = column_->encoding() == ColumnEncoding::kStrings;
      if (!keywords_ && !is_numeric_column(*column_)) column_.reset();
    }
  }

  void collect(const uint32_t* docs, const uint32_t* buckets, size_t n) override {
    if (!column_) return;
    if (keywords_) {
      uint32_t ordinals[kAggRun];
      column_->get_ordinal_run(docs, n, ordinals);
      // With one bucket, ordinals are only marked in a bitset; harvest hashes each distinct term
      // once.
      if (single_) return mark_seen(ordinals, n);
      // With several buckets, every term's hash is computed once per segment and looked up by
      // ordinal.
      const uint64_t* hashes = ordinal_hashes();
      for (size_t i = 0; i < n; ++i) {
        if (ordinals[i] != kNoOrdinal) state_at(sketches_, buckets[i]).add(hashes[ordinals[i]], p_);
      }
      return;
    }
    // Numeric values are hashed as they come.
    for_each_value<double>(*column_, docs, n, [&](size_t i, double v) {
      if (single_) {
        hll_add(registers().data(), p_, hll_hash_number(v));
      } else {
        state_at(sketches_, buckets[i]).add(hll_hash_number(v), p_);
      }
    });
  }

  void collect_in(uint32_t bucket, const uint32_t* docs, size_t n) override {
    // The bitset and register shortcuts hold only for a single collector; other cases use
    // BucketedCollector's default handling.
    if (!column_ || !single_) return BucketedCollector::collect_in(bucket, docs, n);
    if (keywords_) {
      uint32_t ordinals[kAggRun];
      column_->get_ordinal_run(docs, n, ordinals);
      return mark_seen(ordinals, n);
    }
    uint8_t* regs = registers().data();
    for_each_value<double>(*column_, docs, n,
                    [&](size_t, double v) { hll_add(regs, p_, hll_hash_number(v)); });
  }

  void collect_range(uint32_t bucket, uint32_t first, uint32_t end) override {
    if (!column_ || !single_) return BucketedCollector::collect_range(bucket, first, end);
    if (keywords_) {
      // Marks each ordinal present in the range; the bitset has one bit per dictionary entry.
      uint64_t* seen = seen_words();
      for_each_value_in<uint32_t>(*column_, first, end, [&](uint32_t, uint32_t o) {
        seen[o >> 6] |= uint64_t{1} << (o & 63);
      });
      return;
    }
    uint8_t* regs = registers().data();
    for_each_value_in<double>(*column_, first, end,
                              [&](uint32_t, double v) { hll_add(regs, p_, hll_hash_number(v)); });
  }

  std::unique_ptr<AggPartial> harvest() override {
    auto partial = std::make_unique<CardinalityPartial>();
    // Turns the seen-ordinal bitset into register updates. bits &= bits - 1 clears the lowest set
    // bit, so the loop runs once per set bit, and countr_zero gives that bit's position within the
    // word.
    if (!seen_.empty()) {
      // Each keyword seen is hashed once, by its bytes.
      uint8_t* regs = registers().data();
      for (size_t word = 0; word < seen_.size(); ++word) {
        for (uint64_t bits = seen_[word]; bits != 0; bits &= bits - 1) {
          const auto ordinal = static_cast<uint32_t>(word * 64 + std::countr_zero(bits));
          hll_add(regs, p_, hll_hash_bytes(column_->dictionary_term(ordinal)));
        }
      }
    }
    partial->registers = std::move(registers_);
    partial->sketches = std::move(sketches_);
    return partial;
  }

 private:
  std::vector<uint8_t>& registers() {
    // Allocated on first use, so a collector that never sees a value harvests empty registers, and
    // encode then writes no pairs.
    if (registers_.empty()) registers_.assign(size_t{1} << p_, 0);
    return registers_;
  }

  uint64_t* seen_words() {
    // Rounds up to whole 64-bit words. Example: 130 entries take 3 words.
    if (seen_.empty()) seen_.assign((size_t{column_->dictionary_size()} + 63) / 64, 0);
    return seen_.data();
  }
  void mark_seen(const uint32_t* ordinals, size_t n) {
    uint64_t* seen = seen_words();
    for (size_t i = 0; i < n; ++i) {
      const uint32_t o = ordinals[i];
      if (o != kNoOrdinal) seen[o >> 6] |= uint64_t{1} << (o & 63);
    }
  }

  // The hash of every dictionary entry, computed on first use.
  const uint64_t* ordinal_hashes() {
    if (hashes_.empty() && column_->dictionary_size() > 0) {
      hashes_.resize(column_->dictionary_size());
      for (uint32_t o = 0; o < hashes_.size(); ++o) {
        hashes_[o] = hll_hash_bytes(column_->dictionary_term(o));
      }
    }
    return hashes_.data();
  }

  std::shared_ptr<const Column> column_;
  uint8_t p_;
  bool single_;
  bool keywords_ = false;
  std::vector<uint8_t> registers_;
  std::vector<uint64_t> seen_;  // one bit per ordinal (single, keywords)
  std::vector<uint64_t> hashes_;  // by ordinal (several buckets, keywords)
  std::vector<HllSketch> sketches_;
};

// Computes the precision p once from the definition's precision_threshold; every collector,
// encode, decode and merge uses the same 2^p registers.
class CardinalityAggregator final : public BucketedAggregator {
 public:
  explicit CardinalityAggregator(CardinalityAgg definition)
      : definition_(std::move(definition)), p_(hll_precision(definition_.precision_threshold)) {}

  Result<std::unique_ptr<BucketedCollector>> collector(const SegmentReader& segment,
                                                       bool single) const override {
    KESA_ASSIGN_OR_RETURN(std::shared_ptr<const Column> column,
                          field_column(segment, definition_.field));
    return std::unique_ptr<BucketedCollector>(
        std::make_unique<CardinalityCollector>(std::move(column), p_, single));
  }

  // Each bucket's registers as (register, rank) pairs of the raised ones: the single
  // collector's registers first, then one list per bucket sketch.
  Result<void> encode(const AggPartial& any, Bytes& out) const override {
    // Only raised registers are written, first their count and then (index varint, rank byte) for
    // each. Example: registers [0, 3, 0, 1] give 2, (1, 3), (3, 1).
    const auto& partial = static_cast<const CardinalityPartial&>(any);
    const auto append_registers = [&](std::span<const uint8_t> registers) {
      size_t raised = 0;
      for (uint8_t r : registers) raised += r != 0;
      append_varint(out, raised);
      for (size_t i = 0; i < registers.size(); ++i) {
        if (registers[i] == 0) continue;
        append_varint(out, i);
        out.push_back(registers[i]);
      }
    };
    append_registers(partial.registers);
    append_varint(out, partial.sketches.size());
    // Each sketch is first expanded into full registers, so its encoding is the same whether it
    // ended sparse or dense.
    std::vector<uint8_t> registers;
    for (const HllSketch& sketch : partial.sketches) {
      registers.assign(size_t{1} << p_, 0);
      sketch.merge_into(registers);
      append_registers(registers);
    }
    return {};
  }

  Result<std::unique_ptr<AggPartial>> decode(ByteReader& in, const PartialBytes&) const override {
    const auto read_pairs = [&]() -> Result<std::vector<uint32_t>> {
      // At least two bytes per pair: a one-byte varint index and the rank byte.
      KESA_ASSIGN_OR_RETURN(const uint64_t n, read_count(in, 2));
      std::vector<uint32_t> pairs(n);
      for (uint32_t& pair : pairs) {
        KESA_ASSIGN_OR_RETURN(const uint64_t index, in.varint());
        KESA_ASSIGN_OR_RETURN(const uint8_t rank, in.u8());
        // Indexes past 2^p and ranks above 64 cannot come from a p-bit sketch of 64-bit hashes, so
        // they are rejected before they reach the registers.
        if (index >= (uint64_t{1} << p_) || rank > 64) {
          return malformed_partial("cardinality register out of range");
        }
        // Packs index << 8 | rank as of_pairs expects; an index below 2^18 still fits in 32 bits
        // after the shift.
        pair = static_cast<uint32_t>(index << 8 | rank);
      }
      return pairs;
    };
    auto partial = std::make_unique<CardinalityPartial>();
    KESA_ASSIGN_OR_RETURN(const std::vector<uint32_t> single, read_pairs());
    // The single collector's registers are rebuilt as a full array, so merge can raise them
    // element by element as it does for a local partial.
    if (!single.empty()) {
      partial->registers.assign(size_t{1} << p_, 0);
      HllSketch::of_pairs(single).merge_into(partial->registers);
    }
    KESA_ASSIGN_OR_RETURN(const uint64_t buckets, read_count(in, 1));
    partial->sketches.reserve(buckets);
    for (uint64_t b = 0; b < buckets; ++b) {
      KESA_ASSIGN_OR_RETURN(std::vector<uint32_t> pairs, read_pairs());
      partial->sketches.push_back(HllSketch::of_pairs(std::move(pairs)));
    }
    return std::unique_ptr<AggPartial>(std::move(partial));
  }

  AggResult merge(std::span<const PartialBucket> parts) const override {
    AggResult::Metric metric;
    // No parts gives no value at all, while parts with empty registers give an estimate of 0.
    if (parts.empty()) return AggResult{metric};
    std::vector<uint8_t> registers(size_t{1} << p_, 0);
    for (const PartialBucket& part : parts) {
      const auto& partial = *static_cast<const CardinalityPartial*>(part.partial);
      // Only bucket 0 can carry single-collector registers. Taking the shorter length keeps the
      // loop inside both arrays.
      if (part.bucket == 0 && !partial.registers.empty()) {
        const size_t n = std::min(registers.size(), partial.registers.size());
        for (size_t i = 0; i < n; ++i) registers[i] = std::max(registers[i], partial.registers[i]);
      }
      if (part.bucket < partial.sketches.size()) {
        partial.sketches[part.bucket].merge_into(registers);
      }
    }
    // Because registers merge by maximum, the merged array is the sketch of the union of all
    // parts' values.
    metric.value = static_cast<double>(hll_estimate(registers));
    return AggResult{metric};
  }

 private:
  CardinalityAgg definition_;
  uint8_t p_;
};

// ---------------------------------------------------------------------------------------------
// Percentiles

struct PercentilesPartial final : AggPartial {
  std::vector<TDigest> digests;  // by bucket, compressed
};

// Feeds field values into one t-digest per bucket, each built with the definition's compression. A
// missing or non-numeric column makes every collect method a no-op.
class PercentilesCollector final : public BucketedCollector {
 public:
  PercentilesCollector(std::shared_ptr<const Column> column, double compression)
      : column_(std::move(column)), compression_(compression) {
    if (column_ && !is_numeric_column(*column_)) column_.reset();
  }

  void collect(const uint32_t* docs, const uint32_t* buckets, size_t n) override {
    if (!column_) return;
    for_each_value<double>(*column_, docs, n,
                           [&](size_t i, double v) { digest(buckets[i]).add(v); });
  }

  void collect_in(uint32_t bucket, const uint32_t* docs, size_t n) override {
    if (!column_) return;
    TDigest& target = digest(bucket);
    for_each_value<double>(*column_, docs, n, [&](size_t, double v) { target.add(v); });
  }

  void collect_range(uint32_t bucket, uint32_t first, uint32_t end) override {
    if (!column_) return;
    TDigest& target = digest(bucket);
    for_each_value_in<double>(*column_, first, end, [&](uint32_t, double v) { target.add(v); });
  }

  std::unique_ptr<AggPartial> harvest() override {
    auto partial = std::make_unique<PercentilesPartial>();
    // Compresses each digest before it is handed over, so encode writes its merged centroids.
    for (TDigest& d : digests_) d.compress();
    partial->digests = std::move(digests_);
    return partial;
  }

 private:
  // Appends empty digests up to the bucket, so bucket numbers index the vector directly.
  TDigest& digest(uint32_t bucket) {
    while (digests_.size() <= bucket) digests_.emplace_back(compression_);
    return digests_[bucket];
  }

  std::shared_ptr<const Column> column_;
  double compression_;
  std::vector<TDigest> digests_;
};

class PercentilesAggregator final : public BucketedAggregator {
 public:
  explicit PercentilesAggregator(PercentilesAgg definition) : definition_(std::move(definition)) {}

  Result<std::unique_ptr<BucketedCollector>> collector(const SegmentReader& segment,
                                                       bool /*single*/) const override {
    KESA_ASSIGN_OR_RETURN(std::shared_ptr<const Column> column,
                          field_column(segment, definition_.field));
    return std::unique_ptr<BucketedCollector>(
        std::make_unique<PercentilesCollector>(std::move(column), definition_.compression));
  }

  // Each bucket's digest as its centroids (mean and weight).
  Result<void> encode(const AggPartial& any, Bytes& out) const override {
    const auto& digests = static_cast<const PercentilesPartial&>(any).digests;
    append_varint(out, digests.size());
    for (const TDigest& digest : digests) {
      append_varint(out, digest.centroids().size());
      for (const TDigest::Centroid& c : digest.centroids()) {
        append_f64(out, c.mean);
        append_f64(out, c.weight);
      }
    }
    return {};
  }

  Result<std::unique_ptr<AggPartial>> decode(ByteReader& in, const PartialBytes&) const override {
    auto partial = std::make_unique<PercentilesPartial>();
    KESA_ASSIGN_OR_RETURN(const uint64_t buckets, read_count(in, 1));
    partial->digests.reserve(buckets);
    for (uint64_t b = 0; b < buckets; ++b) {
      // 16 is the encoded size of one centroid: two 8-byte doubles.
      KESA_ASSIGN_OR_RETURN(const uint64_t n, read_count(in, 16));
      std::vector<TDigest::Centroid> centroids(n);
      for (TDigest::Centroid& c : centroids) {
        KESA_ASSIGN_OR_RETURN(c.mean, in.f64());
        KESA_ASSIGN_OR_RETURN(c.weight, in.f64());
        // Sorted finite means and positive finite weights: what the digest's merge assumes.
        if (!std::isfinite(c.mean) || !std::isfinite(c.weight) || !(c.weight > 0) ||
            (&c != centroids.data() && (&c)[-1].mean > c.mean)) {
          return malformed_partial("invalid percentiles centroid");
        }
      }
      // The validated centroids become the bucket's digest with the definition's compression.
      partial->digests.push_back(TDigest::of_centroids(definition_.compression, std::move(centroids)));
    }
    return std::unique_ptr<AggPartial>(std::move(partial));
  }

  // Merges the bucket's digest from every part into one, then reads the requested percentiles from
  // it.
  AggResult merge(std::span<const PartialBucket> parts) const override {
    TDigest merged(definition_.compression);
    for (const PartialBucket& part : parts) {
      const auto& digests = static_cast<const PercentilesPartial*>(part.partial)->digests;
      if (part.bucket < digests.size()) merged.merge(digests[part.bucket]);
    }
    AggResult::Metric metric;
    // A bucket with no values gives an empty metric rather than quantiles of an empty digest.
    if (merged.total_weight() == 0) return AggResult{metric};
    metric.extras["count"] = merged.total_weight();
    for (double percent : definition_.percents) {
      // Each percent's result is stored under its percent_name. Example: 99.9 gives the key
      // "99.9".
      metric.extras[percent_name(percent)] = merged.quantile(percent);
    }
    return AggResult{metric};
  }

 private:
  PercentilesAgg definition_;
};

// ---------------------------------------------------------------------------------------------
// Top hits

struct TopHitsPartial final : AggPartial {
  // Points at the segment reader the documents came from; merge reads their sources through it, so
  // that reader must still be alive when merge runs.
  const SegmentReader* segment = nullptr;
  std::vector<std::vector<uint32_t>> docs;  // by bucket, the first `size` in document order
};

// Keeps, per bucket, the first size_ documents in the order they arrive; no ranking or score is
// involved.
class TopHitsCollector final : public BucketedCollector {
 public:
  TopHitsCollector(const SegmentReader& segment, uint64_t size) : segment_(segment), size_(size) {}

  void collect(const uint32_t* docs, const uint32_t* buckets, size_t n) override {
    if (size_ == 0) return;
    for (size_t i = 0; i < n; ++i) {
      std::vector<uint32_t>& kept = state_at(docs_, buckets[i]);
      // Once a bucket holds size_ documents, later ones are dropped.
      if (kept.size() < size_) kept.push_back(docs[i]);
    }
  }

  void collect_in(uint32_t bucket, const uint32_t* docs, size_t n) override {
    if (size_ == 0) return;
    std::vector<uint32_t>& kept = state_at(docs_, bucket);
    // The inner min keeps the subtraction from wrapping when kept already holds size_. Example:
    // size 3, 2 kept and n = 5 give take = 1.
    const size_t take = std::min<uint64_t>(n, size_ - std::min<uint64_t>(size_, kept.size()));
    kept.insert(kept.end(), docs, docs + take);
  }

  std::unique_ptr<AggPartial> harvest() override {
    auto partial = std::make_unique<TopHitsPartial>();
    partial->segment = &segment_;
    partial->docs = std::move(docs_);
    return partial;
  }

 private:
  const SegmentReader& segment_;
  uint64_t size_;
  std::vector<std::vector<uint32_t>> docs_;
};

class TopHitsAggregator final : public BucketedAggregator {
 public:
  // Top hits keeps the default encoding, since its partial is tied to a local segment reader.
  explicit TopHitsAggregator(TopHitsAgg definition) : definition_(definition) {}

  Result<std::unique_ptr<BucketedCollector>> collector(const SegmentReader& segment,
                                                       bool /*single*/) const override {
    return std::unique_ptr<BucketedCollector>(
        std::make_unique<TopHitsCollector>(segment, definition_.size));
  }

  // Sources are read only for the hits that make the final list.
  AggResult merge(std::span<const PartialBucket> parts) const override {
    AggResult::Hits hits;
    // Parts are taken in the order given, and each part's documents in collection order, until
    // size hits are gathered.
    for (const PartialBucket& part : parts) {
      const auto& partial = *static_cast<const TopHitsPartial*>(part.partial);
      if (part.bucket >= partial.docs.size()) continue;
      for (uint32_t doc : partial.docs[part.bucket]) {
        // Stops at the definition's size across all parts. Hits left out for unreadable sources do
        // not count toward it.
        if (hits.hits.size() >= definition_.size) return AggResult{std::move(hits)};
        // A source that cannot be read or parsed leaves its hit out.
        Result<std::optional<std::string>> source = partial.segment->get_source(doc);
        if (!source.ok() || !*source) continue;
        Result<Value> parsed = parse_json(**source);
        if (!parsed.ok()) continue;
        Object hit;
        // Each hit holds the segment-local document number and the parsed source.
        hit.insert_or_assign("_doc_id", static_cast<uint64_t>(doc));
        hit.insert_or_assign("_source", std::move(parsed).value());
        hits.hits.push_back(std::move(hit));
      }
    }
    return AggResult{std::move(hits)};
  }

 private:
  TopHitsAgg definition_;
};

}  // namespace

// Formats a percent as the shortest fixed-notation decimal that reads back to the same double.
// Example: 50.0 gives "50".
std::string percent_name(double percent) {
  // Leaves room for any double in fixed notation, whose integer part can run to about 309 digits.
  char buffer[400];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof(buffer), percent, std::chars_format::fixed);
  // On a conversion error it falls back to std::to_string's six-decimal form.
  if (ec != std::errc()) return std::to_string(percent);
  return std::string(buffer, end);
}

// One overload per definition type, so the caller's definition picks the aggregator at compile
// time.
std::unique_ptr<BucketedAggregator> make_metric_aggregator(const MetricAgg& definition) {
  return std::make_unique<StatsAggregator>(definition);
}
std::unique_ptr<BucketedAggregator> make_metric_aggregator(const CardinalityAgg& definition) {
  return std::make_unique<CardinalityAggregator>(definition);
}
std::unique_ptr<BucketedAggregator> make_metric_aggregator(const PercentilesAgg& definition) {
  return std::make_unique<PercentilesAggregator>(definition);
}
std::unique_ptr<BucketedAggregator> make_metric_aggregator(const TopHitsAgg& definition) {
  return std::make_unique<TopHitsAggregator>(definition);
}

}  // namespace kesa
