"""A switch of stores with tessavo.init: every answer afterwards is the new store's."""
import asyncio
import contextlib
import contextvars
import gc
import os
import pickle
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import tessavo
import velmora
from tessavo import _store
from tessavo._demo import DemoStore
from tessavo._parquet import _write
from tessavo.decorators import ttl_cache

# The package under test, installed or built in place: the child imports the same one.
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))
TESTS = os.path.dirname(os.path.abspath(__file__))


def pipeline(path):
    """Neutralized factor values and the IC by industry: both read the store's industries."""
    from velmora.analysis import FactorAnalysisEngine, ICAnalysis, Neutralization

    tessavo.init(path)
    dates = pd.DatetimeIndex(tessavo.get_trading_dates("2011-03-01", "2011-05-20"))
    codes = sorted(tessavo.all_instruments("CS", date=dates[0]).order_book_id)[:60]
    rng = np.random.default_rng(5)
    factor = pd.DataFrame(rng.standard_normal((len(dates), len(codes))), index=dates, columns=codes)
    engine = FactorAnalysisEngine()
    engine.append(("neutral", Neutralization(industry="citics_2019", style_factors=None)))
    engine.append(("ic", ICAnalysis(industry_classification="citics_2019")))
    result = engine.analysis(factor, "daily", periods=1, keep_preprocess_result=True)
    return result["neutral"], result["ic"].ic_industry_distribute


def _two_copies(tmp_path_factory, prefix, fields):
    """The demo market written twice as a Parquet store, with these factor fields."""
    demo = DemoStore(today="2011-06-01")
    paths = []
    for which in ("first", "second"):
        paths.append(tmp_path_factory.mktemp(prefix + which))
        _write(demo, paths[-1], fields=fields, styles=False)
    return paths


@pytest.fixture(scope="module")
def two_stores(tmp_path_factory):
    """Two Parquet stores equal but for the industries of every other stock."""
    first, second = _two_copies(tmp_path_factory, "", ["pe_ratio"])
    table = pq.read_table(second / "industries.parquet").to_pandas()
    citics = table["source"] == "citics_2019"
    names = sorted(table.loc[citics, "first_industry_name"].unique())
    codes = dict(zip(table.loc[citics, "first_industry_name"], table.loc[citics, "first_industry_code"]))
    # every other stock moves to the next industry
    moved = set(sorted(table["order_book_id"].unique())[::2])
    rows = citics & table["order_book_id"].isin(moved)
    table.loc[rows, "first_industry_name"] = [names[(names.index(n) + 1) % len(names)]
                                              for n in table.loc[rows, "first_industry_name"]]
    table.loc[rows, "first_industry_code"] = table.loc[rows, "first_industry_name"].map(codes)
    pq.write_table(pa.Table.from_pandas(table, preserve_index=False), second / "industries.parquet")
    return first, second


@pytest.fixture
def restore():
    saved = (_store._current, _store._factory)
    yield
    _store.use(None)
    _store._current, _store._factory = saved


def _fresh(path, out):
    """The pipeline in a new interpreter that has only ever seen the store at ``path``."""
    script = textwrap.dedent("""
        import pickle
        import sys
        sys.path.insert(0, {tests!r})
        from test_store_switch import pipeline
        with open({out!r}, "wb") as f:
            pickle.dump(pipeline({path!r}), f)
    """).format(tests=TESTS, out=str(out), path=str(path))
    return subprocess.Popen([sys.executable, "-c", script], stderr=subprocess.PIPE, text=True, cwd=TESTS,
                            env=dict(os.environ, PYTHONPATH=_PACKAGE_ROOT))


@pytest.mark.filterwarnings("ignore:An input array is constant")
def test_switched_stores_answer_as_fresh_processes(two_stores, restore, tmp_path):
    first, second = two_stores
    children = [(_fresh(path, tmp_path / f"{k}.pickle"), tmp_path / f"{k}.pickle")
                for k, path in enumerate(two_stores)]
    switched = [pipeline(first), pipeline(second), pipeline(first)]
    fresh = []
    for child, out in children:
        try:
            _, err = child.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            pytest.fail("the fresh process did not finish within 300 seconds")
        assert child.returncode == 0, err
        with open(out, "rb") as f:
            fresh.append(pickle.load(f))
    for got, want in zip(switched, fresh + fresh[:1]):
        pd.testing.assert_frame_equal(got[0], want[0])
        pd.testing.assert_frame_equal(got[1], want[1])
    # the stores do differ where the test looks
    assert not np.allclose(fresh[0][0].to_numpy(), fresh[1][0].to_numpy(), equal_nan=True)
    assert not fresh[0][1].equals(fresh[1][1])


def test_ttl_cache_holds_a_result_per_store(restore):
    calls = []

    @ttl_cache(60)
    def names(source):
        calls.append(source)
        return tessavo.client.get_client().execute("__internal__zx2019_industry")

    first = names("citics_2019")
    assert names("citics_2019") is first and calls == ["citics_2019"]
    tessavo.init()
    second = names("citics_2019")
    assert second is not first and len(calls) == 2
    assert names("citics_2019") is second and len(calls) == 2


def test_a_failing_init_callback_lets_the_others_run_and_says_the_store_switched(two_stores, restore,
                                                                                 monkeypatch):
    from tessavo import _hooks
    from tessavo._parquet import ParquetStore

    monkeypatch.setattr(_hooks, "_at_init", list(_hooks._at_init))
    kept = {"answer": "of the store before"}
    ran = []

    def broken():
        raise KeyError("cache")

    def also_broken():
        raise ValueError("index")

    def refresh():
        # a user's cache behind the failing one is emptied all the same
        kept.clear()
        ran.append(tessavo.get_store())

    tessavo.on_init(broken)
    tessavo.on_init(refresh)
    generation = tessavo.get_store()[1]
    with pytest.raises(RuntimeError) as info:
        tessavo.init(two_stores[0])
    assert str(info.value) == (
        "tessavo.init: the store has switched (every call now reads the new one), but "
        "test_store_switch.{}, called after the switch (see tessavo.on_init), raised KeyError: 'cache'; "
        "the other functions ran".format(broken.__qualname__))
    assert type(info.value.__cause__) is KeyError
    assert kept == {} and ran == [tessavo.get_store()]
    assert isinstance(ran[0][0], ParquetStore) and ran[0][1] == generation + 1

    tessavo.on_init(also_broken)
    with pytest.raises(RuntimeError) as info:
        tessavo.init()
    assert str(info.value) == (
        "tessavo.init: the store has switched (every call now reads the new one), but 2 functions called "
        "after the switch (see tessavo.on_init) failed: test_store_switch.{}, test_store_switch.{}; the first "
        "raised KeyError: 'cache'; the other functions ran".format(broken.__qualname__, also_broken.__qualname__))
    assert type(info.value.__cause__) is KeyError
    assert len(ran) == 2 and isinstance(ran[1][0], DemoStore) and ran[1][1] == generation + 2


def test_the_fields_listed_are_the_new_stores_with_the_prices_as_traded(two_stores, restore):
    tessavo.init(two_stores[0])
    names = tessavo.get_all_factor_names()
    assert "pe_ratio" in names and "market_cap" not in names
    codes = sorted(tessavo.all_instruments("CS", date="2011-03-01").order_book_id)[:5]
    for field in ("open", "close", "high", "low", "volume"):
        assert field + "_unadjusted" in names
        got = tessavo.get_factor(codes, field + "_unadjusted", "2011-03-01", "2011-03-31")
        raw = tessavo.get_price(codes, "2011-03-01", "2011-03-31", adjust_type="none", fields=field)
        pd.testing.assert_frame_equal(got, raw, check_names=False)


def test_industry_groups_follow_the_store(two_stores, restore, monkeypatch):
    from velmora import manteru
    from velmora._memo import Memo

    first, second = two_stores

    def neutralized(path, remembered=True):
        tessavo.init(path)
        if not remembered:
            monkeypatch.setattr(manteru, "_codes_seen", Memo(16))
        dates = pd.DatetimeIndex(tessavo.get_trading_dates("2011-03-01", "2011-03-31"))
        codes = sorted(tessavo.all_instruments("CS", date=dates[0]).order_book_id)[:60]
        values = np.random.default_rng(7).standard_normal((len(dates), len(codes)))
        return manteru.industry_neutralize(pd.DataFrame(values, index=dates, columns=codes), "citics_2019")

    switched = [neutralized(first), neutralized(second), neutralized(first)]
    fresh = [neutralized(first, False), neutralized(second, False)]
    for got, want in zip(switched, fresh + fresh[:1]):
        pd.testing.assert_frame_equal(got, want)
    assert not np.allclose(fresh[0].to_numpy(), fresh[1].to_numpy())


@pytest.fixture(scope="module")
def priced_stores(tmp_path_factory):
    """Two Parquet stores whose prices and market caps differ."""
    first, second = _two_copies(tmp_path_factory, "priced_", ["market_cap"])
    bars = pq.read_table(second / "daily_bars.parquet").to_pandas()
    for field in ("open", "close", "high", "low"):
        bars[field] = bars[field] * 1.5
    pq.write_table(pa.Table.from_pandas(bars, preserve_index=False), second / "daily_bars.parquet")
    factors = pq.read_table(second / "factors.parquet").to_pandas()
    factors["market_cap"] = factors["market_cap"] * 3
    pq.write_table(pa.Table.from_pandas(factors, preserve_index=False), second / "factors.parquet")
    return str(first), str(second)


def test_an_evaluation_reads_one_store_while_another_thread_switches(priced_stores, restore):
    from velmora.engine_v2 import execute_factor
    from velmora.leaf import Factor
    from velmora.rolling import MA

    tree = Factor("close") / Factor("market_cap") + MA(Factor("close"), 5)
    tessavo.init(priced_stores[0])
    codes = sorted(tessavo.all_instruments("CS", date="2011-03-01").order_book_id)[:20]

    def evaluate():
        return execute_factor(tree, codes, "2011-04-01", "2011-05-31").to_numpy()

    answers, stores = [], []
    for path in priced_stores:
        tessavo.init(path)
        stores.append(tessavo.get_store()[0])
        answers.append(evaluate())
    assert not np.allclose(answers[0], answers[1], equal_nan=True)
    mixed, done, crossed, stop = [], [], [], threading.Event()
    switches = [0]

    def run():
        while not stop.is_set():
            before = switches[0]
            got = evaluate()
            if not any(np.array_equal(got, answer, equal_nan=True) for answer in answers):
                mixed.append(got)
            # a switch is counted once it landed, maybe just after the first read
            # saw the count: a count two more means one landed inside
            if switches[0] - before >= 2:
                crossed.append(1)
            done.append(1)

    threads = [threading.Thread(target=run, daemon=True) for _ in range(4)]
    interval = sys.getswitchinterval()
    # threads switch after every few bytecodes: a switch of store lands inside evaluations
    sys.setswitchinterval(1e-5)
    for t in threads:
        t.start()
    try:
        # until enough evaluations had switches land inside them, however slow
        # the machine; the deadline only guards against a hang
        deadline = time.monotonic() + 300
        while len(crossed) <= 20 and time.monotonic() < deadline:
            # what tessavo.init does once the store is read
            _store.use(lambda store=stores[switches[0] % 2]: store)
            switches[0] += 1
            time.sleep(0.002)
    finally:
        sys.setswitchinterval(interval)
        stop.set()
        for t in threads:
            t.join(30)
    assert not any(t.is_alive() for t in threads), "the evaluations did not finish within 30 seconds"
    assert len(crossed) > 20, "within 300 seconds {} evaluations finished, {} with switches inside".format(
        len(done), len(crossed))
    assert mixed == []


def test_a_cache_fill_reads_the_store_it_began_with(priced_stores, restore, monkeypatch):
    from velmora.engine_v2 import CachedExecContext, execute_factor
    from velmora.leaf import Factor

    monkeypatch.setattr(CachedExecContext, "cache", {})
    monkeypatch.setattr(CachedExecContext, "initialized", False)
    stores = []
    for path in priced_stores:
        tessavo.init(path)
        stores.append(tessavo.get_store()[0])
    codes = sorted(tessavo.all_instruments("CS", date="2011-03-01").order_book_id)[:10]
    args = (codes, "2011-03-01", "2011-04-29")
    leaves = ["close_unadjusted", "market_cap"]
    ratio = Factor("close") / Factor("close_unadjusted")
    _store.use(lambda: stores[0])
    expected = execute_factor(ratio, *args)
    CachedExecContext.init(*args, leaves=leaves)
    want = dict(CachedExecContext.cache)
    get_price = tessavo.get_price

    def switching(*a, **k):
        # another thread's tessavo.init, once the first query is answered
        try:
            return get_price(*a, **k)
        finally:
            _store.use(lambda: stores[1])

    monkeypatch.setattr(tessavo, "get_price", switching)
    _store.use(lambda: stores[0])
    CachedExecContext.init(*args, leaves=leaves)
    got = CachedExecContext.cache
    assert tessavo.get_store()[0] is stores[1]
    for name, frame in want.items():
        pd.testing.assert_frame_equal(got[name], frame, check_exact=True)
    # the evaluation reads the second store, which serves now: the cache, filled under the first, lacks its
    # data; a price over its unadjusted price is the same in both
    with pytest.warns(UserWarning, match=r"it lacks the data of the store this evaluation reads \(it was filled "
                                         r"under another store\): close, close_unadjusted read from"):
        value = execute_factor(ratio, *args, sovrika_class=CachedExecContext)
    pd.testing.assert_frame_equal(value, expected, check_exact=True)


def test_a_cache_filled_again_from_another_store_keeps_none_of_the_first(priced_stores, restore, monkeypatch):
    from velmora.engine_v2 import CachedExecContext, execute_factor
    from velmora.leaf import Factor

    monkeypatch.setattr(CachedExecContext, "cache", {})
    first, second = priced_stores
    tessavo.init(first)
    codes = sorted(tessavo.all_instruments("CS", date="2011-03-01").order_book_id)[:10]
    args = (codes, "2011-03-01", "2011-04-29")
    CachedExecContext.init(*args, leaves=["close_unadjusted"])
    tessavo.init(second)
    CachedExecContext.init(*args)
    assert "close_unadjusted" not in CachedExecContext.cache
    ratio = Factor("close") / Factor("close_unadjusted")
    # both prices from the second store, as without the cache
    pd.testing.assert_frame_equal(execute_factor(ratio, *args, sovrika_class=CachedExecContext),
                                  execute_factor(ratio, *args), check_exact=True)


def test_a_pinned_run_keeps_its_store_on_its_threads(two_stores, restore):
    first, second = two_stores
    tessavo.init(first)
    seen = []

    def work(pin):
        with tessavo.pin_store(pin):
            seen.append(tessavo.get_store())

    with tessavo.pin_store() as pin:
        seen.append(tessavo.get_store())
        switch = threading.Thread(target=tessavo.init, args=(second,))
        switch.start()
        switch.join(10)
        seen.append(tessavo.get_store())
        worker = threading.Thread(target=work, args=(pin,))
        worker.start()
        worker.join(10)
        # the calendar of the pinned store, its stamp
        seen.append(tessavo.get_store_stamp())
        # a block inside keeps the outer pin
        with tessavo.pin_store() as inner:
            assert inner is pin and tessavo.get_store() == seen[0]
        assert tessavo.get_store() == seen[0]
    # the run saw its store throughout; after it, the new store serves
    assert seen[0] == seen[1] == seen[2] and seen[3] == (seen[0][1], None)
    assert tessavo.get_store()[1] == seen[0][1] + 1 and tessavo.get_store()[0] is not seen[0][0]


def test_init_inside_the_threads_own_pin_is_refused(two_stores, restore):
    first, second = two_stores
    tessavo.init(first)
    with tessavo.pin_store():
        store = tessavo.get_store()
        for path in (second, None):
            with pytest.raises(RuntimeError, match="the block keeps reading the store it began with"):
                tessavo.init(path)
        assert tessavo.get_store() == store
    # outside the block the switch is taken
    tessavo.init(second)
    assert tessavo.get_store()[1] == store[1] + 1


def test_asyncio_tasks_keep_their_own_pins(two_stores, restore):
    first, second = two_stores
    tessavo.init(first)

    async def pinned(entered, leave, seen):
        with tessavo.pin_store():
            seen.append(tessavo.get_store())
            entered.set()
            await leave.wait()
            seen.append(tessavo.get_store())

    async def main():
        one, two = [], []
        entered, leave = asyncio.Event(), asyncio.Event()
        task = asyncio.create_task(pinned(entered, leave, one))
        await entered.wait()
        # task one's block does not pin the other code on this thread
        tessavo.init(second)
        new = tessavo.get_store()
        entered_two = asyncio.Event()
        leave_two = asyncio.Event()
        leave_two.set()
        await pinned(entered_two, leave_two, two)
        leave.set()
        await task
        return one, two, new

    one, two, new = asyncio.run(main())
    assert one[0] == one[1] != new
    assert two == [new, new]


def _init_elsewhere(path):
    """``tessavo.init(path)`` on another thread: seen by the code that holds no pin."""
    switch = threading.Thread(target=tessavo.init, args=(path,))
    switch.start()
    switch.join(10)


def _pinned_stores():
    with tessavo.pin_store():
        while True:
            yield tessavo.get_store()


async def _close(gen):
    gen.close()


def _close_on_a_thread(gen):
    closer = threading.Thread(target=gen.close)
    closer.start()
    closer.join(10)


@pytest.mark.parametrize("close", [
    lambda gen: gen.close(),
    _close_on_a_thread,
    # the generator's block ends inside another task, in a copy of this context
    lambda gen: asyncio.run(_close(gen)),
], ids=["here", "another-thread", "another-task"])
def test_a_generator_closed_inside_a_block_unpins_its_caller(two_stores, restore, close):
    first, second = two_stores
    tessavo.init(first)
    gen = _pinned_stores()
    store, generation = next(gen)
    old = weakref.ref(store)
    del store
    # suspended inside its block, the generator keeps its caller pinned
    with pytest.raises(RuntimeError, match="keeps reading the store it began with"):
        tessavo.init(second)
    close(gen)
    assert gen.gi_frame is None
    _init_elsewhere(second)
    switched = tessavo.get_store()
    # the ended block keeps no store alive
    gc.collect()
    assert old() is None
    tessavo.init(first)
    assert switched[1] == generation + 1 and tessavo.get_store()[1] == generation + 2


def test_a_task_that_breaks_out_of_an_async_generator_in_a_block_is_unpinned(two_stores, restore):
    first, second = two_stores
    tessavo.init(first)
    ended = asyncio.Event()

    async def stores():
        try:
            with tessavo.pin_store():
                while True:
                    yield tessavo.get_store()
        finally:
            ended.set()

    async def main():
        async for pinned in stores():
            break
        # asyncio closes the abandoned generator in a task of its own
        await asyncio.wait_for(ended.wait(), 10)
        _init_elsewhere(second)
        switched = tessavo.get_store()
        tessavo.init(first)
        return pinned, switched, tessavo.get_store()

    pinned, switched, last = asyncio.run(main())
    assert switched[1] == pinned[1] + 1 and last[1] == pinned[1] + 2


@pytest.mark.parametrize("first_closed", [0, 1], ids=["first-begun-ends-first", "last-begun-ends-first"])
def test_interleaved_generator_blocks_read_one_store_until_both_end(two_stores, restore, first_closed):
    first, second = two_stores
    tessavo.init(first)
    gens = [_pinned_stores(), _pinned_stores()]
    # the second block begins while the first is suspended in its block: it keeps that pin
    pinned = [next(gen) for gen in gens]
    assert pinned[0] == pinned[1]
    gens[first_closed].close()
    _init_elsewhere(second)
    left = gens[1 - first_closed]
    # the block left open reads the pinned store, and still pins its caller
    assert next(left) == pinned[0] and tessavo.get_store() == pinned[0]
    with pytest.raises(RuntimeError, match="keeps reading the store it began with"):
        tessavo.init(first)
    left.close()
    assert tessavo.get_store()[1] == pinned[0][1] + 1
    tessavo.init(first)


def test_a_callers_block_begun_inside_a_generators_block_outlives_it(two_stores, restore):
    first, second = two_stores
    tessavo.init(first)
    gen = _pinned_stores()
    pinned = next(gen)
    with tessavo.pin_store():
        gen.close()
        _init_elsewhere(second)
        assert tessavo.get_store() == pinned
        with pytest.raises(RuntimeError, match="keeps reading the store it began with"):
            tessavo.init(first)
    assert tessavo.get_store()[1] == pinned[1] + 1
    tessavo.init(first)


def test_a_task_begun_inside_a_block_keeps_the_pin_only_in_a_block_of_its_own(two_stores, restore):
    first, second = two_stores
    tessavo.init(first)

    async def main():
        entered, leave = asyncio.Event(), asyncio.Event()

        async def worker(own_block):
            with tessavo.pin_store() if own_block else contextlib.nullcontext():
                entered.set()
                await leave.wait()
                return tessavo.get_store()

        with tessavo.pin_store():
            pinned = tessavo.get_store()
            blocked = asyncio.create_task(worker(True))
            await entered.wait()
            bare = asyncio.create_task(worker(False))
            await asyncio.sleep(0)
        # the parent's block has ended: it is unpinned while the task's own block runs
        tessavo.init(second)
        switched = tessavo.get_store()
        leave.set()
        return pinned, switched, await blocked, await bare

    pinned, switched, blocked, bare = asyncio.run(main())
    assert switched[1] == pinned[1] + 1
    assert blocked == pinned and bare == switched


class _InterruptedOnSet:
    """Stands in for the block's context variable: sets the real one, then is
    interrupted once, as a Ctrl-C landing right after the set would."""

    def __init__(self, real):
        self.real, self.interrupted = real, False

    def get(self):
        return self.real.get()

    def set(self, value):
        token = self.real.set(value)
        if not self.interrupted:
            self.interrupted = True
            raise KeyboardInterrupt
        return token


def test_an_interrupt_as_a_block_begins_leaves_nothing_pinned(monkeypatch):
    monkeypatch.setattr(_store, "_held", _InterruptedOnSet(_store._held))

    def begin():
        with pytest.raises(KeyboardInterrupt):
            with tessavo.pin_store():
                pass
        return _store._pinned()

    # in a copy of this context, so a hold left behind stays there
    assert contextvars.copy_context().run(begin) is None


def test_a_generator_stepped_on_other_threads_reads_the_pin_it_is_given(two_stores, restore):
    first, second = two_stores
    tessavo.init(first)

    def on_a_thread(gen):
        seen = []
        step = threading.Thread(target=lambda: seen.append(next(gen)))
        step.start()
        step.join(10)
        return seen[0]

    def across_yields(pin):
        with tessavo.pin_store(pin):
            while True:
                yield tessavo.get_store()

    def each_step(pin):
        while True:
            with tessavo.pin_store(pin):
                store = tessavo.get_store()
            yield store

    with tessavo.pin_store() as pin:
        pinned = tessavo.get_store()
        gens = [across_yields(pin), each_step(pin)]
        assert [on_a_thread(gen) for gen in gens] == [pinned, pinned]
        _init_elsewhere(second)
        # a block held across a yield does not follow the generator to another thread;
        # one opened with the pin for each step does
        across, each = (on_a_thread(gen) for gen in gens)
        assert across[1] == pinned[1] + 1 and each == pinned
        for gen in gens:
            gen.close()
