"""One-call factor analysis on a small hand-made data source: exact values,
argument checks, messages and the helpers of the module."""
import datetime
import functools
import inspect
import json
import logging
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import browser
import pelinor_support as support
import tessavo
from velmora.analysis import _checks, _pelinor_dates, pelinor
from velmora.analysis.feluspa import AnalysisDataSource
from velmora.exception import InvalidArgument, VelmoraUserException

DATES = pd.DatetimeIndex(tessavo.get_trading_dates("2024-03-04", "2024-03-15"))  # 10 days
A, B, C, D, E, F = "000001.XSHE", "000002.XSHE", "600000.XSHG", "600001.XSHG", "000003.XSHE", "600002.XSHG"


def _prices(codes, returns):
    """Close prices from 10 on, with the given daily returns (rows = DATES[1:])."""
    r = np.vstack([np.zeros(len(codes)), np.asarray(returns, dtype=float)])
    return pd.DataFrame(10.0 * np.cumprod(1 + r, axis=0), index=DATES[:len(r)], columns=codes)


@pytest.fixture
def four(monkeypatch):
    """Four stocks in two industries with returns on every day."""
    rng = np.random.default_rng(7)
    codes = [A, B, C, D]
    prices = _prices(codes, rng.normal(0, 0.02, (len(DATES) - 1, 4)))
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes))
    return support.StubSource(DATES, prices, {A: "银行", B: "银行", C: "电子", D: "电子"})


def _frame(rows, codes, dates=DATES):
    return pd.DataFrame(np.asarray(rows, dtype=float), index=dates[:len(rows)], columns=codes)


def _fwd(source, codes, i, j):
    p = source.prices[codes]
    return (p.iloc[j] / p.iloc[i] - 1).to_numpy()


PLAIN = dict(shift=0, quantile=2, winzorization="none", normalization=False)


# ---------------------------------------------------------------- exact values
def test_hand_worked_dates(four):
    codes = [A, B, C, D]
    factor = _frame([[1, 2, 3, 4], [4, 3, 2, 1], [4, 3, 1, 2]], codes)
    res = pelinor.factor_analysis(factor, four, 1, **PLAIN)

    test_dates = DATES[:3]
    r = [_fwd(four, codes, i, i + 1) for i in range(4)]
    w0 = np.array([0.375, 0.125, -0.125, -0.375])
    assert res.total_return.index.equals(DATES[:4])          # the more-index road
    np.testing.assert_allclose(res.total_return.to_numpy(),
                               [0, w0 @ r[0], -w0 @ r[1], np.array([-.375, -.125, .375, .125]) @ r[2]],
                               rtol=1e-14)
    for i, f in enumerate([[1, 2, 3, 4], [4, 3, 2, 1], [4, 3, 1, 2]]):
        expected = stats.spearmanr(-np.array(f, dtype=float), r[i])[0]
        assert res.ic[test_dates[i]] == pytest.approx(expected, abs=1e-15)
    # q0 is the small side when ascending: {A, B}, then {C, D} twice
    qfr = res.quantile_factor_returns
    assert list(qfr.index) == ["q0", "q1"] and qfr.columns.equals(test_dates)
    assert (qfr.iloc[:, 0] == 0).all()
    assert qfr.loc["q0", test_dates[1]] == pytest.approx(r[0][:2].mean())
    assert qfr.loc["q0", test_dates[2]] == pytest.approx((1 + r[0][:2].mean()) * (1 + r[1][2:].mean()) - 1)
    # every member of both groups moved on the second date, none on the third
    assert res.quantile_turnover.to_dict() == {test_dates[1]: {"q0": 1.0, "q1": 1.0},
                                               test_dates[2]: {"q0": 0.0, "q1": 0.0}}
    # decay: the first date has three rows of returns from its own row, so lags 1 and 2
    compounded = np.prod([1 + r[k] for k in range(3)], axis=0) - 1
    assert res.ic_decay[2] == pytest.approx(stats.spearmanr(-np.array([1., 2, 3, 4]), compounded)[0])
    assert list(res.ic_decay.index) == [1, 2, 0]
    assert res.ic_decay[0] == pytest.approx(res.ic.mean())
    # industries pooled over the dates, in name order of the first date
    bank = np.array([1, 2, 4, 3, 4, 3.])
    bank_r = np.concatenate([r[0][:2], r[1][:2], r[2][:2]])
    assert list(res.ic_industry_distribute.index) == ["电子", "银行"]
    assert res.ic_industry_distribute["银行"] == pytest.approx(stats.spearmanr(-bank, bank_r)[0])
    assert res.benchmark_return is None
    assert res.ic_rolling.isna().all() and res.ic_rolling.index.equals(res.ic.index)
    wealth = np.cumprod(1 + res.total_return.to_numpy())
    assert res.max_drawdown == pytest.approx(max(0, np.max(1 - wealth / np.maximum.accumulate(wealth))))
    assert res.volatility == pytest.approx(res.total_return.std() * 252 ** 0.5)
    assert res.ic_summary["positive"] + res.ic_summary["negative"] == 3


def test_winsorize_normalize_industry_neutralize_by_hand(monkeypatch):
    codes = [A, B, C, D, E, F]
    rng = np.random.default_rng(3)
    prices = _prices(codes, rng.normal(0, 0.02, (len(DATES) - 1, 6)))
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes))
    industry = {A: "X", B: "X", E: "X", C: "Y", D: "Y", F: "Y"}
    source = support.StubSource(DATES, prices, industry)
    raw = np.array([1, 2, 3, 4, 5, 100.])
    factor = _frame([raw, raw[::-1]], codes)
    res = pelinor.factor_analysis(factor, source, 1, shift=0, rank_ic=False, winzorization="mad",
                                  neutralization="industry")
    # by hand, on the stocks in code order A, E, B, F, C, D (sorted ids)
    order = sorted(codes)
    x = pd.Series(raw, index=codes).reindex(order)
    m = x.median()
    d = (x - m).abs().median()
    w = x.clip(m - 4.449 * d, m + 4.449 * d)
    assert w.max() == pytest.approx(3.5 + 4.449 * 1.5)
    z = (w - w.mean()) / w.std()
    tags = pd.Series(industry).reindex(order)
    fs = z - z.groupby(tags).transform("mean")
    r = pd.Series(_fwd(source, codes, 0, 1), index=codes).reindex(order)
    # ascending: the Pearson IC of the negated factor, as the long-short below
    assert res.ic.iloc[0] == pytest.approx(-stats.pearsonr(fs, r)[0], abs=1e-12)
    weight = -(fs - fs.mean()) / (fs - fs.mean()).abs().sum()
    assert res.total_return.iloc[1] == pytest.approx(float(weight @ r), abs=1e-14)


@pytest.mark.parametrize("method", ["market", "industry_market", "style", "industry_style", "industry"])
def test_neutralization_with_data_matches_statsmodels(monkeypatch, method):
    import statsmodels.api as sm
    codes = [A, B, C, D, E, F]
    rng = np.random.default_rng(11)
    prices = _prices(codes, rng.normal(0, 0.02, (len(DATES) - 1, 6)))
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes))
    industry = {A: "X", B: "X", E: "X", C: "Y", D: "Y", F: "Y"}
    cap = pd.DataFrame(rng.uniform(1e9, 5e10, (len(DATES), 6)), index=DATES, columns=codes)
    style = {d: pd.DataFrame(rng.normal(size=(6, 2)), index=codes, columns=["size", "beta"])
             for d in DATES}
    source = support.StubSource(DATES, prices, industry, market_cap=cap, style=style)
    raw = rng.normal(size=6)
    raw[1] = np.nan
    cap.iloc[0, 4] = np.nan
    factor = _frame([raw, raw], codes)
    how = (method, ["size", "beta"]) if "style" in method else method
    res = pelinor.factor_analysis(factor, source, 1, shift=0, rank_ic=False, winzorization="none",
                                  normalization=False, neutralization=how)
    order = sorted(codes)
    y = pd.Series(raw, index=codes).reindex(order)
    x = (pd.DataFrame({"cap": np.log(cap.loc[DATES[0], order])}) if "market" in method
         else style[DATES[0]].reindex(order) if "style" in method else pd.DataFrame(index=order))
    if method.startswith("industry"):
        x = x.join(pd.get_dummies(pd.Series(industry).reindex(order), dtype=float))
    else:
        x = sm.add_constant(x)
    fs = sm.OLS(y, x, missing="drop").fit().resid.reindex(order)
    r = pd.Series(_fwd(source, codes, 0, 1), index=codes).reindex(order)
    ok = fs.notna()
    assert res.ic.iloc[0] == pytest.approx(-stats.pearsonr(fs[ok], r[ok])[0], abs=1e-10)
    got = pelinor.neutralize(y, method, pd.Series(industry),
                             cap.loc[DATES[0]] if "market" in method else style[DATES[0]])
    np.testing.assert_allclose(got.to_numpy(), fs.to_numpy(), rtol=0, atol=1e-10)


def test_market_neutralization_removes_size(monkeypatch):
    # returns that follow log cap: the Pearson IC of the neutralized factor is
    # its correlation with log cap, which the fit with a constant removes
    codes = ["{:06d}.XSHE".format(i) for i in range(60)]
    rng = np.random.default_rng(5)
    log_cap = pd.DataFrame(rng.normal(23, 1, (len(DATES), 60)), index=DATES, columns=codes)
    size = log_cap.sub(log_cap.mean(axis=1), axis=0).div(log_cap.std(axis=1), axis=0)
    prices = _prices(codes, 0.01 * size.to_numpy()[:-1])
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes))
    industry = dict(zip(codes, ["X", "Y", "Z"] * 20))
    source = support.StubSource(DATES, prices, industry, market_cap=np.exp(log_cap))
    factor = size + 0.5 * rng.standard_normal(size.shape)
    # large values are expected to do well here
    kwargs = dict(shift=0, rank_ic=False, winzorization="none", ascending=False)
    raw = pelinor.factor_analysis(factor, source, 1, **kwargs)
    assert (raw.ic > 0.8).all()
    for method in ("market", "industry_market"):
        res = pelinor.factor_analysis(factor, source, 1, neutralization=method, **kwargs)
        assert len(res.ic) == len(DATES) - 1 and (res.ic.abs() < 1e-10).all()


def test_filters_leave_eligible_stocks_in_code_order(monkeypatch, four):
    codes = [A, B, C, D, E, F]
    day = DATES[0]
    listed = {c: "2015-01-05" for c in codes}
    listed[E] = (day - pd.Timedelta(days=179)).strftime("%Y-%m-%d")     # too new
    listed[F] = (day - pd.Timedelta(days=180)).strftime("%Y-%m-%d")     # just old enough
    table = support.stock_table(codes, listed, de_listed={B: day.strftime("%Y-%m-%d"),
                                                           C: DATES[1].strftime("%Y-%m-%d")})
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: table)
    source = support.StubSource(DATES, _prices(codes, np.full((9, 6), 0.01)),
                                dict.fromkeys(codes, "X"), st={(D, day)}, suspended={(A, day)})
    factor = _frame([[1, 2, 3, 4, 5, 6]] * 3, codes)
    pelinor.factor_analysis(factor, source, 1, **PLAIN)
    tagged = [c for c in source.calls if c[0] == "get_industry_tag" and c[2] == day]
    assert tagged[0][1] == [C, F]            # B de-listed that day, E new, D ST, A suspended
    asked = [c for c in source.calls if c[0] == "is_st_stock" and c[2] == day][0][1]
    assert sorted(asked) == sorted([A, C, D, F])
    source.calls.clear()
    pelinor.factor_analysis(factor, source, 1, include_st=True, include_new=True, **PLAIN)
    tagged = [c for c in source.calls if c[0] == "get_industry_tag" and c[2] == day]
    assert tagged[0][1] == [E, C, D, F] and not any(c[0] == "is_st_stock" for c in source.calls)


# ---------------------------------------------------------------- skipped dates
def test_data_gaps_skip_dates_with_their_warnings(monkeypatch, caplog):
    codes = [A, B, C, D]
    prices = _prices(codes, np.random.default_rng(1).normal(0, 0.02, (9, 4)))
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes))
    cap = pd.DataFrame(1e10, index=DATES, columns=codes)
    cap.loc[DATES[3]] = np.nan
    comps = {d: codes for d in DATES}
    comps[DATES[1]] = None

    class Source(support.StubSource):
        def get_industry_tag(self, order_book_ids, date):
            tags = super().get_industry_tag(order_book_ids, date)
            return tags if date != DATES[2] else tags.map(lambda _: np.nan)

    source = Source(DATES, prices, dict.fromkeys(codes, "X"), market_cap=cap, components=comps)
    rows = [[1, 2, 3, 4]] * 6
    rows[0] = [np.nan] * 4
    factor = _frame(rows, codes)
    bar = pelinor.ProgressBar()
    with caplog.at_level(logging.WARNING):
        res = pelinor.factor_analysis(factor, source, 1, universe="000300.XSHG",
                                      neutralization="market", update_class=bar, **PLAIN)
    text = lambda d: d.strftime("%Y-%m-%d")
    assert [r.getMessage() for r in caplog.records] == [
        "{}因子值缺失".format(text(DATES[0])),
        "has None pool stocks at {} for universe=000300.XSHG".format(DATES[1]),
        text(DATES[2]) + "行业分类数据缺失",
        "{} market_cap 数据缺失".format(text(DATES[3])),
    ]
    # every record is the analysis's own, whichever step skipped the date
    assert {r.funcName for r in caplog.records} == {"factor_analysis"}
    assert list(res.ic.index) == [DATES[4], DATES[5]]
    # a skipped date leaves a gap in the period returns after it
    assert np.isnan(res.total_return[DATES[4]]) and res.total_return[DATES[0]] == 0
    assert bar.progress == 1


def test_style_date_without_exposures_and_empty_pool_are_skipped(monkeypatch, caplog):
    codes = [A, B, C, D]
    prices = _prices(codes, np.random.default_rng(2).normal(0, 0.02, (9, 4)))
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes))
    style = {d: pd.DataFrame({"size": [1., 2, 3, 5]}, index=codes) for d in DATES[2:]}
    comps = {d: codes for d in DATES}
    comps[DATES[1]] = ["999999.XSHG"]         # a member the stock table does not know
    source = support.StubSource(DATES, prices, dict.fromkeys(codes, "X"), style=style,
                                components=comps)
    factor = _frame([[1, 2, 3, 4]] * 4, codes)
    with caplog.at_level(logging.WARNING):
        res = pelinor.factor_analysis(factor, source, 1, universe="idx", rank_ic=False,
                                      neutralization=("style", None), **PLAIN)
    assert [r.getMessage() for r in caplog.records] == [
        "{} style_factor 数据缺失".format(DATES[0].strftime("%Y-%m-%d")),
        "has None pool stocks at {} for universe=idx".format(DATES[1]),
    ]
    assert list(res.ic.index) == [DATES[2], DATES[3]]


# ---------------------------------------------------------------- decisions
def test_defaults_only_and_start_none_reach_the_price_query(four):
    factor = _frame([[1, 2, 3, 4]] * 4, [A, B, C, D])
    res = pelinor.factor_analysis(factor, four, 1)
    price_calls = [c for c in four.calls if c[0] == "get_close_price"]
    assert price_calls[0][2] is None and price_calls[0][3] == DATES[4]
    assert isinstance(res, pelinor.FactorAnalysisResult) and res.benchmark_return is None
    # shift 1 tests the value of the row above: the first row is no test date
    assert list(res.ic.index) == list(DATES[1:4])


def test_end_date_decides_the_returns_index(four, caplog):
    factor = _frame([[1, 2, 3, 4]] * 5, [A, B, C, D])
    for end, message, n in [(None, "using more-index as returns index", 6),
                            (int(DATES[5].strftime("%Y%m%d")), "using more-index as returns index", 6),
                            (DATES[4].strftime("%Y-%m-%d"), "using value-index as returns index", 5)]:
        caplog.clear()
        with caplog.at_level(logging.INFO):
            res = pelinor.factor_analysis(factor, four, 1, end_date=end, **PLAIN)
        assert message in [r.getMessage() for r in caplog.records]
        assert len(res.total_return) == n


def test_benchmark_curve_starts_at_the_first_test_date(monkeypatch, four):
    four.prices["000300.XSHG"] = 100 * np.cumprod(np.r_[1, np.full(len(DATES) - 1, 1.01)])
    factor = _frame([[1, 2, 3, 4]] * 6, [A, B, C, D], dates=DATES[2:])
    res = pelinor.factor_analysis(factor, four, 1, benchmark="000300.XSHG", **PLAIN)
    assert res.benchmark_return.name == "000300.XSHG"
    assert res.benchmark_return.index.equals(DATES[2:8])
    np.testing.assert_allclose(res.benchmark_return.to_numpy(), 1.01 ** np.arange(6) - 1, rtol=1e-12)


def test_small_cross_sections(monkeypatch, four):
    # three stocks, five groups: empty groups recorded, turnover skips them
    factor = _frame([[1, 2, 3, np.nan], [3, 2, 1, np.nan], [1, 2, 3, np.nan]], [A, B, C, D])
    with pytest.warns(UserWarning) as told:
        res = pelinor.factor_analysis(factor, four, 1, shift=0, winzorization="none")
    assert [str(w.message) for w in told] == [
        "quantile: on 3 dates (the first 2024-03-04, with 3 stocks) fewer stocks have a factor value "
        "than the 5 groups; some groups stay empty there"]
    assert told[0].filename == __file__
    assert list(res.quantile_factor_returns.index) == ["q0", "q1", "q2", "q3", "q4"]
    assert res.quantile_factor_returns.loc["q1"].iloc[1:].isna().all()
    assert "q1" not in res.quantile_turnover.index
    assert res.quantile_turnover.loc["q0"].tolist() == [1.0, 1.0]


@pytest.mark.parametrize("caps, kwargs, message", [
    (None, {}, "can not cut factor value to 3 quantiles on 2024-03-05: 1 of the 4 stocks tested "
               "there has a factor value"),
    # the values are there, the market caps of all but one stock are not
    ([np.nan, np.nan, 2e10, np.nan], dict(neutralization="market"),
     "can not cut factor value to 3 quantiles on 2024-03-05: 4 of the 4 stocks tested there have a "
     "factor value, 1 after the neutralization"),
], ids=["one value", "one cap"])
def test_a_date_that_cannot_be_cut_is_named(four, caps, kwargs, message):
    four.market_cap = pd.DataFrame(1e10, index=DATES, columns=[A, B, C, D])
    factor = _frame([[1, 2, 3, 4], [1, 2, 3, 4], [1, 2, 3, 4]], [A, B, C, D])
    if caps is None:
        factor.iloc[1, 1:] = np.nan
    else:
        four.market_cap.loc[DATES[1]] = caps
    with pytest.raises(VelmoraUserException) as info:
        pelinor.factor_analysis(factor, four, 1, shift=0, quantile=3, **kwargs)
    assert str(info.value) == message


def test_equal_values_give_a_zero_long_short_return(four):
    factor = _frame([[2, 2, 2, 2]] * 3, [A, B, C, D])
    res = pelinor.factor_analysis(factor, four, 1, **PLAIN)
    assert res.total_return.iloc[1] == 0.0


def test_an_industry_without_factor_values_has_no_ic(four):
    # the banks have no value on any date: no IC, not a perfect 0
    factor = _frame([[np.nan, np.nan, 3, 4], [np.nan, np.nan, 2, 1], [np.nan, np.nan, 1, 2]], [A, B, C, D])
    res = pelinor.factor_analysis(factor, four, 1, **PLAIN)
    assert list(res.ic_industry_distribute.index) == ["电子", "银行"]
    assert np.isnan(res.ic_industry_distribute["银行"])
    r = np.concatenate([_fwd(four, [C, D], i, i + 1) for i in range(3)])
    assert res.ic_industry_distribute["电子"] == pytest.approx(
        stats.spearmanr(-np.array([3, 4, 2, 1, 1, 2.]), r)[0], abs=1e-15)


def test_infinite_values_are_clamped_on_a_copy(four):
    factor = _frame([[1, np.inf, 3, -np.inf]] * 3, [A, B, C, D])
    before = factor.copy()
    res = pelinor.factor_analysis(factor, four, 1, **PLAIN)
    pd.testing.assert_frame_equal(factor, before)
    clamped = pelinor.factor_analysis(_frame([[1, 3, 3, 1]] * 3, [A, B, C, D]), four, 1, **PLAIN)
    pd.testing.assert_series_equal(res.ic, clamped.ic)
    pd.testing.assert_frame_equal(res.quantile_factor_returns, clamped.quantile_factor_returns)
    frame = factor.copy()
    pelinor._filter_inf_inplace(frame)          # the helper itself still works in place
    assert frame.iloc[0].tolist() == [1, 3, 3, 1]


@pytest.mark.parametrize("cells, message", [
    ([(1, B, np.inf)], "1 infinite value (+inf/-inf) counts as the largest or smallest finite value of "
                       "the frame (on 2024-03-05 at 000002.XSHE)"),
    ([(2, A, np.inf), (1, D, -np.inf), (1, C, np.inf)],
     "3 infinite values (+inf/-inf) count as the largest or smallest finite value of the frame (the "
     "first on 2024-03-05 at 600000.XSHG)"),
], ids=["one", "three"])
def test_infinite_values_are_told_once_with_the_first_place(four, cells, message):
    factor = _frame([[1, 2, 3, 4]] * 4, [A, B, C, D])
    for row, code, value in cells:
        factor.loc[DATES[row], code] = value
    got = _told(lambda: pelinor.factor_analysis(factor, four, 1, **PLAIN))
    assert got == [("full_factor_value: " + message, __file__)]


# ---------------------------------------------------------------- messages
@pytest.mark.parametrize("kwargs, error, message", [
    (dict(frequency="d"), InvalidArgument, "frequency only support D/W/M"),
    (dict(frequency=None), InvalidArgument, "frequency only support D/W/M"),
    (dict(interval=0), InvalidArgument, "expect interval >= 1 for D frequency, got 0."),
    (dict(interval=6, frequency="W"), InvalidArgument, "expect 1 <= abs(interval) <= 5 for W frequency."),
    (dict(interval=0, frequency="M"), InvalidArgument, "expect 1 <= abs(interval) <= 22 for M frequency."),
    (dict(neutralization=("industry", ["size"])), ValueError, "invalid neutralization method"),
])
def test_argument_messages(four, kwargs, error, message):
    factor = _frame([[1, 2, 3, 4]] * 4, [A, B, C, D])
    args = dict(interval=1, shift=0)
    args.update(kwargs)
    with pytest.raises(error) as info:
        pelinor.factor_analysis(factor, four, **args)
    assert str(info.value).startswith(message)


def test_empty_selections_raise_the_packages_messages(four):
    codes = [A, B, C, D]
    late = _frame([[1, 2, 3, 4]], codes, dates=pd.DatetimeIndex(["2099-01-05"]))
    with pytest.raises(VelmoraUserException) as info:
        pelinor.factor_analysis(late, four, 1, shift=0, start_date="2024-01-01")
    assert str(info.value) == ("No valid dates for factor analysis from 2024-01-01 to None "
                               "with interval 1 @ D frequency")
    short = _frame([[1, 2, 3, 4]], codes)
    with pytest.raises(VelmoraUserException) as info:
        pelinor.factor_analysis(short, four, 1)       # nothing left after the delay
    assert str(info.value) == ("shift: 1 delays the factor by 1 row and leaves none of the 1 row of "
                               "full_factor_value (2024-03-04 to 2024-03-04) to test; expect a shift below 1")
    # a monthly factor starting mid-month keeps no test date once the first is dropped
    mid = _frame([[1, 2, 3, 4]] * 3, codes, dates=DATES[7:])
    with pytest.raises(VelmoraUserException, match="^Not enough trading days"):
        pelinor.factor_analysis(mid, four, 1, frequency="M", shift=0)


_TOO_FEW = "a test date needs a later sampled date to end its holding period."


@pytest.mark.parametrize("dates, interval, kwargs, message", [
    # the last trading date only
    (DATES[9:], 1, {}, "Not enough trading days from 2024-03-15 for period 1 @ D frequency. interval 1 "
                       "gives 1 sampled date among the 1 trading day from 2024-03-15 to 2024-03-15: "),
    (DATES[:4], 1000, {}, "Not enough trading days from 2024-03-04 for period 1000 @ D frequency. interval "
                          "1000 gives 1 sampled date among the 10 trading days from 2024-03-04 to "
                          "2024-03-15: "),
    # the frame's first date after the shift
    (DATES[:4], 1000, dict(shift=1), "Not enough trading days from 2024-03-05 for period 1000 @ D "
                                     "frequency. interval 1000 gives 1 sampled date among the 9 trading "
                                     "days from 2024-03-05 to 2024-03-15: "),
    (DATES[:4], 1000, dict(start_date="2024-03-01"),
     "Not enough trading days from 2024-03-01 for period 1000 @ D frequency. interval 1000 gives 1 "
     "sampled date among the 10 trading days from 2024-03-04 to 2024-03-15: "),
], ids=["one date", "interval 1000", "after the shift", "start_date"])
def test_too_few_trading_days_are_counted_from_where_the_test_starts(four, dates, interval, kwargs,
                                                                     message):
    factor = _frame([[1, 2, 3, 4]] * len(dates), [A, B, C, D], dates=dates)
    with pytest.raises(VelmoraUserException) as info:
        pelinor.factor_analysis(factor, four, interval, **dict(dict(shift=0), **kwargs))
    assert str(info.value) == message + _TOO_FEW


def _restamp(index, offsets):
    return index + pd.to_timedelta(offsets, unit="h")


def _other_codes(frame):
    codes = [c.replace(".XSHE", ".SZ").replace(".XSHG", ".SH") for c in frame.columns]
    return frame.set_axis(codes, axis=1)


def _drop_prices_after(day):
    def cut(source):
        source.prices = source.prices.loc[:day]
    return cut


_NEUTRALIZATIONS = ("None, 'none', 'market', 'industry_market', 'industry', 'style', "
                    "'industry_style'")

# (name, arguments, factor frame change, data source change, error, message):
# the factor frame is four codes on DATES[:4]; the cases up to _DATA_CAUSES
# are refused before the data source is asked anything
_BAD_INPUTS = [
    ("float interval", dict(interval=1.5), None, None, InvalidArgument,
     "interval: expect an integer, got 1.5"),
    ("look-ahead shift", dict(shift=-1), None, None, ValueError,
     "shift: -1 looks ahead; expect an integer >= 0"),
    ("start after end", dict(start_date="2024-03-08", end_date=20240305), None, None, ValueError,
     "start_date 2024-03-08 is after end_date 20240305"),
    ("no such end month", dict(end_date="2025-13-01"), None, None, ValueError,
     "end_date '2025-13-01' is not a date"),
    ("end that is no date", dict(end_date="garbage"), None, None, ValueError, "end_date 'garbage' is not a date"),
    ("end that is no YYYYMMDD", dict(end_date=20241301), None, None, ValueError,
     "end_date 20241301 is not a YYYYMMDD date"),
    ("end of no date type", dict(end_date=3.5), None, None, TypeError,
     "end_date must be a date (str, date, datetime, Timestamp or int YYYYMMDD), got float"),
    ("start of NaT", dict(start_date=pd.NaT), None, None, ValueError, "start_date must be a date, got NaT"),
    ("end of NaT", dict(end_date=pd.NaT), None, None, ValueError, "end_date must be a date, got NaT"),
    ("shift of True", dict(shift=True), None, None, ValueError, "shift: expect an integer >= 0, got True"),
    ("no such start month", dict(start_date="2025-13-01"), None, None, ValueError,
     "start_date '2025-13-01' is not a date"),
    ("bad end beside a start", dict(start_date="2024-03-04", end_date="garbage"), None, None, ValueError,
     "end_date 'garbage' is not a date"),
    ("shift past the frame", dict(shift=500), None, None, VelmoraUserException,
     "shift: 500 delays the factor by 500 rows and leaves none of the 4 rows of full_factor_value "
     "(2024-03-04 to 2024-03-07) to test; expect a shift below 4"),
    ("shift of every row", dict(shift=4), None, None, VelmoraUserException,
     "shift: 4 delays the factor by 4 rows and leaves none of the 4 rows of full_factor_value "
     "(2024-03-04 to 2024-03-07) to test; expect a shift below 4"),
    ("one group", dict(quantile=1), None, None, ValueError, "quantile: expect an integer >= 2, got 1"),
    ("no quantile", dict(quantile=None), None, None, ValueError,
     "quantile: expect an integer >= 2, got None"),
    ("unknown neutralization", dict(neutralization="sector"), None, None, ValueError,
     "neutralization: expect one of {}, got 'sector'".format(_NEUTRALIZATIONS)),
    ("unknown winsorization", dict(winzorization="MAD"), None, None, InvalidArgument,
     "winzorization: expect one of 'std', 'percentile', 'mad', 'none', got 'MAD'"),
    ("winsorization in a list", dict(winzorization=["mad"]), None, None, InvalidArgument,
     "winzorization: expect one of 'std', 'percentile', 'mad', 'none', got ['mad']"),
    ("string dates", {}, lambda f: f.set_axis(f.index.strftime("%Y-%m-%d")), None, ValueError,
     "full_factor_value: expect index type=pd.DatetimeIndex, got <class 'pandas.Index'>; turn "
     "string dates into dates with pd.to_datetime"),
    ("long series", {}, lambda f: f.stack(), None, ValueError,
     "full_factor_value: expect a dates x instruments DataFrame; unstack a long frame"),
    ("long frame", {}, lambda f: f.stack().to_frame("factor"), None, ValueError,
     "full_factor_value: expect a dates x instruments DataFrame; unstack a long frame"),
    ("text values", {}, lambda f: f.astype(str).astype(object), None, ValueError,
     "full_factor_value: factor values must be numeric, got dtype object in 000001.XSHE, "
     "000002.XSHE, 600000.XSHG, 600001.XSHG"),
    ("descending dates", {}, lambda f: f.iloc[::-1], None, ValueError,
     "full_factor_value: dates must be ascending; sort the frame with sort_index()"),
    ("no finite value", {}, lambda f: f.where(f > 2, np.nan).where(f <= 2, np.inf), None,
     ValueError, "full_factor_value: no finite factor values"),
    ("repeated date", {}, lambda f: f.iloc[[0, 1, 1, 2, 2]], None, ValueError,
     "full_factor_value: repeated dates: 2024-03-05, 2024-03-06"),
    ("repeated code", {}, lambda f: f.set_axis([A, B, A, D], axis=1), None, ValueError,
     "full_factor_value: repeated instrument codes: 000001.XSHE"),
    ("two stamps on one date", {}, lambda f: f.set_axis(_restamp(DATES[[0, 0, 1, 2]], [9, 15, 15, 15])),
     None, ValueError, "full_factor_value: several stamps on one date: 2024-03-04; the rows are intraday "
     "(the first at 2024-03-04 09:00:00)"),
]
_DATA_CAUSES = len(_BAD_INPUTS)
_BAD_INPUTS += [
    ("unknown benchmark", dict(benchmark="000300.XSHE"), None, None, InvalidArgument,
     "benchmark: no prices for 000300.XSHE up to 2024-03-08: codes the data client does not "
     "know, or dates outside its data"),
    ("unknown universe", dict(universe="000300.XSHE"), None, None, ValueError,
     "universe: '000300.XSHE' is not an index the data client knows: no members on any test date "
     "from 2024-03-04 to 2024-03-07"),
    ("codes without prices", {}, lambda f: _other_codes(f.assign(x=1.0, y=2.0)), None,
     VelmoraUserException,
     "no prices for any of the 6 instrument codes (000001.SZ, 000002.SZ, 600000.SH, 600001.SH, x "
     "and 1 more) up to 2024-03-08: codes the data client does not know, or dates outside its "
     "data"),
    ("prices end before the last return", {}, None, _drop_prices_after(DATES[2]),
     VelmoraUserException,
     "daily return @ 2024-03-08 is missing! The prices end on 2024-03-06, so the last test date "
     "has no forward return: end the factor frame on 2024-03-05 or earlier."),
]


@pytest.mark.parametrize("case", range(len(_BAD_INPUTS)), ids=[case[0] for case in _BAD_INPUTS])
def test_bad_input_is_refused_naming_its_cause(four, case):
    _, args, change, tweak, error, message = _BAD_INPUTS[case]
    factor = _frame([[1, 2, 3, 4]] * 4, [A, B, C, D])
    if change is not None:
        factor = change(factor)
    if tweak is not None:
        tweak(four)
    with pytest.raises(error) as info:
        pelinor.factor_analysis(factor, four, **dict(dict(interval=1, shift=0), **args))
    assert str(info.value) == message
    # refused before the per-date test starts; arguments and frames before any data is asked for
    assert not any(call[0] == "get_industry_tag" for call in four.calls)
    if case < _DATA_CAUSES:
        assert four.calls == []


_FLAGS = ["rank_ic", "ascending", "normalization", "include_st", "include_new"]


def _yes_no_calls(source):
    """Each public call of the module with yes/no arguments, by name, awaiting them."""
    factor = _frame([[1, 2, 3, 4]] * 4, [A, B, C, D])
    return {"factor_analysis": functools.partial(pelinor.factor_analysis, factor, source, 1, shift=0),
            "get_ic_func": pelinor.get_ic_func,
            "save_analysis_figs": functools.partial(pelinor.save_analysis_figs, None)}


@pytest.mark.parametrize("value", ["False", "True", "", 1, 0, None, 1.0])
@pytest.mark.parametrize("call, name", [("factor_analysis", flag) for flag in _FLAGS] + [
    ("get_ic_func", "rank_ic"), ("get_ic_func", "ascending"), ("save_analysis_figs", "silent")])
def test_yes_no_arguments_refuse_anything_but_a_boolean(four, call, name, value):
    with pytest.raises(InvalidArgument) as info:
        _yes_no_calls(four)[call](**{name: value})
    assert str(info.value) == "{}: expect True or False, got {!r}".format(name, value)
    assert four.calls == []


# A boolean would read as a number (interval=True tests every day) and a text is
# none: refused naming the argument before the data source is asked anything.
@pytest.mark.parametrize("value", [True, False, np.bool_(True), "1", "0.5"],
                         ids=["True", "False", "numpy-True", "text-1", "text-0.5"])
@pytest.mark.parametrize("name, error, message", [
    ("interval", InvalidArgument, "interval: expect an integer, got {!r}"),
    ("quantile", ValueError, "quantile: expect an integer >= 2, got {!r}"),
])
def test_number_arguments_refuse_a_boolean_or_a_text(four, name, error, message, value):
    factor = _frame([[1, 2, 3, 4]] * 4, [A, B, C, D])
    args = dict(dict(interval=1, shift=0, quantile=2), **{name: value})
    with pytest.raises(error) as info:
        pelinor.factor_analysis(factor, four, **args)
    assert str(info.value) == message.format(value)
    assert four.calls == []


# Groups are cut from a date's stocks with a value, at most the frame's columns:
# a count above them (and above the default, which runs on any frame, some
# groups empty) leaves groups empty on every date, and its work grows with the
# count (2 ** 40 never returned).
@pytest.mark.parametrize("codes, quantile, message", [
    ([A, B, C, D], 6, "quantile: 6 groups for the 4 instruments of full_factor_value: no date can fill "
                      "them; expect at most 5"),
    ([A, B, C, D], np.int64(6), "quantile: 6 groups for the 4 instruments of full_factor_value: no date "
                                "can fill them; expect at most 5"),
    ([A, B, C, D], 2 ** 40, "quantile: 1099511627776 groups for the 4 instruments of full_factor_value: "
                            "no date can fill them; expect at most 5"),
    ([A, B, C, D, E, F], 7, "quantile: 7 groups for the 6 instruments of full_factor_value: no date can "
                            "fill them; expect at most 6"),
], ids=["one more than the default", "numpy", "2 ** 40", "one more than the instruments"])
def test_more_groups_than_instruments_are_refused(four, codes, quantile, message):
    factor = _frame([[1.0] * len(codes), list(range(len(codes)))] * 2, codes)
    with pytest.raises(ValueError) as info:
        pelinor.factor_analysis(factor, four, 1, shift=0, quantile=quantile)
    assert str(info.value) == message
    assert four.calls == []


def test_number_arguments_take_numpys_integers(four):
    factor = _frame([[1, 2, 3, 4], [4, 3, 2, 1], [4, 3, 1, 2], [1, 3, 2, 4]], [A, B, C, D])
    want = pelinor.factor_analysis(factor, four, 1, **dict(PLAIN, quantile=4))
    assert len(want.quantile_factor_returns) == 4
    for interval, quantile in [(np.int64(1), 4), (1, np.int64(4)), (np.int32(1), np.int8(4))]:
        _assert_same_result(pelinor.factor_analysis(factor, four, interval, **dict(PLAIN, quantile=quantile)),
                            want)


def _assert_same_result(got, want):
    for field in want._fields:
        a, b = getattr(got, field), getattr(want, field)
        if isinstance(b, pd.DataFrame):
            pd.testing.assert_frame_equal(a, b)
        elif isinstance(b, pd.Series):
            pd.testing.assert_series_equal(a, b)
        else:
            np.testing.assert_equal(a, b)


@pytest.mark.parametrize("name", _FLAGS)
def test_numpys_booleans_read_as_the_builtin_ones(monkeypatch, name):
    codes = [A, B, C, D, E, F]
    rng = np.random.default_rng(11)
    prices = _prices(codes, rng.normal(0, 0.02, (len(DATES) - 1, 6)))
    # a new listing and an ST stock, so that include_new and include_st change the pools
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(
        codes, listed={**dict.fromkeys(codes, "2015-01-05"), F: "2024-01-02"}))
    source = support.StubSource(DATES, prices, {A: "X", B: "X", C: "X", D: "Y", E: "Y", F: "Y"},
                                st=[(E, d) for d in DATES])
    factor = _frame(rng.normal(size=(5, 6)), codes)
    results = []
    for value in (True, False):
        args = dict(shift=0, quantile=2, **{name: value})
        results.append(pelinor.factor_analysis(factor, source, 1, **args))
        _assert_same_result(pelinor.factor_analysis(factor, source, 1, **dict(args, **{name: np.bool_(value)})),
                            results[-1])
    # the two settings differ on this data; standardising changes nothing beyond
    # rounding, as every step after it is free of scale
    if name != "normalization":
        assert not results[0].ic.equals(results[1].ic)


# ---------------------------------------------------------------- a researcher's own frames
LONG = pd.DatetimeIndex(tessavo.get_trading_dates("2024-01-02", "2024-03-29"))  # 59 days
BENCH = "000300.XSHG"


@pytest.fixture
def long(monkeypatch):
    """Four stocks and the benchmark priced over three months (the lunar new year week shut)."""
    codes = [A, B, C, D]
    moves = np.random.default_rng(12).normal(0, 0.02, (len(LONG) - 1, 5))
    prices = pd.DataFrame(10 * np.cumprod(np.vstack([np.ones(5), 1 + moves]), axis=0), index=LONG,
                          columns=codes + [BENCH])
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes))
    return support.StubSource(LONG, prices, {A: "银行", B: "银行", C: "电子", D: "电子"})


def _random_frame(dates, codes=(A, B, C, D)):
    values = np.random.default_rng(3).normal(size=(len(dates), len(codes)))
    return pd.DataFrame(values, index=pd.DatetimeIndex(dates), columns=list(codes))


def _told(call):
    """The user warnings of ``call``, each with the file it points at."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [(str(w.message), w.filename) for w in caught if w.category is UserWarning]


_TIED = ("more than half the values tie, so the median absolute deviation is 0 and every value there "
         'became the median; winzorization="percentile" or "none" keeps the signal')


@pytest.mark.parametrize("winzorization, neutralization, told", [
    ("mad", "none", ["winzorization: on 2 dates (the first 2024-03-05) " + _TIED]),
    ("percentile", "none", []),
    # the first tied date lacks its market caps: skipped, so not counted
    ("mad", "market", ["winzorization: on 1 date (2024-03-06) " + _TIED]),
], ids=["mad", "percentile", "a tied date skipped"])
def test_tied_cross_sections_under_mad_are_told_once(four, winzorization, neutralization, told):
    four.market_cap = pd.DataFrame([[1e10, 2e10, 3e10, 4e10]] * len(DATES), index=DATES, columns=[A, B, C, D])
    four.market_cap.loc[DATES[1]] = np.nan
    factor = _frame([[1, 2, 3, 4], [0, 0, 0, 1], [0, 0, 2, 0], [4, 3, 2, 1]], [A, B, C, D])
    got = _told(lambda: pelinor.factor_analysis(factor, four, 1, shift=0, quantile=2,
                                                winzorization=winzorization,
                                                neutralization=neutralization))
    assert got == [(message, __file__) for message in told]


@pytest.mark.parametrize("rows, kwargs, where, nan_ic", [
    # the clipping leaves every value of two dates at the median
    ([[1, 2, 3, 4], [0, 0, 0, 1], [0, 0, 2, 0], [4, 3, 2, 1]], dict(winzorization="mad"),
     "on 2 dates (the first 2024-03-05)", [1, 2]),
    # the banks hold one value on every date
    ([[5, 5, 1, 2], [5, 5, 2, 1], [5, 5, 1, 3]], {}, "in 1 industry (银行)", []),
    ([[5, 5, 1, 2], [5, 5, 5, 5], [5, 5, 2, 1]], {},
     "on 1 date (2024-03-05) and in 1 industry (银行)", [1]),
], ids=["tied dates", "an industry", "both"])
def test_constant_inputs_are_told_once(four, rows, kwargs, where, nan_ic):
    factor = _frame(rows, [A, B, C, D])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = pelinor.factor_analysis(factor, four, 1, **dict(PLAIN, **kwargs))
    told = [(str(w.message), w.filename) for w in caught if issubclass(w.category, stats.ConstantInputWarning)]
    assert told == [("An input array is constant {}: the correlation coefficient is not defined, so the IC "
                     "is NaN there".format(where), __file__)]
    assert res.ic.isna().tolist() == [i in nan_ic for i in range(len(rows))]
    assert np.isnan(res.ic_industry_distribute["银行"]) == ("银行" in where)


@pytest.mark.parametrize("x, y", [
    ([1, 1, 1], [1, 2, 3]), ([1, 2, 3], [4, 4, 4]), ([1, 2, 3], [4, 5, 6]),
    ([np.nan, 1, 1], [1, 2, 3]), ([1, np.nan, 2], [5, 1, 5]), ([1, 2, 3], [4, np.nan, 4]),
    ([0.0, -0.0], [1, 2]), ([1, 2], [3, 3]), ([1], [2]), ([np.nan, np.nan], [1, 2]), ([], []),
    ([1, 2, np.nan], [np.nan, np.nan, 7]),
])
@pytest.mark.parametrize("func", [stats.spearmanr, stats.pearsonr], ids=["rank", "pearson"])
def test_constant_input_is_the_test_scipy_warns_on(x, y, func):
    x, y = np.array(x, dtype=float), np.array(y, dtype=float)
    valued = ~np.isnan(x)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if valued.sum() >= 2:
            func(x[valued], y[valued])
    warned = any(issubclass(w.category, stats.ConstantInputWarning) for w in caught)
    assert _checks.constant_input(x, y) == warned


@pytest.mark.parametrize("rows, kwargs, curve, groups", [
    # the prices start on the fourth date: the periods from the first and third dates have
    # none, so both curves start on the fifth, at 0, and are blank before it
    ([[1, 2, 3, 4]] * 8, dict(interval=2, start_date=DATES[3]), [np.nan, np.nan, 0, 1.01 ** 2 - 1],
     [np.nan, np.nan, 0, "value"]),
    # two leading dates without a factor value are skipped (a window's warm-up): both
    # curves start on the third, at 0, blank before it; the groups' next value ends
    # the period from it, the benchmark's holds the index's move over that period alone
    ([[np.nan] * 4] * 2 + [[1, 2, 3, 4]] * 3, dict(interval=1),
     [np.nan, np.nan, 0, 1.01 - 1, 1.01 ** 2 - 1], [np.nan, np.nan, 0, "value", "value"]),
    # so do two leading dates whose values have no spread: they form no groups
    ([[5] * 4] * 2 + [[1, 2, 3, 4]] * 3, dict(interval=1),
     [np.nan, np.nan, 0, 1.01 - 1, 1.01 ** 2 - 1], [np.nan, np.nan, 0, "value", "value"]),
], ids=["late start_date", "leading skipped dates", "leading dates without spread"])
def test_benchmark_curve_starts_where_the_groups_do(four, rows, kwargs, curve, groups):
    four.prices[BENCH] = 100 * 1.01 ** np.arange(len(DATES))
    factor = _frame(rows, [A, B, C, D])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", stats.ConstantInputWarning)      # the dates without spread
        res = pelinor.factor_analysis(factor, four, benchmark=BENCH, **dict(PLAIN, **kwargs))
    got = res.quantile_factor_returns
    for k, want in enumerate(groups):
        column = got.iloc[:, k]
        if want == "value":
            assert column.notna().all() and (column != 0).all(), k
        else:
            np.testing.assert_array_equal(column, want, err_msg=str(k))
    assert res.benchmark_return.index.equals(got.columns)
    np.testing.assert_allclose(res.benchmark_return.to_numpy(), curve, rtol=1e-12)


@pytest.mark.parametrize("dates, frequency, interval, message", [
    (LONG[~LONG.to_period("W").duplicated()], "D", 1,
     'full_factor_value holds one date per week (13 of the 55 trading days from 2024-01-02 to '
     '2024-03-25): frequency="D" samples trading days, so most test dates have no factor value; a '
     'daily frame with frequency="W" is what the weekly sampling expects'),
    (LONG[~LONG.to_period("M").duplicated(keep="last")], "D", 1,
     'full_factor_value holds one date per month (3 of the 38 trading days from 2024-01-31 to '
     '2024-03-29): frequency="D" samples trading days, so most test dates have no factor value; a '
     'daily frame with frequency="M" is what the monthly sampling expects'),
    (LONG[::3], "D", 1,
     'full_factor_value holds 20 of the 58 trading days from 2024-01-02 to 2024-03-28: '
     'frequency="D" samples trading days, so most test dates have no factor value; it expects a '
     'frame with a row on every trading day'),
    # every fourth trading day sampled every third: three test dates in four have no row
    (LONG[::4], "D", 3,
     'full_factor_value holds 15 of the 57 trading days from 2024-01-02 to 2024-03-27: '
     'frequency="D" samples trading days, so most test dates have no factor value; it expects a '
     'frame with a row on every trading day'),
    (LONG, "D", 1, None),
    (LONG[LONG.day_of_week != 2], "D", 1, None),          # a few days missing
    (LONG[~LONG.to_period("W").duplicated()], "W", 1, None),
    # the sampling picks the frame's own dates
    (LONG[::4], "D", 4, None),
    (LONG[::3], "D", 3, None),
], ids=["weekly", "monthly", "every third day", "every fourth day sampled every third", "daily",
        "four days a week", "weekly sampled weekly", "every fourth day sampled every fourth",
        "every third day sampled every third"])
def test_a_frame_that_skips_most_test_dates_is_told_once(long, dates, frequency, interval, message):
    got = _told(lambda: pelinor.factor_analysis(_random_frame(dates), long, interval,
                                                frequency=frequency, shift=0, quantile=2))
    assert got == ([] if message is None else [(message, __file__)])


def _prices_end(day, *columns):
    def cut(source):
        source.prices.loc[source.prices.index > day, list(columns)] = np.nan
    return cut


@pytest.mark.parametrize("cut, kwargs, message", [
    # the frame runs a month past the data
    (_prices_end("2024-02-29", A, B, C, D), {},
     "daily return @ 2024-03-29 is missing! The prices end on 2024-02-29, so the last test date has "
     "no forward return: end the factor frame on 2024-02-28 or earlier."),
    (_prices_end("2024-03-15", A, B, C, D), dict(frequency="M", interval=-1),
     "daily return @ 2024-03-29 is missing! The prices end on 2024-03-15, so the last test date has "
     "no forward return: end the factor frame on 2024-02-28 or earlier."),
    (_prices_end("2024-02-29", A, B, C, D, BENCH), dict(benchmark=BENCH),
     "daily return @ 2024-03-29 is missing! The prices end on 2024-02-29, so the last test date has "
     "no forward return: end the factor frame on 2024-02-28 or earlier."),
    (_prices_end("2024-02-29", BENCH), dict(benchmark=BENCH),
     "daily return @ 2024-03-29 is missing! The prices of the benchmark 000300.XSHG end on "
     "2024-02-29, so the last test date has no forward return: end the factor frame on 2024-02-28 "
     "or earlier."),
    # the prices end before the frame's second sampled date
    (_prices_end("2024-01-02", A, B, C, D), dict(frequency="W", interval=1),
     "daily return @ 2024-03-25 is missing! The prices end on 2024-01-02, so no test date of the "
     "factor frame has a forward return."),
], ids=["daily", "monthly", "stocks and benchmark", "benchmark alone", "nothing to test"])
def test_prices_that_end_early_name_the_last_date_the_frame_may_end_on(long, cut, kwargs, message):
    cut(long)
    args = dict(dict(interval=1, shift=0, quantile=2), **kwargs)
    with pytest.raises(VelmoraUserException) as info:
        pelinor.factor_analysis(_random_frame(LONG), long, **args)
    assert str(info.value) == message


def _calendar_ends(monkeypatch, day):
    """The data client's calendar cut at ``day``, as a store of history has it."""
    end = pd.Timestamp(day)
    calendar, trading = tessavo.get_calendar(), tessavo.get_trading_dates
    monkeypatch.setattr(tessavo, "get_calendar", lambda: calendar[calendar <= end.to_datetime64()])
    monkeypatch.setattr(tessavo, "get_trading_dates",
                        lambda start, stop: [d for d in trading(start, stop) if d <= end])


def _sampled_to_the_calendar_end(monkeypatch, long, day, frequency):
    """The prices and frame of ``long`` up to ``day``, sampled from each period's
    end: the result and the user warnings where the calendar ends on ``day``, and
    the result where it goes on."""
    day = pd.Timestamp(day)
    long.dates = long.dates[long.dates <= day]
    long.prices = long.prices[long.prices.index <= day]
    frame = _random_frame(long.dates)
    args = dict(interval=-1, frequency=frequency, shift=0, quantile=2, benchmark=BENCH)
    going_on = pelinor.factor_analysis(frame, long, **args)
    _calendar_ends(monkeypatch, day)
    got = []
    told = _told(lambda: got.append(pelinor.factor_analysis(frame, long, **args)))
    return got[0], told, going_on


@pytest.mark.parametrize("frequency, tested, message", [
    ("M", LONG[LONG == "2024-01-31"],
     'frequency="M", interval=-1 samples from the end of each period, but the calendar ends on 2024-03-13, '
     'inside the month 2024-03 (9 trading days so far): that period is cut short and left out, so the '
     'last holding period ends on 2024-02-29'),
    ("W", LONG[~LONG.to_period("W").duplicated(keep="last") & (LONG <= "2024-03-01")],
     'frequency="W", interval=-1 samples from the end of each period, but the calendar ends on 2024-03-13, '
     'inside the week of 2024-03-11 (3 trading days so far): that period is cut short and left out, so '
     'the last holding period ends on 2024-03-08'),
])
def test_a_period_the_calendar_cuts_short_is_left_out_as_an_unfinished_one(monkeypatch, long, frequency,
                                                                            tested, message):
    from test_pelinor_demo import _assert_same_result
    # a store of history ending on a Wednesday: its month (or week) is not whole;
    # where the calendar goes on, the month (week) is unfinished and not sampled
    got, told, going_on = _sampled_to_the_calendar_end(monkeypatch, long, "2024-03-13", frequency)
    assert told == [(message, __file__)]
    assert got.ic.index.equals(tested)
    _assert_same_result(got, going_on)


@pytest.mark.parametrize("frequency, day, tested", [
    # March 2024 ends on a Friday, the month's last trading day
    ("M", "2024-03-29", LONG[LONG.isin(pd.to_datetime(["2024-01-31", "2024-02-29"]))]),
    ("W", "2024-03-15", LONG[~LONG.to_period("W").duplicated(keep="last") & (LONG < "2024-03-15")]),
], ids=["month", "week"])
def test_a_calendar_ending_on_the_last_day_of_a_period_keeps_that_whole_period(monkeypatch, long, frequency,
                                                                               day, tested):
    from test_pelinor_demo import _assert_same_result
    got, told, going_on = _sampled_to_the_calendar_end(monkeypatch, long, day, frequency)
    assert told == []
    assert got.ic.index.equals(tested)
    _assert_same_result(got, going_on)


def test_codes_without_prices_among_priced_ones_are_told(four):
    codes = [A, B, C, D, "000005.SZ", "600003.SH", "000006.SZ"]
    factor = _frame([[1, 2, 3, 4, 5, 6, np.nan]] * 4, codes)      # 000006.SZ has no value
    got = _told(lambda: pelinor.factor_analysis(factor, four, 1, **PLAIN))
    assert got == [("2 instrument codes have no prices up to 2024-03-08 and are left out: "
                    "000005.SZ, 600003.SH (codes the data client does not know, or dates outside "
                    "its data)", __file__)]



def test_every_warning_points_at_the_line_that_called(long):
    # a frame on every third trading day, a code without prices, dates whose values
    # tie under the MAD clipping, fewer stocks than groups: four warnings, each
    # attributed to the caller's line, as a researcher's warning filters expect
    factor = _random_frame(LONG[::3]).assign(**{"000005.SZ": 1.0})
    factor.iloc[1::2, :4] = [0, 0, 0, 1]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        pelinor.factor_analysis(factor, long, 1, shift=0, quantile=5)
    told = [w for w in caught if w.category is UserWarning]
    assert [str(w.message).split(" ")[:2] for w in told] == [
        ["full_factor_value", "holds"], ["1", "instrument"], ["winzorization:", "on"],
        ["quantile:", "on"]]
    assert [(w.filename, w.lineno) for w in told] == [(__file__, line)] * 4

class _ConsoleProgress(pelinor.ProgressBar):
    pass


@pytest.mark.parametrize("args, message", [
    (dict(data_source=AnalysisDataSource),
     "data_source: expect a data source object, AnalysisDataSource(), got the class"),
    (dict(update_class=_ConsoleProgress),
     "update_class: expect a progress object, _ConsoleProgress(), got the class"),
], ids=["data source", "progress"])
def test_a_class_where_its_object_is_meant_is_refused(four, monkeypatch, args, message):
    monkeypatch.setattr(tessavo, "get_previous_trading_date", lambda *a: pytest.fail("data asked for"))
    factor = _frame([[1, 2, 3, 4]] * 4, [A, B, C, D])
    call = dict(dict(data_source=four, interval=1), **args)
    with pytest.raises(ValueError) as info:
        pelinor.factor_analysis(factor, **call)
    assert str(info.value) == message
    assert four.calls == []


@pytest.mark.parametrize("restamp", [
    lambda index: index.tz_localize("Asia/Shanghai"),
    lambda index: index.tz_localize("Asia/Shanghai").tz_convert("UTC"),
    lambda index: index + pd.Timedelta(hours=15),
], ids=["Shanghai", "UTC", "15:00"])
def test_zoned_or_timed_daily_dates_are_read_as_calendar_days(four, restamp):
    codes = [A, B, C, D]
    factor = _frame([[1, 2, 3, 4], [4, 3, 2, 1], [4, 3, 1, 2], [2, 1, 4, 3]], codes)
    want = pelinor.factor_analysis(factor, four, 1, **PLAIN)
    stamped = factor.set_axis(restamp(factor.index))
    got = pelinor.factor_analysis(stamped, four, 1, **PLAIN)
    assert len(got.ic) == 4
    for field in ("ic", "ic_decay", "total_return", "quantile_factor_returns", "quantile_turnover",
                  "ic_industry_distribute"):
        check = pd.testing.assert_frame_equal if field.startswith("quantile") else \
            pd.testing.assert_series_equal
        check(getattr(got, field), getattr(want, field))
    assert stamped.index.equals(restamp(factor.index))       # the caller's frame keeps its stamps


@pytest.mark.parametrize("dtype", ["Float64", "Int64", "double[pyarrow]"])
def test_nullable_numbers_are_read_as_floats(four, dtype):
    factor = _frame([[1, 2, np.nan, 4], [4, 3, 2, 1], [4, 3, 1, 2], [2, np.nan, 4, 3]], [A, B, C, D])
    want = pelinor.factor_analysis(factor, four, 1, **PLAIN)
    nullable = factor.astype(dtype)
    got = pelinor.factor_analysis(nullable, four, 1, **PLAIN)
    pd.testing.assert_series_equal(got.ic, want.ic)
    pd.testing.assert_series_equal(got.total_return, want.total_return)
    pd.testing.assert_frame_equal(got.quantile_factor_returns, want.quantile_factor_returns)
    assert (nullable.dtypes == dtype).all()


@pytest.mark.parametrize("how", [None, "none", ("none", None)])
def test_no_neutralization_spellings(four, how):
    factor = _frame([[1, 2, 3, 4], [4, 3, 2, 1], [4, 3, 1, 2]], [A, B, C, D])
    want = pelinor.factor_analysis(factor, four, 1, **PLAIN)
    got = pelinor.factor_analysis(factor, four, 1, neutralization=how, **PLAIN)
    pd.testing.assert_series_equal(got.ic, want.ic)


@pytest.mark.filterwarnings("ignore:Mean of empty slice:RuntimeWarning")
@pytest.mark.filterwarnings("error::RuntimeWarning")
def test_saving_a_result_without_a_tested_date(monkeypatch, tmp_path, four):
    four.industry = {}                    # every date is skipped for its missing industries
    res = pelinor.factor_analysis(_frame([[1, 2, 3, 4]] * 3, [A, B, C, D]), four, 1, **PLAIN)
    assert res.ic.empty and res.quantile_turnover.empty
    monkeypatch.chdir(tmp_path)
    res.save_figs()
    res.save_figs(mode="grid", to="all")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["all.html"] + ["factor_analysis{}.html".format(s) for s in (
            "_ic", "_ic_decay", "_ic_industry_distribute", "_quantile_factor_returns",
            "_quantile_turnover")])


# ---------------------------------------------------------------- helpers
def test_adjust_index_by_frequency():
    days = pd.DatetimeIndex(tessavo.get_trading_dates("2024-01-02", "2024-03-29"), name="d")
    assert pelinor.adjust_index_by_frequency(days).equals(days)
    third = pelinor.adjust_index_by_frequency(days, 3, "D")
    assert third.equals(days[::3]) and third.name == "d"
    months = pelinor.adjust_index_by_frequency(days, 1, "M")
    assert list(months) == [days[0], days[days.month == 2][0], days[days.month == 3][0]]
    assert months.name is None
    last = pelinor.adjust_index_by_frequency(days, -1, "M")
    assert list(last) == [days[days.month == m][-1] for m in (1, 2, 3)]
    # the unfinished last month is used only once its chosen date is reached
    cut = days[days <= "2024-03-27"]
    assert len(pelinor.adjust_index_by_frequency(cut, -2, "M")) == 2
    assert list(pelinor.adjust_index_by_frequency(days[days <= "2024-03-28"], -2, "M"))[-1] == \
        pd.Timestamp("2024-03-28")
    # the lunar new year week has no trading date, weeks of four dates give none for 5
    weeks = pelinor.adjust_index_by_frequency(days, 5, "W")
    assert all(d.day_of_week == 4 for d in weeks)
    assert pelinor.adjust_index_by_frequency(days[:3], 5, "W") is None
    assert pelinor.adjust_index_by_frequency(days[:0], 1, "W") is None


def test_small_helpers():
    df = pd.DataFrame([[1, np.inf], [-np.inf, 3]])
    assert pelinor._filter_inf_inplace(df) is None
    assert df.to_numpy().tolist() == [[1, 3], [1, 3]]
    assert pelinor._parse_neutralization("market") == ("market", None)
    assert pelinor._parse_neutralization(("style", ["a"])) == ("style", ["a"])
    assert pelinor._parse_neutralization(["style", ["a"]]) == (["style", ["a"]], None)
    with pytest.raises(ValueError, match="invalid neutralization method"):
        pelinor._parse_neutralization(("industry", ["a"]))
    with pytest.raises(ValueError):
        pelinor._parse_neutralization(("style", 1, 2))
    bar = pelinor.ProgressBar()
    assert (bar.progress, bar.end) == (0, 1)
    bar.more(0.25)
    bar.more(0.25)
    assert bar.progress == 0.5
    with pytest.raises(AttributeError):
        bar.progress = 1
    assert pelinor.date2int(pd.Timestamp("2024-03-04 15:00")) == 20240304
    assert pelinor.date2int("2024-03-04") == "2024-03-04"
    assert pelinor.date2str(datetime.date(2024, 3, 4)) == "2024-03-04"
    assert pelinor.date2str(20240304) == 20240304


def test_ic_function():
    fs = np.array([1.0, 2.0, np.nan, 4.0, 3.0])
    rs = np.array([0.1, 0.3, 0.2, 0.2, np.nan])
    assert np.isnan(pelinor.get_ic_func(True)(fs, rs)[0])        # a NaN return propagates
    rs[4] = 0.5
    up = pelinor.get_ic_func(True, False)(fs, rs)[0]
    assert pelinor.get_ic_func(True, True)(fs, rs)[0] == -up
    # the sense of the factor turns the Pearson IC as it turns the rank IC
    r, p = pelinor.get_ic_func()(fs, rs)
    assert tuple(pelinor.get_ic_func(False, True)(fs, rs)) == (-r, p)
    assert pelinor.get_ic_func()(np.full(3, np.nan), rs[:3]) == (0, 0)
    one = pelinor.get_ic_func()(np.array([1.0, np.nan]), np.array([0.1, 0.2]))
    assert np.isnan(one[0]) and np.isnan(one[1])


def test_normalize_and_ic_summary():
    np.testing.assert_allclose(pelinor.normalize(pd.Series([1., 2, 4])),
                               [-0.8728716, -0.2182179, 1.0910895], atol=1e-7)
    flat = pelinor.normalize(pd.Series([2., 2, np.nan]))
    assert flat.iloc[:2].tolist() == [0, 0] and np.isnan(flat.iloc[2])
    assert pelinor.normalize(pd.Series([2., np.nan])).isna().all()
    s = pelinor.ic_summary(pd.Series([0.1, -0.2, 0.0, 0.3]), pd.Series([0.001, 0.02, 0.5, 0.009]))
    assert list(s) == ["mean", "std", "positive", "negative", "significance", "sig_positive",
                       "sig_negative", "t_stat", "p_value", "skew", "kurtosis", "ir"]
    assert s["positive"] == 3 and type(s["positive"]) is int
    assert (s["significance"], s["sig_positive"], s["sig_negative"]) == (0.5, 0.5, 0.0)
    assert s["ir"] == pytest.approx(0.2401922)
    assert all(type(v) is float for k, v in s.items() if k not in ("positive", "negative"))
    empty = pelinor.ic_summary(pd.Series([], dtype=float), pd.Series([], dtype=float))
    assert empty["positive"] == 0 and np.isnan(empty["mean"]) and np.isnan(empty["significance"])


@pytest.mark.parametrize("value", [0.1, 0.7, 1.1])
def test_normalize_reads_equal_values_as_a_constant_cross_section(value):
    values = pd.Series([value] * 6 + [np.nan], name="d")
    # their mean misses them by a rounding, which the standard deviation keeps
    assert values.std() != 0
    got = pelinor.normalize(values)
    pd.testing.assert_series_equal(got, pelinor.normalize(values.where(values.isna(), 1.0)))
    assert got.iloc[:6].tolist() == [0] * 6 and np.isnan(got.iloc[6])
    # a spread of one unit in the last place is a spread: the plain z-score, bit for bit
    values.iloc[0] = np.nextafter(value, 2)
    pd.testing.assert_series_equal(pelinor.normalize(values), (values - values.mean()) / values.std(),
                                   check_exact=True)


@pytest.mark.parametrize("scale", [2.0 ** 1000, 2.0 ** -1000, 1e300, 1e-300])
def test_extreme_magnitudes(scale):
    values = np.random.default_rng(4).standard_normal(30)
    values[2] = np.nan
    base = pelinor.normalize(pd.Series(values))
    tolerance = 0 if np.log2(scale) % 1 == 0 else 1e-14
    np.testing.assert_allclose(pelinor.normalize(pd.Series(values * scale)), base, rtol=0,
                               atol=tolerance)


def test_extreme_magnitudes_keep_the_ic(monkeypatch):
    codes = ["{:06d}.XSHE".format(i) for i in range(30)]
    rng = np.random.default_rng(6)
    prices = _prices(codes, rng.normal(0, 0.02, (len(DATES) - 1, 30)))
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes))
    source = support.StubSource(DATES, prices, dict(zip(codes, ["X", "Y", "Z"] * 10)))
    factor = pd.DataFrame(rng.standard_normal((len(DATES), 30)), index=DATES, columns=codes)
    for rank_ic in (True, False):
        base = pelinor.factor_analysis(factor, source, 1, rank_ic=rank_ic, neutralization="industry")
        assert base.ic.notna().all()
        for scale in (1e300, 1e-300):
            res = pelinor.factor_analysis(factor * scale, source, 1, rank_ic=rank_ic,
                                          neutralization="industry")
            pd.testing.assert_series_equal(res.ic, base.ic, rtol=0, atol=1e-12)


def test_load_returns(four):
    idx = DATES[[0, 2, 4]]
    prices = four.prices.copy()
    prices.loc[DATES[2], A] = np.nan
    four.prices = prices
    out = pelinor.load_returns_v2(A, None, DATES[4], idx, data_source=four)
    assert list(out.columns) == [A]
    p = prices[A]
    np.testing.assert_allclose(out[A].to_numpy(), [0.0, p[DATES[4]] / p[DATES[0]] - 1, 0.0])
    back = pelinor.load_returns_v2([A, B], None, DATES[4], idx, shift=0, data_source=four)
    assert back.iloc[0].isna().all()
    with pytest.raises(VelmoraUserException, match=r"^daily return @ 2099-01-01 is missing! The "
                       r"prices end on 2024-03-15, so the last test date has no forward return"):
        pelinor.load_returns_v2(A, None, "2099-01-01", idx, data_source=four)

    class Daily:
        def get_price_change_rate(self, ids, start, end):
            return pd.DataFrame({"x": [0.1, np.nan, 0.1, 0.1]}, index=DATES[:4])

    out = pelinor.load_returns(Daily(), "x", None, DATES[3], 2)
    assert out["x"].iloc[0] == pytest.approx(0.1)      # the missing day counts as 0
    assert np.isnan(out["x"].iloc[-1])


def test_module_surface():
    assert pelinor.FactorAnalysisResult._fields == (
        "ic", "ic_rolling", "ic_summary", "ic_decay", "quantile_factor_returns",
        "quantile_turnover", "ic_industry_distribute", "benchmark_return", "total_return",
        "max_drawdown", "volatility")
    assert pelinor.FactorAnalysisResult.draw is pelinor.draw_gontira
    assert pelinor.FactorAnalysisResult.show is pelinor.draw_gontira
    assert pelinor.FactorAnalysisResult.save_figs is pelinor.save_analysis_figs
    assert pelinor.USE_JUPYTER_NOTEBOOK is False
    assert pelinor.adjust_index_by_frequency.__annotations__ == {"index": "pd.DatetimeIndex"}
    assert pelinor.draw_gontira.__doc__.startswith("\n    绘制因子检验结果\n\n")
    assert "@params silent: 仅保存，不打开, 默认True" in pelinor.save_analysis_figs.__doc__
    assert not hasattr(pelinor, "__all__")


def test_factor_analysis_documents_every_argument():
    import inspect
    doc = inspect.getdoc(pelinor.factor_analysis)
    sections = re.findall(r"^(\w+)\n-+$", doc, flags=re.M)
    assert sections == ["Parameters", "Returns", "Raises", "Notes", "Examples"]
    parameters = doc.split("Parameters\n----------\n")[1].split("\n\nReturns")[0]
    documented = re.findall(r"^(\w+) : (.+)$", parameters, flags=re.M)
    signature = inspect.signature(pelinor.factor_analysis).parameters.values()
    assert [name for name, _ in documented] == [p.name for p in signature]
    for (name, kind), p in zip(documented, signature):
        if p.default is not inspect.Parameter.empty and p.default is not None:
            assert kind.endswith("default {!r}".format(p.default).replace("'", '"')), name
    assert "单因子检验" in doc and "FactorAnalysisEngine.analysis" in doc


@pytest.mark.parametrize("call", [pelinor.draw_gontira, pelinor.save_analysis_figs])
def test_chart_argument_messages(call):
    with pytest.raises(InvalidArgument, match=r"^Invalid mode bad, support \[split/column/grid\] only\.$"):
        call(None, mode="bad", filetype="pdf") if call is pelinor.save_analysis_figs else call(None, "bad")
    if call is pelinor.save_analysis_figs:
        with pytest.raises(InvalidArgument, match=r"^Invalid filetype HTML, support \[html\] only\.$"):
            call(None, filetype="HTML")


def _nasty_blocks():
    rng = np.random.default_rng(5)
    n = 40
    fs = rng.normal(size=n)
    base = rng.normal(0, 0.02, (20, n))
    yield "plain", fs, base
    ties = np.round(fs, 0)
    yield "ties", ties, np.round(base, 2)
    gaps = base.copy()
    gaps[3:9, 4] = np.nan                      # a NaN run in one column
    gaps[0, 7] = np.nan
    yield "nan run", fs, gaps
    holes = fs.copy()
    holes[[1, 5, 9]] = np.nan
    block = base.copy()
    block[:, 5] = np.nan                       # only where the factor is missing
    yield "missing factor", holes, block
    yield "offset", 1e9 + fs, base
    yield "constant factor", np.full(n, 2.0), base
    yield "one value", np.r_[1.0, np.full(n - 1, np.nan)], base
    yield "no value", np.full(n, np.nan), base
    yield "two values", np.r_[1.0, 3.0, np.full(n - 2, np.nan)], base
    yield "short block", fs, base[:3]
    yield "one row", fs, base[:1]


def _group_rows():
    rng = np.random.default_rng(9)
    yield rng.normal(size=300)
    yield np.round(rng.normal(size=57), 0)                   # ties
    holes = rng.normal(size=40)
    holes[rng.random(40) < 0.3] = np.nan
    yield holes
    yield np.r_[np.inf, -np.inf, rng.normal(size=6), np.nan]
    yield np.full(7, 2.0)                                     # all tied
    for m in range(5):                                        # thin cross-sections
        yield np.r_[rng.normal(size=m), np.full(3, np.nan)]


@pytest.mark.parametrize("quantile", [2, 3, 5, 10])
@pytest.mark.parametrize("ascending", [True, False])
def test_native_groups_match_the_cut_of_first_ranks(quantile, ascending):
    from velmora.analysis import _stats
    probs = np.linspace(0, 1, quantile + 1)
    for values in _group_rows():
        ranks = pd.Series(values).rank(method="first", ascending=ascending).to_numpy()
        if np.count_nonzero(~np.isnan(values)) < 2:
            with pytest.raises(ValueError):             # the case the analysis refuses
                pd.qcut(ranks, quantile, labels=False)
            continue
        want = np.nan_to_num(pd.qcut(ranks, quantile, labels=False), nan=-1)
        got = _stats._native.first_rank_quantile_codes(values[None, :], probs, ascending)[0]
        np.testing.assert_array_equal(got, want, err_msg=str(values))


@pytest.mark.parametrize("rank, ascending", [(True, True), (True, False), (False, True),
                                             (False, False)])
def test_decay_kernel_matches_the_scipy_formula(rank, ascending):
    ic_func = pelinor.get_ic_func(rank, ascending)
    for name, fs, block in _nasty_blocks():
        got = _pelinor_dates._decay_ics(ic_func, fs, block)
        dr = ((pd.DataFrame(block) + 1).cumprod() - 1).to_numpy()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            want = [ic_func(fs, dr[k])[0] for k in range(1, min(len(dr), 20))]
        np.testing.assert_allclose(got, np.asarray(want, dtype=float), rtol=1e-12, atol=1e-14,
                                   err_msg=name)


def test_max_drawdown_passes_over_a_skipped_date(monkeypatch):
    codes = [A, B, C, D]
    moves = np.zeros((4, 4))
    moves[2] = [-0.1, 0, 0, 0.1]          # the period from the third date: long A loses, short D gains
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes))
    source = support.StubSource(DATES[:5], _prices(codes, moves), dict.fromkeys(codes, "X"))
    rows = [[1, 2, 3, 4]] * 4
    rows[1] = [np.nan] * 4
    res = pelinor.factor_analysis(_frame(rows, codes), source, 1, **PLAIN)
    np.testing.assert_allclose(res.total_return.to_numpy(), [0, 0, np.nan, -0.075, 0])
    assert res.max_drawdown == pytest.approx(0.075)


def _gone_after_last_bar(prices):
    prices.loc[DATES[5]:, E] = np.nan                  # listed on, no bar after DATES[4]
    return {}


def _de_listed_with_stale_bars(prices):
    prices.loc[DATES[7]:, F] = prices.loc[DATES[6], F]     # a bar on the de-listing date, stale ones after
    return {F: DATES[6].strftime("%Y-%m-%d")}


def _ended_run(monkeypatch, end):
    """Six stocks, one of which ``end`` ends: the market, the factor and the result."""
    codes = [A, B, C, D, E, F]
    prices = _prices(codes, np.random.default_rng(8).normal(0, 0.02, (len(DATES) - 1, 6)))
    de_listed = end(prices)
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes, de_listed=de_listed))
    source = support.StubSource(DATES, prices, dict(zip(codes, "XYXYXY")))
    factor = _frame(np.random.default_rng(9).normal(size=(9, 6)), codes)
    res = pelinor.factor_analysis(factor, source, 1, **dict(PLAIN, quantile=3))
    return codes, prices, de_listed, source, factor, res


@pytest.mark.parametrize("end, gone, left_out", [
    (_gone_after_last_bar, E, range(4, 9)),
    # the de-listing date ends the holding period: the bars on and after it do not count
    (_de_listed_with_stale_bars, F, [5]),
], ids=["no bar left", "de-listing date"])
def test_a_stock_with_nothing_left_to_hold_has_no_return(monkeypatch, end, gone, left_out):
    codes, prices, de_listed, source, factor, res = _ended_run(monkeypatch, end)
    held_out = 0
    for i, date in enumerate(DATES[:9]):
        if date >= pd.Timestamp(de_listed.get(gone, "2999-12-31")):
            continue                                     # de-listed: not among the tested stocks
        held = [c for c in codes if c != gone or i not in left_out]
        held_out += len(held) < len(codes)
        f = -factor.loc[date, held].to_numpy()
        r = source.prices[held].ffill().pct_change().iloc[i + 1].to_numpy()
        assert res.ic[date] == pytest.approx(stats.spearmanr(f, r)[0], abs=1e-15), date
        w = (f - f.mean()) / np.abs(f - f.mean()).sum()
        assert res.total_return.iloc[i + 1] == pytest.approx(w @ r, abs=1e-15), date
    assert held_out == len(left_out)
    # the groups still rank the stock and pass over its return: its group of two
    # earns its partner's return
    i = left_out[0]
    order = list(factor.loc[DATES[i]].sort_values().index)      # q0 holds the smallest values
    group = order.index(gone) // 2
    partner, = [c for c in order[2 * group:2 * group + 2] if c != gone]
    qfr = res.quantile_factor_returns
    r = source.prices.ffill().pct_change().iloc[i + 1]
    assert (1 + qfr.iloc[group, i + 1]) / (1 + qfr.iloc[group, i]) - 1 == pytest.approx(r[partner], rel=1e-12)


@pytest.mark.parametrize("end, gone, last_end", [
    (_gone_after_last_bar, E, 4),              # periods ending up to its last bar, DATES[4]
    (_de_listed_with_stale_bars, F, 5),        # periods ending before its de-listing date
], ids=["no bar left", "de-listing date"])
def test_the_ic_decay_leaves_a_stock_out_of_every_lag_that_reaches_past_its_end(monkeypatch, end, gone,
                                                                                 last_end):
    codes, prices, de_listed, source, factor, res = _ended_run(monkeypatch, end)
    growth = 1 + prices.ffill().pct_change().to_numpy()
    for lag in range(1, 8):
        ics = []
        for i in range(9 - lag):
            # the lag compounds the periods from DATES[i] to DATES[i + lag + 1]
            held = [k for k, c in enumerate(codes) if c != gone or i + lag + 1 <= last_end]
            compounded = np.prod(growth[i + 1:i + lag + 2, held], axis=0) - 1
            ics.append(stats.spearmanr(-factor.iloc[i, held].to_numpy(), compounded)[0])
        assert res.ic_decay[lag] == pytest.approx(np.mean(ics), abs=1e-14), lag


def _valued_stocks_end_on_the_fourth_date(monkeypatch):
    """Four stocks, two of which have no bar after DATES[3], the only ones valued
    there: the data source and the factor values."""
    codes = [A, B, C, D]
    prices = _prices(codes, np.random.default_rng(4).normal(0, 0.02, (len(DATES) - 1, 4)))
    prices.loc[DATES[4]:, [C, D]] = np.nan             # no bar after DATES[3]
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes))
    source = support.StubSource(DATES, prices, dict(zip(codes, "XXYY")))
    values = np.random.default_rng(6).normal(size=(6, 4))
    values[3, :2] = np.nan                             # DATES[3]: only C and D, which end there
    values[4:, 2:] = np.nan
    return source, _frame(values, codes)


def test_a_date_whose_valued_stocks_have_all_ended_has_no_ic(monkeypatch):
    source, factor = _valued_stocks_end_on_the_fourth_date(monkeypatch)
    res = pelinor.factor_analysis(factor, source, 1, **PLAIN)
    assert np.isnan(res.ic[DATES[3]])
    others = res.ic.drop(DATES[3])
    assert others.notna().all()
    assert res.ic_summary["mean"] == pytest.approx(others.mean(), abs=1e-15)
    assert res.ic_summary["ir"] == pytest.approx(others.mean() / others.std(), abs=1e-14)
    # its lags (1 and 2) have no stock left either: no 0 of an empty cross-section
    # enters the decay, which averages the other dates
    assert res.ic_decay.notna().all()
    assert res.ic_decay[0] == res.ic_summary["mean"]


def _constant_third_date(monkeypatch):
    codes = [A, B, C, D, E, F]
    prices = _prices(codes, np.random.default_rng(5).normal(0, 0.02, (len(DATES) - 1, 6)))
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes))
    source = support.StubSource(DATES, prices, dict(zip(codes, "XYXYXY")))
    values = np.random.default_rng(7).normal(size=(8, 6))
    values[2] = 1.5                                    # every value equal: no IC
    return source, _frame(values, codes)


@pytest.mark.parametrize("build, blank", [
    (_valued_stocks_end_on_the_fourth_date, 3),
    (_constant_third_date, 2),
], ids=["valued stocks ended", "constant cross-section"])
def test_the_ic_decay_averages_the_dates_that_have_a_value(monkeypatch, build, blank):
    source, factor = build(monkeypatch)
    without = factor.copy()
    without.iloc[blank] = np.nan                       # the date skipped: it adds nothing
    with warnings.catch_warnings():
        # the constant date told, the blank one skipped with its warning
        warnings.simplefilter("ignore", stats.ConstantInputWarning)
        warnings.simplefilter("ignore", UserWarning)
        res = pelinor.factor_analysis(factor, source, 1, **PLAIN)
        want = pelinor.factor_analysis(without, source, 1, **PLAIN)
    assert np.isnan(res.ic[DATES[blank]]) and DATES[blank] not in want.ic.index
    assert res.ic_decay[0] == res.ic_summary["mean"]
    assert res.ic_decay.notna().all()
    pd.testing.assert_series_equal(res.ic_decay, want.ic_decay, rtol=0, atol=1e-15)


@pytest.mark.parametrize("value", [0.1, 0.7])
@pytest.mark.parametrize("normalization", [True, False])
def test_a_date_of_one_value_holds_nothing_whatever_the_value(monkeypatch, normalization, value):
    # six values of 0.1 (or 0.7) average to a value a rounding away from them
    assert np.mean(np.full(6, value)) != value
    source, factor = _constant_third_date(monkeypatch)
    kwargs = dict(shift=0, quantile=3, normalization=normalization)
    runs = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", stats.ConstantInputWarning)
        warnings.simplefilter("ignore", UserWarning)
        for v in (value, 1.0, np.nan):
            one_value = factor.copy()
            one_value.iloc[[2, 5]] = v
            runs[v] = pelinor.factor_analysis(one_value, source, 1, **kwargs)
    got, ones, blank = runs[value], runs[1.0], runs[np.nan]
    _assert_same_result(got, ones)
    # the book holds nothing on those dates, and they give no IC
    assert (got.total_return.iloc[[3, 6]] == 0).all()
    assert got.ic.iloc[[2, 5]].isna().all() and got.ic.drop(got.ic.index[[2, 5]]).notna().all()
    # their stocks join no industry: the dates skipped give the same industry ICs
    pd.testing.assert_series_equal(got.ic_industry_distribute, blank.ic_industry_distribute)
    assert got.ic_industry_distribute.notna().all()


def _bars_begin_late(monkeypatch):
    """Six stocks, one of which (E) has no bar in the store before DATES[3] though
    listed long before: the data source, the factor, the settings and the cells
    of the factor whose return is missing."""
    codes = [A, B, C, D, E, F]
    prices = _prices(codes, np.random.default_rng(8).normal(0, 0.02, (len(DATES) - 1, 6)))
    prices.loc[:DATES[2], E] = np.nan
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes))
    source = support.StubSource(DATES, prices, dict(zip(codes, "XYXYXY")))
    factor = _frame(np.random.default_rng(9).normal(size=(9, 6)), codes)
    missing = pd.DataFrame(False, index=factor.index, columns=codes)
    missing.loc[:DATES[2], E] = True
    return source, factor, {}, missing


def _prices_from_a_start_date(monkeypatch):
    source, factor, _, missing = _bars_begin_late(monkeypatch)
    source.prices.loc[:, E] = source.prices[A]
    # no price is loaded before DATES[3]: the periods from the dates before it have no return
    missing.loc[:DATES[2]] = True
    return source, factor, dict(start_date=DATES[3]), missing


def _every_valued_stock_ended(monkeypatch):
    source, factor = _valued_stocks_end_on_the_fourth_date(monkeypatch)
    missing = pd.DataFrame(False, index=factor.index, columns=factor.columns)
    missing.loc[DATES[3], [C, D]] = True
    return source, factor, {}, missing


@pytest.mark.parametrize("build", [_bars_begin_late, _prices_from_a_start_date, _every_valued_stock_ended],
                         ids=["bars begin late", "start_date", "every valued stock ended"])
def test_a_missing_return_is_left_out_as_a_missing_factor_value(monkeypatch, build):
    source, factor, kwargs, missing = build(monkeypatch)
    kwargs = dict(PLAIN, quantile=3, **kwargs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        got = pelinor.factor_analysis(factor, source, 1, **kwargs)
        want = pelinor.factor_analysis(factor.mask(missing), source, 1, **kwargs)
    # the IC, the industries and the long-short book are those of the run without
    # those values; a date left without any pair has no IC and no return
    pd.testing.assert_series_equal(got.ic.reindex(want.ic.index), want.ic)
    assert got.ic.drop(want.ic.index).isna().all()
    pd.testing.assert_series_equal(got.ic_industry_distribute, want.ic_industry_distribute)
    assert got.ic_industry_distribute.notna().all()
    pd.testing.assert_series_equal(got.total_return, want.total_return)
    assert (got.max_drawdown, got.volatility) == (want.max_drawdown, want.volatility)
    assert got.total_return.iloc[1:].notna().tolist() == (factor.notna() & ~missing).any(axis=1).tolist()
    # so is the IC decay: the stock is out of every lag of a date without its own
    # period's return, not paired with a return compounded over fewer periods
    pd.testing.assert_series_equal(got.ic_decay, want.ic_decay, check_exact=True)
    assert got.ic_decay.notna().all()


@pytest.mark.parametrize("shift, kwargs", [
    (0, PLAIN),
    (1, dict(quantile=3)),                             # the default cleaning
    (1, dict(quantile=3, neutralization="industry", ascending=False)),
], ids=["plain", "cleaned", "neutralized"])
def test_a_start_date_run_draws_the_curves_of_the_frame_cut_there(monkeypatch, shift, kwargs):
    source, factor, start, _ = _prices_from_a_start_date(monkeypatch)
    source.prices[BENCH] = 100 * np.cumprod(1 + np.random.default_rng(3).normal(0, 0.01, len(DATES)))
    kwargs = dict(kwargs, shift=shift, benchmark=BENCH, **start)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        got = pelinor.factor_analysis(factor, source, 1, **kwargs)
        # the frame cut where its first test date is the start date
        cut = pelinor.factor_analysis(factor.iloc[3 - shift:], source, 1, **kwargs)
    start = start["start_date"]
    assert cut.ic.index[0] == start and got.ic.index[0] < start
    # the decay averages the same dates: those before the start have no lag at all
    pd.testing.assert_series_equal(got.ic_decay, cut.ic_decay, check_exact=True)
    assert got.ic_decay.notna().all()
    # the curves start on the start date at 0, as the cut frame's, blank before it
    groups = got.quantile_factor_returns
    pd.testing.assert_frame_equal(groups.loc[:, start:], cut.quantile_factor_returns, check_exact=True)
    assert groups.loc[:, :start].iloc[:, :-1].isna().all().all() and (groups[start] == 0).all()
    pd.testing.assert_series_equal(got.benchmark_return.loc[start:], cut.benchmark_return, check_exact=True)
    assert got.benchmark_return.loc[:start].iloc[:-1].isna().all() and got.benchmark_return[start] == 0
    assert cut.quantile_factor_returns.iloc[:, 1:].notna().all().all()


@pytest.mark.parametrize("shift, kwargs", [
    (0, PLAIN),
    (1, dict(quantile=3)),                             # the default cleaning
    (1, dict(quantile=3, neutralization="industry", ascending=False)),
], ids=["plain", "cleaned", "neutralized"])
@pytest.mark.parametrize("lead", [np.nan, 0.7], ids=["warm-up left blank", "one value"])
def test_curves_begin_on_the_first_date_that_forms_groups(monkeypatch, shift, kwargs, lead):
    # the first two rows blank (a window's warm-up) or without spread, the third of one value:
    # the first three test dates form no groups
    source, factor = _constant_third_date(monkeypatch)
    source.prices[BENCH] = 100 * np.cumprod(1 + np.random.default_rng(3).normal(0, 0.01, len(DATES)))
    factor.iloc[:2] = lead
    kwargs = dict(kwargs, shift=shift, benchmark=BENCH)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", stats.ConstantInputWarning)
        warnings.simplefilter("ignore", UserWarning)
        got = pelinor.factor_analysis(factor, source, 1, **kwargs)
        cut = pelinor.factor_analysis(factor.iloc[3:], source, 1, **kwargs)
    first = DATES[3 + shift]
    assert cut.quantile_factor_returns.columns[0] == first and got.quantile_factor_returns.columns[0] < first
    # both curves are the cut frame's: 0 on its first date, blank before it
    groups = got.quantile_factor_returns
    pd.testing.assert_frame_equal(groups.loc[:, first:], cut.quantile_factor_returns, check_exact=True)
    assert groups.loc[:, :first].iloc[:, :-1].isna().all().all() and (groups[first] == 0).all()
    bench = got.benchmark_return
    assert bench.loc[:first].iloc[:-1].isna().all() and bench[first] == 0
    # compounded from the earlier first date and rebased there: a rounding from the cut frame's
    pd.testing.assert_series_equal(bench.loc[first:], cut.benchmark_return, rtol=0, atol=1e-15)
    assert cut.benchmark_return.iloc[1:].notna().all() and (cut.benchmark_return.iloc[1:] != 0).all()
    pd.testing.assert_frame_equal(got.quantile_turnover, cut.quantile_turnover, check_exact=True)


def _a_group_without_returns(monkeypatch):
    """Six stocks valued 1 to 6 on every date: the groups {A, B}, {C, D}, {E, F}; E
    and F have no bar before DATES[3], so the last group has no return for the
    periods from the first three dates."""
    codes = [A, B, C, D, E, F]
    prices = _prices(codes, np.random.default_rng(8).normal(0, 0.02, (len(DATES) - 1, 6)))
    prices.loc[:DATES[2], [E, F]] = np.nan
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes))
    source = support.StubSource(DATES, prices, dict(zip(codes, "XYXYXY")))
    members = [[[A, B], [C, D], [E, F]]] * 6
    return source, _frame([[1, 2, 3, 4, 5, 6]] * 6, codes), members


def _an_empty_group(monkeypatch):
    """The same six stocks, only A and B valued on the first date: its middle group
    is empty."""
    source, factor, members = _a_group_without_returns(monkeypatch)
    source.prices.loc[:, [E, F]] = source.prices[[C, D]].to_numpy()
    factor.iloc[0, 2:] = np.nan
    return source, factor, [[[A], [], [B]]] + members[1:]


@pytest.mark.parametrize("build", [_a_group_without_returns, _an_empty_group],
                         ids=["a group without returns", "an empty group"])
def test_curves_begin_on_the_first_date_where_any_group_has_a_return(monkeypatch, build):
    # the first date's other groups have returns: the curves start there, as a frame
    # whose first date that is, and the group without one is blank until it has one
    source, factor, members = build(monkeypatch)
    source.prices[BENCH] = 100 * np.cumprod(1 + np.random.default_rng(3).normal(0, 0.01, len(DATES)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)   # the thin date
        got = pelinor.factor_analysis(factor, source, 1, benchmark=BENCH, **dict(PLAIN, quantile=3))
    returns = source.prices.pct_change(fill_method=None).to_numpy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the mean of no return
        means = [[np.nanmean(returns[i + 1, factor.columns.get_indexer(group)]) for group in groups]
                 for i, groups in enumerate(members)]
    period = pd.DataFrame(means, index=DATES[:6], columns=["q0", "q1", "q2"]).shift(1, fill_value=0)
    want = ((period + 1).cumprod() - 1).T
    pd.testing.assert_frame_equal(got.quantile_factor_returns, want, rtol=1e-14, atol=0, check_freq=False)
    assert (want[DATES[0]] == 0).all() and want[DATES[1]].notna().sum() == 2
    assert got.benchmark_return.iloc[0] == 0 and got.benchmark_return.notna().all()


# six values of 0.7 average a rounding away
_ONE_VALUE = [0.7] * 6
# values with spread that the MAD clipping sets to their median, 0.7: four of the six tie
_CLIPPED_TO_ONE = [0.7, 0.7, 0.9, 0.7, 0.1, 0.7]


@pytest.mark.parametrize("kwargs, values", [
    (dict(PLAIN, quantile=3), _ONE_VALUE),
    (dict(shift=0, quantile=3), _ONE_VALUE),           # the default clipping and standardising
    (dict(shift=0, quantile=3, normalization=False, neutralization="industry"), _ONE_VALUE),
    (dict(shift=0, quantile=3), _CLIPPED_TO_ONE),
    (dict(shift=0, quantile=3, normalization=False, neutralization="industry"), _CLIPPED_TO_ONE),
], ids=["plain", "cleaned", "neutralized", "clipped", "clipped and neutralized"])
@pytest.mark.parametrize("flat", [[0, 4], [4]], ids=["first and fifth date", "fifth date"])
def test_a_date_of_one_value_forms_no_groups(monkeypatch, kwargs, values, flat):
    source, factor = _constant_third_date(monkeypatch)
    source.prices[BENCH] = 100 * np.cumprod(1 + np.random.default_rng(3).normal(0, 0.01, len(DATES)))
    factor.iloc[flat] = values
    # a tie among the values of a date with spread is still cut, by the codes' order
    factor.iloc[6] = [0.3, 0.3, 0.3, 0.9, 0.1, 0.6]
    blank = factor.copy()
    blank.iloc[flat + [2]] = np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", stats.ConstantInputWarning)
        warnings.simplefilter("ignore", UserWarning)
        got = pelinor.factor_analysis(factor, source, 1, benchmark=BENCH, **kwargs)
        want = pelinor.factor_analysis(blank, source, 1, benchmark=BENCH, **kwargs)
    # the group curves, the turnover and the benchmark beside them are those of the
    # run without those dates' values, so are the charts drawn from them
    pd.testing.assert_frame_equal(got.quantile_factor_returns, want.quantile_factor_returns, check_exact=True)
    pd.testing.assert_frame_equal(got.quantile_turnover, want.quantile_turnover, check_exact=True)
    pd.testing.assert_series_equal(got.benchmark_return, want.benchmark_return, check_exact=True)
    assert DATES[6] in got.quantile_turnover.columns
    assert got.quantile_factor_returns[DATES[7]].notna().all()


def test_the_rolling_ic_passes_over_a_date_without_an_ic(long):
    from velmora.analysis.plot import ic_series
    factor = _random_frame(LONG[:40])
    factor.iloc[20] = 1.5                              # every value equal: no IC
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", stats.ConstantInputWarning)
        res = pelinor.factor_analysis(factor, long, 1, **PLAIN)
    ic = res.ic.to_numpy()
    assert np.isnan(ic).tolist() == [i == 20 for i in range(len(ic))]
    got = res.ic_rolling.to_numpy()
    assert res.ic_rolling.index.equals(res.ic.index)
    assert np.isnan(got[:11]).all() and not np.isnan(got[11:]).any()
    want = [np.nanmean(ic[end - 11:end + 1]) for end in range(11, len(ic))]
    np.testing.assert_allclose(got[11:], want, rtol=1e-15, atol=1e-15)
    # the windows without that date keep the plain rolling mean, bit for bit
    plain = res.ic.rolling(12).mean().to_numpy()
    np.testing.assert_array_equal(got[~np.isnan(plain)], plain[~np.isnan(plain)])
    # the chart draws the same line
    line = ic_series(res.ic).renderers[0].data_source.data["rolling"]
    np.testing.assert_array_equal(line, got)


def test_a_suspension_over_the_end_of_the_prices_carries_the_close(monkeypatch):
    codes = [A, B, C, D, E, F]
    prices = _prices(codes, np.random.default_rng(8).normal(0, 0.02, (len(DATES) - 1, 6)))
    prices.loc[DATES[5]:DATES[6], E] = np.nan            # no bars to the end of the run, back after it
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes))
    source = support.StubSource(DATES, prices, dict(zip(codes, "XYXYXY")))
    factor = _frame(np.random.default_rng(9).normal(size=(6, 6)), codes)
    res = pelinor.factor_analysis(factor, source, 1, **dict(PLAIN, quantile=3))
    r = prices.ffill().pct_change()
    for i in (4, 5):
        assert r.iloc[i + 1][E] == 0
        f = -factor.iloc[i].to_numpy()
        assert res.ic.iloc[i] == pytest.approx(stats.spearmanr(f, r.iloc[i + 1])[0], abs=1e-15)


def test_ended_holdings_by_hand():
    days = DATES[:5]
    close = pd.DataFrame({"last bar": [1, 2, np.nan, np.nan, np.nan],
                          "gap": [1, np.nan, 2, 3, 4],
                          "suspended": [1, 2, 3, np.nan, np.nan],
                          "stale": [1, 2, 3, 3, 3],
                          "no bar": np.nan}, index=days)
    de_listed = pd.Series({"stale": days[2], "gap": pd.NaT})
    got = _checks.ended_holdings(close, days[1:], de_listed, resumed=["suspended"])
    np.testing.assert_array_equal(got, [[0, 0, 0, 0, 0],
                                        [1, 0, 0, 1, 0],
                                        [1, 0, 0, 1, 0],
                                        [1, 0, 0, 1, 0]])
    # a period ending on the last bar still has it; with no de-listing dates only the bars count
    assert not _checks.ended_holdings(close, days[:2], {}).any()


def _record(monkeypatch):
    """Replace bokeh's show and output_file by recorders."""
    import bokeh.io
    import bokeh.plotting
    calls = []
    monkeypatch.setattr(bokeh.plotting, "show", lambda obj, **kw: calls.append(("show", obj, kw)))
    monkeypatch.setattr(bokeh.io, "output_file",
                        lambda name, **kw: calls.append(("output_file", name, kw)))
    return calls


@pytest.fixture
def small_result(four):
    four.prices["000300.XSHG"] = 100.0
    factor = _frame([[1, 2, 3, 4], [4, 3, 2, 1], [1, 3, 2, 4]], [A, B, C, D])
    return pelinor.factor_analysis(factor, four, 1, benchmark="000300.XSHG", **PLAIN)


@pytest.mark.parametrize("mode, to, files", [
    ("split", "factor_analysis", ["factor_analysis_ic.html", "factor_analysis_ic_decay.html",
                                  "factor_analysis_ic_industry_distribute.html",
                                  "factor_analysis_quantile_factor_returns.html",
                                  "factor_analysis_quantile_turnover.html"]),
    ("split", "result.html", ["result_ic.html", "result_ic_decay.html",
                              "result_ic_industry_distribute.html",
                              "result_quantile_factor_returns.html", "result_quantile_turnover.html"]),
    ("column", "result.html", ["result.html"]),
    ("column", "result.HTML", ["result.HTML.html"]),
    ("grid", "a.html.html", ["a.html.html"]),
    ("column", "", [".html"]),
])
def test_saved_file_names(monkeypatch, small_result, mode, to, files):
    calls = _record(monkeypatch)
    pelinor.save_analysis_figs(small_result, mode=mode, to=to)
    assert [c[1] for c in calls if c[0] == "output_file"] == files
    assert all(c[2] == {"mode": "inline"} for c in calls if c[0] == "output_file")
    assert all(c[2] == {"browser": "none"} for c in calls if c[0] == "show")
    # drawing changes nothing of the result
    assert small_result.benchmark_return.name == "000300.XSHG"
    assert list(small_result.quantile_factor_returns.index) == ["q0", "q1"]


def test_a_result_draws_the_same_charts_every_time(monkeypatch, small_result):
    calls = _record(monkeypatch)
    small_result.save_figs()
    small_result.save_figs()
    shown = [c[1] for c in calls if c[0] == "show"]
    legends = [[item.label.value for item in fig.legend[0].items] for fig in shown[3::5]]
    assert legends[0] == legends[1] == ["分组1", "分组2", "基准（沪深300）"]


def test_layouts_and_browser_choice(monkeypatch, small_result):
    from bokeh.models import GridPlot
    calls = _record(monkeypatch)
    small_result.save_figs(mode="grid", silent=False)
    (_, grid, kw), = [c for c in calls if c[0] == "show"]
    columns = lambda g: max(c for _, _, c in g.children) + 1
    assert isinstance(grid, GridPlot) and columns(grid) == 2 and kw == {"browser": None}
    calls.clear()
    small_result.show(mode="grid", ncols=3)
    assert [columns(c[1]) for c in calls if c[0] == "show"] == [3]
    calls.clear()
    small_result.draw(mode="split", ncols=3)            # layout settings have no effect here
    assert [c[0] for c in calls] == ["output_file", "show"] * 5
    calls.clear()
    small_result.draw()
    (_, col, _), = [c for c in calls if c[0] == "show"]
    # the column page scrolls, each chart at its own aspect; the grid fills the window
    assert len(col.children) == 5 and col.sizing_mode == "stretch_width"


def test_draw_outside_a_notebook_writes_bokehjs_into_the_page(monkeypatch, tmp_path, small_result):
    import bokeh.io.util
    page = tmp_path / "script.html"
    # bokeh's own page for the script, drawn without a network
    monkeypatch.setattr(bokeh.io.util, "default_filename", lambda ext: str(page.with_suffix("." + ext)))
    monkeypatch.setenv("BOKEH_BROWSER", "none")
    small_result.show()
    text = page.read_text(encoding="utf-8")
    assert "cdn.bokeh.org" not in text and "Bokeh.set_log_level" in text


_SPLIT_PAGES = {"_ic": "IC 变化图", "_ic_decay": "IC衰减率", "_ic_industry_distribute": "IC 行业分布",
                "_quantile_factor_returns": "分组累积收益分析", "_quantile_turnover": "分组换手率"}


def test_split_draws_each_chart_on_a_page_of_its_own(monkeypatch, tmp_path, small_result):
    import bokeh.io.util
    monkeypatch.setattr(bokeh.io.util, "default_filename", lambda ext: str(tmp_path / ("script." + ext)))
    opened = browser.pages_opened(monkeypatch)
    small_result.show(mode="split")
    pages = [tmp_path / "script{}.html".format(name) for name in _SPLIT_PAGES]
    # each page opened once, named as the saved pages are
    assert opened == ["file://" + str(page) for page in pages]
    assert sorted(tmp_path.iterdir()) == sorted(pages)
    for page, title in zip(pages, _SPLIT_PAGES.values()):
        text = page.read_text(encoding="utf-8")
        shown = [other for other in _SPLIT_PAGES.values() if json.dumps(other)[1:-1] in text]
        assert shown == [title], page.name
        # BokehJS inside the page: it draws without a network
        assert "cdn.bokeh.org" not in text and "Bokeh.set_log_level" in text


def test_draw_in_a_notebook_loads_bokehjs_inline(monkeypatch, small_result):
    import bokeh.io
    calls = _record(monkeypatch)
    monkeypatch.setattr(bokeh.io, "output_notebook",
                        lambda *a, **kw: calls.append(("notebook", a, kw)))
    monkeypatch.setattr(pelinor, "USE_JUPYTER_NOTEBOOK", True)
    small_result.show()
    (kind, args, kw), (shown, *_) = calls
    assert (kind, args, list(kw), shown) == ("notebook", (), ["resources"], "show")
    assert kw["resources"].mode == "inline"          # the charts draw without a network


@pytest.mark.parametrize("missing", [[], [2, 5]], ids=["every date", "dates without an ic"])
def test_ic_summary_statistics_match_their_formulas(missing):
    # the mean (0.1233) lies well away from the median (0.09); the tails are uneven
    x = np.array([0.05, -0.02, 0.31, 0.12, -0.07, 0.4, 0.01, 0.09, 0.22])
    # a date without an IC is left out of every statistic
    ic = pd.Series(np.insert(x, missing, np.nan), index=LONG[:len(x) + len(missing)])
    s = pelinor.ic_summary(ic, pd.Series(0.5, index=ic.index).where(ic.notna()))
    n, d = len(x), x - x.mean()
    m2, m3, m4 = (d ** 2).mean(), (d ** 3).mean(), (d ** 4).mean()
    std = np.sqrt((d ** 2).sum() / (n - 1))
    t = x.mean() / (std / np.sqrt(n))
    want = {"mean": x.mean(), "std": std, "t_stat": t, "p_value": 2 * stats.t.sf(abs(t), n - 1),
            "skew": m3 / m2 ** 1.5, "kurtosis": m4 / m2 ** 2 - 3, "ir": x.mean() / std}
    for key, value in want.items():
        assert s[key] == pytest.approx(value, rel=1e-12), key


def test_ic_summary_of_one_date_leaves_the_sample_statistics_missing():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s = pelinor.ic_summary(pd.Series([0.2], index=DATES[:1]), pd.Series([0.001], index=DATES[:1]))
    assert (s["mean"], s["positive"], s["significance"], s["sig_positive"]) == (0.2, 1, 1.0, 1.0)
    for key in ("std", "t_stat", "p_value", "skew", "kurtosis", "ir"):
        assert np.isnan(s[key]), key


@pytest.mark.parametrize("ic, p, shares", [
    ([0.1, np.nan, -0.2, 0.3], [0.001, np.nan, 0.005, 0.5], (2 / 3, 1 / 3, 1 / 3)),
    # a p-value on a date without an IC makes no date significant
    ([0.1, np.nan, 0.3, np.nan], [0.001, 0.001, 0.5, np.nan], (1 / 2, 1 / 2, 0.0)),
    ([np.nan, np.nan], [0.001, np.nan], (np.nan, np.nan, np.nan)),
], ids=["nan ic", "p without ic", "no ic"])
def test_ic_summary_shares_count_among_the_dates_with_an_ic(ic, p, shares):
    index = DATES[:len(ic)]
    s = pelinor.ic_summary(pd.Series(ic, index=index), pd.Series(p, index=index))
    got = (s["significance"], s["sig_positive"], s["sig_negative"])
    np.testing.assert_allclose(got, shares, rtol=1e-15)
    assert not s["sig_positive"] > s["significance"]


@pytest.mark.parametrize("rank_ic", [True, False], ids=["rank", "pearson"])
def test_ascending_turns_every_ic_of_both_kinds(four, rank_ic):
    factor = _frame([[1, 2, 3, 4], [4, 3, 2, 1], [4, 3, 1, 2], [2, 1, 4, 3]], [A, B, C, D])
    up = pelinor.factor_analysis(factor, four, 1, rank_ic=rank_ic, ascending=False, **PLAIN)
    down = pelinor.factor_analysis(factor, four, 1, rank_ic=rank_ic, ascending=True, **PLAIN)
    assert up.ic.abs().gt(0).all() and len(up.ic_decay) == 4
    for field in ("ic", "ic_decay", "ic_industry_distribute"):
        pd.testing.assert_series_equal(getattr(down, field), -getattr(up, field), rtol=1e-15)


# ---------------------------------------------------------------- notebook
def _fake_ipython(shell_module=None, error=None):
    import types
    fake = types.ModuleType("IPython")

    def get_ipython():
        if error is not None:
            raise error
        return None if shell_module is None else type("Shell", (), {"__module__": shell_module})()

    fake.get_ipython = get_ipython
    return fake


@pytest.mark.parametrize("ipython, expected", [
    (_fake_ipython("ipykernel.zmqshell"), True),
    (_fake_ipython("IPython.terminal.interactiveshell"), False),
    (_fake_ipython(None), False),
    (_fake_ipython(error=RuntimeError("no shell")), False),
    (None, False),                                    # IPython not installed
], ids=["kernel", "terminal", "plain", "raises", "missing"])
def test_notebook_probe_at_import(monkeypatch, ipython, expected):
    import importlib.util
    import sys
    monkeypatch.setitem(sys.modules, "IPython", ipython)
    found = importlib.util.spec_from_file_location("_pelinor_probe", pelinor.__file__)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    assert module.USE_JUPYTER_NOTEBOOK is expected
    assert hasattr(module, "IPython") is (ipython is not None)


_CELLS = [
    "from velmora.analysis import pelinor\nprint(pelinor.USE_JUPYTER_NOTEBOOK)",
    "import pandas as pd\n"
    "days = pd.bdate_range('2024-01-02', periods=3)\n"
    "q = pd.DataFrame([[0, 0.01, 0.02], [0, -0.01, 0.0]], index=['q0', 'q1'], columns=days)\n"
    "t = pd.DataFrame([[0.5, 0.0], [0.5, 1.0]], index=['q0', 'q1'], columns=days[1:])\n"
    "ic = pd.Series([0.1, -0.05, 0.2], index=days)\n"
    "result = pelinor.FactorAnalysisResult(ic, ic.rolling(12).mean(), {}, pd.Series([0.1, 0.05], index=[1, 0]),\n"
    "    q, t, pd.Series({'银行': 0.1}), None, pd.Series([0, 0.01, 0.0], index=days), 0.0, 0.1)\n"
    "result.show()",
]


def test_show_in_a_real_jupyter_kernel(tmp_path, monkeypatch):
    pytest.importorskip("velmora.analysis.plot")
    import jupyter_cells
    nb = jupyter_cells.run_cells(_CELLS, tmp_path, monkeypatch)
    outputs = [out for cell in nb.cells for out in cell.outputs]
    assert not [out for out in outputs if out.output_type == "error"]
    printed = "".join(out.text for out in nb.cells[0].outputs if out.output_type == "stream")
    assert printed == "True\n"
    shown = [out for out in nb.cells[1].outputs if out.output_type == "display_data"
             and "application/vnd.bokehjs_exec.v0+json" in out.data]
    assert len(shown) == 1 and list((tmp_path / "work").iterdir()) == []
