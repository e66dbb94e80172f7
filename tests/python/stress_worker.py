"""The processes of the writer/reader stress test (test_stress_processes.py), run as
`python stress_worker.py writer|reader PATH LOG SEED [DEADLINE]`.

The writer applies random adds, bulks, updates, deletes, deletes by query and merges to an index
whose documents are {"_id": str(n), "n": n, "v": version}. Before each write it appends an
"intent" line with the state the write leads to, and after the write returns an "ack" line with
the same state, so that whoever kills it knows which states the file may hold: the last
acknowledged one, or the one in flight.

A reader searches the index over and over until the deadline and appends one line per search:
the state it saw, or the error it met.
"""

import hashlib
import json
import os
import random
import sys
import time

import kesa

ID_SPACE = 200
PAGE = 1000  # above ID_SPACE: one page holds every document


def digest(state):
    """A short name for a state {id: version}."""
    text = json.dumps(sorted(state.items()), separators=(",", ":"))
    return hashlib.sha1(text.encode()).hexdigest()[:16]


def read_state(index):
    """The state one search sees, checked for duplicate ids and a consistent total."""
    results = index.search({"query": {"match_all": {}}, "size": PAGE})
    hits = results["hits"]
    total = results["total_hits"]["value"]
    state = {}
    for hit in hits:
        source = hit["_source"]
        if hit["_id"] in state:
            raise AssertionError(f"id {hit['_id']} twice on one page")
        if source is None or source.get("_id") != hit["_id"]:
            raise AssertionError(f"hit {hit['_id']} has source {source!r}")
        state[hit["_id"]] = source["v"]
    if total != len(hits):
        raise AssertionError(f"total {total} but {len(hits)} hits")
    return state


def append_line(log, record):
    # One write per line on an O_APPEND descriptor: lines of several processes never interleave.
    os.write(log, (json.dumps(record) + "\n").encode())


def document(key, version):
    return {"_id": key, "n": int(key), "v": version}


def run_writer(path, log, rng):
    index = kesa.Index.open(path)
    state = read_state(index)
    while True:
        live = sorted(state, key=int)
        free = [str(n) for n in range(ID_SPACE) if str(n) not in state]
        choice = rng.random()
        after = dict(state)
        if choice < 0.25 and free:
            key = rng.choice(free)
            after[key] = 0
            action = lambda: index.add(document(key, 0))  # noqa: E731
        elif choice < 0.40 and free:
            keys = rng.sample(free, min(len(free), rng.randint(2, 20)))
            after.update({key: 0 for key in keys})
            action = lambda: index.bulk([document(key, 0) for key in keys])  # noqa: E731
        elif choice < 0.65 and live:
            key = rng.choice(live)
            after[key] = state[key] + 1
            action = lambda: index.update(key, document(key, after[key]))  # noqa: E731
        elif choice < 0.85 and live:
            key = rng.choice(live)
            del after[key]
            action = lambda: index.delete(key)  # noqa: E731
        elif choice < 0.93:
            low = rng.randrange(ID_SPACE)
            for key in live:
                if low <= int(key) < low + 5:
                    del after[key]
            query = {"range": {"n": {"gte": low, "lt": low + 5}}}
            action = lambda: index.delete_by_query(query)  # noqa: E731
        else:
            action = lambda: index.force_merge(rng.choice([1, 2]))  # noqa: E731
        record = {"digest": digest(after), "state": after}
        append_line(log, {"phase": "intent", **record})
        action()
        append_line(log, {"phase": "ack", **record})
        state = after


def run_reader(path, log, deadline):
    index = kesa.Index.open(path)
    while time.time() < deadline:
        try:
            append_line(log, {"digest": digest(read_state(index))})
        except Exception as error:  # noqa: BLE001 - every failure is reported to the test
            append_line(log, {"error": f"{type(error).__name__}: {error}"})


def main():
    role, path, log_path, seed = sys.argv[1:5]
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    if role == "writer":
        run_writer(path, log, random.Random(int(seed)))
    else:
        run_reader(path, log, float(sys.argv[5]))


if __name__ == "__main__":
    main()
