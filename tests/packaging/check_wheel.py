"""Installs a built kesa wheel into a fresh virtual environment and uses it there.

The environment has no system site-packages, an empty LD_LIBRARY_PATH and runs from a temporary
directory, so nothing of the build tree or of the machine's development packages can stand in for
what the wheel carries. Then `ldd` must resolve every library of the extension module either inside
the wheel (kesa.libs/) or among the system libraries every manylinux platform provides.

Usage: python tests/packaging/check_wheel.py dist/kesa-*.whl
"""

import os
import subprocess
import sys
import tempfile
import venv
from pathlib import Path

# The libraries the manylinux policies allow a wheel to take from the system.
SYSTEM_LIBRARIES = {
    "linux-vdso.so.1", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1", "libc.so.6", "libm.so.6",
    "libdl.so.2", "libpthread.so.0", "librt.so.1", "libgcc_s.so.1", "libstdc++.so.6",
    "libutil.so.1", "libcrypt.so.1",
}

USE_THE_INDEX = r"""
import json, os, sys, kesa
assert "site-packages" in kesa.__file__, kesa.__file__
path = os.path.join(sys.argv[1], "smoke.kesa")
index = kesa.Index.create(path, {"mappings": {"properties": {
    "title": {"type": "text"}, "tag": {"type": "keyword"}, "n": {"type": "long"}}}})
docs = [{"_id": str(i), "title": f"document number {i} about {'cats' if i % 3 else 'dogs'}",
         "tag": f"t{i % 7}", "n": i} for i in range(300)]
assert index.bulk(docs)["count"] == 300
hits = index.search({"query": {"match": {"title": "dogs"}}, "size": 5})
assert hits["total_hits"]["value"] == 100, hits["total_hits"]
assert index.count({"term": {"tag": "t3"}}) == len([d for d in docs if d["tag"] == "t3"])
del index
reopened = kesa.Index.open(path)
top = reopened.search({"query": {"range": {"n": {"gte": 295}}}, "sort": [{"n": "desc"}]})
assert [h["_source"]["n"] for h in top["hits"]] == [299, 298, 297, 296, 295]
print(json.dumps({"module": kesa._kesa.__file__}))
"""


def main() -> int:
    wheel = Path(sys.argv[1]).resolve()
    with tempfile.TemporaryDirectory(prefix="kesa-wheel-") as tmp:
        env_dir = Path(tmp) / "venv"
        venv.EnvBuilder(with_pip=True, system_site_packages=False).create(env_dir)
        python = env_dir / "bin" / "python"
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LD_"))}
        env["LD_LIBRARY_PATH"] = ""
        subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps",
                        "--disable-pip-version-check", str(wheel)], check=True, env=env)
        out = subprocess.run([python, "-I", "-c", USE_THE_INDEX, tmp], check=True, env=env,
                             cwd=tmp, capture_output=True, text=True).stdout
        module = Path(__import__("json").loads(out)["module"])
        wheel_libs = (module.parent.parent / "kesa.libs").resolve()
        ldd = subprocess.run(["ldd", module], check=True, env=env, capture_output=True,
                             text=True).stdout
        outside = []
        for line in ldd.splitlines():
            parts = line.split()
            if not parts:
                continue
            name = parts[0]
            resolved = parts[2] if len(parts) > 2 and parts[1] == "=>" else parts[0]
            if "not found" in line:
                outside.append(line.strip())
            elif Path(resolved).resolve().parent == wheel_libs or Path(name).name in SYSTEM_LIBRARIES:
                continue
            else:
                outside.append(line.strip())
        if outside:
            print("the module resolves libraries outside the wheel:", *outside, sep="\n  ")
            return 1
        cli = env_dir / "bin" / "kesa"
        if cli.exists():
            subprocess.run([cli, "--help"], check=True, env=env, cwd=tmp, capture_output=True)
        print(f"wheel ok: {wheel.name} ({wheel.stat().st_size / 1e6:.1f} MB), "
              f"bundles {', '.join(sorted(p.name for p in wheel_libs.iterdir()))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
