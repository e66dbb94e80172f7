"""A tour of kesa on real data: the Debian package descriptions.

Indexes the Debian package corpus (../shared/corpora/debian-packages.jsonl.xz beside the
repository, or else the 3000-package sample shipped in examples/data/) into a temporary index
with the `kesa index` command and its progress bar, reopens the file from Python, shows what it
holds and runs a few searches (term, prefix, range, bool with a sort, paging with search_after,
count) and aggregations with their timings, then a search near a point combined with a text
query and a geohash grid of the matches, and last a hybrid search (full text and nearest
neighbours, fused; see examples/hybrid.py) over the 3000-package sample. Run it with `make demo`
or `python3 examples/demo.py [DATA]` once the package is installed (`make install`).

The package records carry no location, so the demo makes one up for each package while it
copies the data for the command line: a point scattered around one of a few cities, chosen and
placed by a generator seeded with the package name (the same points on every run).
"""

import json
import lzma
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

import hybrid
import kesa

HERE = pathlib.Path(__file__).resolve().parent
SAMPLE = HERE / "data" / "debian-sample.jsonl.xz"
CORPUS = HERE.parent.parent / "shared" / "corpora" / "debian-packages.jsonl.xz"
BATCH_SIZE = 5000

MAPPING = {
    "mappings": {
        "properties": {
            "package": {"type": "keyword"},
            "version": {"type": "keyword"},
            "section": {"type": "keyword"},
            "priority": {"type": "keyword"},
            "architecture": {"type": "keyword"},
            "maintainer": {"type": "text", "fields": {"raw": {"type": "keyword"}}},
            "summary": {"type": "text", "fields": {"raw": {"type": "keyword"}}},
            "description": {"type": "text"},
            "depends": {"type": "keyword"},
            "tags": {"type": "keyword"},
            "installed_size": {"type": "long"},
            "size": {"type": "long"},
            "homepage": {"type": "keyword", "index": False},
            "location": {"type": "geo_point"},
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


# (name, latitude, longitude) of the cities the made-up package locations gather around.
CITIES = [
    ("Paris", 48.8566, 2.3522),
    ("Berlin", 52.5200, 13.4050),
    ("Barcelona", 41.3874, 2.1686),
    ("Helsinki", 60.1699, 24.9384),
    ("Montreal", 45.5019, -73.5674),
    ("Portland", 45.5152, -122.6784),
    ("Sao Paulo", -23.5558, -46.6396),
    ("Tokyo", 35.6762, 139.6503),
]


def made_up_location(package):
    """A point within a few hundred kilometres of one of CITIES, the same for every run."""
    rng = random.Random(package)
    _, lat, lon = rng.choice(CITIES)
    return {"lat": round(lat + rng.gauss(0, 1.5), 5), "lon": round(lon + rng.gauss(0, 2.0), 5)}


def with_locations(source, target):
    """Copies the JSON lines of `source` (.xz or plain) to `target`, each with a made-up location."""
    opener = lzma.open if source.suffix == ".xz" else open
    with opener(source, "rt", encoding="utf-8") as lines, open(target, "w", encoding="utf-8") as out:
        for line in lines:
            if line.strip():
                doc = json.loads(line)
                doc["location"] = made_up_location(doc.get("package", ""))
                out.write(json.dumps(doc) + "\n")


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


def show_aggregations(index):
    # Aggregations run over every match of the query (here: every package); "size": 0 asks for
    # no hits at all.
    body = {
        "size": 0,
        "aggs": {
            "sections": {
                "terms": {"field": "section", "size": 5},
                "aggs": {"avg_installed": {"avg": {"field": "installed_size"}}},
            },
            "installed_kib": {"histogram": {"field": "installed_size", "interval": 10000}},
            "maintainers": {"cardinality": {"field": "maintainer.raw"}},
        },
    }
    started = time.perf_counter()
    aggregations = index.search(body)["aggregations"]
    millis = (time.perf_counter() - started) * 1000
    print(f"  three aggregations over every package in {millis:.2f} ms")
    print("  packages per section (top 5), with their average installed size:")
    for bucket in aggregations["sections"]["buckets"]:
        average = bucket["avg_installed"]["value"]
        print(f"    {bucket['key']:<12} {bucket['doc_count']:>5} packages, "
              f"{average:,.0f} KiB on average")
    print("  installed size histogram (10,000 KiB buckets, the first five):")
    for bucket in aggregations["installed_kib"]["buckets"][:5]:
        low = bucket["key"]
        print(f"    {low:>8,.0f} - {low + 10000:>8,.0f} KiB: {bucket['doc_count']:>5}")
    print(f"  distinct maintainers: about {aggregations['maintainers']['value']:,.0f}")


def show_near_a_point(index):
    """Games near Paris: a text query, a distance filter and a geohash grid of the matches."""
    _, lat, lon = CITIES[0]
    body = {
        "query": {
            "bool": {
                "must": [{"match": {"description": "game"}}],
                "filter": [{"geo_distance": {"distance": "500km", "location": {"lat": lat, "lon": lon}}}],
            }
        },
        "size": 3,
        "_source": ["package", "summary", "location"],
        "aggs": {"cells": {"geohash_grid": {"field": "location", "precision": 3, "size": 4}}},
    }
    started = time.perf_counter()
    results = index.search(body)
    millis = (time.perf_counter() - started) * 1000
    total = results["total_hits"]["value"]
    print(f"  games within 500 km of Paris: {total} matches, {millis:.2f} ms")
    for hit in results["hits"]:
        source = hit["_source"]
        point = source["location"]
        print(f"    {source['package']}: {source['summary']}  "
              f"[score={hit['_score']:.2f}, at {point['lat']:.2f}, {point['lon']:.2f}]")
    print("  where they are, by geohash cell of about 156 km x 156 km:")
    for bucket in results["aggregations"]["cells"]["buckets"]:
        print(f"    {bucket['key']}: {bucket['doc_count']} packages")

    north_america = {"top_left": {"lat": 60, "lon": -130}, "bottom_right": {"lat": 25, "lon": -60}}
    counted = index.count({"geo_bounding_box": {"location": north_america}})
    print(f"  packages placed in North America (a bounding box): {counted}")


def main():
    heading("kesa demo: Debian packages")
    data = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else CORPUS if CORPUS.exists() else SAMPLE
    print(f"Data: {data.name}, {human_bytes(data.stat().st_size)} compressed.")

    with tempfile.TemporaryDirectory(prefix="kesa-demo-") as directory:
        path = pathlib.Path(directory) / "packages.kesa"
        mapping = pathlib.Path(directory) / "mapping.json"
        mapping.write_text(json.dumps(MAPPING))
        located = pathlib.Path(directory) / "packages.jsonl"
        with_locations(data, located)

        heading("Indexing with the command line")
        command = ["kesa", "index", path.name, located.name, "--mapping", str(mapping),
                   "--batch", str(BATCH_SIZE), "--progress"]
        print("$ " + " ".join(command))
        # The same command as the console script, run with this interpreter.
        subprocess.run([sys.executable, "-m", "kesa", *command[1:]], cwd=directory, check=True)

        heading("Reopening")
        started = time.perf_counter()
        index = kesa.Index.open(str(path))
        print(f"Opened {path.name} in {(time.perf_counter() - started) * 1000:.1f} ms; "
              "the mapping was read back from the file.")
        describe(index, path)

        heading("Searching")
        show_searches(index)

        heading("Aggregating")
        show_aggregations(index)

        heading("Near a point (made-up package locations)")
        show_near_a_point(index)
        del index

        heading("Hybrid search: full text and vectors")
        with lzma.open(SAMPLE, "rt", encoding="utf-8") as lines:
            sample = [json.loads(line) for line in lines if line.strip()]
        hybrid.run(sample, directory)

    print("\nDone; the temporary index has been removed.")


if __name__ == "__main__":
    main()
