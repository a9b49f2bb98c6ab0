"""Faults found by probing the engine: nested evaluations, forked processes, dates at the entry."""
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import tessavo
import velmora
from test_engine_fakes import FakeMarket
from velmora.engine_v2 import CachedExecContext, execute_factor
from velmora.engine_v2.sovrika import ThreadingExecContext
from velmora.interface import UserDefinedLeafFactor
from velmora.leaf import Factor
from velmora.manteru import SYMMETRIC_ORTH
from velmora.rolling import MA

TESTS = os.path.dirname(os.path.abspath(__file__))
# The package under test, installed or built in place: the child imports the same one.
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))


@pytest.fixture
def market(monkeypatch):
    m = FakeMarket()
    m.install(monkeypatch)
    return m


def _run_script(body, timeout=60):
    """Run ``body`` in a fresh interpreter on the fake market; a hang fails the test, not the suite."""
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, {tests!r})
        import tessavo
        from test_engine_fakes import CLIENT_CALLS, FakeMarket
        market = FakeMarket()
        for name in CLIENT_CALLS:
            setattr(tessavo, name, getattr(market, name))
    """).format(tests=TESTS) + textwrap.dedent(body)
    try:
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
            cwd=TESTS, env=dict(os.environ, PYTHONPATH=_PACKAGE_ROOT),
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the evaluation did not finish within {} seconds".format(timeout))
    assert done.returncode == 0, done.stderr
    return done.stdout


# ---------------------------------------------------------------- nested evaluations

def test_nested_evaluations_from_many_threads_finish():
    out = _run_script("""
        import threading
        import time
        import numpy as np
        from velmora.engine_v2 import execute_factor
        from velmora.interface import UserDefinedLeafFactor
        from velmora.leaf import Factor

        def nested(order_book_ids, start_date, end_date):
            # a non-price leaf on the general road: its fetch goes through the pool
            return execute_factor(Factor("pe_ratio") * 2, list(order_book_ids), start_date, end_date)

        leaf = UserDefinedLeafFactor("nested", nested)
        ids = ["A", "B", "C"]
        start, end = market.dates[3], market.dates[-1]
        results = [None] * 8

        def outer(i):
            results[i] = execute_factor(leaf + Factor("pe_ratio"), ids, start, end)

        threads = [threading.Thread(target=outer, args=(i,), daemon=True) for i in range(8)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 20
        for t in threads:
            t.join(max(deadline - time.monotonic(), 0))
        assert not any(t.is_alive() for t in threads), "deadlocked"
        expected = market.factors["pe_ratio"].loc[start:end, ids].to_numpy() * 3
        sequential = execute_factor(leaf + Factor("pe_ratio"), ids, start, end)
        np.testing.assert_allclose(sequential.to_numpy(), expected)
        for df in results:
            np.testing.assert_array_equal(df.to_numpy(), sequential.to_numpy())
        # the pool still serves evaluations afterwards
        np.testing.assert_allclose(execute_factor(Factor("pe_ratio") * 1, ids, start, end).to_numpy(),
                                   market.factors["pe_ratio"].loc[start:end, ids].to_numpy())
        print("ok")
    """)
    assert out.strip() == "ok"


def test_fetch_on_a_worker_keeps_its_error_for_the_first_read(market):
    calls = []

    def broken(order_book_ids, start_date, end_date):
        calls.append("broken")
        raise LookupError("no such field")

    leaf = UserDefinedLeafFactor("broken", broken)

    def build():
        ctx = ThreadingExecContext([leaf, Factor("close")], ["A"], market.dates[0], market.dates[-1])
        # the fetch ran on this worker, in the constructor, yet its error waits for the read
        assert calls == ["broken"]
        with pytest.raises(LookupError, match="no such field"):
            ctx.get_factor_value(leaf, "A")
        return ctx.get_factor_value(Factor("close"), "A")

    got = ThreadingExecContext.pool.apply_async(build).get(30)
    np.testing.assert_array_equal(got, market.prices["close"]["A"].to_numpy())


# ---------------------------------------------------------------- forked processes

def _evaluate_in_child(conn, market, parent_pool_id):
    try:
        df = execute_factor(Factor("pe_ratio") * 1, ["A", "B"], market.dates[2], market.dates[-1])
        pool = ThreadingExecContext.pool
        conn.send((df.to_numpy(), id(pool) != parent_pool_id, len(pool._pool)))
    except BaseException as error:  # the parent reports what went wrong
        conn.send(repr(error))
    conn.close()


def test_forked_child_gets_a_fresh_pool(market):
    import multiprocessing

    pool = ThreadingExecContext.pool
    parent, child = multiprocessing.Pipe(duplex=False)
    process = multiprocessing.get_context("fork").Process(target=_evaluate_in_child, args=(child, market, id(pool)))
    process.start()
    try:
        if not parent.poll(30):
            pytest.fail("the forked child did not finish its evaluation within 30 seconds")
        answer = parent.recv()
    finally:
        process.join(10)
        if process.is_alive():
            process.kill()
            process.join()
    assert not isinstance(answer, str), answer
    values, fresh, size = answer
    np.testing.assert_array_equal(values, market.factors["pe_ratio"].loc[market.dates[2]:, ["A", "B"]].to_numpy())
    assert fresh and size == 4
    assert process.exitcode == 0
    # the parent's pool is the same one and still works
    assert ThreadingExecContext.pool is pool
    df = execute_factor(Factor("pe_ratio") * 1, ["C"], market.dates[2], market.dates[-1])
    np.testing.assert_array_equal(df["C"].to_numpy(), market.factors["pe_ratio"]["C"].to_numpy()[2:])


# ---------------------------------------------------------------- dates at the entry

def _as_int(day):
    return day.year * 10000 + day.month * 100 + day.day


@pytest.mark.parametrize("make", [lambda: Factor("close"), lambda: MA(Factor("close"), 3)], ids=["leaf", "window"])
@pytest.mark.parametrize("read", [_as_int, lambda d: np.int64(_as_int(d)), lambda d: d.strftime("%Y%m%d"),
                                  lambda d: d.date()], ids=["int", "np.int64", "str", "date"])
def test_dates_read_as_the_client_reads_them(market, make, read):
    start, end = market.dates[5], market.dates[-2]
    expected = execute_factor(make(), ["A", "B"], start, end)
    assert len(expected) == len(market.dates) - 6
    got = execute_factor(make(), ["A", "B"], read(start), read(end))
    pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize("start, end, name", [
    (None, "2020-01-20", "start_date"),
    ("2020-01-06", None, "end_date"),
    (20201340, "2020-01-20", "start_date"),
])
def test_unreadable_date_names_its_argument(market, start, end, name):
    with pytest.raises(ValueError, match=name):
        execute_factor(Factor("close") * 1, ["A"], start, end)
    assert market.calls == []


@pytest.mark.parametrize("start, end", [
    ("2020-01-20", "2020-01-06"),
    (20200120, 20200106),
])
def test_cache_init_refuses_a_start_after_its_end(market, monkeypatch, start, end):
    monkeypatch.setattr(CachedExecContext, "cache", {})
    monkeypatch.setattr(CachedExecContext, "initialized", False)
    with pytest.raises(ValueError, match=r"2020-01-20.*2020-01-06"):
        CachedExecContext.init(["A", "B"], start, end, leaves=["pe_ratio"], universes="IDX")
    assert CachedExecContext.cache == {} and not CachedExecContext.initialized
    assert market.calls == []
    # one day is a range
    CachedExecContext.init(["A", "B"], "2020-01-06", "2020-01-06")
    assert CachedExecContext.initialized and len(CachedExecContext.cache["close"]) == 1


@pytest.mark.parametrize("leaves, missing", [
    (["pe_ratio"], "['pe_ratio']"),
    (["close_unadjusted", "close"], "['close_unadjusted']"),
    (["pb_ratio", "open_unadjusted", "pe_ratio", "pb_ratio"], "['open_unadjusted', 'pb_ratio', 'pe_ratio']"),
])
def test_cache_init_over_a_range_without_data_names_it(monkeypatch, leaves, missing):
    # the demo market's client, which answers None where it has no rows
    monkeypatch.setattr(CachedExecContext, "cache", {})
    monkeypatch.setattr(CachedExecContext, "initialized", False)
    with pytest.raises(ValueError, match=r"no data of leaves {} from 2005-01-04 to 2005-01-31".format(
            re.escape(missing))):
        CachedExecContext.init(["000001.XSHE", "600000.XSHG"], "2005-01-04", "2005-01-31", leaves=leaves)
    assert not CachedExecContext.initialized


def test_symmetric_orth_over_a_repeated_instrument(market):
    node = SYMMETRIC_ORTH(Factor("close"), Factor("open"), Factor("high"))
    start, end = market.dates[2], market.dates[-1]
    market.ids.append("D")
    for field, table in market.prices.items():
        table["D"] = table["A"] * 1.5 + 1 if field != "volume" else table["A"]
    once = execute_factor(node, ["A", "B", "C", "D"], start, end)
    got = execute_factor(node, ["A", "B", "C", "D", "B"], start, end)
    assert list(got.columns) == ["A", "B", "C", "D", "B"]
    assert np.isfinite(once.to_numpy()).all()
    pd.testing.assert_frame_equal(got, once[["A", "B", "C", "D", "B"]])
