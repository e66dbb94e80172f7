"""Times `kesa index` of the Debian package corpus against a plain Python loop of `bulk` calls
over the same file (read, decode, bulk in batches of 5000), each in its own process, and reports
both wall times, their ratio and each process's peak RSS.

    python3 bench/cli_index.py [CORPUS.jsonl.xz] [--rounds N]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from index_corpus import DEFAULT_CORPUS, MAPPING  # noqa: E402

PLAIN_LOOP = r"""
import json, lzma, sys, kesa
index = kesa.Index.create(sys.argv[1], json.load(open(sys.argv[2])))
batch = []
with lzma.open(sys.argv[3], "rb") as lines:
    for line in lines:
        if line.strip():
            batch.append(json.loads(line))
        if len(batch) == 5000:
            index.bulk(batch)
            batch = []
index.bulk(batch)
"""


def run(command: list[str]) -> tuple[float, float]:
    """Wall seconds and peak RSS in MB of one child process."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"{command[:3]} failed with status {status}")
    return seconds, usage.ru_maxrss / 1024.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus", nargs="?", default=DEFAULT_CORPUS)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    kesa_script = shutil.which("kesa", path=sysconfig.get_path("scripts")) or "kesa"
    best = {"kesa index": (float("inf"), 0.0), "bulk loop": (float("inf"), 0.0)}
    with tempfile.TemporaryDirectory() as tmp:
        mapping = os.path.join(tmp, "mapping.json")
        with open(mapping, "w") as f:
            json.dump(MAPPING, f)
        for round_number in range(args.rounds):
            for name in best:
                target = os.path.join(tmp, f"{round_number}-{name.replace(' ', '-')}.kesa")
                if name == "kesa index":
                    command = [kesa_script, "index", target, args.corpus, "--mapping", mapping,
                               "--no-progress"]
                else:
                    command = [sys.executable, "-c", PLAIN_LOOP, target, mapping, args.corpus]
                seconds, rss = run(command)
                print(f"round {round_number + 1}: {name:10} {seconds:6.2f} s  "
                      f"peak RSS {rss:5.0f} MB")
                if seconds < best[name][0]:
                    best[name] = (seconds, rss)
                os.remove(target)
    cli, loop = best["kesa index"], best["bulk loop"]
    print(f"best: kesa index {cli[0]:.2f} s ({cli[1]:.0f} MB), bulk loop {loop[0]:.2f} s "
          f"({loop[1]:.0f} MB); kesa index / bulk loop = {cli[0] / loop[0]:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
