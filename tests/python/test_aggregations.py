"""Aggregations through Index.search: result shapes, lazy conversion, request errors, and every
kind against a straightforward reference computed here over the same documents."""

import bisect
import datetime
import json
import math
import random

import pytest

import kesa
from index_file import assert_consistent

MAPPING = {
    "properties": {
        "tag": {"type": "keyword"},
        "n": {"type": "long"},
        "price": {"type": "double"},
        "day": {"type": "date"},
        "fixed": {"type": "long"},
        "rare": {"type": "long"},
        "title": {"type": "text"},
    }
}


@pytest.fixture
def small(tmp_path):
    index = kesa.Index.create(str(tmp_path / "small.kesa"), MAPPING)
    index.bulk(
        [
            {"_id": "a", "tag": "x", "n": 1, "price": 0.5, "title": "red apple"},
            {"_id": "b", "tag": "y", "n": 2, "price": 1.5, "title": "green apple"},
            {"_id": "c", "tag": "x", "n": 3, "title": "red cherry"},
            {"_id": "d", "n": 4, "price": -2.0, "title": "plum"},
        ]
    )
    return index


# ---------------------------------------------------------------------------------------------
# What Python sees


def test_results_with_aggregations_keys_len_repr_and_caching(small):
    results = small.search(
        {"size": 1, "aggs": {"s": {"sum": {"field": "n"}}, "t": {"terms": {"field": "tag"}}}}
    )
    # The count of aggregations shows without building their JSON.
    assert repr(results) == "SearchResults(total_hits=4, hits=1, aggregations=2)"
    assert results.keys() == ["hits", "total_hits", "aggregations"]
    assert len(results) == 3 and "aggregations" in results
    aggregations = results["aggregations"]
    assert list(aggregations) == ["s", "t"]
    assert aggregations == {
        "s": {"value": 10.0},
        "t": {"buckets": [{"doc_count": 2, "key": "x"}, {"doc_count": 1, "key": "y"}]},
    }
    # Converted once: the same object on every read.
    assert results["aggregations"] is aggregations
    assert results.get("aggregations", None) is aggregations


def test_results_outlive_later_writes_and_the_index(tmp_path):
    index = kesa.Index.create(str(tmp_path / "w.kesa"), MAPPING)
    index.bulk([{"_id": str(n), "n": n} for n in range(5)])
    results = index.search({"aggs": {"s": {"sum": {"field": "n"}}}})
    index.bulk([{"n": 100}])
    index.delete("4")
    del index
    # The results keep the snapshot they ran on; the JSON is built only now.
    assert results["aggregations"] == {"s": {"value": 10.0}}


@pytest.mark.parametrize(
    ("request_body", "total", "hits", "expected"),
    [
        # Without a query every document is aggregated.
        ({"aggs": {"n": {"value_count": {"field": "n"}}}}, 4, 4, {"n": {"value": 4.0}}),
        ({"aggregations": {"n": {"value_count": {"field": "n"}}}}, 4, 4, {"n": {"value": 4.0}}),
        # "aggs" is read first; "aggregations" is then ignored.
        (
            {"aggs": {"a": {"min": {"field": "n"}}}, "aggregations": {"b": {"max": {}}}},
            4,
            4,
            {"a": {"value": 1.0}},
        ),
        # A page of size 0, a sort and a collapse leave the aggregations every match.
        (
            {"query": {"term": {"tag": "x"}}, "size": 0, "aggs": {"s": {"sum": {"field": "n"}}}},
            2,
            0,
            {"s": {"value": 4.0}},
        ),
        (
            {"query": {"match": {"title": "apple red"}}, "size": 1, "sort": [{"n": "desc"}],
             "aggs": {"s": {"sum": {"field": "n"}}}},
            3,
            1,
            {"s": {"value": 6.0}},
        ),
        (
            {"query": {"match": {"title": "apple"}}, "size": 1, "track_total_hits": False,
             "aggs": {"s": {"sum": {"field": "n"}}}},
            None,  # not counted
            1,
            {"s": {"value": 3.0}},
        ),
        (
            {"query": {"range": {"n": {"gte": 2}}}, "collapse": {"field": "tag"},
             "aggs": {"s": {"sum": {"field": "n"}}}},
            3,
            3,
            {"s": {"value": 9.0}},
        ),
        # Shapes with members beyond "value", and hits with their sources.
        (
            {"query": {"term": {"tag": "x"}}, "size": 0,
             "aggs": {"e": {"extended_stats": {"field": "n"}},
                      "h": {"top_hits": {"size": 1}},
                      "p": {"percentiles": {"field": "n", "percents": [50, 99.5]}}}},
            2,
            0,
            {
                "e": {"count": 2.0, "max": 3.0, "min": 1.0, "std_deviation": 1.0,
                      "std_deviation_bounds.lower": 0.0, "std_deviation_bounds.upper": 4.0,
                      "sum": 4.0, "sum_of_squares": 10.0, "value": 2.0, "variance": 1.0},
                "h": {"hits": {"hits": [{"_doc_id": 0, "_source": {
                    "_id": "a", "n": 1, "price": 0.5, "tag": "x", "title": "red apple"}}]}},
                # Two centroids, 1 and 3: 50 is the first; 99.5 interpolates 1 + 0.99 * 2.
                "p": {"count": 2.0, "50": 1.0, "99.5": 2.98},
            },
        ),
        # An empty aggregation object asks for none and gets an empty result.
        ({"query": {"term": {"tag": "y"}}, "aggs": {}}, 1, 1, {}),
        # Nothing matches: metrics are null, buckets empty, fixed buckets still listed.
        (
            {
                "query": {"term": {"tag": "nothing"}},
                "aggs": {
                    "avg": {"avg": {"field": "n"}},
                    "card": {"cardinality": {"field": "n"}},
                    "pct": {"percentiles": {"field": "n", "percents": [50]}},
                    "terms": {"terms": {"field": "tag"}},
                    "ranges": {"range": {"field": "n", "ranges": [{"to": 2}, {"from": 2}]}},
                    "f": {"filter": {"match_all": {}}},
                },
            },
            0,
            0,
            {
                "avg": {"value": None},
                "card": {"value": 0.0},
                "pct": {"value": None},
                "terms": {"buckets": []},
                "ranges": {"buckets": [{"doc_count": 0, "to": 2.0}, {"doc_count": 0, "from": 2.0}]},
                "f": {"buckets": [{"doc_count": 0, "key": "filter"}]},
            },
        ),
    ],
)
def test_requests_with_aggregations(small, request_body, total, hits, expected):
    results = small.search(request_body)
    if total is not None:
        assert results["total_hits"]["value"] == total
    assert len(results["hits"]) == hits
    assert results["aggregations"] == expected


def test_a_request_without_aggregations_has_no_key(small):
    results = small.search({"query": {"match_all": {}}})
    assert "aggregations" not in results and results.keys() == ["hits", "total_hits"]
    with pytest.raises(KeyError):
        results["aggregations"]


def test_an_index_without_segments(tmp_path):
    index = kesa.Index.create(str(tmp_path / "empty.kesa"), MAPPING)
    aggregations = index.search(
        {
            "aggs": {
                "sum": {"sum": {"field": "n"}},
                "card": {"cardinality": {"field": "n"}},
                "terms": {"terms": {"field": "tag"}},
                "r": {"range": {"field": "n", "ranges": [{"from": 0}]}},
                "f": {"filter": {"match_all": {}}},
            }
        }
    )["aggregations"]
    assert aggregations == {
        "sum": {"value": None},
        "card": {"value": None},
        "terms": {"buckets": []},
        "r": {"buckets": [{"doc_count": 0, "from": 0.0}]},
        "f": {"buckets": [{"doc_count": 0, "key": "filter"}]},
    }


@pytest.mark.parametrize(
    ("aggs", "message"),
    [
        ([], "invalid query: aggs must be an object"),
        ({"a": {}}, "invalid query: aggregation 'a' has no type"),
        ({"a": 3}, "invalid query: aggregation 'a' must be an object"),
        (
            {"a": {"avg": {"field": "n"}, "sum": {"field": "n"}}},
            "invalid query: aggregation 'a' has multiple type keys",
        ),
        ({"a": {"median": {}}}, "unsupported query type: unknown aggregation type: median"),
        ({"a": {"avg": 3}}, "invalid query: aggregation type 'avg' must be an object"),
        ({"a": {"avg": {}}}, "invalid query: avg requires 'field'"),
        # Of two invalid aggregations the first by name decides.
        ({"b": {"avg": {}}, "a": {"sum": {}}}, "invalid query: sum requires 'field'"),
        # Sub-aggregations are checked even where they never run.
        (
            {"a": {"avg": {"field": "n"}, "aggs": {"b": {"max": {}}}}},
            "invalid query: max requires 'field'",
        ),
        ({"a": {"terms": {"field": "tag"}, "aggs": 1}}, "invalid query: aggs must be an object"),
        ({"h": {"histogram": {"field": "n"}}}, "invalid query: histogram requires 'interval'"),
        (
            {"h": {"date_histogram": {"field": "day", "fixed_interval": "10x"}}},
            "invalid query: invalid fixed_interval: 10x",
        ),
        (
            {"h": {"date_histogram": {"field": "day", "calendar_interval": "2d"}}},
            "invalid query: date_histogram: unknown calendar_interval '2d'",
        ),
        ({"r": {"range": {"field": "n"}}}, "invalid query: range agg requires 'ranges' array"),
        ({"f": {"filter": {"nope": {}}}}, "invalid query: unknown query type: nope"),
    ],
)
def test_aggregation_errors_fail_the_search(small, aggs, message):
    with pytest.raises(ValueError) as failure:
        small.search({"query": {"match_all": {}}, "aggs": aggs})
    assert str(failure.value) == message


# ---------------------------------------------------------------------------------------------
# Every kind against a reference


def column_value(field_type, value):
    """The one value a document's field contributes to aggregations: its column value. An array
    (of keywords or of numbers) contributes its first element; an empty one nothing."""
    if value is None:
        return None
    if isinstance(value, list):
        if not value:
            return None
        value = value[0]
    if field_type == "date":
        return date_millis(value)
    return value


EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def date_millis(value):
    if isinstance(value, int):
        return value
    moment = datetime.datetime.fromisoformat(value.replace("Z", "+00:00"))
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return (moment - EPOCH) // datetime.timedelta(milliseconds=1)


def month_start(millis):
    moment = EPOCH + datetime.timedelta(milliseconds=millis)
    start = datetime.datetime(moment.year, moment.month, 1, tzinfo=datetime.timezone.utc)
    return float((start - EPOCH) // datetime.timedelta(milliseconds=1))


def make_documents(seed=7, count=3000):
    """Documents with every shape that matters: fields missing, keyword and numeric arrays,
    negative and huge longs, doubles whose sums are exact, dates as numbers and as text, a field
    with one value everywhere (a constant column) and one that only a few documents hold."""
    rng = random.Random(seed)
    tags = [f"t{k:03d}" for k in range(120)] + ["é", "a b", ""]
    documents = []
    for i in range(count):
        document = {"_id": f"d{i}", "fixed": 42, "title": rng.choice(["red", "green", "blue"])}
        roll = rng.random()
        if roll < 0.08:
            pass  # no tag
        elif roll < 0.12:
            document["tag"] = [rng.choice(tags), rng.choice(tags)]
        else:
            # A skewed distribution: a few tags are frequent, most are rare.
            document["tag"] = tags[min(int(rng.expovariate(0.05)), len(tags) - 1)]
        roll = rng.random()
        if roll < 0.05:
            pass
        elif roll < 0.08:
            document["n"] = [rng.randrange(-50, 50), rng.randrange(-50, 50)]
        elif roll < 0.1:
            document["n"] = rng.choice([2**62, -(2**62), 2**53 + 1, -(2**53) - 3])
        else:
            document["n"] = rng.randrange(-1000, 5000)
        if rng.random() < 0.9:
            # Quarter steps below 2^30: every sum of a few thousand of them is exact.
            document["price"] = rng.randrange(-(2**20), 2**22) / 4
        if rng.random() < 0.85:
            millis = rng.randrange(-(10**11), 2 * 10**12)
            if rng.random() < 0.5:
                document["day"] = millis
            else:
                moment = EPOCH + datetime.timedelta(milliseconds=millis)
                document["day"] = moment.strftime("%Y-%m-%dT%H:%M:%S.") + (
                    f"{moment.microsecond // 1000:03d}Z"
                )
        if i % 97 == 0:
            document["rare"] = i
        documents.append(document)
    return documents


FIELD_TYPES = {name: body["type"] for name, body in MAPPING["properties"].items()}


def values_of(documents, field):
    found = []
    for document in documents:
        value = column_value(FIELD_TYPES[field], document.get(field))
        if value is not None:
            found.append(value)
    return found


def metric(value):
    return {"value": None if value is None else float(value)}


def ref_stats(values, kind):
    if not values:
        return {"value": None}
    count, total = len(values), sum(values)  # exact: Python integers, exactly summable doubles
    avg = float(total) / count
    simple = {
        "avg": avg,
        "sum": float(total),
        "min": float(min(values)),
        "max": float(max(values)),
        "value_count": float(count),
    }
    if kind in simple:
        return metric(simple[kind])
    stats = {
        "value": avg,
        "count": float(count),
        "min": float(min(values)),
        "max": float(max(values)),
        "sum": float(total),
    }
    if kind == "extended_stats":
        mean = sum(values) / count
        variance = sum((v - mean) ** 2 for v in values) / count
        deviation = math.sqrt(variance)
        stats.update(
            {
                "sum_of_squares": float(sum(v * v for v in values)),
                "variance": float(variance),
                "std_deviation": deviation,
                "std_deviation_bounds.upper": float(mean) + 2 * deviation,
                "std_deviation_bounds.lower": float(mean) - 2 * deviation,
            }
        )
    return stats


def count_buckets(keys):
    counts = {}
    for key in keys:
        counts[key] = counts.get(key, 0) + 1
    return counts


def ref_terms(documents, field, size, sub=None):
    counts = count_buckets(values_of(documents, field))
    order = sorted(counts, key=lambda key: (-counts[key], key.encode()))[:size]
    buckets = []
    for key in order:
        bucket = {"key": key, "doc_count": counts[key]}
        if sub is not None:
            name, kind, sub_field = sub
            members = [
                d for d in documents if column_value("keyword", d.get(field)) == key
            ]
            bucket[name] = ref_stats(values_of(members, sub_field), kind)
        buckets.append(bucket)
    return {"buckets": buckets}


def ref_keyed(keys):
    counts = count_buckets(keys)
    return {"buckets": [{"key": key, "doc_count": counts[key]} for key in sorted(counts)]}


def ref_range(values, ranges):
    buckets = []
    for bounds in ranges:
        low, high = bounds.get("from"), bounds.get("to")
        bucket = {"doc_count": sum(
            1 for v in values if (low is None or v >= low) and (high is None or v < high)
        )}
        if low is not None:
            bucket["from"] = float(low)
        if high is not None:
            bucket["to"] = float(high)
        buckets.append(bucket)
    return {"buckets": buckets}


HISTOGRAM_INTERVAL = 250.0
DAY = 86_400_000
RANGES = [{"to": 0}, {"from": 0, "to": 1000}, {"from": 500}, {"from": 2**62}]
DATE_RANGES = [{"to": "2000-01-01"}, {"from": "2000-01-01", "to": 10**12}, {"from": 10**12}]
DATE_BOUNDS = [{"to": 946684800000}, {"from": 946684800000, "to": 10**12}, {"from": 10**12}]
FILTER = {"range": {"price": {"gte": 0}}}


def exact_requests():
    """The kinds whose answers are exact, by name: (request, reference over documents)."""
    requests = {}
    for field in ["n", "price", "day", "fixed", "rare"]:
        for kind in ["avg", "sum", "min", "max", "value_count", "stats", "extended_stats"]:
            requests[f"{kind}_{field}"] = (
                {kind: {"field": field}},
                lambda docs, field=field, kind=kind: ref_stats(values_of(docs, field), kind),
            )
    requests["terms_tag"] = (
        {"terms": {"field": "tag", "size": 1000}},
        lambda docs: ref_terms(docs, "tag", 1000),
    )
    requests["terms_tag_top5_avg"] = (
        {"terms": {"field": "tag", "size": 5}, "aggs": {"a": {"avg": {"field": "n"}}}},
        lambda docs: ref_terms(docs, "tag", 5, sub=("a", "avg", "n")),
    )
    requests["histogram_n"] = (
        {"histogram": {"field": "n", "interval": HISTOGRAM_INTERVAL}},
        lambda docs: ref_keyed(
            math.floor(v / HISTOGRAM_INTERVAL) * HISTOGRAM_INTERVAL for v in values_of(docs, "n")
        ),
    )
    requests["histogram_price"] = (
        {"histogram": {"field": "price", "interval": 2.5}},
        lambda docs: ref_keyed(math.floor(v / 2.5) * 2.5 for v in values_of(docs, "price")),
    )
    requests["date_histogram_month"] = (
        {"date_histogram": {"field": "day", "calendar_interval": "month"}},
        lambda docs: ref_keyed(month_start(v) for v in values_of(docs, "day")),
    )
    requests["date_histogram_fixed"] = (
        {"date_histogram": {"field": "day", "fixed_interval": "30d"}},
        lambda docs: ref_keyed(
            float(math.floor(v / (30 * DAY)) * (30 * DAY)) for v in values_of(docs, "day")
        ),
    )
    requests["range_n"] = (
        {"range": {"field": "n", "ranges": RANGES}},
        lambda docs: ref_range(values_of(docs, "n"), RANGES),
    )
    requests["date_range_day"] = (
        {"date_range": {"field": "day", "ranges": DATE_RANGES}},
        lambda docs: ref_range(values_of(docs, "day"), DATE_BOUNDS),
    )

    def filtered(docs):
        inside = [d for d in docs if "price" in d and d["price"] >= 0]
        return {
            "buckets": [
                {"key": "filter", "doc_count": len(inside), "t": ref_terms(inside, "tag", 3)}
            ]
        }

    requests["filter_terms"] = (
        {"filter": FILTER, "aggs": {"t": {"terms": {"field": "tag", "size": 3}}}},
        filtered,
    )

    def by_filters(docs):
        green = sum(1 for d in docs if d["title"] == "green")
        cheap = sum(1 for d in docs if "price" in d and d["price"] >= 0)
        return {
            "buckets": [
                {"key": "cheap", "doc_count": cheap},
                {"key": "green", "doc_count": green},
            ]
        }

    requests["filters"] = (
        {"filters": {"filters": {"green": {"term": {"title": "green"}}, "cheap": FILTER}}},
        by_filters,
    )
    return requests


EXACT = exact_requests()
APPROXIMATE = {
    "card_tag": {"cardinality": {"field": "tag"}},
    "card_n": {"cardinality": {"field": "n"}},
    "card_price": {"cardinality": {"field": "price"}},
    "card_price_p18": {"cardinality": {"field": "price", "precision_threshold": 100000}},
    "pct_n": {"percentiles": {"field": "n", "percents": [0, 1, 25, 50, 75, 99.9, 100]}},
    "pct_price": {"percentiles": {"field": "price"}},
    "pct_day": {"percentiles": {"field": "day", "percents": [50], "tdigest": {"compression": 300}}},
}
REQUEST = {name: body for name, (body, _) in EXACT.items()} | APPROXIMATE


QUERIES = [
    None,
    {"term": {"title": "red"}},
    {"range": {"n": {"gte": 0, "lt": 2000}}},
    {"term": {"title": "purple"}},  # matches nothing
]


def matches(document, query):
    if query is None:
        return True
    if "term" in query:
        return document["title"] == query["term"]["title"]
    bounds = query["range"]["n"]
    value = column_value("long", document.get("n"))
    return value is not None and bounds["gte"] <= value < bounds["lt"]


def hll_bound(precision_threshold=3000):
    """Four standard errors of a HyperLogLog with the register count the threshold selects."""
    p = min(max(math.ceil(math.log2(precision_threshold * 1.5)), 4), 18)
    return 4 * 1.04 / math.sqrt(2**p)


def tdigest_rank_error(q, compression, count):
    """How far from q the rank of a digest's answer may lie: the answer is interpolated between
    the means of two neighbouring centroids, each at most 2 pi sqrt(q (1 - q)) / compression of
    the ranks wide under the k1 scale (q held 0.001 from the ends), plus a value's own step."""
    q = min(max(q, 0.001), 0.999)
    return 2 * (2 * math.pi * math.sqrt(q * (1 - q)) / compression) + 2 / count


def check_approximate(name, got, docs):
    field = APPROXIMATE[name][next(iter(APPROXIMATE[name]))]["field"]
    values = values_of(docs, field)
    if name.startswith("card"):
        exact = len(set(values))
        threshold = APPROXIMATE[name]["cardinality"].get("precision_threshold", 3000)
        assert abs(got["value"] - exact) <= max(1, exact * hll_bound(threshold)), (name, exact)
        return
    if not values:
        assert got == {"value": None}
        return
    body = APPROXIMATE[name]["percentiles"]
    percents = body.get("percents", [1, 5, 25, 50, 75, 95, 99])
    compression = body.get("tdigest", {}).get("compression", 100)
    assert got["count"] == len(values)
    ordered = sorted(values)
    for percent in percents:
        key = f"{percent:g}" if percent != int(percent) else str(int(percent))
        answer = got[key]
        # The answer's rank in the data lies within the digest's rank error of the percent.
        low = bisect.bisect_left(ordered, answer) / len(ordered)
        high = bisect.bisect_right(ordered, answer) / len(ordered)
        rank_error = tdigest_rank_error(percent / 100, compression, len(ordered))
        assert low - rank_error <= percent / 100 <= high + rank_error, (name, percent, answer)
        assert ordered[0] <= answer <= ordered[-1]


def build_layouts(tmp_path, documents, deleted):
    """The same documents as one segment and as many (over ten, at most twenty), with the same
    deletions."""
    one = kesa.Index.create(str(tmp_path / "one.kesa"), MAPPING)
    one.bulk(documents)
    many_path = tmp_path / "many.kesa"
    many = kesa.Index.create(str(many_path), MAPPING, memory_budget=2000)
    many.bulk(documents)
    assert len(assert_consistent(many_path).segments) > 20
    many.force_merge(20)
    assert 10 < len(assert_consistent(many_path).segments) <= 20
    for index in (one, many):
        for identifier in deleted:
            assert index.delete(identifier)
        assert index.delete_by_query(DELETE_QUERY) > 0
    return one, many, many_path


DELETE_QUERY = {"range": {"price": {"gte": 10000, "lt": 30000}}}


def live(documents, deleted):
    return [
        d for d in documents
        if d["_id"] not in deleted and not (10000 <= d.get("price", -1) < 30000)
    ]


SECOND_MOMENTS = {"sum_of_squares", "variance", "std_deviation", "std_deviation_bounds.upper",
                  "std_deviation_bounds.lower"}


def exact_part(aggregations):
    """The exact answers: every exact kind, without the second moments of extended_stats, whose
    floating-point rounding depends on how the values are split among segments."""
    return {
        name: {key: v for key, v in aggregations[name].items() if key not in SECOND_MOMENTS}
        for name in EXACT
    }


def test_every_kind_against_the_reference(tmp_path):
    documents = make_documents()
    deleted = {f"d{i}" for i in range(0, len(documents), 7)}
    one, many, many_path = build_layouts(tmp_path, documents, deleted)
    remaining = live(documents, deleted)
    assert one.count({"match_all": {}}) == many.count({"match_all": {}}) == len(remaining)

    exact_answers = {}
    for layout, index in [("one", one), ("many", many)]:
        for query in QUERIES:
            body = {"size": 3, "aggs": REQUEST}
            if query is not None:
                body["query"] = query
            results = index.search(body)
            docs = [d for d in remaining if matches(d, query)]
            assert results["total_hits"]["value"] == len(docs)
            got = results["aggregations"]
            assert sorted(got) == sorted(REQUEST)
            for name, (_, reference) in EXACT.items():
                expected = reference(docs)
                if name.startswith("extended_stats") and expected["value"] is not None:
                    # Variance is computed in floating point along different paths.
                    assert got[name] == pytest.approx(expected, rel=1e-9, abs=1e-6), name
                else:
                    assert got[name] == expected, (layout, json.dumps(query), name)
            for name in APPROXIMATE:
                check_approximate(name, got[name], docs)
            exact_answers[(layout, json.dumps(query))] = exact_part(got)

    # The same data gives identical exact answers however it is cut, and after a merge.
    many.force_merge(1)
    assert len(assert_consistent(many_path).segments) == 1
    for query in QUERIES:
        body = {"size": 0, "aggs": {name: REQUEST[name] for name in EXACT}}
        if query is not None:
            body["query"] = query
        merged = exact_part(many.search(body)["aggregations"])
        key = json.dumps(query)
        assert exact_answers[("one", key)] == exact_answers[("many", key)] == merged, key


def test_cardinality_of_many_distinct_values_within_the_bound(tmp_path):
    index = kesa.Index.create(str(tmp_path / "card.kesa"), MAPPING, memory_budget=200_000)
    rng = random.Random(3)
    values = [rng.randrange(-(2**62), 2**62) for _ in range(30000)]
    index.bulk([{"n": v, "tag": f"k{v % 20000}"} for v in values])
    got = index.search(
        {"size": 0, "aggs": {"n": {"cardinality": {"field": "n"}},
                             "tag": {"cardinality": {"field": "tag"}}}}
    )["aggregations"]
    assert abs(got["n"]["value"] - len(set(values))) <= len(set(values)) * hll_bound()
    tags = len({v % 20000 for v in values})
    assert abs(got["tag"]["value"] - tags) <= tags * hll_bound()


def test_nested_children_are_aggregated_only_through_nested(tmp_path, nested_mapping):
    index = kesa.Index.create(str(tmp_path / "nested.kesa"), nested_mapping)
    index.bulk(
        [
            {"_id": "a", "tag": "p", "n": 1, "items": [{"name": "x"}, {"name": "y"}]},
            {"_id": "b", "tag": "q", "n": 2, "items": [{"name": "x"}]},
            {"_id": "c", "tag": "p", "n": 3},
        ]
    )
    aggs = {
        "tags": {"terms": {"field": "tag"}},
        "count": {"value_count": {"field": "n"}},
        # Under "nested" the children are told apart by queries on their fields.
        "items": {"nested": {"path": "items"},
                  "aggs": {"names": {"filters": {"filters": {
                      "x": {"term": {"items.name": "x"}}, "y": {"term": {"items.name": "y"}}}}}}},
    }
    # Only the three parents are aggregated, and the children only under "nested".
    expected = {
        "count": {"value": 3.0},
        "items": {"buckets": [{"doc_count": 3, "key": "nested", "names": {"buckets": [
            {"doc_count": 2, "key": "x"}, {"doc_count": 1, "key": "y"}]}}]},
        "tags": {"buckets": [{"doc_count": 2, "key": "p"}, {"doc_count": 1, "key": "q"}]},
    }
    for query in (None, {"match_all": {}}, {"terms": {"tag": ["p", "q"]}}):
        body = {"size": 0, "aggs": aggs} | ({"query": query} if query else {})
        assert index.search(body)["aggregations"] == expected, query
    # A deleted parent takes its children out of the aggregations too.
    assert index.delete("a")
    after = index.search({"size": 0, "aggs": aggs})["aggregations"]
    assert after["count"] == {"value": 2.0}
    assert after["items"]["buckets"][0]["names"] == {
        "buckets": [{"doc_count": 1, "key": "x"}, {"doc_count": 0, "key": "y"}]}
    assert after["tags"] == {
        "buckets": [{"doc_count": 1, "key": "p"}, {"doc_count": 1, "key": "q"}]}
