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


def test_threads_with_their_own_indexes_work_at_once(tmp_path):
    """Engine calls run without the interpreter lock; threads writing and searching their own
    files at the same time get exactly what each would get alone."""
    import gc
    import threading

    def work(n, out):
        index = kesa.Index.create(str(tmp_path / f"t{n}.kesa"), {"properties": {
            "body": {"type": "text"}, "n": {"type": "long"}}})
        for start in range(0, 3000, 500):
            index.bulk([{"_id": f"{n}-{i}", "body": f"word{i % 7} thread{n}", "n": i}
                        for i in range(start, start + 500)])
        index.delete(f"{n}-0")
        hits = index.search({"query": {"match": {"body": f"word3 thread{n}"}},
                             "sort": [{"n": "asc"}], "size": 5})
        out[n] = (index.count({"match_all": {}}), [hit["_id"] for hit in hits["hits"]],
                  hits["total_hits"]["value"])

    results = {}
    threads = [threading.Thread(target=work, args=(n, results)) for n in range(4)]
    # Cyclic garbage of earlier tests (an Index kept by a traceback, say) must not be collected
    # on these threads, where it would be dropped on a thread that does not own it.
    gc.collect()
    gc.disable()
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        gc.enable()
    for n in range(4):
        assert results[n] == (2999, [f"{n}-{i}" for i in range(1, 6)], 2999)


def test_a_bulk_failing_after_its_first_chunk_keeps_nothing(index):
    """Documents are converted a chunk at a time while earlier ones are already indexed: a bad
    item late in the list still leaves the index as it was, and is named by its position."""
    documents = [{"n": i} for i in range(600)]
    documents[517] = {1: "key that is not a string"}
    with pytest.raises(ValueError, match="bulk item 517"):
        index.bulk(documents)
    assert index.count({"match_all": {}}) == 0
    assert index.buffered_doc_count() == 0
    assert index.bulk(documents[:517])["count"] == 517
