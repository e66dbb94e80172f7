/*
 * Turns a string, array or object Value into a GeoPoint, trimming white space around the two parts
 * of the string form before handing them to parse_decimal; any other kind gives nullopt.
 */
#include "kesa/core/geo_point.h"

#include <string_view>

#include "kesa/core/decimal.h"

namespace kesa {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<GeoPoint> parse_geo_point(const Value& value) {
  if (value.is_string()) {
    const std::string_view text = value.as_string();
    const size_t comma = text.find(',');
    // Exactly one comma is allowed: "1,2,3" fails the second find, and "41.5" fails the first.
    if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    // Trimming first lets " 41.12 , -71.34 " read as lat 41.12, lon -71.34, since parse_decimal
    // itself refuses white space.
    const auto lat = parse_decimal(trim(text.substr(0, comma)));
    const auto lon = parse_decimal(trim(text.substr(comma + 1)));
    if (!lat || !lon) return std::nullopt;
    return GeoPoint{*lat, *lon};
  }
  if (value.is_array()) {
    const Array& items = value.as_array();
    if (items.size() != 2 || !items[0].is_number() || !items[1].is_number()) return std::nullopt;
    // The array is longitude first, so [-71.34, 41.12] yields lat 41.12, lon -71.34.
    return GeoPoint{items[1].to_double(), items[0].to_double()};
  }
  if (value.is_object()) {
    // Both members must be present and numeric; a string such as "41.12" under "lat" makes the
    // whole point nullopt.
    const Value* lat = value.find("lat");
    const Value* lon = value.find("lon");
    if (lat == nullptr || lon == nullptr || !lat->is_number() || !lon->is_number()) {
      return std::nullopt;
    }
    return GeoPoint{lat->to_double(), lon->to_double()};
  }
  return std::nullopt;
}

}  // namespace kesa
