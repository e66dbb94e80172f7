"""A small reader of the committed state of an index file, for tests that check what a write
left on disk without going through the engine: the active directory, its segments and the
persisted mapping.

It trusts the header's active root (call it after Index.open, which repairs the header when the
active directory is damaged) and does not verify checksums."""

from __future__ import annotations

import dataclasses
import json
import os
import struct

HEADER_SIZE = 4096
BLOCK_SIZE = 262144
MAGIC = b"KESA\x00\x00\x00\x01"
EMPTY_ROOT = 2**64 - 1


@dataclasses.dataclass
class Segment:
    segment_id: int
    start_block: int
    block_count: int
    generation: int
    byte_length: int
    doc_count: int

    @property
    def end_offset(self):
        return HEADER_SIZE + self.start_block * BLOCK_SIZE + self.byte_length


@dataclasses.dataclass
class Committed:
    file_size: int
    directory_block: int | None
    high_water_mark: int
    segments: list
    mapping: dict | None

    @property
    def doc_count(self):
        return sum(segment.doc_count for segment in self.segments)


def read_committed(path):
    with open(path, "rb") as file:
        data = file.read()
    header = data[:HEADER_SIZE]
    assert header[:8] == MAGIC
    block_size = struct.unpack_from("<I", header, 12)[0]
    assert block_size == BLOCK_SIZE
    roots = struct.unpack_from("<QQQQ", header, 16)
    active = header[48]
    assert active in (0, 1)
    block = roots[2 * active]
    if block == EMPTY_ROOT:
        return Committed(len(data), None, 0, [], None)

    start = HEADER_SIZE + block * BLOCK_SIZE
    directory = data[start : start + BLOCK_SIZE]
    assert len(directory) == BLOCK_SIZE, "directory block extends past the end of the file"
    high_water_mark, entry_count, extent_count = struct.unpack_from("<QII", directory, 0)
    segments = []
    for i in range(entry_count):
        segment_id, start_block, block_count, generation, byte_length = struct.unpack_from(
            "<QQIQQ", directory, 16 + 36 * i
        )
        offset = HEADER_SIZE + start_block * BLOCK_SIZE
        segment_header = data[offset : offset + 20]
        assert segment_header[:4] == b"MSEG", f"segment {segment_id} has no segment header"
        stored_id, doc_count, doc_count_copy = struct.unpack_from("<QII", segment_header, 4)
        assert stored_id == segment_id and doc_count == doc_count_copy
        segments.append(
            Segment(segment_id, start_block, block_count, generation, byte_length, doc_count)
        )
    blob_at = 16 + 36 * entry_count + 12 * extent_count
    (blob_length,) = struct.unpack_from("<I", directory, blob_at)
    blob = directory[blob_at + 4 : blob_at + 4 + blob_length]
    mapping = None
    if len(blob) >= 4:
        (mapping_length,) = struct.unpack_from("<I", blob, 0)
        mapping = json.loads(blob[4 : 4 + mapping_length].decode())
    return Committed(len(data), block, high_water_mark, segments, mapping)


def assert_consistent(path):
    """Every committed segment and the active directory lie inside the file; returns the
    committed state."""
    committed = read_committed(path)
    assert committed.file_size == os.path.getsize(path)
    for segment in committed.segments:
        assert segment.end_offset <= committed.file_size
        assert segment.byte_length <= segment.block_count * BLOCK_SIZE
        assert segment.start_block + segment.block_count <= committed.high_water_mark
    if committed.directory_block is not None:
        assert committed.directory_block < committed.high_water_mark
    return committed
