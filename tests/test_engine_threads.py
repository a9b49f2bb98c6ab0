"""Evaluations from many threads at once."""
import sys
import threading
import time

import numpy as np
import pytest

import tessavo
from velmora.engine_v2 import CachedExecContext, execute_factor
from velmora.leaf import Factor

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
