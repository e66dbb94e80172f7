// The geographic-data component of a segment: a u16 entry count, then entries back to back,
// each a u16 field id, a u8 kind (0 points, 1 shapes), a u32 payload length and the payload.
// GeoComponentBuilder collects the points and shapes of a segment's geo fields while documents
// are added and writes the component; find_geo_entry locates one field's payload in it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/spatial/points.h"
#include "kesa/spatial/shapes.h"

namespace kesa {

class GeosContext;

enum class GeoEntryKind : uint8_t {
  kPoints = 0,
  kShapes = 1,
};

struct GeoEntry {
  uint16_t field_id = 0;
  GeoEntryKind kind = GeoEntryKind::kPoints;
  std::span<const uint8_t> payload;
};

// The component holding `entries` in the given order.
Bytes encode_geo_component(std::span<const GeoEntry> entries);

// The payload of the first entry for (field_id, kind); nullopt when there is none.
// IndexCorrupted when the component is shorter than its entry count or an entry runs past it.
Result<std::optional<std::span<const uint8_t>>> find_geo_entry(std::span<const uint8_t> component,
                                                               uint16_t field_id,
                                                               GeoEntryKind kind);

// Collects the values of a segment's geo_point and geo_shape fields. Used by one thread (the
// segment builder's); documents come in increasing order.
class GeoComponentBuilder {
 public:
  GeoComponentBuilder();
  ~GeoComponentBuilder();
  GeoComponentBuilder(GeoComponentBuilder&&) noexcept;
  GeoComponentBuilder& operator=(GeoComponentBuilder&&) noexcept;

  void add_point_field(uint16_t field_id);
  void add_shape_field(uint16_t field_id);

  // Records the value of a geo field of document `doc`. A point field reads it with
  // parse_geo_point, a shape field with parse_geojson; values that do not read, and shapes GEOS
  // finds invalid (a self-intersecting ring, a hole outside its shell, overlapping polygons of a
  // MultiPolygon, ...), are left out like any value that does not fit its field: the document
  // then has no point or shape for the field. Other fields are ignored.
  void add_value(uint16_t field_id, uint32_t doc, const Value& value);

  // The component for a segment of `doc_count` documents: first the points entries, then the
  // shapes entries, each in the order the fields were added, leaving out fields that received
  // nothing. Empty when no field received a value.
  Bytes finish(uint32_t doc_count);

 private:
  struct PointField {
    uint16_t field_id;
    GeoPointBuilder builder;
  };
  struct ShapeField {
    uint16_t field_id;
    GeoShapeBuilder builder;
  };
  std::vector<PointField> points_;
  std::vector<ShapeField> shapes_;
  // Made on the first shape, for its validity check.
  std::unique_ptr<GeosContext> geos_;
};

}  // namespace kesa
