"""Damaged index files: flipped bits in the header and the directory, changed bytes in segments
and truncated files. Each must give a clean error (ValueError), the newest commit's documents,
or the previous commit's with a warning naming the file; never a wrong answer."""

from __future__ import annotations

import os
import pathlib
import random
import shutil
import subprocess
import sys
import time
import warnings

import pytest

import index_file
import kesa
from index_file import BLOCK_SIZE, HEADER_SIZE

# `make sweep` runs the same cases at a larger scale (more random bytes, every bit of the active
# directory, truncation at every 4 KiB); the default keeps the suite within a minute.
SCALE = int(os.environ.get("KESA_SWEEP_SCALE", "1"))

MAPPING = {"properties": {
    "n": {"type": "long"}, "tag": {"type": "keyword"}, "body": {"type": "text"}}}


def doc(n, text="document"):
    return {"_id": f"d{n}", "n": n, "tag": f"t{n % 3}", "body": f"{text} number {n}"}


def live(index):
    """The live documents by _id, read through a search."""
    hits = index.search({"query": {"match_all": {}}, "size": 1000})["hits"]
    return {hit["_id"]: hit["_source"] for hit in hits}


class Workload:
    """An index built by several commits with deletions, an update and a merge; `states` holds
    the live documents after each committed write, oldest first."""

    def __init__(self, path):
        self.path = str(path)
        index = kesa.Index.create(self.path, MAPPING)
        self.states = []
        writes = [
            lambda: index.bulk([doc(n) for n in range(30)]),
            lambda: index.bulk([doc(n) for n in range(30, 45)]),
            lambda: index.delete("d3"),
            lambda: index.update("d7", {"body": "changed words"}),
            lambda: index.force_merge(1),
            lambda: index.bulk([doc(n, "late") for n in range(45, 50)]),
            # Under a third of the segment, so that no merge follows as a second commit.
            lambda: index.delete_by_query({"bool": {"filter": [
                {"term": {"tag": "t2"}}, {"range": {"n": {"lt": 30}}}]}}),
        ]
        for write in writes:
            write()
            self.states.append(live(index))
        del index

    def read(self, path=None):
        """("error", message) or (state, warning messages): what a reader gets from the file."""
        path = path or self.path
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                index = kesa.Index.open(path)
                docs = live(index)
                count = index.count({"match_all": {}})
                tagged = {hit["_id"] for hit in index.search(
                    {"query": {"term": {"tag": "t1"}}, "size": 1000})["hits"]}
                matched = {hit["_id"] for hit in index.search(
                    {"query": {"match": {"body": "number"}}, "size": 1000})["hits"]}
                ordered = [hit["_id"] for hit in index.search(
                    {"query": {"match_all": {}}, "sort": [{"n": "asc"}], "size": 1000})["hits"]]
            except ValueError as error:
                return "error", str(error)
        # Every way of reading must agree with the documents themselves.
        assert count == len(docs)
        assert tagged == {i for i, d in docs.items() if d["tag"] == "t1"}
        assert matched == {i for i, d in docs.items() if "number" in d["body"].split()}
        assert ordered == sorted(docs, key=lambda i: docs[i]["n"])
        return docs, [str(w.message) for w in caught]

    def check(self, path=None, *, silent_previous=False):
        """Asserts the outcome is one of the allowed ones and returns its kind."""
        docs, messages = self.read(path)
        if docs == "error":
            assert messages, "an error without a message"
            return "error"
        if not messages:
            if docs == self.states[-1]:
                return "newest"
            # Only a changed active flag can name the previous commit without any check failing.
            assert silent_previous and docs in self.states[:-1], "a wrong answer"
            return "previous"
        assert len(messages) == 1 and "opened the previous commit" in messages[0], messages
        assert str(path or self.path) in messages[0]
        assert docs in self.states[:-1], "fell back to a state never committed"
        return "previous"


@pytest.fixture(scope="module")
def workload(tmp_path_factory):
    return Workload(tmp_path_factory.mktemp("corruption") / "index.kesa")


@pytest.fixture
def damaged(workload, tmp_path):
    """A copy of the workload's file to damage in place, one byte at a time."""
    path = tmp_path / "damaged.kesa"
    shutil.copyfile(workload.path, path)

    def flip(offset, mask):
        with open(path, "r+b") as file:
            file.seek(offset)
            byte = file.read(1)[0]
            file.seek(offset)
            file.write(bytes([byte ^ mask]))

    return path, flip


def test_the_workload_reads_back_whole(workload):
    assert workload.check() == "newest"
    assert len(workload.states) == 7 and workload.states[-1] != workload.states[-2]
    report = kesa.Index.open(workload.path).verify()
    assert report["ok"], report["problems"]
    assert report["roots"] == 2


def test_every_bit_of_the_header_fields(workload, damaged):
    path, flip = damaged
    outcomes = {}
    for offset in range(64):  # magic, version, block size, both roots, active flag
        for bit in range(8):
            flip(offset, 1 << bit)
            kind = workload.check(path, silent_previous=offset == 48)
            outcomes[kind] = outcomes.get(kind, 0) + 1
            flip(offset, 1 << bit)
    # The active root's block and checksum fail it, and the other root serves.
    assert outcomes.get("previous", 0) > 64 and outcomes.get("error", 0) > 0


def test_every_byte_of_the_active_directory(workload, damaged):
    path, flip = damaged
    committed = index_file.read_committed(workload.path)
    start = HEADER_SIZE + committed.directory_block * BLOCK_SIZE
    used = 16 + 36 * len(committed.segments) + 400  # entries, extents and the metadata
    rng = random.Random(23)
    for offset in range(start, start + used):
        masks = [1 << bit for bit in range(8)] if SCALE > 1 else [1 << rng.randrange(8)]
        for mask in masks:
            flip(offset, mask)
            assert workload.check(path) == "previous"
            flip(offset, mask)
    # Padding is covered by the checksum as well.
    flip(start + BLOCK_SIZE - 1, 1)
    assert workload.check(path) == "previous"


def test_random_bytes_in_segments(workload, damaged):
    path, flip = damaged
    committed = index_file.read_committed(workload.path)
    rng = random.Random(15)
    outcomes = {}
    for _ in range(300 * SCALE):
        segment = rng.choice(committed.segments)
        offset = HEADER_SIZE + segment.start_block * BLOCK_SIZE + rng.randrange(
            segment.byte_length)
        mask = 1 << rng.randrange(8)
        flip(offset, mask)
        kind = workload.check(path)
        outcomes[kind] = outcomes.get(kind, 0) + 1
        flip(offset, mask)
    # Both commits use every segment, and every segment byte is under a checksum.
    assert outcomes == {"error": 300 * SCALE}


def test_zeroed_blocks_in_segments(workload, damaged):
    path, _ = damaged
    committed = index_file.read_committed(workload.path)
    original = pathlib.Path(workload.path).read_bytes()
    for segment in committed.segments:
        start = HEADER_SIZE + segment.start_block * BLOCK_SIZE
        for at in range(0, segment.byte_length, 4096):
            data = bytearray(original)
            data[start + at:start + at + 4096] = bytes(len(data[start + at:start + at + 4096]))
            if data == bytearray(original):
                continue
            path.write_bytes(bytes(data))
            assert workload.check(path) == "error"


def test_truncations(workload, tmp_path):
    size = os.path.getsize(workload.path)
    committed = index_file.read_committed(workload.path)
    directory_start = HEADER_SIZE + committed.directory_block * BLOCK_SIZE
    newest_segment_end = max(s.end_offset for s in committed.segments
                             if s.generation == max(x.generation for x in committed.segments))
    cases = [
        ("empty", 0, "error"),
        ("inside the header", 100, "error"),
        ("header only", HEADER_SIZE, None),
        ("one block", HEADER_SIZE + BLOCK_SIZE, None),
        ("before the active directory", directory_start, None),
        ("inside the active directory", directory_start + 1000, None),
        ("the active directory's last byte", directory_start + BLOCK_SIZE - 1, None),
        ("inside the newest segment", newest_segment_end - 10, None),
        ("the last byte", size - 1, None),
        ("half", size // 2, None),
    ]
    for name, length, expected in cases:
        path = tmp_path / "cut.kesa"
        path.write_bytes(pathlib.Path(workload.path).read_bytes()[:length])
        kind = workload.check(path)
        if expected:
            assert kind == expected, name
    # Cuts across the whole file: each one gives an error, the newest commit or the previous one
    # with the warning (check() asserts which are allowed).
    stride = 4096 if SCALE > 1 else 65536
    data = pathlib.Path(workload.path).read_bytes()
    for length in range(HEADER_SIZE, size, stride):
        path = tmp_path / "cut.kesa"
        path.write_bytes(data[:length])
        workload.check(path)
    # A file cut inside the newest commit's data while the previous commit lies whole before
    # it opens that commit, with the warning.
    if directory_start >= max(s.end_offset for s in committed.segments):
        path = tmp_path / "cut.kesa"
        path.write_bytes(pathlib.Path(workload.path).read_bytes()[:directory_start + 10])
        assert workload.check(path) in ("previous", "error")


def test_a_fallback_warns_and_the_next_write_goes_on_from_the_previous_commit(workload, tmp_path):
    path = tmp_path / "fallback.kesa"
    shutil.copyfile(workload.path, path)
    committed = index_file.read_committed(path)
    with open(path, "r+b") as file:
        file.seek(HEADER_SIZE + committed.directory_block * BLOCK_SIZE + 5)
        file.write(b"\xff")
    with pytest.warns(UserWarning, match=r"the newest commit is damaged; opened the previous "
                                         r"commit \(generation \d+\)") as caught:
        index = kesa.Index.open(path)
    assert str(path) in str(caught[0].message)
    assert live(index) == workload.states[-2]
    index.add(doc(99))
    del index
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        reopened = kesa.Index.open(path)
    docs = live(reopened)
    assert set(docs) == set(workload.states[-2]) | {"d99"}
    assert docs["d99"]["n"] == 99
    assert reopened.verify()["ok"], reopened.verify()["problems"]


def test_verify_reports_what_it_finds_without_raising(workload, damaged):
    path, flip = damaged
    sound = kesa.Index.open(path).verify()
    assert sound["ok"] and sound["problems"] == [] and not sound["fell_back"]
    assert sound["documents"] == sound["sources"] > 0
    assert sound["postings"] > sound["terms"] > 0 and sound["columns"] > 0
    assert sound["deleted_documents"] > 0

    committed = index_file.read_committed(path)
    segment = committed.segments[0]
    index = kesa.Index.open(path)
    # A changed byte of a stored source: the component's checksum names the segment.
    flip(segment.end_offset - 1, 0x01)
    report = index.verify()
    assert not report["ok"]
    assert any(f"segment {segment.segment_id} component doc store checksum mismatch" in p
               for p in report["problems"]), report["problems"]
    flip(segment.end_offset - 1, 0x01)
    assert index.verify()["ok"]

    # A damaged active directory: the previous commit is read, and the lost root reported.
    flip(HEADER_SIZE + committed.directory_block * BLOCK_SIZE + 3, 0x08)
    report = index.verify()
    assert report["fell_back"] and report["roots"] == 1
    assert report["problems"] == [
        f"active root: block {committed.directory_block} fails its checksum"]


# Commits back to back with short pauses, as a busy writer does; on a loaded machine a writer
# with no pause at all can overlap every one of verify's reads.
WRITER_LOOP = """
import os, sys, time, kesa
index = kesa.Index.open(sys.argv[1])
n = 1000
while not os.path.exists(sys.argv[2]):
    index.bulk([{"_id": f"w{n + i}", "n": n + i, "tag": "w", "body": "busy writer"}
                for i in range(20)])
    index.delete(f"w{n}")
    if n % 200 == 0:
        index.force_merge(1)
    n += 20
    time.sleep(0.02)
"""


def test_verify_while_another_process_commits(tmp_path):
    """A commit during the read must not show up as damage: verify reads the file again."""
    path = str(tmp_path / "busy.kesa")
    index = kesa.Index.create(path, MAPPING)
    index.bulk([doc(n) for n in range(200)])
    del index
    stop = tmp_path / "stop"
    writer = subprocess.Popen([sys.executable, "-c", WRITER_LOOP, path, str(stop)])
    try:
        reader = kesa.Index.open(path)
        generations = set()
        deadline = time.monotonic() + 20
        while len(generations) < 30 and time.monotonic() < deadline:
            report = reader.verify()
            assert report["ok"], report["problems"]
            generations.add(report["generation"])
    finally:
        stop.touch()
        assert writer.wait(timeout=60) == 0
    assert len(generations) > 1, "the writer never committed during the reads"
