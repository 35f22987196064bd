#!/usr/bin/env bash
# Ping round trip of the service beside a bare C named-pipe echo server, under the same Wine, in
# one run: builds the windows preset, boots a throw-away prefix with the layout of
# scripts/wine_prefix.py (the one of scripts/run.sh and the Wine tests, under plain Wine), installs
# the service there with install-service, starts the echo server, and lets ping_driver time both
# pairwise.
#   bash bench/ping_roundtrip.sh [ROUNDS]      (default 2000)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-2000}

cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" >/dev/null

root=$(mktemp -d /tmp/kolva-bench-XXXXXX)
prefix=$root/prefix
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# install_win, install_dir, standin_win, standin_dir, log_win, log_dir, records_dir, idle_ready_win, idle_ready
eval "$(/usr/bin/python3 scripts/wine_prefix.py paths "$prefix")"
finish() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  # The folder of the prefix's server socket, named in the prefix by Debian's Wine.
  local sockets
  sockets=$(cat "$prefix/wineserver" 2>/dev/null || true)
  if [[ $sockets =~ ^wine-[A-Za-z0-9]+$ ]]; then rm -rf "${TMPDIR:-/tmp}/$sockets"; fi
  rm -rf "$root"
}
trap finish EXIT
trap 'exit 130' INT TERM

/usr/bin/python3 scripts/wine_prefix.py boot "$prefix"
/usr/bin/python3 scripts/wine_prefix.py lay-out "$prefix" --plain
cp build/windows/bench/ping_roundtrip/echo_server.exe build/windows/bench/ping_roundtrip/ping_driver.exe "$install_dir/"

# The idle process keeps services.exe up; nothing else starts before it runs in the prefix (the
# prefix would shut down in between), and, started first, it gives services.exe its output, a file.
wine "$install_win\\idle.exe" "$idle_ready_win" </dev/null >"$root/idle-output.txt" 2>&1 &
for _ in $(seq 1200); do
  [ -f "$idle_ready" ] && break
  sleep 0.1
done
if [ ! -f "$idle_ready" ]; then
  echo "ping_roundtrip: the idle process did not run in the prefix: $(cat "$root/idle-output.txt")" >&2
  exit 1
fi
wine "$install_win\\echo_server.exe" '\\.\pipe\kolva-bench-echo' </dev/null >/dev/null 2>&1 &
wine "$install_win\\kolva-helper.exe" install-service </dev/null >/dev/null 2>&1

# install-service returns once the service runs, which is before its pipe exists: the timing
# starts once both pipes answer.
for pipe in '\\.\pipe\kolva-helper' '\\.\pipe\kolva-bench-echo'; do
  if ! answer=$(printf '{"op":"Ping"}' |
    wine "$install_win\\pipe_client.exe" --pipe "$pipe" --connect-wait 60 --timeout 120 request -); then
    echo "ping_roundtrip: $pipe does not answer" >&2
    exit 1
  fi
  if [ "$answer" != '{"ok":true}' ] && [ "$answer" != '{"op":"Ping"}' ]; then
    echo "ping_roundtrip: $pipe answers $answer" >&2
    exit 1
  fi
done

echo "Ping round trip under $(wine --version 2>/dev/null), $rounds pairs:"
wine "$install_win\\ping_driver.exe" "$rounds" '\\.\pipe\kolva-helper' '\\.\pipe\kolva-bench-echo' </dev/null

# A service that could not use the shared log folder logs to a fall-back file: then it is not the
# service as installed that was measured.
if ! grep -qF '[kolva-helper] reported SERVICE_RUNNING' "$log_dir/kolva-helper.log" 2>/dev/null; then
  echo "ping_roundtrip: the service did not log to $log_dir/kolva-helper.log" >&2
  exit 1
fi
echo "The service logged to $log_win\\kolva-helper.log."
