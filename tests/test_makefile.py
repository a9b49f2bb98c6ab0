"""The Makefile installs again only when a source or build file changed."""
import os
import shutil
import subprocess

import pytest

_MAKEFILE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "Makefile")

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="needs make")

FILES = ["velmora/a.py", "velmora/sub/b.py", "tessavo/c.py", "cpp/src/d.cpp",
         "cpp/include/velmora/e.hpp", "bindings/f.cpp", "CMakeLists.txt", "pyproject.toml"]


@pytest.fixture
def checkout(tmp_path):
    shutil.copy(_MAKEFILE, tmp_path / "Makefile")
    for name in FILES + [".venv/bin/python"]:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("")
        os.utime(tmp_path / name, (1_000_000, 1_000_000))
    return tmp_path


def _up_to_date(path):
    # make -q: exit 0 when the target is up to date, 1 when it would run a recipe
    return subprocess.run(["make", "-q", "install"], cwd=path, capture_output=True).returncode == 0


def _touch(path, name, when):
    (path / name).parent.mkdir(parents=True, exist_ok=True)
    (path / name).touch()
    os.utime(path / name, (when, when))


def test_fresh_checkout_installs(checkout):
    assert not _up_to_date(checkout)


@pytest.mark.parametrize("changed, again", [
    (None, False),
    ("cpp/src/d.cpp", True),
    ("velmora/sub/b.py", True),
    ("bindings/f.cpp", True),
    ("CMakeLists.txt", True),
    ("pyproject.toml", True),
    ("tessavo/new.py", True),
    # what builds and tests leave in the tree is no source
    ("velmora/_core.cpython-311-x86_64-linux-gnu.so", False),
    ("velmora/__pycache__/a.cpython-311.pyc", False),
])
def test_installs_again_only_after_a_source_change(checkout, changed, again):
    _touch(checkout, ".venv/.installed", 2_000_000)
    if changed is not None:
        _touch(checkout, changed, 3_000_000)
    assert _up_to_date(checkout) is not again
