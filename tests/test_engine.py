"""Factor evaluation entry and tree walk, on a small hand-made market."""
import warnings

import numpy as np
import pandas as pd
import pytest

from test_engine_fakes import FakeMarket
from velmora._zelvo import zelvo
from velmora.engine_v2 import CachedExecContext, bramtel, execute_factor
from velmora.engine_v2.bramtel import ensure_end_date, _exec_func
from velmora.exception import VelmoraDataUnavailable, InvalidUserFactor
from velmora.fix import FixedFactor
from velmora.func import EMA_CN, SMA_CN, ZELVO
from velmora.interface import AbstractFactor, CombinedFactor, ConstantFactor, ShiftedFactor, UserDefinedLeafFactor
from velmora.leaf import Factor
from velmora.manteru import UnaryCrossSectionalFactor, CombinedCrossSectionalFactor

CLOSE, VOLUME = Factor("close"), Factor("volume")


@pytest.fixture
def market(monkeypatch):
    m = FakeMarket()
    m.install(monkeypatch)
    return m


def _traded(market, ob, field="close", table=None):
    table = market.prices if table is None else table
    v = table[field][ob].where(market.prices["volume"][ob] > 0)
    return v


def _lag_rank(df):
    return df.rank(axis=1)


class _Lag(AbstractFactor):
    """A window-like node: the value n traded days back, consuming n values of history."""

    def __init__(self, factor, n):
        self._factor, self._n = factor, n

    @staticmethod
    def _lag(x, n):
        return x[:len(x) - n]

    @property
    def expr(self):
        return _Lag._lag, (self._factor.expr, self._n)

    @property
    def shift(self):
        return self._factor.shift + self._n

    @property
    def dependencies(self):
        return self._factor.dependencies


# ---------------------------------------------------------------- look-back

@pytest.mark.parametrize("make, offset", [
    (lambda: CLOSE, None),
    (lambda: CLOSE * 1, None),
    (lambda: UnaryCrossSectionalFactor(_lag_rank, CLOSE) + FixedFactor(CLOSE * 2, "A"), None),
    # a recursive average warms up whatever the tree's shift: each operator, with
    # a number and a factor for weight, also inside cross-sections and fixed nodes
    (lambda: CombinedFactor(zelvo, CLOSE, 0.5), -252),
    (lambda: ZELVO(CLOSE, 0.5), -252),
    (lambda: ZELVO(CLOSE, VOLUME / (VOLUME + 1)), -252),
    (lambda: SMA_CN(CLOSE, 12, 2) - CLOSE, -252),
    (lambda: SMA_CN(CLOSE, VOLUME + 1, 1), -252),
    (lambda: EMA_CN(CLOSE, 26), -252),
    (lambda: EMA_CN(CLOSE, VOLUME), -252),
    (lambda: UnaryCrossSectionalFactor(_lag_rank, EMA_CN(CLOSE, 5)) * CLOSE, -252),
    (lambda: CLOSE / FixedFactor(SMA_CN(CLOSE, 5, 1), "C"), -252),
    (lambda: _Lag(CLOSE, 5), -131),
    (lambda: CombinedFactor(zelvo, _Lag(CLOSE, 5), 0.5), -257),
    (lambda: _Lag(CombinedFactor(zelvo, CLOSE, 0.5), 5) + CLOSE, -257),
    (lambda: FixedFactor(CombinedFactor(zelvo, _Lag(CLOSE, 5), 0.5), "A"), -257),
    (lambda: UnaryCrossSectionalFactor(_lag_rank, _Lag(CLOSE, 5)), -131),
])
def test_look_back_offset(market, make, offset):
    start = market.dates[10]
    execute_factor(make(), ["A", "B"], start, market.dates[-3])
    offsets = [c for c in market.calls if c[0] == "trading_date_offset"]
    if offset is None:
        assert offsets == []
        first = [c for c in market.calls if c[0] == "get_trading_dates"][0]
        assert first[1] == start
    else:
        assert offsets == [("trading_date_offset", start, offset)]


def test_look_back_rows_are_cut_but_feed_the_tree(market):
    start, end = market.dates[8], market.dates[15]
    df = execute_factor(ShiftedFactor(CLOSE, 3), ["A", "B"], start, end)
    assert list(df.index) == list(market.dates[8:16])
    assert list(df.columns) == ["A", "B"]
    # the look-back lets the very first requested day carry a value
    np.testing.assert_array_equal(df.values, market.prices["close"].loc[start:end, ["A", "B"]].values)


# ---------------------------------------------------------------- end date

@pytest.mark.parametrize("end, available, settled, message", [
    ("before", True, "end", None),
    ("latest", True, "latest", None),
    ("after", True, "latest", "volumes after {latest} is not available currently! fallback to date: {latest}!"),
    ("latest+1h", True, "latest", "volumes after {latest} is not available currently! fallback to date: {latest}!"),
    ("latest", False, "prev", "volumes at {end} is not available currently! fallback to date: {prev}!"),
    ("after", False, "prev", "volumes at {end} is not available currently! fallback to date: {prev}!"),
    ("before", False, "end", None),
])
def test_ensure_end_date(market, end, available, settled, message):
    latest = market.dates[-5]
    market.latest = latest
    market.volume_available = available
    end_date = {
        "before": market.dates[-7],
        "latest": latest,
        "after": latest + pd.Timedelta(days=30),
        "latest+1h": latest + pd.Timedelta(hours=1),
    }[end]
    prev = market.dates[-6]
    expected = {"end": end_date, "latest": latest, "prev": prev}[settled]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert ensure_end_date(end_date) == expected
    texts = [str(w.message) for w in caught]
    if message is None:
        assert texts == []
    else:
        assert texts == [message.format(latest=latest, end=end_date, prev=prev)]
        assert caught[0].category is UserWarning
    if end == "before":
        assert market.names() == ["get_latest_trading_date"]


@pytest.mark.parametrize("available", [True, False])
def test_volumes_probed_once_per_store_and_date(market, monkeypatch, available):
    from tessavo import _store

    market.latest = market.dates[-5]
    market.volume_available = available
    settled = market.dates[-5] if available else market.dates[-6]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert [ensure_end_date(market.dates[-1]) for _ in range(3)] == [settled] * 3
        assert market.names().count("all_instruments") == 1
        # a store switch, or a later latest date, asks again
        monkeypatch.setattr(_store, "_generation", _store.generation() + 1)
        assert ensure_end_date(market.dates[-1]) == settled
        market.latest = market.dates[-4]
        ensure_end_date(market.dates[-1])
    assert market.names().count("all_instruments") == 3


PROBE = ["get_latest_trading_date", "all_instruments", "get_price"]
# the requested codes are checked against the client's instruments first
CHECK = ["all_instruments"]


@pytest.mark.parametrize("cached, universe, available, expected", [
    (False, "IDX", True, [*CHECK, "trading_date_offset", *PROBE, "get_trading_dates", "get_price",
                          "index_components"]),
    (False, None, True, [*CHECK, "trading_date_offset", *PROBE, "get_trading_dates", "get_price"]),
    (False, "IDX", False, [*CHECK, "trading_date_offset", *PROBE, "get_previous_trading_date",
                           "get_trading_dates", "get_price", "index_components"]),
    # prices and the mask come from the cache, and the dates too: the range is the one cached
    (True, "IDX", True, [*CHECK, "trading_date_offset", *PROBE]),
    (True, "OTHER", True, [*CHECK, "trading_date_offset", *PROBE, "index_components"]),
])
def test_order_of_client_calls(market, monkeypatch, cached, universe, available, expected):
    monkeypatch.setattr(CachedExecContext, "cache", {})
    monkeypatch.setattr(CachedExecContext, "initialized", False)
    market.volume_available = available
    if cached:
        CachedExecContext.init(["A", "B"], market.dates[0], market.dates[-1], universes="IDX")
    del market.calls[:]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        execute_factor(Factor("pe_ratio") + _Lag(CLOSE, 5), ["A", "B"], market.dates[10], market.dates[-1],
                       universe=universe, sovrika_class=CachedExecContext if cached else None)
    # the factor query runs on a worker thread, at no fixed point of the sequence
    assert [n for n in market.names() if n != "get_factor"] == expected
    assert market.names().count("get_factor") == 1


def test_result_ends_on_settled_date(market):
    market.latest = market.dates[-5]
    with pytest.warns(UserWarning, match="volumes after"):
        df = execute_factor(CLOSE, ["A"], market.dates[2], market.dates[-1])
    assert df.index[-1] == market.dates[-5]


# ---------------------------------------------------------------- tree walk

def test_traded_day_alignment(market):
    # A trades exactly 3 days, B 4 days, C never
    market.suspend("A", market.dates[3:])
    market.suspend("B", market.dates[4:])
    market.suspend("C", market.dates)
    start, end = market.dates[0], market.dates[-1]
    ctx_start = market.dates[0]
    df = bramtel._exec_factor(
        _Lag(CLOSE, 3), ["A", "B", "C"],
        bramtel.ThreadingExecContext([CLOSE], ["A", "B", "C"], ctx_start, end),
    )
    assert df["A"].isna().all()
    assert df["C"].isna().all()
    assert df["B"].notna().sum() == 1
    # the one value lands on B's last traded day and looks 3 traded days back
    assert df["B"].iloc[3] == market.prices["close"]["B"].iloc[0]
    assert df.index.equals(pd.DatetimeIndex(market._range(start, end)))


@pytest.mark.parametrize("make, expected", [
    (lambda m: ConstantFactor(2.5), lambda m, ob: pd.Series(2.5, index=m.dates).where(m.prices["volume"][ob] > 0)),
    (lambda m: CLOSE, lambda m, ob: _traded(m, ob)),
    (lambda m: CLOSE > 10, lambda m, ob: (m.prices["close"][ob] > 10).astype(float).where(m.prices["volume"][ob] > 0)),
    (lambda m: Factor("open_unadjusted") / 2 + Factor("pe_ratio"),
     lambda m, ob: (m.unadjusted["open"][ob] / 2 + m.factors["pe_ratio"][ob]).where(m.prices["volume"][ob] > 0)),
    (lambda m: CombinedFactor(zelvo, CLOSE, 0.5),
     lambda m, ob: _traded(m, ob).dropna().ewm(alpha=0.5, adjust=False).mean().reindex(m.dates)),
])
def test_values_on_traded_days(market, make, expected):
    market.suspend("A", market.dates[[2, 3, 9]])
    market.suspend("C", market.dates)
    ids = ["A", "B", "C", "A"]
    df = execute_factor(make(market), ids, market.dates[0], market.dates[-1])
    assert list(df.columns) == ids
    assert all(dtype == np.float64 for dtype in df.dtypes)
    for i, ob in enumerate(ids):
        np.testing.assert_allclose(df.iloc[:, i].values, expected(market, ob).values, rtol=1e-14)


def test_no_price_row_gives_nan_even_with_a_client_price(market):
    market.prices["volume"].loc[market.dates[5], "B"] = np.nan
    df = execute_factor(CLOSE, ["B"], market.dates[0], market.dates[-1])
    assert np.isnan(df["B"].iloc[5])
    assert df["B"].drop(market.dates[5]).notna().all()


def test_instrument_unknown_to_client_is_all_nan(market):
    with pytest.warns(UserWarning, match="unknown to the data client and has no values: ZZZ"):
        df = execute_factor(CLOSE + Factor("pe_ratio"), ["A", "ZZZ"], market.dates[0], market.dates[-1])
    assert df["ZZZ"].isna().all()
    assert df["A"].notna().all()


@pytest.mark.parametrize("args, fixed, expected", [
    ((np.arange(5.0),), False, [0, 1, 2]),
    ((np.arange(5.0),), True, [np.nan, np.nan, 0, 1, 2]),
    ((np.arange(3.0), 7.0), True, [0, 1, 2]),
    ((np.arange(5.0), np.arange(2.0)), True, [np.nan, np.nan, 0, 1, 2]),
])
def test_exec_func_fixed_mode_pads_in_front(args, fixed, expected):
    def first3(x, *rest):
        return x[:3]
    out = _exec_func(first3, *args, fixed=fixed)
    np.testing.assert_array_equal(out, expected)
    if fixed and len(expected) == len(args[0]):
        full = _exec_func(lambda x, *r: x, *args, fixed=True)
        assert full is args[0]


def test_exec_func_fixed_mode_needs_an_array():
    with pytest.raises(ValueError):
        _exec_func(lambda a: a, 1.0, fixed=True)


# ---------------------------------------------------------------- cross-sectional and fixed nodes

def test_cross_sectional_root_and_masked_sub_frames(market):
    seen = []

    def kernel(df):
        seen.append(df.copy())
        return df.rank(axis=1)

    market.members["default"] = ["A", "B"]
    f = UnaryCrossSectionalFactor(kernel, CLOSE)
    df = execute_factor(f, ["A", "B", "C"], market.dates[0], market.dates[-1], universe="IDX")
    assert seen[0]["C"].isna().all() and seen[0][["A", "B"]].notna().all().all()
    expected = market.prices["close"][["A", "B"]].rank(axis=1)
    np.testing.assert_array_equal(df[["A", "B"]].values, expected.values)
    assert df["C"].isna().all()


def test_cross_sectional_node_computed_once_per_walk(market):
    calls = []

    def kernel(df):
        calls.append(1)
        return df.rank(axis=1)

    node = UnaryCrossSectionalFactor(kernel, CLOSE)
    f = node * 2 + node - _Lag(node, 1)
    df = execute_factor(f, ["A", "B", "C"], market.dates[2], market.dates[-1])
    assert len(calls) == 1
    r = market.prices["close"].rank(axis=1)
    np.testing.assert_allclose(df.values, (r * 3 - r.shift(1)).loc[market.dates[2]:].values)


def test_combined_cross_sectional_node(market):
    f = CombinedCrossSectionalFactor(lambda a, b: a - b, CLOSE, ShiftedFactor(Factor("open"), 2))
    df = execute_factor(f, ["A", "B"], market.dates[5], market.dates[-1])
    p = market.prices
    expected = (p["close"] - p["open"])[["A", "B"]].loc[market.dates[5]:]
    np.testing.assert_allclose(df.values, expected.values)


def test_fixed_root_broadcasts_the_fixed_instrument(market):
    market.suspend("B", market.dates[[4, 5]])
    df = execute_factor(FixedFactor(CLOSE, "A"), ["B", "C"], market.dates[0], market.dates[-1])
    a = market.prices["close"]["A"]
    for ob in ["B", "C"]:
        np.testing.assert_array_equal(df[ob].values, a.where(market.prices["volume"][ob] > 0).values)
    assert list(df.columns) == ["B", "C"]
    # the fixed instrument was fetched, but is no column
    price_ids = [c[1] for c in market.calls if c[0] == "get_price" and isinstance(c[1], list)]
    assert price_ids == [["B", "C", "A"]]


def test_fixed_window_node_is_padded_on_its_own_days(market):
    # a value of a shifted tree stays on the day it belongs to
    f = FixedFactor(CLOSE - _Lag(CLOSE, 2), "A") + 0 * CLOSE
    df = execute_factor(f, ["B"], market.dates[0], market.dates[-1])
    a = market.prices["close"]["A"]
    np.testing.assert_allclose(df["B"].values[2:], (a - a.shift(2)).values[2:])


def test_fixed_instrument_with_missing_days_is_scattered_by_date(market):
    market.suspend("A", market.dates[[3, 7]])
    f = FixedFactor(CLOSE * 2, "A") - CLOSE
    df = execute_factor(f, ["B"], market.dates[0], market.dates[-1])
    expected = (2 * market.prices["close"]["A"].where(market.prices["volume"]["A"] > 0)
                - market.prices["close"]["B"])
    np.testing.assert_allclose(df["B"].values, expected.values)
    assert np.isnan(df["B"].values[[3, 7]]).all()


def test_fixed_instrument_without_traded_days_is_all_nan(market):
    market.suspend("A", market.dates)
    df = execute_factor(FixedFactor(ShiftedFactor(CLOSE, 2), "A") + CLOSE, ["B", "C"],
                        market.dates[4], market.dates[-1])
    assert df.isna().all().all()


def test_fixed_over_cross_sectional_node(market):
    rank = UnaryCrossSectionalFactor(_lag_rank, CLOSE)
    df = execute_factor(FixedFactor(rank, "A"), ["A", "B", "C"], market.dates[0], market.dates[-1])
    r = market.prices["close"].rank(axis=1)["A"]
    for ob in "ABC":
        np.testing.assert_array_equal(df[ob].values, r.values)


def test_fixed_over_cross_sectional_node_with_a_repeated_instrument(market):
    rank = UnaryCrossSectionalFactor(_lag_rank, CLOSE)
    df = execute_factor(FixedFactor(rank, "A") + 0, ["A", "B", "A"], market.dates[0], market.dates[-1])
    # the repeated code counts once in the cross-section
    r = market.prices["close"][["A", "B"]].rank(axis=1)["A"]
    for i in range(3):
        np.testing.assert_array_equal(df.iloc[:, i].values, r.values)


def test_cross_sectional_node_inside_a_fixed_tree(market):
    rank = UnaryCrossSectionalFactor(_lag_rank, _Lag(CLOSE, 1))
    f = FixedFactor(rank * 10 + CLOSE, "B")
    df = execute_factor(f, ["A", "B", "C"], market.dates[3], market.dates[-1])
    c = market.prices["close"]
    expected = (c.shift(1).rank(axis=1)["B"] * 10 + c["B"]).loc[market.dates[3]:]
    for ob in "ABC":
        np.testing.assert_allclose(df[ob].values, expected.values)
    # a cross-section over the requested instruments cannot serve an instrument outside them
    with pytest.raises(KeyError):
        execute_factor(FixedFactor(rank + CLOSE, "C"), ["A", "B"], market.dates[3], market.dates[-1])


# ---------------------------------------------------------------- universe

@pytest.mark.parametrize("universe", [None, "all"])
def test_no_universe_no_mask(market, universe):
    df = execute_factor(CLOSE, ["A", "B"], market.dates[0], market.dates[-1], universe=universe)
    assert df.notna().all().all()
    assert "index_components" not in market.names()


def test_universe_masks_result(market):
    market.members = {d: (["A"] if i % 2 else ["A", "B"]) for i, d in enumerate(market.dates)}
    df = execute_factor(CLOSE, ["A", "B"], market.dates[1], market.dates[-1], universe="IDX")
    assert df["A"].notna().all()
    in_b = np.array([i % 2 == 0 for i in range(1, len(market.dates))])
    assert df["B"].notna().values.tolist() == in_b.tolist()
    # the mask spans the look-back range too
    execute_factor(ShiftedFactor(CLOSE, 1), ["A", "B"], market.dates[10], market.dates[-1], universe="IDX")
    components = [c for c in market.calls if c[0] == "index_components"][-1]
    assert components[2] < market.dates[10]


# ---------------------------------------------------------------- named-leaf shortcut

def test_named_leaf_shortcut(market):
    market.members["default"] = ["A"]
    market.factors["pe_ratio"] = market.factors["pe_ratio"].iloc[:12]
    with pytest.warns(UserWarning, match="unknown to the data client and has no values: ZZZ"):
        df = execute_factor(Factor("pe_ratio"), ["B", "A", "ZZZ"], "2020-01-02", "20200301", universe="IDX")
    assert ("get_factor", ["B", "A", "ZZZ"], "pe_ratio", "2020-01-02", "20200301", "IDX") in market.calls
    assert ("index_components", "IDX", "2020-01-02", "20200301") in market.calls
    assert "get_latest_trading_date" not in market.names()
    assert "get_price" not in market.names()
    # columns and rows are the client's, unreindexed
    assert list(df.columns) == ["A", "B"]
    assert len(df) == 11
    assert df["B"].isna().all() and df["A"].notna().all()


def test_named_leaf_shortcut_with_repeated_instruments_and_universe(market):
    market.members["default"] = ["A"]
    df = execute_factor(Factor("pe_ratio"), ["A", "B", "A"], market.dates[0], market.dates[-1], universe="IDX")
    assert sorted(df.columns) == ["A", "B"]
    np.testing.assert_array_equal(df["A"].values, market.factors["pe_ratio"]["A"].values)
    assert df["B"].isna().all()


def test_named_leaf_shortcut_without_rows_gives_what_the_tree_gives(market):
    # the client has no row: B never trades and the field has no values
    del market.factors["pe_ratio"]
    market.drop("B")
    start, end = market.dates[2], market.dates[9]
    df = execute_factor(Factor("pe_ratio"), ["B", "B"], start, end)
    pd.testing.assert_frame_equal(df, execute_factor(Factor("pe_ratio") + 0, ["B", "B"], start, end))
    assert df.shape == (8, 2) and df.isna().all().all()


def test_price_leaf_and_combined_leaf_take_the_general_road(market):
    execute_factor(Factor("pe_ratio") * 1, ["A"], market.dates[0], market.dates[-1])
    assert "get_latest_trading_date" in market.names()


# ---------------------------------------------------------------- unavailable data

@pytest.mark.parametrize("setup", ["none", "empty", "ends_early_full_length"])
def test_data_unavailable(market, setup):
    pe = market.factors["pe_ratio"]
    if setup == "none":
        del market.factors["pe_ratio"]
    elif setup == "empty":
        market.factors["pe_ratio"] = pe.iloc[:0]
    else:
        # as many rows as trading dates, but a weekend in place of the last one
        market.factors["pe_ratio"] = pe.set_axis(list(pe.index[:-1]) + [pd.Timestamp("2020-01-04")]).sort_index()
    end = market.dates[-1]
    with pytest.raises(VelmoraDataUnavailable) as err:
        execute_factor(Factor("pe_ratio") + CLOSE, ["A", "B"], market.dates[0], end)
    assert str(err.value) == "factor pe_ratio@{} not available".format(end.date())


def test_short_leaf_frame_is_aligned_by_date(market):
    pe = market.factors["pe_ratio"]
    # missing dates inside the range: values stay on their own dates
    market.factors["pe_ratio"] = pe.drop(market.dates[[2, 5]])
    df = execute_factor(Factor("pe_ratio") * 1, ["A", "B"], market.dates[0], market.dates[-1])
    expected = pe[["A", "B"]].copy()
    expected.loc[market.dates[[2, 5]]] = np.nan
    np.testing.assert_array_equal(df.values, expected.values)


def test_leaf_frame_with_foreign_dates_is_aligned_by_date(market):
    pe = market.factors["pe_ratio"]
    weekend = pd.Timestamp("2020-01-04")
    extra = pd.DataFrame([[-1.0, -1.0, -1.0]], index=[weekend], columns=pe.columns)
    market.factors["pe_ratio"] = pd.concat([pe, extra]).sort_index()
    df = execute_factor(Factor("pe_ratio") * 1, ["A"], market.dates[0], market.dates[-1])
    np.testing.assert_array_equal(df["A"].values, pe["A"].values)


def test_user_defined_leaf(market):
    def func(order_book_ids, start_date, end_date):
        dates = pd.to_datetime(market.get_trading_dates(start_date, end_date))
        return pd.DataFrame({ob: np.arange(len(dates), dtype=float) for ob in order_book_ids}, index=dates)

    leaf = UserDefinedLeafFactor("counter", func)
    df = execute_factor(leaf + 0, ["A", "B"], market.dates[2], market.dates[-1])
    np.testing.assert_array_equal(df["A"].values, np.arange(len(market.dates) - 2))

    bad = UserDefinedLeafFactor("bad", lambda *a: None)
    with pytest.raises(InvalidUserFactor, match=r"UFactor\(bad\)"):
        execute_factor(bad + CLOSE, ["A"], market.dates[2], market.dates[-1])


# ---------------------------------------------------------------- instrument lists

@pytest.mark.parametrize("make", [
    list, tuple, pd.Series, pd.Index, np.array,
    lambda ids: pd.Series(ids, index=[7, 3], name="order_book_id"),
])
@pytest.mark.parametrize("factor", [CLOSE * 2, Factor("pe_ratio")], ids=["general", "named leaf"])
def test_order_book_ids_as_any_list_like(market, make, factor):
    start, end = market.dates[2], market.dates[-3]
    want = execute_factor(factor, ["B", "A"], start, end)
    got = execute_factor(factor, make(["B", "A"]), start, end)
    pd.testing.assert_frame_equal(got, want)
    assert all(type(c) is str for c in got.columns)


@pytest.mark.parametrize("bad", ["A", None, 5])
def test_order_book_ids_not_a_list_is_a_type_error(market, bad):
    with pytest.raises(TypeError, match="order_book_ids"):
        execute_factor(CLOSE, bad, market.dates[0], market.dates[-1])
    with pytest.raises(TypeError, match="order_book_ids"):
        execute_factor(Factor("pe_ratio"), bad, market.dates[0], market.dates[-1])


def test_execute_factor_documents_itself():
    doc = execute_factor.__doc__
    for word in ("Parameters", "Returns", "order_book_ids", "start_date", "end_date", "universe",
                 "sovrika_class", "CachedExecContext", "NaN", "后复权"):
        assert word in doc
