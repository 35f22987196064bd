#!/usr/bin/env bash
# Ping round trip of the service beside a bare C named-pipe echo server, under the same Wine, in
# one run: builds the windows preset, boots a throw-away prefix, installs the service there with
# install-service, starts the echo server, and lets ping_driver time both pairwise.
#   bash bench/ping_roundtrip.sh [ROUNDS]      (default 2000)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-2000}

cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" >/dev/null

root=$(mktemp -d /tmp/kolva-bench-XXXXXX)
export WINEPREFIX=$root/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
finish() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$root"
}
trap finish EXIT

wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
mkdir -p "$WINEPREFIX/drive_c/ProgramData/kolva-vpn" "$WINEPREFIX/drive_c/users/Public"
ln -s ../../ProgramData/kolva-vpn "$WINEPREFIX/drive_c/users/Public/kolva-vpn"
dir="$WINEPREFIX/drive_c/kolva"
mkdir -p "$dir"
cp build/windows/kolva-helper.exe build/windows/tests/tools/idle/idle.exe \
  build/windows/bench/ping_roundtrip/echo_server.exe build/windows/bench/ping_roundtrip/ping_driver.exe "$dir/"

# The idle process keeps services.exe up and, started first, gives it /dev/null as output.
wine 'C:\kolva\idle.exe' </dev/null >/dev/null 2>&1 &
wine cmd.exe /c exit </dev/null >/dev/null 2>&1
wine 'C:\kolva\echo_server.exe' '\\.\pipe\kolva-bench-echo' </dev/null >/dev/null 2>&1 &
wine 'C:\kolva\kolva-helper.exe' install-service </dev/null >/dev/null 2>&1

echo "Ping round trip under $(wine --version 2>/dev/null), $rounds pairs:"
wine 'C:\kolva\ping_driver.exe' "$rounds" '\\.\pipe\kolva-helper' '\\.\pipe\kolva-bench-echo' </dev/null
