"""The nested query and inner hits as Python sees them: which parents match, the "inner_hits" key
of a hit and its shape, paging and naming of inner hits, where in a query they are found, and
what deletes, replacements and merges do to children."""

import pytest

import kesa

MAPPING = {
    "properties": {
        "tag": {"type": "keyword"},
        "comments": {"type": "nested"},
        "comments.author": {"type": "keyword"},
        "comments.text": {"type": "text"},
        "comments.votes": {"type": "long"},
    }
}

# p0 has no comment, p1 one, p2 three. Comment scores under SCORED: cid 6, bob 1, ann 1 (a tie
# with bob, kept in document order), and ann's comment on p1 2.
DOCUMENTS = [
    {"_id": "p0", "tag": "a"},
    {"_id": "p1", "tag": "b", "comments": [{"author": "ann", "text": "good stuff", "votes": 3}]},
    {"_id": "p2", "tag": "b", "comments": [
        {"author": "bob", "text": "good good", "votes": 5},
        {"author": "ann", "text": "bad", "votes": 1},
        {"author": "cid", "text": "good", "votes": 9},
    ]},
]

SCORED = {"bool": {"should": [
    {"constant_score": {"filter": {"term": {"comments.author": "cid"}}, "boost": 5}},
    {"constant_score": {"filter": {"term": {"comments.author": "ann"}}, "boost": 1}},
    {"constant_score": {"filter": {"match": {"comments.text": "good"}}, "boost": 1}},
]}}


def nested(query, **options):
    return {"nested": {"path": "comments", "query": query, **options}}


@pytest.fixture(params=[None, 0], ids=["one segment", "one segment per document"])
def index(request, tmp_path):
    budget = {} if request.param is None else {"memory_budget": request.param}
    index = kesa.Index.create(str(tmp_path / "nested.kesa"), MAPPING, **budget)
    index.bulk(DOCUMENTS)
    return index


def hits_by_id(index, query, **request):
    return {hit["_id"]: hit for hit in index.search({"query": query, **request})["hits"]}


def comment(offset, score, source):
    return {"_nested": {"field": "comments", "offset": offset}, "_score": score, "_source": source}


BOB = DOCUMENTS[2]["comments"][0]
ANN = DOCUMENTS[2]["comments"][1]
CID = DOCUMENTS[2]["comments"][2]


@pytest.mark.parametrize(("query", "expected"), [
    ({"term": {"comments.author": "ann"}}, {"p1", "p2"}),
    ({"range": {"comments.votes": {"gte": 4}}}, {"p2"}),
    ({"term": {"comments.votes": 3}}, {"p1"}),
    ({"match_all": {}}, {"p1", "p2"}),          # a parent without children never matches
    ({"term": {"tag": "b"}}, set()),             # the parent's own fields are not the children's
    ({"term": {"comments.author": "zed"}}, set()),
])
def test_parents_matched_through_their_children(index, query, expected):
    assert set(hits_by_id(index, nested(query))) == expected
    assert index.count(nested(query)) == len(expected)


def test_a_parent_scores_its_best_child(index):
    scores = {id_: hit["_score"] for id_, hit in hits_by_id(index, nested(SCORED)).items()}
    assert scores == {"p1": 2.0, "p2": 6.0}


@pytest.mark.parametrize(("query", "total"), [
    ({"match_all": {}}, 3),
    ({"term": {"comments.author": "ann"}}, 0),
    ({"range": {"comments.votes": {"gte": 0}}}, 0),
])
def test_top_level_queries_see_parents_only(index, query, total):
    results = index.search({"query": query, "size": 100})
    assert results["total_hits"]["value"] == total
    assert all(hit["_id"] in {"p0", "p1", "p2"} for hit in results["hits"])
    assert index.count(query) == total


def test_the_inner_hits_of_a_hit(index):
    hit = hits_by_id(index, nested({"match": {"comments.text": "good"}}, inner_hits={}))["p2"]
    assert "inner_hits" in hit.keys()
    inner = hit["inner_hits"]
    assert list(inner) == ["comments"]
    assert inner["comments"]["hits"]["total"] == {"value": 2, "relation": "eq"}
    children = inner["comments"]["hits"]["hits"]
    assert [(c["_nested"]["offset"], c["_source"]) for c in children] in (
        [(0, BOB), (2, CID)], [(2, CID), (0, BOB)])
    assert children[0]["_score"] >= children[1]["_score"]
    assert hit["inner_hits"] is inner  # built once, then cached


@pytest.mark.parametrize(("inner_hits", "name", "children"), [
    ({}, "comments", [comment(2, 6.0, CID), comment(0, 1.0, BOB), comment(1, 1.0, ANN)]),
    (True, "comments", [comment(2, 6.0, CID), comment(0, 1.0, BOB), comment(1, 1.0, ANN)]),
    ({"size": 1, "from": 1}, "comments", [comment(0, 1.0, BOB)]),
    ({"size": 0}, "comments", []),
    ({"from": 5}, "comments", []),
    ({"name": "c", "size": 2}, "c", [comment(2, 6.0, CID), comment(0, 1.0, BOB)]),
])
def test_inner_hits_page_and_name(index, inner_hits, name, children):
    hit = hits_by_id(index, nested(SCORED, inner_hits=inner_hits))["p2"]
    assert hit["inner_hits"] == {
        name: {"hits": {"total": {"value": 3, "relation": "eq"}, "hits": children}}}


WITH_INNER_HITS = nested({"term": {"comments.author": "cid"}}, inner_hits={})


@pytest.mark.parametrize(("query", "found"), [
    (WITH_INNER_HITS, True),
    ({"bool": {"must": [WITH_INNER_HITS]}}, True),
    ({"bool": {"should": [{"term": {"tag": "a"}}, WITH_INNER_HITS]}}, True),
    ({"bool": {"filter": [WITH_INNER_HITS]}}, True),
    ({"dis_max": {"queries": [WITH_INNER_HITS]}}, False),
    ({"constant_score": {"filter": WITH_INNER_HITS}}, False),
    ({"function_score": {"query": WITH_INNER_HITS}}, False),
])
def test_where_inner_hits_are_found(index, query, found):
    hit = hits_by_id(index, query)["p2"]
    assert ("inner_hits" in hit.keys()) is found
    if found:
        assert [c["_source"] for c in hit["inner_hits"]["comments"]["hits"]["hits"]] == [CID]
    else:
        assert hit["inner_hits"] is None


def test_hits_without_matching_children_have_no_inner_hits(index):
    # p0 has no children, p1's only child fails the inner query; both match the other clause.
    query = {"bool": {"should": [{"terms": {"tag": ["a", "b"]}}, WITH_INNER_HITS]}}
    hits = hits_by_id(index, query)
    assert set(hits) == {"p0", "p1", "p2"}
    for id_ in ("p0", "p1"):
        assert "inner_hits" not in hits[id_].keys()
        assert hits[id_]["inner_hits"] is None
        assert "inner_hits" not in hits[id_]
        assert hits[id_].get("inner_hits", "absent") is None  # a table key: item access
    # No query, no inner hits.
    assert all("inner_hits" not in hit.keys() for hit in index.search({"size": 10})["hits"])


def test_deleted_and_replaced_parents_leave_every_result(index):
    by_ann = nested({"term": {"comments.author": "ann"}}, inner_hits={})
    assert index.delete("p2")
    assert set(hits_by_id(index, by_ann)) == {"p1"}
    index.add({"_id": "p1", "comments": [{"author": "eve", "text": "good"}]})
    assert hits_by_id(index, by_ann) == {}
    assert index.count({"match_all": {}}) == 2
    for _ in range(2):  # before and after the merge
        hit = hits_by_id(index, nested({"match": {"comments.text": "good"}}, inner_hits={}))
        assert list(hit) == ["p1"]
        assert hit["p1"]["inner_hits"]["comments"]["hits"]["hits"][0]["_source"] == {
            "author": "eve", "text": "good"}
        index.force_merge()


def test_results_survive_a_merge(index):
    query = nested(SCORED, inner_hits={"size": 5})
    def scored_inner_hits():
        return {id_: (hit["_score"], hit["inner_hits"])
                for id_, hit in hits_by_id(index, query).items()}

    before = scored_inner_hits()
    index.force_merge()
    assert scored_inner_hits() == before


def test_an_index_without_nested_fields_matches_nothing(tmp_path):
    index = kesa.Index.create(str(tmp_path / "flat.kesa"),
                              {"properties": {"comments.author": {"type": "keyword"}}})
    index.add({"comments": [{"author": "ann"}]})
    assert index.search(nested({"match_all": {}}, inner_hits={}))["hits"] == []
    assert index.count({"match_all": {}}) == 1
