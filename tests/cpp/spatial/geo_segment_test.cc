// Geo fields through the segment builder, the segment reader's caches and merges.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "kesa/index/index_engine.h"
#include "kesa/segment/builder.h"
#include "kesa/segment/reader.h"
#include "kesa/spatial/geo_component.h"
#include "kesa/spatial/shape_query.h"
#include "spatial/geo_test_util.h"
#include "storage/fault_file_system.h"
#include "test_support.h"

namespace kesa {
namespace {

using geo_test::json;

// The mapping has two geo_point fields and one geo_shape field; "spot" gets values only in some
// tests, and "stops" is nested, so its objects become child documents.
constexpr const char* kMapping = R"({"properties": {"place": {"type": "geo_point"},
    "area": {"type": "geo_shape"}, "name": {"type": "keyword"}, "stops": {"type": "nested"},
    "stops.name": {"type": "keyword"}, "spot": {"type": "geo_point"}}})";

// Builds the segment bytes with a fresh analyzer registry after ensure_id_field, and fails the
// test on any document the builder refuses.
Bytes segment_bytes(const std::vector<std::string>& documents) {
  Mapping mapping = std::move(parse_mapping(json(kMapping))).value();
  mapping.ensure_id_field();
  AnalyzerRegistry analyzers;
  SegmentBuilder builder(3, mapping, analyzers);
  uint64_t counter = 0;
  for (const std::string& document : documents) {
    EXPECT_TRUE(builder.add_document(json(document), counter).ok());
  }
  return std::move(builder.finish()).value();
}

std::shared_ptr<SegmentReader> build(const std::vector<std::string>& documents) {
  auto reader = SegmentReader::open(segment_bytes(documents));
  EXPECT_TRUE(reader.ok());
  return std::move(reader).value();
}

// Assumes the field exists, since the result of field_id is dereferenced without a check.
uint16_t field(const SegmentReader& reader, std::string_view name) {
  return reader.field_id(name)->field_id;
}

TEST(GeoSegment, PointsAndShapesBelongToTheirDocuments) {
  auto reader = build({
      R"({"place": "41.12,-71.34", "area": {"type": "Point", "coordinates": [1, 2]}})",
      R"({"name": "no geo values"})",
      R"({"place": [-71.34, 41.12], "stops": [{"name": "a"}, {"name": "b"}],
          "area": {"type": "envelope", "coordinates": [[0, 1], [1, 0]]}})",
      R"({"place": {"lat": 41.12, "lon": -71.34, "alt": 3}, "area": {"type": "POINT"}})",
      R"({"place": "41.12", "area": {"type": "Polygon",
          "coordinates": [[[0, 0], [2, 2], [2, 0], [0, 2], [0, 0]]]}})",
      R"({"place": [[1, 2], [3, 4]]})",
  });
  // Documents: 0, 1, 2 with its children 3 and 4, then 5, 6, 7.
  ASSERT_EQ(reader->doc_count(), 8u);
  // Place values in three accepted forms give the same point: a "lat,lon" string, a [lon, lat]
  // array, and a lat/lon object whose alt is ignored.
  auto points = reader->geo_points(field(*reader, "place"));
  ASSERT_TRUE(points.ok() && *points);
  const GeoPointColumn& p = **points;
  ASSERT_EQ(p.size(), 8u);
  for (uint32_t d : {0u, 2u, 5u}) {
    EXPECT_EQ(p.lat[d], 41.12) << d;
    EXPECT_EQ(p.lon[d], -71.34) << d;
  }
  // Children 3 and 4 have no place, 6 holds a single number and 7 holds two positions, and none of
  // these gives a point.
  for (uint32_t d : {1u, 3u, 4u, 6u, 7u}) EXPECT_FALSE(p.has_point(d)) << d;

  auto shapes = reader->geo_shapes(field(*reader, "area"));
  ASSERT_TRUE(shapes.ok() && *shapes);
  const GeoShapeColumn& s = **shapes;
  // Document 5's uppercase type with no coordinates is refused like any unparsable shape, so only
  // 0 and 2 keep shapes.
  EXPECT_EQ(s.item_docs, (std::vector<uint32_t>{0, 2}));  // the bow tie of 6 is invalid
  std::vector<uint32_t> matched;
  // The point (1, 1) lies on the corner of document 2's envelope from (0, 0) to (1, 1) and away
  // from document 0's point (1, 2), so only 2 matches.
  const ShapeQuery query =
      prepare_shape_query(json(R"({"type": "Point", "coordinates": [1, 1]})"),
                          SpatialRelation::kIntersects);
  ASSERT_TRUE(match_shapes(s, query, matched).ok());
  EXPECT_EQ(matched, (std::vector<uint32_t>{2}));
  // Every document is stored, whatever its geo values.
  EXPECT_EQ(**reader->get_source(6),
            R"({"area":{"coordinates":[[[0,0],[2,2],[2,0],[0,2],[0,0]]],"type":"Polygon"},)"
            R"("place":"41.12"})");

  // A geo field without values has no entry; a field of another kind has none either.
  EXPECT_FALSE(*reader->geo_points(field(*reader, "spot")));
  EXPECT_FALSE(*reader->geo_shapes(field(*reader, "place")));
  // An unknown field id also gives an ok result holding null rather than an error.
  EXPECT_FALSE(*reader->geo_points(999));
}

TEST(GeoSegment, NoGeoValuesNoComponent) {
  auto reader = build({R"({"place": "x", "name": "n"})"});
  // A place string that does not parse leaves the segment without any geo component.
  EXPECT_EQ(reader->header().find(ComponentType::kGeo), nullptr);
  EXPECT_FALSE(*reader->geo_points(field(*reader, "place")));
  auto with_geo = build({R"({"spot": [1, 2]})"});
  const ComponentEntry* geo = with_geo->header().find(ComponentType::kGeo);
  ASSERT_NE(geo, nullptr);
  // The geographic component sits before the document store.
  EXPECT_LT(geo->offset, with_geo->header().find(ComponentType::kDocStore)->offset);
}

TEST(GeoSegment, ColumnsAreDecodedOnceAndSharedBetweenThreads) {
  std::vector<std::string> documents;
  // Each of the 2000 documents has a valid point and a point shape, so both columns have an entry
  // per document.
  for (int i = 0; i < 2000; ++i) {
    documents.push_back(R"({"place": [)" + std::to_string(i % 360 - 180) + ", " +
                        std::to_string(i % 180 - 90) + R"(], "area": {"type": "Point",
                        "coordinates": [)" + std::to_string(i % 50) + ", 1]}}");
  }
  auto reader = build(documents);
  const uint16_t place = field(*reader, "place");
  const uint16_t area = field(*reader, "area");
  std::vector<const GeoPointColumn*> points(8);
  std::vector<const GeoShapeColumn*> shapes(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The first calls race, and each thread records the pointer it received so the test can check
    // that all got the same decoded column.
    threads.emplace_back([&, t] {
      points[t] = reader->geo_points(place)->get();
      shapes[t] = reader->geo_shapes(area)->get();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    // Later calls return the very same column, so it was decoded once and is cached.
    EXPECT_EQ(points[t], reader->geo_points(place)->get());
    EXPECT_EQ(shapes[t], reader->geo_shapes(area)->get());
  }
  EXPECT_EQ(points[0]->by_lat.size(), 2000u);
}

TEST(GeoSegment, ADamagedComponentIsTheCorruptionError) {
  Bytes bytes =
      segment_bytes({R"({"place": [1, 2], "area": {"type": "Point", "coordinates": [1, 2]}})"});
  // Reads the geo component's location from an intact open before any byte changes.
  const ComponentEntry geo = *(*SegmentReader::open(bytes))->header().find(ComponentType::kGeo);
  // The first entry claims more bytes than the component has.
  store_le<uint32_t>(bytes.data() + geo.offset + 5, 0x7FFFFFFF);
  // A change without resealing is caught at open by the component checksum, before any geo
  // decoding.
  auto unsealed = SegmentReader::open(bytes);
  ASSERT_FALSE(unsealed.ok());
  EXPECT_NE(unsealed.error().display().find("component geo checksum mismatch"), std::string::npos);
  // With the checksums repaired the change reaches the geo decoder.
  testing::reseal_segment(bytes);
  auto damaged = SegmentReader::open(std::move(bytes));
  // Open succeeds once the checksums match, since the geo column is decoded only when it is first
  // requested.
  ASSERT_TRUE(damaged.ok());
  for (int attempt = 0; attempt < 2; ++attempt) {  // an error is not cached as an absent entry
    auto points = (*damaged)->geo_points(field(**damaged, "place"));
    ASSERT_FALSE(points.ok());
    EXPECT_EQ(points.error().kind(), ErrorKind::kIndexCorrupted);
  }
}

// Merging re-indexes the stored sources, so points and shapes follow their documents into the
// merged segment and those of deleted documents are gone.
TEST(GeoSegment, MergesCarryTheGeoValuesOfLiveDocuments) {
  testing::FaultFileSystem fs;
  auto engine =
      IndexEngine::create(fs, "/geo.kesa", std::move(parse_mapping(json(kMapping))).value(),
                          std::nullopt, IndexEngine::kDefaultMemoryBudget);
  ASSERT_TRUE(engine.ok());
  IndexEngine& index = **engine;
  // Documents d0, d3, d6 and d9 get envelopes whose min x is i, and d1, d5 and d9 get a nested
  // stops child.
  for (int i = 0; i < 12; ++i) {
    std::string doc = R"({"_id": "d)" + std::to_string(i) + R"(", "place": [)" +
                      std::to_string(i) + ", " + std::to_string(-i) + "]";
    if (i % 3 == 0) {
      doc += R"(, "area": {"type": "envelope", "coordinates": [[)" + std::to_string(i) +
             R"(, 1], [)" + std::to_string(i + 1) + ", 0]]}";
    }
    if (i % 4 == 1) doc += R"(, "stops": [{"name": "s"}])";
    ASSERT_TRUE(index.add(json(doc + "}")).ok());
  }
  // Delete d3 and d4 (d4's child goes with it).
  ASSERT_GT((*index.snapshot())->segments.size(), 1u);
  // The deletes come after the adds have left more than one segment, so force_merge(1) really
  // combines segments.
  for (const char* id : {"d3", "d4"}) {
    ASSERT_TRUE(*index.delete_document(id));
  }
  ASSERT_TRUE(index.force_merge(1).ok());

  auto after = *index.snapshot();
  ASSERT_EQ(after->segments.size(), 1u);
  const SegmentReader& merged = *after->segments[0];
  const auto ids = *merged.column(merged.field_id("_id")->field_id);
  auto points = *merged.geo_points(field(merged, "place"));
  auto shapes = *merged.geo_shapes(field(merged, "area"));
  ASSERT_TRUE(points && shapes);
  std::map<std::string, std::pair<double, double>> seen_points;
  std::map<std::string, double> seen_shapes;
  for (uint32_t d = 0; d < merged.doc_count(); ++d) {
    // Child documents from stops carry no point and are skipped when values are collected by _id.
    if (!merged.is_root(d)) {
      EXPECT_FALSE(points->has_point(d));
      continue;
    }
    const std::string id(*ids->get_string(d));
    seen_points[id] = {points->lat[d], points->lon[d]};
    // A document without a shape has empty geometry bytes; for an envelope, min_x of its box is
    // its west edge, i.
    if (!shapes->geometry_bytes(d).empty()) seen_shapes[id] = shapes->boxes[d].min_x;
  }
  std::map<std::string, std::pair<double, double>> expected_points;
  std::map<std::string, double> expected_shapes;
  for (int i = 0; i < 12; ++i) {
    if (i == 3 || i == 4) continue;
    // place was [i, -i], read as [lon, lat], so the point is lat -i, lon i; d3 and d4 are absent
    // because they were deleted before the merge.
    expected_points["d" + std::to_string(i)] = {-i, i};
    if (i % 3 == 0) expected_shapes["d" + std::to_string(i)] = i;
  }
  EXPECT_EQ(seen_points, expected_points);
  EXPECT_EQ(seen_shapes, expected_shapes);
}

}  // namespace
}  // namespace kesa
