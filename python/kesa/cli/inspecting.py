"""`kesa stats`, `kesa analyze`, `kesa merge` and `kesa verify`: looking into an index file and
tidying it."""

from __future__ import annotations

import json
import os
import tempfile
import time
import warnings
from typing import Any

from rich.text import Text

import kesa
from kesa.cli.output import CommandError, Output, human_bytes


def stats(args: Any, out: Output) -> int:
    index = kesa.Index.open(args.index)
    found: dict[str, Any] = {**index.stats(), "file_bytes": os.path.getsize(args.index)}
    if args.json:
        out.json(found)
        return 0
    segments = found["segments"]
    rows = [[s["segment_id"], s["generation"], f"{s['doc_count']:,}", f"{s['deleted_count']:,}",
             human_bytes(s["byte_length"]), s["block_count"]] for s in segments]
    out.table(f"{len(segments)} segments",
              ["segment", "generation", "documents", "deleted", "size", "blocks"], rows,
              numeric=(0, 1, 2, 3, 4, 5))
    used = found["total_blocks"] - found["free_blocks"]
    out.summary(args.index, [
        ("file size", human_bytes(found["file_bytes"])),
        ("documents", f"{sum(s['doc_count'] - s['deleted_count'] for s in segments):,}"),
        ("commit generation", str(found["generation"])),
        ("blocks used", f"{used:,} of {found['total_blocks']:,} "
                        f"({human_bytes(found['block_size'])} each)"),
        ("blocks free", f"{found['free_blocks']:,}"),
    ])
    out.console.print("mapping:")
    out.console.print_json(json.dumps(found["mapping"]))
    return 0


def analyze(args: Any, out: Output) -> int:
    if args.field is not None and args.index is None:
        raise CommandError("--field needs --index")
    if args.index is not None:
        tokens = kesa.Index.open(args.index).analyze(args.text, args.analyzer, args.field)
    else:
        # The built-in analyzers belong to every index: ask a fresh, empty one.
        with tempfile.TemporaryDirectory() as scratch:
            index = kesa.Index.create(os.path.join(scratch, "analyze.kesa"))
            tokens = index.analyze(args.text, args.analyzer)
            del index
    if args.json:
        out.json(tokens)
        return 0
    out.table(None, ["position", "token", "start", "end"],
              [[t["position"], t["token"], t["start_offset"], t["end_offset"]] for t in tokens],
              numeric=(0, 2, 3))
    return 0


def merge(args: Any, out: Output) -> int:
    index = kesa.Index.open(args.index)
    before = len(index.stats()["segments"])
    started = time.perf_counter()
    index.force_merge(args.segments)
    seconds = time.perf_counter() - started
    after = len(index.stats()["segments"])
    out.summary("Merged", [
        ("segments", f"{before} -> {after}"),
        ("file size", human_bytes(os.path.getsize(args.index))),
        ("time", f"{seconds:.1f} s"),
    ])
    return 0


def verify(args: Any, out: Output) -> int:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        report: dict[str, Any] = dict(kesa.Index.open(args.index).verify())
    for warning in caught:
        out.warn(str(warning.message))
    if args.json:
        out.json(report)
        return 0 if report["ok"] else 1
    out.summary(args.index, [
        ("result", "ok" if report["ok"] else f"{len(report['problems'])} problems"),
        ("commit generation", str(report["generation"])
         + (" (the previous commit: the newest is damaged)" if report["fell_back"] else "")),
        ("sound roots", f"{report['roots']} of 2"),
        ("segments", f"{report['segments']:,}"),
        ("documents", f"{report['documents']:,} ({report['deleted_documents']:,} deleted)"),
        ("components", f"{report['components']:,}"),
        ("terms", f"{report['terms']:,}"),
        ("postings", f"{report['postings']:,}"),
        ("columns", f"{report['columns']:,}"),
        ("stored sources", f"{report['sources']:,}"),
    ])
    for problem in report["problems"]:
        out.console.print(Text(f"problem: {problem}"))
    return 0 if report["ok"] else 1
