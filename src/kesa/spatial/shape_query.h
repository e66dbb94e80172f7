// geo_shape matching over one segment's shapes: the query shape is read once per search
// (prepare_shape_query), then each segment task runs match_shapes over its column. The R-tree
// yields the documents whose boxes meet the query box; box tests settle what boxes alone can
// settle, and only the remaining candidates are decoded and tested exactly with GEOS, one at a
// time, against the prepared query shape.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/spatial/geometry.h"
#include "kesa/spatial/shapes.h"
#include "kesa/spatial/spatial_relation.h"

namespace kesa {

class PreparedShapePool;

// A geo_shape query's shape, read once per search and shared by its segment tasks.
struct ShapeQuery {
  SpatialRelation relation = SpatialRelation::kIntersects;
  // The shape; an empty geometry collection when the request's shape does not read.
  Geometry shape;
  // The shape's bounding box; empty (NaN) when the shape has none.
  Box box;
  // A Rect, or a Polygon tracing the four corners of its box (see is_rectangle).
  bool rectangular = false;
  // GEOS's reason when it finds the shape invalid (for instance a self-intersecting ring). An
  // invalid shape is never tested exactly: a document matches only when its box alone settles
  // the relation (under "disjoint": its box misses the query box).
  std::optional<std::string> invalid_reason;
  // GEOS forms of the shape, prepared for repeated tests. GEOS builds its indexes of a prepared
  // shape on first use and a prepared shape serves one thread at a time, so each segment task
  // takes one from the pool (or makes one) and gives it back for the next task: the indexes
  // are built once per concurrent task rather than once per segment. Thread-safe.
  std::shared_ptr<PreparedShapePool> prepared;
};

// Reads the request's shape with parse_geojson and prepares it for `relation`.
ShapeQuery prepare_shape_query(const Value& shape, SpatialRelation relation);
// The same for a shape already read.
ShapeQuery prepare_shape_query(Geometry shape, SpatialRelation relation);

// The documents of `column` whose shape has the query's relation to its shape, in increasing
// order, written to `out` (its earlier content is replaced). A document without a shape (or
// with an empty one) never matches; under "disjoint" every document with a box that is not
// found to intersect the query shape matches, so an empty query shape makes every document
// with a box disjoint and matches nothing under the other relations. A stored geometry that
// does not decode, or on which GEOS fails, matches under no relation. Fails only when GEOS
// cannot allocate a context or the query shape. Thread-safe: each call works with its own GEOS
// context and prepared shape. Allocates per call (GEOS allocates the geometries it decodes);
// the candidate loop itself reuses its buffers.
Result<void> match_shapes(const GeoShapeColumn& column, const ShapeQuery& query,
                          std::vector<uint32_t>& out);

}  // namespace kesa
