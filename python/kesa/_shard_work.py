"""The part of a sharded index that runs on the Dask workers: each function opens its shard file
by path and does one shard's share of a request. Pickled by reference, so workers import this
module. Reads reuse one open Index per file and thread (an Index is bound to its thread); writes
open the file afresh and drop it, so that no worker keeps a shard's writer lock."""

from __future__ import annotations

import os
import threading
from typing import Any, Optional

from kesa._kesa import Index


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


def shard_statistics(shard: int, path: str, body: dict[str, Any]) -> dict[str, Any]:
    result: dict[str, Any] = _on_shard(
        shard, path, lambda: _reader(shard, path)._scoring_statistics(body)
    )
    return result


def _plain_hit(hit: Any) -> dict[str, Any]:
    return {key: hit[key] for key in hit.keys()}


def shard_search(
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


def shard_count(shard: int, path: str, query: Any) -> int:
    count: int = _on_shard(shard, path, lambda: _reader(shard, path).count(query))
    return count


def shard_write(shard: int, path: str, operation: str, args: tuple[Any, ...]) -> Any:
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


def shard_get(shard: int, path: str, doc_id: str) -> Optional[dict[str, Any]]:
    found: Optional[dict[str, Any]] = _on_shard(
        shard, path, lambda: _reader(shard, path).get(doc_id)
    )
    return found
