"""End-to-end evaluation on the demo market, against plain pandas over the client's own data."""
import warnings

import numpy as np
import pandas as pd
import pytest

import tessavo
from velmora.engine_v2 import CachedExecContext, execute_factor
from velmora.engine_v2.bramtel import _data_start
from velmora.fix import FIX, FixedFactor
from velmora.func import EMA_CN, REF, SMA_CN, ZELVO
from velmora.interface import UserDefinedLeafFactor
from velmora.indicators import CYR, MACD, MCST
from velmora.leaf import Factor
from velmora.manteru import CS_ZSCORE, RANK
from velmora.rolling import COUNT, MA, STD, TS_RANK

from test_engine_plan import FIELDS

CLOSE, VOLUME = Factor("close"), Factor("volume")
INDEX = "000300.XSHG"


@pytest.fixture(scope="module")
def demo():
    end = tessavo.get_previous_trading_date(tessavo.get_latest_trading_date())
    start = tessavo.trading_date_offset(end, -59)
    stocks = tessavo.all_instruments("CS", date=end)
    ids = list(stocks.order_book_id[:40])
    # room for the longest look-back used below
    first = tessavo.trading_date_offset(start, -300)
    long = tessavo.get_price(ids + [INDEX], first, end, fields=["close", "volume"],
                             adjust_type="post_volume", expect_df=True)
    close = long["close"].unstack("order_book_id")
    volume = long["volume"].unstack("order_book_id")
    dates = pd.to_datetime(tessavo.get_trading_dates(first, end))
    close, volume = close.reindex(dates), volume.reindex(dates)
    traded = volume > 0
    return dict(start=start, end=end, ids=ids, close=close, traded=traded)


def _per_instrument(demo, ob, func, start=None):
    """``func`` over the instrument's traded days from ``start`` on, back on the date index."""
    close = demo["close"].loc[start or demo["close"].index[0]:, ob]
    traded = demo["traded"].loc[close.index, ob]
    return func(close[traded]).reindex(close.index).loc[demo["start"]:demo["end"]]


def _check(df, demo, expected_of, rtol=1e-12):
    assert list(df.columns) == demo["ids"]
    assert df.index[0] >= demo["start"] and df.index[-1] == demo["end"]
    assert df.notna().to_numpy().mean() > 0.8
    for ob in demo["ids"]:
        np.testing.assert_allclose(df[ob].values, expected_of(ob).values, rtol=rtol, equal_nan=True)


def test_price_leaf_and_window(demo):
    df = execute_factor(MA(CLOSE, 5) / CLOSE, demo["ids"], demo["start"], demo["end"])
    _check(df, demo, lambda ob: _per_instrument(demo, ob, lambda s: s.rolling(5).mean() / s))


def test_reference_and_deviation(demo):
    f = STD(CLOSE / REF(CLOSE, 1) - 1, 10)
    df = execute_factor(f, demo["ids"], demo["start"], demo["end"])
    _check(df, demo, lambda ob: _per_instrument(demo, ob, lambda s: (s / s.shift(1) - 1).rolling(10).std(ddof=0)),
           rtol=1e-9)


def test_recursive_average_starts_with_the_look_back(demo):
    # shift 0: the recursion starts 252 trading days before the first requested day
    df = execute_factor(EMA_CN(CLOSE, 12), demo["ids"], demo["start"], demo["end"])
    first = tessavo.trading_date_offset(demo["start"], -252)
    _check(df, demo, lambda ob: _per_instrument(demo, ob, lambda s: s.ewm(alpha=2 / 13, adjust=False).mean(),
                                                start=first))
    # positive shift: data start shift + 252 trading days earlier
    f = EMA_CN(REF(CLOSE, 1), 12)
    df = execute_factor(f, demo["ids"], demo["start"], demo["end"])
    first = tessavo.trading_date_offset(demo["start"], -253)
    _check(df, demo, lambda ob: _per_instrument(
        demo, ob, lambda s: s.shift(1).iloc[1:].ewm(alpha=2 / 13, adjust=False).mean(), start=first))


def test_macd_does_not_depend_on_the_start():
    ids = list(tessavo.all_instruments("CS", date="2021-06-01").order_book_id[:30])
    macd = MACD()
    diff = execute_factor(macd.DIFF, ids, "2022-03-01", "2022-05-31")
    # both averages no longer start from the first day's close
    first = diff.iloc[0].dropna()
    assert len(first) > 20 and (first != 0.0).all()
    late = execute_factor(macd.HIST, ids, "2022-03-01", "2022-05-31")
    early = execute_factor(macd.HIST, ids, "2021-06-01", "2022-05-31")
    assert len(late) == 63 and late.notna().to_numpy().mean() > 0.8
    pd.testing.assert_frame_equal(late, early.loc[late.index], check_exact=False, rtol=1e-6, atol=1e-6)


@pytest.fixture(params=["2011-06-01"])
def short_calendar(tmp_path, request):
    """A Parquet store of the demo market whose calendar starts with its data
    and ends the day before ``today``, the parameter."""
    from tessavo import _store
    from tessavo._demo import DemoStore
    from tessavo._parquet import _write

    today = request.param
    _write(DemoStore(today=today), tmp_path, fields=["pe_ratio"])
    calendar = pd.read_parquet(tmp_path / "calendar.parquet")
    calendar[(calendar.date >= "2010-01-04") & (calendar.date < today)].to_parquet(
        tmp_path / "calendar.parquet")
    saved = (_store._current, _store._factory)
    tessavo.init(tmp_path)
    yield
    _store._current, _store._factory = saved


def test_recursive_average_near_the_calendar_start_begins_there(short_calendar):
    ids = ["000001.XSHE", "600000.XSHG"]
    # the calendar holds fewer than 252 trading days before the start: served from its first day
    df = execute_factor(EMA_CN(CLOSE, 12), ids, "2010-03-01", "2010-03-31")
    long = tessavo.get_price(ids, "2010-01-04", "2010-03-31", fields=["close", "volume"],
                             adjust_type="post_volume", expect_df=True)
    close = long["close"].unstack("order_book_id").where(long["volume"].unstack("order_book_id") > 0)
    expected = close.apply(lambda s: s.dropna().ewm(alpha=2 / 13, adjust=False).mean())
    expected = expected.reindex(close.index).loc["2010-03-01":, ids]
    assert df.index.equals(expected.index) and len(df) == 23
    np.testing.assert_allclose(df.to_numpy(), expected.to_numpy(), rtol=1e-12)
    # a positive shift still needs the whole look-back
    with pytest.raises(ValueError, match="needs 253 trading days before 2010-03-01 for the look-back"):
        execute_factor(EMA_CN(REF(CLOSE, 1), 12), ids, "2010-03-01", "2010-03-31")


@pytest.mark.parametrize("short_calendar", ["2010-06-01"], indirect=True)
def test_recursive_average_on_the_calendars_last_day_begins_at_its_first(short_calendar):
    # fewer than 252 trading days in all, the range the calendar's last day alone
    ids = ["000001.XSHE", "600000.XSHG"]
    diff = execute_factor(MACD().DIFF, ids, "2010-05-31", "2010-05-31")
    long = tessavo.get_price(ids, "2010-01-04", "2010-05-31", fields=["close", "volume"],
                             adjust_type="post_volume", expect_df=True)
    close = long["close"].unstack("order_book_id").where(long["volume"].unstack("order_book_id") > 0)

    def ema(n):
        return close.apply(lambda s: s.dropna().ewm(alpha=2 / (n + 1), adjust=False).mean()).iloc[-1]

    assert list(diff.index) == [pd.Timestamp("2010-05-31")]
    assert (diff.iloc[0] != 0.0).all()
    np.testing.assert_allclose(diff.iloc[0].to_numpy(), (ema(12) - ema(26))[ids].to_numpy(), rtol=0, atol=1e-7)


def test_rank_within_universe(demo):
    f = RANK(CLOSE / REF(CLOSE, 5))
    df = execute_factor(f, demo["ids"], demo["start"], demo["end"], universe=INDEX)
    members = tessavo.index_components(INDEX, start_date=demo["start"], end_date=demo["end"])
    ret = pd.DataFrame({ob: _per_instrument(demo, ob, lambda s: s / s.shift(5)) for ob in demo["ids"]})
    for date in df.index[::7]:
        inside = [ob for ob in demo["ids"] if ob in set(members[date])]
        assert df.loc[date].drop(inside).isna().all()
        expected = ret.loc[date, inside].rank(pct=True)
        np.testing.assert_allclose(df.loc[date, inside].values, expected.values, equal_nan=True)


def test_universe_keeps_window_history_of_non_price_leaves(demo):
    # Around a rebalance: members that just joined keep their earlier history.
    year = tessavo.index_components(INDEX, start_date=tessavo.trading_date_offset(demo["end"], -250),
                                    end_date=demo["end"])
    days = sorted(year)
    before, joined = [(a, d) for a, d in zip(days, days[1:]) if set(year[d]) - set(year[a])][-1]
    newcomers = sorted(set(year[joined]) - set(year[before]))
    start, end = tessavo.trading_date_offset(joined, -10), tessavo.trading_date_offset(joined, 30)
    ids = sorted(year[joined])
    f = MA(Factor("pe_ratio"), 20)
    masked = execute_factor(f, ids, start, end, universe=INDEX)
    plain = execute_factor(f, ids, start, end)
    members = tessavo.index_components(INDEX, start_date=start, end_date=end)
    inside = pd.DataFrame({ob: [ob in set(members[d]) for d in plain.index] for ob in ids},
                          index=plain.index)
    pd.testing.assert_frame_equal(masked, plain.where(inside))
    assert masked.loc[joined, newcomers].notna().any()


def test_fixed_index_factor(demo):
    df = execute_factor(CLOSE - FIX(CLOSE, INDEX), demo["ids"], demo["start"], demo["end"])
    index_close = demo["close"][INDEX]
    _check(df, demo, lambda ob: (demo["close"][ob] - index_close).where(demo["traded"][ob])
           .loc[demo["start"]:demo["end"]])


_FIXED_TREES = FIELDS + [
    ("EMA_CN of a reference", EMA_CN(REF(CLOSE, 1), 12)),
    ("SMA_CN of a window", SMA_CN(MA(CLOSE, 5), 3, 1)),
    ("ZELVO with a shifted weight", ZELVO(CLOSE, REF(CLOSE, 1) / (CLOSE * 2))),
    ("count over a reference", COUNT(CLOSE > REF(CLOSE, 1), 5)),
    ("rank of a window", TS_RANK(MA(CLOSE, 3), 10)),
]


@pytest.mark.parametrize("label, tree", _FIXED_TREES, ids=[label for label, _ in _FIXED_TREES])
def test_a_fixed_node_gives_the_value_of_its_instrument_alone(demo, label, tree):
    # every instrument, on each of its traded days, gets the inner tree's value
    # for the index evaluated on its own: a recursive average over a shifted
    # input starts where that input has values, as it does unfixed
    ids = demo["ids"][:4]
    alone = execute_factor(tree, [INDEX], demo["start"], demo["end"])[INDEX]
    # an index has no share capital
    assert alone.notna().all() or label in ("MCST", "CYF", "FSL.SWS"), label
    fixed = execute_factor(FIX(tree, INDEX), ids, demo["start"], demo["end"])
    for ob in ids:
        np.testing.assert_array_equal(fixed[ob].to_numpy(), alone.where(demo["traded"][ob]).to_numpy(),
                                      err_msg="{} {}".format(label, ob))
    inside = execute_factor(CLOSE + FIX(tree, INDEX), ids, demo["start"], demo["end"])
    np.testing.assert_array_equal(inside.to_numpy(), (demo["close"][ids] + fixed).loc[inside.index].to_numpy())


@pytest.fixture(scope="module")
def listed_inside(demo):
    """Two stocks listed inside the range (one of them fewer than 20 traded
    days before its end), one listed long before, and their traded days."""
    stocks = tessavo.all_instruments("CS")
    listed = pd.to_datetime(stocks.listed_date, errors="coerce")
    recent = stocks.order_book_id[(listed > demo["start"]) & (listed < demo["end"])].tolist()
    assert len(recent) >= 2
    ids = recent[-2:] + demo["ids"][:1]
    bars = tessavo.get_price(ids, demo["start"], demo["end"], fields=["close", "volume"],
                             adjust_type="post_volume", expect_df=True)
    close, volume = (bars[field].unstack("order_book_id").reindex(columns=ids) for field in ("close", "volume"))
    traded = volume > 0
    assert 0 < traded[ids[1]].sum() < 20 < traded[ids[0]].sum()
    return ids, traded, close


@pytest.mark.parametrize("label, tree", _FIXED_TREES, ids=[label for label, _ in _FIXED_TREES])
def test_a_fixed_node_gives_a_stock_listed_inside_the_range_each_of_its_traded_days(demo, listed_inside,
                                                                                    label, tree):
    # the values come from the index's history, not the stock's
    ids, traded, close = listed_inside
    alone = execute_factor(tree, [INDEX], demo["start"], demo["end"])[INDEX]
    fixed = execute_factor(FIX(tree, INDEX), ids, demo["start"], demo["end"])
    expected = pd.DataFrame({ob: alone.where(traded[ob]) for ob in ids})
    np.testing.assert_array_equal(fixed.to_numpy(), expected.reindex(fixed.index).to_numpy(), err_msg=label)
    inside = execute_factor(CLOSE + FIX(tree, INDEX), ids, demo["start"], demo["end"])
    np.testing.assert_array_equal(inside.to_numpy(), (close + fixed).reindex(inside.index).to_numpy(),
                                  err_msg=label)


@pytest.mark.parametrize("window_over_days", [0, 1], ids=["as many traded days as the shift", "one more"])
def test_a_fixed_instrument_with_few_traded_days(demo, listed_inside, window_over_days):
    ids, traded, close = listed_inside
    short, other = ids[1], ids[2]
    days = int(traded[short].sum())
    window = days + 1 - window_over_days  # a shift of days - window_over_days
    df = execute_factor(FIX(MA(CLOSE, window), short), [other], demo["start"], demo["end"])
    expected = pd.Series(np.nan, index=df.index)
    if window_over_days:
        last = traded.index[traded[short]][-1]
        expected[last] = close.loc[traded[short], short].mean()
    np.testing.assert_allclose(df[other].to_numpy(), expected.to_numpy(), rtol=1e-12)


def test_a_stock_listed_inside_the_range_on_the_cached_road(demo, listed_inside, monkeypatch):
    ids = listed_inside[0]
    monkeypatch.setattr(CachedExecContext, "cache", {})
    monkeypatch.setattr(CachedExecContext, "initialized", False)
    CachedExecContext.init(ids + [INDEX], tessavo.trading_date_offset(demo["start"], -200), demo["end"])
    for f in (FIX(MA(CLOSE, 20), INDEX), CLOSE - MA(CLOSE, 5) + FIX(MA(CLOSE, 20), INDEX)):
        plain = execute_factor(f, ids, demo["start"], demo["end"])
        cached = execute_factor(f, ids, demo["start"], demo["end"], sovrika_class=CachedExecContext)
        pd.testing.assert_frame_equal(cached, plain)
        assert cached[ids[1]].notna().any()


def _broadcast_of(values):
    """A leaf whose value is ``values`` (a series by date) for every instrument."""
    def execute(order_book_ids, start_date, end_date):
        dates = pd.to_datetime(tessavo.get_trading_dates(start_date, end_date))
        return pd.DataFrame({ob: values.reindex(dates) for ob in dict.fromkeys(order_book_ids)})
    return UserDefinedLeafFactor("index_values", execute)


_FIXED_BESIDE_OWN = {
    "a fixed window alone": lambda fixed: fixed,
    "a price over a fixed window": lambda fixed: CLOSE / fixed,
    "a shorter window of the stock's own": lambda fixed: MA(CLOSE, 5) - fixed,
    "a window of the stock's own as long": lambda fixed: CLOSE - MA(CLOSE, 20) + fixed,
    "a recursive average over both": lambda fixed: EMA_CN(CLOSE - fixed, 12),
    "a count over both": lambda fixed: COUNT(CLOSE > fixed, 3),
    "a cross-section over a fixed window": lambda fixed: RANK(CLOSE / fixed),
    "a cross-section beside a window of the stock's own": lambda fixed: RANK(CLOSE / fixed) * MA(CLOSE, 5),
}


@pytest.mark.parametrize("make", list(_FIXED_BESIDE_OWN.values()), ids=list(_FIXED_BESIDE_OWN))
def test_a_stock_listed_inside_the_range_needs_of_its_own_history_what_its_own_nodes_need(demo, listed_inside,
                                                                                         make):
    # as if the index's values were a field of every stock: the stock's own
    # windows still need its own traded days
    ids = listed_inside[0]
    first = tessavo.trading_date_offset(demo["start"], -300)  # the reference's look-back too
    alone = execute_factor(MA(CLOSE, 20), [INDEX], first, demo["end"])[INDEX]
    fixed = execute_factor(make(FIX(MA(CLOSE, 20), INDEX)), ids, demo["start"], demo["end"])
    expected = execute_factor(make(_broadcast_of(alone)), ids, demo["start"], demo["end"])
    np.testing.assert_array_equal(fixed[ids[:2]].to_numpy(), expected[ids[:2]].to_numpy())
    assert fixed[ids[0]].notna().any()
    # a stock listed before the look-back keeps the values it had
    np.testing.assert_allclose(fixed[ids[2]], expected[ids[2]], rtol=1e-12)


def _average_from_first_value(values, weight, begin):
    """y = (1 - a) * y' + a * x over an instrument's traded days, begun at the
    first day ``begin`` has a value (NaN before it); ``weight``: a number or
    one per day."""
    weights = np.broadcast_to(np.asarray(weight, dtype=float), values.shape)
    out = np.full(len(values), np.nan)
    found = np.flatnonzero(~np.isnan(begin))
    if len(found):
        y = out[found[0]] = values[found[0]]
        for i in range(found[0] + 1, len(values)):
            y = out[i] = (1.0 - weights[i]) * y + weights[i] * values[i]
    return out


# label -> (the fixed node's tree, the tree over the fixed node x, the values
# it gives over an instrument's traded days from its close c and x)
_AVERAGES_OVER_FIXED = {
    "EMA_CN": (MA(CLOSE, 20), lambda x: EMA_CN(x, 5), lambda c, x: _average_from_first_value(x, 2.0 / 6, x)),
    "SMA_CN": (MA(CLOSE, 20), lambda x: SMA_CN(x, 6, 2), lambda c, x: _average_from_first_value(x, 2.0 / 6, x)),
    "ZELVO": (MA(CLOSE, 20), lambda x: ZELVO(x, 0.3), lambda c, x: _average_from_first_value(x, 0.3, x)),
    "beside the stock's own close": (MA(CLOSE, 20), lambda x: EMA_CN(CLOSE - x, 5),
                                     lambda c, x: _average_from_first_value(c - x, 2.0 / 6, c - x)),
    "an average of an average": (MA(CLOSE, 20), lambda x: EMA_CN(SMA_CN(x, 3, 1), 4), lambda c, x: (
        lambda y: _average_from_first_value(y, 2.0 / 5, y))(_average_from_first_value(x, 1.0 / 3, x))),
    "a weight of the stock's own": (MA(CLOSE, 20), lambda x: ZELVO(x, CLOSE / (CLOSE * 4)),
                                    lambda c, x: _average_from_first_value(x, c / (c * 4), x)),
    "a weight over the fixed node": (MA(CLOSE, 20), lambda x: ZELVO(CLOSE, x / (x * 4)),
                                     lambda c, x: _average_from_first_value(c, x / (x * 4), x)),
    "an indicator in the fixed node": (CYR().MACYR, lambda x: ZELVO(x, 0.3),
                                       lambda c, x: _average_from_first_value(x, 0.3, x)),
}


@pytest.mark.parametrize("cached", [False, True], ids=["plain", "cached"])
@pytest.mark.parametrize("label", list(_AVERAGES_OVER_FIXED))
def test_a_recursive_average_over_a_fixed_node_begins_at_its_inputs_first_value(demo, listed_inside, monkeypatch,
                                                                                label, cached):
    # the fixed node has no value before its stock's 20th traded day: on
    # every stock the average begins where its input has a value
    ids, traded, close = listed_inside
    listed = ids[0]
    inner, make, reference = _AVERAGES_OVER_FIXED[label]
    got = execute_factor(make(FIX(inner, listed)), ids, demo["start"], demo["end"],
                         **_road(monkeypatch, cached, ids, demo["start"], demo["end"]))
    fixed = execute_factor(inner, [listed], demo["start"], demo["end"])[listed]
    for ob in ids:
        days = traded[ob].reindex(got.index, fill_value=False).to_numpy()
        expected = np.full(len(got), np.nan)
        expected[days] = reference(close[ob].reindex(got.index).to_numpy()[days], fixed.to_numpy()[days])
        np.testing.assert_array_equal(got[ob].to_numpy(), expected, err_msg=ob)
    assert got[[listed, ids[2]]].notna().any().all()
    # on the fixed stock itself, what the tree gives unfixed
    unfixed = execute_factor(make(inner), [listed], demo["start"], demo["end"])[listed]
    np.testing.assert_array_equal(got[listed].to_numpy(), unfixed.to_numpy())
    # the same values as an ordinary field, NaN on the first days of the
    # stocks listed before them: without a fixed node nothing begins anew (a
    # first day's value stays, its weight unread)
    field = execute_factor(make(_broadcast_of(fixed)), [listed, ids[2]], demo["start"], demo["end"])
    assert (field.notna().sum() <= 1).all()


def test_a_fixed_node_over_a_recursive_average_of_another_fixed_node(demo, listed_inside):
    # built directly: the fixed node's own walk begins the average as the index's does
    ids, traded, _ = listed_inside
    tree = EMA_CN(FIX(MA(CLOSE, 20), ids[0]), 5)
    alone = execute_factor(tree, [INDEX], demo["start"], demo["end"])[INDEX]
    assert alone.notna().any()
    got = execute_factor(FixedFactor(tree, INDEX), ids, demo["start"], demo["end"])
    for ob in ids:
        np.testing.assert_array_equal(got[ob].to_numpy(), alone.where(traded[ob].reindex(alone.index)).to_numpy())


@pytest.mark.parametrize("make", [
    lambda code: CLOSE / FIX(Factor("pe_ratio"), code),
    lambda code: FIX(MCST(), code),  # capital, with the prices
    lambda code: Factor("pe_ratio") / FIX(Factor("pe_ratio"), code),  # the field of the requested codes too
], ids=["a field", "an indicator over capital", "a field over its fixed value"])
def test_a_fixed_node_reads_a_code_outside_the_universe_on_both_roads(demo, monkeypatch, make):
    # the universe drops values of the requested codes, never the data of a fixed code
    first = tessavo.trading_date_offset(demo["start"], -400)
    members = tessavo.index_components(INDEX, start_date=first, end_date=demo["end"])
    ever = set().union(*map(set, members.values()))
    code = next(ob for ob in demo["ids"] if ob not in ever)
    ids = [ob for ob in demo["ids"] if ob in ever][:10]
    f = make(code)
    plain = execute_factor(f, ids, demo["start"], demo["end"])
    inside = pd.DataFrame({ob: [ob in set(members[d]) for d in plain.index] for ob in ids}, index=plain.index)
    expected = plain.where(inside)
    assert expected.notna().to_numpy().mean() > 0.5
    pd.testing.assert_frame_equal(execute_factor(f, ids, demo["start"], demo["end"], universe=INDEX), expected)
    monkeypatch.setattr(CachedExecContext, "cache", {})
    monkeypatch.setattr(CachedExecContext, "initialized", False)
    CachedExecContext.init(ids + [code], first, demo["end"], leaves=["pe_ratio", "capital"], universes=INDEX)
    cached = execute_factor(f, ids, demo["start"], demo["end"], universe=INDEX, sovrika_class=CachedExecContext)
    pd.testing.assert_frame_equal(cached, expected)


def _average_in_stretches(values, weight, begin, member):
    """_average_from_first_value begun anew in each stretch of days that
    ``member`` holds, NaN on the days out."""
    weights = np.broadcast_to(np.asarray(weight, dtype=float), values.shape)
    out = np.full(len(values), np.nan)
    edges = np.flatnonzero(np.diff(np.r_[0, member.astype(int), 0]))
    for lo, hi in zip(edges[::2], edges[1::2]):
        out[lo:hi] = _average_from_first_value(values[lo:hi], weights[lo:hi], begin[lo:hi])
    return out


@pytest.fixture(scope="module")
def index_members(demo):
    """The stocks in the index on some day of the data of the recursive
    averages below over the range (a year before it on, and the days their
    shift adds), with the first of those days, their closes and traded days,
    and each day's members."""
    first = min(_data_start(make(x), demo["start"]) for x, make, _ in _AVERAGES_OVER_A_CROSS_SECTION.values())
    members = tessavo.index_components(INDEX, start_date=first, end_date=demo["end"])
    ids = sorted(set().union(*map(set, members.values())))
    bars = tessavo.get_price(ids, first, demo["end"], fields=["close", "volume"], adjust_type="post_volume",
                             expect_df=True)
    dates = pd.to_datetime(tessavo.get_trading_dates(first, demo["end"]))
    close, volume = (bars[field].unstack("order_book_id").reindex(index=dates, columns=ids)
                     for field in ("close", "volume"))
    inside = pd.DataFrame({d: pd.Series(True, index=list(members[d])) for d in members}).T
    inside = inside.reindex(index=dates, columns=ids).fillna(False).astype(bool)
    return ids, close, volume > 0, inside


# label -> (the cross-section x, the tree over it, (values, weight, where it
# begins) over an instrument's traded days from its close c and x, those of
# the first days the tree's shift consumes left out)
_AVERAGES_OVER_A_CROSS_SECTION = {
    "EMA_CN": (RANK(CLOSE), lambda x: EMA_CN(x, 5), lambda c, x: (x, 2.0 / 6, x)),
    "SMA_CN of the volumes' ranks": (RANK(VOLUME), lambda x: SMA_CN(x, 10, 1), lambda c, x: (x, 1.0 / 10, x)),
    "beside the stock's own close": (RANK(CLOSE), lambda x: EMA_CN(CLOSE * x, 5),
                                     lambda c, x: (c * x, 2.0 / 6, c * x)),
    "a weight over the cross-section": (RANK(CLOSE), lambda x: ZELVO(CLOSE, x / 4 + 0.1),
                                        lambda c, x: (c, x / 4 + 0.1, x)),
    # a series shifted by a reference of the stock's own, the cross-section
    # having a value on each day in: the days in are those of the series
    "beside the stock's own return": (RANK(CLOSE), lambda x: SMA_CN(x * CLOSE / REF(CLOSE, 1), 20, 1),
                                      lambda c, x: (lambda v: (v, 1.0 / 20, v))(x * c / np.r_[np.nan, c[:-1]])),
}


@pytest.mark.parametrize("cached", [False, True], ids=["plain", "cached"])
@pytest.mark.parametrize("label", list(_AVERAGES_OVER_A_CROSS_SECTION))
def test_a_recursive_average_over_a_cross_section_begins_in_each_stretch_in_the_universe(demo, index_members,
                                                                                         monkeypatch, label, cached):
    # a cross-section gives a stock NaN on its days out of the universe: the
    # average begins at the first of its days in with a value, and again after each stretch out
    ids, close, traded, inside = index_members
    x, make, reference = _AVERAGES_OVER_A_CROSS_SECTION[label]
    tree = make(x)
    # the tree's own data, its first traded days consumed by its shift
    first = _data_start(tree, demo["start"])
    close, traded, inside = (frame.loc[first:] for frame in (close, traded, inside))
    got = execute_factor(tree, ids, demo["start"], demo["end"], universe=INDEX,
                         **_road(monkeypatch, cached, ids, demo["start"], demo["end"]))
    cross = execute_factor(x, ids, first, demo["end"], universe=INDEX).reindex(close.index)
    for ob in ids:
        days = np.flatnonzero(traded[ob].to_numpy())
        given = reference(close[ob].to_numpy()[days], cross[ob].to_numpy()[days])
        values, weight, begin = (np.broadcast_to(np.asarray(a, dtype=float), days.shape)[tree.shift:] for a in given)
        days = days[tree.shift:]
        expected = np.full(len(close), np.nan)
        expected[days] = _average_in_stretches(values, weight, begin, inside[ob].to_numpy()[days])
        expected = pd.Series(expected, index=close.index).reindex(got.index)
        np.testing.assert_array_equal(got[ob].to_numpy(), expected.to_numpy(), err_msg=ob)
    # each member has its values, those out of it over the warm-up too
    valued = got.notna() == (inside & traded).reindex(got.index)
    assert valued.to_numpy().all()
    # the stocks that show the rule: out of the universe on some day before their last one in it
    assert any((~inside[ob].to_numpy()[:np.flatnonzero(inside[ob].to_numpy())[-1]]).any() for ob in ids)


def test_a_recursive_average_over_a_cross_section_of_a_fixed_node_begins_at_its_first_value(demo, listed_inside):
    # the cross-section has no value before the fixed stock listed, on any stock
    ids, traded, close = listed_inside
    x = RANK(CLOSE + FIX(CLOSE, ids[0]))
    got = execute_factor(EMA_CN(x, 5), ids, demo["start"], demo["end"])
    cross = execute_factor(x, ids, demo["start"], demo["end"])
    for ob in ids:
        days = traded[ob].reindex(got.index, fill_value=False).to_numpy()
        expected = np.full(len(got), np.nan)
        values = cross[ob].to_numpy()[days]
        expected[days] = _average_from_first_value(values, 2.0 / 6, values)
        np.testing.assert_array_equal(got[ob].to_numpy(), expected, err_msg=ob)
    assert got.notna().sum().gt(0).all()


@pytest.fixture(scope="module")
def indexed_after_listing(demo):
    """The latest stock to enter the index fewer than 200 trading days after
    its listing, its traded days up to the range's end, the day it entered,
    each day's members from its listing on, a range start and codes to
    request, and the reference average over its rank."""
    first = pd.Timestamp(tessavo.trading_date_offset(demo["end"], -500))
    members = tessavo.index_components(INDEX, start_date=first, end_date=demo["end"])
    stocks = tessavo.all_instruments("CS")
    listed = dict(zip(stocks.order_book_id, pd.to_datetime(stocks.listed_date, errors="coerce")))
    days = sorted(members)
    entries = [(day, ob) for before, day in zip(days, days[1:]) for ob in set(members[day]) - set(members[before])
               if listed.get(ob, pd.NaT) > max(first, pd.Timestamp(tessavo.trading_date_offset(day, -200)))]
    assert entries
    entered, ob = max(entries)
    volume = tessavo.get_price(ob, listed[ob], demo["end"], fields="volume", adjust_type="post_volume")
    traded = volume.index[volume > 0]
    members = {d: set(members[d]) for d in days if d >= traded[0]}
    # from its fifth traded day, with 20 members of the day it entered
    start, ids = traded[4], [ob] + sorted(members[entered] - {ob})[:20]
    # the reference: EMA_CN(RANK(close), 5) of the stock begun again in each stretch in the index
    x = execute_factor(RANK(CLOSE), ids, traded[0], demo["end"], universe=INDEX)[ob].reindex(traded).to_numpy()
    inside = np.array([ob in members[d] for d in traded])
    average = pd.Series(_average_in_stretches(x, 2.0 / 6, x, inside), index=traded)
    return ob, traded, entered, members, start, ids, average


@pytest.mark.parametrize("cached", [False, True], ids=["plain", "cached"])
def test_a_stock_listed_inside_the_range_begins_an_average_over_a_cross_section_on_its_first_day_in(
        demo, indexed_after_listing, monkeypatch, cached):
    # the range starts on the stock's fifth traded day, fewer than the fixed
    # window consumes: its values are walked as if the fixed node consumed
    # none, and its average begins on its first day in the universe all the same
    ob, traded, entered, members, start, ids, average = indexed_after_listing
    tree = EMA_CN(RANK(CLOSE), 5) + FIX(MA(CLOSE, 20), INDEX)
    assert tree.shift > 4
    got = execute_factor(tree, ids, start, demo["end"], universe=INDEX,
                         **_road(monkeypatch, cached, ids, start, demo["end"]))
    index_close = demo["close"][INDEX].dropna()
    expected = (average + index_close.rolling(20).mean().reindex(traded)).reindex(got.index)
    np.testing.assert_allclose(got[ob].to_numpy(), expected.to_numpy(), rtol=1e-12)
    assert got[ob].first_valid_index() == entered


@pytest.mark.parametrize("cached", [False, True], ids=["plain", "cached"])
def test_a_fixed_node_begins_an_average_over_a_cross_section_on_its_stocks_first_day_in(
        demo, indexed_after_listing, monkeypatch, cached):
    # the fixed stock's rank is NaN until it enters the universe: every member
    # gets its average begun on that day, and NaN before it
    ob, traded, entered, members, start, ids, average = indexed_after_listing
    got = execute_factor(FIX(EMA_CN(RANK(CLOSE), 5), ob), ids, start, demo["end"], universe=INDEX,
                         **_road(monkeypatch, cached, ids, start, demo["end"]))
    average = average.reindex(got.index)
    volume = tessavo.get_price(ids, start, demo["end"], fields="volume", adjust_type="post_volume", expect_df=True)
    traded_by = volume["volume"].unstack("order_book_id").reindex(index=got.index, columns=ids) > 0
    for other in ids:
        kept = traded_by[other].to_numpy() & np.array([other in members[d] for d in got.index])
        np.testing.assert_allclose(got[other].to_numpy(), average.where(kept).to_numpy(), rtol=1e-12,
                                   err_msg=other)
    assert got.index[0] < entered and got[ob].first_valid_index() == entered
    assert got.loc[entered:, ids[1:]].notna().to_numpy().mean() > 0.8


@pytest.fixture(scope="module")
def listed_earlier(demo):
    """The latest stock listed 60 trading days or more before the range's end,
    its traded days up to that end, and the index's 20-day average from long
    before its listing on."""
    stocks = tessavo.all_instruments("CS")
    listed = pd.to_datetime(stocks.listed_date, errors="coerce")
    row = listed.where(listed <= tessavo.trading_date_offset(demo["end"], -60)).idxmax()
    ob = stocks.order_book_id[row]
    volume = tessavo.get_price(ob, listed[row], demo["end"], fields="volume", adjust_type="post_volume")
    traded = volume.index[volume > 0]
    first = tessavo.trading_date_offset(traded[0], -300)
    alone = execute_factor(MA(CLOSE, 20), [INDEX], first, demo["end"])[INDEX]
    return ob, traded, alone


def _road(monkeypatch, cached, ids, start, end):
    """``execute_factor``'s keywords for the plain or the cached road, the
    cache holding the prices of ``ids`` from well before ``start``."""
    if not cached:
        return {}
    monkeypatch.setattr(CachedExecContext, "cache", {})
    monkeypatch.setattr(CachedExecContext, "initialized", False)
    CachedExecContext.init(ids + [INDEX], tessavo.trading_date_offset(start, -300), end)
    return dict(sovrika_class=CachedExecContext)


_HISTORY_BEFORE_THE_START = {
    "ten traded days": lambda shift: 10,
    "one traded day fewer than the tree's shift": lambda shift: shift - 1,
}


@pytest.mark.parametrize("cached", [False, True], ids=["plain", "cached"])
@pytest.mark.parametrize("before", list(_HISTORY_BEFORE_THE_START.values()), ids=list(_HISTORY_BEFORE_THE_START))
@pytest.mark.parametrize("make", list(_FIXED_BESIDE_OWN.values()), ids=list(_FIXED_BESIDE_OWN))
def test_a_stock_with_some_history_before_the_start_keeps_the_fixed_values(demo, listed_earlier, monkeypatch,
                                                                           make, before, cached):
    # fewer traded days before the start than the tree's shift: the fixed node
    # still consumes none of them, the stock's own nodes what they need
    ob, traded, alone = listed_earlier
    tree = make(FIX(MA(CLOSE, 20), INDEX))
    start = traded[before(tree.shift)]
    ids = [ob] + demo["ids"][:2]
    broadcast = make(_broadcast_of(alone))
    expected = execute_factor(broadcast, ids, start, demo["end"])
    inside = int((traded >= start).sum())
    assert expected[ob].notna().sum() == inside - max(broadcast.shift - before(tree.shift), 0)
    fixed = execute_factor(tree, ids, start, demo["end"], **_road(monkeypatch, cached, ids, start, demo["end"]))
    assert fixed.index[0] == start
    np.testing.assert_array_equal(fixed[ob].to_numpy(), expected[ob].to_numpy())
    np.testing.assert_allclose(fixed[ids[1:]], expected[ids[1:]], rtol=1e-12)


@pytest.mark.parametrize("cached", [False, True], ids=["plain", "cached"])
@pytest.mark.parametrize("extra", [0, 1], ids=["as many traded days as its own nodes consume", "one more"])
@pytest.mark.parametrize("make", list(_FIXED_BESIDE_OWN.values()), ids=list(_FIXED_BESIDE_OWN))
def test_a_stock_with_just_the_history_its_own_nodes_consume(demo, listed_earlier, monkeypatch, make, extra,
                                                             cached):
    # the range starts on the stock's first traded day and ends on the day
    # before its own nodes give their first value, or on that day
    ob, traded, alone = listed_earlier
    broadcast = make(_broadcast_of(alone))
    own = broadcast.shift
    days = max(own, 1) + extra  # a range holds at least one traded day
    start, end = traded[0], traded[days - 1]
    ids = [ob] + demo["ids"][:2]
    expected = execute_factor(broadcast, ids, start, end)
    assert expected[ob].notna().sum() == days - own
    fixed = execute_factor(make(FIX(MA(CLOSE, 20), INDEX)), ids, start, end,
                           **_road(monkeypatch, cached, ids, start, end))
    np.testing.assert_array_equal(fixed[ob].to_numpy(), expected[ob].to_numpy())
    np.testing.assert_allclose(fixed[ids[1:]], expected[ids[1:]], rtol=1e-12)


def test_cached_context_gives_the_same_frame(demo, monkeypatch):
    monkeypatch.setattr(CachedExecContext, "cache", {})
    monkeypatch.setattr(CachedExecContext, "initialized", False)
    first = tessavo.trading_date_offset(demo["start"], -140)
    CachedExecContext.init(demo["ids"] + [INDEX], first, demo["end"], leaves=["pe_ratio"], universes=INDEX)
    for f in (MA(CLOSE, 5) / Factor("pe_ratio"), RANK(CLOSE / REF(CLOSE, 5)), CLOSE - FIX(CLOSE, INDEX)):
        threading = execute_factor(f, demo["ids"], demo["start"], demo["end"], universe=INDEX)
        cached = execute_factor(f, demo["ids"], demo["start"], demo["end"], universe=INDEX,
                                sovrika_class=CachedExecContext)
        pd.testing.assert_frame_equal(cached, threading)
        assert threading.notna().to_numpy().any()


@pytest.mark.parametrize("column, pick", [
    ("de_listed_date", lambda d: "0000" < d[:4] < "2023"),  # delisted long before the range
    ("listed_date", lambda d: d == "2999-12-31"),  # not listed yet
])
def test_instrument_without_bars_alone(demo, column, pick):
    stocks = tessavo.all_instruments("CS")
    ob = stocks.loc[stocks[column].map(pick).astype(bool), "order_book_id"].iloc[0]
    for f in (MA(CLOSE, 5) / CLOSE, RANK(CLOSE), Factor("pe_ratio") * 1):
        df = execute_factor(f, [ob], demo["start"], demo["end"])
        assert list(df.columns) == [ob] and df.index[-1] == demo["end"] and df.isna().all().all()


def test_named_leaf_shortcut_on_demo(demo):
    df = execute_factor(Factor("pe_ratio"), demo["ids"][:3], demo["start"], demo["end"])
    long = tessavo.get_factor(demo["ids"][:3], "pe_ratio", demo["start"], demo["end"], expect_df=True)
    pd.testing.assert_frame_equal(df, long["pe_ratio"].unstack("order_book_id"))


@pytest.mark.parametrize("twice, universe", [(False, None), (True, None), (False, INDEX)])
def test_named_leaf_without_rows_gives_what_the_tree_gives(twice, universe):
    # the range ends the day before the latest listing: the client has no row of it
    stocks = tessavo.all_instruments("CS")
    listed = stocks[stocks.listed_date < "2999"].sort_values("listed_date").iloc[-1]
    end = tessavo.get_previous_trading_date(listed.listed_date)
    start = tessavo.trading_date_offset(end, -125)
    ids = [listed.order_book_id] * (2 if twice else 1)
    assert tessavo.get_factor(ids, "pe_ratio", start, end, expect_df=True) is None
    df = execute_factor(Factor("pe_ratio"), ids, start, end, universe=universe)
    pd.testing.assert_frame_equal(df, execute_factor(Factor("pe_ratio") + 0, ids, start, end, universe=universe))
    assert df.shape == (126, len(ids)) and df.isna().all().all()
    assert df.index[0] == start and df.index[-1] == end


@pytest.mark.parametrize("cached", [False, True])
def test_named_leaf_of_codes_outside_the_universe_is_masked(demo, monkeypatch, cached):
    # the data exist, and the universe drops every one of them: NaN, as for a price
    first = tessavo.trading_date_offset(demo["start"], -10)
    members = tessavo.index_components(INDEX, start_date=first, end_date=demo["end"])
    inside = set().union(*members.values())
    ids = [ob for ob in demo["ids"] if ob not in inside][:3]
    assert len(ids) == 3 and tessavo.get_factor(ids, "pe_ratio", first, demo["end"], expect_df=True) is not None
    kwargs = dict(universe=INDEX)
    if cached:
        monkeypatch.setattr(CachedExecContext, "cache", {})
        monkeypatch.setattr(CachedExecContext, "initialized", False)
        CachedExecContext.init(ids, first, demo["end"], leaves=["pe_ratio"], universes=INDEX)
        kwargs["sovrika_class"] = CachedExecContext
    prices = execute_factor(CLOSE, ids, demo["start"], demo["end"], **kwargs)
    for f in (Factor("pe_ratio"), Factor("pe_ratio") + 0):
        df = execute_factor(f, ids, demo["start"], demo["end"], **kwargs)
        pd.testing.assert_frame_equal(df, prices)
        assert df.shape == (60, 3) and df.isna().all().all()


def test_end_after_latest_date_settles_with_warning(demo):
    latest = tessavo.get_latest_trading_date()
    end = latest + pd.Timedelta(days=10)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        df = execute_factor(CLOSE * 1, demo["ids"][:2], demo["start"], end)
    # on a trading day the demo's bars end the day before: today has no volumes yet
    if tessavo.get_price(demo["ids"][0], latest, latest, fields="volume") is None:
        settled = tessavo.get_previous_trading_date(latest)
        expected = "volumes at {} is not available currently! fallback to date: {}!".format(end, settled)
    else:
        settled = latest
        expected = "volumes after {} is not available currently! fallback to date: {}!".format(latest, latest)
    assert [str(w.message) for w in caught] == [expected]
    assert df.index[-1] == settled


def test_concurrent_evaluations_share_the_pool(demo):
    from concurrent.futures import ThreadPoolExecutor

    f = RANK(Factor("pe_ratio")) + MA(CLOSE, 3) / Factor("pb_ratio")
    reference = execute_factor(f, demo["ids"], demo["start"], demo["end"])
    with ThreadPoolExecutor(6) as ex:
        frames = list(ex.map(lambda _: execute_factor(f, demo["ids"], demo["start"], demo["end"]), range(6)))
    assert reference.notna().to_numpy().mean() > 0.8
    for df in frames:
        pd.testing.assert_frame_equal(df, reference)


def test_package_exports():
    import velmora.engine_v2 as engine

    assert engine.__all__ == ["execute_factor", "CachedExecContext"]
    assert engine.execute_factor.__module__ == "velmora.engine_v2.bramtel"
    assert engine.CachedExecContext.__module__ == "velmora.engine_v2.sovrika"
