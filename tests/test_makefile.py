"""The Makefile installs again only when a source or build file changed."""
import os
import shutil
import subprocess
import sys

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


# A stand-in for the venv's python: answers `-m pip install -v .[test]` with
# the kinds of lines a verbose pip prints around a build, and FAKE_STATUS.
FAKE_PIP = """#!/bin/sh
echo "Using pip 25.0 from .venv/lib/python3.11/site-packages/pip (python 3.11)"
echo "Processing ./."
echo "  Running command pip subprocess to install build dependencies"
echo "  Collecting scikit-build-core>=0.10"
echo "  *** Building project with Ninja..."
echo "  [1/2] Building CXX object CMakeFiles/_core.dir/bindings/module.cpp.o"
[ "$FAKE_STATUS" = 0 ] || { echo "  module.cpp:3:1: error: expected ';'"; exit "$FAKE_STATUS"; }
echo "  [2/2] Linking CXX shared module _core.so"
echo "WARNING: a warning of pip's own"
echo "Successfully installed velmora-0.1.0"
"""


# make as a user runs it: not a sub-make of the `make test` running this suite
# (a sub-make says which directory it enters before anything else)
_OUTER_MAKE = ("MAKELEVEL", "MAKEFLAGS", "MFLAGS")


def _make(path, target, **env):
    outer = {k: v for k, v in os.environ.items() if k not in _OUTER_MAKE}
    return subprocess.run(["make", target], cwd=path, capture_output=True, text=True,
                          env={**outer, **env}, timeout=120)


@pytest.mark.parametrize("status", [0, 1])
def test_install_says_it_builds_and_shows_the_build_steps(checkout, status):
    python = checkout / ".venv/bin/python"
    python.write_text(FAKE_PIP)
    python.chmod(0o755)
    os.utime(python, (1_000_000, 1_000_000))
    run = _make(checkout, "install", FAKE_STATUS=str(status))
    out = run.stdout
    assert "building its C++ core" in out.splitlines()[0]
    assert "  [1/2] Building CXX object CMakeFiles/_core.dir/bindings/module.cpp.o\n" in out
    assert (run.returncode == 0) is (status == 0)
    assert (checkout / ".venv/.installed").exists() is (status == 0)
    if status == 0:
        # the build's steps and pip's warnings; none of pip's chatter
        assert "  [2/2] Linking CXX shared module _core.so\n" in out
        assert "WARNING: a warning of pip's own\n" in out
        for chatter in ("Using pip", "Processing", "Collecting", "Successfully installed"):
            assert chatter not in out
    else:
        # a failed build shows all of pip's log, the compiler's error among it
        assert "Collecting scikit-build-core" in out and "error: expected ';'" in out
        assert ".venv/install.log" in out


def test_make_test_lists_the_reasons_of_skipped_tests(checkout):
    pytest_bin = checkout / ".venv/bin/pytest"
    pytest_bin.write_text(f"#!/bin/sh\nexec {sys.executable} -m pytest \"$@\"\n")
    pytest_bin.chmod(0o755)
    (checkout / "tests").mkdir()
    (checkout / "tests/test_browser.py").write_text(
        "import pytest\n\n\n@pytest.mark.skip(reason='needs chromium')\ndef test_chart():\n    pass\n")
    _touch(checkout, ".venv/.installed", 2_000_000)
    run = _make(checkout, "test")
    assert run.returncode == 0, run.stdout + run.stderr
    assert "SKIPPED [1] tests/test_browser.py:4: needs chromium" in run.stdout
