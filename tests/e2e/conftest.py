"""Fixtures of the Wine end-to-end tests of kolva-helper.exe. Run with:
    /usr/bin/python3 -m pytest tests/e2e

The session boots one fresh Wine prefix in a temporary folder and stops it, and every copy made of
it, at the end (KOLVA_E2E_KEEP=1 keeps the folder). The harness itself (the prefixes, the service,
the programs run in them) and the Wine notes are in wine_harness.py. The fixtures:
helper (the shared, installed service), fresh_helper and make_helper (prefixes of a test's own),
prefix (a module's prefix for the probes).
"""

from __future__ import annotations

import atexit
import os
import shutil
import signal
import tempfile
from pathlib import Path

import pytest

import wine_harness
from wine_harness import Helper, PrefixFactory


def pytest_terminal_summary(terminalreporter):
    if wine_harness.WINE_FAILED_STARTS:
        terminalreporter.write_line(f"Wine failed to start {len(wine_harness.WINE_FAILED_STARTS)} program run(s); "
                                    "each was started again: " + "; ".join(wine_harness.WINE_FAILED_STARTS))


def _interrupt_on_sigterm() -> None:
    """A run that is told to end (SIGTERM, as CI does on a time-out) ends like one interrupted from
    the keyboard, so that fixtures stop their prefixes on the way out."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")
    if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        signal.signal(signal.SIGTERM, interrupt)


@pytest.fixture(scope="session")
def prefix_factory():
    """Boots the session's template prefix; ends every prefix made from it when the session ends."""
    exe = wine_harness.wine_prefix.BUILD / wine_harness.SERVICE_EXE
    if not exe.exists():
        pytest.exit(f"{exe} is missing: build the windows preset first", returncode=2)
    _interrupt_on_sigterm()
    root = Path(tempfile.mkdtemp(prefix="kolva-e2e-"))
    factory = None
    try:
        factory = PrefixFactory(root)
        # Also when the run ends in a way that skips the fixtures' finalisers.
        atexit.register(factory.close)
        yield factory
    finally:
        if factory is not None:
            factory.close()
        if not os.environ.get("KOLVA_E2E_KEEP"):
            shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def prefix(prefix_factory):
    """A Helper on a prefix of its own, laid out, without the service: for modules that run the
    test tools (probes) in it. One per test module."""
    helper = prefix_factory.new_helper(install=False)
    yield helper
    helper.stop()


@pytest.fixture(scope="session")
def helper(prefix_factory):
    """A Helper whose service is installed, running and answering Ping. Shared by every test: a
    test that stops or breaks the service must put it back (helper.restart_service() or
    helper.install_service())."""
    h = prefix_factory.new_helper(install=True)
    try:
        yield h
    finally:
        h.stop()


@pytest.fixture
def make_helper(prefix_factory):
    """A factory: make_helper(install=False, split_log=False) gives a Helper on a prefix of its own,
    without the service unless `install` (install it with install_service()); with `split_log` the
    service writes to service_log_path, apart from the command-line runs. Every prefix it made is
    stopped after the test."""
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
    """A Helper on a prefix of its own, copied from the booted template, with the service installed
    and answering; stopped after the test. For tests that uninstall the service or otherwise spoil
    the prefix."""
    return make_helper(install=True)
