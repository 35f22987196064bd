"""Which runs the harness starts again after Wine failed a start-up (see the Wine notes in
wine_harness.py). Wine meets that failure about once in thousands of starts, so these runs are
scripted: no Wine program runs here.
"""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

import wine_harness

WINE_SAYS = b"err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018\n"
CHILD_FAILED = b"error: Internal error. (os error 1359)\r\n"
ANSWER = b'{"exit_code":0,"stderr":"","stdout":""}\r\n'
GOOD = (0, ANSWER, b"")


@pytest.mark.parametrize("results, calls, listed", [
    # The program itself: exit code 1 and nothing of it ran.
    ([(1, b"", WINE_SAYS), GOOD], 2, ["attempt 1: the program"]),
    # A program that it started, which it reported.
    ([(0, CHILD_FAILED, WINE_SAYS), GOOD], 2, ["attempt 1: a program it started"]),
    ([(1, b"error: start child: Internal error. (os error 1359)\r\n", WINE_SAYS), GOOD], 2,
     ["attempt 1: a program it started"]),
    # Wine named a failure that the answer does not show (the console host of a child).
    ([(0, ANSWER, WINE_SAYS)], 1, []),
    # Failures that Wine did not name are the program's own.
    ([(0, CHILD_FAILED, b"")], 1, []),
    ([(1, b"", b"")], 1, []),
    ([(1, b"", b"tunnel_records_probe: no command\n")], 1, []),
    # Three failed starts in a row: the third is the result.
    ([(0, CHILD_FAILED, WINE_SAYS)] * 3, 3, ["attempt 1: a program it started", "attempt 2: a program it started"]),
], ids=["program", "child", "child-then-exit-1", "console-host", "our-1359", "silent-exit-1", "our-refusal",
        "three-times"])
def test_only_a_start_that_wine_names_and_the_result_shows_is_tried_again(monkeypatch, results, calls, listed):
    made: list[list[str]] = []

    def scripted_run(argv, **kwargs):
        code, stdout, stderr = results[len(made)]
        made.append(argv)
        return subprocess.CompletedProcess(argv, code, stdout, stderr)

    monkeypatch.setattr(wine_harness, "WINE_FAILED_STARTS", [])
    monkeypatch.setattr(subprocess, "run", scripted_run)
    r = wine_harness.WinePrefix(Path("/nonexistent")).run("C:\\probe.exe", "run", "child")

    assert made == [["wine", "C:\\probe.exe", "run", "child"]] * calls
    assert (r.returncode, r.stdout, r.stderr) == results[calls - 1]
    assert wine_harness.WINE_FAILED_STARTS == [f"C:\\probe.exe run child ({entry})" for entry in listed]
