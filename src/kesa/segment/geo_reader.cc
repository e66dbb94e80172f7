// The segment reader's geo columns: one field's entry of the geographic-data component, decoded
// on first use and cached for the reader's life.
#include "kesa/segment/reader.h"
#include "kesa/spatial/geo_component.h"

namespace kesa {

namespace {

// Shared by both geo accessors. It returns a null pointer, not an error, when the segment has no
// geo component or the field has no entry of the requested kind. Lookup and decode errors are
// passed back to the caller unchanged.
template <typename Column, typename Decode>
Result<std::shared_ptr<const Column>> decode_entry(const SegmentReader& reader, uint16_t field_id,
                                                   GeoEntryKind kind, Decode&& decode) {
  KESA_ASSIGN_OR_RETURN(const auto component, reader.component(ComponentType::kGeo));
  if (!component) return std::shared_ptr<const Column>();
  KESA_ASSIGN_OR_RETURN(const auto payload, find_geo_entry(*component, field_id, kind));
  if (!payload) return std::shared_ptr<const Column>();
  // Every decoder receives the segment's document count, so columns are sized to the same document
  // numbering as the other components.
  KESA_ASSIGN_OR_RETURN(Column column, decode(*payload, reader.doc_count()));
  return std::shared_ptr<const Column>(std::make_shared<Column>(std::move(column)));
}

}  // namespace

Result<std::shared_ptr<const GeoPointColumn>> SegmentReader::geo_points(uint16_t field_id) const {
  // The lambda runs only when geo_points_ has nothing for this field_id, so the component is
  // decoded per field rather than on every call.
  return geo_points_.get(field_id, [&] {
    return decode_entry<GeoPointColumn>(*this, field_id, GeoEntryKind::kPoints, decode_points);
  });
}

Result<std::shared_ptr<const GeoShapeColumn>> SegmentReader::geo_shapes(uint16_t field_id) const {
  // The same pattern applies to shapes, in a separate cache keyed by field_id.
  return geo_shapes_.get(field_id, [&] {
    return decode_entry<GeoShapeColumn>(*this, field_id, GeoEntryKind::kShapes, decode_shapes);
  });
}

}  // namespace kesa
