"""Sharded search through Dask against the same documents in one index searched in-process.

Loads the Debian package corpus replicated R times (each copy with its own ids), then:
- bulk indexing: the one index in this process, and sharded indexes of 1, 2 and 4 shards on a
  local cluster of 2 worker processes (documents/s, and the ratio to the one index);
- search: per-query latency (median over the calls) of every query of a fixed set on the one
  index and on 4 shards, the overhead per query of the two-phase search in milliseconds and as
  a ratio, and the sharded throughput with 4 concurrent callers.

    python3 bench/sharded_bench.py [CORPUS.jsonl.xz] [--replicas R] [--calls N]

The sharded indexes need kesa[sharded] (dask and distributed).
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(__file__))
from index_corpus import DEFAULT_CORPUS, MAPPING, batches

import kesa
from kesa.sharded import ShardedIndex

QUERIES = {
    "term": {"query": {"term": {"section": "libs"}}, "size": 10},
    "match": {"query": {"match": {"description": "library files for development"}}, "size": 10},
    "phrase": {"query": {"match_phrase": {"description": "command line"}}, "size": 10},
    "sorted": {"query": {"match": {"summary": "python"}}, "sort": [{"installed_size": "desc"}],
               "size": 10},
    "deep page": {"query": {"match": {"description": "server"}}, "from": 200, "size": 20},
    "terms agg": {"query": {"match": {"description": "network"}}, "size": 0,
                  "aggs": {"s": {"terms": {"field": "section"},
                                 "aggs": {"avg": {"avg": {"field": "installed_size"}}}}}},
}


def replicated(corpus: str, replicas: int, size: int = 20000):
    for copy in range(replicas):
        for batch in batches(corpus, size):
            for doc in batch:
                doc["_id"] = f"{doc.get('_id', doc.get('package'))}~{copy}"
            yield batch


def timed(action) -> float:
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def median_ms(calls: int, action) -> float:
    action()  # warm: snapshots, worker caches
    return statistics.median(timed(action) for _ in range(calls)) * 1000


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus", nargs="?", default=DEFAULT_CORPUS)
    parser.add_argument("--replicas", type=int, default=8)
    parser.add_argument("--calls", type=int, default=30)
    args = parser.parse_args()
    mapping = MAPPING["mappings"]

    import distributed

    with tempfile.TemporaryDirectory() as tmp, distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as client:
        one = kesa.Index.create(os.path.join(tmp, "one.kesa"), mapping)
        count = 0
        start = time.perf_counter()
        for batch in replicated(args.corpus, args.replicas):
            one.bulk(batch)
            count += len(batch)
        one_rate = count / (time.perf_counter() - start)
        print(f"{count} documents ({args.replicas} copies of the corpus)")
        print(f"bulk, one index in this process: {one_rate:,.0f} docs/s")

        sharded = {}
        for shards in (1, 2, 4):
            index = ShardedIndex.create(os.path.join(tmp, f"s{shards}"), mapping, shards=shards,
                                        client=client)
            start = time.perf_counter()
            for batch in replicated(args.corpus, args.replicas):
                index.bulk(batch)
            rate = count / (time.perf_counter() - start)
            print(f"bulk, {shards} shard(s) on 2 workers: {rate:,.0f} docs/s "
                  f"({rate / one_rate:.2f}x the one index)")
            sharded[shards] = index

        four = sharded[4]
        # What Dask itself costs per round trip here: four empty tasks, submitted and gathered.
        round_trip = median_ms(args.calls, lambda: client.gather(
            [client.submit(int, i, pure=False) for i in range(4)]))
        print(f"\nDask round trip of 4 empty tasks: {round_trip:.2f} ms "
              "(a sharded search makes two)")
        print(f"\n{'query':<10} {'one ms':>8} {'4 shards ms':>12} {'overhead ms':>12} {'ratio':>6}")
        overheads = []
        for name, body in QUERIES.items():
            assert four.search(body)["total_hits"] == one.search(body)["total_hits"], name
            local = median_ms(args.calls, lambda: one.search(body)["hits"])
            remote = median_ms(args.calls, lambda: four.search(body))
            overheads.append(remote - local)
            print(f"{name:<10} {local:8.2f} {remote:12.2f} {remote - local:12.2f} "
                  f"{remote / local:6.1f}")
        overhead = statistics.median(overheads)
        print(f"median overhead of the two-phase search: {overhead:.2f} ms "
              f"({overhead / round_trip:.1f} Dask round trips)")

        bodies = list(QUERIES.values()) * args.calls
        with ThreadPoolExecutor(4) as pool:
            start = time.perf_counter()
            list(pool.map(four.search, bodies))
            sharded_qps = len(bodies) / (time.perf_counter() - start)
        start = time.perf_counter()
        for body in bodies:
            one.search(body)["hits"]
        one_qps = len(bodies) / (time.perf_counter() - start)
        print(f"throughput: one index {one_qps:,.0f} q/s (one caller), 4 shards "
              f"{sharded_qps:,.0f} q/s (4 callers): {sharded_qps / one_qps:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
