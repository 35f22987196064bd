"""Deleting Wintun adapters under Wine: the service start's search for leftover adapters, and
delete_adapter_by_name against the wintun.dll stand-in through wintun_probe.exe.

Wine lists only the machine's own interfaces (lo, eth0, ...) as adapters, never an entry of the
simulated network state, so the service start finds no leftover adapter here; the removal of
found ones runs through the probe with the names given on its command line.
"""

from __future__ import annotations

import json
import shutil

import pytest

PROBE = "wintun_probe.exe"
TUN = "kolva_helper_lib::tun_ctrl::windows_impl"
ORPHAN = "kolva_helper_lib::orphan_cleanup::windows_impl"
HOST = "kolva_helper"
CLEANUP_START = "[kolva-helper] running orphan wintun adapter cleanup"
CLEANUP_DONE = "[kolva-helper] wintun orphan cleanup complete"
NO_ORPHAN = "[orphan_cleanup] no orphaned Kolva wintun adapters found"


def start_up_cleanups(helper, text):
    """For each service start in the log, the lines between the start and the end of the adapter clean-up."""
    runs, current = [], None
    for line in helper.log_messages(text):
        if line.target == HOST and line.message == CLEANUP_START:
            current = []
        elif line.target == HOST and line.message == CLEANUP_DONE and current is not None:
            runs.append(current)
            current = None
        elif current is not None and line.target in (ORPHAN, TUN):
            current.append((line.level, line.target, line.message))
    return runs


def test_service_start_finds_no_leftover_adapter_and_leaves_wintun_unloaded(helper):
    runs = start_up_cleanups(helper, helper.log_text())
    assert runs, helper.log_text()
    assert all(run == [("DEBUG", ORPHAN, NO_ORPHAN)] for run in runs), runs
    # The stand-in records every call; the library was not even loaded, let alone called.
    assert not (helper.standin_dir / "wintun_calls.txt").exists()


def test_service_starts_without_wintun_dll(make_helper):
    h = make_helper(install=False, split_log=True)
    (h.install_dir / "wintun.dll").unlink()
    h.install_service()
    runs = start_up_cleanups(h, h.log_text(h.service_log_path))
    assert runs == [[("DEBUG", ORPHAN, NO_ORPHAN)]]


class Probe:
    def __init__(self, prefix, state: dict):
        self.prefix = prefix
        for leftover in ("network_state.json", "wintun_calls.txt"):
            (prefix.standin_dir / leftover).unlink(missing_ok=True)
        (prefix.standin_dir / "network_state.json").write_text(json.dumps(state), encoding="utf-8")

    def __call__(self, *args: str, program: str = PROBE) -> tuple[list[tuple[str, str, str]], str]:
        """The lines the operation logged (level, target, message) and what became of the library."""
        r = self.prefix.run(program, *args, timeout=120)
        assert r.returncode == 0, (r.returncode, r.stdout[:2000], r.stderr[:2000])
        out = r.stdout.decode("utf-8").replace("\r\n", "\n")
        logged = [(line.level, line.target, line.message) for line in self.prefix.log_messages(out)]
        return logged, out.splitlines()[-1]

    def state(self) -> dict:
        return json.loads((self.prefix.standin_dir / "network_state.json").read_text(encoding="utf-8"))

    def calls(self) -> list[list]:
        path = self.prefix.standin_dir / "wintun_calls.txt"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


STATE = {
    "adapters": [{"name": "Ethernet 2", "index": 5, "luid": 77, "status": "Up", "owner": "test"},
                 {"name": "kolva-tun0", "index": 17, "luid": 1234, "status": "Up", "owner": "xray"},
                 {"name": "Kolva-tun", "index": 18, "luid": 1235, "status": "Up", "owner": "xray"},
                 {"name": "kolvatest", "index": 19, "luid": 1236, "status": "Up", "owner": "xray"}],
    "addresses": [{"interface_alias": "kolva-tun0", "ip": "10.8.0.2", "prefix_length": 24},
                  {"interface_alias": "Ethernet 2", "ip": "192.168.1.5", "prefix_length": 24}],
    "routes": [{"destination": "0.0.0.0/1", "interface_index": 17, "next_hop": "10.8.0.1", "metric": 1,
                "store": "active", "owner": "powershell"},
               {"destination": "::/0", "interface_index": 1, "next_hop": "::", "metric": 1, "store": "active",
                "owner": "netsh"}],
    "dns_servers": [{"interface_alias": "kolva-tun0", "servers": ["1.1.1.1"]}],
}


def adapter_names(state):
    return [a["name"] for a in state["adapters"]]


def assert_not_found(line, target, prefix_text):
    level, found_target, message = line
    assert (level, found_target) == ("DEBUG", target)
    assert message.startswith(prefix_text + "WintunOpenAdapter failed: ") and message.endswith("(os error 2)"), message


def test_delete_by_name_removes_the_adapter_then_finds_it_gone(prefix):
    probe = Probe(prefix, STATE)
    logged, library = probe("delete", "kolva-tun0", "kolva-tun0")
    assert logged[:3] == [
        ("INFO", TUN, "WinTun: Opened adapter kolva-tun0 (stand-in)"),
        ("INFO", TUN, "WinTun: Closed adapter kolva-tun0 and removed it (stand-in)"),
        ("INFO", TUN, "[tun_ctrl] tun_down: adapter 'kolva-tun0' deleted via open+delete"),
    ]
    assert len(logged) == 4
    assert_not_found(logged[3], TUN, "[tun_ctrl] tun_down: adapter 'kolva-tun0' not found (already removed): ")
    assert library == "wintun.dll released"

    # The logger is handed over once in the process; open, LUID and close, then only the open.
    assert probe.calls() == [["WintunSetLogger", True], ["WintunOpenAdapter", "kolva-tun0"],
                             ["WintunGetAdapterLUID", "kolva-tun0"], ["WintunCloseAdapter", "kolva-tun0"],
                             ["WintunOpenAdapter", "kolva-tun0"]]
    state = probe.state()
    assert adapter_names(state) == ["Ethernet 2", "Kolva-tun", "kolvatest"]
    assert state["addresses"] == [STATE["addresses"][1]]
    assert state["routes"] == [STATE["routes"][1]]
    assert state["dns_servers"] == []


@pytest.mark.parametrize("library, error", [
    (None, "(os error 126)"),
    ("fwpuclnt.dll", "missing entry point WintunCreateAdapter"),
], ids=["missing", "not a Wintun"])
def test_delete_by_name_without_a_usable_wintun_dll_warns_and_deletes_nothing(prefix, library, error):
    probe = Probe(prefix, STATE)
    folder_win = prefix.install_dir_win + "\\no wintun"
    folder = prefix.linux_path(folder_win)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    shutil.copy2(prefix.install_dir / PROBE, folder / PROBE)
    if library:
        shutil.copy2(prefix.install_dir / library, folder / "wintun.dll")
    logged, released = probe("delete", "kolva-tun0", program=folder_win + "\\" + PROBE)
    assert len(logged) == 1
    level, target, message = logged[0]
    assert (level, target) == ("WARN", TUN)
    expected = ("[tun_ctrl] tun_down: cannot load wintun.dll: tun_ctrl: load wintun.dll from "
                + folder_win + "\\wintun.dll: ")
    assert message.startswith(expected) and message.endswith(error), message
    assert released == "wintun.dll released"
    assert probe.state() == STATE
    assert probe.calls() == []


def test_leftover_adapters_are_deleted_in_order_past_one_already_gone(prefix):
    probe = Probe(prefix, STATE)
    logged, library = probe("cleanup-names", "Ethernet 2", "kolva-gone", "Kolva-tun", "kolvatest", "kolva-tun0")
    assert logged[0] == ("INFO", ORPHAN, "[orphan_cleanup] attempting to delete orphaned adapter: kolva-gone")
    assert_not_found(logged[1], ORPHAN, "[orphan_cleanup] adapter kolva-gone not found or already removed: ")
    assert logged[2:] == [
        ("INFO", ORPHAN, "[orphan_cleanup] attempting to delete orphaned adapter: kolvatest"),
        ("INFO", ORPHAN, "WinTun: Opened adapter kolvatest (stand-in)"),
        ("INFO", ORPHAN, "WinTun: Closed adapter kolvatest and removed it (stand-in)"),
        ("INFO", ORPHAN, "[orphan_cleanup] deleted orphaned adapter: kolvatest"),
        ("INFO", ORPHAN, "[orphan_cleanup] attempting to delete orphaned adapter: kolva-tun0"),
        ("INFO", ORPHAN, "WinTun: Opened adapter kolva-tun0 (stand-in)"),
        ("INFO", ORPHAN, "WinTun: Closed adapter kolva-tun0 and removed it (stand-in)"),
        ("INFO", ORPHAN, "[orphan_cleanup] deleted orphaned adapter: kolva-tun0"),
    ]
    assert library == "wintun.dll released"
    assert adapter_names(probe.state()) == ["Ethernet 2", "Kolva-tun"]
    assert [c[0] for c in probe.calls()].count("WintunSetLogger") == 1

