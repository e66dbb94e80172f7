// RAII over the reentrant C API of GEOS (geos_c.h), the planar geometry library behind the
// geo_shape relations. A GeosContext owns one GEOS context handle and is used by one thread at
// a time (each search task makes its own); the geometries and prepared geometries it makes are
// freed through it and must not outlive it. GEOS reports failures by returning null (or 2 from a
// predicate) and prints nothing: the context installs no message handlers.
#pragma once

#include <geos_c.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesa/spatial/geometry.h"

namespace kesa {

struct GeosGeometryDeleter {
  GEOSContextHandle_t handle = nullptr;
  void operator()(GEOSGeometry* geometry) const { GEOSGeom_destroy_r(handle, geometry); }
};
using GeosGeometry = std::unique_ptr<GEOSGeometry, GeosGeometryDeleter>;

struct GeosPreparedDeleter {
  GEOSContextHandle_t handle = nullptr;
  void operator()(const GEOSPreparedGeometry* prepared) const {
    GEOSPreparedGeom_destroy_r(handle, prepared);
  }
};
// Refers to the geometry it was prepared from, which must outlive it.
using GeosPrepared = std::unique_ptr<const GEOSPreparedGeometry, GeosPreparedDeleter>;

class GeosContext {
 public:
  GeosContext();
  ~GeosContext();
  GeosContext(const GeosContext&) = delete;
  GeosContext& operator=(const GeosContext&) = delete;

  // False when GEOS could not allocate the context; nothing else may be called then.
  bool ok() const { return handle_ != nullptr; }
  GEOSContextHandle_t handle() const { return handle_; }

  // The GEOS form of `geometry`; null when GEOS rejects it (a ring that is not closed, a line
  // of one point: shapes parse_geojson never produces but stored bytes may hold).
  GeosGeometry make(const Geometry& geometry);
  // The box as a geometry: a Point when it has no extent, a two-point LineString when it has
  // none in one direction, a rectangular Polygon otherwise.
  GeosGeometry make_box(const Box& box);
  GeosPrepared prepare(const GEOSGeometry* geometry);
  // GEOS's reason why the geometry is not valid (self-intersecting ring, hole outside its
  // shell, overlapping polygons of a MultiPolygon, ...); nullopt when it is valid.
  std::optional<std::string> invalid_reason(const GEOSGeometry* geometry);

 private:
  GeosGeometry own(GEOSGeometry* geometry) {
    return GeosGeometry(geometry, GeosGeometryDeleter{handle_});
  }
  GEOSGeometry* build(const Geometry& g, int depth);
  GEOSGeometry* line(const Coord* coords, uint32_t count);
  GEOSGeometry* polygon(const Geometry& g, size_t first_ring, uint32_t rings, size_t& next);
  // Makes a collection of GEOS type `type` from parts_[base..] (which GEOS takes over), or frees
  // them when `failed`.
  GEOSGeometry* collect(int type, size_t base, bool failed);
  void drop_parts(size_t base);

  GEOSContextHandle_t handle_ = nullptr;
  // Parts of the geometry being built (rings, members), reused between geometries.
  std::vector<GEOSGeometry*> parts_;
};

}  // namespace kesa
