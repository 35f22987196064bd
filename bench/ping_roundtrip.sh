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
  # The folder of the prefix's server socket, named in the prefix by Debian's Wine.
  local sockets
  sockets=$(cat "$WINEPREFIX/wineserver" 2>/dev/null || true)
  if [[ $sockets =~ ^wine-[A-Za-z0-9]+$ ]]; then rm -rf "${TMPDIR:-/tmp}/$sockets"; fi
  rm -rf "$root"
}
trap finish EXIT
trap 'exit 130' INT TERM

wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
mkdir -p "$WINEPREFIX/drive_c/ProgramData/kolva-vpn" "$WINEPREFIX/drive_c/users/Public"
ln -s ../../ProgramData/kolva-vpn "$WINEPREFIX/drive_c/users/Public/kolva-vpn"
dir="$WINEPREFIX/drive_c/kolva"
mkdir -p "$dir"
cp build/windows/kolva-helper.exe build/windows/tests/tools/idle/idle.exe \
  build/windows/tests/tools/pipe_client/pipe_client.exe \
  build/windows/bench/ping_roundtrip/echo_server.exe build/windows/bench/ping_roundtrip/ping_driver.exe "$dir/"

# The idle process keeps services.exe up; nothing else starts before it runs in the prefix (the
# prefix would shut down in between), and, started first, it gives services.exe its output, a file.
wine 'C:\kolva\idle.exe' 'C:\kolva\idle.ready' </dev/null >"$root/idle-output.txt" 2>&1 &
for _ in $(seq 1200); do
  [ -f "$dir/idle.ready" ] && break
  sleep 0.1
done
if [ ! -f "$dir/idle.ready" ]; then
  echo "ping_roundtrip: the idle process did not run in the prefix: $(cat "$root/idle-output.txt")" >&2
  exit 1
fi
wine 'C:\kolva\echo_server.exe' '\\.\pipe\kolva-bench-echo' </dev/null >/dev/null 2>&1 &
wine 'C:\kolva\kolva-helper.exe' install-service </dev/null >/dev/null 2>&1

# install-service returns once the service runs, which is before its pipe exists: the timing
# starts once both pipes answer.
for pipe in '\\.\pipe\kolva-helper' '\\.\pipe\kolva-bench-echo'; do
  if ! answer=$(printf '{"op":"Ping"}' |
    wine 'C:\kolva\pipe_client.exe' --pipe "$pipe" --connect-wait 60 --timeout 120 request -); then
    echo "ping_roundtrip: $pipe does not answer" >&2
    exit 1
  fi
  if [ "$answer" != '{"ok":true}' ] && [ "$answer" != '{"op":"Ping"}' ]; then
    echo "ping_roundtrip: $pipe answers $answer" >&2
    exit 1
  fi
done

echo "Ping round trip under $(wine --version 2>/dev/null), $rounds pairs:"
wine 'C:\kolva\ping_driver.exe' "$rounds" '\\.\pipe\kolva-helper' '\\.\pipe\kolva-bench-echo' </dev/null
