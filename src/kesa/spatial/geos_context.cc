/*
 * Builds GEOS geometries from the flat Geometry layout, and wraps them in owning pointers freed
 * through the same context handle. build recurses over collections, and every level pushes the
 * parts it makes onto the shared parts_ vector, starting at its own base index. collect or polygon
 * then hands that stretch to a GEOS constructor, or drop_parts frees it on failure, leaving parts_
 * as it was for the enclosing level. make_box turns a box into the simplest geometry matching its
 * extent. prepare and invalid_reason wrap the corresponding GEOS calls on geometries this context
 * made.
 */
#include "kesa/spatial/geos_context.h"

#include <limits>

namespace kesa {

// The handle can be null, which ok() reports; the destructor skips finishing it then.
GeosContext::GeosContext() : handle_(GEOS_init_r()) {}

GeosContext::~GeosContext() {
  if (handle_ != nullptr) GEOS_finish_r(handle_);
}

// own wraps the result even when build returns null, so callers test the returned pointer.
GeosGeometry GeosContext::make(const Geometry& geometry) { return own(build(geometry, 0)); }

GeosGeometry GeosContext::make_box(const Box& box) {
  // An empty box, with all sides NaN, becomes an empty polygon.
  if (box.empty()) return own(GEOSGeom_createEmptyPolygon_r(handle_));
  const Coord ring[5] = {{box.min_x, box.min_y},
                         {box.max_x, box.min_y},
                         {box.max_x, box.max_y},
                         {box.min_x, box.max_y},
                         {box.min_x, box.min_y}};
  // A box without extent in one direction is degenerate: (3,4,3,9) has flat_x and becomes the line
  // from (3,4) to (3,9).
  const bool flat_x = box.min_x == box.max_x;
  const bool flat_y = box.min_y == box.max_y;
  if (flat_x && flat_y) return own(GEOSGeom_createPointFromXY_r(handle_, box.min_x, box.min_y));
  if (flat_x || flat_y) {
    const Coord ends[2] = {{box.min_x, box.min_y}, {box.max_x, box.max_y}};
    return own(line(ends, 2));
  }
  // Coord is two packed doubles, so the ring array serves directly as an x,y buffer of 5 points
  // with no Z or M.
  GEOSCoordSequence* seq =
      GEOSCoordSeq_copyFromBuffer_r(handle_, reinterpret_cast<const double*>(ring), 5, 0, 0);
  if (seq == nullptr) return own(nullptr);
  GEOSGeometry* shell = GEOSGeom_createLinearRing_r(handle_, seq);
  // The sequence was handed to the ring constructor, so nothing is freed here when it fails.
  if (shell == nullptr) return own(nullptr);
  return own(GEOSGeom_createPolygon_r(handle_, shell, nullptr, 0));
}

GeosPrepared GeosContext::prepare(const GEOSGeometry* geometry) {
  return GeosPrepared(GEOSPrepare_r(handle_, geometry), GeosPreparedDeleter{handle_});
}

std::optional<std::string> GeosContext::invalid_reason(const GEOSGeometry* geometry) {
  // GEOSisValid_r gives 1 for valid, 0 for invalid, and 2 when the check itself failed.
  const char valid = GEOSisValid_r(handle_, geometry);
  if (valid == 1) return std::nullopt;
  if (valid == 0) {
    if (char* reason = GEOSisValidReason_r(handle_, geometry)) {
      std::string text(reason);
      // The reason string is allocated by GEOS, so it is copied and then freed through the same
      // handle.
      GEOSFree_r(handle_, reason);
      return text;
    }
  }
  return std::string("validity could not be checked");
}

// The sequence and every part handed to a GEOS constructor belong to GEOS from then on, also
// when the constructor fails; only parts not yet handed over are freed here.
GEOSGeometry* GeosContext::line(const Coord* coords, uint32_t count) {
  // An empty line is made directly rather than from a buffer of zero points.
  if (count == 0) return GEOSGeom_createEmptyLineString_r(handle_);
  GEOSCoordSequence* seq = GEOSCoordSeq_copyFromBuffer_r(
      handle_, reinterpret_cast<const double*>(coords), count, 0, 0);
  if (seq == nullptr) return nullptr;
  return GEOSGeom_createLineString_r(handle_, seq);
}

// Reads rings first_ring onwards from coords at offset next, which is advanced past every ring
// read; the first ring is the shell and the rest are holes, collected above base in parts_.
GEOSGeometry* GeosContext::polygon(const Geometry& g, size_t first_ring, uint32_t rings,
                                   size_t& next) {
  if (rings == 0) return GEOSGeom_createEmptyPolygon_r(handle_);
  // Checked as a whole before any ring is made, so part_sizes is never read past its end.
  if (first_ring + rings > g.part_sizes.size()) return nullptr;
  const size_t base = parts_.size();
  GEOSGeometry* shell = nullptr;
  for (size_t r = first_ring; r < first_ring + rings; ++r) {
    const uint32_t size = g.part_sizes[r];
    // A ring longer than the positions left stops the loop, and the count check below then fails.
    if (size > g.coords.size() - next) break;
    GEOSCoordSequence* seq = GEOSCoordSeq_copyFromBuffer_r(
        handle_, reinterpret_cast<const double*>(g.coords.data() + next), size, 0, 0);
    next += size;
    GEOSGeometry* ring = seq == nullptr ? nullptr : GEOSGeom_createLinearRing_r(handle_, seq);
    if (ring == nullptr) break;
    if (shell == nullptr) {
      shell = ring;
    } else {
      parts_.push_back(ring);
    }
  }
  // Success needs a shell plus all rings - 1 holes; otherwise the partly built rings are freed and
  // null returned.
  if (shell == nullptr || parts_.size() - base != rings - 1) {
    if (shell != nullptr) GEOSGeom_destroy_r(handle_, shell);
    drop_parts(base);
    return nullptr;
  }
  // GEOS now owns the shell and holes, so parts_ is cut back to base without destroying them.
  GEOSGeometry* out = GEOSGeom_createPolygon_r(handle_, shell, parts_.data() + base, rings - 1);
  parts_.resize(base);
  return out;
}

// Every exit of build for a multi or collection type passes through here, so parts_ always returns
// to base.
GEOSGeometry* GeosContext::collect(int type, size_t base, bool failed) {
  if (failed) {
    drop_parts(base);
    return nullptr;
  }
  GEOSGeometry* out = GEOSGeom_createCollection_r(handle_, type, parts_.data() + base,
                                                  static_cast<unsigned>(parts_.size() - base));
  parts_.resize(base);
  return out;
}

void GeosContext::drop_parts(size_t base) {
  for (size_t i = base; i < parts_.size(); ++i) GEOSGeom_destroy_r(handle_, parts_[i]);
  parts_.resize(base);
}

GEOSGeometry* GeosContext::build(const Geometry& g, int depth) {
  constexpr size_t kMaxCoords = std::numeric_limits<uint32_t>::max();
  // Counts are passed to GEOS as uint32_t, hence the coordinate limit; depth is bounded so the
  // recursion stays shallow.
  if (g.coords.size() > kMaxCoords || depth > kMaxGeometryDepth) return nullptr;
  const size_t base = parts_.size();
  size_t next = 0;
  switch (g.type) {
    case GeometryType::kPoint:
      if (g.coords.size() != 1) return nullptr;
      return GEOSGeom_createPointFromXY_r(handle_, g.coords[0].x, g.coords[0].y);
    case GeometryType::kMultiPoint:
      for (const Coord& c : g.coords) {
        GEOSGeometry* point = GEOSGeom_createPointFromXY_r(handle_, c.x, c.y);
        // Points already made sit above base in parts_, and collect frees them.
        if (point == nullptr) return collect(GEOS_MULTIPOINT, base, true);
        parts_.push_back(point);
      }
      return collect(GEOS_MULTIPOINT, base, false);
    case GeometryType::kLineString:
      return line(g.coords.data(), static_cast<uint32_t>(g.coords.size()));
    case GeometryType::kMultiLineString:
      for (const uint32_t size : g.part_sizes) {
        GEOSGeometry* part =
            size <= g.coords.size() - next ? line(g.coords.data() + next, size) : nullptr;
        next += size;
        if (part == nullptr) return collect(GEOS_MULTILINESTRING, base, true);
        parts_.push_back(part);
      }
      return collect(GEOS_MULTILINESTRING, base, false);
    case GeometryType::kPolygon:
      return polygon(g, 0, static_cast<uint32_t>(g.part_sizes.size()), next);
    case GeometryType::kMultiPolygon: {
      // ring indexes the first ring of each polygon within part_sizes: with polygon_sizes {2, 1},
      // the polygons use rings 0–1 and then ring 2.
      size_t ring = 0;
      for (const uint32_t rings : g.polygon_sizes) {
        GEOSGeometry* part = polygon(g, ring, rings, next);
        ring += rings;
        if (part == nullptr) return collect(GEOS_MULTIPOLYGON, base, true);
        parts_.push_back(part);
      }
      return collect(GEOS_MULTIPOLYGON, base, false);
    }
    case GeometryType::kGeometryCollection:
      for (const Geometry& member : g.members) {
        GEOSGeometry* part = build(member, depth + 1);
        if (part == nullptr) return collect(GEOS_GEOMETRYCOLLECTION, base, true);
        parts_.push_back(part);
      }
      return collect(GEOS_GEOMETRYCOLLECTION, base, false);
    case GeometryType::kRect:
      if (g.coords.size() != 2) return nullptr;
      // release hands the raw pointer to the caller, which either adds it to parts_ or wraps it in
      // make; a degenerate Rect becomes a point or a line.
      return make_box(Box{g.coords[0].x, g.coords[0].y, g.coords[1].x, g.coords[1].y}).release();
  }
  return nullptr;
}

}  // namespace kesa
