"""The DNS policy against Wine's real registry, the IPv6 null route against the netsh stand-in, and
the process runner under Wine's process creation, through tunnel_records_probe.exe.

The probe runs from the install folder of the shared harness (wine_harness.py), so a bare "netsh"
finds the stand-in there before Wine's own netsh. Each test gets an APPDATA of its own (the state
files live under it) and a clean stand-in state folder.
"""

from __future__ import annotations

import json
import shutil

import pytest

PROBE = "tunnel_records_probe.exe"
POLICY_ADD = ["interface", "ipv6", "add", "route", "::/0", "interface=1", "metric=1", "store=active"]
POLICY_DELETE = ["interface", "ipv6", "delete", "route", "::/0", "interface=1", "store=active"]
DASH = "\u2014"
DNS = "kolva_helper_lib::dns_protection"
NETSH = "kolva_helper_lib::ipv6_block::windows_impl"
IPV6 = "kolva_helper_lib::ipv6_block"


class Probe:
    def __init__(self, prefix, name: str):
        self.prefix = prefix
        self.appdata_win = "C:\\appdata-" + name
        self.appdata = prefix.drive_c / ("appdata-" + name)
        self.state_dir = self.appdata / "kolva-vpn"
        for leftover in ("network_state.json", "netsh_scenario.json", "netsh_calls.txt"):
            (prefix.standin_dir / leftover).unlink(missing_ok=True)

    def __call__(self, *args: str) -> list[str]:
        # Nothing here is timed, and a loaded machine slows Wine's process starts and pipes many
        # times over: the limit only stops a probe that hangs.
        r = self.prefix.run(PROBE, "--appdata", self.appdata_win, *args, timeout=300)
        assert r.returncode == 0, (r.returncode, r.stdout[:2000], r.stderr[:2000])
        return r.stdout.decode("utf-8").replace("\r\n", "\n").splitlines()

    def run(self, *program_and_args: str) -> dict:
        """What the process runner returned for one child; a failure shows what the probe printed
        in its place (the runner's error), not a JSON decoding error."""
        lines = self("run", *program_and_args)
        assert lines and lines[0].startswith("{"), [line[:2000] for line in lines[:5]]
        return json.loads(lines[0])

    def scenario(self, forced: dict) -> None:
        (self.prefix.standin_dir / "netsh_scenario.json").write_text(json.dumps(forced), encoding="utf-8")

    def routes(self) -> list[dict]:
        path = self.prefix.standin_dir / "network_state.json"
        return json.loads(path.read_text(encoding="utf-8"))["routes"] if path.exists() else []

    def netsh_calls(self) -> list[list[str]]:
        path = self.prefix.standin_dir / "netsh_calls.txt"
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()] if path.exists() else []


@pytest.fixture
def probe(prefix, request):
    return Probe(prefix, request.node.name.replace("[", "-").replace("]", "").replace(" ", "_"))


def applied(previous: str) -> str:
    return (f"log INFO {DNS} [dns_protection] DisableSmartNameResolution set to 1 (previous: {previous}) {DASH} "
            "A2-risk: may require reboot on some Windows builds")


@pytest.mark.parametrize("before, backup, shown, after", [
    (None, "null", "None", "no value"),
    (("4", "00000000"), "0", "Some(0)", "4 00000000"),
    (("1", "31000000"), "null", "None", "no value"),          # REG_SZ "1"
    (("5", "00000001"), "1", "Some(1)", "4 01000000"),        # REG_DWORD_BIG_ENDIAN 1
    (("4", "0100000000000000"), "null", "None", "no value"),  # eight bytes
], ids=["no-key", "dword-0", "string-1", "big-endian-1", "eight-bytes"])
def test_dns_policy_is_applied_and_restored_in_the_real_registry(probe, before, backup, shown, after):
    assert probe("reg-delete-key") == ["ok"]
    if before:
        assert probe("reg-set", *before) == ["ok"]
    assert probe("dns-apply") == [applied(shown), "ok"]
    assert probe("reg-get") == ["4 01000000"]
    assert (probe.state_dir / "dns_backup.json").read_bytes() == f'{{\n  "previous_value": {backup}\n}}'.encode()

    restored = probe("dns-restore")
    if after == "no value":
        assert restored == [f"log INFO {DNS} [dns_protection] DisableSmartNameResolution deleted (restored to absent)",
                            "ok"]
    else:
        number = int.from_bytes(bytes.fromhex(after.split()[1]), "little")
        assert restored == [f"log INFO {DNS} [dns_protection] DisableSmartNameResolution restored to {number}", "ok"]
    assert probe("reg-get") == [after], "the key stays, only the value goes"
    assert not (probe.state_dir / "dns_backup.json").exists()
    assert probe("dns-restore") == [f"log DEBUG {DNS} [dns_protection] no backup file; restore is a no-op", "ok"]


def test_a_second_apply_keeps_the_users_value(probe):
    probe("reg-delete-key")
    probe("reg-set", "4", "00000000")
    assert probe("dns-apply") == [applied("Some(0)"), "ok"]
    assert probe("dns-apply") == [applied("Some(0)"), "ok"]
    probe("dns-restore")
    assert probe("reg-get") == ["4 00000000"]


def test_a_value_set_since_a_kept_backup_is_what_the_restore_brings_back(probe):
    probe("reg-delete-key")
    # An apply recorded "no value" and never got to the registry; then an administrator set 0.
    probe.state_dir.mkdir(parents=True)
    (probe.state_dir / "dns_backup.json").write_bytes(b'{\n  "previous_value": null\n}')
    probe("reg-set", "4", "00000000")
    assert probe("dns-apply") == [applied("Some(0)"), "ok"]
    assert (probe.state_dir / "dns_backup.json").read_bytes() == b'{\n  "previous_value": 0\n}'
    probe("dns-restore")
    assert probe("reg-get") == ["4 00000000"]


@pytest.mark.parametrize("size", [2048, 2049, 12000])
def test_a_value_larger_than_the_first_buffer_is_read_whole(probe, size):
    data = bytes(i % 251 for i in range(size)).hex()
    probe("reg-delete-key")
    assert probe("reg-set", "3", data) == ["ok"]
    assert probe("reg-query") == ["3 " + data]
    # Not a four-byte number: the apply records no earlier value.
    assert probe("dns-apply") == [applied("None"), "ok"]


def test_a_backup_that_cannot_be_written_leaves_the_registry_and_no_temporary_file(probe):
    probe("reg-delete-key")
    (probe.state_dir / "dns_backup.json").mkdir(parents=True)
    [line] = probe("dns-apply")
    assert line.startswith("error: dns_protection: write backup: ") and line.endswith(")"), line
    assert probe("reg-get") == ["no key"]
    assert sorted(p.name for p in probe.state_dir.iterdir()) == ["dns_backup.json"]


def test_null_route_is_added_and_removed_through_netsh(probe):
    assert probe("ipv6-block") == [f"log INFO {NETSH} [ipv6_block] null-route ::/0 added via loopback", "ok"]
    assert (probe.state_dir / "ipv6_backup.json").read_bytes() == b'{\n  "route_added": true\n}'
    assert [(r["destination"], r["interface_index"], r["metric"], r["store"]) for r in probe.routes()] == [
        ("::/0", 1, 1, "active")]
    assert probe("ipv6-block") == [f"log INFO {NETSH} [ipv6_block] null-route ::/0 already present (idempotent)",
                                   "ok"]
    assert len(probe.routes()) == 1

    assert probe("ipv6-restore") == [f"log INFO {NETSH} [ipv6_block] null-route ::/0 removed", "ok"]
    assert probe.routes() == []
    assert not (probe.state_dir / "ipv6_backup.json").exists()
    assert probe("ipv6-restore") == [f"log DEBUG {IPV6} [ipv6_block] no backup file; restore is a no-op", "ok"]
    assert probe.netsh_calls() == [POLICY_ADD, POLICY_ADD, POLICY_DELETE]


def test_a_route_already_gone_counts_as_removed(probe):
    probe.state_dir.mkdir(parents=True)
    (probe.state_dir / "ipv6_backup.json").write_text('{"route_added": true}')
    assert probe("ipv6-restore") == [
        f"log INFO {NETSH} [ipv6_block] null-route ::/0 was not present (already removed)", "ok"]
    assert not (probe.state_dir / "ipv6_backup.json").exists()


@pytest.mark.parametrize("verb, forced, expected", [
    ("add", {"stdout": "Das Objekt ist bereits vorhanden.\r\n\r\n", "exit_code": 1},
     f"log WARN {NETSH} [ipv6_block] netsh add route returned exit code: 1: das objekt ist bereits vorhanden."),
    ("add", {"stdout": "", "exit_code": 3221225477},
     f"log WARN {NETSH} [ipv6_block] netsh add route returned exit code: 0xc0000005: "),
    ("delete", {"stdout": "Element nicht gefunden.\r\n", "stderr": "FEHLER", "exit_code": 1},
     f"log WARN {NETSH} [ipv6_block] netsh delete route returned exit code: 1: element nicht gefunden."),
], ids=["add-german", "add-crash", "delete-german"])
def test_unrecognised_netsh_answers_are_warned_and_still_succeed(probe, verb, forced, expected):
    probe.scenario({verb: forced})
    if verb == "delete":
        probe.state_dir.mkdir(parents=True)
        (probe.state_dir / "ipv6_backup.json").write_text('{"route_added": true}')
    lines = probe("ipv6-block" if verb == "add" else "ipv6-restore")
    # The classification text keeps netsh's line breaks, so the warning spans lines.
    assert "\n".join(lines).startswith(expected)
    assert lines[-1] == "ok"


def test_runner_starts_by_bare_name_and_reports_what_cannot_start(probe):
    result = probe.run("netsh", "interface", "ipv6", "show", "route")
    assert result["exit_code"] == 1
    assert bytes.fromhex(result["stdout"]) == b"The following command was not found: interface ipv6 show route.\r\n\r\n"
    [line] = probe("run", "no_such_program_anywhere")
    assert line.startswith("error: ") and line.endswith(" (os error 2)")


def test_runner_refuses_a_program_name_that_would_start_another_program(probe):
    # Quoted as it stands, 'C:\quoted" echo-args x' would start C:\quoted.exe with two arguments.
    shutil.copy2(probe.prefix.install_dir / PROBE, probe.prefix.drive_c / "quoted.exe")
    [line] = probe("run", 'C:\\quoted" echo-args x')
    assert line.startswith("error: ") and line.endswith(" (os error 87)"), line


def test_runner_passes_arguments_unchanged(probe):
    args = ["a b", "", 'say "hi"', "C:\\dir\\", "C:\\my dir\\", "tab\there", "\u0416"]
    result = probe.run("tunnel_records_probe", "echo-args", *args)
    assert json.loads(bytes.fromhex(result["stdout"]).decode("utf-8")) == args


def test_runner_drains_both_streams_and_keeps_the_exit_code(probe):
    result = probe.run("tunnel_records_probe", "flood", "3000000")
    assert result["exit_code"] == 0
    assert len(result["stdout"]) // 2 == 3000000 and len(result["stderr"]) // 2 == 3000000
    result = probe.run("tunnel_records_probe", "exit", "0xC0000005")
    assert result["exit_code"] == 0xC0000005


def test_runner_reads_past_a_write_of_nothing(probe):
    result = probe.run("tunnel_records_probe", "zero-write")
    assert bytes.fromhex(result["stdout"]) == b"after"
    assert bytes.fromhex(result["stderr"]) == b"after"


def test_runner_children_inherit_no_other_handles(probe):
    assert probe("inherit-check-plain") == ["leaked"], "the check must be able to see a leak"
    assert probe("inherit-check") == ["not inherited"]


def test_runner_leaks_no_handle_on_any_path(probe):
    assert probe("handle-check") == ["no leak"]
