"""Index.search and Index.count: request bodies, paging, totals and request errors."""

import tracemalloc

import pytest

import kesa

MAPPING = {
    "properties": {
        "tag": {"type": "keyword"},
        "n": {"type": "long"},
        "price": {"type": "double"},
        "title": {"type": "text"},
    }
}


@pytest.fixture
def seven(tmp_path):
    """Seven documents, n = 0..6; tag "even" on even n, "odd" on odd n."""
    index = kesa.Index.create(str(tmp_path / "seven.kesa"), MAPPING)
    index.bulk(
        [
            {"_id": f"d{n}", "tag": "even" if n % 2 == 0 else "odd", "n": n, "price": n / 2}
            for n in range(7)
        ]
    )
    return index


def ns(results):
    return [hit["_source"]["n"] for hit in results["hits"]]


def total(results):
    return (results["total_hits"]["value"], results["total_hits"]["relation"])


@pytest.mark.parametrize(
    ("body", "size", "expected_total", "expected_hits"),
    [
        # A bare query is searched with the size argument.
        ({"term": {"tag": "even"}}, 10, 4, 4),
        ({"term": {"tag": "even"}}, 2, 4, 2),
        # A body's "size" wins over the argument.
        ({"query": {"term": {"tag": "even"}}, "size": 3}, 1, 4, 3),
        # One level of nested "query" is removed.
        ({"query": {"query": {"term": {"tag": "odd"}}}}, 10, 3, 3),
        # A body without a query searches every document.
        ({"size": 5}, 10, 7, 5),
        ({"match_all": {}}, 0, 7, 0),
        ({"match_all": {}}, None, 7, 7),
        # "from" skips ranked hits: 7 matches from 5 leave 2.
        ({"query": {"match_all": {}}, "from": 5, "size": 5}, 10, 7, 2),
        ({"query": {"match_all": {}}, "from": 50}, 10, 7, 0),
        ({"range": {"n": {"gte": 2, "lt": 5}}}, 10, 3, 3),
        ({"bool": {"filter": [{"term": {"tag": "odd"}}, {"range": {"n": {"gt": 1}}}]}}, 10, 2, 2),
        ({"terms": {"tag": ["odd", "none"]}}, 10, 3, 3),
        ({"term": {"tag": "missing"}}, 10, 0, 0),
    ],
)
def test_bodies_and_paging(seven, body, size, expected_total, expected_hits):
    results = seven.search(body, size)
    assert total(results) == (expected_total, "eq")
    assert len(results["hits"]) == expected_hits


def test_sort_and_search_after_page_through_everything(seven):
    body = {"query": {"match_all": {}}, "sort": [{"n": "desc"}], "size": 3}
    seen = []
    while True:
        results = seven.search(body)
        hits = results["hits"]
        if not hits:
            break
        seen += [hit["_source"]["n"] for hit in hits]
        assert [hit["sort"] for hit in hits] == [[hit["_source"]["n"]] for hit in hits]
        body = {**body, "search_after": hits[-1]["sort"]}
    assert seen == [6, 5, 4, 3, 2, 1, 0]


@pytest.mark.parametrize(
    ("track", "query", "expected"),
    [
        (False, {"match_all": {}}, (0, "gte")),
        (True, {"match_all": {}}, (7, "eq")),
        (5, {"match_all": {}}, (5, "gte")),
        (5, {"term": {"tag": "odd"}}, (3, "eq")),
        (7, {"match_all": {}}, (7, "eq")),
        (0, {"match_all": {}}, (0, "gte")),
    ],
)
def test_track_total_hits(seven, track, query, expected):
    results = seven.search({"query": query, "track_total_hits": track, "size": 2})
    assert total(results) == expected
    assert len(results["hits"]) == 2


@pytest.mark.parametrize(
    "query",
    [
        {"match_all": {}},
        {"term": {"tag": "even"}},
        {"range": {"n": {"lte": 3}}},
        {"term": {"n": 9}},
    ],
)
def test_count_is_exact_and_agrees_with_search(seven, query):
    assert seven.count(query) == seven.search(query)["total_hits"]["value"]
    assert type(seven.count(query)) is int


def test_count_is_not_capped(tmp_path):
    index = kesa.Index.create(str(tmp_path / "many.kesa"), MAPPING)
    index.bulk([{"tag": "x"}] * 100_001)
    assert index.count({"term": {"tag": "x"}}) == 100_001


def test_huge_size_allocates_nothing_in_proportion(seven):
    tracemalloc.start()
    try:
        results = seven.search({"match_all": {}}, size=10**12)
        hits = results["hits"]
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(hits) == 7
    # The engine allocates through mimalloc, invisible to tracemalloc; the process would not
    # survive a 10**12-entry reservation either way. This bounds the Python side.
    assert peak < 1 << 20


# Errors of a query clause, the same from search and count.
BAD_QUERIES = [
    ([], "invalid query: query must be a JSON object"),
    ("title", "invalid query: query must be a JSON object"),
    ({}, "invalid query: empty query object"),
    ({"nope": {}}, "invalid query: unknown query type: nope"),
    ({"term": {}}, "invalid query: term query: missing field"),
    ({"range": {"n": {"gte": "soon"}}}, "invalid query: range query: invalid bound 'soon'"),
    # A misspelt bound would leave that side of the range open.
    ({"range": {"n": {"gtee": 3}}}, "invalid query: range query: unknown key 'gtee'"),
    ({"range": {"n": {"gte": 1, "to": 3}}}, "invalid query: range query: unknown key 'to'"),
]

# Errors of a request body, which only search takes.
BAD_BODIES = [
    ({"query": 5}, "invalid query: query must be a JSON object"),
    ({"query": {"nope": {}}, "size": 1}, "invalid query: unknown query type: nope"),
    ({"knn": {"query_vector": [1, 2]}}, "invalid query: knn requires 'field'"),
    # A request key nothing reads is most likely misspelt.
    ({"query": {"match_all": {}}, "sizee": 3}, "invalid query: unknown request key 'sizee'"),
    ({"size": 3, "post_filtr": {}}, "invalid query: unknown request key 'post_filtr'"),
    ({"size": 3, "min_score": "high"}, "invalid query: min_score must be a number"),
]


@pytest.mark.parametrize(
    ("method", "body", "message"),
    [("search", *case) for case in BAD_QUERIES + BAD_BODIES]
    + [("count", *case) for case in BAD_QUERIES],
)
def test_bad_requests(seven, method, body, message):
    with pytest.raises(ValueError) as failure:
        getattr(seven, method)(body)
    assert str(failure.value) == message
    # The failed call gave back exclusive use.
    assert seven.count({"match_all": {}}) == 7


@pytest.mark.parametrize(
    ("size", "exception"), [(-1, OverflowError), (2**64, OverflowError), ("10", TypeError)]
)
def test_size_argument_errors(seven, size, exception):
    with pytest.raises(exception) as failure:
        seven.search({"match_all": {}}, size=size)
    assert type(failure.value) is exception
    assert str(failure.value).startswith("argument 'size': ")


def test_unconvertible_query(seven):
    with pytest.raises(ValueError, match="^depythonize failed: dict keys must have type str$"):
        seven.search({"term": {1: "x"}})
    with pytest.raises(ValueError, match="^depythonize failed: "):
        seven.count({"term": {"tag": b"x"}})


def test_an_empty_index(index):
    results = index.search({"match_all": {}})
    assert results["hits"] == []
    assert total(results) == (0, "eq")
    assert index.count({"match_all": {}}) == 0


def test_search_sees_every_committed_write(seven):
    assert seven.count({"term": {"tag": "new"}}) == 0
    seven.add({"tag": "new", "n": 100})
    seven.bulk([{"tag": "new", "n": 101}])
    assert seven.count({"term": {"tag": "new"}}) == 2
    assert seven.count({"match_all": {}}) == 9


def test_reopened_index_searches_the_same(seven, tmp_path):
    before = ns(seven.search({"query": {"match_all": {}}, "sort": "n"}))
    del seven
    reopened = kesa.Index.open(str(tmp_path / "seven.kesa"))
    assert ns(reopened.search({"query": {"match_all": {}}, "sort": "n"})) == before
