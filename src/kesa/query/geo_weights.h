// Weights of the geo queries: geo_distance and geo_bounding_box over the decoded points of a
// geo_point field, geo_shape over the shapes of a geo_shape field. Per segment each finds its
// matching documents in one pass over the field's column (the segment reader decodes and caches
// the column on first use), then hands them out in order; every match scores 1.0. A field that
// the segment lacks, or that holds no points or shapes there, matches nothing. Weights are
// immutable and shared by the threads that score segments.
#pragma once

#include <memory>
#include <string>

#include "kesa/core/geo_point.h"
#include "kesa/core/value.h"
#include "kesa/scoring/weight.h"
#include "kesa/spatial/spatial_relation.h"

namespace kesa {

// Documents whose point lies within `distance_km` of `centre` (great-circle distance,
// inclusive). A negative or NaN distance matches nothing.
std::unique_ptr<Weight> make_geo_distance_weight(std::string field, GeoPoint centre,
                                                 double distance_km);

// Documents whose point lies in the box from top_left (north, west) to bottom_right (south,
// east), edges included. A box whose north is south of its south, or whose west is east of its
// east, matches nothing.
std::unique_ptr<Weight> make_geo_bounding_box_weight(std::string field, GeoPoint top_left,
                                                     GeoPoint bottom_right);

// Documents whose shape has `relation` to the request's GeoJSON `shape`. The shape is read and
// prepared here, once for the whole search; a shape that does not read is the empty geometry,
// which only "disjoint" matches (every document with a shape).
std::unique_ptr<Weight> make_geo_shape_weight(std::string field, const Value& shape,
                                              SpatialRelation relation);

}  // namespace kesa
