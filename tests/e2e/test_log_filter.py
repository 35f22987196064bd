"""The log filter's regular expression (the part of RUST_LOG after "/") in the running service,
under Wine: a message of about 1 MiB (the command line logs a request's fields in full) against
patterns that used to overflow the service's stack or take exponential time, and a pattern that
cannot be compiled safely, which filters nothing.

The service manager does not pass the test's environment to the service. The machine-wide
environment in the registry does reach it, once the prefix starts afresh: each test sets RUST_LOG
there in a prefix of its own and restarts that prefix before it installs the service.
"""

import json

PING = b'{"op":"Ping"}'

MACHINE_ENVIRONMENT = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
MAX_REQUEST_BYTES = 1_048_576


def service_with_log_filter(make_helper, setting):
    h = make_helper(install=False)
    r = h.run("reg", "add", MACHINE_ENVIRONMENT, "/v", "RUST_LOG", "/d", setting, "/f")
    assert r.returncode == 0, r
    h.stop()
    h.start_idle(h.exe("idle.exe"))
    assert h.install_service().returncode == 0
    return h


def oversized_tun_down():
    """A TunDown as large as a request may be; validation refuses its adapter name."""
    frame = '{"op":"TunDown","adapter_name":"%s"}'
    name = "a" * (MAX_REQUEST_BYTES - len(frame % ""))
    return name, (frame % name).encode()


def test_a_mebibyte_message_against_long_running_patterns_neither_crashes_nor_stalls_the_service(make_helper):
    # The pattern that overflowed the stack under Wine on a 10 KB message, and beside it nested
    # quantifiers that ran for minutes on a handful of characters.
    h = service_with_log_filter(make_helper, r"debug/command.*\}|a*****b")
    name, request = oversized_tun_down()
    assert len(request) == MAX_REQUEST_BYTES
    mark = h.log_mark()

    answer = json.loads(h.request(request, timeout=60))
    assert answer["ok"] is False
    assert answer["error"].startswith("validation error: adapter_name 'aaaa")

    # The command line (matched at its closing brace, a mebibyte in) is written whole; the line
    # about the failed validation holds neither "command" nor "b" and is left out.
    text = h.wait_for_log('" }\n', since=mark, timeout=60)
    messages = [line.message for line in h.log_messages(text)]
    assert messages == ['[pipe_server] command: TunDown { adapter_name: "%s" }' % name]

    # The service lives on and still filters: a Ping is answered and its line is dropped.
    assert h.request(PING) == b'{"ok":true}'
    assert h.service_state() == "RUNNING"
    assert "command: Ping" not in h.log_since(mark)
    assert "[kolva-helper] pipe server starting" not in h.log_text()


def test_a_pattern_that_cannot_be_compiled_safely_filters_nothing(make_helper):
    # A count past 32 bits: refused when the filter is parsed, the level still applies.
    h = service_with_log_filter(make_helper, "info/a{99999999999999999999}")
    mark = h.log_mark()
    assert h.request(PING) == b'{"ok":true}'
    text = h.wait_for_log("[pipe_server] command: Ping", since=mark)
    assert "[kolva-helper] pipe server starting" in h.log_text()
    assert "[pipe_server] client connected" not in text  # a debug line
