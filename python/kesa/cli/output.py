"""How the command line shows things: rich tables and a progress bar on a terminal, plain text
or JSON otherwise. Results go to standard output, progress and warnings to standard error."""

from __future__ import annotations

import json
import sys
import time
from types import TracebackType
from typing import Any, Optional, Sequence

from rich.console import Console
from rich.progress import (
    BarColumn,
    Progress,
    ProgressColumn,
    Task,
    TaskProgressColumn,
    TextColumn,
    TimeElapsedColumn,
    TimeRemainingColumn,
)
from rich.table import Table
from rich.text import Text

from kesa.cli.errors import CommandError

__all__ = ["CommandError", "Output", "ProgressView", "human_bytes"]


def human_bytes(count: float) -> str:
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if count < 1024 or unit == "GiB":
            return f"{count:,.0f} {unit}" if unit == "bytes" else f"{count:,.1f} {unit}"
        count /= 1024
    raise AssertionError("unreachable")


class _RateColumn(ProgressColumn):
    """Documents per second and source megabytes per second since the start."""

    def render(self, task: Task) -> Text:
        elapsed = task.elapsed or 0.0
        if elapsed <= 0:
            return Text("")
        docs = task.fields.get("documents", 0)
        source = task.fields.get("source_bytes", 0)
        rate = docs / elapsed
        return Text(f"{docs:,} docs  {rate:,.0f} docs/s  {source / 1e6 / elapsed:.1f} MB/s")


class ProgressView:
    """A progress bar over the bytes of the input (with an ETA when its size is known)."""

    def __init__(self, console: Console, total: Optional[int], enabled: bool) -> None:
        self._progress: Optional[Progress] = None
        if enabled:
            columns: list[Any] = [TextColumn("indexing"), BarColumn(bar_width=24)]
            if total:
                columns += [TaskProgressColumn(), TextColumn("eta"), TimeRemainingColumn()]
            else:
                columns += [TimeElapsedColumn()]
            columns += [_RateColumn()]
            self._progress = Progress(*columns, console=console, transient=False)
            self._task = self._progress.add_task("index", total=total or None)

    def __enter__(self) -> ProgressView:
        if self._progress is not None:
            self._progress.start()
        return self

    def __exit__(
        self,
        kind: Optional[type[BaseException]],
        error: Optional[BaseException],
        trace: Optional[TracebackType],
    ) -> None:
        if self._progress is not None:
            self._progress.stop()

    def update(self, consumed: int, documents: int, source_bytes: int) -> None:
        if self._progress is not None:
            self._progress.update(
                self._task, completed=consumed, documents=documents, source_bytes=source_bytes
            )


class Output:
    def __init__(self, progress: Optional[bool] = None) -> None:
        self.console = Console(soft_wrap=False)
        self.errors = Console(stderr=True)
        self._progress = self.errors.is_terminal if progress is None else progress
        self._started = time.perf_counter()

    def progress(self, total: Optional[int]) -> ProgressView:
        return ProgressView(self.errors, total, self._progress)

    # Warnings and errors are plain lines, never wrapped, so they can be searched and parsed.
    def warn(self, message: str) -> None:
        self.errors.file.write(f"kesa: {message}\n")

    def error(self, message: str) -> None:
        self.errors.file.write(f"kesa: error: {message}\n")

    def json(self, value: Any) -> None:
        sys.stdout.write(json.dumps(value, ensure_ascii=False, indent=2) + "\n")

    def table(self, title: Optional[str], headers: Sequence[str], rows: Sequence[Sequence[Any]],
              numeric: Sequence[int] = ()) -> None:
        table = Table(title=title, title_justify="left")
        for position, header in enumerate(headers):
            table.add_column(header, justify="right" if position in numeric else "left",
                             overflow="fold")
        for row in rows:
            table.add_row(*(Text(str(cell)) for cell in row))
        self.console.print(table)

    def summary(self, title: str, pairs: Sequence[tuple[str, str]]) -> None:
        table = Table(title=title, title_justify="left", show_header=False, box=None)
        table.add_column(style="bold")
        table.add_column(justify="right")
        for name, value in pairs:
            table.add_row(name, Text(value))
        self.console.print(table)
