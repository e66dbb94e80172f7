"""kesa's HNSW graph against hnswlib on the same synthetic vectors, single-threaded.

Writes seeded vectors, queries and their exact nearest neighbours (cosine) to a temporary file,
runs bench/vector_bench (the Google Benchmark binary, which reads that file) for kesa's build time
and its QPS and recall@10 over a sweep of num_candidates, builds hnswlib with the same M = 16 and
ef_construction = 100 on the same vectors and sweeps its ef, then prints for recall@10 targets
0.90, 0.95 and 0.98 the best QPS of each engine that reaches the target, and the ratios.

    python bench/vector_compare.py [--data lowrank|clustered|random] [--count 100000] [--dims 128]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# One BLAS thread: idle BLAS threads spinning after the ground-truth products would compete
# with the timed single-threaded searches.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import hnswlib  # noqa: E402
import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
DEFAULT_BINARY = HERE.parent / "build" / "bench" / "bench" / "vector_bench"
TARGETS = (0.90, 0.95, 0.98)
HNSW_EFS = (10, 15, 20, 25, 30, 40, 50, 60, 80, 100, 120, 150, 200, 250, 300, 400, 500, 600, 800,
            1000, 1200, 1600, 2000)
K = 10


def make_data(kind: str, count: int, dims: int, queries: int, seed: int):
    rng = np.random.default_rng(seed)
    total = count + queries
    if kind == "random":
        points = rng.standard_normal((total, dims), dtype=np.float32)
    elif kind == "lowrank":
        # Like embeddings, a few directions carry most of the variance: a 16-dimensional
        # Gaussian mapped into `dims` dimensions, plus a little noise in every component.
        latent = rng.standard_normal((total, 16), dtype=np.float32)
        mix = rng.standard_normal((16, dims), dtype=np.float32)
        points = latent @ mix + 0.1 * rng.standard_normal((total, dims), dtype=np.float32)
    else:
        # Topics: points spread around 100 centres as far as the centres spread around 0.
        centres = rng.standard_normal((100, dims), dtype=np.float32)
        labels = rng.integers(0, len(centres), total)
        points = centres[labels] + rng.standard_normal((total, dims), dtype=np.float32)
    points = np.ascontiguousarray(points, dtype=np.float32)
    return points[:count], points[count:]


def exact_neighbours(base: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    unit = base / np.maximum(np.linalg.norm(base, axis=1, keepdims=True), 1e-30)
    out = np.empty((len(queries), k), dtype=np.uint32)
    for start in range(0, len(queries), 100):
        q = queries[start : start + 100]
        q = q / np.maximum(np.linalg.norm(q, axis=1, keepdims=True), 1e-30)
        sims = q @ unit.T
        top = np.argpartition(-sims, k, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(sims, top, axis=1), axis=1)
        out[start : start + 100] = np.take_along_axis(top, order, axis=1)
    return out


def write_data(path: Path, base: np.ndarray, queries: np.ndarray, truth: np.ndarray) -> None:
    with open(path, "wb") as f:
        np.array([len(base), base.shape[1], len(queries), truth.shape[1]], dtype="<u4").tofile(f)
        base.astype("<f4").tofile(f)
        queries.astype("<f4").tofile(f)
        truth.astype("<u4").tofile(f)


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    hits = sum(len(set(f.tolist()) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / truth.size


def run_kesa(binary: Path, data_path: Path) -> dict:
    env = dict(os.environ, KESA_VECTOR_BENCH_DATA=str(data_path))
    out = subprocess.run(
        [str(binary), "--benchmark_filter=^(build_graph|knn/)", "--benchmark_format=json"],
        env=env,
        check=True,
        capture_output=True,
        text=True,
    )
    report = json.loads(out.stdout)
    sweep = []
    build = {}
    for b in report["benchmarks"]:
        if b["name"].startswith("build_graph"):
            build = {k: b[k] for k in ("build_s", "payload_MB", "decoded_MB")}
        elif b["name"].startswith("knn/"):
            sweep.append((int(b["name"].split("/")[1]), b["recall"], b["items_per_second"]))
    return {"build": build, "sweep": sweep}


def run_hnswlib(base: np.ndarray, queries: np.ndarray, truth: np.ndarray, rounds: int) -> dict:
    index = hnswlib.Index(space="cosine", dim=base.shape[1])
    index.init_index(max_elements=len(base), ef_construction=100, M=16, random_seed=100)
    start = time.thread_time()
    index.add_items(base, np.arange(len(base)), num_threads=1)
    build_s = time.thread_time() - start
    index.set_num_threads(1)
    with tempfile.TemporaryDirectory() as tmp:
        saved = Path(tmp) / "index.bin"
        index.save_index(str(saved))
        size_mb = saved.stat().st_size / 1e6
    sweep = []
    for ef in HNSW_EFS:
        index.set_ef(max(ef, K))
        best = float("inf")
        for _ in range(rounds):
            # This thread's processor time, as Google Benchmark reports it for kesa: on a shared
            # machine the wall clock counts other processes' time too. hnswlib runs a query
            # batch with num_threads=1 on the calling thread.
            start = time.thread_time()
            labels, _ = index.knn_query(queries, k=K, num_threads=1)
            best = min(best, time.thread_time() - start)
        sweep.append((ef, recall(labels, truth), len(queries) / best))
    return {"build": {"build_s": build_s, "index_MB": size_mb}, "sweep": sweep}


def qps_at(sweep, target):
    """QPS at exactly `target` recall, interpolated between the two sweep points around it
    (recall rises and QPS falls with the search-list size); None when never reached."""
    points = sorted(sweep)
    for (s0, r0, q0), (s1, r1, q1) in zip(points, points[1:]):
        if r0 >= target:
            return q0, s0
        if r0 < target <= r1:
            t = (target - r0) / (r1 - r0)
            return q0 + t * (q1 - q0), f"{s0}-{s1}"
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", choices=("random", "clustered", "lowrank"), default="lowrank")
    parser.add_argument("--count", type=int, default=100_000)
    parser.add_argument("--dims", type=int, default=128)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--rounds", type=int, default=3, help="hnswlib timing rounds per ef")
    parser.add_argument("--binary", type=Path, default=DEFAULT_BINARY)
    args = parser.parse_args()
    if not args.binary.exists():
        print(f"{args.binary} not found: build it with `make bench-micro`", file=sys.stderr)
        return 1

    base, queries = make_data(args.data, args.count, args.dims, args.queries, args.seed)
    truth = exact_neighbours(base, queries, K)
    with tempfile.TemporaryDirectory() as tmp:
        data_path = Path(tmp) / "vectors.bin"
        write_data(data_path, base, queries, truth)
        kesa = run_kesa(args.binary, data_path)
    hnsw = run_hnswlib(base, queries, truth, args.rounds)

    print(f"{args.count:,} x {args.dims} {args.data} vectors, {args.queries} queries, cosine, "
          f"recall@{K}, one thread")
    print(f"build: kesa {kesa['build']['build_s']:.1f} s, hnswlib {hnsw['build']['build_s']:.1f} s"
          f" (ratio {kesa['build']['build_s'] / hnsw['build']['build_s']:.2f}); memory: kesa "
          f"payload {kesa['build']['payload_MB']:.0f} MB + decoded "
          f"{kesa['build']['decoded_MB']:.0f}"
          f" MB, hnswlib index {hnsw['build']['index_MB']:.0f} MB")
    print("\nkesa num_candidates: recall, QPS")
    for setting, r, qps in kesa["sweep"]:
        print(f"  {setting:5d}: {r:.4f} {qps:9.0f}")
    print("hnswlib ef: recall, QPS")
    for setting, r, qps in hnsw["sweep"]:
        print(f"  {setting:5d}: {r:.4f} {qps:9.0f}")
    print("\nrecall   kesa QPS (num_candidates)   hnswlib QPS (ef)   kesa / hnswlib")
    for target in TARGETS:
        a, b = qps_at(kesa["sweep"], target), qps_at(hnsw["sweep"], target)
        left = f"{a[0]:9.0f} ({a[1]:>7})" if a else "   not reached    "
        right = f"{b[0]:9.0f} ({b[1]:>7})" if b else "   not reached    "
        ratio = f"{a[0] / b[0]:.2f}" if a and b else "-"
        print(f"  {target:.2f}   {left}       {right}   {ratio}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
