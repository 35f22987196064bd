r"""The Wine prefix that kolva-helper runs in: one layout for scripts/run.sh and the Wine tests.

Layout inside a prefix (Windows paths):
    C:\Program Files\Kolva VPN\    install folder: kolva-helper.exe, the test tools
                                    (pipe_client.exe, idle.exe, ...) and, unless plain, every
                                    stand-in DLL and exe built under build/windows/tests/standins/*,
                                    plus standin_dir.txt naming the stand-ins' state folder
    C:\kolva-standin\               the stand-ins' shared state folder (also handed to the
                                    programs that tests run, as KOLVA_STANDIN_DIR)
    C:\ProgramData\kolva-vpn\logs\  the log folder (kolva-helper.log); the service, which Wine
                                    gives ProgramData=C:\users\Public, writes to the same folder
    C:\users\<Unix user>\AppData\Roaming\kolva-vpn\
                                    the service's tunnel records: Wine gives the LocalSystem
                                    service the profile folder of the prefix's user
    C:\kolva-idle.ready             made by idle.exe once it runs inside the prefix

ProgramData: a service started by services.exe gets ProgramData=C:\users\Public, every other
process C:\ProgramData. A booted prefix has C:\users\Public as a link to C:\ProgramData, so the
service and the command-line runs share one log folder, as on Windows. The link sits above
kolva-vpn: the service refuses a kolva-vpn or logs folder that is itself a link.

From a shell:
    python3 scripts/wine_prefix.py boot PREFIX             boot a new prefix and share ProgramData
    python3 scripts/wine_prefix.py lay-out PREFIX [--plain] (re)make the install and stand-in folders
    python3 scripts/wine_prefix.py paths PREFIX            the layout's paths as shell assignments
"""
from __future__ import annotations

import getpass
import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path, PureWindowsPath

REPO = Path(__file__).resolve().parents[1]
BUILD = REPO / "build" / "windows"
SERVICE_EXE = "kolva-helper.exe"
INSTALL_DIR_WIN = r"C:\Program Files\Kolva VPN"
STANDIN_DIR_WIN = r"C:\kolva-standin"
LOG_DIR_WIN = r"C:\ProgramData\kolva-vpn\logs"
SERVICE_VPN_DIR_WIN = r"C:\users\Public\kolva-vpn"  # where Wine's ProgramData of services leads
RECORDS_DIR_WIN = rf"C:\users\{getpass.getuser()}\AppData\Roaming\kolva-vpn"
IDLE_READY_WIN = r"C:\kolva-idle.ready"
BOOT_TIMEOUT = 300


def wine_env(prefix: Path) -> dict[str, str]:
    """The environment of every Wine program run in `prefix`: quiet, no display, no Mono or Gecko."""
    env = dict(os.environ)
    env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def linux_path(prefix: Path, win_path: str) -> Path:
    """Where a C: path of the prefix lies on Linux."""
    p = PureWindowsPath(win_path)
    if p.drive.upper() != "C:":
        raise ValueError(f"not a C: path: {win_path}")
    return (prefix / "drive_c").joinpath(*p.parts[1:])


def processes(prefix: Path) -> list[tuple[int, list[str]]]:
    """The Linux processes that run `prefix`, by process id: its wineservers and every Wine process
    (found by the WINEPREFIX in their environment)."""
    marker = f"WINEPREFIX={prefix}".encode()
    found = []
    for entry in sorted((e for e in os.listdir("/proc") if e.isdigit()), key=int):
        if int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        found.append((int(entry), argv))
    return found


def boot(prefix: Path) -> None:
    """Boots a new prefix, ends what the boot left running, and shares ProgramData. Raises when
    booting fails; the caller then ends whatever of the prefix still runs."""
    prefix.mkdir(parents=True, exist_ok=True)
    env = wine_env(prefix)
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineboot", "-i"], env=env, timeout=BOOT_TIMEOUT, check=True, **quiet)
    for args in (["wineserver", "-k"], ["wineserver", "-w"]):
        subprocess.run(args, env=env, timeout=BOOT_TIMEOUT, check=False, **quiet)
    share_program_data(prefix)


def share_program_data(prefix: Path) -> None:
    """Makes C:\\users\\Public a link to C:\\ProgramData (once; a prefix that has it is left as it
    is). A link that an older layout put inside C:\\users\\Public is dropped, not moved."""
    drive_c = prefix / "drive_c"
    public = drive_c / "users" / "Public"
    program_data = drive_c / "ProgramData"
    program_data.mkdir(exist_ok=True)
    if not public.is_symlink():
        if public.is_dir():
            for entry in public.iterdir():
                if entry.is_symlink():
                    entry.unlink()
                elif not (program_data / entry.name).exists():
                    shutil.move(entry, program_data / entry.name)
            shutil.rmtree(public)
        public.symlink_to(Path("..", "ProgramData"))
    (program_data / "kolva-vpn").mkdir(exist_ok=True)


def artifacts(standins: bool) -> list[Path]:
    """Everything that goes into the install folder."""
    exe = BUILD / SERVICE_EXE
    if not exe.exists():
        raise FileNotFoundError(f"{exe} is missing: build the windows preset first")
    found = [exe]
    folders = sorted((BUILD / "tests" / "tools").glob("*"))
    if standins:
        folders += sorted((BUILD / "tests" / "standins").glob("*"))
    for folder in folders:
        if folder.is_dir():
            found += sorted(p for p in folder.iterdir() if p.suffix.lower() in (".exe", ".dll"))
    return found


def lay_out(prefix: Path, standins: bool = True) -> None:
    """Makes the install folder afresh, and unless plain the stand-ins' empty state folder, in a
    booted prefix."""
    share_program_data(prefix)
    install_dir = linux_path(prefix, INSTALL_DIR_WIN)
    standin_dir = linux_path(prefix, STANDIN_DIR_WIN)
    files = artifacts(standins)
    shutil.rmtree(install_dir, ignore_errors=True)
    shutil.rmtree(standin_dir, ignore_errors=True)
    install_dir.mkdir(parents=True)
    for artifact in files:
        shutil.copy2(artifact, install_dir / artifact.name)
    if standins:
        standin_dir.mkdir(parents=True)
        (install_dir / "standin_dir.txt").write_text(STANDIN_DIR_WIN + "\r\n")


def shell_paths(prefix: Path) -> str:
    """The layout's paths as shell assignments, for run.sh to eval."""
    values = {
        "install_win": INSTALL_DIR_WIN,
        "install_dir": linux_path(prefix, INSTALL_DIR_WIN),
        "standin_win": STANDIN_DIR_WIN,
        "standin_dir": linux_path(prefix, STANDIN_DIR_WIN),
        "log_win": LOG_DIR_WIN,
        "log_dir": linux_path(prefix, LOG_DIR_WIN),
        "records_dir": linux_path(prefix, RECORDS_DIR_WIN),
        "idle_ready_win": IDLE_READY_WIN,
        "idle_ready": linux_path(prefix, IDLE_READY_WIN),
    }
    return "".join(f"{name}={shlex.quote(str(value))}\n" for name, value in values.items())


def main(argv: list[str]) -> int:
    usage = "usage: wine_prefix.py boot PREFIX | lay-out PREFIX [--plain] | paths PREFIX"
    if len(argv) < 2 or argv[0] not in ("boot", "lay-out", "paths") or len(argv) > (3 if argv[0] == "lay-out" else 2):
        print(usage, file=sys.stderr)
        return 2
    command, prefix = argv[0], Path(argv[1]).absolute()
    plain = argv[2:] == ["--plain"]
    if argv[2:] and not plain:
        print(usage, file=sys.stderr)
        return 2
    try:
        if command == "boot":
            boot(prefix)
        elif command == "lay-out":
            lay_out(prefix, standins=not plain)
        else:
            sys.stdout.write(shell_paths(prefix))
    except (OSError, subprocess.SubprocessError) as error:
        print(f"wine_prefix.py {command}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
