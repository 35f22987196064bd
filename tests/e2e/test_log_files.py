"""The log folder's upkeep at every start of kolva-helper.exe, under Wine's file system: pruning,
rotation of a log that the running service holds open, the fall-back file, and the filter and
style taken from the environment of the run; the log's rotation while the service runs, a log
folder that is a link, and log lines that carry a client's text."""

import os
import re
import shutil
import time

import pytest

LIMIT = 3_145_728
MAX_AGE = 172_800
STOPPED_LINE = "[kolva-helper] reported SERVICE_STOPPED"
FALLBACK_WIN = r"C:\Windows\Temp\kolva-helper.log"
LOG_LINE = re.compile(r"^\[\S+Z (ERROR|WARN |INFO |DEBUG|TRACE) \S+\] ")
LOOP_TARGET = "kolva_helper_lib::pipe_server::windows_impl"


def messages(helper, text):
    return [(l.level, l.message) for l in helper.log_messages(text)]


def set_age(path, seconds):
    when = time.time() - seconds
    os.utime(path, (when, when))


def test_a_command_line_run_prunes_and_rotates_while_the_service_writes_on(fresh_helper):
    h = fresh_helper
    logs = h.log_path.parent
    rotated = logs / "kolva-helper.log.1"
    # The service is idle and holds its log open: fill the log up to the limit from outside.
    with open(h.log_path, "ab") as f:
        f.write(b"#" * (LIMIT - h.log_mark() - 1) + b"\n")
    assert h.log_path.stat().st_size == LIMIT
    rotated.write_bytes(b"older generation\n")
    stale = logs / "stale.log"
    stale.write_bytes(b"x")
    set_age(stale, MAX_AGE + 60)
    recent = logs / "recent.log"
    recent.write_bytes(b"x")
    set_age(recent, MAX_AGE - 60)
    nested = logs / "archive" / "old.log"
    nested.parent.mkdir()
    nested.write_bytes(b"x")
    set_age(nested, MAX_AGE + 60)
    set_age(nested.parent, MAX_AGE + 60)

    assert h.helper_command("install-service").returncode == 0

    # The full log (not the older rotated file) moved aside, replacing that file; the run wrote
    # into a fresh log of its own.
    assert rotated.read_bytes()[:LIMIT].endswith(b"#\n")
    assert messages(h, h.log_text()) == [
        ("INFO", "[kolva-helper] installing service"),
        ("INFO", "[service] kolva-helper already registered; reusing"),
        ("INFO", "[service] kolva-helper is Running"),
        ("INFO", "[kolva-helper] service installed"),
    ]
    assert not stale.exists()
    assert recent.exists()
    assert nested.exists()

    # The handle the service opened now names the moved file, which is at the limit: the service's
    # next line goes into the fresh log instead, and the moved file stays as it was.
    mark = h.log_mark()
    h.stop_service()
    assert STOPPED_LINE in h.log_since(mark)
    assert len(rotated.read_bytes()) == LIMIT


def test_a_log_folder_that_cannot_be_created_sends_the_log_to_the_windows_temp_file(make_helper):
    h = make_helper(install=False)
    blocked = h.linux_path(r"C:\ProgramData\kolva-vpn")
    blocked.rmdir()
    blocked.write_bytes(b"")  # a plain file where the folder should be
    temp = h.drive_c / "windows" / "temp"
    fallback = temp / "kolva-helper.log"
    neighbour = temp / "someone-else.log"
    neighbour.write_bytes(b"x")
    set_age(neighbour, MAX_AGE + 60)

    r = h.helper_command("uninstall-service")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    found = messages(h, fallback.read_text())
    assert found[0] == ("INFO", "[kolva-helper] uninstalling service")
    assert found[1][0] == "ERROR"
    assert found[1][1].startswith("[kolva-helper] uninstall failed: Winapi(")
    assert found[1][1].endswith("(os error 1060))")
    assert len(found) == 2
    assert neighbour.exists(), "the fall-back folder is never pruned"

    # The filter and the style come from the environment of each run.
    mark = fallback.stat().st_size
    r = h.run(h.exe("kolva-helper.exe"), "uninstall-service", env={"RUST_LOG": "error", "RUST_LOG_STYLE": "always"})
    assert r.returncode == 0
    added = fallback.read_bytes()[mark:].decode()
    assert added.count("\n") == 1
    assert added.startswith("\x1b[90m[\x1b[0m")
    assert " \x1b[1m\x1b[31mERROR\x1b[0m kolva_helper\x1b[90m]\x1b[0m [kolva-helper] uninstall failed: Winapi(" in added


def probe(h, *args):
    r = h.run("log_files_probe.exe", *args)
    assert r.returncode == 0, r
    return r.stdout.decode().strip()


def test_pruning_reads_the_full_precision_of_a_files_time(make_helper):
    h = make_helper(install=False)
    logs = h.linux_path(r"C:\ProgramData\kolva-vpn\logs")
    logs.mkdir(parents=True, exist_ok=True)
    logs_win = h.windows_path(logs)
    # A time with a fraction of a second (in the 100 ns steps that Windows keeps).
    written = 1_700_000_000_123_456_700
    for name in ("exact.log", "older.log"):
        (logs / name).write_bytes(b"x")
        os.utime(logs / name, ns=(written, written))
    assert probe(h, "own-time", logs_win + r"\exact.log") == str(written)

    # Exactly 48 hours old: stays; 100 ns older than that: goes.
    probe(h, "prune", logs_win, str(written + MAX_AGE * 10**9))
    assert (logs / "exact.log").exists() and (logs / "older.log").exists()
    os.utime(logs / "older.log", ns=(written - 100, written - 100))
    probe(h, "prune", logs_win, str(written + MAX_AGE * 10**9))
    assert (logs / "exact.log").exists() and not (logs / "older.log").exists()


def snapshot(folder):
    return sorted((str(p.relative_to(folder)), p.stat().st_size, p.stat().st_mtime_ns) for p in folder.rglob("*"))


def link_warning(link_win, fallback_win=FALLBACK_WIN):
    return (f"[kolva-helper] {link_win} is a junction or symbolic link: the log folder is neither pruned nor "
            f"written; logging to {fallback_win}")


@pytest.mark.parametrize("linked", ["kolva-vpn", "logs", "kolva-helper.log"])
def test_a_linked_log_folder_is_neither_pruned_nor_written(make_helper, linked):
    h = make_helper(install=False)
    vpn = h.linux_path(r"C:\ProgramData\kolva-vpn")
    # Where a link made by any user would lead: someone else's folder with an old file and a log
    # at the rotation limit.
    elsewhere = h.drive_c / "elsewhere"
    (elsewhere / "logs").mkdir(parents=True)
    victim = elsewhere / "logs" / "victim.log"
    victim.write_bytes(b"x")
    set_age(victim, MAX_AGE + 60)
    (elsewhere / "logs" / "kolva-helper.log").write_bytes(b"#" * LIMIT)
    if linked == "kolva-vpn":
        shutil.rmtree(vpn)
        vpn.symlink_to(elsewhere)
        link_win = r"C:\ProgramData\kolva-vpn"
    elif linked == "logs":
        (vpn / "logs").symlink_to(elsewhere / "logs")
        link_win = r"C:\ProgramData\kolva-vpn\logs"
    else:
        (vpn / "logs").mkdir()
        (vpn / "logs" / "kolva-helper.log").symlink_to(elsewhere / "logs" / "kolva-helper.log")
        link_win = r"C:\ProgramData\kolva-vpn\logs\kolva-helper.log"
        if probe(h, "is-link", link_win) != "link":
            pytest.skip("Wine 8 shows a Unix symbolic link to a file as a plain file (no reparse point), and its "
                        "mklink makes no links; covered natively by LogFilesTest.ALinkOnTheWayToTheServiceLog"
                        "SendsItToTheFallBack")
    before = snapshot(elsewhere)

    r = h.helper_command("uninstall-service")
    assert r.returncode == 0
    fallback = h.drive_c / "windows" / "temp" / "kolva-helper.log"
    found = messages(h, fallback.read_text())
    assert found[0] == ("WARN", link_warning(link_win))
    assert found[1] == ("INFO", "[kolva-helper] uninstalling service")
    assert [level for level, _ in found] == ["WARN", "INFO", "ERROR"]
    assert snapshot(elsewhere) == before


def test_the_running_service_rotates_its_log_before_it_passes_the_limit(fresh_helper):
    h = fresh_helper
    rotated = h.log_path.with_name("kolva-helper.log.1")
    # The service is idle and holds its log open: bring the log close to the limit from outside.
    with open(h.log_path, "ab") as f:
        f.write(b"#" * (LIMIT - h.log_mark() - 2000) + b"\n")
    pings = 0
    while not rotated.exists():
        assert pings < 40, "no rotation"
        assert h.request(b'{"op":"Ping"}') == b'{"ok":true}'
        pings += 1

    # Each generation holds whole lines only, and between them every Ping's command line.
    old = rotated.read_bytes()
    assert len(old) <= LIMIT and old.endswith(b"\n")
    old_lines = old.decode().splitlines()
    filler = next(i for i, line in enumerate(old_lines) if line.startswith("#"))
    new_lines = h.log_text().splitlines()
    for line in old_lines[filler + 1:] + new_lines:
        assert LOG_LINE.match(line), line
    commands = [line for line in old_lines[filler + 1:] + new_lines if line.endswith("[pipe_server] command: Ping")]
    assert len(commands) == pings
    # The service goes on writing into the fresh file.
    mark = h.log_mark()
    assert h.request(b'{"op":"Ping"}') == b'{"ok":true}'
    assert "[pipe_server] command: Ping" in h.wait_for_log("[pipe_server] command: Ping", since=mark)
    assert rotated.read_bytes() == old


def test_client_text_cannot_forge_a_log_line(helper):
    forged = "\n[2026-01-01T00:00:00Z ERROR kolva_helper_lib::tun_ctrl::windows_impl] [tun_ctrl] FORGED"
    shown = forged.replace("\n", "\\n")
    mark = helper.log_mark()
    assert helper.request_json({"op": "TunDown", "adapter_name": "wg" + forged}) == {
        "ok": False, "error": f"validation error: adapter_name 'wg{forged}' exceeds 64 characters"}
    answer = helper.request_json({"op": "Ping" + forged + "\r"})
    assert answer["error"].startswith(f"JSON parse error: unknown variant `Ping{forged}\r`, expected one of")
    # Ordinary requests log as they always did.
    assert helper.request_json({"op": "TunDown", "adapter_name": "bad name"})["ok"] is False
    assert helper.request_json({"op": "Ping"}) == {"ok": True}
    text = helper.wait_for_log("[pipe_server] command: Ping\n", since=mark)

    for line in text.splitlines():
        assert LOG_LINE.match(line), line
    found = [(l.level, l.message) for l in helper.log_messages(text) if l.target == LOOP_TARGET]
    assert ("WARN", f"[pipe_server] validation failed: adapter_name 'wg{shown}' exceeds 64 characters") in found
    assert any(level == "WARN" and m.startswith(f"[pipe_server] JSON parse error: unknown variant `Ping{shown}\\r`,")
               for level, m in found)
    assert ("WARN", "[pipe_server] validation failed: adapter_name 'bad name' contains invalid character ' '") in found
    assert ("INFO", "[pipe_server] command: Ping") in found
    assert [l for l in helper.log_messages(text) if l.level == "ERROR"] == []
