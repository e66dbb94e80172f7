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
import time
import uuid
from collections.abc import Mapping, Sequence
from typing import Any, Optional, Union

from kesa._kesa import Index
from kesa._shard_merge import (
    as_body,
    bulk_item_message,
    is_count,
    merge_collapsed,
    merge_hits,
    sort_keys_of,
    sum_statistics,
)
from kesa._shard_work import (
    ShardError,
    shard_count,
    shard_get,
    shard_search,
    shard_statistics,
    shard_write,
)

__all__ = ["ShardedIndex", "ShardError", "ShardedBulkError", "shard_of"]

MANIFEST_NAME = "kesa-shards.json"
_MANIFEST_FORMAT = "kesa-sharded"
_MANIFEST_VERSION = 1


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
        if not is_count(shards) or shards < 1:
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
                shard_write, shard, self.paths[shard], "bulk", (payload,), pure=False
            )
        distributed = importlib.import_module("distributed")
        distributed.wait(list(futures.values()))
        committed: list[int] = []
        failed: dict[int, str] = {}
        count = 0
        for shard, future in sorted(futures.items()):
            if future.status == "error":
                failed[shard] = bulk_item_message(str(future.exception()), positions[shard])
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
        result: Optional[dict[str, Any]] = self._one(doc_id, shard_get, doc_id)
        return result

    def delete(self, doc_id: str) -> bool:
        deleted: bool = self._one(doc_id, shard_write, "delete", (doc_id,))
        return deleted

    def update(self, doc_id: str, doc: Mapping[str, Any]) -> bool:
        updated: bool = self._one(doc_id, shard_write, "update", (doc_id, dict(doc)))
        return updated

    def delete_by_query(self, query: Mapping[str, Any]) -> int:
        """Deletes the live documents matching the query on every shard; the number deleted.
        Each shard commits on its own."""
        return sum(self._each(shard_write, "delete_by_query", (dict(query),)))

    # -- reading ------------------------------------------------------------------------------

    def count(self, query: Mapping[str, Any]) -> int:
        return sum(self._each(shard_count, dict(query)))

    def search(self, query: Mapping[str, Any], size: Optional[int] = 10) -> dict[str, Any]:
        """Search every shard and merge: a dict with "hits" (dicts with the keys of a SearchHit),
        "total_hits" and, when asked, "aggregations", as Index.search would give for one index
        holding every document."""
        body = as_body(query, size)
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
                sum_statistics, self._submit_each(shard_statistics, body), pure=False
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
        parts = self._gather(self._submit_each(shard_search, shard_body, statistics))

        shard_hits = [part["hits"] for part in parts]
        # The collector the engine picks: collapse (with a query), else sort, else score.
        sorted_by = sort_keys_of(body.get("sort"))
        aggregations_asked = "aggs" in body or "aggregations" in body
        if collapse_field is not None and "query" in body:
            hits = merge_collapsed(shard_hits, collapse_field)
        else:
            hits = merge_hits(shard_hits, sorted_by)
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
        elif is_count(limit) and limit is not True and total > limit:
            total, lower_bound = limit, True
        result: dict[str, Any] = {
            "hits": hits,
            "total_hits": {"relation": "gte" if lower_bound else "eq", "value": total},
        }
        blobs = [part["partials"] for part in parts if part["partials"] is not None]
        if aggregations_asked and blobs:
            result["aggregations"] = Index._merge_aggregation_partials(body, blobs)
        return result
