"""The command pipe and the events pipe of the running service, through pipe_client.exe.

Every test leaves the session's service running and answering. The server loops' failure paths
that a real system cannot be made to show (instances that cannot be created, failed writes to a
known client) are covered by the native tests with fake pipe instances.
"""

import struct
import subprocess
import time

import pytest

LOOP = "kolva_helper_lib::pipe_server::windows_impl"
EVENTS = "kolva_helper_lib::events::windows_impl"
DACL = "[pipe_server] pipe DACL (static IU+SY): D:(A;;GRGWGX;;;IU)(A;;GRGWGX;;;SY)"
CONNECTED = "[pipe_server] client connected"
PING = b'{"op":"Ping"}'
OK = b'{"ok":true}'
LIMIT = 1_048_576
COMMAND_PIPE = r"\\.\pipe\kolva-helper"
EVENTS_PIPE = r"\\.\pipe\kolva-helper-events"
# The service's descriptor, "D:(A;;GRGWGX;;;IU)(A;;GRGWGX;;;SY)", as the system keeps it on a pipe:
# Windows maps the generic rights to the pipe's own, FILE_GENERIC_READ | FILE_GENERIC_WRITE |
# FILE_GENERIC_EXECUTE (0x1201bf); Wine 8 keeps the generic rights and writes them in its own order.
# A pipe made without the descriptor reads back as "" under Wine and as the creator's default DACL
# under Windows.
STORED_DACLS = {
    "D:(A;;0x1201bf;;;IU)(A;;0x1201bf;;;SY)",
    "D:(A;;GXGWGR;;;IU)(A;;GXGWGR;;;SY)",
}


def frame(payload: bytes) -> bytes:
    return struct.pack("<I", len(payload)) + payload


def lines(helper, text, target=LOOP):
    return [(l.level, l.message) for l in helper.log_messages(text) if l.target == target]


def closed_after_ms(output: bytes) -> int:
    """The time that `pipe_client hold` reports the server took to close the connection."""
    text = output.decode()
    assert text.startswith("closed after "), f"the server never closed the connection: {text!r}"
    return int(text.split()[2])


def test_ping_exchange_logs_its_lines_byte_for_byte(helper):
    mark = helper.log_mark()
    assert helper.request(PING) == OK
    text = helper.wait_for_log("[pipe_server] command: Ping", since=mark)
    # Connected, then the instance for the next client, then the request.
    assert lines(helper, text) == [("DEBUG", CONNECTED), ("INFO", DACL), ("INFO", "[pipe_server] command: Ping")]


def test_both_pipes_listen_from_the_start(helper):
    found = [(l.target, l.message) for l in helper.log_messages()]
    assert (LOOP, r"[pipe_server] listening on \\.\pipe\kolva-helper") in found
    assert (EVENTS, r"[events] listening on \\.\pipe\kolva-helper-events") in found
    # One descriptor line for every instance of either pipe, the events pipe's included.
    assert found.count((LOOP, DACL)) >= 2


@pytest.mark.parametrize("pipe", [COMMAND_PIPE, EVENTS_PIPE])
def test_the_descriptor_in_force_on_the_pipe_is_the_services(helper, pipe):
    # Read back by a client, from the pipe itself: the log line that names the SDDL says only what
    # the service meant to set.
    r = helper.pipe_client("--pipe", pipe, "dacl")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().strip() in STORED_DACLS
    assert helper.request(PING) == OK


def test_install_service_is_refused_and_not_logged_as_an_error(helper):
    mark = helper.log_mark()
    answer = helper.request(b'{"op":"InstallService","exe_path":"anything.exe"}')
    assert answer == (b'{"ok":false,"error":"InstallService must not be sent over the pipe '
                      b'(service is already running)"}')
    text = helper.wait_for_log("[pipe_server] command: InstallService", since=mark)
    assert ("INFO", '[pipe_server] command: InstallService { exe_path: "anything.exe" }') in lines(helper, text)
    assert [l for l in helper.log_messages(text) if l.level == "ERROR"] == []


@pytest.mark.parametrize("payload, reason", [
    (b'{"op":', "EOF while parsing a value at line 1 column 6"),
    (b"", "EOF while parsing a value at line 1 column 0"),
])
def test_unreadable_request_is_answered_with_the_readers_message(helper, payload, reason):
    mark = helper.log_mark()
    answer = helper.request_json(payload)
    assert answer == {"ok": False, "error": "JSON parse error: " + reason}
    text = helper.wait_for_log("[pipe_server] JSON parse error", since=mark)
    assert ("WARN", "[pipe_server] JSON parse error: " + reason) in lines(helper, text)


@pytest.mark.parametrize("request_, command, reason", [
    ({"op": "KillswitchEnable", "server_ips": ["203.0.113.5"], "adapter_name": "kolva0", "server_port": 0},
     '[pipe_server] command: KillswitchEnable { server_ips: ["203.0.113.5"], adapter_name: "kolva0", server_port: 0 }',
     "server_port must be in range 1\u201365535"),
    ({"op": "TunDown", "adapter_name": "no spaces"},
     '[pipe_server] command: TunDown { adapter_name: "no spaces" }',
     "adapter_name 'no spaces' contains invalid character ' '"),
])
def test_invalid_command_is_answered_with_the_validation_message(helper, request_, command, reason):
    mark = helper.log_mark()
    answer = helper.request(request_)
    assert answer == ('{"ok":false,"error":"validation error: ' + reason + '"}').encode()
    text = helper.wait_for_log("[pipe_server] validation failed", since=mark)
    assert lines(helper, text)[-2:] == [("INFO", command), ("WARN", "[pipe_server] validation failed: " + reason)]


def test_length_over_the_limit_is_refused_without_reading_the_payload(helper):
    mark = helper.log_mark()
    # A whole Ping frame follows the refused length: read as the payload, or as a request of its
    # own, it would show as a command in the log.
    r = helper.send_raw(struct.pack("<I", LIMIT + 1) + frame(PING))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b'{"ok":false,"error":"message too large"}'
    assert helper.request(PING) == OK
    text = helper.wait_for_log("[pipe_server] command: Ping", since=mark)
    assert ("WARN", "[pipe_server] oversized message (1048577 bytes)") in lines(helper, text)
    assert [m for _, m in lines(helper, text) if m.startswith("[pipe_server] command:")] == [
        "[pipe_server] command: Ping"]


def test_length_at_the_limit_is_read_whole(helper):
    payload = PING + b" " * (LIMIT - len(PING))
    assert helper.request(payload, timeout=60) == OK


@pytest.mark.parametrize("sent, line", [
    (b"", "[pipe_server] read length: early eof"),
    (b"\x05\x00", "[pipe_server] read length: early eof"),
    (struct.pack("<I", 10) + b'{"o', "[pipe_server] read payload: early eof"),
])
def test_client_that_leaves_early_gets_nothing_and_the_next_is_served(helper, sent, line):
    mark = helper.log_mark()
    r = helper.send_raw(sent, read=False)
    assert r.returncode == 0, r.stderr
    text = helper.wait_for_log(line, since=mark)
    assert ("DEBUG", line) in lines(helper, text)
    assert helper.request(PING) == OK


def test_silent_client_is_dropped_after_ten_seconds_while_the_next_waits(helper):
    mark = helper.log_mark()
    silent = helper.popen(helper.exe("pipe_client.exe"), "--timeout", "40", "hold", "30",
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        helper.wait_for_log(CONNECTED, since=mark)
        began = time.monotonic()
        assert helper.request(PING, timeout=30) == OK
        waited = time.monotonic() - began
        out, _ = silent.communicate(timeout=40)
    finally:
        if silent.poll() is None:
            silent.kill()
            silent.communicate()
    # The second client was served only once the silent one's ten seconds were over.
    assert 7.0 <= waited <= 13.0, waited
    assert 9_000 <= closed_after_ms(out) <= 12_000
    assert ("DEBUG", "[pipe_server] read length: timed out") in lines(helper, helper.log_since(mark))


def test_client_that_keeps_the_pipe_open_after_its_answer_is_dropped_within_two_seconds(helper):
    r = helper.pipe_client("--timeout", "30", "hold", "20", frame(PING).hex(), timeout=45)
    assert r.returncode == 0, r.stderr
    assert 1_500 <= closed_after_ms(r.stdout) <= 4_000
    assert helper.request(PING) == OK


def test_events_client_connects_and_stays_connected(helper):
    mark = helper.log_mark()
    with helper.events_listener(1, timeout=30) as listener:
        text = helper.wait_for_log("[events] client connected", since=mark)
        assert ("DEBUG", "[events] client connected") in lines(helper, text, EVENTS)
        time.sleep(2)
        assert listener.proc.poll() is None, "the events client was disconnected"
        # The command pipe is served meanwhile.
        assert helper.request(PING) == OK
        assert listener.proc.poll() is None


def test_first_instance_of_a_name_another_process_holds_is_refused(helper, make_helper):
    probe = helper.run("pipe_squatter.exe", COMMAND_PIPE, input=b"")
    if probe.stdout.strip() == b"holding":
        pytest.skip("Wine 8 does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE: another process can create the "
                    "first instance of a pipe name that the service holds; the failure path of the first "
                    "instance is covered natively")
    assert probe.stdout.strip() == b"refused 5"

    h = make_helper(install=True)
    h.stop_service()
    squatter = h.popen(h.exe("pipe_squatter.exe"), COMMAND_PIPE, stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert squatter.stdout.readline().strip() == b"holding"
        mark = h.log_mark()
        h.run("sc", "start", "kolva-helper")
        h.wait_for_service_state("STOPPED", 30)
        text = h.log_since(mark)
        assert [(l.level, l.message) for l in h.log_messages(text) if l.level == "ERROR"] == [
            ("ERROR", "[kolva-helper] pipe server exited with error: create first pipe instance: "
                      "create_with_security_attributes_raw: Access is denied. (os error 5)")]
    finally:
        squatter.communicate(input=b"", timeout=30)
