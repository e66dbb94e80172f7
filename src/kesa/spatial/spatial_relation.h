// The relation a geo_shape query tests between a document's shape S and the query shape Q, with
// the DE-9IM meaning of its name: intersects, within (Q contains S), contains (S contains Q),
// disjoint, touches, crosses, overlaps, equals (topological equality), covers (S covers Q),
// coveredby (Q covers S), contains_properly (S contains Q and Q touches neither the boundary nor
// the exterior of S). The members follow the order of the query language's relation names.
#pragma once

#include <cstdint>

namespace kesa {

enum class SpatialRelation : uint8_t {
  kIntersects,
  kWithin,
  kContains,
  kDisjoint,
  kTouches,
  kCrosses,
  kOverlaps,
  kEquals,
  kCovers,
  kCoveredBy,
  kContainsProperly,
};

}  // namespace kesa
