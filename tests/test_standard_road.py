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
import shutil
import subprocess
import sys
import sysconfig

import pytest

import tessavo
import velmora
from velmora import _core

_TESTS = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.dirname(_TESTS)
_BUILD = os.path.join(_ROOT, "build", "standard-road")
_CORE = "_core" + sysconfig.get_config_var("EXT_SUFFIX")

_SUITES = ["test_engine_plan.py", "test_engine_plan_warnings.py", "test_engine_panel.py",
           "test_rolling_segments.py", "test_spare_buffers.py", "test_process_life.py"]

_STANDARD = {"pool": "atomic wait", "cpus": "hardware concurrency", "memory": "operator new", "flags": "cfenv"}
_LINUX_X86_64 = {"pool": "futex", "cpus": "affinity", "memory": "pages and limits", "flags": "mxcsr"}


@pytest.mark.skipif(sys.platform != "linux" or platform.machine() != "x86_64", reason="Linux x86-64's road")
def test_the_package_under_test_takes_linuxs_road():
    assert _core._test_roads == _LINUX_X86_64


def _tool(name):
    # the tools the test extras install beside this interpreter, else the PATH's
    path = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    found = shutil.which(name, path=path)
    if found is None:
        pytest.skip("building the native core needs {} (the test extras install it)".format(name))
    return found


def _run(command, **kwargs):
    out = subprocess.run(command, capture_output=True, text=True, **kwargs)
    assert out.returncode == 0, "{}\n{}\n{}".format(" ".join(command), out.stdout[-3000:], out.stderr[-3000:])
    return out


def _build():
    """The standard road's _core, built in build/standard-road."""
    cmake = _tool("cmake")
    ninja = _tool("ninja")
    pybind11_dir = _run([sys.executable, "-m", "pybind11", "--cmakedir"]).stdout.strip()
    configured = _run([cmake, "-S", _ROOT, "-B", _BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                       "-DCMAKE_MAKE_PROGRAM=" + ninja, "-DPython_EXECUTABLE=" + sys.executable,
                       "-Dpybind11_DIR=" + pybind11_dir, "-DVELMORA_STANDARD_ROAD=ON"], timeout=600)
    assert "pool, CPUs and kept buffers on standard C++" in configured.stdout
    _run([cmake, "--build", _BUILD, "--target", "_core", "--parallel", str(len(os.sched_getaffinity(0)))],
         timeout=1800)
    return os.path.join(_BUILD, _CORE)


@pytest.fixture(scope="module")
def standard_root(tmp_path_factory):
    """A root holding velmora and tessavo as under test, velmora's _core of the standard road."""
    core = _build()
    root = tmp_path_factory.mktemp("standard-road")
    for package in (velmora, tessavo):
        source = os.path.dirname(os.path.abspath(package.__file__))
        shutil.copytree(source, root / os.path.basename(source), ignore=shutil.ignore_patterns("__pycache__", _CORE))
    shutil.copy(core, root / "velmora" / _CORE)
    return root


def _env(root):
    env = dict(os.environ, PYTHONPATH=str(root))
    env.pop("VELMORA_NUM_THREADS", None)
    return env


@pytest.mark.build
def test_the_build_takes_the_standard_road(standard_root):
    probe = "import json, velmora._core as c; print(json.dumps([c.__file__, c._test_roads]))"
    where, roads = json.loads(_run([sys.executable, "-c", probe], env=_env(standard_root), cwd=standard_root,
                                   timeout=120).stdout)
    assert os.path.dirname(where) == str(standard_root / "velmora")
    assert roads == _STANDARD


@pytest.mark.build
def test_the_plan_matches_the_walk_and_the_process_lives_on_the_standard_road(standard_root):
    # run from the root: `-m pytest` puts it first on the path
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-x",
               "-c", os.path.join(_ROOT, "pyproject.toml"), "--rootdir", _ROOT]
    command += [os.path.join(_TESTS, name) for name in _SUITES]
    out = subprocess.run(command, env=_env(standard_root), cwd=standard_root, capture_output=True, text=True,
                         timeout=1800)
    assert out.returncode == 0, out.stdout[-6000:] + out.stderr[-3000:]
