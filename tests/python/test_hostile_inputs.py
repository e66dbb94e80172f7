"""Inputs that must be refused before they reach the file or the engine: names beyond the field
table's limits, paths with NUL bytes, non-finite numbers in requests and strings that do not
encode as UTF-8. Each refusal leaves the index as it was."""

import math
import os

import pytest

import kesa

MAPPING = {
    "properties": {
        "size": {"type": "integer"},
        "price": {"type": "double"},
        "name": {"type": "keyword"},
        "body": {"type": "text"},
    }
}

DOCS = [
    {"_id": "a", "size": 1, "price": 1.5, "name": "x", "body": "red fox"},
    {"_id": "b", "size": 5, "price": 9.0, "name": "y", "body": "blue fox"},
    {"_id": "c", "size": 9, "price": 20.0, "name": "z", "body": "green owl"},
]


@pytest.fixture
def filled(tmp_path):
    index = kesa.Index.create(str(tmp_path / "filled.kesa"), MAPPING)
    index.bulk([dict(doc) for doc in DOCS])
    return index


# --- field names and counts the segment's field table cannot hold -----------------------------

LONG = "n" * 65536


@pytest.mark.parametrize(
    "properties",
    [
        {LONG: {"type": "keyword"}},
        {LONG + "x": {"type": "text"}},
        # A multi-field is named parent.key: short parts can make a name beyond the limit.
        {"n" * 40000: {"type": "text", "fields": {"k" * 30000: {"type": "keyword"}}}},
    ],
    ids=["65536 bytes", "65537 bytes", "multi-field"],
)
def test_field_name_beyond_the_limit_is_refused_at_create(tmp_path, properties):
    path = tmp_path / "long.kesa"
    with pytest.raises(ValueError, match=r"invalid mapping: .*field name of \d+ bytes exceeds"):
        kesa.Index.create(str(path), {"properties": properties})
    assert not path.exists()


def test_field_name_at_the_limit_is_stored_and_reopened(tmp_path):
    path = str(tmp_path / "limit.kesa")
    name = "m" * 65535
    index = kesa.Index.create(path, {"properties": {name: {"type": "keyword"}}})
    index.add({"_id": "1", name: "v"})
    del index
    reopened = kesa.Index.open(path)
    assert reopened.count({"term": {name: "v"}}) == 1
    assert reopened.get("1")["_source"][name] == "v"


def test_too_many_fields_are_refused(tmp_path):
    # "_id" is added to every mapping, so 65535 named fields leave no room for it.
    properties = {f"f{i}": {"type": "keyword"} for i in range(65535)}
    with pytest.raises(ValueError, match="more than the limit of 65535"):
        kesa.Index.create(str(tmp_path / "many.kesa"), {"properties": properties})


def test_unmapped_long_field_name_stays_in_the_source(tmp_path):
    path = str(tmp_path / "unmapped.kesa")
    index = kesa.Index.create(path, MAPPING)
    index.add({"_id": "1", "size": 3, LONG: 1})
    del index
    reopened = kesa.Index.open(path)
    assert reopened.count({"term": {"size": 3}}) == 1
    assert LONG in reopened.get("1")["_source"]


# --- paths with NUL bytes ---------------------------------------------------------------------


@pytest.mark.parametrize("kind", [str, bytes])
@pytest.mark.parametrize("constructor", ["create", "open"])
def test_path_with_a_nul_byte_is_refused(tmp_path, constructor, kind):
    cut = tmp_path / "cut"
    path = str(cut) + "\0tail.kesa"
    if kind is bytes:
        path = os.fsencode(path)
    if constructor == "open":
        kesa.Index.create(str(cut), MAPPING)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        getattr(kesa.Index, constructor)(path)
    # create must not have made the file named by the part before the NUL.
    assert cut.exists() == (constructor == "open")


# --- non-finite numbers in requests ------------------------------------------------------------

NAN = float("nan")
INF = float("inf")

REQUESTS = [
    ({"range": {"size": {"gte": NAN}}}, "range.size.gte"),
    ({"range": {"size": {"lte": INF}}}, "range.size.lte"),
    ({"range": {"price": {"gt": -INF}}}, "range.price.gt"),
    ({"term": {"price": NAN}}, "term.price"),
    ({"terms": {"size": [1, NAN]}}, r"terms.size\[1\]"),
    ({"bool": {"filter": [{"match_all": {}}, {"range": {"size": {"gte": NAN}}}]}},
     r"bool.filter\[1\].range.size.gte"),
    ({"query": {"range": {"size": {"gte": INF}}}}, "query.range.size.gte"),
    ({"match_all": {"boost": NAN}}, "match_all.boost"),
]


@pytest.mark.parametrize(("query", "where"), REQUESTS)
@pytest.mark.parametrize("method", ["count", "delete_by_query", "search"])
def test_non_finite_number_in_a_request_is_an_invalid_query(filled, method, query, where):
    with pytest.raises(ValueError, match=rf"^invalid query: non-finite number .* at {where}$"):
        getattr(filled, method)(query)
    assert filled.count({"match_all": {}}) == len(DOCS)


@pytest.mark.parametrize(
    ("body", "where"),
    [
        ({"query": {"match_all": {}}, "size": NAN}, "size"),
        ({"query": {"match_all": {}}, "search_after": [INF]}, r"search_after\[0\]"),
        ({"query": {"match_all": {}}, "aggs": {"h": {"histogram": {"field": "price",
                                                                    "interval": NAN}}}},
         "aggs.h.histogram.interval"),
    ],
)
def test_non_finite_number_anywhere_in_a_search_body(filled, body, where):
    with pytest.raises(ValueError, match=rf"^invalid query: non-finite number .* at {where}$"):
        filled.search(body)


def test_delete_by_query_with_nan_deletes_nothing_durably(tmp_path):
    path = str(tmp_path / "nan.kesa")
    index = kesa.Index.create(path, MAPPING)
    index.bulk([dict(doc) for doc in DOCS])
    with pytest.raises(ValueError, match="invalid query"):
        index.delete_by_query({"range": {"size": {"gte": NAN}}})
    del index
    assert kesa.Index.open(path).count({"match_all": {}}) == len(DOCS)


@pytest.mark.parametrize("number", [NAN, INF, -INF])
def test_documents_keep_non_finite_numbers_as_null(filled, number):
    filled.add({"_id": "d", "price": number, "size": 2})
    assert filled.get("d")["_source"]["price"] is None
    assert filled.count({"range": {"price": {"gte": -1e308}}}) == len(DOCS)
    assert filled.count({"term": {"size": 2}}) == 1


def test_finite_extremes_are_still_accepted(filled):
    assert filled.count({"range": {"price": {"gte": -1.7976931348623157e308}}}) == len(DOCS)
    assert filled.count({"range": {"price": {"lte": 5e-324}}}) == 0
    assert math.isfinite(filled.search({"query": {"match": {"body": "fox"}}})["hits"][0]["_score"])


# --- strings that do not encode as UTF-8 -------------------------------------------------------

SURROGATE = "\ud800"

STRING_ARGUMENTS = [
    ("get", lambda index: index.get(SURROGATE), "id"),
    ("delete", lambda index: index.delete("x" + SURROGATE), "id"),
    ("update", lambda index: index.update(SURROGATE, {"size": 1}), "id"),
    ("analyze text", lambda index: index.analyze("\udc80"), "text"),
    ("analyze analyzer", lambda index: index.analyze("t", analyzer=SURROGATE), "analyzer"),
]


@pytest.mark.parametrize(
    ("call", "argument"),
    [case[1:] for case in STRING_ARGUMENTS],
    ids=[case[0] for case in STRING_ARGUMENTS],
)
def test_lone_surrogate_in_a_string_argument_names_the_argument(filled, call, argument):
    with pytest.raises(ValueError, match=rf"^argument '{argument}': .*surrogates not allowed"):
        call(filled)
    assert filled.count({"match_all": {}}) == len(DOCS)


@pytest.mark.parametrize("constructor", ["create", "open"])
def test_path_that_does_not_encode_names_the_argument(tmp_path, constructor):
    with pytest.raises(ValueError, match="^argument 'path': .*surrogates not allowed"):
        getattr(kesa.Index, constructor)(str(tmp_path / ("bad" + SURROGATE)))


@pytest.mark.parametrize(
    "call",
    [
        lambda index: index.add({"_id": "s", "name": SURROGATE}),
        lambda index: index.add({SURROGATE: 1}),
        lambda index: index.count({"term": {"name": SURROGATE}}),
        lambda index: index.search({"query": {"term": {SURROGATE: "x"}}}),
    ],
    ids=["document value", "document key", "count", "search key"],
)
def test_lone_surrogate_inside_a_structure(filled, call):
    with pytest.raises(ValueError, match="surrogates not allowed"):
        call(filled)
    assert filled.count({"match_all": {}}) == len(DOCS)


# --- ids beyond the term limit -----------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda index, doc: index.add(doc),
        lambda index, doc: index.bulk([{"_id": "ok", "size": 2}, doc]),
    ],
    ids=["add", "bulk"],
)
def test_id_beyond_the_term_limit_is_refused(tmp_path, call):
    # Such an id is not indexed, so the document could never be found, replaced or deleted by
    # it; adding it twice would have kept two copies.
    path = str(tmp_path / "long_id.kesa")
    index = kesa.Index.create(path, MAPPING)
    index.bulk([dict(doc) for doc in DOCS])
    with pytest.raises(ValueError, match="_id of 65536 bytes exceeds the limit of 65535 bytes"):
        call(index, {"_id": "i" * 65536, "size": 1})
    del index
    reopened = kesa.Index.open(path)
    assert reopened.count({"match_all": {}}) == len(DOCS)


def test_id_at_the_term_limit_is_found_and_replaced(filled):
    key = "i" * 65535
    filled.add({"_id": key, "size": 1})
    filled.add({"_id": key, "size": 2})
    assert filled.get(key)["_source"]["size"] == 2
    assert filled.count({"match_all": {}}) == len(DOCS) + 1
    assert filled.delete(key)
