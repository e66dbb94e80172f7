"""Per-call cost of Index.search from Python, and of reading the stored sources of its hits.

Indexes the Debian package corpus (or a path given on the command line), then times, per call:
a search whose results are not read, the same with the hit list built, and with "_source" read
from every one of the 10 hits (decompression, JSON parsing and conversion to dicts), side by
side with tantivy-py doing the same (a term query, its 10 stored documents read as dicts). Then a
match query on the descriptions with its hit list, the same request asking for highlighting
without reading it (which must cost nothing), with the highlight of every hit read, and with
the "_explanation" of every hit read (explanations are built only when read).

    python3 bench/search_overhead.py [CORPUS.jsonl.xz] [--calls N] [--no-tantivy]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from index_corpus import DEFAULT_CORPUS, MAPPING, batches

import kesa

QUERY = {"query": {"term": {"section": "libs"}}, "size": 10, "track_total_hits": False}
MATCH = {"query": {"match": {"description": "library files"}}, "size": 10,
         "track_total_hits": False}
HIGHLIGHTED = {**MATCH, "highlight": {"fields": {"description": {}}}}


def per_call_us(calls: int, action) -> float:
    samples = []
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(calls):
            action()
        samples.append((time.perf_counter() - start) / calls * 1e6)
    return statistics.median(samples)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus", nargs="?", default=DEFAULT_CORPUS)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--no-tantivy", action="store_true")
    args = parser.parse_args()
    peer = None if args.no_tantivy else tantivy_sources_us(args.corpus, args.calls)

    with tempfile.TemporaryDirectory() as tmp:
        index = kesa.Index.create(os.path.join(tmp, "corpus.kesa"), MAPPING)
        for batch in batches(args.corpus, 20000):
            index.bulk(batch)
        index.search(QUERY)  # builds the snapshot once

        def search_only():
            index.search(QUERY)

        def with_hits():
            index.search(QUERY)["hits"]

        def with_sources():
            for hit in index.search(QUERY)["hits"]:
                hit["_source"]

        def match_hits():
            index.search(MATCH)["hits"]

        def highlight_asked():
            index.search(HIGHLIGHTED)["hits"]

        def highlight_read():
            for hit in index.search(HIGHLIGHTED)["hits"]:
                hit["highlight"]

        def explanations_read():
            for hit in index.search(MATCH)["hits"]:
                hit["_explanation"]

        rows = [
            ("search, results not read", per_call_us(args.calls, search_only)),
            ("search + hit list", per_call_us(args.calls, with_hits)),
            ("search + _source of 10 hits", per_call_us(args.calls, with_sources)),
            ("match + hit list", per_call_us(args.calls, match_hits)),
            ("match + highlight asked, unread", per_call_us(args.calls, highlight_asked)),
            ("match + highlight of 10 hits", per_call_us(args.calls, highlight_read)),
            ("match + _explanation of 10 hits", per_call_us(args.calls, explanations_read)),
        ]
    for name, us in rows:
        print(f"{name:32s} {us:8.1f} µs per call")
    print(f"{'_source of one hit':32s} {(rows[2][1] - rows[1][1]) / 10:8.1f} µs")
    print(f"{'highlight of one hit':32s} {(rows[5][1] - rows[4][1]) / 10:8.1f} µs")
    print(f"{'_explanation of one hit':32s} {(rows[6][1] - rows[3][1]) / 10:8.1f} µs")
    if peer is not None:
        print(f"{'tantivy: search + 10 docs':32s} {peer:8.1f} µs per call; kesa / tantivy "
              f"{rows[2][1] / peer:.2f}")
    return 0


def tantivy_sources_us(corpus: str, calls: int) -> float:
    """tantivy-py on the same corpus and query: a term query on "section" for the top 10, each
    hit's stored document read and converted to a dict."""
    from compare import TantivyEngine

    with tempfile.TemporaryDirectory() as tmp:
        engine = TantivyEngine(tmp, None)
        engine.build(corpus)
        engine.open()
        searcher, schema = engine.searcher, engine.schema
        query = engine.t.Query.term_query(schema, "section", QUERY["query"]["term"]["section"])

        def sources():
            for _score, address in searcher.search(query, 10).hits:
                searcher.doc(address).to_dict()

        sources()
        return per_call_us(calls, sources)


if __name__ == "__main__":
    sys.exit(main())
