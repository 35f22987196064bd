"""The service host and its registration, driven through the real service manager of Wine."""

import subprocess
import time

import pytest

SERVICE_LINES = [
    "[kolva-helper] starting service dispatcher",
    "[kolva-helper] service_main started",
    "[kolva-helper] reported SERVICE_RUNNING",
    "[kolva-helper] running orphan wintun adapter cleanup",
    "[kolva-helper] wintun orphan cleanup complete",
    "[kolva-helper] running orphan WFP sublayer cleanup",
    "[kolva-helper] WFP orphan cleanup complete",
    "[kolva-helper] pipe server starting",
]
STOP_LINE = "[kolva-helper] stop requested \u2014 shutting down pipe server"
STOPPED_LINE = "[kolva-helper] reported SERVICE_STOPPED"


def messages(helper, text, target=None):
    return [(l.level, l.message) for l in helper.log_messages(text) if target is None or l.target == target]


def in_order(found, wanted):
    """The lines of `wanted` that occur in `found`, in the order they occur there."""
    return [m for m in found if m in wanted]


@pytest.fixture(scope="module")
def installed(prefix_factory):
    """A prefix where the service was just installed and started, writing a log apart from the
    installing run's: both log at the same moment, and Wine may lose one of two appends made at once."""
    h = prefix_factory.new_helper(install=True, split_log=True)
    yield h
    h.stop()


def test_install_on_fresh_prefix_registers_and_starts_the_service(installed):
    log = installed.log_text()
    assert in_order(messages(installed, log, "kolva_helper"), [("INFO", "[kolva-helper] installing service"),
                                                               ("INFO", "[kolva-helper] service installed")]) == [
        ("INFO", "[kolva-helper] installing service"), ("INFO", "[kolva-helper] service installed")]
    registration = messages(installed, log, "kolva_helper_lib::service::windows_impl")
    assert registration[:2] == [("INFO", "[service] installed kolva-helper as LocalSystem Windows service"),
                                ("INFO", "[service] kolva-helper is Running")]
    assert installed.service_state() == "RUNNING"

    r = installed.run("reg", "query", r"HKLM\System\CurrentControlSet\Services\kolva-helper")
    values = dict(line.split(None, 2)[0::2] for line in r.stdout.decode().splitlines()[2:] if line.strip())
    assert "ImagePath" in values, (r.returncode, r.stdout, r.stderr)
    # The install folder holds a blank, so the command line is quoted.
    assert values["ImagePath"] == '"C:\\Program Files\\Kolva VPN\\kolva-helper.exe"'
    assert values["DisplayName"] == "Kolva VPN Helper"
    assert values["Start"] == "0x2"
    assert values["Type"] == "0x10"
    assert values["ErrorControl"] == "0x1"
    assert values["ObjectName"] == "LocalSystem"


def test_service_start_logs_its_steps_in_order(installed):
    log = installed.log_text(installed.service_log_path)
    found = [m for level, m in messages(installed, log, "kolva_helper") if level == "INFO"]
    assert in_order(found, SERVICE_LINES)[: len(SERVICE_LINES)] == SERVICE_LINES
    after_start = installed.log_messages(log)
    listening = [l for l in after_start if l.message == r"[pipe_server] listening on \\.\pipe\kolva-helper"]
    assert listening, "the command pipe never listened"


def test_ping_is_answered(helper):
    assert helper.request(b'{"op":"Ping"}') == b'{"ok":true}'


def test_install_while_running_reuses_the_registration(helper):
    mark = helper.log_mark()
    r = helper.helper_command("install-service", "ignored", "arguments")
    assert r.returncode == 0
    assert (r.stdout, r.stderr) == (b"", b"")
    found = messages(helper, helper.log_since(mark))
    assert found == [
        ("INFO", "[kolva-helper] installing service"),
        ("INFO", "[service] kolva-helper already registered; reusing"),
        ("INFO", "[service] kolva-helper is Running"),
        ("INFO", "[kolva-helper] service installed"),
    ]
    assert helper.request(b'{"op":"Ping"}') == b'{"ok":true}'


def test_stop_control_shuts_down_and_reports_stopped(helper):
    mark = helper.log_mark()
    helper.stop_service()
    text = helper.wait_for_log(STOPPED_LINE, since=mark)
    found = [m for _, m in messages(helper, text, "kolva_helper")]
    assert found[-2:] == [STOP_LINE, STOPPED_LINE]
    r = helper.pipe_client("--connect-wait", "0", "--no-read", "raw", "")
    assert r.returncode == 2, "the command pipe is gone after the stop"

    mark = helper.log_mark()
    helper.start_service()
    found = [m for _, m in messages(helper, helper.log_since(mark), "kolva_helper")]
    assert in_order(found, SERVICE_LINES) == SERVICE_LINES


def test_uninstall_stops_and_deletes_the_service(make_helper):
    # The uninstalling run logs while the service stops and logs: each writes a log of its own.
    h = make_helper(install=True, split_log=True)
    mark = h.log_mark()
    service_mark = h.log_mark(h.service_log_path)
    r = h.uninstall_service()
    assert r.returncode == 0
    service_text = h.wait_for_log(STOPPED_LINE, since=service_mark, path=h.service_log_path)
    found = [m for _, m in messages(h, h.log_since(mark))]
    assert in_order(found, ["[kolva-helper] uninstalling service",
                            "[service] uninstalled kolva-helper Windows service",
                            "[kolva-helper] service uninstalled"]) == [
        "[kolva-helper] uninstalling service",
        "[service] uninstalled kolva-helper Windows service",
        "[kolva-helper] service uninstalled"]
    found = [m for _, m in messages(h, service_text)]
    assert in_order(found, [STOP_LINE, STOPPED_LINE]) == [STOP_LINE, STOPPED_LINE]

    # Once stopped, the registration marked for deletion goes away; a second uninstall fails
    # with "does not exist", which is only logged.
    h.wait_for_service_state(None, 15)
    mark = h.log_mark()
    r = h.uninstall_service()
    assert r.returncode == 0
    found = messages(h, h.log_since(mark))
    assert found[0] == ("INFO", "[kolva-helper] uninstalling service")
    assert found[1][0] == "ERROR"
    assert found[1][1].startswith("[kolva-helper] uninstall failed: Winapi(")
    assert found[1][1].endswith("(os error 1060))")

    # A new install registers the service afresh.
    mark = h.log_mark()
    assert h.install_service().returncode == 0
    assert ("INFO", "[service] installed kolva-helper as LocalSystem Windows service") in messages(h, h.log_since(mark))


def test_uninstall_of_a_stopped_service_deletes_it_without_a_stop(fresh_helper):
    h = fresh_helper
    h.stop_service()
    mark = h.log_mark()
    assert h.uninstall_service().returncode == 0
    found = [m for _, m in messages(h, h.log_since(mark))]
    assert found == ["[kolva-helper] uninstalling service",
                     "[service] uninstalled kolva-helper Windows service",
                     "[kolva-helper] service uninstalled"]
    h.wait_for_service_state(None, 15)


def test_arguments_that_are_not_commands_start_the_dispatcher_and_exit_0(helper):
    # Outside the service manager the dispatcher fails (Wine takes about ten seconds to say so),
    # so the runs go in parallel. They start half a second apart: Wine appends to a file from two
    # processes at the same instant without Windows' guarantee, and a line could be lost.
    mark = helper.log_mark()
    variants = [[], ["Install-Service"], ["install-service "], ["--install-service"], ["uninstall_service"]]
    procs = []
    for v in variants:
        procs.append(helper.popen(helper.exe("kolva-helper.exe"), *v, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        time.sleep(0.5)
    results = [p.communicate(timeout=60) for p in procs]
    assert [p.returncode for p in procs] == [0] * len(variants)
    assert results == [(b"", b"")] * len(variants), "a windowed program writes nothing to a terminal"
    found = messages(helper, helper.log_since(mark), "kolva_helper")
    assert found.count(("INFO", "[kolva-helper] starting service dispatcher")) == len(variants)
    failures = [m for level, m in found if level == "ERROR"]
    assert len(failures) == len(variants)
    assert all(m.startswith("[kolva-helper] service dispatcher failed: Winapi(") and m.endswith("(os error 1063))")
               for m in failures), failures
    assert helper.request(b'{"op":"Ping"}') == b'{"ok":true}'


def test_service_stops_by_itself_when_the_command_pipe_name_is_taken(fresh_helper):
    h = fresh_helper
    h.stop_service()
    mark = h.log_mark()
    with h.squat_pipe(r"\\.\pipe\kolva-helper"):
        h.run("sc", "start", "kolva-helper")
        text = h.wait_for_log(STOPPED_LINE, since=mark)
        h.wait_for_service_state("STOPPED", 15)
    found = messages(h, text, "kolva_helper")
    starting = found.index(("INFO", "[kolva-helper] pipe server starting"))
    level, line = found[starting + 1]
    assert level == "ERROR"
    assert line.startswith("[kolva-helper] pipe server exited with error: create first pipe instance: ")
    assert found[-1] == ("INFO", STOPPED_LINE)
    r = h.run("sc", "query", "kolva-helper")
    assert b"WIN32_EXIT_CODE    : 0" in r.stdout

    # With the name free again the service starts as usual.
    h.start_service()


def test_a_taken_events_pipe_name_leaves_the_command_pipe_working(fresh_helper):
    h = fresh_helper
    h.stop_service()
    mark = h.log_mark()
    with h.squat_pipe(r"\\.\pipe\kolva-helper-events"):
        h.start_service()
        text = h.wait_for_log("events pipe server exited with error", since=mark)
        assert h.request(b'{"op":"Ping"}') == b'{"ok":true}'
    errors = [m for level, m in messages(h, text, "kolva_helper") if level == "ERROR"]
    assert len(errors) == 1
    assert errors[0].startswith(
        "[kolva-helper] events pipe server exited with error: create first events pipe instance: ")
