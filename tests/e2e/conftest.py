r"""Wine end-to-end harness for kolva-helper.exe.

The session boots one fresh Wine prefix in a temporary folder, lays out an install folder in it,
installs and starts the service with the real `kolva-helper.exe install-service`, and stops that
prefix (and only it) at the end. Run with:  /usr/bin/python3 -m pytest tests/e2e

Layout inside each prefix (Windows paths; the Linux paths are attributes of `Helper`):
    C:\Program Files\Kolva VPN\    install folder: kolva-helper.exe, the test tools
                                    (pipe_client.exe, idle.exe, ...) and every stand-in DLL and
                                    exe built under build/windows/tests/standins/*, plus
                                    standin_dir.txt naming the stand-ins' state folder
    C:\kolva-standin\               the stand-ins' shared state folder (also handed to the
                                    programs that tests run, as KOLVA_STANDIN_DIR)
    C:\ProgramData\kolva-vpn\logs\  the log folder (kolva-helper.log); the service, which Wine
                                    gives ProgramData=C:\users\Public, writes to the same folder

Wine notes (Wine 8; where it differs from Windows in ways these tests meet):
    - ProgramData: a service started by services.exe gets ProgramData=C:\users\Public, every
      other process C:\ProgramData. The template prefix makes C:\users\Public a link to
      C:\ProgramData, so the service and the command-line runs share one log folder.
    - APPDATA: Wine ignores the APPDATA that a caller passes and sets the profile folder of the
      prefix's user. A test that needs state files of its own hands the folder to a test tool as
      an argument (tunnel_records_probe --appdata). The LocalSystem service gets that same
      folder, C:\users\<Unix user name>\AppData\Roaming, so the service's tunnel records lie in
      its "kolva-vpn" folder (test_tun_ctrl.py reads them there).
    - StartServiceCtrlDispatcherW in a process started by hand fails with 1063 only after about
      10 s (Windows fails at once): run such processes in parallel.
    - Appends from two processes to one file opened for appending are not atomic: writes at the
      same instant can overwrite each other, so a line may be lost. Stagger processes that log
      at the same time; where a command-line run and the service must log at once (install,
      uninstall), give the service a log of its own (make_helper(split_log=True)).
    - fwpuclnt.dll is loaded from the application's folder before Wine's builtin, so the
      stand-in beside kolva-helper.exe wins without a DLL override.
    - services.exe, and every service, stops once no ordinary process is left in the prefix: an
      idle process keeps it up. services.exe inherits the standard streams of the process that
      starts the prefix: that first process runs with /dev/null.
    - FILE_FLAG_FIRST_PIPE_INSTANCE is not enforced; tests of it are skipped under Wine.

Fixtures:
    helper        (session)  a Helper whose service is installed, running and answering Ping.
                             Shared by every test: a test that stops or breaks the service must
                             put it back (helper.restart_service() or helper.install_service()).
    fresh_helper  (function) a Helper on a prefix of its own, copied from the booted template,
                             with the service installed and answering; stopped after the test.
                             For tests that uninstall the service or otherwise spoil the prefix.
    make_helper   (function) a factory: make_helper(install=False, split_log=False) gives a
                             Helper on a prefix of its own without the service (install it with
                             install_service()); with split_log the service writes to
                             service_log_path, apart from the command-line runs;
                             every prefix it made is stopped after the test.

Helper API (stable; other test files rely on it):
    run(program, *args, input=None, timeout=60, env=None) -> CompletedProcess
        Runs a program in the prefix. `program` is a file name of the install folder
        ("pipe_client.exe") or a Windows path or a Wine built-in ("sc", "reg"). Output is bytes.
    helper_command(*args, timeout=60) -> CompletedProcess   runs kolva-helper.exe with args
    pipe_client(*args, input=None, timeout=60) -> CompletedProcess   runs pipe_client.exe
    request(payload, timeout=30) -> bytes
        Sends one framed request (bytes, str, or a dict/list turned into JSON) on the command
        pipe and returns the answer's payload. Raises NoAnswer when the server closed the
        connection without answering.
    request_json(payload, timeout=30) -> dict      the same, the answer parsed as JSON
    send_raw(data: bytes, read=True, timeout=30) -> CompletedProcess
        Writes `data` as it is (no frame added); when `read`, waits for an answer frame (its
        payload is the output; exit code 3 when the connection closed without one).
    events_listener(count, timeout=30) -> EventsListener (a context manager)
        Connects to the events pipe and returns once connected; .wait() returns the list of
        `count` event texts (str) that it received.
    squat_pipe(name, seconds=60) -> context manager
        Holds the pipe name (e.g. r"\\.\pipe\kolva-helper") as a single-instance server of
        another process while the context lasts, so the service cannot create an instance of it.
    log_text(path=None) -> str                 the whole service log (every process writes there)
    log_mark(path=None) -> int                 the log's current size, for log_since()
    log_since(mark, path=None) -> str
    log_messages(text=None) -> list[LogLine]   parsed lines (level, target, message)
    wait_for_log(substring, since=0, timeout=15, path=None) -> str   the log since `since` once
                                               it holds it
        `path` names another log file (service_log_path); by default log_path.
    service_state() -> str | None              "RUNNING", "STOPPED", ... or None when absent
    wait_for_service_state(state, timeout)     until service_state() == state (None: deleted)
    stop_service(timeout=15), start_service(timeout=30), restart_service()
    install_service() -> CompletedProcess      runs `kolva-helper.exe install-service`, then waits
                                               until the command pipe answers Ping
    uninstall_service() -> CompletedProcess
    wait_for_pipe(timeout=30)                  until Ping on the command pipe answers {"ok":true}
    windows_path(path) / linux_path(win_path)  convert between the two views of drive C
Attributes: prefix, drive_c, install_dir, install_dir_win, standin_dir, standin_dir_win, log_path,
service_log_path (the service's log: log_path unless split_service_log() was called).
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path, PureWindowsPath

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = REPO / "build" / "windows"
SERVICE_EXE = "kolva-helper.exe"
INSTALL_DIR_WIN = r"C:\Program Files\Kolva VPN"
STANDIN_DIR_WIN = r"C:\kolva-standin"
LOG_DIR_WIN = r"C:\ProgramData\kolva-vpn\logs"
SERVICE_VPN_DIR_WIN = r"C:\users\Public\kolva-vpn"  # where Wine's ProgramData of services leads
PING = b'{"op":"Ping"}'

LOG_LINE = re.compile(r"^\[(\S+) (ERROR|WARN |INFO |DEBUG|TRACE) (\S+)\] (.*)$")


class NoAnswer(AssertionError):
    """The server closed the connection without answering."""


@dataclass
class LogLine:
    timestamp: str
    level: str
    target: str
    message: str


def _artifacts() -> list[Path]:
    """Everything that goes into the install folder."""
    exe = BUILD / SERVICE_EXE
    if not exe.exists():
        pytest.exit(f"{exe} is missing: build the windows preset first", returncode=2)
    found = [exe]
    for folder in sorted((BUILD / "tests" / "tools").glob("*")) + sorted((BUILD / "tests" / "standins").glob("*")):
        if folder.is_dir():
            found += sorted(p for p in folder.iterdir() if p.suffix.lower() in (".exe", ".dll"))
    return found


def _base_env(prefix: Path) -> dict[str, str]:
    env = dict(os.environ)
    env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


class WinePrefix:
    """One Wine prefix and the wineserver that runs it."""

    def __init__(self, prefix: Path):
        self.prefix = prefix
        self.drive_c = prefix / "drive_c"
        self.env = _base_env(prefix)
        self._idle: subprocess.Popen | None = None

    def windows_path(self, path: Path | str) -> str:
        rel = Path(path).resolve().relative_to(self.drive_c.resolve())
        return "C:\\" + "\\".join(rel.parts)

    def linux_path(self, win_path: str) -> Path:
        p = PureWindowsPath(win_path)
        if p.drive.upper() != "C:":
            raise ValueError(f"not on drive C: {win_path}")
        return self.drive_c.joinpath(*p.parts[1:])

    def run(self, program: str, *args: str, input: bytes | None = None, timeout: float = 60,
            env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        return subprocess.run(["wine", program, *map(str, args)], input=input, capture_output=True,
                              timeout=timeout, env=full_env, stdin=None if input is not None else subprocess.DEVNULL)

    def popen(self, program: str, *args: str, env: dict[str, str] | None = None, **kwargs) -> subprocess.Popen:
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        return subprocess.Popen(["wine", program, *map(str, args)], env=full_env, **kwargs)

    def start_idle(self, idle_exe_win: str) -> None:
        """Starts the idle process that keeps services.exe alive. As the first process of the
        prefix it also decides the standard streams that services.exe inherits: /dev/null."""
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._idle = self.popen(idle_exe_win, **quiet)
        # Whichever of the two starts the prefix's services, it does so with /dev/null; once this
        # one has run, the prefix is up and later programs may capture their output.
        subprocess.run(["wine", "cmd.exe", "/c", "exit"], env=self.env, timeout=120, check=True, **quiet)

    def stop(self) -> None:
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        if self._idle is not None:
            try:
                self._idle.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._idle.kill()
            self._idle = None
        subprocess.run(["wineserver", "-w"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)


class EventsListener:
    """A pipe_client reading `count` events; connected when the context is entered."""

    def __init__(self, helper: "Helper", count: int, timeout: float):
        self.count = count
        self.timeout = timeout
        self.proc = helper.popen(helper.exe("pipe_client.exe"), "--timeout", str(timeout), "events", str(count),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if line.strip() != b"connected":
            self.proc.kill()
            err = self.proc.stderr.read().decode(errors="replace")
            raise AssertionError(f"events client did not connect: {line!r} {err}")

    def wait(self) -> list[str]:
        out, err = self.proc.communicate(timeout=self.timeout + 10)
        if self.proc.returncode != 0:
            raise AssertionError(f"events client failed ({self.proc.returncode}): {err.decode(errors='replace')}")
        return out.decode().splitlines()

    def __enter__(self) -> "EventsListener":
        return self

    def __exit__(self, *exc) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


class Helper(WinePrefix):
    """A prefix with the install folder laid out (and usually the service installed)."""

    def __init__(self, prefix: Path):
        super().__init__(prefix)
        self.install_dir_win = INSTALL_DIR_WIN
        self.install_dir = self.linux_path(INSTALL_DIR_WIN)
        self.standin_dir_win = STANDIN_DIR_WIN
        self.standin_dir = self.linux_path(STANDIN_DIR_WIN)
        self.log_path = self.linux_path(LOG_DIR_WIN) / "kolva-helper.log"
        self.service_log_path = self.log_path
        self.env["KOLVA_STANDIN_DIR"] = STANDIN_DIR_WIN

    # --- layout and programs -------------------------------------------------------------
    def lay_out(self) -> None:
        self.install_dir.mkdir(parents=True, exist_ok=True)
        self.standin_dir.mkdir(parents=True, exist_ok=True)
        for artifact in _artifacts():
            shutil.copy2(artifact, self.install_dir / artifact.name)
        (self.install_dir / "standin_dir.txt").write_text(STANDIN_DIR_WIN + "\r\n")

    def exe(self, name: str) -> str:
        return self.install_dir_win + "\\" + name

    def run(self, program: str, *args: str, **kwargs) -> subprocess.CompletedProcess:
        if "\\" not in program and (self.install_dir / program).exists():
            program = self.exe(program)
        return super().run(program, *args, **kwargs)

    def helper_command(self, *args: str, timeout: float = 60) -> subprocess.CompletedProcess:
        return self.run(SERVICE_EXE, *args, timeout=timeout)

    def pipe_client(self, *args: str, input: bytes | None = None, timeout: float = 60) -> subprocess.CompletedProcess:
        return self.run("pipe_client.exe", *args, input=input, timeout=timeout)

    # --- the command pipe -----------------------------------------------------------------
    def request(self, payload, timeout: float = 30) -> bytes:
        if isinstance(payload, (dict, list)):
            payload = json.dumps(payload, separators=(",", ":"))
        if isinstance(payload, str):
            payload = payload.encode()
        r = self.pipe_client("--timeout", str(timeout), "request", "-", input=payload, timeout=timeout + 15)
        if r.returncode == 3:
            raise NoAnswer(r.stderr.decode(errors="replace"))
        if r.returncode != 0:
            raise AssertionError(f"pipe_client failed ({r.returncode}): {r.stderr.decode(errors='replace')}")
        return r.stdout

    def request_json(self, payload, timeout: float = 30) -> dict:
        return json.loads(self.request(payload, timeout))

    def send_raw(self, data: bytes, read: bool = True, timeout: float = 30) -> subprocess.CompletedProcess:
        args = ["--timeout", str(timeout), "raw", data.hex()]
        if not read:
            args.insert(0, "--no-read")
        return self.pipe_client(*args, timeout=timeout + 15)

    def wait_for_pipe(self, timeout: float = 30) -> None:
        r = self.pipe_client("--timeout", str(timeout), "--connect-wait", str(timeout), "request", "-",
                             input=PING, timeout=timeout + 15)
        if r.returncode != 0 or r.stdout != b'{"ok":true}':
            raise AssertionError(f"the command pipe does not answer Ping: {r.returncode} {r.stdout!r} "
                                 f"{r.stderr.decode(errors='replace')}")

    # --- the events pipe ------------------------------------------------------------------
    def events_listener(self, count: int, timeout: float = 30) -> EventsListener:
        return EventsListener(self, count, timeout)

    @contextlib.contextmanager
    def squat_pipe(self, name: str, seconds: float = 60):
        proc = self.popen(self.exe("pipe_client.exe"), "--timeout", str(seconds + 5), "--pipe", name, "squat",
                          str(seconds), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            line = proc.stdout.readline()
            if line.strip() != b"holding":
                raise AssertionError(f"cannot hold {name}: {line!r} {proc.stderr.read().decode(errors='replace')}")
            yield
        finally:
            proc.kill()
            proc.communicate()

    # --- the log --------------------------------------------------------------------------
    def split_service_log(self) -> None:
        """Lets the service write a log file of its own, apart from the command-line runs, so that
        a line cannot be lost when both log at once (see the Wine notes). Before the service starts."""
        public = self.linux_path(SERVICE_VPN_DIR_WIN).parent
        public.unlink()
        public.mkdir()
        self.service_log_path = self.linux_path(SERVICE_VPN_DIR_WIN) / "logs" / "kolva-helper.log"

    def log_text(self, path: Path | None = None) -> str:
        try:
            return (path or self.log_path).read_bytes().decode("utf-8")
        except FileNotFoundError:
            return ""

    def log_mark(self, path: Path | None = None) -> int:
        try:
            return (path or self.log_path).stat().st_size
        except FileNotFoundError:
            return 0

    def log_since(self, mark: int, path: Path | None = None) -> str:
        try:
            with open(path or self.log_path, "rb") as f:
                f.seek(mark)
                return f.read().decode("utf-8")
        except FileNotFoundError:
            return ""

    def log_messages(self, text: str | None = None) -> list[LogLine]:
        lines = []
        for raw in (self.log_text() if text is None else text).splitlines():
            m = LOG_LINE.match(raw)
            if m:
                lines.append(LogLine(m.group(1), m.group(2).strip(), m.group(3), m.group(4)))
        return lines

    def wait_for_log(self, substring: str, since: int = 0, timeout: float = 15, path: Path | None = None) -> str:
        deadline = time.monotonic() + timeout
        while True:
            text = self.log_since(since, path)
            if substring in text:
                return text
            if time.monotonic() > deadline:
                raise AssertionError(f"log has no {substring!r} after {timeout} s; since mark:\n{text}")
            time.sleep(0.1)

    # --- the service ----------------------------------------------------------------------
    def service_state(self) -> str | None:
        r = self.run("sc", "query", "kolva-helper", timeout=30)
        m = re.search(rb"STATE\s*:\s*\d+\s+(\w+)", r.stdout)
        return m.group(1).decode() if m else None

    def wait_for_service_state(self, wanted: str, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        while (state := self.service_state()) != wanted:
            if time.monotonic() > deadline:
                raise AssertionError(f"service state is {state}, not {wanted}, after {timeout} s")
            time.sleep(0.1)

    def stop_service(self, timeout: float = 15, wait_for_last_line: bool = True) -> None:
        """Stops the service and, unless told otherwise, waits for its last log line: the service
        writes it just after reporting the stop, so it can land after the manager shows STOPPED
        (and after a log mark a test takes next)."""
        mark = self.log_mark(self.service_log_path)
        stopped = self.run("sc", "stop", "kolva-helper", timeout=30).returncode == 0
        self.wait_for_service_state("STOPPED", timeout)
        if stopped and wait_for_last_line:
            self.wait_for_log("[kolva-helper] reported SERVICE_STOPPED", since=mark, timeout=timeout,
                              path=self.service_log_path)

    def start_service(self, timeout: float = 30) -> None:
        self.run("sc", "start", "kolva-helper", timeout=30)
        self.wait_for_pipe(timeout)

    def restart_service(self) -> None:
        self.stop_service()
        self.start_service()

    def install_service(self) -> subprocess.CompletedProcess:
        r = self.helper_command("install-service")
        self.wait_for_pipe()
        return r

    def uninstall_service(self) -> subprocess.CompletedProcess:
        return self.helper_command("uninstall-service")


class PrefixFactory:
    """Boots one template prefix per session; hands out copies of it."""

    def __init__(self, root: Path):
        self.root = root
        self.template = root / "template"
        self._count = 0
        env = _base_env(self.template)
        subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300, check=True)
        subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        subprocess.run(["wineserver", "-w"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        # Wine gives services ProgramData=C:\users\Public, while other processes get C:\ProgramData.
        # One folder behind both names keeps the service's lines and those of the command-line
        # runs in one log file, as on Windows.
        # The link sits above kolva-vpn: the service refuses a kolva-vpn or logs folder that is one.
        drive_c = self.template / "drive_c"
        public = drive_c / "users" / "Public"
        for entry in public.iterdir():
            shutil.move(entry, drive_c / "ProgramData" / entry.name)
        public.rmdir()
        public.symlink_to(Path("..", "ProgramData"))
        (drive_c / "ProgramData" / "kolva-vpn").mkdir(parents=True, exist_ok=True)

    def new_helper(self, install: bool, split_log: bool = False) -> Helper:
        self._count += 1
        path = self.root / f"prefix-{self._count}"
        shutil.copytree(self.template, path, symlinks=True)
        h = Helper(path)
        h.lay_out()
        if split_log:
            h.split_service_log()
        h.start_idle(h.exe("idle.exe"))
        if install:
            r = h.install_service()
            assert r.returncode == 0, r
        return h


@pytest.fixture(scope="session")
def prefix_factory():
    root = Path(tempfile.mkdtemp(prefix="kolva-e2e-"))
    try:
        yield PrefixFactory(root)
    finally:
        if not os.environ.get("KOLVA_E2E_KEEP"):
            shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="session")
def helper(prefix_factory):
    h = prefix_factory.new_helper(install=True)
    try:
        yield h
    finally:
        h.stop()


@pytest.fixture
def make_helper(prefix_factory):
    made: list[Helper] = []

    def make(install: bool = False, split_log: bool = False) -> Helper:
        h = prefix_factory.new_helper(install=install, split_log=split_log)
        made.append(h)
        return h

    try:
        yield make
    finally:
        for h in made:
            h.stop()


@pytest.fixture
def fresh_helper(make_helper):
    return make_helper(install=True)
