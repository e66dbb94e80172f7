/*
 * Tests GeoJSON parsing into Geometry, the rectangle check, the binary geometry codec and the
 * conversion to GEOS geometries. A Geometry keeps all positions in coords, with part_sizes giving
 * each ring's or line's length and polygon_sizes the ring count per polygon, while a collection
 * holds members. sample_geometries supplies one shape of each kind to both the codec round trip
 * and the GEOS build, so its order must match expected_types. Parsing, decoding and GEOS
 * conversion each refuse input by returning no value.
 */
#include "kesa/spatial/geometry.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kesa/spatial/geos_context.h"
#include "spatial/geo_test_util.h"

namespace kesa {
namespace {

using geo_test::json;

// Any JSON syntax error fails the test inside json and then reaches parse_geojson as an empty
// Value.
std::optional<Geometry> parse(std::string_view text) { return parse_geojson(json(text)); }

// Wraps one point in depth GeometryCollections, so depth 0 is the bare point.
std::string nested_collections(int depth) {
  std::string text = R"({"type": "Point", "coordinates": [1, 2]})";
  for (int i = 0; i < depth; ++i) {
    text = R"({"type": "GeometryCollection", "geometries": [)" + text + "]}";
  }
  return text;
}

TEST(GeoJson, AcceptedForms) {
  // A lower-case type name is accepted as well as the GeoJSON spelling, and a third coordinate is
  // dropped.
  auto point = parse(R"({"type": "point", "coordinates": [1, 2, 3]})");
  ASSERT_TRUE(point);
  EXPECT_EQ(point->type, GeometryType::kPoint);
  EXPECT_EQ(point->coords, (std::vector<Coord>{{1, 2}}));

  // An envelope is given as its top-left and then its bottom-right corner and is stored as min
  // corner then max corner: [-10, 10], [10, -10] becomes (-10, -10), (10, 10).
  auto envelope = parse(R"({"type": "envelope", "coordinates": [[-10, 10], [10, -10]]})");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->type, GeometryType::kRect);
  EXPECT_EQ(envelope->coords, (std::vector<Coord>{{-10, -10}, {10, 10}}));

  // The exterior ring is closed by repeating its first position; the hole already is closed.
  auto polygon = parse(R"({"type": "Polygon", "coordinates": [
      [[0, 0], [10, 0], [10, 10], [0, 10]],
      [[2, 2], [3, 2], [3, 3], [2, 2]]]})");
  ASSERT_TRUE(polygon);
  EXPECT_EQ(polygon->part_sizes, (std::vector<uint32_t>{5, 4}));
  EXPECT_EQ(polygon->coords[4], (Coord{0, 0}));

  auto multi = parse(R"({"type": "MultiPolygon", "coordinates": [
      [[[0, 0], [1, 0], [1, 1], [0, 0]]],
      [[[5, 5], [9, 5], [9, 9], [5, 5]], [[6, 6], [7, 6], [7, 7], [6, 6]]]]})");
  ASSERT_TRUE(multi);
  // polygon_sizes counts rings per polygon (1 and 2 here), and part_sizes lists the lengths of all
  // three rings in order.
  EXPECT_EQ(multi->polygon_sizes, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(multi->part_sizes, (std::vector<uint32_t>{4, 4, 4}));

  auto collection = parse(R"({"type": "GeometryCollection", "geometries": [
      {"type": "LineString", "coordinates": [[0, 0], [1, 1]]},
      {"type": "MultiPoint", "coordinates": [[2, 2]]}]})");
  ASSERT_TRUE(collection);
  ASSERT_EQ(collection->members.size(), 2u);
  EXPECT_EQ(collection->members[0].type, GeometryType::kLineString);
  // The collection's box covers all members: the line reaches x 1 and the point x 2.
  EXPECT_EQ(bounding_box(*collection).max_x, 2);

  // Empty geometries read, and have no bounding box.
  for (const char* empty : {R"({"type": "MultiPoint", "coordinates": []})",
                            R"({"type": "LineString", "coordinates": []})",
                            R"({"type": "Polygon", "coordinates": []})",
                            R"({"type": "geometrycollection", "geometries": []})"}) {
    auto g = parse(empty);
    ASSERT_TRUE(g) << empty;
    EXPECT_TRUE(bounding_box(*g).empty()) << empty;
  }
  // Exactly kMaxGeometryDepth levels of collections are accepted, and one more is refused below.
  EXPECT_TRUE(parse(nested_collections(kMaxGeometryDepth)));
}

TEST(GeoJson, RejectedForms) {
  // Refused: an uppercase type, an unknown type, a missing or non-string type, missing or short
  // coordinates, mixed dimensions, a one-position line, a ring under four positions after closing,
  // a multipolygon one level too shallow, an envelope without exactly two corners, a bad member, a
  // collection without geometries, and JSON that is not an object.
  const char* cases[] = {
      R"({"type": "POINT", "coordinates": [1, 2]})",
      R"({"type": "Circle", "coordinates": [1, 2], "radius": 3})",
      R"({"coordinates": [1, 2]})",
      R"({"type": 7, "coordinates": [1, 2]})",
      R"({"type": "Point"})",
      R"({"type": "Point", "coordinates": [1]})",
      R"({"type": "Point", "coordinates": ["1", 2]})",
      R"({"type": "LineString", "coordinates": [[0, 0]]})",
      R"({"type": "LineString", "coordinates": [[0, 0], [1, 1, 1]]})",
      R"({"type": "MultiPoint", "coordinates": [[0, 0], 1]})",
      R"({"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [0, 0]]]})",
      R"({"type": "Polygon", "coordinates": [[[0, 0], [1, 0]]]})",
      R"({"type": "Polygon", "coordinates": [[]]})",
      R"({"type": "MultiLineString", "coordinates": [[[0, 0], [1, 1]], [[2, 2]]]})",
      R"({"type": "MultiPolygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 0]]]})",
      R"({"type": "envelope", "coordinates": [[0, 0]]})",
      R"({"type": "envelope", "coordinates": [[0, 0], [1, 1], [2, 2]]})",
      R"({"type": "GeometryCollection", "geometries": [{"type": "Point", "coordinates": [1]}]})",
      R"({"type": "GeometryCollection"})",
      R"x("POINT (1 2)")x",
      R"([1, 2])",
  };
  for (const char* text : cases) EXPECT_FALSE(parse(text)) << text;
  EXPECT_FALSE(parse(nested_collections(kMaxGeometryDepth + 1)));

  // Values from Python can hold non-finite numbers, which a stored source cannot keep.
  Object point;
  point.insert_or_assign("type", "Point");
  point.insert_or_assign(
      "coordinates", Array{Value(std::numeric_limits<double>::infinity()), Value(1.0)});
  EXPECT_FALSE(parse_geojson(Value(point)));
}

TEST(GeoJson, Rectangles) {
  struct Case {
    const char* shape;
    bool rectangular;
  };
  // Rectangular: an envelope, or a single ring of four corners around an axis-aligned box in
  // either direction, closed or not. Not rectangular: a crossing order, a repeated corner, a
  // slanted side, a fifth collinear vertex, a hole, or a non-polygon.
  const Case cases[] = {
      {R"({"type": "envelope", "coordinates": [[0, 1], [1, 0]]})", true},
      {R"({"type": "Polygon", "coordinates": [[[0, 0], [4, 0], [4, 2], [0, 2], [0, 0]]]})", true},
      {R"({"type": "Polygon", "coordinates": [[[0, 0], [0, 2], [4, 2], [4, 0]]]})", true},
      // The four corners in an order that crosses itself (a bow tie).
      {R"({"type": "Polygon", "coordinates": [[[0, 0], [4, 2], [4, 0], [0, 2], [0, 0]]]})", false},
      // A corner visited twice.
      {R"({"type": "Polygon", "coordinates": [[[0, 0], [4, 0], [4, 2], [4, 0], [0, 0]]]})", false},
      {R"({"type": "Polygon", "coordinates": [[[0, 0], [4, 0], [4, 2], [1, 2], [0, 0]]]})", false},
      {R"({"type": "Polygon", "coordinates": [[[0, 0], [4, 0], [4, 2], [2, 2], [0, 2], [0, 0]]]})",
       false},
      {R"({"type": "Polygon", "coordinates": [[[0, 0], [4, 0], [4, 2], [0, 2], [0, 0]],
                                              [[1, 1], [2, 1], [2, 1.5], [1, 1]]]})",
       false},
      {R"({"type": "MultiPoint", "coordinates": [[0, 0], [1, 1]]})", false},
  };
  for (const Case& c : cases) {
    auto g = parse(c.shape);
    ASSERT_TRUE(g) << c.shape;
    EXPECT_EQ(is_rectangle(*g), c.rectangular) << c.shape;
  }
}

// Every kind, nested collections included.
std::vector<Geometry> sample_geometries() {
  // The samples include empty members inside MultiLineString and MultiPolygon, an empty collection
  // inside a collection, an empty MultiPoint, and extreme doubles such as 1e-300 and -1e300, all
  // of which must survive the codec unchanged.
  const char* shapes[] = {
      R"({"type": "Point", "coordinates": [1.5, -2.25]})",
      R"({"type": "MultiPoint", "coordinates": [[0, 0], [1e-300, -1e300]]})",
      R"({"type": "LineString", "coordinates": [[0, 0], [1, 1], [2, 0]]})",
      R"({"type": "MultiLineString", "coordinates": [[[0, 0], [1, 1]], [], [[3, 3], [4, 4]]]})",
      R"({"type": "Polygon", "coordinates": [[[0, 0], [10, 0], [10, 10], [0, 0]],
                                             [[5, 1], [6, 1], [6, 2], [5, 1]]]})",
      R"({"type": "MultiPolygon", "coordinates": [[[[0, 0], [1, 0], [1, 1], [0, 0]]], [],
                                                  [[[5, 5], [6, 5], [6, 6], [5, 5]]]]})",
      R"({"type": "envelope", "coordinates": [[-1, 1], [1, -1]]})",
      R"({"type": "GeometryCollection", "geometries": [
          {"type": "Point", "coordinates": [1, 1]},
          {"type": "GeometryCollection", "geometries": [
              {"type": "LineString", "coordinates": [[0, 0], [1, 1]]}]},
          {"type": "GeometryCollection", "geometries": []}]})",
      R"({"type": "MultiPoint", "coordinates": []})",
  };
  std::vector<Geometry> out;
  // Dereferences without a check, so each sample must parse.
  for (const char* shape : shapes) out.push_back(*parse(shape));
  return out;
}

TEST(GeometryCodec, RoundTripsEveryKindAndRejectsEveryTruncation) {
  Geometry decoded;
  for (const Geometry& g : sample_geometries()) {
    Bytes bytes;
    encode_geometry(g, bytes);
    // The first encoded byte is the numeric GeometryType.
    EXPECT_EQ(bytes[0], static_cast<uint8_t>(g.type));
    ASSERT_TRUE(decode_geometry(bytes, decoded));
    EXPECT_EQ(decoded, g);
    // Every proper prefix, the empty one included, must be refused, so the encoding's counts and
    // lengths must be enough to detect a short buffer.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(decode_geometry(std::span<const uint8_t>(bytes).first(cut), decoded))
          << static_cast<int>(g.type) << " cut at " << cut;
    }
  }
  Bytes point;
  encode_geometry(*parse(R"({"type": "Point", "coordinates": [1, 2]})"), point);
  // A point is the type byte and two 8-byte doubles, 1 + 16 = 17; a rectangle has four doubles, 1
  // + 32 = 33.
  EXPECT_EQ(point.size(), 17u);
  Bytes rect;
  encode_geometry(*parse(R"({"type": "envelope", "coordinates": [[0, 0], [1, 1]]})"), rect);
  EXPECT_EQ(rect.size(), 33u);
}

TEST(GeometryCodec, UnreadableBytes) {
  // Builds a type byte followed by a little-endian u32 count, which is how the counted kinds
  // begin.
  auto with_u32 = [](uint8_t code, uint32_t count) {
    Bytes b{code};
    append_le<uint32_t>(b, count);
    return b;
  };
  Bytes nan_point{0};
  append_f64(nan_point, std::numeric_limits<double>::quiet_NaN());
  append_f64(nan_point, 0);
  Bytes inverted_rect{7};
  for (double v : {1.0, 0.0, 0.0, 1.0}) append_f64(inverted_rect, v);
  // Code 6 is a collection: a member count, then per member a u32 byte length and that member's
  // bytes; here one member claims 100 bytes while only one follows.
  Bytes member_past_end = with_u32(6, 1);
  append_le<uint32_t>(member_past_end, 100);
  member_past_end.push_back(0);
  // Collections nested one level deeper than accepted, around a point.
  Bytes too_deep;
  encode_geometry(*parse(R"({"type": "Point", "coordinates": [1, 2]})"), too_deep);
  // Makes kMaxGeometryDepth + 1 wrappings, each a one-member collection whose length is the size
  // of the bytes it wraps.
  for (int i = 0; i <= kMaxGeometryDepth; ++i) {
    Bytes outer = with_u32(6, 1);
    append_le<uint32_t>(outer, static_cast<uint32_t>(too_deep.size()));
    outer.insert(outer.end(), too_deep.begin(), too_deep.end());
    too_deep = outer;
  }
  // Counts such as 0xFFFFFFFF points would need far more bytes than are present and must be
  // refused from the sizes alone.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"unknown code", {8, 0, 0, 0, 0}},
      {"point count beyond the bytes", with_u32(2, 0xFFFFFFFF)},
      {"ring count beyond the bytes", with_u32(4, 0x40000000)},
      {"member count beyond the bytes", with_u32(6, 1000)},
      {"NaN coordinate", nan_point},
      {"inverted rectangle", inverted_rect},
      {"member longer than the rest", member_past_end},
      {"nested too deep", too_deep},
  };
  Geometry out;
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(decode_geometry(bytes, out)) << name;
}

TEST(GeosContext, BuildsEveryKindAndReportsInvalidShapes) {
  GeosContext geos;
  ASSERT_TRUE(geos.ok());
  // This is the GEOS type for each sample in order; the envelope becomes a polygon and the empty
  // MultiPoint stays a MultiPoint.
  const int expected_types[] = {GEOS_POINT,        GEOS_MULTIPOINT,   GEOS_LINESTRING,
                                GEOS_MULTILINESTRING, GEOS_POLYGON,   GEOS_MULTIPOLYGON,
                                GEOS_POLYGON,      GEOS_GEOMETRYCOLLECTION, GEOS_MULTIPOINT};
  const std::vector<Geometry> samples = sample_geometries();
  for (size_t i = 0; i < samples.size(); ++i) {
    GeosGeometry g = geos.make(samples[i]);
    ASSERT_TRUE(g) << i;
    EXPECT_EQ(GEOSGeomTypeId_r(geos.handle(), g.get()), expected_types[i]) << i;
  }
  auto bow_tie = geos.make(*parse(
      R"({"type": "Polygon", "coordinates": [[[0, 0], [2, 2], [2, 0], [0, 2], [0, 0]]]})"));
  ASSERT_TRUE(bow_tie);
  // invalid_reason gives a message for an invalid shape and nothing for a valid one, such as the
  // polygon with a hole in samples[4].
  auto reason = geos.invalid_reason(bow_tie.get());
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->find("Self-intersection"), std::string::npos) << *reason;
  EXPECT_FALSE(geos.invalid_reason(geos.make(samples[4]).get()));

  // Stored bytes can describe shapes GEOS refuses; they give no geometry (and leak nothing).
  Geometry open_ring;
  // This ring of four positions ends away from its first position, so it is not closed and GEOS
  // refuses it.
  open_ring.type = GeometryType::kPolygon;
  open_ring.coords = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  open_ring.part_sizes = {4};
  EXPECT_FALSE(geos.make(open_ring));
  Geometry open_hole = *parse(R"({"type": "MultiPolygon", "coordinates": [
      [[[0, 0], [9, 0], [9, 9], [0, 0]], [[5, 1], [6, 1], [6, 2], [5, 1]]]]})");
  // Moving the hole's last position away from its first opens that ring.
  open_hole.coords.back() = Coord{5, 2};
  EXPECT_FALSE(geos.make(open_hole));
  Geometry one_point_line;
  one_point_line.type = GeometryType::kMultiLineString;
  one_point_line.coords = {{0, 0}, {1, 1}, {2, 2}};
  // The second line has a single position.
  one_point_line.part_sizes = {2, 1};
  EXPECT_FALSE(geos.make(one_point_line));

  // Boxes without extent become points and lines.
  EXPECT_EQ(GEOSGeomTypeId_r(geos.handle(), geos.make_box(Box{1, 1, 1, 1}).get()), GEOS_POINT);
  EXPECT_EQ(GEOSGeomTypeId_r(geos.handle(), geos.make_box(Box{1, 1, 1, 5}).get()),
            GEOS_LINESTRING);
  EXPECT_EQ(GEOSGeomTypeId_r(geos.handle(), geos.make_box(Box{1, 1, 3, 5}).get()), GEOS_POLYGON);
}

}  // namespace
}  // namespace kesa
