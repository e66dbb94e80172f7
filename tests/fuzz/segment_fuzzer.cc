// Opens arbitrary bytes as a segment and walks everything a search could touch: fields, the
// inverted index (every term, every cursor with next, advance and positions), norms, columns,
// geo points and shapes (with the point tests and shape relations over them), vector graphs
// (decoded and searched) and stored sources. The component checksums and then the header checksum
// are repaired first, so mutations reach the decoders instead of stopping at a checksum.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kesa/core/json.h"
#include "kesa/segment/format.h"
#include "kesa/segment/reader.h"
#include "kesa/spatial/points.h"
#include "kesa/spatial/shape_query.h"
#include "kesa/vector/hnsw.h"
#include "segment_seal.h"

namespace {

void walk_geo(const kesa::SegmentReader& reader, const kesa::FieldRecord& field) {
  std::vector<uint32_t> matched;
  if (field.type == kesa::FieldType::kGeoPoint) {
    auto points = reader.geo_points(field.field_id);
    if (!points.ok() || !*points) return;
    kesa::match_bounding_box(**points, {60, -20}, {-10, 40}, matched);
    kesa::match_distance(**points, {10, 10}, 2000, matched);
  } else if (field.type == kesa::FieldType::kGeoShape) {
    auto shapes = reader.geo_shapes(field.field_id);
    if (!shapes.ok() || !*shapes) return;
    static const kesa::Value shape = *kesa::parse_json(
        R"({"type": "Polygon", "coordinates": [[[-5, -5], [30, 0], [25, 25], [0, 20], [-5, -5]]]})");
    for (auto relation : {kesa::SpatialRelation::kIntersects, kesa::SpatialRelation::kDisjoint,
                          kesa::SpatialRelation::kWithin, kesa::SpatialRelation::kContains,
                          kesa::SpatialRelation::kTouches}) {
      (void)kesa::match_shapes(**shapes, kesa::prepare_shape_query(shape, relation), matched);
    }
  }
}

void walk(const kesa::SegmentReader& reader) {
  const uint32_t docs = std::min<uint32_t>(reader.doc_count(), 4096);
  for (uint32_t doc = 0; doc < docs; ++doc) (void)reader.is_root(doc);
  for (const kesa::FieldRecord& field : reader.header().fields) {
    if (auto column = reader.column(field.field_id); column.ok() && column->has_value()) {
      const kesa::Column& c = **column;
      for (uint32_t doc = 0; doc < docs + 2; ++doc) {
        (void)c.get_i64(doc);
        (void)c.get_f64(doc);
        (void)c.get_bool(doc);
        (void)c.get_string(doc);
      }
    }
    (void)reader.norms_block(field.field_id);
    (void)reader.terms_with_prefix(field.field_id, "a");
    walk_geo(reader, field);
    if (auto graph = reader.vectors(field.field_id); graph.ok() && *graph) {
      const std::vector<float> query(std::min<uint32_t>((*graph)->dims(), 64) + 1, 0.5f);
      (void)kesa::knn_search(**graph, query, 10, 40);
      (void)kesa::knn_search(**graph, std::span<const float>(query).first(1), 3, 0);
    }
  }
  if (auto inverted = reader.inverted_index(); inverted.ok()) {
    for (const auto& section : (*inverted)->sections()) {
      const uint32_t terms = std::min<uint32_t>(section.dict.term_count(), 256);
      for (uint32_t i = 0; i < terms; ++i) {
        auto entry = section.dict.term_at(i);
        if (!entry.ok() || !entry->has_value()) continue;
        auto cursor = (*inverted)->doc_postings(section, **entry);
        if (!cursor.ok() || !cursor->has_value()) continue;
        kesa::DocPostingCursor& c = **cursor;
        uint32_t steps = 0;
        while (c.next() != kesa::NO_MORE_DOCS && ++steps < 4096) {
          if (c.positional()) (void)c.positional()->positions();
          if (steps % 7 == 0) c.advance(c.doc() + 3);
        }
        (void)c.status();
      }
    }
  }
  for (uint32_t doc = 0; doc < docs + 1; ++doc) (void)reader.get_source(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kesa::Bytes bytes(data, data + size);
  if (!kesa::testing::seal_segment(bytes)) return 0;
  auto reader = kesa::SegmentReader::open(std::move(bytes));
  if (reader.ok()) walk(**reader);
  return 0;
}
