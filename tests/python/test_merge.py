"""Segment merging as Python sees it: the merge after every commit and Index.force_merge."""

import pytest

import kesa
from index_file import assert_consistent


def doc(n, **extra):
    return {"title": f"word{n % 3} common", "tag": "even" if n % 2 == 0 else "odd", "n": n, **extra}


def segment_count(path):
    return len(assert_consistent(path).segments)


def ids_of(index, query):
    """The _id of every hit, sorted (every hit is a top-level document)."""
    results = index.search({"query": query, "fields": ["_id"], "size": 1000})
    return sorted((hit["fields"] or {}).get("_id", "") for hit in results["hits"])


QUERIES = [
    {"match_all": {}},
    {"term": {"title": "word1"}},
    {"term": {"tag": "even"}},
    {"range": {"n": {"gte": 5, "lt": 17}}},
    {"bool": {"must": [{"term": {"title": "common"}}], "must_not": [{"term": {"tag": "odd"}}]}},
    {"nested": {"path": "items", "query": {"term": {"items.name": "b"}}}},
]


def test_the_twelfth_add_merges_ten_segments(tmp_path, nested_mapping):
    path = tmp_path / "adds.kesa"
    index = kesa.Index.create(str(path), nested_mapping)
    for n in range(11):
        index.add(doc(n, _id=f"d{n}"))
    assert segment_count(path) == 11
    index.add(doc(11, _id="d11"))
    assert segment_count(path) == 3
    assert index.count({"match_all": {}}) == 12
    assert ids_of(index, {"match_all": {}}) == sorted(f"d{n}" for n in range(12))


@pytest.fixture
def many_segments(tmp_path, nested_mapping):
    """26 documents flushed one per segment; the commit's merge of ten leaves 17 segments. Half carry an
    explicit _id, the others get generated ones; every fifth has two nested children."""
    path = tmp_path / "many.kesa"
    index = kesa.Index.create(str(path), nested_mapping, memory_budget=0)
    docs = []
    for n in range(26):
        extra = {"_id": f"x{n}"} if n % 2 == 0 else {}
        if n % 5 == 0:
            extra["items"] = [{"name": "a"}, {"name": "b"}]
        docs.append(doc(n, **extra))
    index.bulk(docs)
    assert segment_count(path) == 17
    return path, index


def test_force_merge_to_one_segment_keeps_every_document(many_segments):
    path, index = many_segments
    before = [ids_of(index, query) for query in QUERIES]
    stored_docs = assert_consistent(path).doc_count  # nested children included
    everything = ids_of(index, {"match_all": {}})
    assert "" not in everything and len(everything) == 26
    assert len(ids_of(index, QUERIES[-1])) == 6  # the parents of the nested children
    assert len([i for i in everything if i and not i.startswith("x")]) == 13

    assert index.force_merge() is None
    assert segment_count(path) == 1
    assert assert_consistent(path).doc_count == stored_docs == 26 + 6 * 2
    # Same documents for every query; generated ids were kept.
    assert [ids_of(index, query) for query in QUERIES] == before
    for doc_id in filter(None, everything):
        assert index.count({"term": {"_id": doc_id}}) == 1

    reopened = kesa.Index.open(str(path))
    assert [ids_of(reopened, query) for query in QUERIES] == before
    assert reopened.count({"match_all": {}}) == 26


def test_force_merge_to_several_segments(many_segments):
    path, index = many_segments
    index.force_merge(max_segments=10)
    # One round merges the ten oldest: 17 -> 8, at most 10.
    assert segment_count(path) == 8
    assert index.count({"match_all": {}}) == 26
    assert index.count(QUERIES[-1]) == 6


@pytest.mark.parametrize(
    ("adds", "max_segments"), [(1, 1), (1, 0), (0, 1), (4, 4), (4, 9), (4, None)]
)
def test_force_merge_with_nothing_to_merge_leaves_the_file_alone(
    tmp_path, nested_mapping, adds, max_segments
):
    path = tmp_path / "noop.kesa"
    index = kesa.Index.create(str(path), nested_mapping)
    for n in range(adds):
        index.add(doc(n))
    if max_segments is None:  # the default, 1, does merge four segments
        index.force_merge()
        assert segment_count(path) == 1
        return
    image = path.read_bytes()
    index.force_merge(max_segments)
    assert path.read_bytes() == image
    assert index.count({"match_all": {}}) == adds


def test_writes_after_a_merge(many_segments):
    path, index = many_segments
    index.force_merge(1)
    index.add(doc(99, _id="late"))
    assert segment_count(path) == 2
    assert index.count({"match_all": {}}) == 26 + 1
    assert ids_of(index, {"term": {"_id": "late"}}) == ["late"]


def test_the_file_gives_back_the_blocks_a_merge_frees(tmp_path):
    """Blocks freed at the end of the file are cut off once neither commit on disk needs them,
    so a file whose documents were merged away shrinks instead of only growing."""
    path = tmp_path / "shrink.kesa"
    index = kesa.Index.create(str(path), {"properties": {"body": {"type": "text"}}})
    for start in range(0, 10000, 2000):  # segments of several blocks each
        index.bulk([{"_id": str(i), "body": " ".join(f"w{i * 7 + j}" for j in range(60))}
                    for i in range(start, start + 2000)])
    grown = path.stat().st_size
    index.delete_by_query({"match_all": {}})
    index.add({"_id": "last", "body": "w1"})
    index.force_merge(1)
    # Two more commits release what the merge freed (the previous commit keeps its blocks).
    index.add({"_id": "after", "body": "w2"})
    index.add({"_id": "after2", "body": "w3"})
    assert path.stat().st_size < grown / 3
    assert index.count({"match_all": {}}) == 3
    assert sorted(hit["_id"] for hit in index.search({"query": {"match_all": {}}})["hits"]) == [
        "after", "after2", "last"]
    assert kesa.Index.open(str(path)).count({"match_all": {}}) == 3
