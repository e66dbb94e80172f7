"""kesa's geo queries against a vectorised numpy brute force and shapely 2's STRtree, in one run,
through kesa's Python API, single-threaded on both sides.

Data (seeded): 1,000,000 points spread evenly over the sphere ("uniform") and 1,000,000 points
around 100 centres ("clustered"), both geo_point fields of the same 1,000,000 documents, and
100,000 small star-shaped polygons over a 60 x 40 degree region in a geo_shape field of the
first 100,000 documents. The index is merged into one segment.

Queries: geo_distance and geo_bounding_box around points of the data, their radius or half
width set per query so that 0.01%, 1% and 10% of the points match; geo_shape with "intersects"
and "within" for polygons of three sizes, and "contains" for points. kesa runs Index.count;
numpy runs the same test over the coordinate arrays (haversine against the threshold sin²(d/2R)
with the radians and cosines of the points computed beforehand; four comparisons for a box);
shapely runs STRtree.query(shape, predicate) on a tree built beforehand (the predicate names the
relation seen from the query shape). Every count is checked against the reference.

The per-segment decode (the point arrays and their latitude order, the shapes' tree) happens on
a segment reader's first query of a field and is cached with the reader. It is paid once: one
query per field runs before the timing (after a match_all count, which takes what any first
search pays) and its time is reported apart as "first query".
Each set of 20 queries runs 3 times; the best round gives the mean time per query.

    python bench/geo_compare.py [--points 1000000] [--polygons 100000] [--out bench/results/geo.md]
"""

from __future__ import annotations

import argparse
import math
import os
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import shapely  # noqa: E402
from shapely import STRtree  # noqa: E402

import kesa  # noqa: E402

HERE = Path(__file__).resolve().parent
EARTH_RADIUS_KM = 6371.0
SELECTIVITIES = (0.0001, 0.01, 0.1)
QUERIES = 20
ROUNDS = 3
# Polygons lie in lon [-20, 40] x lat [30, 70].
REGION = (-20.0, 30.0, 40.0, 70.0)


# --- data ---------------------------------------------------------------------------------------


def uniform_points(rng, n):
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
    lon = rng.uniform(-180, 180, n)
    return lat, lon


def clustered_points(rng, n):
    centre_lat, centre_lon = uniform_points(rng, 100)
    label = rng.integers(0, 100, n)
    lat = np.clip(centre_lat[label] + rng.normal(0, 1.0, n), -90, 90)
    lon = (centre_lon[label] + rng.normal(0, 1.5, n) + 180) % 360 - 180
    return lat, lon


def star_rings(rng, n, r_lo, r_hi, corners, region=REGION):
    """n simple polygons as arrays of shape (corners + 1, 2), closed, x = lon, y = lat: corners
    at increasing angles around a centre."""
    x0, y0, x1, y1 = region
    cx = rng.uniform(x0, x1, n)[:, None]
    cy = rng.uniform(y0, y1, n)[:, None]
    # One corner in each of `corners` equal sectors: no gap between corners reaches half a
    # turn, so the ring never crosses itself.
    angles = (np.arange(corners) + rng.uniform(0, 0.9, (n, corners))) * (2 * np.pi / corners)
    radii = rng.uniform(r_lo, r_hi, (n, 1)) * rng.uniform(0.5, 1.0, (n, corners))
    ring = np.stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)], axis=2)
    return np.concatenate([ring, ring[:, :1]], axis=1)


def polygon_json(ring):
    return {"type": "Polygon", "coordinates": [ring.tolist()]}


def build_index(path, uniform, clustered, rings):
    index = kesa.Index.create(
        str(path),
        {"properties": {"uniform": {"type": "geo_point"}, "clustered": {"type": "geo_point"},
                        "area": {"type": "geo_shape"}}},
    )
    n = len(uniform[0])
    chunk = 100_000
    u_lat, u_lon = uniform[0].tolist(), uniform[1].tolist()
    c_lat, c_lon = clustered[0].tolist(), clustered[1].tolist()
    for start in range(0, n, chunk):
        docs = []
        for i in range(start, min(n, start + chunk)):
            doc = {"uniform": [u_lon[i], u_lat[i]], "clustered": [c_lon[i], c_lat[i]]}
            if i < len(rings):
                doc["area"] = polygon_json(rings[i])
            docs.append(doc)
        index.bulk(docs)
    index.force_merge(1)
    return index


# --- queries ------------------------------------------------------------------------------------


class PointArrays:
    """What the numpy brute force keeps beside the coordinates: radians and cosines."""

    def __init__(self, lat, lon):
        self.lat, self.lon = lat, lon
        self.lat_rad, self.lon_rad = np.radians(lat), np.radians(lon)
        self.cos_lat = np.cos(self.lat_rad)

    def distance_count(self, clat, clon, km):
        half_dlat = np.sin((self.lat_rad - math.radians(clat)) / 2)
        half_dlon = np.sin((self.lon_rad - math.radians(clon)) / 2)
        a = half_dlat * half_dlat + self.cos_lat * (math.cos(math.radians(clat))) * (half_dlon * half_dlon)
        limit = math.sin(min(km / (2 * EARTH_RADIUS_KM), math.pi / 2)) ** 2
        return int(np.count_nonzero(a <= limit))

    def box_count(self, north, west, south, east):
        lat, lon = self.lat, self.lon
        return int(np.count_nonzero((lat >= south) & (lat <= north) & (lon >= west) & (lon <= east)))

    def haversine_km(self, clat, clon):
        half_dlat = np.sin((self.lat_rad - math.radians(clat)) / 2)
        half_dlon = np.sin((self.lon_rad - math.radians(clon)) / 2)
        a = half_dlat**2 + self.cos_lat * math.cos(math.radians(clat)) * half_dlon**2
        return 2 * np.arcsin(np.sqrt(np.minimum(a, 1.0))) * EARTH_RADIUS_KM


def point_queries(rng, field, arrays, selectivity):
    """(kesa query, numpy call) pairs for both query kinds: radius and half width are the
    distance to the k-th nearest point of the query centre, k = selectivity x n."""
    n = len(arrays.lat)
    k = max(1, round(selectivity * n))
    distance, box = [], []
    for i in rng.integers(0, n, QUERIES).tolist():
        clat, clon = float(arrays.lat[i]), float(arrays.lon[i])
        km = float(np.partition(arrays.haversine_km(clat, clon), k - 1)[k - 1]) * (1 + 1e-9)
        query = {"geo_distance": {"distance": f"{km!r}km", field: {"lat": clat, "lon": clon}}}
        distance.append((query, lambda c=(clat, clon, km): arrays.distance_count(*c)))
        spread = np.maximum(np.abs(arrays.lat - clat), np.abs(arrays.lon - clon))
        h = float(np.partition(spread, k - 1)[k - 1])
        north, west, south, east = clat + h, clon - h, clat - h, clon + h
        query = {"geo_bounding_box": {field: {"top_left": {"lat": north, "lon": west},
                                              "bottom_right": {"lat": south, "lon": east}}}}
        box.append((query, lambda c=(north, west, south, east): arrays.box_count(*c)))
    return {"geo_distance": distance, "geo_bounding_box": box}


# Each relation as the tree sees it: STRtree.query(q, predicate) tests predicate(q, stored).
SHAPELY_PREDICATE = {"intersects": "intersects", "within": "contains", "contains": "within"}


def shape_queries(rng, tree, relation, selectivity):
    """Star polygons whose area covers `selectivity` of the region (points for "contains")."""
    x0, y0, x1, y1 = REGION
    pairs = []
    if relation == "contains":
        inner = (x0 + 1, y0 + 1, x1 - 1, y1 - 1)
        shapes = [shapely.Point(x, y) for x, y in
                  zip(rng.uniform(inner[0], inner[2], QUERIES), rng.uniform(inner[1], inner[3], QUERIES))]
        forms = [{"type": "Point", "coordinates": [p.x, p.y]} for p in shapes]
    else:
        radius = math.sqrt(selectivity * (x1 - x0) * (y1 - y0) / math.pi)
        rings = star_rings(rng, QUERIES, radius, radius * 1.2, 16)
        shapes = [shapely.Polygon(r) for r in rings]
        forms = [polygon_json(r) for r in rings]
    predicate = SHAPELY_PREDICATE[relation]
    for shape, form in zip(shapes, forms):
        query = {"geo_shape": {"area": {"shape": form, "relation": relation}}}
        pairs.append((query, lambda s=shape: len(tree.query(s, predicate=predicate))))
    return pairs


def time_pairs(index, pairs):
    """Best-of-rounds mean seconds per query for kesa and the reference, and the mean count.
    Raises when a count differs from the reference's."""
    kesa_best = reference_best = math.inf
    counts = None
    for _ in range(ROUNDS):
        start = time.perf_counter()
        got = [index.count(query) for query, _ in pairs]
        kesa_best = min(kesa_best, time.perf_counter() - start)
        start = time.perf_counter()
        expected = [reference() for _, reference in pairs]
        reference_best = min(reference_best, time.perf_counter() - start)
        if got != expected:
            bad = [(q, g, e) for (q, _), g, e in zip(pairs, got, expected) if g != e]
            raise SystemExit(f"kesa and the reference disagree on {len(bad)} queries: {bad[:2]}")
        counts = got
    return kesa_best / len(pairs), reference_best / len(pairs), sum(counts) / len(counts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--polygons", type=int, default=100_000)
    parser.add_argument("--out", type=Path, default=HERE / "results" / "geo.md")
    args = parser.parse_args()
    kesa.set_num_threads(1)
    load = os.getloadavg()[0]
    rng = np.random.default_rng(20261213)

    uniform = uniform_points(rng, args.points)
    clustered = clustered_points(rng, args.points)
    rings = star_rings(rng, args.polygons, 0.02, 0.08, 12)

    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "geo.kesa"
        start = time.perf_counter()
        index = build_index(path, uniform, clustered, rings)
        del index
        build_seconds = time.perf_counter() - start
        index = kesa.Index.open(str(path))

        start = time.perf_counter()
        tree = STRtree([shapely.Polygon(r) for r in rings])
        tree_seconds = time.perf_counter() - start

        # The first query of each field decodes the segment's column; later ones reuse it.
        # A query on no geo field first takes what every first search pays.
        index.count({"match_all": {}})
        first = {}
        for field, query in [
            ("uniform", {"geo_distance": {"distance": "1km", "uniform": [0, 0]}}),
            ("clustered", {"geo_distance": {"distance": "1km", "clustered": [0, 0]}}),
            ("area", {"geo_shape": {"area": {"shape": {"type": "Point", "coordinates": [0, 0]}}}}),
        ]:
            start = time.perf_counter()
            index.count(query)
            first[field] = time.perf_counter() - start
            start = time.perf_counter()
            index.count(query)
            first[field] = (first[field], time.perf_counter() - start)

        rows = []
        for name, (lat, lon) in [("uniform", uniform), ("clustered", clustered)]:
            arrays = PointArrays(lat, lon)
            for selectivity in SELECTIVITIES:
                for kind, pairs in point_queries(rng, name, arrays, selectivity).items():
                    k, ref, mean = time_pairs(index, pairs)
                    rows.append((f"{kind} ({name})", selectivity, mean, k, "numpy", ref))
                    print(*rows[-1], flush=True)
        for relation in ["intersects", "within", "contains"]:
            for selectivity in SELECTIVITIES if relation != "contains" else (None,):
                pairs = shape_queries(rng, tree, relation, selectivity or 0.0)
                k, ref, mean = time_pairs(index, pairs)
                rows.append((f"geo_shape {relation}", selectivity, mean, k, "shapely STRtree", ref))
                print(*rows[-1], flush=True)

    lines = [
        "# Geo queries: kesa against numpy and shapely",
        "",
        f"{args.points:,} documents with two geo_point fields (uniform, clustered), "
        f"{args.polygons:,} of them with a 12-corner polygon; one segment, "
        f"built in {build_seconds:.1f} s through Index.bulk and force_merge. "
        f"shapely {shapely.__version__} (GEOS {shapely.geos_version_string}), "
        f"numpy {np.__version__}; one thread each; STRtree built in {tree_seconds:.2f} s "
        "(not in the times). Mean time per query, best of "
        f"{ROUNDS} rounds of {QUERIES} queries; kesa through Index.count. "
        f"{os.cpu_count()} cores, load average {load:.1f} at the start.",
        "",
        "First query of a field after opening (decodes the segment's column, once), then the "
        "same query again: "
        + ", ".join(f"{f} {a * 1e3:.1f} ms then {b * 1e3:.3f} ms" for f, (a, b) in first.items())
        + ".",
        "",
        "| query | selectivity | mean matches | kesa ms | reference | reference ms | kesa / reference |",
        "|---|---|---|---|---|---|---|",
    ]
    for kind, selectivity, mean, k, reference, ref in rows:
        shown = "point" if selectivity is None else f"{selectivity * 100:g}%"
        lines.append(f"| {kind} | {shown} | {mean:,.0f} | {k * 1e3:.3f} | {reference} | "
                     f"{ref * 1e3:.3f} | {k / ref:.2f} |")
    text = "\n".join(lines) + "\n"
    print(text)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(text)


if __name__ == "__main__":
    main()
