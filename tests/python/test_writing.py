"""The write path as Python sees it: create with a mapping, add, bulk and what each leaves in
the index file."""

import pytest

import kesa
from index_file import assert_consistent

ID_FIELD = {"_id": {"store": False, "type": "keyword"}}

ANALYSIS = {
    "analyzer": {"folded": {"tokenizer": "standard", "filter": ["lowercase", "asciifolding"]}}
}

# (mapping given to create, mapping persisted in the file)
MAPPINGS = {
    "properties only": (
        {"properties": {"title": {"type": "text"}}},
        {"mappings": {"properties": {**ID_FIELD, "title": {"type": "text"}}}},
    ),
    "under mappings": (
        {"mappings": {"properties": {"tag": {"type": "keyword", "doc_values": False}}}},
        {"mappings": {"properties": {**ID_FIELD, "tag": {"type": "keyword", "doc_values": False}}}},
    ),
    "with analysis settings": (
        {
            "settings": {"analysis": ANALYSIS},
            "mappings": {"properties": {"name": {"type": "text", "analyzer": "folded"}}},
        },
        {
            "mappings": {
                "properties": {**ID_FIELD, "name": {"type": "text", "analyzer": "folded"}}
            },
            "settings": {"analysis": ANALYSIS},
        },
    ),
    "dynamic off": (
        {"dynamic": False, "properties": {"n": {"type": "long"}}},
        {"mappings": {"dynamic": "false", "properties": {**ID_FIELD, "n": {"type": "long"}}}},
    ),
    "no mapping": (None, {"mappings": {"properties": ID_FIELD}}),
}


@pytest.mark.parametrize(("mapping", "persisted"), MAPPINGS.values(), ids=MAPPINGS.keys())
def test_create_commits_the_mapping_at_once(tmp_path, mapping, persisted):
    path = tmp_path / "mapped.kesa"
    created = kesa.Index.create(str(path), mapping)
    del created  # dropped before any write

    with pytest.raises(ValueError, match="^I/O error: "):
        kesa.Index.create(str(path), mapping)
    reopened = kesa.Index.open(str(path))
    assert reopened.buffered_doc_count() == 0
    committed = assert_consistent(path)
    assert committed.mapping == persisted
    assert committed.doc_count == 0

    # A write through the reopened index commits the mapping it loaded, not a default one.
    reopened.add({"title": "x", "tag": "y", "name": "z", "n": 1})
    del reopened
    committed = assert_consistent(path)
    assert committed.mapping == persisted
    assert committed.doc_count == 1


CREATE_ERRORS = {
    "analysis not an object": (
        {"settings": {"analysis": []}, "properties": {}},
        "invalid analysis settings: analysis must be an object",
    ),
    "unknown field type": (
        {"properties": {"a": {"type": "string"}}},
        "invalid mapping: invalid query: unsupported field type: string",
    ),
    "no properties": ({}, 'invalid mapping: invalid query: missing or invalid "properties" object'),
    "dynamic strict": (
        {"dynamic": "strict", "properties": {}},
        'invalid mapping: invalid query: invalid dynamic mode: strict (expected "true" or "false")',
    ),
    "dynamic a number": (
        {"dynamic": 0, "properties": {}},
        'invalid mapping: invalid query: "dynamic" must be a string or boolean',
    ),
    "unknown tokenizer": (
        {"settings": {"analysis": {"analyzer": {"a": {"tokenizer": "x"}}}}, "properties": {}},
        "invalid query: unknown tokenizer: 'x'",
    ),
    "unknown filter": (
        {
            "settings": {
                "analysis": {"analyzer": {"a": {"tokenizer": "standard", "filter": ["y"]}}}
            },
            "properties": {},
        },
        "invalid query: unknown filter: 'y'",
    ),
    "ngram bounds": (
        {
            "settings": {
                "analysis": {
                    "tokenizer": {"t": {"type": "ngram", "min_gram": 3, "max_gram": 2}},
                    "analyzer": {"a": {"tokenizer": "t"}},
                }
            },
            "properties": {},
        },
        "invalid query: tokenizer 't': min_gram (3) > max_gram (2)",
    ),
    # Analysis settings are parsed first, then the mapping, then the analyzers are built.
    "bad analysis and bad mapping": (
        {"settings": {"analysis": "x"}, "properties": {"a": {"type": "string"}}},
        "invalid analysis settings: analysis must be an object",
    ),
    "bad mapping and bad analyzer": (
        {"settings": {"analysis": {"analyzer": {"a": {}}}}, "properties": {"a": "text"}},
        'invalid mapping: invalid query: field "a": expected object, got "text"',
    ),
}


@pytest.mark.parametrize(("mapping", "message"), CREATE_ERRORS.values(), ids=CREATE_ERRORS.keys())
def test_failed_create_leaves_no_file(tmp_path, mapping, message):
    path = tmp_path / "refused.kesa"
    with pytest.raises(ValueError) as failure:
        kesa.Index.create(str(path), mapping)
    assert str(failure.value) == message
    assert list(tmp_path.iterdir()) == []
    # The path is free for a create that succeeds.
    kesa.Index.create(str(path), {"properties": {}})


@pytest.mark.parametrize(
    "doc", [[{"a": 1}], (1, 2), "text", 7, None], ids=["list", "tuple", "str", "int", "None"]
)
def test_add_of_a_non_object(tmp_path, doc):
    path = tmp_path / "objects.kesa"
    index = kesa.Index.create(str(path))
    before = path.read_bytes()
    with pytest.raises(ValueError) as failure:
        index.add(doc)
    assert str(failure.value) == "invalid query: document must be a JSON object"
    assert index.buffered_doc_count() == 0
    assert path.read_bytes() == before


@pytest.mark.parametrize("budget", [None, 0], ids=["default budget", "flush per document"])
def test_a_bulk_with_a_rejected_document_commits_nothing(tmp_path, budget):
    # A bulk commits all its documents or none; the ones before the rejected one used to stay
    # buffered and be committed by the next write, so a caller that retried got duplicates.
    path = tmp_path / "partial.kesa"
    index = kesa.Index.create(str(path), memory_budget=budget)
    index.add({"_id": "first"})
    committed = assert_consistent(path)

    with pytest.raises(ValueError) as failure:
        index.bulk([{"a": 1}, {"b": 2}, ["c"], {"never": "reached"}])
    assert str(failure.value) == (
        "invalid query: bulk item 2: invalid query: document must be a JSON object"
    )
    assert index.buffered_doc_count() == 0
    assert index.count({"match_all": {}}) == 1
    assert assert_consistent(path).doc_count == 1

    # The next write commits only its own document, into the space the failed bulk freed.
    index.add({"c": 3})
    del index
    after = assert_consistent(path)
    assert after.doc_count == 2
    assert len(after.segments) == len(committed.segments) + 1
    assert kesa.Index.open(str(path)).count({"match_all": {}}) == 2


@pytest.mark.parametrize("docs", [[], [{"a": 1}], [{"a": i} for i in range(300)]])
def test_bulk_result(index, docs):
    result = index.bulk(docs)
    assert list(result) == ["count", "took"]
    assert result["count"] == len(docs)
    assert type(result["count"]) is int and type(result["took"]) is int
    assert result["took"] >= 0
    assert index.buffered_doc_count() == 0


@pytest.mark.parametrize("budget", [0, 1, 200])
def test_small_memory_budgets_flush_within_a_bulk(tmp_path, budget):
    path = tmp_path / "budget.kesa"
    index = kesa.Index.create(str(path), {"properties": {"n": {"type": "long"}}}, budget)
    docs = [{"n": i, "text": "x" * 40} for i in range(8)]
    assert index.bulk(docs)["count"] == 8
    assert index.buffered_doc_count() == 0
    committed = assert_consistent(path)
    assert committed.doc_count == 8
    if budget <= 1:
        # Every document reaches the budget on its own: one segment each.
        assert [segment.doc_count for segment in committed.segments] == [1] * 8
    else:
        assert 1 < len(committed.segments) < 8
    # The budget is not persisted: a reopened index flushes only at commit.
    del index
    reopened = kesa.Index.open(str(path))
    reopened.bulk(docs)
    assert len(assert_consistent(path).segments) == len(committed.segments) + 1

