/*
 * Converts geo_shape geometries between three forms: GeoJSON values read by parse_into, the flat
 * Geometry layout, and a byte encoding written by encode_geometry and read back by decode_into.
 * Both readers append every position to the single coords vector. They record lengths in
 * part_sizes (per line or ring) and polygon_sizes (rings per polygon), so writers walk coords with
 * a running offset that advances by each part size in turn. Decoding goes through a Cursor that
 * checks every count against the bytes left before it reads or reserves anything. Parsing and
 * decoding both refuse collections nested to kMaxGeometryDepth.
 */
#include "kesa/spatial/geometry.h"

#include <cassert>
#include <cstring>
#include <string_view>

namespace kesa {

namespace {

// Counts are stored and encoded as u32, so any array, ring or member list longer than this is
// rejected rather than truncated.
constexpr uint32_t kMaxCount = std::numeric_limits<uint32_t>::max();

// ---------------------------------------------------------------------------------------------
// GeoJSON

bool read_position(const Value& value, Coord& out) {
  if (!value.is_array()) return false;
  const Array& numbers = value.as_array();
  // Exactly two numbers: unlike a Point's own coordinates, a position inside a line, ring or
  // envelope may not carry an altitude.
  if (numbers.size() != 2 || !numbers[0].is_number() || !numbers[1].is_number()) return false;
  out = Coord{numbers[0].to_double(), numbers[1].to_double()};
  // out is assigned before the finiteness check, so on false it can hold the rejected values;
  // every caller then fails as a whole.
  return std::isfinite(out.x) && std::isfinite(out.y);
}

// Appends an array of positions to `coords`; `count` receives how many.
bool read_positions(const Value& value, std::vector<Coord>& coords, uint32_t& count) {
  // The size is checked before any position is read, so an oversized array appends nothing.
  if (!value.is_array() || value.as_array().size() > kMaxCount) return false;
  for (const Value& position : value.as_array()) {
    Coord c;
    // A bad position fails the whole array; positions already appended stay in coords, and the
    // caller's parse fails with them.
    if (!read_position(position, c)) return false;
    coords.push_back(c);
  }
  // count is set only on success and equals the number of positions appended by this call, not the
  // size of coords.
  count = static_cast<uint32_t>(value.as_array().size());
  return true;
}

// A line has no positions (empty) or at least two.
bool read_line(const Value& value, Geometry& out) {
  uint32_t count = 0;
  // count 0 passes and is recorded as a part of size 0, so an empty line is accepted while a
  // one-position line is not.
  if (!read_positions(value, out.coords, count) || count == 1) return false;
  out.part_sizes.push_back(count);
  return true;
}

// A ring is closed by repeating its first position when the last differs, and then needs at
// least four positions.
bool read_ring(const Value& value, Geometry& out) {
  // first indexes this ring's own first position, because coords already holds the positions of
  // earlier rings and lines.
  const size_t first = out.coords.size();
  uint32_t count = 0;
  // An empty ring is rejected outright, since it has no first position to close with.
  if (!read_positions(value, out.coords, count) || count == 0) return false;
  const Coord start = out.coords[first];
  if (!(out.coords.back() == start)) {
    // Closing adds one position, which would not fit in a u32 count already at the maximum.
    if (count == kMaxCount) return false;
    out.coords.push_back(start);
    ++count;
  }
  // For example, [[0,0],[1,0],[1,1]] is closed to 4 positions and accepted, while
  // [[0,0],[1,0],[0,0]] is already closed at 3 and rejected.
  if (count < 4) return false;
  out.part_sizes.push_back(count);
  return true;
}

// The rings of one polygon; `rings` receives how many.
bool read_polygon(const Value& value, Geometry& out, uint32_t& rings) {
  if (!value.is_array() || value.as_array().size() > kMaxCount) return false;
  for (const Value& ring : value.as_array()) {
    if (!read_ring(ring, out)) return false;
  }
  // An empty array is accepted as a polygon of zero rings.
  rings = static_cast<uint32_t>(value.as_array().size());
  return true;
}

std::optional<GeometryType> geojson_type(std::string_view name) {
  struct Spelling {
    std::string_view upper;
    std::string_view lower;
    GeometryType type;
  };
  static constexpr Spelling kSpellings[] = {
      {"Point", "point", GeometryType::kPoint},
      {"LineString", "linestring", GeometryType::kLineString},
      {"Polygon", "polygon", GeometryType::kPolygon},
      {"MultiPoint", "multipoint", GeometryType::kMultiPoint},
      {"MultiLineString", "multilinestring", GeometryType::kMultiLineString},
      {"MultiPolygon", "multipolygon", GeometryType::kMultiPolygon},
      {"GeometryCollection", "geometrycollection", GeometryType::kGeometryCollection},
      {"Envelope", "envelope", GeometryType::kRect},
  };
  for (const Spelling& s : kSpellings) {
    // Only these exact spellings match: "Point" and "point" do, "POINT" does not.
    if (name == s.upper || name == s.lower) return s.type;
  }
  return std::nullopt;
}

// depth counts the collections enclosing value; out is filled in place and may be left partly
// filled on false.
bool parse_into(const Value& value, Geometry& out, int depth) {
  if (!value.is_object()) return false;
  const Value* type_value = value.find("type");
  if (type_value == nullptr || !type_value->is_string()) return false;
  const std::optional<GeometryType> type = geojson_type(type_value->as_string());
  if (!type) return false;
  out.type = *type;

  if (*type == GeometryType::kGeometryCollection) {
    const Value* geometries = value.find("geometries");
    // The depth limit applies only when a collection is met: a collection at depth
    // kMaxGeometryDepth is rejected, while a non-collection member at that depth is still read.
    if (depth >= kMaxGeometryDepth || geometries == nullptr || !geometries->is_array() ||
        geometries->as_array().size() > kMaxCount) {
      return false;
    }
    // Members are sized first and each is parsed in place, so one bad member fails the whole
    // collection.
    out.members.resize(geometries->as_array().size());
    for (size_t i = 0; i < out.members.size(); ++i) {
      if (!parse_into(geometries->as_array()[i], out.members[i], depth + 1)) return false;
    }
    return true;
  }

  const Value* coordinates = value.find("coordinates");
  if (coordinates == nullptr || !coordinates->is_array()) return false;
  const Array& items = coordinates->as_array();
  uint32_t count = 0;
  switch (*type) {
    case GeometryType::kPoint: {
      // At least two numbers; further elements (an altitude) are ignored.
      if (items.size() < 2 || !items[0].is_number() || !items[1].is_number()) return false;
      const Coord c{items[0].to_double(), items[1].to_double()};
      if (!std::isfinite(c.x) || !std::isfinite(c.y)) return false;
      out.coords.push_back(c);
      return true;
    }
    case GeometryType::kMultiPoint:
      return read_positions(*coordinates, out.coords, count);
    case GeometryType::kLineString:
      if (!read_line(*coordinates, out)) return false;
      // All of coords is the single line, and the encoder writes its length from coords.size().
      out.part_sizes.clear();  // a single line needs no part size
      return true;
    case GeometryType::kMultiLineString:
      // Each line appends its positions and one part size, so part_sizes gets one entry per line,
      // including 0 for an empty line.
      for (const Value& line : items) {
        if (!read_line(line, out)) return false;
      }
      return true;
    case GeometryType::kPolygon:
      return read_polygon(*coordinates, out, count);
    case GeometryType::kMultiPolygon:
      for (const Value& polygon : items) {
        if (!read_polygon(polygon, out, count)) return false;
        // For a MultiPolygon of a two-ring polygon and a one-ring polygon, polygon_sizes becomes
        // {2, 1} while part_sizes holds all three ring sizes in order.
        out.polygon_sizes.push_back(count);
      }
      return true;
    case GeometryType::kRect: {
      Coord a;
      Coord b;
      if (items.size() != 2 || !read_position(items[0], a) || !read_position(items[1], b)) {
        return false;
      }
      // Corners may come in any order and are normalised: [[10,5],[2,8]] is stored as (2,5) then
      // (10,8).
      out.coords.push_back(Coord{std::min(a.x, b.x), std::min(a.y, b.y)});
      out.coords.push_back(Coord{std::max(a.x, b.x), std::max(a.y, b.y)});
      return true;
    }
    // Collections were handled above, so this case only ends the switch and the function returns
    // false.
    case GeometryType::kGeometryCollection:
      break;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Encoding

void append_u32(Bytes& out, size_t value) {
  assert(value <= kMaxCount);
  append_le<uint32_t>(out, static_cast<uint32_t>(value));
}

void append_coords(Bytes& out, const Coord* coords, size_t count) {
  const size_t at = out.size();
  // coords can be null when the source vector is empty, so memcpy runs only for a non-zero count;
  // the bytes copied are each Coord's two doubles as laid out in memory.
  out.resize(at + count * sizeof(Coord));
  if (count > 0) std::memcpy(out.data() + at, coords, count * sizeof(Coord));
}

// Appends `parts` runs of points, each preceded by its u32 size, starting at coords[next].
void append_parts(Bytes& out, const Geometry& g, size_t first_part, size_t parts, size_t& next) {
  // next is shared with the caller, so consecutive calls for the polygons of a MultiPolygon
  // continue through coords where the previous polygon stopped.
  for (size_t p = first_part; p < first_part + parts; ++p) {
    const uint32_t size = g.part_sizes[p];
    append_u32(out, size);
    append_coords(out, g.coords.data() + next, size);
    next += size;
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding

static_assert(sizeof(Coord) == 16, "coordinates are stored as two packed doubles");

// A bounded cursor over untrusted bytes.
struct Cursor {
  // p advances as values are read; end never moves, and every read checks remaining() first.
  const uint8_t* p;
  const uint8_t* end;

  size_t remaining() const { return static_cast<size_t>(end - p); }
  bool u32(uint32_t& value) {
    if (remaining() < 4) return false;
    value = load_le<uint32_t>(p);
    p += 4;
    return true;
  }
  bool f64(double& value) {
    if (remaining() < 8) return false;
    value = load_f64(p);
    p += 8;
    // The cursor advances even when the value is not finite; the false result makes the whole
    // decode fail.
    return std::isfinite(value);
  }
  // Appends `count` points.
  bool coords(uint32_t count, std::vector<Coord>& out) {
    // Comparing against remaining() / 16 rejects a count whose bytes are not all present without
    // multiplying it first; e.g. 40 bytes left allow at most 2 points.
    if (count > remaining() / sizeof(Coord)) return false;
    if (count == 0) return true;
    const size_t at = out.size();
    out.resize(at + count);
    std::memcpy(out.data() + at, p, size_t{count} * sizeof(Coord));
    p += size_t{count} * sizeof(Coord);
    // Values are checked after copying, so a NaN or infinite coordinate fails the decode with the
    // points already appended.
    for (size_t i = at; i < out.size(); ++i) {
      if (!std::isfinite(out[i].x) || !std::isfinite(out[i].y)) return false;
    }
    return true;
  }
  // A u32 count followed by that many points; the count goes to `sizes`.
  bool sized_coords(std::vector<Coord>& out, std::vector<uint32_t>& sizes) {
    uint32_t count = 0;
    if (!u32(count) || !coords(count, out)) return false;
    sizes.push_back(count);
    return true;
  }
  // A u32 count of items each taking at least `min_bytes`, checked against what remains.
  bool count(uint32_t& value, size_t min_bytes) {
    // Bounds a count before anything is reserved for it: with 20 bytes left and min_bytes 4, at
    // most 5 items are accepted.
    return u32(value) && value <= remaining() / min_bytes;
  }
};

bool decode_into(Cursor& c, Geometry& g, int depth) {
  // Clearing rather than replacing the vectors keeps their capacity for the next shape decoded
  // into the same Geometry.
  g.coords.clear();
  g.part_sizes.clear();
  g.polygon_sizes.clear();
  g.members.clear();
  if (c.remaining() < 1) return false;
  const uint8_t code = *c.p++;
  // Valid codes are the enum values 0 through 7; anything higher is unreadable.
  if (code > static_cast<uint8_t>(GeometryType::kRect)) return false;
  g.type = static_cast<GeometryType>(code);
  uint32_t count = 0;
  switch (g.type) {
    case GeometryType::kPoint:
      // A Point has no count: its body is exactly one 16-byte coordinate.
      return c.coords(1, g.coords);
    case GeometryType::kMultiPoint:
    case GeometryType::kLineString:
      return c.u32(count) && c.coords(count, g.coords);
    case GeometryType::kMultiLineString:
    case GeometryType::kPolygon:
      // Each line or ring starts with its own u32 size, hence at least 4 bytes per part; the
      // reserve is bounded by that check.
      if (!c.count(count, 4)) return false;
      g.part_sizes.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        if (!c.sized_coords(g.coords, g.part_sizes)) return false;
      }
      return true;
    case GeometryType::kMultiPolygon:
      if (!c.count(count, 4)) return false;
      g.polygon_sizes.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t rings = 0;
        // Every polygon's ring count is checked against the bytes left, as each ring needs its own
        // 4-byte size.
        if (!c.count(rings, 4)) return false;
        g.polygon_sizes.push_back(rings);
        for (uint32_t r = 0; r < rings; ++r) {
          if (!c.sized_coords(g.coords, g.part_sizes)) return false;
        }
      }
      return true;
    case GeometryType::kGeometryCollection:
      // A member takes at least 5 bytes: its u32 length plus its one-byte code.
      if (depth >= kMaxGeometryDepth || !c.count(count, 5)) return false;
      g.members.resize(count);
      for (Geometry& member : g.members) {
        uint32_t length = 0;
        // The inner cursor is limited to the member's stated length, and the outer one then moves
        // past the whole member by that length.
        if (!c.u32(length) || length > c.remaining()) return false;
        Cursor inner{c.p, c.p + length};
        if (!decode_into(inner, member, depth + 1)) return false;
        c.p += length;
      }
      return true;
    case GeometryType::kRect: {
      Box b;
      if (!c.f64(b.min_x) || !c.f64(b.min_y) || !c.f64(b.max_x) || !c.f64(b.max_y) ||
          b.min_x > b.max_x || b.min_y > b.max_y) {
        return false;
      }
      g.coords.push_back(Coord{b.min_x, b.min_y});
      g.coords.push_back(Coord{b.max_x, b.max_y});
      return true;
    }
  }
  return false;
}

// Recurses into members, so a collection's box covers all of its nested positions; with no
// positions the box stays all NaN.
void extend_box(const Geometry& g, Box& box) {
  for (const Coord& c : g.coords) box.extend(c);
  for (const Geometry& member : g.members) extend_box(member, box);
}

}  // namespace

std::optional<Geometry> parse_geojson(const Value& value) {
  Geometry geometry;
  if (!parse_into(value, geometry, 0)) return std::nullopt;
  return geometry;
}

Box bounding_box(const Geometry& geometry) {
  Box box;
  extend_box(geometry, box);
  return box;
}

bool is_rectangle(const Geometry& g) {
  if (g.type == GeometryType::kRect) return true;
  // A candidate needs exactly one ring of five positions whose last repeats the first.
  if (g.type != GeometryType::kPolygon || g.part_sizes.size() != 1 || g.coords.size() != 5 ||
      !(g.coords[4] == g.coords[0])) {
    return false;
  }
  const Box box = bounding_box(g);
  // The comparisons also fail on a NaN box, and a box of zero width or height is refused.
  if (!(box.min_x < box.max_x) || !(box.min_y < box.max_y)) return false;
  // seen[at_min_x][at_min_y] marks which of the four corners has been visited.
  bool seen[2][2] = {{false, false}, {false, false}};
  for (int i = 0; i < 4; ++i) {
    const Coord& c = g.coords[i];
    const Coord& next = g.coords[i + 1];
    const bool at_min_x = c.x == box.min_x;
    const bool at_min_y = c.y == box.min_y;
    // Every position is a corner, each corner is visited once, and each side is axis-parallel.
    if ((!at_min_x && c.x != box.max_x) || (!at_min_y && c.y != box.max_y)) return false;
    if (seen[at_min_x][at_min_y]) return false;
    seen[at_min_x][at_min_y] = true;
    // Exactly one coordinate must change per side. For the ring (0,0),(2,0),(2,1),(0,1),(0,0) each
    // step changes x or y alone, while a diagonal step or a repeated point fails.
    if ((c.x != next.x) == (c.y != next.y)) return false;
  }
  return true;
}

void encode_geometry(const Geometry& g, Bytes& out) {
  // The code byte comes first and selects the body layout that decode_into expects.
  out.push_back(static_cast<uint8_t>(g.type));
  // next is the offset into coords of the next part to write.
  size_t next = 0;
  switch (g.type) {
    case GeometryType::kPoint:
      assert(g.coords.size() == 1);
      append_coords(out, g.coords.data(), 1);
      break;
    case GeometryType::kMultiPoint:
    case GeometryType::kLineString:
      // LineString and MultiPoint share one layout: a u32 count, then the points.
      append_u32(out, g.coords.size());
      append_coords(out, g.coords.data(), g.coords.size());
      break;
    case GeometryType::kMultiLineString:
    case GeometryType::kPolygon:
      append_u32(out, g.part_sizes.size());
      append_parts(out, g, 0, g.part_sizes.size(), next);
      break;
    case GeometryType::kMultiPolygon: {
      append_u32(out, g.polygon_sizes.size());
      size_t part = 0;
      // part indexes the first ring of the current polygon within part_sizes, advancing by that
      // polygon's ring count.
      for (const uint32_t rings : g.polygon_sizes) {
        append_u32(out, rings);
        append_parts(out, g, part, rings, next);
        part += rings;
      }
      break;
    }
    case GeometryType::kGeometryCollection:
      append_u32(out, g.members.size());
      for (const Geometry& member : g.members) {
        const size_t length_at = out.size();
        // A zero length is written as a placeholder and then overwritten with the member's size.
        // For example, a Point member encodes as 1 + 16 bytes, so 17 is stored.
        append_u32(out, 0);
        encode_geometry(member, out);
        store_le<uint32_t>(out.data() + length_at,
                           static_cast<uint32_t>(out.size() - length_at - 4));
      }
      break;
    case GeometryType::kRect:
      assert(g.coords.size() == 2);
      append_coords(out, g.coords.data(), 2);
      break;
  }
}

bool decode_geometry(std::span<const uint8_t> bytes, Geometry& out) {
  // The cursor spans all of bytes, but decoding stops after one geometry and does not require the
  // bytes to be used up.
  Cursor cursor{bytes.data(), bytes.data() + bytes.size()};
  return decode_into(cursor, out, 0);
}

}  // namespace kesa
