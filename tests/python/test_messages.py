"""Messages a user meets first: files that are not indexes, missing or existing paths, and
paths given as pathlib objects or bytes."""

import os
import pathlib

import pytest

import kesa


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        (b"", "I/O error: {path} is not a kesa index file (0 bytes, shorter than its 4096-byte "
              "header): failed to fill whole buffer"),
        (b"KESA", "I/O error: {path} is not a kesa index file (4 bytes, shorter than its "
                  "4096-byte header): failed to fill whole buffer"),
        (b"\0" * 100, "I/O error: {path} is not a kesa index file (100 bytes, shorter than its "
                      "4096-byte header): failed to fill whole buffer"),
        (b"x" * 5000, "index corrupted: reading the header of {path}: invalid magic bytes — "
                      "not a Kesa index file"),
    ],
    ids=["empty", "4 bytes", "100 zeros", "text"],
)
def test_a_file_that_is_not_an_index_says_so_with_its_path(tmp_path, content, expected):
    path = tmp_path / "notes.kesa"
    path.write_bytes(content)
    with pytest.raises(ValueError) as failure:
        kesa.Index.open(str(path))
    assert str(failure.value) == expected.format(path=path)
    assert path.read_bytes() == content


def test_operating_system_errors_name_the_operation_and_path(tmp_path):
    missing = tmp_path / "missing.kesa"
    with pytest.raises(ValueError) as failure:
        kesa.Index.open(str(missing))
    assert str(failure.value) == (
        f"I/O error: cannot open {missing}: No such file or directory (os error 2)"
    )
    existing = tmp_path / "existing.kesa"
    kesa.Index.create(str(existing))
    with pytest.raises(ValueError) as failure:
        kesa.Index.create(str(existing))
    assert str(failure.value) == (
        f"I/O error: cannot create {existing}: File exists (os error 17)"
    )


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize(
    "make_path",
    [pathlib.Path, os.fsencode, lambda p: PathLike(str(p)), lambda p: PathLike(os.fsencode(p))],
    ids=["pathlib", "bytes", "PathLike of str", "PathLike of bytes"],
)
def test_create_and_open_take_any_path_like(tmp_path, make_path):
    path = tmp_path / "data.kesa"
    index = kesa.Index.create(make_path(path), {"properties": {"tag": {"type": "keyword"}}})
    index.add({"tag": "a"})
    del index
    assert kesa.Index.open(make_path(path)).count({"term": {"tag": "a"}}) == 1


def test_a_path_that_is_not_path_like_is_a_type_error(tmp_path):
    with pytest.raises(TypeError, match="^argument 'path': "):
        kesa.Index.open(3.5)
