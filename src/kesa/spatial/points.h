// Points of geo_point fields: the per-field builder of a segment, the points payload (a u32
// document count, then every latitude, then every longitude, as f64, NaN for a document without
// a point), the decoded column with its latitude-sorted index, and the distance and
// bounding-box tests over one column. The geo aggregations read the same column.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/geo_point.h"
#include "kesa/core/result.h"

namespace kesa {

// The decoded points of one field in one segment. Immutable once decoded: a segment reader
// shares one column between all the searches and aggregations that use the field. Documents at
// or beyond size() have no point. Memory: 40 bytes per document (the per-document arrays, the
// sorted index and the slabs below).
struct GeoPointColumn {
  // Points per slab.
  static constexpr size_t kSlab = 256;

  // Per document number; NaN for a document without a point.
  std::vector<double> lat;
  std::vector<double> lon;
  // Every document whose latitude is not NaN, by latitude ascending (documents in increasing
  // order among equal latitudes).
  std::vector<uint32_t> by_lat;
  // Slabs: the points of by_lat whose longitude is not NaN (a point without a longitude
  // matches no query), cut in latitude order into runs of kSlab (the last one shorter), each
  // run sorted by longitude. A query visits the slabs its latitude range meets and finds its
  // longitude range in each by binary search, so only points near the answer are read.
  std::vector<double> slab_lat;
  std::vector<double> slab_lon;
  std::vector<uint32_t> slab_doc;
  // The smallest and largest latitude of each slab; both ascend from slab to slab.
  std::vector<double> slab_south;
  std::vector<double> slab_north;

  uint32_t size() const { return static_cast<uint32_t>(lat.size()); }
  bool has_point(uint32_t doc) const { return doc < lat.size() && !std::isnan(lat[doc]); }
  size_t memory_bytes() const;
};

// Collects one field's points while a segment is built; array position = document number.
class GeoPointBuilder {
 public:
  // Records the point of document `doc`; documents come in increasing order, one point each.
  // A point with a non-finite coordinate is not recorded: a stored source writes such numbers
  // as null, so the point could not be read back when a merge re-indexes the document.
  void add(uint32_t doc, GeoPoint point);
  // True until a point is recorded.
  bool empty() const { return lat_.empty(); }
  // The points payload of a segment of `doc_count` documents.
  Bytes finish(uint32_t doc_count) const;

 private:
  std::vector<double> lat_;
  std::vector<double> lon_;
};

// The payload for `doc_count` documents; lat and lon (equal lengths, at most doc_count) are
// padded with NaN.
Bytes encode_points(std::span<const double> lat, std::span<const double> lon, uint32_t doc_count);

// Decodes a points payload of a segment of `doc_count` documents. IndexCorrupted when it is
// shorter than its count says or covers more documents than the segment has.
Result<GeoPointColumn> decode_points(std::span<const uint8_t> payload, uint32_t doc_count);

// Great-circle distance in kilometres on a sphere of radius 6371 km (haversine formula), from
// `centre` to `point`.
double haversine_km(GeoPoint centre, GeoPoint point);

// Documents whose point lies in the box from top_left (north, west) to bottom_right (south,
// east), edges included, written to `out` in increasing order (its earlier content is
// replaced). Longitudes compare as plain numbers: a box whose west is east of its east, or
// whose north is south of its south, matches nothing.
void match_bounding_box(const GeoPointColumn& column, GeoPoint top_left, GeoPoint bottom_right,
                        std::vector<uint32_t>& out);

// Documents whose point lies within `distance_km` of `centre` (inclusive), in increasing order.
// Candidates come from the latitude band centre ± distance / 111 degrees; a negative or NaN
// distance matches nothing.
void match_distance(const GeoPointColumn& column, GeoPoint centre, double distance_km,
                    std::vector<uint32_t>& out);

}  // namespace kesa
