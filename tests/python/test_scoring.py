"""Relevance: scores independent of the segment layout, filters that do not reorder, and the
compound queries that combine or rescore other queries."""

import math

import pytest

import kesa

MAPPING = {
    "properties": {
        "title": {"type": "text"},
        "body": {"type": "text"},
        "tag": {"type": "keyword"},
        "n": {"type": "long"},
    }
}

WORDS = ["red", "fox", "quick", "dog", "lazy", "brown", "cat"]


def documents():
    """Forty documents over a small vocabulary with lengths that vary inside every run of four."""
    state = 11
    docs = []
    for i in range(40):
        words = []
        for _ in range(2 + i % 4):
            state = (state * 1103515245 + 12345) % 2**32
            words.append(WORDS[(state >> 16) % 7])
        docs.append(
            {
                "_id": f"d{i}",
                "title": " ".join(words),
                "body": f"{WORDS[(i * 3) % 7]} {WORDS[(i * 5 + 1) % 7]}",
                "tag": WORDS[i % 3],
                "n": i,
            }
        )
    return docs


LAYOUT_QUERIES = [
    {"term": {"title": "fox"}},
    {"term": {"tag": "red"}},
    {"match": {"title": "quick brown cat"}},
    {"match_phrase": {"title": "quick fox"}},
    {"multi_match": {"query": "lazy dog", "fields": ["title", "body"]}},
    {
        "bool": {
            "must": [{"match": {"title": "red"}}],
            "should": [{"term": {"body": "cat"}}],
            "must_not": [{"term": {"tag": "fox"}}],
        }
    },
    {
        "bool": {
            "should": [{"match_phrase": {"title": "brown dog"}}, {"term": {"title": "lazy"}}],
            "filter": [{"term": {"tag": "red"}}],
        }
    },
    {"dis_max": {"queries": [{"match": {"title": "dog"}}, {"match": {"body": "dog"}}],
                 "tie_breaker": 0.3}},
]


def scores(index, query):
    return {hit["_id"]: hit["_score"] for hit in index.search(query, size=100)["hits"]}


@pytest.fixture
def layouts(tmp_path):
    """The same documents as one segment, as ten, and as ten merged into one."""
    docs = documents()
    one = kesa.Index.create(str(tmp_path / "one.kesa"), MAPPING)
    one.bulk(docs)
    ten = kesa.Index.create(str(tmp_path / "ten.kesa"), MAPPING)
    merged = kesa.Index.create(str(tmp_path / "merged.kesa"), MAPPING)
    for start in range(0, 40, 4):
        ten.bulk(docs[start : start + 4])
        merged.bulk(docs[start : start + 4])
    merged.force_merge()
    return one, ten, merged


@pytest.mark.parametrize("query", LAYOUT_QUERIES)
def test_scores_do_not_depend_on_the_segment_layout(layouts, query):
    one, ten, merged = layouts
    expected = scores(one, query)
    assert expected
    assert scores(ten, query) == expected
    assert scores(merged, query) == expected
    # The ranking is the same too (ties aside, which any order may break).
    ranked = [hit["_score"] for hit in ten.search(query, size=100)["hits"]]
    assert ranked == sorted(expected.values(), reverse=True)


@pytest.mark.parametrize(
    "restriction",
    [
        {"filter": [{"match_phrase": {"title": "quick fox"}}]},
        {"must_not": [{"match_phrase": {"title": "quick fox"}}]},
        {"filter": [{"span_near": {"clauses": [{"span_term": {"title": "lazy"}},
                                               {"span_term": {"title": "dog"}}],
                                   "slop": 2, "in_order": False}}]},
        {"filter": [{"bool": {"should": [{"match_phrase": {"title": "red dog"}},
                                         {"match_phrase": {"title": "cat lazy"}}]}}]},
    ],
)
def test_a_phrase_filter_does_not_reorder(tmp_path, restriction):
    index = kesa.Index.create(str(tmp_path / "i.kesa"), MAPPING)
    index.bulk(documents())
    scoring = {"match": {"title": "quick red lazy dog"}}
    plain = scores(index, scoring)
    restricted = scores(index, {"bool": {"must": [scoring], **restriction}})
    assert restricted
    shifts = {round(score - plain[id_], 4) for id_, score in restricted.items()}
    assert len(shifts) == 1
    ids = list(restricted)
    for a in ids:
        for b in ids:
            assert (restricted[a] < restricted[b]) == (plain[a] < plain[b])


@pytest.fixture
def five(tmp_path):
    index = kesa.Index.create(str(tmp_path / "five.kesa"), MAPPING)
    index.bulk(
        [
            {"_id": "a16", "tag": "a", "n": 16, "title": "y"},
            {"_id": "a3", "tag": "a", "n": 3, "title": "x y"},
            {"_id": "a-", "tag": "a"},
            {"_id": "a0", "tag": "a", "n": 0},
            {"_id": "b", "tag": "b", "title": "x"},
        ]
    )
    return index


THREE = {"constant_score": {"filter": {"term": {"tag": "a"}}, "boost": 3}}


def function_score(**options):
    return {"function_score": {"query": THREE, **options}}



@pytest.mark.parametrize(
    ("query", "expected"),
    [
        (
            {"dis_max": {"queries": [
                {"constant_score": {"filter": {"term": {"tag": "a"}}, "boost": 2}},
                {"constant_score": {"filter": {"term": {"tag": "a"}}, "boost": 1}},
            ], "tie_breaker": 0.5}},
            {"a16": 2.5, "a3": 2.5, "a-": 2.5, "a0": 2.5},
        ),
        (
            {"dis_max": {"queries": [
                {"constant_score": {"filter": {"term": {"tag": "a"}}, "boost": 2}},
                {"constant_score": {"filter": {"term": {"tag": "a"}}, "boost": 1}},
            ]}},
            {"a16": 2, "a3": 2, "a-": 2, "a0": 2},
        ),
        (THREE, {"a16": 3, "a3": 3, "a-": 3, "a0": 3}),
        (
            {"boosting": {"positive": THREE, "negative": {"term": {"title": "y"}},
                          "negative_boost": 0.25}},
            {"a16": 0.75, "a3": 0.75, "a-": 3, "a0": 3},
        ),
        (
            function_score(field_value_factor={"field": "n", "factor": 2, "modifier": "sqrt",
                                               "missing": 1}),
            {"a16": 24, "a3": pytest.approx(3 * 2 * math.sqrt(3), rel=1e-6), "a-": 6, "a0": 0},
        ),
        # A "weight" alone multiplies once, not squared.
        (function_score(weight=2), {"a16": 6, "a3": 6, "a-": 6, "a0": 6}),
        (
            function_score(functions=[{"weight": 2}, {"weight": 5}], score_mode="max",
                           boost_mode="sum"),
            {"a16": 8, "a3": 8, "a-": 8, "a0": 8},
        ),
    ],
)
def test_compound_scores(five, query, expected):
    assert scores(five, query) == expected


def test_random_score_with_seed_zero_gives_the_first_document_zero(five):
    got = scores(five, function_score(random_score={"seed": 0}, boost_mode="replace"))
    assert got["a16"] == 0
    assert all(0 <= value < 0.5 for value in got.values())
    # The same seed gives the same values, search after search.
    assert got == scores(five, function_score(random_score={"seed": 0}, boost_mode="replace"))


def test_function_score_ranks_by_a_numeric_field(five):
    query = function_score(field_value_factor={"field": "n", "modifier": "log1p"},
                           boost_mode="replace")
    hits = five.search(query)["hits"]
    assert [hit["_id"] for hit in hits] == ["a16", "a3", "a-", "a0"]


@pytest.mark.parametrize(
    ("source", "params", "expected"),
    [
        ("_score * 2 + 1", {}, 7),
        ("factor * _score", {"factor": 2.5}, 7.5),
        ("factor * _score", {}, 0),
        ("doc['n'].value", {}, 0),
        ("Math.max(_score, 4) % 3", {}, 1),
    ],
)
def test_script_score(five, source, params, expected):
    query = {"script_score": {"query": THREE, "script": {"source": source, "params": params}}}
    assert set(scores(five, query).values()) == {expected}


def test_hostile_scripts_evaluate(five):
    for source in ["(" * 100_000 + "1" + ")" * 100_000, "1 +" * 300_000, "\x00\xff[]'\"",
                   "Math." * 50_000]:
        query = {"script_score": {"query": THREE, "script": {"source": source}}}
        assert len(scores(five, query)) == 4
