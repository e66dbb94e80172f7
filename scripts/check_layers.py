#!/usr/bin/env python3
"""Checks that the engine's folders form one stack: every `#include "kesa/<folder>/..."` line in
src/kesa/<folder> names its own folder or a folder on a lower level. Prints each include that
reaches up or sideways and exits 1 when there is one.

Folders on one level may not include each other either, so that the levels below stay a choice
of the code and not an accident. A folder that is not listed here is an error as well: a new
subsystem takes its place in the stack before it lands."""

from __future__ import annotations

import pathlib
import re
import sys

# Lowest first. Folders on one line share a level.
LEVELS = [
    ["core"],
    ["storage", "mapping", "analysis"],
    ["vector", "spatial"],
    ["segment"],
    ["scoring"],
    ["query"],
    ["agg"],
    ["search"],
    ["index"],
]

LEVEL_OF = {folder: level for level, folders in enumerate(LEVELS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s*"kesa/([^/"]+)/')
SOURCE_SUFFIXES = {".h", ".cc"}


def check(root: pathlib.Path) -> list[str]:
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        parts = path.relative_to(root).parts
        if len(parts) == 1:
            problems.append(f"{path}: engine sources live in a subsystem folder")
            continue
        folder = parts[0]
        if folder not in LEVEL_OF:
            problems.append(f"{path}: folder '{folder}' has no level in scripts/check_layers.py")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if match is None:
                continue
            target = match.group(1)
            if target == folder:
                continue
            if target not in LEVEL_OF:
                problems.append(f"{path}:{number}: includes unknown folder '{target}'")
            elif LEVEL_OF[target] > LEVEL_OF[folder]:
                problems.append(f"{path}:{number}: {folder} includes {target}, a higher layer")
            elif LEVEL_OF[target] == LEVEL_OF[folder]:
                problems.append(f"{path}:{number}: {folder} includes {target}, on its own level")
    return problems


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent
    src = root / "src" / "kesa" if (root / "src" / "kesa").is_dir() else root
    problems = check(src)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"{len(problems)} include(s) break the layering", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
