// Geo queries over one segment's decoded columns: distance and bounding-box queries on
// 1,000,000 points (uniform over the globe, and in 200 Gaussian clusters) at selectivities of
// 0.01%, 1% and 10%; geo_shape intersects and within over 100,000 polygons with rectangular and
// polygonal query shapes; the per-segment decoding of both payloads on its own. Each query
// benchmark cycles through 8 query shapes calibrated to the selectivity and reports the mean
// number of matches. The shape benchmarks are paired with what a GEOS STRtree query plus a
// prepared predicate over already-built geometries costs (what shapely's STRtree does), as the
// reference the shape queries are held to. The cost of indexing a shape is measured last.
#include <benchmark/benchmark.h>

#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "kesa/spatial/geo_component.h"
#include "kesa/spatial/geos_context.h"
#include "kesa/spatial/points.h"
#include "kesa/spatial/shape_query.h"
#include "kesa/spatial/shapes.h"

namespace kesa {
namespace {

constexpr uint32_t kPoints = 1'000'000;
constexpr uint32_t kPolygons = 100'000;
// Each query benchmark cycles through this many precalibrated shapes or centres.
constexpr int kQueries = 8;
// Indexed by state.range(1): 0.01%, 1% and 10% of the documents.
const double kSelectivities[] = {0.0001, 0.01, 0.1};

// ---------------------------------------------------------------------------------------------
// Points

struct PointSet {
  Bytes payload;
  GeoPointColumn column;
  // Holds kQueries centres, one per calibrated query.
  std::vector<GeoPoint> centres;  // query centres: random, or the cluster centres
};

PointSet make_points(bool clustered) {
  // Separate seeds for the two sets, each fixed so that every run sees the same points.
  std::mt19937_64 rng(clustered ? 2 : 1);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> spread(0, 2.0);
  std::vector<GeoPoint> clusters;
  // 200 cluster centres with latitudes in [-70, 70] and longitudes in [-170, 170].
  for (int c = 0; c < 200; ++c) clusters.push_back({unit(rng) * 140 - 70, unit(rng) * 340 - 170});
  GeoPointBuilder builder;
  for (uint32_t d = 0; d < kPoints; ++d) {
    if (!clustered) {
      builder.add(d, {unit(rng) * 180 - 90, unit(rng) * 360 - 180});
    } else {
      const GeoPoint& c = clusters[rng() % clusters.size()];
      // Each point picks a random cluster and offsets it by a Gaussian of standard deviation 2
      // degrees on each axis; the latitude is clamped to [-90, 90].
      builder.add(d, {std::clamp(c.lat + spread(rng), -90.0, 90.0), c.lon + spread(rng)});
    }
  }
  PointSet set;
  // Decoded once here for the query benchmarks; the payload is kept for BM_DecodePoints.
  set.payload = builder.finish(kPoints);
  set.column = std::move(decode_points(set.payload, kPoints)).value();
  for (int q = 0; q < kQueries; ++q) {
    // Clustered queries sit on clusters 0, 7, ..., 49, so they hit dense regions; uniform centres
    // keep latitudes within [-60, 60].
    set.centres.push_back(clustered ? clusters[q * 7]
                                    : GeoPoint{unit(rng) * 120 - 60, unit(rng) * 360 - 180});
  }
  return set;
}

const PointSet& points(bool clustered) {
  // Each set is built on first use, so a run that only uses one of them builds just that one.
  static const PointSet uniform = make_points(false);
  static const PointSet grouped = make_points(true);
  return clustered ? grouped : uniform;
}

// The size (a distance, or a box half-height) at which `count` reaches the target, by bisection.
template <typename Count>
double calibrate(double target, double high, Count count) {
  // Assumes `count` does not decrease as the size grows; 40 halvings narrow [0, high] to
  // high/2^40, and returning `high` gives a size whose count is at least `target`, unless the
  // target is never reached within `high`.
  double low = 0;
  for (int i = 0; i < 40; ++i) {
    const double mid = (low + high) / 2;
    (count(mid) < target ? low : high) = mid;
  }
  return high;
}

struct BoxQuery {
  GeoPoint top_left;
  GeoPoint bottom_right;
};

BoxQuery box_around(GeoPoint c, double half) {
  // The box spans twice as many degrees of longitude as of latitude: `half` up and down, 2·half
  // left and right.
  return {{c.lat + half, c.lon - 2 * half}, {c.lat - half, c.lon + 2 * half}};
}

void BM_PointDistance(benchmark::State& state) {
  const PointSet& set = points(state.range(0) == 1);
  // For example selectivity index 1 gives 0.01 × 1,000,000 = 10,000 points.
  const double target = kSelectivities[state.range(1)] * kPoints;
  std::vector<uint32_t> out;
  std::vector<double> distances;
  for (const GeoPoint& c : set.centres) {
    // Calibration runs before the timed loop, with 20,000 km as the upper bound; each probe reuses
    // `out`.
    distances.push_back(calibrate(target, 20000, [&](double km) {
      match_distance(set.column, c, km, out);
      return static_cast<double>(out.size());
    }));
  }
  size_t matched = 0;
  int q = 0;
  // Each iteration runs one query, taking the queries in turn and wrapping after the eighth.
  for (auto _ : state) {
    match_distance(set.column, set.centres[q], distances[q], out);
    matched += out.size();
    q = (q + 1) % kQueries;
  }
  // The mean number of matches per query, to check that the calibration hit its target.
  state.counters["matches"] = static_cast<double>(matched) / state.iterations();
}

void BM_PointBox(benchmark::State& state) {
  const PointSet& set = points(state.range(0) == 1);
  const double target = kSelectivities[state.range(1)] * kPoints;
  std::vector<uint32_t> out;
  std::vector<BoxQuery> boxes;
  for (const GeoPoint& c : set.centres) {
    // Bisects the box half-height, with 90 degrees as the upper bound.
    const double half = calibrate(target, 90, [&](double h) {
      const BoxQuery b = box_around(c, h);
      match_bounding_box(set.column, b.top_left, b.bottom_right, out);
      return static_cast<double>(out.size());
    });
    boxes.push_back(box_around(c, half));
  }
  size_t matched = 0;
  int q = 0;
  for (auto _ : state) {
    match_bounding_box(set.column, boxes[q].top_left, boxes[q].bottom_right, out);
    matched += out.size();
    q = (q + 1) % kQueries;
  }
  state.counters["matches"] = static_cast<double>(matched) / state.iterations();
}

// Registers the six combinations of distribution (uniform, clustered) and selectivity index.
void point_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"clustered", "selectivity"});
  for (int clustered : {0, 1}) {
    for (int s : {0, 1, 2}) b->Args({clustered, s});
  }
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_PointDistance)->Apply(point_args);
BENCHMARK(BM_PointBox)->Apply(point_args);

void BM_DecodePoints(benchmark::State& state) {
  const PointSet& set = points(false);
  for (auto _ : state) {
    // Decodes the uniform set's payload afresh in every iteration.
    auto column = decode_points(set.payload, kPoints);
    benchmark::DoNotOptimize(column);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_DecodePoints)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Shapes

// A simple polygon around `centre`: `n` vertices at increasing angles and varying radii.
Geometry star(std::mt19937_64& rng, Coord centre, double radius, int n) {
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<double> angles;
  // Random angles sorted in increasing order, so the vertices go once around the centre.
  for (int i = 0; i < n; ++i) angles.push_back(unit(rng) * 2 * std::numbers::pi);
  std::sort(angles.begin(), angles.end());
  Geometry g;
  g.type = GeometryType::kPolygon;
  // Makes n + 1 vertices; the last one comes from angle 0 again but with a new radius, so it is
  // overwritten below to close the ring exactly.
  for (int i = 0; i <= n; ++i) {
    const double a = angles[i % n];
    const double r = radius * (0.5 + 0.5 * unit(rng));
    g.coords.push_back({centre.x + r * std::cos(a), centre.y + r * std::sin(a)});
  }
  g.coords.back() = g.coords.front();
  // One part, the closed ring of n + 1 coordinates.
  g.part_sizes = {static_cast<uint32_t>(n + 1)};
  return g;
}

struct ShapeSet {
  std::vector<Geometry> polygons;
  Bytes payload;
  GeoShapeColumn column;
};

const ShapeSet& shapes() {
  static const ShapeSet set = [] {
    ShapeSet s;
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> unit(0, 1);
    GeoShapeBuilder builder;
    for (uint32_t d = 0; d < kPolygons; ++d) {
      const Coord centre{unit(rng) * 360 - 180, unit(rng) * 180 - 90};
      // Each polygon gets 8 to 24 vertices and a radius between 0.05 and 0.5 degrees.
      s.polygons.push_back(star(rng, centre, 0.05 + unit(rng) * 0.45, 8 + rng() % 17));
      builder.add(d, s.polygons.back());
    }
    s.payload = builder.finish(kPolygons);
    s.column = std::move(decode_shapes(s.payload, kPolygons)).value();
    return s;
  }();
  return set;
}

// Query shapes centred on random points, scaled to the selectivity: rectangles, or star
// polygons of 16 vertices.
std::vector<ShapeQuery> shape_queries(SpatialRelation relation, bool rectangular,
                                      double selectivity) {
  const ShapeSet& set = shapes();
  // Separate fixed seeds for rectangular and polygonal queries.
  std::mt19937_64 rng(rectangular ? 5 : 6);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<ShapeQuery> out;
  std::vector<uint32_t> matched;
  for (int q = 0; q < kQueries; ++q) {
    // Query centres keep x within [-100, 100] and y within [-50, 50].
    const Coord centre{unit(rng) * 200 - 100, unit(rng) * 100 - 50};
    // One seed per query, reseeding the star for each probe size, so calibration scales the same
    // angles and radius factors instead of drawing a new shape each time.
    const uint64_t seed = rng();
    auto make = [&](double size, SpatialRelation r) {
      Geometry shape;
      if (rectangular) {
        shape.type = GeometryType::kRect;
        // Two corners of a rectangle 4·size wide and 2·size high.
        shape.coords = {{centre.x - 2 * size, centre.y - size},
                        {centre.x + 2 * size, centre.y + size}};
      } else {
        std::mt19937_64 shape_rng(seed);
        shape = star(shape_rng, centre, size, 16);
      }
      return prepare_shape_query(std::move(shape), r);
    };
    // Calibrated with intersects, so that within finds the shapes inside the same shapes.
    const double size = calibrate(selectivity * kPolygons, 90, [&](double s) {
      const ShapeQuery probe = make(s, SpatialRelation::kIntersects);
      // A failing match aborts, since a calibrated size would be meaningless.
      if (!match_shapes(set.column, probe, matched).ok()) std::abort();
      return static_cast<double>(matched.size());
    });
    out.push_back(make(size, relation));
  }
  return out;
}

void shape_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rectangle", "selectivity"});
  // Rectangular queries are registered first, then polygonal ones.
  for (int rectangle : {1, 0}) {
    for (int s : {0, 1, 2}) b->Args({rectangle, s});
  }
  b->Unit(benchmark::kMicrosecond);
}

void run_shape_queries(benchmark::State& state, SpatialRelation relation) {
  const ShapeSet& set = shapes();
  // Building and calibrating the queries happens before the timed loop.
  const auto queries = shape_queries(relation, state.range(0) == 1, kSelectivities[state.range(1)]);
  std::vector<uint32_t> out;
  size_t matched = 0;
  int q = 0;
  for (auto _ : state) {
    if (!match_shapes(set.column, queries[q], out).ok()) std::abort();
    matched += out.size();
    q = (q + 1) % kQueries;
  }
  state.counters["matches"] = static_cast<double>(matched) / state.iterations();
}

void BM_ShapeIntersects(benchmark::State& state) {
  run_shape_queries(state, SpatialRelation::kIntersects);
}
void BM_ShapeWithin(benchmark::State& state) { run_shape_queries(state, SpatialRelation::kWithin); }
BENCHMARK(BM_ShapeIntersects)->Apply(shape_args);
BENCHMARK(BM_ShapeWithin)->Apply(shape_args);

// The reference: a GEOS STRtree over already-built geometries, queried with the query shape's
// envelope, then the prepared predicate on every candidate.
struct GeosReference {
  GeosContext geos;
  std::vector<GeosGeometry> geometries;
  // Owned by this object and freed in the destructor.
  GEOSSTRtree* tree = nullptr;

  GeosReference() {
    const ShapeSet& set = shapes();
    // Creates the tree with a node capacity of 10.
    tree = GEOSSTRtree_create_r(geos.handle(), 10);
    for (size_t i = 0; i < set.polygons.size(); ++i) {
      geometries.push_back(geos.make(set.polygons[i]));
      // The item stored is the polygon's index cast to a pointer; the query callback casts it back
      // to find the geometry.
      GEOSSTRtree_insert_r(geos.handle(), tree, geometries.back().get(),
                           reinterpret_cast<void*>(i));
    }
    // The tree is built on its first query.
    GeosGeometry probe = geos.make_box(Box{0, 0, 1, 1});
    // A query whose callback does nothing, run only so the tree's build cost stays out of the
    // timings.
    GEOSSTRtree_query_r(geos.handle(), tree, probe.get(), [](void*, void*) {}, nullptr);
  }
  ~GeosReference() { GEOSSTRtree_destroy_r(geos.handle(), tree); }
};

void run_geos_reference(benchmark::State& state, SpatialRelation relation) {
  // Built once and shared by both reference benchmarks, over the same polygons as the shape
  // benchmarks.
  static GeosReference reference;
  // The same calibrated queries as the matching shape benchmark, so both sides answer identical
  // queries.
  const auto queries = shape_queries(relation, state.range(0) == 1, kSelectivities[state.range(1)]);
  struct Query {
    GeosGeometry shape;
    GeosPrepared prepared;
  };
  std::vector<Query> prepared;
  for (const ShapeQuery& q : queries) {
    Query p{reference.geos.make(q.shape), GeosPrepared()};
    p.prepared = reference.geos.prepare(p.shape.get());
    prepared.push_back(std::move(p));
  }
  struct Visit {
    GEOSContextHandle_t handle;
    const GEOSPreparedGeometry* prepared;
    const std::vector<GeosGeometry>* geometries;
    SpatialRelation relation;
    std::vector<uint32_t> out;
  };
  // Passed as the callback's data pointer; the callback captures nothing, so it converts to the
  // plain function pointer the C API needs.
  Visit visit{reference.geos.handle(), nullptr, &reference.geometries, relation, {}};
  size_t matched = 0;
  int q = 0;
  for (auto _ : state) {
    visit.prepared = prepared[q].prepared.get();
    visit.out.clear();
    GEOSSTRtree_query_r(
        reference.geos.handle(), reference.tree, prepared[q].shape.get(),
        [](void* item, void* data) {
          auto* v = static_cast<Visit*>(data);
          const size_t i = reinterpret_cast<size_t>(item);
          const GEOSGeometry* g = (*v->geometries)[i].get();
          // "within" is answered as the query shape containing the candidate; only a result of 1
          // counts, so a GEOS exception result of 2 is not taken as a hit.
          const char hit = v->relation == SpatialRelation::kWithin
                               ? GEOSPreparedContains_r(v->handle, v->prepared, g)
                               : GEOSPreparedIntersects_r(v->handle, v->prepared, g);
          if (hit == 1) v->out.push_back(static_cast<uint32_t>(i));
        },
        &visit);
    matched += visit.out.size();
    q = (q + 1) % kQueries;
  }
  state.counters["matches"] = static_cast<double>(matched) / state.iterations();
}

void BM_GeosStrtreeIntersects(benchmark::State& state) {
  run_geos_reference(state, SpatialRelation::kIntersects);
}
void BM_GeosStrtreeWithin(benchmark::State& state) {
  run_geos_reference(state, SpatialRelation::kWithin);
}
BENCHMARK(BM_GeosStrtreeIntersects)->Apply(shape_args);
BENCHMARK(BM_GeosStrtreeWithin)->Apply(shape_args);

void BM_DecodeShapes(benchmark::State& state) {
  const ShapeSet& set = shapes();
  // A copy, so cutting it leaves the shared payload unchanged.
  Bytes payload = set.payload;
  if (state.range(0) == 0) {
    // Without the stored tree: decoding builds it.
    payload.resize(4 + size_t{36} * kPolygons + 4 +
                   load_le<uint32_t>(payload.data() + 4 + size_t{36} * kPolygons));
  }
  for (auto _ : state) {
    auto column = decode_shapes(payload, kPolygons);
    benchmark::DoNotOptimize(column);
  }
  state.SetItemsProcessed(state.iterations() * kPolygons);
}
// The stored-tree case (1) runs first, then the one that builds the tree while decoding.
BENCHMARK(BM_DecodeShapes)->ArgName("stored_tree")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// What indexing costs per shape: reading the GeoJSON value, GEOS's validity check and the
// encoding (the R-tree is built when the segment is finished).
void BM_IndexShapes(benchmark::State& state) {
  const ShapeSet& set = shapes();
  std::vector<Value> values;
  // The first 10,000 polygons as GeoJSON Polygon objects, each with one ring, built outside the
  // timed loop.
  for (size_t i = 0; i < 10'000; ++i) {
    Array ring;
    // Each coordinate becomes a two-element [x, y] array.
    for (const Coord& c : set.polygons[i].coords) ring.push_back(Value(Array{c.x, c.y}));
    Object polygon;
    polygon.insert_or_assign("type", "Polygon");
    polygon.insert_or_assign("coordinates", Array{Value(std::move(ring))});
    values.push_back(Value(std::move(polygon)));
  }
  for (auto _ : state) {
    // A fresh builder per iteration that is never finished, so the segment-level R-tree build is
    // not timed.
    GeoComponentBuilder builder;
    builder.add_shape_field(0);
    for (uint32_t d = 0; d < values.size(); ++d) builder.add_value(0, d, values[d]);
    benchmark::DoNotOptimize(builder);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_IndexShapes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesa
