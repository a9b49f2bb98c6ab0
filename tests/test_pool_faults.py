"""The native pool when a loop's item throws: the loop stops, every thread
leaves it, the caller sees the first exception (MemoryError for a failed
allocation) and the pool goes on working; when workers find no room to start;
and under an address-space limit, from the pool's start (the share of the room
it takes) on. A crash or a hang is the matter here, so each case runs in its
own interpreter with a timeout."""
import pytest

from test_process_life import _finish, _start

# Hundreds of loops whose chosen item throws while threads of the other side
# are inside the same loop, then a normal evaluation against pandas.
_FAILING_LOOPS = """
    import sys
    import numpy as np
    import pandas as pd
    from velmora._core import _test_failing_loop, num_threads
    from velmora.analysis.winsorize import batch_winsorize_mad

    where, error = sys.argv[1], sys.argv[2]
    expected = {"bad_alloc": MemoryError, "runtime_error": RuntimeError}[error]
    thrown = 0
    for _ in range(300):
        try:
            _test_failing_loop(64, where, error)
        except expected:
            thrown += 1
    df = pd.DataFrame(np.random.default_rng(1).standard_normal((2000, 700)))
    median = df.median(axis=1)
    mad = df.subtract(median, axis=0).abs().median(axis=1)
    want = df.clip(median - mad * 3, median + mad * 3, axis=0)
    pd.testing.assert_frame_equal(batch_winsorize_mad(df, 3), want, check_exact=True)
    print(num_threads(), thrown)
"""


@pytest.mark.parametrize("error", ["bad_alloc", "runtime_error"])
@pytest.mark.parametrize("where", ["caller", "worker"])
def test_an_item_that_throws_reaches_the_caller(where, error):
    code, out, err = _finish(_start(_FAILING_LOOPS, where, error, threads=4), 120)
    assert code == 0, err
    threads, thrown = map(int, out.split())
    assert threads == 4
    # a loop's items on the other side wait for the throw, so each loop throws
    # unless the machine kept every worker away for the whole wait
    assert thrown >= 250, out


# Loops of many items whose chosen item throws: the items started, of every
# thread, are counted by the hook. Once an item has thrown no item is handed
# out, so a loop runs the items its threads had taken by then and no more.
_STOPPING_LOOPS = """
    import sys
    from velmora._core import _test_failing_loop, _test_failing_loop_items, num_threads

    where, n = sys.argv[1], int(sys.argv[2])
    started = []
    for _ in range(20):
        try:
            _test_failing_loop(n, where, "runtime_error")
        except RuntimeError:
            started.append(_test_failing_loop_items())
    print(num_threads(), *started)
"""


@pytest.mark.parametrize("where", ["caller", "worker"])
def test_a_throw_stops_the_loop(where):
    n = 4000
    code, out, err = _finish(_start(_STOPPING_LOOPS, where, n, threads=4), 120)
    assert code == 0, err
    threads, *started = map(int, out.split())
    assert threads == 4 and len(started) >= 15, out
    # the items in flight when the item threw, and those started while its
    # exception unwinds (slow under the sanitizers); a loop that ran on would
    # start all n
    assert sorted(started)[len(started) // 2] <= n // 40, out


# A pool whose workers after the first `allowed` find no room as they start:
# it works with those it has (none: every loop on the caller), its loops'
# results are pandas', and a throw still reaches the caller.
_REFUSED_STARTS = """
    import sys
    import numpy as np
    import pandas as pd
    from velmora._core import _test_failing_loop, _test_refuse_worker_starts, cross_section, num_threads
    from velmora.analysis.winsorize import batch_winsorize_mad

    _test_refuse_worker_starts(int(sys.argv[1]))
    df = pd.DataFrame(np.random.default_rng(1).standard_normal((2000, 700)))
    median = df.median(axis=1)
    mad = df.subtract(median, axis=0).abs().median(axis=1)
    want = df.clip(median - mad * 3, median + mad * 3, axis=0)
    pd.testing.assert_frame_equal(batch_winsorize_mad(df, 3), want, check_exact=True)
    x = df.to_numpy()
    np.testing.assert_array_equal(cross_section.rank(x, "average", True, True),
                                  df.rank(axis=1, pct=True).to_numpy())
    try:
        _test_failing_loop(64, "caller", "bad_alloc")
    except MemoryError:
        pass
    else:
        raise AssertionError("the throw was lost")
    print(num_threads())
"""


@pytest.mark.parametrize("allowed", [0, 1, 2])
def test_the_pool_works_with_the_workers_that_found_room(allowed):
    code, out, err = _finish(_start(_REFUSED_STARTS, allowed, threads=4), 120)
    assert code == 0, err
    assert int(out) == allowed + 1


def test_failing_loop_names_its_bad_arguments():
    from velmora._core import _test_failing_loop
    for args, name in [((1, "caller", "bad_alloc"), "n"), ((8, "anywhere", "bad_alloc"), "where"),
                       ((8, "worker", "segfault"), "error")]:
        with pytest.raises(ValueError, match=name):
            _test_failing_loop(*args)


# A batch MAD whose per-thread scratch (a block of rows, 256 MB a thread
# here) fits for some threads of the loop and not for others.
_MAD_UNDER_LIMIT = """
    import resource
    import sys
    import numpy as np
    from velmora._core import num_threads, winsorize

    def address_space():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

    spare = int(sys.argv[1]) << 20
    row = np.random.default_rng(0).standard_normal(4_000_000)
    values = np.broadcast_to(row, (16, row.size))
    median = np.median(row)
    mad = np.median(np.abs(row - median))
    want = np.clip(row, median - mad * 3, median + mad * 3)
    num_threads()  # the pool has started
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + spare, resource.RLIM_INFINITY))
    try:
        out = winsorize.batch_mad(values, 3.0, False, False)
    except MemoryError:
        print("MemoryError")
    else:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        for got in out:
            np.testing.assert_array_equal(got, want)
        print("done")
        del out
    small = np.random.default_rng(2).standard_normal((200, 700))
    small_median = np.median(small, axis=1, keepdims=True)
    small_mad = np.median(np.abs(small - small_median), axis=1, keepdims=True)
    np.testing.assert_array_equal(winsorize.batch_mad(small, 3.0, False, False),
                                  np.clip(small, small_median - small_mad * 3, small_median + small_mad * 3))
"""


@pytest.mark.parametrize("spare_mb", [700, 1000, 1400])
def test_a_batch_mad_out_of_memory_is_a_memory_error(spare_mb):
    code, out, err = _finish(_start(_MAD_UNDER_LIMIT, spare_mb), 120)
    assert code == 0, err
    assert out.split() in (["MemoryError"], ["done"]), out


# A wide batch MAD (a block of rows is 256 MB of scratch), its result freed:
# what stays resident is in the kept buffers, within their bound, and goes
# when they go.
_MAD_SCRATCH = """
    import numpy as np
    from velmora._core import _test_reset_spares, _test_spares, num_threads, winsorize

    def resident():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))

    row = np.random.default_rng(0).standard_normal(4_000_000)
    values = np.broadcast_to(row, (16, row.size))
    num_threads()
    before = resident()
    out = winsorize.batch_mad(values, 3.0, False, False)
    del out
    kept = _test_spares()
    after = resident()
    _test_reset_spares()
    print(after - before, kept["bytes"], kept["most"], resident() - before)
"""


def test_a_wide_batch_mad_leaves_no_more_than_the_kept_buffers_resident():
    code, out, err = _finish(_start(_MAD_SCRATCH), 120)
    assert code == 0, err
    after, kept, most, released = map(int, out.split())
    slack = 48 << 20
    assert kept <= most and after <= kept + slack, out
    assert released <= slack, out


# Alphas over every demo stock, four years, the pool's default threads, under
# an address-space limit set once the imports are done (what they take, the
# engine's own threads included, depends on the machine's CPUs): the pool
# starts under the limit, and every evaluation ends with its values or with a
# MemoryError.
_ALPHAS_UNDER_LIMIT = """
    import contextlib
    import io
    import resource
    import sys
    import warnings
    import pandas as pd
    import tessavo
    from velmora.engine_v2 import execute_factor
    with contextlib.redirect_stdout(io.StringIO()):
        from velmora import kirnesh

    def address_space():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

    warnings.simplefilter("ignore", RuntimeWarning)
    alphas = list(kirnesh.ALPHAS().values())[::int(sys.argv[2])]
    end = pd.Timestamp(tessavo.get_previous_trading_date(tessavo.get_latest_trading_date()))
    start = end - pd.DateOffset(years=4)
    ids = list(tessavo.all_instruments("CS", date=end).order_book_id)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (int(sys.argv[1]) << 20), resource.RLIM_INFINITY))
    outcomes = []
    for alpha in alphas:
        try:
            execute_factor(alpha, ids, start, end)
            outcomes.append("values")
        except MemoryError:
            outcomes.append("MemoryError")
    print(len(alphas), *outcomes)
"""


# a few MB to spare: a worker's first use of a kernel's scratch finds none
@pytest.mark.parametrize("spare_mb", [0, 8, 12, 16, 128, 256, 512])
def test_alphas_under_a_limit_end_in_values_or_memory_errors(spare_mb):
    code, out, err = _finish(_start(_ALPHAS_UNDER_LIMIT, spare_mb, 6), 120)
    assert code == 0, err
    count, *outcomes = out.split()
    assert len(outcomes) == int(count) and set(outcomes) <= {"values", "MemoryError"}, out


# The pool started under an address-space limit with `room` MB beyond what is
# mapped, eight threads asked for: the address space it takes, and its threads.
_POOL_UNDER_LIMIT = """
    import resource
    import sys
    from velmora._core import num_threads

    def address_space():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

    before = address_space()
    resource.setrlimit(resource.RLIMIT_AS, (before + (int(sys.argv[1]) << 20), resource.RLIM_INFINITY))
    threads = num_threads()
    print(threads, address_space() - before)
"""

_WORKER = (1 << 20) + 4096  # a worker's stack and its guard page
_ARENA = 64 << 20  # glibc's reservation for a thread's malloc arena


@pytest.mark.parametrize("arena_max", [None, "2"], ids=["arenas per thread", "MALLOC_ARENA_MAX=2"])
@pytest.mark.parametrize("room_mb", [100, 200, 400, 1000, 4000])
def test_the_pool_takes_a_quarter_of_the_room_left_at_most(room_mb, arena_max, monkeypatch):
    if arena_max is not None:
        monkeypatch.setenv("MALLOC_ARENA_MAX", arena_max)
    code, out, err = _finish(_start(_POOL_UNDER_LIMIT, room_mb, threads=8), 120)
    assert code == 0, err
    threads, taken = map(int, out.split())
    room = room_mb << 20
    assert taken <= room // 4, out
    # every worker it counts room for: a stack each, and an arena each unless capped
    if arena_max is None:
        fit = (room // 4) // (_WORKER + _ARENA)
    else:
        fit = (room // 4 - _ARENA) // _WORKER + 1 if room // 4 >= _WORKER + _ARENA else 0
    assert threads == 1 + min(7, fit), out


# With 400 MB of room the pool takes what leaves every alpha its values (as
# two threads, 65 MB, do); taking most of the room, it left 40 of 101.
def test_every_alpha_runs_where_the_pool_leaves_it_room():
    code, out, err = _finish(_start(_ALPHAS_UNDER_LIMIT, 400, 1), 300)
    assert code == 0, err
    count, *outcomes = out.split()
    assert outcomes == ["values"] * int(count), out
