"""The one-call analysis on its dates: the last day with data and what to tell
of a frame that gives too few test dates, the test of each date, the
measurements it collects and their aggregation into the fields of the result."""
import datetime
from collections import defaultdict, namedtuple

import numpy as np
import pandas as pd

import tessavo
from velmora.analysis import _checks, _stats
from velmora.analysis.neutralize import _label_codes, _MARKET_METHODS, _STYLE_METHODS
from velmora.exception import VelmoraUserException


def _frame_end_remedy(frame_dates, sampled):
    """The remedy of prices that end too early for the factor frame: the last of its
    dates it may end on, so that the next sampled date, which ends the last holding
    period, has prices."""
    def remedy(prices_end):
        ends = sampled[sampled <= prices_end]
        fit = frame_dates[(frame_dates >= sampled[0]) & (frame_dates < ends[-1])] if len(ends) else []
        if len(fit):
            return "so the last test date has no forward return: end the factor frame on {} or " \
                   "earlier".format(_checks.date_text(fit[-1]))
        return "so no test date of the factor frame has a forward return"
    return remedy


def _sparse_frame(dates, trading_days, test):
    """What to tell of factor dates that skip the trading days sampled as the test
    dates ``test``: most of them find no factor value. None when at least half of
    them have a row in the frame."""
    if 2 * int((~test.isin(dates)).sum()) <= len(test):
        return None
    span = trading_days[(trading_days >= dates[0]) & (trading_days <= dates[-1])]
    held = int(span.isin(dates).sum())
    counts = "{} of the {} trading days from {} to {}".format(
        held, len(span), _checks.date_text(span[0]), _checks.date_text(span[-1]))
    for code, period in (("M", "month"), ("W", "week")):
        if dates.to_period(code).is_unique:
            return ('full_factor_value holds one date per {} ({}): frequency="D" samples trading '
                    'days, so most test dates have no factor value; a daily frame with '
                    'frequency="{}" is what the {}ly sampling expects'.format(period, counts, code, period))
    return ('full_factor_value holds {}: frequency="D" samples trading days, so most test dates '
            'have no factor value; it expects a frame with a row on every trading day'.format(counts))


def _too_few_sampled(interval, sampled, first, trading_days):
    """Why no date is left to test, from the sampled dates the trading days give."""
    days = trading_days[trading_days >= first]
    if not len(days):
        return "There is no trading day on or after {}, the factor frame's first date after " \
               "the shift.".format(_checks.date_text(first))
    return "interval {} gives {} among the {} from {} to {}: a test date needs a later sampled " \
           "date to end its holding period.".format(
               interval, _checks.count(len(sampled), "sampled date"),
               _checks.count(len(days), "trading day"), _checks.date_text(days[0]), _checks.date_text(days[-1]))


def _last_day_with_data():
    """The trading day before today; the calendar's last day when the store's
    calendar ends before today (a store of history, which ends at its last bar)."""
    today = datetime.date.today()
    calendar = tessavo.get_calendar()
    if len(calendar) and np.datetime64(today, "D") > calendar[-1]:
        return pd.Timestamp(calendar[-1])
    return tessavo.get_previous_trading_date(today)


def _cut_period(index, interval, frequency):
    """(the period, its trading days) of the last period of the trading days
    ``index`` when the calendar ends inside it, before the last weekday of that
    week or month, and sampling from the period's end (``interval`` < 0) would
    choose one of its days; None otherwise. Its last trading days are unknown,
    so it is never taken for a whole one."""
    if frequency == "D" or interval >= 0 or not len(index):
        return None
    calendar = tessavo.get_calendar()
    if not len(calendar):
        return None
    end = pd.Timestamp(calendar[-1])
    period = index[-1].to_period(frequency)
    last_day = period.end_time.normalize()
    if not period.start_time <= end < last_day or not len(pd.bdate_range(end + pd.Timedelta(days=1), last_day)):
        return None
    days = pd.DatetimeIndex(tessavo.get_trading_dates(period.start_time, period.end_time))
    days = index[index.to_period(frequency) == period].union(days)
    if len(days) < -interval or days[interval] > index[-1]:
        return None
    return period, days


def _cut_short(cut, frequency, interval, sampled):
    """What to tell of the period ``cut`` left out (see ``_cut_period``), with the
    sampled dates that are left."""
    period, days = cut
    name = "month {}".format(period.strftime("%Y-%m")) if frequency == "M" else "week of {}".format(
        _checks.date_text(period.start_time))
    text = 'frequency="{}", interval={} samples from the end of each period, but the calendar ends on {}, ' \
           'inside the {} ({} so far): that period is cut short and left out'.format(
               frequency, interval, _checks.date_text(tessavo.get_calendar()[-1]), name,
               _checks.count(len(days), "trading day"))
    if sampled is not None and len(sampled):
        text += ", so the last holding period ends on {}".format(_checks.date_text(sampled[-1]))
    return text


def _columns_of(columns, labels):
    """Position in ``columns`` of each of ``labels``, -1 where it has none."""
    at = {label: k for k, label in enumerate(columns)}
    return np.array([at.get(label, -1) for label in labels], dtype=np.intp)


def _take(values, cols):
    """Columns ``cols`` of ``values`` (the last axis), NaN for a column of -1."""
    out = values[..., np.where(cols >= 0, cols, 0)]
    out[..., cols < 0] = np.nan
    return out


_WHOLE_RUN = {"is_st_stock": "_st_flags", "is_suspended": "_suspended_flags",
              "get_industry_tag": "_industry_tags", "get_market_cap": "_market_caps"}


def _own_method(data_source, name):
    """Whether the data source's method ``name`` is AnalysisDataSource's own,
    neither overridden nor replaced on the instance."""
    from velmora.analysis.feluspa import AnalysisDataSource
    return (isinstance(data_source, AnalysisDataSource) and name not in vars(data_source)
            and getattr(type(data_source), name) is getattr(AnalysisDataSource, name))


def _whole_run(data_source, name, ids, dates):
    """What the data source's method ``name`` answers on every date, read at once,
    when that method is AnalysisDataSource's own; None otherwise (it is then
    asked date by date)."""
    if not _own_method(data_source, name):
        return None
    return getattr(data_source, _WHOLE_RUN[name])(ids, dates)


def _flags(table, method, index, date, ids, rows):
    """The stocks ``rows`` flagged on ``date``: from the whole-run table, or asked."""
    if table is not None:
        return table[index, rows]
    return np.asarray(method(ids[rows].tolist(), date), dtype=bool)


def _decay_ics(ic_func, fs_vs, block, ended=None):
    """IC of the factor against the returns compounded over 2, 3, ... periods. A
    stock ``ended`` by the end of a period (a bool array shaped like ``block``)
    has no compounded return on a lag whose span reaches that period: the lag's
    IC leaves it out, and is NaN when no valued stock is left."""
    lags = min(len(block), 20) - 1
    if ended is None or lags < 1 or not ended[:lags + 1].any():
        return _compounded_ics(ic_func, fs_vs, block)
    valued = ~np.isnan(fs_vs)
    # a stock once ended stays so on every later lag
    gone = np.logical_or.accumulate(ended[:lags + 1], axis=0) & valued
    # lags from 1 on, cut where the set of stocks left changes
    starts = [1] + [lag for lag in range(2, lags + 1) if (gone[lag] != gone[lag - 1]).any()]
    out = []
    for first, stop in zip(starts, starts[1:] + [lags + 1]):
        left = np.where(gone[first], np.nan, fs_vs)
        if np.isnan(left).all():
            out.extend([np.nan] * (stop - first))
        else:
            out.extend(_compounded_ics(ic_func, left, block[:stop])[first - 1:])
    return out


def _compounded_ics(ic_func, fs_vs, block):
    rank = getattr(ic_func, "_rank", None)
    if rank is not None:
        from velmora._core import one_call
        return one_call.decay_ics(fs_vs, block, rank, float(ic_func._op)).tolist()
    decay_return = (pd.DataFrame(block) + 1).cumprod() - 1
    dr_vs = decay_return.to_numpy()
    return [ic_func(fs_vs, dr_vs[k])[0] for k in range(1, min(len(dr_vs), 20))]


def _no_cut(quantile, date, series, valued):
    """Why the date's ``valued`` cleaned values of the raw ``series`` cannot be cut."""
    raw = int(series.notna().sum())
    text = "can not cut factor value to {} quantiles on {}: {} of the {} tested there {} a " \
           "factor value".format(quantile, _checks.date_text(date), raw, _checks.count(len(series), "stock"),
                                 "has" if raw == 1 else "have")
    if raw >= 2:
        text += ", {} after the neutralization".format(valued)
    return text


# The closes of the run (NaN where a stock has no bar), the end of each test
# date's holding period, and the stocks whose bars stop before the closes end
# and come back later.
_Held = namedtuple("_Held", ["prices", "ends", "resumed"])


def _resumed(data_source, prices, trading):
    """The stocks whose bars stop before ``prices`` end and come back on a later
    trading day of ``trading``: suspended, not gone."""
    later = trading[trading > prices.index[-1]]
    trailing = prices.columns[prices.iloc[-1].isna().to_numpy() & prices.notna().any().to_numpy()]
    if not len(later) or not len(trailing):
        return []
    back = data_source.get_close_price(trailing.tolist(), later[0], later[-1])
    return back.columns[back.notna().to_numpy().any(axis=0)].tolist() if len(back) else []


def _ended_by_row(held, instruments):
    """Test dates x stocks of the table: True where the stock has nothing left to
    hold to the end of the date's holding period (see ``_checks.ended_holdings``)."""
    gone = instruments["de_listed_date"].where(~instruments["is_living"])
    ended = _checks.ended_holdings(held.prices, held.ends, pd.to_datetime(gone, format="%Y-%m-%d"),
                                   held.resumed)
    cols = _columns_of(held.prices.columns, instruments["order_book_id"])
    out = np.zeros((len(held.ends), len(cols)), dtype=bool)
    out[:, cols >= 0] = ended[:, cols[cols >= 0]]
    return out


# younger stocks count as new listings
_NEW_LISTING_AGE = pd.Timedelta(days=180).to_timedelta64()


class _DateTest:
    """What the test of every date reads, fixed for one call: the stock table as
    arrays (a stock is its row in the table), the factor values and forward returns
    by row, the data source's answers for the whole run where it gives them (None
    where it is asked date by date) and the settings of the call; ``clean(series,
    tag_codes, data)`` gives a date's values cleaned as the call asks and whether the
    MAD clipping collapsed them. ``run`` tests one date; the measurements go to a
    ``_Collected``."""

    def __init__(self, data_source, target_value, returns, pools, instruments, *, held, clean, universe,
                 include_new, include_st, neutralization, style_factors):
        self.ids = instruments["order_book_id"].to_numpy(dtype=object)
        self.listed = instruments["listed_date"].to_numpy()
        self.de_listed_int = instruments["de_listed_date_int"].to_numpy()
        self.living = instruments["is_living"].to_numpy(dtype=bool)
        self.table_pos = pd.Index(self.ids)
        # every stock of the table is a position, once: its place in code order and
        # its columns of the factor and return frames
        self.code_rank = np.empty(len(self.ids), dtype=np.intp)
        self.code_rank[np.argsort(self.ids, kind="stable")] = np.arange(len(self.ids))
        self.factor_values = target_value.to_numpy(dtype=float)
        self.factor_cols = _columns_of(target_value.columns, self.ids)
        self.return_values = returns.to_numpy(dtype=float)
        self.return_cols = _columns_of(returns.columns, self.ids)
        self.ended = _ended_by_row(held, instruments)
        self.data_source, self.pools, self.universe = data_source, pools, universe
        self.include_new, self.include_st = include_new, include_st
        self.clean, self.style_factors = clean, style_factors
        self.market = neutralization in _MARKET_METHODS
        self.style = neutralization in _STYLE_METHODS
        ids, dates = self.ids, target_value.index
        self.st_flags = None if include_st else _whole_run(data_source, "is_st_stock", ids, dates)
        self.suspended_flags = _whole_run(data_source, "is_suspended", ids, dates)
        self.industry_codes = _whole_run(data_source, "get_industry_tag", ids, dates)
        self.market_caps = _whole_run(data_source, "get_market_cap", ids, dates) if self.market else None

    def run(self, collected, index, date):
        """Tests the date at position ``index``: its eligible stocks, their factor values
        cleaned, the measurements added to ``collected``. A date whose data are
        incomplete is skipped: the warning that tells it is returned, else None."""
        row = self.factor_values[index]
        if np.isnan(row).all():
            return "{}因子值缺失".format(_checks.date_text(date))
        rows = self.eligible_rows(index, date)
        if not len(rows):
            return "has None pool stocks at {} for universe={}".format(date, self.universe)
        stocks = self.ids[rows].tolist()
        tag_codes, labels = self.industries(index, date, rows, stocks)
        if tag_codes is None:
            return _checks.date_text(date) + "行业分类数据缺失"

        data, lacking = self.exposures(index, date, rows, stocks)
        if lacking:
            return lacking

        series = pd.Series(_take(row, self.factor_cols[rows]), index=pd.Index(stocks, dtype=object),
                           name=date)
        fs_vs, collapsed = self.clean(series, tag_codes, data)
        if collapsed:
            collected.collapsed.append(date)

        # returns of the same stocks from this date on
        block = _take(self.return_values[index:index + 20], self.return_cols[rows])
        ended = self.ended[index:index + 20][:, rows]
        collected.add(date, rows, series, fs_vs, block, tag_codes, labels, ended)
        return None

    def eligible_rows(self, index, date):
        """The date's eligible stocks, as rows of the stock table in code order: index
        members (with a universe), listed, old enough, not ST, not suspended."""
        if self.universe is None:
            rows = np.arange(len(self.ids))
        elif self.pools[date] is None:
            rows = np.empty(0, dtype=np.intp)
        else:
            members = pd.unique(np.asarray(list(self.pools[date]), dtype=object))
            rows = self.table_pos.get_indexer(members)
            # members the stock table lacks are not eligible
            rows = rows[rows >= 0]
        alive = self.living[rows] | (self.de_listed_int[rows] > date.year * 10000 + date.month * 100 + date.day)
        rows = rows[alive]
        if not self.include_new:
            rows = rows[(date.to_datetime64() - self.listed[rows]) >= _NEW_LISTING_AGE]
        source = self.data_source
        if len(rows) and not self.include_st:
            rows = rows[~_flags(self.st_flags, source.is_st_stock, index, date, self.ids, rows)]
        if len(rows):
            rows = rows[~_flags(self.suspended_flags, source.is_suspended, index, date, self.ids, rows)]
        return rows[np.argsort(self.code_rank[rows], kind="stable")]

    def industries(self, index, date, rows, stocks):
        """(codes, labels) of the stocks' industries (see ``_label_codes``); (None,
        None) when none of them has one."""
        if self.industry_codes is None:
            industry_tag = self.data_source.get_industry_tag(stocks, date)
            missing = industry_tag.isna().all()
            tag_codes, labels = _label_codes(industry_tag.reindex(stocks))
        else:
            tag_codes, labels = self.industry_codes[0][index, rows], self.industry_codes[1]
            missing = not (tag_codes >= 0).any()
        return (None, None) if missing else (tag_codes, labels)

    def exposures(self, index, date, rows, stocks):
        """(data, None), the data the call's neutralization regresses on besides the
        industries (None for none); (None, the warning) when the date lacks them."""
        if self.style:
            data = self.data_source.get_style_factor(stocks, date, self.style_factors)
            if data is None or data.isna().all().all():
                return None, "{} style_factor 数据缺失".format(_checks.date_text(date))
            return data.reindex(stocks).to_numpy(), None
        if self.market:
            if self.market_caps is None:
                data = self.data_source.get_market_cap(stocks, date)
                missing = data.isna().all()
                data = data.reindex(stocks).to_numpy()
            else:
                data = self.market_caps[index, rows]
                missing = np.isnan(data).all()
            if missing:
                return None, "{} market_cap 数据缺失".format(_checks.date_text(date))
            return data, None
        return None, None


class _Collected:
    """The measurements of the processed dates, collected date by date by ``add``
    and read by ``_aggregate``: every dictionary is keyed by date in date order,
    apart from the IC decay (by lag) and the industry pools (by industry name)."""

    def __init__(self, dates, ic_func, quantile, ascending, n_stocks):
        self.dates, self.ic_func, self.ascending, self.n_stocks = dates, ic_func, ascending, n_stocks
        self.quantile = quantile
        self.tags = ['q{}'.format(i) for i in range(quantile)]
        self.probs = np.linspace(0, 1, quantile + 1)
        self.ic_decay = defaultdict(list)
        self.ic = {}
        self.ic_p_value = {}
        self.industry_factor_value = defaultdict(list)
        self.industry_return = defaultdict(list)
        self.quantile_factor_returns = {}
        self.total_returns = {}
        self.quantile_turnover = {}
        # each stock's group on the last processed date, -1 for none
        self.last_group = None
        # the dates whose MAD clipping set every value to the median, and those with
        # fewer values than groups: each told once, after the loop
        self.collapsed, self.thin = [], []
        # the dates and industries whose factor values or returns are all equal
        self.constant, self.constant_industries = [], []

    def add(self, date, rows, series, fs_vs, block, tag_codes, labels, ended):
        """The measurements of ``date``: the cleaned values ``fs_vs`` of the stocks
        ``rows`` (raw values ``series``), with their returns ``block`` over the
        periods from the date on and their industries ``tag_codes`` of ``labels``;
        ``ended`` (shaped like ``block``) marks the stocks that have nothing left to
        hold to each period's end."""
        rs_vs = block[0].copy()
        ended_now = ended[0]
        if ended_now.any():
            rs_vs[ended_now] = np.nan
        # a stock without a return (ended, or without prices for the period): the
        # measurements that pair values with returns leave it out, the groups rank
        # it and pass over its return
        unpaired = np.isnan(rs_vs) & ~np.isnan(fs_vs)
        held = np.where(unpaired, np.nan, fs_vs) if unpaired.any() else fs_vs
        # held values all equal have no spread, however their mean rounds (its sign
        # would pick a side): the book holds nothing, the industries pool nothing
        flat = _stats.no_spread(held)
        if flat or np.isnan(held).all():
            # without a stock held there is no return, not the 0 of an empty book
            self.total_returns[date] = 0.0 if flat else np.nan
        else:
            with np.errstate(invalid="ignore", divide="ignore"):
                demeaned = held - np.nanmean(held)
                weight = demeaned / np.nansum(np.abs(demeaned))
            if self.ascending:
                weight = -weight
            keep = ~np.isnan(weight)
            self.total_returns[date] = np.sum(weight[keep] * rs_vs[keep])

        if _checks.constant_input(held, rs_vs):
            # told once for the whole run, not by scipy date by date
            self.ic[date], self.ic_p_value[date] = np.nan, np.nan
            self.constant.append(date)
        elif held is not fs_vs and np.isnan(held).all():
            # no stock left to measure: no IC, not the 0 of an empty cross-section
            self.ic[date], self.ic_p_value[date] = np.nan, np.nan
        else:
            self.ic[date], self.ic_p_value[date] = self.ic_func(held, rs_vs)

        pooled = np.full(len(held), np.nan) if flat else held
        for code in np.unique(tag_codes[tag_codes >= 0]):
            hit = tag_codes == code
            self.industry_factor_value[labels[code]].append(pooled[hit])
            self.industry_return[labels[code]].append(rs_vs[hit])

        self.add_groups(date, rows, series, fs_vs, rs_vs)

        # a stock without a return for the date's own period has none compounded
        # over more periods either: every lag leaves it out, as the IC does, and a
        # date left without a stock adds no lag, as a date without values
        if held is fs_vs or not np.isnan(held).all():
            for k, value in enumerate(_decay_ics(self.ic_func, held, block, ended), start=1):
                self.ic_decay[k].append(value)

    def add_groups(self, date, rows, series, fs_vs, rs_vs):
        """The quantile groups' mean returns on ``date``, and their turnover since the
        last date that formed groups; a date whose values are all equal forms none."""
        # the first-come ranks cut into groups of equal count; fewer than two
        # values leave the cut without distinct edges
        valued = np.count_nonzero(~np.isnan(fs_vs))
        if valued < 2:
            raise VelmoraUserException(_no_cut(self.quantile, date, series, valued))
        if _stats.no_spread(fs_vs):
            # equal values have no order to cut: the date forms no groups, as if it had
            # no values (the ranks would follow the stock codes)
            return
        if valued < self.quantile:
            self.thin.append((date, valued))
        groups = _stats._native.first_rank_quantile_codes(fs_vs[None, :], self.probs,
                                                          bool(self.ascending))[0]
        last_group = self.last_group
        quantile_ret, turnover = {}, {}
        for k, tag in enumerate(self.tags):
            hit = groups == k
            # a group left empty by a small cross-section keeps its tag: no return, no member
            quantile_ret[tag] = np.nanmean(rs_vs[hit]) if np.any(hit & ~np.isnan(rs_vs)) else np.nan
            size = np.count_nonzero(hit)
            if last_group is not None and size:
                turnover[tag] = np.count_nonzero(last_group[rows[hit]] != k) / size
        self.quantile_factor_returns[date] = quantile_ret
        if last_group is not None:
            self.quantile_turnover[date] = turnover
        self.last_group = np.full(self.n_stocks, -1, dtype=np.intp)
        self.last_group[rows] = groups


def _period_days(frequency, interval):
    """Trading days in one sampling period, which annualises the volatility."""
    if frequency == 'D':
        return interval
    if frequency == 'W':
        return 5
    return 22


def _curve_base(quantile_factor_returns):
    """The first date that formed groups with a return for its holding period (None
    when none did): the group and benchmark curves start there at 0 and are blank
    before it, as on the frame cut there. The dates before it formed no groups
    (their values blank, or without spread) or none with a return (a start_date
    after them)."""
    return next((date for date, rets in quantile_factor_returns.items()
                 if not np.isnan(list(rets.values())).all()), None)


def _benchmark_curve(bench, base, dates, benchmark):
    """The benchmark's cumulative return on the test dates ``dates`` from the groups'
    ``base`` (see ``_curve_base``; the first test date when there is none)."""
    if base is None:
        base = dates[0]
    wealth = (bench.fillna(0) + 1).cumprod()
    # a day without a return stays missing, and so do the dates before the base
    curve = (wealth / wealth[base] - 1).where(bench.notna()).reindex(dates).where(dates >= base)
    curve.loc[base] = 0
    curve.name = benchmark
    return curve


def _valued_mean(values):
    """The mean of the values that are not NaN, taken as the IC summary takes
    its mean; NaN when none is."""
    return pd.Series(values, dtype=float).mean()


def _aggregate(collected, returns_index, period, benchmark, bench, industry_source):
    """The fields of the result but its IC summary, from the measurements
    ``collected``: the long-short returns laid out on
    ``returns_index``, their volatility annualised from sampling periods of ``period``
    trading days; the benchmark's curve from its returns ``bench``; the industries'
    classification ``industry_source`` named on their IC."""
    decay = {k: _valued_mean(v) for k, v in collected.ic_decay.items()}
    decay[0] = _valued_mean(list(collected.ic.values()))

    industry_ic = {}
    for industry, values in collected.industry_factor_value.items():
        values = np.concatenate(values)
        returns = np.concatenate(collected.industry_return[industry])
        # an industry none of whose stocks has a value has no IC
        if np.isnan(values).all():
            industry_ic[industry] = np.nan
        elif _checks.constant_input(values, returns):
            industry_ic[industry] = np.nan
            collected.constant_industries.append(industry)
        else:
            industry_ic[industry] = collected.ic_func(values, returns)[0]
    ic_industry_distribute = pd.Series(industry_ic, dtype=float)
    if isinstance(industry_source, str):
        # the chart's header names the classification the tags came from
        object.__setattr__(ic_industry_distribute, "industry", industry_source)

    dates = collected.dates
    period_returns = (pd.DataFrame(collected.quantile_factor_returns).T.reindex(dates)
                      .shift(1, fill_value=0).T)

    base = _curve_base(collected.quantile_factor_returns)
    benchmark_return = None
    if benchmark is not None:
        benchmark_return = _benchmark_curve(bench, base, dates, benchmark)

    cumulative = (period_returns + 1).cumprod(axis=1) - 1
    if base is not None:
        cumulative.loc[:, dates < base] = np.nan
        cumulative.loc[:, base] = 0.0

    total_return = (pd.Series(collected.total_returns, dtype=float).reindex(returns_index)
                    .shift(1, fill_value=0))
    wealth = np.exp(np.log1p(total_return).cumsum())
    # the peak passes over periods without a return
    peak = np.fmax.accumulate(wealth.to_numpy())
    drawdown = pd.Series((peak - wealth.to_numpy()) / peak)
    max_drawdown = drawdown.max()
    if np.isnan(max_drawdown):
        max_drawdown = 0

    volatility = 0
    if len(total_return) > 1:
        volatility = total_return.std(ddof=1) * (252 / period) ** 0.5

    ic = pd.Series(collected.ic, dtype=float)
    ic_rolling = _stats.rolling_ic(ic, 12)

    result = {}
    result["ic"] = ic
    result["ic_rolling"] = ic_rolling
    result["ic_decay"] = pd.Series(decay)
    result["quantile_factor_returns"] = cumulative
    result["quantile_turnover"] = pd.DataFrame(collected.quantile_turnover).fillna(0.0)
    result["ic_industry_distribute"] = ic_industry_distribute
    result["benchmark_return"] = benchmark_return
    result["total_return"] = total_return
    result["max_drawdown"] = max_drawdown
    result["volatility"] = volatility
    return result
