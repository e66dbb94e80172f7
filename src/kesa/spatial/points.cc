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

// Positions [first, last) of the sorted index whose latitude lies in [lo, hi].
std::pair<size_t, size_t> latitude_range(const GeoPointColumn& column, double lo, double hi) {
  const auto begin = column.sorted_lat.begin();
  const size_t first = std::lower_bound(begin, column.sorted_lat.end(), lo) - begin;
  const size_t last = std::upper_bound(begin, column.sorted_lat.end(), hi) - begin;
  return {first, std::max(first, last)};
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
  return (lat.capacity() + lon.capacity() + sorted_lat.capacity() + sorted_lon.capacity()) *
             sizeof(double) +
         by_lat.capacity() * sizeof(uint32_t);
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
  column.sorted_lat.resize(column.by_lat.size());
  column.sorted_lon.resize(column.by_lat.size());
  for (size_t i = 0; i < column.by_lat.size(); ++i) {
    column.sorted_lat[i] = column.lat[column.by_lat[i]];
    column.sorted_lon[i] = column.lon[column.by_lat[i]];
  }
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
  const auto [first, last] = latitude_range(column, south, north);
  // Branch-free compaction: every candidate is written, the count advances on a match.
  out.resize(last - first);
  const double* lon = column.sorted_lon.data();
  const uint32_t* docs = column.by_lat.data();
  size_t n = 0;
  for (size_t i = first; i < last; ++i) {
    out[n] = docs[i];
    n += (west <= lon[i]) & (lon[i] <= east);
  }
  out.resize(n);
  sort_documents(out, column.size());
}

void match_distance(const GeoPointColumn& column, GeoPoint centre, double distance_km,
                    std::vector<uint32_t>& out) {
  out.clear();
  if (!(distance_km >= 0) || std::isnan(centre.lat) || std::isnan(centre.lon)) return;
  const double delta = distance_km / kKmPerDegree;
  const auto [first, last] = latitude_range(column, centre.lat - delta, centre.lat + delta);
  const double window = longitude_window(centre, distance_km, centre.lat - delta,
                                         centre.lat + delta);
  const double* lat = column.sorted_lat.data();
  const double* lon = column.sorted_lon.data();
  const uint32_t* docs = column.by_lat.data();
  // First the positions whose longitude can still match (branch-free), then the exact test on
  // those, each replacing its position by its document.
  out.resize(last - first);
  size_t n = 0;
  for (size_t i = first; i < last; ++i) {
    const double raw = std::fabs(lon[i] - centre.lon);
    const double reduced = std::fabs(raw > 180 ? 360 - raw : raw);
    out[n] = static_cast<uint32_t>(i);
    // Far-off or NaN longitudes skip the bound and are left to the exact test.
    n += !(raw <= 540) | (reduced <= window);
  }
  size_t matched = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint32_t i = out[k];
    if (haversine_km(centre, GeoPoint{lat[i], lon[i]}) <= distance_km) out[matched++] = docs[i];
  }
  out.resize(matched);
  sort_documents(out, column.size());
}

}  // namespace kesa
