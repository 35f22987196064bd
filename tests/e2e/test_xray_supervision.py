"""xray supervision under Wine's real processes and job objects, through xray_probe.exe with the
xray.exe and taskkill.exe stand-ins of the install folder (the harness lays them out).

The probe starts the xray stand-in, binds it to a kill-on-close job, runs a watcher for it and
ends it in one of several ways; it prints what was logged, the events that reached the events
slot, and the exit code that the system reports for each xray it started.
"""

from __future__ import annotations

import json

import pytest

PROBE = "xray_probe.exe"
TARGET = "kolva_helper_lib::tun_ctrl::windows_impl"
SCENARIO_FILES = ("network_state.json", "xray_scenario.json", "xray_calls.txt", "xray_runs.txt",
                  "taskkill_scenario.json", "taskkill_calls.txt")


class Outcome:
    def __init__(self, lines: list[str]):
        self.lines = lines
        self.pids = [int(line.split()[1]) for line in lines if line.startswith("xray ")]
        self.logs = [line[4:] for line in lines if line.startswith("log ")]
        self.events = [json.loads(line[6:]) for line in lines if line.startswith("event ")]
        self.exit_codes = {int(p): int(c) for _, p, c in (line.split() for line in lines if line.startswith("exit "))}
        self.slot = next(line for line in lines if line.startswith("slot "))


class Probe:
    def __init__(self, prefix):
        self.prefix = prefix
        for leftover in SCENARIO_FILES:
            (prefix.standin_dir / leftover).unlink(missing_ok=True)

    def __call__(self, *args: str) -> Outcome:
        # Nothing here is timed; the limit only stops a probe that hangs.
        r = self.prefix.run(PROBE, *args, timeout=300)
        assert r.returncode == 0, (r.returncode, r.stdout[:2000], r.stderr[:2000])
        return Outcome(r.stdout.decode("utf-8").replace("\r\n", "\n").splitlines())

    def xray_scenario(self, scenario: dict) -> None:
        (self.prefix.standin_dir / "xray_scenario.json").write_text(json.dumps(scenario), encoding="utf-8")

    def records(self, name: str) -> list:
        path = self.prefix.standin_dir / name
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()] if path.exists() else []

    def adapters(self) -> list[dict]:
        path = self.prefix.standin_dir / "network_state.json"
        return json.loads(path.read_text(encoding="utf-8"))["adapters"] if path.exists() else []


@pytest.fixture
def probe(prefix):
    return Probe(prefix)


def assigned(pid: int) -> str:
    return f"INFO {TARGET} [tun_ctrl] xray pid={pid} assigned to Job Object (KILL_ON_JOB_CLOSE)"


def expected_exit(pid: int) -> str:
    return f"INFO {TARGET} [tun_ctrl] watcher: xray pid={pid} exited as expected (TunDown); no event"


def died(pid: int, code: int) -> str:
    return f"WARN {TARGET} [tun_ctrl] watcher: xray pid={pid} died unexpectedly (code={code}); notifying client"


def test_kill_xray_ends_it_through_taskkill_and_raises_no_event(probe):
    config = "C:\\Program Files\\Kolva VPN\\config.json"
    (probe.prefix.install_dir / "config.json").write_text(
        json.dumps({"inbounds": [{"protocol": "tun", "settings": {"name": "kolva-tun7"}}]}), encoding="utf-8")
    out = probe("supervise", "kill", config)
    [pid] = out.pids
    assert out.logs == [assigned(pid), expected_exit(pid)]
    assert out.events == []
    assert out.exit_codes == {pid: 1}, "taskkill /F ends a process with exit code 1"
    assert out.slot == "slot empty"
    assert probe.records("taskkill_calls.txt") == [["/F", "/PID", str(pid)]]

    [run] = probe.records("xray_runs.txt")
    assert run == {"pid": pid, "arguments": ["-c", config], "xray_location_asset": probe.prefix.install_dir_win,
                   "adapter": "kolva-tun7"}
    assert probe.records("xray_calls.txt") == [["-c", config]]
    # Killed, xray had no chance to remove its adapter.
    assert [(a["name"], a["owner"], a["pid"]) for a in probe.adapters()] == [("kolva-tun7", "xray", pid)]


def test_xray_that_ends_by_itself_is_reported_with_its_code_signed(probe):
    probe.xray_scenario({"exit_code": 0xC0000005, "after_ms": 3000, "adapter_name": "wg-a"})
    out = probe("supervise", "self")
    [pid] = out.pids
    assert out.exit_codes == {pid: 0xC0000005}
    assert out.logs == [assigned(pid), died(pid, 3221225477)]
    assert out.events == [{"code": -1073741819, "event": "xray-exited", "pid": pid}]
    assert out.slot == "slot held", "nobody took the job of an xray that ended by itself"
    assert probe.adapters() == [], "an xray that exits in order removes its adapter"


def test_closing_the_stored_job_ends_xray_and_its_end_is_unexpected(probe):
    out = probe("supervise", "close")
    [pid] = out.pids
    code = out.exit_codes[pid]
    assert out.logs == [assigned(pid), died(pid, code)]
    assert out.events == [{"code": code, "event": "xray-exited", "pid": pid}]
    assert out.slot == "slot empty"
    assert probe.records("taskkill_calls.txt") == []


def test_a_second_job_ends_the_first_xray_and_keeps_the_second(probe):
    out = probe("supervise", "replace")
    first, second = out.pids
    code = out.exit_codes[first]
    assert out.logs == [assigned(first), assigned(second), died(first, code), expected_exit(second)]
    assert out.events == [{"code": code, "event": "xray-exited", "pid": first}]
    assert out.exit_codes[second] == 1, "the second xray ran until taskkill ended it"
    assert probe.records("taskkill_calls.txt") == [["/F", "/PID", str(second)]]


def test_a_process_that_does_not_exist_is_not_watched(probe):
    out = probe("watch", "999999")
    [line] = out.logs
    assert line.startswith(f"WARN {TARGET} [tun_ctrl] watcher: OpenProcess(pid=999999) failed: ")
    assert line.endswith(" (os error 87); no liveness monitoring")
    assert out.events == []


@pytest.mark.parametrize("args, stdout, stderr, code", [
    (["/F", "/PID", "999999"], "", 'ERROR: The process "999999" not found.\r\n', 128),
    (["/PID"], "", "ERROR: Invalid syntax. Value expected for '/PID'.\r\nType \"TASKKILL /?\" for usage.\r\n", 1),
    (["/X"], "", "ERROR: Invalid argument/option - '/X'.\r\nType \"TASKKILL /?\" for usage.\r\n", 1),
], ids=["missing-pid", "no-value", "unknown-option"])
def test_taskkill_answers_as_windows_does(probe, args, stdout, stderr, code):
    r = probe.prefix.run("taskkill.exe", *args)
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (stdout, stderr, code)


def test_watchers_leave_no_handle_behind_on_any_path(probe):
    # Twenty rounds of watchers whose process ends by itself, is stopped by kill_xray, or does not
    # exist: each must close what it opened, its thread included, once it has ended.
    r = probe.prefix.run(PROBE, "handle-check", timeout=600)
    assert (r.returncode, r.stdout.decode().strip()) == (0, "no leak"), r.stderr.decode(errors="replace")[:2000]


def test_the_launcher_appends_both_streams_to_the_log_and_hands_xray_nothing_else(probe):
    log = probe.prefix.standin_dir / "launched.log"
    log.write_bytes(b"earlier line\n")
    r = probe.prefix.run(PROBE, "launch", probe.prefix.standin_dir_win + "\\launched.log", timeout=300)
    assert (r.returncode, r.stdout.decode().split()) == (0, ["exit", "0", "handle", "unused"]), \
        (r.stdout, r.stderr[:2000])
    text = log.read_bytes().decode().replace("\r\n", "\n")
    assert text.startswith("earlier line\n"), "the log was truncated"
    lines = text.splitlines()[1:]
    assert sorted(lines) == sorted(["to stdout", "to stderr", r"asset XRAY_LOCATION_ASSET=C:\new assets"])
