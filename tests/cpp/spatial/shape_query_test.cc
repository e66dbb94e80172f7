/*
 * Tests match_shapes on a GeoShapeColumn built the way a segment builds one: GeoJSON texts go
 * through GeoComponentBuilder, and the shapes entry is taken out and decoded. Fixed cases cover
 * boundary behaviour of the relations, a query shape that GEOS rejects as invalid, and a stored
 * shape with an unknown geometry code. A randomized test checks each of the eleven relations,
 * document by document, against the GEOS predicates applied directly, once with the stored tree
 * and once with it cut off. A relation is always read as the stored shape related to the query
 * shape.
 */
#include "kesa/spatial/shape_query.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kesa/spatial/geo_component.h"
#include "kesa/spatial/geos_context.h"
#include "spatial/geo_test_util.h"

namespace kesa {
namespace {

using R = SpatialRelation;

// Every SpatialRelation that the randomized test checks.
const R kAllRelations[] = {R::kIntersects, R::kWithin,   R::kContains,  R::kDisjoint,
                           R::kTouches,    R::kCrosses,  R::kOverlaps,  R::kEquals,
                           R::kCovers,     R::kCoveredBy, R::kContainsProperly};

const char* name(R relation) {
  // Indexed by the relation's integer value, so this order must follow the enum's.
  const char* names[] = {"intersects", "within", "contains", "disjoint", "touches", "crosses",
                         "overlaps", "equals", "covers", "coveredby", "contains_properly"};
  return names[static_cast<int>(relation)];
}

using geo_test::json;

// The shapes payload of documents given as GeoJSON texts ("" for a document without a shape),
// through the same builder a segment uses; `keep_tree` false cuts the stored tree off.
Bytes payload_of(const std::vector<std::string>& shapes, bool keep_tree = true) {
  GeoComponentBuilder builder;
  // Every shape goes to field 0, the field whose entry is read back below.
  builder.add_shape_field(0);
  for (uint32_t d = 0; d < shapes.size(); ++d) {
    if (!shapes[d].empty()) builder.add_value(0, d, json(shapes[d]));
  }
  const Bytes component = builder.finish(static_cast<uint32_t>(shapes.size()));
  // The shapes payload is taken from the finished component exactly as a segment would store it.
  auto payload = find_geo_entry(component, 0, GeoEntryKind::kShapes);
  EXPECT_TRUE(payload.ok() && payload->has_value());
  Bytes out((*payload)->begin(), (*payload)->end());
  if (!keep_tree) {
    const size_t n = shapes.size();
    // The 32-bit value after the header and the 36-byte per-document records is the length of the
    // shape data that follows it; ending the payload there drops the tree stored after it.
    out.resize(4 + 36 * n + 4 + load_le<uint32_t>(out.data() + 4 + 36 * n));
  }
  return out;
}

// The column reads shape bytes from `payload`: UndecodableStoredShapes edits the payload after
// decoding, and the edit is seen. Both therefore live together on the heap, where the payload does
// not move.
struct Shapes {
  Bytes payload;
  GeoShapeColumn column;
};

std::unique_ptr<Shapes> shapes_of(const std::vector<std::string>& shapes, bool keep_tree = true) {
  auto out = std::make_unique<Shapes>();
  out->payload = payload_of(shapes, keep_tree);
  auto column = decode_shapes(out->payload, static_cast<uint32_t>(shapes.size()));
  EXPECT_TRUE(column.ok()) << column.error().display();
  out->column = std::move(column).value();
  // The column must report a stored tree exactly when one was kept.
  EXPECT_EQ(out->column.stored_tree, keep_tree);
  return out;
}

std::vector<uint32_t> match(const GeoShapeColumn& column, const std::string& query, R relation) {
  // 999 must be replaced, not kept, by match_shapes.
  std::vector<uint32_t> out = {999};
  const ShapeQuery prepared = prepare_shape_query(json(query), relation);
  EXPECT_TRUE(match_shapes(column, prepared, out).ok());
  return out;
}

const char* kSquare =
    R"({"type": "Polygon", "coordinates": [[[0,0],[10,0],[10,10],[0,10],[0,0]]]})";

TEST(ShapeQuery, EdgeCasesOfTheRelations) {
  // Documents: 0 the square 0..10, 1 without a shape, 2 a point, 3 the rectangle x 20..25, y 0..10
  // (given as top-left then bottom-right), 4 a segment along y = 0.
  const auto shapes =
      shapes_of({kSquare, "", R"({"type": "Point", "coordinates": [30, 30]})",
                 R"({"type": "envelope", "coordinates": [[20, 10], [25, 0]]})",
                 R"({"type": "LineString", "coordinates": [[40, 0], [50, 0]]})"});
  const GeoShapeColumn& c = shapes->column;
  using V = std::vector<uint32_t>;
  const std::string point_5_5 = R"({"type": "Point", "coordinates": [5, 5]})";
  const std::string edge_point = R"({"type": "Point", "coordinates": [10, 5]})";
  const std::string rect_edge_point = R"({"type": "Point", "coordinates": [25, 5]})";
  EXPECT_EQ(match(c, point_5_5, R::kIntersects), V{0});
  // The stored square contains the query point; the stored shape is the first operand of every
  // relation.
  EXPECT_EQ(match(c, point_5_5, R::kContains), V{0});
  EXPECT_EQ(match(c, R"({"type": "envelope", "coordinates": [[-1, 11], [11, -1]]})", R::kWithin),
            V{0});
  // Every document with a shape is disjoint from (20, 20); document 1 is never returned.
  EXPECT_EQ(match(c, R"({"type": "Point", "coordinates": [20, 20]})", R::kDisjoint),
            (V{0, 2, 3, 4}));
  EXPECT_EQ(match(c, edge_point, R::kTouches), V{0});
  EXPECT_EQ(match(c, edge_point, R::kContainsProperly), V{});
  // A circle query matches nothing here, not even the square around its centre; with or without a
  // centre, disjoint then returns every document with a shape, and covers returns none.
  EXPECT_EQ(match(c, R"({"type": "Circle", "coordinates": [5, 5], "radius": 1})", R::kIntersects),
            V{});
  EXPECT_EQ(match(c, R"({"type": "Circle"})", R::kDisjoint), (V{0, 2, 3, 4}));
  EXPECT_EQ(match(c, R"({"type": "Circle"})", R::kCovers), V{});

  // A point on the boundary is covered but not contained, also by a stored rectangle.
  EXPECT_EQ(match(c, edge_point, R::kCovers), V{0});
  EXPECT_EQ(match(c, edge_point, R::kContains), V{});
  EXPECT_EQ(match(c, rect_edge_point, R::kCovers), V{3});
  EXPECT_EQ(match(c, rect_edge_point, R::kContains), V{});
  EXPECT_EQ(match(c, rect_edge_point, R::kContainsProperly), V{});
  // (22, 5) lies strictly inside stored rectangle 3.
  EXPECT_EQ(match(c, R"({"type": "Point", "coordinates": [22, 5]})", R::kContainsProperly), V{3});
  // A line along the edge of a rectangular query shape is covered by it, not within it.
  const std::string along = R"({"type": "envelope", "coordinates": [[40, 5], [50, 0]]})";
  EXPECT_EQ(match(c, along, R::kCoveredBy), V{4});
  EXPECT_EQ(match(c, along, R::kWithin), V{});
  // Within a square with a hole: the stored square's corners all lie in the query shape, but
  // the hole lies inside the stored square.
  const std::string holed = R"({"type": "Polygon", "coordinates": [
      [[-5,-5],[15,-5],[15,15],[-5,15],[-5,-5]], [[4,4],[6,4],[6,6],[4,6],[4,4]]]})";
  EXPECT_EQ(match(c, holed, R::kWithin), V{});
  EXPECT_EQ(match(c, holed, R::kCoveredBy), V{});
  EXPECT_EQ(match(c, holed, R::kIntersects), V{0});
  // A query identical to stored document 0 equals it.
  EXPECT_EQ(match(c, kSquare, R::kEquals), V{0});
}

TEST(ShapeQuery, AnInvalidQueryShapeMatchesOnlyWhatBoxesSettle) {
  const auto shapes =
      shapes_of({kSquare, R"({"type": "envelope", "coordinates": [[-1, 11], [11, -1]]})",
                 R"({"type": "Point", "coordinates": [30, 30]})"});
  const std::string bow_tie =
      R"({"type": "Polygon", "coordinates": [[[1,1],[9,9],[9,1],[1,9],[1,1]]]})";
  // The ring crosses itself, so GEOS gives a reason for it being invalid, and it is not treated as
  // a rectangle.
  EXPECT_TRUE(prepare_shape_query(json(bow_tie), R::kIntersects).invalid_reason);
  EXPECT_FALSE(prepare_shape_query(json(bow_tie), R::kIntersects).rectangular);
  using V = std::vector<uint32_t>;
  // Intersects needs the shape itself, so the invalid query matches nothing.
  EXPECT_EQ(match(shapes->column, bow_tie, R::kIntersects), V{});
  // Point (30, 30) lies away from the bow tie's box 1..9, so its disjointness follows from the
  // boxes alone.
  EXPECT_EQ(match(shapes->column, bow_tie, R::kDisjoint), V{2});
  // Stored rectangle 1 spans -1..11 and so surrounds the bow tie's box 1..9.
  EXPECT_EQ(match(shapes->column, bow_tie, R::kCovers), V{1});
}

TEST(ShapeQuery, UndecodableStoredShapesNeverMatch) {
  auto shapes = shapes_of({kSquare, kSquare, R"({"type": "Point", "coordinates": [30, 30]})"});
  // Give document 1 an unknown geometry code: it is skipped, also by "disjoint".
  const size_t blob_at = 4 + 36 * 3 + 4;
  shapes->payload[blob_at + shapes->column.offsets[1]] = 9;
  using V = std::vector<uint32_t>;
  EXPECT_EQ(match(shapes->column, R"({"type": "Point", "coordinates": [5, 5]})", R::kIntersects),
            V{0});
  EXPECT_EQ(match(shapes->column, R"({"type": "Point", "coordinates": [5, 5]})", R::kDisjoint),
            V{2});
}

// Random shapes on a coarse grid, so that boundaries often meet exactly.
class ShapeGenerator {
 public:
  explicit ShapeGenerator(uint64_t seed) : rng_(seed) {}

  // Cases 4 and 11 both give a star, so stars come up twice as often as the other kinds; case 10
  // gives an empty shape.
  std::string any() {
    switch (pick(12)) {
      case 0: return point();
      case 1: return R"({"type": "MultiPoint", "coordinates": [)" + position() + "," +
                     position() + "," + position() + "]}";
      case 2: return R"({"type": "LineString", "coordinates": )" + line() + "}";
      case 3: return R"({"type": "MultiLineString", "coordinates": [)" + line() + "," + line() +
                     "]}";
      case 4: return R"({"type": "Polygon", "coordinates": )" + star() + "}";
      case 5: return R"({"type": "Polygon", "coordinates": )" + holed(0, 0) + "}";
      case 6: return R"({"type": "MultiPolygon", "coordinates": [)" + holed(0, 0) + "," +
                     holed(12, 12) + "]}";
      case 7: return envelope();
      case 8: return rectangle_polygon();
      case 9: return R"({"type": "GeometryCollection", "geometries": [)" + point() + "," +
                     envelope() + "]}";
      case 10: return R"({"type": "GeometryCollection", "geometries": []})";
      default: return R"({"type": "Polygon", "coordinates": )" + star() + "}";
    }
  }

 private:
  // A uniform integer from 0 to n - 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string num(int v) { return std::to_string(v); }
  // Integer coordinates from 0 to 20.
  std::string position() { return "[" + num(pick(21)) + "," + num(pick(21)) + "]"; }
  std::string point() { return R"({"type": "Point", "coordinates": )" + position() + "}"; }
  std::string line() {
    std::string out = "[" + position();
    for (int i = 0, n = 1 + pick(4); i < n; ++i) out += "," + position();
    return out + "]";
  }
  // A closed, axis-aligned ring running through the four corners.
  std::string box(int x0, int y0, int x1, int y1) {
    return "[[" + num(x0) + "," + num(y0) + "],[" + num(x1) + "," + num(y0) + "],[" + num(x1) +
           "," + num(y1) + "],[" + num(x0) + "," + num(y1) + "],[" + num(x0) + "," + num(y0) + "]]";
  }
  std::string envelope() {
    return R"({"type": "envelope", "coordinates": [)" + position() + "," + position() + "]}";
  }
  // Corners start at 0..14 and the sides are 1..6 long, so a rectangle reaches at most 20.
  std::string rectangle_polygon() {
    const int x = pick(15), y = pick(15);
    return R"({"type": "Polygon", "coordinates": [)" +
           box(x, y, x + 1 + pick(6), y + 1 + pick(6)) + "]}";
  }
  // A polygon around a centre with vertices at increasing angles (simple unless snapping to
  // the grid makes it touch itself, which GEOS then rejects as invalid).
  std::string star() {
    // Vertices are at sorted random angles around a centre in 3..17, each at a random radius of 1
    // to 8, rounded to integers.
    const double cx = 3 + pick(15), cy = 3 + pick(15);
    const int n = 3 + pick(6);
    std::vector<double> angles;
    std::uniform_real_distribution<double> angle(0, 6.283);
    for (int i = 0; i < n; ++i) angles.push_back(angle(rng_));
    std::sort(angles.begin(), angles.end());
    std::string ring = "[[";
    for (int i = 0; i <= n; ++i) {
      const double a = angles[i % n];
      const double r = 1 + pick(8);
      if (i > 0) ring += ",";
      ring += "[" + num(static_cast<int>(std::lround(cx + r * std::cos(a)))) + "," +
              num(static_cast<int>(std::lround(cy + r * std::sin(a)))) + "]";
    }
    return ring + "]]";
  }
  std::string holed(int dx, int dy) {
    // The outer box is 4..8 wide and high. The hole spans x + 1 to at most x + w - 2, so it lies
    // strictly inside. Shifting the second part by 12 keeps it clear of the first, whose right
    // edge is at most 3 + 8 = 11.
    const int x = dx + pick(4), y = dy + pick(4);
    const int w = 4 + pick(5), h = 4 + pick(5);
    return "[" + box(x, y, x + w, y + h) + "," + box(x + 1, y + 1, x + 2 + pick(w - 3),
                                                       y + 2 + pick(h - 3)) + "]";
  }

  std::mt19937_64 rng_;
};

// What GEOS says directly, shape by shape, without the tree, box tests or prepared shapes.
bool reference(GEOSContextHandle_t h, const GEOSGeometry* s, const GEOSGeometry* q, R relation) {
  switch (relation) {
    case R::kIntersects: return GEOSIntersects_r(h, s, q) == 1;
    case R::kWithin: return GEOSWithin_r(h, s, q) == 1;
    case R::kContains: return GEOSContains_r(h, s, q) == 1;
    case R::kDisjoint: return GEOSDisjoint_r(h, s, q) == 1;
    case R::kTouches: return GEOSTouches_r(h, s, q) == 1;
    case R::kCrosses: return GEOSCrosses_r(h, s, q) == 1;
    case R::kOverlaps: return GEOSOverlaps_r(h, s, q) == 1;
    case R::kEquals: return GEOSEquals_r(h, s, q) == 1;
    case R::kCovers: return GEOSCovers_r(h, s, q) == 1;
    case R::kCoveredBy: return GEOSCoveredBy_r(h, s, q) == 1;
    // GEOS has no direct contains-properly call here, so the DE-9IM pattern requires the interiors
    // to meet and the query's interior and boundary to stay off the stored shape's boundary and
    // exterior.
    case R::kContainsProperly: return GEOSRelatePattern_r(h, s, q, "T**FF*FF*") == 1;
  }
  return false;
}

TEST(ShapeQuery, RelationsAgreeWithGeosShapeByShape) {
  ShapeGenerator generator(42);
  std::vector<std::string> documents;
  // Every 17th document, starting at 5, has no shape.
  for (int i = 0; i < 300; ++i) documents.push_back(i % 17 == 5 ? "" : generator.any());
  std::vector<std::string> queries;
  for (int i = 0; i < 60; ++i) queries.push_back(generator.any());

  // The documents GEOS accepts as valid, and their geometries; the rest have no shape.
  GeosContext geos;
  std::vector<GeosGeometry> stored(documents.size());
  int valid = 0;
  for (size_t d = 0; d < documents.size(); ++d) {
    if (documents[d].empty()) continue;
    auto g = parse_geojson(json(documents[d]));
    ASSERT_TRUE(g) << documents[d];
    // An empty shape has an empty box; such documents, like invalid ones, must match no relation,
    // not even disjoint.
    if (bounding_box(*g).empty()) continue;  // an empty shape matches nothing
    GeosGeometry converted = geos.make(*g);
    ASSERT_TRUE(converted);
    // Invalid stored shapes are left out of the expected results, so the engine must match nothing
    // for them.
    if (geos.invalid_reason(converted.get())) continue;
    stored[d] = std::move(converted);
    ++valid;
  }
  // Ensures that the random shapes are mostly valid, so the comparison covers many documents.
  EXPECT_GT(valid, 200);

  const auto with_tree = shapes_of(documents);
  // Both columns must give the same results: the tree only narrows the candidates.
  const auto without_tree = shapes_of(documents, false);
  for (const std::string& query : queries) {
    auto q_shape = parse_geojson(json(query));
    GeosGeometry q = geos.make(*q_shape);
    // Empty and invalid query shapes are skipped, since these only match what the boxes settle.
    if (bounding_box(*q_shape).empty() || geos.invalid_reason(q.get())) continue;
    for (R relation : kAllRelations) {
      std::vector<uint32_t> expected;
      for (uint32_t d = 0; d < stored.size(); ++d) {
        // Documents are scanned in order, so the expected list is ascending like match_shapes'
        // output.
        if (stored[d] && reference(geos.handle(), stored[d].get(), q.get(), relation)) {
          expected.push_back(d);
        }
      }
      EXPECT_EQ(match(with_tree->column, query, relation), expected)
          << name(relation) << " " << query;
      EXPECT_EQ(match(without_tree->column, query, relation), expected)
          << name(relation) << " " << query;
    }
  }
}

}  // namespace
}  // namespace kesa
