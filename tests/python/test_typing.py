"""The type stub: `mypy --strict` accepts the package (command line included), a typed example
and a typed use of the whole API, and rejects the misuses in tests/typing/misuse.py; the typed
use also runs, so the stub's types are the ones the module returns. py.typed ships with the
package."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import kesa

ROOT = Path(__file__).resolve().parents[2]
TYPING = ROOT / "tests" / "typing"


def mypy(*paths):
    pytest.importorskip("mypy")
    # The package is read from the source tree, so the stub checked is the one in the repository.
    env = {**os.environ, "MYPYPATH": str(ROOT / "python")}
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary",
         *map(str, paths)],
        capture_output=True, text=True, cwd=ROOT, env=env)


def test_strict_checking_passes_over_the_package_and_typed_uses():
    done = mypy(ROOT / "python" / "kesa", ROOT / "examples" / "typed_example.py",
                TYPING / "api_usage.py")
    assert done.returncode == 0, done.stdout + done.stderr


def test_strict_checking_rejects_every_misuse():
    misuse = TYPING / "misuse.py"
    marked = {number for number, line in enumerate(misuse.read_text().splitlines(), 1)
              if "# error" in line}
    done = mypy(misuse)
    reported = {int(m) for m in re.findall(r"misuse\.py:(\d+): error", done.stdout)}
    assert reported == marked, done.stdout


def test_the_typed_uses_run(tmp_path):
    subprocess.run([sys.executable, str(TYPING / "api_usage.py"), str(tmp_path)], check=True)
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "typed_example.py")],
                          check=True, capture_output=True, text=True)
    assert "The Dispossessed" in done.stdout


def test_the_installed_package_carries_its_types():
    package = Path(kesa.__file__).parent
    assert (package / "py.typed").exists()
    assert (package / "_kesa.pyi").exists()
