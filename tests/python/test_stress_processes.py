"""One writer process killed with SIGKILL at random points while two reader processes search
the same file. Readers must only ever see whole commits (no id twice on a page, the total equal
to the hits, a state the writer reached), and after each kill the file must reopen holding the
last acknowledged state or the one that was being written. See stress_worker.py."""

import json
import os
import random
import signal
import subprocess
import sys
import time

import kesa
from stress_worker import digest, read_state

WORKER = os.path.join(os.path.dirname(__file__), "stress_worker.py")
ROUNDS = 8
READER_SECONDS = 15


def spawn(*arguments):
    return subprocess.Popen(
        [sys.executable, WORKER, *map(str, arguments)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as file:
        return [json.loads(line) for line in file]


def allowed_after_kill(lines, before):
    """The states the file may hold after the writer died: the last acknowledged one, and the
    one in flight if the last line is an intent."""
    if not lines:
        return {before}
    if lines[-1]["phase"] == "ack":
        return {lines[-1]["digest"]}
    acked = [line for line in lines if line["phase"] == "ack"]
    return {lines[-1]["digest"], acked[-1]["digest"] if acked else before}


def test_writer_killed_at_random_points_while_readers_search(tmp_path):
    rng = random.Random(20261213)
    path = str(tmp_path / "stress.kesa")
    kesa.Index.create(path, {"properties": {"n": {"type": "integer"}, "v": {"type": "integer"}}})
    deadline = time.time() + READER_SECONDS
    reader_logs = [str(tmp_path / f"reader{i}.log") for i in range(2)]
    readers = [spawn("reader", path, log, 0, deadline) for log in reader_logs]

    reachable = {digest({})}
    state = {}
    try:
        for round_number in range(ROUNDS):
            writer_log = str(tmp_path / f"writer{round_number}.log")
            writer = spawn("writer", path, writer_log, rng.randrange(2**32))
            time.sleep(rng.uniform(0.4, 1.6))
            if writer.poll() is not None:
                raise AssertionError(f"writer stopped by itself: {writer.stderr.read()[-3000:]}")
            os.kill(writer.pid, signal.SIGKILL)
            writer.wait()
            writer.stderr.close()

            lines = read_log(writer_log)
            reachable.update(line["digest"] for line in lines)
            allowed = allowed_after_kill(lines, digest(state))
            index = kesa.Index.open(path)
            state = read_state(index)
            assert digest(state) in allowed, f"round {round_number}: reopened to an unknown state"
            # The whole-file check of the killed writer's file must name no fault.
            report = index.verify()
            assert report["ok"] and not report["problems"], report
            del index
    finally:
        for reader in readers:
            reader.wait(timeout=READER_SECONDS + 30)
    for reader in readers:
        assert reader.returncode == 0, reader.stderr.read()[-3000:]
        reader.stderr.close()

    observations = [line for log in reader_logs for line in read_log(log)]
    errors = [line["error"] for line in observations if "error" in line]
    assert not errors, errors[:5]
    assert observations
    unreachable = [line["digest"] for line in observations if line["digest"] not in reachable]
    assert not unreachable, f"{len(unreachable)} searches saw a state the writer never reached"
