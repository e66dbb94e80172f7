"""A tour of kesa on real data: 3000 Debian package descriptions.

Creates an index in a temporary directory, bulk-indexes the sample shipped in
examples/data/, reopens the file and shows what it holds. Run it with `make demo` or
`python3 examples/demo.py` once the package is installed (`make install`).
"""

import json
import lzma
import os
import pathlib
import tempfile
import time

import kesa

SAMPLE = pathlib.Path(__file__).resolve().parent / "data" / "debian-sample.jsonl.xz"
BATCH_SIZE = 1000

MAPPING = {
    "mappings": {
        "properties": {
            "package": {"type": "keyword"},
            "version": {"type": "keyword"},
            "section": {"type": "keyword"},
            "priority": {"type": "keyword"},
            "architecture": {"type": "keyword"},
            "maintainer": {"type": "text"},
            "summary": {"type": "text", "fields": {"raw": {"type": "keyword"}}},
            "description": {"type": "text"},
            "depends": {"type": "keyword"},
            "tags": {"type": "keyword"},
            "installed_size": {"type": "long"},
            "size": {"type": "long"},
            "homepage": {"type": "keyword", "index": False},
        }
    }
}


def heading(text):
    print(f"\n{text}\n{'-' * len(text)}")


def human_bytes(count):
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if count < 1024 or unit == "GiB":
            return f"{count:,} {unit}" if unit == "bytes" else f"{count:,.1f} {unit}"
        count /= 1024


def load_sample():
    with lzma.open(SAMPLE, "rt", encoding="utf-8") as lines:
        return [json.loads(line) for line in lines if line.strip()]


def describe(index, path):
    try:
        counted = f"{index.count({'match_all': {}}):,}"
    except NotImplementedError:
        counted = "(counting arrives with search)"
    print(f"  documents          : {counted}")
    print(f"  buffered documents : {index.buffered_doc_count()}")
    print(f"  index file         : {path.name}, {human_bytes(os.path.getsize(path))}")


def show_searches(index):
    """Searches over the sample. The search engine is the next piece to arrive; until it does,
    this section says so and the rest of the demo stands on its own."""
    queries = [
        ("text editors", {"match": {"summary": "text editor"}}),
        ("games", {"term": {"section": "games"}}),
    ]
    for title, query in queries:
        try:
            results = index.search(query, size=3)
        except NotImplementedError:
            print("  Searching is not in this build yet; the index above is ready for it.")
            return
        total = results["total_hits"]
        print(f"  {title}: {total['value']} matches")
        for hit in results["hits"]:
            source = hit["_source"] or {}
            print(f"    {hit['_score']:6.2f}  {source.get('package')}: {source.get('summary')}")


def main():
    heading("kesa demo: Debian packages")
    started = time.perf_counter()
    docs = load_sample()
    print(f"Read {len(docs):,} package records from {SAMPLE.name} "
          f"in {(time.perf_counter() - started) * 1000:.0f} ms.")

    with tempfile.TemporaryDirectory(prefix="kesa-demo-") as directory:
        path = pathlib.Path(directory) / "packages.kesa"

        heading("Indexing")
        index = kesa.Index.create(str(path), MAPPING)
        print(f"Created {path.name} with {len(MAPPING['mappings']['properties'])} mapped fields.")
        calls = 0
        engine_millis = 0
        started = time.perf_counter()
        for first in range(0, len(docs), BATCH_SIZE):
            batch = docs[first : first + BATCH_SIZE]
            result = index.bulk(batch)
            calls += 1
            engine_millis += result["took"]
            print(f"  bulk #{calls}: {result['count']:,} documents in {result['took']} ms")
        wall = time.perf_counter() - started
        rate = len(docs) / wall if wall > 0 else float("inf")
        print(f"Indexed {len(docs):,} documents in {calls} bulk calls: "
              f"{wall * 1000:.0f} ms in total ({engine_millis} ms in the engine), "
              f"{rate:,.0f} documents per second.")
        describe(index, path)
        del index  # every bulk committed; nothing is lost when the object goes away

        heading("Reopening")
        started = time.perf_counter()
        index = kesa.Index.open(str(path))
        print(f"Opened {path.name} in {(time.perf_counter() - started) * 1000:.1f} ms; "
              "the mapping was read back from the file.")
        describe(index, path)

        heading("Searching")
        show_searches(index)
        del index

    print("\nDone; the temporary index has been removed.")


if __name__ == "__main__":
    main()
