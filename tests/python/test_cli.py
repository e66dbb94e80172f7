"""The kesa command line, run as a user runs it: the installed `kesa` script (or `python -m
kesa`) in a subprocess, on small data files written by each test."""

import gzip
import io
import json
import lzma
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import index_file
import kesa
from kesa.cli import documents

# The console script pip installed next to this interpreter's other scripts.
SCRIPT = Path(sysconfig.get_path("scripts")) / "kesa"
MAPPING = {"properties": {
    "name": {"type": "keyword"}, "summary": {"type": "text"}, "size": {"type": "long"}}}
DOCS = [
    {"name": "vim", "summary": "Vi IMproved, a text editor", "size": 1745},
    {"name": "nethack", "summary": "dungeon crawl game", "size": 1021},
    {"name": "zsh", "summary": "shell with lots of features", "size": 861},
    {"name": "emacs", "summary": "the extensible text editor", "size": 5120},
]


def entry_point():
    return [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "kesa"]


def kesa_cli(*args, check=True):
    done = subprocess.run(entry_point() + [str(a) for a in args], capture_output=True, text=True,
                          env={**os.environ, "COLUMNS": "200"})
    if check:
        assert done.returncode == 0, done.stderr
    return done


def write_lines(path, lines):
    path.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
    return path


@pytest.fixture
def mapping_file(tmp_path):
    path = tmp_path / "mapping.json"
    path.write_text(json.dumps(MAPPING))
    return path


@pytest.fixture
def indexed(tmp_path, mapping_file):
    data = write_lines(tmp_path / "docs.jsonl", [json.dumps(d) for d in DOCS])
    target = tmp_path / "docs.kesa"
    kesa_cli("index", target, data, "--mapping", mapping_file, "--id-field", "name")
    return target


def stats_of(path):
    return json.loads(kesa_cli("stats", path, "--json").stdout)


def live_documents(path):
    return sum(s["doc_count"] - s["deleted_count"] for s in stats_of(path)["segments"])


def test_both_entry_points_run():
    assert SCRIPT.exists(), "the console script is installed with the package"
    for command in ([str(SCRIPT)], [sys.executable, "-m", "kesa"]):
        done = subprocess.run(command + ["--help"], capture_output=True, text=True, check=True)
        for name in ("index", "search", "stats", "verify", "analyze", "merge"):
            assert name in done.stdout


def test_index_reports_a_summary_and_keeps_the_mapping_and_ids(indexed):
    index = kesa.Index.open(str(indexed))
    assert index.count({"match_all": {}}) == len(DOCS)
    assert index.get("nethack")["_source"]["size"] == 1021
    assert index.count({"range": {"size": {"gte": 1000}}}) == 3  # "size" is a long field
    assert stats_of(indexed)["mapping"]["mappings"]["properties"]["summary"] == {"type": "text"}


def compress(kind, path, payload):
    if kind == "gz":
        path.write_bytes(gzip.compress(payload))
    elif kind == "xz":
        path.write_bytes(lzma.compress(payload))
    elif kind == "zst":
        import zstandard

        path.write_bytes(zstandard.ZstdCompressor().compress(payload))
    else:
        path.write_bytes(payload)


@pytest.mark.parametrize(
    ("name", "payload"),
    [
        ("plain.jsonl", "\n".join(json.dumps(d) for d in DOCS).encode()),
        ("blank-lines.jsonl", ("\n\n".join(json.dumps(d) for d in DOCS) + "\n\n").encode()),
        ("gzip.jsonl.gz", "\n".join(json.dumps(d) for d in DOCS).encode()),
        ("xz.jsonl.xz", "\n".join(json.dumps(d) for d in DOCS).encode()),
        ("zstd.jsonl.zst", "\n".join(json.dumps(d) for d in DOCS).encode()),
        ("array.json", json.dumps(DOCS).encode()),
        ("pretty-array.json.gz", json.dumps(DOCS, indent=2).encode()),
    ],
)
def test_input_formats(tmp_path, mapping_file, name, payload):
    data = tmp_path / name
    compress(name.rsplit(".", 1)[-1], data, payload)
    target = tmp_path / "x.kesa"
    kesa_cli("index", target, data, "--mapping", mapping_file)
    index = kesa.Index.open(str(target))
    assert index.count({"match_all": {}}) == len(DOCS)
    assert index.count({"match": {"summary": "editor"}}) == 2


@pytest.mark.parametrize("form", ["lines", "array"])
def test_documents_larger_than_a_read(tmp_path, mapping_file, form):
    # Two documents of 3 MB each: every one spans several reads of the file.
    docs = [{"name": f"big{i}", "blob": "x" * 3_000_000, "summary": f"end{i}"} for i in range(2)]
    data = tmp_path / f"big.{form}.json"
    data.write_text(json.dumps(docs) if form == "array" else
                    "\n".join(json.dumps(d) for d in docs))
    target = tmp_path / "big.kesa"
    # A progress bar off a terminal too.
    done = kesa_cli("index", target, data, "--mapping", mapping_file, "--progress")
    assert "Indexed" in done.stdout
    index = kesa.Index.open(str(target))
    assert index.count({"match": {"summary": "end1"}}) == 1
    assert index.get("big0") is None  # no --id-field: generated ids
    assert [len(h["_source"]["blob"]) for h in index.search({"match_all": {}})["hits"]] == \
        [3_000_000] * 2


def test_standard_input_is_read_with_a_dash(tmp_path):
    target = tmp_path / "stdin.kesa"
    command = [*entry_point(), "index", str(target), "-"]
    subprocess.run(command, input="\n".join(json.dumps(d) for d in DOCS), text=True, check=True,
                   capture_output=True)
    assert kesa.Index.open(str(target)).count({"match_all": {}}) == len(DOCS)


BAD_LINES = [
    ("invalid JSON", '{"name": "broken",', "line 3: invalid JSON"),
    ("not an object", "[1, 2, 3]", "line 3: expected a JSON object, found list"),
    # Valid JSON the index refuses: an integer beyond 64 bits cannot be stored.
    ("refused document", '{"name": "huge", "size": 123456789012345678901234567890}',
     "line 3: JSON number out of range"),
]


@pytest.mark.parametrize(
    ("line", "document", "reason"),
    [
        (b'{"a": 1}\n', {"a": 1}, None),
        (b'{"a": 1}', {"a": 1}, None),  # the last line may lack its newline
        (b'  {"a": 2}  \r\n', {"a": 2}, None),
        (b'{"a": "\xc3\xa9"}\n', {"a": "\u00e9"}, None),
        (b'{"a": 1} x\n', None, "invalid JSON: Extra data (column 10)"),
        (b'{"a": 1}{"b": 2}\n', None, "invalid JSON: Extra data (column 9)"),
        (b'{"a": \n', None, "invalid JSON: Expecting value (column 7)"),
        (b'\xff{"a": 1}\n', None, "invalid JSON: 'utf-8' codec can't decode byte 0xff"),
        (b"[1]\n", None, "expected a JSON object, found list"),
        (b'"s"\n', None, "expected a JSON object, found str"),
    ],
)
def test_json_lines(line, document, reason):
    records = list(documents._line_records(io.BytesIO(b"\n  \n" + line)))
    assert [r.line for r in records] == [3]  # blank lines are skipped but counted
    assert records[0].document == document
    if reason is None:
        assert records[0].error is None
    else:
        assert records[0].error.reason.startswith(reason)


@pytest.mark.parametrize(("case", "bad", "message"), BAD_LINES, ids=[c[0] for c in BAD_LINES])
@pytest.mark.parametrize("batch", [1, 2, 100])
def test_a_bad_line_is_skipped_with_its_line_number(tmp_path, case, bad, message, batch):
    lines = [json.dumps(d) for d in DOCS]
    data = write_lines(tmp_path / "docs.jsonl", lines[:2] + [bad] + lines[2:])
    target = tmp_path / "x.kesa"
    done = kesa_cli("index", target, data, "--on-error", "skip", "--batch", batch)
    assert message in done.stderr
    assert "skipped" in done.stderr
    # Every good document exactly once: none lost, none indexed twice by a retried batch.
    index = kesa.Index.open(str(target))
    assert index.count({"match_all": {}}) == len(DOCS)
    assert sorted(h["_source"]["name"] for h in index.search({"match_all": {}})["hits"]) == \
        sorted(d["name"] for d in DOCS)


@pytest.mark.parametrize(("case", "bad", "message"), BAD_LINES, ids=[c[0] for c in BAD_LINES])
@pytest.mark.parametrize("batch", [1, 100])
def test_a_bad_line_stops_the_run_after_the_lines_before_it(tmp_path, case, bad, message, batch):
    lines = [json.dumps(d) for d in DOCS]
    data = write_lines(tmp_path / "docs.jsonl", lines[:2] + [bad] + lines[2:])
    target = tmp_path / "x.kesa"
    done = kesa_cli("index", target, data, "--batch", batch, check=False)
    assert done.returncode == 1
    assert message in done.stderr
    assert "stopped after 2 documents" in done.stderr
    assert "Traceback" not in done.stderr
    index = kesa.Index.open(str(target))
    assert sorted(h["_source"]["name"] for h in index.search({"match_all": {}})["hits"]) == \
        ["nethack", "vim"]


@pytest.mark.parametrize(
    ("payload", "message"),
    [
        ('[{"a": 1}, {"a": 2}', "the JSON array is not closed"),
        ('[{"a": 1} {"a": 2}]', "expected ',' or ']'"),
        ('[{"a": 1}, {"a": ]', "invalid JSON"),
        ('[{"a": 1},\n\n 7]', "line 3: expected a JSON object, found int"),
    ],
)
def test_a_broken_array_stops_with_its_line(tmp_path, payload, message):
    data = tmp_path / "docs.json"
    data.write_text(payload)
    done = kesa_cli("index", tmp_path / "x.kesa", data, check=False)
    assert done.returncode == 1
    assert message in done.stderr


@pytest.mark.parametrize("chunk", [1, 2, 3, 7, 64])
@pytest.mark.parametrize(
    "elements",
    [[], [{"a": 1}], [{"a": "x" * 50}, {"b": [1, 2, {"c": None}]}, {"d": 12345678901}]],
    ids=["empty", "one", "several"],
)
def test_array_elements_split_across_reads(tmp_path, monkeypatch, chunk, elements):
    # Small reads put every boundary of the array's text at a chunk edge at least once.
    monkeypatch.setattr(documents, "CHUNK_BYTES", chunk)
    path = tmp_path / "a.json"
    path.write_text(json.dumps(elements, indent=1))
    with documents.DataFile(str(path)) as data:
        records = list(data.records())
    assert [r.error for r in records] == [None] * len(elements)
    assert [r.document for r in records] == elements


def test_an_existing_index_takes_more_documents_but_not_a_new_mapping(indexed, mapping_file,
                                                                      tmp_path):
    data = write_lines(tmp_path / "more.jsonl", ['{"name": "mc", "summary": "file manager"}'])
    kesa_cli("index", indexed, data)
    assert kesa.Index.open(str(indexed)).count({"match_all": {}}) == len(DOCS) + 1
    done = kesa_cli("index", indexed, data, "--mapping", mapping_file, check=False)
    assert done.returncode == 1
    assert "--mapping applies only to a new index" in done.stderr


def test_search_words_and_json(indexed):
    words = kesa_cli("search", indexed, "text editor")
    assert "2 of 2 hits" in words.stdout
    assert "vim" in words.stdout and "emacs" in words.stdout
    as_json = json.loads(kesa_cli("search", indexed, "text editor", "--json").stdout)
    assert as_json["total_hits"] == {"relation": "eq", "value": 2}
    assert {h["_source"]["name"] for h in as_json["hits"]} == {"vim", "emacs"}
    request = json.dumps({"query": {"range": {"size": {"lt": 1500}}}, "sort": [{"size": "asc"}]})
    ordered = json.loads(kesa_cli("search", indexed, request, "--json", "--size", 1).stdout)
    assert [h["_source"]["name"] for h in ordered["hits"]] == ["zsh"]
    assert ordered["hits"][0]["sort"] == [861]


@pytest.mark.parametrize(
    ("words", "names"),
    [
        ("text -extensible", {"vim"}),
        ('"text editor" +extensible', {"emacs"}),
        ("dung* | shel*", {"nethack", "zsh"}),
        ('"unclosed text', {"vim", "emacs"}),
    ],
)
def test_search_words_use_search_box_syntax(indexed, words, names):
    found = json.loads(kesa_cli("search", indexed, words, "--json").stdout)
    assert {h["_source"]["name"] for h in found["hits"]} == names


@pytest.mark.parametrize(
    ("query", "message"),
    [
        ("{not json", "the query is not valid JSON"),
        ('{"query": {"no_such_kind": {}}}', "invalid query"),
    ],
)
def test_search_errors(indexed, query, message):
    done = kesa_cli("search", indexed, query, check=False)
    assert done.returncode == 1
    assert message in done.stderr


def test_stats_merge_and_deletions(tmp_path, mapping_file):
    data = write_lines(tmp_path / "docs.jsonl", [json.dumps(d) for d in DOCS])
    target = tmp_path / "x.kesa"
    kesa_cli("index", target, data, "--mapping", mapping_file, "--batch", 1, "--id-field", "name")
    stats = stats_of(target)
    assert [s["doc_count"] for s in stats["segments"]] == [1, 1, 1, 1]
    assert stats["free_blocks"] <= stats["total_blocks"]
    assert all(s["block_count"] >= 1 and s["byte_length"] > 0 for s in stats["segments"])
    index = kesa.Index.open(str(target))
    index.delete("zsh")
    index.add({"name": "mc"})  # commits the deletion
    del index
    assert sum(s["deleted_count"] for s in stats_of(target)["segments"]) == 1
    table = kesa_cli("stats", target).stdout
    assert "5 segments" in table and "mapping" in table
    merged = kesa_cli("merge", target, "--segments", 2)
    assert "5 -> " in merged.stdout
    after = stats_of(target)
    assert len(after["segments"]) <= 2
    assert live_documents(target) == len(DOCS)  # four, less zsh, plus mc


@pytest.mark.parametrize(
    ("args", "tokens"),
    [
        (["--analyzer", "standard", "The Quick-Brown fox"],
         [("the", 0, 0, 3), ("quick", 1, 4, 9), ("brown", 2, 10, 15), ("fox", 3, 16, 19)]),
        (["--analyzer", "whitespace", "The Quick-Brown"],
         [("The", 0, 0, 3), ("Quick-Brown", 1, 4, 15)]),
        (["--analyzer", "keyword", "New York"], [("New York", 0, 0, 8)]),
        (["The Fox"], [("the", 0, 0, 3), ("fox", 1, 4, 7)]),
    ],
)
def test_analyze_with_a_built_in_analyzer(args, tokens):
    found = json.loads(kesa_cli("analyze", *args, "--json").stdout)
    assert [(t["token"], t["position"], t["start_offset"], t["end_offset"]) for t in found] == \
        tokens


def test_analyze_with_a_field_of_an_index(tmp_path):
    mapping = tmp_path / "m.json"
    mapping.write_text(json.dumps({
        "settings": {"analysis": {"analyzer": {"folded": {
            "type": "custom", "tokenizer": "whitespace", "filter": ["lowercase"]}}}},
        "mappings": {"properties": {"title": {"type": "text", "analyzer": "folded"},
                                    "tag": {"type": "keyword"}}}}))
    data = write_lines(tmp_path / "d.jsonl", ['{"title": "x"}'])
    target = tmp_path / "x.kesa"
    kesa_cli("index", target, data, "--mapping", mapping)
    found = json.loads(kesa_cli("analyze", "--index", target, "--field", "title", "Quick-Brown FOX",
                                "--json").stdout)
    assert [t["token"] for t in found] == ["quick-brown", "fox"]
    table = kesa_cli("analyze", "--index", target, "--analyzer", "folded", "A B").stdout
    assert "a" in table and "b" in table
    for args, message in [
        (["--index", target, "--field", "tag"], "field tag is not analyzed"),
        (["--index", target, "--field", "nope"], "unknown field: nope"),
        (["--analyzer", "nope"], "unknown analyzer: nope"),
        (["--field", "title"], "--field needs --index"),
    ]:
        done = kesa_cli("analyze", *args, "text", check=False)
        assert done.returncode == 1, args
        assert message in done.stderr


@pytest.mark.parametrize("command", [["stats"], ["search", "x"], ["merge"], ["index", "d.jsonl"]])
@pytest.mark.parametrize(
    ("content", "message"),
    [
        (b"KESA", "is not a kesa index file"),
        (b"x" * 8192, "invalid magic bytes — not a Kesa index file"),
    ],
    ids=["short", "wrong magic"],
)
def test_a_corrupt_index_file_is_one_clear_error(tmp_path, command, content, message):
    target = tmp_path / "bad.kesa"
    target.write_bytes(content)
    write_lines(tmp_path / "d.jsonl", ['{"a": 1}'])
    args = [a if a != "d.jsonl" else tmp_path / a for a in command[1:]]
    done = kesa_cli(command[0], target, *args, check=False)
    assert done.returncode == 1
    assert done.stderr.startswith("kesa: error: ")
    assert str(target) in done.stderr and message in done.stderr
    assert "Traceback" not in done.stderr
    assert target.read_bytes() == content


def test_a_missing_index_or_data_file(tmp_path):
    done = kesa_cli("stats", tmp_path / "none.kesa", check=False)
    assert done.returncode == 1
    assert f"cannot open {tmp_path / 'none.kesa'}" in done.stderr
    done = kesa_cli("index", tmp_path / "x.kesa", tmp_path / "none.jsonl", check=False)
    assert done.returncode == 1
    assert "none.jsonl" in done.stderr


def test_verify_reports_a_sound_file_and_a_damaged_one(indexed, tmp_path):
    done = kesa_cli("verify", indexed, "--json")
    report = json.loads(done.stdout)
    assert report["ok"] and report["problems"] == []
    assert report["documents"] > 0 and report["sources"] == report["documents"]
    assert "ok" in kesa_cli("verify", indexed).stdout

    # One byte of the last segment's stored sources changed: the checksum names it.
    damaged = tmp_path / "damaged.kesa"
    data = bytearray(Path(indexed).read_bytes())
    # The stored sources come last in a segment; its last byte is theirs.
    data[index_file.read_committed(indexed).segments[-1].end_offset - 1] ^= 0x20
    damaged.write_bytes(bytes(data))
    done = kesa_cli("verify", damaged, check=False)
    assert done.returncode == 1
    assert "checksum mismatch" in done.stdout


@pytest.mark.parametrize(
    "args", [["index", "x.kesa", "d", "--batch", "0"], ["merge", "x.kesa", "--segments", "0"],
             ["index", "x.kesa", "d", "--on-error", "ignore"], ["nothing"]])
def test_usage_errors_exit_with_status_2(args):
    done = kesa_cli(*args, check=False)
    assert done.returncode == 2
    assert "usage:" in done.stderr
