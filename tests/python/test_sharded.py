"""kesa.sharded on a real local Dask cluster of worker processes: the same documents in one index
and in four shards give the same hits, scores, totals and aggregations; a missing or corrupt
shard fails the request naming it; a bulk that fails on some shards says which committed."""

import gc
import os
import random
import subprocess
import sys

import pytest

import kesa

distributed = pytest.importorskip("distributed")
from kesa.sharded import ShardedBulkError, ShardedIndex, ShardError, shard_of  # noqa: E402

MAPPING = {
    "properties": {
        "title": {"type": "text"},
        "tag": {"type": "keyword"},
        "price": {"type": "long"},
        "rating": {"type": "double"},
        "stars": {"type": "long"},
    }
}
WORDS = ["red", "green", "blue", "fox", "quick", "lazy", "dog", "cat", "jumps", "over", "the"]


def documents(count=240, seed=7):
    rng = random.Random(seed)
    docs = []
    for i in range(count):
        doc = {
            "_id": f"d{i}",
            "title": " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 20))),
            "tag": rng.choice("abcdefg"),
            # Unique prices give sorted pages one order whatever the shard layout.
            "price": (i * 37) % 1000,
            "rating": round(rng.uniform(0, 5), 2),
            "stars": rng.randint(1, 5),
        }
        if i % 11 == 0:
            del doc["tag"]
        docs.append(doc)
    return docs


@pytest.fixture(scope="module")
def client():
    # Pending reference cycles of earlier tests are collected on this thread, not on the
    # client's event loop thread (where an Index refuses to be dropped).
    gc.collect()
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as dask_client:
        yield dask_client


@pytest.fixture(scope="module")
def pair(client, tmp_path_factory):
    """(one index, the same documents in four shards), with deletions and updates on both."""
    root = tmp_path_factory.mktemp("pair")
    one = kesa.Index.create(str(root / "one.kesa"), MAPPING)
    sharded = ShardedIndex.create(root / "sharded", MAPPING, shards=4, client=client)
    docs = documents()
    # Several bulks make several segments per shard and in the single index.
    for start in range(0, len(docs), 60):
        one.bulk(docs[start : start + 60])
        sharded.bulk(docs[start : start + 60])
    for target in (one, sharded):
        assert target.delete("d5")
        assert target.update("d6", {"title": "quick quick fox"})
    return one, sharded


def assert_same_ranking(got, expected):
    """Same scores at every position, and the same documents, except that documents of equal
    score may come in another order (inside the page; a run of ties cut by the page end is
    compared by its scores only)."""
    assert [round(h["_score"], 4) for h in got] == [round(h["_score"], 4) for h in expected]
    runs = {}
    for position, hit in enumerate(expected):
        runs.setdefault(round(hit["_score"], 4), []).append(position)
    for positions in runs.values():
        if positions[-1] == len(expected) - 1:
            continue  # the run may go on past the page
        assert {got[p]["_id"] for p in positions} == {expected[p]["_id"] for p in positions}


RANKED = [
    pytest.param({"query": {"term": {"title": "fox"}}, "size": 20}, id="term"),
    pytest.param({"match": {"title": "quick red dog"}, "_source": ["title"]}, id="bare-match"),
    pytest.param({"query": {"match_phrase": {"title": "the lazy"}}, "size": 30}, id="phrase"),
    pytest.param(
        {
            "query": {
                "bool": {
                    "must": [{"match": {"title": "blue cat"}}],
                    "should": [{"term": {"tag": "a"}}],
                    "must_not": [{"range": {"price": {"lt": 100}}}],
                }
            },
            "size": 15,
        },
        id="bool",
    ),
    pytest.param(
        {"query": {"match": {"title": "fox jumps over"}}, "from": 40, "size": 25}, id="deep-page"
    ),
]


@pytest.mark.parametrize("body", RANKED)
def test_ranked_search_equals_one_index(pair, body):
    one, sharded = pair
    expected = one.search(body)
    got = sharded.search(body)
    assert got["total_hits"] == expected["total_hits"]
    expected_hits = [{k: h[k] for k in h.keys()} for h in expected["hits"]]
    assert len(got["hits"]) == len(expected_hits) > 0
    assert_same_ranking(got["hits"], expected_hits)
    by_id = {h["_id"]: h for h in expected_hits}
    for hit in got["hits"]:
        assert set(hit) == set(by_id.get(hit["_id"], hit))
        if hit["_id"] in by_id:
            assert hit["_source"] == by_id[hit["_id"]]["_source"]


SORTED = [
    pytest.param({"query": {"match": {"title": "red"}}, "sort": ["price"], "size": 30}, id="price"),
    pytest.param(
        {
            "query": {"match_all": {}},
            "sort": [{"tag": {"order": "desc", "missing": "_first"}}, {"price": "asc"}],
            "from": 30,
            "size": 40,
        },
        id="two-keys-missing-first",
    ),
    pytest.param(
        {"query": {"match": {"title": "dog"}}, "sort": ["price"], "search_after": [500], "size": 25},
        id="search-after",
    ),
    pytest.param({"sort": [{"rating": "desc"}, "price"], "size": 50}, id="no-query"),
]


@pytest.mark.parametrize("body", SORTED)
def test_sorted_search_equals_one_index(pair, body):
    one, sharded = pair
    expected = one.search(body)
    got = sharded.search(body)
    assert got["total_hits"] == expected["total_hits"]
    assert [h["_id"] for h in got["hits"]] == [h["_id"] for h in expected["hits"]]
    assert [h["sort"] for h in got["hits"]] == [h["sort"] for h in expected["hits"]]


def test_search_after_pages_through_everything_once(pair):
    one, sharded = pair
    body = {"query": {"match_all": {}}, "sort": ["price"], "size": 70}
    seen = []
    while True:
        hits = sharded.search(body)["hits"]
        if not hits:
            break
        seen += [h["_id"] for h in hits]
        body["search_after"] = hits[-1]["sort"]
    assert len(seen) == len(set(seen)) == one.count({"match_all": {}})


@pytest.mark.parametrize("field", ["tag", "stars"])
def test_collapse_equals_one_index(pair, field):
    one, sharded = pair
    body = {"query": {"match": {"title": "quick lazy"}}, "collapse": {"field": field}, "size": 10}
    expected = one.search(body)
    got = sharded.search(body)
    assert got["total_hits"] == expected["total_hits"]
    assert [(h["_source"].get(field), round(h["_score"], 4)) for h in got["hits"]] == [
        (h["_source"].get(field), round(h["_score"], 4)) for h in expected["hits"]
    ]
    # The column values fetched for the merge are not shown unless asked for.
    assert all("fields" not in h for h in got["hits"])


AGGREGATIONS = [
    pytest.param(
        {"tags": {"terms": {"field": "tag", "size": 4}, "aggs": {"p": {"avg": {"field": "price"}},
                                                               "r": {"max": {"field": "rating"}}}}},
        id="terms-with-metrics",
    ),
    pytest.param(
        {"h": {"histogram": {"field": "price", "interval": 100},
               "aggs": {"s": {"stats": {"field": "price"}}}}},
        id="histogram-with-stats",
    ),
    pytest.param(
        {"f": {"filter": {"term": {"title": "fox"}},
               "aggs": {"t": {"terms": {"field": "tag"}}, "n": {"value_count": {"field": "tag"}}}},
         "r": {"range": {"field": "price", "ranges": [{"to": 250}, {"from": 250}]}}},
        id="filter-and-range",
    ),
    pytest.param(
        {"c": {"cardinality": {"field": "tag"}},
         "h": {"histogram": {"field": "price", "interval": 250},
               "aggs": {"c": {"cardinality": {"field": "price"}}}}},
        id="cardinality",
    ),
]


@pytest.mark.parametrize("aggs", AGGREGATIONS)
def test_aggregations_equal_one_index(pair, aggs):
    one, sharded = pair
    body = {"query": {"match": {"title": "red blue green"}}, "aggs": aggs, "size": 3}
    expected = one.search(body)
    got = sharded.search(body)
    assert got["aggregations"] == expected["aggregations"]
    assert got["total_hits"] == expected["total_hits"]


def test_percentiles_within_the_digest_bounds(pair):
    one, sharded = pair
    body = {"aggs": {"p": {"percentiles": {"field": "price", "percents": [5, 50, 95]}}}}
    expected = one.search(body)["aggregations"]["p"]
    got = sharded.search(body)["aggregations"]["p"]
    assert got["count"] == expected["count"]
    for percent in ("5", "50", "95"):
        # Prices spread over 0..999: a digest of compression 100 is off by far less than 2%.
        assert got[percent] == pytest.approx(expected[percent], abs=20)


def test_aggregation_kinds_without_a_merge_across_shards_say_so(pair):
    _, sharded = pair
    with pytest.raises(ValueError, match="is not supported yet"):
        sharded.search({"query": {"match_all": {}}, "aggs": {"c": {"top_hits": {}}}})
    with pytest.raises(ValueError, match="knn on a sharded index is not supported yet"):
        sharded.search({"knn": {"field": "v", "query_vector": [1.0]}})


def test_documents_by_id_count_and_delete_by_query(pair, client, tmp_path):
    one, sharded = pair
    assert sharded.get("d6") == one.get("d6")
    assert sharded.get("d5") is None
    for query in ({"match": {"title": "fox"}}, {"range": {"price": {"gte": 900}}}):
        assert sharded.count(query) == one.count(query)

    fresh = ShardedIndex.create(tmp_path / "s", MAPPING, shards=3, client=client)
    fresh.bulk([{"title": "x", "price": i} for i in range(30)])  # ids generated here
    assert fresh.count({"match_all": {}}) == 30
    assert fresh.delete_by_query({"range": {"price": {"lt": 10}}}) == 10
    assert fresh.count({"match_all": {}}) == 20
    reopened = ShardedIndex.open(tmp_path / "s", client=client)
    assert reopened.shard_count == 3
    assert reopened.count({"match_all": {}}) == 20


def test_importing_kesa_and_kesa_sharded_does_not_import_dask():
    code = (
        "import sys, kesa, kesa.sharded; "
        "assert not {'dask', 'distributed'} & set(sys.modules), sorted(sys.modules)"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_engine_hooks_refuse_malformed_statistics_and_partials(tmp_path):
    index = kesa.Index.create(str(tmp_path / "i.kesa"), MAPPING)
    index.bulk(documents(10))
    body = {"query": {"match": {"title": "fox"}}, "aggs": {"t": {"terms": {"field": "tag"}}}}
    with pytest.raises(ValueError, match="invalid statistics: doc_count"):
        index._search_with_statistics(body, {"doc_count": -1})
    results, partials = index._search_with_statistics(body, {})
    assert isinstance(partials, bytes) and "aggregations" not in results.keys()
    merged = kesa.Index._merge_aggregation_partials(body, [partials, partials])
    single = index.search(body)["aggregations"]["t"]["buckets"]
    assert [b["doc_count"] for b in merged["t"]["buckets"]] == [2 * b["doc_count"] for b in single]
    with pytest.raises(ValueError, match="malformed aggregation partials"):
        kesa.Index._merge_aggregation_partials(body, [partials[:-1]])
    with pytest.raises(TypeError, match="partials"):
        kesa.Index._merge_aggregation_partials(body, ["text"])


def test_routing_is_stable_and_spreads_ids():
    assert shard_of("d1", 4) == shard_of("d1", 4)
    counts = [0] * 4
    for i in range(400):
        counts[shard_of(f"id-{i}", 4)] += 1
    assert min(counts) > 60


def test_split_existing_index_keeps_every_document(client, tmp_path):
    one = kesa.Index.create(str(tmp_path / "one.kesa"), MAPPING)
    one.bulk(documents(120))
    split = ShardedIndex.split(
        tmp_path / "one.kesa", tmp_path / "split", shards=3, client=client, batch_size=50
    )
    assert split.count({"match_all": {}}) == 120
    body = {"query": {"match": {"title": "quick fox"}}, "size": 20}
    expected = [{k: h[k] for k in h.keys()} for h in one.search(body)["hits"]]
    assert_same_ranking(split.search(body)["hits"], expected)


@pytest.mark.parametrize("damage", ["missing", "truncated", "garbage"])
def test_missing_or_corrupt_shard_fails_naming_it(client, tmp_path, damage):
    sharded = ShardedIndex.create(tmp_path / "s", MAPPING, shards=3, client=client)
    sharded.bulk(documents(30))
    path = sharded.paths[1]
    if damage == "missing":
        os.remove(path)
    elif damage == "truncated":
        with open(path, "r+b") as f:
            f.truncate(100)
    else:
        with open(path, "r+b") as f:
            f.write(b"\xff" * 4096)
    for request in (
        lambda: sharded.search({"match": {"title": "fox"}}),
        lambda: sharded.count({"match_all": {}}),
    ):
        with pytest.raises(ShardError, match=r"shard 1 \(.*shard-0001\.kesa\)") as failure:
            request()
        assert failure.value.shard == 1


def test_bulk_failing_on_one_shard_names_the_committed_shards(client, tmp_path):
    sharded = ShardedIndex.create(tmp_path / "s", MAPPING, shards=3, client=client)
    docs = documents(30)
    # Another writer holds shard 2's lock for the whole bulk.
    holder = kesa.Index.open(sharded.paths[2])
    holder.add({"_id": "held", "title": "held"})
    with pytest.raises(ShardedBulkError) as failure:
        sharded.bulk(docs)
    error = failure.value
    assert list(error.failed) == [2] and "locked by another writer" in error.failed[2]
    assert error.committed == [0, 1]
    del holder
    expected = sum(1 for d in docs if shard_of(d["_id"], 3) != 2) + 1
    assert sharded.count({"match_all": {}}) == expected

    # An item that is not a document is refused before any shard writes.
    with pytest.raises(ValueError, match="bulk item 1: "):
        sharded.bulk([{"_id": "new", "title": "x"}, "not a document"])
    assert sharded.get("new") is None
