"""Crash safety with real process kills: a writer process is SIGKILLed at chosen points, and the
index file must reopen with every acknowledged write and nothing half-done."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

import kesa
from index_file import BLOCK_SIZE, assert_consistent

pytestmark = pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs SIGKILL")

MAPPING = {
    "properties": {
        "n": {"type": "long"},
        "tag": {"type": "keyword"},
        "body": {"type": "text"},
    }
}

# Runs the steps named on the command line. After each step it prints a marker and waits for a
# line on stdin before going on, so the test decides exactly where the process dies.
STEPPED_WRITER = textwrap.dedent(
    """
    import sys
    import kesa

    path, start = sys.argv[1], sys.argv[2]
    mapping = {mapping!r}

    def doc(n):
        return {{"n": n, "tag": f"t{{n % 7}}", "body": f"document number {{n}}"}}

    def step(marker):
        print(marker, flush=True)
        sys.stdin.readline()

    index = kesa.Index.create(path, mapping) if start == "create" else kesa.Index.open(path)
    step("ready")
    index.add(doc(0))
    step("added")
    assert index.bulk([doc(n) for n in range(1, 51)])["count"] == 50
    step("bulk")
    try:
        index.bulk([doc(51), doc(52), ["not", "an", "object"]])
    except ValueError:
        pass
    assert index.buffered_doc_count() == 0
    step("failed bulk")
    index.add(doc(53))
    step("added after failure")
    """
).format(mapping=MAPPING)

# (marker after which the process is killed, documents committed by the steps before)
KILL_POINTS = [
    ("ready", 0),
    ("added", 1),
    ("bulk", 51),
    ("failed bulk", 51),  # a failed bulk keeps none of its documents
    ("added after failure", 52),
]


def start_writer(code, *args):
    return subprocess.Popen(
        [sys.executable, "-c", code, *map(str, args)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def kill(process):
    """SIGKILLs the writer and returns what it printed and had not been read yet."""
    alive = process.poll() is None
    if alive:
        process.send_signal(signal.SIGKILL)
    unread, errors = process.communicate(timeout=60)
    assert alive, "the writer exited before the kill: " + errors[-4000:]
    assert process.returncode == -signal.SIGKILL
    return unread


def run_until(process, marker):
    """Lets the writer run step by step until it has printed `marker`."""
    while True:
        line = process.stdout.readline()
        assert line, "the writer exited early"
        if line.strip() == marker:
            return
        process.stdin.write("\n")
        process.stdin.flush()


def reopen_and_check(path, expected_docs):
    """Opens the index left by a killed writer and checks what was committed (the document count
    when `expected_docs` is given); returns the committed state found before writing again."""
    index = kesa.Index.open(str(path))
    assert index.buffered_doc_count() == 0
    committed = assert_consistent(path)
    if expected_docs is not None:
        assert committed.doc_count == expected_docs
    assert committed.mapping["mappings"]["properties"].keys() >= MAPPING["properties"].keys()
    # The reopened index takes writes, and they land after what survived.
    index.add({"n": -1})
    assert assert_consistent(path).doc_count == committed.doc_count + 1
    return committed


@pytest.mark.parametrize(("marker", "expected_docs"), KILL_POINTS, ids=[p[0] for p in KILL_POINTS])
@pytest.mark.parametrize("start", ["create", "open"])
def test_kill_after_acknowledged_writes(tmp_path, start, marker, expected_docs):
    path = tmp_path / "killed.kesa"
    existing = 0
    if start == "open":
        kesa.Index.create(str(path), MAPPING).bulk([{"n": 1000 + i} for i in range(5)])
        existing = 5
    writer = start_writer(STEPPED_WRITER, path, start)
    try:
        run_until(writer, marker)
    finally:
        kill(writer)
    reopen_and_check(path, existing + expected_docs)


BIG_BULK_WRITER = textwrap.dedent(
    """
    import sys
    import kesa

    path, count, budget = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    index = kesa.Index.create(path, {mapping!r}, budget)
    index.bulk([{{"n": n, "tag": "first"}} for n in range(10)])
    docs = [
        {{"n": n, "tag": f"t{{n % 13}}", "body": f"item {{n}} of a large bulk, words {{n * 7}}"}}
        for n in range(count)
    ]
    print("bulk starting", flush=True)
    index.bulk(docs)
    print("bulk done", flush=True)
    sys.stdin.readline()
    """
).format(mapping=MAPPING)


def test_kill_in_the_middle_of_a_large_bulk(tmp_path):
    path = tmp_path / "big.kesa"
    # A small budget makes the bulk write a segment every few hundred documents, so the file
    # grows long before the bulk's single commit.
    writer = start_writer(BIG_BULK_WRITER, path, 60_000, 32_768)
    try:
        assert writer.stdout.readline().strip() == "bulk starting"
        size_at_start = path.stat().st_size
        deadline = time.monotonic() + 120
        while path.stat().st_size < size_at_start + 8 * BLOCK_SIZE:
            assert writer.poll() is None, "the bulk ended before the kill"
            assert time.monotonic() < deadline, "the bulk wrote no segments"
            time.sleep(0.0005)
    finally:
        kill(writer)
    size_after_kill = path.stat().st_size
    assert size_after_kill >= size_at_start + 8 * BLOCK_SIZE

    # The segments the bulk wrote were never committed: only the first ten documents survive,
    # and the index continues from there.
    committed = reopen_and_check(path, 10)
    assert committed.file_size == size_after_kill


ADD_LOOP_WRITER = textwrap.dedent(
    """
    import sys
    import kesa

    index = kesa.Index.create(sys.argv[1], {mapping!r})
    n = 0
    while True:
        if n % 3 == 2:
            index.bulk([{{"n": n, "tag": "bulk"}}])
        else:
            index.add({{"n": n, "tag": "add", "body": "text " * (n % 50)}})
        n += 1
        print(n, flush=True)
    """
).format(mapping=MAPPING)


@pytest.mark.parametrize("delay", [0.05, 0.2, 0.5])
def test_kill_at_an_arbitrary_moment(tmp_path, delay):
    path = tmp_path / "loop.kesa"
    writer = start_writer(ADD_LOOP_WRITER, path)
    try:
        assert writer.stdout.readline().strip() == "1"
        time.sleep(delay)
    finally:
        unread = kill(writer)
    acknowledged = int(([1] + unread.split())[-1])
    # Every acknowledged write is there; the one in progress at the kill may also have
    # committed, nothing else.
    committed = reopen_and_check(path, None)
    assert committed.doc_count in (acknowledged, acknowledged + 1)
