"""Feeds generated Python values through every conversion of the binding: documents to add and
bulk, request bodies to search and count, ids and texts. Run under atheris (make fuzz-python):
the values come from the fuzzer's bytes, so coverage of this harness guides it.

A finding is a crash, an exception other than the documented ValueError / TypeError /
OverflowError / KeyError, or a write that failed but left a trace (the document count changed).
"""

from __future__ import annotations

import math
import os
import sys
import tempfile

import atheris

with atheris.instrument_imports():
    import kesa

MAPPING = {"properties": {
    "t": {"type": "text"}, "k": {"type": "keyword"}, "n": {"type": "long"},
    "f": {"type": "double"}, "b": {"type": "boolean"}, "d": {"type": "date"},
    "p": {"type": "geo_point"}, "v": {"type": "dense_vector", "dims": 3},
    "items": {"type": "nested"}, "items.name": {"type": "keyword"}}}
EXPECTED = (ValueError, TypeError, OverflowError, KeyError)
FIELDS = ["t", "k", "n", "f", "b", "d", "p", "v", "items", "items.name", "_id", "x", ""]
SPECIAL_FLOATS = [math.nan, math.inf, -math.inf, -0.0, 1e308, 5e-324]
SPECIAL_INTS = [2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64, 10**40]
STRINGS = ["", "alpha beta", "\ud800", "a\x00b", "é" * 3, "2024-02-30", "12", "1e3", "NaN",
           "x" * 70000]


class Odd:
    """An object the converter has no rule for."""


def value(fdp: atheris.FuzzedDataProvider, depth: int = 0):
    kind = fdp.ConsumeIntInRange(0, 15 if depth < 6 else 8)
    if kind == 0:
        return None
    if kind == 1:
        return fdp.ConsumeBool()
    if kind == 2:
        return fdp.ConsumeIntInRange(-(2**40), 2**40)
    if kind == 3:
        return fdp.PickValueInList(SPECIAL_INTS)
    if kind == 4:
        return fdp.ConsumeRegularFloat()
    if kind == 5:
        return fdp.PickValueInList(SPECIAL_FLOATS)
    if kind == 6:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 24))
    if kind == 7:
        return fdp.PickValueInList(STRINGS)
    if kind == 8:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 8))
    if kind in (9, 10):
        return [value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 4))]
    if kind in (11, 12, 13):
        return {key(fdp): value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 4))}
    if kind == 14:
        return tuple(value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3)))
    return fdp.PickValueInList([Odd(), {1, 2}, 1j, float, b"\xff"])


def key(fdp: atheris.FuzzedDataProvider):
    if fdp.ConsumeIntInRange(0, 15) == 0:
        return fdp.PickValueInList([1, None, ("t",), 2.5])
    if fdp.ConsumeBool():
        return fdp.PickValueInList(FIELDS)
    return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 12))


QUERY_KINDS = ["term", "terms", "match", "match_phrase", "range", "prefix", "bool", "exists",
               "ids", "nested", "geo_distance", "function_score", "script_score", "query_string",
               "wildcard", "fuzzy", "dis_max", "constant_score", "match_all", "knn"]
REQUEST_KEYS = ["query", "size", "from", "sort", "aggs", "_source", "search_after", "collapse",
                "track_total_hits", "post_filter", "min_score", "knn", "highlight", "fields",
                "explain", "rescore"]


def request(fdp: atheris.FuzzedDataProvider):
    body = {}
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        name = fdp.PickValueInList(REQUEST_KEYS)
        if name == "query" and fdp.ConsumeBool():
            kind = fdp.PickValueInList(QUERY_KINDS)
            body[name] = {kind: {fdp.PickValueInList(FIELDS): value(fdp, 3)}}
        else:
            body[name] = value(fdp, 2)
    return body


class Harness:
    def __init__(self):
        self.directory = tempfile.TemporaryDirectory()
        self.runs = 0
        self.fresh()

    def fresh(self):
        # One index file at a time: the previous one is closed and removed, so a long run does
        # not fill the disk with them.
        self.index = None
        if getattr(self, "path", None):
            os.remove(self.path)
        self.path = f"{self.directory.name}/i{self.runs}.kesa"
        self.index = kesa.Index.create(self.path, MAPPING)
        self.index.bulk([{"_id": "a", "t": "alpha beta", "k": "x", "n": 1, "p": [1, 2],
                          "v": [1, 0, 0], "items": [{"name": "x"}]}])

    def write(self, call, *args):
        before = self.index.count({"match_all": {}})
        try:
            call(*args)
        except EXPECTED:
            after = self.index.count({"match_all": {}})
            assert after == before, f"a failed write changed the count {before} -> {after}"

    def read(self, call, *args):
        try:
            call(*args)
        except EXPECTED:
            pass

    def one(self, data: bytes):
        self.runs += 1
        if self.runs % 300 == 0:
            self.fresh()
        fdp = atheris.FuzzedDataProvider(data)
        index = self.index
        action = fdp.ConsumeIntInRange(0, 7)
        if action == 0:
            document = {key(fdp): value(fdp, 1) for _ in range(fdp.ConsumeIntInRange(0, 5))}
            self.write(index.add, document)
        elif action == 1:
            self.write(index.add, value(fdp))
        elif action == 2:
            documents = [value(fdp, 1) if fdp.ConsumeIntInRange(0, 3) == 0 else
                         {fdp.PickValueInList(FIELDS): value(fdp, 2)}
                         for _ in range(fdp.ConsumeIntInRange(0, 4))]
            self.write(index.bulk, documents)
        elif action == 3:
            self.read(lambda body: [hit.get("_source") for hit in
                                    index.search(body)["hits"]], request(fdp))
        elif action == 4:
            self.read(index.count, value(fdp) if fdp.ConsumeBool() else request(fdp).get("query"))
        elif action == 5:
            self.write(index.delete_by_query, {fdp.PickValueInList(QUERY_KINDS):
                                               {fdp.PickValueInList(FIELDS): value(fdp, 3)}})
        elif action == 6:
            self.write(index.update, value(fdp, 5), value(fdp, 1))
        else:
            self.read(index.get, value(fdp, 5))
            self.write(index.delete, value(fdp, 5))


def main():
    harness = Harness()
    # The harness's own branches (which kinds of value were built) guide the fuzzer.
    atheris.instrument_all()
    atheris.Setup(sys.argv, harness.one)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
