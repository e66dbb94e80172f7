"""Python-to-document conversion, observed through add, bulk and create.

A document that converts is indexed and committed by add; one that does not is refused with
"depythonize failed: ..." before the engine sees it, so nothing is written."""

import collections.abc
import math

import pytest

import kesa


class Pair(collections.abc.Sequence):
    def __getitem__(self, position):
        return ("left", "right")[position]

    def __len__(self):
        return 2


class Record(collections.abc.Mapping):
    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class IntKeyed(Record):
    def __iter__(self):
        return iter([1])


class MyInt(int):
    pass


class MyStr(str):
    pass


class MyDict(dict):
    pass


class MyList(list):
    pass


def nested(depth):
    value = "leaf"
    for _ in range(depth):
        value = [value]
    return value


CONVERTIBLE = {
    "max unsigned": {"n": 2**64 - 1},
    "min signed": {"n": -(2**63)},
    "zero": {"n": 0},
    "bool": {"b": True, "c": False},
    "none": {"n": None},
    "float": {"f": 1.5},
    "nan": {"f": math.nan},
    "infinities": {"f": [math.inf, -math.inf]},
    "tuple": {"t": (1, "two", 3.0)},
    "set": {"s": {1, 2, 3}},
    "frozenset": {"s": frozenset(["a"])},
    "range is a Sequence": {"r": range(3)},
    "custom Sequence": {"p": Pair()},
    "custom Mapping": {"m": Record(a=1, b=[2])},
    "Mapping document": Record(title="x"),
    "subclasses": MyDict(k=MyList([MyInt(3), MyStr("s")])),
    "non-ascii": {"ключ": "värde 🙂"},
    "empty": {},
    "deep but within limit": {"d": nested(500)},
}

NOT_CONVERTIBLE = {
    "2**64": ({"n": 2**64}, "JSON number out of range"),
    "below min signed": ({"n": -(2**63) - 1}, "JSON number out of range"),
    "huge int in list": ({"n": [1, 10**30]}, "JSON number out of range"),
    "int key": ({1: "x"}, "dict keys must have type str"),
    "nested int key": ({"a": {"b": {None: 1}}}, "dict keys must have type str"),
    "Mapping with int key": (IntKeyed(), "dict keys must have type str"),
    "bytes": ({"b": b"abc"}, "bytes"),
    "bytearray": ({"b": bytearray(b"abc")}, "bytearray"),
    "object": ({"o": object()}, "unsupported type object"),
    "complex": ({"c": 1j}, "unsupported type complex"),
    "too deep": ({"d": nested(100_000)}, "depth"),
}


@pytest.mark.parametrize("doc", CONVERTIBLE.values(), ids=CONVERTIBLE.keys())
def test_convertible_documents_are_indexed(index, doc):
    assert index.add(doc) is None
    assert index.buffered_doc_count() == 0


@pytest.fixture
def unchanged(tmp_path):
    """An index with one committed document, and a check that its file is byte for byte as
    it was after that commit."""
    path = tmp_path / "unchanged.kesa"
    index = kesa.Index.create(str(path))
    index.add({"kept": 1})
    before = path.read_bytes()

    def check():
        assert index.buffered_doc_count() == 0
        assert path.read_bytes() == before

    return index, check


@pytest.mark.parametrize(
    ("doc", "reason"), NOT_CONVERTIBLE.values(), ids=NOT_CONVERTIBLE.keys()
)
def test_unconvertible_documents_fail_before_the_engine(unchanged, doc, reason):
    index, check = unchanged
    with pytest.raises(ValueError, match="^depythonize failed: ") as failure:
        index.add(doc)
    assert reason in str(failure.value)
    check()


def test_self_referencing_structures_fail_cleanly(index):
    loop = []
    loop.append(loop)
    cycle = {}
    cycle["self"] = cycle
    for doc in ({"l": loop}, cycle):
        with pytest.raises(ValueError, match="^depythonize failed: .*depth"):
            index.add(doc)


def test_unencodable_str_fails_cleanly(index):
    with pytest.raises(ValueError, match="^depythonize failed: "):
        index.add({"s": "\ud800"})
    with pytest.raises(ValueError, match="^depythonize failed: "):
        index.add({"\udfff": 1})


def test_errors_raised_by_user_objects_propagate(index):
    class Broken(Record):
        def __getitem__(self, key):
            raise LookupError("broken mapping")

    with pytest.raises(LookupError, match="broken mapping"):
        index.add({"m": Broken(a=1)})


def test_list_mutated_during_conversion(index):
    # The element's conversion shrinks the list it sits in; the conversion must neither crash
    # nor read past the end.
    docs = []

    class Shrinking(Record):
        def __iter__(self):
            docs.clear()
            return iter(["a"])

    docs.extend([Shrinking(a=1), {"b": 2}, {"c": 3}])
    # The elements removed before their turn are not converted; the count is of what was read.
    assert index.bulk(docs)["count"] == 1
    assert index.buffered_doc_count() == 0


def test_dict_mutated_during_conversion(index):
    doc = {}

    class Mutating(Record):
        def __iter__(self):
            doc.clear()
            return iter(["a"])

    doc.update(m=Mutating(a=1), n=2)
    try:
        index.add(doc)
    except RuntimeError:
        pass
    assert index.buffered_doc_count() == 0


@pytest.mark.parametrize(
    ("docs", "message"),
    [
        (({"a": 1},), "^bulk\\(\\) requires a list of documents$"),
        ({"a": 1}, "^bulk\\(\\) requires a list of documents$"),
        (None, "^bulk\\(\\) requires a list of documents$"),
        ([{"a": 1}, {"b": b"x"}], "^bulk item 1: .*bytes"),
        ([{1: 1}], "^bulk item 0: dict keys must have type str$"),
        ([{"a": 1}, {"a": 2}, {"n": 2**64}], "^bulk item 2: JSON number out of range$"),
    ],
    ids=["tuple", "dict", "none", "bytes at 1", "int key at 0", "overflow at 2"],
)
def test_bulk_argument_failures(unchanged, docs, message):
    index, check = unchanged
    with pytest.raises(ValueError, match=message):
        index.bulk(docs)
    # Every element is converted before the first is indexed: nothing was written.
    check()


@pytest.mark.parametrize(
    "docs", [[], [{"a": 1}], MyList([{"a": 1}])], ids=["empty", "one", "subclass"]
)
def test_bulk_accepts_lists(index, docs):
    result = index.bulk(docs)
    assert result["count"] == len(docs)
    assert index.buffered_doc_count() == 0


def test_create_converts_the_mapping(tmp_path):
    with pytest.raises(ValueError, match="^depythonize failed: dict keys must have type str$"):
        kesa.Index.create(str(tmp_path / "a.kesa"), {"properties": {1: {"type": "text"}}})
    assert not (tmp_path / "a.kesa").exists()
    index = kesa.Index.create(str(tmp_path / "b.kesa"), Record(properties={"t": {"type": "text"}}))
    assert index.buffered_doc_count() == 0
