"""Search options users reach for first, each checked against a brute-force reference computed
here over the documents: match operator, minimum_should_match and fuzziness, bool
minimum_should_match, phrase slop and phrase prefix, min_score, post_filter, multi_match types and
boosts, simple_query_string and highlighting."""

import itertools
import random

import pytest

import kesa

MAPPING = {
    "properties": {
        "title": {"type": "text"},
        "body": {"type": "text"},
        "tag": {"type": "keyword"},
    }
}

VOCABULARY = ["apple", "apply", "ample", "banana", "band", "bandana", "cat", "cart", "car", "dog"]


def make_docs(seed, count, length, vocabulary):
    rng = random.Random(seed)
    return [
        {
            "_id": f"d{i}",
            "title": " ".join(rng.choice(vocabulary) for _ in range(rng.randint(1, length))),
            "body": " ".join(rng.choice(vocabulary) for _ in range(rng.randint(1, length))),
            "tag": rng.choice(["red", "green", "blue"]),
        }
        for i in range(count)
    ]


DOCS = make_docs(7, 60, 6, VOCABULARY)
# Few words, long texts: every order and distance of the phrase words occurs.
PHRASE_DOCS = make_docs(11, 80, 9, ["a", "b", "c", "d"])


def build(path, docs):
    index = kesa.Index.create(str(path), MAPPING)
    # Two batches, so that the documents lie in several segments.
    half = len(docs) // 2
    index.bulk(docs[:half])
    index.bulk(docs[half:])
    return index


@pytest.fixture(scope="module")
def words(tmp_path_factory):
    return build(tmp_path_factory.mktemp("options") / "words.kesa", DOCS)


@pytest.fixture(scope="module")
def phrases(tmp_path_factory):
    return build(tmp_path_factory.mktemp("options") / "phrases.kesa", PHRASE_DOCS)


def ids(index, request):
    results = index.search({"size": 1000, **request})
    hits = results["hits"]
    assert results["total_hits"] == {"relation": "eq", "value": len(hits)}
    return sorted(hit["_id"] for hit in hits)


def expected(docs, predicate):
    return sorted(doc["_id"] for doc in docs if predicate(doc))


def tokens(text):
    return text.split()


def levenshtein(a, b):
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        previous, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (ca != cb))
    return row[-1]


def resolved_count(spec, n):
    """How many of n optional clauses minimum_should_match asks for, from 0 to n."""
    text = str(spec)
    if text.endswith("%"):
        percent = max(-100, min(100, int(text[:-1])))
        share = n * abs(percent) // 100
        count = n - share if percent < 0 else share
    else:
        value = int(text)
        count = n + value if value < 0 else value
    return max(0, min(count, n))


def required_count(spec, n):
    """Optional clauses alone: at least one always matches."""
    return 1 if spec is None else max(1, resolved_count(spec, n))


# --- match: operator and minimum_should_match ------------------------------------------------

MSM_CASES = [None, 1, 2, 3, 4, -1, -2, -5, "2", "-1", "50%", "-50%", "67%", "-34%", "100%",
             "0%", "-100%", "150%"]


@pytest.mark.parametrize("text", ["apple banana cat", "dog car", "apple band cat dog"])
@pytest.mark.parametrize("operator", [None, "or", "and", "AND"])
@pytest.mark.parametrize("msm", MSM_CASES)
def test_match_operator_and_minimum_should_match(words, text, operator, msm):
    options = {"query": text}
    if operator is not None:
        options["operator"] = operator
    if msm is not None:
        options["minimum_should_match"] = msm
    query_tokens = tokens(text)
    n = len(query_tokens)
    need = n if operator in ("and", "AND") else required_count(msm, n)
    want = expected(
        DOCS, lambda doc: sum(t in tokens(doc["title"]) for t in query_tokens) >= need
    )
    assert ids(words, {"query": {"match": {"title": options}}}) == want


def test_match_with_options_scores_like_plain_match_when_all_required(words):
    # "and" sums the same clause scores as a plain match of the documents that match all.
    plain = words.search({"size": 1000, "query": {"match": {"title": "apple banana"}}})
    both = words.search(
        {"size": 1000, "query": {"match": {"title": {"query": "apple banana", "operator": "and"}}}}
    )
    plain_scores = {hit["_id"]: hit["_score"] for hit in plain["hits"]}
    for hit in both["hits"]:
        assert hit["_score"] == pytest.approx(plain_scores[hit["_id"]], rel=1e-6)


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"operator": "xor"}, "invalid query: match query: invalid operator 'xor'"),
        ({"minimum_should_match": "lots"},
         "invalid query: match query: invalid minimum_should_match 'lots'"),
        ({"minimum_should_match": 1.5},
         "invalid query: match query: invalid minimum_should_match '1.5'"),
        ({"fuzziness": 3}, "invalid query: match query: invalid fuzziness '3'"),
        ({"fuzziness": "sometimes"}, "invalid query: match query: invalid fuzziness 'sometimes'"),
    ],
)
def test_match_option_errors(words, options, message):
    with pytest.raises(ValueError) as failure:
        words.search({"match": {"title": {"query": "apple", **options}}})
    assert str(failure.value) == message


# --- match: fuzziness -------------------------------------------------------------------------

INDEXED_TERMS = sorted({t for doc in DOCS for t in tokens(doc["title"])})


def auto_edits(token):
    return 0 if len(token) <= 2 else 1 if len(token) <= 5 else 2


def fuzzy_terms(token, fuzziness, prefix_length, max_expansions):
    edits = auto_edits(token) if fuzziness == "AUTO" else int(fuzziness)
    if edits == 0:
        return {token}
    close = [
        (levenshtein(term, token), term)
        for term in INDEXED_TERMS
        if levenshtein(term, token) <= edits and term.startswith(token[:prefix_length])
    ]
    return {term for _, term in sorted(close)[:max_expansions]}


@pytest.mark.parametrize("text", ["aple", "bnad", "car", "cat", "dg", "bandanna", "xyz", "appel"])
@pytest.mark.parametrize("fuzziness", [0, 1, 2, "1", "AUTO"])
@pytest.mark.parametrize(("prefix_length", "max_expansions"), [(0, 50), (1, 50), (2, 50), (0, 1)])
def test_match_fuzziness(words, text, fuzziness, prefix_length, max_expansions):
    options = {"query": text, "fuzziness": fuzziness, "prefix_length": prefix_length,
               "max_expansions": max_expansions}
    terms = fuzzy_terms(text, fuzziness, prefix_length, max_expansions)
    want = expected(DOCS, lambda doc: bool(terms & set(tokens(doc["title"]))))
    assert ids(words, {"query": {"match": {"title": options}}}) == want


def test_fuzziness_with_and_needs_every_token_within_reach(words):
    text = "aple bnana"
    want = expected(
        DOCS,
        lambda doc: all(
            any(levenshtein(t, w) <= 2 for w in tokens(doc["title"])) for t in tokens(text)
        ),
    )
    query = {"match": {"title": {"query": text, "fuzziness": 2, "operator": "and"}}}
    assert ids(words, {"query": query}) == want


# --- bool: minimum_should_match ---------------------------------------------------------------


@pytest.mark.parametrize("msm", [1, 2, 3, -1, "50%", "-34%", "100%", 0])
@pytest.mark.parametrize("with_must", [False, True])
def test_bool_minimum_should_match(words, msm, with_must):
    should = ["apple", "banana", "cat"]
    query = {"bool": {"should": [{"term": {"title": t}} for t in should],
                      "minimum_should_match": msm}}
    if with_must:
        query["bool"]["must"] = [{"term": {"tag": "red"}}]
    # Next to a must clause, the should clauses are optional unless the minimum asks for some.
    need = resolved_count(msm, len(should)) if with_must else required_count(msm, len(should))

    def matches(doc):
        count = sum(t in tokens(doc["title"]) for t in should)
        return count >= need and (not with_must or doc["tag"] == "red")

    assert ids(words, {"query": query}) == expected(DOCS, matches)


# --- match_phrase slop and match_phrase_prefix ------------------------------------------------


def sloppy_match(doc_tokens, phrase, slop):
    """Some position for every phrase word (distinct positions for a repeated word) whose
    offsets position - index lie within slop of each other."""
    choices = [[p for p, w in enumerate(doc_tokens) if w == word] for word in phrase]
    for chosen in itertools.product(*choices):
        if len(set(chosen)) < len(chosen):
            continue
        offsets = [p - i for i, p in enumerate(chosen)]
        if max(offsets) - min(offsets) <= slop:
            return True
    return False


@pytest.mark.parametrize("phrase", ["a b", "b a", "a b c", "c a b", "a a", "a b a", "d c b a"])
@pytest.mark.parametrize("slop", [0, 1, 2, 3, 5])
def test_match_phrase_slop(phrases, phrase, slop):
    words_of = phrase.split()
    want = expected(PHRASE_DOCS, lambda doc: sloppy_match(tokens(doc["title"]), words_of, slop))
    query = {"match_phrase": {"title": {"query": phrase, "slop": slop}}}
    assert ids(phrases, {"query": query}) == want


def test_transposed_pair_needs_slop_two(tmp_path):
    index = build(tmp_path / "t.kesa", [{"_id": "x", "title": "b a", "body": "", "tag": "t"}])
    for slop, found in [(0, []), (1, []), (2, ["x"])]:
        query = {"match_phrase": {"title": {"query": "a b", "slop": slop}}}
        assert ids(index, {"query": query}) == found


@pytest.mark.parametrize(
    ("text", "slop"),
    [("a b", 0), ("a", 0), ("c", 0), ("b a", 1), ("d c", 2), ("a z", 0)],
)
@pytest.mark.parametrize("max_expansions", [50, 1])
def test_match_phrase_prefix(tmp_path, text, slop, max_expansions):
    docs = make_docs(5, 60, 7, ["a", "ab", "abc", "b", "bc", "c", "d", "dc"])
    index = build(tmp_path / "p.kesa", docs)
    *head, last = text.split()
    terms = sorted({t for doc in docs for t in tokens(doc["title"]) if t.startswith(last)})
    terms = terms[:max_expansions]

    def matches(doc):
        doc_tokens = tokens(doc["title"])
        if not head:
            return bool(set(terms) & set(doc_tokens))
        return any(sloppy_match(doc_tokens, [*head, term], slop) for term in terms)

    query = {"match_phrase_prefix": {"title": {"query": text, "slop": slop,
                                               "max_expansions": max_expansions}}}
    assert ids(index, {"query": query}) == expected(docs, matches)


# --- min_score and post_filter ----------------------------------------------------------------


def all_scores(index, query):
    hits = index.search({"size": 1000, "query": query})["hits"]
    return {hit["_id"]: hit["_score"] for hit in hits}


@pytest.mark.parametrize("size", [0, 3, 1000])
@pytest.mark.parametrize("share", [0.0, 0.3, 0.5, 0.9, 1.0])
def test_min_score(words, size, share):
    query = {"match": {"title": "apple banana cat dog"}}
    scores = all_scores(words, query)
    ordered = sorted(scores.values())
    threshold = ordered[min(int(share * len(ordered)), len(ordered) - 1)]
    kept = {doc_id for doc_id, score in scores.items() if score >= threshold}
    results = words.search({"size": size, "query": query, "min_score": threshold})
    assert results["total_hits"] == {"relation": "eq", "value": len(kept)}
    hits = results["hits"]
    assert len(hits) == min(size, len(kept))
    assert all(hit["_score"] >= threshold for hit in hits)


def test_min_score_with_a_sort_and_aggregations(words):
    query = {"match": {"title": "apple banana"}}
    scores = all_scores(words, query)
    threshold = sorted(scores.values())[len(scores) // 2]
    kept = sorted(doc_id for doc_id, score in scores.items() if score >= threshold)
    results = words.search({"size": 1000, "query": query, "min_score": threshold,
                            "sort": [{"tag": "asc"}], "aggs": {"tags": {"terms": {"field": "tag"}}}})
    assert sorted(hit["_id"] for hit in results["hits"]) == kept
    buckets = results["aggregations"]["tags"]["buckets"]
    assert sum(bucket["doc_count"] for bucket in buckets) == len(kept)


@pytest.mark.parametrize("size", [0, 2, 1000])
@pytest.mark.parametrize("tag", ["red", "blue", "none"])
@pytest.mark.parametrize("with_query", [True, False])
def test_post_filter_leaves_aggregations_unfiltered(words, size, tag, with_query):
    request = {"size": size, "post_filter": {"term": {"tag": tag}},
               "aggs": {"tags": {"terms": {"field": "tag"}}}}
    matching = DOCS
    if with_query:
        request["query"] = {"match": {"title": "apple cat"}}
        matching = [d for d in DOCS if {"apple", "cat"} & set(tokens(d["title"]))]
    results = words.search(request)
    kept = sorted(d["_id"] for d in matching if d["tag"] == tag)
    assert results["total_hits"] == {"relation": "eq", "value": len(kept)}
    assert len(results["hits"]) == min(size, len(kept))
    assert {hit["_id"] for hit in results["hits"]} <= set(kept)
    counts = {}
    for doc in matching:
        counts[doc["tag"]] = counts.get(doc["tag"], 0) + 1
    buckets = {b["key"]: b["doc_count"] for b in results["aggregations"]["tags"]["buckets"]}
    assert buckets == counts


def test_post_filter_with_deleted_documents(tmp_path):
    index = build(tmp_path / "d.kesa", DOCS)
    index.delete("d0")
    index.delete("d1")
    live = [d for d in DOCS if d["_id"] not in ("d0", "d1")]
    got = ids(index, {"query": {"match_all": {}}, "post_filter": {"term": {"tag": "green"}}})
    assert got == expected(live, lambda d: d["tag"] == "green")


# --- multi_match ------------------------------------------------------------------------------


@pytest.mark.parametrize("text", ["apple", "apple band", "cat dog car"])
@pytest.mark.parametrize(
    ("kind", "boosts", "tie"),
    [("most_fields", (1, 1), 0), ("best_fields", (1, 1), 0), ("best_fields", (2, 1), 0.3),
     ("most_fields", (1, 3), 0), (None, (1, 1), 0)],
)
def test_multi_match_types_and_boosts(words, text, kind, boosts, tie):
    fields = [name if boost == 1 else f"{name}^{boost}" for name, boost in zip(("title", "body"), boosts)]
    options = {"query": text, "fields": fields}
    if kind is not None:
        options["type"] = kind
    if tie:
        options["tie_breaker"] = tie
    per_field = [
        {doc_id: score * boost for doc_id, score in all_scores(words, {"match": {name: text}}).items()}
        for name, boost in zip(("title", "body"), boosts)
    ]
    want = {}
    for doc_id in set(per_field[0]) | set(per_field[1]):
        values = [scores[doc_id] for scores in per_field if doc_id in scores]
        if kind == "best_fields":
            want[doc_id] = max(values) + tie * (sum(values) - max(values))
        else:
            want[doc_id] = sum(values)
    got = all_scores(words, {"multi_match": options})
    assert set(got) == set(want)
    for doc_id, score in got.items():
        assert score == pytest.approx(want[doc_id], rel=1e-5)


@pytest.mark.parametrize(("text", "slop"), [("apple banana", 0), ("banana apple", 2), ("cat", 0)])
def test_multi_match_phrase(words, text, slop):
    phrase = text.split()
    want = expected(
        DOCS,
        lambda d: sloppy_match(tokens(d["title"]), phrase, slop)
        or sloppy_match(tokens(d["body"]), phrase, slop),
    )
    query = {"multi_match": {"query": text, "fields": ["title", "body"], "type": "phrase",
                             "slop": slop}}
    assert ids(words, {"query": query}) == want


def test_multi_match_unknown_type(words):
    with pytest.raises(ValueError) as failure:
        words.search({"multi_match": {"query": "a", "fields": ["title"], "type": "cross_fields"}})
    assert str(failure.value) == "invalid query: multi_match: unsupported type 'cross_fields'"


# --- simple_query_string ----------------------------------------------------------------------


def has(doc, word, field="title"):
    return word in tokens(doc[field])


def phrase_in(doc, phrase):
    return sloppy_match(tokens(doc["title"]), phrase.split(), 0)


def prefixed(doc, prefix):
    return any(t.startswith(prefix) for t in tokens(doc["title"]))


SIMPLE_CASES = [
    ("apple banana", "or", lambda d: has(d, "apple") or has(d, "banana")),
    ("apple banana", "and", lambda d: has(d, "apple") and has(d, "banana")),
    ("APPLE", "or", lambda d: has(d, "apple")),
    ("+apple -banana", "or", lambda d: has(d, "apple") and not has(d, "banana")),
    ("+apple cat", "or", lambda d: has(d, "apple")),
    ("-banana", "or", lambda d: not has(d, "banana")),
    ("-banana -apple", "and", lambda d: not has(d, "banana") and not has(d, "apple")),
    ('"apple banana"', "or", lambda d: phrase_in(d, "apple banana")),
    ('"apple banana" dog', "and", lambda d: phrase_in(d, "apple banana") and has(d, "dog")),
    ("ban*", "or", lambda d: prefixed(d, "ban")),
    ("ca* -cat", "or", lambda d: prefixed(d, "ca") and not has(d, "cat")),
    ("apple | banana", "and", lambda d: has(d, "apple") or has(d, "banana")),
    ("apple | banana dog", "and",
     lambda d: (has(d, "apple") or has(d, "banana")) and has(d, "dog")),
    ("dog apple|banana", "and", lambda d: (has(d, "apple") or has(d, "banana")) and has(d, "dog")),
    ("(apple) (banana)", "and", lambda d: has(d, "apple") and has(d, "banana")),
    # Syntax that does not parse degrades to words.
    ('"apple banana', "or", lambda d: has(d, "apple") or has(d, "banana")),
    ("apple +", "or", lambda d: has(d, "apple")),
    ("- apple", "or", lambda d: has(d, "apple")),
    ("apple - + |", "and", lambda d: has(d, "apple")),
    ('apple ""', "and", lambda d: has(d, "apple")),
    ("| apple ||", "and", lambda d: has(d, "apple")),
    ("+", "or", lambda d: False),
    ("", "or", lambda d: False),
    ('""', "or", lambda d: False),
    ("***", "or", lambda d: False),
    ("\\+apple", "or", lambda d: has(d, "apple")),
]


@pytest.mark.parametrize(("text", "operator", "predicate"), SIMPLE_CASES)
def test_simple_query_string(words, text, operator, predicate):
    query = {"simple_query_string": {"query": text, "fields": ["title"],
                                     "default_operator": operator}}
    assert ids(words, {"query": query}) == expected(DOCS, predicate)


def test_simple_query_string_fields_and_boosts(words):
    both = ids(words, {"query": {"simple_query_string": {"query": "+apple",
                                                         "fields": ["title", "body"]}}})
    assert both == expected(DOCS, lambda d: has(d, "apple") or has(d, "apple", "body"))
    plain = all_scores(words, {"simple_query_string": {"query": "apple", "fields": ["title"]}})
    boosted = all_scores(words, {"simple_query_string": {"query": "apple", "fields": ["title^3"]}})
    assert set(plain) == set(boosted)
    for doc_id, score in plain.items():
        assert boosted[doc_id] == pytest.approx(3 * score, rel=1e-6)


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"query": "a"}, "invalid query: simple_query_string: missing 'fields' array"),
        ({"fields": ["title"]}, "invalid query: simple_query_string: missing 'query'"),
        ({"query": "a", "fields": ["title"], "default_operator": "xor"},
         "invalid query: simple_query_string: invalid default_operator 'xor'"),
    ],
)
def test_simple_query_string_request_errors(words, options, message):
    with pytest.raises(ValueError) as failure:
        words.search({"simple_query_string": options})
    assert str(failure.value) == message


# --- highlight --------------------------------------------------------------------------------


def strip_tags(fragment, pre="<em>", post="</em>"):
    return fragment.replace(pre, "").replace(post, "")


def test_highlight_absent_unless_asked(words):
    hit = words.search({"query": {"match": {"title": "apple"}}})["hits"][0]
    assert "highlight" not in hit.keys()
    assert hit["highlight"] is None


@pytest.fixture
def texts(tmp_path):
    index = kesa.Index.create(str(tmp_path / "h.kesa"), MAPPING)
    index.add({"_id": "1", "title": "The quick brown fox jumps over the lazy dog", "body": "",
               "tag": "x"})
    index.add({"_id": "2", "title": "<b>Fish</b> & \"chips\" fox", "body": "", "tag": "x"})
    index.add({"_id": "3", "title": "naïve café ☕ fox " + "ééé " * 40 + "fox ☕ déjà vu",
               "body": ["a fox", "no match", "fox again"], "tag": "x"})
    return index


def highlights(index, query, **options):
    results = index.search({"size": 10, "query": query,
                            "highlight": {"fields": {"title": {}, "body": {}}, **options}})
    return {hit["_id"]: hit["highlight"] for hit in results["hits"]}


def test_highlight_tags_and_terms(texts):
    got = highlights(texts, {"match": {"title": "quick dog"}})
    assert got == {"1": {"title": ["The <em>quick</em> brown fox jumps over the lazy <em>dog</em>"]}}
    got = highlights(texts, {"match_phrase": {"title": "brown fox"}},
                     pre_tags=["["], post_tags=["]"])
    assert got["1"] == {"title": ["The quick [brown] [fox] jumps over the lazy dog"]}


def test_highlight_html_encoder(texts):
    got = highlights(texts, {"match": {"title": "fish"}}, encoder="html")
    assert got["2"] == {"title": ["&lt;b&gt;<em>Fish</em>&lt;/b&gt; &amp; &quot;chips&quot; fox"]}
    raw = highlights(texts, {"match": {"title": "fish"}})
    assert raw["2"] == {"title": ['<b><em>Fish</em></b> & "chips" fox']}


@pytest.mark.parametrize("fragment_size", [1, 5, 18, 30, 100, 1000])
@pytest.mark.parametrize("number_of_fragments", [0, 1, 2, 5])
def test_highlight_fragments_keep_characters_whole(texts, fragment_size, number_of_fragments):
    got = highlights(texts, {"match": {"title": "fox"}}, fragment_size=fragment_size,
                     number_of_fragments=number_of_fragments)
    title = "naïve café ☕ fox " + "ééé " * 40 + "fox ☕ déjà vu"
    fragments = got["3"]["title"]
    assert fragments
    if number_of_fragments == 0:
        assert fragments == [title.replace("fox", "<em>fox</em>")]
    else:
        assert len(fragments) <= number_of_fragments
    for fragment in fragments:
        assert "<em>fox</em>" in fragment
        # Whole characters of the text, in order: the fragment (tags removed) is a piece of it.
        assert strip_tags(fragment) in title
    # Every fox is shown when there are fragments enough.
    if number_of_fragments >= 2 or number_of_fragments == 0:
        assert sum(f.count("<em>fox</em>") for f in fragments) == 2


def test_highlight_array_values_and_fields_without_match(texts):
    got = highlights(texts, {"bool": {"should": [{"match": {"title": "fox"}},
                                                  {"match": {"body": "fox"}}],
                                      "must_not": [{"match": {"title": "quick"}}]}})
    assert got["3"]["body"] == ["a <em>fox</em>", "<em>fox</em> again"]
    assert "body" not in got["2"]
    # Terms of a must_not clause are not highlighted.
    assert set(got) == {"2", "3"}


def test_highlight_prefix_and_fuzzy_terms(texts):
    got = highlights(texts, {"match_phrase_prefix": {"title": "lazy d"}})
    assert got["1"] == {"title": ["The quick brown fox jumps over the <em>lazy</em> <em>dog</em>"]}
    got = highlights(texts, {"match": {"title": {"query": "quck", "fuzziness": "AUTO"}}})
    assert got["1"] == {"title": ["The <em>quick</em> brown fox jumps over the lazy dog"]}
