"""Every part of the kesa API used with its declared types; `mypy --strict` checks this file
against the package's stub (tests/python/test_typing.py runs it). It is also executed there, so
the types it relies on are the ones the module returns."""

from __future__ import annotations

import os
import pathlib
import sys
from typing import Any, Optional

import kesa


def use_everything(directory: str) -> None:
    mapping: dict[str, Any] = {"properties": {"tag": {"type": "keyword"}, "n": {"type": "long"}}}
    index: kesa.Index = kesa.Index.create(pathlib.Path(directory) / "a.kesa", mapping, None)
    kesa.Index.create(os.path.join(directory, "b.kesa"))
    kesa.Index.create(os.fsencode(os.path.join(directory, "c.kesa")), memory_budget=1 << 20)

    index.add({"_id": "x", "tag": "a", "n": 1})
    bulk = index.bulk([{"tag": "b", "n": 2}, {"tag": "c", "n": 3}])
    count: int = bulk["count"]
    took: int = bulk["took"]
    assert count == 2 and took >= 0

    found: Optional[dict[str, Any]] = index.get("x")
    assert found is not None and found["_source"]["tag"] == "a"
    updated: bool = index.update("x", {"n": 10})
    assert updated

    results: kesa.SearchResults = index.search({"query": {"match_all": {}}, "sort": ["n"]}, 10)
    hits: list[kesa.SearchHit] = results["hits"]
    total = results["total_hits"]
    value: int = total["value"]
    relation: str = total["relation"]
    assert value == 3 and relation == "eq"
    keys: list[str] = results.keys()
    assert keys == ["hits", "total_hits"] and len(results) == 2 and "hits" in results
    aggregations: Any = results.get("aggregations", None)
    assert aggregations is None

    hit = hits[0]
    score: float = hit["_score"]
    doc_id: int = hit["_doc_id"]
    source: Optional[dict[str, Any]] = hit["_source"]
    sort: Optional[list[Any]] = hit["sort"]
    assert score >= 0 and doc_id >= 0 and source is not None and sort == [2]
    assert hit.keys()[0] == "_score" and len(hit) >= 3 and "_source" in hit
    assert isinstance(repr(hit), str) and isinstance(repr(results), str)
    assert "<table>" in hit._repr_html_() and "<table>" in results._repr_html_()

    matched: int = index.count({"term": {"tag": "b"}})
    deleted: int = index.delete_by_query({"term": {"tag": "c"}})
    removed: bool = index.delete("x")
    assert (matched, deleted, removed) == (1, 1, True)
    index.force_merge()
    index.force_merge(max_segments=2)
    buffered: int = index.buffered_doc_count()
    assert buffered == 0

    stats = index.stats()
    segments: int = len(stats["segments"])
    free: int = stats["free_blocks"]
    assert segments >= 1 and free >= 0 and stats["segments"][0]["doc_count"] >= 1
    report = index.verify()
    problems: list[str] = report["problems"]
    assert report["ok"] and not problems and report["documents"] >= 1
    tokens = index.analyze("Hello World", analyzer="standard")
    words: list[str] = [token["token"] for token in tokens]
    positions: list[int] = [token["position"] for token in tokens]
    assert words == ["hello", "world"] and positions == [0, 1]

    reopened: kesa.Index = kesa.Index.open(pathlib.Path(directory) / "a.kesa")
    assert reopened.count({"match_all": {}}) == 1


if __name__ == "__main__":
    use_everything(sys.argv[1])
