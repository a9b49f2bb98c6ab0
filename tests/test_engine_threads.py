"""Evaluations from many threads at once, and processes forked while they run."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tessavo
import velmora
from velmora.engine_v2 import CachedExecContext, execute_factor
from velmora.leaf import Factor

TESTS = os.path.dirname(os.path.abspath(__file__))
# The package under test, installed or built in place: the child imports the same one.
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))
INDEX = "000300.XSHG"


def _run_threads(target, count, timeout):
    threads = [threading.Thread(target=target, args=(k,), daemon=True) for k in range(count)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(deadline - time.monotonic(), 0))
    assert not any(t.is_alive() for t in threads), "the threads did not finish within {} seconds".format(timeout)


@pytest.fixture
def tiny_switch_interval():
    # threads switch after every few bytecodes: check-then-act races show up
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_over_distinct_ranges_give_what_one_thread_gives(monkeypatch, tiny_switch_interval):
    monkeypatch.setattr(CachedExecContext, "cache", {})
    monkeypatch.setattr(CachedExecContext, "initialized", False)
    latest = tessavo.get_latest_trading_date()
    dates = tessavo.get_trading_dates(tessavo.trading_date_offset(latest, -420),
                                      tessavo.get_previous_trading_date(latest))
    codes = sorted(tessavo.all_instruments("CS", date=dates[0]).order_book_id)[:30]
    CachedExecContext.init(codes, dates[0], dates[-1], universes=INDEX)
    factor = Factor("close") * 2 + Factor("open")
    # more distinct ranges than the memos of the cached rows keep: every round evicts
    ranges = [(dates[i], dates[i + 20 + i % 7]) for i in range(380)]

    def evaluate(j):
        # every eighth over the client, the others over the cache
        context = None if j % 8 == 0 else CachedExecContext
        return execute_factor(factor, codes, *ranges[j], universe=INDEX, sovrika_class=context)

    expected = [evaluate(j) for j in range(len(ranges))]
    errors = []

    def run(k):
        for _ in range(3):
            for j in range(k, len(ranges), 8):
                try:
                    got = evaluate(j)
                    if not (got.index.equals(expected[j].index)
                            and np.array_equal(got.to_numpy(), expected[j].to_numpy(), equal_nan=True)):
                        errors.append("range {} differs".format(j))
                except Exception as error:  # reported with the others below
                    errors.append(repr(error))

    _run_threads(run, 8, 300)
    assert errors == []
    assert all(np.isfinite(df.to_numpy()).any() for df in expected)


def test_threads_asking_for_a_new_leaf_share_one_object(tiny_switch_interval):
    names = ["thread_leaf_{}".format(i) for i in range(20000)]
    got = [None] * 8
    barrier = threading.Barrier(8)

    def run(k):
        barrier.wait()
        got[k] = [Factor(name) for name in names]

    _run_threads(run, 8, 120)
    assert all(all(a is b for a, b in zip(got[0], other)) for other in got[1:])


# A process forked while other threads evaluate (multiprocessing's default on
# Linux) inherits the locks they hold at that moment.
_FORKS = """
import os
import threading
import time
import warnings

import numpy as np
import tessavo
from velmora.analysis import dorvash
from velmora.engine_v2 import CachedExecContext, execute_factor
from velmora.leaf import Factor
from velmora.rolling import MA

warnings.simplefilter("ignore", DeprecationWarning)  # fork() in a process with threads
latest = tessavo.get_latest_trading_date()
dates = tessavo.get_trading_dates(tessavo.trading_date_offset(latest, -200),
                                  tessavo.get_previous_trading_date(latest))
codes = sorted(tessavo.all_instruments("CS", date=dates[0]).order_book_id)[:30]
CachedExecContext.init(codes, dates[0], dates[-1], leaves=["pe_ratio"], universes={index!r})
factor = MA(Factor("close"), 3) + Factor("pe_ratio")
ranges = [(dates[i], dates[i + 20 + i % 5]) for i in range(150, 175)]


def evaluate(k):
    context = CachedExecContext if k % 2 else None
    return execute_factor(factor, codes, *ranges[k % len(ranges)], universe={index!r}, sovrika_class=context)


expected = [evaluate(0).to_numpy(), evaluate(1).to_numpy()]
industries = dorvash.get_all_industry_category("citics_2019")
stop = False


def busy(j):
    k = j
    while not stop:
        evaluate(k)
        if j == 0:
            # the client's three-hour cache computing again and again
            dorvash.get_all_industry_data.cache_clear()
            dorvash.get_all_industry_category.cache_clear()
            dorvash.get_all_industry_category("citics_2019")
        k += 4


threads = [threading.Thread(target=busy, args=(j,), daemon=True) for j in range(4)]
for t in threads:
    t.start()
children = []
for n in range(40):
    time.sleep(0.02)
    pid = os.fork()
    if pid == 0:
        ok = all(np.array_equal(evaluate(k).to_numpy(), expected[k], equal_nan=True) for k in (0, 1))
        ok = ok and dorvash.get_all_industry_category("citics_2019").equals(industries)
        os._exit(0 if ok else 1)
    children.append(pid)
stop = True
exits = []
deadline = time.monotonic() + 60
while children and time.monotonic() < deadline:
    for pid in list(children):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            exits.append(os.waitstatus_to_exitcode(status))
            children.remove(pid)
    time.sleep(0.05)
for pid in children:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
print(len(children), "hung,", sum(code != 0 for code in exits), "failed")
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_children_forked_while_threads_evaluate_evaluate_too():
    try:
        done = subprocess.run([sys.executable, "-c", _FORKS.format(index=INDEX)], capture_output=True, text=True,
                              timeout=240, cwd=TESTS, env=dict(os.environ, PYTHONPATH=_PACKAGE_ROOT))
    except subprocess.TimeoutExpired:
        pytest.fail("the forking process did not finish within 240 seconds")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "0 hung, 0 failed"
