"""Paging by search_after: walking every page from the previous page's last "sort" values gives
exactly the full sorted list, for every kind of sort key, in one segment and in many."""

import random

import pytest

import kesa

MAPPING = {
    "properties": {
        "body": {"type": "text"},
        "k": {"type": "long"},
        "f": {"type": "double"},
        "s": {"type": "keyword"},
        "u": {"type": "long"},
    }
}

WORDS = ["quick", "fox", "lazy", "dog", "brown"]


def documents(count=60):
    rng = random.Random(7)
    out = []
    for u in range(count):
        doc = {"_id": f"d{u:02}", "u": u,
               # Few distinct texts: many documents share a score.
               "body": " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4)))}
        if rng.random() < 0.8:
            doc["k"] = rng.randint(0, 4)  # many ties, some missing
        if rng.random() < 0.8:
            doc["s"] = rng.choice("abc")
        if rng.random() < 0.9:
            doc["f"] = rng.choice([0.1, 0.2, 1e-7, 2.5, -3.25])
        out.append(doc)
    return out


SORTS = {
    "score": ["_score", {"u": "asc"}],
    "numeric asc": [{"k": "asc"}, {"u": "asc"}],
    "numeric desc": [{"k": "desc"}, {"u": "desc"}],
    "float": [{"f": "asc"}, {"u": "desc"}],
    "keyword": [{"s": "asc"}, {"u": "asc"}],
    "keyword desc": [{"s": "desc"}, "_score", {"u": "asc"}],
    "doc": ["_doc"],
    "missing first": [{"k": {"order": "asc", "missing": "_first"}}, {"u": "asc"}],
    "missing last": [{"k": {"order": "desc", "missing": "_last"}}, {"u": "asc"}],
    "several keys": [{"s": "asc"}, {"k": "desc"}, {"f": "asc"}, "_score", {"u": "asc"}],
    "score then doc": ["_score", "_doc"],
}

QUERIES = {
    "match": {"match": {"body": "quick fox"}},
    "match_all": {"match_all": {}},
}


@pytest.fixture(scope="module", params=[None, 0], ids=["one segment", "many segments"])
def index(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("after") / "after.kesa"
    index = kesa.Index.create(str(path), MAPPING, memory_budget=request.param)
    index.bulk(documents())
    return index


@pytest.mark.parametrize("query", QUERIES.values(), ids=QUERIES.keys())
@pytest.mark.parametrize("sort", SORTS.values(), ids=SORTS.keys())
@pytest.mark.parametrize("page", [1, 4])
def test_walking_all_pages_gives_the_full_list_once(index, sort, query, page):
    full = index.search({"query": query, "sort": sort, "size": 100})["hits"]
    expected = [hit["_id"] for hit in full]
    assert len(expected) == index.count(query)
    walked = []
    after = None
    while True:
        body = {"query": query, "sort": sort, "size": page}
        if after is not None:
            body["search_after"] = after
        hits = index.search(body)["hits"]
        if not hits:
            break
        walked.extend(hit["_id"] for hit in hits)
        after = hits[-1]["sort"]
        assert len(walked) <= len(expected), "pages repeat hits"
    assert walked == expected
