"""Score explanations: built only when a hit's "_explanation" (or something that depends on it) is
read, and adding up: the top value of every hit's explanation is the hit's "_score" as a 32-bit
float, over generated queries of every scoring kind, on a small generated index and on a sample
of the Debian package corpus."""

import gc
import lzma
import math
import pickle
import random
import re
from pathlib import Path

import numpy as np
import pytest

import kesa

MAPPING = {
    "properties": {
        "title": {"type": "text"},
        "body": {"type": "text"},
        "price": {"type": "double"},
        "n": {"type": "long"},
        "tag": {"type": "keyword"},
    }
}

WORDS = ["red", "fox", "quick", "dog", "lazy", "brown", "cat", "jumps", "over", "the"]


def generated_documents(seed=5, count=90):
    rng = random.Random(seed)
    docs = []
    for i in range(count):
        doc = {
            "_id": f"d{i}",
            "title": " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 6))),
            "tag": rng.choice(WORDS[:4]),
        }
        if rng.random() < 0.8:
            doc["body"] = " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 14)))
        if rng.random() < 0.85:
            doc["n"] = rng.randint(0, 50)
        if rng.random() < 0.85:
            doc["price"] = round(rng.uniform(0, 20), 2)
        docs.append(doc)
    return docs


@pytest.fixture(scope="module")
def small_index(tmp_path_factory):
    """Three segments (one commit per bulk) with a deleted document, so that statistics span
    segments."""
    path = tmp_path_factory.mktemp("explain") / "small.kesa"
    index = kesa.Index.create(str(path), MAPPING)
    docs = generated_documents()
    for start in range(0, len(docs), 30):
        index.bulk(docs[start : start + 30])
    index.delete("d7")
    return index


# --- The query generator ----------------------------------------------------------------------
#
# A Vocabulary says what the generated queries may name: text fields and their words, keyword
# fields and their values, numeric fields. Each kind in QUERY_KINDS turns (rng, vocabulary,
# depth) into one query; compound kinds call `generate` for their children.


class Vocabulary:
    def __init__(self, text_fields, words, keyword_fields, keywords, numeric_fields, numbers):
        self.text_fields = text_fields
        self.words = words
        self.keyword_fields = keyword_fields
        self.keywords = keywords
        self.numeric_fields = numeric_fields
        self.numbers = numbers

    def text(self, rng, most=3):
        return " ".join(rng.choice(self.words) for _ in range(rng.randint(1, most)))


def _term(rng, v, depth):
    if rng.random() < 0.5:
        return {"term": {rng.choice(v.text_fields): rng.choice(v.words)}}
    return {"term": {rng.choice(v.keyword_fields): rng.choice(v.keywords)}}


def _terms(rng, v, depth):
    return {"terms": {rng.choice(v.keyword_fields): rng.sample(v.keywords, 2)}}


def _match(rng, v, depth):
    options = {"query": v.text(rng)}
    if rng.random() < 0.3:
        options["operator"] = "and"
    return {"match": {rng.choice(v.text_fields): options}}


def _match_phrase(rng, v, depth):
    return {"match_phrase": {rng.choice(v.text_fields): v.text(rng, 2)}}


def _match_phrase_prefix(rng, v, depth):
    word = rng.choice(v.words)
    return {"match_phrase_prefix": {rng.choice(v.text_fields): word[: max(1, len(word) - 1)]}}


def _match_bool_prefix(rng, v, depth):
    return {"match_bool_prefix": {rng.choice(v.text_fields): v.text(rng)[:-1] or "a"}}


def _multi_match(rng, v, depth):
    options = {"query": v.text(rng), "fields": list(v.text_fields)}
    if rng.random() < 0.5:
        options["type"] = rng.choice(["best_fields", "most_fields"])
    if rng.random() < 0.3:
        options["tie_breaker"] = 0.3
    return {"multi_match": options}


def _simple_query_string(rng, v, depth):
    return {"simple_query_string": {"query": v.text(rng), "fields": list(v.text_fields)}}


def _prefix(rng, v, depth):
    return {"prefix": {rng.choice(v.text_fields): rng.choice(v.words)[:2]}}


def _wildcard(rng, v, depth):
    return {"wildcard": {rng.choice(v.text_fields): rng.choice(v.words)[:2] + "*"}}


def _regexp(rng, v, depth):
    return {"regexp": {rng.choice(v.text_fields): rng.choice(v.words)[:2] + ".*"}}


def _fuzzy(rng, v, depth):
    word = rng.choice(v.words)
    return {"fuzzy": {rng.choice(v.text_fields): {"value": word[:-1] + "x", "fuzziness": 1}}}


def _range(rng, v, depth):
    low, high = sorted(rng.sample(v.numbers, 2))
    return {"range": {rng.choice(v.numeric_fields): {"gte": low, "lt": high}}}


def _exists(rng, v, depth):
    return {"exists": {"field": rng.choice(v.text_fields + v.numeric_fields)}}


def _span_term(rng, v, depth):
    return {"span_term": {v.text_fields[0]: rng.choice(v.words)}}


def _span_near(rng, v, depth):
    field = v.text_fields[0]
    return {
        "span_near": {
            "clauses": [{"span_term": {field: rng.choice(v.words)}} for _ in range(2)],
            "slop": rng.randint(0, 3),
            "in_order": rng.random() < 0.5,
        }
    }


def _span_not(rng, v, depth):
    field = v.text_fields[0]
    return {
        "span_not": {
            "include": {"span_term": {field: rng.choice(v.words)}},
            "exclude": {"span_term": {field: rng.choice(v.words)}},
        }
    }


def _span_first(rng, v, depth):
    return {"span_first": {"match": _span_term(rng, v, depth), "end": rng.randint(1, 4)}}


def _bool(rng, v, depth):
    clauses = {}
    for kind in ("must", "should", "must_not", "filter"):
        if rng.random() < 0.5:
            clauses[kind] = [generate(rng, v, depth + 1) for _ in range(rng.randint(1, 3))]
    if not any(key in clauses for key in ("must", "should", "filter")):
        clauses["should"] = [generate(rng, v, depth + 1) for _ in range(rng.randint(1, 3))]
    if "should" in clauses and rng.random() < 0.3:
        clauses["minimum_should_match"] = rng.choice([1, 2, "50%", -1])
    return {"bool": clauses}


def _dis_max(rng, v, depth):
    return {
        "dis_max": {
            "queries": [generate(rng, v, depth + 1) for _ in range(rng.randint(1, 3))],
            "tie_breaker": rng.choice([0, 0.3, 1]),
        }
    }


def _boosting(rng, v, depth):
    return {
        "boosting": {
            "positive": generate(rng, v, depth + 1),
            "negative": generate(rng, v, depth + 1),
            "negative_boost": rng.choice([0.1, 0.5]),
        }
    }


def _constant_score(rng, v, depth):
    return {"constant_score": {"filter": generate(rng, v, depth + 1), "boost": rng.choice([1, 2.5])}}


def _function(rng, v):
    choice = rng.randrange(3)
    if choice == 0:
        function = {"weight": rng.choice([0.5, 2, 3])}
    elif choice == 1:
        function = {"random_score": {"seed": rng.randint(0, 1000)}}
    else:
        function = {
            "field_value_factor": {
                "field": rng.choice(v.numeric_fields),
                "factor": rng.choice([0.5, 1, 2]),
                "modifier": rng.choice(MODIFIERS),
                "missing": rng.choice([0, 1, 4]),
            }
        }
        if rng.random() < 0.4:
            function["weight"] = rng.choice([0.5, 3])
    if rng.random() < 0.3:
        function["filter"] = _term(rng, v, 3)
    return function


MODIFIERS = ["none", "log1p", "log2p", "ln1p", "ln2p", "sqrt", "square", "reciprocal"]
SCORE_MODES = ["multiply", "sum", "avg", "first", "max", "min"]
BOOST_MODES = ["multiply", "replace", "sum", "avg", "max", "min"]


def _function_score(rng, v, depth):
    body = {
        "query": generate(rng, v, depth + 1),
        "functions": [_function(rng, v) for _ in range(rng.randint(0, 3))],
        "score_mode": rng.choice(SCORE_MODES),
        "boost_mode": rng.choice(BOOST_MODES),
    }
    if rng.random() < 0.3:
        body["weight"] = 2
    return {"function_score": body}


SCRIPTS = [
    "_score * 2 + 1",
    "Math.log(_score) + factor",
    "Math.max(_score, 2) - Math.min(_score, 1)",
    "Math.sqrt(Math.abs(_score)) / 3",
    "_score % 0.7 + Math.pow(_score, 2)",
    "Math.ln(_score + 2) * factor",
]


def _script_score(rng, v, depth):
    return {
        "script_score": {
            "query": generate(rng, v, depth + 1),
            "script": {"source": rng.choice(SCRIPTS), "params": {"factor": rng.choice([0.5, 3])}},
        }
    }


def _match_all(rng, v, depth):
    return {"match_all": {}}


# Leaves first: past the depth limit only these are drawn.
LEAF_KINDS = [
    _term,
    _terms,
    _match,
    _match_phrase,
    _match_phrase_prefix,
    _match_bool_prefix,
    _multi_match,
    _simple_query_string,
    _prefix,
    _wildcard,
    _regexp,
    _fuzzy,
    _range,
    _exists,
    _span_term,
    _span_near,
    _span_not,
    _span_first,
    _match_all,
]
COMPOUND_KINDS = [_bool, _dis_max, _boosting, _constant_score, _function_score, _script_score]
QUERY_KINDS = LEAF_KINDS + COMPOUND_KINDS


def generate(rng, v, depth=0):
    kinds = QUERY_KINDS if depth < 3 else LEAF_KINDS
    query = rng.choice(kinds)(rng, v, depth)
    if rng.random() < 0.2:
        # A boost on the query's own object: the parser wraps the query in a boosted node.
        (options,) = query.values()
        if isinstance(options, dict) and query.keys() & {"bool", "dis_max", "match_all"}:
            options["boost"] = rng.choice([0.5, 2, 4])
    return query


# --- Checks ------------------------------------------------------------------------------------

TERM_DESCRIPTION = re.compile(
    r"score\(freq=(\d+)\) = idf \* tf_norm, term=.*, field=.*", re.DOTALL
)


def f32(x):
    return np.float32(x)


def check_term_explanation(explanation):
    """The value of a term explanation is the BM25 formula over its own details, whose idf is
    the formula over the document counts it names."""
    frequency = int(TERM_DESCRIPTION.fullmatch(explanation["description"]).group(1))
    idf, tf, dl, avgdl = (detail["value"] for detail in explanation["details"])
    doc_freq, doc_count = map(
        int, re.fullmatch(r"idf\(docFreq=(\d+), docCount=(\d+)\)",
                          explanation["details"][0]["description"]).groups()
    )
    assert 0 < doc_freq <= doc_count
    assert f32(idf) == f32(math.log((doc_count - doc_freq + 0.5) / (doc_freq + 0.5) + 1))
    assert tf == frequency
    # The value is the score as the scorer computes it (through its table of length norms), so
    # the formula over the rounded details agrees to the last bit or two only.
    expected = tf * 2.2 / ((dl * 0.75 / avgdl + 0.25) * 1.2 + tf) * idf
    assert explanation["value"] == pytest.approx(expected, rel=1e-6)


def check_adds_up(index, query, exact_total=True):
    # An inexact total lets the search skip documents by their score bounds: the scores of the
    # hits it keeps are whole all the same.
    body = {"query": query, "size": 20, "track_total_hits": exact_total}
    hits = index.search(body)["hits"]
    for hit in hits:
        explanation = hit["_explanation"]
        assert explanation is not None, query
        if not math.isfinite(hit["_score"]):
            # JSON has no infinity or NaN: such a value is null.
            assert explanation["value"] is None, (query, hit, explanation)
            continue
        assert f32(explanation["value"]) == f32(hit["_score"]), (query, hit, explanation)
        if TERM_DESCRIPTION.fullmatch(explanation["description"]):
            check_term_explanation(explanation)
        else:
            assert explanation["description"] == f"score(doc={hit['_doc_id']})", (query, explanation)
            assert explanation["details"] == []
    return len(hits)


SMALL_VOCABULARY = Vocabulary(
    ["title", "body"], WORDS, ["tag"], WORDS[:4], ["n", "price"], [0, 3, 10, 25, 40, 60]
)


@pytest.mark.parametrize("seed", range(4))
def test_explanations_add_up_on_generated_queries(small_index, seed):
    rng = random.Random(seed)
    produced = 0
    for i in range(300):
        produced += check_adds_up(small_index, generate(rng, SMALL_VOCABULARY), i % 2 == 0)
    assert produced > 1000  # the generated queries mostly match something


def debian_sample(count=1500):
    for directory in Path(__file__).resolve().parents:
        path = directory / "shared" / "corpora" / "debian-packages.jsonl.xz"
        if path.exists():
            break
    else:
        pytest.skip("the Debian package corpus is not available")
    import json

    docs = []
    with lzma.open(path, "rt", encoding="utf-8") as lines:
        for line in lines:
            docs.append(json.loads(line))
            if len(docs) == count:
                break
    return docs


DEBIAN_MAPPING = {
    "properties": {
        "package": {"type": "keyword"},
        "section": {"type": "keyword"},
        "priority": {"type": "keyword"},
        "summary": {"type": "text"},
        "description": {"type": "text"},
        "tags": {"type": "keyword"},
        "installed_size": {"type": "long"},
        "size": {"type": "long"},
    }
}


def test_explanations_add_up_on_debian_packages(tmp_path):
    docs = debian_sample()
    index = kesa.Index.create(str(tmp_path / "debian.kesa"), DEBIAN_MAPPING)
    index.bulk(docs[:900])
    index.bulk(docs[900:])
    rng = random.Random(17)
    words = sorted(
        {
            word
            for doc in docs[:300]
            for word in re.findall(r"[a-z]{4,}", doc.get("summary", "").lower())
        }
    )
    vocabulary = Vocabulary(
        ["summary", "description"],
        rng.sample(words, 60),
        ["section", "priority"],
        sorted({doc.get("section", "misc") for doc in docs})[:12],
        ["installed_size", "size"],
        [0, 50, 500, 5000, 50000, 500000],
    )
    produced = sum(
        check_adds_up(index, generate(rng, vocabulary), i % 2 == 0) for i in range(400)
    )
    assert produced > 1000


# --- Laziness and the observable keys ------------------------------------------------------------


def test_explanation_is_built_on_first_read_and_cached(small_index):
    hit = small_index.search({"query": {"match": {"title": "fox dog"}}, "size": 1})["hits"][0]
    assert "_explanation" in hit
    assert "_explanation" in hit.keys()
    assert len(hit) == len(hit.keys())
    first = hit["_explanation"]
    assert hit["_explanation"] is first
    assert hit.get("_explanation", None) is first
    assert sorted(first) == ["description", "details", "value"]
    assert f32(first["value"]) == f32(hit["_score"])


@pytest.mark.parametrize("body", [{}, {"sort": [{"n": "asc"}]}], ids=["plain", "sorted"])
def test_hits_without_a_query_have_no_explanation(small_index, body):
    hit = small_index.search({**body, "size": 1})["hits"][0]
    assert "_explanation" not in hit
    assert "_explanation" not in hit.keys()
    assert hit["_explanation"] is None
    assert hit.get("_explanation", 5) is None


def test_explanation_outlives_writes_and_the_index(tmp_path):
    index = kesa.Index.create(str(tmp_path / "t.kesa"), MAPPING)
    index.bulk(generated_documents(count=20))
    hits = index.search({"query": {"term": {"title": "fox"}}})["hits"]
    scores = [hit["_score"] for hit in hits]
    index.bulk(generated_documents(seed=9, count=20))
    index.delete("d1")
    del index
    gc.collect()
    # The explanation is of the search's own snapshot: written and deleted documents after it
    # change nothing.
    assert [f32(hit["_explanation"]["value"]) for hit in hits] == [f32(s) for s in scores]


def test_dict_of_a_hit_holds_its_explanation(small_index):
    hit = small_index.search({"query": {"term": {"tag": "red"}}, "size": 1})["hits"][0]
    as_dict = dict(hit)
    assert list(as_dict) == hit.keys()
    assert as_dict["_explanation"] is hit["_explanation"]
    assert as_dict["_explanation"]["value"] == hit["_score"]

