"""One writer at a time, and readers beside it: the lock a write takes on the index file, what
another writer gets meanwhile (in this process or another), and searches from other processes
while a writer adds, deletes and merges."""

import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import kesa
from index_file import assert_consistent


def locked_message(path):
    return f"I/O error: index is locked by another writer: {path}"


def spawn(code, *args):
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


WRITES = {
    "add": lambda index: index.add({"_id": "x"}),
    "bulk": lambda index: index.bulk([{"_id": "x"}]),
    "update": lambda index: index.update("a", {"v": 2}),
    "delete": lambda index: index.delete("a"),
    "delete_by_query": lambda index: index.delete_by_query({"match_all": {}}),
    "force_merge": lambda index: index.force_merge(),
}


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_a_second_index_object_cannot_write_until_the_first_is_released(tmp_path, write):
    path = str(tmp_path / "one.kesa")
    first = kesa.Index.create(path)
    first.add({"_id": "a", "v": 1})
    second = kesa.Index.open(path)
    before = (tmp_path / "one.kesa").read_bytes()
    with pytest.raises(ValueError) as failure:
        write(second)
    assert str(failure.value) == locked_message(path)
    assert (tmp_path / "one.kesa").read_bytes() == before
    # Reading is never blocked, and follows the writer's commits.
    assert second.get("a")["_source"] == {"_id": "a", "v": 1}
    first.add({"_id": "b"})
    first.delete("a")
    assert second.count({"match_all": {}}) == 1
    assert second.get("a") is None

    del first  # releases the lock
    write(second)
    second.add({"_id": "c"})
    assert_consistent(tmp_path / "one.kesa")


RACER = """
    import sys, kesa
    path, name = sys.argv[1], sys.argv[2]
    index = kesa.Index.open(path)
    def add(i):
        try:
            index.add({"_id": f"{name}-{i}", "writer": name})
            return True
        except ValueError as error:
            assert str(error) == f"I/O error: index is locked by another writer: {path}", error
            return False
    print("ok" if add(0) else "locked", flush=True)
    sys.stdin.readline()
    print(sum(add(i) for i in range(1, 200)) + 0, flush=True)
"""


def test_two_writer_processes_race_and_one_gets_the_lock_error(tmp_path):
    path = tmp_path / "race.kesa"
    kesa.Index.create(str(path))
    racers = [spawn(RACER, path, name) for name in ("a", "b")]
    first_lines = [racer.stdout.readline().strip() for racer in racers]
    assert sorted(first_lines) == ["locked", "ok"], [r.stderr.read() for r in racers]
    for racer in racers:
        racer.stdin.write("go\n")
        racer.stdin.flush()
    added = []
    for racer in racers:
        out, err = racer.communicate(timeout=120)
        assert racer.returncode == 0, err
        added.append(int(out.strip()))
    winner = first_lines.index("ok")
    # The winner holds the lock until it exits: every add of the other one is refused.
    assert added[winner] == 199 and added[1 - winner] == 0
    index = kesa.Index.open(str(path))
    assert index.count({"match_all": {}}) == 200
    name = "ab"[winner]
    assert index.count({"prefix": {"_id": f"{name}-"}}) == 200
    assert assert_consistent(path).doc_count == 200


WRITER = """
    import sys, time, kesa
    path, seconds = sys.argv[1], float(sys.argv[2])
    index = kesa.Index.open(path)
    end = time.monotonic() + seconds
    round = 0
    while time.monotonic() < end:
        round += 1
        # One commit replaces all ten documents of the set.
        index.bulk([{"_id": f"k{i}", "round": round} for i in range(10)])
        index.bulk([{"_id": f"t{round}-{j}", "tmp": round} for j in range(5)])
        index.delete_by_query({"term": {"tmp": round}})
        if round % 4 == 0:
            index.force_merge()
    print(round, flush=True)
"""

READER = """
    import json, os, sys, kesa
    path, stop = sys.argv[1], sys.argv[2]
    index = kesa.Index.open(path)
    searches, errors, inconsistent = 0, [], []
    while not os.path.exists(stop) or searches < 20:
        try:
            results = index.search({"query": {"exists": {"field": "round"}}, "size": 20})
            hits = results["hits"]
            ids = sorted(hit["_id"] for hit in hits)
            rounds = {hit["_source"]["round"] for hit in hits}
            live = index.count({"match_all": {}})
            searches += 1
            if ids != [f"k{i}" for i in range(10)] or len(rounds) != 1 or live % 5:
                inconsistent.append([ids, sorted(rounds), live])
        except Exception as error:
            errors.append(str(error))
    print(json.dumps({"searches": searches, "errors": errors[:5], "error_count": len(errors),
                      "inconsistent": inconsistent[:5]}), flush=True)
"""


def test_readers_in_other_processes_see_whole_commits_while_a_writer_works(tmp_path):
    path = tmp_path / "busy.kesa"
    index = kesa.Index.create(
        str(path), {"properties": {"round": {"type": "long"}, "tmp": {"type": "long"}}}
    )
    index.bulk([{"_id": f"k{i}", "round": 0} for i in range(10)])
    del index
    stop = tmp_path / "stop"
    readers = [spawn(READER, path, stop) for _ in range(2)]
    writer = spawn(WRITER, path, 6)
    out, err = writer.communicate(timeout=300)
    assert writer.returncode == 0, err
    rounds = int(out)
    stop.write_text("")
    for reader in readers:
        out, err = reader.communicate(timeout=300)
        assert reader.returncode == 0, err
        report = json.loads(out)
        assert report["error_count"] == 0, report
        assert report["inconsistent"] == [], report
        assert report["searches"] >= 20
    assert rounds > 3
    final = kesa.Index.open(str(path))
    assert final.count({"match_all": {}}) == 10
    assert final.count({"term": {"round": rounds}}) == 10
    assert_consistent(path)


def test_an_acknowledged_delete_survives_the_process(tmp_path):
    path = tmp_path / "gone.kesa"
    index = kesa.Index.create(str(path), {"properties": {"tag": {"type": "keyword"}}})
    index.bulk([{"_id": "a", "tag": "x"}, {"_id": "b", "tag": "y"}, {"_id": "c", "tag": "y"}])
    del index
    code = """
        import os, sys, kesa
        index = kesa.Index.open(sys.argv[1])
        assert index.delete("a") is True
        assert index.delete_by_query({"term": {"tag": "y"}}) == 2
        os._exit(0)  # no clean shutdown
    """
    process = spawn(code, path)
    _, err = process.communicate(timeout=120)
    assert process.returncode == 0, err
    assert kesa.Index.open(str(path)).count({"match_all": {}}) == 0
