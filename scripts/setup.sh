#!/usr/bin/env bash
# Installs everything that building, testing and benchmarking kesa needs on a fresh Debian machine.
# Idempotent: packages already present are skipped, so `make test` can call it every time.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debian_packages=(
  build-essential pkg-config xz-utils
  libmimalloc-dev libxxhash-dev liblz4-dev libroaring-dev libicu-dev libstemmer-dev libre2-dev
  libgeos-dev libtbb-dev libsimdjson-dev libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev libfuzzer-14-dev
  unicode-data
)

missing=()
for pkg in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python3 -m pip install -q --disable-pip-version-check -r "$here/requirements-dev.txt"
