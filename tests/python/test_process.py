"""Process-wide behaviour, each run in a fresh interpreter: the worker pool configuration and
the module's allocator living side by side with other C++ extension modules."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import kesa


def run_python(code, **env):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env={**os.environ, **env},
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-4000:]
    return result


def test_set_num_threads_succeeds_once():
    output = run_python(
        """
        import kesa
        assert kesa.set_num_threads(2) is None
        for value in (2, 0, 4):
            try:
                kesa.set_num_threads(value)
            except ValueError as error:
                print(error)
            else:
                raise SystemExit("second call succeeded")
        """
    ).stdout.splitlines()
    assert len(output) == 3
    for line in output:
        assert line.startswith("invalid query: failed to set thread pool: ")


def test_set_num_threads_zero_means_one_per_cpu():
    run_python("import kesa; kesa.set_num_threads(0)")


HEAVY_USE = """
    import numpy as np
    import kesa, tempfile, os, gc

    directory = tempfile.mkdtemp()
    words = np.array([f"word-{i}" * 7 for i in range(2000)])
    for round in range(60):
        index = kesa.Index.create(os.path.join(directory, f"{round}.kesa"))
        doc = {f"field{i}": [str(w) for w in words[i : i + 50]] for i in range(100)}
        doc["numbers"] = np.arange(100).tolist()
        index.add(doc)
        assert index.bulk([doc] * 20)["count"] == 20
        try:
            index.add({"bad": [b"x"] * 10})
        except ValueError:
            pass
        reopened = kesa.Index.open(os.path.join(directory, f"{round}.kesa"))
        assert reopened.buffered_doc_count() == 0
        np.sort(words)
        np.char.upper(words[:500])
        np.unique(np.char.add(words, "-suffix"))
        del index, reopened
        gc.collect()
    print("ok")
"""


@pytest.mark.parametrize("order", ["numpy first", "kesa first"])
def test_heavy_use_next_to_numpy(order):
    pytest.importorskip("numpy")
    prefix = "import numpy\n" if order == "numpy first" else "import kesa\n"
    assert run_python(prefix + textwrap.dedent(HEAVY_USE)).stdout.strip() == "ok"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc loader diagnostics")
@pytest.mark.parametrize("order", ["import numpy; import kesa", "import kesa; import numpy"])
def test_only_the_module_binds_to_mimalloc(order):
    # mimalloc's shared library also exports malloc and operator new/delete. The module uses
    # mimalloc through its own operators; no other library (libstdc++, oneTBB, numpy) may bind
    # to mimalloc's replacements, or allocations would cross allocators between libraries.
    pytest.importorskip("numpy")
    result = run_python(f"{order}; kesa.set_num_threads(1)", LD_DEBUG="bindings")
    binders = set()
    for line in result.stderr.splitlines():
        if "binding file" not in line or "libmimalloc" not in line.split(" to ")[-1]:
            continue
        binders.add(line.split("binding file ")[1].split(" [")[0])
    binders = {os.path.basename(path) for path in binders}
    assert binders and all(
        name.startswith("_kesa.") or name.startswith("libmimalloc") for name in binders
    ), binders


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils nm")
def test_module_exports_only_its_init_function():
    result = subprocess.run(
        ["nm", "-D", "--defined-only", kesa._kesa.__file__], capture_output=True, text=True
    )
    assert result.returncode == 0
    symbols = [line.split()[-1] for line in result.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__kesa"]
