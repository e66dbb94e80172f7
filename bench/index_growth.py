"""Indexing speed as the index grows: 841,708 short synthetic documents indexed in batches of
5,000, one commit per batch, by kesa and by tantivy (one writer thread each), with the rate over
the first 100k documents, around 400k and at the end. A merge policy that rewrites a growing
share of the index at every commit shows as a rate that falls with the index's size; a tiered
one keeps it flat. Also reports kesa's segment count, the file's size after the batches and
after force_merge(1), and the process's peak memory after kesa's part.

    python3 bench/index_growth.py [--docs N] [--batch N] [--no-tantivy]
"""

from __future__ import annotations

import argparse
import os
import random
import resource
import tempfile
import time

import kesa

MAPPING = {"properties": {"title": {"type": "text"}, "tag": {"type": "keyword"},
                          "n": {"type": "long"}}}


def documents(count: int, seed: int = 841708) -> list[dict]:
    """Short titles of Zipf-distributed words, a keyword among 200 and a number."""
    rng = random.Random(seed)
    vocabulary = [f"w{i}" for i in range(50_000)]
    weights = [1.0 / (rank + 1) for rank in range(len(vocabulary))]
    cumulative, total = [], 0.0
    for w in weights:
        total += w
        cumulative.append(total)
    docs = []
    for i in range(count):
        words = rng.choices(vocabulary, cum_weights=cumulative, k=rng.randint(4, 10))
        docs.append({"title": " ".join(words), "tag": f"t{rng.randrange(200)}", "n": i})
    return docs


def windows(total: int) -> list[tuple[str, int, int]]:
    marks = [("first 100k", 0, 100_000), ("300k-400k", 300_000, 400_000),
             (f"last 100k (to {total:,})", total - 100_000, total)]
    return [(name, lo, hi) for name, lo, hi in marks if 0 <= lo < hi <= total]


def rates(batch_seconds: list[tuple[int, float]], total: int) -> dict[str, float]:
    """docs/s over each window, from (documents indexed so far, seconds of that batch)."""
    out = {}
    for name, lo, hi in windows(total):
        docs = seconds = 0.0
        done = 0
        for size_done, seconds_of_batch in batch_seconds:
            start = done
            done = size_done
            if start >= lo and done <= hi:
                docs += done - start
                seconds += seconds_of_batch
        out[name] = docs / seconds if seconds else float("nan")
    # Cumulative: everything indexed up to a mark, merges included, over the time it took.
    for mark in (100_000, 400_000, total):
        seconds = sum(s for done, s in batch_seconds if done <= mark)
        if mark <= total and seconds:
            out[f"cumulative to {mark:,}"] = min(mark, total) / seconds
    return out


def run_kesa(docs: list[dict], batch: int, directory: str) -> dict:
    path = os.path.join(directory, "growth.kesa")
    index = kesa.Index.create(path, MAPPING)
    log, done = [], 0
    for start in range(0, len(docs), batch):
        chunk = docs[start:start + batch]
        began = time.perf_counter()
        index.bulk(chunk)
        log.append((done + len(chunk), time.perf_counter() - began))
        done += len(chunk)
    segments = len(index.stats()["segments"])
    size = os.path.getsize(path)
    began = time.perf_counter()
    index.force_merge(1)
    merge_seconds = time.perf_counter() - began
    return {"rates": rates(log, done), "segments": segments, "file_mb": size / 1e6,
            "merged_file_mb": os.path.getsize(path) / 1e6, "force_merge_s": merge_seconds,
            "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}


def run_tantivy(docs: list[dict], batch: int, directory: str) -> dict:
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("title", stored=True, tokenizer_name="default", index_option="position")
    builder.add_text_field("tag", stored=True, fast=True, tokenizer_name="raw",
                           index_option="basic")
    builder.add_integer_field("n", stored=True, indexed=True, fast=True)
    schema = builder.build()
    os.makedirs(os.path.join(directory, "tantivy"))
    index = tantivy.Index(schema, path=os.path.join(directory, "tantivy"), reuse=False)
    writer = index.writer(num_threads=1)
    log, done = [], 0
    for start in range(0, len(docs), batch):
        chunk = docs[start:start + batch]
        began = time.perf_counter()
        for d in chunk:
            writer.add_document(tantivy.Document.from_dict(d, schema))
        writer.commit()
        log.append((done + len(chunk), time.perf_counter() - began))
        done += len(chunk)
    writer.wait_merging_threads()
    return {"rates": rates(log, done)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", type=int, default=841_708)
    parser.add_argument("--batch", type=int, default=5_000)
    parser.add_argument("--no-tantivy", action="store_true")
    args = parser.parse_args()
    docs = documents(args.docs)
    print(f"{len(docs):,} documents in batches of {args.batch:,}, load {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory() as directory:
        k = run_kesa(docs, args.batch, directory)
        t = None if args.no_tantivy else run_tantivy(docs, args.batch, directory)
    print(f"{'docs/s':<28}{'kesa':>10}" + ("" if t is None else f"{'tantivy':>10}{'ratio':>8}"))
    for name, rate in k["rates"].items():
        line = f"{name:<28}{rate:>10,.0f}"
        if t is not None:
            line += f"{t['rates'][name]:>10,.0f}{rate / t['rates'][name]:>8.2f}"
        print(line)
    first = k["rates"].get("cumulative to 100,000")
    last = k["rates"].get(f"cumulative to {len(docs):,}")
    if first and last:
        print(f"kesa's cumulative rate at the end is {last / first:.2f}x its rate at 100k")
    print(f"kesa: {k['segments']} segments, file {k['file_mb']:.1f} MB, after force_merge(1) "
          f"{k['merged_file_mb']:.1f} MB ({k['force_merge_s']:.1f} s), "
          f"peak RSS {k['peak_rss_mb']:.0f} MB")


if __name__ == "__main__":
    main()
