"""Notebook display of results: `_repr_html_` gives a compact, escaped HTML table and leaves
`repr` as it is."""

import html.parser

import pytest

import kesa


class Cells(html.parser.HTMLParser):
    """The text of every table cell, row by row, and whether any tag other than the table's
    came through (which would mean a value was not escaped)."""

    TABLE_TAGS = {"div", "p", "table", "tr", "th", "td"}

    def __init__(self, text):
        super().__init__()
        self.rows, self.foreign = [], []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th"):
            self.rows[-1].append("")
        elif tag not in self.TABLE_TAGS:
            self.foreign.append(tag)

    def handle_data(self, data):
        if self.rows and self.rows[-1]:
            self.rows[-1][-1] += data


@pytest.fixture
def results(tmp_path):
    index = kesa.Index.create(str(tmp_path / "d.kesa"), {"properties": {"t": {"type": "text"}}})
    index.bulk([
        {"_id": "<b>1</b>", "t": "alpha <script>x</script>", "a": 1, "b": [1, 2], "c": None,
         "d": "d", "e": "e", "f": "x" * 500},
        {"_id": "2", "t": "alpha beta"},
    ])
    return index.search({"match": {"t": "alpha"}})


def test_results_table(results):
    text = results._repr_html_()
    cells = Cells(text)
    assert cells.foreign == []
    header, *rows = cells.rows
    # score, _id, then at most four source fields in the order they first appear
    assert header[:2] == ["_score", "_id"] and len(header) == 6
    assert [row[1] for row in rows] == [hit["_source"]["_id"] for hit in results["hits"]]
    assert all(len(cell) <= 80 for row in rows for cell in row)
    assert "2 of 2 hits" in text
    assert repr(results) == "SearchResults(total_hits=2, hits=2, aggregations=0)"


def test_hit_table_lists_every_key(results):
    hit = results["hits"][0]
    cells = Cells(hit._repr_html_())
    assert cells.foreign == []
    assert [row[0] for row in cells.rows] == hit.keys()
    assert repr(hit).startswith("SearchHit(_score=")


def test_tables_without_source_and_with_a_lower_bound(tmp_path):
    index = kesa.Index.create(str(tmp_path / "e.kesa"))
    index.bulk([{"n": i} for i in range(5)])
    results = index.search({"query": {"match_all": {}}, "_source": False,
                            "track_total_hits": 2, "size": 1})
    text = results._repr_html_()
    assert "1 of ≥ 2 hits" in text
    assert Cells(text).rows[0] == ["_score", "_id"]
    assert "_source" not in [row[0] for row in Cells(results["hits"][0]._repr_html_()).rows]
    empty = index.search({"match_none": {}})
    assert Cells(empty._repr_html_()).rows == [["_score", "_id"]]
