#include "kesa/spatial/points.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

namespace kesa {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kEarthRadiusKm = 6371.0;
constexpr double kKmPerDegree = 111.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Orders doubles by value as unsigned integers; -0.0 and 0.0 get the same key.
uint64_t order_key(double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value + 0.0);
  return bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
}

// Documents with a latitude, sorted by it: a stable least-significant-digit radix sort over
// 16-bit digits of the order keys, so equal latitudes keep increasing document order.
std::vector<uint32_t> sort_by_latitude(const std::vector<double>& lat) {
  std::vector<uint64_t> keys;
  std::vector<uint32_t> docs;
  for (uint32_t d = 0; d < lat.size(); ++d) {
    if (std::isnan(lat[d])) continue;
    keys.push_back(order_key(lat[d]));
    docs.push_back(d);
  }
  std::vector<uint64_t> keys_out(keys.size());
  std::vector<uint32_t> docs_out(docs.size());
  std::vector<uint32_t> counts(1 << 16);
  for (int shift = 0; shift < 64; shift += 16) {
    std::fill(counts.begin(), counts.end(), 0);
    for (uint64_t key : keys) ++counts[(key >> shift) & 0xFFFF];
    if (counts[(keys.empty() ? 0 : keys[0] >> shift) & 0xFFFF] == keys.size()) continue;
    uint32_t sum = 0;
    for (uint32_t& c : counts) {
      const uint32_t n = c;
      c = sum;
      sum += n;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      const uint32_t slot = counts[(keys[i] >> shift) & 0xFFFF]++;
      keys_out[slot] = keys[i];
      docs_out[slot] = docs[i];
    }
    keys.swap(keys_out);
    docs.swap(docs_out);
  }
  return docs;
}

// The slabs [first, last) whose latitudes meet [lo, hi].
std::pair<size_t, size_t> slab_range(const GeoPointColumn& column, double lo, double hi) {
  const auto& south = column.slab_south;
  const auto& north = column.slab_north;
  const size_t first = std::lower_bound(north.begin(), north.end(), lo) - north.begin();
  const size_t last = std::upper_bound(south.begin(), south.end(), hi) - south.begin();
  return {first, std::max(first, last)};
}

// Positions [begin, end) of slab `s` in the slab arrays.
std::pair<size_t, size_t> slab_positions(const GeoPointColumn& column, size_t s) {
  const size_t begin = s * GeoPointColumn::kSlab;
  return {begin, std::min(begin + GeoPointColumn::kSlab, column.slab_lon.size())};
}

// Positions [first, last) within [begin, end) whose longitude lies in [west, east].
std::pair<size_t, size_t> longitude_range(const GeoPointColumn& column, size_t begin, size_t end,
                                          double west, double east) {
  const double* lon = column.slab_lon.data();
  const size_t first = std::lower_bound(lon + begin, lon + end, west) - lon;
  const size_t last = std::upper_bound(lon + first, lon + end, east) - lon;
  return {first, std::max(first, last)};
}

// Cuts the latitude order into slabs, each sorted by longitude.
void build_slabs(GeoPointColumn& column) {
  std::vector<uint32_t> docs;
  docs.reserve(column.by_lat.size());
  for (uint32_t d : column.by_lat) {
    if (!std::isnan(column.lon[d])) docs.push_back(d);
  }
  const size_t slabs = (docs.size() + GeoPointColumn::kSlab - 1) / GeoPointColumn::kSlab;
  column.slab_south.resize(slabs);
  column.slab_north.resize(slabs);
  column.slab_lat.resize(docs.size());
  column.slab_lon.resize(docs.size());
  column.slab_doc.resize(docs.size());
  // Sorts (longitude, position in latitude order) pairs: equal longitudes keep latitude order,
  // and the comparisons read the pairs, not the per-document arrays.
  std::vector<std::pair<double, uint32_t>> slab(GeoPointColumn::kSlab);
  for (size_t s = 0; s < slabs; ++s) {
    const size_t begin = s * GeoPointColumn::kSlab;
    const size_t n = std::min(docs.size() - begin, GeoPointColumn::kSlab);
    column.slab_south[s] = column.lat[docs[begin]];
    column.slab_north[s] = column.lat[docs[begin + n - 1]];
    for (uint32_t k = 0; k < n; ++k) slab[k] = {column.lon[docs[begin + k]], k};
    std::sort(slab.begin(), slab.begin() + n);
    for (size_t k = 0; k < n; ++k) {
      const uint32_t d = docs[begin + slab[k].second];
      column.slab_doc[begin + k] = d;
      column.slab_lat[begin + k] = column.lat[d];
      column.slab_lon[begin + k] = slab[k].first;
    }
  }
}

// Sorts matched documents: by comparison when they are few, through a bitmap of the column's
// documents when they are more than about one in a thousand (sorting 1,000 numbers costs about
// what clearing and scanning a bitmap of a million documents does).
void sort_documents(std::vector<uint32_t>& docs, uint32_t doc_count) {
  if (docs.size() < 2) return;
  if (docs.size() < 64 || docs.size() < doc_count / 1024) {
    std::sort(docs.begin(), docs.end());
    return;
  }
  std::vector<uint64_t> bits((size_t{doc_count} + 63) / 64);
  for (uint32_t d : docs) bits[d >> 6] |= uint64_t{1} << (d & 63);
  size_t n = 0;
  for (size_t w = 0; w < bits.size(); ++w) {
    for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
      docs[n++] = static_cast<uint32_t>(w * 64 + std::countr_zero(word));
    }
  }
  docs.resize(n);
}

// The largest longitude difference (in degrees, reduced to [0, 180]) a point of the latitude
// band [lo, hi] can have and still lie within `distance_km` of `centre`; infinity when there is
// no useful bound. The longitude term of the haversine is at least
// cos(clat)·cos(lat)·sin²(Δλ/2), so a match needs sin²(Δλ/2) ≤ sin²(d / 2R) /
// (cos(clat)·min cos(lat)). The margins keep every point the exact test would accept; latitudes
// near the poles get no bound.
double longitude_window(GeoPoint centre, double distance_km, double lo, double hi) {
  if (!(lo >= -90 && hi <= 90) || !(std::fabs(centre.lon) <= 360)) return kInfinity;
  const double half_angle = distance_km / (2 * kEarthRadiusKm);
  if (!(half_angle < kPi / 2)) return kInfinity;
  const double cos_band = std::cos(std::max(std::fabs(lo), std::fabs(hi)) * kPi / 180);
  const double cos_centre = std::cos(centre.lat * kPi / 180);
  if (!(cos_band > 1e-3) || !(cos_centre > 1e-3)) return kInfinity;
  const double s = std::sin(half_angle);
  const double ratio = s * s / (cos_centre * cos_band);
  if (!(ratio < 0.999)) return kInfinity;
  return 2 * std::asin(std::sqrt(ratio)) * 180 / kPi * (1 + 1e-6) + 1e-9;
}

}  // namespace

size_t GeoPointColumn::memory_bytes() const {
  return (lat.capacity() + lon.capacity() + slab_lat.capacity() + slab_lon.capacity() +
          slab_south.capacity() + slab_north.capacity()) *
             sizeof(double) +
         (by_lat.capacity() + slab_doc.capacity()) * sizeof(uint32_t);
}

void GeoPointBuilder::add(uint32_t doc, GeoPoint point) {
  if (!std::isfinite(point.lat) || !std::isfinite(point.lon) || doc < lat_.size()) return;
  lat_.resize(doc, kNaN);
  lon_.resize(doc, kNaN);
  lat_.push_back(point.lat);
  lon_.push_back(point.lon);
}

Bytes GeoPointBuilder::finish(uint32_t doc_count) const {
  return encode_points(lat_, lon_, doc_count);
}

Bytes encode_points(std::span<const double> lat, std::span<const double> lon,
                    uint32_t doc_count) {
  Bytes out;
  out.reserve(4 + size_t{16} * doc_count);
  append_le<uint32_t>(out, doc_count);
  for (std::span<const double> values : {lat, lon}) {
    for (uint32_t d = 0; d < doc_count; ++d) append_f64(out, d < values.size() ? values[d] : kNaN);
  }
  return out;
}

Result<GeoPointColumn> decode_points(std::span<const uint8_t> payload, uint32_t doc_count) {
  if (payload.size() < 4) return Error::index_corrupted("points payload too short");
  const uint32_t n = load_le<uint32_t>(payload.data());
  if (n > doc_count) {
    return Error::index_corrupted("points payload covers " + std::to_string(n) +
                                  " documents, the segment has " + std::to_string(doc_count));
  }
  if ((payload.size() - 4) / 16 < n) {
    return Error::index_corrupted("points payload truncated: " + std::to_string(n) +
                                  " points need " + std::to_string(4 + uint64_t{16} * n) +
                                  " bytes, " + std::to_string(payload.size()) + " present");
  }
  GeoPointColumn column;
  column.lat.resize(n);
  column.lon.resize(n);
  if (n > 0) {
    std::memcpy(column.lat.data(), payload.data() + 4, size_t{8} * n);
    std::memcpy(column.lon.data(), payload.data() + 4 + size_t{8} * n, size_t{8} * n);
  }
  column.by_lat = sort_by_latitude(column.lat);
  build_slabs(column);
  return column;
}

double haversine_km(GeoPoint centre, GeoPoint point) {
  const double half_dlat = std::sin((point.lat - centre.lat) * kPi / 180 / 2);
  const double half_dlon = std::sin((point.lon - centre.lon) * kPi / 180 / 2);
  const double a = half_dlat * half_dlat + std::cos(point.lat * kPi / 180) *
                                               std::cos(centre.lat * kPi / 180) * half_dlon *
                                               half_dlon;
  return 2 * std::asin(std::sqrt(a)) * kEarthRadiusKm;
}

void match_bounding_box(const GeoPointColumn& column, GeoPoint top_left, GeoPoint bottom_right,
                        std::vector<uint32_t>& out) {
  out.clear();
  const double north = top_left.lat;
  const double south = bottom_right.lat;
  const double west = top_left.lon;
  const double east = bottom_right.lon;
  if (!(south <= north) || !(west <= east)) return;
  const auto [first_slab, last_slab] = slab_range(column, south, north);
  const double* lat = column.slab_lat.data();
  const uint32_t* docs = column.slab_doc.data();
  for (size_t s = first_slab; s < last_slab; ++s) {
    const auto [begin, end] = slab_positions(column, s);
    const auto [first, last] = longitude_range(column, begin, end, west, east);
    if (south <= column.slab_south[s] && column.slab_north[s] <= north) {
      out.insert(out.end(), docs + first, docs + last);
      continue;
    }
    // A slab at an edge of the latitude range: branch-free compaction, every candidate is
    // written, the count advances on a match.
    size_t n = out.size();
    out.resize(n + (last - first));
    for (size_t i = first; i < last; ++i) {
      out[n] = docs[i];
      n += (south <= lat[i]) & (lat[i] <= north);
    }
    out.resize(n);
  }
  sort_documents(out, column.size());
}

void match_distance(const GeoPointColumn& column, GeoPoint centre, double distance_km,
                    std::vector<uint32_t>& out) {
  out.clear();
  if (!(distance_km >= 0) || std::isnan(centre.lat) || std::isnan(centre.lon)) return;
  // Every point within the distance lies within this latitude band: a degree of latitude is
  // more than 111 km on the sphere.
  const double delta = distance_km / kKmPerDegree;
  const double lo = centre.lat - delta;
  const double hi = centre.lat + delta;
  const auto [first_slab, last_slab] = slab_range(column, lo, hi);
  const double* lat = column.slab_lat.data();
  const double* lon = column.slab_lon.data();
  const uint32_t* docs = column.slab_doc.data();
  const auto test = [&](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      if (haversine_km(centre, GeoPoint{lat[i], lon[i]}) <= distance_km) out.push_back(docs[i]);
    }
  };
  for (size_t s = first_slab; s < last_slab; ++s) {
    const auto [begin, end] = slab_positions(column, s);
    // The bound for the part of the band this slab covers; points of the slab outside the
    // band fail the exact test wherever they lie.
    const double window = longitude_window(centre, distance_km, std::max(lo, column.slab_south[s]),
                                           std::min(hi, column.slab_north[s]));
    if (!(window < 180)) {
      test(begin, end);
      continue;
    }
    // Longitudes within the window of the centre's, directly or one turn away, and those more
    // than a turn and a half away, which the window cannot judge and the exact test rejects.
    const double c = centre.lon;
    const std::pair<double, double> ranges[] = {
        {-kInfinity, std::nextafter(c - 540, -kInfinity)},
        {c - 360 - window, c - 360 + window},
        {c - window, c + window},
        {c + 360 - window, c + 360 + window},
        {std::nextafter(c + 540, kInfinity), kInfinity},
    };
    for (const auto& [west, east] : ranges) {
      const auto [first, last] = longitude_range(column, begin, end, west, east);
      test(first, last);
    }
  }
  sort_documents(out, column.size());
}

}  // namespace kesa
