"""One-call factor analysis end to end on the demo market, and its charts."""
import datetime
import logging
import warnings

import numpy as np
import pandas as pd
import pytest

import tessavo
from velmora.analysis import pelinor
from velmora.analysis.feluspa import AnalysisDataSource

BENCHMARK = "000300.XSHG"


@pytest.fixture(scope="module")
def market():
    # the demo's bars end the trading day before today (on a trading day, today
    # is the latest trading date and has none): one day more ends the last period
    end = tessavo.get_previous_trading_date(tessavo.get_previous_trading_date(datetime.date.today()))
    start = tessavo.trading_date_offset(end, -300)
    ids = list(tessavo.all_instruments("CS").order_book_id)
    close = tessavo.get_price(ids, start, end, fields="close", adjust_type="post")
    # the five-day return: the demo market gives part of it back
    return close / close.shift(5) - 1


class _Recording(AnalysisDataSource):
    def __init__(self):
        self.tested = {}

    def get_industry_tag(self, order_book_ids, date):
        self.tested[date] = list(order_book_ids)
        return super().get_industry_tag(order_book_ids, date)


class _AskedEachDate(AnalysisDataSource):
    """The same answers through overridden methods: the analysis asks them date by date."""

    def is_st_stock(self, order_book_ids, date):
        return AnalysisDataSource.is_st_stock(order_book_ids, date)

    def is_suspended(self, order_book_ids, date):
        return AnalysisDataSource.is_suspended(order_book_ids, date)

    def get_industry_tag(self, order_book_ids, date):
        return super().get_industry_tag(order_book_ids, date)

    def get_market_cap(self, stocks, date):
        return AnalysisDataSource.get_market_cap(stocks, date)


def _assert_same_result(got, want):
    for field in got._fields:
        a, b = getattr(got, field), getattr(want, field)
        if isinstance(a, pd.Series):
            pd.testing.assert_series_equal(a, b, check_exact=True)
        elif isinstance(a, pd.DataFrame):
            pd.testing.assert_frame_equal(a, b, check_exact=True)
        elif isinstance(a, dict):
            pd.testing.assert_series_equal(pd.Series(a), pd.Series(b), check_exact=True)
        else:
            assert a == b or (np.isnan(a) and np.isnan(b)), field


def _every_other_code(order_book_ids, date):
    return np.array([int(code[:6]) % 2 == 0 for code in order_book_ids], dtype=bool)


def _five_industries(order_book_ids, date):
    return pd.Series(["行业{}".format(int(code[:6]) % 5) for code in order_book_ids], index=order_book_ids)


def _caps_by_code(stocks, date):
    return pd.Series([1e9 * (1 + int(code[:6]) % 7) for code in stocks], index=stocks, dtype=float)


@pytest.mark.parametrize("name, replacement, kwargs", [
    ("is_st_stock", _every_other_code, {}),
    ("is_suspended", _every_other_code, {}),
    ("get_industry_tag", _five_industries, dict(neutralization="industry")),
    ("get_market_cap", _caps_by_code, dict(neutralization="market")),
], ids=["is_st_stock", "is_suspended", "get_industry_tag", "get_market_cap"])
def test_a_method_set_on_the_data_source_object_is_asked(market, name, replacement, kwargs):
    asked = []

    def method(*args):
        asked.append(args[1])
        return replacement(*args)

    source = AnalysisDataSource()
    setattr(source, name, method)
    # the same answers from a subclass's method
    subclass = type("_Own", (AnalysisDataSource,), {name: lambda self, *args: replacement(*args)})
    factor = market.iloc[-60:].copy()
    logging.disable(logging.WARNING)
    try:
        got = pelinor.factor_analysis(factor.copy(), source, 1, ascending=False, **kwargs)
        want = pelinor.factor_analysis(factor.copy(), subclass(), 1, ascending=False, **kwargs)
    finally:
        logging.disable(logging.NOTSET)
    assert len(asked) >= len(got.ic) > 30
    _assert_same_result(got, want)


@pytest.fixture(scope="module")
def daily(market):
    logging.disable(logging.WARNING)
    try:
        return pelinor.factor_analysis(market.copy(), AnalysisDataSource(), 1, ascending=False,
                                       neutralization="industry_market", benchmark=BENCHMARK)
    finally:
        logging.disable(logging.NOTSET)


def test_short_term_reversal_shows_a_negative_ic(daily, market):
    assert daily.ic_summary["mean"] < -0.01
    assert daily.ic_summary["negative"] > daily.ic_summary["positive"]
    assert daily.ic_summary["t_stat"] < -3
    # the test dates: every date from the sixth row on (five rows of NaN, one row of delay)
    assert daily.ic.index[0] == market.index[6] and daily.ic.index[-1] == market.index[-1]
    assert list(daily.ic_decay.index) == list(range(1, 20)) + [0]
    assert daily.ic_decay[0] == pytest.approx(daily.ic.mean())
    assert len(daily.ic_industry_distribute) == 30
    assert list(daily.quantile_factor_returns.index) == ["q0", "q1", "q2", "q3", "q4"]
    # q0 holds the largest five-day returns here: it does worst
    final = daily.quantile_factor_returns.iloc[:, -1]
    assert final["q0"] < final["q4"]
    assert daily.benchmark_return[daily.ic.index[0]] == 0 and daily.benchmark_return.name == BENCHMARK
    assert 0 <= daily.max_drawdown < 1 and daily.volatility > 0
    assert daily.quantile_turnover.columns.equals(daily.ic.index[1:])


def test_the_warm_up_rows_leave_the_curves_of_the_frame_cut_after_them(daily, market):
    # the five-day return's first five rows are blank: with one row of delay the first
    # five test dates form no groups, and the curves start on the sixth, as on the frame
    # cut there
    first = daily.ic.index[0]
    logging.disable(logging.WARNING)
    try:
        cut = pelinor.factor_analysis(market.loc[market.index[5]:].copy(), AnalysisDataSource(), 1,
                                      ascending=False, neutralization="industry_market", benchmark=BENCHMARK)
    finally:
        logging.disable(logging.NOTSET)
    groups, bench = daily.quantile_factor_returns, daily.benchmark_return
    assert groups.columns[0] == market.index[1] and cut.quantile_factor_returns.columns[0] == first
    pd.testing.assert_frame_equal(groups.loc[:, first:], cut.quantile_factor_returns, check_exact=True)
    assert groups.loc[:, :first].iloc[:, :-1].isna().all().all() and (groups[first] == 0).all()
    assert bench.loc[:first].iloc[:-1].isna().all() and bench[first] == 0
    # compounded from the earlier first date, rebased on this one: a rounding from the cut frame's
    pd.testing.assert_series_equal(bench.loc[first:], cut.benchmark_return, rtol=0, atol=1e-14)
    pd.testing.assert_frame_equal(daily.quantile_turnover, cut.quantile_turnover, check_exact=True)


def test_industry_chart_names_the_classification(daily):
    from bokeh.models import HoverTool
    from velmora.analysis.plot import ic_industry_distribute
    assert daily.ic_industry_distribute.industry == "citics_2019"
    fig = ic_industry_distribute(daily.ic_industry_distribute, "IC 行业分布")
    assert fig.select_one(HoverTool).tooltips[0] == ("中信一级", "@industry")


@pytest.mark.parametrize("kwargs", [
    dict(neutralization="industry_market", ascending=False),
    dict(neutralization="market", include_st=True, rank_ic=False, quantile=3),
    dict(neutralization="industry", frequency="W", interval=-1, include_new=True),
], ids=["industry_market", "market", "weekly"])
def test_stocks_read_for_the_whole_run_give_the_dated_answers(market, kwargs):
    kwargs = dict(kwargs)
    interval = kwargs.pop("interval", 1)
    factor = market.iloc[-120:].copy()
    factor.iloc[30, ::3] = np.nan
    logging.disable(logging.WARNING)
    try:
        got = pelinor.factor_analysis(factor.copy(), AnalysisDataSource(), interval, **kwargs)
        want = pelinor.factor_analysis(factor.copy(), _AskedEachDate(), interval, **kwargs)
    finally:
        logging.disable(logging.NOTSET)
    assert got.ic.notna().all() and len(got.ic) > 15
    _assert_same_result(got, want)


@pytest.mark.parametrize("frequency, interval", [("W", 1), ("W", -1), ("M", -1), ("M", 3)])
def test_weekly_and_monthly_sampling(market, frequency, interval):
    res = pelinor.factor_analysis(market.copy(), AnalysisDataSource(), interval,
                                  frequency=frequency, ascending=False)
    dates = res.ic.index
    periods = dates.to_period(frequency)
    assert periods.is_unique and len(dates) >= (3 if frequency == "M" else 40)
    days = pd.DatetimeIndex(tessavo.get_trading_dates(dates[0].to_period(frequency).start_time,
                                                      dates[-1]))
    for d in dates:
        inside = days[days.to_period(frequency) == d.to_period(frequency)]
        assert d == (inside[interval - 1] if interval > 0 else inside[interval])


def test_universe_limits_the_tested_stocks(market):
    source = _Recording()
    res = pelinor.factor_analysis(market.copy(), source, 5, universe=BENCHMARK, ascending=False)
    assert len(res.ic) > 10
    for date, stocks in source.tested.items():
        assert set(stocks) <= set(tessavo.index_components(BENCHMARK, date))
        assert len(stocks) > 50


def _residuals_by_hand(values, neutralization, stocks, date):
    """The date's cleaned factor worked out with pandas and numpy least squares:
    MAD clipping, standardising, then the residual on the method's regressors
    (industry dummies, or a constant without them)."""
    method, styles = neutralization if isinstance(neutralization, tuple) else (neutralization, None)
    x = values.reindex(stocks)
    median = x.median()
    mad = (x - median).abs().median()
    x = x.clip(median - 4.449 * mad, median + 4.449 * mad)
    y = (x - x.mean()) / x.std()
    if method == "none":
        return y
    parts = []
    if "market" in method:
        parts.append(np.log(AnalysisDataSource.get_market_cap(stocks, date).reindex(stocks)))
    if "style" in method:
        parts.append(AnalysisDataSource.get_style_factor(stocks, date, styles).reindex(stocks))
    if method.startswith("industry"):
        tags = AnalysisDataSource().get_industry_tag(stocks, date).reindex(stocks)
        parts.append(pd.get_dummies(tags, dtype=float))
    else:
        parts.append(pd.Series(1.0, index=stocks))
    x = pd.concat(parts, axis=1)
    ok = y.notna() & x.notna().all(axis=1)
    beta = np.linalg.lstsq(x[ok].to_numpy(), y[ok].to_numpy(), rcond=None)[0]
    return (y[ok] - x[ok].to_numpy() @ beta).reindex(stocks)


@pytest.mark.parametrize("neutralization", [
    "none", "market", "industry", "industry_market", ("style", None),
    ("industry_style", ["size", "beta"])])
def test_each_neutralization(market, neutralization):
    source = _Recording()
    res = pelinor.factor_analysis(market.copy(), source, 10, neutralization=neutralization,
                                  ascending=False)
    assert res.ic.notna().all() and res.ic.mean() < 0
    # the first test date's long-short return, from residuals worked out apart
    date = res.ic.index[0]
    after = res.total_return.index[res.total_return.index.get_loc(date) + 1]
    stocks = source.tested[date]
    fs = _residuals_by_hand(market.shift(1).loc[date], neutralization, stocks, date)
    close = tessavo.get_price(stocks, date, after, fields="close", adjust_type="post")
    returns = close.ffill().loc[after] / close.loc[date] - 1
    weight = (fs - fs.mean()) / (fs - fs.mean()).abs().sum()
    assert res.total_return[after] == pytest.approx((weight * returns).sum(), rel=1e-9, abs=1e-15)


def _quiet(*args, **kwargs):
    logging.disable(logging.WARNING)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return pelinor.factor_analysis(*args, **kwargs)
    finally:
        logging.disable(logging.NOTSET)


@pytest.mark.parametrize("normalization", [True, False])
def test_dates_of_one_value_hold_nothing_whatever_the_value(market, normalization):
    members = sorted(set(tessavo.index_components(BENCHMARK, market.index[-60])) & set(market.columns))
    frame = market.iloc[-60:][members]
    constant = frame.index[::4]
    runs = []
    for value in (0.1, 1.0):
        factor = frame.copy()
        factor.loc[constant] = value
        runs.append(_quiet(factor, AnalysisDataSource(), 1, ascending=False, normalization=normalization))
    _assert_same_result(*runs)
    got = runs[0]
    # the dates that test those rows (one row of delay) hold nothing and have no IC;
    # the industries have their ICs from the other dates
    tested = frame.index[frame.index.get_indexer(constant) + 1]
    assert (got.total_return.shift(-1).reindex(tested) == 0).all()
    assert got.ic.reindex(tested).isna().all() and got.ic.notna().sum() == len(got.ic) - len(tested)
    assert got.ic_industry_distribute.notna().sum() >= 25
    # they form no groups: the group curves and the turnover are those of the rows left blank
    factor = frame.copy()
    factor.loc[constant] = np.nan
    blank = _quiet(factor, AnalysisDataSource(), 1, ascending=False, normalization=normalization)
    pd.testing.assert_frame_equal(got.quantile_factor_returns, blank.quantile_factor_returns, check_exact=True)
    pd.testing.assert_frame_equal(got.quantile_turnover, blank.quantile_turnover, check_exact=True)
    assert not got.quantile_turnover.columns.isin(tested).any()


def test_prices_from_a_start_date_leave_the_dates_before_it_out(market):
    frame = market.iloc[-60:]
    start = frame.index[20]
    kwargs = dict(ascending=False, universe=BENCHMARK, start_date=start, benchmark=BENCHMARK)
    got = _quiet(frame, AnalysisDataSource(), 1, **kwargs)
    # the frame cut where its first test date is the start date
    cut = _quiet(frame.loc[frame.index[19]:], AnalysisDataSource(), 1, **kwargs)
    # the decay and the curves are the cut frame's: the curves start at 0 on the start, blank before
    # (lag 0 is the mean IC, whose dates without an IC move its sum by a rounding)
    pd.testing.assert_series_equal(got.ic_decay.drop(0), cut.ic_decay.drop(0), check_exact=True)
    assert got.ic_decay[0] == pytest.approx(cut.ic_decay[0], rel=1e-14, abs=0)
    assert len(got.ic_decay) == 20 and got.ic_decay.notna().all()
    pd.testing.assert_frame_equal(got.quantile_factor_returns.loc[:, start:], cut.quantile_factor_returns,
                                  check_exact=True)
    assert got.quantile_factor_returns.loc[:, :start].iloc[:, :-1].isna().all().all()
    assert (got.quantile_factor_returns[start] == 0).all()
    pd.testing.assert_series_equal(got.benchmark_return.loc[start:], cut.benchmark_return, check_exact=True)
    assert got.benchmark_return.loc[:start].iloc[:-1].isna().all() and got.benchmark_return[start] == 0
    pd.testing.assert_series_equal(got.ic_industry_distribute, cut.ic_industry_distribute, check_exact=True)
    assert got.ic_industry_distribute.notna().sum() >= 25
    pd.testing.assert_series_equal(got.ic.loc[start:], cut.ic, check_exact=True)
    assert got.ic.loc[:start].iloc[:-1].isna().all()
    pd.testing.assert_series_equal(got.total_return.loc[frame.index[21]:], cut.total_return.iloc[1:],
                                   check_exact=True)
    assert got.total_return.iloc[1:20].isna().all()


def test_saved_charts_open_in_the_browser(daily, tmp_path, monkeypatch):
    pytest.importorskip("velmora.analysis.plot")
    browser = pytest.importorskip("browser")
    monkeypatch.chdir(tmp_path)
    daily.save_figs()
    names = ["_ic", "_ic_decay", "_ic_industry_distribute", "_quantile_factor_returns",
             "_quantile_turnover"]
    files = [tmp_path / f"factor_analysis{n}.html" for n in names]
    assert all(f.exists() for f in files)
    # the pages carry BokehJS themselves
    assert "https://cdn.bokeh.org" not in files[0].read_text(encoding="utf-8")
    daily.save_figs(mode="grid", to="all.html", ncols=3)
    assert (tmp_path / "all.html").exists()
    with browser.Browser() as chromium:
        for path in files + [tmp_path / "all.html"]:
            page = chromium.render(path)
            assert page.errors == []
            assert page.plots and not any(p.blank for p in page.plots)
        assert len(chromium.render(tmp_path / "all.html").plots) == 5


def test_split_pages_each_draw_their_chart_in_the_browser(daily, tmp_path, monkeypatch):
    pytest.importorskip("velmora.analysis.plot")
    browser = pytest.importorskip("browser")
    import bokeh.io.util
    monkeypatch.setattr(bokeh.io.util, "default_filename", lambda ext: str(tmp_path / ("script." + ext)))
    opened = browser.pages_opened(monkeypatch)
    daily.show(mode="split")
    titles = ["IC 变化图", "IC衰减率", "IC 行业分布", "分组累积收益分析", "分组换手率"]
    assert len(set(opened)) == len(titles)
    with browser.Browser() as chromium:
        for url, title in zip(opened, titles):
            page = chromium.render(url[len("file://"):])
            assert page.errors == [], title
            assert [plot.title for plot in page.plots] == [title]
            assert not page.plots[0].blank, title


@pytest.mark.parametrize("window", [(1000, 800), (1920, 1080)], ids=["1000x800", "1920x1080"])
def test_column_page_shows_every_chart_and_legend(daily, tmp_path, monkeypatch, window):
    pytest.importorskip("velmora.analysis.plot")
    browser = pytest.importorskip("browser")
    monkeypatch.chdir(tmp_path)
    daily.save_figs(mode="column", to="column")
    with browser.Browser() as chromium, chromium.window(*window):
        page = chromium.render(tmp_path / "column.html")
    assert page.errors == [] and len(page.plots) == 5
    for plot in page.plots:
        # each chart the window's width at its own aspect: the page scrolls
        assert plot.width == pytest.approx(window[0], abs=20), plot.title
        assert plot.height == pytest.approx(plot.width / 2, abs=2), plot.title
        # the industry chart's rotated labels leave its bars room too
        assert plot.frame_height > plot.height / 2, plot.title
        assert plot.legends_inside, (plot.title, plot.frame, plot.legends)
    # the IC series, group-return and turnover charts have their legends measured
    assert [len(plot.legends) for plot in page.plots] == [1, 0, 0, 1, 1]


def test_parquet_store_gives_the_same_analysis(tmp_path):
    from tessavo import _store
    from tessavo._demo import DemoStore
    from tessavo._parquet import ParquetStore, _write

    demo = DemoStore(today="2011-06-01")
    _write(demo, tmp_path, fields=["market_cap"])
    saved = (_store._current, _store._factory)
    results = []
    try:
        for store in (demo, ParquetStore(str(tmp_path))):
            _store.use(lambda store=store: store)
            ids = list(tessavo.all_instruments("CS").order_book_id)
            close = tessavo.get_price(ids, "2010-06-01", "2011-05-27", fields="close",
                                      adjust_type="post")
            results.append(pelinor.factor_analysis(
                close / close.shift(5) - 1, AnalysisDataSource(), 1, ascending=False,
                neutralization="industry_market", benchmark=BENCHMARK))
    finally:
        _store._current, _store._factory = saved
    demo_res, parquet_res = results
    assert len(demo_res.ic) > 200
    pd.testing.assert_series_equal(demo_res.ic, parquet_res.ic)
    pd.testing.assert_frame_equal(demo_res.quantile_factor_returns,
                                  parquet_res.quantile_factor_returns)
    pd.testing.assert_series_equal(demo_res.benchmark_return, parquet_res.benchmark_return)


def test_a_stock_de_listed_after_its_last_test_date_has_no_last_return():
    # 600054.XSHG: last bar 2020-11-24, de-listed the next day
    table = tessavo.all_instruments("CS")
    gone = table[table.order_book_id == "600054.XSHG"]
    assert gone.de_listed_date.tolist() == ["2020-11-25"]
    living = sorted(table[(table.de_listed_date == "0000-00-00")
                          & (table.listed_date < "2019-01-01")].order_book_id)[:60]
    close = tessavo.get_price(living + ["600054.XSHG"], "2020-09-01", "2020-12-31", fields="close",
                              adjust_type="post")
    values = (close / close.shift(5) - 1).loc["2020-10-01":"2020-11-30"]
    without = values.copy()
    without.loc["2020-11-24":, "600054.XSHG"] = np.nan
    logging.disable(logging.WARNING)
    try:
        got, want = (pelinor.factor_analysis(frame, AnalysisDataSource(), 1, shift=0, winzorization="none")
                     for frame in (values, without))
    finally:
        logging.disable(logging.NOTSET)
    # a rank IC of standardised values: the stock's value changes nothing but its own pair
    pd.testing.assert_series_equal(got.ic, want.ic, check_exact=True)
    assert got.ic.index[-1] > pd.Timestamp("2020-11-24")
