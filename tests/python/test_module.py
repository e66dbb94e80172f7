"""The module surface: attributes, help texts, signatures and constructors."""

import inspect

import pytest

import kesa
import kesa._kesa as _kesa


def test_module_attributes_in_registration_order():
    public = [name for name in vars(_kesa) if not name.startswith("__")]
    assert public == ["Index", "SearchResults", "SearchHit", "set_num_threads"]
    assert _kesa.__doc__ == "Python module initialization."


def test_package_reexports_the_module():
    assert kesa.Index is _kesa.Index
    assert kesa.SearchResults is _kesa.SearchResults
    assert kesa.SearchHit is _kesa.SearchHit
    assert kesa.set_num_threads is _kesa.set_num_threads


@pytest.mark.parametrize(
    ("function", "text_signature"),
    [
        (kesa.Index.create, "(path, mapping=None, memory_budget=None)"),
        (kesa.Index.open, "(path, memory_budget=None)"),
        (kesa.Index.add, "($self, doc)"),
        (kesa.Index.bulk, "($self, docs)"),
        (kesa.Index.get, "($self, id)"),
        (kesa.Index.delete, "($self, id)"),
        (kesa.Index.update, "($self, id, doc)"),
        (kesa.Index.search, "($self, query, size=10)"),
        (kesa.Index.count, "($self, query)"),
        (kesa.Index.delete_by_query, "($self, query)"),
        (kesa.Index.force_merge, "($self, max_segments=1)"),
        (kesa.Index.buffered_doc_count, "($self)"),
        (kesa.set_num_threads, "(num_threads)"),
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
def test_text_signatures(function, text_signature):
    assert function.__text_signature__ == text_signature
    # inspect understands them: the help text itself is what follows the signature.
    inspect.signature(function)
    assert function.__doc__.strip()


def test_bound_signatures_and_defaults(index):
    search = inspect.signature(index.search)
    assert list(search.parameters) == ["query", "size"]
    assert search.parameters["size"].default == 10
    create = inspect.signature(kesa.Index.create)
    assert [p.default for p in create.parameters.values()][1:] == [None, None]


@pytest.mark.parametrize("cls", [kesa.Index, kesa.SearchResults, kesa.SearchHit])
def test_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()
    with pytest.raises(TypeError, match="^No constructor defined for"):
        cls("path.kesa")


@pytest.mark.parametrize(
    ("cls", "phrase"),
    [
        (kesa.Index, "data.kesa"),
        (kesa.SearchResults, '"total_hits"'),
        (kesa.SearchHit, "SegmentStore"),
    ],
)
def test_class_help_texts(cls, phrase):
    assert phrase in cls.__doc__


def test_help_texts_state_their_contracts():
    assert kesa.set_num_threads.__doc__.startswith(
        "Configure the number of threads used for parallel search."
    )
    assert "67108864" in kesa.Index.create.__doc__
    assert '{"mappings": {"properties"' in kesa.Index.create.__doc__
    assert "loaded from the" in kesa.Index.open.__doc__


def test_classes_live_in_the_extension_module():
    assert kesa.Index.__module__ == "kesa._kesa"
    assert kesa.Index.__qualname__ == "Index"
