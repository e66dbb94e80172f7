// The aggregations over a geo_point field's points: "geo_bounds" (the box holding them),
// "geo_centroid" (their mean latitude and longitude, a plain mean of the numbers) and
// "geohash_grid" (a count per geohash cell, with sub-aggregations per cell). They read the
// segment's decoded point column, which the segment reader builds once and shares with the geo
// queries. A document counts when it has a point: both coordinates are numbers.
//
// Per document: the bounds and the centroid update a few doubles of the enclosing bucket's
// state; the grid computes the point's cell (two multiplications, an exact correction at cell
// edges and a bit interleave) and numbers it through a hash table of the segment's cells.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kesa/agg/collector.h"
#include "kesa/agg/definition.h"

namespace kesa {

std::unique_ptr<BucketedAggregator> make_metric_aggregator(const GeoBoundsAgg& definition);
std::unique_ptr<BucketedAggregator> make_metric_aggregator(const GeoCentroidAgg& definition);
Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(const GeohashGridAgg& definition,
                                                                   SubAggregators sub,
                                                                   const AggContext& context);

inline constexpr uint64_t kMaxGeohashPrecision = 12;

// The geohash cell of a point at `precision` characters, as the number whose 5-bit groups, most
// significant first, are the characters' positions in the geohash alphabet. Cells are
// half-open: a point on an edge between two cells lies in the northern or eastern one; the
// north pole lies in the northernmost row and longitude 180 is longitude -180. nullopt for a
// precision outside 1..12, a NaN coordinate, a latitude beyond ±90 or a longitude beyond ±180.
std::optional<uint64_t> geohash_cell(double lat, double lon, uint64_t precision);

// The text of a cell ("u4pruydqqvj"), alphabet "0123456789bcdefghjkmnpqrstuvwxyz".
std::string geohash_text(uint64_t cell, uint64_t precision);

}  // namespace kesa
