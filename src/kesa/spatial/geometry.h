// Geometries of geo_shape fields: a planar model (x = longitude, y = latitude), the accepted
// GeoJSON subset, bounding boxes, and the byte encoding a segment stores for each shape.
// A Geometry owns its coordinates; decode_geometry reads untrusted bytes and reuses the
// vectors of the Geometry it fills, so a caller decoding many shapes allocates only while the
// buffers grow.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/value.h"

namespace kesa {

struct Coord {
  double x = 0;
  double y = 0;
  bool operator==(const Coord&) const = default;
};

// An axis-aligned rectangle, boundaries included. A geometry without a bounding rectangle (an
// empty one) has the empty box: all four values NaN.
struct Box {
  double min_x = std::numeric_limits<double>::quiet_NaN();
  double min_y = std::numeric_limits<double>::quiet_NaN();
  double max_x = std::numeric_limits<double>::quiet_NaN();
  double max_y = std::numeric_limits<double>::quiet_NaN();

  bool empty() const { return std::isnan(min_x); }
  bool intersects(const Box& o) const {
    return min_x <= o.max_x && o.min_x <= max_x && min_y <= o.max_y && o.min_y <= max_y;
  }
  bool contains(const Box& o) const {
    return min_x <= o.min_x && o.max_x <= max_x && min_y <= o.min_y && o.max_y <= max_y;
  }
  // `o` lies in the interior: no side of `o` reaches a side of this box.
  bool contains_strictly(const Box& o) const {
    return min_x < o.min_x && o.max_x < max_x && min_y < o.min_y && o.max_y < max_y;
  }
  void extend(Coord c) {
    if (empty()) {
      *this = Box{c.x, c.y, c.x, c.y};
      return;
    }
    min_x = std::min(min_x, c.x);
    min_y = std::min(min_y, c.y);
    max_x = std::max(max_x, c.x);
    max_y = std::max(max_y, c.y);
  }
};

// The geometry kinds, numbered as the codes of the encoded form. A Line is stored as a
// two-point LineString and a Triangle as a one-ring Polygon, so neither has a code of its own.
enum class GeometryType : uint8_t {
  kPoint = 0,
  kMultiPoint = 1,
  kLineString = 2,
  kMultiLineString = 3,
  kPolygon = 4,
  kMultiPolygon = 5,
  kGeometryCollection = 6,
  kRect = 7,
};

struct Geometry {
  GeometryType type = GeometryType::kGeometryCollection;
  // Every position, in order: one for a Point, the corners (min x, min y) and (max x, max y)
  // for a Rect, the points of each line or ring one after another otherwise.
  std::vector<Coord> coords;
  // Positions per line of a MultiLineString, or per ring (exterior first) of a Polygon or of
  // every polygon of a MultiPolygon.
  std::vector<uint32_t> part_sizes;
  // Rings per polygon of a MultiPolygon.
  std::vector<uint32_t> polygon_sizes;
  // Members of a GeometryCollection.
  std::vector<Geometry> members;

  bool operator==(const Geometry&) const = default;
};

// Deepest nesting of geometry collections accepted from GeoJSON or from stored bytes.
inline constexpr int kMaxGeometryDepth = 32;

// Reads a GeoJSON geometry object of the accepted subset ("Point"/"point", "LineString",
// "Polygon", "MultiPoint", "MultiLineString", "MultiPolygon", "GeometryCollection", each also in
// lower case, and "envelope"/"Envelope"); nullopt for anything else. Positions are arrays of
// exactly two finite numbers (a Point's coordinates may carry more, which are ignored).
// Unclosed polygon rings are closed by repeating their first position. Shapes the planar model
// cannot hold are rejected: a line with a single position, a ring of fewer than four positions
// once closed, non-finite coordinates, collections nested deeper than kMaxGeometryDepth.
std::optional<Geometry> parse_geojson(const Value& value);

// The smallest box holding every position; the empty box for an empty geometry.
Box bounding_box(const Geometry& geometry);

// True for a Rect, and for a Polygon without holes whose ring runs once around the four corners
// of an axis-aligned rectangle with sides of non-zero length (5 positions, first = last).
bool is_rectangle(const Geometry& geometry);

// Appends the encoded form: a one-byte code, then the body (little-endian u32 counts and f64
// coordinates; collection members each prefixed by their u32 byte length).
void encode_geometry(const Geometry& geometry, Bytes& out);

// Decodes one encoded geometry from the start of `bytes` into `out`, reusing its buffers.
// False when the bytes are unreadable: an unknown code, a count or body running past the end,
// a non-finite coordinate, or collections nested too deep.
bool decode_geometry(std::span<const uint8_t> bytes, Geometry& out);

}  // namespace kesa
