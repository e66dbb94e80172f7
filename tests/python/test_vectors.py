"""dense_vector values as Python sees them when writing: a vector of the wrong length, or with an
element no 32-bit float can hold, rejects its document with a ValueError naming the field and
leaves nothing buffered; values without numbers are no vector and no error."""

import pytest

import kesa
from index_file import assert_consistent

MAPPING = {
    "properties": {"v": {"type": "dense_vector", "dims": 3}, "any": {"type": "dense_vector"}}
}


@pytest.fixture
def path(tmp_path):
    return tmp_path / "vectors.kesa"


@pytest.mark.parametrize(
    ("vector", "message"),
    [
        ([1.0, 2.0], 'dense_vector field "v" has dims 3, got a vector of 2 elements'),
        ([1, 2, 3, 4], 'dense_vector field "v" has dims 3, got a vector of 4 elements'),
        ([1, "x", 2], 'dense_vector field "v" has dims 3, got a vector of 2 elements'),
        ([1e39, 0, 0], 'dense_vector field "v": every element must be a finite 32-bit float'),
    ],
    ids=["short", "long", "short after skipping a string", "beyond f32"],
)
def test_add_rejects_a_vector_of_the_wrong_shape(path, vector, message):
    index = kesa.Index.create(str(path), MAPPING)
    index.add({"_id": "kept", "v": [1, 2, 3]})
    before = path.read_bytes()
    with pytest.raises(ValueError) as failure:
        index.add({"_id": "refused", "v": vector})
    assert str(failure.value) == "invalid query: " + message
    assert index.buffered_doc_count() == 0
    assert path.read_bytes() == before
    assert assert_consistent(path).doc_count == 1


def test_a_bulk_with_a_vector_of_the_wrong_length_adds_nothing(path):
    index = kesa.Index.create(str(path), MAPPING)
    with pytest.raises(ValueError) as failure:
        index.bulk([{"v": [1, 2, 3]}, {"v": [1, 2]}, {"v": [4, 5, 6]}])
    assert str(failure.value) == (
        'invalid query: bulk item 1: invalid query: dense_vector field "v" has dims 3, '
        "got a vector of 2 elements"
    )
    assert index.buffered_doc_count() == 0
    assert index.count({"match_all": {}}) == 0


@pytest.mark.parametrize(
    "value",
    [[1, "x", 2, None, 3], ["a"], [], "1,2,3", 5, None, {"x": [1, 2, 3]}],
    ids=["numbers among others", "no number", "empty", "string", "number", "null", "object"],
)
def test_other_values_are_accepted(path, value):
    index = kesa.Index.create(str(path), MAPPING)
    index.add({"_id": "a", "v": value, "any": [1, 2, 3, 4, 5]})
    assert assert_consistent(path).doc_count == 1
    assert kesa.Index.open(str(path)).get("a")["_source"]["v"] == value
