"""A tour of kesa on real data: 3000 Debian package descriptions.

Creates an index in a temporary directory, bulk-indexes the sample shipped in
examples/data/, reopens the file, shows what it holds and runs a few searches (term, prefix,
range, bool with a sort, paging with search_after, count) with their timings, then a hybrid
search (full text and nearest neighbours, fused; see examples/hybrid.py). Run it with
`make demo` or `python3 examples/demo.py` once the package is installed (`make install`).
"""

import json
import lzma
import os
import pathlib
import tempfile
import time

import hybrid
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
    print(f"  documents          : {index.count({'match_all': {}}):,}")
    print(f"  buffered documents : {index.buffered_doc_count()}")
    print(f"  index file         : {path.name}, {human_bytes(os.path.getsize(path))}")


SEARCHES = [
    ("games", {"term": {"section": "games"}}),
    ("text: image viewer", {"match": {"description": "image viewer"}}),
    ('phrase: "command line"', {"match_phrase": {"summary": "command line"}}),
    ("packages named python3-*", {"prefix": {"package": "python3-"}}),
    ("big downloads (over 50 MiB)", {"range": {"size": {"gt": 50 * 1024 * 1024}}}),
    (
        "optional libraries, largest first",
        {
            "query": {
                "bool": {
                    "filter": [
                        {"terms": {"section": ["libs", "oldlibs"]}},
                        {"term": {"priority": "optional"}},
                    ]
                }
            },
            "sort": [{"installed_size": "desc"}],
        },
    ),
]


def show_hits(results):
    for hit in results["hits"]:
        source = hit["_source"] or {}
        # Sorted hits show their sort values; ranked hits their BM25 score.
        key = f"sort={hit['sort']}" if "sort" in hit else f"score={hit['_score']:.2f}"
        print(f"    {source.get('package')}: {source.get('summary')}  [{key}]")


def show_searches(index):
    for title, body in SEARCHES:
        started = time.perf_counter()
        results = index.search(body, size=3)
        millis = (time.perf_counter() - started) * 1000
        total = results["total_hits"]
        print(f"  {title}: {total['value']} matches ({total['relation']}), {millis:.2f} ms")
        show_hits(results)

    # Paging with search_after: the sort values of the last hit start the next page.
    body = {
        "query": {"term": {"section": "games"}},
        "sort": [{"size": "desc"}, {"package": "asc"}],
        "size": 3,
        "_source": ["package", "summary"],
    }
    for page in (1, 2):
        started = time.perf_counter()
        results = index.search(body)
        millis = (time.perf_counter() - started) * 1000
        print(f"  largest games, page {page}: {millis:.2f} ms")
        show_hits(results)
        body = {**body, "search_after": results["hits"][-1]["sort"]}

    started = time.perf_counter()
    # must_not only excludes: a bool needs a positive clause to match anything.
    counted = index.count(
        {
            "bool": {
                "filter": [{"match_all": {}}],
                "must_not": [{"term": {"priority": "optional"}}],
            }
        }
    )
    millis = (time.perf_counter() - started) * 1000
    print(f"  packages whose priority is not optional: {counted} (count, {millis:.2f} ms)")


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

        heading("Hybrid search: full text and vectors")
        hybrid.run(docs, directory)

    print("\nDone; the temporary index has been removed.")


if __name__ == "__main__":
    main()
