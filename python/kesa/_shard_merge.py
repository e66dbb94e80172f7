"""The coordinator's side of a sharded search: the request as one body, the sums of the shards'
statistics, and the merge of the shards' pages by score, by sort values (the engine's comparison
rules) or by collapse key."""

from __future__ import annotations

import functools
import re
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Optional

# The keys that make a search argument a request body rather than a bare query, and the keys
# that shape hits, read from either.
_REQUEST_KEYS = frozenset(
    [
        "query", "knn", "aggs", "aggregations", "size", "from", "sort", "search_after",
        "collapse", "track_total_hits", "rescore", "min_score", "post_filter", "highlight",
    ]
)
_SHAPING_KEYS = ("_source", "fields")


class _SortKey:
    """One key of a request's "sort", read as the engine reads it."""

    def __init__(self, key: str, descending: bool, missing_first: bool) -> None:
        self.key = key
        self.descending = descending
        self.missing_first = missing_first


def _sort_key(element: Any) -> _SortKey:
    def named(name: str) -> _SortKey:
        return _SortKey(name, name == "_score", False)

    if isinstance(element, str):
        return named(element)
    if isinstance(element, dict) and element:
        name = sorted(element, key=lambda k: k.encode("utf-8"))[0]
        sort_key = named(name)
        value = element[name]
        if isinstance(value, dict):
            order = value.get("order")
            if isinstance(order, str):
                sort_key.descending = order == "desc"
            sort_key.missing_first = value.get("missing") == "_first"
        elif isinstance(value, str):
            sort_key.descending = value == "desc"
        return sort_key
    return _SortKey("_score", True, False)


def sort_keys_of(sort: Any) -> Optional[list[_SortKey]]:
    if isinstance(sort, str):
        return [_sort_key(sort)]
    if isinstance(sort, list):
        return [_sort_key(element) for element in sort]
    return None


def _kind(value: Any) -> str:
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "str"
    return "missing"


def _compare_value(a: Any, b: Any, sort_key: _SortKey) -> int:
    """-1 when a ranks before b under the sort key, 1 after, 0 equal (the engine's rules: missing
    values last unless missing first, values of different kinds equal)."""
    ka, kb = _kind(a), _kind(b)
    if ka == "missing" or kb == "missing":
        if ka == kb:
            return 0
        a_missing = ka == "missing"
        if sort_key.missing_first:
            return -1 if a_missing else 1
        return 1 if a_missing else -1
    if ka != kb:
        return 0
    if ka == "str":
        ab, bb = a.encode("utf-8"), b.encode("utf-8")
        order = int(ab > bb) - int(ab < bb)
    else:
        order = int(a > b) - int(a < b)
    return -order if sort_key.descending else order


def _compare_sorted(a: list[Any], b: list[Any], sort_keys: Sequence[_SortKey]) -> int:
    for sort_key, x, y in zip(sort_keys, a, b):
        order = _compare_value(x, y, sort_key)
        if order != 0:
            return order
    return 0


class _Ranked:
    """A shard's hit with what the merge orders it by."""

    def __init__(self, hit: dict[str, Any], shard: int, rank: int) -> None:
        self.hit = hit
        self.shard = shard
        self.rank = rank


def merge_hits(
    shard_hits: list[list[dict[str, Any]]], sort_keys: Optional[list[_SortKey]]
) -> list[dict[str, Any]]:
    """Every shard's page in one order: by sort values (or score descending), then shard, then
    the hit's rank within its shard (which orders its documents as one index would)."""
    ranked = [
        _Ranked(hit, shard, rank)
        for shard, hits in enumerate(shard_hits)
        for rank, hit in enumerate(hits)
    ]

    def compare(a: _Ranked, b: _Ranked) -> int:
        if sort_keys is not None:
            order = _compare_sorted(a.hit.get("sort") or [], b.hit.get("sort") or [], sort_keys)
        else:
            sa, sb = a.hit["_score"], b.hit["_score"]
            order = (sa < sb) - (sa > sb)
        if order != 0:
            return order
        return -1 if (a.shard, a.rank) < (b.shard, b.rank) else 1

    ranked.sort(key=functools.cmp_to_key(compare))
    return [r.hit for r in ranked]


def _collapse_key(hit: dict[str, Any], field: str) -> Any:
    """The hit's collapse key as the engine forms it from the column: an integer, a float
    (integers and floats never equal each other), a string, or None for no value; booleans
    collapse with the documents without a value."""
    value = (hit.get("fields") or {}).get(field)
    if isinstance(value, list):
        value = value[0] if value else None
    if value is None or isinstance(value, bool):
        return None
    return (type(value).__name__, value)


def merge_collapsed(
    shard_hits: list[list[dict[str, Any]]], field: str
) -> list[dict[str, Any]]:
    """The best hit of every collapse key over the shards (the earlier shard on equal scores),
    by score descending."""
    best: dict[Any, _Ranked] = {}
    for shard, hits in enumerate(shard_hits):
        for rank, hit in enumerate(hits):
            key = _collapse_key(hit, field)
            held = best.get(key)
            if held is None or hit["_score"] > held.hit["_score"]:
                best[key] = _Ranked(hit, shard, rank)
    ranked = sorted(best.values(), key=lambda r: (-r.hit["_score"], r.shard, r.rank))
    return [r.hit for r in ranked]


def sum_statistics(parts: Iterable[dict[str, Any]]) -> dict[str, Any]:
    doc_count = 0
    fields: dict[str, dict[str, Any]] = {}
    terms: dict[str, dict[str, int]] = {}
    for part in parts:
        doc_count += part.get("doc_count", 0)
        for name, lengths in part.get("fields", {}).items():
            total = fields.setdefault(name, {"doc_count": 0, "length_sum": 0.0})
            total["doc_count"] += lengths["doc_count"]
            total["length_sum"] += lengths["length_sum"]
        for field, by_term in part.get("terms", {}).items():
            target = terms.setdefault(field, {})
            for term, df in by_term.items():
                target[term] = target.get(term, 0) + df
    return {"doc_count": doc_count, "fields": fields, "terms": terms}


def as_body(query: Mapping[str, Any], size: Optional[int]) -> dict[str, Any]:
    """The search argument as a request body: a bare query becomes its "query" (the keys that
    shape hits stay outside), and the page size is explicit."""
    if not isinstance(query, Mapping):
        raise TypeError("argument 'query': expected a dict")
    if size is not None and (not isinstance(size, int) or isinstance(size, bool)):
        raise TypeError("argument 'size': expected an int")
    if size is not None and size < 0:
        raise OverflowError("argument 'size': can't convert negative int to unsigned")
    body = dict(query)
    if not _REQUEST_KEYS.intersection(body):
        shaping = {key: body.pop(key) for key in _SHAPING_KEYS if key in body}
        body = {"query": body, **shaping}
    if "size" not in body or not is_count(body["size"]):
        body["size"] = 10 if size is None else size
    if "from" not in body or not is_count(body["from"]):
        body["from"] = 0
    return body


def is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def bulk_item_message(message: str, positions: list[int]) -> str:
    """A shard's "bulk item {i}: ..." with i renumbered to the position in the caller's list."""
    match = re.search(r"bulk item (\d+):", message)
    if match is None or int(match.group(1)) >= len(positions):
        return message
    original = positions[int(match.group(1))]
    return message[: match.start(1)] + str(original) + message[match.end(1) :]
