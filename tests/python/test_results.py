"""SearchResults and SearchHit: keys, laziness and caching, source filtering, fields, repr,
lifetime and thread binding."""

import gc
import struct
import sys

import pytest

import kesa

MAPPING = {
    "properties": {
        "title": {"type": "keyword"},
        "body": {"type": "keyword"},
        "n": {"type": "long"},
        "price": {"type": "double"},
        "ok": {"type": "boolean"},
        "notes": {"type": "text"},
    }
}


@pytest.fixture
def one(tmp_path):
    """One document, {"title": "a", "body": "b"}, plus an unmapped nested object."""
    index = kesa.Index.create(str(tmp_path / "one.kesa"), MAPPING)
    index.add({"title": "a", "body": "b", "user": {"name": "x"}})
    return index


def first_hit(index, **request):
    return index.search({"query": {"match_all": {}}, **request})["hits"][0]


SOURCE_FILTERS = [
    (None, {"body": "b", "title": "a", "user": {"name": "x"}}),
    (True, {"body": "b", "title": "a", "user": {"name": "x"}}),
    (3, {"body": "b", "title": "a", "user": {"name": "x"}}),
    ("title", {"title": "a"}),
    ("Title", {}),
    (["title", "user", 7], {"title": "a", "user": {"name": "x"}}),
    ([], {}),
    ({"excludes": ["body"]}, {"title": "a", "user": {"name": "x"}}),
    ({"includes": ["title", "body"], "excludes": ["body"]}, {"title": "a"}),
    # A string where an array belongs is no list: everything is kept.
    ({"includes": "title"}, {"body": "b", "title": "a", "user": {"name": "x"}}),
    ({"includes": [], "excludes": []}, {"body": "b", "title": "a", "user": {"name": "x"}}),
    # Names are matched exactly: a dotted name does not reach inside an object.
    ("user.name", {}),
    ({"includes": ["user.name"]}, {}),
    ({"excludes": ["user.name"]}, {"body": "b", "title": "a", "user": {"name": "x"}}),
]


@pytest.mark.parametrize(("source", "expected"), SOURCE_FILTERS)
def test_source_filters(one, source, expected):
    request = {} if source is None else {"_source": source}
    hit = first_hit(one, **request)
    assert "_source" in hit.keys()
    assert hit["_source"] == expected


def test_source_false(one):
    hit = first_hit(one, _source=False)
    assert hit.keys() == ["_score", "_doc_id", "_id", "_explanation"]
    assert "_source" not in hit
    assert hit["_source"] is None
    assert len(hit) == 4


def test_source_keys_come_back_sorted(tmp_path):
    index = kesa.Index.create(str(tmp_path / "order.kesa"))
    index.add({"b": 1, "a": 2})
    assert list(first_hit(index)["_source"]) == ["a", "b"]


def test_a_source_that_is_not_an_object_under_a_filter(tmp_path):
    # Documents must be objects, so the stored source always is; this pins the unfiltered case.
    index = kesa.Index.create(str(tmp_path / "s.kesa"))
    index.add({"only": [1, 2.5, None, True, "x"]})
    assert first_hit(index)["_source"] == {"only": [1, 2.5, None, True, "x"]}


def test_fields(tmp_path):
    index = kesa.Index.create(str(tmp_path / "f.kesa"), MAPPING)
    index.add({"title": "t", "n": -4, "price": 2.5, "ok": True, "notes": "free text"})
    hit = first_hit(index, fields=["title", "n", "price", "ok", "notes", "missing", 7])
    assert hit.keys() == ["_score", "_doc_id", "_id", "_source", "fields", "_explanation"]
    # A text field keeps no column value; unknown names and non-strings are ignored.
    assert hit["fields"] == {"n": -4, "ok": True, "price": 2.5, "title": "t"}
    assert hit["fields"] is hit["fields"]


@pytest.mark.parametrize(
    ("fields", "in_keys"),
    [(["notes", "missing"], True), ([], False), ([1, None], False), ("title", False)],
)
def test_fields_without_values(one, fields, in_keys):
    hit = first_hit(one, fields=fields)
    assert hit["fields"] is None
    assert ("fields" in hit) is in_keys
    assert ("fields" in hit.keys()) is in_keys


def test_hit_keys_and_values(one):
    hit = first_hit(one)
    # A search with a query explains its hits.
    assert hit.keys() == ["_score", "_doc_id", "_id", "_source", "_explanation"]
    assert len(hit) == 5
    assert hit["_doc_id"] == 0
    assert type(hit["_score"]) is float
    for absent in ["fields", "sort", "inner_hits", "highlight"]:
        assert hit[absent] is None
        assert absent not in hit
        assert hit.get(absent, "default") is None


def test_sort_values(tmp_path):
    index = kesa.Index.create(str(tmp_path / "sort.kesa"), MAPPING)
    index.bulk([{"title": "b", "n": 1}, {"title": "a", "n": 2}, {"n": 3}])
    hits = index.search({"query": {"match_all": {}}, "sort": [{"title": "asc"}, "n"]})["hits"]
    assert [hit["sort"] for hit in hits] == [["a", 2], ["b", 1], [None, 3]]
    assert all(
        hit.keys() == ["_score", "_doc_id", "_id", "_source", "sort", "_explanation"] for hit in hits
    )
    assert hits[0]["sort"] is hits[0]["sort"]


def test_score_is_the_32_bit_score_widened(one):
    hit = first_hit(one)
    assert hit["_score"] == 1.0
    assert repr(hit) == "SearchHit(_score=1, _doc_id=0)"


def as_float32(number):
    return struct.unpack("<f", struct.pack("<f", number))[0]


def test_hit_repr_shows_the_shortest_32_bit_form(tmp_path):
    index = kesa.Index.create(str(tmp_path / "r.kesa"), MAPPING)
    index.bulk([{"title": "x"}, {"title": "y"}, {"title": "y"}, {"title": "z"}])
    hits = index.search({"term": {"title": "x"}})["hits"]
    score = hits[0]["_score"]
    assert score != int(score)  # a BM25 score with a fraction
    assert as_float32(score) == score  # a 32-bit value, widened exactly
    text = repr(hits[0])
    shown = text[len("SearchHit(_score=") : text.index(",")]
    assert as_float32(float(shown)) == score
    digits = len(shown.replace(".", "").replace("-", "").lstrip("0"))
    # No shorter decimal reads back as the same 32-bit value.
    assert all(as_float32(float(f"{score:.{p}g}")) != score for p in range(1, digits))
    # The widened double prints more digits than the 32-bit form needs.
    assert len(shown) < len(repr(score))
    assert text == f"SearchHit(_score={shown}, _doc_id=0)"


def test_results_keys_len_contains_and_repr(tmp_path):
    index = kesa.Index.create(str(tmp_path / "seven.kesa"), MAPPING)
    index.bulk([{"n": n} for n in range(7)])
    results = index.search({"match_all": {}}, size=3)
    assert results.keys() == ["hits", "total_hits"]
    assert len(results) == 2
    assert "hits" in results and "total_hits" in results
    assert "aggregations" not in results and "other" not in results
    assert results.get("aggregations", 0) == 0
    assert repr(results) == "SearchResults(total_hits=7, hits=3, aggregations=0)"
    assert results["total_hits"] == {"relation": "eq", "value": 7}
    assert list(results["total_hits"]) == ["relation", "value"]


@pytest.mark.parametrize(
    ("key", "exception", "message"),
    [
        ("aggregations", KeyError, "'aggregations'"),
        ("Hits", KeyError, "'Hits'"),
        ("", KeyError, "''"),
        (0, TypeError, "argument 'key': "),
        (None, TypeError, "argument 'key': "),
        (b"hits", TypeError, "argument 'key': "),
    ],
)
def test_results_item_errors(one, key, exception, message):
    results = one.search({"match_all": {}})
    with pytest.raises(exception) as failure:
        results[key]
    assert str(failure.value).startswith(message)
    sentinel = object()
    assert results.get(key, sentinel) is sentinel
    assert results.get(key, None) is None


@pytest.mark.parametrize(
    ("key", "exception"),
    [("id", KeyError), ("score", KeyError), ("_SOURCE", KeyError), (1.5, TypeError)],
)
def test_hit_item_errors(one, key, exception):
    hit = first_hit(one)
    with pytest.raises(exception):
        hit[key]
    assert hit.get(key, 42) == 42


@pytest.mark.parametrize("target", ["results", "hit"])
def test_contains_refuses_non_str(one, target):
    results = one.search({"match_all": {}})
    obj = results if target == "results" else results["hits"][0]
    with pytest.raises(TypeError):
        1 in obj  # noqa: B015


@pytest.mark.parametrize("target", ["results", "hit"])
def test_get_requires_both_arguments(one, target):
    results = one.search({"match_all": {}})
    obj = results if target == "results" else results["hits"][0]
    assert type(obj).get.__text_signature__ == "($self, key, default)"
    with pytest.raises(TypeError):
        obj.get("hits")
    with pytest.raises(TypeError):
        obj.get()
    assert obj.get(key="nope", default=5) == 5


def test_repeated_access_returns_identical_objects(one):
    results = one.search({"query": {"match_all": {}}, "fields": ["title"]})
    assert results["hits"] is results["hits"]
    assert results["hits"] is results.get("hits", None)
    assert results["total_hits"] is results["total_hits"]
    hit = results["hits"][0]
    assert hit["_source"] is hit["_source"]
    assert hit["fields"] is hit["fields"]
    # A cached object is the caller's to change; later reads return that same object.
    hit["_source"]["added"] = 1
    assert hit["_source"]["added"] == 1


def test_separate_searches_build_separate_objects(one):
    first = one.search({"match_all": {}})["hits"][0]
    second = one.search({"match_all": {}})["hits"][0]
    assert first["_source"] == second["_source"]
    assert first["_source"] is not second["_source"]


@pytest.mark.parametrize("cls", [kesa.SearchResults, kesa.SearchHit])
def test_no_constructor(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()


def test_results_outlive_the_index(tmp_path):
    index = kesa.Index.create(str(tmp_path / "gone.kesa"), MAPPING)
    index.bulk([{"title": f"t{i}", "n": i} for i in range(5)])
    results = index.search({"query": {"match_all": {}}, "sort": "n", "fields": ["n"]})
    hit = results["hits"][4]  # a hit taken before the index goes, its source never read
    del index
    gc.collect()
    assert hit["_source"] == {"n": 4, "title": "t4"}
    assert hit["fields"] == {"n": 4}
    assert [h["_source"]["n"] for h in results["hits"]] == [0, 1, 2, 3, 4]


def test_results_are_a_snapshot_of_their_search(tmp_path):
    index = kesa.Index.create(str(tmp_path / "later.kesa"), MAPPING, memory_budget=1)
    index.bulk([{"title": "old", "n": i} for i in range(3)])
    results = index.search({"match_all": {}})
    # Later writes add segments; the earlier results keep their own view.
    for i in range(20):
        index.add({"title": "new", "n": 100 + i})
    assert results["total_hits"]["value"] == 3
    assert sorted(h["_source"]["n"] for h in results["hits"]) == [0, 1, 2]
    assert index.count({"match_all": {}}) == 23


def test_hits_outlive_their_results(one):
    hits = one.search({"match_all": {}})["hits"]
    gc.collect()
    assert hits[0]["_source"]["title"] == "a"


def test_reference_cycles_through_caches_are_collected(one):
    results = one.search({"match_all": {}})
    hit = results["hits"][0]
    hit["_source"]["self"] = hit
    hit["_source"]["results"] = results
    gc.collect()
    before = len(gc.get_objects())
    del hit, results
    assert gc.collect() > 0
    assert len(gc.get_objects()) < before


THREAD_CALLS = [
    lambda obj: obj["hits"] if isinstance(obj, kesa.SearchResults) else obj["_source"],
    lambda obj: obj.keys(),
    lambda obj: len(obj),
    lambda obj: "hits" in obj,
    lambda obj: repr(obj),
    lambda obj: obj.get("hits", None),
]


@pytest.mark.parametrize("call", THREAD_CALLS)
@pytest.mark.parametrize("target", ["SearchResults", "SearchHit"])
def test_results_are_bound_to_their_thread(one, call, target, run_in_thread):
    results = one.search({"match_all": {}})
    obj = results if target == "SearchResults" else results["hits"][0]
    outcome = run_in_thread(lambda: call(obj))
    error = outcome.get("error")
    assert isinstance(error, RuntimeError)
    assert str(error) == f"kesa._kesa.{target} is unsendable, but sent to another thread"
    call(obj)  # still usable on its own thread


def test_results_made_on_a_thread_belong_to_it(tmp_path, monkeypatch, run_in_thread):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    def search_on_this_thread():
        index = kesa.Index.create(str(tmp_path / "own.kesa"), MAPPING)
        index.add({"title": "z"})
        return index.search({"match_all": {}})

    results = run_in_thread(search_on_this_thread)["value"]
    with pytest.raises(RuntimeError, match="SearchResults is unsendable, but sent to another"):
        results["hits"]
    del results
    assert len(reports) == 1


def test_dropping_results_on_another_thread_reports_and_leaks(one, monkeypatch, run_in_thread):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    results = one.search({"match_all": {}})
    results["hits"]  # a cached list holding a hit: leaked whole, with no report for the hit
    holder = [results]
    del results
    outcome = run_in_thread(holder.clear)
    assert "error" not in outcome
    assert [str(report.exc_value) for report in reports] == [
        "kesa._kesa.SearchResults is unsendable, but is being dropped on another thread"
    ]
