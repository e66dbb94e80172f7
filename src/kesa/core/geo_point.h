// GeoPoint: a latitude and longitude in degrees, and the reader shared by geo_point field values
// and the points of geo queries. No range check is made: a point is stored as it was written.
#pragma once

#include <optional>

#include "kesa/core/value.h"

namespace kesa {

struct GeoPoint {
  double lat = 0;
  double lon = 0;
  bool operator==(const GeoPoint& other) const = default;
};

// Reads a point from one of three forms, or nullopt for anything else:
//   "lat,lon"        two decimal numbers, each trimmed of white space (no geohash);
//   [lon, lat]       an array of exactly two numbers, longitude first;
//   {"lat", "lon"}   an object with both members numeric (other members ignored).
std::optional<GeoPoint> parse_geo_point(const Value& value);

}  // namespace kesa
