"""Compares kesa with tantivy and SQLite FTS5 on the Debian package corpus and prints ratios.

Each engine indexes the same documents with the same fields, then answers the same query set
(bench/queries.json, generated from the corpus with a fixed seed). Every measurement runs in its
own subprocess, so peak RSS belongs to one engine and kesa's worker pool can be sized before
first use. The results go to bench/results/results.md and bench/results/ratios.png.

    python3 bench/compare.py [CORPUS.jsonl.xz] [--reps N] [--rounds N] [--regen-queries]

Field setup on every engine:
  package, section, priority   exact keyword (kesa keyword; tantivy "raw" tokenizer, fast;
                               SQLite: columns of a plain table with B-tree indexes)
  summary, description         text, split into words and lowercased, no stemming, positions
                               kept (kesa standard analyzer; tantivy "default" tokenizer;
                               FTS5 "unicode61 remove_diacritics 0")
  installed_size, size         integers with column storage (kesa long; tantivy fast integer;
                               SQLite INTEGER columns with B-tree indexes)
Every engine stores the documents (kesa its source, tantivy stored fields, FTS5 its content).
A timed search returns the top 10 hits as engine document ids with scores or sort values;
no stored document is fetched.
"""

from __future__ import annotations

import argparse
import collections
import copy
import datetime
import importlib.metadata
import json
import lzma
import math
import os
import platform
import random
import re
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import typing

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CORPUS = os.path.join(HERE, "..", "..", "shared", "corpora", "debian-packages.jsonl.xz")
DEFAULT_QUERIES = os.path.join(HERE, "queries.json")
RESULTS_DIR = os.path.join(HERE, "results")

KEYWORD_FIELDS = ("package", "section", "priority")
TEXT_FIELDS = ("summary", "description")
NUMERIC_FIELDS = ("installed_size", "size")
FIELDS = KEYWORD_FIELDS + TEXT_FIELDS + NUMERIC_FIELDS
BATCH = 5000
INDEX_ROUNDS = 3  # indexing runs per engine configuration; the fastest counts
TOP_K = 10
SEED = 20261212

# Query classes in report order. "phrase" and "match" are generated and run on every engine that
# executes them; an engine that rejects a class is reported as n/a for it.
CLASSES = (
    "term_rare",
    "term_medium",
    "term_common",
    "or2",
    "or4",
    "and2",
    "prefix",
    "filter",
    "range",
    "sort",
    "phrase",
    "match",
)
CLASS_SIZES = {
    "term_rare": 25,
    "term_medium": 25,
    "term_common": 25,
    "or2": 25,
    "or4": 25,
    "and2": 25,
    "prefix": 20,
    "filter": 25,
    "range": 20,
    "sort": 20,
    "phrase": 20,
    "match": 20,
}
# Document-frequency bands of the single-term classes, as fractions of the corpus.
BANDS = {"rare": (0.0002, 0.002), "medium": (0.01, 0.05), "common": (0.08, 0.6)}


# ---------------------------------------------------------------------------------------------
# Corpus


def read_docs(path: str):
    """Yields the benchmark's projection of each corpus document (absent fields left out)."""
    opener = lzma.open if path.endswith(".xz") else open
    with opener(path, "rt", encoding="utf-8") as lines:
        for line in lines:
            raw = json.loads(line)
            yield {f: raw[f] for f in FIELDS if raw.get(f) is not None}


def batches(path: str, size: int = BATCH):
    batch: list[dict] = []
    for doc in read_docs(path):
        batch.append(doc)
        if len(batch) == size:
            yield batch
            batch = []
    if batch:
        yield batch


# ---------------------------------------------------------------------------------------------
# Query set

# Words as the three analyzers agree on them: letters only, 3 to 12 of them (the words people
# type into a search box). A word is counted only where it stands between separators all three
# treat alike (spaces and common punctuation), so the document frequencies below approximate
# every engine's.
_WORD_RUN = re.compile(r"[\w'.]+")
_ALPHA = re.compile(r"[a-z]{3,12}")


def alpha_words(text: str) -> list[str]:
    words = []
    for run in _WORD_RUN.findall(text.lower()):
        run = run.strip(".'")
        if _ALPHA.fullmatch(run):
            words.append(run)
    return words


def generate_queries(corpus: str) -> dict:
    rng = random.Random(SEED)
    df = {f: collections.Counter() for f in TEXT_FIELDS}
    sections = collections.Counter()
    sizes = []
    word_pairs = []  # adjacent word pairs of descriptions, for phrase queries
    n = 0
    for doc in read_docs(corpus):
        n += 1
        for f in TEXT_FIELDS:
            words = alpha_words(doc.get(f, ""))
            df[f].update(set(words))
            if f == "description" and len(words) > 1 and rng.random() < 0.05:
                i = rng.randrange(len(words) - 1)
                word_pairs.append(words[i : i + 2])
        if "section" in doc:
            sections[doc["section"]] += 1
        if "installed_size" in doc:
            sizes.append(doc["installed_size"])
    sizes.sort()

    def band(field: str, name: str) -> list[str]:
        lo, hi = BANDS[name]
        return sorted(w for w, c in df[field].items() if lo * n <= c <= hi * n)

    bands = {(f, b): band(f, b) for f in TEXT_FIELDS for b in BANDS}
    queries = []

    def field_choice() -> str:
        # Descriptions carry most of the text; a quarter of the queries search the summary.
        return "summary" if rng.random() < 0.25 else "description"

    def terms(field: str, names: list[str]) -> list[str]:
        picked: list[str] = []
        for name in names:
            pool = bands[(field, name)] or bands[("description", name)]
            word = rng.choice(pool)
            while word in picked:
                word = rng.choice(pool)
            picked.append(word)
        return picked

    def add(cls: str, **q) -> None:
        queries.append({"class": cls, **q})

    for name in BANDS:
        for _ in range(CLASS_SIZES[f"term_{name}"]):
            field = field_choice()
            add(f"term_{name}", field=field, terms=terms(field, [name]))
    for cls, k in (("or2", 2), ("or4", 4)):
        for _ in range(CLASS_SIZES[cls]):
            field = field_choice()
            add(
                cls,
                field=field,
                terms=terms(field, [rng.choice(("medium", "common")) for _ in range(k)]),
            )
    for _ in range(CLASS_SIZES["and2"]):
        field = field_choice()
        add("and2", field=field, terms=terms(field, [rng.choice(("medium", "common")), "common"]))
    for _ in range(CLASS_SIZES["prefix"]):
        field = "description"
        word = terms(field, ["medium"])[0]
        add("prefix", field=field, prefix=word[: rng.randint(3, min(5, len(word)))])
    common_sections = [s for s, _ in sections.most_common(15)]
    for _ in range(CLASS_SIZES["filter"]):
        field = field_choice()
        add(
            "filter",
            field=field,
            terms=terms(field, [rng.choice(("medium", "common"))]),
            filter={"field": "section", "value": rng.choice(common_sections)},
        )
    for _ in range(CLASS_SIZES["range"]):
        a, b = sorted(rng.sample(range(len(sizes)), 2))
        add(
            "range",
            range={"field": "installed_size", "gte": sizes[a], "lt": max(sizes[b], sizes[a] + 1)},
        )
    for _ in range(CLASS_SIZES["sort"]):
        field = field_choice()
        add(
            "sort",
            field=field,
            terms=terms(field, [rng.choice(("medium", "common"))]),
            sort={"field": "size", "order": "desc"},
        )
    for pair in rng.sample(word_pairs, CLASS_SIZES["phrase"]):
        add("phrase", field="description", terms=pair)
    for _ in range(CLASS_SIZES["match"]):
        field = field_choice()
        add("match", field=field, text=" ".join(terms(field, ["medium", "common"])))
    return {"seed": SEED, "documents": n, "bands": BANDS, "queries": queries}


# ---------------------------------------------------------------------------------------------
# Engines: each builds its index from batches and turns a neutral query into a callable that
# runs it and returns the top hits (timed) and one that counts its matches (not timed).


class KesaEngine:
    name = "kesa"
    MAPPING: typing.ClassVar[dict] = {
        "mappings": {
            "properties": {
                **{f: {"type": "keyword"} for f in KEYWORD_FIELDS},
                **{f: {"type": "text"} for f in TEXT_FIELDS},
                **{f: {"type": "long"} for f in NUMERIC_FIELDS},
            }
        }
    }

    def __init__(self, directory: str, threads: int | None):
        import kesa

        if threads is not None:
            kesa.set_num_threads(threads)
        self.kesa = kesa
        self.path = os.path.join(directory, "index.kesa")

    def build(self, corpus: str) -> dict:
        index = self.kesa.Index.create(self.path, self.MAPPING)
        docs, seconds = 0, 0.0
        for batch in batches(corpus):
            start = time.perf_counter()
            index.bulk(batch)
            seconds += time.perf_counter() - start
            docs += len(batch)
        return {"docs": docs, "seconds": seconds}

    def open(self) -> None:
        self.index = self.kesa.Index.open(self.path)

    @staticmethod
    def query(q: dict) -> dict:
        cls, field = q["class"], q.get("field")
        terms = [{"term": {field: t}} for t in q.get("terms", ())]
        if cls.startswith("term_") or cls == "sort":
            return terms[0]
        if cls in ("or2", "or4"):
            return {"bool": {"should": terms}}
        if cls == "and2":
            return {"bool": {"must": terms}}
        if cls == "prefix":
            return {"prefix": {field: q["prefix"]}}
        if cls == "filter":
            return {
                "bool": {
                    "must": terms,
                    "filter": [{"term": {q["filter"]["field"]: q["filter"]["value"]}}],
                }
            }
        if cls == "range":
            r = q["range"]
            return {"range": {r["field"]: {"gte": r["gte"], "lt": r["lt"]}}}
        if cls == "phrase":
            return {"match_phrase": {field: " ".join(q["terms"])}}
        if cls == "match":
            return {"match": {field: q["text"]}}
        raise ValueError(cls)

    def variants(self) -> dict:
        def make(exact: bool):
            def prepare(q: dict):
                body = {
                    "query": self.query(q),
                    "size": TOP_K,
                    "track_total_hits": exact,
                    "_source": False,
                }
                if "sort" in q:
                    body["sort"] = [{q["sort"]["field"]: q["sort"]["order"]}]
                search = self.index.search

                def run():
                    hits = search(body)["hits"]
                    return [
                        (h["_doc_id"], h["sort"] if "sort" in body else h["_score"]) for h in hits
                    ]

                return run

            return prepare

        return {"top10": make(False), "exact": make(True)}

    def count(self, q: dict) -> int:
        return self.index.count(self.query(q))

    def size_bytes(self) -> int:
        return os.path.getsize(self.path)

    def segments(self) -> int | None:
        sys.path.insert(0, HERE)
        from index_corpus import committed_segments

        return committed_segments(self.path)


class TantivyEngine:
    name = "tantivy"

    def __init__(self, directory: str, threads: int | None):
        import tantivy

        self.t = tantivy
        self.dir = os.path.join(directory, "tantivy")
        self.threads = 0 if threads is None else threads
        b = tantivy.SchemaBuilder()
        for f in KEYWORD_FIELDS:
            b.add_text_field(f, stored=True, fast=True, tokenizer_name="raw", index_option="basic")
        for f in TEXT_FIELDS:
            b.add_text_field(f, stored=True, tokenizer_name="default", index_option="position")
        for f in NUMERIC_FIELDS:
            b.add_integer_field(f, stored=True, indexed=True, fast=True)
        self.schema = b.build()

    def build(self, corpus: str) -> dict:
        os.makedirs(self.dir, exist_ok=True)
        index = self.t.Index(self.schema, path=self.dir, reuse=False)
        writer = index.writer(num_threads=self.threads)
        from_dict, schema = self.t.Document.from_dict, self.schema
        docs, seconds = 0, 0.0
        for batch in batches(corpus):
            start = time.perf_counter()
            for d in batch:
                writer.add_document(from_dict(d, schema))
            writer.commit()
            seconds += time.perf_counter() - start
            docs += len(batch)
        start = time.perf_counter()
        writer.wait_merging_threads()
        seconds += time.perf_counter() - start
        return {"docs": docs, "seconds": seconds}

    def open(self) -> None:
        self.index = self.t.Index.open(self.dir)
        self.index.reload()
        self.searcher = self.index.searcher()

    def query(self, q: dict):
        t, s = self.t, self.schema
        Q, Occur = t.Query, t.Occur
        cls, field = q["class"], q.get("field")
        terms = [Q.term_query(s, field, w) for w in q.get("terms", ())]
        if cls.startswith("term_") or cls == "sort":
            return terms[0]
        if cls in ("or2", "or4"):
            return Q.boolean_query([(Occur.Should, x) for x in terms])
        if cls == "and2":
            return Q.boolean_query([(Occur.Must, x) for x in terms])
        if cls == "prefix":
            return Q.regex_query(s, field, re.escape(q["prefix"]) + ".*")
        if cls == "filter":
            f = q["filter"]
            # A filter clause must match and adds nothing to the score.
            flt = Q.const_score_query(Q.term_query(s, f["field"], f["value"]), 0.0)
            return Q.boolean_query([(Occur.Must, terms[0]), (Occur.Must, flt)])
        if cls == "range":
            r = q["range"]
            return Q.range_query(s, r["field"], t.FieldType.Integer, r["gte"], r["lt"], True, False)
        if cls == "phrase":
            return Q.phrase_query(s, field, q["terms"])
        if cls == "match":
            return None  # parsed per call: the analysis is part of the work, as for kesa
        raise ValueError(cls)

    def variants(self) -> dict:
        def make(count: bool):
            def prepare(q: dict):
                query, searcher = self.query(q), self.searcher
                kwargs = {"count": count}
                if "sort" in q:
                    kwargs["order_by_field"] = q["sort"]["field"]
                    kwargs["order"] = (
                        self.t.Order.Desc if q["sort"]["order"] == "desc" else self.t.Order.Asc
                    )
                if q["class"] == "match":
                    parse, text, field = self.index.parse_query, q["text"], [q["field"]]

                    def run():
                        return searcher.search(parse(text, field), TOP_K, **kwargs).hits
                else:

                    def run():
                        return searcher.search(query, TOP_K, **kwargs).hits

                return run

            return prepare

        return {"top10": make(False), "count": make(True)}

    def count(self, q: dict) -> int:
        query = (
            self.query(q)
            if q["class"] != "match"
            else self.index.parse_query(q["text"], [q["field"]])
        )
        return self.searcher.search(query, 1, count=True).count

    def size_bytes(self) -> int:
        return sum(
            os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(self.dir) for f in fs
        )

    def segments(self) -> int | None:
        return self.searcher.num_segments


class Fts5Engine:
    name = "fts5"

    def __init__(self, directory: str, threads: int | None):
        self.path = os.path.join(directory, "index.sqlite")

    def build(self, corpus: str) -> dict:
        db = sqlite3.connect(self.path)
        db.executescript(
            """
            CREATE TABLE docs(id INTEGER PRIMARY KEY, package TEXT, section TEXT, priority TEXT,
                              installed_size INTEGER, size INTEGER);
            CREATE VIRTUAL TABLE fts USING fts5(summary, description,
                                                tokenize = 'unicode61 remove_diacritics 0');
            CREATE INDEX docs_package ON docs(package);
            CREATE INDEX docs_section ON docs(section);
            CREATE INDEX docs_priority ON docs(priority);
            CREATE INDEX docs_installed_size ON docs(installed_size);
            CREATE INDEX docs_size ON docs(size);
            """
        )
        docs, seconds = 0, 0.0
        for batch in batches(corpus):
            start = time.perf_counter()
            # One transaction per batch: the same commit points as the other engines.
            with db:
                rows = range(docs + 1, docs + 1 + len(batch))
                db.executemany(
                    "INSERT INTO docs VALUES (?, ?, ?, ?, ?, ?)",
                    [
                        (
                            i,
                            d.get("package"),
                            d.get("section"),
                            d.get("priority"),
                            d.get("installed_size"),
                            d.get("size"),
                        )
                        for i, d in zip(rows, batch)
                    ],
                )
                db.executemany(
                    "INSERT INTO fts(rowid, summary, description) VALUES (?, ?, ?)",
                    [(i, d.get("summary"), d.get("description")) for i, d in zip(rows, batch)],
                )
            seconds += time.perf_counter() - start
            docs += len(batch)
        db.close()
        return {"docs": docs, "seconds": seconds}

    def open(self) -> None:
        self.db = sqlite3.connect(self.path)

    @staticmethod
    def sql(q: dict) -> tuple[str, str, tuple]:
        """Returns (top-10 SQL, count SQL, parameters)."""
        cls, field = q["class"], q.get("field")
        quoted = [f'"{w}"' for w in q.get("terms", ())]
        ranked = "SELECT rowid, rank FROM fts WHERE fts MATCH ? ORDER BY rank LIMIT 10"
        count = "SELECT count(*) FROM fts WHERE fts MATCH ?"
        if cls.startswith("term_"):
            return ranked, count, (f"{field} : {quoted[0]}",)
        if cls in ("or2", "or4"):
            return ranked, count, (f"{field} : ({' OR '.join(quoted)})",)
        if cls == "and2":
            return ranked, count, (f"{field} : ({' AND '.join(quoted)})",)
        if cls == "match":
            words = " OR ".join(f'"{w}"' for w in q["text"].split())
            return ranked, count, (f"{field} : ({words})",)
        if cls == "phrase":
            return ranked, count, (f'{field} : "{" ".join(q["terms"])}"',)
        if cls == "prefix":
            # Constant-scoring on the other engines, so the first ten matches in document order.
            return (
                "SELECT rowid FROM fts WHERE fts MATCH ? LIMIT 10",
                count,
                (f'{field} : "{q["prefix"]}"*',),
            )
        if cls == "filter":
            f = q["filter"]
            join = "FROM fts JOIN docs ON docs.id = fts.rowid WHERE fts MATCH ? AND docs.{} = ?"
            join = join.format(f["field"])
            return (
                f"SELECT fts.rowid, fts.rank {join} ORDER BY fts.rank LIMIT 10",
                f"SELECT count(*) {join}",
                (f"{field} : {quoted[0]}", f["value"]),
            )
        if cls == "range":
            r = q["range"]
            where = f"FROM docs WHERE {r['field']} >= ? AND {r['field']} < ?"
            return f"SELECT id {where} LIMIT 10", f"SELECT count(*) {where}", (r["gte"], r["lt"])
        if cls == "sort":
            s = q["sort"]
            join = "FROM fts JOIN docs ON docs.id = fts.rowid WHERE fts MATCH ?"
            top = (
                f"SELECT fts.rowid, docs.{s['field']} {join} "
                f"ORDER BY docs.{s['field']} {s['order'].upper()} LIMIT 10"
            )
            return top, f"SELECT count(*) {join}", (f"{field} : {quoted[0]}",)
        raise ValueError(cls)

    def variants(self) -> dict:
        def prepare(q: dict):
            top, _, params = self.sql(q)
            execute = self.db.execute

            def run():
                return execute(top, params).fetchall()

            return run

        return {"top10": prepare}

    def count(self, q: dict) -> int:
        _, count, params = self.sql(q)
        return self.db.execute(count, params).fetchone()[0]

    def size_bytes(self) -> int:
        return os.path.getsize(self.path)

    def segments(self) -> int | None:
        return None


ENGINES = {"kesa": KesaEngine, "tantivy": TantivyEngine, "fts5": Fts5Engine}


# ---------------------------------------------------------------------------------------------
# Subprocess workers: each prints one JSON object on stdout.


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def worker_index(args) -> dict:
    rss_before = peak_rss_mb()
    engine = ENGINES[args.engine](args.dir, args.threads)
    result = engine.build(args.corpus)
    result["peak_rss_mb"] = peak_rss_mb()
    result["rss_before_mb"] = rss_before
    result["size_bytes"] = engine.size_bytes()
    engine.open()
    result["segments"] = engine.segments()
    return result


def worker_search(args) -> dict:
    engine = ENGINES[args.engine](args.dir, args.threads)
    engine.open()
    with open(args.queries) as f:
        queries = json.load(f)["queries"]
    out = {"variants": {}, "counts": [], "unsupported": []}

    # Counts first (untimed); a class the engine rejects is left out of the timings.
    for q in queries:
        try:
            out["counts"].append(engine.count(q))
        except Exception as e:  # noqa: BLE001 - the engine's own refusal is the information
            out["counts"].append(None)
            if q["class"] not in out["unsupported"]:
                out["unsupported"].append(q["class"])
                print(f"{engine.name}: {q['class']}: {e}", file=sys.stderr)
    # Every query is built from words of the corpus, so a class in which no query matches
    # anything is one the engine accepts but does not execute; its timings would mean nothing.
    by_class = collections.defaultdict(list)
    for q, c in zip(queries, out["counts"]):
        by_class[q["class"]].append(c)
    for cls, counts in by_class.items():
        if cls not in out["unsupported"] and not any(counts):
            out["unsupported"].append(cls)
            print(f"{engine.name}: {cls}: no query of the class matches anything", file=sys.stderr)
    runnable = [i for i, q in enumerate(queries) if q["class"] not in out["unsupported"]]

    for name, prepare in engine.variants().items():
        calls = [(i, prepare(queries[i])) for i in runnable]
        for _, run in calls:  # one warm-up pass: every engine starts from a warm page cache
            run()
        times: dict[int, list[float]] = {i: [] for i in runnable}
        rep_seconds = []
        cpu0, wall0 = time.process_time(), time.perf_counter()
        for _ in range(args.reps):
            rep_start = time.perf_counter()
            for i, run in calls:
                start = time.perf_counter()
                run()
                times[i].append(time.perf_counter() - start)
            rep_seconds.append(time.perf_counter() - rep_start)
        cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
        out["variants"][name] = {
            "times": {str(i): t for i, t in times.items()},
            "rep_seconds": rep_seconds,
            "cpu_per_wall": cpu / wall,
        }
    return out


def spawn(
    kind: str, engine: str, threads: int | None, directory: str, args, reps: int | None = None
) -> dict:
    cmd = [
        sys.executable,
        os.path.abspath(__file__),
        "--worker",
        kind,
        "--engine",
        engine,
        "--dir",
        directory,
        "--corpus",
        args.corpus,
        "--queries",
        args.queries,
        "--reps",
        str(args.reps if reps is None else reps),
    ]
    if threads is not None:
        cmd += ["--threads", str(threads)]
    label = f"{kind} {engine} ({'default threads' if threads is None else f'{threads} thread'})"
    print(f"  {label} ...", file=sys.stderr, flush=True)
    start = time.perf_counter()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, check=True)
    print(f"  {label} done in {time.perf_counter() - start:.1f} s", file=sys.stderr, flush=True)
    return json.loads(proc.stdout)


def merge_search_run(runs: dict, key: str, run: dict) -> None:
    """Adds one search worker's timings to the runs gathered under `key`."""
    if key not in runs:
        runs[key] = run
        for variant in run["variants"].values():
            variant["cpu_per_wall"] = [variant["cpu_per_wall"]]
        return
    for name, variant in run["variants"].items():
        held = runs[key]["variants"][name]
        for i, times in variant["times"].items():
            held["times"][i].extend(times)
        held["rep_seconds"].extend(variant["rep_seconds"])
        held["cpu_per_wall"].append(variant["cpu_per_wall"])


# ---------------------------------------------------------------------------------------------
# Report


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def p95(xs):
    if not xs:
        return float("nan")
    xs = sorted(xs)
    return xs[min(len(xs) - 1, round(0.95 * (len(xs) - 1)))]


def ms(x: float) -> str:
    return "n/a" if math.isnan(x) else (f"{x * 1e3:.3f}" if x < 0.01 else f"{x * 1e3:.2f}")


def ratio(a: float, b: float) -> str:
    return "n/a" if math.isnan(a) or math.isnan(b) or b == 0 else f"{a / b:.2f}"


# The latency columns of the report: (label, search run, variant).
COLUMNS = (
    ("kesa 1t", "kesa-1", "top10"),
    ("kesa 1t exact", "kesa-1", "exact"),
    ("kesa pool", "kesa-pool", "top10"),
    ("kesa pool exact", "kesa-pool", "exact"),
    ("tantivy", "tantivy", "top10"),
    ("tantivy +count", "tantivy", "count"),
    ("fts5", "fts5", "top10"),
)
# The ratio columns: (label, numerator column, denominator column).
RATIOS = (
    ("kesa/tantivy top-10", "kesa 1t", "tantivy"),
    ("kesa exact/tantivy +count", "kesa 1t exact", "tantivy +count"),
    ("kesa/fts5", "kesa 1t", "fts5"),
    ("kesa exact/fts5", "kesa 1t exact", "fts5"),
)


def class_samples(queries, runs) -> dict:
    """{column label: {"all": {class: [each query's best time]}, "per_query": the same, ...}}.

    A query's time is the best of its timed runs: interference from other work on a shared
    machine only ever adds time, so the minimum is the steadiest estimate of the query's cost.
    """
    samples: dict = {}
    for label, run, variant in COLUMNS:
        by_class: dict = collections.defaultdict(list)
        per_query: dict = collections.defaultdict(list)
        v = runs[run]["variants"].get(variant)
        if v is None:
            continue
        for i, ts in v["times"].items():
            cls = queries[int(i)]["class"]
            by_class[cls].append(min(ts))
            per_query[cls].append(min(ts))
        samples[label] = {
            "all": by_class,
            "per_query": per_query,
            "qps": len(v["times"]) / median(v["rep_seconds"]),
            "cpu_per_wall": statistics.fmean(v["cpu_per_wall"]),
        }
    return samples


def count_check(queries, runs) -> tuple[list[str], dict]:
    """Compares match counts of the AND queries (and notes every class's disagreement rate)."""
    engines = {
        "kesa": runs["kesa-1"]["counts"],
        "tantivy": runs["tantivy"]["counts"],
        "fts5": runs["fts5"]["counts"],
    }
    lines = []
    rates = {}
    for cls in CLASSES:
        idx = [i for i, q in enumerate(queries) if q["class"] == cls]
        if not idx:
            continue
        differ = [i for i in idx if len({engines[e][i] for e in engines}) > 1]
        peers_differ = [i for i in idx if engines["tantivy"][i] != engines["fts5"][i]]
        rates[cls] = (len(differ), len(peers_differ), len(idx))
        if cls == "and2":
            lines.append("| query | kesa | tantivy | fts5 |")
            lines.append("|---|---:|---:|---:|")
            for i in idx:
                q = queries[i]
                mark = " **differs**" if i in differ else ""
                lines.append(
                    f"| {q['field']}: {' AND '.join(q['terms'])}{mark} | "
                    + " | ".join(str(engines[e][i]) for e in engines)
                    + " |"
                )
    return lines, rates


def class_ratio(samples: dict, classes: list[str], cls: str, num: str, den: str) -> float:
    """A ratio of two latency columns for one class: of the class medians, or for "all" of
    the means of the per-query latencies over the classes both columns ran."""
    if cls == "all":
        common = [
            c
            for c in classes
            if c in samples.get(num, {}).get("per_query", {})
            and c in samples.get(den, {}).get("per_query", {})
        ]
        if not common:
            return float("nan")
        a = statistics.fmean(x for c in common for x in samples[num]["per_query"][c])
        b = statistics.fmean(x for c in common for x in samples[den]["per_query"][c])
    else:
        a = median(samples.get(num, {}).get("all", {}).get(cls, []))
        b = median(samples.get(den, {}).get("all", {}).get(cls, []))
    return float("nan") if math.isnan(a) or math.isnan(b) or not b else a / b


def render(queries, runs, indexing, meta, rounds=()) -> tuple[str, dict]:
    samples = class_samples(queries, runs)
    round_samples = [class_samples(queries, r) for r in rounds]
    classes = [c for c in CLASSES if any(q["class"] == c for q in queries)]
    out = []
    out.append(
        f"# kesa vs tantivy vs SQLite FTS5: Debian packages ({meta['documents']:,} documents)\n"
    )
    out.append(
        f"{meta['date']}; {meta['machine']}; {meta['rounds']} rounds of {meta['reps']} timed "
        f"repetitions, each in its own process after a warm-up pass, the engines taking turns; "
        f"tantivy {meta['tantivy']}, SQLite {sqlite3.sqlite_version}, Python {platform.python_version()}.\n"
    )
    out.append(
        "Ratios are kesa latency / peer latency (below 1: kesa is faster). Each query's latency is "
        "the best of its timed runs (other work on a shared machine only adds time); a class's "
        "figures are the median (and p95) of its queries' latencies in milliseconds, top 10 hits, one "
        'search thread (kesa `set_num_threads(1)`, "kesa pool" with its default pool). '
        '"exact" is kesa with `track_total_hits: true`; the other kesa columns use `false` '
        '(pruning allowed). "tantivy +count" also counts all matches.\n'
    )

    out.append("## Search: ratios\n")
    spread_label = RATIOS[0][0] + ", range over rounds"
    if len(round_samples) > 1:
        out.append(
            f'"{spread_label}" gives the lowest and highest of that ratio when each round of '
            f"{meta['reps']} repetitions is taken alone.\n"
        )
    labels = [r[0] for r in RATIOS] + ([spread_label] if len(round_samples) > 1 else [])
    out.append("| class | n | " + " | ".join(labels) + " |")
    out.append("|---|---:|" + "---:|" * len(labels))
    ratio_values: dict = {}
    for cls in classes + ["all"]:
        n = sum(1 for q in queries if q["class"] == cls) if cls != "all" else len(queries)
        cells = []
        for label, num, den in RATIOS:
            value = class_ratio(samples, classes, cls, num, den)
            cells.append("n/a" if math.isnan(value) else f"{value:.2f}")
            ratio_values.setdefault(label, {})[cls] = None if math.isnan(value) else value
        if len(round_samples) > 1:
            _, num, den = RATIOS[0]
            values = [class_ratio(rs, classes, cls, num, den) for rs in round_samples]
            values = [v for v in values if not math.isnan(v)]
            cells.append(f"{min(values):.2f}–{max(values):.2f}" if values else "n/a")
        name = "all (mean of per-query latencies)" if cls == "all" else cls
        out.append(f"| {name} | {n} | " + " | ".join(cells) + " |")

    out.append("\n## Search: median / p95 latency (ms)\n")
    out.append("| class | " + " | ".join(c[0] for c in COLUMNS) + " |")
    out.append("|---|" + "---:|" * len(COLUMNS))
    for cls in classes:
        cells = []
        for label, _, _ in COLUMNS:
            xs = samples.get(label, {}).get("all", {}).get(cls, [])
            cells.append(f"{ms(median(xs))} / {ms(p95(xs))}" if xs else "n/a")
        out.append(f"| {cls} | " + " | ".join(cells) + " |")
    out.append(
        "| **queries/s** (whole set) | "
        + " | ".join(f"{samples[c[0]]['qps']:,.0f}" if c[0] in samples else "n/a" for c in COLUMNS)
        + " |"
    )
    out.append(
        "| CPU / wall while searching | "
        + " | ".join(
            f"{samples[c[0]]['cpu_per_wall']:.2f}" if c[0] in samples else "n/a" for c in COLUMNS
        )
        + " |"
    )
    unsupported = {r: runs[r]["unsupported"] for r in runs if runs[r]["unsupported"]}
    if unsupported:
        out.append(
            "\nNot executed (the engine rejected the class, or accepted it and matched nothing on every query; queries/s covers the rest): "
            + "; ".join(f"{r}: {', '.join(c)}" for r, c in unsupported.items())
            + "."
        )

    out.append("\n## Indexing\n")
    out.append(
        "Bulk indexing of the whole corpus in batches of 5,000 documents with a commit after "
        "each batch (kesa `bulk`, tantivy `add_document` + `commit`, SQLite one transaction "
        "per batch), each run in its own process, three times per configuration (rounds "
        "interleaved across engines; the fastest counts). Only the engines' calls are timed: reading "
        "and decoding the corpus into dicts is not. Tantivy merges on background threads, which "
        "also run while the next batch is decoded; its time includes waiting for them at the "
        "end. kesa merges synchronously inside `bulk`. Peak RSS is "
        "the process's, including the Python interpreter and one batch of documents.\n"
    )
    out.append(
        "| engine | threads | documents/s | time ratio kesa/peer | peak RSS MB | index MB | segments |"
    )
    out.append("|---|---|---:|---:|---:|---:|---:|")
    for key, r in indexing.items():
        engine, threads = key.split("-")
        # kesa against the peer with the same thread setting (FTS5 has one thread).
        kesa = indexing["kesa-pool" if threads == "pool" else "kesa-1"]["seconds"]
        rel = "" if engine == "kesa" else ratio(kesa, r["seconds"])
        out.append(
            f"| {engine} | {'default' if threads == 'pool' else threads} | "
            f"{r['docs'] / r['seconds']:,.0f} | {rel} | {r['peak_rss_mb']:.0f} | "
            f"{r['size_bytes'] / 1e6:.1f} | {r['segments'] if r['segments'] is not None else '-'} |"
        )

    lines, rates = count_check(queries, runs)
    out.append("\n## Match counts\n")
    out.append("| class | queries | counts differ (any engine) | tantivy and FTS5 differ |")
    out.append("|---|---:|---:|---:|")
    for c, (d, pd, n) in rates.items():
        out.append(f"| {c} | {n} | {d} | {pd} |")
    out.append("")
    out.append(COUNT_NOTE)
    out.append("AND queries (two terms, both required):\n")
    out.extend(lines)
    return "\n".join(out) + "\n", ratio_values


COUNT_NOTE = (
    "Counts differ because the tokenizers differ, not the query semantics: kesa's standard "
    "analyzer follows Unicode word boundaries (UAX #29), which keep `www.debian.org`, `system's`, `file_diff`, "
    "`development.shake` and `2.0` as single tokens, while tantivy's default tokenizer and FTS5's "
    "unicode61 split at every non-alphanumeric character. A query for `debian` therefore also "
    "matches `www.debian.org` on tantivy and FTS5, not on kesa. Classes an engine did not execute "
    "count 0 there. Range queries compare integers only.\n"
)


def chart(ratio_values: dict, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [r[0] for r in RATIOS]
    classes = [c for c in CLASSES if any(ratio_values[label].get(c) for label in labels)]
    fig, ax = plt.subplots(figsize=(12, 5))
    width = 0.8 / len(labels)
    for k, label in enumerate(labels):
        ys = [ratio_values[label].get(c) or 0 for c in classes]
        ax.bar([i + k * width for i in range(len(classes))], ys, width, label=label)
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_yscale("log")
    ax.set_xticks([i + 0.4 - width / 2 for i in range(len(classes))])
    ax.set_xticklabels(classes, rotation=30)
    ax.set_ylabel("kesa latency / peer latency (log; < 1 = kesa faster)")
    ax.set_title("kesa vs peers, median latency per query class (top 10, one thread)")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


# ---------------------------------------------------------------------------------------------


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus", nargs="?", default=DEFAULT_CORPUS)
    parser.add_argument("--corpus", dest="corpus_opt", help=argparse.SUPPRESS)
    parser.add_argument("--queries", default=DEFAULT_QUERIES)
    parser.add_argument("--regen-queries", action="store_true", help="regenerate the query set")
    parser.add_argument("--reps", type=int, default=7, help="timed repetitions of the query set")
    parser.add_argument(
        "--rounds",
        type=int,
        default=3,
        help="search rounds of --reps repetitions each; the report shows how far the ratios "
        "move between rounds",
    )
    parser.add_argument("--results", default=RESULTS_DIR)
    parser.add_argument("--worker", choices=("index", "search"), help=argparse.SUPPRESS)
    parser.add_argument("--engine", choices=tuple(ENGINES), help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=None, help=argparse.SUPPRESS)
    parser.add_argument("--dir", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.corpus_opt:
        args.corpus = args.corpus_opt
    args.corpus = os.path.abspath(args.corpus)
    args.queries = os.path.abspath(args.queries)

    if args.worker:
        result = (worker_index if args.worker == "index" else worker_search)(args)
        json.dump(result, sys.stdout)
        return 0

    started = time.perf_counter()
    if args.regen_queries or not os.path.exists(args.queries):
        print("generating the query set ...", file=sys.stderr)
        with open(args.queries, "w") as f:
            json.dump(generate_queries(args.corpus), f, indent=1)
            f.write("\n")
    with open(args.queries) as f:
        qset = json.load(f)
    queries = qset["queries"]

    tmp = tempfile.mkdtemp(prefix="kesa-compare-")
    try:
        print("indexing:", file=sys.stderr)
        indexing = {}
        dirs = {}
        # Every configuration indexes INDEX_ROUNDS times, the rounds interleaved across engines,
        # and keeps its fastest build: one burst of other work on the machine then cannot
        # decide a ratio.
        for round_ in range(INDEX_ROUNDS):
            for engine, threads in (
                ("kesa", 1),
                ("kesa", None),
                ("tantivy", 1),
                ("tantivy", None),
                ("fts5", 1),
            ):
                key = f"{engine}-{'pool' if threads is None else threads}"
                d = os.path.join(tmp, f"{key}-{round_}")
                os.makedirs(d)
                result = spawn("index", engine, threads, d, args)
                best = indexing.get(key)
                if best is None or result["seconds"] < best["seconds"]:
                    indexing[key] = result
                if round_ == 0 and engine not in dirs:
                    dirs[engine] = d  # searches run on the first single-thread builds
                else:
                    shutil.rmtree(d, ignore_errors=True)
        print("searching:", file=sys.stderr)
        # One timed repetition per process, the engines taking turns: a slow spell of the
        # machine then touches one repetition of every engine instead of all repetitions of one.
        # The rounds are a few minutes apart: how far a ratio moves between them shows what a
        # single round's figure is worth on this machine. The main tables use every repetition.
        runs = {}
        rounds = []
        for _ in range(args.rounds):
            round_runs = {}
            for _ in range(args.reps):
                for key, engine, threads in (
                    ("kesa-1", "kesa", 1),
                    ("kesa-pool", "kesa", None),
                    ("tantivy", "tantivy", None),
                    ("fts5", "fts5", None),
                ):
                    run = spawn("search", engine, threads, dirs[engine], args, 1)
                    merge_search_run(round_runs, key, copy.deepcopy(run))
                    merge_search_run(runs, key, run)
            rounds.append(round_runs)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    meta = {
        "documents": qset["documents"],
        "date": datetime.date.today().isoformat(),
        "machine": f"{os.cpu_count()} cores, {platform.machine()}, {platform.processor() or platform.system()}",
        "reps": args.reps,
        "rounds": args.rounds,
        "tantivy": importlib.metadata.version("tantivy"),
    }
    report, ratio_values = render(queries, runs, indexing, meta, rounds)
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, "results.md"), "w") as f:
        f.write(report)
    chart(ratio_values, os.path.join(args.results, "ratios.png"))
    print(report)
    print(f"total benchmark time {time.perf_counter() - started:.0f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
