"""Documents by _id and by query: Index.get, delete, update and delete_by_query."""

import pytest

import kesa


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "docs.kesa")


@pytest.fixture
def index(path, nested_mapping):
    return kesa.Index.create(path, nested_mapping)


def hit_ids(results):
    return [hit["_source"]["_id"] for hit in results["hits"]]


def test_get_returns_id_and_sorted_source_or_none(index):
    index.add({"_id": "a", "b": 1, "a": [1, {"y": None, "x": 2.5}]})
    found = index.get("a")
    assert found == {"_id": "a", "_source": {"_id": "a", "a": [1, {"x": 2.5, "y": None}], "b": 1}}
    assert list(found) == ["_id", "_source"]
    assert list(found["_source"]) == ["_id", "a", "b"]
    assert index.get("b") is None
    assert index.get("") is None


def test_generated_ids_are_found_and_kept_by_update(index):
    index.add({"title": "no id here"})
    hit = index.search({"query": {"match_all": {}}, "fields": ["_id"]})["hits"][0]
    generated = hit["fields"]["_id"]
    assert index.get(generated) == {"_id": generated, "_source": {"title": "no id here"}}
    assert index.update(generated, {"n": 1}) is True
    # The merged document carries its id from now on.
    assert index.get(generated)["_source"] == {"_id": generated, "n": 1, "title": "no id here"}
    assert index.count({"term": {"_id": generated}}) == 1


def test_delete_is_seen_at_once_and_pages_stay_full(index):
    index.bulk([{"_id": f"d{i}", "tag": "x", "n": i} for i in range(11)])
    assert index.delete("d4") is True
    assert index.delete("d4") is False
    assert index.get("d4") is None
    for body in [
        {"term": {"tag": "x"}},
        {"query": {"term": {"tag": "x"}}, "sort": ["n"]},
        {"match_all": {}},
    ]:
        results = index.search(body, size=10)
        assert len(results["hits"]) == 10, body
        assert results["total_hits"] == {"relation": "eq", "value": 10}, body
        assert "d4" not in hit_ids(results), body
    assert index.count({"term": {"tag": "x"}}) == 10


@pytest.mark.parametrize(
    ("calls", "expected", "live"),
    [
        ([[{"_id": "a", "v": 1}], [{"_id": "a", "v": 2}]], {"_id": "a", "v": 2}, 1),
        ([[{"_id": "a", "v": 1}, {"_id": "b"}, {"_id": "a", "v": 2}, {"_id": "a", "v": 3}]],
         {"_id": "a", "v": 3}, 2),
        ([[{"_id": "a", "v": 1}], [{"_id": "b"}, {"_id": "a", "v": 2}]], {"_id": "a", "v": 2}, 2),
    ],
    ids=["two adds", "last of one bulk wins", "bulk over a committed id"],
)
def test_an_existing_id_is_replaced_in_the_same_commit(index, path, calls, expected, live):
    # Two live documents with one _id used to be kept, and get returned the stale one.
    for call in calls:
        if len(call) == 1:
            index.add(call[0])
        else:
            index.bulk(call)
    for current in (index, kesa.Index.open(path)):
        assert current.get("a")["_source"] == expected
        assert current.count({"term": {"_id": "a"}}) == 1
        assert current.count({"match_all": {}}) == live


def test_update_replaces_the_one_document_of_its_id(index):
    index.add({"_id": "a", "title": "old words"})
    assert index.update("a", {"title": "new words"}) is True
    assert index.count({"term": {"title": "old"}}) == 0
    assert hit_ids(index.search({"term": {"title": "new"}})) == ["a"]
    assert index.count({"term": {"_id": "a"}}) == 1


def test_results_already_returned_stay_readable(index):
    index.bulk([{"_id": "a", "tag": "x"}, {"_id": "b", "tag": "x"}])
    results = index.search({"term": {"tag": "x"}})
    assert index.delete_by_query({"term": {"tag": "x"}}) == 2
    index.force_merge()
    assert sorted(hit_ids(results)) == ["a", "b"]
    assert index.search({"term": {"tag": "x"}})["hits"] == []


@pytest.mark.parametrize(
    ("stored", "partial", "expected"),
    [
        ({"_id": "a", "v": 1, "w": 3}, {"v": 2}, {"_id": "a", "v": 2, "w": 3}),
        ({"_id": "a", "o": {"y": 2}}, {"o": {"x": 1}}, {"_id": "a", "o": {"x": 1}}),
        ({"_id": "a", "v": 1}, {}, {"_id": "a", "v": 1}),
        ({"_id": "a", "v": 1}, {"_id": "other", "v": None}, {"_id": "a", "v": None}),
    ],
)
def test_update_is_a_shallow_merge(index, path, stored, partial, expected):
    index.add(stored)
    assert index.update("a", partial) is True
    assert index.get("a") == {"_id": "a", "_source": expected}
    assert index.count({"term": {"_id": "a"}}) == 1
    assert kesa.Index.open(path).get("a") == {"_id": "a", "_source": expected}


def test_update_finds_the_new_document_not_the_old(index):
    index.add({"_id": "a", "title": "old words"})
    assert index.update("a", {"title": "new words"}) is True
    assert index.count({"term": {"title": "old"}}) == 0
    assert hit_ids(index.search({"term": {"title": "new"}})) == ["a"]


def test_failed_calls_change_nothing(index):
    index.add({"_id": "a", "tag": "x"})
    assert index.update("missing", {"tag": "y"}) is False
    with pytest.raises(ValueError, match="^depythonize failed: dict keys must have type str$"):
        index.update("a", {1: 2})
    with pytest.raises(ValueError, match="^depythonize failed: "):
        index.delete_by_query({"term": {"tag": b"x"}})
    with pytest.raises(ValueError, match="^invalid query: "):
        index.delete_by_query({"regexp": {"tag": "("}})
    assert index.get("a") == {"_id": "a", "_source": {"_id": "a", "tag": "x"}}
    assert index.count({"match_all": {}}) == 1


def test_delete_by_query_marks_every_live_match(index):
    index.bulk([{"tag": "x" if i % 4 else "y"} for i in range(12000)])
    assert index.delete_by_query({"term": {"tag": "x"}}) == 9000
    assert index.delete_by_query({"term": {"tag": "x"}}) == 0
    assert index.count({"match_all": {}}) == 3000
    assert index.search({"match_all": {}})["total_hits"]["value"] == 3000


@pytest.mark.parametrize(
    "query",
    [
        {"term": {"title": "word"}},  # text postings, collected in runs
        {"term": {"tag": "x"}},  # keyword postings
        {"bool": {"must": [{"term": {"title": "word"}}], "filter": [{"term": {"tag": "x"}}]}},
        {"prefix": {"title": "wo"}},
    ],
)
def test_deleted_documents_leave_long_runs_of_matches(index, query):
    index.bulk([{"_id": str(i), "title": "word", "tag": "x", "n": i} for i in range(1000)])
    for i in range(0, 1000, 3):
        assert index.delete(str(i))
    results = index.search({"query": query, "size": 1000, "track_total_hits": True})
    assert results["total_hits"]["value"] == 666
    assert sorted(int(hit["_source"]["_id"]) for hit in results["hits"]) == [
        i for i in range(1000) if i % 3
    ]
    assert index.count(query) == 666


def test_deletes_are_durable_when_they_return(path, nested_mapping):
    # delete and delete_by_query commit before they return (they used to wait for the next add,
    # and a process that ended first lost them).
    index = kesa.Index.create(path, nested_mapping)
    index.bulk([{"_id": "a"}, {"_id": "b"}, {"_id": "c"}])
    assert index.delete("a") is True
    assert index.delete_by_query({"term": {"_id": "b"}}) == 1
    del index
    index = kesa.Index.open(path)
    assert index.get("a") is None
    assert index.get("b") is None
    assert index.count({"match_all": {}}) == 1
    index.force_merge()
    assert index.get("a") is None
    assert index.count({"match_all": {}}) == 1
    del index
    assert kesa.Index.open(path).count({"match_all": {}}) == 1


def test_deleting_a_parent_deletes_its_nested_children(index):
    index.bulk(
        [
            {"_id": "p", "items": [{"name": "a"}, {"name": "b"}]},
            {"_id": "q", "items": [{"name": "a"}]},
        ]
    )
    by_item = {"nested": {"path": "items", "query": {"term": {"items.name": "a"}}}}
    assert index.count({"match_all": {}}) == 2  # parents only
    assert index.count(by_item) == 2
    assert index.delete("p") is True
    assert index.count({"match_all": {}}) == 1
    assert index.count(by_item) == 1
    index.force_merge()
    assert index.count({"match_all": {}}) == 1
    assert index.count(by_item) == 1
    assert index.get("q")["_source"]["items"] == [{"name": "a"}]


def test_hits_carry_their_id(index):
    # Documents added without an _id can be addressed through the id their hit carries.
    index.bulk([{"_id": "given", "tag": "x"}, {"tag": "x"}])
    hits = index.search({"query": {"term": {"tag": "x"}}, "_source": False})["hits"]
    assert list(hits[0].keys())[:3] == ["_score", "_doc_id", "_id"]
    ids = [hit["_id"] for hit in hits]
    assert "given" in ids
    (generated,) = [i for i in ids if i != "given"]
    assert isinstance(generated, str) and generated
    assert index.delete(generated) is True
    assert [hit["_id"] for hit in index.search({"term": {"tag": "x"}})["hits"]] == ["given"]
