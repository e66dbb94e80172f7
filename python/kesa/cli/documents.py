"""Reading documents from a data file as a stream: JSON lines or one JSON array, plain or
compressed (.gz, .xz, .zst), with the line number of every document so errors can name it.
Only the current chunk of the file and the current document are held in memory."""

from __future__ import annotations

import gzip
import io
import json
import lzma
import os
import sys
from dataclasses import dataclass
from typing import IO, Any, Iterator, Optional, Union, cast

from kesa.cli.errors import DataError

CHUNK_BYTES = 1 << 20


@dataclass
class Record:
    """One document of the data file, or the error that stands in its place."""

    line: int
    document: Optional[dict[str, Any]]
    size: int  # bytes of its JSON text
    error: Optional[DataError] = None


class DataFile:
    """An open data file. `consumed` is how far into the file (compressed bytes for a compressed
    file) reading has got, and `total` the file's size when it is known, for progress and ETA."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._raw: IO[bytes]
        if path == "-":
            self._raw = sys.stdin.buffer
            self.total: Optional[int] = None
        else:
            try:
                self._raw = open(path, "rb")
            except OSError as error:
                raise DataError(0, f"cannot open {path}: {error.strerror}") from error
            self.total = os.fstat(self._raw.fileno()).st_size
        self.stream = _decompressing(self._raw, path)
        # Buffering layers over the stream, outermost last; detached (not closed) at close so
        # that standard input stays open.
        self._layers: list[Any] = []

    @property
    def consumed(self) -> int:
        try:
            return self._raw.tell()
        except (OSError, ValueError):
            return 0

    def close(self) -> None:
        for layer in reversed(self._layers):
            layer.detach()
        self._layers.clear()
        if self.stream is not self._raw:
            self.stream.close()
        if self._raw is not sys.stdin.buffer:
            self._raw.close()

    def __enter__(self) -> DataFile:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def records(self) -> Iterator[Record]:
        """The documents in file order. JSON lines unless the first non-blank byte is "["."""
        reader = io.BufferedReader(cast(Any, self.stream), CHUNK_BYTES)
        self._layers.append(reader)
        first = reader.peek(CHUNK_BYTES).lstrip()[:1]
        if first == b"[":
            text = io.TextIOWrapper(reader, encoding="utf-8")
            self._layers.append(text)
            return _array_records(text)
        return _line_records(reader)


def _decompressing(raw: IO[bytes], path: str) -> IO[bytes]:
    if path.endswith(".gz"):
        return cast(IO[bytes], gzip.GzipFile(fileobj=raw, mode="rb"))
    if path.endswith(".xz"):
        return lzma.LZMAFile(raw, mode="rb")
    if path.endswith(".zst"):
        try:
            import zstandard
        except ImportError as error:  # pragma: no cover - zstandard is a dependency
            raise DataError(0, "reading .zst files needs the zstandard package") from error
        return cast(IO[bytes], zstandard.ZstdDecompressor().stream_reader(raw))
    return raw


def _json_reason(error: ValueError) -> str:
    if isinstance(error, json.JSONDecodeError):
        return f"invalid JSON: {error.msg} (column {error.colno})"
    return f"invalid JSON: {error}"


def _as_document(value: Any, line: int) -> Union[dict[str, Any], DataError]:
    if isinstance(value, dict):
        return value
    return DataError(line, f"expected a JSON object, found {type(value).__name__}")


def _line_records(reader: IO[bytes]) -> Iterator[Record]:
    # The decoder's scanner reads one value straight from the line's text; a line it cannot
    # take whole (leading white space, trailing data, an error) goes through json.loads, which
    # accepts or explains it. That keeps the common line off the slower Python layers.
    scan: Any = getattr(json.JSONDecoder(), "scan_once")  # set by its constructor
    for number, line in enumerate(reader, 1):
        try:
            text = line.decode("utf-8")
            value, end = scan(text, 0)
            if end < len(text) and not text[end:].isspace():
                raise ValueError("trailing data")
        except (StopIteration, ValueError):
            if not line.strip():
                continue
            try:
                value = json.loads(line.rstrip(b"\r\n"))
            except ValueError as error:
                yield Record(number, None, len(line), DataError(number, _json_reason(error)))
                continue
        if type(value) is dict:
            yield Record(number, value, len(line))
        else:
            checked = _as_document(value, number)
            assert isinstance(checked, DataError)
            yield Record(number, None, len(line), checked)


def _array_records(text: IO[str]) -> Iterator[Record]:
    """Elements of one JSON array, decoded one at a time from a sliding text buffer. After an
    element that is not valid JSON the rest of the array cannot be found, so that error ends
    the stream."""
    decoder = json.JSONDecoder()
    buffer = ""
    position = 0
    line = 1
    eof = False

    def fill() -> bool:
        nonlocal buffer, position, eof
        if eof:
            return False
        chunk = text.read(CHUNK_BYTES)
        if not chunk:
            eof = True
            return False
        buffer = buffer[position:] + chunk
        position = 0
        return True

    def skip_space() -> Optional[str]:
        nonlocal position, line
        while True:
            while position < len(buffer) and buffer[position] in " \t\r\n":
                if buffer[position] == "\n":
                    line += 1
                position += 1
            if position < len(buffer):
                return buffer[position]
            if not fill():
                return None

    if skip_space() != "[":
        yield Record(line, None, 0, DataError(line, "expected a JSON array"))
        return
    position += 1
    expect_element = True
    elements = 0
    while True:
        c = skip_space()
        if c is None:
            yield Record(line, None, 0, DataError(line, "the JSON array is not closed"))
            return
        if c == "]" and (not expect_element or elements == 0):
            return
        if not expect_element:
            if c != ",":
                yield Record(line, None, 0, DataError(line, f"expected ',' or ']', found {c!r}"))
                return
            position += 1
            expect_element = True
            continue
        while True:
            try:
                value, end = decoder.raw_decode(buffer, position)
            except ValueError as error:
                # The element may continue past the buffer: read more before calling it bad.
                if fill():
                    continue
                where = line + buffer.count("\n", position, getattr(error, "pos", position))
                yield Record(where, None, 0, DataError(where, _json_reason(error)))
                return
            # A number or literal that ends with the buffer may go on in the next chunk.
            if end == len(buffer) and fill():
                continue
            break
        element = buffer[position:end]
        start_line = line
        line += element.count("\n")
        position = end
        expect_element = False
        elements += 1
        checked = _as_document(value, start_line)
        if isinstance(checked, DataError):
            yield Record(start_line, None, len(element), checked)
        else:
            yield Record(start_line, checked, len(element))
