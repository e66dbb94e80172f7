"""Every ```python block of README.md and docs/*.md runs, in file order, one namespace per file,
in a fresh directory. A `print(...)` statement followed on its line by a comment states its
output: the printed text must equal the comment (a comment starting with "e.g." is only an
illustration and is not compared)."""

import ast
import contextlib
import io
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def python_blocks(path):
    text = path.read_text(encoding="utf-8")
    for match in BLOCK.finditer(text):
        yield text.count("\n", 0, match.start()) + 2, match.group(1)


def expected_output(lines, statement):
    """The comment closing a print statement, or None."""
    if not (isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Call)
            and getattr(statement.value.func, "id", None) == "print"):
        return None
    last = lines[statement.end_lineno - 1]
    comment = last[statement.end_col_offset:].strip()
    if not comment.startswith("#"):
        return None
    comment = comment[1:].strip()
    return None if comment.startswith("e.g.") else comment


def run_block(source, first_line, namespace, where):
    lines = source.splitlines()
    tree = ast.parse(source, filename=where)
    for statement in tree.body:
        code = compile(ast.Module([statement], []), f"{where}:{first_line}", "exec")
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(code, namespace)
        expected = expected_output(lines, statement)
        if expected is not None:
            line = first_line + statement.lineno - 1
            assert printed.getvalue().rstrip("\n") == expected, f"{where}:{line}"


@pytest.mark.parametrize("path", DOCUMENTS, ids=[p.name for p in DOCUMENTS])
def test_code_blocks_run(path, tmp_path, monkeypatch):
    blocks = list(python_blocks(path))
    if not blocks:
        pytest.skip("no python blocks")
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__docs__"}
    for first_line, source in blocks:
        run_block(source, first_line, namespace, path.name)


def test_the_checker_compares_printed_output(tmp_path):
    namespace = {}
    run_block("x = 2\nprint(x + 1)  # 3\nprint(x)  # e.g. anything\n", 1, namespace, "ok")
    with pytest.raises(AssertionError, match="wrong:2"):
        run_block("x = 2\nprint(x)  # 3\n", 1, namespace, "wrong")
