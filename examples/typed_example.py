"""A small typed program over kesa: type checkers read the package's stub, so this file passes
`mypy --strict`. Run it with `python3 examples/typed_example.py` once the package is installed."""

from __future__ import annotations

import pathlib
import tempfile
from typing import Any

import kesa


def build(path: pathlib.Path) -> kesa.Index:
    index = kesa.Index.create(path, {"properties": {
        "title": {"type": "text"},
        "year": {"type": "integer"},
    }})
    result = index.bulk([
        {"_id": "1", "title": "The Left Hand of Darkness", "year": 1969},
        {"_id": "2", "title": "The Dispossessed", "year": 1974},
    ])
    assert result["count"] == 2
    return index


def titles(index: kesa.Index, query: dict[str, Any]) -> list[str]:
    results: kesa.SearchResults = index.search(query)
    found: list[str] = []
    for hit in results["hits"]:
        source = hit["_source"]
        if source is not None:
            found.append(str(source["title"]))
    return found


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        index = build(pathlib.Path(tmp) / "books.kesa")
        print(titles(index, {"match": {"title": "dispossessed"}}))
        total = index.search({"range": {"year": {"lt": 1970}}})["total_hits"]
        print(total["value"], total["relation"])
        stats = index.stats()
        print(len(stats["segments"]), [t["token"] for t in index.analyze("Left Hand")])


if __name__ == "__main__":
    main()
