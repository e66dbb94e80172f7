"""Full-text, phrase and span queries through Index.search."""

import pytest

import kesa

MAPPING = {
    "properties": {
        "title": {"type": "text"},
        "body": {"type": "text"},
        "tag": {"type": "keyword"},
    }
}

TITLES = [
    "the quick fox",
    "quick brown fox",
    "fox quick",
    "a lazy dog",
    "brown bread",
]


@pytest.fixture
def titles(tmp_path):
    index = kesa.Index.create(str(tmp_path / "titles.kesa"), MAPPING)
    index.bulk(
        [
            {"_id": f"t{i}", "title": title, "body": "fox" if i == 3 else "", "tag": title}
            for i, title in enumerate(TITLES)
        ]
    )
    return index


def titles_of(results):
    return sorted(hit["_source"]["title"] for hit in results["hits"])


@pytest.mark.parametrize(
    ("query", "expected"),
    [
        ({"match": {"title": "Quick DOG"}}, [*TITLES[:4]]),
        ({"match": {"title": ""}}, []),
        ({"match_phrase": {"title": "quick fox"}}, ["the quick fox"]),
        ({"match_phrase": {"title": "fox quick"}}, ["fox quick"]),
        ({"match_phrase": {"tag": "quick fox"}}, []),
        (
            {"match_bool_prefix": {"title": "lazy br"}},
            ["a lazy dog", "brown bread", "quick brown fox"],
        ),
        ({"multi_match": {"query": "fox", "fields": ["title", "body"]}}, [*TITLES[:4]]),
        (
            {
                "span_near": {
                    "clauses": [{"span_term": {"title": "fox"}}, {"span_term": {"title": "quick"}}],
                    "slop": 0,
                    "in_order": False,
                }
            },
            ["fox quick", "the quick fox"],
        ),
        (
            {
                "span_not": {
                    "include": {"span_term": {"title": "quick"}},
                    "exclude": {"span_term": {"title": "brown"}},
                }
            },
            ["fox quick", "the quick fox"],
        ),
    ],
)
def test_full_text_queries_find_their_documents(titles, query, expected):
    results = titles.search(query)
    assert titles_of(results) == sorted(expected)
    assert results["total_hits"]["value"] == len(expected)


def test_match_scores_add_up_and_rank(titles):
    fox = {
        hit["_doc_id"]: hit["_score"] for hit in titles.search({"match": {"title": "fox"}})["hits"]
    }
    quick = {
        hit["_doc_id"]: hit["_score"]
        for hit in titles.search({"match": {"title": "quick"}})["hits"]
    }
    both = titles.search({"match": {"title": "quick fox"}})["hits"]
    for hit in both:
        assert hit["_score"] == pytest.approx(
            fox.get(hit["_doc_id"], 0) + quick.get(hit["_doc_id"], 0)
        )
    # The phrase scores above zero, and counts with the other clauses of a bool.
    phrase = titles.search(
        {
            "bool": {
                "must": [{"match_phrase": {"title": "quick fox"}}],
                "filter": [{"term": {"tag": "the quick fox"}}],
            }
        }
    )["hits"]
    assert len(phrase) == 1 and phrase[0]["_score"] > 1.0
    assert titles.count({"match_phrase": {"title": "quick fox"}}) == 1
