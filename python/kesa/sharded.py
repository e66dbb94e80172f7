"""Sharded indexes: one logical index split over several ``.kesa`` files (shards), written and
searched through a Dask cluster.

A sharded index is a directory holding a small JSON manifest and one index file per shard.
Documents go to the shard given by a stable hash of their ``_id`` (an id is generated here for a
document without one, so that its shard is known). A search runs in two phases: every shard
reports the statistics the request scores with (document count, field lengths, term
frequencies), which are summed; then every shard searches with the summed statistics, so that
scores are those one index holding every document would give, and the coordinator merges the
shards' best hits and their aggregation partials.

The cluster is any ``distributed.Client`` given to the index; without one, a local cluster of two
worker processes is started on first use and closed by ``close()`` (or the ``with`` block).
Workers open the shard files by path, so the directory must be reachable from every worker.
Dask is imported only here, and only when a cluster is first needed.
"""

from __future__ import annotations

import gc
import hashlib
import importlib
import json
import os
import re
import threading
import time
import uuid
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Optional, Union

from kesa._kesa import Index

__all__ = ["ShardedIndex", "ShardError", "ShardedBulkError", "shard_of"]

MANIFEST_NAME = "kesa-shards.json"
_MANIFEST_FORMAT = "kesa-sharded"
_MANIFEST_VERSION = 1

# The keys that make a search argument a request body rather than a bare query, and the keys
# that shape hits, read from either.
_REQUEST_KEYS = frozenset(
    [
        "query", "knn", "aggs", "aggregations", "size", "from", "sort", "search_after",
        "collapse", "track_total_hits", "rescore", "min_score", "post_filter", "highlight",
    ]
)
_SHAPING_KEYS = ("_source", "fields")


class ShardError(ValueError):
    """A shard could not be opened or searched; ``shard`` is its number, ``path`` its file."""

    def __init__(self, shard: int, path: str, message: str) -> None:
        super().__init__(f"shard {shard} ({path}): {message}")
        self.shard = shard
        self.path = path
        self.message = message

    def __reduce__(self) -> tuple[Any, tuple[int, str, str]]:
        # Raised on a worker and unpickled by the caller: rebuilt from its three parts.
        return (ShardError, (self.shard, self.path, self.message))


class ShardedBulkError(ValueError):
    """A bulk failed on some shards. ``committed`` lists the shards whose part was committed
    (their documents are searchable), ``failed`` maps each other shard to its error."""

    def __init__(self, committed: list[int], failed: dict[int, str]) -> None:
        parts = "; ".join(f"shard {s}: {m}" for s, m in sorted(failed.items()))
        super().__init__(
            f"bulk failed on shards {sorted(failed)} ({parts}); committed on shards {committed}"
        )
        self.committed = committed
        self.failed = failed


def shard_of(doc_id: str, shards: int) -> int:
    """The shard of a document id: a stable hash (BLAKE2b, the same in every process and
    release) modulo the shard count."""
    digest = hashlib.blake2b(doc_id.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "little") % shards


# --- work run on the workers -------------------------------------------------------------------
# These functions are pickled by reference, so workers import kesa.sharded; they open the shard
# files themselves. Reads reuse one open Index per file and thread (an Index is bound to its
# thread); writes open the file afresh and drop it, so that no worker keeps the writer lock.

_readers = threading.local()


def _reader(shard: int, path: str) -> Index:
    cache: Optional[dict[str, Index]] = getattr(_readers, "indexes", None)
    if cache is None:
        cache = {}
        _readers.indexes = cache
    index = cache.get(path)
    if index is None:
        index = _open(shard, path)
        cache[path] = index
    return index


def _open(shard: int, path: str) -> Index:
    if not os.path.exists(path):
        raise ShardError(shard, path, "shard file is missing")
    try:
        return Index.open(path)
    except ValueError as error:
        raise ShardError(shard, path, str(error)) from None


def _on_shard(shard: int, path: str, work: Any) -> Any:
    try:
        return work()
    except ShardError:
        raise
    except ValueError as error:
        message = str(error)
        # Request errors are the caller's, and the same on every shard: keep them as they are.
        if message.startswith(("invalid query:", "unsupported query type:")):
            raise
        # A shard that fails while reading is dropped from the cache: its file may be replaced.
        getattr(_readers, "indexes", {}).pop(path, None)
        raise ShardError(shard, path, message) from None


def _shard_statistics(shard: int, path: str, body: dict[str, Any]) -> dict[str, Any]:
    result: dict[str, Any] = _on_shard(
        shard, path, lambda: _reader(shard, path)._scoring_statistics(body)
    )
    return result


def _plain_hit(hit: Any) -> dict[str, Any]:
    return {key: hit[key] for key in hit.keys()}


def _shard_search(
    shard: int, path: str, body: dict[str, Any], statistics: dict[str, Any]
) -> dict[str, Any]:
    def run() -> dict[str, Any]:
        results, partials = _reader(shard, path)._search_with_statistics(body, statistics)
        try:
            return {
                "hits": [_plain_hit(hit) for hit in results["hits"]],
                "total_hits": dict(results["total_hits"]),
                "partials": partials,
            }
        finally:
            # Results are bound to this thread: dropped here, not wherever the frame ends.
            del results

    result: dict[str, Any] = _on_shard(shard, path, run)
    return result


def _shard_count(shard: int, path: str, query: Any) -> int:
    count: int = _on_shard(shard, path, lambda: _reader(shard, path).count(query))
    return count


def _shard_write(shard: int, path: str, operation: str, args: tuple[Any, ...]) -> Any:
    def run() -> Any:
        index = _open(shard, path)
        try:
            return getattr(index, operation)(*args)
        finally:
            # Dropped here, on the thread that opened it, so that the writer lock is released
            # now. The frame may outlive the call (a failure's traceback, the worker's sampling
            # profiler holding it for a moment); an Index dropped on another thread is never
            # closed, and its lock would stay held.
            del index

    return _on_shard(shard, path, run)


def _shard_get(shard: int, path: str, doc_id: str) -> Optional[dict[str, Any]]:
    found: Optional[dict[str, Any]] = _on_shard(
        shard, path, lambda: _reader(shard, path).get(doc_id)
    )
    return found


# --- merging on the coordinator ----------------------------------------------------------------


class _SortSpec:
    """One key of a request's "sort", read as the engine reads it."""

    def __init__(self, key: str, descending: bool, missing_first: bool) -> None:
        self.key = key
        self.descending = descending
        self.missing_first = missing_first


def _sort_spec(element: Any) -> _SortSpec:
    def named(name: str) -> _SortSpec:
        return _SortSpec(name, name == "_score", False)

    if isinstance(element, str):
        return named(element)
    if isinstance(element, dict) and element:
        name = sorted(element, key=lambda k: k.encode("utf-8"))[0]
        spec = named(name)
        value = element[name]
        if isinstance(value, dict):
            order = value.get("order")
            if isinstance(order, str):
                spec.descending = order == "desc"
            spec.missing_first = value.get("missing") == "_first"
        elif isinstance(value, str):
            spec.descending = value == "desc"
        return spec
    return _SortSpec("_score", True, False)


def _sort_specs(sort: Any) -> Optional[list[_SortSpec]]:
    if isinstance(sort, str):
        return [_sort_spec(sort)]
    if isinstance(sort, list):
        return [_sort_spec(element) for element in sort]
    return None


def _kind(value: Any) -> str:
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "str"
    return "missing"


def _compare_value(a: Any, b: Any, spec: _SortSpec) -> int:
    """-1 when a ranks before b under the spec, 1 after, 0 equal (the engine's rules: missing
    values last unless missing first, values of different kinds equal)."""
    ka, kb = _kind(a), _kind(b)
    if ka == "missing" or kb == "missing":
        if ka == kb:
            return 0
        a_missing = ka == "missing"
        if spec.missing_first:
            return -1 if a_missing else 1
        return 1 if a_missing else -1
    if ka != kb:
        return 0
    if ka == "str":
        ab, bb = a.encode("utf-8"), b.encode("utf-8")
        order = int(ab > bb) - int(ab < bb)
    else:
        order = int(a > b) - int(a < b)
    return -order if spec.descending else order


def _compare_sorted(a: list[Any], b: list[Any], specs: Sequence[_SortSpec]) -> int:
    for spec, x, y in zip(specs, a, b):
        order = _compare_value(x, y, spec)
        if order != 0:
            return order
    return 0


class _Ranked:
    """A shard's hit with what the merge orders it by."""

    def __init__(self, hit: dict[str, Any], shard: int, rank: int) -> None:
        self.hit = hit
        self.shard = shard
        self.rank = rank


def _merge_hits(
    shard_hits: list[list[dict[str, Any]]], specs: Optional[list[_SortSpec]]
) -> list[dict[str, Any]]:
    """Every shard's page in one order: by sort values (or score descending), then shard, then
    the hit's rank within its shard (which orders its documents as one index would)."""
    import functools

    ranked = [
        _Ranked(hit, shard, rank)
        for shard, hits in enumerate(shard_hits)
        for rank, hit in enumerate(hits)
    ]

    def compare(a: _Ranked, b: _Ranked) -> int:
        if specs is not None:
            order = _compare_sorted(a.hit.get("sort") or [], b.hit.get("sort") or [], specs)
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


def _merge_collapsed(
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


def _sum_statistics(parts: Iterable[dict[str, Any]]) -> dict[str, Any]:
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


def _as_body(query: Mapping[str, Any], size: Optional[int]) -> dict[str, Any]:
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
    if "size" not in body or not _is_count(body["size"]):
        body["size"] = 10 if size is None else size
    if "from" not in body or not _is_count(body["from"]):
        body["from"] = 0
    return body


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _bulk_item_message(message: str, positions: list[int]) -> str:
    """A shard's "bulk item {i}: ..." with i renumbered to the position in the caller's list."""
    match = re.search(r"bulk item (\d+):", message)
    if match is None or int(match.group(1)) >= len(positions):
        return message
    original = positions[int(match.group(1))]
    return message[: match.start(1)] + str(original) + message[match.end(1) :]


# --- the index ---------------------------------------------------------------------------------


class ShardedIndex:
    """One logical index over the shard files of a directory, on a Dask cluster.

    Create it with ShardedIndex.create(directory, mapping, shards=N) or open an existing one
    with ShardedIndex.open(directory); close it (or use it as a context manager) to stop the
    local cluster it started. Requests and results have the shapes of Index.search; a hit's
    "_doc_id" is its document number within its shard.
    """

    def __init__(self, directory: str, shard_files: list[str], client: Any = None) -> None:
        self.directory = os.path.abspath(directory)
        self.paths = [os.path.join(self.directory, name) for name in shard_files]
        self._client = client
        self._owned: Optional[tuple[Any, Any]] = None  # (client, cluster) started here

    # -- lifecycle ----------------------------------------------------------------------------

    @classmethod
    def create(
        cls,
        directory: Union[str, os.PathLike[str]],
        mapping: Optional[Mapping[str, Any]] = None,
        shards: int = 2,
        client: Any = None,
    ) -> ShardedIndex:
        """Create `shards` empty index files with `mapping` (as Index.create takes it) and the
        manifest in `directory`, which may exist but must not hold a sharded index yet."""
        if not _is_count(shards) or shards < 1:
            raise ValueError("shards must be a positive integer")
        directory = os.fspath(directory)
        os.makedirs(directory, exist_ok=True)
        manifest = os.path.join(directory, MANIFEST_NAME)
        if os.path.exists(manifest):
            raise ValueError(f"a sharded index already exists in {directory}")
        names = [f"shard-{i:04d}.kesa" for i in range(shards)]
        for name in names:
            Index.create(os.path.join(directory, name), dict(mapping) if mapping else None)
        content = {
            "format": _MANIFEST_FORMAT,
            "version": _MANIFEST_VERSION,
            "shard_count": shards,
            "shards": names,
        }
        temporary = manifest + ".tmp"
        with open(temporary, "w", encoding="utf-8") as out:
            json.dump(content, out, indent=1)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, manifest)
        return cls(directory, names, client)

    @classmethod
    def open(cls, directory: Union[str, os.PathLike[str]], client: Any = None) -> ShardedIndex:
        """Open the sharded index of `directory` by its manifest. Shard files are opened by the
        workers when a request needs them."""
        directory = os.fspath(directory)
        manifest = os.path.join(directory, MANIFEST_NAME)
        try:
            with open(manifest, encoding="utf-8") as source:
                content = json.load(source)
        except FileNotFoundError:
            raise ValueError(f"no sharded index in {directory} ({MANIFEST_NAME} missing)") from None
        except (OSError, ValueError) as error:
            raise ValueError(f"unreadable manifest {manifest}: {error}") from None
        names = content.get("shards") if isinstance(content, dict) else None
        if (
            content.get("format") != _MANIFEST_FORMAT
            or content.get("version") != _MANIFEST_VERSION
            or not isinstance(names, list)
            or not names
            or content.get("shard_count") != len(names)
            or not all(isinstance(n, str) and n and os.path.basename(n) == n for n in names)
        ):
            raise ValueError(f"invalid manifest {manifest}")
        return cls(directory, names, client)

    @classmethod
    def split(
        cls,
        source: Union[str, os.PathLike[str]],
        directory: Union[str, os.PathLike[str]],
        shards: int = 2,
        client: Any = None,
        batch_size: int = 1000,
    ) -> ShardedIndex:
        """A new sharded index in `directory` holding every document of the index file
        `source`, with its mapping, read in pages ordered by _id."""
        index = Index.open(os.fspath(source))
        mapping = index.stats()["mapping"]
        sharded = cls.create(directory, mapping, shards=shards, client=client)
        after: Optional[list[Any]] = None
        while True:
            body: dict[str, Any] = {"query": {"match_all": {}}, "sort": ["_id"], "size": batch_size}
            if after is not None:
                body["search_after"] = after
            hits = index.search(body)["hits"]
            if not hits:
                return sharded
            docs = []
            for hit in hits:
                doc = dict(hit["_source"] or {})
                doc["_id"] = hit["_id"]
                docs.append(doc)
            sharded.bulk(docs)
            after = hits[-1]["sort"]

    @property
    def shard_count(self) -> int:
        return len(self.paths)

    def client(self) -> Any:
        """The Dask client requests run on; without one given, a LocalCluster of two worker
        processes (one thread each), started on first use."""
        if self._client is None:
            # The client's event loop runs on a thread of its own, and a garbage collection that
            # starts there would drop the Index objects of this process's pending reference
            # cycles on that thread, where an Index refuses to be dropped. Collect them here,
            # on the caller's thread, before that thread exists.
            gc.collect()
            distributed = importlib.import_module("distributed")
            cluster = distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
            )
            self._client = distributed.Client(cluster)
            self._owned = (self._client, cluster)
        return self._client

    def close(self) -> None:
        """Closes the client and cluster this index started (a given client is left open)."""
        if self._owned is not None:
            client, cluster = self._owned
            self._owned = None
            self._client = None
            client.close()
            cluster.close()

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- running on the shards ----------------------------------------------------------------

    def _submit_each(self, function: Any, *args: Any) -> list[Any]:
        """Futures of function(shard, path, *args) on every shard, in shard order. Futures among
        the arguments are resolved on the cluster, without a round trip through this process."""
        client = self.client()
        return [
            client.submit(function, shard, path, *args, pure=False)
            for shard, path in enumerate(self.paths)
        ]

    def _each(self, function: Any, *args: Any) -> list[Any]:
        """function(shard, path, *args) on every shard, results in shard order."""
        return self._gather(self._submit_each(function, *args))

    def _gather(self, futures: list[Any]) -> list[Any]:
        """The futures' results. On a failure, once every future finished, the first failure in
        shard order is raised, so that the error does not depend on which shard was fastest."""
        try:
            return list(self.client().gather(futures))
        except Exception:
            distributed = importlib.import_module("distributed")
            distributed.wait(futures)
            for future in futures:
                if future.status == "error":
                    raise future.exception() from None
            raise

    def _one(self, doc_id: str, function: Any, *args: Any) -> Any:
        shard = shard_of(doc_id, len(self.paths))
        future = self.client().submit(function, shard, self.paths[shard], *args, pure=False)
        return future.result()

    # -- writing ------------------------------------------------------------------------------

    def bulk(self, docs: Sequence[Mapping[str, Any]]) -> dict[str, int]:
        """Index the documents and commit on every shard that receives some. A document without
        a string "_id" gets a generated one. Each shard commits all of its documents or none; if
        some shards fail, ShardedBulkError says which shards committed."""
        started = time.monotonic()
        by_shard: dict[int, list[dict[str, Any]]] = {}
        positions: dict[int, list[int]] = {}
        for position, doc in enumerate(docs):
            if not isinstance(doc, Mapping):
                # Refused before anything is written, so no shard commits a part of this call.
                raise ValueError(
                    f"invalid query: bulk item {position}: document must be a JSON object"
                )
            item = dict(doc)
            if not isinstance(item.get("_id"), str):
                item["_id"] = uuid.uuid4().hex
            shard = shard_of(item["_id"], len(self.paths))
            by_shard.setdefault(shard, []).append(item)
            positions.setdefault(shard, []).append(position)
        client = self.client()
        futures = {}
        for shard, items in by_shard.items():
            # Sent to the cluster as data, not inside the task: large lists would bloat the
            # scheduler's task graph.
            [payload] = client.scatter([items], hash=False)
            futures[shard] = client.submit(
                _shard_write, shard, self.paths[shard], "bulk", (payload,), pure=False
            )
        distributed = importlib.import_module("distributed")
        distributed.wait(list(futures.values()))
        committed: list[int] = []
        failed: dict[int, str] = {}
        count = 0
        for shard, future in sorted(futures.items()):
            if future.status == "error":
                failed[shard] = _bulk_item_message(str(future.exception()), positions[shard])
            else:
                committed.append(shard)
                count += future.result()["count"]
        if failed:
            raise ShardedBulkError(committed, failed)
        return {"count": count, "took": int((time.monotonic() - started) * 1000)}

    def add(self, doc: Mapping[str, Any]) -> None:
        self.bulk([doc])

    def get(self, doc_id: str) -> Optional[dict[str, Any]]:
        """The stored source of the document with that _id, or None."""
        result: Optional[dict[str, Any]] = self._one(doc_id, _shard_get, doc_id)
        return result

    def delete(self, doc_id: str) -> bool:
        deleted: bool = self._one(doc_id, _shard_write, "delete", (doc_id,))
        return deleted

    def update(self, doc_id: str, doc: Mapping[str, Any]) -> bool:
        updated: bool = self._one(doc_id, _shard_write, "update", (doc_id, dict(doc)))
        return updated

    def delete_by_query(self, query: Mapping[str, Any]) -> int:
        """Deletes the live documents matching the query on every shard; the number deleted.
        Each shard commits on its own."""
        return sum(self._each(_shard_write, "delete_by_query", (dict(query),)))

    # -- reading ------------------------------------------------------------------------------

    def count(self, query: Mapping[str, Any]) -> int:
        return sum(self._each(_shard_count, dict(query)))

    def search(self, query: Mapping[str, Any], size: Optional[int] = 10) -> dict[str, Any]:
        """Search every shard and merge: a dict with "hits" (dicts with the keys of a SearchHit),
        "total_hits" and, when asked, "aggregations", as Index.search would give for one index
        holding every document."""
        body = _as_body(query, size)
        for unsupported in ("knn", "rescore"):
            if unsupported in body:
                raise ValueError(
                    f"invalid query: {unsupported} on a sharded index is not supported yet"
                )
        # Without a query nothing is scored by term statistics (every match scores alike), so
        # the first round trip is saved.
        statistics: Any = {}
        if "query" in body:
            # Summed on the cluster: the searches start as soon as the sum is there, and the
            # two phases cost this process a single round trip.
            statistics = self.client().submit(
                _sum_statistics, self._submit_each(_shard_statistics, body), pure=False
            )

        page_from, page_size = body["from"], body["size"]
        shard_body = dict(body, size=page_from + page_size, **{"from": 0})
        collapse = body.get("collapse")
        collapse_field = (
            collapse["field"]
            if isinstance(collapse, dict) and isinstance(collapse.get("field"), str)
            else None
        )
        fields_asked = body.get("fields")
        if collapse_field is not None:
            # The collapse key of a hit is its column value, which "fields" reports.
            wanted = list(fields_asked) if isinstance(fields_asked, list) else []
            if collapse_field not in wanted:
                wanted.append(collapse_field)
            shard_body["fields"] = wanted
        parts = self._gather(self._submit_each(_shard_search, shard_body, statistics))

        shard_hits = [part["hits"] for part in parts]
        # The collector the engine picks: collapse (with a query), else sort, else score.
        sorted_by = _sort_specs(body.get("sort"))
        aggregations_asked = "aggs" in body or "aggregations" in body
        if collapse_field is not None and "query" in body:
            hits = _merge_collapsed(shard_hits, collapse_field)
        else:
            hits = _merge_hits(shard_hits, sorted_by)
        hits = hits[page_from : page_from + page_size]
        if collapse_field is not None and shard_body.get("fields") != fields_asked:
            for hit in hits:
                fields = dict(hit.get("fields") or {})
                fields.pop(collapse_field, None)
                if fields:
                    hit["fields"] = fields
                else:
                    hit.pop("fields", None)

        total = sum(part["total_hits"]["value"] for part in parts)
        lower_bound = any(part["total_hits"]["relation"] == "gte" for part in parts)
        limit = body.get("track_total_hits")
        if limit is False:
            total, lower_bound = 0, True
        elif _is_count(limit) and limit is not True and total > limit:
            total, lower_bound = limit, True
        result: dict[str, Any] = {
            "hits": hits,
            "total_hits": {"relation": "gte" if lower_bound else "eq", "value": total},
        }
        blobs = [part["partials"] for part in parts if part["partials"] is not None]
        if aggregations_asked and blobs:
            result["aggregations"] = Index._merge_aggregation_partials(body, blobs)
        return result
