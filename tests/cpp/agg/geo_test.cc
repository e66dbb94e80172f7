// geo_bounds, geo_centroid and geohash_grid over real segments, against plain computations over
// the documents: a bisection geohash encoder, minima and maxima, exact sums.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "agg/agg_fixture.h"
#include "kesa/agg/geo.h"

namespace kesa::agg_testing {
namespace {

// Exercises the geo aggregations of the agg index against answers recomputed straight from the
// source documents. geo_documents builds seeded documents, point_of reads a point back as the
// index stores it, and reference_bounds and reference_cells fold the matching documents into a
// Bounds or a cell-count map. bounds_json, centroid_json and grid_json then shape those folds into
// the expected results. Each test builds an AggIndex from the mapping and documents over several
// segment counts, runs a request under a Matches filter, and compares the to_json strings, so key
// order and every double must agree exactly.
constexpr std::string_view kGeoMapping = R"({"properties": {"p": {"type": "geo_point"},
    "q": {"type": "geo_point"}, "k": {"type": "keyword"}, "s": {"type": "geo_shape"}}})";

// The textbook geohash: halve the longitude and latitude intervals in turn, longitude first,
// taking the upper half (bit 1) when the coordinate is at or above the middle. Longitude 180
// is the meridian -180.
std::string reference_geohash(double lat, double lon, int precision) {
  // Thirty-two symbols, one per 5-bit group, so each character's index is a value from 0 to 31.
  static constexpr char kAlphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";
  // Sends longitude 180 into the westernmost cells. For example, (90, 180) gives lon bits 0 and
  // lat bits 1, alternating 01010 = 10 = 'b' and then 10101 = 21 = 'p', which yields "bpbp…".
  if (lon == 180) lon = -180;
  double lat_range[2] = {-90, 90};
  double lon_range[2] = {-180, 180};
  std::string out;
  int bits = 0;
  int value = 0;
  bool even = true;
  // Each pass produces one bit. Even passes take longitude and odd passes latitude, so the bits
  // interleave as lon, lat, lon, and so on.
  while (static_cast<int>(out.size()) < precision) {
    double* range = even ? lon_range : lat_range;
    const double coordinate = even ? lon : lat;
    const double middle = (range[0] + range[1]) / 2;
    value <<= 1;
    // A coordinate lying exactly on a boundary goes to the upper half. For example, latitude 0 on
    // the first latitude bit gives 1.
    if (coordinate >= middle) {
      value |= 1;
      range[0] = middle;
    } else {
      range[1] = middle;
    }
    even = !even;
    // After five bits the symbol is complete, so the character is emitted and the accumulator is
    // cleared for the next one.
    if (++bits == 5) {
      out.push_back(kAlphabet[value]);
      bits = 0;
      value = 0;
    }
  }
  return out;
}

// The bounds are inclusive, so both poles and both meridians ±180 count as in range. NaN fails
// every comparison and is rejected.
bool in_range(double lat, double lon) {
  return lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;
}

// The point of a document's field as the index keeps it: [lon, lat] arrays only here.
std::optional<std::pair<double, double>> point_of(const Value& doc, std::string_view field) {
  const Value* v = doc.find(field);
  if (v == nullptr || !v->is_array() || v->as_array().size() != 2) return std::nullopt;
  const Array& a = v->as_array();
  if (!a[0].is_number() || !a[1].is_number()) return std::nullopt;
  return std::make_pair(a[1].to_double(), a[0].to_double());
}

// Writes [lon, lat], the order point_of expects, so a point(lat, lon) reads back as (lat, lon).
Value point(double lat, double lon) { return Value(Array{Value(lon), Value(lat)}); }

// Points of every awkward sort. "p" holds multiples of 1/1024 degree, whose sums are exact in
// any order, so centroids can be compared exactly; "q" holds arbitrary doubles, cell edges,
// the poles, the antimeridian and values beyond the valid ranges. Some documents have no point
// or a value that is not one.
std::vector<Value> geo_documents(size_t count, uint64_t seed) {
  // A fixed seed makes each test's documents the same on every run.
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  const double edges[] = {0, -0.0, 90, -90, 180, -180, 45, -45, 22.5, 11.25, -5.625, 1e-300,
                          -1e-300, 89.99999999999999, -179.99999999999997};
  std::vector<Value> docs;
  for (size_t i = 0; i < count; ++i) {
    Object doc;
    // "k" takes one of exactly four values, k0 to k3. The terms test expects four buckets because
    // of this.
    doc.insert_or_assign("k", "k" + std::to_string(random() % 4));
    // Sixteen in twenty documents get a valid "p", one gets a string, one gets a nested array, and
    // two get no "p" at all.
    const uint64_t kind = random() % 20;
    if (kind < 16) {
      // Rounding to a multiple of 1/1024 keeps every value an integer number of 1/1024 steps. Even
      // 3000 of them sum to well under 2^53 steps, so every partial sum is exact whatever the
      // segment split or summation order.
      const double lat = std::round((unit(random) * 180 - 90) * 1024) / 1024;
      const double lon = std::round((unit(random) * 360 - 180) * 1024) / 1024;
      doc.insert_or_assign("p", point(lat, lon));
    } else if (kind == 16) {
      doc.insert_or_assign("p", "41.12");  // not a point
    } else if (kind == 17) {
      doc.insert_or_assign("p", Array{Array{1, 2}, Array{3, 4}});  // not a point
    }
    // For "q", half the documents get a random in-range point, two in ten get edge values, one in
    // ten is clustered, one in ten is out of range, and one in ten has no "q".
    const uint64_t q = random() % 10;
    if (q < 5) {
      doc.insert_or_assign("q", point(unit(random) * 180 - 90, unit(random) * 360 - 180));
    } else if (q < 7) {
      // Dividing by 1 or 2 turns the edges ±180 into the latitudes ±90 half the time. When they
      // are left undivided they fall outside the latitude range.
      doc.insert_or_assign("q", point(edges[random() % std::size(edges)] / (random() % 2 + 1),
                                      edges[random() % std::size(edges)]));
    } else if (q == 7) {
      // Clustered around a cell corner, so cells hold many points each.
      doc.insert_or_assign("q", point(45 + (unit(random) - 0.5) * 1e-3,
                                      -90 + (unit(random) - 0.5) * 1e-3));
    } else if (q == 8) {
      // Latitude lies in [-200, 200) and longitude in [-400, 400), so most of these points are out
      // of range. reference_bounds keeps them, while reference_cells drops them.
      doc.insert_or_assign("q", point(unit(random) * 400 - 200, unit(random) * 800 - 400));
    }
    docs.push_back(Value(std::move(doc)));
  }
  return docs;
}

// Starting at ±infinity lets the first add set all four extremes. A count of 0 marks a field with
// no points.
struct Bounds {
  uint64_t count = 0;
  double min_lat = INFINITY, max_lat = -INFINITY, min_lon = INFINITY, max_lon = -INFINITY;
  double sum_lat = 0, sum_lon = 0;
  void add(double lat, double lon) {
    ++count;
    min_lat = std::min(min_lat, lat);
    max_lat = std::max(max_lat, lat);
    min_lon = std::min(min_lon, lon);
    max_lon = std::max(max_lon, lon);
    sum_lat += lat;
    sum_lon += lon;
  }
};

// matches is asked by position in docs. Documents whose field is not a [lon, lat] pair are
// skipped.
Bounds reference_bounds(const std::vector<Value>& docs, std::string_view field,
                        const Matches& matches) {
  Bounds out;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!matches(i)) continue;
    if (auto p = point_of(docs[i], field)) out.add(p->first, p->second);
  }
  return out;
}

// {"count", "top_left.lat", ...} as the results give them; {"value": null} without points.
Value bounds_json(const Bounds& b) {
  // The top-left corner is the largest latitude with the smallest longitude, and the bottom-right
  // corner the reverse. These are plain minima and maxima, with no wrapping across the
  // antimeridian.
  if (b.count == 0) return Object::from_members({{"value", Value()}});
  return Object::from_members({{"count", Value(static_cast<double>(b.count))},
                               {"top_left.lat", Value(b.max_lat)},
                               {"top_left.lon", Value(b.min_lon)},
                               {"bottom_right.lat", Value(b.min_lat)},
                               {"bottom_right.lon", Value(b.max_lon)}});
}

Value centroid_json(const Bounds& b) {
  // Without points the result has only a null value. Otherwise each mean is the exact sum divided
  // by the count, and the sums are reported alongside.
  if (b.count == 0) return Object::from_members({{"value", Value()}});
  const auto n = static_cast<double>(b.count);
  return Object::from_members({{"count", Value(n)},
                               {"lat", Value(b.sum_lat / n)},
                               {"lon", Value(b.sum_lon / n)},
                               {"sum_lat", Value(b.sum_lat)},
                               {"sum_lon", Value(b.sum_lon)}});
}

// Cell -> count of the matching documents' points of `field`, by the reference encoder.
std::map<std::string, uint64_t> reference_cells(const std::vector<Value>& docs,
                                                std::string_view field, int precision,
                                                const Matches& matches) {
  // std::map keeps the cells in key order, and grid_json relies on that order to break ties.
  std::map<std::string, uint64_t> cells;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!matches(i)) continue;
    auto p = point_of(docs[i], field);
    // Points beyond the ranges have no cell, so they are left out of the counts.
    if (p && in_range(p->first, p->second)) {
      ++cells[reference_geohash(p->first, p->second, precision)];
    }
  }
  return cells;
}

// The buckets a grid of `size` gives for those counts: count descending, equal counts by key.
Value grid_json(const std::map<std::string, uint64_t>& cells, uint64_t size) {
  std::vector<std::pair<std::string, uint64_t>> sorted(cells.begin(), cells.end());
  // The stable sort on count alone keeps the map's key order among equal counts. For example,
  // {a:2, b:5, c:2} sorts to b, a, c.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // Truncation comes after sorting, so only the largest cells survive. A size of 0 leaves no
  // buckets.
  if (sorted.size() > size) sorted.resize(size);
  Array buckets;
  for (const auto& [key, count] : sorted) {
    buckets.push_back(Object::from_members({{"key", Value(key)}, {"doc_count", Value(count)}}));
  }
  return Object::from_members({{"buckets", Value(std::move(buckets))}});
}

TEST(GeohashCell, AgreesWithBisection) {
  EXPECT_EQ(geohash_text(*geohash_cell(57.64911, 10.40744, 11), 11), "u4pruydqqvj");
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<std::pair<double, double>> points = {
      {0, 0},       {-0.0, -0.0}, {90, 0},        {-90, 0},      {0, 180},        {0, -180},
      {90, 180},    {-90, -180},  {1e-300, -1e-300}, {-1e-300, 1e-300}, {45, 90}, {-45, -90}};
  // Every cell edge of the first few levels, and the doubles on either side of it.
  for (int level = 1; level <= 30; level += 3) {
    // Picks a random multiple of 180/2^L minus 90, which is a cell edge at level L. Levels above
    // 20 reuse the 20-bit grid.
    const double lat_edge = 180.0 * (random() % (1 << std::min(level, 20))) /
                                std::ldexp(1.0, std::min(level, 20)) -
                            90;
    const double lon_edge = 360.0 * (random() % (1 << std::min(level, 20))) /
                                std::ldexp(1.0, std::min(level, 20)) -
                            180;
    for (double dlat : {-1.0, 0.0, 1.0}) {
      for (double dlon : {-1.0, 0.0, 1.0}) {
        points.emplace_back(dlat == 0 ? lat_edge : std::nextafter(lat_edge, dlat * 100),
                            dlon == 0 ? lon_edge : std::nextafter(lon_edge, dlon * 200));
      }
    }
  }
  for (int i = 0; i < 20000; ++i) {
    points.emplace_back(unit(random) * 180 - 90, unit(random) * 360 - 180);
  }
  for (const auto& [lat, lon] : points) {
    if (!in_range(lat, lon)) continue;  // stepped off the edge of the world
    // Precisions 1 to 12 are the ones geohash_cell accepts, as the checks at the end show.
    for (int precision = 1; precision <= 12; ++precision) {
      const auto cell = geohash_cell(lat, lon, precision);
      ASSERT_TRUE(cell.has_value()) << lat << "," << lon;
      ASSERT_EQ(geohash_text(*cell, precision), reference_geohash(lat, lon, precision))
          << std::hexfloat << lat << "," << lon << " at " << precision;
    }
  }
  // No cell: beyond the ranges, NaN, a precision outside 1..12.
  EXPECT_FALSE(geohash_cell(90.0000001, 0, 5));
  EXPECT_FALSE(geohash_cell(0, -180.0000001, 5));
  EXPECT_FALSE(geohash_cell(NAN, 0, 5));
  EXPECT_FALSE(geohash_cell(0, NAN, 5));
  EXPECT_FALSE(geohash_cell(0, 0, 0));
  EXPECT_FALSE(geohash_cell(0, 0, 13));
}

TEST(GeoAggregations, BoundsAndCentroidAgreeWithThePoints) {
  const std::vector<Value> docs = geo_documents(3000, 5);
  // A single segment, a few segments and many segments each check that the per-segment states
  // merge to the same result.
  for (size_t segments : {1, 4, 20}) {
    AggIndex index(kGeoMapping, docs, segments);
    // Besides all documents, these filters keep every third document and a sparse every 500th,
    // which leaves only a few points to aggregate.
    for (const Matches& matches : {Matches(all_docs), every_nth_hashed(3), every_nth_hashed(500)}) {
      const Value got = index.run_all_feeds(R"({
          "pb": {"geo_bounds": {"field": "p"}}, "pc": {"geo_centroid": {"field": "p"}},
          "qb": {"geo_bounds": {"field": "q"}},
          "none": {"geo_bounds": {"field": "k"}}, "shapes": {"geo_centroid": {"field": "s"}},
          "absent": {"geo_centroid": {"field": "nowhere"}}})",
                                            matches);
      const Bounds p = reference_bounds(docs, "p", matches);
      // Comparing the serialised JSON makes the bounds and centroid doubles match bit for bit.
      // This holds because the "p" sums are exact.
      EXPECT_EQ(to_json(member(got, "pb")), to_json(bounds_json(p))) << segments;
      EXPECT_EQ(to_json(member(got, "pc")), to_json(centroid_json(p))) << segments;
      // The "q" bounds include the out-of-range points, because reference_bounds does no range
      // check.
      EXPECT_EQ(to_json(member(got, "qb")), to_json(bounds_json(reference_bounds(docs, "q", matches))))
          << segments;
      // A keyword field, a geo_shape field and an unmapped field all yield {"value":null}.
      for (const char* empty : {"none", "shapes", "absent"}) {
        EXPECT_EQ(to_json(member(got, empty)), R"({"value":null})") << empty;
      }
    }
  }
}

TEST(GeoAggregations, GridCellsAgreeWithTheReferenceEncoder) {
  const std::vector<Value> docs = geo_documents(3000, 9);
  for (size_t segments : {1, 4, 20}) {
    AggIndex index(kGeoMapping, docs, segments);
    for (const Matches& matches : {Matches(all_docs), every_nth_hashed(4)}) {
      for (int precision : {1, 3, 7, 12}) {
        // A size of 10000 exceeds any possible cell count, so nothing is cut. A size of 5 forces
        // truncation through the tie ordering.
        for (uint64_t size : {uint64_t{10000}, uint64_t{5}}) {
          const std::string request = R"({"g": {"geohash_grid": {"field": "q", "precision": )" +
                                      std::to_string(precision) +
                                      R"(, "size": )" + std::to_string(size) + "}}}";
          const Value got = index.run_all_feeds(request, matches);
          EXPECT_EQ(to_json(member(got, "g")),
                    to_json(grid_json(reference_cells(docs, "q", precision, matches), size)))
              << request << " in " << segments << " segments";
        }
      }
    }
  }
}

TEST(GeoAggregations, GridEdgeCases) {
  // (57.64911, 10.40744) encodes to "u4pruydqqvj". (-90, -180) takes every lower half and so gives
  // all '0'. (91, 0) and (0, 180.5) fall outside the ranges.
  const std::vector<Value> docs = {
      Object::from_members({{"p", point(57.64911, 10.40744)}}),
      Object::from_members({{"p", point(90, 180)}}),  // top row; 180 is -180
      Object::from_members({{"p", point(-90, -180)}}),
      Object::from_members({{"p", point(91, 0)}}),  // beyond the ranges: no cell
      Object::from_members({{"p", point(0, 180.5)}}),
      Object::from_members({{"k", "no point"}}),
  };
  AggIndex index(kGeoMapping, docs, 2);
  const Value got = index.run_all_feeds(R"({
      "fine": {"geohash_grid": {"field": "p", "precision": 11}},
      "coarse": {"geohash_grid": {"field": "p", "precision": 1}},
      "none": {"geohash_grid": {"field": "p", "precision": 13}},
      "zero": {"geohash_grid": {"field": "p", "precision": 0}},
      "keyword": {"geohash_grid": {"field": "k"}},
      "nothing kept": {"geohash_grid": {"field": "p", "size": 0}}})");
  // All three cells hold one document each, so they appear in key order.
  EXPECT_EQ(to_json(member(got, "fine")),
            R"({"buckets":[{"doc_count":1,"key":"00000000000"},{"doc_count":1,)"
            R"("key":"bpbpbpbpbpb"},{"doc_count":1,"key":"u4pruydqqvj"}]})");
  EXPECT_EQ(to_json(member(got, "coarse")),
            R"({"buckets":[{"doc_count":1,"key":"0"},{"doc_count":1,"key":"b"},)"
            R"({"doc_count":1,"key":"u"}]})");
  // Precisions 13 and 0 give an empty bucket list rather than an error, as do a keyword field and
  // a size of 0.
  for (const char* empty : {"none", "zero", "keyword", "nothing kept"}) {
    EXPECT_EQ(to_json(member(got, empty)), R"({"buckets":[]})") << empty;
  }
  // No segments at all.
  AggIndex empty(kGeoMapping, {}, 1);
  // On an index with no documents, the bounds and centroid give null values and the grid gives an
  // empty list.
  EXPECT_EQ(to_json(empty.run(R"({"g": {"geohash_grid": {"field": "p"}},
      "b": {"geo_bounds": {"field": "p"}}, "c": {"geo_centroid": {"field": "p"}}})")),
            R"({"b":{"value":null},"c":{"value":null},"g":{"buckets":[]}})");
}

// Inside a terms aggregation the geo kinds keep one state per term; a grid runs its
// sub-aggregations per cell.
TEST(GeoAggregations, NestInsideAndAroundOtherBuckets) {
  const std::vector<Value> docs = geo_documents(2000, 13);
  AggIndex index(kGeoMapping, docs, 6);
  const Matches matches = every_nth_hashed(2);
  const Value got = index.run_all_feeds(R"({
      "by_k": {"terms": {"field": "k"}, "aggs": {
          "b": {"geo_bounds": {"field": "p"}}, "c": {"geo_centroid": {"field": "p"}},
          "g": {"geohash_grid": {"field": "q", "precision": 2}}}},
      "grid": {"geohash_grid": {"field": "p", "precision": 1}, "aggs": {
          "c": {"geo_centroid": {"field": "p"}}, "k": {"terms": {"field": "k"}}}}})",
                                        matches);
  const Array& by_k = member(member(got, "by_k"), "buckets").as_array();
  // Four buckets, one for each value of "k". The default terms size evidently keeps them all.
  ASSERT_EQ(by_k.size(), 4u);
  for (const Value& bucket : by_k) {
    const std::string key = member(bucket, "key").as_string();
    const Matches in_term = [&](size_t i) {
      // Every generated document has "k", so find never returns null here.
      return matches(i) && docs[i].find("k")->as_string() == key;
    };
    const Bounds b = reference_bounds(docs, "p", in_term);
    EXPECT_EQ(to_json(member(bucket, "b")), to_json(bounds_json(b))) << key;
    EXPECT_EQ(to_json(member(bucket, "c")), to_json(centroid_json(b))) << key;
    EXPECT_EQ(to_json(member(bucket, "g")),
              to_json(grid_json(reference_cells(docs, "q", 2, in_term), 10000)))
        << key;
  }
  const Array& cells = member(member(got, "grid"), "buckets").as_array();
  uint64_t total = 0;
  for (const Value& cell : cells) {
    const std::string key = member(cell, "key").as_string();
    // Recomputes each document's precision-1 cell with the reference encoder to select the
    // documents of this cell.
    const Matches in_cell = [&](size_t i) {
      auto p = point_of(docs[i], "p");
      return matches(i) && p && in_range(p->first, p->second) &&
             reference_geohash(p->first, p->second, 1) == key;
    };
    const Bounds b = reference_bounds(docs, "p", in_cell);
    // A document holds at most one "p" point, so the document count and the point count must
    // agree.
    EXPECT_EQ(member(cell, "doc_count").as_unsigned(), b.count) << key;
    EXPECT_EQ(to_json(member(cell, "c")), to_json(centroid_json(b))) << key;
    uint64_t by_term = 0;
    for (const Value& term : member(member(cell, "k"), "buckets").as_array()) {
      by_term += member(term, "doc_count").as_unsigned();
    }
    // Every document has exactly one "k", so the term counts within a cell add up to the cell's
    // count.
    EXPECT_EQ(by_term, b.count) << key;
    total += b.count;
  }
  // Every generated "p" is in range, including an exact ±90 or ±180 after rounding. The cells
  // therefore cover all matching points between them.
  EXPECT_EQ(total, reference_bounds(docs, "p", matches).count);
}

// A geo query as a filter aggregation's query: the documents it lets through are those inside
// the box.
TEST(GeoAggregations, GeoQueriesFilterBuckets) {
  const std::vector<Value> docs = geo_documents(2000, 17);
  AggIndex index(kGeoMapping, docs, 5);
  const Value got = index.run_all_feeds(R"({"box": {"filter": {"geo_bounding_box": {"q": {
      "top_left": {"lat": 60, "lon": -100}, "bottom_right": {"lat": 0, "lon": 45}}}},
      "aggs": {"b": {"geo_bounds": {"field": "q"}}}}})");
  // The box is inclusive on every side. Its longitudes run from -100 to 45 without crossing the
  // antimeridian.
  const Matches inside = [&](size_t i) {
    auto p = point_of(docs[i], "q");
    return p && p->first >= 0 && p->first <= 60 && p->second >= -100 && p->second <= 45;
  };
  const Bounds b = reference_bounds(docs, "q", inside);
  // Ensures enough points fall inside the box for the comparison to be meaningful.
  ASSERT_GT(b.count, 100u);
  // The filter aggregation's result holds its single bucket in a "buckets" array.
  const Value& bucket = member(member(got, "box"), "buckets").as_array().at(0);
  EXPECT_EQ(member(bucket, "doc_count").as_unsigned(), b.count);
  EXPECT_EQ(to_json(member(bucket, "b")), to_json(bounds_json(b)));
}

}  // namespace
}  // namespace kesa::agg_testing
