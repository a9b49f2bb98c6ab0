import warnings

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm

from velmora.analysis.neutralize import neutralize
from velmora.exception import InvalidArgument

CODES = [f"{i:06d}.XSHE" for i in range(12)]


@pytest.fixture
def inputs():
    rng = np.random.default_rng(7)
    series = pd.Series(rng.standard_normal(12), index=CODES)
    series.iloc[4] = np.nan
    # shuffled, partly missing, with extra codes: everything is put on series.index
    tag = pd.Series(list("AABBBCCCAAB") + ["C"], index=CODES[::-1][:11] + ["999999.XSHG"])
    cap = pd.Series(np.exp(rng.uniform(20, 24, 12)), index=CODES).iloc[::-1].drop(CODES[2])
    style = pd.DataFrame(rng.standard_normal((12, 3)), index=CODES,
                         columns=["beta", "size", "momentum"]).drop(CODES[6])
    return series, tag, cap, style


def direct(series, method, tag, data):
    """A straight statsmodels fit on the inputs aligned by hand."""
    tag = tag.reindex(series.index)
    data = None if data is None else data.reindex(series.index)
    dummies = pd.get_dummies(tag, dtype=float)
    exog = {
        "market": lambda: sm.add_constant(np.log(data)),
        "industry_market": lambda: pd.concat([np.log(data), dummies], axis=1),
        "industry": lambda: dummies,
        "style": lambda: sm.add_constant(data),
        "industry_style": lambda: pd.concat([data, dummies], axis=1),
    }[method]()
    keep = series.notna() & exog.notna().all(axis=1) if exog.ndim == 2 else series.notna() & exog.notna()
    fit = sm.OLS(series[keep].to_numpy(), np.asarray(exog[keep], dtype=float)).fit()
    return pd.Series(fit.resid, index=series.index[keep]).reindex(series.index)


@pytest.mark.parametrize("method", ["market", "industry_market", "industry", "style", "industry_style"])
def test_against_direct_statsmodels_fit(inputs, method):
    series, tag, cap, style = inputs
    data = style if "style" in method else cap
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "The design matrix is rank-deficient")
        got = neutralize(series, method, tag, data)
    want = direct(series, method, tag, data)
    assert got.index.equals(series.index)
    pd.testing.assert_series_equal(got, want, check_names=False, rtol=0, atol=1e-10)
    assert got.isna().tolist() == want.isna().tolist()
    # the NaN factor value, and the instrument missing from data where data is used
    assert got.isna().sum() == (1 if method == "industry" else 2)
    # an untagged instrument stays in the fit (all-zero dummy row)
    assert not np.isnan(got[CODES[11]])


def test_hand_worked_results():
    idx = ["a", "b", "c", "d", "e"]
    series = pd.Series([1.0, 3.0, 10.0, 20.0, 4.0], index=idx)
    tag = pd.Series(["A", "A", "B", "B"], index=idx[:4])
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "The design matrix is rank-deficient")
        got = neutralize(series, "industry", tag)
    np.testing.assert_allclose(got, [-1, 1, -5, 5, 4], atol=1e-12)

    cap = pd.Series([1e9, 5e9, 2e10, 7e10, 3e8], index=idx)
    np.testing.assert_allclose(neutralize(2 * np.log(cap), "market", data=cap), 0, atol=1e-12)
    cap["c"] = -1.0
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "invalid value encountered in log")
        got = neutralize(2 * np.log(cap.abs()), "market", data=cap)
    assert np.isnan(got["c"]) and np.abs(got.drop("c")).max() < 1e-12


@pytest.mark.parametrize("method", [None, "none"])
def test_no_neutralization_leaves_values(inputs, method):
    series = inputs[0]
    got = neutralize(series, method, inputs[1], inputs[2])
    assert got is not series
    pd.testing.assert_series_equal(got, series)


@pytest.mark.parametrize("method, shown", [
    ("markte", "'markte'"), ("Industry", "'Industry'"), ("", "''"), (3, "3"), (("style", None), "('style', None)"),
], ids=["misspelt", "capitalised", "empty", "number", "tuple"])
def test_unknown_methods_are_refused(inputs, method, shown):
    series = inputs[0]
    kept = series.copy()
    with pytest.raises(InvalidArgument) as info:
        neutralize(series, method, inputs[1], inputs[2])
    assert str(info.value) == (
        "invalid neutralization method: {}. valid methods: [None, 'none', 'market', 'industry_market', "
        "'industry', 'style', 'industry_style']".format(shown))
    pd.testing.assert_series_equal(series, kept)


def test_missing_argument_errors_pass_through(inputs):
    series = inputs[0]
    with pytest.raises(AttributeError):
        neutralize(series, "market")
    with pytest.raises(TypeError):
        neutralize(series, "industry")


@pytest.fixture
def market_day():
    """One realistic cross-section: 500 stocks, 28 industries, log caps near 23."""
    rng = np.random.default_rng(24)
    codes = [f"{i:06d}.XSHG" for i in range(500)]
    log_cap = pd.Series(rng.normal(23, 1, 500), index=codes)
    tag = pd.Series(rng.integers(0, 28, 500), index=codes).map("industry {}".format)
    style = pd.DataFrame(rng.standard_normal((500, 10)), index=codes,
                         columns=[f"s{j}" for j in range(10)])
    size = (log_cap - log_cap.mean()) / log_cap.std()
    series = size + 0.5 * pd.Series(rng.standard_normal(500), index=codes)
    return series, tag, np.exp(log_cap), style


@pytest.mark.parametrize("method", ["market", "industry_market", "industry", "style", "industry_style"])
def test_realistic_day_against_statsmodels(market_day, method):
    series, tag, cap, style = market_day
    data = style if "style" in method else cap
    got = neutralize(series, method, tag, data)
    pd.testing.assert_series_equal(got, direct(series, method, tag, data), check_names=False,
                                   rtol=0, atol=1e-10)


@pytest.mark.parametrize("method", ["market", "industry_market"])
def test_size_is_removed_from_a_size_factor(market_day, method):
    series, tag, cap, _ = market_day
    assert np.corrcoef(series, np.log(cap))[0, 1] > 0.8
    got = neutralize(series, method, tag, cap)
    assert abs(np.corrcoef(got, np.log(cap))[0, 1]) < 1e-10
    assert abs(got.mean()) < 1e-12


def test_style_fit_takes_a_constant(market_day):
    series, _, _, style = market_day
    shifted = style + 5.0               # exposures far from centred
    got = neutralize(series + 3.0 * style["s0"], "style", data=shifted)
    assert abs(got.mean()) < 1e-12
    assert abs(np.corrcoef(got, style["s0"])[0, 1]) < 1e-10


def test_infinite_values_leave_only_their_instrument_out(market_day):
    series, tag, cap, _ = market_day
    cap, series = cap.copy(), series.copy()
    cap.iloc[3] = 0.0                    # log -inf
    series.iloc[7] = np.inf
    for method in ("market", "industry_market"):
        got = neutralize(series, method, tag, cap)
        assert got.isna().tolist() == [i in (3, 7) for i in range(len(series))]
        keep = [i for i in range(len(series)) if i not in (3, 7)]
        want = neutralize(series.iloc[keep], method, tag, cap)
        np.testing.assert_allclose(got.iloc[keep], want, rtol=0, atol=1e-12)


@pytest.fixture
def lone_stocks():
    """A date of 120 stocks whose first five are each alone in an industry."""
    rng = np.random.default_rng(31)
    codes = [f"{i:06d}.XSHE" for i in range(120)]
    labels = [f"lone {i}" for i in range(5)] + [f"industry {i}" for i in rng.integers(0, 8, 115)]
    tag = pd.Series(labels, index=codes)
    cap = pd.Series(np.exp(rng.normal(23, 1.2, 120)), index=codes)
    style = pd.DataFrame(rng.standard_normal((120, 4)) + 2.0, index=codes, columns=list("abcd"))
    series = pd.Series(rng.standard_normal(120), index=codes)
    returns = pd.Series(rng.standard_normal(120) * 0.02, index=codes)
    return series, tag, cap, style, returns


@pytest.mark.parametrize("method", ["industry_market", "industry_style"])
@pytest.mark.parametrize("other_fit", ["stocks reordered", "industries renamed"])
def test_a_stock_alone_in_its_industry_is_exactly_zero(lone_stocks, method, other_fit):
    series, tag, cap, style, returns = lone_stocks
    data = style if method == "industry_style" else cap
    got = neutralize(series, method, tag, data)
    assert (got.iloc[:5] == 0).all()
    assert (got.iloc[5:].abs() > 1e-6).all()
    # the same fit with its rows or its dummy columns in another order: rounding
    # noise differs, the zeros do not, and so the rank IC is the same
    if other_fit == "stocks reordered":
        order = np.random.default_rng(5).permutation(len(series))
        other = neutralize(series.iloc[order], method, tag, data).reindex(series.index)
    else:
        other = neutralize(series, method, tag.map(lambda label: label[::-1]), data)
    assert (other.iloc[:5] == 0).all()
    np.testing.assert_allclose(other, got, rtol=0, atol=1e-12)
    assert other.corr(returns, method="spearman") == got.corr(returns, method="spearman")


@pytest.mark.parametrize("method", ["industry_market", "industry_style"])
@pytest.mark.parametrize("offset", [1e4, 1e6])
def test_a_common_offset_zeroes_no_genuine_residual(method, offset):
    # a factor of spread 0.07 about a level, as without standardisation
    rng = np.random.default_rng(32)
    codes = [f"{i:06d}.XSHE" for i in range(3000)]
    labels = [f"lone {i}" for i in range(3)] + [f"industry {i}" for i in rng.integers(0, 27, 2997)]
    tag = pd.Series(labels, index=codes)
    data = (pd.Series(np.exp(rng.normal(23, 1.2, 3000)), index=codes) if method == "industry_market"
            else pd.DataFrame(rng.standard_normal((3000, 4)) + 2.0, index=codes, columns=list("abcd")))
    spread = pd.Series(rng.standard_normal(3000) * 0.07, index=codes)
    got = neutralize(spread + offset, method, tag, data)
    assert (got.iloc[:3] == 0).all()
    assert (got.iloc[3:] != 0).all()
    np.testing.assert_allclose(got, neutralize(spread, method, tag, data), rtol=0, atol=1e-12 * offset)


def test_the_pipeline_neutralization_zeroes_a_lone_stock(lone_stocks, monkeypatch):
    from velmora.analysis import dorvash
    series, tag, cap, _, _ = lone_stocks
    dates = pd.bdate_range("2024-01-02", periods=3)
    frame = pd.DataFrame(np.outer([1.0, -2.0, 0.5], series), index=dates, columns=series.index)
    labels = sorted(set(tag))
    codes = pd.DataFrame([tag.map(labels.index).to_numpy()], index=dates[:1], columns=series.index)
    monkeypatch.setattr(dorvash, "get_all_industry_category", lambda source: codes)
    sizes = pd.DataFrame([np.log(cap)] * 3, index=dates, columns=series.index)
    out = dorvash.Neutralization(style_factors=None, other_factors=[sizes]).process(frame)
    assert (out.iloc[:, :5] == 0).all().all()
    want = neutralize(series, "industry_market", tag, cap)
    np.testing.assert_allclose(out.to_numpy(), np.outer([1.0, -2.0, 0.5], want), rtol=0, atol=1e-9)


# Eleven stocks of the demo market: against their ten style exposures and a
# constant, the fit of every date is exact
ELEVEN = ["000004.XSHE", "000007.XSHE", "000033.XSHE", "000047.XSHE", "300011.XSHE", "301026.XSHE",
          "600078.XSHG", "600097.XSHG", "688002.XSHG", "688037.XSHG", "688055.XSHG"]


@pytest.fixture(scope="module")
def eleven_stocks():
    import tessavo
    dates = pd.DatetimeIndex(tessavo.get_trading_dates("2025-12-01", "2026-02-27"))
    rng = np.random.default_rng(0)
    return pd.DataFrame(rng.standard_normal((len(dates), len(ELEVEN))), index=dates, columns=ELEVEN)


def test_an_exact_fit_neutralizes_to_zero(eleven_stocks):
    from velmora.analysis.feluspa import AnalysisDataSource
    date = pd.Timestamp("2026-01-05")
    values = eleven_stocks.shift(1).loc[date]
    values = (values - values.mean()) / values.std()
    style = AnalysisDataSource.get_style_factor(ELEVEN, date, None)
    got = neutralize(values, "style", data=style)
    assert (got == 0).all() and not np.signbit(got).any()
    # one style fewer, and the fit is a genuine one
    fewer = neutralize(values, "style", data=style.iloc[:, :9])
    want = direct(values, "style", pd.Series(dtype=object), style.iloc[:, :9])
    pd.testing.assert_series_equal(fewer, want, check_names=False, rtol=0, atol=1e-9)
    assert (fewer.abs() > 1e-6).all()


def test_exact_fits_give_no_spread_in_the_one_call_analysis(eleven_stocks):
    from scipy.stats import ConstantInputWarning
    from velmora.analysis import pelinor
    from velmora.analysis.feluspa import AnalysisDataSource
    tested = len(eleven_stocks) - 1
    with pytest.warns(ConstantInputWarning, match=f"constant on {tested} dates"):
        res = pelinor.factor_analysis(eleven_stocks, AnalysisDataSource(), 1, neutralization="style", quantile=2)
    assert len(res.ic) == tested and res.ic.notna().sum() == 0
    assert res.ic_industry_distribute.notna().sum() == 0
    assert (res.total_return == 0).all()
    assert res.quantile_factor_returns.empty and res.quantile_turnover.empty


def test_exact_fits_give_no_spread_in_the_pipeline(eleven_stocks):
    from scipy.stats import ConstantInputWarning
    from velmora.analysis import dorvash
    engine = dorvash.FactorAnalysisEngine()
    engine.append(("neutral", dorvash.Neutralization(industry=None)))
    engine.append(("ic", dorvash.ICAnalysis()))
    with pytest.warns(ConstantInputWarning, match=f"constant on {len(eleven_stocks)} dates"):
        out = engine.analysis(eleven_stocks, "daily", periods=[1], keep_preprocess_result=True)
    assert (out["neutral"] == 0).all().all()
    assert len(out["ic"].ic) == len(eleven_stocks) and out["ic"].ic.notna().sum().sum() == 0
