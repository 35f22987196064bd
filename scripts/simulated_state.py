#!/usr/bin/python3
"""Prints the simulated machine of `scripts/run.sh` for a person to read: the network that the
stand-ins keep (adapters with addresses and DNS servers, routes), the DNS policy value in the
registry, the running xray, the kill switch's filters in the filtering engine's stand-in, and
where the service keeps its log and records.

    simulated_state.py PREFIX STANDIN_DIR RECORDS_DIR LOG_DIR

The stand-ins' files are described in tests/standins/README.md. The registry value is read with
`wine reg` (the prefix's registry file on disk may lag behind), so WINEPREFIX must name PREFIX.
"""

from __future__ import annotations

import ipaddress
import json
import subprocess
import sys
from pathlib import Path

import wine_prefix

POLICY_KEY = r"HKLM\SOFTWARE\Policies\Microsoft\Windows NT\DNSClient"
POLICY_VALUE = "DisableSmartNameResolution"
PROVIDER = "a1b2c3d4-e5f6-7890-abcd-ef1234567890"

LAYERS = {
    "c38d57d1-05a7-4c33-904f-7fbceee60e82": "ALE_AUTH_CONNECT_V4",
    "4a72393b-319f-44bc-84c3-ba54dcb3b6b4": "ALE_AUTH_CONNECT_V6",
    "e1cd9fe7-f4b5-4273-96c0-592e487b8650": "ALE_AUTH_RECV_ACCEPT_V4",
    "a3b42c97-9f04-4672-b87e-cee9c483257f": "ALE_AUTH_RECV_ACCEPT_V6",
}
FIELDS = {
    "d9ee00de-c1ef-4617-bfe3-ffd8f5a08957": "local address",
    "b235ae9a-1d64-49b8-a44c-5ff3d9095045": "remote address",
    "0c1ba1af-5765-453f-af22-a8f791ac775b": "local port",
    "c35a604d-d22b-4e1a-91b4-68f674ee674b": "remote port",
    "3971ef2b-623e-4f9a-8cb1-6e79b806b9a7": "protocol",
    "4cd62a49-59c3-4969-b7f3-bda5d32890a4": "local interface",
}
PROTOCOLS = {6: "TCP", 17: "UDP", 1: "ICMP"}


def read_json(path: Path):
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None


def table(rows: list[list[str]], indent: str = "  ") -> str:
    if not rows:
        return indent + "(none)"
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return "\n".join(indent + "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows)


def network(standin_dir: Path) -> str:
    state = read_json(standin_dir / "network_state.json") or {}
    adapters = state.get("adapters", [])
    names = {1: "loopback"} | {a.get("index"): a.get("name") for a in adapters}
    rows = [["name", "index", "luid", "status", "made by", "IPv4 addresses", "DNS servers"]]
    for a in adapters:
        alias = str(a.get("name", "")).lower()
        addresses = [f"{x['ip']}/{x['prefix_length']}" for x in state.get("addresses", [])
                     if str(x.get("interface_alias", "")).lower() == alias]
        dns = [s for x in state.get("dns_servers", []) if str(x.get("interface_alias", "")).lower() == alias
               for s in x.get("servers", [])]
        owner = a.get("owner", "")
        if owner == "xray" and "pid" in a:
            owner = f"xray (pid {a['pid']})"
        rows.append([str(a.get("name", "")), str(a.get("index", "")), str(a.get("luid", "-")),
                     str(a.get("status", "")), owner, ", ".join(addresses) or "-", ", ".join(dns) or "-"])
    routes = [["destination", "interface", "next hop", "metric", "store", "made by"]]
    for r in state.get("routes", []):
        index = r.get("interface_index")
        where = f"{index} ({names.get(index, '?')})"
        note = "   <- IPv6 null route" if r.get("destination") == "::/0" and index == 1 else ""
        routes.append([str(r.get("destination", "")), where, str(r.get("next_hop", "")), str(r.get("metric", "")),
                       str(r.get("store", "")), str(r.get("owner", "")) + note])
    return ("Adapters (simulated)\n" + table(rows if adapters else []) + "\n\n"
            "Routes (simulated)\n" + table(routes if len(routes) > 1 else []))


def policy() -> str:
    try:
        r = subprocess.run(["wine", "reg", "query", POLICY_KEY, "/v", POLICY_VALUE], capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=120)
        out = r.stdout.decode(errors="replace")
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"  cannot read it: {e}"
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[0] == POLICY_VALUE:
            value = parts[2]
            with_int = int(value, 0) if value.lower().startswith("0x") else value
            return f"  {POLICY_KEY}\\{POLICY_VALUE} = {parts[1]} {with_int}"
    return f"  {POLICY_KEY}\\{POLICY_VALUE} is not set"


def running_xray(prefix: Path, records_dir: Path) -> str:
    lines = []
    for _, argv in wine_prefix.processes(prefix):
        if argv and argv[0].lower().endswith("xray.exe"):
            lines.append("  running: " + " ".join(argv))
    tun_state = read_json(records_dir / "tun_state.json")
    if tun_state and tun_state.get("xray_pid"):
        lines.append(f"  the service's record names xray pid {tun_state['xray_pid']}")
    return "\n".join(lines) if lines else "  not running"


def condition_text(c: dict, adapters: dict) -> str:
    field = FIELDS.get(c.get("field"), c.get("field"))
    value, kind = c.get("value"), c.get("type")
    if kind == "FWP_UINT32" and "address" in field:
        text = str(ipaddress.IPv4Address(value))
    elif kind == "FWP_V4_ADDR_MASK":
        net = ipaddress.IPv4Network((value["addr"], bin(value["mask"]).count("1")), strict=False)
        text = str(net)
    elif field == "protocol":
        text = PROTOCOLS.get(value, str(value))
    elif field == "local interface":
        # Wine answers the kill switch's adapter lookup from the host's own interfaces.
        known = adapters.get(value) or ("a loopback interface of the host" if value >> 48 == 24 else None)
        text = f"luid {value}" + (f" ({known})" if known else "")
    else:
        text = json.dumps(value)
    match = "" if c.get("match") == "FWP_MATCH_EQUAL" else f" ({c.get('match')})"
    return f"{field} = {text}{match}"


def kill_switch(standin_dir: Path) -> str:
    engine = read_json(standin_dir / "fwpuclnt_state.json") or {}
    filters = [f for f in engine.get("filters", []) if f.get("provider") == PROVIDER]
    state = read_json(standin_dir / "network_state.json") or {}
    adapters = {a.get("luid"): a.get("name") for a in state.get("adapters", []) if "luid" in a}
    sessions = {s.get("id"): s for s in engine.get("sessions", [])}
    if not filters:
        return "  off: no filter of the provider Kolva VPN"
    owners = sorted({f.get("session") for f in filters}, key=str)
    head = []
    for owner in owners:
        s = sessions.get(owner)
        head.append(f"  on: {len(filters)} filters in "
                    + (f"the dynamic session of process {s.get('pid')}" if s and s.get("dynamic") else
                       "no dynamic session (they outlive the service)"))
    rows = [["name", "layer", "action", "weight", "conditions"]]
    for f in filters:
        weight = f.get("weight", {})
        weight_text = str(weight.get("value")) if isinstance(weight, dict) else str(weight)
        conditions = "; ".join(condition_text(c, adapters) for c in f.get("conditions", [])) or "-"
        rows.append([f.get("name", ""), LAYERS.get(f.get("layer"), f.get("layer", "")),
                     str(f.get("action", "")).removeprefix("FWP_ACTION_"), weight_text, conditions])
    return "\n".join(head) + "\n" + table(rows)


def files(prefix: Path, records_dir: Path, log_dir: Path) -> str:
    rows = []
    for folder in (log_dir, records_dir):
        rel = folder.relative_to(prefix / "drive_c")
        present = sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []
        rows.append(["C:\\" + "\\".join(rel.parts) + "\\", ", ".join(present) or "(empty)"])
    return table(rows)


def main() -> int:
    if len(sys.argv) != 5:
        print("usage: simulated_state.py PREFIX STANDIN_DIR RECORDS_DIR LOG_DIR", file=sys.stderr)
        return 1
    prefix, standin_dir, records_dir, log_dir = (Path(a) for a in sys.argv[1:])
    print(network(standin_dir))
    print("\nDNS policy (registry of the prefix)\n" + policy())
    print("\nxray\n" + running_xray(prefix, records_dir))
    print("\nKill switch (filtering engine stand-in)\n" + kill_switch(standin_dir))
    print(f"\nThe service's log and records (drive C: is {prefix / 'drive_c'})\n" + files(prefix, records_dir, log_dir))
    return 0


if __name__ == "__main__":
    sys.exit(main())
