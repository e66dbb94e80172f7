"""Argument binding, scalar extraction and the errors of create and open."""

import pytest

import kesa


def test_buffered_doc_count_of_a_new_index(index):
    assert index.buffered_doc_count() == 0


# (call, exception, message prefix). Scalars are checked before documents convert, so an
# unconvertible document never hides a scalar error.
SCALAR_ERRORS = [
    (lambda ix: ix.get(1), TypeError, "argument 'id': "),
    (lambda ix: ix.delete(None), TypeError, "argument 'id': "),
    (lambda ix: ix.update(b"id", {1: 2}), TypeError, "argument 'id': "),
    (lambda ix: ix.search({}, size=-1), OverflowError, "argument 'size': "),
    (lambda ix: ix.search({}, size=2**64), OverflowError, "argument 'size': "),
    (lambda ix: ix.search({1: 2}, size="10"), TypeError, "argument 'size': "),
    (lambda ix: ix.search({}, size=1.0), TypeError, "argument 'size': "),
    (lambda ix: ix.force_merge(-1), OverflowError, "argument 'max_segments': "),
    (lambda ix: ix.force_merge("1"), TypeError, "argument 'max_segments': "),
]


@pytest.mark.parametrize(("call", "exception", "prefix"), SCALAR_ERRORS)
def test_scalar_argument_errors(index, call, exception, prefix):
    with pytest.raises(exception) as failure:
        call(index)
    assert type(failure.value) is exception
    assert str(failure.value).startswith(prefix)
    assert len(str(failure.value)) > len(prefix)


@pytest.mark.parametrize(
    ("kwargs", "exception", "prefix"),
    [
        ({"path": 7}, TypeError, "argument 'path': "),
        ({"memory_budget": "64"}, TypeError, "argument 'memory_budget': "),
        ({"memory_budget": -1}, OverflowError, "argument 'memory_budget': "),
        ({"memory_budget": 2**64}, OverflowError, "argument 'memory_budget': "),
    ],
)
@pytest.mark.parametrize("constructor", ["create", "open"])
def test_create_and_open_scalar_errors(tmp_path, constructor, kwargs, exception, prefix):
    arguments = {"path": str(tmp_path / "x.kesa"), **kwargs}
    with pytest.raises(exception) as failure:
        getattr(kesa.Index, constructor)(**arguments)
    assert type(failure.value) is exception
    assert str(failure.value).startswith(prefix)
    assert not (tmp_path / "x.kesa").exists()


@pytest.mark.parametrize("budget", [0, 1, 2**64 - 1, None])
def test_memory_budget_range(tmp_path, budget):
    kesa.Index.create(str(tmp_path / "x.kesa"), None, budget)
    kesa.Index.open(str(tmp_path / "x.kesa"), memory_budget=budget)


@pytest.mark.parametrize(
    "call",
    [
        lambda ix: ix.add(),
        lambda ix: ix.add({}, {}),
        lambda ix: ix.add(doc={}, extra=1),
        lambda ix: ix.update("id"),
        lambda ix: ix.search(),
        lambda ix: ix.search({}, 10, 1),
        lambda ix: ix.buffered_doc_count(1),
        lambda ix: kesa.Index.create(),
        lambda ix: kesa.Index.open("x", 1, 2),
        lambda ix: kesa.Index.open(path="x", mapping=None),
        lambda ix: kesa.set_num_threads(),
        lambda ix: kesa.set_num_threads(threads=1),
    ],
)
def test_argument_binding_errors(index, call):
    with pytest.raises(TypeError):
        call(index)


def test_keywords_bind_by_name(index, tmp_path):
    assert index.add(doc={"a": 1}) is None
    assert index.bulk(docs=[{"a": 2}])["count"] == 1
    assert index.update(doc={"a": 1}, id="x") is False
    assert index.get(id="x") is None
    assert index.delete(id="x") is False
    assert index.delete_by_query(query={"match_none": {}}) == 0
    assert index.search(size=3, query={"match_all": {}})["total_hits"]["value"] == 2
    assert index.count(query={"match_all": {}}) == 2
    kesa.Index.create(memory_budget=10, path=str(tmp_path / "k.kesa"))


@pytest.mark.parametrize(
    ("value", "exception"), [("2", TypeError), (-1, OverflowError), (2**64, OverflowError)]
)
def test_set_num_threads_argument_errors(value, exception):
    # Refused before the pool is touched, so this is safe inside the test process.
    with pytest.raises(exception, match="^argument 'num_threads': "):
        kesa.set_num_threads(value)


def test_create_on_an_existing_path(tmp_path):
    path = tmp_path / "exists.kesa"
    path.write_bytes(b"keep me")
    with pytest.raises(ValueError, match="^I/O error: "):
        kesa.Index.create(str(path))
    assert path.read_bytes() == b"keep me"


def test_create_twice(tmp_path):
    path = str(tmp_path / "twice.kesa")
    kesa.Index.create(path)
    with pytest.raises(ValueError, match="^I/O error: "):
        kesa.Index.create(path)


@pytest.mark.parametrize("name", ["missing.kesa", "no/such/dir/x.kesa"])
def test_open_a_missing_path(tmp_path, name):
    with pytest.raises(ValueError, match="^I/O error: "):
        kesa.Index.open(str(tmp_path / name))


def test_open_a_directory(tmp_path):
    with pytest.raises(ValueError, match="^(I/O error|index corrupted): "):
        kesa.Index.open(str(tmp_path))


def test_open_a_file_that_is_not_an_index(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"these are not the bytes of an index\n" * 200)
    with pytest.raises(ValueError) as failure:
        kesa.Index.open(str(path))
    assert str(failure.value) == (
        f"index corrupted: reading the header of {path}: "
        "invalid magic bytes — not a Kesa index file"
    )


@pytest.mark.parametrize("content", [b"", b"KESA", b"\0" * 100], ids=["empty", "4 bytes", "zeros"])
def test_open_short_or_blank_files(tmp_path, content):
    path = tmp_path / "short.kesa"
    path.write_bytes(content)
    with pytest.raises(ValueError, match="^(I/O error|index corrupted): "):
        kesa.Index.open(str(path))


def test_created_index_reopens(tmp_path):
    path = str(tmp_path / "round.kesa")
    kesa.Index.create(path)
    assert kesa.Index.open(path).buffered_doc_count() == 0
