#!/usr/bin/env bash
# Builds both presets from scratch-or-cache and runs every test: formatting, the native unit
# tests (under ASan and UBSan), and the end-to-end tests of kolva-helper.exe under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh
echo "== format"
scripts/check-format.sh

echo "== native build and unit tests"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
ctest --preset native

echo "== windows cross build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

if compgen -G "tests/e2e/test_*.py" >/dev/null; then
  echo "== end-to-end tests under Wine"
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
fi
echo "== all tests passed"
