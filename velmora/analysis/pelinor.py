import random
import datetime
import logging
import numbers
import warnings
import pandas as pd
import numpy as np
from collections import namedtuple
from scipy import stats

import tessavo
from velmora.analysis.winsorize import winsorize, WINSORIZE_METHODS
from velmora.analysis.neutralize import (
    neutralize, _residuals, _known as _known_neutralization, _METHODS as _NEUTRALIZE_METHODS, _STYLE_METHODS)
from velmora.analysis import _stats
from velmora.exception import VelmoraUserException, InvalidArgument
from velmora.analysis import _checks
from velmora.interface import _check_flags
from velmora.analysis._pelinor_dates import (
    _Collected, _DateTest, _Held, _aggregate, _cut_period, _cut_short, _frame_end_remedy, _last_day_with_data,
    _own_method, _period_days, _resumed, _sparse_frame, _too_few_sampled)


USE_JUPYTER_NOTEBOOK = False
try:
    import IPython

    if IPython.get_ipython().__class__.__module__.startswith("ipykernel."):
        USE_JUPYTER_NOTEBOOK = True
except Exception:
    pass

FactorAnalysisResult = namedtuple("FactorAnalysisResult", [
    "ic", "ic_rolling", "ic_summary", "ic_decay", "quantile_factor_returns",
    "quantile_turnover", "ic_industry_distribute", "benchmark_return", "total_return",
    "max_drawdown", "volatility",
])


def _check_mode(mode):
    if mode != "split" and mode != "column" and mode != "grid":
        raise InvalidArgument("Invalid mode {}, support [split/column/grid] only.".format(mode))


def _layout_settings(mode, kwargs):
    # The grid fills the window; the column runs down a page that scrolls, each
    # chart at its own aspect, so none is squeezed into a strip.
    config = {"sizing_mode": "stretch_width" if mode == "column" else "stretch_both"}
    if kwargs:
        config.update(kwargs)
    return config


def draw_gontira(result, mode='column', **kwargs):
    """
    绘制因子检验结果

    @params mode: 绘制方式，支持 column（默认）, grid, split
    @params kwargs: bokeh layout 参数，仅 mode=column/grid 生效

    Example
        result = factor_analysis(factor_value, AnalysisDataSource(), 1)
        result.show()
        result.show(mode='grid', ncols=3)
        result.draw(mode='split')
    """
    _check_mode(mode)
    import os
    from bokeh.io import output_file, output_notebook, reset_output
    from bokeh.io.util import default_filename
    from bokeh.plotting import show
    from bokeh.resources import Resources
    from bokeh.layouts import gridplot, column

    reset_output()
    page = None
    if USE_JUPYTER_NOTEBOOK:
        # BokehJS goes into the notebook too (its core: the charts need no more), so they
        # draw without a network.
        output_notebook(resources=Resources(mode="inline", components=["bokeh"]))
    else:
        # bokeh's own page (named after the script), with BokehJS inside it so
        # that it draws without a network
        page = default_filename("html")
        if mode != "split":
            output_file(page, mode="inline")
    _layout_config = _layout_settings(mode, kwargs)
    figures = _analysis_figures(result)
    if mode == "split":
        for name, fig in figures.items():
            if page is not None:
                # a page of its own for each chart, named as save_analysis_figs names them
                output_file(os.path.splitext(page)[0] + name + ".html", mode="inline")
            show(fig)
    elif mode == "column":
        show(column(list(figures.values()), **_layout_config))
    else:
        _layout_config.setdefault("ncols", 2)
        show(gridplot(list(figures.values()), **_layout_config))


def _analysis_figures(result):
    """The five charts of a result in the order they are drawn, keyed by the
    suffix of their pages in split mode."""
    from velmora.analysis.plot import (
        ic_series, ic_decay, ic_industry_distribute, quantile_turnover, quantile_factor_returns)

    figures = {}
    figures["_ic"] = ic_series(result.ic)
    figures["_ic_decay"] = ic_decay(result.ic_decay)
    figures["_ic_industry_distribute"] = ic_industry_distribute(
        result.ic_industry_distribute, "IC 行业分布")
    figures["_quantile_factor_returns"] = quantile_factor_returns(
        result.quantile_factor_returns, result.benchmark_return)
    figures["_quantile_turnover"] = quantile_turnover(result.quantile_turnover)
    return figures


def save_analysis_figs(result, mode='split', to='factor_analysis', filetype='html', silent=True,
                       **kwargs):
    """
    保存因子检验结果

    @params mode: 绘制方式，支持 split（默认）, grid, column
    @params to: 图片文件名称，默认 factor_analysis，如果mode=split，filename将作为独立图片文件的前缀
    @params filetype: 保存的文件类型，默认html，目前仅支持html
    @params silent: 仅保存，不打开, 默认True
    @params kwargs: bokeh layout 参数，仅 mode=column/grid 生效

    Example
        result = factor_analysis(factor_value, AnalysisDataSource(), 1)
        result.save_figs()
        result.save_figs(mode='column', to='output/my_factor.html')
        result.save_figs(mode='grid', to='my_factor', ncols=3)
    """
    _check_mode(mode)
    if filetype != "html":
        raise InvalidArgument("Invalid filetype {}, support [html] only.".format(filetype))
    _check_flags(InvalidArgument, silent=silent)
    import re
    from bokeh.io import output_file, reset_output
    from bokeh.plotting import show
    from bokeh.layouts import gridplot, column

    reset_output()
    _layout_config = _layout_settings(mode, kwargs)
    browser = "none" if silent else None
    suffix = "." + filetype
    to = re.sub(r"\.{}$".format(filetype), "", to)

    def _save(figure, _filename=to):
        # BokehJS goes into the page itself, so the files open offline.
        output_file(_filename + suffix, mode="inline")
        show(figure, browser=browser)

    figures = _analysis_figures(result)
    if mode == "split":
        for name, fig in figures.items():
            _save(fig, to + name)
    elif mode == "column":
        _save(column(list(figures.values()), **_layout_config))
    else:
        _layout_config.setdefault("ncols", 2)
        _save(gridplot(list(figures.values()), **_layout_config))


FactorAnalysisResult.draw = draw_gontira
FactorAnalysisResult.show = draw_gontira
FactorAnalysisResult.save_figs = save_analysis_figs


def normalize(data):
    # an exact rescaling keeps the standard deviation of huge or tiny values finite and exact
    data = _stats.unit_magnitude(data)
    std = data.std()
    # equal values whose mean misses them by a rounding have a standard deviation of
    # that rounding, not 0
    if std != 0 and not (std > 0 and _stats.no_spread(data.to_numpy(dtype=float))):
        return (data - data.mean()) / std
    # A constant cross-section: every value sits at the mean, missing ones stay missing.
    return data.where(data.isna(), 0)


def ic_summary(ic, ic_p_value):
    from scipy import stats

    # every share counts among the dates with an IC, so the share of significant
    # positive (or negative) dates never exceeds the share of significant dates
    tested = ic.notna().to_numpy()
    n = int(np.count_nonzero(tested))
    significant = (ic_p_value.to_numpy() < 0.01) & tested
    nan = float("nan")
    result = {"mean": float(ic.mean()), "std": nan,
              "positive": int(np.sum(ic >= 0)), "negative": int(np.sum(ic < 0)),
              "significance": nan, "sig_positive": nan, "sig_negative": nan,
              "t_stat": nan, "p_value": nan, "skew": nan, "kurtosis": nan, "ir": nan}
    if n:
        result["significance"] = float(np.count_nonzero(significant) / n)
        result["sig_positive"] = float(np.count_nonzero((ic.to_numpy() > 0) & significant) / n)
        result["sig_negative"] = float(np.count_nonzero((ic.to_numpy() < 0) & significant) / n)
    if n < 2:
        # one date has no spread: the statistics of a sample stay missing
        return result
    # the sample statistics read the dates with an IC, as the mean and the shares do
    tested_ic = ic.dropna()
    t_stat, p_value = stats.ttest_1samp(tested_ic, 0)
    std = ic.std()
    with np.errstate(divide="ignore", invalid="ignore"):
        ir = np.float64(ic.mean()) / np.float64(std)
    result.update({"std": float(std), "t_stat": float(t_stat), "p_value": float(p_value),
                   "skew": float(stats.skew(tested_ic)), "kurtosis": float(stats.kurtosis(tested_ic)),
                   "ir": float(ir)})
    return result


def date2str(d):
    if isinstance(d, (datetime.date, datetime.datetime)):
        return d.strftime("%Y-%m-%d")
    return d


def date2int(d):
    if isinstance(d, (datetime.date, datetime.datetime)):
        return d.year * 10000 + d.month * 100 + d.day
    return d


def _one_interval_earlier(prices_end):
    return "so the last test date has no forward return: end the factor frame one sampling " \
           "interval earlier"


def _check_returns_end(prices, order_book_ids, start_date, end_date, remedy=_one_interval_earlier,
                       whose=""):
    """Prices that run up to ``end_date``; ``remedy`` says, given the date the prices
    end on, what to do when they end earlier."""
    if isinstance(order_book_ids, str):
        order_book_ids = [order_book_ids]
    if len(prices.index) == 0 or not prices.notna().to_numpy().any():
        raise VelmoraUserException(_checks.no_prices(order_book_ids, start_date, end_date))
    end = pd.to_datetime(end_date)
    if prices.index[-1] < end:
        raise VelmoraUserException("daily return @ {} is missing! The prices{} end on {}, {}.".format(
            date2str(end), whose, date2str(prices.index[-1]), remedy(prices.index[-1])))


def load_returns(data_source, order_book_ids, start_date, end_date, interval):
    rets = data_source.get_price_change_rate(order_book_ids, start_date, end_date)
    _check_returns_end(rets, order_book_ids, start_date, end_date)
    growth = (rets.fillna(0) + 1).cumprod()
    return growth.iloc[::interval].pct_change().shift(-1)


def load_returns_v2(order_book_ids, start_date, end_date, index, shift=-1, data_source=None):
    if isinstance(order_book_ids, str):
        order_book_ids = [order_book_ids]
    prices = data_source.get_close_price(order_book_ids, start_date, end_date)
    _check_returns_end(prices, order_book_ids, start_date, end_date)
    return _period_returns(prices, index, shift)


def _period_returns(prices, index, shift):
    # a missing price counts as unchanged until the next one
    rets = prices.reindex(index).ffill().pct_change()
    return rets.shift(shift, fill_value=0)


def _unpriced(target_value, prices):
    """Codes with a factor value on a test date and no price at all: every test
    leaves them out."""
    valued = target_value.columns[target_value.notna().to_numpy().any(axis=0)]
    priced = prices.columns[prices.notna().to_numpy().any(axis=0)]
    return valued[~valued.isin(priced)]


def _benchmark_returns(benchmark, start_date, end_date, index, data_source, remedy):
    """The benchmark's returns on ``index``, refusing a code without prices."""
    prices = data_source.get_close_price([benchmark], start_date, end_date)
    if benchmark not in prices.columns or not prices[benchmark].notna().any():
        raise InvalidArgument("benchmark: no prices for {} {}: {}".format(
            benchmark, _checks.span(start_date, end_date), _checks.UNKNOWN_CODES))
    _check_returns_end(prices, [benchmark], start_date, end_date, remedy,
                       whose=" of the benchmark {}".format(benchmark))
    return _period_returns(prices, index, 0)[benchmark]


def _filter_inf_inplace(df):
    masked = np.ma.masked_invalid(df.to_numpy())
    if masked.count() == 0:
        # no finite value to take the place of an infinite one
        df.replace([np.inf, -np.inf], np.nan, inplace=True)
        return
    min_value = masked.min()
    max_value = masked.max()
    df.replace(np.inf, max_value, inplace=True)
    df.replace(-np.inf, min_value, inplace=True)


def _warn_infinite(frame, infinite, stacklevel):
    """One warning for the infinite values ``infinite`` (a mask of ``frame``) that
    the analysis reads as the frame's extreme finite values."""
    rows, cols = np.nonzero(infinite)
    if len(rows):
        where = "on {} at {}".format(_checks.date_text(frame.index[rows[0]]), frame.columns[cols[0]])
        warnings.warn("full_factor_value: {} (+inf/-inf) {} as the largest or smallest finite value of "
                      "the frame ({}{})".format(
                          _checks.count(len(rows), "infinite value"), "counts" if len(rows) == 1 else "count",
                          "" if len(rows) == 1 else "the first ", where), stacklevel=stacklevel + 1)


def get_ic_func(rank_ic=False, ascending=False):
    _check_flags(InvalidArgument, rank_ic=rank_ic, ascending=ascending)
    func = stats.spearmanr if rank_ic else stats.pearsonr
    # the sense of the factor turns both kinds of IC, as it turns the groups and the long-short
    op = -1 if ascending else 1

    def wrapper(fs, rs):
        mask = ~np.isnan(fs)
        fs = fs[mask]
        rs = rs[mask]
        if len(fs) == 0:
            return 0, 0
        if len(fs) == 1:
            # one pair has no correlation
            return np.nan, np.nan
        return func(fs * op, rs)

    wrapper._rank = bool(rank_ic)
    wrapper._op = op
    return wrapper


class ProgressBar(object):
    def __init__(self):
        self.current = 0
        self.end = 1

    def more(self, value):
        self.current += value

    def update_state(self, value):
        self.current = value

    @property
    def progress(self):
        return self.current


def _parse_neutralization(how):
    if isinstance(how, tuple):
        method, args = how
    else:
        method, args = how, None
    if method not in _STYLE_METHODS and args is not None:
        raise ValueError("invalid neutralization method")
    return method, args


def adjust_index_by_frequency(index: "pd.DatetimeIndex", interval=1, frequency='D'):
    if frequency == 'D':
        if interval < 1:
            raise InvalidArgument("expect interval >= 1 for D frequency, got {}.".format(interval))
        return index[::interval]
    mx_itv = {'W': 5, 'M': 22}
    if not 1 <= abs(interval) <= mx_itv.get(frequency):
        raise InvalidArgument("expect 1 <= abs(interval) <= {mx} for {freq} frequency.".format(
            mx=mx_itv.get(frequency), freq=frequency))
    if len(index) == 0:
        return None
    _index_end = index[-1]
    if interval < 0:
        cut = _cut_period(index, interval, frequency)
        period = _index_end.to_period(frequency)
        _tds = tessavo.get_trading_dates(period.start_time, period.end_time)
        index = index.append(pd.to_datetime(_tds)).unique()
        if cut is not None:
            # the calendar ends inside the last period: its end is not known
            index = index[index.to_period(frequency) != cut[0]]
    abs_interval = abs(interval)
    pos = interval - 1 if interval > 0 else interval
    keys = index.to_period(frequency).asi8
    # periods in ascending order, each with its dates in the order of ``index``
    order = np.argsort(keys, kind="stable")
    bounds = np.flatnonzero(np.diff(keys[order])) + 1
    values = index.to_numpy()
    chosen = [values[group[pos]] for group in np.split(order, bounds)
              if len(group) >= abs_interval]
    if not chosen:
        return None
    if chosen[-1] > _index_end.to_datetime64():
        chosen = chosen[:-1]
    if not chosen:
        # only the unfinished last period qualified
        return None
    return pd.to_datetime(np.array(chosen, dtype="datetime64[ns]"))


def _clean(series, winzorization, normalization, neutralization, tag_codes, data):
    """(values, collapsed): one date's factor values ``series`` winsorized,
    standardised and neutralized as the call asks, and whether the MAD clipping
    set every value to the median."""
    winsorized = winsorize(series, winzorization)
    # a clipping that collapsed leaves one value: only then is the MAD looked at
    collapsed = (winzorization == "mad" and winsorized.min() == winsorized.max()
                 and _checks.mad_collapsed_rows(series.to_numpy()[None, :])[0])
    normalized = normalize(winsorized) if normalization else winsorized
    if neutralization in _NEUTRALIZE_METHODS:
        return _residuals(normalized.to_numpy(dtype=float), neutralization, tag_codes, data), collapsed
    return normalized.to_numpy(dtype=float, copy=True), collapsed


def _instruments_table():
    instruments = tessavo.all_instruments('CS')
    instruments = instruments[instruments["listed_date"] != "2999-12-31"].copy()
    instruments["listed_date"] = pd.to_datetime(instruments["listed_date"], format="%Y-%m-%d")
    instruments["de_listed_date_int"] = [
        int(text.replace("-", "")) for text in instruments["de_listed_date"]]
    instruments["is_living"] = instruments["de_listed_date"] == "0000-00-00"
    return instruments.set_index("order_book_id", drop=False)


def _choices(names):
    return ", ".join(repr(name) for name in names)


# None and "none" leave the values as they are
_NEUTRALIZATIONS = "None, " + _choices(("none",) + _NEUTRALIZE_METHODS)
_WINSORIZATIONS = _choices(WINSORIZE_METHODS)


def _as_day(value, name):
    try:
        return pd.Timestamp(str(value))
    except ValueError:
        raise ValueError("{}: cannot read {!r} as a date".format(name, value)) from None


def _checked_inputs(full_factor_value, interval, shift, start_date, end_date, quantile,
                    winzorization, neutralization):
    """The argument and frame checks of ``factor_analysis``, made before any data is loaded:
    the factor frame on its calendar dates, and the parsed neutralization."""
    if isinstance(interval, (bool, np.bool_)) or not isinstance(interval, numbers.Integral):
        # a step in dates: True would read as 1
        raise InvalidArgument("interval: expect an integer, got {!r}".format(interval))
    if isinstance(shift, numbers.Integral) and shift < 0:
        raise ValueError("shift: {} looks ahead; expect an integer >= 0".format(shift))
    if isinstance(shift, (bool, np.bool_)):
        # a row count, which pandas would read as a mask
        raise ValueError("shift: expect an integer >= 0, got {!r}".format(shift))
    _checks.whole_number(shift, "shift", 0)
    _checks.whole_number(quantile, "quantile", 2)
    for value, name in ((start_date, "start_date"), (end_date, "end_date")):
        if value is not None:
            tessavo.validators.to_day(value, name)
    if start_date is not None and end_date is not None:
        if _as_day(start_date, "start_date") > _as_day(end_date, "end_date"):
            raise ValueError("start_date {} is after end_date {}".format(start_date, end_date))
    if not (isinstance(winzorization, str) and winzorization in WINSORIZE_METHODS):
        raise InvalidArgument("winzorization: expect one of {}, got {!r}".format(
            _WINSORIZATIONS, winzorization))
    method, args = _parse_neutralization(neutralization)
    if not _known_neutralization(method):
        raise ValueError("neutralization: expect one of {}, got {!r}".format(_NEUTRALIZATIONS, method))
    frame = _checks.frame(full_factor_value, "full_factor_value", "factor values")
    if shift >= len(frame):
        raise VelmoraUserException(
            "shift: {} delays the factor by {} and leaves none of the {} of full_factor_value "
            "({} to {}) to test; expect a shift below {}".format(
                shift, _checks.count(shift, "row"), _checks.count(len(frame), "row"), _checks.date_text(frame.index[0]),
                _checks.date_text(frame.index[-1]), len(frame)))
    return frame, method, args


def _check_instances(data_source, update_class):
    """A class given where an object of it is meant: the analysis would fail on its
    first method call, after the data is loaded."""
    from velmora.analysis.feluspa import AnalysisDataSource
    if isinstance(data_source, type) and issubclass(data_source, AnalysisDataSource):
        raise ValueError("data_source: expect a data source object, {}(), got the class".format(
            data_source.__name__))
    if isinstance(update_class, type):
        raise ValueError("update_class: expect a progress object, {}(), got the class".format(
            update_class.__name__))


def _universe_pools(data_source, universe, target_value):
    """The index members of every test date with a factor value; an index
    without members on any of them is no index the data source knows."""
    if universe is None:
        return None
    asked = target_value.index[~np.isnan(target_value.to_numpy(dtype=float)).all(axis=1)]
    pools = {date: data_source.index_components(universe, date) for date in asked}
    if len(pools) and all(pool is None for pool in pools.values()):
        raise ValueError("universe: {!r} is not an index the data client knows: no members on "
                         "any test date from {} to {}".format(
                             universe, date2str(asked[0]), date2str(asked[-1])))
    return pools


# The sampled trading dates that are tested; the dates that bound their holding
# periods (the test dates and one more); the trading days the sampling chose
# from; the sampled dates before the cut.
_TestDates = namedtuple("_TestDates", ["test", "more", "trading", "sampled"])


def _test_dates(factor_dates, data_source, interval, frequency, start_date, end_date):
    """The test dates of the delayed factor frame's dates ``factor_dates``, refusing a
    selection that leaves none."""
    def no_valid_dates():
        return VelmoraUserException(
            "No valid dates for factor analysis from {} to {} with interval {} @ {} frequency".format(
                start_date, end_date, interval, frequency))

    if len(factor_dates) == 0:
        raise no_valid_dates()
    date_start = factor_dates[0]
    date_end = _last_day_with_data()
    if frequency == 'W':
        date_start = date_start.to_period('W').start_time
    elif frequency == 'M':
        date_start = date_start.to_period('M').start_time
    ori_index = data_source.get_trading_dates(date_start, date_end)
    value_index = adjust_index_by_frequency(ori_index, interval, frequency)
    cut = _cut_period(ori_index, interval, frequency)
    # told when the period left out would have ended the last holding period
    if cut is not None and (value_index is None or factor_dates[-1] >= value_index[-1]):
        warnings.warn(_cut_short(cut, frequency, interval, value_index), stacklevel=3)
    if value_index is None or len(value_index) == 0:
        raise no_valid_dates()
    if value_index[0] < factor_dates[0]:
        value_index = value_index[1:]
    sampled = value_index

    more_index_end_pos = value_index.searchsorted(factor_dates[-1], side='right')
    if more_index_end_pos >= len(value_index):
        more_index_end_pos -= 1
    index_end_pos = more_index_end_pos - 1
    more_index = value_index[:more_index_end_pos + 1]
    value_index = value_index[:index_end_pos + 1]

    if len(value_index) < 1:
        # without a start_date, the trading days counted below start at the frame's first date
        first = factor_dates[0] if start_date is None else start_date
        raise VelmoraUserException(
            "Not enough trading days from {} for period {} @ {} frequency. ".format(
                date2str(first), interval, frequency)
            + _too_few_sampled(interval, sampled, factor_dates[0], ori_index))
    if frequency == 'D':
        sparse = _sparse_frame(factor_dates, ori_index, value_index)
        if sparse:
            # told at the line that called factor_analysis
            warnings.warn(sparse, stacklevel=3)
    return _TestDates(value_index, more_index, ori_index, sampled)


_BANNER = (
    "Begin factor analysis: \nfactor: {full_factor_value}\ninterval: {interval}\n"
    "frequency={frequency}\npool: {universe}\nstart_date: {start_date}, \n"
    "end_data: {end_date}\nrank_ic: {rank_ic}\nquantile: {quantile}, \n"
    "ascending: {ascending}\nwinzorization: {winzorization}, \n"
    "normalization: {normalization}\nneutralization: {neutralization}, \n"
    "include_st: {include_st}\ninclude_new: {include_new}")


def factor_analysis(full_factor_value, data_source, interval, frequency='D', universe=None, shift=1,
                    start_date=None, end_date=None, rank_ic=True, quantile=5, ascending=True,
                    winzorization='mad', normalization=True, neutralization='none', include_st=False,
                    include_new=False, update_class=None, benchmark=None):
    """单因子检验

    对因子值表逐个检验日做截面检验：筛选股票池，去极值、标准化、中性化，计算 IC、
    IC 衰减、行业 IC、分组收益与换手率、多空组合收益，汇总为 FactorAnalysisResult。

    Parameters
    ----------
    full_factor_value : pandas.DataFrame
        因子值表：索引为升序交易日（DatetimeIndex），列为股票代码，值为浮点数。
        +inf/-inf 按全表最大/最小的有限值计算（在副本上替换，传入的表不变）。检验日取自
        这张表自己的日期（按 frequency 和 interval 抽样），不由 start_date、end_date 截取
    data_source : velmora.analysis.feluspa.AnalysisDataSource
        数据源：交易日、后复权收盘价、指数成分、ST、停牌、中信一级行业（citics_2019）、
        风格因子和市值都由它取得；通常传入 AnalysisDataSource()
    interval : int
        frequency="D" 时为相邻两个检验日之间的交易日数（>= 1）；"W"/"M" 时为每周/每月
        的第几个交易日，负数从期末倒数（-1 为最后一个交易日），绝对值不超过 5（W）或 22（M）
    frequency : {"D", "W", "M"}, default "D"
        抽样频率：按交易日、按周或按月
    universe : str, optional
        股票池：None 或 "all" 为全部股票；指数代码（如 "000300.XSHG"）只检验当日成分股
    shift : int, default 1
        因子滞后的行数：检验日 d 用因子表中 d 之前第 shift 行的因子值，0 为当日的值
    start_date : str, datetime.date or pandas.Timestamp, optional
        收盘价的加载起点：始于它之前的持有期没有收益（NaN），分组和基准的累计收益从第一个
        有收益的检验日开始（为 0），之前为空，与从该日截取的因子表相同；None 时从数据的第一天加载
    end_date : str, int, datetime.date or pandas.Timestamp, optional
        最后一个持有期的终点晚于 end_date 时，total_return 不含最后一个检验日那一期的
        多空收益；None 时包含。收益总是加载到最后一个持有期的终点
    rank_ic : bool, default True
        True 为秩相关（Spearman）IC，False 为 Pearson IC
    quantile : int, default 5
        分组数，组标签为 "q0" 到 "q{quantile - 1}"，"q0" 为排序第一的一组
    ascending : bool, default True
        因子方向。True：因子值越小预期收益越高，多空组合做多小值，"q0" 为因子值最小的
        一组，IC（rank IC 和 Pearson IC 都一样）由取负的因子值计算；False 反之。注意
        FactorAnalysisEngine.analysis 的默认值为 False，两者在同一因子上给出符号相反的 IC
    winzorization : str, default "mad"
        截面去极值方法："mad"、"std"、"percentile" 或 "none"
    normalization : bool, default True
        去极值后是否标准化（减均值、除以标准差）
    neutralization : str or tuple, default "none"
        中性化方法："none"（不中性化）、"market"（对数市值）、"industry"（中信一级行业）、
        "industry_market"、"style"、"industry_style"；风格中性化可指定风格因子，
        如 ("style", ["size", "beta"])，未指定时用全部风格因子
    include_st : bool, default False
        是否保留 ST 股票
    include_new : bool, default False
        是否保留上市不满 180 天的新股
    update_class : object, optional
        进度对象（实例，不是类）：有数值属性 current、end 和方法 more(value)、
        update_state(value)，检验中逐步推进到 end。默认使用 ProgressBar()，不输出任何内容
    benchmark : str, optional
        基准指数代码，如 "000300.XSHG"；None 时 benchmark_return 为 None，图中没有基准线

    Returns
    -------
    FactorAnalysisResult
        命名元组：ic、ic_rolling（12 期滚动均值）、ic_summary（IC 统计量字典）、ic_decay、
        quantile_factor_returns（各组累计收益，行为组标签、列为检验日）、quantile_turnover、
        ic_industry_distribute、benchmark_return、total_return（多空组合每期收益）、
        max_drawdown、volatility（年化）。result.show() 绘图，result.save_figs() 保存为
        HTML 文件

    Raises
    ------
    InvalidArgument
        frequency 不是 "D"/"W"/"M"，interval 不是整数或超出范围，winzorization 不是已知方法，
        rank_ic、ascending、normalization、include_st、include_new 不是 True/False，
        或 benchmark 没有收盘价
    ValueError
        因子值表的格式不对，shift 为负，quantile 小于 2 或多于因子值表的股票数和默认的 5，
        start_date 晚于 end_date，neutralization 不是已知方法，universe 不是数据源认识的指数，
        或 data_source、update_class 传入的是类而不是它的实例
    VelmoraUserException
        没有可检验的日期，股票没有收盘价，收盘价在最后一个持有期结束前中断，
        或某个检验日的因子值无法分组

    Notes
    -----
    检验日为因子表（滞后 shift 行后）的日期按 frequency、interval 抽样所得，每个检验日的
    收益为从该日到下一个抽样日的收盘价收益；最后一个抽样日只作为最后一个持有期的终点。
    持有期的终点晚于股票的最后一根K线、或不早于其退市日时，该股票当期收益缺失；持有期始于
    收盘价的第一天（start_date 或股票在数据中的第一根K线）之前时同样缺失。收益缺失的股票仍参与
    去极值、标准化、中性化和分组（组收益略过它），但不计入 IC、IC 衰减（该日的每一阶）、行业 IC
    和多空收益，与不给它因子值的股票一样。去极值、标准化和中性化仍用它的因子值，所以只有
    关闭这三步时（winzorization="none"、normalization=False、neutralization="none"），IC、
    IC 衰减、行业 IC 和多空收益才与不给它因子值的结果相同。没有一只股票有收益的日期没有 IC
    和多空收益，也不计入 IC 衰减。退市或最后一根K线之后的股票不计入 IC 衰减中跨过其终点的各阶。
    某日参与计算的因子值全部相同时（例如 MAD 去极值后全部变为中位数），该日没有离散度，
    无论这个值是多少：标准化后全为 0，多空组合不持仓（收益为 0），没有 IC，也不计入行业 IC；
    该日不分组，分组收益和换手率与该日没有因子值时相同。分组和基准的累计收益从第一个分组且有组收益的
    检验日开始（为 0），之前为空（如窗口因子的预热期、没有离散度的日期、start_date 之前的日期），
    与从该日截取的因子表相同。
    某个检验日数据不全（因子值全部缺失、股票池为空、没有行业数据、中性化所需的市值或
    风格因子缺失）时，该日被跳过并记录警告日志。以下情况各给出一条警告（warnings.warn）：
    因子表含 +inf/-inf（给出个数和第一个所在的日期与代码）；
    frequency="D" 而因子表每周或每月只有一个日期；interval 为负而日历在最后一周或一月中途结束
    （历史数据），该期不完整，被略去；MAD 去极值时某些日期过半的值相同，
    截面全部变为中位数；某些日期有因子值的股票少于分组数；部分代码有因子值却没有收盘价；
    某些日期或行业的因子值或收益全部相同，IC 无定义（NaN，scipy 的 ConstantInputWarning）。

    Examples
    --------
    >>> result = factor_analysis(values, AnalysisDataSource(), interval=1,
    ...                          neutralization="industry_market", benchmark="000300.XSHG")
    >>> result.ic_summary["mean"]
    >>> result.save_figs(to="my_factor")
    """
    # one store for the whole run, whatever tessavo.init does meanwhile
    with tessavo.pin_store():
        if logging.getLogger().isEnabledFor(logging.INFO):
            logging.info(_BANNER.format(
                full_factor_value=full_factor_value, interval=interval, frequency=frequency,
                universe=universe, start_date=start_date, end_date=end_date, rank_ic=rank_ic,
                quantile=quantile, ascending=ascending, winzorization=winzorization,
                normalization=normalization, neutralization=neutralization, include_st=include_st,
                include_new=include_new))
        if not (frequency == 'D' or frequency == 'W' or frequency == 'M'):
            raise InvalidArgument("frequency only support D/W/M")
        _check_flags(InvalidArgument, rank_ic=rank_ic, ascending=ascending, normalization=normalization,
                     include_st=include_st, include_new=include_new)
        full_factor_value, neutralization, neutralization_style_factors = _checked_inputs(
            full_factor_value, interval, shift, start_date, end_date, quantile, winzorization,
            neutralization)
        _check_instances(data_source, update_class)
        _checks.groups_fit(quantile, full_factor_value, "full_factor_value", 5)  # 5: the default

        update_class = update_class or ProgressBar()
        order_book_ids = full_factor_value.columns.tolist()
        values = full_factor_value.to_numpy()
        if values.dtype.kind != "f" or np.isinf(values).any():
            # infinities are clamped on a copy: the caller's frame stays as it is
            _warn_infinite(full_factor_value, np.isinf(values), stacklevel=2)
            full_factor_value = full_factor_value.copy()
            _filter_inf_inplace(full_factor_value)
        shifted = full_factor_value.shift(shift).iloc[shift:]

        dates = _test_dates(shifted.index, data_source, interval, frequency, start_date, end_date)
        target_value = shifted.reindex(dates.test)
        # without a caller's end date nothing limits the returns index
        if end_date is None or dates.more[-1] <= pd.Timestamp(str(end_date)):
            logging.info("using more-index as returns index")
            returns_index = dates.more
        else:
            logging.info("using value-index as returns index")
            returns_index = dates.test
        end_date = dates.more[-1]
        if universe == 'all':
            universe = None
        pools = _universe_pools(data_source, universe, target_value)

        logging.info("load_returns from {} to {} with interval={}, frequency={}".format(
            start_date, end_date, interval, frequency))
        # the stocks' prices are checked before the benchmark's: a frame that runs past
        # the data is told what to cut, whichever prices end there
        remedy = _frame_end_remedy(full_factor_value.index, dates.sampled)
        prices = data_source.get_close_price(order_book_ids, start_date, end_date)
        _check_returns_end(prices, order_book_ids, start_date, end_date, remedy)
        _checks.warn_unpriced(_unpriced(target_value, prices), start_date, end_date, stacklevel=2)
        returns = _period_returns(prices, dates.more, -1).iloc[:-1]
        bench = None
        if benchmark is not None:
            bench = _benchmark_returns(benchmark, start_date, end_date, dates.trading, data_source, remedy)

        ic_func = get_ic_func(rank_ic, ascending)
        update_class.more(0.01 + 0.03 * random.random())
        update_interval = (update_class.end - update_class.current - 0.02) / len(target_value.index)
        held = _Held(prices, dates.more[1:], _resumed(data_source, prices, dates.trading))

        def clean(series, tag_codes, data):
            return _clean(series, winzorization, normalization, neutralization, tag_codes, data)

        test = _DateTest(data_source, target_value, returns, pools, _instruments_table(), held=held, clean=clean,
                         universe=universe, include_new=include_new, include_st=include_st,
                         neutralization=neutralization, style_factors=neutralization_style_factors)
        collected = _Collected(target_value.index, ic_func, quantile, ascending, len(test.ids))
        for index, date in enumerate(target_value.index):
            skipped = test.run(collected, index, date)
            # a date whose data are incomplete is told in the log and not counted as done
            if skipped:
                logging.warning(skipped)
            else:
                update_class.more(update_interval)
        _checks.warn_mad_collapsed(collected.collapsed, 'winzorization="percentile" or "none"', stacklevel=2)
        _checks.warn_thin(collected.thin, quantile, stacklevel=2)

        # the data source's own reader tags by its classification; the caller's own
        # get_industry_tag by the caller's
        industry_source = (getattr(data_source, "_industry_source", None)
                           if _own_method(data_source, "get_industry_tag") else None)
        fields = _aggregate(collected, returns_index, _period_days(frequency, interval), benchmark, bench,
                            industry_source)
        # attrs keep the classification through copies and pickles, for the chart's header
        fields["ic_industry_distribute"].attrs["industry"] = (
            industry_source if isinstance(industry_source, str) else "custom")
        fields["ic_summary"] = ic_summary(pd.Series(fields["ic"]), pd.Series(collected.ic_p_value, dtype=float))
        result = FactorAnalysisResult(**fields)
        _checks.warn_constant(collected.constant, stacklevel=2, industries=collected.constant_industries)
        update_class.update_state(update_class.end)
        return result




