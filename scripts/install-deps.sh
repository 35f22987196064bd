#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need. Idempotent: apt-get runs
# only when a package is missing.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang-format
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  libasio-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  wine64 python3-pytest
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
