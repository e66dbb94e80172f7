"""Geo queries as Python sees them: geo_distance and geo_bounding_box over a geo_point field and
geo_shape over a geo_shape field, checked against independent references (a numpy haversine,
a plain box test and shapely), their parse errors, and how they combine with other queries,
deletions and merges. The geo aggregations through Index.search are at the end."""

import json
import math

import numpy as np
import pytest
import shapely
from shapely.geometry import LineString, MultiPoint, MultiPolygon, Point, Polygon, box

import kesa

EARTH_RADIUS_KM = 6371.0
MAPPING = {
    "properties": {
        "i": {"type": "long"},
        "loc": {"type": "geo_point"},
        "area": {"type": "geo_shape"},
        "title": {"type": "text"},
    }
}


def matched(index, query):
    """The "i" of every document the query matches, as a set; checks count() agrees."""
    found = {hit["_source"]["i"] for hit in index.search(query, size=1_000_000)["hits"]}
    assert index.count(query) == len(found)
    return found


def add_in_segments(index, docs, pieces=3):
    """Adds the documents in `pieces` commits, so the queries run over several segments."""
    step = max(1, math.ceil(len(docs) / pieces))
    for start in range(0, len(docs), step):
        index.bulk(docs[start : start + step])


def haversine_km(lat, lon, clat, clon):
    """Great-circle distance on a sphere of radius 6371 km, vectorised over lat/lon."""
    to_rad = np.pi / 180
    half_dlat = np.sin((lat - clat) * to_rad / 2)
    half_dlon = np.sin((lon - clon) * to_rad / 2)
    a = half_dlat**2 + np.cos(lat * to_rad) * np.cos(clat * to_rad) * half_dlon**2
    return 2 * np.arcsin(np.sqrt(np.minimum(a, 1.0))) * EARTH_RADIUS_KM


def assert_within_tolerance(found, distance, limit_km):
    """`found` holds every point clearly inside the limit and none clearly outside it; points
    within a rounding error of the limit may go either way."""
    slack = 1e-9 * max(1.0, limit_km)
    sure = set(np.flatnonzero(distance <= limit_km - slack).tolist())
    possible = set(np.flatnonzero(distance <= limit_km + slack).tolist())
    assert sure <= found, sorted(sure - found)[:10]
    assert found <= possible, sorted(found - possible)[:10]


# --- points -------------------------------------------------------------------------------------


def point_cloud(seed):
    """Points all over the globe plus crowds near both poles, along the antimeridian, on the
    poles themselves and on longitude ±180; a few duplicates of one point."""
    rng = np.random.default_rng(seed)
    parts = [
        np.column_stack([rng.uniform(-90, 90, 800), rng.uniform(-180, 180, 800)]),
        np.column_stack([rng.uniform(89.0, 90, 150), rng.uniform(-180, 180, 150)]),
        np.column_stack([rng.uniform(-90, -89.0, 150), rng.uniform(-180, 180, 150)]),
        np.column_stack([rng.uniform(-60, 60, 150), rng.uniform(179.0, 180, 150)]),
        np.column_stack([rng.uniform(-60, 60, 150), rng.uniform(-180, -179.0, 150)]),
        np.array([[90, 0], [-90, 45], [0, 180], [0, -180], [12.5, 45.25], [12.5, 45.25]]),
    ]
    return np.concatenate(parts)


@pytest.fixture(scope="module")
def points():
    return point_cloud(7)


@pytest.fixture(scope="module")
def point_index(tmp_path_factory, points):
    path = tmp_path_factory.mktemp("geo") / "points.kesa"
    index = kesa.Index.create(str(path), MAPPING)
    docs = []
    for i, (lat, lon) in enumerate(points.tolist()):
        # Three spellings of a point, in turn.
        value = [{"lat": lat, "lon": lon}, [lon, lat], f"{lat!r},{lon!r}"][i % 3]
        docs.append({"_id": str(i), "i": i, "loc": value})
    add_in_segments(index, docs)
    return index


@pytest.mark.parametrize(
    "centre",
    [(0, 0), (89.9, 10), (-89.95, -170), (90, 0), (-90, 0), (10, 179.99), (-20, -180),
     (45, 180), (12.5, 45.25), (60, -100)],
    ids=["origin", "near north pole", "near south pole", "north pole", "south pole",
         "east of the antimeridian", "on -180", "on 180", "a stored point", "far north"],
)
@pytest.mark.parametrize("km", [0, 1, 50, 500, 2500, 15000, 25000])
def test_geo_distance_agrees_with_haversine(point_index, points, centre, km):
    clat, clon = centre
    query = {"geo_distance": {"distance": f"{km}km", "loc": {"lat": clat, "lon": clon}}}
    distance = haversine_km(points[:, 0], points[:, 1], clat, clon)
    assert_within_tolerance(matched(point_index, query), distance, km)


def test_distance_zero_finds_the_query_point_and_its_duplicates(point_index, points):
    """The stored point (12.5, 45.25) appears twice; distance 0 from it finds both, from a
    point a hair away finds neither."""
    twins = set(np.flatnonzero((points[:, 0] == 12.5) & (points[:, 1] == 45.25)).tolist())
    assert len(twins) == 2
    for distance in ["0km", "0", "0m", "0mi"]:
        query = {"geo_distance": {"distance": distance, "loc": "12.5,45.25"}}
        assert matched(point_index, query) == twins
    query = {"geo_distance": {"distance": "0km", "loc": [45.25, 12.5000001]}}
    assert matched(point_index, query) == set()


@pytest.mark.parametrize(
    ("text", "km"),
    [
        ("300km", 300.0),
        ("300000m", 300.0),
        ("300000", 300.0),
        ("186.41mi", 186.41 * 1.60934),
        ("  300km  ", 300.0),
        ("2.5e2km", 250.0),
        ("far", 0.0),
        ("", 0.0),
    ],
)
def test_distance_units(point_index, points, text, km):
    query = {"geo_distance": {"loc": [45.25, 12.5], "distance": text}}
    distance = haversine_km(points[:, 0], points[:, 1], 12.5, 45.25)
    assert_within_tolerance(matched(point_index, query), distance, km)


@pytest.mark.parametrize(
    ("top_left", "bottom_right"),
    [
        ((10, -10), (-10, 10)),
        ((90, -180), (-90, 180)),
        ((90, 170), (80, 180)),
        ((-89.5, -180), (-90, -179)),
        ((60, 179.5), (-60, 180)),
        ((12.5, 45.25), (12.5, 45.25)),
        ((0, 180), (0, 180)),
        # Upside down: north below south.
        ((-10, -10), (10, 10)),
        # West beyond east: boxes do not wrap across the antimeridian.
        ((10, 170), (-10, -170)),
    ],
    ids=["around the origin", "whole world", "north pole strip", "south pole corner",
         "antimeridian band", "a single stored point", "a point on 180", "inverted",
         "west beyond east"],
)
def test_geo_bounding_box_agrees_with_a_box_test(point_index, points, top_left, bottom_right):
    north, west = top_left
    south, east = bottom_right
    lat, lon = points[:, 0], points[:, 1]
    inside = (lat >= south) & (lat <= north) & (lon >= west) & (lon <= east)
    query = {
        "geo_bounding_box": {
            "loc": {
                "top_left": {"lat": north, "lon": west},
                "bottom_right": [east, south],
            }
        }
    }
    assert matched(point_index, query) == set(np.flatnonzero(inside).tolist())


def test_random_boxes_with_edges_on_stored_points(tmp_path):
    """Points on a coarse grid put many of them exactly on the edges of random boxes, which
    are inclusive."""
    rng = np.random.default_rng(11)
    grid = np.column_stack([rng.integers(-8, 9, 600) * 0.5, rng.integers(-8, 9, 600) * 0.5])
    index = kesa.Index.create(str(tmp_path / "grid.kesa"), MAPPING)
    add_in_segments(index, [{"i": i, "loc": [lon, lat]} for i, (lat, lon) in enumerate(grid.tolist())])
    for _ in range(60):
        south, north = sorted(rng.integers(-9, 10, 2) * 0.5)
        west, east = sorted(rng.integers(-9, 10, 2) * 0.5)
        inside = ((grid[:, 0] >= south) & (grid[:, 0] <= north)
                  & (grid[:, 1] >= west) & (grid[:, 1] <= east))
        query = {"geo_bounding_box": {"loc": {"top_left": [float(west), float(north)],
                                              "bottom_right": [float(east), float(south)]}}}
        assert matched(index, query) == set(np.flatnonzero(inside).tolist()), (north, west, south, east)


def test_documents_without_a_point_keep_the_others_in_place(tmp_path):
    """Documents whose value is no point (one part, not numbers, three elements, a geohash,
    an array of points) are indexed without one and never match; the points around them stay
    with their own documents, across a merge and a deletion."""
    index = kesa.Index.create(str(tmp_path / "gaps.kesa"), MAPPING)
    values = [[1, 1], "41.12", [2, 2], "a,b", [1, 2, 3], "u4pruydqqvj", [[3, 3], [4, 4]],
              {"lat": 3, "lon": "x"}, None, [3, 3], {"lat": 4, "lon": 4}]
    add_in_segments(index, [{"_id": str(i), "i": i, "loc": v} for i, v in enumerate(values)], 4)
    world = {"geo_bounding_box": {"loc": {"top_left": [-180, 90], "bottom_right": [180, -90]}}}
    assert matched(index, world) == {0, 2, 9, 10}
    near = {"geo_distance": {"distance": "1m", "loc": [2, 2]}}
    assert matched(index, near) == {2}
    index.force_merge()
    assert matched(index, world) == {0, 2, 9, 10}
    assert matched(index, near) == {2}
    assert index.delete("2")
    assert matched(index, world) == {0, 9, 10}
    assert matched(index, near) == set()


def test_fields_without_points_match_nothing(point_index):
    for field in ["nowhere", "title", "area", "i"]:
        assert matched(point_index, {"geo_distance": {"distance": "30000km", field: [0, 0]}}) == set()
        box = {field: {"top_left": [-180, 90], "bottom_right": [180, -90]}}
        assert matched(point_index, {"geo_bounding_box": box}) == set()


def test_geo_queries_score_one_and_combine_with_text(tmp_path):
    index = kesa.Index.create(str(tmp_path / "shops.kesa"), MAPPING)
    index.bulk([
        {"i": 0, "title": "coffee and cake", "loc": [2.35, 48.86]},
        {"i": 1, "title": "coffee beans", "loc": [2.29, 48.86]},
        {"i": 2, "title": "coffee coffee coffee", "loc": [13.40, 52.52]},
        {"i": 3, "title": "tea", "loc": [2.35, 48.85]},
        {"i": 4, "title": "coffee"},
    ])
    near_paris = {"geo_distance": {"distance": "10km", "loc": "48.86, 2.35"}}
    hits = index.search(near_paris, size=100)["hits"]
    assert sorted(hit["_source"]["i"] for hit in hits) == [0, 1, 3]
    assert {hit["_score"] for hit in hits} == {1.0}

    # A filter clause adds its score, 1.0, to the text score.
    combined = {"bool": {"must": [{"match": {"title": "coffee"}}], "filter": [near_paris]}}
    text_only = {hit["_source"]["i"]: hit["_score"]
                 for hit in index.search({"match": {"title": "coffee"}}, size=100)["hits"]}
    hits = index.search(combined, size=100)["hits"]
    assert sorted(hit["_source"]["i"] for hit in hits) == [0, 1]
    for hit in hits:
        assert hit["_score"] == pytest.approx(text_only[hit["_source"]["i"]] + 1.0)

    excluded = {"bool": {"must": [{"match": {"title": "coffee"}}], "must_not": [near_paris]}}
    assert matched(index, excluded) == {2, 4}


@pytest.mark.parametrize(
    ("query", "message"),
    [
        ({"geo_distance": []}, "geo_distance must be an object"),
        ({"geo_distance": {"loc": [0, 0]}}, "geo_distance: missing 'distance'"),
        ({"geo_distance": {"distance": "1km"}}, "geo_distance: missing field"),
        ({"geo_distance": {"distance": "1km", "loc": "1"}},
         "geo_distance: invalid geo point for field 'loc'"),
        ({"geo_distance": {"distance": "1km", "loc": [1, 2, 3]}},
         "geo_distance: invalid geo point for field 'loc'"),
        ({"geo_bounding_box": {}}, "geo_bounding_box: missing field"),
        ({"geo_bounding_box": {"loc": [1, 2]}}, "geo_bounding_box: field value must be an object"),
        ({"geo_bounding_box": {"loc": {"bottom_right": [1, 2]}}},
         "geo_bounding_box: missing 'top_left'"),
        ({"geo_bounding_box": {"loc": {"top_left": [1, 2]}}},
         "geo_bounding_box: missing 'bottom_right'"),
        ({"geo_bounding_box": {"loc": {"top_left": "x", "bottom_right": [1, 2]}}},
         "invalid top_left"),
        ({"geo_bounding_box": {"loc": {"top_left": [1, 2], "bottom_right": {"lat": 1}}}},
         "invalid bottom_right"),
        ({"geo_shape": 5}, "geo_shape must be an object"),
        ({"geo_shape": {"area": "x"}}, "geo_shape: field 'area' must be an object"),
        ({"geo_shape": {"area": {"relation": "within"}}}, "geo_shape: missing 'shape'"),
        ({"geo_shape": {"area": {"shape": {}, "relation": "Within"}}},
         "geo_shape: unknown relation 'Within'"),
    ],
)
def test_parse_errors(point_index, query, message):
    with pytest.raises(ValueError) as failure:
        point_index.search(query)
    assert str(failure.value) == "invalid query: " + message


# --- shapes -------------------------------------------------------------------------------------

RELATIONS = {
    "intersects": shapely.intersects,
    "disjoint": shapely.disjoint,
    "within": shapely.within,
    "contains": shapely.contains,
    "touches": shapely.touches,
    "crosses": shapely.crosses,
    "overlaps": shapely.overlaps,
    "equals": shapely.equals,
    "covers": shapely.covers,
    "coveredby": shapely.covered_by,
    "contains_properly": shapely.contains_properly,
}


def star(rng, cx, cy, r_min, r_max, corners):
    """A simple polygon: corners at increasing angles around (cx, cy), on whole numbers, so
    that shapes share edges and corners often."""
    while True:
        angles = np.sort(rng.uniform(0, 2 * np.pi, corners))
        radii = rng.uniform(r_min, r_max, corners)
        ring = [(round(cx + r * math.cos(a)), round(cy + r * math.sin(a)))
                for a, r in zip(angles, radii)]
        ring = [p for k, p in enumerate(ring) if p != ring[k - 1]]
        if len(set(ring)) >= 3:
            polygon = Polygon(ring)
            if polygon.is_valid and polygon.area > 0:
                return polygon


def holed(rng, cx, cy):
    while True:
        outer = star(rng, cx, cy, 6, 9, 8)
        hole = star(rng, cx, cy, 1, 3, 5)
        polygon = Polygon(outer.exterior.coords, [hole.exterior.coords])
        if polygon.is_valid:
            return polygon


def random_shape(rng):
    """One shape of a random kind, on whole-number coordinates within about [-12, 32]."""
    cx, cy = (int(v) for v in rng.integers(0, 21, 2))
    kind = rng.integers(0, 8)
    if kind == 0:
        return star(rng, cx, cy, 2, 8, int(rng.integers(3, 9)))
    if kind == 1:
        return holed(rng, cx, cy)
    if kind == 2:
        while True:
            second = holed(rng, cx + 20, cy) if rng.random() < 0.5 else star(rng, cx + 20, cy, 2, 5, 6)
            multi = MultiPolygon([holed(rng, cx, cy), second])
            if multi.is_valid:
                return multi
    if kind == 3:
        corners = rng.integers(-5, 6, (int(rng.integers(2, 5)), 2)) + (cx, cy)
        line = LineString(corners.tolist())
        return line if line.length > 0 else Point(cx, cy)
    if kind == 4:
        return Point(cx, cy)
    if kind == 5:
        return MultiPoint((rng.integers(-6, 7, (3, 2)) + (cx, cy)).tolist())
    if kind == 6:
        w, h = (int(v) for v in rng.integers(1, 9, 2))
        return box(cx, cy, cx + w, cy + h)
    return star(rng, cx, cy, 1, 4, 4)


def geojson(geometry):
    return json.loads(shapely.to_geojson(geometry))


def envelope(geometry):
    """A rectangle as the "envelope" GeoJSON form: upper left, then lower right."""
    min_x, min_y, max_x, max_y = geometry.bounds
    return {"type": "envelope", "coordinates": [[min_x, max_y], [max_x, min_y]]}


@pytest.fixture(scope="module")
def shapes():
    rng = np.random.default_rng(2024)
    stored = [random_shape(rng) for _ in range(400)]
    assert all(shape.is_valid for shape in stored)
    return stored


@pytest.fixture(scope="module")
def shape_index(tmp_path_factory, shapes):
    path = tmp_path_factory.mktemp("geo") / "shapes.kesa"
    index = kesa.Index.create(str(path), MAPPING)
    docs = []
    for i, shape in enumerate(shapes):
        doc = {"i": i, "area": geojson(shape)}
        if i % 7 == 3:
            doc["area"] = envelope(shape) if isinstance(shape, Polygon) else geojson(shape)
        docs.append(doc)
        if i % 11 == 0:
            # A document without a shape between documents with one.
            docs.append({"i": 10_000 + i, "title": "no shape"})
    add_in_segments(index, docs)
    return index


def stored_geometry(shapes, i):
    shape = shapes[i]
    return box(*shape.bounds) if i % 7 == 3 and isinstance(shape, Polygon) else shape


@pytest.fixture(scope="module")
def query_shapes(shapes):
    rng = np.random.default_rng(99)
    queries = [random_shape(rng) for _ in range(60)]
    queries += [box(0, 0, 10, 10), box(-20, -20, 60, 60), Point(5, 5), LineString([(0, 5), (30, 5)])]
    # Stored shapes as queries: equal to themselves, also when written from another corner and
    # the other way round.
    for i in [0, 1, 2, 3, 4, 5, 10, 24]:
        shape = stored_geometry(shapes, i)
        queries.append(shape)
        if isinstance(shape, Polygon):
            ring = list(shape.exterior.coords)[:-1]
            queries.append(Polygon(ring[1:] + ring[:1], [h.coords[::-1] for h in shape.interiors]))
            queries.append(Polygon(ring[::-1], [h.coords for h in shape.interiors]))
    return queries


@pytest.mark.parametrize("relation", sorted(RELATIONS))
def test_geo_shape_agrees_with_shapely(shape_index, shapes, query_shapes, relation):
    predicate = RELATIONS[relation]
    stored = [stored_geometry(shapes, i) for i in range(len(shapes))]
    for k, query_shape in enumerate(query_shapes):
        forms = [geojson(query_shape)]
        if isinstance(query_shape, Polygon) and query_shape.equals(box(*query_shape.bounds)):
            forms.append(envelope(query_shape))
        expected = set(np.flatnonzero(predicate(stored, query_shape)).tolist())
        for form in forms:
            query = {"geo_shape": {"area": {"shape": form, "relation": relation}}}
            assert matched(shape_index, query) == expected, (k, query_shape.wkt)


def test_a_stored_shape_equals_itself_and_contains_its_own_points(shape_index, shapes):
    for i in [0, 5, 17, 40]:
        shape = stored_geometry(shapes, i)
        query = {"geo_shape": {"area": {"shape": geojson(shape), "relation": "equals"}}}
        assert i in matched(shape_index, query)
        inner = shape.representative_point()
        query = {"geo_shape": {"area": {"shape": geojson(inner), "relation": "intersects"}}}
        assert i in matched(shape_index, query)


@pytest.mark.parametrize(
    ("shape", "relation", "expected"),
    [
        ({"type": "point", "coordinates": [5, 5]}, "intersects", True),
        ({"type": "point", "coordinates": [5, 5, 99]}, "contains", True),
        ({"type": "envelope", "coordinates": [[-1, 11], [11, -1]]}, "within", True),
        ({"type": "envelope", "coordinates": [[-1, 11], [11, -1]]}, "WITHIN", True),
        ({"type": "Point", "coordinates": [20, 20]}, "disjoint", True),
        ({"type": "Point", "coordinates": [10, 5]}, "touches", True),
        ({"type": "Point", "coordinates": [10, 5]}, "contains_properly", False),
        ({"type": "Point", "coordinates": [10, 5]}, "covers", True),
        ({"type": "POINT", "coordinates": [5, 5]}, "intersects", False),
        ({"type": "Circle", "coordinates": [5, 5], "radius": 3}, "intersects", False),
        ({"type": "Circle"}, "disjoint", True),
        ([1, 2], "disjoint", True),
        ({"type": "Polygon", "coordinates": [[[2, 2], [4, 2], [4, 4]]]}, "within", False),
        ({"type": "Polygon", "coordinates": [[[2, 2], [4, 2], [4, 4]]]}, "contains", True),
        ({"type": "LineString", "coordinates": [[-5, 5], [15, 5]]}, "crosses", True),
        ({"type": "Polygon", "coordinates": [[[5, 5], [15, 5], [15, 15], [5, 15]]]}, "overlaps", True),
        ({"type": "Polygon", "coordinates": [[[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]]]},
         "equals", True),
    ],
)
def test_relations_of_one_square(tmp_path, shape, relation, expected):
    """The square (0,0)-(10,10) against hand-picked query shapes; an unreadable query shape
    matches nothing, and everything under "disjoint"."""
    index = kesa.Index.create(str(tmp_path / "square.kesa"), MAPPING)
    square = {"type": "Polygon", "coordinates": [[[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]]]}
    index.bulk([{"i": 0, "area": square}, {"i": 1, "title": "no shape"}])
    query = {"geo_shape": {"area": {"shape": shape, "relation": relation}}}
    assert matched(index, query) == ({0} if expected else set())


def test_shapes_survive_merges_and_deletions(tmp_path, shapes):
    index = kesa.Index.create(str(tmp_path / "merged.kesa"), MAPPING)
    docs = [{"_id": str(i), "i": i, "area": geojson(s)} for i, s in enumerate(shapes[:60])]
    add_in_segments(index, docs, 5)
    query_shape = box(0, 0, 12, 12)
    query = {"geo_shape": {"area": {"shape": geojson(query_shape), "relation": "intersects"}}}
    expected = {i for i, s in enumerate(shapes[:60]) if s.intersects(query_shape)}
    assert matched(index, query) == expected
    gone = sorted(expected)[: len(expected) // 2]
    for i in gone:
        assert index.delete(str(i))
    index.force_merge()
    assert matched(index, query) == expected - set(gone)


# --- aggregations -------------------------------------------------------------------------------


def aggregations_reach_python():
    """Whether Index.search runs a request's "aggs" and hands back "aggregations"."""
    import tempfile

    with tempfile.TemporaryDirectory() as directory:
        index = kesa.Index.create(directory + "/probe.kesa", MAPPING)
        index.add({"i": 1})
        try:
            results = index.search({"size": 0, "aggs": {"n": {"value_count": {"field": "i"}}}})
            return "aggregations" in results
        except ValueError:
            return False


needs_aggregations = pytest.mark.skipif(
    not aggregations_reach_python(),
    reason="the searcher does not run aggregations for Index.search yet",
)

ALPHABET = "0123456789bcdefghjkmnpqrstuvwxyz"


def reference_geohash(lat, lon, precision):
    """Geohash by halving the latitude and longitude ranges, longitude first; a point on a
    halving line goes to the upper half. The north pole and longitude 180 fold into the last
    row and the first column."""
    if not (-90 <= lat <= 90 and -180 <= lon <= 180):
        return None
    if lon == 180:
        lon = -180.0
    lat_range, lon_range = [-90.0, 90.0], [-180.0, 180.0]
    bits = []
    for k in range(precision * 5):
        value, span = (lon, lon_range) if k % 2 == 0 else (lat, lat_range)
        middle = (span[0] + span[1]) / 2
        if value >= middle:
            bits.append(1)
            span[0] = middle
        else:
            bits.append(0)
            span[1] = middle
    return "".join(ALPHABET[int("".join(map(str, bits[i : i + 5])), 2)]
                   for i in range(0, len(bits), 5))


@needs_aggregations
def test_geo_aggregations_agree_with_numpy(point_index, points):
    body = {
        "size": 0,
        "query": {"geo_bounding_box": {"loc": {"top_left": [-180, 80], "bottom_right": [180, -80]}}},
        "aggs": {
            "bounds": {"geo_bounds": {"field": "loc"}},
            "centre": {"geo_centroid": {"field": "loc"}},
            "cells": {"geohash_grid": {"field": "loc", "precision": 2}},
        },
    }
    got = point_index.search(body)["aggregations"]
    lat, lon = points[:, 0], points[:, 1]
    keep = (lat >= -80) & (lat <= 80)
    lat, lon = lat[keep], lon[keep]
    bounds = got["bounds"]
    assert bounds["count"] == len(lat)
    assert bounds["top_left.lat"] == lat.max() and bounds["top_left.lon"] == lon.min()
    assert bounds["bottom_right.lat"] == lat.min() and bounds["bottom_right.lon"] == lon.max()
    centre = got["centre"]
    assert centre["count"] == len(lat)
    assert centre["lat"] == pytest.approx(lat.mean(), rel=1e-12)
    assert centre["lon"] == pytest.approx(lon.mean(), rel=1e-12)
    expected = {}
    for a, b in zip(lat.tolist(), lon.tolist()):
        cell = reference_geohash(a, b, 2)
        expected[cell] = expected.get(cell, 0) + 1
    buckets = got["cells"]["buckets"]
    assert {bucket["key"]: bucket["doc_count"] for bucket in buckets} == expected
    counts = [bucket["doc_count"] for bucket in buckets]
    assert counts == sorted(counts, reverse=True)


@needs_aggregations
def test_geo_aggregations_without_points(point_index):
    body = {
        "size": 0,
        "query": {"match_none": {}},
        "aggs": {
            "bounds": {"geo_bounds": {"field": "loc"}},
            "centre": {"geo_centroid": {"field": "loc"}},
            "cells": {"geohash_grid": {"field": "loc"}},
            "too_fine": {"geohash_grid": {"field": "loc", "precision": 13}},
        },
    }
    got = point_index.search(body)["aggregations"]
    assert got["bounds"] == {"value": None}
    assert got["centre"] == {"value": None}
    assert got["cells"] == {"buckets": []}
    assert got["too_fine"] == {"buckets": []}


def test_reference_geohash_matches_a_known_cell():
    """The test's own encoder against a published geohash."""
    assert reference_geohash(57.64911, 10.40744, 11) == "u4pruydqqvj"
