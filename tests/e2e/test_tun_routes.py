"""The tunnel's route and DNS scripts through Wine's real process creation against the powershell
stand-in, and the proxy-host resolution through Wine's real resolver, by tun_routes_probe.exe.

The probe runs from the install folder of the shared harness (wine_harness.py), so the bare name
"powershell" finds the stand-in there. Each test starts from a simulated network with the tunnel
adapter and two default routes (the better one on interface 5).
"""

from __future__ import annotations

import json
import re
import shutil
from pathlib import Path

import pytest

PROBE = "tun_routes_probe.exe"
OPTIONS = ["-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"]
TARGET = "kolva_helper_lib::tun_ctrl::windows_impl"
ADAPTER = {"name": "kolva-tun0", "index": 17, "luid": 1234, "status": "Up", "owner": "xray"}
DEFAULT_ROUTES = [
    {"destination": "0.0.0.0/0", "interface_index": 9, "next_hop": "10.99.0.1", "metric": 50,
     "store": "persistent", "owner": "test"},
    {"destination": "0.0.0.0/0", "interface_index": 5, "next_hop": "192.168.1.1", "metric": 25,
     "store": "persistent", "owner": "test"},
]


FIXTURES = Path(__file__).resolve().parents[1] / "unit" / "tunnel" / "fixtures"


def fixture(name: str) -> str:
    """The script as the native tests expect it, byte for byte."""
    return (FIXTURES / name).read_bytes().decode("utf-8")


class Network:
    def __init__(self, prefix):
        self.prefix = prefix
        self.dir = prefix.standin_dir
        for leftover in ("network_state.json", "powershell_scenario.json", "powershell_calls.txt"):
            (self.dir / leftover).unlink(missing_ok=True)
        self.write({"adapters": [ADAPTER], "addresses": [
            {"interface_alias": "kolva-tun0", "ip": "169.254.7.7", "prefix_length": 16},
            {"interface_alias": "kolva-tun0", "ip": "fe80::7", "prefix_length": 64},
            {"interface_alias": "Ethernet", "ip": "192.168.1.20", "prefix_length": 24},
        ], "routes": list(DEFAULT_ROUTES), "dns_servers": []})

    def write(self, state: dict) -> None:
        (self.dir / "network_state.json").write_text(json.dumps(state), encoding="utf-8")

    def state(self) -> dict:
        return json.loads((self.dir / "network_state.json").read_text(encoding="utf-8"))

    def scenario(self, forced: dict) -> None:
        (self.dir / "powershell_scenario.json").write_text(json.dumps(forced), encoding="utf-8")

    def calls(self) -> list[list[str]]:
        path = self.dir / "powershell_calls.txt"
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()] if path.exists() else []

    def probe(self, *args: str, exe: str | None = None, env: dict[str, str] | None = None) -> list[str]:
        # Nothing here is timed; the limit only stops a probe that hangs.
        r = self.prefix.run(exe or PROBE, *args, timeout=300, env=env)
        assert r.returncode == 0, (r.returncode, r.stdout[:2000], r.stderr[:2000])
        return r.stdout.decode("utf-8").replace("\r\n", "\n").splitlines()


@pytest.fixture
def net(prefix):
    return Network(prefix)


def info(message: str) -> str:
    return f"log INFO {TARGET} {message}"


def test_routes_are_configured_through_powershell_and_verified(net):
    assert net.probe("configure-routes", "kolva-tun0", "10.8.0.2/+024", "203.0.113.7", "198.51.100.20") == [
        info("[tun_ctrl] configure_routes output: VERIFIED"), "ok"]

    [call] = net.calls()
    assert call[:5] == OPTIONS and len(call) == 6
    assert call[5] == fixture("route_script_two_bypass.ps1"), "the script arrives whole, as one argument"

    state = net.state()
    assert [a for a in state["addresses"] if a["interface_alias"] == "kolva-tun0"] == [
        {"interface_alias": "kolva-tun0", "ip": "fe80::7", "prefix_length": 64},
        {"interface_alias": "kolva-tun0", "ip": "10.8.0.2", "prefix_length": 24}]
    added = [(r["destination"], r["interface_index"], r["next_hop"], r["metric"], r["store"])
             for r in state["routes"] if r["owner"] == "powershell"]
    assert added == [
        ("203.0.113.7/32", 5, "192.168.1.1", 1, "active"),
        ("198.51.100.20/32", 5, "192.168.1.1", 1, "active"),
        ("0.0.0.0/1", 17, "10.8.0.3", 0, "active"),
        ("128.0.0.0/1", 17, "10.8.0.3", 0, "active"),
    ]
    assert [r for r in state["routes"] if r["owner"] == "test"] == DEFAULT_ROUTES, "the default routes stay"


def test_a_gateway_ending_in_255_routes_through_the_wrapped_next_hop(net):
    assert net.probe("configure-routes", "KOLVA-TUN0", "10.0.5.255/24")[-1] == "ok"
    assert [(r["destination"], r["next_hop"]) for r in net.state()["routes"] if r["owner"] == "powershell"] == [
        ("0.0.0.0/1", "10.0.5.0"), ("128.0.0.0/1", "10.0.5.0")]


@pytest.mark.parametrize("gateway, error", [
    ("fd00::2/64", "gateway 'fd00::2/64' not IPv4"),
    ("10.8.0.2", "gateway '10.8.0.2' missing prefix"),
    ("10.8.0.2/256", "gateway '10.8.0.2/256' bad prefix"),
], ids=["ipv6", "no-prefix", "prefix-256"])
def test_a_gateway_that_does_not_read_runs_no_script(net, gateway, error):
    assert net.probe("configure-routes", "kolva-tun0", gateway) == [f"error: {error}"]
    assert net.calls() == []


def test_a_prefix_the_adapter_refuses_is_decided_by_the_scripts_marker(net):
    assert net.probe("configure-routes", "kolva-tun0", "10.8.0.2/33") == [
        info("[tun_ctrl] configure_routes output: UNVERIFIED best=5 tun=17"),
        "error: routing not verified: UNVERIFIED best=5 tun=17"]


def test_without_a_default_route_the_script_stops_before_changing_anything(net):
    state = net.state()
    state["routes"] = []
    net.write(state)
    assert net.probe("configure-routes", "kolva-tun0", "10.8.0.2/24", "203.0.113.7")[-1] == \
        "error: routing not verified: ERR:no-default-route"
    assert net.state()["routes"] == []


def test_forced_output_is_judged_by_its_marker_words_alone(net):
    net.scenario({"route": {"stdout": "Warnung: \u00fcberholt\r\nVERIFIED\r\n",
                            "stderr": "New-NetRoute : Access denied\r\n", "exit_code": 1}})
    # The logged output keeps its line break, so it spans two lines of the probe's output.
    assert net.probe("configure-routes", "kolva-tun0", "10.8.0.2/24") == [
        info("[tun_ctrl] configure_routes output: Warnung: \u00fcberholt"), "VERIFIED",
        f"log WARN {TARGET} [tun_ctrl] configure_routes stderr: New-NetRoute : Access denied",
        "ok"]
    net.scenario({"route": {"stdout": "VERIFIED\r\nUNVERIFIED best=5 tun=17\r\n"}})
    assert "\n".join(net.probe("configure-routes", "kolva-tun0", "10.8.0.2/24")).endswith(
        "\nerror: routing not verified: VERIFIED\nUNVERIFIED best=5 tun=17")


def test_adapter_dns_is_set_and_read_back(net):
    assert net.probe("set-dns", "kolva-tun0", "1.1.1.1", "2606:4700:4700::1111", "1.1.1.1") == [
        info("[tun_ctrl] set_adapter_dns output: DNS-SET=1.1.1.1,1.1.1.1"), "ok"]
    assert net.state()["dns_servers"] == [
        {"interface_alias": "kolva-tun0", "servers": ["1.1.1.1", "2606:4700:4700::1111", "1.1.1.1"]}]
    [call] = net.calls()
    assert call[:5] == OPTIONS and call[5] == fixture("dns_script.ps1")


def test_ipv6_dns_servers_alone_are_not_an_assignment(net):
    assert net.probe("set-dns", "kolva-tun0", "2606:4700:4700::1111") == [
        info("[tun_ctrl] set_adapter_dns output: ERR:dns-empty"), "error: DNS not assigned: ERR:dns-empty"]


def test_a_missing_adapter_fails_both_scripts_after_the_wait(net):
    net.write({"adapters": [], "routes": list(DEFAULT_ROUTES)})
    assert net.probe("configure-routes", "kolva-tun0", "10.8.0.2/24")[-1] == \
        "error: routing not verified: ERR:no-adapter"
    assert net.probe("set-dns", "kolva-tun0", "1.1.1.1")[-1] == "error: DNS not assigned: ERR:no-adapter"
    state = net.state()
    assert state["routes"] == DEFAULT_ROUTES and state.get("dns_servers", []) == []


def test_powershell_that_cannot_be_started_is_a_spawn_error(net):
    # A copy of the probe in a folder without the stand-in, on a machine without PowerShell: Wine
    # has a powershell of its own, which prints nothing; switched off, it cannot be started.
    no_powershell = {"WINEDLLOVERRIDES": net.prefix.env["WINEDLLOVERRIDES"] + ";powershell.exe=d"}
    elsewhere = net.prefix.drive_c / "no-powershell"
    elsewhere.mkdir(exist_ok=True)
    shutil.copy2(net.prefix.install_dir / PROBE, elsewhere / PROBE)
    for command in (["configure-routes", "kolva-tun0", "10.8.0.2/24"], ["set-dns", "kolva-tun0", "1.1.1.1"]):
        [line] = net.probe(*command, exe="C:\\no-powershell\\" + PROBE, env=no_powershell)
        # Windows says the file is not found (2); Wine, that its switched-off module is not (126).
        assert re.fullmatch(r"error: spawn powershell: \S.* \(os error (2|126)\)", line), line
    assert net.calls() == []


def test_hosts_resolve_through_the_system_resolver(net):
    assert net.probe("resolve", "192.0.2.5", "localhost", "::1", "192.0.2.5") == ['ips ["192.0.2.5","127.0.0.1"]']
