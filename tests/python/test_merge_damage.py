"""A merge rebuilds every live document from its stored source. When a source cannot be read,
the merge must fail with the corruption error and leave its input segments committed, never
write a merged segment without that document."""

import pytest

import kesa
from index_file import read_committed

MAPPING = {"properties": {"body": {"type": "text"}, "n": {"type": "integer"}}}

# Short, unique and without repeats, so the block compressor keeps these bytes as literals.
MARKER = "Qz7Kp2Wv9Lm4"


def damage_stored_source(path, before, after):
    with open(path, "r+b") as file:
        data = file.read()
        at = data.find(before.encode())
        assert at >= 0 and data.find(before.encode(), at + 1) < 0, "marker not found once"
        file.seek(at)
        file.write(after.encode())


@pytest.mark.parametrize(
    ("before", "after"),
    [
        # The source no longer parses as JSON.
        (f'"{MARKER}"', f"!{MARKER}!"),
        # The source parses but is an array, not a document.
        (f'{{"_id":"b","body":"{MARKER}","n":2}}', f'["_id","b","body","{MARKER}","n",2]'),
    ],
    ids=["not JSON", "not an object"],
)
def test_merge_meeting_an_unreadable_source_fails_and_keeps_its_inputs(tmp_path, before, after):
    path = str(tmp_path / "damaged.kesa")
    index = kesa.Index.create(path, MAPPING)
    index.add({"_id": "a", "body": "first", "n": 1})
    index.add({"_id": "b", "body": MARKER, "n": 2})
    index.add({"_id": "c", "body": "third", "n": 3})
    del index
    committed = read_committed(path)
    assert committed.doc_count == 3 and len(committed.segments) >= 2

    damage_stored_source(path, before, after)
    index = kesa.Index.open(path)
    with pytest.raises(ValueError, match="^index corrupted: "):
        index.force_merge(1)
    del index

    after_merge = read_committed(path)
    ids = [segment.segment_id for segment in committed.segments]
    assert [segment.segment_id for segment in after_merge.segments] == ids
    assert after_merge.doc_count == 3
