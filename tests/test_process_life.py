"""The native core through a process's whole life: children forked after or
while the pool starts, an interpreter that exits while daemon threads
evaluate, and result buffers kept for reuse under a memory limit and when the
process goes idle. A crash, a hang or a limit is the matter here, so each
case runs in its own interpreter with a timeout."""
import os
import subprocess
import sys
import textwrap

import pytest

import velmora

_TESTS = os.path.dirname(os.path.abspath(__file__))
# the child imports the package under test, not the checkout it runs from
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))


def _start(script, *args, threads=None, env=None):
    env = dict(os.environ, PYTHONPATH=_PACKAGE_ROOT, **(env or {}))
    env.pop("VELMORA_NUM_THREADS", None)
    if threads is not None:
        env["VELMORA_NUM_THREADS"] = str(threads)
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], env=env, cwd=_TESTS,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _finish(process, timeout):
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail("the process did not finish within {} seconds".format(timeout))
    return process.returncode, out, err


# A child forked once the pool has worked: it runs its loops itself and leaves
# through sys.exit or the end of its script (the static destructors run).
_FORKED = """
    import os
    import sys
    import numpy as np
    from velmora._core import cross_section, num_threads

    evaluate, leave = sys.argv[1] == "True", sys.argv[2]
    x = np.random.default_rng(0).standard_normal((400, 300))
    want = cross_section.rank(x, "average", True, True)  # large enough for the pool's workers
    cross_section.rank(x, "average", True, True)  # freed at once: a buffer kept
    pid = os.fork()
    if pid == 0:
        if evaluate:
            assert np.array_equal(cross_section.rank(x, "average", True, True), want)
            assert num_threads() == 1
        if leave == "sys.exit":
            sys.exit(0)
    else:
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("leave", ["sys.exit", "end of script"])
@pytest.mark.parametrize("evaluate", [True, False], ids=["child evaluates", "child idle"])
def test_a_forked_child_exits_normally(evaluate, leave):
    code, out, err = _finish(_start(_FORKED, evaluate, leave, threads=4), 60)
    assert code == 0, err
    assert out.split() == ["child", "0"], err


# A child forked while another thread starts the pool (the process's first
# large loop); a thousand threads make the start long enough to fork inside it.
_FORKED_DURING_START = """
    import os
    import sys
    import threading
    import time
    import numpy as np
    from velmora._core import cross_section

    x = np.random.default_rng(0).standard_normal((400, 300))
    first = threading.Thread(target=cross_section.rank, args=(x, "average", True, True))
    first.start()
    time.sleep(float(sys.argv[1]))
    pid = os.fork()
    if pid == 0:
        cross_section.rank(x, "average", True, True)
        os._exit(0)
    first.join()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child", os.waitstatus_to_exitcode(status))
            break
        time.sleep(0.01)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("child hung")
"""


def test_a_child_forked_while_the_pool_starts_does_not_wait_for_it():
    delays = [0.0, 0.0005, 0.002, 0.005, 0.01, 0.02]
    runs = [_start(_FORKED_DURING_START, delay, threads=1000) for delay in delays]
    outcomes = []
    for delay, run in zip(delays, runs):
        code, out, err = _finish(run, 90)
        assert code == 0, err
        outcomes.append((delay, out.strip()))
    assert outcomes == [(delay, "child 0") for delay in delays]


# Daemon threads evaluating from the cache (native calls most of the time)
# when the main script ends: the interpreter ends them as they take the GIL
# back from a native call.
_EXIT_WHILE_EVALUATING = """
    import threading
    import time

    import tessavo
    from test_engine_fakes import CLIENT_CALLS, FakeMarket

    market = FakeMarket(ndays=300, ids=["S{:03d}".format(i) for i in range(100)])
    for name in CLIENT_CALLS:
        setattr(tessavo, name, getattr(market, name))

    from velmora.engine_v2 import CachedExecContext, execute_factor
    from velmora.leaf import Factor
    from velmora.manteru import RANK
    from velmora.rolling import CORR, TS_RANK

    C, V = Factor("close"), Factor("volume")
    factor = CORR(C, V, 30) + RANK(TS_RANK(C, 30))
    start, end = market.dates[60], market.dates[-2]  # before the latest day: no probe of the store
    CachedExecContext.init(market.ids, market.dates[0], end)


    def evaluate():
        while True:
            market.calls.clear()
            execute_factor(factor, market.ids, start, end, sovrika_class=CachedExecContext)


    for _ in range(3):
        threading.Thread(target=evaluate, daemon=True).start()
    time.sleep(1)
"""


def test_the_interpreter_exits_with_daemon_threads_inside_evaluations():
    codes, errors = [], []
    for _ in range(4):  # 20 runs, 5 at a time
        runs = [_start(_EXIT_WHILE_EVALUATING) for _ in range(5)]
        for run in runs:
            code, _, err = _finish(run, 120)
            codes.append(code)
            if code:
                errors.append(err[-300:])
    assert codes == [0] * 20, errors


_ADDRESS_SPACE = """
    import resource

    def mapped():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * resource.getpagesize()

    def limit(more):
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + more, resource.RLIM_INFINITY))
"""

# Alphas over one span of dates, then a shorter and a longer one: the buffers
# kept from one span do not suit the next. Each alpha fits alone under the
# limit (the neediest in about 80 MB); kept buffers must never make the
# sequence fail.
_ALPHAS_UNDER_A_LIMIT = _ADDRESS_SPACE + """
    import contextlib
    import io
    import warnings

    import numpy as np
    import pandas as pd
    import tessavo
    from velmora._core import cross_section
    from velmora.engine_v2 import CachedExecContext, execute_factor
    from velmora.engine_v2.sovrika import PRICING_FACTORS
    from velmora.utils import get_leaves

    with contextlib.redirect_stdout(io.StringIO()):
        from velmora import kirnesh
    warnings.simplefilter("ignore", RuntimeWarning)

    alphas = list(kirnesh.ALPHAS().items())[::2]
    end = pd.Timestamp(tessavo.get_previous_trading_date(tessavo.get_latest_trading_date()))
    first = pd.Timestamp(tessavo.trading_date_offset(end - pd.DateOffset(years=4), -377))
    ids = list(tessavo.all_instruments("CS", date=end).order_book_id)
    leaves = sorted({leaf.name for _, f in alphas for leaf in get_leaves(f) if leaf not in PRICING_FACTORS})
    CachedExecContext.init(ids, first, end, leaves=leaves)
    started = cross_section.rank(np.ones((400, 300)), "average", True, True)  # the pool's threads, held
    limit(120 << 20)
    failed = []
    for years in (3, 1, 4):
        start = end - pd.DateOffset(years=years)
        for label, alpha in alphas:
            try:
                execute_factor(alpha, ids, start, end, sovrika_class=CachedExecContext)
            except MemoryError:
                failed.append((years, label))
    print(failed)
"""


# glibc's malloc held steady, so that the room does not move with the load:
# - one arena: else a thread's first allocation once the limit is set (the
#   releasing thread's first free of a kept buffer, on a machine slow enough
#   to reach the idle release) reserves 64 MB of address space for its own;
# - blocks of 128 KB and up mapped on their own, given back when freed: else
#   freed large blocks raise that bound, and the standard road's kept buffers
#   (from operator new) sit in heap holes left from before the limit, outside
#   the room.
_STEADY_MALLOC = {"MALLOC_ARENA_MAX": "1", "MALLOC_MMAP_THRESHOLD_": str(128 << 10)}


def test_alphas_in_sequence_under_an_address_space_limit():
    code, out, err = _finish(_start(_ALPHAS_UNDER_A_LIMIT, threads=2, env=_STEADY_MALLOC), 300)
    assert code == 0, err
    assert out.strip() == "[]"


# Kept buffers of one size fill most of the room under the limit; results of
# another size need them given back.
_KEPT_GIVE_WAY = _ADDRESS_SPACE + """
    import numpy as np
    from velmora._core import cross_section

    small, large = np.ones((1000, 250)), np.ones((1000, 1000))  # results of 2 and 8 MB

    def rank(x):
        return cross_section.rank(x, "average", True, True)

    rank(small)  # freed at once: the bytes kept at most are read without the limit
    limit(300 << 20)
    kept = [rank(small) for _ in range(80)]
    del kept  # about 200 MB kept
    held = [rank(large) for _ in range(20)]  # about 200 MB more
    try:
        while True:
            held.append(rank(large))
    except MemoryError:
        pass
    print(len(held) >= 20)
    del held
    print(rank(large).shape)
"""


def test_kept_buffers_give_way_to_an_allocation_the_limit_refuses():
    code, out, err = _finish(_start(_KEPT_GIVE_WAY, threads=1), 120)
    assert code == 0, err
    assert out.split("\n")[:2] == ["True", "(1000, 1000)"]


_IDLE = """
    import resource
    import time
    import numpy as np
    from velmora._core import cross_section

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * resource.getpagesize()

    x = np.ones((1000, 400))  # results of 3.2 MB
    before = resident()
    held = [cross_section.rank(x, "average", True, True) for _ in range(100)]
    del held
    kept = resident() - before
    deadline = time.monotonic() + 60
    while resident() - before > 50 << 20 and time.monotonic() < deadline:
        time.sleep(0.25)
    print(kept > 200 << 20, resident() - before < 50 << 20)
"""


def test_kept_buffers_go_back_to_the_system_once_the_process_is_idle():
    code, out, err = _finish(_start(_IDLE, threads=2), 120)
    assert code == 0, err
    assert out.split() == ["True", "True"]


# Factors evaluated in the processes of a pool started by spawn or forkserver,
# through multiprocessing (whose pool ends its workers at the end of the
# block) and concurrent.futures; the script is a file, which such workers import.
_IN_A_PROCESS_POOL = """
    import concurrent.futures
    import multiprocessing
    import sys


    def evaluate(_):
        import tessavo
        from velmora.engine_v2 import execute_factor
        from velmora.leaf import Factor

        codes = tessavo.all_instruments("CS").order_book_id[:3].tolist()
        return execute_factor(Factor("pe_ratio") / Factor("close"), codes, "2025-06-02", "2025-06-20").shape


    if __name__ == "__main__":
        context = multiprocessing.get_context(sys.argv[1])
        with context.Pool(2) as pool:
            print(pool.map(evaluate, range(2)))
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
            print(list(pool.map(evaluate, range(2))))
"""


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_evaluations_in_a_process_pool_leave_nothing_behind(method, tmp_path):
    script = tmp_path / "pool_of_processes.py"
    script.write_text(textwrap.dedent(_IN_A_PROCESS_POOL))
    env = dict(os.environ, PYTHONPATH=_PACKAGE_ROOT)
    run = subprocess.Popen([sys.executable, str(script), method], env=env, cwd=tmp_path,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    code, out, err = _finish(run, 240)
    assert code == 0, err
    assert out.split("\n")[:2] == ["[(15, 3), (15, 3)]"] * 2, err
    # nothing at all: a leak is reported by the resource tracker at exit
    assert err == ""
