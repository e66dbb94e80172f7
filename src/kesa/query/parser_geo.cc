// Geo queries: distance from a point, bounding box, and shape relations.
#include "kesa/core/geo_point.h"
#include "kesa/query/parser.h"
#include "kesa/query/parser_internal.h"

namespace kesa::query_parser {

Result<Query> parse_geo_distance(const Value& value) {
  if (!value.is_object()) return invalid("geo_distance must be an object");
  const Object& options = value.as_object();
  const std::string* distance = read_string(options, "distance");
  // The distance is stored exactly as written; its units are not checked while parsing.
  if (distance == nullptr) return invalid("geo_distance: missing 'distance'");
  // The field is the first entry other than "distance"; any further entries are ignored.
  for (const Member& entry : options) {
    if (entry.key == "distance") continue;
    const std::optional<GeoPoint> point = parse_geo_point(entry.value);
    // Only the first non-distance entry is tried. If it is not a valid point, the query fails even
    // when a later entry would be valid.
    if (!point) return invalid("geo_distance: invalid geo point for field '" + entry.key + "'");
    return Query(Query::GeoDistance{entry.key, *point, *distance});
  }
  // Reached when "distance" is the only entry in the object.
  return invalid("geo_distance: missing field");
}

Result<Query> parse_geo_bounding_box(const Value& value) {
  KESA_ASSIGN_OR_RETURN(const Member* entry,
                        field_entry(value, "geo_bounding_box must be an object",
                                    "geo_bounding_box: missing field"));
  if (!entry->value.is_object()) {
    return invalid("geo_bounding_box: field value must be an object");
  }
  // Both corners must be present before either is parsed. Their relative positions are not
  // compared, so a box whose top_left lies below bottom_right is still accepted.
  const Value* top_left = entry->value.find("top_left");
  if (top_left == nullptr) return invalid("geo_bounding_box: missing 'top_left'");
  const Value* bottom_right = entry->value.find("bottom_right");
  if (bottom_right == nullptr) return invalid("geo_bounding_box: missing 'bottom_right'");
  const std::optional<GeoPoint> top_left_point = parse_geo_point(*top_left);
  if (!top_left_point) return invalid("invalid top_left");
  const std::optional<GeoPoint> bottom_right_point = parse_geo_point(*bottom_right);
  if (!bottom_right_point) return invalid("invalid bottom_right");
  return Query(Query::GeoBoundingBox{entry->key, *top_left_point, *bottom_right_point});
}

Result<Query> parse_geo_shape(const Value& value) {
  KESA_ASSIGN_OR_RETURN(const Member* entry,
                        field_entry(value, "geo_shape must be an object",
                                    "geo_shape: missing field"));
  if (!entry->value.is_object()) {
    return invalid("geo_shape: field '" + entry->key + "' must be an object");
  }
  const Object& options = entry->value.as_object();
  const Value* shape = options.find("shape");
  if (shape == nullptr) return invalid("geo_shape: missing 'shape'");
  // Without "relation", the shape relation defaults to intersects; a relation name
  // parse_shape_relation does not know is an error.
  ShapeRelation relation = ShapeRelation::kIntersects;
  if (const std::string* name = read_string(options, "relation")) {
    const std::optional<ShapeRelation> parsed = parse_shape_relation(*name);
    if (!parsed) return invalid("geo_shape: unknown relation '" + *name + "'");
    relation = *parsed;
  }
  // The shape is stored as the raw Value and is not validated while parsing.
  return Query(Query::GeoShape{entry->key, *shape, relation});
}

}  // namespace kesa::query_parser
