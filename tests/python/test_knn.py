"""Nearest-neighbour search as Python sees it: the "knn" member alone and next to a query, its
pages, _source and fields, request errors, deleted documents, documents without a vector, and
recall@10 against numpy brute force."""

import math

import numpy as np
import pytest

import kesa

MAPPING = {
    "properties": {
        "v": {"type": "dense_vector", "dims": 2},
        "tag": {"type": "keyword"},
        "n": {"type": "long"},
        "title": {"type": "text"},
    }
}


def fan(count, vector_every=1):
    """d{n} has the unit vector at n x 10 degrees, so with count <= 19 d{n} is the (n+1)-th
    nearest to [1, 0]; tag "even" or "odd"."""
    documents = []
    for n in range(count):
        document = {"_id": f"d{n}", "n": n, "tag": "even" if n % 2 == 0 else "odd"}
        if n % vector_every == 0:
            angle = math.radians(10 * n)
            document["v"] = [math.cos(angle), math.sin(angle)]
        documents.append(document)
    return documents


@pytest.fixture
def ten(tmp_path):
    index = kesa.Index.create(str(tmp_path / "fan.kesa"), MAPPING)
    index.bulk(fan(10))
    return index


def knn(k=10, vector=(1, 0), **more):
    return {"field": "v", "query_vector": list(vector), "k": k, **more}


def ids(results):
    return [hit["_source"]["_id"] for hit in results["hits"]]


def total(results):
    return (results["total_hits"]["value"], results["total_hits"]["relation"])


@pytest.mark.parametrize(
    ("body", "expected_ids", "expected_total"),
    [
        ({"knn": knn(3)}, ["d0", "d1", "d2"], 3),
        ({"knn": knn(5), "size": 2}, ["d0", "d1"], 5),
        ({"knn": knn(5), "size": 2, "from": 2}, ["d2", "d3"], 5),
        ({"knn": knn(5), "from": 7}, [], 5),
        ({"knn": knn(2, (-1, 0))}, ["d9", "d8"], 2),
        ({"knn": knn(3, num_candidates=1)}, ["d0", "d1", "d2"], 3),
        # k defaults to 10.
        ({"knn": {"field": "v", "query_vector": [1, 0]}, "size": 1}, ["d0"], 10),
        # Fields without vectors give no hits.
        ({"knn": {"field": "tag", "query_vector": [1, 0]}}, [], 0),
        ({"knn": {"field": "nowhere", "query_vector": [1, 0]}}, [], 0),
    ],
)
def test_knn_alone(ten, body, expected_ids, expected_total):
    results = ten.search(body)
    assert ids(results) == expected_ids
    assert total(results) == (expected_total, "eq")


def test_scores_follow_the_cosine_distance(ten):
    hits = ten.search({"knn": knn(10, (3, 0))})["hits"]
    for hit in hits:
        angle = math.radians(10 * hit["_source"]["n"])
        assert hit["_score"] == pytest.approx(1 / (2 - math.cos(angle)), abs=1e-6)
    assert hits[0]["_score"] == 1.0
    assert [hit["_score"] for hit in hits] == sorted((hit["_score"] for hit in hits), reverse=True)


def test_source_filter_and_fields_apply_to_neighbours(ten):
    hit = ten.search({"knn": knn(1), "_source": ["tag"], "fields": ["n"]})["hits"][0]
    assert hit["_source"] == {"tag": "even"}
    assert hit["fields"] == {"n": 0}
    hit = ten.search({"knn": knn(1), "_source": False})["hits"][0]
    assert hit["_source"] is None


def test_hybrid_request_fuses_by_reciprocal_rank(ten):
    # The query ranks d1, d3, d5, ... (equal scores); the neighbours are d0, d1, d2.
    results = ten.search({"query": {"term": {"tag": "odd"}}, "knn": knn(3), "size": 3})
    assert ids(results) == ["d1", "d0", "d3"]
    scores = [hit["_score"] for hit in results["hits"]]
    assert scores == pytest.approx([1 / 61 + 1 / 62, 1 / 61, 1 / 62])
    assert total(results) == (3, "eq")
    # Ranked first in both lists: 2/61.
    first = ten.search({"query": {"term": {"tag": "even"}}, "knn": knn(1)})["hits"][0]
    assert first["_source"]["_id"] == "d0"
    assert first["_score"] == pytest.approx(2 / 61)
    # Later pages come from the same fused list.
    whole = ids(ten.search({"query": {"term": {"tag": "odd"}}, "knn": knn(3), "size": 6}))
    page = ten.search({"query": {"term": {"tag": "odd"}}, "knn": knn(3), "size": 2, "from": 2})
    assert ids(page) == whole[2:4]


@pytest.mark.parametrize(
    ("knn_member", "message"),
    [
        (knn(3, (1, 0, 0)), 'knn query_vector has 3 elements, but dense_vector field "v" has dims 2'),
        (knn(3, ()), 'knn query_vector has 0 elements, but dense_vector field "v" has dims 2'),
        (knn(3, (1, 1e39)), "knn query_vector: every element must be a finite 32-bit float"),
        ({"query_vector": [1, 0]}, "knn requires 'field'"),
        ({"field": "v", "query_vector": "1,0"}, "knn requires 'query_vector'"),
    ],
)
def test_knn_request_errors(ten, knn_member, message):
    for body in ({"knn": knn_member}, {"query": {"match_all": {}}, "knn": knn_member}):
        with pytest.raises(ValueError) as failure:
            ten.search(body)
        assert str(failure.value) == "invalid query: " + message


@pytest.mark.parametrize(
    ("body", "counts"),
    [
        # Alone, the neighbours are the matches the aggregations see.
        ({"knn": knn(3), "size": 1}, {"even": 2, "odd": 1}),
        # Next to a query: its matches and the neighbours, each document once.
        ({"query": {"term": {"tag": "odd"}}, "knn": knn(3), "size": 1}, {"even": 2, "odd": 5}),
        ({"query": {"term": {"tag": "none"}}, "knn": knn(3), "size": 1}, {"even": 2, "odd": 1}),
    ],
)
def test_aggregations_see_the_matches_of_a_knn_request(ten, body, counts):
    body = {**body, "aggs": {"tags": {"terms": {"field": "tag"}}}}
    buckets = ten.search(body)["aggregations"]["tags"]["buckets"]
    assert {bucket["key"]: bucket["doc_count"] for bucket in buckets} == counts


def test_deleted_documents_are_never_neighbours(tmp_path):
    index = kesa.Index.create(str(tmp_path / "deleted.kesa"), MAPPING)
    index.bulk(fan(19))
    for n in (0, 1, 2, 3, 4, 6):
        assert index.delete(f"d{n}")
    # The page is full of the nearest live documents, even with the fewest candidates.
    for extra in ({}, {"num_candidates": 3}):
        results = index.search({"knn": knn(3, **extra)})
        assert ids(results) == ["d5", "d7", "d8"]
        assert total(results) == (3, "eq")
    hybrid = ids(index.search({"query": {"match_all": {}}, "knn": knn(3), "size": 30}))
    assert len(hybrid) == 13
    assert not {"d0", "d1", "d2", "d3", "d4", "d6"} & set(hybrid)
    # After a merge the deleted documents are gone from the graph itself.
    index.force_merge()
    assert ids(index.search({"knn": knn(3)})) == ["d5", "d7", "d8"]


def test_vectors_on_every_third_document(tmp_path):
    index = kesa.Index.create(str(tmp_path / "sparse.kesa"), MAPPING)
    index.bulk(fan(19, vector_every=3))
    results = index.search({"knn": knn(100), "size": 100})
    assert ids(results) == [f"d{n}" for n in range(0, 19, 3)]
    hybrid = index.search({"query": {"term": {"tag": "odd"}}, "knn": knn(2), "size": 3})
    # The neighbours are d0 and d3 (the nearest with a vector), the query's first hits d1, d3.
    assert ids(hybrid)[0] == "d3"
    assert set(ids(hybrid)[1:]) == {"d0", "d1"}


# --- recall ---------------------------------------------------------------------------------


def random_vectors(count, dims, seed):
    return np.random.default_rng(seed).standard_normal((count, dims), dtype=np.float32)


def clustered_vectors(count, dims, seed, clusters=50):
    """Points around cluster centres, spread as far around their centre as the centres around
    the origin, as topics of real embeddings overlap."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dims), dtype=np.float32)
    which = rng.integers(0, clusters, count)
    return centres[which] + rng.standard_normal((count, dims), dtype=np.float32)


def brute_force(vectors, queries, k):
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    unit_queries = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    return np.argsort(-(unit_queries @ unit.T), axis=1, kind="stable")[:, :k]


@pytest.mark.parametrize(
    ("data", "segments"),
    [("random", 1), ("random", 2), ("clustered", 1), ("clustered", 2)],
)
def test_recall_rises_with_num_candidates(tmp_path, data, segments):
    count, dims, k = 20_000, 64, 10
    make = random_vectors if data == "random" else clustered_vectors
    everything = make(count + 100, dims, 17)
    vectors, queries = everything[:count], everything[count:]
    index = kesa.Index.create(
        str(tmp_path / "recall.kesa"), {"properties": {"v": {"type": "dense_vector", "dims": dims}}}
    )
    rows = vectors.tolist()
    part = count // segments
    for start in range(0, count, part):  # one bulk, one segment
        index.bulk([{"_id": str(i), "v": rows[i]} for i in range(start, start + part)])
    truth = brute_force(vectors, queries, k)

    recalls = []
    for candidates in (10, 50, 100, 200, 400):
        found = 0
        for query, expected in zip(queries.tolist(), truth):
            request = {"knn": knn(k, query, num_candidates=candidates), "fields": ["_id"]}
            hits = index.search(request)["hits"]
            found += len({int(hit["fields"]["_id"]) for hit in hits} & set(expected.tolist()))
        recalls.append(found / (len(queries) * k))
    assert recalls == sorted(recalls), recalls
    assert recalls[-1] >= 0.95, recalls
