#!/usr/bin/env bash
# Runs kolva-helper as a Windows service under Wine.
#
#   bash scripts/run.sh                 install the packages, build, install and start the service
#                                       in a Wine prefix of its own, send Ping, print the answer
#   bash scripts/run.sh send 'JSON'     send one request on the command pipe, print the answer
#   bash scripts/run.sh log             print the service log
#   bash scripts/run.sh uninstall       stop and delete the service, then stop the prefix
#
# The prefix is $KOLVA_WINEPREFIX, by default ~/.local/share/kolva-helper/wine.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=${KOLVA_WINEPREFIX:-$HOME/.local/share/kolva-helper/wine}
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
install_win='C:\Program Files\Kolva VPN'
install_dir="$prefix/drive_c/Program Files/Kolva VPN"
log_file="$prefix/drive_c/ProgramData/kolva-vpn/logs/kolva-helper.log"
idle_pid_file="$prefix/kolva-idle.pid"

# Wine stops services.exe, and the service with it, once no ordinary process is left in the
# prefix: an idle process keeps it up. Started first and with its output on /dev/null, because
# services.exe inherits the standard streams of the process that starts the prefix.
keep_prefix_up() {
  if [ -f "$idle_pid_file" ] && kill -0 "$(cat "$idle_pid_file")" 2>/dev/null; then return; fi
  setsid wine "$install_win\\idle.exe" </dev/null >/dev/null 2>&1 &
  echo $! >"$idle_pid_file"
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1
}

send() {
  printf '%s' "$1" | wine "$install_win\\pipe_client.exe" --connect-wait 30 request -
  echo
}

case "${1:-start}" in
  start)
    bash scripts/install-deps.sh
    cmake --preset windows >/dev/null
    cmake --build --preset windows -j "$(nproc)"
    if [ ! -f "$prefix/system.reg" ]; then
      echo "== booting the Wine prefix $prefix"
      mkdir -p "$prefix"
      wineboot -i </dev/null >/dev/null 2>&1
      wineserver -w
      # Wine gives services ProgramData=C:\users\Public and everyone else C:\ProgramData: one
      # log folder behind both names.
      mkdir -p "$prefix/drive_c/ProgramData/kolva-vpn" "$prefix/drive_c/users/Public"
      ln -sfn ../../ProgramData/kolva-vpn "$prefix/drive_c/users/Public/kolva-vpn"
    fi
    mkdir -p "$install_dir"
    cp build/windows/kolva-helper.exe build/windows/tests/tools/pipe_client/pipe_client.exe \
      build/windows/tests/tools/idle/idle.exe "$install_dir/"
    keep_prefix_up
    echo "== kolva-helper.exe install-service"
    wine "$install_win\\kolva-helper.exe" install-service
    echo "== Ping"
    send '{"op":"Ping"}'
    ;;
  send)
    keep_prefix_up
    send "${2:?usage: run.sh send JSON}"
    ;;
  log)
    cat "$log_file"
    ;;
  uninstall)
    keep_prefix_up
    wine "$install_win\\kolva-helper.exe" uninstall-service
    tail -n 5 "$log_file"
    wineserver -k
    rm -f "$idle_pid_file"
    ;;
  *)
    sed -n '2,10p' "$0"
    exit 1
    ;;
esac
