"""The kill switch end to end: KillswitchEnable, KillswitchDisable and ForceWfpFlush on the command
pipe of the installed service, with the fwpuclnt stand-in beside it as the filtering engine. The
tests read the engine's objects from the stand-in's state file (tests/standins/README.md).

Wine's ConvertInterfaceAliasToLuid resolves the machine's own interfaces; "lo" always exists.
"""

from __future__ import annotations

import json
import subprocess
import time

import pytest

ENGINE_STATE = "fwpuclnt_state.json"
ENGINE_FAULTS = "fwpuclnt_faults.txt"
TARGET = "kolva_helper_lib::wfp_ctrl::windows_impl"
ADAPTER = "lo"
IF_TYPE_SOFTWARE_LOOPBACK = 24

PROVIDER = "a1b2c3d4-e5f6-7890-abcd-ef1234567890"
SUBLAYER = "9087654b-3210-fedc-ba98-76543210fedc"
CONNECT_V4 = "c38d57d1-05a7-4c33-904f-7fbceee60e82"
CONNECT_V6 = "4a72393b-319f-44bc-84c3-ba54dcb3b6b4"
RECV_ACCEPT_V4 = "e1cd9fe7-f4b5-4273-96c0-592e487b8650"
LOCAL_ADDRESS = "d9ee00de-c1ef-4617-bfe3-ffd8f5a08957"
REMOTE_ADDRESS = "b235ae9a-1d64-49b8-a44c-5ff3d9095045"
LOCAL_PORT = "0c1ba1af-5765-453f-af22-a8f791ac775b"
REMOTE_PORT = "c35a604d-d22b-4e1a-91b4-68f674ee674b"
PROTOCOL = "3971ef2b-623e-4f9a-8cb1-6e79b806b9a7"
LOCAL_INTERFACE = "4cd62a49-59c3-4969-b7f3-bda5d32890a4"
BLOCK, PERMIT = "FWP_ACTION_BLOCK", "FWP_ACTION_PERMIT"
ZERO_GUID = "00000000-0000-0000-0000-000000000000"
RPC_C_AUTHN_WINNT = 10


def cond(field, type_, value):
    return {"field": field, "match": "FWP_MATCH_EQUAL", "type": type_, "value": value}


def expected_rows(luid: int, servers: list[tuple[str, int]], port: int) -> list[tuple]:
    """(name, layer, action, weight, conditions) of every filter, in the order of adding."""
    udp = cond(PROTOCOL, "FWP_UINT8", 17)
    rows = [
        ("Kolva block-all IPv4 outbound", CONNECT_V4, BLOCK, 100, []),
        ("Kolva block-all IPv6 outbound", CONNECT_V6, BLOCK, 100, []),
        ("Kolva allow loopback", CONNECT_V4, PERMIT, 1000,
         [cond(LOCAL_ADDRESS, "FWP_V4_ADDR_MASK", {"addr": 0x7F000000, "mask": 0xFF000000})]),
        ("Kolva allow VPN interface IPv4", CONNECT_V4, PERMIT, 1000, [cond(LOCAL_INTERFACE, "FWP_UINT64", luid)]),
        ("Kolva allow VPN interface IPv6", CONNECT_V6, PERMIT, 1000, [cond(LOCAL_INTERFACE, "FWP_UINT64", luid)]),
    ]
    for text, number in servers:
        rows.append((f"Kolva allow server {text} port {port}", CONNECT_V4, PERMIT, 1000,
                     [cond(REMOTE_ADDRESS, "FWP_UINT32", number), cond(REMOTE_PORT, "FWP_UINT16", port)]))
    rows += [
        ("Kolva allow DNS UDP/53", CONNECT_V4, PERMIT, 1000, [udp, cond(REMOTE_PORT, "FWP_UINT16", 53)]),
        ("Kolva allow DHCP outbound", CONNECT_V4, PERMIT, 1000, [udp, cond(REMOTE_PORT, "FWP_UINT16", 67)]),
        ("Kolva allow DHCP inbound", RECV_ACCEPT_V4, PERMIT, 1000, [udp, cond(LOCAL_PORT, "FWP_UINT16", 68)]),
        ("Kolva allow link-local", CONNECT_V4, PERMIT, 1000,
         [cond(REMOTE_ADDRESS, "FWP_V4_ADDR_MASK", {"addr": 0xA9FE0000, "mask": 0xFFFF0000})]),
    ]
    return rows


def engine(helper) -> dict:
    try:
        return json.loads((helper.standin_dir / ENGINE_STATE).read_text())
    except FileNotFoundError:
        return {"sessions": [], "providers": [], "sublayers": [], "filters": [], "calls": {}}


def kolva_objects(state: dict) -> tuple[list, list, list]:
    return ([p for p in state["providers"] if p["key"] == PROVIDER],
            [s for s in state["sublayers"] if s["key"] == SUBLAYER],
            [f for f in state["filters"] if f["provider"] == PROVIDER])


def rows_of(filters: list[dict]) -> list[tuple]:
    return [(f["name"], f["layer"], f["action"], f["weight"]["value"], f["conditions"]) for f in filters]


def dynamic_sessions(state: dict) -> list[dict]:
    return [s for s in state["sessions"] if s["dynamic"]]


def calls(helper, function: str) -> int:
    return engine(helper)["calls"].get(function, 0)


def enable(helper, servers, adapter=ADAPTER, port=443, timeout=30) -> dict:
    return helper.request_json({"op": "KillswitchEnable", "server_ips": servers, "adapter_name": adapter,
                                "server_port": port}, timeout=timeout)


OK = {"ok": True}


@pytest.fixture
def ks(helper):
    """The shared service, with the kill switch off and no engine faults around each test."""
    faults = helper.standin_dir / ENGINE_FAULTS
    faults.unlink(missing_ok=True)
    assert helper.request_json({"op": "KillswitchDisable"}) == OK
    yield helper
    faults.unlink(missing_ok=True)
    if helper.service_state() != "RUNNING":
        helper.start_service()
    assert helper.request_json({"op": "KillswitchDisable"}) == OK


def test_enable_puts_the_filter_table_in_force_in_one_dynamic_session(ks):
    mark = ks.log_mark()
    assert enable(ks, ["10.0.0.1", "2001:db8::1", "192.168.1.20"]) == OK

    state = engine(ks)
    providers, sublayers, filters = kolva_objects(state)
    luid = filters[3]["conditions"][0]["value"]
    assert luid >> 48 == IF_TYPE_SOFTWARE_LOOPBACK, hex(luid)
    assert rows_of(filters) == expected_rows(luid, [("10.0.0.1", 0x0A000001), ("192.168.1.20", 0xC0A80114)], 443)
    [session] = dynamic_sessions(state)
    assert (session["flags"], session["authn_service"], session["auth_identity"], session["txn_flags"]) == (
        1, RPC_C_AUTHN_WINNT, False, 0)
    assert session["record"] == {"key": ZERO_GUID, "name": None, "description": None, "txn_wait_ms": 0,
                                 "process_id": 0, "sid": False, "username": None, "kernel_mode": False}
    for f in filters:
        assert (f["sublayer"], f["flags"], f["description"], f["session"]) == (SUBLAYER, 0, None, session["id"])
        assert f["weight"]["type"] == "FWP_UINT64"
        # No key of our own (the engine's carry its marker), no data, context or security descriptor.
        assert f["key"].startswith("4b4f4c56-")
        assert (f["provider_data_size"], f["raw_context"], f["security_descriptor"]) == (0, 0, False)
    assert providers == [{"key": PROVIDER, "name": "Kolva VPN", "description": "Kolva VPN kill-switch provider",
                          "flags": 0, "provider_data_size": 0, "service_name": None,
                          "security_descriptor": False, "session": session["id"]}]
    assert [(s["name"], s["description"], s["flags"], s["provider"], s["weight"], s["provider_data_size"],
             s["security_descriptor"]) for s in sublayers] == [
        ("Kolva KillSwitch", "Kolva VPN kill-switch sublayer", 0, PROVIDER, 0xFFFE, 0, False)]

    log = ks.log_messages(ks.log_since(mark))
    messages = [(line.level, line.message) for line in log if line.target == TARGET]
    assert messages[0] == ("INFO", "[wfp_ctrl] killswitch_enable: adapter='lo', "
                                   "server_ips=[\"10.0.0.1\", \"2001:db8::1\", \"192.168.1.20\"], port=443")
    assert messages[-1] == ("INFO", "[wfp_ctrl] kill-switch enabled successfully")


def test_ipv6_servers_add_nothing(ks):
    mark = ks.log_mark()
    assert enable(ks, ["2001:db8::1", "::ffff:10.0.0.1"], port=8443) == OK
    _, _, filters = kolva_objects(engine(ks))
    assert len(filters) == 9
    assert not any(f["name"].startswith("Kolva allow server") for f in filters)
    debug = [line.message for line in ks.log_messages(ks.log_since(mark)) if line.level == "DEBUG"]
    assert "[wfp_ctrl] skipping IPv6 server allow for 2001:db8::1 (D-13 blocks all IPv6)" in debug
    assert "[wfp_ctrl] skipping IPv6 server allow for ::ffff:10.0.0.1 (D-13 blocks all IPv6)" in debug


def test_second_enable_replaces_the_first_session(ks):
    assert enable(ks, ["10.0.0.1"]) == OK
    [first] = dynamic_sessions(engine(ks))
    mark = ks.log_mark()
    assert enable(ks, ["10.0.0.2", "10.0.0.3"]) == OK

    state = engine(ks)
    [second] = dynamic_sessions(state)
    assert second["id"] != first["id"]
    providers, sublayers, filters = kolva_objects(state)
    assert len(providers) == len(sublayers) == 1
    assert len(filters) == 11
    assert {f["session"] for f in filters} == {second["id"]}
    assert [f["name"] for f in filters if "server" in f["name"]] == [
        "Kolva allow server 10.0.0.2 port 443", "Kolva allow server 10.0.0.3 port 443"]
    text = ks.log_since(mark)
    assert "[wfp_ctrl] provider already exists — idempotent" in text
    assert "[wfp_ctrl] sublayer already exists — idempotent" in text


def test_disable_leaves_nothing_of_the_provider(ks):
    assert enable(ks, ["10.0.0.1"]) == OK
    mark = ks.log_mark()
    assert ks.request_json({"op": "KillswitchDisable"}) == OK

    state = engine(ks)
    assert kolva_objects(state) == ([], [], [])
    assert dynamic_sessions(state) == []
    assert "[wfp_ctrl] kill-switch disabled" in ks.log_since(mark)
    # Found by the provider alone: no layer, overlapping, every action.
    assert state["last_enum_template"] == {"provider": PROVIDER, "layer": ZERO_GUID, "enum_type": 1, "flags": 0,
                                           "provider_context_template": False, "conditions": 0,
                                           "action_mask": 0xFFFFFFFF, "callout": False}


def test_force_flush_while_on_removes_the_objects_and_keeps_the_session(ks):
    assert enable(ks, ["10.0.0.1"]) == OK
    [session] = dynamic_sessions(engine(ks))
    mark = ks.log_mark()
    assert ks.request_json({"op": "ForceWfpFlush"}) == OK

    state = engine(ks)
    assert kolva_objects(state) == ([], [], [])
    assert dynamic_sessions(state) == [session]
    text = ks.log_since(mark)
    assert text.count("[wfp_ctrl] deleted Kolva filter id=") == 10
    assert "[wfp_ctrl] sublayer removed" in text and "[wfp_ctrl] provider removed" in text
    assert "[wfp_ctrl] orphan cleanup complete" in text

    # The held session is still the kill switch's: a disable ends it.
    assert ks.request_json({"op": "KillswitchDisable"}) == OK
    assert dynamic_sessions(engine(ks)) == []


def test_failed_enable_leaves_the_earlier_kill_switch_in_force(ks):
    assert enable(ks, ["10.0.0.1"]) == OK
    before = engine(ks)
    (ks.standin_dir / ENGINE_FAULTS).write_text("FwpmFilterAdd0 4 0x80320025\n")

    answer = enable(ks, ["10.0.0.2"])

    assert answer == {"ok": False,
                      "error": "[wfp_ctrl] add LUID allow IPv4: [wfp_ctrl] FwpmFilterAdd0 failed: 0x80320025"}
    after = engine(ks)
    assert kolva_objects(after) == kolva_objects(before)
    assert dynamic_sessions(after) == dynamic_sessions(before)
    assert after["calls"]["FwpmTransactionAbort0"] == before["calls"].get("FwpmTransactionAbort0", 0) + 1


def test_adapter_that_never_appears_is_refused_after_about_six_seconds(ks):
    opens = calls(ks, "FwpmEngineOpen0")
    started = time.monotonic()
    answer = enable(ks, ["10.0.0.1"], adapter="kolva-missing")
    elapsed = time.monotonic() - started

    assert answer["ok"] is False
    assert answer["error"].startswith("[wfp_ctrl] ConvertInterfaceAliasToLuid('kolva-missing') did not resolve "
                                      "after waiting for adapter: Some(WIN32_ERROR(")
    assert 5.5 < elapsed < 20, elapsed
    assert calls(ks, "FwpmEngineOpen0") == opens
    assert kolva_objects(engine(ks)) == ([], [], [])


def test_stopping_the_service_ends_its_session(ks):
    assert enable(ks, ["10.0.0.1"]) == OK
    assert dynamic_sessions(engine(ks))
    ks.stop_service()
    # The next client of the engine sees what the ended process left.
    assert ks.run("wfp_probe.exe", "open-close").returncode == 0

    state = engine(ks)
    assert dynamic_sessions(state) == []
    assert kolva_objects(state) == ([], [], [])
    ks.start_service()


def test_objects_left_by_an_earlier_process_are_removed_at_service_start(ks):
    ks.stop_service()
    state = engine(ks)
    state["providers"].append({"key": PROVIDER, "name": "Kolva VPN", "description": None, "flags": 0,
                               "provider_data_size": 0, "service_name": None, "security_descriptor": False,
                               "session": None})
    state["sublayers"].append({"key": SUBLAYER, "name": "Kolva KillSwitch", "description": None, "flags": 0,
                               "provider": PROVIDER, "provider_data_size": 0, "weight": 0xFFFE,
                               "security_descriptor": False, "session": None})
    for i, (name, layer) in enumerate([("Kolva block-all IPv4 outbound", CONNECT_V4),
                                       ("Kolva block-all IPv6 outbound", CONNECT_V6),
                                       ("Kolva allow DHCP inbound", RECV_ACCEPT_V4)]):
        state["filters"].append({"id": 90001 + i, "key": f"4b4f4c56-0000-4000-8000-00000001600{i}",
                                 "name": name, "description": None, "flags": 0, "provider": PROVIDER,
                                 "provider_data_size": 0, "layer": layer, "sublayer": SUBLAYER,
                                 "weight": {"type": "FWP_UINT64", "value": 100}, "action": BLOCK,
                                 "conditions": [], "raw_context": 0, "security_descriptor": False,
                                 "session": None})
    (ks.standin_dir / ENGINE_STATE).write_text(json.dumps(state))
    mark = ks.log_mark()

    ks.start_service()

    assert kolva_objects(engine(ks)) == ([], [], [])
    text = ks.log_since(mark)
    for i in range(3):
        assert f"[wfp_ctrl] deleted Kolva filter id={90001 + i}" in text
    assert "[wfp_ctrl] checking for orphaned Kolva WFP filters" in text
    assert "[wfp_ctrl] orphan cleanup complete" in text
    assert text.index("[wfp_ctrl] orphan cleanup complete") < text.index("[kolva-helper] WFP orphan cleanup complete")


def test_wines_own_engine_refuses_after_the_adapter_is_found(make_helper):
    h = make_helper()
    (h.install_dir / "fwpuclnt.dll").unlink()
    h.install_service()

    assert enable(h, ["10.0.0.1"]) == {"ok": False, "error": "[wfp_ctrl] FwpmEngineOpen0 failed: 0x000006E4"}
    text = h.log_text()
    assert "[wfp_ctrl] cleanup_orphaned_wfp: cannot open WFP engine: [wfp_ctrl] FwpmEngineOpen0 failed: " \
           "0x000006E4" in text
    assert "[pipe_server] killswitch_enable failed: [wfp_ctrl] FwpmEngineOpen0 failed: 0x000006E4" in text


def test_engine_drops_the_session_of_a_process_that_was_killed(helper):
    probe = helper.popen(helper.exe("wfp_probe.exe"), "hold", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    try:
        assert probe.stdout.readline().strip() == b"held"
        held = {f["id"] for f in engine(helper)["filters"] if f["name"] == "probe"}
        assert len(held) == 1
    finally:
        probe.kill()
        probe.wait()
    # Killed: no orderly exit. The next client of the engine finds the owner gone.
    assert helper.run("wfp_probe.exe", "open-close").returncode == 0
    state = engine(helper)
    assert not held & {f["id"] for f in state["filters"]}
    assert not [p for p in state["providers"] if p["name"] == "probe"]


# What the engine answers for a condition it cannot take: the service's filters pass only because
# their fields and types are ones that Windows takes on those layers.
@pytest.mark.parametrize("field, type_, value, status", [
    (REMOTE_PORT, "uint16", ["53"], 0),
    (PROTOCOL, "uint8", ["17"], 0),
    (LOCAL_INTERFACE, "uint64", ["0x18000000000000"], 0),
    (LOCAL_ADDRESS, "v4mask", ["0x7F000000", "0xFF000000"], 0),
    (REMOTE_ADDRESS, "uint32", ["0x0A000001"], 0),
    (REMOTE_PORT, "uint32", ["53"], 0x80320027),
    (PROTOCOL, "uint16", ["17"], 0x80320027),
    (LOCAL_INTERFACE, "uint32", ["1"], 0x80320027),
    (PROVIDER, "uint8", ["17"], 0x80320002),
    (REMOTE_ADDRESS, "v4mask", ["0xA9FE0000", "0xFF00FF00"], 0x8032001F),
])
def test_engine_takes_only_the_condition_fields_and_types_of_its_layers(helper, field, type_, value, status):
    r = helper.run("wfp_probe.exe", "condition", field, type_, *value)
    assert r.returncode == 0, r
    assert r.stdout.decode().strip() == f"status 0x{status:08X}"
    assert not [f for f in engine(helper)["filters"] if f["name"] == "probe condition"]
