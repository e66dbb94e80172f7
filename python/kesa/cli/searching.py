"""`kesa search`: runs a JSON request, or plain words matched against every text field, and
prints the hits as a table or as JSON."""

from __future__ import annotations

import json
from typing import Any

import kesa
from kesa.cli.output import CommandError, Output

SOURCE_COLUMNS = 3
CELL_CHARS = 60


def text_fields(mapping: dict[str, Any]) -> list[str]:
    """Names of the text fields of a persisted mapping, with their text sub-fields."""
    properties = mapping.get("mappings", {}).get("properties", {})
    names: list[str] = []
    for name, definition in properties.items():
        if definition.get("type") == "text":
            names.append(name)
        for sub, sub_definition in definition.get("fields", {}).items():
            if sub_definition.get("type") == "text":
                names.append(f"{name}.{sub}")
    return names


def build_request(query: str, mapping: dict[str, Any]) -> Any:
    """A JSON text is the request (or bare query) itself; other text is a search-box query
    (words, "phrases", +required, -excluded, prefix*) over every text field."""
    if query.lstrip().startswith("{"):
        try:
            return json.loads(query)
        except ValueError as error:
            raise CommandError(f"the query is not valid JSON: {error}") from error
    fields = text_fields(mapping)
    if not fields:
        raise CommandError("the index has no text field to match words against; give a JSON query")
    return {"simple_query_string": {"query": query, "fields": fields}}


def hit_id(hit: kesa.SearchHit) -> Any:
    found = hit.get("_id", None)
    if found is not None:
        return found
    source = hit["_source"]
    return source.get("_id") if isinstance(source, dict) else None


def cell(value: Any) -> str:
    text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    return text if len(text) <= CELL_CHARS else text[: CELL_CHARS - 1] + "…"


def search(args: Any, out: Output) -> int:
    index = kesa.Index.open(args.index)
    request = build_request(args.query, index.stats()["mapping"])
    results = index.search(request, args.size)
    total = results["total_hits"]
    hits = results["hits"]
    if args.json:
        out.json({
            "total_hits": total,
            "hits": [{key: hit[key] for key in hit.keys()} for hit in hits],
        })
        return 0
    columns: list[str] = []
    for hit in hits:
        source = hit["_source"] or {}
        for name in source:
            if name != "_id" and name not in columns and len(columns) < SOURCE_COLUMNS:
                columns.append(name)
    rows = []
    for hit in hits:
        source = hit["_source"] or {}
        rows.append([f"{hit['_score']:.3f}", cell(hit_id(hit) or "")] +
                    [cell(source.get(name, "")) for name in columns])
    relation = "" if total["relation"] == "eq" else "at least "
    out.table(f"{len(hits)} of {relation}{total['value']:,} hits", ["score", "_id", *columns],
              rows, numeric=(0,))
    return 0
