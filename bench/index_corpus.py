"""Bulk-indexes the Debian package corpus into a fresh index and reports indexing speed and memory.

Documents are streamed from the corpus in batches (one `bulk` call per batch), so the process
holds one batch of Python dicts at a time and peak memory shows what the engine itself keeps:
the buffered segment, bounded by the memory budget, not the corpus.

    python3 bench/index_corpus.py [CORPUS.jsonl.xz] [--batch N] [--budget BYTES] [--ids MODE]

--ids given keeps the corpus's own "_id" of every document (each add looks its id up to replace
an older document with it), none drops them (the engine generates ids and looks nothing up).
"""

from __future__ import annotations

import argparse
import json
import lzma
import os
import resource
import struct
import sys
import tempfile
import time

import kesa

DEFAULT_CORPUS = os.path.join(
    os.path.dirname(__file__), "..", "..", "shared", "corpora", "debian-packages.jsonl.xz"
)

MAPPING = {
    "mappings": {
        "properties": {
            "package": {"type": "keyword"},
            "version": {"type": "keyword"},
            "section": {"type": "keyword"},
            "priority": {"type": "keyword"},
            "architecture": {"type": "keyword"},
            "maintainer": {"type": "text"},
            "summary": {"type": "text"},
            "description": {"type": "text"},
            "depends": {"type": "keyword"},
            "tags": {"type": "keyword"},
            "installed_size": {"type": "long"},
            "size": {"type": "long"},
            "homepage": {"type": "keyword"},
        }
    }
}


def batches(path: str, size: int, keep_ids: bool = True):
    opener = lzma.open if path.endswith(".xz") else open
    batch: list[dict] = []
    with opener(path, "rt", encoding="utf-8") as lines:
        for line in lines:
            document = json.loads(line)
            if not keep_ids:
                document.pop("_id", None)
            batch.append(document)
            if len(batch) == size:
                yield batch
                batch = []
    if batch:
        yield batch


def committed_segments(path: str) -> int:
    """Number of segments named by the active directory of an index file."""
    with open(path, "rb") as f:
        header = f.read(4096)
        roots = struct.unpack_from("<QQQQ", header, 16)
        active = header[48]
        block = roots[0] if active == 0 else roots[2]
        f.seek(4096 + block * 262144)
        _, count = struct.unpack("<QI", f.read(12))
    return count


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus", nargs="?", default=DEFAULT_CORPUS)
    parser.add_argument("--batch", type=int, default=5000, help="documents per bulk call")
    parser.add_argument("--budget", type=int, default=None, help="memory budget in bytes")
    parser.add_argument("--ids", choices=["given", "none"], default="given",
                        help="keep the documents' _id or drop it")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "corpus.kesa")
        index = kesa.Index.create(path, MAPPING, args.budget)
        rss_before = peak_rss_mb()
        docs = source_bytes = 0
        indexing_seconds = 0.0
        for batch in batches(args.corpus, args.batch, args.ids == "given"):
            source_bytes += sum(len(json.dumps(d, separators=(",", ":"))) for d in batch)
            start = time.perf_counter()
            index.bulk(batch)
            indexing_seconds += time.perf_counter() - start
            docs += len(batch)
        size = os.path.getsize(path)
        print(f"documents        {docs}")
        print(f"bulk calls       {-(-docs // args.batch)} of {args.batch}")
        print(f"ids              {args.ids}")
        print(f"indexing time    {indexing_seconds:.2f} s (bulk calls only)")
        print(f"documents/s      {docs / indexing_seconds:,.0f}")
        print(f"source MB/s      {source_bytes / 1e6 / indexing_seconds:.1f}")
        print(f"source size      {source_bytes / 1e6:.1f} MB")
        print(f"index file       {size / 1e6:.1f} MB")
        print(f"segments         {committed_segments(path)}")
        print(f"peak RSS         {peak_rss_mb():.0f} MB (before indexing {rss_before:.0f} MB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
