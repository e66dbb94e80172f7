"""HTML tables for notebooks: `SearchResults._repr_html_` and `SearchHit._repr_html_` call these.
Every value is escaped; long values are cut short so a page of hits stays compact."""

from __future__ import annotations

import html
import json
from typing import Any

SOURCE_COLUMNS = 4
CELL_CHARS = 80


def _text(value: Any) -> str:
    text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    if len(text) > CELL_CHARS:
        text = text[: CELL_CHARS - 1] + "…"
    return html.escape(text)


def _row(cells: list[str], tag: str = "td") -> str:
    return "<tr>" + "".join(f"<{tag}>{cell}</{tag}>" for cell in cells) + "</tr>"


def _source_of(hit: Any) -> dict[str, Any]:
    source = hit.get("_source", None)
    return source if isinstance(source, dict) else {}


def results_html(results: Any) -> str:
    total = results["total_hits"]
    hits = results["hits"]
    columns: list[str] = []
    for hit in hits:
        for name in _source_of(hit):
            if name != "_id" and name not in columns and len(columns) < SOURCE_COLUMNS:
                columns.append(name)
    relation = "" if total["relation"] == "eq" else "≥ "
    rows = [_row(["_score", "_id", *(html.escape(c) for c in columns)], "th")]
    for hit in hits:
        source = _source_of(hit)
        hit_id = hit.get("_id", None) or source.get("_id", "")
        rows.append(_row([f"{hit['_score']:.4g}", _text(hit_id)] +
                         [_text(source[c]) if c in source else "" for c in columns]))
    return (f"<div><p>{len(hits)} of {relation}{total['value']} hits</p>"
            f"<table>{''.join(rows)}</table></div>")


def hit_html(hit: Any) -> str:
    rows = [_row([html.escape(key), _text(hit[key])]) for key in hit.keys()]
    return f"<table>{''.join(rows)}</table>"
