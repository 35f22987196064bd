#!/usr/bin/env bash
# Runs kolva-helper as a Windows service under Wine, on a simulated machine.
#
#   bash scripts/run.sh [--plain]       install the packages, build, (re)start the prefix, install
#                                       and start the service, send Ping, print the answer
#   bash scripts/run.sh send 'JSON'     send one request on the command pipe, print the answer
#   bash scripts/run.sh state           print the simulated machine: network, DNS policy, xray,
#                                       kill-switch filters, and where the log and records lie
#   bash scripts/run.sh events          stay on the events pipe and print each event (Ctrl-C ends)
#   bash scripts/run.sh log             print the service log
#   bash scripts/run.sh uninstall       stop and delete the service, then stop the prefix
#
# By default the stand-ins of tests/standins go beside kolva-helper.exe, so that the tunnel and
# the kill switch work against a simulated network and filtering engine; --plain (or
# KOLVA_PLAIN=1) runs plain Wine without them. The prefix is $KOLVA_WINEPREFIX, by default
# ~/.local/share/kolva-helper/wine. Its layout is scripts/wine_prefix.py's, the one the Wine tests
# use, plus the xray stand-in and a sample configuration in C:\xray.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=${KOLVA_WINEPREFIX:-$HOME/.local/share/kolva-helper/wine}
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
drive_c=$prefix/drive_c
# install_win, install_dir, standin_win, standin_dir, log_dir, records_dir, idle_ready_win, idle_ready
eval "$(/usr/bin/python3 scripts/wine_prefix.py paths "$prefix")"
xray_dir=$drive_c/xray
idle_pid_file=$prefix/kolva-idle.pid
mode_file=$prefix/kolva-run-mode

stop_prefix() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -f "$idle_pid_file" "$idle_ready"
}

# Wine stops services.exe, and the service with it, once no ordinary process is left in the
# prefix: an idle process keeps it up. Nothing else may start before it runs in the prefix (the
# prefix would shut down in between), and its output goes to a file, because services.exe inherits
# the standard streams of the process that starts the prefix.
keep_prefix_up() {
  if [ -f "$idle_pid_file" ] && kill -0 "$(cat "$idle_pid_file")" 2>/dev/null; then return; fi
  rm -f "$idle_ready"
  setsid wine "$install_win\\idle.exe" "$idle_ready_win" </dev/null >>"$prefix/idle-output.txt" 2>&1 &
  echo $! >"$idle_pid_file"
  for _ in $(seq 1200); do
    [ -f "$idle_ready" ] && return
    if ! kill -0 "$(cat "$idle_pid_file")" 2>/dev/null; then
      echo "run.sh: the idle process ended before it ran in the prefix: $(cat "$prefix/idle-output.txt")" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "run.sh: the idle process did not run in the prefix within 120 s" >&2
  return 1
}

send() {
  printf '%s' "$1" | wine "$install_win\\pipe_client.exe" --connect-wait 60 --timeout 180 request -
  echo
}

# The simulated machine: an Ethernet adapter with an address, its DNS server and the default route.
write_default_network() {
  cat >"$standin_dir/network_state.json" <<'EOF'
{
  "adapters": [{"name": "Ethernet", "index": 5, "status": "Up", "owner": "run.sh"}],
  "addresses": [{"interface_alias": "Ethernet", "ip": "192.168.1.23", "prefix_length": 24}],
  "routes": [{"destination": "0.0.0.0/0", "interface_index": 5, "next_hop": "192.168.1.1", "metric": 25,
              "store": "persistent", "owner": "run.sh"}],
  "dns_servers": [{"interface_alias": "Ethernet", "servers": ["192.168.1.1"]}]
}
EOF
}

# A sample xray configuration: its tun inbound names the adapter that the xray stand-in makes, and
# its one proxy server is the host that the service routes around the tunnel.
write_sample_xray() {
  mkdir -p "$xray_dir"
  cp build/windows/tests/standins/xray/xray.exe "$xray_dir/"
  printf '%s\r\n' "$standin_win" >"$xray_dir/standin_dir.txt"
  cat >"$xray_dir/config.json" <<'EOF'
{
  "inbounds": [{"protocol": "tun", "settings": {"name": "kolva-tun0"}}],
  "outbounds": [
    {"protocol": "vless",
     "settings": {"vnext": [{"address": "203.0.113.5", "port": 443,
                             "users": [{"id": "6f1c2a8e-0b7d-4c39-9e55-3a0f7d2b9c41", "encryption": "none"}]}]}},
    {"protocol": "freedom", "tag": "direct"}
  ]
}
EOF
}

lay_out() {
  rm -rf "$xray_dir"
  if [ "$plain" = 1 ]; then
    /usr/bin/python3 scripts/wine_prefix.py lay-out "$prefix" --plain
    echo plain >"$mode_file"
    return
  fi
  # As the Wine tests do: every stand-in beside the service, where it looks for the real pieces,
  # and the file that names their shared state folder (the service does not see our environment).
  /usr/bin/python3 scripts/wine_prefix.py lay-out "$prefix"
  write_default_network
  write_sample_xray
  echo simulated >"$mode_file"
}

start() {
  bash scripts/install-deps.sh
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$(nproc)"
  # From here on a failure, or Ctrl-C, leaves no prefix running behind.
  trap 'status=$?; if [ $status -ne 0 ]; then echo "run.sh: start failed; stopping the prefix $prefix" >&2; stop_prefix; fi' EXIT
  trap 'exit 130' INT TERM
  if [ ! -f "$prefix/system.reg" ]; then
    echo "== booting the Wine prefix $prefix"
    /usr/bin/python3 scripts/wine_prefix.py boot "$prefix"
  fi
  # A service left running by an earlier start holds the files that are replaced now.
  stop_prefix
  lay_out
  keep_prefix_up
  echo "== kolva-helper.exe install-service"
  wine "$install_win\\kolva-helper.exe" install-service
  echo "== Ping"
  send '{"op":"Ping"}'
  trap - EXIT INT TERM
}

plain=${KOLVA_PLAIN:-0}
if [ "${1:-}" = --plain ]; then
  plain=1
  shift
fi

case "${1:-start}" in
  start)
    start
    ;;
  send)
    keep_prefix_up
    send "${2:?usage: run.sh send JSON}"
    ;;
  state)
    if [ "$(cat "$mode_file" 2>/dev/null)" != simulated ]; then
      echo "The service runs under plain Wine: there is no simulated machine to show."
      echo "Log: $log_dir/kolva-helper.log"
      exit 0
    fi
    /usr/bin/python3 scripts/simulated_state.py "$prefix" "$standin_dir" "$records_dir" "$log_dir"
    ;;
  events)
    keep_prefix_up
    exec wine "$install_win\\pipe_client.exe" --connect-wait 60 --timeout 0 events
    ;;
  log)
    cat "$log_dir/kolva-helper.log"
    ;;
  uninstall)
    trap stop_prefix EXIT
    keep_prefix_up
    echo "== kolva-helper.exe uninstall-service"
    wine "$install_win\\kolva-helper.exe" uninstall-service
    if wine sc query kolva-helper </dev/null >/dev/null 2>&1; then
      echo "the service is still registered; its log: bash scripts/run.sh log" >&2
      exit 1
    fi
    echo "the service is deleted; the prefix stops"
    ;;
  *)
    sed -n '2,17p' "$0" >&2
    exit 1
    ;;
esac
