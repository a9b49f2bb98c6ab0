"""Execution contexts, price-call allocation and universe masks, on a small hand-made market."""
import gc
import logging
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest

from test_engine_fakes import FakeMarket
from velmora.engine_v2 import CachedExecContext, execute_factor
from velmora.engine_v2 import bramtel
from velmora.engine_v2 import sovrika as sv
from velmora.engine_v2.sovrika import (
    ThreadingExecContext,
    _allocate_price_call,
    _ensure_data_frame_get_factor,
    get_universe_mask,
)
from velmora.exception import VelmoraDataUnavailable
from velmora.interface import UserDefinedLeafFactor
from velmora.leaf import Factor, _Factor


@pytest.fixture
def market(monkeypatch):
    m = FakeMarket()
    m.install(monkeypatch)
    return m


@pytest.fixture
def fresh_cache(monkeypatch):
    monkeypatch.setattr(CachedExecContext, "cache", {})
    monkeypatch.setattr(CachedExecContext, "initialized", False)


def _names(leaves):
    return [f.name for f in leaves]


def _price_queries(market):
    return [c for c in market.calls if c[0] == "get_price" and not isinstance(c[1], str)]


# ---------------------------------------------------------------- tables

def test_pricing_tables():
    assert len(sv.PRICING_FACTORS) == 12
    assert sv.VOLUME_FACTOR is Factor("volume")
    assert sv.VOLUME_FACTOR in sv.ADJUSTED_PRICING_FACTORS
    assert sv.VOLUME_UNADJUSTED_FACTOR in sv.UNADJUSTED_PRICING_FACTORS
    assert list(sv.UNADJUSTED_FIELD_MAPPING.items()) == [
        ("open_unadjusted", "open"), ("close_unadjusted", "close"), ("high_unadjusted", "high"),
        ("low_unadjusted", "low"), ("volume_unadjusted", "volume"), ("total_turnover", "total_turnover"),
        ("num_trades", "num_trades"),
    ]
    # membership goes by name
    assert _Factor("close") in sv.PRICING_FACTORS
    assert Factor("pe_ratio") not in sv.PRICING_FACTORS


@pytest.mark.parametrize("given, volume, adjusted, unadjusted", [
    ([], "volume_unadjusted", [], ["volume_unadjusted"]),
    (["total_turnover"], "volume_unadjusted", [], ["volume_unadjusted", "total_turnover"]),
    (["close"], "volume", ["close", "volume"], []),
    (["close", "num_trades"], "volume", ["close", "num_trades", "volume"], []),
    (["volume", "close"], "volume", ["volume", "close"], []),
    (["close_unadjusted", "total_turnover"], "volume_unadjusted", [],
     ["close_unadjusted", "total_turnover", "volume_unadjusted"]),
    (["close", "open_unadjusted"], "volume_unadjusted", ["close"], ["open_unadjusted", "volume_unadjusted"]),
    (["close", "volume", "open_unadjusted", "num_trades"], "volume", ["close", "volume"],
     ["open_unadjusted", "num_trades"]),
    (["close", "open_unadjusted", "total_turnover"], "volume_unadjusted", ["close"],
     ["open_unadjusted", "volume_unadjusted", "total_turnover"]),
    (["close", "close"], "volume", ["close", "close", "volume"], []),
    (["close", "volume_unadjusted"], "volume_unadjusted", ["close"], ["volume_unadjusted"]),
])
def test_allocate_price_call(given, volume, adjusted, unadjusted):
    v, a, u = _allocate_price_call([Factor(n) for n in given])
    assert v.name == volume
    assert v is Factor(volume)
    assert _names(a) == adjusted
    assert _names(u) == unadjusted


# ---------------------------------------------------------------- threading context

@pytest.mark.parametrize("leaves, adjusted_fields, unadjusted_fields", [
    (["pe_ratio"], None, ["volume"]),
    (["close", "total_turnover"], ["close", "total_turnover", "volume"], None),
    (["close", "total_turnover", "open_unadjusted"], ["close"], ["open", "volume", "total_turnover"]),
])
def test_price_queries(market, leaves, adjusted_fields, unadjusted_fields):
    ctx = ThreadingExecContext([Factor(n) for n in leaves], ["A", "B"], market.dates[0], market.dates[-1], "IDX")
    # non-price fetches run on the pool: let them finish before reading the calls
    for pending in ctx._context.values():
        getattr(pending, "wait", lambda: None)()
    queries = {q[4]["adjust_type"]: q for q in _price_queries(market)}
    assert set(queries) == {k for k, v in [("post_volume", adjusted_fields), ("none", unadjusted_fields)] if v}
    for adjust_type, fields in [("post_volume", adjusted_fields), ("none", unadjusted_fields)]:
        if fields:
            q = queries[adjust_type]
            assert q[1:4] == (["A", "B"], market.dates[0], market.dates[-1])
            assert q[4] == dict(frequency="1d", fields=fields, adjust_type=adjust_type)
    # non-price leaves go to the factor query with the universe; prices never see it
    factor_calls = [c for c in market.calls if c[0] == "get_factor"]
    assert [c[2] for c in factor_calls] == [n for n in leaves if Factor(n) not in sv.PRICING_FACTORS]
    assert all(c[5] == "IDX" for c in factor_calls)
    # traded days come from the chosen volume
    expected_volume = "volume" if adjusted_fields and not unadjusted_fields else "volume_unadjusted"
    assert ctx._volume_factor.name == expected_volume


def test_turnover_source_follows_allocation(market):
    ids, d0, d1 = ["A"], market.dates[0], market.dates[-1]
    adj = ThreadingExecContext([Factor("close"), Factor("total_turnover")], ids, d0, d1)
    una = ThreadingExecContext([Factor("close_unadjusted"), Factor("total_turnover")], ids, d0, d1)
    t = Factor("total_turnover")
    np.testing.assert_array_equal(adj.get_factor_value(t, "A"), market.prices["total_turnover"]["A"].values)
    np.testing.assert_array_equal(una.get_factor_value(t, "A"), market.unadjusted["total_turnover"]["A"].values)
    np.testing.assert_array_equal(una.get_factor_value(Factor("close_unadjusted"), "A"),
                                  market.unadjusted["close"]["A"].values)


def test_mask_memo_and_missing_instrument(market):
    market.suspend("A", market.dates[[1, 2]])
    ctx = ThreadingExecContext([Factor("close")], ["A", "B"], market.dates[0], market.dates[-1])
    m1 = ctx.get_mask_for("A")
    assert m1 is ctx.get_mask_for("A")
    assert m1.dtype == bool and m1.sum() == ctx.ndays - 2
    ctx.get_mask_for("B")
    m2 = ctx.get_mask_for("A")
    assert m2 is not m1 and (m2 == m1).all()
    missing = ctx.get_mask_for("ZZZ")
    assert missing.dtype == bool and len(missing) == ctx.ndays and not missing.any()


def test_get_factor_value_shift_and_missing_columns(market):
    market.suspend("A", market.dates[5:])
    ctx = ThreadingExecContext([Factor("close"), Factor("pe_ratio")], ["A", "B"], market.dates[0], market.dates[-1])

    class Shifted(_Factor):
        shift = 2

    node = Shifted("close")  # equal to the close leaf, served from its frame, with shift 2
    np.testing.assert_array_equal(ctx.get_factor_value(node, "A"), market.prices["close"]["A"].values[2:5])
    big = type("Big", (_Factor,), {"shift": 9})("close")
    assert ctx.get_factor_value(big, "A").shape == (0,)
    # an instrument that trades but is no column of the leaf: NaN per traded day
    market.factors["pe_ratio"] = market.factors["pe_ratio"].drop(columns="B")
    ctx2 = ThreadingExecContext([Factor("pe_ratio")], ["A", "B"], market.dates[0], market.dates[-1])
    v = ctx2.get_factor_value(Factor("pe_ratio"), "B")
    assert v.shape == (ctx2.ndays,) and np.isnan(v).all()


@pytest.mark.parametrize("leaves", [["close"], ["pe_ratio"], ["close", "open_unadjusted"]])
def test_price_query_without_bars_leaves_every_instrument_untraded(market, monkeypatch, leaves):
    # the client answers None, not a frame, when no requested instrument has a bar in the range
    monkeypatch.setattr(sv.tessavo, "get_price", lambda *a, **k: None)
    ctx = ThreadingExecContext([Factor(n) for n in leaves], ["A", "B"], market.dates[0], market.dates[-1])
    assert not ctx.get_mask_for("A").any() and len(ctx.get_mask_for("B")) == ctx.ndays
    df = execute_factor(Factor(leaves[0]) * 1, ["A", "B"], market.dates[0], market.dates[-2])
    assert df.shape == (len(market.dates) - 1, 2) and df.isna().all().all()


def test_values_are_writable_float64(market):
    market.prices["volume"] = market.prices["volume"].astype("int64")
    ctx = ThreadingExecContext([Factor("volume"), Factor("pe_ratio")], ["A"], market.dates[0], market.dates[-1])
    for leaf in (Factor("volume"), Factor("pe_ratio")):
        v = ctx.get_factor_value(leaf, "A")
        assert v.dtype == np.float64 and v.flags.writeable


def test_pending_results_collected_once_and_update_replaces(market):
    gate = threading.Event()
    calls = []

    def slow(order_book_ids, start_date, end_date):
        calls.append(threading.current_thread().name)
        gate.wait(5)
        dates = pd.to_datetime(market.get_trading_dates(start_date, end_date))
        return pd.DataFrame({ob: np.ones(len(dates)) for ob in order_book_ids}, index=dates)

    leaf = UserDefinedLeafFactor("slow", slow)
    other = UserDefinedLeafFactor("other", lambda *a: slow(*a))
    ctx = ThreadingExecContext([leaf, other, Factor("close")], ["A"], market.dates[0], market.dates[-1])
    # prices were fetched while the pool was still busy
    assert isinstance(ctx._context[leaf], sv.AsyncResult)
    ctx.update(other, np.zeros(3))
    gate.set()
    first = ctx.get_factor_value(leaf, "A")
    assert isinstance(ctx._context[leaf], pd.DataFrame)
    np.testing.assert_array_equal(first, np.ones(ctx.ndays))
    np.testing.assert_array_equal(ctx.get_factor_value(leaf, "A"), first)
    assert all(name != threading.current_thread().name for name in calls)
    assert isinstance(ctx._context[other], np.ndarray)


def test_worker_error_surfaces_on_first_read(market):
    def boom(*args):
        raise LookupError("no turnover")

    leaf = UserDefinedLeafFactor("boom", boom)
    ctx = ThreadingExecContext([leaf, Factor("close")], ["A"], market.dates[0], market.dates[-1])
    with pytest.raises(LookupError, match="no turnover"):
        ctx.get_factor_value(leaf, "A")


def test_unknown_node_is_a_key_error(market):
    ctx = ThreadingExecContext([Factor("close")], ["A"], market.dates[0], market.dates[-1])
    with pytest.raises(KeyError):
        ctx.get_factor_value(Factor("open"), "A")


def test_shared_pool():
    assert isinstance(ThreadingExecContext.pool, sv.ThreadPool)
    assert CachedExecContext.pool is ThreadingExecContext.pool
    assert len(ThreadingExecContext.pool._pool) == 4


# ---------------------------------------------------------------- masks and direct fetch

def test_universe_mask(market):
    d = market.dates
    market.members = {d[0]: ["A", "X"], d[1]: [], d[2]: ["B", "A"]}
    mask = get_universe_mask(["A", "B", "C"], d[0], d[2], "IDX")
    assert mask.dtypes.eq(bool).all()
    assert list(mask.columns) == ["A", "B", "C"]
    assert list(mask.index) == list(d[:3])
    assert mask.values.tolist() == [[True, False, False], [False, False, False], [True, True, False]]
    assert market.calls[-1] == ("index_components", "IDX", d[0], d[2])


def test_universe_mask_member_collections(market, monkeypatch):
    d = market.dates
    answer = {d[0]: {"B"}, d[1]: ("A", "C"), d[2]: pd.Index(["C"])}
    monkeypatch.setattr(sv.tessavo, "index_components", lambda *a, **k: answer)
    mask = get_universe_mask(["A", "B", "C"], d[0], d[2], "IDX")
    assert mask.values.tolist() == [[False, True, False], [True, False, True], [False, False, True]]
    # a bare code is no collection of codes: an error, not an empty row
    answer[d[1]] = "A"
    with pytest.raises(TypeError):
        get_universe_mask(["A", "B", "C"], d[0], d[2], "IDX")


@pytest.mark.parametrize("universe", [None, "all"])
def test_universe_mask_none(market, universe):
    assert get_universe_mask(["A"], market.dates[0], market.dates[-1], universe) is None
    assert market.calls == []


def test_ensure_data_frame_get_factor(market):
    df = _ensure_data_frame_get_factor(["B", "A"], "pe_ratio", market.dates[0], market.dates[4], universe="IDX")
    assert sorted(df.columns) == ["A", "B"]
    np.testing.assert_array_equal(df[["A", "B"]].values, market.factors["pe_ratio"][["A", "B"]].iloc[:5].values)
    assert market.calls[-1] == ("get_factor", ["B", "A"], "pe_ratio", market.dates[0], market.dates[4], "IDX")
    assert _ensure_data_frame_get_factor(["A"], "missing", market.dates[0], market.dates[4]) is None
    market.factors["pe_ratio"] = market.factors["pe_ratio"].iloc[:0]
    assert _ensure_data_frame_get_factor(["A"], "pe_ratio", market.dates[0], market.dates[4]).empty


# ---------------------------------------------------------------- cached context

def test_cached_context_needs_init(market, fresh_cache):
    with pytest.raises(RuntimeError) as err:
        CachedExecContext([Factor("close")], ["A"], market.dates[0], market.dates[-1])
    assert str(err.value) == "CachedExecContext shoulb be initialized first!"
    assert market.calls == []
    with pytest.raises(RuntimeError, match="shoulb be initialized first"):
        execute_factor(Factor("close") * 1, ["A"], market.dates[0], market.dates[-1],
                       sovrika_class=CachedExecContext)


def test_init_caches_prices(market, fresh_cache, caplog):
    with caplog.at_level(logging.INFO):
        assert CachedExecContext.init(["A", "B"], market.dates[0], market.dates[-1]) is None
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("root", logging.INFO, "CachedExecContext init success.")]
    assert CachedExecContext.initialized is True
    assert set(CachedExecContext.cache) == {"open", "close", "high", "low", "volume", "total_turnover", "num_trades"}
    (q,) = _price_queries(market)
    assert q[4] == dict(frequency=None, adjust_type="post_volume",
                        fields=["open", "close", "high", "low", "volume", "total_turnover", "num_trades"])
    close = CachedExecContext.cache["close"]
    assert close.index.equals(pd.DatetimeIndex(market.dates))
    np.testing.assert_array_equal(close[["A", "B"]].values, market.prices["close"][["A", "B"]].values)


def test_init_with_leaves_and_universe(market, fresh_cache):
    market.members["default"] = ["B"]
    CachedExecContext.init(["A", "B"], market.dates[0], market.dates[-1],
                           leaves=["close", "close_unadjusted", "pe_ratio"], universes="IDX")
    queries = _price_queries(market)
    assert [q[4]["adjust_type"] for q in queries] == ["post_volume", "none"]
    assert queries[1][4]["fields"] == ["close"]
    assert [c[2] for c in market.calls if c[0] == "get_factor"] == [["pe_ratio"]]
    np.testing.assert_array_equal(CachedExecContext.cache["close_unadjusted"]["A"].values,
                                  market.unadjusted["close"]["A"].values)
    mask = CachedExecContext.cache["IDX"]
    assert mask.values.tolist() == [[False, True]] * len(market.dates)


def test_second_init_keeps_other_entries(market, fresh_cache):
    CachedExecContext.init(["A"], market.dates[0], market.dates[9], leaves=["pe_ratio"])
    CachedExecContext.init(["A"], market.dates[5], market.dates[-1])
    assert CachedExecContext.cache["close"].index[0] == market.dates[5]
    assert CachedExecContext.cache["pe_ratio"].index[-1] == market.dates[9]


def test_get_reindexes_a_copy(market, fresh_cache):
    CachedExecContext.init(["A"], market.dates[0], market.dates[9])
    got = CachedExecContext.get("close", ["A", "Q"], pd.DatetimeIndex(market.dates[5:12]))
    assert got["Q"].isna().all()
    assert got["A"].iloc[5:].isna().all() and got["A"].iloc[:5].notna().all()
    got.iloc[:, :] = 0.0
    assert (CachedExecContext.cache["close"]["A"] != 0).all()
    assert CachedExecContext.contains("close") and not CachedExecContext.contains("nope")
    with pytest.raises(KeyError):
        CachedExecContext.get("nope", ["A"], got.index)


def test_evaluation_from_cache(market, fresh_cache):
    market.members["default"] = ["A"]
    CachedExecContext.init(["A", "B"], market.dates[0], market.dates[-1], leaves=["pe_ratio"], universes=["IDX"])
    before = len(market.calls)
    f = Factor("close") + Factor("pe_ratio")
    df = execute_factor(f, ["A", "B"], market.dates[2], market.dates[-1], universe="IDX",
                        sovrika_class=CachedExecContext)
    fresh = market.calls[before:]
    # no price or factor query and no index query: everything came from the cache
    assert not [c for c in fresh if c[0] in ("get_factor", "index_components")]
    assert not [c for c in fresh if c[0] == "get_price" and not isinstance(c[1], str)]
    p = market.prices["close"] + market.factors["pe_ratio"]
    np.testing.assert_allclose(df["A"].values, p["A"].iloc[2:].values)
    assert df["B"].isna().all()


def test_cached_context_fetches_what_it_lacks(market, fresh_cache):
    CachedExecContext.init(["A", "B"], market.dates[0], market.dates[-1])
    # B has no unadjusted open row on one day: NaN there, not a made-up zero
    market.unadjusted["open"].loc[market.dates[3], "B"] = np.nan
    leaves = [Factor("close"), Factor("open_unadjusted"), Factor("pe_ratio")]
    ctx = CachedExecContext(leaves, ["A", "B"], market.dates[0], market.dates[-1])
    assert isinstance(ctx._context[Factor("pe_ratio")], sv.AsyncResult)
    (q,) = [c for c in _price_queries(market) if c[4]["adjust_type"] == "none"]
    assert q[4]["fields"] == ["open", "volume"]
    v = ctx.get_factor_value(Factor("open_unadjusted"), "B")
    assert np.isnan(v[3]) and np.isfinite(np.delete(v, 3)).all()


def test_cached_price_queries_without_bars(market, fresh_cache, monkeypatch):
    monkeypatch.setattr(sv.tessavo, "get_price", lambda *a, **k: None)
    # a leaf asked for without a row to cache is an error
    with pytest.raises(ValueError, match=r"no data of leaves \['close_unadjusted'\]"):
        CachedExecContext.init(["A"], market.dates[0], market.dates[-1], leaves=["close_unadjusted"])
    CachedExecContext.init(["A"], market.dates[0], market.dates[-1])
    assert CachedExecContext.get("close", ["A"], market.dates)["A"].isna().all()
    # an unadjusted leaf that the cache lacks is fetched by the context itself
    ctx = CachedExecContext([Factor("open_unadjusted")], ["A"], market.dates[0], market.dates[-1])
    assert not ctx.get_mask_for("A").any()


def _cached_and_not(market, tree, ids, first, universe):
    """The evaluation over the cache, with the warnings it gives, and over the client."""
    expected = execute_factor(tree, ids, market.dates[first], market.dates[-1], universe=universe)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = execute_factor(tree, ids, market.dates[first], market.dates[-1], universe=universe,
                             sovrika_class=CachedExecContext)
    return got, expected, caught


_LATE = ("the days 2020-01-01 to 2020-01-07 (the data must start on 2020-01-01, the look-back included; "
         "the cache starts on 2020-01-08)")


@pytest.mark.parametrize("cached, ids, first, lacks", [
    # the look-back reaches before the cache
    ((["A", "B", "C"], 5, 19), ["A", "B", "C"], 8, _LATE),
    # the evaluation starts before it
    ((["A", "B", "C"], 5, 19), ["A", "B", "C"], 0, _LATE),
    # it ends after it
    ((["A", "B", "C"], 0, 9), ["A", "B", "C"], 3, "the days 2020-01-15 to 2020-01-28 (the cache ends on 2020-01-14)"),
    # codes it lacks
    ((["A"], 0, 19), ["A", "B", "C"], 3, "2 of its codes (B, C)"),
    ((["A", "B"], 3, 19), ["C", "A", "B"], 3, _LATE.replace("2020-01-07", "2020-01-03").replace(
        "2020-01-08", "2020-01-06") + "; 1 of its codes (C)"),
])
@pytest.mark.parametrize("universe", [None, "IDX"])
def test_what_the_cache_lacks_comes_from_the_client(market, fresh_cache, cached, ids, first, lacks, universe):
    from velmora.manteru import RANK
    from velmora.rolling import MA

    members = _members_that_change(market)
    market.members.update(members)
    codes, lo, hi = cached
    CachedExecContext.init(codes, market.dates[lo], market.dates[hi], leaves=["pe_ratio"], universes="IDX")
    close = Factor("close")
    tree = RANK(close) + MA(close, 3) + Factor("pe_ratio")
    got, expected, caught = _cached_and_not(market, tree, ids, first, universe)
    # never the cache's missing rows as NaN: what the client gives
    _assert_same_frame(got, expected)
    assert expected.notna().sum().sum() > 0
    # one warning, at the caller's line, naming what the cache lacks
    assert [(w.category, w.filename) for w in caught] == [(UserWarning, __file__)]
    message = str(caught[0].message)
    assert message.startswith("CachedExecContext's cache does not cover this evaluation, it lacks " + lacks + ":")
    # the cached mask, lacking what the leaves lack, is read from the client too
    read = "close, pe_ratio, volume" + (", the universe mask IDX" if universe else "")
    assert read + " read from the data client" in message


def test_a_covering_cache_serves_without_the_client_or_a_warning(market, fresh_cache):
    from velmora.rolling import MA

    market.members.update(_members_that_change(market))
    CachedExecContext.init(["A", "B", "C"], market.dates[0], market.dates[-1], universes="IDX")
    got, expected, caught = _cached_and_not(market, MA(Factor("close"), 3), ["C", "A"], 0, "IDX")
    assert caught == []
    _assert_same_frame(got, expected)


def test_a_cached_mask_lacking_codes_is_the_client(market, fresh_cache):
    market.members["default"] = ["A", "B"]
    CachedExecContext.init(["A"], market.dates[0], market.dates[-1], universes="IDX")
    with pytest.warns(UserWarning, match=r"lacks 1 of its codes \(B\): close, volume"):
        df = execute_factor(Factor("close") * 1, ["A", "B"], market.dates[0], market.dates[-1], universe="IDX",
                            sovrika_class=CachedExecContext)
    assert df.notna().all().all()
    # a subclass never takes the cached mask
    CachedExecContext.init(["A", "B"], market.dates[0], market.dates[-1], universes="IDX")
    calls = market.names().count("index_components")
    execute_factor(Factor("close") * 1, ["A", "B"], market.dates[0], market.dates[-1], universe="IDX",
                   sovrika_class=CachedExecContext)
    assert market.names().count("index_components") == calls
    Sub = type("Sub", (CachedExecContext,), {})
    df = execute_factor(Factor("close") * 1, ["A", "B"], market.dates[0], market.dates[-1], universe="IDX",
                        sovrika_class=Sub)
    assert market.names().count("index_components") == calls + 1
    assert df.notna().all().all()


_INSTEAD = (" read from the data client instead (init the cache over the evaluation's codes, from the date its "
            "data must start on)")


@pytest.mark.parametrize("inits, told", [
    # the leaves lack days, the mask (of an earlier init) a code
    ([(["A"], 0, {"universes": "IDX"}), (["A", "B", "C"], 5, {})],
     _LATE + ": close, volume; and it lacks 1 of its codes (B): the universe mask IDX"),
    # the leaves and the mask lack the same days
    ([(["A", "B", "C"], 5, {"universes": "IDX"})], _LATE + ": close, volume, the universe mask IDX"),
    # the mask alone lacks days
    ([(["A", "B", "C"], 5, {"universes": "IDX"}), (["A", "B", "C"], 0, {})],
     _LATE + ": the universe mask IDX"),
    # a leaf of an earlier init lacks a code, not the days the prices lack
    ([(["A"], 0, {"leaves": ["pe_ratio"]}), (["A", "B", "C"], 5, {"universes": "IDX"})],
     _LATE + ": close, volume, the universe mask IDX; and it lacks 1 of its codes (B): pe_ratio"),
])
def test_one_warning_names_every_leaf_and_mask_the_cache_lacks(market, fresh_cache, inits, told):
    from velmora.rolling import MA

    market.members.update(_members_that_change(market))
    for codes, first, more in inits:
        CachedExecContext.init(codes, market.dates[first], market.dates[-1], **more)
    tree = MA(Factor("close"), 3) + (Factor("pe_ratio") if "pe_ratio" in told else 0)
    got, expected, caught = _cached_and_not(market, tree, ["A", "B"], 8, "IDX")
    _assert_same_frame(got, expected)
    assert [(w.category, w.filename) for w in caught] == [(UserWarning, __file__)]
    assert str(caught[0].message) == ("CachedExecContext's cache does not cover this evaluation, it lacks "
                                      + told + _INSTEAD)


@pytest.mark.parametrize("ids", [
    ["A", "B", "C"],        # the distinct codes
    ["C", "A"],             # some of them, reordered
    ["C", "B", "A"],
    ["B", "A", "B"],        # repeated again
])
def test_a_cache_filled_from_repeated_codes_holds_each_once(market, fresh_cache, ids):
    from velmora.manteru import RANK
    from velmora.rolling import MA

    market.members.update(_members_that_change(market))
    codes = ["A", "B", "C"]
    CachedExecContext.init(codes + codes[:2], market.dates[0], market.dates[-1], leaves=["pe_ratio"],
                           universes="IDX")
    for name in ("close", "pe_ratio", "IDX"):
        assert CachedExecContext.cache[name].columns.tolist() == codes
    tree = RANK(Factor("close")) + MA(Factor("close"), 3) + Factor("pe_ratio")
    got, expected, caught = _cached_and_not(market, tree, ids, 3, "IDX")
    _assert_same_frame(got, expected)
    assert caught == []


def test_one_leaf_named_alone_is_cached_as_in_a_list(market, fresh_cache):
    CachedExecContext.init(["A", "B"], market.dates[0], market.dates[-1], leaves=["pe_ratio"])
    want = CachedExecContext.cache["pe_ratio"]
    CachedExecContext.cache = {}
    CachedExecContext.init(["A", "B"], market.dates[0], market.dates[-1], leaves="pe_ratio")
    _assert_same_frame(CachedExecContext.cache["pe_ratio"], want)


def test_an_evaluation_reads_the_cache_it_started_with(market, fresh_cache, monkeypatch):
    from velmora.rolling import MA

    market.members.update(_members_that_change(market))
    ids = ["A", "B", "C"]
    CachedExecContext.init(ids, market.dates[0], market.dates[-1], universes="IDX")
    tree = MA(Factor("close"), 3) + Factor("pe_ratio")
    expected = execute_factor(tree, ids, market.dates[4], market.dates[-1], universe="IDX")
    get_factor = market.get_factor

    def init_meanwhile(*args, **kwargs):
        # an init for a range that does not cover the evaluation, made between
        # its look at the cache and its reads of the prices
        CachedExecContext.init(ids, market.dates[10], market.dates[-1], universes="IDX")
        return get_factor(*args, **kwargs)

    monkeypatch.setattr(sv.tessavo, "get_factor", init_meanwhile)

    def evaluate():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = execute_factor(tree, ids, market.dates[4], market.dates[-1], universe="IDX",
                                 sovrika_class=CachedExecContext)
        return got, caught

    # on a worker of the pool, the context fetches the uncached leaf on its own
    # thread, so the init lands inside its constructor
    got, caught = ThreadingExecContext.pool.apply(evaluate)
    assert CachedExecContext.cache["close"].index[0] == market.dates[10]
    _assert_same_frame(got, expected)
    assert caught == []


@pytest.mark.filterwarnings("ignore:CachedExecContext's cache does not cover")
def test_init_for_another_range_while_threads_evaluate(market, fresh_cache):
    from velmora.rolling import MA

    market.members.update(_members_that_change(market))
    ids = ["A", "B", "C"]
    ranges = [(0, 19), (10, 19), (0, 6)]
    CachedExecContext.init(ids, market.dates[0], market.dates[-1], universes="IDX")
    trees = [Factor("close") * 2, MA(Factor("close"), 3) + Factor("open")]
    expected = [execute_factor(tree, ids, market.dates[4], market.dates[-1], universe="IDX") for tree in trees]
    errors, stop = [], threading.Event()

    def evaluate():
        while not stop.is_set():
            for tree, want in zip(trees, expected):
                got = execute_factor(tree, ids, market.dates[4], market.dates[-1], universe="IDX",
                                     sovrika_class=CachedExecContext)
                if not np.array_equal(got.to_numpy(), want.to_numpy(), equal_nan=True):
                    errors.append(got)

    threads = [threading.Thread(target=evaluate, daemon=True) for _ in range(2)]
    for t in threads:
        t.start()
    try:
        deadline, k = time.monotonic() + 1.5, 0
        while time.monotonic() < deadline or k < 6:
            lo, hi = ranges[k % len(ranges)]
            CachedExecContext.init(ids, market.dates[lo], market.dates[hi], universes="IDX")
            k += 1
    finally:
        stop.set()
        for t in threads:
            t.join(20)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    # and after it, from a cache that does not cover the evaluation
    CachedExecContext.init(ids, market.dates[0], market.dates[6], universes="IDX")
    with pytest.warns(UserWarning, match="the cache ends on 2020-01-09"):
        got = execute_factor(trees[1], ids, market.dates[4], market.dates[-1], universe="IDX",
                             sovrika_class=CachedExecContext)
    _assert_same_frame(got, expected[1])


def test_user_leaf_never_from_cache(market, fresh_cache):
    CachedExecContext.init(["A"], market.dates[0], market.dates[-1], leaves=["pe_ratio"])
    ran = []

    def func(order_book_ids, start_date, end_date):
        ran.append(1)
        dates = pd.to_datetime(market.get_trading_dates(start_date, end_date))
        return pd.DataFrame({ob: np.zeros(len(dates)) for ob in order_book_ids}, index=dates)

    leaf = UserDefinedLeafFactor("pe_ratio", func)
    df = execute_factor(leaf + 1, ["A"], market.dates[0], market.dates[-1], sovrika_class=CachedExecContext)
    assert ran == [1]
    assert (df["A"] == 1).all()


def test_init_with_universe_without_mask_fails_before_marking(market, fresh_cache):
    with pytest.raises(ValueError):
        CachedExecContext.init(["A"], market.dates[0], market.dates[-1], universes=["all"])
    assert CachedExecContext.initialized is False
    assert "close" in CachedExecContext.cache


def test_unavailable_in_cached_context_reads_the_context_end(market, fresh_cache):
    CachedExecContext.init(["A"], market.dates[0], market.dates[-1])
    del market.factors["pe_ratio"]
    with pytest.raises(VelmoraDataUnavailable, match="factor pe_ratio@{} not available".format(
            market.dates[-1].date())):
        execute_factor(Factor("pe_ratio") * 1, ["A"], market.dates[0], market.dates[-1],
                       sovrika_class=CachedExecContext)


@pytest.fixture
def store_switch():
    """``tessavo.init``; the demo market built before serves again after the test."""
    import tessavo
    from tessavo import _store

    saved = (_store._current, _store._factory)
    yield tessavo.init
    _store.use(None)
    _store._current, _store._factory = saved


@pytest.mark.parametrize("universe", [None, "IDX"])
def test_a_cache_filled_under_another_store_is_lacking(market, fresh_cache, monkeypatch, store_switch, universe):
    ids = ["A", "B", "C"]
    market.members.update(_members_that_change(market))
    CachedExecContext.init(ids, market.dates[0], market.dates[-1], leaves=["pe_ratio"], universes="IDX")
    # another store: every price half as high again, adjusted or not, other members and another pe_ratio
    other = FakeMarket()
    for table in (other.prices, other.unadjusted):
        for field in ("open", "close", "high", "low"):
            table[field] = table[field] * 1.5
    other.factors["pe_ratio"] = other.factors["pe_ratio"] * 3
    other.members.update({d: members[::-1][:2] for d, members in _members_that_change(other).items()})
    store_switch()
    other.install(monkeypatch)
    # a price over its unadjusted price is the same in both stores
    tree = Factor("close") / Factor("close_unadjusted") + Factor("pe_ratio")
    got, expected, caught = _cached_and_not(other, tree, ids, 3, universe)
    _assert_same_frame(got, expected)
    assert [(w.category, w.filename) for w in caught] == [(UserWarning, __file__)]
    read = "close, pe_ratio" + (", the universe mask IDX" if universe else "")
    assert str(caught[0].message) == (
        "CachedExecContext's cache does not cover this evaluation, it lacks the data of the store this "
        "evaluation reads (it was filled under another store): " + read + " read from the data client instead "
        "(init the cache again under the store that serves now)")


def test_a_demo_market_built_again_for_a_new_day_keeps_its_cache(market, fresh_cache, monkeypatch):
    import tessavo
    from tessavo import _store

    ids = ["A", "B", "C"]
    market.members.update(_members_that_change(market))
    CachedExecContext.init(ids, market.dates[0], market.dates[-1], leaves=["pe_ratio"], universes="IDX")
    filled = tessavo.get_store_stamp()
    # the next day: the stamp names it, the data of the days before are the same
    today = _store._today()
    monkeypatch.setattr(_store, "_today", lambda: today + 1)
    assert tessavo.get_store_stamp() != filled
    tree = Factor("close") / Factor("close_unadjusted") + Factor("pe_ratio")
    before = len(market.calls)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = execute_factor(tree, ids, market.dates[3], market.dates[-1], universe="IDX",
                             sovrika_class=CachedExecContext)
    assert caught == []
    fresh = market.calls[before:]
    assert not [c for c in fresh if c[0] in ("get_factor", "index_components")]
    _assert_same_frame(got, execute_factor(tree, ids, market.dates[3], market.dates[-1], universe="IDX"))
    # an init on the new day adds to the entries of the day before
    CachedExecContext.init(ids, market.dates[0], market.dates[-1], leaves=["close"])
    assert {"pe_ratio", "IDX", "close"} <= set(CachedExecContext.cache)


@pytest.mark.parametrize("universe", [["IDX"], {"IDX": 1}])
def test_an_unhashable_universe_is_named_as_without_the_cache(market, fresh_cache, monkeypatch, universe):
    import tessavo

    index_components = market.index_components

    def by_code(code, start_date=None, end_date=None):
        # the client's check
        if not isinstance(code, str):
            raise TypeError("an index is named by its code, a str such as '000300.XSHG', got {!r}".format(code))
        return index_components(code, start_date, end_date)

    monkeypatch.setattr(tessavo, "index_components", by_code)
    CachedExecContext.init(["A", "B"], market.dates[0], market.dates[-1], leaves=["pe_ratio"], universes="IDX")
    told = []
    for road in (None, CachedExecContext):
        with pytest.raises(TypeError) as info:
            execute_factor(Factor("close") + Factor("pe_ratio"), ["A", "B"], market.dates[2], market.dates[-1],
                           universe=universe, sovrika_class=road)
        told.append(str(info.value))
    assert told[1] == told[0] == (
        "an index is named by its code, a str such as '000300.XSHG', got {!r}".format(universe))


# ---------------------------------------------------------------- per-call shortcuts

def _assert_same_frame(got, expected):
    pd.testing.assert_frame_equal(got, expected, check_exact=True, check_freq=True)
    assert got.index.dtype == expected.index.dtype and got.columns.dtype == expected.columns.dtype
    assert got.index.names == expected.index.names and got.columns.names == expected.columns.names


@pytest.mark.parametrize("name", ["close", "IDX"])
@pytest.mark.parametrize("rows, ids", [
    (slice(0, 16), ["A", "B", "C"]),               # the cached frame's own dates
    (slice(3, 12), ["A", "B", "C"]),               # a run of its dates
    (slice(12, 20), ["A", "B", "C"]),              # running past its last date
    ([1, 2, 5], ["A", "B", "C"]),                  # not a run
    (slice(3, 12), ["C", "A", "B"]),               # columns in another order
    (slice(3, 12), ["A", "B"]),
    (slice(3, 12), ["A", "B", "Q"]),               # an instrument it lacks
    (slice(3, 12), ["A", "A", "B"]),
])
def test_get_gives_what_reindex_gives(market, fresh_cache, name, rows, ids):
    market.members["default"] = ["A", "C"]
    CachedExecContext.init(["A", "B", "C"], market.dates[0], market.dates[15], universes="IDX")
    cached = CachedExecContext.cache[name]
    before = cached.copy()
    index = pd.to_datetime(market.get_trading_dates(market.dates[0], market.dates[-1]))[rows]
    expected = cached.reindex(index=index, columns=ids)
    got = CachedExecContext.get(name, ids, index)
    _assert_same_frame(got, expected)
    assert got.index is expected.index
    # other instruments from the same frame afterwards, then the first ones again
    for other in (ids[::-1], ids[:1], list(ids)):
        _assert_same_frame(CachedExecContext.get(name, other, index), cached.reindex(index=index, columns=other))
    # what a context does with the frame stays out of the cache
    got.iloc[:, :] = False if name == "IDX" else 0.0
    got.loc[index[0], ids[0]] = True if name == "IDX" else -1.0
    _assert_same_frame(CachedExecContext.cache[name], before)
    _assert_same_frame(CachedExecContext.get(name, ids, index), expected)


def test_init_again_serves_the_new_data(market, fresh_cache):
    CachedExecContext.init(["A", "B"], market.dates[0], market.dates[-1])
    f = Factor("close") * 1
    first = execute_factor(f, ["A", "B"], market.dates[0], market.dates[-1], sovrika_class=CachedExecContext)
    kept = first.copy()
    market.prices["close"] = market.prices["close"] + 100
    again = execute_factor(f, ["A", "B"], market.dates[0], market.dates[-1], sovrika_class=CachedExecContext)
    _assert_same_frame(again, kept)
    CachedExecContext.init(["A", "B"], market.dates[0], market.dates[-1])
    fresh = execute_factor(f, ["A", "B"], market.dates[0], market.dates[-1], sovrika_class=CachedExecContext)
    np.testing.assert_array_equal(fresh.values, kept.values + 100)
    _assert_same_frame(first, kept)


def test_results_are_independent_of_each_other(market, fresh_cache):
    market.members["default"] = ["A"]
    CachedExecContext.init(["A", "B"], market.dates[0], market.dates[-1], universes="IDX")
    f = Factor("close") * 1
    for cls, universe in [(CachedExecContext, "IDX"), (CachedExecContext, None), (None, "IDX")]:
        first = execute_factor(f, ["A", "B"], market.dates[0], market.dates[-1], universe, cls)
        kept = first.copy()
        first.iloc[:, :] = 7.0
        first.index.name = "renamed"
        _assert_same_frame(execute_factor(f, ["A", "B"], market.dates[0], market.dates[-1], universe, cls), kept)


def _masks_by_rows(order_book_ids, data):
    """The mask built row by row with isin."""
    rows = [pd.Index(order_book_ids).isin(members) for members in data.values()]
    return pd.DataFrame(rows, index=list(data.keys()), columns=order_book_ids)


def test_universe_mask_rows_follow_every_change(market):
    d = market.dates
    runs = [["A", "X"], ["A", "X"], ["A", "X"], [], [], ["B", "A"], ["A", "B"], ["A", "X"], ["A", "X"],
            ["C"], ["C", "C"], ["Q"], ["C"]]
    market.members = dict(zip(d, runs))
    ids = ["C", "A", "B", "A"]
    got = get_universe_mask(ids, d[0], d[len(runs) - 1], "IDX")
    pd.testing.assert_frame_equal(got, _masks_by_rows(ids, market.index_components("IDX", d[0], d[len(runs) - 1])))
    assert got.values[:, 1].tolist() == [True] * 3 + [False] * 2 + [True] * 4 + [False] * 4
    # the frame owns its rows: one changed cell changes nothing else
    got.iloc[0, 1] = False
    assert got.iloc[1, 1] and got.iloc[2, 1]


def test_trading_index_of_a_repeated_answer(market):
    answer = market.get_trading_dates(market.dates[0], market.dates[-1])
    first = sv._trading_index(answer)
    again = sv._trading_index(list(answer))
    pd.testing.assert_index_equal(again, pd.to_datetime(answer), exact=True)
    assert again is not first
    again.name = "renamed"
    assert first.name is None and sv._trading_index(list(answer)).name is None
    # equal dates made of other objects are converted afresh: here another resolution
    other = [d.as_unit("s") for d in answer]
    pd.testing.assert_index_equal(sv._trading_index(other), pd.to_datetime(other), exact=True)
    assert sv._trading_index(other).dtype != first.dtype


def _frames_for_where():
    dates = pd.date_range("2020-01-01", periods=6)
    rng = np.random.default_rng(3)
    values = rng.normal(size=(6, 3))
    values[1, 2] = np.nan
    values[2, 0] = -0.0
    mask = pd.DataFrame(rng.random((6, 3)) > 0.4, index=dates, columns=["A", "B", "C"])
    df = pd.DataFrame(values, index=dates, columns=["A", "B", "C"])
    return df, mask


@pytest.mark.parametrize("change", [
    lambda df, mask: (df, mask),
    lambda df, mask: (df, mask.iloc[1:]),                                   # fewer mask rows
    lambda df, mask: (df.iloc[2:], mask),                                   # more mask rows
    lambda df, mask: (df, mask[["C", "A", "B"]]),                           # columns in another order
    lambda df, mask: (df.set_axis(["A", "A", "B"], axis=1), mask.set_axis(["A", "A", "B"], axis=1)),
    lambda df, mask: (df.fillna(0).astype({"B": "int64"}), mask),                # not all float
    lambda df, mask: (df, mask.astype(object)),
    lambda df, mask: (df.rename_axis("date"), mask.set_axis(mask.index.as_unit("s"))),
])
@pytest.mark.parametrize("start, end", [
    (None, None), ("2020-01-02", "2020-01-05"), ("2019-12-01", "2020-01-03 12:00"), ("2020-01-06", "2021-01-01"),
    ("2020-01-04", "2020-01-04"), ("2020-01-05", "2020-01-02"),
])
def test_where_as_pandas_where(change, start, end):
    df, mask = change(*_frames_for_where())
    start, end = (None, None) if start is None else (pd.Timestamp(start), pd.Timestamp(end))
    got = bramtel._where(df, mask, start, end)
    expected = df.where(mask)
    if start is not None:
        expected = expected.loc[start:end]
    _assert_same_frame(got, expected)
    assert np.signbit(got.values[np.isfinite(got.values)]).tolist() == np.signbit(
        expected.values[np.isfinite(expected.values)]).tolist()


def test_universe_mask_of_a_repeated_answer(market, monkeypatch):
    # a client handing out the same date objects each time, as tessavo does
    d = list(market.dates[:6])
    members = {day: ["A", "C"] for day in d}
    monkeypatch.setattr(sv.tessavo, "index_components",
                        lambda *a, **k: {day: list(v) for day, v in members.items()})
    first = get_universe_mask(["A", "B", "C"], d[0], d[-1], "IDX")
    kept = first.copy()
    first.iloc[:, :] = True
    again = get_universe_mask(["A", "B", "C"], d[0], d[-1], "IDX")
    pd.testing.assert_frame_equal(again, kept)
    # new members on a day, other codes: masks of their own
    members[d[2]].append("B")
    got = get_universe_mask(["A", "B", "C"], d[0], d[-1], "IDX")
    assert got.values[:, 1].tolist() == [False, False, True, False, False, False]
    got = get_universe_mask(["C", "B"], d[0], d[-1], "IDX")
    assert got.values.tolist() == [[True, False], [True, False], [True, True]] + [[True, False]] * 3
    members[d[2]].remove("B")
    pd.testing.assert_frame_equal(get_universe_mask(["A", "B", "C"], d[0], d[-1], "IDX"), kept)


@pytest.mark.parametrize("start, end", [
    ("2020-01-02", "2020-01-05"), ("2019-12-01", "2020-01-03 12:00"), ("2020-01-06", "2021-01-01"),
    ("2020-01-04", "2020-01-04"), ("2020-01-05", "2020-01-02"), ("2020-01-03 09:30", "2020-01-03 09:30"),
])
@pytest.mark.parametrize("index", [
    pd.DatetimeIndex(["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07"]),
    pd.DatetimeIndex(["2020-01-01", "2020-01-03", "2020-01-06"]).as_unit("s"),
    pd.DatetimeIndex([]),
])
def test_rows_between_as_loc(index, start, end):
    start, end = pd.Timestamp(start), pd.Timestamp(end)
    expected = pd.Series(0.0, index=index).loc[start:end].index
    # asked again through a view, and for other dates of the same length
    for asked in (index, index.view(), index + pd.Timedelta(days=1), index.view()):
        rows = bramtel._rows_between(asked, start, end)
        pd.testing.assert_index_equal(asked[rows], pd.Series(0.0, index=asked).loc[start:end].index, exact=True)
    pd.testing.assert_index_equal(index[bramtel._rows_between(index, start, end)], expected, exact=True)


@pytest.mark.parametrize("index, start, end", [
    (pd.DatetimeIndex(["2020-01-03", "2020-01-01"]), pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-02")),
    (pd.DatetimeIndex(["2020-01-01", "2020-01-01"]), pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-02")),
    (pd.date_range("2020-01-01", periods=3, tz="UTC"), pd.Timestamp("2020-01-01", tz="UTC"),
     pd.Timestamp("2020-01-02", tz="UTC")),
    (pd.date_range("2020-01-01", periods=3), "2020-01-01", pd.Timestamp("2020-01-02")),
])
def test_rows_between_leaves_other_cuts_to_loc(index, start, end):
    # unsorted or repeated dates, time zones, strings: .loc itself decides
    assert bramtel._rows_between(index, start, end) is None


def _members_that_change(market):
    runs = [["A", "B", "C"], ["A", "C"], ["A"], [], ["C", "B"]]
    return {d: runs[i % len(runs)] for i, d in enumerate(market.dates)}


@pytest.mark.parametrize("answer", [
    lambda days, members: {d: members[d] for d in days},                        # lines up with the dates
    lambda days, members: {d: members[d] for d in days[1:]},                    # a day short
    lambda days, members: {d.as_unit("s"): members[d] for d in days},           # another resolution
    lambda days, members: {d: tuple(members[d]) for d in days},                 # other collections
])
def test_universe_masks_the_plan_results_as_where(market, monkeypatch, answer):
    from velmora.engine_v2 import _plan
    from velmora.manteru import RANK, CombinedCrossSectionalFactor

    market.suspend("B", market.dates[[4, 5, 11]])
    members = _members_that_change(market)
    monkeypatch.setattr(sv.tessavo, "index_components",
                        lambda universe, start_date, end_date: answer(market._range(start_date, end_date), members))
    close, volume = Factor("close"), Factor("volume")
    shared = close / volume
    trees = [
        close * 2,
        RANK(shared) - RANK(shared + 1),                       # one sub-factor under two cross-sections
        CombinedCrossSectionalFactor(lambda a, b: a * b, shared, RANK(volume - 1)) + close,
    ]
    for tree in trees:
        monkeypatch.setattr(_plan, "ENABLED", False)
        walked = execute_factor(tree, ["A", "B", "C"], market.dates[2], market.dates[-1], universe="IDX")
        monkeypatch.setattr(_plan, "ENABLED", True)
        planned = execute_factor(tree, ["A", "B", "C"], market.dates[2], market.dates[-1], universe="IDX")
        _assert_same_frame(planned, walked)
        assert planned.isna().any().any() and planned.notna().any().any()


def test_get_after_views_and_other_runs_of_the_same_length(market, fresh_cache):
    CachedExecContext.init(["A", "B", "C"], market.dates[0], market.dates[15])
    cached = CachedExecContext.cache["close"]
    index = pd.to_datetime(market.get_trading_dates(market.dates[0], market.dates[-1]))
    ids = ["A", "B", "C"]
    first = index[3:9]
    asked = [first, first.view(), first.view().rename("day"), index[5:11], index[5:11].view(),
             index[[1, 2, 4, 5, 6, 7]], first, index[12:18], index[10:16]]
    for dates in asked:
        _assert_same_frame(CachedExecContext.get("close", ids, dates), cached.reindex(index=dates, columns=ids))
    # the same codes as other objects, other types, or the list changed in place
    for codes in (list(ids), [np.str_(c) for c in ids], ["A", "B", "C"], ids[::-1]):
        got = CachedExecContext.get("close", codes, first)
        _assert_same_frame(got, cached.reindex(index=first, columns=codes))
        assert [type(c) for c in got.columns] == [type(c) for c in cached.reindex(columns=codes).columns]
    ids[1] = "Q"
    _assert_same_frame(CachedExecContext.get("close", ids, first), cached.reindex(index=first, columns=ids))


def test_masks_of_one_answer_stay_independent(market, monkeypatch):
    d = list(market.dates[:6])
    monkeypatch.setattr(sv.tessavo, "index_components",
                        lambda *a, **k: {day: ["A", "C"] if i % 2 else ["B"] for i, day in enumerate(d)})
    first = get_universe_mask(["A", "B", "C"], d[0], d[-1], "IDX")
    second = get_universe_mask(["A", "B", "C"], d[0], d[-1], "IDX")
    kept = first.copy()
    np.testing.assert_array_equal(sv._mask_drop(second.to_numpy()), ~kept.to_numpy())
    # any view of the values: rows cut, reversed, a column
    values = second.to_numpy()
    for view in (values[2:], values[::-1], values[1:, ::-1], values[:, 1], values[::2, 1:]):
        np.testing.assert_array_equal(sv._mask_drop(view), ~view)
    second.iloc[0, :] = True
    np.testing.assert_array_equal(sv._mask_drop(second.to_numpy()), ~second.to_numpy())
    # masks of other codes push this one out of memory: what was handed out still
    # takes writes, each frame on its own
    for n in range(20):
        get_universe_mask(["A", "B", "C"] + ["X%d" % k for k in range(n + 1)], d[0], d[-1], "IDX")
    first.iloc[1, :] = False
    _assert_same_frame(get_universe_mask(["A", "B", "C"], d[0], d[-1], "IDX"), kept)
    assert first.iloc[1].tolist() == [False] * 3 and second.iloc[1].tolist() == kept.iloc[1].tolist()
    assert second.iloc[0].tolist() == [True] * 3 and first.iloc[0].tolist() == kept.iloc[0].tolist()


def test_a_cached_mask_changed_in_place_masks_as_changed(market, fresh_cache, monkeypatch):
    from velmora.engine_v2 import _plan

    members = _members_that_change(market)
    # an answer a day short: the cache holds a mask of its own, not the one built
    monkeypatch.setattr(sv.tessavo, "index_components",
                        lambda universe, start_date, end_date: {
                            d: members[d] for d in market._range(start_date, end_date)[1:]})
    ids = ["A", "B", "C"]
    CachedExecContext.init(ids, market.dates[0], market.dates[-1], universes="IDX")
    tree = Factor("close") * 2
    d0, d1 = market.dates[3], market.dates[-1]

    def both_ways():
        monkeypatch.setattr(_plan, "ENABLED", False)
        walked = execute_factor(tree, ids, d0, d1, universe="IDX", sovrika_class=CachedExecContext)
        monkeypatch.setattr(_plan, "ENABLED", True)
        planned = execute_factor(tree, ids, d0, d1, universe="IDX", sovrika_class=CachedExecContext)
        _assert_same_frame(planned, walked)
        return planned

    before = both_ways()
    cached = CachedExecContext.cache["IDX"]
    kept = cached.copy()
    flipped = ~cached.iloc[:, 0].to_numpy()
    gc.collect()
    cached.iloc[:, 0] = flipped
    after = both_ways()
    assert before["A"].isna().tolist() != after["A"].isna().tolist()
    CachedExecContext.cache["IDX"] = kept
    _assert_same_frame(both_ways(), before)


class _MondayStore:
    """A store whose calendar holds the Mondays of 2024 only."""

    def __init__(self):
        days = np.arange(np.datetime64("2024-01-01"), np.datetime64("2025-01-01"))
        self.calendar = days[pd.DatetimeIndex(days).day_of_week == 0]


def test_context_dates_follow_the_calendar_asked(monkeypatch):
    from tessavo import _store
    import tessavo

    def dates():
        return sv._trading_days("2024-03-01", "2024-03-20")

    first = dates()
    again = dates()
    assert again is not first and again.equals(first) and again.is_(first)
    assert len(first) == 14
    # a name set on one context's dates is its own
    first.name = "mine"
    assert dates().name is None
    saved = (_store._current, _store._factory)
    store = _MondayStore()
    try:
        _store.use(lambda: store)
        assert dates().strftime("%d").tolist() == ["04", "11", "18"]
    finally:
        _store.use(None)
        _store._current, _store._factory = saved
    assert dates().equals(first)
    # a client of its own is asked
    monkeypatch.setattr(tessavo, "get_trading_dates", lambda s, e: [pd.Timestamp("2024-03-05")])
    assert dates().tolist() == [pd.Timestamp("2024-03-05")]


def test_results_hold_labels_of_their_own(market):
    from velmora.manteru import RANK

    ids = ["A", "B", "C"]
    first = execute_factor(RANK(Factor("close")) * Factor("close"), ids, market.dates[2], market.dates[-1])
    second = execute_factor(Factor("close") + 1, ids, market.dates[2], market.dates[-1])
    first.columns.name = "mine"
    first.index.name = "day"
    assert second.columns.name is None and second.index.name is None
    assert list(second.columns) == ids
