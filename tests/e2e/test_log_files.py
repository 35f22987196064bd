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


@pytest.mark.parametrize("blocked_win", [r"C:\ProgramData\kolva-vpn", r"C:\ProgramData\kolva-vpn\logs"])
def test_a_log_folder_that_cannot_be_created_sends_the_log_to_the_windows_temp_file(make_helper, blocked_win):
    h = make_helper(install=False)
    blocked = h.linux_path(blocked_win)
    if blocked.is_dir():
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
    assert blocked.read_bytes() == b""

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


# --- the log folders and files belong to the service ---------------------------------------------

NOT_OURS = " is owned by S-1-5-7, not by SYSTEM, Administrators or this service's account"
PROTECTED = (" let other accounts change it: now only SYSTEM and Administrators may change it, and users may "
             "read it")


def give_away(path):
    """Hands `path` to another Unix user, whom Wine shows as the anonymous logon (S-1-5-7)."""
    if os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    os.chown(path, 65534, 65534)


def security(h, win_path):
    """The probe's view of a folder or file: its SDDL, this process's account, and whether anyone else may
    change it."""
    lines = dict(line.split(" ", 1) if line.startswith(("sddl ", "own ")) else line.split(": ", 1)
                 for line in probe(h, "security", win_path).splitlines())
    return lines


def test_the_folders_that_the_tests_lay_out_from_linux_are_used_as_they_are(make_helper):
    h = make_helper(install=False)
    vpn = h.linux_path(r"C:\ProgramData\kolva-vpn")
    (vpn / "logs").mkdir()
    modes = {p: p.stat().st_mode for p in (vpn, vpn / "logs")}
    # Wine shows both as owned by the prefix's account, which every process of the prefix runs as,
    # and lets everyone else only read them.
    for win in (r"C:\ProgramData\kolva-vpn", r"C:\ProgramData\kolva-vpn\logs"):
        seen = security(h, win)
        assert seen["sddl"].startswith("O:" + seen["own"] + "D:"), seen
        assert seen["others may change"] == "no", seen

    h.install_service()

    # The command-line run and the service both log there, without a word about the folders.
    found = messages(h, h.wait_for_log("[kolva-helper] pipe server starting"))
    assert found[0] == ("INFO", "[kolva-helper] installing service")
    assert [m for _, m in found if "kolva-vpn" in m or "kolva-helper.log" in m] == []
    assert not (h.drive_c / "windows" / "temp" / "kolva-helper.log").exists()
    assert {p: p.stat().st_mode for p in modes} == modes


def test_a_log_folder_that_the_service_makes_lets_nobody_else_change_it(make_helper):
    h = make_helper(install=False)
    logs = h.linux_path(r"C:\ProgramData\kolva-vpn\logs")
    assert not logs.exists()

    assert h.helper_command("uninstall-service").returncode == 0

    assert logs.is_dir()
    seen = security(h, r"C:\ProgramData\kolva-vpn\logs")
    # Wine keeps no security descriptor of its own for a folder: it shows one made from the Unix
    # mode, which it set from the folder's DACL when the service made it. What it kept is that
    # nobody but SYSTEM and the owner may change it (and, unlike on Windows, users cannot read it).
    assert seen["sddl"] == f"O:{seen['own']}D:(A;OICI;FA;;;SY)(A;OICI;FA;;;{seen['own']})", seen
    assert seen["others may change"] == "no"
    assert logs.stat().st_mode & 0o022 == 0
    assert [level for level, _ in messages(h, h.log_text())] == ["INFO", "ERROR"]


def test_a_log_folder_open_to_everyone_is_protected_once(make_helper):
    h = make_helper(install=False)
    vpn = h.linux_path(r"C:\ProgramData\kolva-vpn")
    vpn.chmod(0o777)
    assert security(h, r"C:\ProgramData\kolva-vpn")["others may change"] == "yes"

    for _ in range(2):
        assert h.helper_command("uninstall-service").returncode == 0

    found = messages(h, h.log_text())
    assert found[0] == ("INFO", r"[kolva-helper] C:\ProgramData\kolva-vpn" + PROTECTED)
    assert [level for level, _ in found] == ["INFO", "INFO", "ERROR", "INFO", "ERROR"]
    assert security(h, r"C:\ProgramData\kolva-vpn")["others may change"] == "no"
    assert vpn.stat().st_mode & 0o002 == 0


def test_a_log_folder_or_fall_back_file_of_someone_else_is_not_written(make_helper):
    h = make_helper(install=False)
    vpn = h.linux_path(r"C:\ProgramData\kolva-vpn")
    fallback = h.drive_c / "windows" / "temp" / "kolva-helper.log"
    give_away(vpn)

    assert h.helper_command("uninstall-service").returncode == 0
    found = messages(h, fallback.read_text())
    assert found[0] == ("WARN", r"[kolva-helper] C:\ProgramData\kolva-vpn" + NOT_OURS +
                        r": the log folder is neither pruned nor written; logging to " + FALLBACK_WIN)
    assert [level for level, _ in found] == ["WARN", "INFO", "ERROR"]
    assert list(vpn.iterdir()) == []

    # A fall-back file that someone else made first: nothing goes into it; the process says so on
    # its standard error, where its log then goes.
    fallback.write_bytes(b"someone else's\n")
    give_away(fallback)
    r = h.helper_command("uninstall-service")
    assert (r.returncode, r.stdout) == (0, b"")
    found = messages(h, r.stderr.decode())
    assert found[:2] == [
        ("WARN", r"[kolva-helper] C:\ProgramData\kolva-vpn" + NOT_OURS +
         r": the log folder is neither pruned nor written; logging to " + FALLBACK_WIN),
        ("WARN", "[kolva-helper] " + FALLBACK_WIN + NOT_OURS + ": no log file is written")]
    assert [level for level, _ in found] == ["WARN", "WARN", "INFO", "ERROR"]
    assert fallback.read_bytes() == b"someone else's\n"


@pytest.mark.parametrize("linked", ["the log in the folder", "the fall-back"])
def test_a_log_file_with_a_second_name_is_not_written(make_helper, linked):
    h = make_helper(install=False)
    # A file that LocalSystem may write and its owner check lets through, and a hard link to it
    # where the service looks for its log.
    victim = h.drive_c / "windows" / "system32" / "victim.dat"
    victim.write_bytes(b"SYSTEM's\n")
    fallback = h.drive_c / "windows" / "temp" / "kolva-helper.log"
    if linked == "the fall-back":
        vpn = h.linux_path(r"C:\ProgramData\kolva-vpn")
        shutil.rmtree(vpn)
        vpn.write_bytes(b"")  # the log goes to the fall-back
        os.link(victim, fallback)
        linked_win = FALLBACK_WIN
    else:
        h.log_path.parent.mkdir(parents=True, exist_ok=True)
        os.link(victim, h.log_path)
        linked_win = r"C:\ProgramData\kolva-vpn\logs\kolva-helper.log"
    assert probe(h, "names", linked_win) == "2"

    r = h.install_service()
    assert r.returncode == 0, r
    assert h.request(b'{"op":"Ping"}') == b'{"ok":true}'

    if linked == "the fall-back":
        # No log file at all: the command-line run says so on its standard error.
        found = messages(h, r.stderr.decode())
        assert found[0] == ("WARN", "[kolva-helper] " + FALLBACK_WIN + " has 2 names (hard links): no log file is "
                            "written")
        assert found[1] == ("INFO", "[kolva-helper] installing service")
    else:
        found = messages(h, h.wait_for_log("[pipe_server] command: Ping", path=fallback))
        # Once for the command-line run and once for the service (which sees ProgramData as
        # C:\users\Public), each at its start.
        assert [m for m in found if "names" in m[1]] == [
            ("WARN", f"[kolva-helper] {folder}\\kolva-vpn\\logs\\kolva-helper.log has 2 names (hard links): logging to "
             + FALLBACK_WIN) for folder in (r"C:\ProgramData", r"C:\users\Public")]
    assert victim.read_bytes() == b"SYSTEM's\n"
    assert victim.stat().st_nlink == 2


# --- a log that cannot be rotated ----------------------------------------------------------------

MARKER = re.compile(r"^\[\S+Z WARN  kolva_helper\] \[kolva-helper\] this log could not be rotated \((.*)\), so its "
                    r"older lines were dropped to keep it under (\d+) bytes$")


def test_a_name_in_the_way_of_the_rotation_keeps_the_log_bounded(prefix):
    logs = prefix.drive_c / "bound-test"
    logs.mkdir()
    log = logs / "kolva-helper.log"
    (logs / "kolva-helper.log.1").mkdir()
    log_win = prefix.windows_path(log)

    # 50-byte lines with a limit of 1000 bytes: 200 lines would be 10,000 bytes.
    assert probe(prefix, "write-log", log_win, "1000", "0", "200") == "ok"
    assert log.stat().st_size <= 2 * 1000 + 50
    lines = log.read_text().splitlines()
    marker = MARKER.match(lines[0])
    assert marker, lines[0]
    assert marker.group(1).endswith("(os error 5)") and marker.group(2) == "2000"
    numbers = [int(line.split()[1]) for line in lines[1:]]
    assert all(len(line) == 49 for line in lines[1:])
    assert numbers == list(range(numbers[0], 200))

    # With the folder gone, the next writer rotates at the limit as ever.
    (logs / "kolva-helper.log.1").rmdir()
    before = log.read_bytes()
    assert probe(prefix, "write-log", log_win, "1000", "200", "1") == "ok"
    assert (logs / "kolva-helper.log.1").read_bytes() == before
    assert log.read_text() == "line 00200 " + "x" * 38 + "\n"


def test_the_service_makes_room_in_a_log_that_it_cannot_rotate(fresh_helper):
    h = fresh_helper
    blocker = h.log_path.with_name("kolva-helper.log.1")
    blocker.mkdir()
    # The service is idle and holds its log open: bring the log close to twice the limit from outside.
    with open(h.log_path, "ab") as f:
        f.write(b"#" * (2 * LIMIT - h.log_mark() - 1000) + b"\n")
    pings = 0
    while h.log_mark() > LIMIT:
        assert pings < 40, "the log was not emptied"
        assert h.request(b'{"op":"Ping"}') == b'{"ok":true}'
        pings += 1
        assert h.log_mark() <= 2 * LIMIT + 200

    lines = h.wait_for_log("[pipe_server] command: Ping").splitlines()
    marker = MARKER.match(lines[0])
    assert marker, lines[0]
    assert marker.group(1).endswith("(os error 5)") and marker.group(2) == str(2 * LIMIT)
    for line in lines[1:]:
        assert LOG_LINE.match(line), line
    assert blocker.is_dir()
    mark = h.log_mark()
    assert h.request(b'{"op":"Ping"}') == b'{"ok":true}'
    assert "[pipe_server] command: Ping" in h.wait_for_log("[pipe_server] command: Ping", since=mark)
