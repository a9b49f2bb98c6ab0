"""The pipeline on a researcher's own frames: their dates, their codes and the
records of a small store of their own."""
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats as sps

import tessavo
from tessavo import _store
from velmora.analysis import dorvash as dv
from velmora.analysis.winsorize import batch_winsorize_mad, winsorize_mad

# the store's trading days: weekdays less a closed week; bars up to the end of
# March, the calendar on to the end of the year
HOLIDAYS = pd.bdate_range("2023-01-23", "2023-01-27")
CALENDAR = pd.bdate_range("2023-01-02", "2023-12-29").difference(HOLIDAYS)
DAYS = CALENDAR[CALENDAR <= "2023-03-31"]
CODES = ["00000{}.XSHE".format(i) for i in range(1, 9)]
GONE = CODES[0]                          # de-listed on 2023-02-15: its last bar is the 14th
DE_LISTED = pd.Timestamp("2023-02-15")
GAP = (CODES[1], pd.Timestamp("2023-02-08"))     # a day without a bar inside a stock's life
# a suspension without bars, 2023-03-08 to 03-10: the stock trades again on the 13th
PAUSED = (CODES[6], pd.bdate_range("2023-03-08", "2023-03-10"))
# in the "stale" store: de-listed on 2023-02-22 with a bar on that day and a
# stale one on 03-03, so only its de-listing date says it has gone
STALE = (CODES[7], pd.Timestamp("2023-02-22"), pd.Timestamp("2023-03-03"))


def _closes():
    rng = np.random.default_rng(3)
    moves = rng.normal(0.001, 0.02, (len(DAYS), len(CODES)))
    return pd.DataFrame(10 * np.exp(np.cumsum(moves, axis=0)), index=DAYS, columns=CODES)


def write_store(path, sws):
    """The tables of a store as the README describes them, with the given "sws"
    records (order_book_id, start_date, version)."""
    pd.DataFrame({"date": CALENDAR}).to_parquet(path / "calendar.parquet")
    pd.DataFrame({"order_book_id": CODES, "symbol": CODES, "type": "CS", "exchange": "XSHE",
                  "listed_date": "2020-01-02",
                  "de_listed_date": [DE_LISTED.strftime("%Y-%m-%d")] + ["0000-00-00"] * (len(CODES) - 1),
                  }).to_parquet(path / "instruments.parquet")
    long = _closes().stack().rename("close").rename_axis(["date", "order_book_id"]).reset_index()
    long = long[~((long.order_book_id == GONE) & (long.date >= DE_LISTED))]
    long = long[~((long.order_book_id == GAP[0]) & (long.date == GAP[1]))]
    long = long[~((long.order_book_id == PAUSED[0]) & long.date.isin(PAUSED[1]))]
    for field in ("open", "high", "low"):
        long[field] = long["close"]
    long = long.assign(volume=1e6, total_turnover=1e7, num_trades=100.0, adj_factor=1.0)
    long.to_parquet(path / "daily_bars.parquet")
    records = pd.DataFrame(sws, columns=["order_book_id", "start_date", "version"])
    records = records.assign(source="sws", first_industry_code="801010",
                             first_industry_name="农林牧渔", start_date=pd.to_datetime(records.start_date))
    records.to_parquet(path / "industries.parquet")


def write_stale_store(path, sws):
    """The store of ``write_store`` with the stock of ``STALE`` de-listed, its
    bars ending on its de-listing date but for one stale bar after it."""
    write_store(path, sws)
    code, de_listed, stale = STALE
    table = pd.read_parquet(path / "instruments.parquet")
    table.loc[table.order_book_id == code, "de_listed_date"] = de_listed.strftime("%Y-%m-%d")
    table.to_parquet(path / "instruments.parquet")
    bars = pd.read_parquet(path / "daily_bars.parquet")
    gone = (bars.order_book_id == code) & (bars.date > de_listed) & (bars.date != stale)
    bars[~gone].to_parquet(path / "daily_bars.parquet")


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """Three stores alike but for their "sws" records: valid ones for every
    stock; all of version 3 from 2010 on (each dropped by the version rule);
    valid ones only for a stock outside the frames. A fourth, "stale", has
    the valid records and a stale bar after a de-listing."""
    made = {}
    valid = [(code, "2022-01-04", 3) for code in CODES]
    for name, sws in [
        ("valid", valid),
        ("all_dropped", [(code, "2010-01-04", 3) for code in CODES]),
        ("others_only", [(code, "2010-01-04", 3) for code in CODES[:5]]
         + [(CODES[-1], "2022-01-04", 3)]),
    ]:
        path = tmp_path_factory.mktemp(name)
        write_store(path, sws)
        made[name] = path
    made["stale"] = tmp_path_factory.mktemp("stale")
    write_stale_store(made["stale"], valid)
    return made


@pytest.fixture
def store(stores):
    """The "valid" store in use for the test; the previous store after it."""
    saved = (_store._current, _store._factory)
    tessavo.init(stores["valid"])
    yield stores
    _store.use(None)
    _store._current, _store._factory = saved


def _factor(dates, codes=CODES[:6], seed=1):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.standard_normal((len(dates), len(codes))), index=dates, columns=codes)


class _Keep(dv.FactorAnalyser):
    """Keeps what the engine hands its analysers."""

    def analysis(self, factor_data, returns, periods, ascending=True):
        return factor_data, returns


def _engine(*steps):
    engine = dv.FactorAnalysisEngine()
    for step in steps:
        engine.append(step)
    return engine


def _full_run(factor, returns="daily", periods=(1, 3)):
    engine = _engine(("ic", dv.ICAnalysis()), ("quantile", dv.QuantileReturnAnalysis(quantile=3)),
                     ("factor", dv.FactorReturnAnalysis()))
    result = engine.analysis(factor, returns, periods=list(periods))
    return [result["ic"].ic, result["quantile"].quantile_returns, result["quantile"].quantile_turnover,
            result["factor"].factor_returns]


def _silent_then_warned(run, clean, faulty):
    """``run`` of a clean frame, which warns of nothing, and of a faulty one,
    with the messages of its warnings."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        want = run(clean)
    with pytest.warns(UserWarning) as record:
        got = run(faulty)
    return want, got, [str(w.message) for w in record]


# -- the dates of a frame with "daily" returns --------------------------------------------------
def _weekly(days):
    return days[~days.to_period("W").duplicated()]


def _monthly(days):
    return days[~days.to_period("M").duplicated()]


@pytest.mark.parametrize("dates, skipped, count, total", [
    (_weekly(DAYS[DAYS >= "2023-02-01"]), "2023-02-02", 30, 39),
    (_monthly(DAYS), "2023-01-03", 35, 38),
    (DAYS[:15].delete(7), "2023-01-11", 1, 15),
], ids=["weekly", "monthly", "one day missing"])
def test_daily_refuses_frames_that_skip_trading_days(store, monkeypatch, dates, skipped, count, total):
    asked = []
    monkeypatch.setattr(tessavo, "get_price", lambda *a, **k: asked.append(k))
    with pytest.raises(ValueError) as info:
        _engine(("keep", _Keep())).analysis(_factor(dates), "daily")
    assert str(info.value) == (
        "factor_data: its dates skip {} of the {} trading days from {} to {} (the first skipped is {}), "
        'but returns="daily" gives the return from one trading day to the next: pass a daily frame with a '
        "row for every trading day, or a returns frame laid out like the factor's rows".format(
            count, total, dates[0].strftime("%Y-%m-%d"), dates[-1].strftime("%Y-%m-%d"), skipped))
    assert asked == []              # refused before any price is read


def test_a_returns_frame_is_taken_as_given(store):
    dates = _weekly(DAYS)
    returns = _factor(dates, seed=2) * 0.01
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        factor_data, seen = _engine(("keep", _Keep())).analysis(_factor(dates), returns)["keep"]
    assert seen is returns and factor_data.index.equals(dates)


def test_daily_leaves_out_rows_on_non_trading_dates(store):
    trading = _factor(DAYS[DAYS >= "2023-01-09"][:30])
    # every calendar day, weekends and the closed week repeating the last trading day's values
    calendar_days = trading.reindex(pd.date_range(trading.index[0], trading.index[-1]), method="ffill")
    want, got, messages = _silent_then_warned(_full_run, trading, calendar_days)
    assert messages == [
        'factor_data: 17 rows fall on non-trading dates (the first 2023-01-14) and are left out; '
        'returns="daily" gives the return from one trading day to the next']
    for g, w in zip(got, want):
        pd.testing.assert_frame_equal(g, w)
    assert want[1].loc["q1", "P_1"].iloc[1:].ne(0).all()


def test_daily_refuses_a_frame_without_a_trading_date(store):
    weekend = _factor(pd.DatetimeIndex(["2023-01-07", "2023-01-08", "2023-01-25"]))
    with pytest.raises(ValueError) as info:
        _engine(("keep", _Keep())).analysis(weekend, "daily")
    assert str(info.value) == ('factor_data: none of its 3 dates (2023-01-07 to 2023-01-25) is a trading '
                               'date; returns="daily" gives the return from one trading day to the next')


def _twice_a_day(days, *times):
    return pd.DatetimeIndex([day + pd.Timedelta(t) for day in days for t in times])


_INTRADAY = ('; the rows are intraday (the first at {}), but returns="daily" gives the return from one '
             "trading day to the next: pass a returns frame laid out like the factor's rows")


@pytest.mark.parametrize("times, detail", [
    (("0h", "9h30min"), _INTRADAY.format("2023-01-03 09:30:00")),
    (("9h31min", "9h32min"), _INTRADAY.format("2023-01-03 09:31:00")),
    # on the hour: a day's stamp at its time of day, so two of them are refused as repeats
    (("0h", "15h"), "; the rows are intraday (the first at 2023-01-03 15:00:00)"),
], ids=["midnight and 09:30", "minute bars", "midnight and 15:00"])
def test_daily_refuses_several_stamps_on_a_date(store, monkeypatch, times, detail):
    stamps = _twice_a_day(DAYS[1:12], *times)
    asked = []
    monkeypatch.setattr(tessavo, "get_price", lambda *a, **k: asked.append(k))
    with pytest.raises(ValueError) as info:
        _engine(("keep", _Keep())).analysis(_factor(stamps), "daily")
    assert str(info.value) == ("factor_data: several stamps on one date: 2023-01-03, 2023-01-04, 2023-01-05, "
                               "2023-01-06, 2023-01-09 and 6 more" + detail)
    assert asked == []              # refused before any price is read


def test_intraday_rows_pair_with_a_returns_frame_at_their_stamps(store):
    stamps = _twice_a_day(DAYS[1:12], "0h", "9h30min")
    factor, returns = _factor(stamps), _factor(stamps, seed=2) * 0.01
    ic = _engine(("ic", dv.ICAnalysis())).analysis(factor, returns)["ic"].ic["P_1"]
    assert ic.index.equals(stamps) and ic.iloc[:-1].notna().all()


# -- the daily returns --------------------------------------------------------------------------
def test_daily_returns_end_with_the_last_bar(store):
    dates = DAYS[(DAYS >= "2023-02-01") & (DAYS <= "2023-03-10")]
    factor = _factor(dates, CODES[:6])               # the de-listed stock keeps its values
    _, returns = _engine(("keep", _Keep())).analysis(factor, "daily")["keep"]
    close = _closes()
    expected = close.pct_change().loc[dates[0]:]
    expected.loc[expected.index >= DE_LISTED, GONE] = np.nan
    # inside a stock's life a day without a bar carries the close: no move, then both days' move
    gap_day = GAP[1]
    expected.loc[gap_day, GAP[0]] = 0.0
    after = expected.index[expected.index.get_loc(gap_day) + 1]
    expected.loc[after, GAP[0]] = close.loc[after, GAP[0]] / close.loc[:gap_day, GAP[0]].iloc[-2] - 1
    assert returns.index[-1] == DAYS[DAYS.get_loc(dates[-1]) + 1]
    np.testing.assert_allclose(returns[CODES[:6]].to_numpy(), expected.loc[returns.index, CODES[:6]].to_numpy(),
                               rtol=1e-12)

    # the de-listed stock takes no part in the IC once it has no bar
    ic = _engine(("ic", dv.ICAnalysis())).analysis(factor, "daily")["ic"].ic["P_1"]
    day = DAYS[DAYS.get_loc(DE_LISTED) + 3]
    others = CODES[1:6]
    assert ic[day] == pytest.approx(sps.spearmanr(factor.loc[day, others], returns.shift(-1).loc[day, others])[0])


@pytest.mark.parametrize("store_name, code, first_out, first_missing", [
    ("valid", GONE, "2023-02-14", DE_LISTED),               # the last bar ends it
    ("stale", STALE[0], "2023-02-21", STALE[1]),            # its de-listing date does
], ids=["last bar", "de-listing date"])
def test_daily_leaves_an_ended_stock_out_of_every_step(store, store_name, code, first_out, first_missing):
    # a stock that has gone takes no group, weight or rank from the value it
    # had on its last day on: the run equals one on a frame without those values
    tessavo.init(store[store_name])
    dates = DAYS[(DAYS >= "2023-02-01") & (DAYS <= "2023-03-10")]
    codes = [code] + CODES[1:6]
    factor = _factor(dates, codes, seed=4)
    cut = factor.copy()
    cut.loc[first_out:, code] = np.nan

    def run(frame):
        engine = _engine(("winsorize", dv.Winzorization("mad")), ("normalize", dv.Normalization()),
                         ("ic", dv.ICAnalysis(max_decay=3)), ("quantile", dv.QuantileReturnAnalysis(quantile=3)),
                         ("keep", _Keep()), ("factor", dv.FactorReturnAnalysis()))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = engine.analysis(frame, "daily", periods=[1, 3], keep_preprocess_result=True)
        return result, [str(w.message) for w in caught]

    (got, got_told), (want, want_told) = run(factor), run(cut)
    assert got_told == want_told
    kept, returns = got["keep"]
    assert kept[code].loc[:first_out].iloc[:-1].notna().all() and kept.loc[first_out:, code].isna().all()
    assert returns.loc[first_missing:, code].isna().all()
    assert returns.loc[:first_missing, code].iloc[:-1].notna().all()
    for name in ("winsorize", "normalize"):
        pd.testing.assert_frame_equal(got[name], want[name])
    pd.testing.assert_frame_equal(got["ic"].ic, want["ic"].ic)
    pd.testing.assert_frame_equal(got["ic"].ic_decay, want["ic"].ic_decay)
    for name in ("quantile_returns", "quantile_turnover", "top_minus_bottom_returns", "quantile_detail"):
        pd.testing.assert_frame_equal(getattr(got["quantile"], name), getattr(want["quantile"], name))
    pd.testing.assert_frame_equal(got["factor"].factor_returns, want["factor"].factor_returns)


def test_daily_returns_of_a_suspension_at_the_window_end_carry_the_close(store):
    # the window's bars end with the suspension; the store's go on after it
    dates = DAYS[(DAYS >= "2023-02-01") & (DAYS <= "2023-03-08")]
    factor = _factor(dates, [GONE, CODES[5], PAUSED[0]])
    _, returns = _engine(("keep", _Keep())).analysis(factor, "daily")["keep"]
    assert returns.index[-1] == pd.Timestamp("2023-03-09")
    assert (returns.loc["2023-03-08":, PAUSED[0]] == 0).all()
    assert returns.loc[returns.index >= DE_LISTED, GONE].isna().all()
    assert returns.loc[returns.index < DE_LISTED, GONE].notna().all()


def test_daily_warns_of_codes_without_prices(store):
    dates = DAYS[(DAYS >= "2023-02-01") & (DAYS <= "2023-02-28")]
    codes = CODES[:6] + ["00000{}.SZ".format(i) for i in range(1, 8)] + ["600000.SZ"]
    factor = _factor(dates, codes)
    factor["600000.SZ"] = np.nan                     # no factor value: nothing is lost
    with pytest.warns(UserWarning) as record:
        _, returns = _engine(("keep", _Keep())).analysis(factor, "daily")["keep"]
    assert [str(w.message) for w in record] == [
        "7 instrument codes have no prices from 2023-01-31 to 2023-03-01 and are left out: 000001.SZ, "
        "000002.SZ, 000003.SZ, 000004.SZ, 000005.SZ and 2 more (codes the data client does not know, or "
        "dates outside its data)"]
    assert list(returns.columns) == CODES[:6]


def test_daily_leaves_codes_without_prices_out_of_every_step(store):
    # three priced stocks and four groups: every date is thin once the two
    # codes without prices are left out, as the warning says they are
    dates = DAYS[(DAYS >= "2023-02-01") & (DAYS <= "2023-02-28")]
    priced = _factor(dates, CODES[1:4])
    both = pd.concat([priced, _factor(dates, ["000011.SZ", "000012.SZ"], seed=9)], axis=1)

    def run(frame):
        engine = _engine(("normalize", dv.Normalization()), ("ic", dv.ICAnalysis()),
                         ("quantile", dv.QuantileReturnAnalysis(quantile=4)),
                         ("factor", dv.FactorReturnAnalysis()))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = engine.analysis(frame, "daily", periods=[1, 3], keep_preprocess_result=True)
        return result, [str(w.message) for w in caught]

    want, want_told = run(priced)
    got, got_told = run(both)
    assert want_told == [
        "quantile: on 19 dates (the first 2023-02-01, with 3 stocks) fewer stocks have a factor value than "
        "the 4 groups; some groups stay empty there"]
    assert got_told == [
        "2 instrument codes have no prices from 2023-01-31 to 2023-03-03 and are left out: 000011.SZ, "
        "000012.SZ (codes the data client does not know, or dates outside its data)"] + want_told
    pd.testing.assert_frame_equal(got["normalize"][CODES[1:4]], want["normalize"])
    assert got["normalize"][["000011.SZ", "000012.SZ"]].isna().all().all()
    pd.testing.assert_frame_equal(got["ic"].ic, want["ic"].ic)
    for name in ("quantile_returns", "quantile_turnover"):
        pd.testing.assert_frame_equal(getattr(got["quantile"], name), getattr(want["quantile"], name))
    pd.testing.assert_frame_equal(got["quantile"].quantile_detail[CODES[1:4]], want["quantile"].quantile_detail)
    pd.testing.assert_frame_equal(got["factor"].factor_returns, want["factor"].factor_returns)


@pytest.mark.parametrize("periods", [[1000], [1, 45]])
def test_daily_periods_longer_than_the_data(store, periods):
    dates = DAYS[(DAYS >= "2023-02-01") & (DAYS <= "2023-02-28")]
    with pytest.raises(ValueError) as info:
        _engine(("ic", dv.ICAnalysis())).analysis(_factor(dates), "daily", periods=periods)
    # the bars end on 2023-03-31, 42 trading days after 2023-02-01
    assert str(info.value) == (
        "periods: a holding period of {} is more than the data allow: the prices run 42 trading days past "
        "the first date of factor_data (2023-02-01); the largest period is 42".format(max(periods)))
    result = _engine(("ic", dv.ICAnalysis())).analysis(_factor(dates), "daily", periods=42)
    assert result["ic"].ic["P_42"].notna().tolist() == [True] + [False] * (len(dates) - 1)


# -- "sws" records that the version rule drops -----------------------------------------------------
@pytest.mark.parametrize("store_name, text", [
    ("all_dropped", 'source "sws": the version rule dropped all 8 records (each start date keeps the '
                    "version of its band: version 1 up to 2014-01-01, 2 up to 2021-07-31, 3 after)"),
    ("others_only", 'source "sws": no record for any of the 5 instruments (000002.XSHE, 000003.XSHE, '
                    "000004.XSHE, 000005.XSHE, 000006.XSHE); the version rule dropped 4 of their 4 records "
                    "(each start date keeps the version of its band: version 1 up to 2014-01-01, 2 up to "
                    "2021-07-31, 3 after)"),
])
@pytest.mark.parametrize("step", [
    lambda: dv.Neutralization(industry="sws", style_factors=None),
    lambda: dv.ICAnalysis(industry_classification="sws"),
], ids=["Neutralization", "ICAnalysis"])
def test_sws_records_the_version_rule_drops(store, step, store_name, text):
    dates = DAYS[(DAYS >= "2023-02-01") & (DAYS <= "2023-02-28")]
    factor = _factor(dates, CODES[1:6])
    returns = factor * 0.01

    def run():
        return _engine(("step", step())).analysis(factor, returns, keep_preprocess_result=True)["step"]

    good = run()             # the valid store's tables, now in the three-hour caches
    tessavo.init(store[store_name])
    with pytest.raises(ValueError) as info:
        run()
    assert str(info.value) == text
    tessavo.init(store["valid"])
    again = run()
    if isinstance(good, pd.DataFrame):
        pd.testing.assert_frame_equal(again, good)
        assert not np.allclose(good.to_numpy(), factor.to_numpy())   # one industry: demeaned
    else:
        pd.testing.assert_frame_equal(again.ic_industry_distribute, good.ic_industry_distribute)


# -- what the preprocessors see ------------------------------------------------------------------
def test_mad_winzorization_says_where_ties_took_the_signal():
    dates = pd.bdate_range("2024-01-02", periods=4)
    values = np.array([[0.0, 0.0, 0.0, 0.5, 2.0],          # three of five tie: every value the median
                       [1.0, 2.0, 3.0, 4.0, 5.0],
                       [7.0, 7.0, 7.0, 7.0, np.nan],       # nothing to lose
                       [0.0, 0.0, 0.0, -1.0, np.nan]])     # three of four tie
    frame = pd.DataFrame(values, index=dates, columns=list("abcde"))
    with pytest.warns(UserWarning) as record:
        out = dv.Winzorization("mad").process(frame)
    assert [str(w.message) for w in record] == [
        "winzorization: on 2 dates (the first 2024-01-02) more than half the values tie, so the median "
        "absolute deviation is 0 and every value there became the median; Winzorization(\"percentile\") "
        "or Winzorization(\"none\") keeps the signal"]
    assert (out.iloc[0] == 0).all() and out.iloc[1].tolist() == values[1].tolist()
    # the kernels themselves stay silent
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pd.testing.assert_frame_equal(batch_winsorize_mad(frame), out)
        winsorize_mad(frame.iloc[0])
        for method in ("percentile", "std", "none"):
            dv.Winzorization(method).process(frame)


@pytest.mark.parametrize("preprocessor", [
    lambda: dv.Winzorization("mad"),
    lambda: dv.Winzorization("percentile"),
    lambda: dv.Normalization(),
    lambda: dv.Neutralization(industry=None, style_factors=None, other_factors=[_factor(DAYS[:20], seed=7)]),
], ids=["mad", "percentile", "normalization", "neutralization"])
def test_infinite_values_are_missing_before_the_preprocessors(preprocessor):
    factor = _factor(DAYS[:20])
    returns = _factor(DAYS[:20], seed=5) * 0.01
    infinite = factor.copy()
    infinite.iloc[4, 2] = np.inf
    infinite.iloc[9, 0] = -np.inf
    missing = infinite.mask(np.isinf(infinite))

    def run(frame):
        engine = _engine(("pre", preprocessor()), ("ic", dv.ICAnalysis(rank_ic=False)))
        return engine.analysis(frame, returns, keep_preprocess_result=True)

    want, got, messages = _silent_then_warned(run, missing, infinite)
    assert messages == [
        "factor_data: 2 infinite values (+inf/-inf) are treated as missing (the first on 2023-01-06, "
        "000003.XSHE)."]
    pd.testing.assert_frame_equal(got["pre"], want["pre"])
    pd.testing.assert_frame_equal(got["ic"].ic, want["ic"].ic)
    assert got["ic"].ic["P_1"].iloc[:-1].notna().all()


def test_one_infinite_value_is_told_in_the_singular():
    factor = _factor(DAYS[:20])
    factor.iloc[4, 2] = np.inf
    engine = _engine(("ic", dv.ICAnalysis(rank_ic=False)))
    with pytest.warns(UserWarning) as record:
        engine.analysis(factor, _factor(DAYS[:20], seed=5) * 0.01)
    assert "factor_data: 1 infinite value (+inf/-inf) is treated as missing (the first on 2023-01-06, " \
           "000003.XSHE)." in [str(w.message) for w in record]


# -- the neutralization's own regressor frames ------------------------------------------------
_SPAN = DAYS[:10]


def _neutralized(factor, *others):
    """The residuals of ``factor`` on ``others`` and a constant, through the engine."""
    engine = _engine(("neutral", dv.Neutralization(industry=None, style_factors=None,
                                                   other_factors=list(others))), ("keep", _Keep()))
    return engine.analysis(factor, _factor(_SPAN, seed=5) * 0.01, keep_preprocess_result=True)["neutral"]


def _least_squares(factor, other):
    out = np.full(factor.shape, np.nan)
    for row, (y, x) in enumerate(zip(factor.to_numpy(), other.to_numpy())):
        design = np.column_stack([x, np.ones_like(x)])
        out[row] = y - design @ np.linalg.lstsq(design, y, rcond=None)[0]
    return out


def _at_15(frame):
    return frame.set_axis(frame.index + pd.Timedelta(hours=15))


def _in_utc(frame):
    return frame.set_axis(frame.index.tz_localize("Asia/Shanghai").tz_convert("UTC"))


def _as_given(frame):
    return frame


@pytest.mark.parametrize("for_factor, for_other", [
    (_at_15, _at_15),
    (_in_utc, _in_utc),
    (lambda frame: frame.set_axis(frame.index.tz_localize("Asia/Shanghai")), _at_15),
    (_as_given, _at_15),
    (_as_given, _in_utc),
    (_as_given, lambda frame: frame.iloc[::-1, ::-1]),
], ids=["15:00", "UTC", "Shanghai and 15:00", "regressor at 15:00", "regressor in UTC",
        "regressor reversed"])
def test_regressor_frames_are_dated_as_the_factor(for_factor, for_other):
    factor, other = _factor(_SPAN), _factor(_SPAN, seed=7)
    want = _neutralized(factor, other)
    np.testing.assert_allclose(want.to_numpy(), _least_squares(factor, other), rtol=0, atol=1e-13)
    got = _neutralized(for_factor(factor), for_other(other))
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())
    # the step called on its own dates the factor for its regressors too
    step = dv.Neutralization(industry=None, style_factors=None, other_factors=[for_other(other)])
    alone = step.process(for_factor(factor))
    np.testing.assert_array_equal(alone.to_numpy(), want.to_numpy())
    assert alone.index.equals(for_factor(factor).index)


class _Record(dv.FactorPreprocessor):
    def __init__(self):
        self.calls = 0

    def process(self, factor_data):
        self.calls += 1
        return factor_data


_CODES_OUT = ", ".join(CODES[:5]) + " and 1 more"


@pytest.mark.parametrize("others, message", [
    ([_factor(_SPAN.strftime("%Y-%m-%d"))],
     "other_factors[0]: expect index type=pd.DatetimeIndex, got <class 'pandas.Index'>; turn string dates "
     "into dates with pd.to_datetime"),
    ([_factor(_SPAN, seed=7), _factor(_SPAN, range(6))],
     "other_factors[1]: no instrument in common with factor_data: factor_data has {}, other_factors[1] has "
     "0, 1, 2, 3, 4 and 1 more".format(_CODES_OUT)),
    ([None, _factor(DAYS[20:30])],
     "other_factors[1]: no date in common with factor_data: factor_data runs from 2023-01-02 to 2023-01-13, "
     "other_factors[1] from 2023-02-06 to 2023-02-17"),
    # a value on a code the factor lacks, none on the one it shares
    ([pd.DataFrame({CODES[0]: [np.nan], CODES[7]: [1.0]}, index=_SPAN[:1])],
     "other_factors[0]: no finite value on the dates and instruments of factor_data"),
    ([_factor(_SPAN.append(_SPAN[:1]))], "other_factors[0]: repeated dates: 2023-01-02"),
    ([_factor(_SPAN).astype(object)], "other_factors[0]: values must be numeric, got dtype object in "
                                   "{}".format(_CODES_OUT)),
    (_factor(_SPAN), "other_factors: expect a list of DataFrames, got <class 'pandas.DataFrame'>"),
], ids=["date strings", "integer codes", "other dates", "no value met", "repeated dates", "text",
        "a frame for the list"])
def test_a_regressor_that_misses_the_factor_is_refused_before_any_step(others, message):
    record = _Record()
    engine = _engine(("record", record), ("neutral", dv.Neutralization(industry=None, style_factors=None,
                                                                       other_factors=others)))
    with pytest.raises(ValueError) as info:
        engine.analysis(_factor(_SPAN), _factor(_SPAN, seed=5) * 0.01)
    assert str(info.value) == message
    assert record.calls == 0
    with pytest.raises(ValueError) as info:
        dv.Neutralization(industry=None, style_factors=None, other_factors=others).process(_factor(_SPAN))
    assert str(info.value) == message


def test_infinite_regressor_values_are_told_and_missing():
    factor, other = _factor(_SPAN), _factor(_SPAN, seed=7)
    infinite = other.copy()
    infinite.iloc[3, 1] = np.inf
    infinite.iloc[6, 4] = -np.inf
    want, got, messages = _silent_then_warned(lambda frame: _neutralized(factor, frame),
                                              infinite.mask(np.isinf(infinite)), infinite)
    assert messages == ["other_factors[0]: 2 infinite values (+inf/-inf) are treated as missing (the first "
                        "on 2023-01-05, 000002.XSHE)."]
    pd.testing.assert_frame_equal(got, want)
    assert got.iloc[3].isna().tolist() == [False, True, False, False, False, False]


# -- the quantile step ----------------------------------------------------------------------------
@pytest.mark.parametrize("quantile, told", [
    (5, ["quantile: on 2 dates (the first 2023-01-04, with 2 stocks) fewer stocks have a factor value "
         "than the 5 groups; some groups stay empty there"]),
    (3, ["quantile: on 1 date (2023-01-04, with 2 stocks) fewer stocks have a factor value than the 3 "
         "groups; some groups stay empty there"]),
    (2, []),
])
def test_quantile_warns_once_of_dates_with_fewer_stocks_than_groups(quantile, told):
    factor = _factor(DAYS[:8])
    factor.iloc[2, 2:] = np.nan          # 2 stocks on the third date
    factor.iloc[5, 4:] = np.nan          # 4 on the sixth
    factor.iloc[6, :] = np.nan           # none on the seventh: no groups at all
    factor.iloc[7, 1:] = np.nan          # the last date forms no groups
    returns = _factor(DAYS[:8], seed=4) * 0.01
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dv.QuantileReturnAnalysis(quantile=quantile).analysis(factor, returns, [1])
    assert [str(w.message) for w in caught] == told


# -- where the warnings point ----------------------------------------------------------------------
def _told_where(call):
    """The warnings of ``call``: their first two words, and the file and line each points at."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [str(w.message).split(" ")[:2] for w in caught], {(w.filename, w.lineno) for w in caught}


def _tied(dates, codes):
    """Three of four values tie on every date; one +inf."""
    frame = pd.DataFrame(0.0, index=dates, columns=codes)
    frame.iloc[:, 3] = 1.0
    frame.iloc[2, 0] = np.inf
    return frame


def test_every_warning_points_at_the_line_that_called_the_engine(store):
    # a row on a Sunday, a +inf, a code without prices, ties under the MAD clipping,
    # a period as long as the frame, fewer stocks than groups: each warning is
    # attributed to the caller's line, as a researcher's warning filters expect
    days = DAYS[(DAYS >= "2023-02-01") & (DAYS <= "2023-02-10")]
    factor = _tied(days.append(pd.DatetimeIndex(["2023-02-05"])).sort_values(), CODES[1:5] + ["000011.SZ"])
    # a date whose four values keep their spread: fewer stocks than groups (the
    # clipped dates are all equal and form no groups)
    factor.iloc[1, :4] = [0.0, 1.0, 2.0, 3.0]
    engine = _engine(("winsorize", dv.Winzorization()), ("quantile", dv.QuantileReturnAnalysis(quantile=5)))
    call = lambda: engine.analysis(factor, "daily", periods=[1, len(days)])  # noqa: E731
    words, places = _told_where(call)
    assert words == [["factor_data:", "1"], ["factor_data:", "1"], ["1", "instrument"],
                     ["winzorization:", "on"], ["Invalid", "periods"], ["quantile:", "on"]]
    assert places == {(__file__, call.__code__.co_firstlineno)}


_DAYS = DAYS[:8]


@pytest.mark.parametrize("call, told", [
    (lambda f, r: dv.QuantileReturnAnalysis(quantile=5).analysis(f, r, [1, len(_DAYS)]),
     [["factor_data:", "1"], ["Invalid", "periods"], ["quantile:", "on"]]),
    (lambda f, r: dv.Winzorization().process(f), [["winzorization:", "on"]]),
    (lambda f, r: dv.ICAnalysis().analysis(f, r, [1]), [["factor_data:", "1"]]),
    (lambda f, r: dv.FactorReturnAnalysis().analysis(f, r, [1]), [["factor_data:", "1"]]),
    (lambda f, r: dv.Neutralization(industry=None, style_factors=None, other_factors=[f]).process(r),
     [["other_factors[0]:", "1"]]),
], ids=["quantile", "winzorization", "ic", "factor returns", "neutralization"])
def test_a_step_called_directly_warns_at_its_callers_line(call, told):
    factor = _tied(_DAYS, CODES[1:5])
    words, places = _told_where(lambda: call(factor, _factor(_DAYS, CODES[1:5], seed=5) * 0.01))
    assert words == told
    assert places == {(__file__, call.__code__.co_firstlineno)}
