// Decodes arbitrary bytes as the geo structures of a segment: the first byte picks a points
// payload, a shapes payload (then searched and matched under a few relations), or one encoded
// geometry (then handed to GEOS). Only crashes and sanitizer reports count.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kesa/core/json.h"
#include "kesa/spatial/geos_context.h"
#include "kesa/spatial/points.h"
#include "kesa/spatial/shape_query.h"
#include "kesa/spatial/shapes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  std::vector<uint32_t> matched;
  switch (data[0] % 3) {
    case 0: {
      auto points = kesa::decode_points(bytes, 1 << 20);
      if (!points.ok()) return 0;
      kesa::match_bounding_box(*points, {45, -90}, {-45, 90}, matched);
      kesa::match_distance(*points, {0, 0}, 5000, matched);
      break;
    }
    case 1: {
      auto shapes = kesa::decode_shapes(bytes, 1 << 20);
      if (!shapes.ok()) return 0;
      static const kesa::Value shape = *kesa::parse_json(
          R"({"type": "Polygon", "coordinates": [[[-5, -5], [30, 0], [25, 25], [-5, -5]]]})");
      for (auto relation : {kesa::SpatialRelation::kIntersects, kesa::SpatialRelation::kDisjoint,
                            kesa::SpatialRelation::kCoveredBy, kesa::SpatialRelation::kCovers,
                            kesa::SpatialRelation::kEquals}) {
        (void)kesa::match_shapes(*shapes, kesa::prepare_shape_query(shape, relation), matched);
      }
      break;
    }
    default: {
      kesa::Geometry geometry;
      if (!kesa::decode_geometry(bytes, geometry)) return 0;
      kesa::GeosContext geos;
      if (auto converted = geos.make(geometry)) (void)geos.invalid_reason(converted.get());
      (void)kesa::bounding_box(geometry);
      break;
    }
  }
  return 0;
}
