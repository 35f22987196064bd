#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the run script and the benchmark need,
# then checks that each program they call is on PATH. Idempotent: apt-get runs only when a
# package is missing.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang-format
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  libasio-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # wine64 alone puts no wine, wineboot or wineserver on PATH; the package wine does.
  wine wine64 python3 python3-pytest
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# program, then the package that provides it
required=(
  wine wine
  wineboot wine
  wineserver wine
  cmake cmake
  ninja ninja-build
  x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
  clang-format clang-format
  /usr/bin/python3 python3
)
for ((i = 0; i < ${#required[@]}; i += 2)); do
  program=${required[i]} package=${required[i + 1]}
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "install-deps: $program is not on PATH; it comes with the Debian package $package" >&2
    exit 1
  fi
done
if ! /usr/bin/python3 -c 'import pytest' >/dev/null 2>&1; then
  echo "install-deps: /usr/bin/python3 cannot import pytest; it comes with the Debian package python3-pytest" >&2
  exit 1
fi
