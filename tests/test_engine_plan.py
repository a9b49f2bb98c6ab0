"""Whole-panel evaluation gives what the per-instrument walk gives.

Every alpha, every indicator field and the engine's own kinds of trees are
evaluated both ways on the demo market: the frames must be equal element for
element (NaN where NaN) and the same floating-point warnings must come out,
from the same file and line, in the same order and number.
"""
import contextlib
import io
import warnings

import numpy as np
import pandas as pd
import pytest

from velmora import indicators, _frames
from velmora.engine_v2 import CachedExecContext, execute_factor, bramtel, _plan, _request, _leaves
from velmora.engine_v2.sovrika import ThreadingExecContext
from velmora.fix import FIX
from velmora.func import (AS_FLOAT, CROSS, DELTA, EMA_CN, IF, LOG, PCT_CHANGE, REF, SIGNEDPOWER,
                          TS_FILLNA, ZELVO, MAX, SIGN, SMA_CN)
from velmora.interface import ConstantFactor, UnaryCombinedFactor, UserDefinedLeafFactor
from velmora.leaf import Factor
from velmora.manteru import DEMEAN, RANK, SCALE, CS_ZSCORE, QUANTILE, INDUSTRY_NEUTRALIZE
from velmora.rolling import (COUNT, CORR, EVERY, MA, PRODUCT, STD, SUM, TS_ARGMAX, TS_KURT, TS_MAX, TS_MIN,
                             TS_RANK, TS_SKEW, TS_ZSCORE, WMA, AVEDEV, SLOPE, TS_REGRESSION, COV)

with contextlib.redirect_stdout(io.StringIO()):  # the build-time neutralize lines
    from velmora import kirnesh

C, O, H, L, V = (Factor(n) for n in ("close", "open", "high", "low", "volume"))


def _evaluate(factor, d, planned, universe=None, sovrika_class=None):
    walks = []
    walk = bramtel._walk

    def counting_walk(*args):
        walks.append(args[1])
        return walk(*args)

    old = _plan.ENABLED, bramtel._walk
    _plan.ENABLED, bramtel._walk = planned, counting_walk
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            df = execute_factor(factor, d["ids"], d["start"], d["end"], universe=universe,
                                sovrika_class=sovrika_class)
    finally:
        _plan.ENABLED, bramtel._walk = old
    caught = [(w.category, str(w.message), w.filename, w.lineno) for w in caught]
    # numpy's floating-point warnings in order; the others (our per-instrument
    # Python kernels' own) come once per segment, node after node
    fp = [w for w in caught if " encountered in " in w[1]]
    return df, (fp, {w for w in caught if " encountered in " not in w[1]}), walks


def _assert_same_bits(got, want):
    """Equal values, and for floats the same bits: a NaN's sign and payload too."""
    np.testing.assert_array_equal(got, want)
    if want.dtype == np.float64:
        np.testing.assert_array_equal(got.view(np.int64), want.view(np.int64))


def _both_ways(factor, d, universe=None, sovrika_class=None, planned=True):
    want, want_warnings, _ = _evaluate(factor, d, False, universe, sovrika_class)
    got, got_warnings, walks = _evaluate(factor, d, True, universe, sovrika_class)
    assert got.index.equals(want.index)
    assert list(got.columns) == list(want.columns)
    assert got.dtypes.equals(want.dtypes)
    _assert_same_bits(got.to_numpy(), want.to_numpy())
    assert got_warnings == want_warnings
    if planned:
        assert not walks, "the plan fell back to the walk"
    return got


ALPHAS = sorted(kirnesh.ALPHAS().items())


@pytest.mark.parametrize("universe", [None, "index"])
@pytest.mark.parametrize("label, alpha", ALPHAS, ids=[a for a, _ in ALPHAS])
def test_alphas(demo_panel, label, alpha, universe):
    got = _both_ways(alpha, demo_panel, demo_panel["universe"] if universe else None)
    assert got.notna().to_numpy().any()


def _indicator_fields():
    for name in indicators.__all__:
        out = getattr(indicators, name)()
        if isinstance(out, tuple):
            for field in out._fields:
                yield "{}.{}".format(name, field), getattr(out, field)
        else:
            yield name, out


FIELDS = list(_indicator_fields())


@pytest.mark.parametrize("label, node", FIELDS, ids=[f for f, _ in FIELDS])
def test_indicator_fields(demo_panel, label, node):
    _both_ways(node, demo_panel)


def _turnover(order_book_ids, start_date, end_date):
    dates = pd.to_datetime(__import__("tessavo").get_trading_dates(start_date, end_date))
    columns = list(dict.fromkeys(order_book_ids))
    values = np.arange(len(dates) * len(columns), dtype=float).reshape(len(dates), -1) % 7
    return pd.DataFrame(values, index=dates, columns=columns)


TURNOVER = UserDefinedLeafFactor("turnover_plan_test", _turnover)


def _patchy(order_book_ids, start_date, end_date):
    """Turnover with one label twice (the first is the one read) and one
    integer column: a frame of mixed types."""
    frame = _turnover(order_book_ids, start_date, end_date)
    codes = list(frame.columns)
    frame = pd.concat([frame, -frame[[codes[2]]] - 1], axis=1)
    frame[codes[4]] = frame[codes[4]].astype(np.int64)
    return frame


PATCHY = UserDefinedLeafFactor("patchy_plan_test", _patchy)
WHOLE = UserDefinedLeafFactor(
    "whole_plan_test", lambda *args: _turnover(*args).astype(np.int64))


def _nasty(seed, share):
    """A leaf that holds NaNs, infinities of both signs and signed zeros, a
    ``share`` of its values, among numbers."""
    def values(order_book_ids, start_date, end_date):
        frame = _turnover(order_book_ids, start_date, end_date)
        rng = np.random.default_rng(seed)
        v = rng.standard_normal(frame.shape)
        special = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0])
        cells = rng.random(v.shape) < share
        v[cells] = rng.choice(special, cells.sum())
        return pd.DataFrame(v, index=frame.index, columns=frame.columns)
    return UserDefinedLeafFactor("nasty_plan_test_{}".format(seed), values)


X, Y = _nasty(1, 0.3), _nasty(2, 0.3)

TREES = {
    "constant": ConstantFactor(2.5),
    "comparison": C > O,
    "bool and": (C > O) & (V > MA(V, 5)),
    "reference": REF(C, 3) / C,
    "reference as the root": REF(C, 2),
    "references of references": REF(REF(C, 1), 2) / DELTA(REF(O, 1), 2) - REF(C > O, 2),
    "windows over references": CORR(REF(C, 1), DELTA(V, 1), 5) + MA(REF(H, 2), 3) * TS_MAX(REF(L, 1), 4),
    "extremes over signed zeros": TS_MIN(REF(IF(C > O, C - C, (O - O) * -1), 1), 3)
    + TS_MAX(IF(C > O, C - C, (O - O) * -1), 4),
    "Python kernels over references": ZELVO(REF(C, 2), 0.3) + EMA_CN(REF(V, 1), 5) + TS_FILLNA(REF(C, 1), 2, "MA"),
    "difference and change": DELTA(C, 2) + PCT_CHANGE(V, 3),
    "window over a shifted pair": CORR(C, REF(V, 2), 6),
    "windows": MA(C, 5) + STD(C, 7) - SUM(V, 3) * WMA(H, 4) + TS_MAX(L, 9) + TS_ARGMAX(C, 8),
    "moments": TS_SKEW(C, 10) + TS_KURT(V, 10) + TS_ZSCORE(C, 5) + AVEDEV(H, 6) + SLOPE(C, 7),
    "pairs": TS_REGRESSION(C, O, 8) + COV(H, L, 5),
    "rank and product": TS_RANK(V, 6) * PRODUCT(C / REF(C, 1), 4),
    "count and every": COUNT(C > O, 5) + EVERY(V > 0, 3),
    "flat windows warn": STD(C - C, 4) / STD(C - C, 4),
    "division by zero": (C - C) / (C - C) + 1 / (O - O),
    "log and power": LOG(V) + SIGNEDPOWER(C - O, 2) + SIGN(C - O),
    "conditional": IF(C > O, C, O) + MAX(C, 10),
    "as float": AS_FLOAT(C > O),
    "fill value": TS_FILLNA(C / (V - V), 0.0),
    "fill forward": TS_FILLNA(IF(C > O, C, np.nan), 3, "forward"),
    "fill mean": TS_FILLNA(IF(C > O, C, np.nan), 4, "MA"),
    "recursive averages": EMA_CN(C, 12) + ZELVO(C, 0.3),
    "recursive average with a varying weight": ZELVO(C, (C > O) * 0.5 + 0.1),
    # under a universe each begins again in every stretch of days in it
    "recursive averages over cross-sections": EMA_CN(RANK(C), 5) - ZELVO(C, RANK(V) / 4 + 0.1)
    + EMA_CN(CS_ZSCORE(C / REF(C, 1)), 12) * SMA_CN(RANK(V), 10, 1),
    "cross": CROSS(MA(C, 5), MA(C, 10)),
    "same formula twice": MA(C / O, 5) * MA(C / O, 5) + MA(Factor("close") / Factor("open"), 5),
    "non-price leaf": Factor("market_cap") / C,
    "unadjusted leaf": Factor("close_unadjusted") / C + Factor("total_turnover"),
    "cross-sectional root": RANK(C / REF(C, 5)),
    "cross-sectional inside": RANK(C) * V + DEMEAN(MA(C, 5)) - SCALE(V) + CS_ZSCORE(C),
    "cross-sectional under a window": MA(RANK(V), 5) + TS_RANK(QUANTILE(C, 5), 4),
    "industry neutralized": INDUSTRY_NEUTRALIZE(C / O),
    "fixed root": FIX(C, "000300.XSHG"),
    "fixed inside": C / FIX(MA(C, 5), "000300.XSHG"),
    "user-defined leaf": TURNOVER * C + MA(TURNOVER, 3),
    "leaf with a label twice and mixed types": PATCHY / C + MA(PATCHY, 3) + REF(PATCHY, 2),
    "integer leaf": WHOLE * C + REF(WHOLE, 2) + MA(WHOLE, 4),
    # NaNs of the data beside those inf - inf makes: where two meet, the one
    # that stays is numpy's, as in the walk
    "signed power over NaNs and infinities": SIGNEDPOWER(X - Y, 2) + SIGNEDPOWER(Y + X, 0.5),
    "arithmetic over NaNs and infinities": (X - X) * Y - X / (Y - Y) + (Y + 1.5) * (Y - X),
}


@pytest.mark.parametrize("universe", [None, "index"])
@pytest.mark.parametrize("label", list(TREES))
def test_engine_trees(demo_panel, label, universe):
    _both_ways(TREES[label], demo_panel, demo_panel["universe"] if universe else None)


@pytest.mark.parametrize("universe", [None, "index"])
def test_recursive_averages_over_a_fixed_recent_listing(demo_panel, universe):
    # the fixed node has no value before the listing's fifth traded day, inside
    # the range: each average begins after it, the same on both roads
    d = demo_panel
    fixed = FIX(MA(C, 5), d["recent"][-2])
    tree = (EMA_CN(C - fixed, 5) + ZELVO(fixed, C / (C * 4)) - ZELVO(C, fixed / (fixed * 4))
            + EMA_CN(RANK(C + fixed), 4))
    got = _both_ways(tree, d, d["universe"] if universe else None)
    assert got[d["ids"][:40]].notna().to_numpy().mean() > (0.1 if universe else 0.5)


# Inside a window kernel the NaN that stays where two meet is the compiled
# code's choice, which numpy's own loops make by position and build: the plan
# keeps every value and every NaN, not always a NaN's sign.
P, Q = _nasty(3, 0.05), _nasty(4, 0.05)
WINDOWS_OVER_NANS = {
    "pairs": CORR(P, Q, 5) + COV(P, Q, 4) - CORR(P - Q, Q, 9),
    "weighted windows": WMA(P, 4) - WMA(Q - P, 9),
}


@pytest.mark.parametrize("label", list(WINDOWS_OVER_NANS))
def test_window_kernels_over_nans_and_infinities_differ_at_most_in_a_nans_sign(demo_panel, label):
    want, want_warnings, _ = _evaluate(WINDOWS_OVER_NANS[label], demo_panel, False)
    got, got_warnings, walks = _evaluate(WINDOWS_OVER_NANS[label], demo_panel, True)
    assert not walks and got_warnings == want_warnings
    got, want = got.to_numpy(), want.to_numpy()
    np.testing.assert_array_equal(got, want)
    nan = np.isnan(want)
    assert nan.any() and not nan.all()
    signless = np.int64(0x7FFF_FFFF_FFFF_FFFF)
    np.testing.assert_array_equal(got.view(np.int64) & signless, want.view(np.int64) & signless)


def test_cached_context(demo_panel, monkeypatch):
    import tessavo

    d = demo_panel
    monkeypatch.setattr(CachedExecContext, "cache", {})
    monkeypatch.setattr(CachedExecContext, "initialized", False)
    first = tessavo.trading_date_offset(d["start"], -300)
    CachedExecContext.init(d["ids"], first, d["end"], leaves=["market_cap"], universes=d["universe"])
    for tree in (kirnesh.ALPHA_(1), kirnesh.ALPHA_(25), TREES["cross-sectional inside"],
                 TREES["non-price leaf"], TREES["unadjusted leaf"]):
        for universe in (None, d["universe"]):
            _both_ways(tree, d, universe, CachedExecContext)


def test_cached_values_shared_between_evaluations(demo_panel, monkeypatch):
    import tessavo

    # codes the cache holds once each: every context reads rows of the cached frames
    d = dict(demo_panel, ids=[ob for ob in dict.fromkeys(demo_panel["ids"]) if ob != "999999.XSHE"])
    monkeypatch.setattr(CachedExecContext, "cache", {})
    monkeypatch.setattr(CachedExecContext, "initialized", False)
    first = tessavo.trading_date_offset(d["start"], -300)
    trees = [TREES["windows over references"], TREES["Python kernels over references"], kirnesh.ALPHA_(25),
             MA(C, 5) / REF(C, 3) + V]
    CachedExecContext.init(d["ids"], first, d["end"])
    want = [_both_ways(tree, d, sovrika_class=CachedExecContext) for tree in trees]
    assert _request._shared.entries
    for tree, frame in zip(trees, want):
        got = execute_factor(tree, d["ids"], d["start"], d["end"], sovrika_class=CachedExecContext)
        pd.testing.assert_frame_equal(got, frame)
        got.iloc[:, :] = 1.0  # a result of one's own
    for tree, frame in zip(trees, want):
        pd.testing.assert_frame_equal(_both_ways(tree, d, sovrika_class=CachedExecContext), frame)
    # a value of the cache written over
    CachedExecContext.cache["close"].iloc[-1, 0] *= 3.0
    got = _both_ways(trees[-1], d, sovrika_class=CachedExecContext)
    assert np.isfinite(want[-1].iloc[-1, 0]) and got.iloc[-1, 0] != want[-1].iloc[-1, 0]
    assert got.iloc[-1, 1:].equals(want[-1].iloc[-1, 1:])
    # a column of the cache replaced: the cached values are no longer where they were read
    close = CachedExecContext.cache["close"]
    close[close.columns[1]] = close[close.columns[1]] + 1.0
    got = _both_ways(trees[-1], d, sovrika_class=CachedExecContext)
    assert np.isfinite(want[-1].iloc[-1, 1]) and got.iloc[-1, 1] != want[-1].iloc[-1, 1]
    assert got.iloc[-1, 2:].equals(want[-1].iloc[-1, 2:])
    # other prices, and days without volume now traded
    get_price = tessavo.get_price
    monkeypatch.setattr(tessavo, "get_price", lambda *args, **kwargs: get_price(*args, **kwargs) + 1.0)
    CachedExecContext.init(d["ids"], first, d["end"])
    for tree, frame in zip(trees, want):
        got = _both_ways(tree, d, sovrika_class=CachedExecContext)
        assert not got.equals(frame)


def test_a_cached_leaf_over_other_rows_than_the_cached_volumes(demo_panel, monkeypatch):
    import tessavo

    d = dict(demo_panel, ids=[ob for ob in dict.fromkeys(demo_panel["ids"]) if ob != "999999.XSHE"])
    monkeypatch.setattr(CachedExecContext, "cache", {})
    monkeypatch.setattr(CachedExecContext, "initialized", False)
    first = tessavo.trading_date_offset(d["start"], -300)
    CachedExecContext.init(d["ids"], first, d["end"])
    close = CachedExecContext.cache["close"]
    # the same first rows, five more dates: a context's close rows start where its volumes' do
    later = pd.date_range(close.index[-1] + pd.Timedelta(days=1), periods=5, unit=close.index.unit)
    longer = np.asfortranarray(np.vstack([close.to_numpy(), np.ones((5, close.shape[1]))]))
    CachedExecContext.cache["close"] = pd.DataFrame(longer, index=close.index.append(later), columns=close.columns)
    for tree in (C * 2, MA(C, 5) / REF(C, 3)):
        _both_ways(tree, d, sovrika_class=CachedExecContext)


def test_shared_values_are_bounded_and_dropped_with_their_frames():
    shared = _request._Shared(limit=8 * 10, count=3)
    frame, other = pd.DataFrame({"a": [1.0]}), pd.DataFrame({"a": [1.0]})
    shared.source("close", frame, 1, 8 * 5)
    for key in "abc":
        shared.put(key, np.zeros(2), None)
    assert shared.get("a") is not None  # the latest used: b goes first
    shared.put("d", np.zeros(2), None)
    assert list(shared.entries) == ["c", "a", "d"]
    shared.put("e", np.zeros(9), None)  # the bytes: all but it go
    assert list(shared.entries) == ["e"]
    shared.put("f", np.zeros(11), None)  # more than the limit: not kept
    assert shared.get("f") is None and shared.get("e") is not None
    shared.source("open", other, 2, 8 * 20)  # larger cached frames: a larger limit
    shared.put("g", np.zeros(40), None)
    assert list(shared.entries) == ["e", "g"]
    shared.source("close", frame, 1, 8 * 5)
    assert shared.entries
    shared.source("close", other, 1, 8 * 5)  # replaced: everything goes
    assert not shared.entries and shared.size == 0


_DAY = pd.Timestamp("2024-03-01")


@pytest.mark.parametrize("labels, dates", [
    (pd.DatetimeIndex([_DAY]), pd.DatetimeIndex([_DAY])),
    (pd.DatetimeIndex([_DAY]), pd.DatetimeIndex([_DAY + pd.Timedelta(days=1)])),
    (pd.DatetimeIndex([_DAY, pd.NaT]), pd.DatetimeIndex([pd.NaT])),
    (pd.DatetimeIndex([_DAY]).as_unit("s"), pd.DatetimeIndex([_DAY])),
    (pd.DatetimeIndex([_DAY], tz="Asia/Shanghai"), pd.DatetimeIndex([_DAY], tz="Asia/Shanghai")),
    (pd.DatetimeIndex([_DAY], tz="UTC"), pd.DatetimeIndex([_DAY.tz_localize("Asia/Shanghai")]).tz_convert("UTC")),
    (pd.Index([_DAY], dtype=object), pd.DatetimeIndex([_DAY])),
])
def test_the_last_date_compared_as_timestamps_are(labels, dates):
    assert _leaves._last_differs(labels, dates) == (labels[-1] != dates[-1])


def test_a_leaf_answer_without_an_instrument(demo_panel, monkeypatch):
    import tessavo

    get_factor = tessavo.get_factor
    traded = demo_panel["ids"][5]

    def without_one(*args, **kwargs):
        df = get_factor(*args, **kwargs)
        return df.drop(index=traded, level="order_book_id")

    monkeypatch.setattr(tessavo, "get_factor", without_one)
    got = _both_ways(TREES["non-price leaf"], demo_panel)
    assert got[traded].isna().all() and got.drop(columns=traded).notna().to_numpy().any()


def _double(x):
    return x * 2


class _OwnContext(ThreadingExecContext):
    pass


@pytest.mark.parametrize("tree, sovrika_class", [
    (UnaryCombinedFactor(_double, C), None),  # a callable of the user's
    (MA(UnaryCombinedFactor(_double, C), 3), None),
    (MA(C, 5) / C, _OwnContext),  # a context class of the user's
])
def test_unknown_parts_take_the_walk(demo_panel, tree, sovrika_class):
    got, _, walks = _evaluate(tree, demo_panel, True, sovrika_class=sovrika_class)
    assert walks
    want, _, _ = _evaluate(tree, demo_panel, False, sovrika_class=sovrika_class)
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())


def test_a_user_leaf_class_takes_the_walk(demo_panel):
    class Leaf(UserDefinedLeafFactor):
        pass

    tree = Leaf("own_leaf_plan_test", _turnover) / C
    got, _, walks = _evaluate(tree, demo_panel, True)
    assert walks
    want, _, _ = _evaluate(tree, demo_panel, False)
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())


@pytest.mark.parametrize("sovrika_class", [None, CachedExecContext])
def test_a_context_is_freed_when_its_evaluation_returns(demo_panel, monkeypatch, sovrika_class):
    import gc

    d = demo_panel
    if sovrika_class is CachedExecContext:
        monkeypatch.setattr(CachedExecContext, "cache", {})
        monkeypatch.setattr(CachedExecContext, "initialized", False)
        CachedExecContext.init(d["ids"], d["start"] - pd.DateOffset(months=3), d["end"])
    tree = RANK(MA(C, 5)) * STD(V, 10)
    gc.collect()
    gc.disable()
    try:
        execute_factor(tree, d["ids"], d["start"], d["end"], sovrika_class=sovrika_class)
        # contexts and their panels go by reference counting, not at the next collection
        left = [o for o in gc.get_objects() if isinstance(o, (ThreadingExecContext, CachedExecContext))]
    finally:
        gc.enable()
    assert not left


def test_a_shared_sub_expression_is_evaluated_once(demo_panel):
    import velmora.rolling as rolling

    calls = []

    def counting_std(x, n):
        calls.append(len(x))
        return rolling.std(x, n)

    counting_std.__module__ = "velmora.rolling"  # a kernel the plan knows
    same_node = rolling.RollingWindowFactor(counting_std, 5, C)
    same_formula = rolling.RollingWindowFactor(counting_std, 5, Factor("close"))
    tree = same_node / same_node + same_formula
    _both_ways(tree, demo_panel)
    calls.clear()
    _evaluate(tree, demo_panel, True)
    once = len(calls)
    calls.clear()
    _evaluate(tree, demo_panel, False)
    # the walk evaluates three nodes per instrument, the code requested twice twice
    assert once and len(calls) == 3 * (once + 1)


def test_positions_never_come_from_other_labels_or_codes():
    xyz = pd.Index(["x", "y", "z"])
    codes = ["x", "z"]
    calls = [(xyz, codes), (xyz.view(), codes), (pd.Index(["x", "y", "z"]), ["x", "z"]), (xyz, ["z", "x"]),
             (pd.Index(["z", "y", "x"]), codes), (xyz.view(), ["x", "w"]), (pd.Index(["x", "x", "y"]), ["x", "y"]),
             (pd.Index(["x", "y", "z"], dtype=object), codes)]
    # more labels than are kept, so that some come back after being dropped
    calls += [(pd.Index(["a{}".format(i), "x"]), ["x"]) for i in range(20)]
    for columns, ids in calls + calls[::-1]:
        labels = columns.tolist()
        want = [labels.index(ob) if ob in labels else -1 for ob in ids]
        assert _request._positions(columns, ids).tolist() == want
    codes[0] = "y"  # the caller's list changed in place
    assert _request._positions(xyz, codes).tolist() == [1, 2]


def _frame_of_blocks(kind):
    frame = pd.DataFrame(np.arange(12.0).reshape(4, 3), columns=list("abc"))
    if kind == "two float blocks":
        frame["d"] = 1.5
    elif kind == "ints":
        frame = frame.astype(np.int64)
    elif kind == "reordered":
        frame = frame[["c", "a", "b"]]
    elif kind == "no columns":
        frame = frame.iloc[:, :0]
    return frame


@pytest.mark.parametrize("kind", ["one block", "two float blocks", "ints", "reordered", "no columns"])
def test_float_matrix_is_the_frames_values_read_only(kind):
    frame = _frame_of_blocks(kind)
    matrix = _frames.float_matrix(frame)
    if kind in ("ints", "no columns"):
        assert matrix is None
        return
    kept = frame.copy()
    np.testing.assert_array_equal(matrix, frame.to_numpy())
    assert matrix.dtype == np.float64
    # values read in place cannot be written through
    if np.shares_memory(matrix, frame.to_numpy()):
        with pytest.raises(ValueError):
            matrix[0, 0] = -1.0
    pd.testing.assert_frame_equal(frame, kept)


def test_unique_codes_come_as_a_new_list_each_time():
    codes = ("x", "y", "x", "z", "y")
    first = _request._unique(codes)
    assert first == ["x", "y", "z"]
    first.append("w")  # a caller's change stays its own
    assert _request._unique(codes) == ["x", "y", "z"]
    assert _request._unique(("z", "x")) == ["z", "x"]
