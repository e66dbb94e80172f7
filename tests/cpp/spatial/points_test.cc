/*
 * Tests GeoPointColumn, which is built through GeoPointBuilder (or encoded raw with encode_points)
 * and then decoded with decode_points. Its match_distance and match_bounding_box results are
 * compared with brute-force scans that use an independently written haversine formula, at edge
 * distances, pole and antimeridian clusters, and grid points that lie exactly on box edges.
 * Further tests pin down the latitude order `by_lat`, the longitude slabs, and which malformed
 * payloads decode_points rejects as kIndexCorrupted. Every match helper starts from a non-empty
 * vector, so the match functions must replace their output rather than append to it.
 */
#include "kesa/spatial/points.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace kesa {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A column straight from a payload, with coordinates the builder would refuse.
GeoPointColumn column_of_raw(const std::vector<GeoPoint>& points) {
  std::vector<double> lat;
  std::vector<double> lon;
  for (const GeoPoint& p : points) {
    lat.push_back(p.lat);
    lon.push_back(p.lon);
  }
  const uint32_t n = static_cast<uint32_t>(points.size());
  // encode_points skips the builder's checks, so NaN or out-of-range coordinates reach the column
  // as given.
  auto column = decode_points(encode_points(lat, lon, n), n);
  EXPECT_TRUE(column.ok());
  // If decoding failed, the EXPECT above has already reported it.
  return std::move(column).value();
}

GeoPointColumn column_of(const std::vector<GeoPoint>& points) {
  GeoPointBuilder builder;
  // Document numbers are positions in `points`, so the brute-force results index the same
  // documents.
  for (uint32_t d = 0; d < points.size(); ++d) builder.add(d, points[d]);
  auto column = decode_points(builder.finish(static_cast<uint32_t>(points.size())),
                              static_cast<uint32_t>(points.size()));
  EXPECT_TRUE(column.ok());
  return std::move(column).value();
}

// The haversine distance exactly as the engine defines it, written out independently.
double reference_km(GeoPoint c, GeoPoint p) {
  const double pi = 3.14159265358979323846;
  const double s1 = std::sin((p.lat - c.lat) * pi / 180 / 2);
  const double s2 = std::sin((p.lon - c.lon) * pi / 180 / 2);
  // The haversine term on a sphere of radius 6371 km; asin of its root, doubled, gives the central
  // angle.
  const double a = s1 * s1 + std::cos(p.lat * pi / 180) * std::cos(c.lat * pi / 180) * s2 * s2;
  return 2 * std::asin(std::sqrt(a)) * 6371;
}

std::vector<uint32_t> brute_distance(const std::vector<GeoPoint>& points, GeoPoint c, double km) {
  std::vector<uint32_t> out;
  // On this sphere a degree of latitude spans about 111.19 km, so km / 111 degrees is slightly
  // more than the largest latitude change within `km`. The band therefore drops only points that
  // are too far, plus points with a NaN latitude. A negative km gives a negative band, which drops
  // everything.
  const double delta = km / 111.0;
  for (uint32_t d = 0; d < points.size(); ++d) {
    const GeoPoint& p = points[d];
    if (std::isnan(p.lat) || p.lat < c.lat - delta || p.lat > c.lat + delta) continue;
    if (reference_km(c, p) <= km) out.push_back(d);
  }
  return out;
}

std::vector<uint32_t> brute_box(const std::vector<GeoPoint>& points, GeoPoint top_left,
                                GeoPoint bottom_right) {
  std::vector<uint32_t> out;
  for (uint32_t d = 0; d < points.size(); ++d) {
    const GeoPoint& p = points[d];
    // All four edges are inclusive and the longitudes do not wrap, so a box whose west edge lies
    // east of its east edge finds nothing. NaN coordinates fail every comparison and so are never
    // found.
    if (p.lat >= bottom_right.lat && p.lat <= top_left.lat && p.lon >= top_left.lon &&
        p.lon <= bottom_right.lon) {
      out.push_back(d);
    }
  }
  return out;
}

std::vector<uint32_t> distance(const GeoPointColumn& column, GeoPoint c, double km) {
  std::vector<uint32_t> out = {12345};  // replaced, not appended to
  match_distance(column, c, km, out);
  return out;
}

std::vector<uint32_t> box(const GeoPointColumn& column, GeoPoint top_left, GeoPoint bottom_right) {
  std::vector<uint32_t> out = {12345};
  match_bounding_box(column, top_left, bottom_right, out);
  return out;
}

TEST(GeoPoints, EdgeCasesOfTheTests) {
  const std::vector<GeoPoint> points = {{1, 0}, {1.01, 0}, {10, 10}, {-10, -10}, {0, 10.0001}};
  const GeoPointColumn column = column_of(points);
  // Point 0 is 1 degree (about 111.19 km) away, inside 111.2; point 1 is 1.01 degrees (about 112.3
  // km) away, outside.
  EXPECT_EQ(distance(column, {0, 0}, 111.2), (std::vector<uint32_t>{0}));
  // Lat -10..10 and lon -10..10 include points 0 to 3; point 4's longitude of 10.0001 lies just
  // past the east edge.
  EXPECT_EQ(box(column, {10, -10}, {-10, 10}), (std::vector<uint32_t>{0, 1, 2, 3}));
  // No wrapping across the antimeridian; an inverted box and a negative distance match nothing.
  EXPECT_TRUE(box(column, {90, 170}, {-90, -170}).empty());
  EXPECT_TRUE(box(column, {-10, -180}, {10, 180}).empty());
  EXPECT_TRUE(distance(column, {0, 0}, -1).empty());
  EXPECT_TRUE(distance(column, {0, 0}, kNaN).empty());
  EXPECT_TRUE(distance(column, {kNaN, 0}, 1e6).empty());
  // Distance 0 finds exactly the points at the centre.
  EXPECT_EQ(distance(column, {10, 10}, 0), (std::vector<uint32_t>{2}));
}

TEST(GeoPoints, DocumentsKeepTheirOwnPoints) {
  GeoPointBuilder builder;
  EXPECT_TRUE(builder.empty());
  builder.add(1, {5, 6});
  builder.add(3, {-7, 8});
  builder.add(4, {std::numeric_limits<double>::infinity(), 1});  // not recorded
  builder.add(5, {1, kNaN});                                      // not recorded
  const Bytes payload = builder.finish(6);
  // A 4-byte count, then two 8-byte doubles for every one of the six documents, including those
  // without a point.
  ASSERT_EQ(payload.size(), 4u + 16 * 6);
  auto column = decode_points(payload, 6);
  ASSERT_TRUE(column.ok());
  EXPECT_EQ(column->size(), 6u);
  // Documents 0 and 2 were never added, and 4 and 5 were rejected.
  for (uint32_t d : {0u, 2u, 4u, 5u}) EXPECT_FALSE(column->has_point(d)) << d;
  EXPECT_EQ(column->lat[1], 5);
  EXPECT_EQ(column->lon[3], 8);
  // Only documents with a point, ordered by latitude: document 3 at -7, then document 1 at 5.
  EXPECT_EQ(column->by_lat, (std::vector<uint32_t>{3, 1}));
  // Document 6 lies past the end of the column.
  EXPECT_FALSE(column->has_point(6));
  EXPECT_EQ(box(*column, {90, -180}, {-90, 180}), (std::vector<uint32_t>{1, 3}));
}

TEST(GeoPoints, LatitudeIndexIsStableAndSkipsDocumentsWithoutPoints) {
  // -0.0 and 0.0 compare equal, so documents 0, 2 and 4 keep their document order; -1e-300 sorts
  // before them and 1e300 last; the NaN document is left out.
  const std::vector<GeoPoint> points = {{0.0, 1}, {kNaN, kNaN}, {-0.0, 2}, {-5, 3}, {0.0, 4},
                                        {1e300, 0}, {-1e-300, 0}};
  const GeoPointColumn column = column_of(points);
  EXPECT_EQ(column.by_lat, (std::vector<uint32_t>{3, 6, 0, 2, 4, 5}));
  // One slab, by longitude, equal longitudes in latitude order.
  EXPECT_EQ(column.slab_doc, (std::vector<uint32_t>{6, 5, 0, 2, 3, 4}));
  EXPECT_EQ(column.slab_lon, (std::vector<double>{0, 0, 1, 2, 3, 4}));
  // The slab's latitude range runs from its southernmost point (-5) to its northernmost (1e300).
  EXPECT_EQ(column.slab_south, (std::vector<double>{-5}));
  EXPECT_EQ(column.slab_north, (std::vector<double>{1e300}));
}

// A point with a latitude but no longitude (only a damaged or foreign file holds one) is in the
// latitude order but in no slab, and matches nothing.
TEST(GeoPoints, PointWithoutLongitudeMatchesNothing) {
  const GeoPointColumn column = column_of_raw({{1, kNaN}, {2, 3}});
  EXPECT_EQ(column.by_lat, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(column.slab_doc, (std::vector<uint32_t>{1}));
  // Document 0 has a latitude of 1 but no longitude, so even the world box leaves it out.
  EXPECT_EQ(box(column, {90, -180}, {-90, 180}), (std::vector<uint32_t>{1}));
  EXPECT_EQ(distance(column, {1, 0}, 1e9), (std::vector<uint32_t>{1}));
}

TEST(GeoPoints, CorruptPayloads) {
  Bytes two_points = encode_points(std::vector<double>{1, 2}, std::vector<double>{3, 4}, 2);
  // One byte short of the second document's longitude.
  const Bytes truncated(two_points.begin(), two_points.end() - 1);
  Bytes huge_count = two_points;
  // The count claims far more documents than the bytes hold; the segment's document count is set
  // equally high, so only the byte length can reject it.
  store_le<uint32_t>(huge_count.data(), 0xFFFFFFFF);
  struct Case {
    const char* name;
    Bytes payload;
    uint32_t doc_count;
  };
  const std::vector<Case> cases = {
      {"empty", Bytes(), 2},
      {"count cut short", Bytes{2, 0, 0}, 2},
      {"arrays cut short", truncated, 2},
      {"count beyond the bytes", huge_count, 0xFFFFFFFF},
      {"more documents than the segment", two_points, 1},
  };
  for (const Case& c : cases) {
    auto column = decode_points(c.payload, c.doc_count);
    ASSERT_FALSE(column.ok()) << c.name;
    EXPECT_EQ(column.error().kind(), ErrorKind::kIndexCorrupted) << c.name;
  }
  // Fewer documents than the segment: the rest have no point.
  auto shorter = decode_points(two_points, 5);
  ASSERT_TRUE(shorter.ok());
  // The column holds the two stored documents, not the five the segment has.
  EXPECT_EQ(shorter->size(), 2u);
}

// Uniform points, clusters at both poles and along the antimeridian, repeated points, points
// beyond ±180° of longitude (no range check is made), and documents without a point.
std::vector<GeoPoint> test_points(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<GeoPoint> points;
  // 3000 points spread uniformly over the valid range.
  for (int i = 0; i < 3000; ++i) points.push_back({unit(rng) * 180 - 90, unit(rng) * 360 - 180});
  for (int i = 0; i < 300; ++i) {
    // Per round, one point near each pole and one within half a degree on either side of the
    // antimeridian.
    points.push_back({90 - unit(rng) * 0.5, unit(rng) * 360 - 180});
    points.push_back({-90 + unit(rng) * 0.5, unit(rng) * 360 - 180});
    points.push_back({unit(rng) * 10 - 5, 179.5 + unit(rng) * 0.5});
    points.push_back({unit(rng) * 10 - 5, -180 + unit(rng) * 0.5});
  }
  // Copies of points 0, 7, ..., 343, so several documents share exact coordinates.
  for (int i = 0; i < 50; ++i) points.push_back(points[i * 7]);
  // Longitudes from 180 to 580.
  for (int i = 0; i < 20; ++i) points.push_back({unit(rng) * 20, 180 + unit(rng) * 400});
  points.push_back({90, 0});
  points.push_back({-90, 0});
  // Inserting at i * 50 after the earlier insertions leaves a NaN document at each index 0, 50,
  // ..., 1950.
  for (int i = 0; i < 40; ++i) points.insert(points.begin() + i * 50, GeoPoint{kNaN, kNaN});
  return points;
}

TEST(GeoPoints, DistanceAgreesWithABruteForce) {
  std::mt19937_64 rng(7);
  const std::vector<GeoPoint> points = test_points(rng);
  const GeoPointColumn column = column_of(points);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<GeoPoint> centres = {{0, 0},    {90, 0},     {-90, 45},  {89.9, 10}, {-89.99, -170},
                                   {0, 180},  {3, -179.9}, {45, 179.99}, {20, 500}};
  // Indices 1 + 251i are 1 to 12 more than a multiple of 50, so none of them is a NaN document.
  for (int i = 0; i < 12; ++i) centres.push_back(points[1 + i * 251]);  // centres on points
  for (int i = 0; i < 12; ++i) centres.push_back({unit(rng) * 180 - 90, unit(rng) * 360 - 180});
  // Half the circumference is pi * 6371, about 20015.09 km, the largest haversine distance, so
  // 20015 falls just short of it and 20016 reaches every point.
  const double distances[] = {0, 1e-6, 1, 50, 111.2, 800, 3000, 10000, 20015, 20016, 40000};
  for (const GeoPoint& c : centres) {
    if (std::isnan(c.lat)) continue;
    for (double km : distances) {
      EXPECT_EQ(distance(column, c, km), brute_distance(points, c, km))
          << c.lat << "," << c.lon << " " << km;
    }
    // Exactly the distance to a point: that point is included.
    const GeoPoint& target = points[7];
    // The same formula as reference_km, so this distance is exactly the one that must still
    // include point 7.
    const double exact = reference_km(c, target);
    const auto matched = distance(column, c, exact);
    EXPECT_EQ(matched, brute_distance(points, c, exact));
    // binary_search works here because the result equals the ascending brute-force list.
    EXPECT_TRUE(std::binary_search(matched.begin(), matched.end(), 7u)) << c.lat << "," << c.lon;
  }
}

TEST(GeoPoints, BoundingBoxAgreesWithABruteForce) {
  std::mt19937_64 rng(11);
  const std::vector<GeoPoint> points = test_points(rng);
  const GeoPointColumn column = column_of(points);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<std::pair<GeoPoint, GeoPoint>> boxes = {
      {{90, -180}, {-90, 180}},   {{90, -180}, {89.8, 180}}, {{-89.8, 0}, {-90, 180}},
      {{5, 179.6}, {-5, 180}},    {{5, -180}, {-5, -179.6}}, {{5, 170}, {-5, -170}},
      {{-5, -10}, {5, 10}},       {{20, 180}, {0, 600}}};
  // Boxes whose edges pass exactly through points.
  for (int i = 0; i < 10; ++i) {
    // Some of these indices, such as 100, hold NaN documents; a box with NaN edges must find
    // nothing on either side.
    const GeoPoint& a = points[3 + i * 97];
    const GeoPoint& b = points[5 + i * 89];
    boxes.push_back({{std::max(a.lat, b.lat), std::min(a.lon, b.lon)},
                     {std::min(a.lat, b.lat), std::max(a.lon, b.lon)}});
    // A box with no extent finds that point and any exact duplicate of it.
    boxes.push_back({a, a});
  }
  for (int i = 0; i < 30; ++i) {
    const double n = unit(rng) * 180 - 90;
    const double s = unit(rng) * 180 - 90;
    const double w = unit(rng) * 360 - 180;
    const double e = unit(rng) * 360 - 180;
    boxes.push_back({{n, w}, {s, e}});  // inverted ones included
  }
  for (const auto& [top_left, bottom_right] : boxes) {
    EXPECT_EQ(box(column, top_left, bottom_right), brute_box(points, top_left, bottom_right))
        << top_left.lat << "," << top_left.lon << " " << bottom_right.lat << ","
        << bottom_right.lon;
  }
}

// Points on a 0.5 degree grid: long runs of equal latitudes and equal longitudes cross slab
// boundaries, and box edges and distances fall exactly on points.
TEST(GeoPoints, GridPointsAcrossSlabs) {
  std::vector<GeoPoint> points;
  for (int i = -20; i <= 20; ++i) {
    // 41 latitudes by 81 longitudes, all on the 0.5-degree grid.
    for (int j = -40; j <= 40; ++j) points.push_back({i * 0.5, j * 0.5});
  }
  std::mt19937_64 rng(3);
  // Shuffling makes document order differ from coordinate order.
  std::shuffle(points.begin(), points.end(), rng);
  const GeoPointColumn column = column_of(points);
  // With more than 10 slabs, most boxes cross slab boundaries.
  ASSERT_GT(column.slab_south.size(), 10u);
  // Odd half-steps from -5.5 to 5.5 still lie on the grid; n starts at s, so the latitude range is
  // never inverted.
  for (int s = -11; s <= 11; s += 2) {
    for (int n = s; n <= 11; n += 3) {
      for (int w = -21; w <= 21; w += 5) {
        // The east edge equals the west edge (a single column), lies one step east of it, eight
        // steps east, or at 10.5.
        for (int e : {w, w + 1, w + 8, 21}) {
          const GeoPoint top_left{n * 0.5, w * 0.5};
          const GeoPoint bottom_right{s * 0.5, e * 0.5};
          EXPECT_EQ(box(column, top_left, bottom_right), brute_box(points, top_left, bottom_right))
              << n << " " << w << " " << s << " " << e;
        }
      }
    }
  }
  for (const GeoPoint& c : {GeoPoint{0, 0}, GeoPoint{5, 5}, GeoPoint{-10, 20}, GeoPoint{3.25, -7}}) {
    for (int i = 0; i <= 12; ++i) {
      // Each radius is exactly the distance to a grid point, so that point lies on the circle's
      // edge.
      const double km = reference_km(c, points[i * 97]);
      EXPECT_EQ(distance(column, c, km), brute_distance(points, c, km)) << c.lat << "," << c.lon;
    }
  }
}

}  // namespace
}  // namespace kesa
