"""Other builds of the native core, for the tests that run against them: each
in a build directory of its own under build/ (kept, so later runs build only
what changed), its modules copied beside the packages as under test."""
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import tessavo
import velmora

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")


def tool(name):
    """The tools the test extras install beside this interpreter, else the PATH's."""
    path = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    found = shutil.which(name, path=path)
    if found is None:
        pytest.skip("building the native core needs {} (the test extras install it)".format(name))
    return found


def run(command, **kwargs):
    out = subprocess.run(command, capture_output=True, text=True, **kwargs)
    assert out.returncode == 0, "{}\n{}\n{}".format(" ".join(command), out.stdout[-3000:], out.stderr[-3000:])
    return out


def build(name, options, targets=("_core",), build_type="Release"):
    """Builds the targets in build/<name>, configured with the CMake options
    given; returns the build directory and CMake's configure output."""
    cmake = tool("cmake")
    ninja = tool("ninja")
    directory = os.path.join(ROOT, "build", name)
    pybind11_dir = run([sys.executable, "-m", "pybind11", "--cmakedir"]).stdout.strip()
    configured = run([cmake, "-S", ROOT, "-B", directory, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=" + build_type,
                      "-DCMAKE_MAKE_PROGRAM=" + ninja, "-DPython_EXECUTABLE=" + sys.executable,
                      "-Dpybind11_DIR=" + pybind11_dir, *options], timeout=600)
    run([cmake, "--build", directory, "--target", *targets, "--parallel", str(len(os.sched_getaffinity(0)))],
        timeout=1800)
    return directory, configured.stdout


def package_root(root, directory, modules):
    """Copies velmora and tessavo as under test into root, velmora's native
    modules named from the build directory given; returns root."""
    files = [module + EXT_SUFFIX for module in modules]
    for package in (velmora, tessavo):
        source = os.path.dirname(os.path.abspath(package.__file__))
        shutil.copytree(source, root / os.path.basename(source), ignore=shutil.ignore_patterns("__pycache__", *files))
    for name in files:
        shutil.copy(os.path.join(directory, name), root / "velmora" / name)
    return root


def env(root, **extra):
    """The environment of a child that imports the packages from root, with the pool's default size."""
    out = dict(os.environ, PYTHONPATH=str(root), **extra)
    out.pop("VELMORA_NUM_THREADS", None)
    return out


def run_tests(root, suites, environment, options=(), timeout=1800):
    """Runs the test files named (from this folder) against root in a child
    pytest, with pytest's options given; returns its output."""
    # run from the root: `-m pytest` puts it first on the path
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-x",
               "-c", os.path.join(ROOT, "pyproject.toml"), "--rootdir", ROOT]
    command += [*options, *(os.path.join(TESTS, name) for name in suites)]
    return subprocess.run(command, env=environment, cwd=root, capture_output=True, text=True, timeout=timeout)
