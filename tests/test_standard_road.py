"""The native core's roads: the package under test takes Linux's on Linux
x86-64; built on its standard C++ road (CMake's option VELMORA_STANDARD_ROAD,
the road of other platforms), the plan-versus-walk tests, the element-wise
and window kernels' floating-point flags, the spare buffers and the
process-life tests run against that build.

The build tests build `_core` again (a few minutes the first time; the build
directory, build/standard-road, is kept, so later runs build only what
changed)."""
import json
import os
import platform
import sys

import pytest

from velmora import _core

import core_builds

_SUITES = ["test_engine_plan.py", "test_engine_plan_warnings.py", "test_engine_panel.py",
           "test_rolling_segments.py", "test_spare_buffers.py", "test_process_life.py"]

_STANDARD = {"pool": "atomic wait", "cpus": "hardware concurrency", "memory": "operator new", "flags": "cfenv"}
_LINUX_X86_64 = {"pool": "futex", "cpus": "affinity", "memory": "pages and limits", "flags": "mxcsr"}


@pytest.mark.skipif(sys.platform != "linux" or platform.machine() != "x86_64", reason="Linux x86-64's road")
def test_the_package_under_test_takes_linuxs_road():
    assert _core._test_roads == _LINUX_X86_64


@pytest.fixture(scope="module")
def standard_root(tmp_path_factory):
    """A root holding velmora and tessavo as under test, velmora's _core of the standard road."""
    directory, configured = core_builds.build("standard-road", ["-DVELMORA_STANDARD_ROAD=ON"])
    assert "pool, CPUs and kept buffers on standard C++" in configured
    return core_builds.package_root(tmp_path_factory.mktemp("standard-road"), directory, ["_core"])


@pytest.mark.build
def test_the_build_takes_the_standard_road(standard_root):
    probe = "import json, velmora._core as c; print(json.dumps([c.__file__, c._test_roads]))"
    where, roads = json.loads(core_builds.run([sys.executable, "-c", probe], env=core_builds.env(standard_root),
                                              cwd=standard_root, timeout=120).stdout)
    assert os.path.dirname(where) == str(standard_root / "velmora")
    assert roads == _STANDARD


@pytest.mark.build
def test_the_plan_matches_the_walk_and_the_process_lives_on_the_standard_road(standard_root):
    out = core_builds.run_tests(standard_root, _SUITES, core_builds.env(standard_root))
    assert out.returncode == 0, out.stdout[-6000:] + out.stderr[-3000:]
