import datetime as dt
import re
import threading

import numpy as np
import pandas as pd
import pytest

import tessavo
from tessavo import _store
from tessavo._demo import DemoStore
from tessavo._fields import ALL_FIELDS, UNADJUSTED_FIELDS
from tessavo._store import STYLE_FACTORS

A, B, IDX = "000001.XSHE", "600000.XSHG", "000300.XSHG"
PRICES = ["open", "close", "high", "low", "volume", "total_turnover", "num_trades"]


@pytest.fixture
def small():
    """A short demo market (2010 to mid 2011) as the active store."""
    saved = (_store._current, _store._factory)
    store = DemoStore(today="2011-06-01")
    _store.use(lambda: store)
    yield store
    _store._current, _store._factory = saved


@pytest.fixture(scope="module")
def last_day():
    tessavo.init()
    return _store.current().day_index[-1]


# prices ------------------------------------------------------------------------------
@pytest.mark.parametrize("ids, fields, expect_df, kind, index_names, columns", [
    ([A, B], ["close", "volume"], True, pd.DataFrame, ["order_book_id", "date"], ["close", "volume"]),
    ([A], "close", True, pd.DataFrame, ["order_book_id", "date"], ["close"]),
    (A, ["close"], True, pd.DataFrame, ["order_book_id", "date"], ["close"]),
    (A, "close", False, pd.Series, ["date"], None),
    (A, ["open", "close"], False, pd.DataFrame, ["date"], ["open", "close"]),
    ([A, B], "close", False, pd.DataFrame, ["date"], [A, B]),
    ([A, B], ["open", "close"], False, pd.DataFrame, ["order_book_id", "date"], ["open", "close"]),
    ([A, A, B], ["close", "close"], True, pd.DataFrame, ["order_book_id", "date"], ["close"]),
])
def test_get_price_shapes(ids, fields, expect_df, kind, index_names, columns):
    got = tessavo.get_price(ids, "2024-01-02", "2024-01-31", fields=fields,
                            adjust_type="post", expect_df=expect_df)
    assert type(got) is kind
    assert list(got.index.names) == index_names
    if columns is not None:
        assert list(got.columns) == columns
    days = pd.to_datetime(tessavo.get_trading_dates("2024-01-02", "2024-01-31"))
    dates = got.index.get_level_values("date").unique()
    assert dates.equals(days)
    if "order_book_id" in index_names:
        assert not got.index.duplicated().any()
        assert list(got.index.get_level_values(0).unique()) == list(dict.fromkeys(
            [ids] if isinstance(ids, str) else ids))


def test_get_price_keyword_call_with_index_of_codes():
    ids = pd.Index([A, B], name="order_book_id")
    got = tessavo.get_price(order_book_ids=ids, start_date=pd.Timestamp("2024-01-02"),
                            end_date=pd.Timestamp("2024-01-05"), fields="close",
                            adjust_type="post", expect_df=True)
    wide = got["close"].unstack("order_book_id")
    assert list(wide.columns) == [A, B] and wide.shape == (4, 2)


def test_bars_are_plausible_and_adjustments_agree():
    ids = list(tessavo.all_instruments("CS").order_book_id)
    raw = tessavo.get_price(ids, "2010-01-01", "2030-01-01", fields=PRICES,
                            adjust_type="none", expect_df=True)
    post = tessavo.get_price(ids, "2010-01-01", "2030-01-01", fields=PRICES,
                             adjust_type="post_volume", expect_df=True)
    assert raw.index.equals(post.index)
    o, c, h, lo, v = (raw[f].to_numpy() for f in ["open", "close", "high", "low", "volume"])
    assert np.isfinite(raw.to_numpy()).all()
    assert (lo > 0).all() and (h >= np.maximum(o, c)).all() and (lo <= np.minimum(o, c)).all()
    assert ((raw["total_turnover"] == 0) == (v == 0)).all()
    assert ((raw["num_trades"] == 0) == (v == 0)).all()
    # post-adjusted prices are raw prices times one factor per day; zero volume stays zero
    ratio = post["close"] / raw["close"]
    for f in ["open", "high", "low"]:
        np.testing.assert_allclose(post[f] / raw[f], ratio, rtol=1e-12)
    np.testing.assert_allclose(post["volume"] * ratio, raw["volume"], rtol=1e-9)
    assert ((post["volume"] == 0) == (v == 0)).all()
    assert (ratio >= 1 - 1e-12).all()
    assert (post["total_turnover"] == raw["total_turnover"]).all()
    # there are suspensions, splits and dividends to adjust for
    assert (v == 0).mean() > 0.001
    assert ratio.groupby(level=0).nunique().max() > 3
    # daily post-adjusted moves stay within the price limit
    moves = post["close"].groupby(level=0).pct_change().abs()
    assert moves.max() < 0.11


def test_pre_adjustment_ends_at_raw_prices(last_day):
    raw = tessavo.get_price(A, "2015-01-01", last_day, fields="close", adjust_type="none")
    pre = tessavo.get_price(A, "2015-01-01", last_day, fields="close")
    post = tessavo.get_price(A, "2015-01-01", last_day, fields="close", adjust_type="post")
    assert pre.iloc[-1] == pytest.approx(raw.iloc[-1])
    np.testing.assert_allclose(pre / post, (pre / post).iloc[-1])


@pytest.mark.parametrize("args", [
    (A, "2030-01-02", "2030-01-02"),            # after the data
    (A, "2024-02-10", "2024-02-11"),            # a weekend
    ("999999.XSHE", "2024-01-02", "2024-01-31"),  # unknown code
    (["999999.XSHE"], "2024-01-02", "2024-01-31"),
    (A, "2024-01-31", "2024-01-02"),            # reversed range
])
def test_get_price_none_without_bars(args):
    assert tessavo.get_price(*args, fields="volume") is None
    assert tessavo.get_price(*args, fields=["close"], expect_df=True) is None


def test_volume_probe_and_data_end(last_day):
    today = pd.Timestamp(dt.date.today())
    latest = pd.Timestamp(tessavo.get_latest_trading_date())
    assert last_day == tessavo.get_previous_trading_date(today)
    probe = tessavo.all_instruments("CS", date=latest).order_book_id[0]
    available = tessavo.get_price(probe, latest, latest, fields="volume")
    assert (available is None) == (latest == today)
    assert tessavo.get_price(probe, last_day, last_day, fields="volume") is not None


@pytest.mark.parametrize("today, latest, probe_none", [
    ("2011-05-04", "2011-05-04", True),    # a trading day: its bars are not in yet
    ("2011-05-07", "2011-05-06", False),   # a Saturday: Friday's bars are in
    ("2011-05-02", "2011-04-29", False),   # a holiday
])
def test_volume_probe_on_any_day(monkeypatch, today, latest, probe_none):
    saved = (_store._current, _store._factory)
    store = DemoStore(today=today)
    monkeypatch.setattr("tessavo._calendar.today", lambda: np.datetime64(today, "D"))
    try:
        _store.use(lambda: store)
        date = pd.Timestamp(tessavo.get_latest_trading_date())
        assert date == pd.Timestamp(latest)
        probe = tessavo.all_instruments("CS", date=date).order_book_id[0]
        assert (tessavo.get_price(probe, date, date, fields="volume") is None) == probe_none
        prev = tessavo.get_previous_trading_date(date)
        assert tessavo.get_price(probe, prev, prev, fields="volume") is not None
    finally:
        _store._current, _store._factory = saved


@pytest.mark.parametrize("kwargs, error", [
    (dict(fields="vwap"), ValueError),
    (dict(fields=["close", "nope"]), ValueError),
    (dict(adjust_type="forward"), ValueError),
    (dict(frequency="5m"), ValueError),
    (dict(start_date="2024-13-01"), ValueError),
    (dict(end_date=None), ValueError),
    (dict(order_book_ids=[A, 5]), TypeError),
])
def test_get_price_bad_arguments(kwargs, error):
    call = dict(order_book_ids=[A], start_date="2024-01-02", end_date="2024-01-05")
    call.update(kwargs)
    with pytest.raises(error):
        tessavo.get_price(**call)


# two codes with suspended days in the short demo market
SUSPENDED = ["000002.XSHE", "600001.XSHG"]


def _prices(**flags):
    return tessavo.get_price(SUSPENDED, "2011-02-01", "2011-05-31", fields="close", **flags)


def _factors(**flags):
    return tessavo.get_factor(SUSPENDED, "pe_ratio", "2011-02-01", "2011-05-31", **flags)


_YES_NO = [(_prices, "skip_suspended"), (_prices, "expect_df"), (_factors, "expect_df")]
_YES_NO_IDS = ["get_price-skip_suspended", "get_price-expect_df", "get_factor-expect_df"]


@pytest.mark.parametrize("value", ["False", "True", "", 1, 0, None, 1.0])
@pytest.mark.parametrize("call, name", _YES_NO, ids=_YES_NO_IDS)
def test_yes_no_arguments_take_only_true_or_false(monkeypatch, call, name, value):
    # refused before any data is read: the text "False" would read as True
    read = []
    monkeypatch.setattr(_store, "current", lambda: read.append(1))
    with pytest.raises(TypeError, match=re.escape(f"{name}: expect True or False, got {value!r}")):
        call(**{name: value})
    assert read == []


@pytest.mark.parametrize("call, name", _YES_NO, ids=_YES_NO_IDS)
def test_numpy_booleans_answer_as_true_and_false(small, call, name):
    yes, no = call(**{name: True}), call(**{name: False})
    pd.testing.assert_frame_equal(call(**{name: np.True_}), yes)
    pd.testing.assert_frame_equal(call(**{name: np.False_}), no)
    assert not yes.equals(no)


def test_price_query_without_a_start_reads_from_the_first_day():
    whole = tessavo.get_price(A, None, "2024-01-05", fields="close")
    first = tessavo.get_price(A, "2000-01-01", "2024-01-05", fields="close")
    pd.testing.assert_series_equal(whole, first)


def test_adjusted_prices_asked_again_in_turn():
    args = ([A, B], "2021-01-04", "2024-03-29")
    fields = ["close", "volume", "num_trades"]
    first = {t: tessavo.get_price(*args, fields=fields, adjust_type=t, expect_df=True)
             for t in ("pre_volume", "post_volume", "none")}
    kept = {t: df.copy() for t, df in first.items()}
    assert not first["pre_volume"].equals(first["post_volume"])
    for t in ("post_volume", "pre_volume", "none", "pre_volume", "post_volume"):
        again = tessavo.get_price(*args, fields=fields, adjust_type=t, expect_df=True)
        pd.testing.assert_frame_equal(again, kept[t])
        # each answer is the caller's to change
        again.iloc[:, :] = -1.0
        first[t].iloc[:, 0] = -2.0
    pd.testing.assert_frame_equal(tessavo.get_price(*args, fields=fields, adjust_type="pre_volume", expect_df=True),
                                  kept["pre_volume"])


def test_answers_are_fresh_objects():
    first = tessavo.get_price([A], "2024-01-02", "2024-01-05", fields=["close"],
                              adjust_type="post_volume", expect_df=True)
    keep = first.copy()
    first.iloc[:, :] = -1.0
    again = tessavo.get_price([A], "2024-01-02", "2024-01-05", fields=["close"],
                              adjust_type="post_volume", expect_df=True)
    pd.testing.assert_frame_equal(again, keep)
    members = tessavo.index_components(IDX, "2024-01-05")
    members.clear()
    assert tessavo.index_components(IDX, "2024-01-05")


# intraday --------------------------------------------------------------------------
@pytest.mark.parametrize("frequency, field, per_day, first, second_nonzero", [
    ("1m", "close", 240, "09:31:00", False),
    ("tick", "last", 4800, "09:30:03", True),
])
def test_intraday_bars(frequency, field, per_day, first, second_nonzero):
    got = tessavo.get_price(IDX, start_date=dt.date(2024, 1, 2), end_date=dt.date(2024, 1, 3),
                            frequency=frequency, fields=[field], expect_df=True)
    assert list(got.index.names) == ["order_book_id", "datetime"] and list(got.columns) == [field]
    stamps = got.index.get_level_values("datetime")
    assert len(stamps) == 2 * per_day and stamps.is_monotonic_increasing
    assert str(stamps[0].time()) == first and stamps[-1].time() == dt.time(15, 0)
    assert (stamps.second != 0).any() == second_nonzero
    daily = tessavo.get_price(IDX, "2024-01-02", "2024-01-03", fields="close")
    last = got[field].groupby(stamps.normalize()).last()
    np.testing.assert_allclose(last.to_numpy(), daily.to_numpy())
    assert tessavo.get_price(IDX, start_date=dt.date(2030, 1, 2), end_date=dt.date(2030, 1, 2),
                             frequency=frequency, fields=[field], expect_df=True) is None


# factors -----------------------------------------------------------------------------
def test_get_factor_forms():
    one = tessavo.get_factor([A, B], "pe_ratio", "2024-01-02", "2024-01-05", expect_df=True)
    assert list(one.columns) == ["pe_ratio"] and list(one.index.names) == ["order_book_id", "date"]
    wide = one["pe_ratio"].unstack("order_book_id")
    assert list(wide.columns) == [A, B] and len(wide) == 4
    several = tessavo.get_factor([A, A], ["market_cap", "pb_ratio", "market_cap"],
                                 "2024-01-02", "2024-01-05", expect_df=True)
    assert list(several.columns) == ["market_cap", "pb_ratio"]
    assert several.index.get_level_values(0).unique().tolist() == [A]
    plain = tessavo.get_factor([A, B], "pe_ratio", "2024-01-02", "2024-01-05")
    pd.testing.assert_frame_equal(plain, wide)
    assert tessavo.get_factor([A], "pe_ratio", "2030-01-02", "2030-01-05", expect_df=True) is None
    with pytest.raises(ValueError, match="pe_ratiox"):
        tessavo.get_factor([A], ["pe_ratio", "pe_ratiox"], "2024-01-02", "2024-01-05")


def test_get_factor_universe_keeps_whole_series_of_members():
    # The range spans a rebalance, so some instruments are members on part of it only.
    start, end = "2023-12-01", "2024-01-31"
    ids = list(tessavo.all_instruments("CS", date=end).order_book_id)
    got = tessavo.get_factor(ids, "pe_ratio", start, end, universe=IDX, expect_df=True)
    everything = tessavo.get_factor(ids, "pe_ratio", start, end, universe="all", expect_df=True)
    members = tessavo.index_components(IDX, start_date=start, end_date=end)
    ever = set().union(*members.values())
    assert len(set(map(frozenset, members.values()))) > 1
    assert set(got.index.get_level_values(0)) == ever & set(ids)
    pd.testing.assert_frame_equal(got, everything.loc[sorted(ever & set(ids), key=ids.index)])
    assert set(everything.index.get_level_values(0)) == set(ids)
    with pytest.raises(ValueError, match="unknown universe"):
        tessavo.get_factor(ids, "pe_ratio", "2024-01-02", "2024-01-05", universe="NOPE")


def test_every_catalogue_field_is_served(small):
    assert set(tessavo.get_all_factor_names()) == set(ALL_FIELDS) | set(UNADJUSTED_FIELDS)
    ids = list(tessavo.all_instruments("CS").order_book_id[:50])
    fields = list(ALL_FIELDS) + list(UNADJUSTED_FIELDS)
    got = tessavo.get_factor(ids, fields, "2011-01-04", "2011-01-31", expect_df=True)
    assert list(got.columns) == fields
    filled = got.notna().mean()
    assert (filled > 0.9).all(), filled[filled <= 0.9]
    assert np.isfinite(got.to_numpy()[got.notna().to_numpy()]).all()


@pytest.mark.parametrize("name, field", list(UNADJUSTED_FIELDS.items()))
def test_prices_as_traded_are_listed_and_served_as_the_raw_bars(name, field):
    # Factor reads them (the README's turnover weights build on volume_unadjusted)
    assert name in tessavo.get_all_factor_names()
    start, end = "2024-01-02", "2024-03-01"
    got = tessavo.get_factor([A, B], name, start, end)
    raw = tessavo.get_price([A, B], start, end, adjust_type="none", fields=field)
    pd.testing.assert_frame_equal(got, raw, check_names=False)
    adjusted = tessavo.get_price([A, B], start, end, adjust_type="post_volume", fields=field)
    assert not np.allclose(got.to_numpy(), adjusted.to_numpy())
    both = tessavo.get_factor([A], [name, "pe_ratio"], start, end, expect_df=True)
    assert list(both.columns) == [name, "pe_ratio"] and both[name].notna().all()


def test_fundamentals_behave_like_their_names():
    ids = list(tessavo.all_instruments("CS", date="2024-06-28").order_book_id)
    f = tessavo.get_factor(ids, ["market_cap", "pe_ratio", "net_profit_parent_company",
                                 "pb_ratio", "equity_parent_company", "close",
                                 "a_share_market_val", "a_share_market_val_2",
                                 "total_assets", "total_liabilities", "total_equity",
                                 "debt_to_asset_ratio", "revenue", "ps_ratio"],
                           "2024-06-28", "2024-06-28", expect_df=True)
    np.testing.assert_allclose(f.pe_ratio * f.net_profit_parent_company, f.market_cap, rtol=1e-9)
    np.testing.assert_allclose(f.pb_ratio * f.equity_parent_company, f.market_cap, rtol=1e-9)
    np.testing.assert_allclose(f.ps_ratio * f.revenue, f.market_cap, rtol=1e-9)
    np.testing.assert_allclose(f.total_liabilities + f.total_equity, f.total_assets, rtol=1e-9)
    np.testing.assert_allclose(f.debt_to_asset_ratio, 100 * f.total_liabilities / f.total_assets)
    assert (f.market_cap >= f.a_share_market_val).all()
    assert (f.a_share_market_val >= f.a_share_market_val_2).all()
    assert (f.market_cap > 1e8).all() and (f.revenue > 0).all()
    # market cap moves with the close between share-count changes
    caps = tessavo.get_factor([A], ["market_cap", "close"], "2024-06-03", "2024-06-07",
                              expect_df=True)
    shares = (caps.market_cap / caps.close).to_numpy()
    steps = np.abs(shares[1:] / shares[:-1] - 1)
    assert ((steps < 1e-9) | (steps > 0.5)).all()


def test_style_factor_exposure():
    got = tessavo.get_style_factor_exposure([A, B], "2024-01-02", "2024-01-05")
    assert list(got.columns) == list(STYLE_FACTORS)
    assert list(got.index.names) == ["order_book_id", "date"] and len(got) == 8
    some = tessavo.get_style_factor_exposure(order_book_ids=[A], start_date="2024-01-02",
                                             end_date="2024-01-02", factors=["size", "beta"])
    assert list(some.columns) == ["size", "beta"]
    assert tessavo.get_style_factor_exposure([A], "2030-01-02", "2030-01-02") is None
    with pytest.raises(ValueError):
        tessavo.get_style_factor_exposure([A], "2024-01-02", "2024-01-02", ["sizes"])
    ids = list(tessavo.all_instruments("CS", date="2024-01-02").order_book_id)
    day = tessavo.get_style_factor_exposure(ids, "2024-01-02", "2024-01-02")
    assert day.mean().abs().max() < 0.25 and (day.std() > 0.5).all()


def test_weak_reversal_signal():
    ids = list(tessavo.all_instruments("CS").order_book_id)
    close = tessavo.get_price(ids, "2018-01-01", "2022-12-31", fields="close",
                              adjust_type="post")
    past = close.pct_change(5, fill_method=None)
    ahead = close.pct_change(fill_method=None).shift(-1)
    ic = past.rank(axis=1).corrwith(ahead.rank(axis=1), axis=1).dropna()
    assert len(ic) > 1000
    t = ic.mean() / ic.std() * np.sqrt(len(ic))
    assert -0.1 < ic.mean() < -0.01 and t < -5


# instruments -----------------------------------------------------------------------
def test_instruments_and_all_instruments(last_day):
    rec = tessavo.instruments(IDX)
    assert (rec.order_book_id, rec.symbol, rec.type) == (IDX, "沪深300", "INDX")
    assert pd.Timestamp(rec.listed_date) < pd.Timestamp("2010-01-01")
    assert tessavo.instruments("nope") is None
    assert [r.order_book_id for r in tessavo.instruments([A, "nope", B])] == [A, B]

    table = tessavo.all_instruments("CS")
    assert list(table.columns)[:6] == ["order_book_id", "symbol", "type", "exchange",
                                       "listed_date", "de_listed_date"]
    assert (table.type == "CS").all() and table.index.equals(pd.RangeIndex(len(table)))
    assert (table.listed_date == "2999-12-31").any()
    assert (table.de_listed_date != "0000-00-00").sum() >= 5
    listed = pd.to_datetime(table.listed_date[table.listed_date != "2999-12-31"])
    recent = (pd.Timestamp(dt.date.today()) - listed).dt.days < 180
    assert recent.sum() >= 3

    on_day = tessavo.all_instruments("CS", date="2016-06-30")
    assert on_day.order_book_id[0] == table.order_book_id[0]
    assert (on_day.listed_date <= "2016-06-30").all()
    gone = on_day.de_listed_date
    assert ((gone == "0000-00-00") | (gone > "2016-06-30")).all()
    # a de-listed stock has no bars after it left
    row = table[table.de_listed_date != "0000-00-00"].iloc[0]
    bars = tessavo.get_price(row.order_book_id, "2010-01-01", last_day, fields="close")
    assert bars.index[-1] < pd.Timestamp(row.de_listed_date)


# indices -------------------------------------------------------------------------------
def test_index_components_forms():
    span = tessavo.index_components(IDX, start_date="2024-06-10", end_date="2024-06-21")
    days = pd.to_datetime(tessavo.get_trading_dates("2024-06-10", "2024-06-21"))
    assert list(span) == list(days)
    assert all(isinstance(k, pd.Timestamp) for k in span)
    assert all(len(v) == 100 for v in span.values())
    changes = [d for d, prev in zip(list(span)[1:], span) if set(span[d]) != set(span[prev])]
    assert changes == [pd.Timestamp("2024-06-17")]
    assert tessavo.index_components(IDX, pd.Timestamp("2024-06-14")) == span[pd.Timestamp("2024-06-14")]
    assert tessavo.index_components("000852.XSHG", "2024-06-14")
    assert not set(tessavo.index_components(IDX, "2024-06-14")) & set(
        tessavo.index_components("000905.XSHG", "2024-06-14"))
    assert tessavo.index_components("999999.XSHG", "2024-06-14") is None
    assert tessavo.index_components(IDX, "2005-01-04") is None
    with pytest.raises(ValueError):
        tessavo.index_components("999999.XSHG", start_date="2024-06-10", end_date="2024-06-12")


@pytest.mark.parametrize("ask", [
    lambda code: tessavo.index_components(code, "2024-06-14"),
    lambda code: tessavo.index_components(code, start_date="2024-06-10", end_date="2024-06-12"),
    lambda code: tessavo.get_factor([A], "pe_ratio", "2024-06-10", "2024-06-12", universe=code),
    lambda code: tessavo.client.get_client().execute(
        "__internal__index_components", index_name=code, start_date=20240610, end_date=20240612),
], ids=["on a date", "over a span", "universe", "raw records"])
@pytest.mark.parametrize("code", [[A, B], ("000300.XSHG",), 300])
def test_an_index_is_named_by_a_code(ask, code):
    # a list of members is no index: said as such, not as an unhashable key
    with pytest.raises(TypeError) as info:
        ask(code)
    assert str(info.value) == ("an index is named by its code, a str such as '000300.XSHG', "
                               "got {!r}".format(code))


# industries ---------------------------------------------------------------------------
@pytest.mark.parametrize("source", ["sws", "citics", "citics_2019", "jy"])
def test_get_instrument_industry(source):
    got = tessavo.get_instrument_industry([A, "nope", B, A], source=source,
                                          date=pd.Timestamp("2024-01-05"))
    assert list(got.index) == [A, B] and got.index.name == "order_book_id"
    assert got["first_industry_name"].map(lambda s: isinstance(s, str) and s != "").all()


def test_industry_sources_and_versions():
    names = {s: set(tessavo.get_instrument_industry(
        list(tessavo.all_instruments("CS").order_book_id), source=s, date="2024-01-05")
        .first_industry_name) for s in ["sws", "citics_2019"]}
    assert len(names["citics_2019"]) == 30 and "银行" in names["citics_2019"]
    assert "计算机" in names["sws"]
    old = tessavo.get_instrument_industry([A], source="sws", date="2012-01-05")
    assert old.first_industry_name.iloc[0] == "采掘"
    with pytest.raises(ValueError, match="source"):
        tessavo.get_instrument_industry([A], source="gics", date="2024-01-05")


# True == 1 would answer level 1; a text is no level: refused before the store is read
@pytest.mark.parametrize("level", [True, False, np.bool_(True), "1", "0.5"],
                         ids=["True", "False", "numpy-True", "text-1", "text-0.5"])
def test_industry_level_refuses_a_boolean_or_a_text(monkeypatch, level):
    read = []
    monkeypatch.setattr(_store, "current", lambda: read.append(1))
    with pytest.raises(ValueError) as info:
        tessavo.get_instrument_industry([A, B], level=level, date="2011-03-01")
    assert str(info.value) == (f"level must be a number, got {level!r} of type {type(level).__name__}; "
                               "only first-level industries are served (level=1)")
    assert read == []


def test_industry_level_takes_numbers(small):
    want = tessavo.get_instrument_industry([A, B], date="2011-03-01")
    assert len(want) == 2
    for level in (1, 1.0, np.int64(1), np.float64(1.0)):
        pd.testing.assert_frame_equal(tessavo.get_instrument_industry([A, B], level=level, date="2011-03-01"),
                                      want)


def test_industry_answers_kept_per_question_and_store(small):
    ids = list(tessavo.all_instruments("CS").order_book_id)
    asks = [(ids, "citics_2019", "2011-03-01"), (ids[::-1], "citics_2019", "2011-03-01"),
            (ids, "sws", "2011-03-01"), (ids, "citics_2019", "2010-01-05"), (ids[:5], "jy", None),
            (ids[:5] + ids[:2], "jy", None)]
    answers = [tessavo.get_instrument_industry(i, source=s, date=d) for i, s, d in asks]
    assert not answers[3].equals(answers[0]) and not answers[2].equals(answers[0])
    assert list(answers[1].index) == list(answers[0].index)[::-1]
    # asked again, and asked of a new store in the other order: the same answers
    for (i, s, d), first in zip(asks, answers):
        again = tessavo.get_instrument_industry(i, source=s, date=d)
        pd.testing.assert_frame_equal(again, first)
        assert again is not first
    fresh = DemoStore(today="2011-06-01")
    _store.use(lambda: fresh)
    for (i, s, d), first in reversed(list(zip(asks, answers))):
        pd.testing.assert_frame_equal(tessavo.get_instrument_industry(i, source=s, date=d), first)


def test_raw_industry_records_follow_version_bands():
    cl = tessavo.client.get_client()
    sws = pd.DataFrame(cl.execute("__internal__shenwan_industry"),
                       columns=["index_name", "order_book_id", "start_date", "version"])
    select = pd.Series(1, index=sws.index)
    select[sws.start_date > pd.Timestamp("2014-01-01")] = 2
    select[sws.start_date > pd.Timestamp("2021-07-31")] = 3
    kept = sws[sws.version == select]
    assert len(kept) < len(sws)           # some records of other versions are dropped
    assert not kept.duplicated(["order_book_id", "start_date"]).any()
    pivot = kept.pivot(index="start_date", columns="order_book_id", values="index_name")
    days = pd.to_datetime(tessavo.get_trading_dates(pivot.index[0], pivot.index[-1]))
    assert pivot.index.isin(days).all()
    zx = pd.DataFrame(cl.execute("__internal__zx2019_industry"),
                      columns=["first_industry_name", "order_book_id", "start_date"])
    assert not zx.duplicated(["order_book_id", "start_date"]).any()
    assert (zx.groupby("order_book_id").size() > 1).sum() >= 5   # some members move


@pytest.mark.parametrize("query", ["__internal__zx2019_industry", "__internal__shenwan_industry"])
def test_industry_records_start_at_the_listing(query):
    """Each stock's first record starts on its listing day and none starts earlier, so the
    records tell the industry the stock's prices follow."""
    listed = tessavo.all_instruments("CS").set_index("order_book_id").listed_date
    recs = pd.DataFrame(tessavo.client.get_client().execute(query))
    first = recs.groupby("order_book_id").start_date.min()
    assert (first == pd.to_datetime(first.index.map(listed))).all()
    assert set(first.index) == set(listed[listed != "2999-12-31"].index)


# raw queries ---------------------------------------------------------------------------
def test_raw_status_queries():
    cl = tessavo.client.get_client()
    ids = list(tessavo.all_instruments("CS").order_book_id)
    start, end = 20100104, 20261231
    st = cl.execute("get_st_days", ids + ["nope"], start, end)
    assert set(st) == set(ids + ["nope"]) and not st["nope"]
    assert sum(bool(v) for v in st.values()) >= 10
    suspended = cl.execute("get_suspended_days", ids, start, end)
    code, days = next((c, d) for c, d in suspended.items() if d)
    vol = tessavo.get_price(code, str(days[0]), str(days[0]), fields="volume")
    assert vol.iloc[0] == 0
    one = cl.execute("get_suspended_days", [code], days[0], days[0])
    assert one == {code: [days[0]]}


def test_raw_index_component_records():
    cl = tessavo.client.get_client()
    recs = cl.execute("__internal__index_components", index_name=IDX,
                      start_date=20230101, end_date=20241231)
    dates = [pd.Timestamp(r["trade_date"]) for r in recs]
    assert dates == sorted(dates) and len(dates) == 4
    for r in recs:
        assert r["component_ids"] == tessavo.index_components(IDX, r["trade_date"])
    assert cl.execute("__internal__index_components", index_name=IDX,
                      start_date=20230102, end_date=20230110) == []


def test_unknown_query_runs_nothing(monkeypatch):
    calls = []
    monkeypatch.setattr(_store, "current", lambda: calls.append(1))
    with pytest.raises(ValueError, match="unknown query 'drop_tables'"):
        tessavo.client.get_client().execute("drop_tables", "x")
    assert calls == []


# determinism and threads ------------------------------------------------------------------
def test_values_depend_only_on_instrument_date_and_seed():
    short = DemoStore(today="2011-03-01")
    long = DemoStore(today="2011-09-01")
    other = DemoStore(seed=7, today="2011-03-01")
    n = len(short.days)
    assert (long.days[:n] == short.days).all()
    assert set(short.ids) <= set(long.ids)
    cols = [long.pos[c] for c in short.ids]      # a later "today" may add listings
    for f in PRICES:
        np.testing.assert_array_equal(short.bar(f), long.bar(f)[:n, cols])
    np.testing.assert_array_equal(short.adj_factor(), long.adj_factor()[:n, cols])
    for name in ["pe_ratio", "total_assets", "walfare_payable"]:
        np.testing.assert_array_equal(short.factor(name), long.factor(name)[:n, cols])
    for name in ["momentum", "size"]:
        # cross-sectional scores: the wider panel only changes summation order
        np.testing.assert_allclose(short.style(name), long.style(name)[:n, cols],
                                   rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(short.st(), long.st()[:n, cols])
    np.testing.assert_array_equal(short.suspended(), long.suspended()[:n, cols])
    assert not np.array_equal(short.bar("close"), other.bar("close"), equal_nan=True)
    again = DemoStore(today="2011-03-01")
    np.testing.assert_array_equal(again.factor("pe_ratio"), short.factor("pe_ratio"))


def test_concurrent_calls_agree_with_serial_ones(small):
    ids = list(tessavo.all_instruments("CS").order_book_id[:80])
    names = ["pe_ratio", "market_cap", "revenue", "cash", "ebit", "goodwill"]

    def work(k):
        name = names[k % len(names)]
        return (tessavo.get_factor(ids, name, "2010-06-01", "2011-05-20", expect_df=True),
                tessavo.get_price(ids, "2010-06-01", "2011-05-20", fields=["close", "volume"],
                                  adjust_type="post_volume", expect_df=True))

    results, errors = [None] * 24, []

    def run(k):
        try:
            results[k] = work(k)
        except Exception as exc:   # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for k, (factor, price) in enumerate(results):
        ref_factor, ref_price = work(k)
        pd.testing.assert_frame_equal(factor, ref_factor)
        pd.testing.assert_frame_equal(price, ref_price)


def test_demo_market_follows_the_date(monkeypatch):
    saved = (_store._current, _store._factory)
    try:
        _store.use(None)
        first = _store.current()
        assert _store.current() is first
        later = first.today + np.timedelta64(3, "D")
        monkeypatch.setattr(_store, "_today", lambda: later)
        monkeypatch.setattr("tessavo._demo._today", lambda: later)
        rebuilt = _store.current()
        assert rebuilt is not first and rebuilt.today == later
        assert rebuilt.days[-1] < later and rebuilt.days[-1] >= first.days[-1]
        cols = [rebuilt.pos[c] for c in first.ids]
        n = len(first.days)
        np.testing.assert_array_equal(rebuilt.bar("close")[:n, cols], first.bar("close"))
    finally:
        _store._current, _store._factory = saved


def test_consumer_flows_on_the_demo_market():
    """The reshaping that the analysis side applies to the client's answers."""
    day = pd.Timestamp("2024-03-15")
    ids = tessavo.index_components(IDX, day)
    # style exposures of one date, the date level dropped in place
    style = tessavo.get_style_factor_exposure(ids, day, day, ["size", "beta"])
    style = style.reset_index("date", drop=True)
    assert list(style.index) == ids
    cap = tessavo.get_factor(ids, "market_cap", day, day, expect_df=True)["market_cap"]
    assert list(cap.droplevel("date").index) == ids
    # status flags through the raw queries
    cl = tessavo.client.get_client()
    d = 20240315
    st = cl.execute("get_st_days", ids, d, d)
    assert np.array([bool(st[i]) for i in ids]).dtype == bool
    # returns of post-adjusted closes, wide form
    prev = tessavo.get_previous_trading_date("2024-03-01")
    wide = tessavo.get_price(ids[:5], prev, day, fields="close", adjust_type="post")
    change = wide.pct_change(axis=0).iloc[1:]
    assert change.index[0] == pd.Timestamp("2024-03-01") and list(change.columns) == ids[:5]
    # industry code frame and the industry series, as the pipeline builds them
    zx = pd.DataFrame(cl.execute("__internal__zx2019_industry"),
                      columns=["first_industry_name", "order_book_id", "start_date"])
    zx = zx.sort_values(["order_book_id", "start_date"])
    codes = zx.copy()
    codes["first_industry_name"] = codes["first_industry_name"].astype("category").cat.codes
    frame = codes.pivot(index="start_date", columns="order_book_id",
                        values="first_industry_name").ffill().bfill().astype(int)
    assert frame.to_numpy().min() == 0 and frame.to_numpy().max() == 29
    names = zx.pivot(index="start_date", columns="order_book_id", values="first_industry_name")
    names = names.reindex(tessavo.get_trading_dates(names.index[0], names.index[-1]))
    series = names.ffill().bfill().reindex(index=pd.DatetimeIndex([day]), columns=ids).stack()
    tags = tessavo.get_instrument_industry(ids, source="citics_2019", date=day)
    assert series.droplevel(0).to_dict() == tags["first_industry_name"].to_dict()
    # the instruments table of the one-call analysis
    table = tessavo.all_instruments("CS")
    table = table[table.listed_date != "2999-12-31"]
    assert pd.to_datetime(table.listed_date).notna().all()
    assert table.de_listed_date.map(lambda s: int(s.replace("-", ""))).ge(0).all()
    # a benchmark's minute closes laid on minute stamps
    stamps = pd.date_range("2024-03-15 09:31", periods=30, freq="min")
    minute = tessavo.get_price(IDX, start_date=stamps[0].date(), end_date=stamps[-1].date(),
                               frequency="1m", fields=["close"], expect_df=True)["close"]
    laid = minute.droplevel("order_book_id").reindex(stamps)
    assert laid.notna().all()


def _members_by_rule(store, code, day):
    """The members of ``code`` on ``day``: its composition then, less instruments not listed."""
    eff, members = store.index_compositions(code)
    k = int(np.searchsorted(eff, day, "right")) - 1
    if k < 0:
        return []
    first, last = store.listing_bounds()
    return [c for c in members[k] if first[store.pos[c]] <= day < last[store.pos[c]]]


@pytest.mark.parametrize("code", [IDX, "000852.XSHG"])
def test_index_components_over_listings_and_rebalances(code):
    # years of answers, through rebalances, new listings and de-listings
    store = _store.current()
    span = tessavo.index_components(code, start_date="2008-01-01", end_date="2026-06-30")
    days = store.calendar[(store.calendar >= np.datetime64("2008-01-01"))
                          & (store.calendar <= np.datetime64("2026-06-30"))]
    assert list(span) == [pd.Timestamp(d) for d in days]
    assert all(k.unit == pd.Timestamp(days[0]).unit for k in span)
    for day, members in zip(days, span.values()):
        assert type(members) is list
        assert members == _members_by_rule(store, code, day), day
    assert len({tuple(v) for v in span.values()}) > 20


def test_repeated_answers_are_fresh_objects():
    def ask():
        return (tessavo.get_trading_dates("2024-01-02", "2024-03-29"),
                tessavo.index_components(IDX, start_date="2024-01-02", end_date="2024-03-29"),
                tessavo.index_components(IDX, "2024-03-01"))

    dates, span, members = ask()
    expected = [list(dates), {d: list(v) for d, v in span.items()}, list(members)]
    dates.clear()
    span[pd.Timestamp("2024-01-02")].append("999999.XSHE")
    next(iter(span.values())).clear()
    span.clear()
    members.reverse()
    assert list(ask()) == expected


def test_cells_read_alike_from_any_layout():
    from tessavo._api import _Cells

    rng = np.random.default_rng(0)
    table = rng.normal(size=(30, 12))
    cols = np.array([3, 0, 11, 4, 6])
    mask = rng.random((10, 5)) > 0.3
    cells = _Cells((7, 17), cols, mask)
    # instrument-major: every cell of the first instrument, then the next
    expected = [table[7 + t, cols[i]] for i in range(5) for t in range(10) if mask[t, i]]
    for layout in (table, np.asfortranarray(table)):
        np.testing.assert_array_equal(cells.of_table(layout), expected)
        block = layout[7:17][:, cols]
        np.testing.assert_array_equal(cells.of_block(np.asfortranarray(block)), expected)
        np.testing.assert_array_equal(cells.of_block(block), expected)


def test_long_index_keeps_the_instruments_and_days_that_occur():
    from tessavo._api import _Cells, _long_index

    store = _store.current()
    rng = np.random.default_rng(5)
    cols = np.array([5, 2, 9, 7])
    sparse = rng.random((12, 4)) > 0.6
    sparse[:, 1] = sparse[3] = sparse[-1] = False
    for mask in (np.ones((12, 4), dtype=bool), rng.random((12, 4)) > 0.5, sparse):
        cells = _Cells((30, 42), cols, mask)
        # instrument-major cells; each level cut to the values that occur, in its own order
        ii, tt = np.nonzero(mask.T)
        used_i, used_t = np.unique(ii), np.unique(tt)
        got = _long_index(store, cells)
        assert got.names == ["order_book_id", "date"]
        pd.testing.assert_index_equal(got.levels[0], pd.Index(store.ids[cols][used_i], dtype=object,
                                                              name="order_book_id"), exact=True)
        pd.testing.assert_index_equal(got.levels[1], store.day_index[30:42][used_t].rename("date"), exact=True)
        np.testing.assert_array_equal(got.codes[0], np.searchsorted(used_i, ii))
        np.testing.assert_array_equal(got.codes[1], np.searchsorted(used_t, tt))


@pytest.mark.parametrize("call", [
    lambda: tessavo.all_instruments("CS", date="2024-03-01"),
    lambda: tessavo.all_instruments(),
    lambda: tessavo.get_price(A, "2024-03-01", "2024-03-01", fields="volume"),
    lambda: tessavo.get_price(A, "2024-01-02", "2024-03-01", fields=["close", "volume"]),
    lambda: tessavo.get_price([A], "2024-01-02", "2024-03-01", fields=["close"], expect_df=True),
    # long answers of many instruments share the work of their index, not the index
    lambda: tessavo.get_price([A, B], "2024-01-02", "2024-03-01", fields=["close", "volume"], expect_df=True),
    lambda: tessavo.get_price([A, B], "2024-01-02", "2024-03-01", fields="open", skip_suspended=True,
                              expect_df=True),
    lambda: tessavo.get_price([B, A], "2024-01-02", "2024-03-01", fields="close"),
    lambda: tessavo.get_factor([A, B], ["pe_ratio", "market_cap"], "2024-01-02", "2024-03-01", expect_df=True),
    lambda: tessavo.get_instrument_industry([B, A], source="citics_2019", date="2024-03-01"),
])
def test_repeated_answers_are_copies(call):
    first = call()
    expected = first.copy()
    first.iloc[0] = first.iloc[-1]
    first.index.names = ["renamed"] * first.index.nlevels
    if isinstance(first, pd.DataFrame):
        first.columns.name = "renamed"
    again = call()
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(again, expected)
    else:
        pd.testing.assert_series_equal(again, expected)
    assert again.index.names == expected.index.names != first.index.names


# init hooks --------------------------------------------------------------------------
@pytest.mark.parametrize("func", [5, "f", None, True], ids=["int", "text", "None", "True"])
def test_on_init_refuses_what_is_no_function(monkeypatch, func):
    from tessavo import _hooks
    monkeypatch.setattr(_hooks, "_at_init", list(_hooks._at_init))
    hooks = list(_hooks._at_init)
    with pytest.raises(TypeError) as info:
        tessavo.on_init(func)
    assert str(info.value) == "func: expect a function to call after every init, got {!r} of type {}".format(
        func, type(func).__name__)
    # nothing kept: a later switch of store calls no such hook
    assert _hooks._at_init == hooks
    saved = (_store._current, _store._factory)
    try:
        tessavo.init()
    finally:
        _store._current, _store._factory = saved
