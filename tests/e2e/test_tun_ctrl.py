r"""TunUp and TunDown through the real service under Wine, with the stand-ins of the install folder
(the harness lays them out): xray.exe makes the tunnel adapter, powershell.exe applies the route,
DNS and tear-down scripts, netsh.exe the IPv6 null route, taskkill.exe ends xray, wintun.dll
deletes adapters. The checks read the simulated network state, the registry, the service's log and
its state folder.

Where the service keeps its records: Wine gives a LocalSystem service the APPDATA of the prefix's
user, C:\users\<Unix user name>\AppData\Roaming (on Windows it would be the system profile's),
so "tun_state.json" and the two backups lie in its "kolva-vpn" folder (state_dir_win).
"""

from __future__ import annotations

import getpass
import json
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

TARGET = "kolva_helper_lib::tun_ctrl::windows_impl"
EVENTS_PIPE = r"\\.\pipe\kolva-helper-events"
CLIENT_GONE = "[events] write event failed (client gone?): "
ADAPTER = "kolva-tun0"
PROXY = "203.0.113.5"
POLICY_KEY = r"HKLM\SOFTWARE\Policies\Microsoft\Windows NT\DNSClient"
POLICY_VALUE = "DisableSmartNameResolution"
DEFAULT_ROUTE = {"destination": "0.0.0.0/0", "interface_index": 5, "next_hop": "192.168.1.1", "metric": 25,
                 "store": "persistent", "owner": "test"}
# A physical line of the service log: "[<time> <LEVEL> <target>] <message>".
LOG_LINE = re.compile(r"^\[(\S+) (ERROR|WARN |INFO |DEBUG|TRACE) (\S+)\] (.*)$")
FORGED = "\n[2026-01-01T00:00:00Z ERROR kolva_helper_lib::tun_ctrl::windows_impl] [tun_ctrl] FORGED"
STANDIN_FILES = ("network_state.json", "xray_scenario.json", "xray_calls.txt", "xray_runs.txt",
                 "powershell_scenario.json", "powershell_calls.txt", "taskkill_calls.txt", "netsh_calls.txt",
                 "wintun_calls.txt")


@pytest.fixture(scope="module")
def service(prefix_factory):
    """A service of this module's own: the tunnel's records and routes must not meet other tests."""
    helper = prefix_factory.new_helper(install=True)
    yield helper
    helper.stop()


def state_dir_win() -> str:
    return rf"C:\users\{getpass.getuser()}\AppData\Roaming\kolva-vpn"


class Tunnel:
    def __init__(self, helper):
        self.helper = helper
        self.dir = helper.standin_dir
        for leftover in STANDIN_FILES:
            (self.dir / leftover).unlink(missing_ok=True)
        self.write_state({"adapters": [], "addresses": [], "routes": [DEFAULT_ROUTE], "dns_servers": []})
        self.config_win = helper.standin_dir_win + r"\xray config.json"
        self.write_config(PROXY)
        self.state_dir = helper.linux_path(state_dir_win())

    def write_state(self, state: dict) -> None:
        (self.dir / "network_state.json").write_text(json.dumps(state), encoding="utf-8")

    def network(self) -> dict:
        return json.loads((self.dir / "network_state.json").read_text(encoding="utf-8"))

    def write_config(self, *addresses: str) -> None:
        servers = [{"address": address, "port": 443} for address in addresses]
        config = {"inbounds": [{"protocol": "tun", "settings": {"name": ADAPTER}}],
                  "outbounds": [{"protocol": "vless", "settings": {"vnext": servers}},
                                {"protocol": "freedom", "settings": {}}]}
        (self.dir / "xray config.json").write_text(json.dumps(config), encoding="utf-8")

    def xray_scenario(self, scenario: dict) -> None:
        (self.dir / "xray_scenario.json").write_text(json.dumps(scenario), encoding="utf-8")

    def records(self, name: str) -> list:
        path = self.dir / name
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()] if path.exists() else []

    def tun_up(self, exe: str | None = None, gateway: str = "10.8.0.2/24", config: str | None = None,
               timeout: float = 120) -> dict:
        return self.helper.request_json({"op": "TunUp", "adapter_name": ADAPTER, "gateway": gateway,
                                         "dns": ["1.1.1.1"], "xray_config_path": config or self.config_win,
                                         "xray_exe_path": exe or self.helper.exe("xray.exe")}, timeout=timeout)

    def tun_down(self) -> dict:
        return self.helper.request_json({"op": "TunDown", "adapter_name": ADAPTER}, timeout=120)

    def write_record(self, pid: int) -> Path:
        """A tunnel record of the service's shape that names only the xray `pid`, written now."""
        self.state_dir.mkdir(parents=True, exist_ok=True)
        record = self.state_dir / "tun_state.json"
        record.write_text(json.dumps({"adapter_name": ADAPTER, "adapter_created": False, "route_added": True,
                                      "dns_protected": False, "ipv6_blocked": False, "xray_pid": pid,
                                      "bypass_ips": [], "dns_set": False}, indent=2), encoding="utf-8")
        return record

    def policy(self) -> str | None:
        r = self.helper.run("reg", "query", POLICY_KEY, "/v", POLICY_VALUE, timeout=30)
        out = r.stdout.decode(errors="replace")
        return out if r.returncode == 0 and POLICY_VALUE in out else None

    def saved_state(self) -> dict | None:
        path = self.state_dir / "tun_state.json"
        return json.loads(path.read_text(encoding="utf-8")) if path.exists() else None

    def messages(self, since: int) -> list[tuple[str, str]]:
        return [(m.level, m.message) for m in self.helper.log_messages(self.helper.log_since(since))
                if m.target == TARGET]


@pytest.fixture
def tunnel(service):
    t = Tunnel(service)
    yield t
    # Whatever a test left, the next one starts without a tunnel.
    t.tun_down()


def routes_to(network: dict, destination: str) -> list[dict]:
    return [r for r in network["routes"] if r["destination"] == destination]


def test_tun_up_brings_the_tunnel_up_and_tun_down_takes_it_down(tunnel):
    helper = tunnel.helper
    mark = helper.log_mark()
    assert tunnel.tun_up() == {"ok": True}
    helper.wait_for_log("[tun_ctrl] tun_up complete", since=mark)

    runs = tunnel.records("xray_runs.txt")
    assert len(runs) == 1
    pid = runs[0]["pid"]
    assert runs[0]["arguments"] == ["-c", tunnel.config_win]
    assert runs[0]["xray_location_asset"] == helper.install_dir_win

    net = tunnel.network()
    adapter = next(a for a in net["adapters"] if a["name"] == ADAPTER)
    assert {"interface_alias": ADAPTER, "ip": "10.8.0.2", "prefix_length": 24} in net["addresses"]
    assert [(r["interface_index"], r["next_hop"]) for r in routes_to(net, PROXY + "/32")] == [(5, "192.168.1.1")]
    for half in ("0.0.0.0/1", "128.0.0.0/1"):
        assert [r["interface_index"] for r in routes_to(net, half)] == [adapter["index"]]
    assert {"interface_alias": ADAPTER, "servers": ["1.1.1.1"]} in net["dns_servers"]
    assert [r["interface_index"] for r in routes_to(net, "::/0")] == [1]
    assert tunnel.saved_state() == {"adapter_name": ADAPTER, "adapter_created": False, "route_added": True,
                                    "dns_protected": True, "ipv6_blocked": True, "xray_pid": pid,
                                    "bypass_ips": [PROXY], "dns_set": True}
    assert "0x1" in tunnel.policy()
    assert ("INFO", f"[tun_ctrl] xray pid={pid} assigned to Job Object (KILL_ON_JOB_CLOSE)") in tunnel.messages(mark)
    xray_log = helper.linux_path(r"C:\ProgramData\kolva-vpn\logs\kolva-xray.log")
    assert "Xray started" in xray_log.read_text(encoding="utf-8", errors="replace")

    # xray ends without an event: its watcher finds the mark that TunDown set. (An events client
    # left connected here would hold the events server until its next write, so the log tells.)
    mark = helper.log_mark()
    assert tunnel.tun_down() == {"ok": True}
    text = helper.wait_for_log(f"[tun_ctrl] watcher: xray pid={pid} exited as expected (TunDown); no event",
                               since=mark)
    time.sleep(1)
    assert "xray-exited" not in helper.log_since(mark) and "died unexpectedly" not in text

    net = tunnel.network()
    assert [a for a in net["adapters"] if a["name"] == ADAPTER] == []
    for destination in (PROXY + "/32", "0.0.0.0/1", "128.0.0.0/1", "::/0"):
        assert routes_to(net, destination) == [], destination
    assert routes_to(net, "0.0.0.0/0") == [DEFAULT_ROUTE]
    assert [d for d in net["dns_servers"] if d["interface_alias"] == ADAPTER] == []
    assert tunnel.policy() is None
    assert tunnel.saved_state() is None
    messages = tunnel.messages(mark)
    assert messages[0][1].startswith(f"[tun_ctrl] tun_down starting: adapter='{ADAPTER}' state=TunState {{")
    assert ("INFO", "[tun_ctrl] tun_down complete") in messages


def test_xray_that_exits_by_itself_is_reported_on_the_events_pipe(tunnel):
    helper = tunnel.helper
    # xray refuses its configuration: it ends at once and makes no adapter.
    tunnel.xray_scenario({"exit_code": 3})
    mark = helper.log_mark()
    with helper.events_listener(1, timeout=90) as listener:
        answer = tunnel.tun_up()
        events = listener.wait()
    pid = tunnel.records("xray_runs.txt")[0]["pid"]
    assert [json.loads(e) for e in events] == [{"code": 3, "event": "xray-exited", "pid": pid}]
    # With no adapter the route script gives up, and the bring-up is rolled back.
    assert answer == {"ok": False, "error": "tun_up: configure_routes: routing not verified: ERR:no-adapter"}
    assert ("ERROR", "[pipe_server] tun_up failed: tun_up: configure_routes: routing not verified: "
                     "ERR:no-adapter") in [(m.level, m.message) for m in helper.log_messages(helper.log_since(mark))]
    assert tunnel.saved_state()["xray_pid"] is None
    assert tunnel.policy() is None
    assert routes_to(tunnel.network(), "::/0") == []


def assert_next_xray_exit_reaches_a_new_events_client(tunnel) -> None:
    """An events client connects, the server takes it up, and the next xray that ends by itself is
    reported to it."""
    helper = tunnel.helper
    tunnel.xray_scenario({"exit_code": 3})
    mark = helper.log_mark()
    with helper.events_listener(1, timeout=90) as listener:
        helper.wait_for_log("[events] client connected", since=mark)
        tunnel.tun_up()
        events = listener.wait()
    pid = tunnel.records("xray_runs.txt")[-1]["pid"]
    assert [json.loads(e) for e in events] == [{"code": 3, "event": "xray-exited", "pid": pid}]


def wait_for_departures(helper, since: int, count: int, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while (seen := helper.log_since(since).count(CLIENT_GONE)) < count:
        assert time.monotonic() < deadline, f"{seen} of {count} departed events clients noticed"
        time.sleep(0.2)
    assert seen == count


def test_an_events_client_that_leaves_without_an_event_is_let_go_at_once(tunnel):
    helper = tunnel.helper
    mark = helper.log_mark()
    # Connected for a second, then gone; no event in between.
    r = helper.pipe_client("--timeout", "30", "--pipe", EVENTS_PIPE, "hold", "1", timeout=45)
    assert (r.returncode, r.stdout) == (0, b"held\n"), r.stderr
    wait_for_departures(helper, mark, 1, timeout=15)
    assert [m.level for m in helper.log_messages(helper.log_since(mark)) if m.message.startswith(CLIENT_GONE)] \
        == ["DEBUG"]
    assert_next_xray_exit_reaches_a_new_events_client(tunnel)


def test_many_events_clients_that_connect_and_close_leave_the_pipe_to_the_next(tunnel):
    helper = tunnel.helper
    mark = helper.log_mark()
    # Each connection may wait 10 s for a free instance: a departed client that kept its
    # instance would leave none after the second.
    r = helper.pipe_client("--timeout", "240", "--pipe", EVENTS_PIPE, "visit", "200", timeout=260)
    assert (r.returncode, r.stdout) == (0, b"visited 200\n"), r.stderr
    wait_for_departures(helper, mark, 200)
    assert_next_xray_exit_reaches_a_new_events_client(tunnel)


def test_an_xray_path_that_names_no_file_is_refused_and_rolled_back(tunnel):
    helper = tunnel.helper
    missing = r"C:\no such folder\xray.exe"
    mark = helper.log_mark()
    answer = tunnel.tun_up(exe=missing)
    assert answer["ok"] is False
    assert answer["error"].startswith(f"tun_up: spawn xray '{missing}': ")
    assert answer["error"].endswith(")") and "(os error " in answer["error"]
    messages = tunnel.messages(mark)
    assert ("ERROR", "[tun_ctrl] xray spawn failed: " + answer["error"].split("': ", 1)[1] + "; rolling back") \
        in messages
    assert tunnel.records("xray_runs.txt") == []
    # The partial record stays for a later TunDown; the policy and the null route are back.
    assert tunnel.saved_state() == {"adapter_name": ADAPTER, "adapter_created": False, "route_added": False,
                                    "dns_protected": True, "ipv6_blocked": True, "xray_pid": None,
                                    "bypass_ips": [], "dns_set": False}
    assert tunnel.policy() is None
    assert routes_to(tunnel.network(), "::/0") == []


def test_a_configuration_path_that_names_a_pipe_is_not_waited_on(tunnel):
    helper = tunnel.helper
    # Nobody ever writes to this pipe: a bring-up that read from it would wait for as long as it lives.
    pipe = r"\\.\pipe\kolva-test-xray-config"
    tunnel.xray_scenario({"adapter_name": ADAPTER})
    mark = helper.log_mark()
    with helper.squat_pipe(pipe, seconds=150):
        assert tunnel.tun_up(config=pipe, timeout=60) == {"ok": True}
    assert ("WARN", "[tun_ctrl] could not read xray config for bypass hosts: not a regular file") \
        in tunnel.messages(mark)
    assert tunnel.saved_state()["bypass_ips"] == []


def pad_config(tunnel, size: int) -> None:
    """The configuration with blanks after it, to `size` bytes; the proxy stays named at the start,
    so a file read whole routes it around the tunnel."""
    path = tunnel.dir / "xray config.json"
    text = path.read_bytes()
    path.write_bytes(text + b" " * (size - len(text)))


def test_a_configuration_of_16_mebibytes_is_read_whole(tunnel):
    pad_config(tunnel, 16_777_216)
    tunnel.xray_scenario({"adapter_name": ADAPTER})
    assert tunnel.tun_up() == {"ok": True}
    assert tunnel.saved_state()["bypass_ips"] == [PROXY]


@pytest.mark.parametrize("config, reason", [
    ("one byte over 16 MiB", "file too large"),
    (r"\\.\C:", "not a regular file"),
    (r"\\.\PhysicalDrive0", "not a regular file"),
], ids=["16-MiB-and-1", "volume", "whole-disk"])
def test_a_configuration_too_large_or_not_a_file_is_not_read(tunnel, config, reason):
    helper = tunnel.helper
    if config == "one byte over 16 MiB":
        pad_config(tunnel, 16_777_217)
        config = tunnel.config_win
    tunnel.xray_scenario({"adapter_name": ADAPTER})
    mark = helper.log_mark()
    assert tunnel.tun_up(config=config) == {"ok": True}
    assert ("WARN", f"[tun_ctrl] could not read xray config for bypass hosts: {reason}") in tunnel.messages(mark)
    assert tunnel.saved_state()["bypass_ips"] == []


def test_configuration_addresses_that_break_lines_stay_on_their_own_log_lines(tunnel):
    helper = tunnel.helper
    separated = "proxy\u2028FORGED\u2029.example"
    tunnel.write_config(FORGED, separated)
    mark = helper.log_mark()
    assert tunnel.tun_up() == {"ok": True}
    text = helper.wait_for_log("[tun_ctrl] tun_up complete", since=mark)

    # Physical lines as the file holds them; the Unicode line separators must not be there at all.
    assert "\u2028" not in text and "\u2029" not in text
    lines = text.split("\n")
    assert not [line for line in lines if line.startswith("[2026-01-01T00:00:00Z")], text
    carrying = [LOG_LINE.match(line) for line in lines if "FORGED" in line]
    assert None not in carrying, text
    forged_shown = FORGED.replace("\n", "\\n")
    separated_shown = "proxy\\u{2028}FORGED\\u{2029}.example"
    messages = [(m.group(2).strip(), m.group(3), m.group(4)) for m in carrying]
    resolved = [message for level, target, message in messages if "resolve bypass host" in message]
    assert [(level, target) for level, target, message in messages if message in resolved] == [("WARN", TARGET)] * 2
    assert [message.split("' failed: ")[0] for message in resolved] == [
        f"[tun_ctrl] resolve bypass host '{forged_shown}", f"[tun_ctrl] resolve bypass host '{separated_shown}"]
    # Besides them, only the list of hosts names the addresses, in its debug form.
    assert [(level, message) for level, target, message in messages if message not in resolved] == [
        ("INFO", f'[tun_ctrl] bypass hosts=["{forged_shown}", "{separated_shown}"] resolved to ips=[]')]


def test_tun_down_after_a_failed_tun_up_ends_the_earlier_xray_with_an_event(fresh_helper):
    # A prefix of its own: no earlier test's xray or events client meets this one.
    tunnel = Tunnel(fresh_helper)
    helper = tunnel.helper
    assert tunnel.tun_up() == {"ok": True}
    pid = tunnel.records("xray_runs.txt")[0]["pid"]
    # The second bring-up fails after its partial record; the first xray's job stays in the slot.
    assert tunnel.tun_up(exe=r"C:\no such folder\xray.exe")["ok"] is False
    assert tunnel.saved_state()["xray_pid"] is None

    mark = helper.log_mark()
    with helper.events_listener(1, timeout=60) as listener:
        helper.wait_for_log("[events] client connected", since=mark)
        assert tunnel.tun_down() == {"ok": True}
        events = [json.loads(e) for e in listener.wait()]
    assert [(e["event"], e["pid"]) for e in events] == [("xray-exited", pid)]
    text = helper.log_since(mark)
    assert "[tun_ctrl] tun_down: no xray_pid in state; skipping kill" in text
    assert f"[tun_ctrl] watcher: xray pid={pid} died unexpectedly" in text
    assert tunnel.saved_state() is None


def xray_processes(helper) -> list[int]:
    """The Linux ids of the xray stand-ins that run in this helper's prefix."""
    found = []
    for proc in Path("/proc").iterdir():
        try:
            if not proc.name.isdigit() or b"xray.exe" not in (proc / "cmdline").read_bytes():
                continue
            if f"WINEPREFIX={helper.prefix}".encode() in (proc / "environ").read_bytes().split(b"\0"):
                found.append(int(proc.name))
        except OSError:
            pass
    return found


def test_stopping_the_service_ends_xray_with_the_process_and_reports_nothing(fresh_helper):
    tunnel = Tunnel(fresh_helper)
    helper = tunnel.helper
    assert tunnel.tun_up() == {"ok": True}
    pid = tunnel.records("xray_runs.txt")[0]["pid"]
    assert xray_processes(helper)

    mark = helper.log_mark()
    helper.stop_service()
    deadline = time.monotonic() + 30
    while xray_processes(helper) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert xray_processes(helper) == []
    time.sleep(1)
    assert f"xray pid={pid}" not in helper.log_since(mark)


def test_a_linked_log_folder_sends_the_service_log_and_the_xray_log_to_their_fall_backs(make_helper):
    # The service's own ProgramData (C:\users\Public under Wine) gets a logs folder that is a link;
    # the command-line runs keep their folder.
    helper = make_helper(install=False, split_log=True)
    elsewhere = helper.drive_c / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "kolva-xray.log").write_bytes(b"someone else's\n")
    vpn = helper.service_log_path.parent.parent
    vpn.mkdir()
    (vpn / "logs").symlink_to(elsewhere)
    link_win = helper.windows_path(vpn) + r"\logs"
    temp = helper.drive_c / "windows" / "temp"
    helper.install_service()
    service_log = temp / "kolva-helper.log"
    text = helper.wait_for_log("[kolva-helper] pipe server starting", path=service_log)
    assert helper.log_messages(text)[0].message == (
        f"[kolva-helper] {link_win} is a junction or symbolic link: the log folder is neither pruned nor written; "
        r"logging to C:\Windows\Temp\kolva-helper.log")

    tunnel = Tunnel(helper)
    mark = helper.log_mark(service_log)
    try:
        assert tunnel.tun_up() == {"ok": True}
        text = helper.wait_for_log("[tun_ctrl] tun_up complete", since=mark, path=service_log)
        assert ("WARN", f"[tun_ctrl] {link_win} is a junction or symbolic link: xray logs to "
                        r"C:\Windows\Temp\kolva-xray-helper.log") in [(m.level, m.message)
                                                                       for m in helper.log_messages(text)]
        assert "Xray started" in (temp / "kolva-xray-helper.log").read_text(encoding="utf-8", errors="replace")
    finally:
        tunnel.tun_down()
    assert sorted(p.name for p in elsewhere.iterdir()) == ["kolva-xray.log"]
    assert (elsewhere / "kolva-xray.log").read_bytes() == b"someone else's\n"


def test_tun_down_leaves_alone_a_process_that_took_the_recorded_id_later(tunnel):
    helper = tunnel.helper
    # Another program's process, running now; the record names its id but was written an hour
    # before it started, as after a reboot.
    stranger = helper.popen(helper.exe("xray.exe"), "-c", r"C:\no such config.json", stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert stranger.stdout.readline().strip() == b"Xray started"
        [run] = tunnel.records("xray_runs.txt")
        pid = run["pid"]
        record = tunnel.write_record(pid)
        written = time.time() - 3600
        os.utime(record, (written, written))

        mark = helper.log_mark()
        assert tunnel.tun_down() == {"ok": True}
        messages = tunnel.messages(mark)
        assert ("DEBUG", f"[tun_ctrl] tun_down: pid {pid} started after the state was written; not ours, "
                         "skipping kill") in messages
        assert ("INFO", "[tun_ctrl] tun_down complete") in messages
        assert tunnel.records("taskkill_calls.txt") == []
        assert stranger.poll() is None, "the other program's process still runs"
        assert tunnel.saved_state() is None
    finally:
        stranger.kill()
        stranger.communicate()


def test_tun_down_of_a_record_whose_process_is_gone_runs_no_taskkill(tunnel):
    helper = tunnel.helper
    # A process that ran and ended, with nothing left holding it; the record is written after it.
    tunnel.xray_scenario({"exit_code": 0})
    assert helper.run("xray.exe", "-c", r"C:\no such config.json", timeout=120).returncode == 0
    [run] = tunnel.records("xray_runs.txt")
    pid = run["pid"]
    tunnel.write_record(pid)

    mark = helper.log_mark()
    assert tunnel.tun_down() == {"ok": True}
    messages = tunnel.messages(mark)
    assert ("DEBUG", f"[tun_ctrl] tun_down: pid {pid} no longer exists; skipping kill") in messages, messages
    assert tunnel.records("taskkill_calls.txt") == []
    assert tunnel.saved_state() is None


def test_tun_down_runs_no_taskkill_for_the_xray_that_its_job_has_ended(tunnel):
    helper = tunnel.helper
    assert tunnel.tun_up() == {"ok": True}
    pid = tunnel.records("xray_runs.txt")[0]["pid"]

    # Closing the job ends xray just before the check. A handle held elsewhere keeps the ended
    # process one that opens (the service's watcher may let go of it first): only its ended state
    # then keeps taskkill away.
    holder = helper.popen(helper.exe("xray_probe.exe"), "hold", str(pid), stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert holder.stdout.readline().strip() == b"holding"
        mark = helper.log_mark()
        assert tunnel.tun_down() == {"ok": True}
    finally:
        holder.communicate(timeout=60)
    assert tunnel.records("taskkill_calls.txt") == []
    messages = tunnel.messages(mark)
    assert ("DEBUG", f"[tun_ctrl] tun_down: pid {pid} no longer exists; skipping kill") in messages, messages


def test_tun_down_ends_a_recorded_xray_outside_any_job_with_one_taskkill(tunnel):
    helper = tunnel.helper
    # The recorded xray runs in no job of the service (its job could not be made, or the service
    # has started again since): the record, written after it started, is all that names it.
    xray = helper.popen(helper.exe("xray.exe"), "-c", tunnel.config_win, stdin=subprocess.DEVNULL,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert xray.stdout.readline().strip() == b"Xray started"
        [run] = tunnel.records("xray_runs.txt")
        pid = run["pid"]
        tunnel.write_record(pid)

        mark = helper.log_mark()
        assert tunnel.tun_down() == {"ok": True}
        assert tunnel.records("taskkill_calls.txt") == [["/F", "/PID", str(pid)]]
        xray.wait(timeout=60)  # ended by that taskkill, or this raises
        messages = tunnel.messages(mark)
        assert ("INFO", f"[tun_ctrl] tun_down: xray pid={pid} terminated via taskkill") in messages, messages
        assert [a for a in tunnel.network()["adapters"] if a["name"] == ADAPTER] == []
        assert tunnel.saved_state() is None
    finally:
        if xray.poll() is None:
            xray.kill()
        xray.communicate()


def service_handles(helper) -> dict[str, int]:
    """The service's handles by type, counted through the system handle table."""
    r = helper.run("handle_count.exe", "kolva-helper", timeout=120)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    return json.loads(r.stdout)


def test_twenty_xrays_that_end_by_themselves_leave_no_handle_in_the_service(tunnel):
    helper = tunnel.helper
    # xray comes up, makes its adapter and ends by itself a moment later: its watcher reports it.
    tunnel.xray_scenario({"exit_code": 3, "after_ms": 300, "adapter_name": ADAPTER})

    def round_trip():
        mark = helper.log_mark()
        assert tunnel.tun_up() == {"ok": True}
        helper.wait_for_log("died unexpectedly (code=3)", since=mark, timeout=120)
        assert tunnel.tun_down() == {"ok": True}

    # The first rounds make what later ones reuse.
    round_trip()
    round_trip()
    before = service_handles(helper)
    for _ in range(20):
        round_trip()
    # A watcher's thread ends a moment after its last line; nothing here is timed, the limit only
    # stops a count that never comes back.
    deadline = time.monotonic() + 60
    while (after := service_handles(helper)) != before and time.monotonic() < deadline:
        time.sleep(0.5)
    grown = {kind: (before.get(kind, 0), count) for kind, count in after.items() if count > before.get(kind, 0)}
    assert grown == {}, "handle kinds that grew (before, after)"
