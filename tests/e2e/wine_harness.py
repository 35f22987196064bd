r"""The Wine harness of the end-to-end tests: Wine prefixes with kolva-helper.exe laid out in them,
the service that it installs there, and the test programs (pipe_client.exe, the probes) run there.

conftest.py turns it into fixtures: a PrefixFactory boots one template prefix per session and hands
out copies of it as Helpers. A Helper's methods (running programs, the two pipes, the log, the
service) are the API the test files use; other test files rely on their names and arguments.

The prefix's layout (install folder, stand-ins' state folder, log folder, the shared ProgramData)
is scripts/wine_prefix.py's, which scripts/run.sh and bench/ping_roundtrip.sh use too.

Every process that a run starts in a prefix is ended with that prefix (stop(): its wineserver
is killed with the prefix's own WINEPREFIX, and anything of the prefix still running afterwards is
killed by process id), also when a helper's setup fails; the session ends every prefix it made.

Wine notes (Wine 8; where it differs from Windows in ways these tests meet):
    - ProgramData: a service started by services.exe gets ProgramData=C:\users\Public, every
      other process C:\ProgramData; the booted prefix links the two (see scripts/wine_prefix.py).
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
      idle process keeps it up. Without one, the wineserver shuts the prefix down about a second
      after the last ordinary process ended: a program that starts around then runs in a prefix
      that is going away or starts a second wineserver on it, and an install-service run while a
      prefix boots may hang. A process that its wineserver ends exits with code 1 and says nothing.
      So the idle process starts first and everything else waits until it runs inside the prefix
      (it creates IDLE_READY_WIN then), which is booted by then. services.exe inherits the standard
      streams of the process that starts the prefix: the idle process's output goes to a file
      (idle-output.txt beside drive_c), never to a pipe that a test reads.
    - The service's last log line, "reported SERVICE_STOPPED", is written after the stop is
      reported, so it can come after sc shows STOPPED: stop_service() waits for it.
    - About once in two thousand program starts, Wine 8.0 cannot place a new process's shared
      user data (its address is taken) and ends the process before any of its code runs, with exit
      code 1 and, under WINEDEBUG=-all, no output at all; with err+virtual it says "wine: failed to
      map the shared user data: c0000018". The full suite met such a silent exit 1 about once in
      three runs; loops of reg, pipe_client and wfp_probe beside a loop of service stops and
      starts showed it with that message. run() and start_idle() let that one error through and
      start such a program again (nothing of it ran); the session's summary lists each such run.
    - A program that a test program starts meets the same failure (loops of
      "tunnel_records_probe run tunnel_records_probe exit 0" met it about once in nine thousand
      runs): the starter's CreateProcess fails with ERROR_INTERNAL_ERROR, which the probes print as
      "Internal error. (os error 1359)", and the message comes on the starter's standard error,
      which the child shares. The message also comes from the console host that Wine starts for a
      child without a window, and there it does no harm: the answer is whole. So run() starts a
      test program again only when Wine named the failure and the program printed that error; the
      summary lists these runs too.
    - FILE_FLAG_FIRST_PIPE_INSTANCE is not enforced; tests of it are skipped under Wine.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))
import wine_prefix  # noqa: E402  (scripts/ is not a package)
from wine_prefix import (IDLE_READY_WIN, INSTALL_DIR_WIN, LOG_DIR_WIN, SERVICE_EXE,  # noqa: E402
                         SERVICE_VPN_DIR_WIN, STANDIN_DIR_WIN, wine_env)

PING = b'{"op":"Ping"}'
# Waits that only guard against a hang: long enough for a machine that is busy with other work.
SLOW = 120

LOG_LINE = re.compile(r"^\[(\S+) (ERROR|WARN |INFO |DEBUG|TRACE) (\S+)\] (.*)$")


# A program whose start-up failed in Wine (see the Wine notes) before any of its own code ran, and
# the debug setting of run() that lets that one error through.
WINE_START_FAILED = b"failed to map the shared user data"
WINEDEBUG_RUN = "-all,err+virtual"
# ERROR_INTERNAL_ERROR, as a test program prints it when such a failure hit a program that it
# started: Wine's CreateProcess fails with it then.
CHILD_START_FAILED = b"(os error 1359)"
# The runs that run() started again after such a failure; the session's summary lists them.
WINE_FAILED_STARTS: list[str] = []


def wine_failed_start(r: subprocess.CompletedProcess) -> str | None:
    """Which start of the run Wine failed before any of its code ran, if it failed one that the
    run's result depends on: "the program", or "a program it started" when the program reported
    the failed start; None otherwise, also for every failure of our own code."""
    if WINE_START_FAILED not in r.stderr:
        return None
    if CHILD_START_FAILED in r.stdout:
        return "a program it started"
    if r.returncode == 1:
        return "the program"
    return None


class NoAnswer(AssertionError):
    """The server closed the connection without answering."""


@dataclass
class LogLine:
    timestamp: str
    level: str
    target: str
    message: str


class WinePrefix:
    """One Wine prefix and the wineserver that runs it."""

    def __init__(self, prefix: Path):
        self.prefix = prefix
        self.drive_c = prefix / "drive_c"
        self.env = wine_env(prefix)
        self._idle: subprocess.Popen | None = None

    def windows_path(self, path: Path | str) -> str:
        """The C: path of a Linux path inside drive_c."""
        rel = Path(path).resolve().relative_to(self.drive_c.resolve())
        return "C:\\" + "\\".join(rel.parts)

    def linux_path(self, win_path: str) -> Path:
        """Where a C: path of the prefix lies on Linux."""
        return wine_prefix.linux_path(self.prefix, win_path)

    def run(self, program: str, *args: str, input: bytes | None = None, timeout: float = SLOW,
            env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
        """Runs `program` (a Windows path, or a Wine built-in such as "sc" or "reg") in the prefix
        to its end, with `input` as its standard input (else none) and `env` over the prefix's
        environment; its output is captured as bytes."""
        # Wine's own errors stay quiet except the one of a start-up that failed (see the Wine notes).
        full_env = dict(self.env, WINEDEBUG=WINEDEBUG_RUN)
        if env:
            full_env.update(env)
        for attempt in range(1, 4):
            r = subprocess.run(["wine", program, *map(str, args)], input=input, capture_output=True,
                               timeout=timeout, env=full_env, stdin=None if input is not None else subprocess.DEVNULL)
            failed = wine_failed_start(r)
            if failed is None or attempt == 3:
                return r
            WINE_FAILED_STARTS.append(f"{' '.join([program, *map(str, args)])} (attempt {attempt}: {failed})")
        return r

    def popen(self, program: str, *args: str, env: dict[str, str] | None = None, **kwargs) -> subprocess.Popen:
        """Starts `program` in the prefix and returns at once; `kwargs` go to subprocess.Popen."""
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        return subprocess.Popen(["wine", program, *map(str, args)], env=full_env, **kwargs)

    def start_idle(self, idle_exe_win: str, timeout: float = SLOW) -> None:
        """Starts the idle process that keeps services.exe alive and returns once it runs inside
        the prefix, which is booted by then. As the first process of the prefix it also decides
        the standard streams that services.exe inherits: no pipe (see the Wine notes)."""
        ready = self.linux_path(IDLE_READY_WIN)
        output = self.prefix / "idle-output.txt"
        for attempt in range(1, 4):
            ready.unlink(missing_ok=True)
            start = output.stat().st_size if output.exists() else 0
            with open(output, "ab") as sink:
                self._idle = self.popen(idle_exe_win, IDLE_READY_WIN, env={"WINEDEBUG": WINEDEBUG_RUN},
                                        stdin=subprocess.DEVNULL, stdout=sink, stderr=sink)
            deadline = time.monotonic() + timeout
            while not ready.exists():
                if self._idle.poll() is not None:
                    said = output.read_bytes()[start:]
                    if self._idle.returncode == 1 and WINE_START_FAILED in said and attempt < 3:
                        WINE_FAILED_STARTS.append(f"{idle_exe_win} (attempt {attempt})")
                        break
                    raise AssertionError(f"the idle process ended with exit code {self._idle.returncode} before "
                                         f"it ran in the prefix: {said.decode(errors='replace').strip()!r}")
                if time.monotonic() > deadline:
                    raise AssertionError(f"the idle process did not run in the prefix within {timeout} s\n"
                                         + self.describe())
                time.sleep(0.05)
            else:
                return

    def processes(self) -> list[tuple[int, list[str]]]:
        """The Linux processes that run this prefix, as (pid, argv): its wineservers and every Wine
        process."""
        return wine_prefix.processes(self.prefix)

    def describe(self) -> str:
        """What runs in the prefix, for a failure to explain itself: a program that ended with exit
        code 1 and said nothing was ended by its wineserver, or failed to start (see the Wine notes)."""
        rows = [f"  {pid} {' '.join(argv)}" for pid, argv in self.processes()]
        servers = sum(1 for _, argv in self.processes() if argv and argv[0].endswith(("wineserver", "wineserver64")))
        return (f"processes of the prefix {self.prefix} ({servers} wineserver(s)):\n" +
                ("\n".join(rows) if rows else "  none"))

    def stop(self) -> None:
        """Ends every process of the prefix. Never raises: it runs on the way out of failures."""
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for args in (["wineserver", "-k"], ["wineserver", "-w"]):
            try:
                subprocess.run(args, env=self.env, timeout=SLOW / 2, **quiet)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self._idle is not None:
            try:
                self._idle.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._idle.kill()
                self._idle.wait()
            self._idle = None
        # A second wineserver on the same prefix (see the Wine notes), or a process that a dying
        # wineserver no longer reaches, is not ended by wineserver -k: end them by process id.
        for pid, _ in self.processes():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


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
        """The `count` event texts, once all have come (or the client's time is up: that fails)."""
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
    """A prefix with the install folder laid out (and usually the service installed).

    Attributes: prefix, drive_c, install_dir, install_dir_win, standin_dir, standin_dir_win,
    log_path (the log of every process: kolva-helper.log in the log folder), service_log_path (the
    service's log: log_path unless split_service_log() was called)."""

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
        """Makes the install folder and the stand-ins' state folder afresh."""
        wine_prefix.lay_out(self.prefix)

    def exe(self, name: str) -> str:
        """The Windows path of a file of the install folder."""
        return self.install_dir_win + "\\" + name

    def run(self, program: str, *args: str, **kwargs) -> subprocess.CompletedProcess:
        """As WinePrefix.run(); `program` may also be a file name of the install folder
        ("pipe_client.exe")."""
        if "\\" not in program and (self.install_dir / program).exists():
            program = self.exe(program)
        return super().run(program, *args, **kwargs)

    def helper_command(self, *args: str, timeout: float = SLOW) -> subprocess.CompletedProcess:
        """Runs kolva-helper.exe with `args` (install-service, uninstall-service, ...)."""
        return self.run(SERVICE_EXE, *args, timeout=timeout)

    def pipe_client(self, *args: str, input: bytes | None = None, timeout: float = SLOW) -> subprocess.CompletedProcess:
        """Runs pipe_client.exe with `args`."""
        return self.run("pipe_client.exe", *args, input=input, timeout=timeout)

    # --- the command pipe -----------------------------------------------------------------
    def request(self, payload, timeout: float = 60) -> bytes:
        """Sends one framed request on the command pipe and returns the answer's payload.
        `payload` is bytes, str, or a dict or list that is sent as compact JSON. Raises NoAnswer
        when the server closed the connection without answering."""
        if isinstance(payload, (dict, list)):
            payload = json.dumps(payload, separators=(",", ":"))
        if isinstance(payload, str):
            payload = payload.encode()
        r = self.pipe_client("--timeout", str(timeout), "request", "-", input=payload, timeout=timeout + 15)
        if r.returncode == 3:
            raise NoAnswer(r.stderr.decode(errors="replace"))
        if r.returncode != 0:
            raise AssertionError(f"pipe_client failed ({r.returncode}): {r.stderr.decode(errors='replace')}"
                                 + ("" if r.stderr else "\n" + self.describe()))
        return r.stdout

    def request_json(self, payload, timeout: float = 60) -> dict:
        """request(), with the answer parsed as JSON."""
        return json.loads(self.request(payload, timeout))

    def send_raw(self, data: bytes, read: bool = True, timeout: float = 30) -> subprocess.CompletedProcess:
        """Writes `data` to the command pipe as it is (no frame added). When `read`, waits for an
        answer frame: its payload is the output, and the exit code is 3 when the connection closed
        without one."""
        args = ["--timeout", str(timeout), "raw", data.hex()]
        if not read:
            args.insert(0, "--no-read")
        return self.pipe_client(*args, timeout=timeout + 15)

    def wait_for_pipe(self, timeout: float = 60) -> None:
        """Returns once Ping on the command pipe answers {"ok":true}."""
        # pipe_client keeps trying while the pipe is missing or busy; once connected, the answer
        # gets time of its own.
        r = self.pipe_client("--timeout", str(timeout + 30), "--connect-wait", str(timeout), "request", "-",
                             input=PING, timeout=timeout + 45)
        if r.returncode != 0 or r.stdout != b'{"ok":true}':
            raise AssertionError(f"the command pipe does not answer Ping: {r.returncode} {r.stdout!r} "
                                 f"{r.stderr.decode(errors='replace')}\n{self.describe()}")

    # --- the events pipe ------------------------------------------------------------------
    def events_listener(self, count: int, timeout: float = 30) -> EventsListener:
        """Connects to the events pipe and returns once connected; use it as a context manager
        and call wait() for the `count` event texts."""
        return EventsListener(self, count, timeout)

    @contextlib.contextmanager
    def squat_pipe(self, name: str, seconds: float = 60):
        r"""Holds the pipe `name` (e.g. r"\\.\pipe\kolva-helper") as a single-instance server of
        another process while the context lasts, so the service cannot create an instance of it."""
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
    # `path` names another log file (service_log_path); by default log_path.
    def split_service_log(self) -> None:
        """Lets the service write a log file of its own, apart from the command-line runs, so that
        a line cannot be lost when both log at once (see the Wine notes). Before the service starts."""
        public = self.linux_path(SERVICE_VPN_DIR_WIN).parent
        public.unlink()
        public.mkdir()
        self.service_log_path = self.linux_path(SERVICE_VPN_DIR_WIN) / "logs" / "kolva-helper.log"

    def log_text(self, path: Path | None = None) -> str:
        """The whole log ("" while there is none)."""
        try:
            return (path or self.log_path).read_bytes().decode("utf-8")
        except FileNotFoundError:
            return ""

    def log_mark(self, path: Path | None = None) -> int:
        """The log's current size, for log_since() and wait_for_log()."""
        try:
            return (path or self.log_path).stat().st_size
        except FileNotFoundError:
            return 0

    def log_since(self, mark: int, path: Path | None = None) -> str:
        """What the log gained after log_mark() gave `mark`."""
        try:
            with open(path or self.log_path, "rb") as f:
                f.seek(mark)
                return f.read().decode("utf-8")
        except FileNotFoundError:
            return ""

    def log_messages(self, text: str | None = None) -> list[LogLine]:
        """The log lines of `text` (by default the whole log), parsed; other lines are left out."""
        lines = []
        for raw in (self.log_text() if text is None else text).splitlines():
            m = LOG_LINE.match(raw)
            if m:
                lines.append(LogLine(m.group(1), m.group(2).strip(), m.group(3), m.group(4)))
        return lines

    def wait_for_log(self, substring: str, since: int = 0, timeout: float = 60, path: Path | None = None) -> str:
        """The log since the mark `since`, once it holds `substring`."""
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
        """The service's state as sc shows it ("RUNNING", "STOPPED", ...), or None when there is
        no such service."""
        r = self.run("sc", "query", "kolva-helper", timeout=SLOW)
        m = re.search(rb"STATE\s*:\s*\d+\s+(\w+)", r.stdout)
        return m.group(1).decode() if m else None

    def wait_for_service_state(self, wanted: str | None, timeout: float) -> None:
        """Returns once service_state() is `wanted` (None: the service is deleted)."""
        deadline = time.monotonic() + timeout
        while (state := self.service_state()) != wanted:
            if time.monotonic() > deadline:
                raise AssertionError(f"service state is {state}, not {wanted}, after {timeout} s")
            time.sleep(0.1)

    def service_processes(self) -> list[int]:
        """Process ids of the service's own process (kolva-helper.exe started without arguments)."""
        return [pid for pid, argv in self.processes()
                if len(argv) == 1 and argv[0].lower().endswith(SERVICE_EXE.lower())]

    def stop_service(self, timeout: float = 60, wait_for_last_line: bool = True) -> None:
        """Stops the service and, unless told otherwise, waits for its last log line: the service
        writes it just after reporting the stop, so it can land after the manager shows STOPPED
        (and after a log mark a test takes next). The process ends only after that line; a
        process that ended without it lost the line, and that fails here."""
        mark = self.log_mark(self.service_log_path)
        stopped = self.run("sc", "stop", "kolva-helper", timeout=SLOW).returncode == 0
        self.wait_for_service_state("STOPPED", timeout)
        if stopped and wait_for_last_line:
            deadline = time.monotonic() + timeout
            while "[kolva-helper] reported SERVICE_STOPPED" not in self.log_since(mark, self.service_log_path):
                ended = not self.service_processes()
                if ended and "[kolva-helper] reported SERVICE_STOPPED" in self.log_since(mark, self.service_log_path):
                    break
                if ended or time.monotonic() > deadline:
                    why = "its process ended without it" if ended else f"it has not come {timeout} s after the stop"
                    raise AssertionError(f"the service's last line is missing ({why}); since mark:\n"
                                         f"{self.log_since(mark, self.service_log_path)}\n" + self.describe())
                time.sleep(0.1)

    def start_service(self, timeout: float = 60) -> None:
        """Starts the service and returns once its command pipe answers Ping."""
        self.run("sc", "start", "kolva-helper", timeout=SLOW)
        self.wait_for_pipe(timeout)

    def restart_service(self) -> None:
        """stop_service(), then start_service()."""
        self.stop_service()
        self.start_service()

    def install_service(self) -> subprocess.CompletedProcess:
        """Runs `kolva-helper.exe install-service`, then waits until the command pipe answers Ping."""
        r = self.helper_command("install-service")
        self.wait_for_pipe()
        return r

    def uninstall_service(self) -> subprocess.CompletedProcess:
        """Runs `kolva-helper.exe uninstall-service`."""
        return self.helper_command("uninstall-service")


class PrefixFactory:
    """Boots one template prefix per session; hands out copies of it, and ends them all in close()."""

    def __init__(self, root: Path):
        self.root = root
        self.template = root / "template"
        self._count = 0
        self._made: list[Helper] = []
        boot = WinePrefix(self.template)
        try:
            wine_prefix.boot(self.template)
        finally:
            boot.stop()

    def new_helper(self, install: bool, split_log: bool = False) -> Helper:
        """A Helper on a copy of the template, laid out, with its idle process running and, when
        `install`, the service installed and answering."""
        self._count += 1
        path = self.root / f"prefix-{self._count}"
        shutil.copytree(self.template, path, symlinks=True)
        h = Helper(path)
        self._made.append(h)
        try:
            h.lay_out()
            if split_log:
                h.split_service_log()
            h.start_idle(h.exe("idle.exe"))
            if install:
                r = h.install_service()
                assert r.returncode == 0, r
        except BaseException:
            # Nobody else holds this helper yet: stop it here, or its prefix runs on after the tests.
            h.stop()
            raise
        return h

    def close(self) -> None:
        """Ends every prefix of the session, also those that a fixture did not stop."""
        for h in self._made:
            h.stop()
        self._made.clear()
        # The template's wineserver file names the folder under /tmp that holds the sockets of
        # every copy; it is ours and empty once they have all ended.
        with contextlib.suppress(OSError):
            name = (self.template / "wineserver").read_text().strip()
            if re.fullmatch(r"wine-[A-Za-z0-9]+", name):
                shutil.rmtree(Path(tempfile.gettempdir()) / name, ignore_errors=True)
