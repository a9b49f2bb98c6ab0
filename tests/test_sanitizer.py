"""The native core under AddressSanitizer and UndefinedBehaviorSanitizer
(CMake's option VELMORA_SANITIZE): the pool's, the kept buffers' and the
process-life tests run against that build in interpreters that preload the
sanitizers' runtime; a report from any of their processes fails the run.

The build tests build `_core` and `_zelvo` again (a few minutes the first
time; the build directory, build/sanitize, is kept, so later runs build only
what changed)."""
import glob
import os
import subprocess
import sys

import pytest

import core_builds

# The suites run under the sanitizers, each with the tests it leaves out and
# why. The limit tests set RLIMIT_AS above the address space already mapped,
# which under AddressSanitizer holds its shadow and its allocator's reserve:
# only what is mapped anew (large allocations, kept buffers) meets the limit.
_OPERATOR_NEW = ("under AddressSanitizer an operator new the limit refuses ends the process (its allocator "
                 "reports out of memory) instead of throwing std::bad_alloc")
_QUARANTINE = ("under AddressSanitizer freed memory stays mapped a while (its quarantine, which finds uses "
               "after free), so the room the test leaves is used up by arrays already freed")
_OWN_MAPPINGS = ("under AddressSanitizer the allocator maps its own memory apart from the kept buffers, and a "
                 "mapping the limit refuses ends the process (it reports that it failed) instead of failing "
                 "the one allocation")
_SUITES = {
    "test_pool_faults.py": {
        "test_a_batch_mad_out_of_memory_is_a_memory_error": _OPERATOR_NEW,
        "test_every_alpha_runs_where_the_pool_leaves_it_room": _QUARANTINE,
    },
    "test_threads.py": {},
    "test_cross_section_pool.py": {},
    "test_spare_buffers.py": {
        "test_kept_buffers_give_way_to_every_allocation_of_an_evaluation": _OWN_MAPPINGS,
        "test_kept_buffers_give_way_to_the_cores_scratch_and_the_fetching_threads": _OPERATOR_NEW,
        "test_no_more_is_kept_than_the_address_space_left": _QUARANTINE,
    },
    "test_process_life.py": {},
    "test_period_kernels.py": {},
    "test_zelvo.py": {},
    "test_trimvel.py": {},
}

# what the sanitizers write when they find a fault, and when they fail themselves
_REPORTED = ("ERROR: AddressSanitizer", "runtime error:", "AddressSanitizer: CHECK failed", "Sanitizer:DEADLYSIGNAL")


@pytest.fixture(scope="module")
def sanitized_root(tmp_path_factory):
    """A root holding velmora and tessavo as under test, velmora's native modules built with the sanitizers."""
    # unstripped, with line tables: the reports name functions and lines
    directory, configured = core_builds.build("sanitize", ["-DVELMORA_SANITIZE=ON"], targets=("_core", "_zelvo"),
                                              build_type="RelWithDebInfo")
    assert "built with AddressSanitizer and UndefinedBehaviorSanitizer" in configured
    root = core_builds.package_root(tmp_path_factory.mktemp("sanitize"), directory, ["_core", "_zelvo"])
    return root, _runtime(directory)


def _runtime(directory):
    """The sanitizers' runtime of the compiler that made the build, and the C++ runtime."""
    with open(os.path.join(directory, "CMakeCache.txt")) as cache:
        compiler = next(line.split("=", 1)[1].strip() for line in cache if line.startswith("CMAKE_CXX_COMPILER:"))
    libraries = []
    for name in ("libasan.so", "libstdc++.so"):
        path = core_builds.run([compiler, "-print-file-name=" + name]).stdout.strip()
        assert os.path.isabs(path) and os.path.exists(path), "{} does not know where {} is".format(compiler, name)
        libraries.append(path)
    return libraries


def _env(root, runtime, logs):
    # AddressSanitizer's runtime must come first of all libraries: the
    # interpreter does not link it, so it is preloaded. The C++ runtime is
    # preloaded too, or the sanitizer's interceptor of a thrown exception,
    # set up before the core loads it, finds no __cxa_throw and aborts.
    # CPython leaks by design; the limit tests need failed allocations to fail.
    # AddressSanitizer writes the reports of every process the tests start
    # into logs; UndefinedBehaviorSanitizer's runtime reads no log path here:
    # it reports on stderr and ends the process.
    return core_builds.env(
        root,
        LD_PRELOAD=":".join(runtime),
        ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:log_path=" + os.path.join(logs, "asan"),
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1",
    )


def _read(path):
    with open(path, errors="replace") as f:
        return f.read()


def _reports(logs, *outputs):
    found = [_read(path) for path in sorted(glob.glob(os.path.join(logs, "*")))]
    found += [out for out in outputs if any(mark in out for mark in _REPORTED)]
    return "\n".join(report[:4000] for report in found)


_PROBE = """
import numpy as np
import velmora._core as core
from velmora._core import cross_section

print(core.__file__)
try:
    cross_section.rank(np.ones((3, 1)), "nonsense", True, True)
except ValueError as e:
    print(e)
"""

# A use after free in a child of the run: memory freed, then read through libc.
_FREED = """
import ctypes

buffer = ctypes.create_string_buffer(8)
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
freed = libc.malloc(64)
libc.free(ctypes.c_void_p(freed))
ctypes.memmove(buffer, freed, 8)
print("read")
"""


def _child(script, root, runtime, logs, preload=True):
    env = _env(root, runtime, logs)
    if not preload:
        del env["LD_PRELOAD"]
    return subprocess.run([sys.executable, "-c", script], env=env, cwd=root, capture_output=True, text=True,
                          timeout=120)


@pytest.mark.build
def test_the_sanitized_core_is_under_test_and_passes_exceptions(sanitized_root, tmp_path):
    root, runtime = sanitized_root
    out = _child(_PROBE, root, runtime, str(tmp_path))
    assert out.returncode == 0, out.stderr[-3000:]
    assert not _reports(str(tmp_path), out.stderr)
    assert out.stdout.split("\n")[:2] == [str(root / "velmora" / ("_core" + core_builds.EXT_SUFFIX)),
                                          "unknown rank method"]
    # instrumented: without the runtime preloaded it does not load
    bare = _child(_PROBE, root, runtime, str(tmp_path), preload=False)
    assert bare.returncode != 0 and "runtime does not come first" in bare.stderr, bare.stderr[-3000:]


@pytest.mark.build
def test_a_use_after_free_in_a_child_is_reported(sanitized_root, tmp_path):
    root, runtime = sanitized_root
    out = _child(_FREED, root, runtime, str(tmp_path))
    assert out.returncode != 0 and out.stdout == ""
    assert "ERROR: AddressSanitizer: heap-use-after-free" in _reports(str(tmp_path), out.stderr)


# A kernel with a planted fault: it writes one value past its result, which
# lies in a kept buffer with room to spare, or into a buffer given back.
_PLANTED = """
import sys
from velmora._core import _test_planted_write

_test_planted_write(1000, sys.argv[1])
print("written")
"""


@pytest.mark.build
@pytest.mark.parametrize("where", ["past_end", "given_back"])
def test_a_write_past_a_result_or_into_a_buffer_given_back_is_reported(sanitized_root, tmp_path, where):
    root, runtime = sanitized_root
    out = subprocess.run([sys.executable, "-c", _PLANTED, where], env=_env(root, runtime, str(tmp_path)), cwd=root,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode != 0 and out.stdout == ""
    reports = _reports(str(tmp_path), out.stderr)
    assert "ERROR: AddressSanitizer: use-after-poison" in reports and "WRITE of size 8" in reports, reports
    assert "core_test_hooks.cpp" in reports, reports  # the planted line is named


def _suites():
    for suite, left_out in _SUITES.items():
        yield pytest.param(suite, left_out, id=suite)
        for name, reason in left_out.items():
            yield pytest.param(suite, {}, id=name, marks=pytest.mark.skip(reason="{} left out: {}".format(name, reason)))


@pytest.mark.build
@pytest.mark.parametrize("suite, left_out", list(_suites()))
def test_the_suite_passes_under_the_sanitizers(sanitized_root, tmp_path, suite, left_out):
    if not os.path.exists(os.path.join(core_builds.TESTS, suite)):
        pytest.skip("{} is not in this checkout".format(suite))
    root, runtime = sanitized_root
    logs = str(tmp_path)
    deselect = ["--deselect=tests/{}::{}".format(suite, name) for name in left_out]
    out = core_builds.run_tests(root, [suite], _env(root, runtime, logs), options=deselect)
    reports = _reports(logs, out.stdout, out.stderr)
    assert not reports, reports
    assert out.returncode == 0, out.stdout[-6000:] + out.stderr[-3000:]
