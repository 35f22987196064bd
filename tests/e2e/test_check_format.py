"""What scripts/check-format.sh lets into src/ by way of an include path. It runs against a small
git repository of its own in a temporary folder (the script, the formatting rules and one source
file), so no Wine program runs here and the tree of the repository is not touched.
"""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
REFUSED = 'an include in src/ steps out of a folder by "..":'


def check(tmp_path: Path, include: str, tracked: bool = True) -> subprocess.CompletedProcess:
    """Runs the check in a repository whose only source, src/tunnel/sample.cpp, is the line
    `include`, added to git's index when `tracked`."""
    (tmp_path / "scripts").mkdir()
    shutil.copy2(REPO / "scripts" / "check-format.sh", tmp_path / "scripts")
    shutil.copy2(REPO / ".clang-format", tmp_path)
    source = tmp_path / "src" / "tunnel" / "sample.cpp"
    source.parent.mkdir(parents=True)
    source.write_text(include + "\n", encoding="utf-8")
    subprocess.run(["git", "init", "-q", str(tmp_path)], check=True)
    if tracked:
        subprocess.run(["git", "-C", str(tmp_path), "add", "."], check=True)
    return subprocess.run(["bash", str(tmp_path / "scripts" / "check-format.sh")], capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("include, tracked", [
    ('#include "tunnel/../protocol/helper_command.hpp"', True),
    ('#include "../protocol/helper_command.hpp"', True),
    ('#include "tunnel/.."', True),
    ('#include "tunnel\\..\\protocol\\helper_command.hpp"', True),
    ('#include "base/../base/log.hpp"', True),
    # A file that is not yet in git is formatted, and checked, all the same.
    ('#include "tunnel/../protocol/helper_command.hpp"', False),
], ids=["down-and-out", "leading", "trailing", "backslashes", "out-and-back", "untracked"])
def test_an_include_path_with_a_dot_dot_component_is_refused(tmp_path, include, tracked):
    r = check(tmp_path, include, tracked)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"{REFUSED}\nsrc/tunnel/sample.cpp:1:{include}\n"


@pytest.mark.parametrize("include", [
    '#include "tunnel/tun_state.hpp"',
    '#include "tunnel/..hidden.hpp"',
    '#include "tunnel/state..hpp"',
    "#include <../outside.hpp>",
    "#include <asio/../asio.hpp>",
], ids=["plain", "leading-dots-in-a-name", "trailing-dots-in-a-name", "angle", "angle-down-and-out"])
def test_other_include_paths_pass(tmp_path, include):
    r = check(tmp_path, include)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
