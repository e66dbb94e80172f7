"""How document values are read: arrays are several values, numbers keep their value, and term
queries match fields that keep only columns."""

import math

import pytest

import kesa

MAPPING = {
    "properties": {
        "tags": {"type": "keyword"},
        "text": {"type": "text"},
        "n": {"type": "long"},
        "i": {"type": "integer"},
        "d": {"type": "double"},
        "ok": {"type": "boolean"},
        "when": {"type": "date"},
    }
}


@pytest.fixture
def index(tmp_path):
    return kesa.Index.create(str(tmp_path / "values.kesa"), MAPPING)


# Each: a document, a query, whether it matches. Arrays used to be indexed as one value (a
# keyword array as one term, a text array as nothing), numbers given as strings or fractions
# as 0 or nothing, and term on a numeric or boolean field matched nothing.
CASES = {
    "keyword array element": ({"tags": ["x", "y"]}, {"term": {"tags": "y"}}, True),
    "keyword array, not the joined text": ({"tags": ["x", "y"]}, {"term": {"tags": '["x","y"]'}}, False),
    "keyword array of numbers": ({"tags": [1, 2]}, {"term": {"tags": "2"}}, True),
    "text array element": ({"text": ["quick fox", "lazy dog"]}, {"match": {"text": "dog"}}, True),
    "phrase within an element": ({"text": ["quick fox", "lazy dog"]},
                                 {"match_phrase": {"text": "lazy dog"}}, True),
    "no phrase across elements": ({"text": ["quick fox", "lazy dog"]},
                                  {"match_phrase": {"text": "fox lazy"}}, False),
    "fraction truncates": ({"n": 3.7}, {"term": {"n": 3}}, True),
    "negative fraction truncates toward zero": ({"n": -3.7}, {"term": {"n": -3}}, True),
    "integer string": ({"n": "7"}, {"term": {"n": 7}}, True),
    "integer string in range": ({"i": "7"}, {"range": {"i": {"gte": 7, "lte": 7}}}, True),
    "decimal string for a double": ({"d": "2.5"}, {"range": {"d": {"gte": 2.5, "lte": 2.5}}}, True),
    "out of range is no value, not 0": ({"n": 1e30}, {"term": {"n": 0}}, False),
    "out of range is missing": ({"n": 1e30}, {"exists": {"field": "n"}}, False),
    "term on a boolean": ({"ok": True}, {"term": {"ok": True}}, True),
    "term on a boolean by string": ({"ok": True}, {"term": {"ok": "true"}}, True),
    "term on a boolean, other value": ({"ok": False}, {"term": {"ok": True}}, False),
    "term on a long by string": ({"n": 3}, {"term": {"n": "3"}}, True),
    "terms on a long": ({"n": 3}, {"terms": {"n": [1, 3]}}, True),
    "term on a date": ({"when": "2024-01-02"}, {"term": {"when": "2024-01-02"}}, True),
    "term on a date by epoch millis": ({"when": "2024-01-02"}, {"term": {"when": 1704153600000}}, True),
}


@pytest.mark.parametrize(("doc", "query", "matches"), CASES.values(), ids=CASES.keys())
def test_values_are_read_by_their_field(index, doc, query, matches):
    index.add(doc)
    assert index.count(query) == (1 if matches else 0)


@pytest.mark.parametrize(
    ("doc", "expected"),
    [
        ({"tags": ["b", "a"], "n": [5, 1]}, {"tags": "b", "n": 5}),
        ({"n": 3.7}, {"n": 3}),
        ({"n": "-12"}, {"n": -12}),
    ],
)
def test_an_array_column_holds_its_first_element(index, doc, expected):
    index.add(doc)
    hit = index.search({"query": {"match_all": {}}, "fields": list(expected)})["hits"][0]
    assert hit["fields"] == expected


def test_nan_is_no_value(index):
    index.add({"d": math.nan, "tags": "x"})
    assert index.count({"exists": {"field": "d"}}) == 0
