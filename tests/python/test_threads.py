"""Thread binding and exclusive use of Index objects."""

import collections.abc
import sys
import threading

import pytest

import kesa


@pytest.mark.parametrize(
    "call",
    [
        lambda ix: ix.add({"a": 1}),
        lambda ix: ix.get("x"),
        lambda ix: ix.search({}),
        lambda ix: ix.buffered_doc_count(),
        lambda ix: ix.force_merge(),
    ],
)
def test_calls_from_another_thread_are_refused(index, call, run_in_thread):
    outcome = run_in_thread(lambda: call(index))
    error = outcome.get("error")
    assert isinstance(error, RuntimeError)
    assert str(error) == "kesa._kesa.Index is unsendable, but sent to another thread"
    # Still usable on its own thread.
    assert index.buffered_doc_count() == 0


def test_argument_binding_comes_before_the_thread_check(index, run_in_thread):
    outcome = run_in_thread(lambda: index.add())
    assert isinstance(outcome.get("error"), TypeError)


def test_an_index_created_on_a_thread_belongs_to_it(tmp_path):
    created = []
    checked = threading.Event()

    def owner():
        created.append(kesa.Index.create(str(tmp_path / "t.kesa")))
        checked.wait(timeout=60)
        created.clear()  # dropped on its own thread: released without a report

    thread = threading.Thread(target=owner)
    thread.start()
    try:
        while not created and thread.is_alive():
            thread.join(timeout=0.01)
        with pytest.raises(RuntimeError, match="unsendable, but sent to another thread"):
            created[0].buffered_doc_count()
    finally:
        checked.set()
        thread.join()


def test_dropping_on_another_thread_reports_and_leaks(tmp_path, monkeypatch, run_in_thread):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    holder = [kesa.Index.create(str(tmp_path / "drop.kesa"))]
    outcome = run_in_thread(lambda: holder.pop() and None)
    assert "error" not in outcome
    assert len(reports) == 1
    assert isinstance(reports[0].exc_value, RuntimeError)
    assert (
        str(reports[0].exc_value)
        == "kesa._kesa.Index is unsendable, but is being dropped on another thread"
    )


class Reentrant(collections.abc.Mapping):
    """A document whose conversion calls back into the index being written."""

    def __init__(self, index, call, swallow=True):
        self.index = index
        self.call = call
        self.swallow = swallow
        self.errors = []

    def __getitem__(self, key):
        return 1

    def __iter__(self):
        try:
            self.call(self.index)
        except RuntimeError as error:
            if not self.swallow:
                raise
            self.errors.append(error)
        return iter(["a"])

    def __len__(self):
        return 1


@pytest.mark.parametrize(
    "call",
    [
        lambda ix: ix.add({}),
        lambda ix: ix.get("x"),
        lambda ix: ix.buffered_doc_count(),
        lambda ix: ix.search({}),
    ],
    ids=["add", "get", "buffered_doc_count (shared use)", "search"],
)
def test_reentrant_calls_are_already_borrowed(index, call):
    doc = Reentrant(index, call)
    index.add(doc)
    assert [str(error) for error in doc.errors] == ["Already borrowed"]
    # Exclusive use was given back, and the refused inner call wrote nothing.
    assert index.buffered_doc_count() == 0
    index.add({"after": True})


def test_reentrant_call_inside_bulk_conversion(index):
    doc = Reentrant(index, lambda ix: ix.bulk([{"inner": 1}]))
    assert index.bulk([{"a": 1}, doc, {"b": 2}])["count"] == 3
    assert [str(error) for error in doc.errors] == ["Already borrowed"]
    assert index.buffered_doc_count() == 0


def test_reentrant_error_propagates_and_releases(index):
    doc = Reentrant(index, lambda ix: ix.delete("x"), swallow=False)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        index.bulk([{"a": 1}, doc])
    assert index.buffered_doc_count() == 0


@pytest.mark.parametrize(
    ("call", "exception", "buffered"),
    [
        (lambda ix: ix.add({1: 1}), ValueError, 0),
        (lambda ix: ix.bulk(()), ValueError, 0),
        (lambda ix: ix.bulk([b"x"]), ValueError, 0),
        (lambda ix: ix.get(1), TypeError, 0),
        (lambda ix: ix.search({}, size=-1), OverflowError, 0),
        (lambda ix: ix.search({"bogus": {}}), ValueError, 0),
        (lambda ix: ix.add([1]), ValueError, 0),
        # A failed bulk keeps none of its documents.
        (lambda ix: ix.bulk([{}, "x"]), ValueError, 0),
    ],
    ids=[
        "unconvertible add",
        "bulk of a tuple",
        "unconvertible bulk item",
        "scalar type",
        "scalar range",
        "engine refuses search",
        "engine refuses add",
        "engine refuses bulk item",
    ],
)
def test_every_failure_releases_exclusive_use(index, call, exception, buffered):
    with pytest.raises(exception):
        call(index)
    assert index.buffered_doc_count() == buffered
    index.add({})
    assert index.buffered_doc_count() == 0


def test_independent_indexes_do_not_share_use(tmp_path):
    first = kesa.Index.create(str(tmp_path / "1.kesa"))
    second = kesa.Index.create(str(tmp_path / "2.kesa"))
    doc = Reentrant(second, lambda ix: ix.add({"b": 1}))
    first.add(doc)
    assert doc.errors == []
