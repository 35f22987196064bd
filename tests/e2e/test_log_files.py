"""The log folder's upkeep at every start of kolva-helper.exe, under Wine's file system: pruning,
rotation of a log that the running service holds open, the fall-back file, and the filter and
style taken from the environment of the run."""

import os
import time

LIMIT = 3_145_728
MAX_AGE = 172_800
STOPPED_LINE = "[kolva-helper] reported SERVICE_STOPPED"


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

    # The service keeps writing through the handle it opened, which now names the moved file.
    # The service writes its last line just after it has reported the stop, so the line may
    # reach the file a moment after the service manager shows STOPPED.
    h.stop_service(wait_for_last_line=False)
    deadline = time.monotonic() + 15
    while STOPPED_LINE not in (tail := rotated.read_bytes()[LIMIT:].decode()) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert STOPPED_LINE in tail
    assert STOPPED_LINE not in h.log_text()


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
