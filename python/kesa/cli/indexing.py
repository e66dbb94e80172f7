"""`kesa index`: streams a data file into an index in batches of `bulk` calls, with a progress
bar, and reports bad documents by line number (skipping them or stopping the run)."""

from __future__ import annotations

import json
import os
import re
import time
from dataclasses import dataclass, field
from typing import Any, Optional

import kesa
from kesa.cli.documents import DataFile, Record
from kesa.cli.output import CommandError, Output, human_bytes

# A document bulk refused: "bulk item {position}: {reason}", from the conversion of the list or,
# behind "invalid query: ", from the index.
_BULK_ITEM = re.compile(r"^(?:invalid query: )?bulk item (\d+): ")


@dataclass
class IndexRun:
    """What one `kesa index` run did."""

    documents: int = 0
    source_bytes: int = 0
    skipped: list[tuple[int, str]] = field(default_factory=list)
    stopped_at: Optional[int] = None


def open_or_create(path: str, mapping_path: Optional[str]) -> kesa.Index:
    if os.path.exists(path):
        if mapping_path is not None:
            raise CommandError(f"{path} exists already; --mapping applies only to a new index")
        return kesa.Index.open(path)
    mapping: Optional[dict[str, Any]] = None
    if mapping_path is not None:
        try:
            with open(mapping_path, "rb") as f:
                mapping = json.load(f)
        except (OSError, ValueError) as error:
            raise CommandError(f"cannot read the mapping {mapping_path}: {error}") from error
    return kesa.Index.create(path, mapping)


def _documents(batch: list[Record]) -> list[dict[str, Any]]:
    return [record.document for record in batch if record.document is not None]


class BatchWriter:
    """Sends batches to `bulk`. A batch with a document the engine refuses is sent again
    without it when bad documents are skipped; which of its documents the failed call left
    buffered decides what is sent again, so no document is indexed twice."""

    def __init__(self, index: kesa.Index, run: IndexRun, skip: bool, out: Output, name: str):
        self.index = index
        self.run = run
        self.skip = skip
        self.out = out
        self.name = name

    def write(self, batch: list[Record]) -> None:
        while batch:
            buffered_before = self.index.buffered_doc_count()
            try:
                self.index.bulk(_documents(batch))
            except ValueError as error:
                match = _BULK_ITEM.match(str(error))
                if match is None or int(match.group(1)) >= len(batch):
                    raise
                position = int(match.group(1))
                bad = batch[position]
                reason = str(error)[match.end() :]
                left_buffered = self.index.buffered_doc_count() - buffered_before == position
                if not self.skip:
                    # The documents before the bad one are indexed, as with a bad JSON line.
                    self.index.bulk([] if left_buffered else _documents(batch[:position]))
                    self.run.documents += position
                    self.run.stopped_at = bad.line
                    raise CommandError(
                        f"{self.name}: line {bad.line}: {reason}; "
                        f"stopped after {self.run.documents} documents"
                    ) from error
                self.run.skipped.append((bad.line, reason))
                self.out.warn(f"{self.name}: line {bad.line}: {reason} (skipped)")
                if left_buffered:
                    # The documents before the bad one stay buffered; the next bulk commits them.
                    self.run.documents += position
                    batch = batch[position + 1 :]
                else:
                    batch = batch[:position] + batch[position + 1 :]
                continue
            self.run.documents += len(batch)
            return


def index_file(args: Any, out: Output) -> int:
    run = IndexRun()
    started = time.perf_counter()
    # The data file opens first: a missing one leaves no new, empty index behind.
    with DataFile(args.data) as data:
        index = open_or_create(args.index, args.mapping)
        _index_records(args, out, run, index, data)
    seconds = time.perf_counter() - started
    return _report(args, out, run, index, seconds)


def _index_records(args: Any, out: Output, run: IndexRun, index: kesa.Index,
                   data: DataFile) -> None:
    writer = BatchWriter(index, run, args.on_error == "skip", out, args.data)
    with out.progress(data.total) as progress:
        batch: list[Record] = []
        for record in data.records():
            if record.error is not None:
                if args.on_error == "stop":
                    writer.write(batch)
                    run.stopped_at = record.line
                    raise CommandError(
                        f"{args.data}: {record.error}; stopped after {run.documents} documents"
                    )
                run.skipped.append((record.line, record.error.reason))
                out.warn(f"{args.data}: {record.error} (skipped)")
                continue
            document = record.document
            assert document is not None
            if args.id_field is not None and args.id_field in document:
                document["_id"] = str(document[args.id_field])
            run.source_bytes += record.size
            batch.append(record)
            if len(batch) >= args.batch:
                writer.write(batch)
                batch = []
                progress.update(data.consumed, run.documents, run.source_bytes)
        writer.write(batch)
        if index.buffered_doc_count():
            # A skipped last document leaves the ones before it buffered: commit them.
            index.bulk([])
        progress.update(data.consumed, run.documents, run.source_bytes)


def _report(args: Any, out: Output, run: IndexRun, index: kesa.Index, seconds: float) -> int:
    stats = index.stats()
    out.summary(
        "Indexed",
        [
            ("documents", f"{run.documents:,}"),
            ("skipped", f"{len(run.skipped):,}"),
            ("segments", f"{len(stats['segments'])}"),
            ("file size", human_bytes(os.path.getsize(args.index))),
            ("time", f"{seconds:.1f} s"),
            ("documents/s", f"{run.documents / max(seconds, 1e-9):,.0f}"),
            ("source MB/s", f"{run.source_bytes / 1e6 / max(seconds, 1e-9):.1f}"),
        ],
    )
    return 0
