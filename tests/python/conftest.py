"""Fixtures shared by the Python tests."""

import threading

import pytest

import kesa

# The mapping of the tests that work with documents by _id and with merges: text, keyword and
# integer fields, and a nested field whose children follow their parent.
NESTED_MAPPING = {
    "properties": {
        "title": {"type": "text"},
        "tag": {"type": "keyword"},
        "n": {"type": "long"},
        "items": {"type": "nested"},
        "items.name": {"type": "keyword"},
    }
}


@pytest.fixture
def index(tmp_path):
    return kesa.Index.create(str(tmp_path / "test.kesa"))


@pytest.fixture
def nested_mapping():
    """A fresh copy of NESTED_MAPPING."""
    return {"properties": dict(NESTED_MAPPING["properties"])}


def _run_in_thread(function):
    outcome = {}

    def target():
        try:
            outcome["value"] = function()
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            # Kept without its traceback: the frames would tie the outcome into a reference
            # cycle holding the test's objects until some garbage collection, which may run on
            # another test's thread and drop an Index there.
            outcome["error"] = error.with_traceback(None)

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    return outcome


@pytest.fixture
def run_in_thread():
    """Runs a function on a new thread and waits for it: {"value": result} or {"error": e}."""
    return _run_in_thread
