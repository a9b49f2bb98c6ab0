"""The result buffers the native core keeps for reuse once Python frees them:
their sizes, their reuse once an array dies, and the bounds on what is kept
(the number of buffers, the bytes, and the process's memory limits)."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velmora
from velmora import _core
from velmora._core import cross_section

_TESTS = os.path.dirname(os.path.abspath(__file__))
# the child imports the package under test, not the checkout it runs from
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))

_ROUND = 1 << 16  # capacities are multiples of this
_MOST_BUFFERS = 128
_LEAST_HELD, _MOST_HELD = 512 << 20, 4096 << 20
_STANDARD = _core._test_roads["memory"] == "operator new"


def _result(n):
    """A native result of n doubles (a column of ranks), over a kept-for-reuse buffer."""
    return cross_section.rank(np.ones((n, 1)), "average", True, True)


def _address(a):
    return a.__array_interface__["data"][0]


def _capacity(n):
    """The capacity of a buffer for n doubles: a quarter above, rounded up."""
    size = max(n, 1) * 8
    return -(-(size + size // 4) // _ROUND) * _ROUND


def _kept():
    got = _core._test_spares()
    return got["buffers"], got["bytes"]


@pytest.fixture(autouse=True)
def nothing_kept():
    _core._test_reset_spares()
    yield
    _core._test_reset_spares()


@pytest.mark.parametrize("n", [0, 1, 8, 1000, 8192, 8193, 100_000, 262_144])
def test_a_freed_result_is_kept_with_a_quarter_to_spare(n):
    a = _result(n)
    assert _kept() == (0, 0)
    del a
    assert _kept() == (1, _capacity(n))


def test_a_result_takes_a_kept_buffer_only_once_every_array_over_it_died():
    a = _result(10_000)
    where = _address(a)
    tail = a[1:]
    del a
    assert _kept() == (0, 0)  # the view still reads it
    del tail
    assert _kept() == (1, _capacity(10_000))
    b = _result(10_000)
    assert _address(b) == where
    assert _kept() == (0, 0)


# A kept buffer of 100,000 doubles holds 1 MB (800,000 bytes and a quarter,
# rounded up): it serves any result it holds that is at least half its size.
@pytest.mark.parametrize("n, reused", [
    (100_000, True),
    (131_072, True),    # all of it
    (131_073, False),   # one value too many
    (65_536, True),     # exactly half of it
    (65_535, False),    # below half: it would waste the rest
])
def test_a_kept_buffer_serves_results_between_half_its_size_and_all_of_it(n, reused):
    a = _result(100_000)
    where = _address(a)
    del a
    b = _result(n)
    assert (_address(b) == where) is reused
    assert _kept() == ((0, 0) if reused else (1, _capacity(100_000)))


def test_the_buffer_given_back_last_is_reused_first():
    a, b = _result(5000), _result(5000)
    where = _address(b)
    del a, b
    assert _address(_result(5000)) == where


def test_no_more_than_the_bytes_allowed_are_kept_the_oldest_going_first():
    size = _capacity(50_000)
    _core._test_reset_spares(3 * size + size // 2)
    results = [_result(50_000) for _ in range(5)]
    addresses = [_address(r) for r in results]
    for i in range(5):
        results[i] = None
        assert _kept() == (min(i + 1, 3), min(i + 1, 3) * size)
    again = [_result(50_000) for _ in range(3)]
    assert [_address(r) for r in again] == addresses[:1:-1]
    assert _kept() == (0, 0)


def test_no_more_than_a_fixed_number_of_buffers_are_kept():
    results = [_result(100) for _ in range(_MOST_BUFFERS + 30)]
    del results
    assert _kept() == (_MOST_BUFFERS, _MOST_BUFFERS * _ROUND)


# The bytes kept at most, read when a buffer is first kept: an eighth of the
# memory the process may use, at least 512 MB where that is no more than a
# quarter of it, 4 GB at most; 512 MB where nothing is read.
_LIMITED = """
    import json
    import resource
    import sys
    import numpy as np
    from velmora import _core
    from velmora._core import cross_section

    extra = int(sys.argv[1])
    before = _core._test_spares()["limit"]
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + extra, resource.RLIM_INFINITY))
    cross_section.rank(np.ones((10, 1)), "average", True, True)  # kept at once
    print(json.dumps(dict(_core._test_spares(), before=before, address_space=mapped + extra)))
"""


@pytest.mark.parametrize("extra", [256 << 20, 2560 << 20, 5 << 30],
                         ids=["a quarter", "512 MB", "an eighth"])
def test_the_bytes_kept_follow_the_address_space_limit(extra):
    env = dict(os.environ, PYTHONPATH=_PACKAGE_ROOT)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(_LIMITED), str(extra)], env=env, cwd=_TESTS,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    if _STANDARD:
        assert (got["limit"], got["most"]) == (0, _LEAST_HELD)
        return
    # the limit below any the process had before (the machine's memory, cgroups)
    limit = min(got["before"], got["address_space"])
    assert got["limit"] == limit
    assert got["most"] == min(max(limit // 8, min(limit // 4, _LEAST_HELD)), _MOST_HELD)
