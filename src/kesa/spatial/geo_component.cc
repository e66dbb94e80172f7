/*
 * Encodes and scans the geo component and collects geo field values for it. GeoComponentBuilder
 * holds one point or shape builder per registered field. add_value routes a document's value to
 * the first field with its id, parsing it and, for shapes, validating it through a GEOS context
 * created on first need. finish() serializes the non-empty builders, encode_geo_component lays
 * them out as tagged, length-prefixed entries, and find_geo_entry walks them linearly.
 */
#include "kesa/spatial/geo_component.h"

#include <string>

#include "kesa/core/byte_reader.h"
#include "kesa/core/geo_point.h"
#include "kesa/spatial/geos_context.h"

namespace kesa {

Bytes encode_geo_component(std::span<const GeoEntry> entries) {
  Bytes out;
  append_le<uint16_t>(out, static_cast<uint16_t>(entries.size()));
  for (const GeoEntry& entry : entries) {
    append_le<uint16_t>(out, entry.field_id);
    out.push_back(static_cast<uint8_t>(entry.kind));
    append_le<uint32_t>(out, static_cast<uint32_t>(entry.payload.size()));
    out.insert(out.end(), entry.payload.begin(), entry.payload.end());
  }
  return out;
}

Result<std::optional<std::span<const uint8_t>>> find_geo_entry(std::span<const uint8_t> component,
                                                               uint16_t field_id,
                                                               GeoEntryKind kind) {
  ByteReader reader(component);
  KESA_ASSIGN_OR_RETURN(const uint16_t count, reader.u16());
  for (uint16_t i = 0; i < count; ++i) {
    KESA_ASSIGN_OR_RETURN(const uint16_t id, reader.u16());
    KESA_ASSIGN_OR_RETURN(const uint8_t entry_kind, reader.u8());
    KESA_ASSIGN_OR_RETURN(const uint32_t length, reader.u32());
    // Every payload is consumed even when it does not match so that the reader reaches the next
    // header; a length running past the end fails the lookup.
    KESA_ASSIGN_OR_RETURN(const auto payload, reader.bytes(length));
    if (id == field_id && entry_kind == static_cast<uint8_t>(kind)) {
      return std::optional<std::span<const uint8_t>>(payload);
    }
  }
  return std::optional<std::span<const uint8_t>>();
}

GeoComponentBuilder::GeoComponentBuilder() = default;
GeoComponentBuilder::~GeoComponentBuilder() = default;
GeoComponentBuilder::GeoComponentBuilder(GeoComponentBuilder&&) noexcept = default;
GeoComponentBuilder& GeoComponentBuilder::operator=(GeoComponentBuilder&&) noexcept = default;

void GeoComponentBuilder::add_point_field(uint16_t field_id) {
  points_.push_back(PointField{field_id, GeoPointBuilder()});
}

void GeoComponentBuilder::add_shape_field(uint16_t field_id) {
  shapes_.push_back(ShapeField{field_id, GeoShapeBuilder()});
}

void GeoComponentBuilder::add_value(uint16_t field_id, uint32_t doc, const Value& value) {
  // Point fields are searched before shape fields; the first field with the id takes the value and
  // the call returns even when the value does not parse.
  for (PointField& field : points_) {
    if (field.field_id != field_id) continue;
    if (const std::optional<GeoPoint> point = parse_geo_point(value)) {
      field.builder.add(doc, *point);
    }
    return;
  }
  for (ShapeField& field : shapes_) {
    if (field.field_id != field_id) continue;
    const std::optional<Geometry> geometry = parse_geojson(value);
    if (!geometry) return;
    // The GEOS context is made only once a shape parses; if it does not initialize, shape values
    // are dropped.
    if (!geos_) geos_ = std::make_unique<GeosContext>();
    if (!geos_->ok()) return;
    const GeosGeometry converted = geos_->make(*geometry);
    // A shape is kept only when GEOS converts it and gives no invalid reason; the parsed geometry
    // is stored, not the converted one.
    if (!converted || geos_->invalid_reason(converted.get())) return;
    field.builder.add(doc, *geometry);
    return;
  }
}

Bytes GeoComponentBuilder::finish(uint32_t doc_count) {
  std::vector<Bytes> payloads;
  std::vector<GeoEntry> entries;
  for (const PointField& field : points_) {
    if (field.builder.empty()) continue;
    payloads.push_back(field.builder.finish(doc_count));
    entries.push_back(GeoEntry{field.field_id, GeoEntryKind::kPoints, {}});
  }
  for (const ShapeField& field : shapes_) {
    if (field.builder.empty()) continue;
    payloads.push_back(field.builder.finish(doc_count));
    entries.push_back(GeoEntry{field.field_id, GeoEntryKind::kShapes, {}});
  }
  // With no non-empty field, the result is empty bytes rather than a component with a zero count.
  if (entries.empty()) return {};
  // Payloads are attached only once every builder has finished, each entry taking the payload at
  // its own position, since entries only borrow them as spans.
  for (size_t i = 0; i < entries.size(); ++i) entries[i].payload = payloads[i];
  return encode_geo_component(entries);
}

}  // namespace kesa
