/*
 * Builds the collectors and aggregators for geo_bounds, geo_centroid and geohash_grid over a
 * segment's shared point column. A per-segment collector takes documents by batch, with a bucket
 * per document, or as a contiguous range for one bucket, and updates per-bucket state. The bounds
 * and centroid share one template, differing only in their State type. The grid numbers each
 * (bucket, cell) pair, counts it and forwards documents to the sub-collectors. harvest hands the
 * state over as a partial, encode and decode move partials to and from bytes, and merge sums the
 * partials of one bucket into the final result.
 */
#include "kesa/agg/geo.h"

#include "kesa/agg/partial_codec.h"

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "kesa/agg/id_table.h"
#include "kesa/agg/partial_codec.h"
#include "kesa/spatial/points.h"

namespace kesa {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The number of cells along each axis that quantize divides a coordinate into, before the shift to
// a precision.
constexpr double kTwoTo32 = 4294967296.0;

// The point column of the field of that name in the segment, or null when the segment has no
// such field or no points for it. An error only for corrupt bytes.
Result<std::shared_ptr<const GeoPointColumn>> point_column(const SegmentReader& segment,
                                                           std::string_view field) {
  // A field missing from this segment gives a null column, which each collector treats as having
  // no points.
  const std::optional<FieldInfo> info = segment.field_id(field);
  if (!info) return std::shared_ptr<const GeoPointColumn>();
  return segment.geo_points(info->field_id);
}

// Calls visit(doc, lat, lon) for each of the documents that has a point, in order. A stored
// NaN latitude marks a document without a point; a NaN longitude can only come from damaged
// bytes and counts the same.
template <typename Visit>
inline void for_each_point(const GeoPointColumn& points, const uint32_t* docs, size_t n,
                           Visit&& visit) {
  const uint32_t size = points.size();
  const double* lat = points.lat.data();
  const double* lon = points.lon.data();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t doc = docs[i];
    // A NaN never equals itself, so this test drops documents without a point. Doc numbers past
    // the column's end also count as having none. visit receives the position i in docs, not the
    // doc number, so callers index buckets[i] and docs[i] with it.
    if (doc < size && lat[doc] == lat[doc] && lon[doc] == lon[doc]) visit(i, lat[doc], lon[doc]);
  }
}

// Like for_each_point, but over the doc range [first, end), clamped to the column's size, and
// visit receives the doc number itself.
template <typename Visit>
inline void for_each_point_in(const GeoPointColumn& points, uint32_t first, uint32_t end,
                              Visit&& visit) {
  end = std::min(end, points.size());
  const double* lat = points.lat.data();
  const double* lon = points.lon.data();
  for (uint32_t doc = first; doc < end; ++doc) {
    if (lat[doc] == lat[doc] && lon[doc] == lon[doc]) visit(doc, lat[doc], lon[doc]);
  }
}

// ---------------------------------------------------------------------------------------------
// geo_bounds and geo_centroid

struct BoundsState {
  // The infinite starting bounds are identities for min and max, so the first point sets all four.
  uint64_t count = 0;
  double min_lat = kInfinity;
  double max_lat = -kInfinity;
  double min_lon = kInfinity;
  double max_lon = -kInfinity;

  void add(double lat, double lon) {
    min_lat = lat < min_lat ? lat : min_lat;
    max_lat = lat > max_lat ? lat : max_lat;
    min_lon = lon < min_lon ? lon : min_lon;
    max_lon = lon > max_lon ? lon : max_lon;
    ++count;
  }
  // The size of one encoded state: a count and four doubles of 8 bytes each. decode passes it to
  // read_count.
  static constexpr size_t kBytes = 5 * 8;
  // Every member, for the byte form of partials.
  template <typename Visit>
  void members(Visit&& visit) {
    // The count comes first and as uint64_t; encode and decode both depend on that order.
    visit(count, min_lat, max_lat, min_lon, max_lon);
  }
  // Merging an empty state changes nothing: its infinite bounds lose every comparison.
  void add(const BoundsState& o) {
    min_lat = std::min(min_lat, o.min_lat);
    max_lat = std::max(max_lat, o.max_lat);
    min_lon = std::min(min_lon, o.min_lon);
    max_lon = std::max(max_lon, o.max_lon);
    count += o.count;
  }
  // Longitudes compare as plain numbers: points on both sides of the antimeridian give a box
  // spanning the width between the extreme longitudes.
  AggResult::Metric result() const {
    AggResult::Metric metric;
    // No points gives a metric with no extras.
    if (count == 0) return metric;
    // Example: points (10, 170) and (-5, -170) give top_left (10, -170) and bottom_right (-5,
    // 170), a box that spans almost the whole width.
    metric.extras = {{"count", static_cast<double>(count)},
                     {"top_left.lat", max_lat},
                     {"top_left.lon", min_lon},
                     {"bottom_right.lat", min_lat},
                     {"bottom_right.lon", max_lon}};
    return metric;
  }
};

// Sums in document order within a segment, then segment by segment.
struct CentroidState {
  uint64_t count = 0;
  double sum_lat = 0;
  double sum_lon = 0;

  void add(double lat, double lon) {
    sum_lat += lat;
    sum_lon += lon;
    ++count;
  }
  static constexpr size_t kBytes = 3 * 8;
  template <typename Visit>
  void members(Visit&& visit) {
    visit(count, sum_lat, sum_lon);
  }
  void add(const CentroidState& o) {
    sum_lat += o.sum_lat;
    sum_lon += o.sum_lon;
    count += o.count;
  }
  AggResult::Metric result() const {
    AggResult::Metric metric;
    if (count == 0) return metric;
    // Example: points (10, 20) and (30, 40) give count 2, lat 20, lon 30. The sums are reported as
    // well as the means.
    const auto n = static_cast<double>(count);
    metric.extras = {{"count", n},
                     {"lat", sum_lat / n},
                     {"lon", sum_lon / n},
                     {"sum_lat", sum_lat},
                     {"sum_lon", sum_lon}};
    return metric;
  }
};

template <typename State>
struct PointMetricPartial final : AggPartial {
  // Indexed by bucket number, as the collector filled them.
  std::vector<State> states;  // by bucket
};

template <typename State>
class PointMetricCollector final : public BucketedCollector {
 public:
  explicit PointMetricCollector(std::shared_ptr<const GeoPointColumn> points)
      : points_(std::move(points)) {}

  // Each document goes to its own bucket, buckets[i].
  void collect(const uint32_t* docs, const uint32_t* buckets, size_t n) override {
    if (!points_) return;
    for_each_point(*points_, docs, n, [&](size_t i, double lat, double lon) {
      state_at(states_, buckets[i]).add(lat, lon);
    });
  }

  void collect_in(uint32_t bucket, const uint32_t* docs, size_t n) override {
    if (!points_) return;
    State& target = state_at(states_, bucket);
    State s = target;  // a local copy the compiler keeps in registers
    for_each_point(*points_, docs, n, [&](size_t, double lat, double lon) { s.add(lat, lon); });
    // Writes the accumulated copy back once, after the whole batch.
    target = s;
  }

  void collect_range(uint32_t bucket, uint32_t first, uint32_t end) override {
    if (!points_) return;
    State& target = state_at(states_, bucket);
    State s = target;
    for_each_point_in(*points_, first, end, [&](uint32_t, double lat, double lon) {
      s.add(lat, lon);
    });
    target = s;
  }

  std::unique_ptr<AggPartial> harvest() override {
    auto partial = std::make_unique<PointMetricPartial<State>>();
    // Moves the states out, leaving the collector with none.
    partial->states = std::move(states_);
    return partial;
  }

 private:
  std::shared_ptr<const GeoPointColumn> points_;
  std::vector<State> states_;
};

template <typename State>
class PointMetricAggregator final : public BucketedAggregator {
 public:
  explicit PointMetricAggregator(std::string field) : field_(std::move(field)) {}

  Result<std::unique_ptr<BucketedCollector>> collector(const SegmentReader& segment,
                                                       bool /*single*/) const override {
    KESA_ASSIGN_OR_RETURN(std::shared_ptr<const GeoPointColumn> points,
                          point_column(segment, field_));
    return std::unique_ptr<BucketedCollector>(
        std::make_unique<PointMetricCollector<State>>(std::move(points)));
  }

  Result<void> encode(const AggPartial& any, Bytes& out) const override {
    // A copy, because members() is not const and so cannot run on the partial's states.
    std::vector<State> states = static_cast<const PointMetricPartial<State>&>(any).states;
    // The layout is a varint count of states, then per state a little-endian u64 count followed by
    // its doubles.
    append_varint(out, states.size());
    for (State& state : states) {
      state.members([&](uint64_t& count, auto&... values) {
        append_le<uint64_t>(out, count);
        (append_f64(out, values), ...);
      });
    }
    return {};
  }

  Result<std::unique_ptr<AggPartial>> decode(ByteReader& in, const PartialBytes&) const override {
    // read_count takes kBytes as the size of one state.
    KESA_ASSIGN_OR_RETURN(const uint64_t n, read_count(in, State::kBytes));
    auto partial = std::make_unique<PointMetricPartial<State>>();
    partial->states.resize(n);
    for (State& state : partial->states) {
      // The lambda cannot return a Result, so the first read error is kept here and checked after
      // the state.
      Result<void> read = {};
      state.members([&](uint64_t& count, auto&... values) {
        Result<uint64_t> c = in.u64();
        if (!c.ok()) {
          read = c.error();
          return;
        }
        count = *c;
        const auto one = [&](double& value) {
          Result<double> v = in.f64();
          if (v.ok()) value = *v;
          else if (read.ok()) read = v.error();
        };
        (one(values), ...);
      });
      KESA_TRY(read);
    }
    return std::unique_ptr<AggPartial>(std::move(partial));
  }

  // A bucket index past a part's states means that part never filled the bucket, so it adds
  // nothing.
  AggResult merge(std::span<const PartialBucket> parts) const override {
    State total;
    for (const PartialBucket& part : parts) {
      const auto& states = static_cast<const PointMetricPartial<State>*>(part.partial)->states;
      if (part.bucket < states.size()) total.add(states[part.bucket]);
    }
    return AggResult{total.result()};
  }

 private:
  std::string field_;
};

// ---------------------------------------------------------------------------------------------
// geohash_grid

// The cell, among 2^32 equal cells of [-half, half), that holds `value` (within [-half, half]),
// 2^32 for `value` = half. The quotient's rounding can put a value within an ulp of an edge in
// the neighbouring cell; the edges themselves are exact (multiples of 45 · 2^-30), so one
// comparison with each corrects it.
inline uint64_t quantize(double value, double half) {
  // Example: with half 90, value 0 gives (0 + 0.5) · 2^32 = 2^31, value -90 gives cell 0 and value
  // 90 gives 2^32.
  const double step = 2 * half / kTwoTo32;
  const auto edge = [&](uint64_t cell) { return static_cast<double>(cell) * step - half; };
  auto cell = static_cast<uint64_t>((value / (2 * half) + 0.5) * kTwoTo32);
  // Moves the cell back when rounding put the value past its lower edge, or forward when the value
  // reached the next edge.
  if (cell > 0 && value < edge(cell)) {
    --cell;
  } else if (value >= edge(cell + 1)) {
    ++cell;
  }
  return cell;
}

// The bits of x at the even positions of a 64-bit word.
inline uint64_t spread_bits(uint32_t x) {
  // Each step doubles the gaps between bit groups. Example: x = 0b11 gives 0b101.
  uint64_t v = x;
  v = (v | v << 16) & 0x0000FFFF0000FFFFull;
  v = (v | v << 8) & 0x00FF00FF00FF00FFull;
  v = (v | v << 4) & 0x0F0F0F0F0F0F0F0Full;
  v = (v | v << 2) & 0x3333333333333333ull;
  v = (v | v << 1) & 0x5555555555555555ull;
  return v;
}

// geohash_cell for a precision already checked.
inline std::optional<uint64_t> cell_of(double lat, double lon, uint32_t shift) {
  // Written as a negated range test so that NaN coordinates, which fail every comparison, are
  // rejected too.
  if (!(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180)) return std::nullopt;
  // Only latitude 90 quantizes to 2^32, and the clamp puts it in the northernmost row.
  const uint64_t row = std::min<uint64_t>(quantize(lat, 90), 0xFFFFFFFF);  // the pole: top row
  // Longitude 180 quantizes to 2^32, and the mask turns that into cell 0, the same as -180.
  const uint64_t column = quantize(lon, 180) & 0xFFFFFFFF;                  // 180 is -180
  // The longitude bits take the odd positions, so the word's top bit is a longitude bit, as in a
  // geohash. Latitude fills the positions between them.
  const uint64_t word = spread_bits(static_cast<uint32_t>(column)) << 1 |
                        spread_bits(static_cast<uint32_t>(row));
  // Keeps the top 5 · precision bits. Example: precision 5 gives shift 39 and a 25-bit cell.
  return word >> shift;
}

struct CellEntry {
  // The enclosing bucket of the cell.
  uint32_t parent;
  // The number the collector gave the (bucket, cell) pair; it indexes counts and the sub-partials.
  uint32_t id;
  uint64_t cell;
};

struct GeohashPartial final : AggPartial {
  std::vector<CellEntry> entries;  // by enclosing bucket, then cell
  std::vector<uint32_t> counts;    // by bucket number
  PartialList subs;

  // Needs entries sorted by parent; a bucket with no cells gives an empty span.
  std::span<const CellEntry> of(uint32_t parent) const {
    const auto [first, last] = std::equal_range(
        entries.begin(), entries.end(), CellEntry{parent, 0, 0},
        [](const CellEntry& a, const CellEntry& b) { return a.parent < b.parent; });
    return {first, last};
  }
};

// Numbers the (enclosing bucket, cell) pairs of a segment in order of first use, counts each
// and feeds the sub-aggregations with those numbers.
class GeohashCollector final : public BucketedCollector {
 public:
  GeohashCollector(std::shared_ptr<const GeoPointColumn> points, uint64_t precision,
                   SubCollectors subs)
      : points_(std::move(points)), subs_(std::move(subs)) {
    // An out-of-range precision drops the column, so this collector sees no points and yields no
    // buckets.
    if (precision < 1 || precision > kMaxGeohashPrecision) points_.reset();
    // Used only when the column is kept, that is, for a precision of 1 to 12.
    shift_ = static_cast<uint32_t>(64 - 5 * precision);
  }

  void collect(const uint32_t* docs, const uint32_t* buckets, size_t n) override {
    if (!points_) return;
    // Gathers (doc, cell number) pairs for the sub-collectors during this call.
    SubBatch batch(subs_);
    for_each_point(*points_, docs, n, [&](size_t i, double lat, double lon) {
      take(docs[i], buckets[i], lat, lon, batch);
    });
  }

  void collect_range(uint32_t bucket, uint32_t first, uint32_t end) override {
    if (!points_) return;
    SubBatch batch(subs_);
    for_each_point_in(*points_, first, end, [&](uint32_t doc, double lat, double lon) {
      take(doc, bucket, lat, lon, batch);
    });
  }

  std::unique_ptr<AggPartial> harvest() override {
    auto partial = std::make_unique<GeohashPartial>();
    // The key at position id is the pair numbered id: high holds the bucket, low the cell.
    const std::vector<IdKey> keys = ids_.take_keys();
    partial->entries.resize(keys.size());
    for (uint32_t id = 0; id < keys.size(); ++id) {
      partial->entries[id] = CellEntry{static_cast<uint32_t>(keys[id].high), id, keys[id].low};
    }
    // Sorting moves each id along with its cell, so counts and sub-partials stay addressed by id.
    // Sorting by parent is what of() requires.
    std::sort(partial->entries.begin(), partial->entries.end(),
              [](const CellEntry& a, const CellEntry& b) {
                return a.parent != b.parent ? a.parent < b.parent : a.cell < b.cell;
              });
    partial->counts = std::move(counts_);
    partial->subs = subs_.harvest();
    return partial;
  }

  Result<void> status() const override { return subs_.status(); }

 private:
  void take(uint32_t doc, uint32_t bucket, double lat, double lon, SubBatch& batch) {
    const std::optional<uint64_t> cell = cell_of(lat, lon, shift_);
    if (!cell) return;
    // A repeated (bucket, cell) pair gets its earlier number, so its count accumulates.
    const uint32_t id = ids_.find_or_insert(IdKey{bucket, *cell});
    ++state_at(counts_, id);
    // Documents go to the sub-aggregations only when there are any.
    if (!subs_.empty()) batch.add(doc, id);
  }

  std::shared_ptr<const GeoPointColumn> points_;
  uint32_t shift_ = 0;
  SubCollectors subs_;
  IdTable ids_;
  std::vector<uint32_t> counts_;
};

class GeohashGridAggregator final : public BucketedAggregator {
 public:
  GeohashGridAggregator(GeohashGridAgg definition, SubAggregators sub)
      : definition_(std::move(definition)), sub_(std::move(sub)) {}

  Result<std::unique_ptr<BucketedCollector>> collector(const SegmentReader& segment,
                                                       bool /*single*/) const override {
    KESA_ASSIGN_OR_RETURN(std::shared_ptr<const GeoPointColumn> points,
                          point_column(segment, definition_.field));
    KESA_ASSIGN_OR_RETURN(SubCollectors subs, sub_.collectors(segment, false));
    return std::unique_ptr<BucketedCollector>(std::make_unique<GeohashCollector>(
        std::move(points), definition_.precision, std::move(subs)));
  }

  Result<void> encode(const AggPartial& any, Bytes& out) const override {
    const auto& partial = static_cast<const GeohashPartial&>(any);
    // The layout is a varint count of entries, then per entry varint parent, varint id and u64
    // cell, then the counts, then the sub-partials.
    append_varint(out, partial.entries.size());
    for (const CellEntry& e : partial.entries) {
      append_varint(out, e.parent);
      append_varint(out, e.id);
      append_le<uint64_t>(out, e.cell);
    }
    append_u32s(out, partial.counts);
    return sub_.encode(partial.subs, out);
  }

  Result<std::unique_ptr<AggPartial>> decode(ByteReader& in,
                                             const PartialBytes& bytes) const override {
    auto partial = std::make_unique<GeohashPartial>();
    // 10 is the smallest encoded entry: two one-byte varints and eight cell bytes.
    KESA_ASSIGN_OR_RETURN(const uint64_t n, read_count(in, 10));
    partial->entries.resize(n);
    for (CellEntry& e : partial->entries) {
      KESA_ASSIGN_OR_RETURN(const uint64_t parent, in.varint());
      KESA_ASSIGN_OR_RETURN(const uint64_t id, in.varint());
      KESA_ASSIGN_OR_RETURN(e.cell, in.u64());
      if (parent > 0xFFFFFFFE || id > 0xFFFFFFFE) return malformed_partial("bucket out of range");
      e.parent = static_cast<uint32_t>(parent);
      e.id = static_cast<uint32_t>(id);
    }
    KESA_ASSIGN_OR_RETURN(partial->counts, read_u32s<uint32_t>(in));
    // merge reads counts[e.id] unchecked and of() uses equal_range, so ids must index counts and
    // entries must be strictly ascending by (parent, cell), with no cell repeated within a parent.
    for (size_t i = 0; i < partial->entries.size(); ++i) {
      const CellEntry& e = partial->entries[i];
      if (e.id >= partial->counts.size()) return malformed_partial("cell without a count");
      if (i > 0) {
        const CellEntry& before = partial->entries[i - 1];
        if (before.parent > e.parent || (before.parent == e.parent && before.cell >= e.cell)) {
          return malformed_partial("cells out of order");
        }
      }
    }
    KESA_ASSIGN_OR_RETURN(partial->subs, sub_.decode(in, bytes));
    return std::unique_ptr<AggPartial>(std::move(partial));
  }

  // Counts of equal cells summed over the parts; the `size` largest kept, equal counts in
  // ascending cell (and so text) order.
  AggResult merge(std::span<const PartialBucket> parts) const override {
    struct Gathered {
      uint64_t cell;
      uint32_t count;
      uint32_t part;
      uint32_t id;
    };
    // Gathers, from every part, the cells of that part's bucket together with their counts.
    std::vector<Gathered> all;
    for (uint32_t p = 0; p < parts.size(); ++p) {
      const auto& partial = *static_cast<const GeohashPartial*>(parts[p].partial);
      for (const CellEntry& e : partial.of(parts[p].bucket)) {
        all.push_back(Gathered{e.cell, partial.counts[e.id], p, e.id});
      }
    }
    // Sorting by cell, then by part, places equal cells from different parts next to one another.
    std::sort(all.begin(), all.end(), [](const Gathered& a, const Gathered& b) {
      return a.cell != b.cell ? a.cell < b.cell : a.part < b.part;
    });
    TopBuckets<uint64_t> top(definition_.size);
    for (size_t begin = 0; begin < all.size();) {
      size_t end = begin;
      uint64_t total = 0;
      while (end < all.size() && all[end].cell == all[begin].cell) total += all[end++].count;
      // The tag is the run's first index in all, used below to find its parts again.
      top.offer(all[begin].cell, total, begin);
      begin = end;
    }
    AggResult::Buckets result;
    std::vector<SubBucket> subs;
    for (const auto& candidate : top.take_sorted()) {
      // The key is the cell number, written out as precision characters.
      AggBucket bucket{geohash_text(candidate.key, definition_.precision), candidate.count, {}};
      if (!sub_.empty()) {
        subs.clear();
        // Walks the candidate's run and gives each part's sub-partials with that part's number for
        // the cell.
        for (size_t i = candidate.tag; i < all.size() && all[i].cell == candidate.key; ++i) {
          subs.push_back(SubBucket{
              &static_cast<const GeohashPartial*>(parts[all[i].part].partial)->subs, all[i].id});
        }
        bucket.sub = sub_.merge(subs);
      }
      result.buckets.push_back(std::move(bucket));
    }
    return AggResult{std::move(result)};
  }

 private:
  GeohashGridAgg definition_;
  SubAggregators sub_;
};

}  // namespace

std::optional<uint64_t> geohash_cell(double lat, double lon, uint64_t precision) {
  // Checked here because cell_of assumes a valid precision.
  if (precision < 1 || precision > kMaxGeohashPrecision) return std::nullopt;
  return cell_of(lat, lon, static_cast<uint32_t>(64 - 5 * precision));
}

std::string geohash_text(uint64_t cell, uint64_t precision) {
  static constexpr char kAlphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";
  std::string text(precision, '0');
  for (uint64_t i = 0; i < precision; ++i) {
    // Position 0 is the last character and takes the lowest 5 bits. Example: cell 0b00001'00010 at
    // precision 2 gives "12".
    text[precision - 1 - i] = kAlphabet[(cell >> (5 * i)) & 31];
  }
  return text;
}

std::unique_ptr<BucketedAggregator> make_metric_aggregator(const GeoBoundsAgg& definition) {
  // Both point metrics share one aggregator template and differ only in their state type.
  return std::make_unique<PointMetricAggregator<BoundsState>>(definition.field);
}

std::unique_ptr<BucketedAggregator> make_metric_aggregator(const GeoCentroidAgg& definition) {
  return std::make_unique<PointMetricAggregator<CentroidState>>(definition.field);
}

Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(const GeohashGridAgg& definition,
                                                                   SubAggregators sub,
                                                                   const AggContext&) {
  // The context is not used.
  return std::unique_ptr<BucketedAggregator>(
      std::make_unique<GeohashGridAggregator>(definition, std::move(sub)));
}

}  // namespace kesa
