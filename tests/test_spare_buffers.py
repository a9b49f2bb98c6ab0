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


# Kept buffers fill the room an address-space limit leaves before an
# evaluation over all the history starts, one that fits in that room without
# them (the control): numpy's arrays, which it asks for before any result of
# the core's, get them back.
_ROOM = 256 << 20
_ROOM_TAKEN = """
    import json
    import resource
    import sys

    import numpy as np
    import pandas as pd
    import tessavo
    from velmora import Factor, MA
    from velmora._core import _test_reset_spares, _test_spares, cross_section
    from velmora.engine_v2 import execute_factor

    kept, room = sys.argv[1] == "True", int(sys.argv[2])

    def mapped():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * resource.getpagesize()

    end = pd.Timestamp(tessavo.get_previous_trading_date(tessavo.get_latest_trading_date()))
    start = tessavo.trading_date_offset(tessavo.get_trading_dates("1900-01-01", end)[0], 200)  # all the history
    ids = list(tessavo.all_instruments("CS", date=end).order_book_id)
    factor = MA(Factor("close"), 5) / Factor("close")
    execute_factor(factor, ids, end - pd.DateOffset(years=1), end)  # the pool's threads started
    _test_reset_spares(2 << 30)
    if kept:
        held = [cross_section.rank(np.ones((1 << 20, 1)), "average", True, True) for _ in range(60)]
        del held  # 600 MB kept
    kept_bytes = _test_spares()["bytes"]
    resource.setrlimit(resource.RLIMIT_AS, (mapped() - kept_bytes + room, resource.RLIM_INFINITY))
    try:
        got = execute_factor(factor, ids, start, end)
    except MemoryError as error:
        print(json.dumps({"kept": kept_bytes, "error": repr(error)}))
        sys.exit()
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    want = execute_factor(factor, ids, start, end)
    print(json.dumps({"kept": kept_bytes, "same": bool(got.equals(want))}))
"""


@pytest.mark.parametrize("kept", [True, False], ids=["kept buffers", "none kept"])
def test_kept_buffers_give_way_to_every_allocation_of_an_evaluation(kept):
    env = dict(os.environ, PYTHONPATH=_PACKAGE_ROOT)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(_ROOM_TAKEN), str(kept), str(_ROOM)], env=env,
                         cwd=_TESTS, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert (got["kept"] > 2 * _ROOM) is kept  # with them, nothing new fits until they give way
    assert got.get("same"), got


# The room under the limit is taken by kept buffers but for a little more
# than numpy's result of a batch MAD: the rest, asked for where an evaluation's
# work runs outside numpy's own thread, gets them back.
_ASKED_ELSEWHERE = """
    import resource
    import sys

    import numpy as np
    from velmora._core import _test_reset_spares, _test_spares, cross_section, winsorize
    from velmora.engine_v2.sovrika import ThreadingExecContext

    where = sys.argv[1]
    n = 5 << 20  # 40 MB of doubles: above the sizes glibc serves from its heaps
    row = np.ones((1, n))

    def mapped():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * resource.getpagesize()

    ThreadingExecContext.pool.apply(np.ones, (10,))  # the fetching thread started
    _test_reset_spares(2 << 30)
    held = [cross_section.rank(np.ones((1 << 20, 1)), "average", True, True) for _ in range(60)]
    del held  # 600 MB kept
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + (n * 8 + (16 << 20)), resource.RLIM_INFINITY))
    if where == "operator new":  # the row's scratch, after numpy's result fitted
        got = winsorize.batch_mad(row, 3.0, False, True)
    else:
        got = ThreadingExecContext.pool.apply(np.ones, ((3, n),))
    print(list(got.shape))
"""


@pytest.mark.parametrize("where, shape", [
    ("operator new", [1, 5 << 20]),  # the core's own scratch
    ("fetching thread", [3, 5 << 20]),  # numpy on the threads that fetch an evaluation's data
])
def test_kept_buffers_give_way_to_the_cores_scratch_and_the_fetching_threads(where, shape):
    env = dict(os.environ, PYTHONPATH=_PACKAGE_ROOT, VELMORA_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(_ASKED_ELSEWHERE), where], env=env, cwd=_TESTS,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == shape


# Results freed under an address-space limit with room for about 300 MB: no
# more is kept than the address space still left, whatever the bound.
_UNDER_A_LIMIT = """
    import json
    import resource
    import numpy as np
    from velmora._core import _test_reset_spares, _test_spares, cross_section

    def mapped():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * resource.getpagesize()

    cross_section.rank(np.ones((400, 300)), "average", True, True)  # the pool's threads started
    _test_reset_spares(2 << 30)
    limit = mapped() + (300 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    seen = []
    for n in (1 << 18, 1 << 20, 3 << 20):  # results of 2, 8 and 24 MB
        held = [cross_section.rank(np.ones((n, 1)), "average", True, True) for _ in range(150 * 2**20 // (8 * n))]
        del held
        seen.append([_test_spares()["bytes"], limit - mapped()])
    print(json.dumps(seen))
"""


@pytest.mark.skipif(_STANDARD, reason="the standard road reads no limit")
def test_no_more_is_kept_than_the_address_space_left():
    env = dict(os.environ, PYTHONPATH=_PACKAGE_ROOT)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(_UNDER_A_LIMIT)], env=env, cwd=_TESTS,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    for kept, left in json.loads(out.stdout):
        assert 0 < kept <= left


@pytest.mark.parametrize("fails", [False, True], ids=["returns", "raises"])
def test_an_evaluation_leaves_numpys_allocator_as_it_found_it(fails):
    from numpy._core.multiarray import get_handler_name
    from velmora import Factor
    from velmora.engine_v2 import execute_factor

    ids = ["000001.XSHE", "600000.XSHG"]
    if fails:
        with pytest.raises(Exception):
            execute_factor(Factor("close") * 2, ids, "2024-01-10", "2023-01-10x")
    else:
        execute_factor(Factor("close") * 2, ids, "2024-01-03", "2024-01-10")
    assert get_handler_name() == "default_allocator"
