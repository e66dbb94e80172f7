"""Two Python threads, each with its own Index on one file, searching at the same time, against
the same work run one thread after the other. Engine calls run without the interpreter lock, so
on a machine with two free cores the concurrent run should take about half the sequential time.

    python3 bench/threads_bench.py [CORPUS.jsonl.xz] [--docs N] [--queries N]
"""

from __future__ import annotations

import argparse
import os
import tempfile
import threading
import time

import kesa
from index_corpus import DEFAULT_CORPUS, MAPPING, batches

QUERIES = [
    {"match": {"description": "library for parsing"}},
    {"match": {"description": {"query": "python module", "operator": "and"}}},
    {"bool": {"must": [{"match": {"summary": "game"}}],
              "filter": [{"range": {"installed_size": {"gte": 1000}}}]}},
    {"match_phrase": {"description": "command line"}},
]


def work(path: str, rounds: int) -> None:
    index = kesa.Index.open(path)
    for _ in range(rounds):
        for query in QUERIES:
            results = index.search({"query": query, "size": 10, "track_total_hits": True})
            for hit in results["hits"]:
                hit["_source"]
    del index


def timed(threads: list[threading.Thread]) -> float:
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("corpus", nargs="?", default=DEFAULT_CORPUS)
    parser.add_argument("--docs", type=int, default=30_000)
    parser.add_argument("--rounds", type=int, default=150)
    args = parser.parse_args()
    kesa.set_num_threads(1)  # one engine thread per call: the Python threads are the parallelism
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "threads.kesa")
        index = kesa.Index.create(path, MAPPING)
        indexed = 0
        for batch in batches(args.corpus, 5000):
            index.bulk(batch[: args.docs - indexed])
            indexed += min(len(batch), args.docs - indexed)
            if indexed >= args.docs:
                break
        index.force_merge(1)
        del index
        work(path, 5)  # warm the page cache and the snapshot loading
        sequential = 0.0
        for _ in range(2):
            sequential += timed([threading.Thread(target=work, args=(path, args.rounds))])
        concurrent = timed([threading.Thread(target=work, args=(path, args.rounds))
                            for _ in range(2)])
    print(f"{indexed:,} documents, {len(QUERIES) * args.rounds} searches per thread, "
          f"load {os.getloadavg()[0]:.1f}")
    print(f"two threads one after the other: {sequential:.2f} s; at the same time: "
          f"{concurrent:.2f} s; ratio {concurrent / sequential:.2f}")


if __name__ == "__main__":
    main()
