"""Hybrid search over the Debian sample: full text, nearest neighbours, and both fused.

The vectors are hashed bag-of-words vectors that this script makes itself (each word of a
package's summary and description adds a signed, log-weighted count to one of 256 components
chosen by hashing the word), not embeddings from a language model: they find packages that
share words with the question, which is enough to show a "knn" request, its num_candidates
setting and its fusion with a query. Swap in a real embedding model's vectors for semantic
matches; the requests stay the same. Used by examples/demo.py.
"""

import math
import pathlib
import re
import time
import zlib

import kesa

DIMS = 256
WORD = re.compile(r"[a-z0-9]+")
MAPPING = {
    "mappings": {
        "properties": {
            "package": {"type": "keyword"},
            "summary": {"type": "text"},
            "description": {"type": "text"},
            "embedding": {"type": "dense_vector", "dims": DIMS},
        }
    }
}
QUESTIONS = ["image viewer", "play music files", "python web framework"]


def hashed_vector(text):
    """The text's words hashed into DIMS signed components, each word weighted 1 + log(count)."""
    counts = {}
    for word in WORD.findall(text.lower()):
        counts[word] = counts.get(word, 0) + 1
    vector = [0.0] * DIMS
    for word, count in counts.items():
        h = zlib.crc32(word.encode())
        vector[h % DIMS] += (1.0 if (h >> 16) & 1 else -1.0) * (1.0 + math.log(count))
    return vector if any(vector) else [1.0] + [0.0] * (DIMS - 1)


def package_text(doc):
    return f"{doc.get('summary', '')} {doc.get('description', '')}"


def show(title, results, millis):
    print(f"  {title} ({millis:.2f} ms)")
    for hit in results["hits"]:
        source = hit["_source"] or {}
        print(f"    {source.get('package')}: {source.get('summary')}  [score={hit['_score']:.4f}]")


def recall_by_candidates(index, vectors, questions, k=10):
    """recall@k of the knn request against an exact scan, for a few num_candidates."""
    try:
        import numpy as np
    except ImportError:
        return None
    matrix = np.asarray(vectors, dtype=np.float32)
    matrix /= np.linalg.norm(matrix, axis=1, keepdims=True)
    out = {}
    for candidates in (10, 20, 50, 100):
        found = 0
        for question in questions:
            q = np.asarray(question, dtype=np.float32)
            exact = set(np.argsort(-(matrix @ (q / np.linalg.norm(q))), kind="stable")[:k])
            request = {"knn": {"field": "embedding", "query_vector": question, "k": k,
                               "num_candidates": candidates},
                       "size": k, "fields": ["_id"]}
            hits = index.search(request)["hits"]
            found += len({int(hit["fields"]["_id"]) for hit in hits} & exact)
        out[candidates] = found / (k * len(questions))
    return out


def run(docs, directory):
    path = pathlib.Path(directory) / "hybrid.kesa"
    index = kesa.Index.create(str(path), MAPPING)
    started = time.perf_counter()
    vectors = [hashed_vector(package_text(doc)) for doc in docs]
    records = [
        {"_id": str(i), "package": doc.get("package"), "summary": doc.get("summary"),
         "description": doc.get("description"), "embedding": vector}
        for i, (doc, vector) in enumerate(zip(docs, vectors))
    ]
    index.bulk(records)
    print(f"Indexed {len(records):,} packages with {DIMS}-dimensional hashed bag-of-words "
          f"vectors in {(time.perf_counter() - started) * 1000:.0f} ms.")

    for question in QUESTIONS:
        vector = hashed_vector(question)
        knn = {"field": "embedding", "query_vector": vector, "k": 10, "num_candidates": 50}
        text = {"match": {"description": question}}
        print(f"\n  question: {question!r}")
        for title, body in (
            ("full text (BM25)", {"query": text}),
            ("nearest neighbours (knn)", {"knn": knn}),
            ("hybrid: both lists fused by reciprocal rank", {"query": text, "knn": knn}),
        ):
            started = time.perf_counter()
            results = index.search({**body, "size": 3, "_source": ["package", "summary"]})
            show(title, results, (time.perf_counter() - started) * 1000)

    # How many of the exact 10 nearest each num_candidates finds, over questions made from
    # package texts.
    questions = [hashed_vector(package_text(doc) + " extra words") for doc in docs[::60]]
    recalls = recall_by_candidates(index, vectors, questions)
    if recalls:
        print("\n  recall@10 against an exact scan, by num_candidates: "
              + ", ".join(f"{c}: {r:.3f}" for c, r in recalls.items()))
    del index
