"""kNN and hybrid search through kesa's Python API against hnswlib and faiss, single-threaded.

For each data set (100,000 x 128 synthetic vectors by default: random, low-rank, clustered) it
builds a kesa index (one dense_vector field and a short text field, one bulk, one segment), an
hnswlib index (M 16, ef_construction 100) and, when faiss is installed, a faiss HNSW index with
8-bit scalar quantization (M 16, ef_construction 100), all on one thread. Every engine then
answers the same queries one call at a time from Python over a sweep of its search-list size
(num_candidates, ef, efSearch); the table gives the QPS each reaches at recall@10 0.90, 0.95 and
0.98 (interpolated), build times and sizes. Last, the latency of one hybrid request (a match
query and a knn member, fused in the engine) against the glued pair: a kesa text search, an
hnswlib search, and reciprocal rank fusion in Python.

    python bench/knn_python_bench.py [--data random lowrank clustered] [--count 100000]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import hnswlib  # noqa: E402
import numpy as np  # noqa: E402

import kesa  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from vector_compare import TARGETS, exact_neighbours, make_data, qps_at, recall  # noqa: E402

try:
    import faiss  # noqa: E402
except ImportError:  # faiss is optional
    faiss = None

K = 10
SWEEP = (10, 15, 20, 30, 40, 60, 80, 100, 150, 200, 300, 400, 600, 800, 1200, 1600)
VOCABULARY = 2000
WORDS_PER_TITLE = 6


def titles(count: int, seed: int) -> list[str]:
    """Short texts over a Zipf-like vocabulary, so a match query finds a few hundred documents."""
    rng = np.random.default_rng(seed)
    words = np.minimum(rng.zipf(1.3, (count, WORDS_PER_TITLE)), VOCABULARY) - 1
    return [" ".join(f"w{w}" for w in row) for row in words]


def timed_queries(search, queries, rounds=2) -> tuple[list, float]:
    """Answers of search(q) for every query, and the queries per second (wall clock, the best
    of `rounds` passes: the machine may be shared)."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        answers = [search(q) for q in queries]
        best = min(best, time.perf_counter() - start)
    return answers, len(queries) / best


def sweep(search_with, queries, truth):
    out = []
    for setting in SWEEP:
        answers, qps = timed_queries(search_with(setting), queries)
        out.append((setting, recall(np.array(answers), truth), qps))
    return out


def build_kesa(path: Path, base: np.ndarray, texts: list[str]):
    index = kesa.Index.create(
        str(path),
        {"properties": {"v": {"type": "dense_vector", "dims": base.shape[1]},
                        "title": {"type": "text"}}},
        memory_budget=1 << 40,  # one segment
    )
    documents = [{"v": row, "title": text} for row, text in zip(base.tolist(), texts)]
    start = time.perf_counter()
    index.bulk(documents)
    build_s = time.perf_counter() - start
    return index, build_s, path.stat().st_size / 1e6


def kesa_knn(index, setting):
    def search(query):
        request = {"knn": {"field": "v", "query_vector": query, "k": K,
                           "num_candidates": setting}, "_source": False}
        return [hit["_doc_id"] for hit in index.search(request)["hits"]]
    return search


def build_hnswlib(base: np.ndarray):
    index = hnswlib.Index(space="cosine", dim=base.shape[1])
    index.init_index(max_elements=len(base), ef_construction=100, M=16, random_seed=100)
    start = time.perf_counter()
    index.add_items(base, np.arange(len(base)), num_threads=1)
    build_s = time.perf_counter() - start
    index.set_num_threads(1)
    with tempfile.TemporaryDirectory() as tmp:
        saved = Path(tmp) / "index.bin"
        index.save_index(str(saved))
        size_mb = saved.stat().st_size / 1e6
    return index, build_s, size_mb


def hnswlib_knn(index, setting):
    index.set_ef(max(setting, K))

    def search(query):
        labels, _ = index.knn_query(np.asarray(query, dtype=np.float32), k=K, num_threads=1)
        return labels[0].tolist()
    return search


def unit(rows: np.ndarray) -> np.ndarray:
    return rows / np.maximum(np.linalg.norm(rows, axis=1, keepdims=True), 1e-30)


def build_faiss(base: np.ndarray):
    faiss.omp_set_num_threads(1)
    index = faiss.IndexHNSWSQ(base.shape[1], faiss.ScalarQuantizer.QT_8bit, 16,
                              faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = 100
    normalized = np.ascontiguousarray(unit(base), dtype=np.float32)
    start = time.perf_counter()
    index.train(normalized)
    index.add(normalized)
    build_s = time.perf_counter() - start
    return index, build_s, faiss.serialize_index(index).nbytes / 1e6


def faiss_knn(index, setting):
    index.hnsw.efSearch = max(setting, K)

    def search(query):
        q = unit(np.asarray([query], dtype=np.float32))
        _, labels = index.search(q, K)
        return labels[0].tolist()
    return search


def fuse(*ranked_lists, size=K):
    scores: dict = {}
    for ranked in ranked_lists:
        for rank, doc in enumerate(ranked, 1):
            scores[doc] = scores.get(doc, 0.0) + 1.0 / (60 + rank)
    return sorted(scores, key=scores.get, reverse=True)[:size]


def hybrid_latency(index, hnsw, queries, texts, candidates):
    """Mean milliseconds of one hybrid request in kesa and of the glued pair."""
    hnsw.set_ef(candidates)

    def in_kesa(i):
        request = {"query": {"match": {"title": texts[i]}},
                   "knn": {"field": "v", "query_vector": queries[i], "k": K,
                           "num_candidates": candidates},
                   "size": K, "_source": False}
        return [hit["_doc_id"] for hit in index.search(request)["hits"]]

    def glued(i):
        text = index.search({"query": {"match": {"title": texts[i]}}, "size": K, "_source": False})
        labels, _ = hnsw.knn_query(np.asarray(queries[i], dtype=np.float32), k=K, num_threads=1)
        return fuse([hit["_doc_id"] for hit in text["hits"]], labels[0].tolist())

    out = {}
    for name, run in (("kesa hybrid", in_kesa), ("text + hnswlib + fusion", glued)):
        _, qps = timed_queries(run, range(len(queries)))
        out[name] = 1000 / qps
    return out


def report(name, engines, hybrid):
    print(f"\n== {name}")
    for engine, info in engines.items():
        print(f"  {engine:8s} build {info['build_s']:6.1f} s, size {info['size_mb']:6.0f} MB")
    for engine, info in engines.items():
        points = ", ".join(f"{s}: {r:.3f} @ {q:.0f}" for s, r, q in info["sweep"])
        print(f"  {engine} sweep (setting: recall @ QPS): {points}")
    print("  recall   " + "".join(f"{engine + ' QPS':>16s}" for engine in engines)
          + "   kesa / hnswlib")
    for target in TARGETS:
        found = {engine: qps_at(info["sweep"], target) for engine, info in engines.items()}
        cells = "".join(f"{found[e][0]:16.0f}" if found[e] else f"{'not reached':>16s}"
                        for e in engines)
        ratio = (f"{found['kesa'][0] / found['hnswlib'][0]:.2f}"
                 if found["kesa"] and found["hnswlib"] else "-")
        print(f"  {target:.2f}   {cells}   {ratio}")
    print(f"  build kesa / hnswlib: {engines['kesa']['build_s'] / engines['hnswlib']['build_s']:.2f}")
    print("  hybrid latency (ms per request): "
          + ", ".join(f"{k} {v:.3f}" for k, v in hybrid.items()))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", nargs="+", default=["random", "lowrank", "clustered"],
                        choices=("random", "lowrank", "clustered"))
    parser.add_argument("--count", type=int, default=100_000)
    parser.add_argument("--dims", type=int, default=128)
    parser.add_argument("--queries", type=int, default=500)
    parser.add_argument("--seed", type=int, default=42)
    args = parser.parse_args()
    kesa.set_num_threads(1)
    print(f"{args.count:,} x {args.dims} vectors, {args.queries} queries one call at a time, "
          f"cosine, recall@{K}, one thread" + ("" if faiss else " (faiss not installed)"))

    for name in args.data:
        base, queries = make_data(name, args.count, args.dims, args.queries, args.seed)
        truth = exact_neighbours(base, queries, K)
        query_rows = queries.tolist()
        texts = titles(args.count + args.queries, args.seed)
        with tempfile.TemporaryDirectory() as tmp:
            engines = {}
            index, build_s, size_mb = build_kesa(Path(tmp) / "bench.kesa", base,
                                                 texts[:args.count])
            engines["kesa"] = {"build_s": build_s, "size_mb": size_mb,
                               "sweep": sweep(lambda s: kesa_knn(index, s), query_rows, truth)}
            hnsw, build_s, size_mb = build_hnswlib(base)
            engines["hnswlib"] = {"build_s": build_s, "size_mb": size_mb,
                                  "sweep": sweep(lambda s: hnswlib_knn(hnsw, s), query_rows,
                                                 truth)}
            if faiss is not None:
                flat, build_s, size_mb = build_faiss(base)
                engines["faiss"] = {"build_s": build_s, "size_mb": size_mb,
                                    "sweep": sweep(lambda s: faiss_knn(flat, s), query_rows,
                                                   truth)}
                del flat
            hybrid = hybrid_latency(index, hnsw, query_rows, texts[args.count:], 100)
            report(name, engines, hybrid)
            del index
    return 0


if __name__ == "__main__":
    sys.exit(main())
