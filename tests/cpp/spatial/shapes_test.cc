/*
 * Tests the geo shape column: a GeoShapeBuilder takes at most one geometry per document, and
 * finish writes a payload that decode_shapes turns back into per-document boxes, blob offsets and
 * an R-tree over the documents that have a shape. sample_payload builds the six-document payload
 * the tests share, and search runs the column's tree and maps its item numbers back to document
 * ids. Other tests damage that payload at computed byte positions, checking that a missing tree is
 * rebuilt and corrupt parts are rejected, and they check GeoComponentBuilder's entry framing and
 * that invalid polygons are left out.
 */
#include "kesa/spatial/shapes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kesa/core/json.h"
#include "kesa/spatial/geo_component.h"

namespace kesa {
namespace {

// Both results are dereferenced unchecked, so only valid GeoJSON may be passed.
Geometry shape(std::string_view geojson) { return *parse_geojson(*parse_json(geojson)); }

// Documents 0 and 3 have squares, 1 has nothing, 2 an empty collection (a shape without a box),
// 4 a point; document 5 has nothing either.
Bytes sample_payload() {
  GeoShapeBuilder builder;
  EXPECT_TRUE(builder.empty());
  // The envelope gives two opposite corners, [0, 1] then [1, 0], giving the square [0, 1] x [0,
  // 1].
  EXPECT_TRUE(builder.add(0, shape(R"({"type": "envelope", "coordinates": [[0, 1], [1, 0]]})")));
  EXPECT_TRUE(builder.add(2, shape(R"({"type": "GeometryCollection", "geometries": []})")));
  EXPECT_TRUE(builder.add(3, shape(R"({"type": "envelope", "coordinates": [[5, 6], [6, 5]]})")));
  EXPECT_TRUE(builder.add(4, shape(R"({"type": "Point", "coordinates": [9, 9]})")));
  // A second shape for document 4 is refused and the first is kept: document 4 still decodes to
  // the point (9, 9) below.
  EXPECT_FALSE(builder.add(4, shape(R"({"type": "Point", "coordinates": [1, 1]})")));
  // The count 6 covers document 5, which got no shape, so its offset is kNoShape too.
  return builder.finish(6);
}

// Tree search yields item numbers, not documents; item_docs maps each one to its document, and the
// sort makes the result independent of the tree's order.
std::vector<uint32_t> search(const GeoShapeColumn& column, const Box& query) {
  std::vector<uint32_t> items;
  std::vector<uint64_t> stack;
  column.tree.search(query, items, stack);
  for (uint32_t& item : items) item = column.item_docs[item];
  std::sort(items.begin(), items.end());
  return items;
}

TEST(GeoShapes, EachShapeStaysWithItsDocument) {
  const Bytes payload = sample_payload();
  auto column = decode_shapes(payload, 6);
  ASSERT_TRUE(column.ok()) << column.error().display();
  EXPECT_EQ(column->size(), 6u);
  EXPECT_TRUE(column->stored_tree);
  // Tree items are the documents with a shape: the empty documents are skipped.
  EXPECT_EQ(column->item_docs, (std::vector<uint32_t>{0, 2, 3, 4}));
  EXPECT_EQ(column->tree.item_count(), 4u);
  EXPECT_EQ(column->offsets[1], kNoShape);
  EXPECT_EQ(column->offsets[5], kNoShape);
  // Document 2 has a shape but an empty box, so the tree never returns it.
  EXPECT_TRUE(column->boxes[2].empty());
  EXPECT_EQ(column->boxes[3].min_x, 5);
  EXPECT_TRUE(column->geometry_bytes(1).empty());
  Geometry g;
  ASSERT_TRUE(decode_geometry(column->geometry_bytes(4), g));
  EXPECT_EQ(g.coords, (std::vector<Coord>{{9, 9}}));
  // The query touches document 3's square only at x = 5 and y = 5, so boxes that merely touch
  // count as hits; document 4's point at (9, 9) lies outside.
  EXPECT_EQ(search(*column, Box{0.5, 0.5, 5, 5}), (std::vector<uint32_t>{0, 3}));
  // Even a query covering everything misses document 2, whose empty box matches nothing.
  EXPECT_EQ(search(*column, Box{-100, -100, 100, 100}), (std::vector<uint32_t>{0, 3, 4}));
}

TEST(GeoShapes, AMissingOrTruncatedTreeIsBuiltAgain) {
  const Bytes payload = sample_payload();
  // The layout is a 4-byte document count, 36 bytes per document (a 32-byte box and a 4-byte
  // offset), the 4-byte blob length and the blob; the tree's length field follows at this
  // position.
  const size_t tree_length_at = 4 + 36 * 6 + 4 + load_le<uint32_t>(payload.data() + 4 + 36 * 6);
  // The four variants are no tree length at all, a zero length, a length cut to one byte, and a
  // tree missing its last 3 bytes. Each must fall back to a tree built from the boxes.
  Bytes no_tree(payload.begin(), payload.begin() + tree_length_at);
  Bytes empty_tree = no_tree;
  append_le<uint32_t>(empty_tree, 0);
  Bytes cut_length = no_tree;
  cut_length.push_back(0);
  Bytes cut_tree = payload;
  cut_tree.resize(payload.size() - 3);
  for (const Bytes& bytes : {no_tree, empty_tree, cut_length, cut_tree}) {
    auto column = decode_shapes(bytes, 6);
    ASSERT_TRUE(column.ok()) << column.error().display();
    EXPECT_FALSE(column->stored_tree);
    EXPECT_EQ(search(*column, Box{0.5, 0.5, 5, 5}), (std::vector<uint32_t>{0, 3}));
  }
}

TEST(GeoShapes, CorruptPayloads) {
  const Bytes good = sample_payload();
  const size_t boxes_at = 4;
  // Boxes are stored as four arrays of six doubles, one array per side, so side s of document d
  // lies at boxes_at + 8 * (6 * s + d).
  const size_t offsets_at = 4 + 32 * 6;
  const size_t blob_length_at = 4 + 36 * 6;
  const uint32_t blob_length = load_le<uint32_t>(good.data() + blob_length_at);
  // Four items: four leaves and the root, with 16-bit indices.
  const size_t tree_at = good.size() - (8 + 5 * 32 + 5 * 2);
  // Each case starts from its own copy of the good payload.
  auto changed = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  auto set_f64 = [&](size_t at, double v) {
    return changed(
        [=](Bytes& b) { store_le<uint64_t>(b.data() + at, std::bit_cast<uint64_t>(v)); });
  };
  auto set_u32 = [&](size_t at, uint32_t v) {
    return changed([=](Bytes& b) { store_le<uint32_t>(b.data() + at, v); });
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // "tree of other boxes" changes a value inside the stored tree's node boxes, so a stored tree
  // that disagrees with the column's boxes is rejected rather than used. "tree with a bad magic"
  // zeroes the tree's first byte, just past its 4-byte length field.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"arrays cut short", Bytes(good.begin(), good.begin() + offsets_at)},
      {"blob length missing", Bytes(good.begin(), good.begin() + blob_length_at + 2)},
      {"blob cut short", Bytes(good.begin(), good.begin() + blob_length_at + 4 + blob_length - 1)},
      {"blob length beyond the payload", set_u32(blob_length_at, 0x7FFFFFFF)},
      {"document count beyond the bytes", set_u32(0, 0x10000000)},
      {"offset past the blob", set_u32(offsets_at + 4 * 3, blob_length)},
      {"box of a document without a shape", changed([&](Bytes& b) {
         // Writes zero to all four sides of document 1, which has no shape and so must have no
         // box.
         for (int side = 0; side < 4; ++side) {
           store_le<uint64_t>(b.data() + boxes_at + 8 * (6 * side + 1), 0);
         }
       })},
      {"box partly NaN", set_f64(boxes_at + 8 * 6 + 8 * 0, nan)},
      {"box inverted", set_f64(boxes_at + 8 * 3, 100)},
      {"tree of other boxes", set_f64(tree_at + 8 + 8, 0.25)},
      {"tree with a bad magic",
       changed([&](Bytes& b) { b[blob_length_at + 8 + blob_length] = 0; })},
      {"bytes after the tree", changed([](Bytes& b) { b.push_back(0); })},
  };
  // Every damaged payload must fail with kIndexCorrupted rather than decode in part.
  for (const auto& [name, bytes] : cases) {
    auto column = decode_shapes(bytes, 6);
    ASSERT_FALSE(column.ok()) << name;
    EXPECT_EQ(column.error().kind(), ErrorKind::kIndexCorrupted) << name;
  }
  // The good payload was finished for six documents, so decoding it for five must fail.
  EXPECT_FALSE(decode_shapes(good, 5).ok());  // covers more documents than the segment has
}

TEST(GeoComponent, EntriesAndTheirFraming) {
  GeoComponentBuilder builder;
  // Field 2 holds shapes and fields 4 and 7 hold points; values for any other field are dropped.
  builder.add_shape_field(2);
  builder.add_point_field(4);
  builder.add_point_field(7);  // never receives a value: no entry
  builder.add_value(2, 0, *parse_json(R"({"type": "Point", "coordinates": [1, 2]})"));
  builder.add_value(4, 1, *parse_json(R"("41.12,-71.34")"));
  // "41.12" has no longitude, so field 7 gets no point and, having none, no entry.
  builder.add_value(7, 1, *parse_json(R"("41.12")"));
  builder.add_value(9, 1, *parse_json(R"("1,1")"));  // not a geo field of this builder
  const Bytes component = builder.finish(2);
  ASSERT_GE(component.size(), 2u);
  // The component starts with a 16-bit entry count. Each entry then has a 16-bit field id and a
  // kind byte, here 0 for the points entry of field 4.
  EXPECT_EQ(load_le<uint16_t>(component.data()), 2u);
  // Points entries come first, whatever the order of the fields.
  EXPECT_EQ(load_le<uint16_t>(component.data() + 2), 4u);
  EXPECT_EQ(component[4], 0);

  auto points = find_geo_entry(component, 4, GeoEntryKind::kPoints);
  ASSERT_TRUE(points.ok() && points->has_value());
  // The points column is decoded for two documents, and document 0 has no value for field 4.
  auto column = decode_points(**points, 2);
  ASSERT_TRUE(column.ok());
  EXPECT_FALSE(column->has_point(0));
  // In a "lat,lon" string the first number goes to lat.
  EXPECT_EQ(column->lat[1], 41.12);
  EXPECT_TRUE(find_geo_entry(component, 2, GeoEntryKind::kShapes)->has_value());
  EXPECT_FALSE(find_geo_entry(component, 2, GeoEntryKind::kPoints)->has_value());
  EXPECT_FALSE(find_geo_entry(component, 7, GeoEntryKind::kPoints)->has_value());

  // Cutting the component to 0, 1 or 5 bytes, or dropping its last byte, must be reported as
  // corruption, even when no bytes are left at all.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{5}, component.size() - 1}) {
    auto damaged = find_geo_entry(std::span<const uint8_t>(component).first(cut), 2,
                                  GeoEntryKind::kShapes);
    ASSERT_FALSE(damaged.ok()) << cut;
    EXPECT_EQ(damaged.error().kind(), ErrorKind::kIndexCorrupted);
  }

  GeoComponentBuilder nothing;
  nothing.add_point_field(0);
  nothing.add_value(0, 0, *parse_json(R"([1, 2, 3])"));
  // A builder whose only value is not a point produces an empty component, unlike the zero-length
  // input that find_geo_entry rejects above.
  EXPECT_TRUE(nothing.finish(1).empty());
}

TEST(GeoComponent, ShapesGeosFindsInvalidAreLeftOut) {
  GeoComponentBuilder builder;
  builder.add_shape_field(0);
  // A bow tie: its ring crosses itself.
  builder.add_value(0, 0, *parse_json(R"({"type": "Polygon",
      "coordinates": [[[0, 0], [2, 2], [2, 0], [0, 2], [0, 0]]]})"));
  // Two polygons of a MultiPolygon that overlap.
  builder.add_value(0, 1, *parse_json(R"({"type": "MultiPolygon", "coordinates": [
      [[[0, 0], [2, 0], [2, 2], [0, 2], [0, 0]]], [[[1, 1], [3, 1], [3, 3], [1, 3], [1, 1]]]]})"));
  // A hole outside its shell.
  builder.add_value(0, 2, *parse_json(R"({"type": "Polygon", "coordinates": [
      [[0, 0], [2, 0], [2, 2], [0, 2], [0, 0]], [[5, 5], [6, 5], [6, 6], [5, 5]]]})"));
  // All three values are invalid, so no shape is stored and the component is empty.
  EXPECT_TRUE(builder.finish(3).empty());
}

}  // namespace
}  // namespace kesa
