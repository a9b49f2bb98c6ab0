import contextvars
import datetime
import warnings
from collections import defaultdict, ChainMap
from typing import Dict, Sequence

import pandas as pd
import numpy as np
from scipy import stats

import tessavo
from tessavo.decorators import ttl_cache

from velmora.analysis.winsorize import WINSORIZE_METHODS, BATCH_WINSORIZE_METHODS
from velmora.analysis.gontira import *
from velmora.analysis.trimvel import calc_residuals
from velmora.analysis import _stats, _checks
from velmora.interface import _check_flags

__all__ = [
    "Winzorization",
    "Normalization",
    "Neutralization",
    "ICAnalysis",
    "QuantileReturnAnalysis",
    "FactorReturnAnalysis",
    "QuantileStyleAnalysis",
    "FactorAnalysisEngine",
]

VALID_INDUSTRY_SOURCE = ("citics_2019", "sws")
VALID_WINSORIZE_METHODS = set(ChainMap(BATCH_WINSORIZE_METHODS, WINSORIZE_METHODS))


def _get_return_fields(columns):
    return [c for c in columns if c.startswith("P_")]


def _validate_data_frame(df, name):
    """ 确保index为pd.DatetimeIndex， columns为order_book_ids """
    _checks.frame_layout(df, name)


def _analyser_frames(factor_data, returns=None):
    """An analyser's frames with unique labels on their calendar dates (intraday
    bars keep their stamps), a returns frame meeting the factor."""
    frames = []
    for df, name in ((factor_data, "factor_data"), (returns, "returns")):
        if df is not None:
            _checks.unique_labels(df, name)
            df = _checks.daily_dates(df, name, intraday=True)
        frames.append(df)
    if returns is not None:
        _checks.frames_meet(*frames)
    return frames


def _periods_not_flags(periods):
    """Refuses a yes/no value among ``periods`` (one period, or a tuple, list or
    array of them) given to a step directly: Python counts True as the number
    1, which would label a column P_True. (The engine's check refuses it too.)"""
    listed = isinstance(periods, (tuple, list)) or (isinstance(periods, np.ndarray) and periods.ndim == 1)
    for period in (periods if listed else [periods]):
        if isinstance(period, (bool, np.bool_)):
            raise ValueError("periods: expect an integer >= 1, got {!r}".format(period))


def _check_periods(periods):
    items = periods if isinstance(periods, (tuple, list)) else [periods]
    if not items:
        raise ValueError("periods: expect at least one holding period, got {!r}".format(periods))
    for period in items:
        _checks.whole_number(period, "periods", 1)


FIELD_MAPPING = {"citics_2019": "first_industry_name", "sws": "index_name"}

_SWS_BANDS = "version 1 up to 2014-01-01, 2 up to 2021-07-31, 3 after"


def _sws_version_kept(records):
    """Which "sws" records hold the version of their start date's band."""
    band = np.where(records["start_date"] > pd.Timestamp("2021-07-31"), 3,
                    np.where(records["start_date"] > pd.Timestamp("2014-01-01"), 2, 1))
    return (records["version"] == band).to_numpy()


def _sws_dropped(what):
    return 'source "sws": {} (each start date keeps the version of its band: {})'.format(what, _SWS_BANDS)


def _sws_records_cover(order_book_ids, source, table=None):
    """An "sws" table without a record for any of ``order_book_ids`` is an error
    saying how many of their records the version rule dropped."""
    if source != "sws":
        return
    if table is None:
        table = get_all_industry_data(source)
    if table["order_book_id"].isin(order_book_ids).any():
        return
    records = pd.DataFrame(tessavo.client.get_client().execute("__internal__shenwan_industry"),
                           columns=["order_book_id", "start_date", "version"])
    records = records[records["order_book_id"].isin(order_book_ids)]
    raise ValueError(_sws_dropped(
        "no record for any of the {} instruments ({}); the version rule dropped {} of their {} "
        "records".format(len(order_book_ids), _checks.some(order_book_ids),
                         int((~_sws_version_kept(records)).sum()), len(records))))


@ttl_cache(10800)
def get_all_industry_data(source="citics_2019"):
    name_column = FIELD_MAPPING.get(source)
    if source == "citics_2019":
        records = tessavo.client.get_client().execute("__internal__zx2019_industry")
        df = pd.DataFrame(records, columns=[name_column, "order_book_id", "start_date"])
    elif source == "sws":
        name_column = "index_name"
        records = tessavo.client.get_client().execute("__internal__shenwan_industry")
        df = pd.DataFrame(records, columns=["index_name", "order_book_id", "start_date", "version"])
        kept = _sws_version_kept(df)
        if len(df) and not kept.any():
            raise ValueError(_sws_dropped("the version rule dropped all {} records".format(len(df))))
        df = df[kept]
    else:
        raise ValueError("source: invalid source={}, expect one of [sws, citics_2019]".format(source))
    df = df.sort_values(["order_book_id", "start_date"], ascending=True)
    return df[[name_column, "order_book_id", "start_date"]]


@ttl_cache(10800)
def get_all_industry_category(source="citics_2019"):
    df = get_all_industry_data(source).copy()
    name_column = FIELD_MAPPING[source]
    df[name_column] = df[name_column].astype("category").cat.codes
    df = df.pivot(index="start_date", columns="order_book_id", values=name_column)
    df = df.ffill().bfill()
    return df.astype(int)


def _load_industry_data(order_book_ids, dates, source="citics_2019"):
    """ 加载行业分类数据
    :return: MultiIndex(datetime, order_book_id) Series
    """
    data = get_all_industry_data(source)
    _sws_records_cover(order_book_ids, source, data)
    df = data.pivot(index="start_date", columns="order_book_id", values=FIELD_MAPPING[source])
    first, last = df.index[0], df.index[-1]
    # The calendar runs on to the last requested date, and records starting on
    # a non-trading day keep their row, so both keep their industry.
    requested = pd.DatetimeIndex(pd.Index(dates)) if len(dates) else pd.DatetimeIndex([])
    if len(requested) and requested.max() > last:
        end = requested.max()
    else:
        end = last
    calendar = pd.DatetimeIndex(tessavo.get_trading_dates(first, end))
    df = df.reindex(pd.DatetimeIndex(df.index).union(calendar))
    df = df.ffill().bfill()
    df = df.reindex(columns=order_book_ids, index=dates)
    return df.stack().dropna()


def _get_ic_func(rank_ic=False):
    func = stats.spearmanr if rank_ic else stats.pearsonr

    def wrapper(fs, rs):
        mask = ~(np.isnan(fs) | np.isnan(rs))
        if mask.sum() > 1:
            return func(fs[mask], rs[mask])
        return (0, 0)

    # lets the IC decay run the same correlation natively
    wrapper._velmora_rank = bool(rank_ic)
    return wrapper


def _get_datetime_freq(index: "pd.DatetimeIndex"):
    if not np.all(index.second == 0):
        return "tick"
    if not np.all(index.minute == 0):
        return "1m"
    if np.all(index.time == datetime.time(0, 0)):
        return "1d"
    raise ValueError("Unknown datetime index: {}".format(index))


def _is_date_frequency_index(index: "pd.DatetimeIndex"):
    """ 检查index是否为日频率 """
    return _get_datetime_freq(index) == "1d"


def _level_positions(index, level, labels):
    """Position in ``labels`` of each row's value on ``level`` of a MultiIndex
    (-1 where ``labels`` lacks it), without materialising the level."""
    i = index.names.index(level)
    lookup = pd.Index(labels).get_indexer(index.levels[i])
    codes = np.asarray(index.codes[i])
    return np.where(codes >= 0, lookup[codes], -1)


def _style_layers(exposure, index, order_book_ids):
    """The exposure frame (indexed by instrument and date) laid out as one dates
    x instruments layer per style factor on the rows of ``index`` (intraday
    bars take the exposures of their calendar day) and the columns
    ``order_book_ids``; NaN where the frame has no value."""
    daily = _is_date_frequency_index(index)
    days = index if daily else index.normalize()
    if not (pd.Index(order_book_ids).is_unique and days.unique().is_unique):
        wide = exposure.unstack("order_book_id").reindex(days)
        return np.stack([wide[name].reindex(columns=order_book_ids).to_numpy(dtype=float)
                         for name in exposure.columns])
    targets = days if daily else days.unique()
    date_level = [name for name in exposure.index.names if name != "order_book_id"][0]
    rows = _level_positions(exposure.index, date_level, targets)
    cols = _level_positions(exposure.index, "order_book_id", order_book_ids)
    inside = (rows >= 0) & (cols >= 0)
    layers = np.full((len(exposure.columns), len(targets), len(order_book_ids)), np.nan)
    layers[:, rows[inside], cols[inside]] = exposure.to_numpy(dtype=float)[inside].T
    if not daily:
        layers = layers[:, targets.get_indexer(days), :]
    return layers


def _exposures_found(exposure, index):
    """The client's style exposures over the dates of ``index``; None (it has no
    rows there) is an error saying so."""
    if exposure is None:
        raise ValueError("factor_data: the data client has no style exposures for its instruments "
                         "{}".format(_checks.span(index[0], index[-1])))
    return exposure


def _type_error(name, expected, value):
    return TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                     % (name, expected.__name__, type(value).__name__))


def _forward_returns(daily, period):
    """The return of each row's next ``period`` rows of the 2-D array ``daily``:
    that row's return itself for one row, else the product of the factors
    (1 + r) in date order, minus 1. A missing return inside the span counts as
    0; the span's last one missing, or fewer rows left, gives NaN. So does a
    stock without a price yet on the row (its returns up to the next row all
    missing), as its one-row return is. Stocks with equal returns over the span
    get equal values, wherever the frame starts."""
    out = np.full(daily.shape, np.nan)
    n = len(daily) - period
    if n <= 0:
        return out
    if period == 1:
        out[:n] = daily[1:]
        return out
    missing = np.isnan(daily)
    growth = np.where(missing, 0.0, daily) + 1
    held = growth[1:n + 1].copy()
    for k in range(2, period + 1):
        held *= growth[k:n + k]
    held -= 1
    held[missing[period:]] = np.nan
    start = _priced_from(missing)
    late = np.flatnonzero(start > 0)
    if len(late):
        held[:, late] = np.where(np.arange(n)[:, None] < start[late], np.nan, held[:, late])
    out[:n] = held
    return out


def _priced_from(missing):
    """Per column of a 2-D returns array (``missing`` marks its missing returns),
    the first row on which the stock has a price: the row before its first
    return (a frame of changes has none into its first row); the row count
    when it has none. Before it, a return from a row would count the missing
    returns of a stock not yet priced as 0."""
    has = ~missing
    if len(has) == 0:
        return np.zeros(has.shape[1], dtype=np.intp)
    return np.where(has.any(axis=0), np.maximum(np.argmax(has, axis=0) - 1, 0), len(has))


def _growth_levels(returns, factor):
    """(cum, base) on the rows and columns of ``factor``: each instrument's growth
    since the returns start (NaN where its return is missing), and the level a
    holding formed on a row starts from, the growth up to the row before, where
    a missing return counts as none: a return from a date uses only the returns
    after it, as the IC's forward returns do. NaN where ``returns`` lacks the
    row before or the instrument, and where the instrument has no price yet on
    the row before (a holding formed from it holds nothing until the next)."""
    growth = returns.add(1)
    values = growth.to_numpy(dtype=float)
    missing = np.isnan(values)
    # the running product that cumprod carries over a missing value, bit for bit
    level = np.cumprod(np.where(missing, 1.0, values), axis=0)
    cum = np.where(missing, np.nan, level)
    rows = growth.index.get_indexer(factor.index)
    cols = growth.columns.get_indexer(factor.columns)

    def laid_out(array, at):
        # the rows ``at`` and the factor's columns of ``array``, NaN where returns lack them
        if len(at) and at[0] >= 0 and np.array_equal(at, np.arange(at[0], at[0] + len(at))):
            array = array[at[0]:at[0] + len(at)]            # a run of rows: a view
        else:
            array = np.where((at < 0)[:, None], np.nan, array[np.maximum(at, 0)])
        if np.array_equal(cols, np.arange(array.shape[1])):
            return array
        return np.where(cols < 0, np.nan, array[:, np.maximum(cols, 0)])

    base = np.empty((len(rows), len(cols)))
    base[:1] = 1
    base[1:] = laid_out(level, rows[:-1])
    start = _priced_from(missing)
    start = np.where(cols >= 0, start[np.maximum(cols, 0)], 0)
    late = np.flatnonzero(start > 0)
    if len(late):
        # formed from a row without a price: NaN (rows before the returns are NaN already)
        base[1:, late] = np.where(rows[:-1, None] < start[late], np.nan, base[1:, late])
    return (pd.DataFrame(laid_out(cum, rows), index=factor.index, columns=factor.columns, copy=False),
            pd.DataFrame(base, index=factor.index, columns=factor.columns, copy=False))


def _warn_constant_dates(factor, fields, ic, dates, stacklevel):
    """One warning for the dates whose IC is NaN although two stocks or more
    have a factor value and a return there: a constant input."""
    ic = np.asarray(ic, dtype=float)
    rows = np.flatnonzero(np.isnan(ic).any(axis=1))
    if len(rows) == 0:
        return
    valued = ~np.isnan(factor[rows])
    constant = np.zeros(len(rows), dtype=bool)
    for j, field in enumerate(fields):
        pairs = (valued & ~np.isnan(field[rows])).sum(axis=1)
        constant |= np.isnan(ic[rows, j]) & (pairs >= 2)
    _checks.warn_constant(dates[rows[constant]], stacklevel + 1)


def _nanmean_first_axis(values):
    """Mean over axis 0 skipping NaN (NaN where nothing is left), as pandas
    averages the columns of a frame row by row."""
    missing = np.isnan(values)
    total = np.where(missing, 0.0, values).sum(axis=0)
    count = (~missing).sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return total / count


def _native_ic_decay(ic_func, max_decay, factor_data, return_fields, columns):
    """The lags 1 .. max_decay - 1 in one native call, when the long frame is a
    full product of ascending dates and instruments and the IC function is
    this module's; None otherwise."""
    rank = getattr(ic_func, "_velmora_rank", None)
    index = factor_data.index
    if rank is None or not isinstance(max_decay, (int, np.integer)) or max_decay < 2:
        return None
    if not isinstance(index, pd.MultiIndex) or index.nlevels != 2 or list(columns) != return_fields:
        return None
    if list(index.names) != ["datetime", "order_book_id"] or len(index) == 0:
        return None
    date_codes, id_codes = index.codes
    n_ids = int(np.argmax(date_codes != date_codes[0])) or len(index)
    if len(index) % n_ids:
        return None
    n_dates = len(index) // n_ids
    first_ids = id_codes[:n_ids]
    first_dates = date_codes[::n_ids]
    if (len(np.unique(first_ids)) != n_ids or len(np.unique(first_dates)) != n_dates
            or not np.array_equal(date_codes, np.repeat(first_dates, n_ids))
            or not np.array_equal(id_codes, np.tile(first_ids, n_dates))):
        return None
    dates = index.levels[0].take(first_dates)
    if not dates.is_monotonic_increasing:
        return None
    factor = factor_data["factor"].to_numpy(dtype=float).reshape(n_dates, n_ids)
    fields = _stats.stacked([factor_data[f].to_numpy(dtype=float).reshape(n_dates, n_ids)
                             for f in return_fields]) if return_fields else np.empty((0, n_dates, n_ids))
    values, kept = _stats._native.ic_decay(factor, fields, int(max_decay), rank)
    out = []
    for d in range(1, int(max_decay)):
        rows = kept[d - 1].astype(bool)
        ret = pd.DataFrame(values[d - 1][rows], index=dates[rows], columns=pd.Index(return_fields))
        ret.index.name = "datetime"
        ret["decay"] = d
        out.append(ret.set_index("decay", append=True))
    return out


# A step that FactorAnalysisEngine.analysis runs sits one frame further from the
# researcher's line than a step called directly: the engine counts itself here.
_ENGINE_FRAMES = contextvars.ContextVar("_ENGINE_FRAMES", default=0)


def _step_stacklevel():
    """The stacklevel, as a step's own method gives it to warnings.warn, of the
    line that called the step, or the engine that runs it."""
    return 2 + _ENGINE_FRAMES.get()


def _infinite_as_missing(factor_data, stacklevel, name="factor_data"):
    """The frame (the argument ``name``) with +inf and -inf read as missing,
    one warning giving their count; the very frame when it has none.
    ``stacklevel`` as the caller would give it to warnings.warn."""
    values = factor_data.to_numpy()
    if values.dtype.kind != "f":
        return factor_data
    infinite = np.isinf(values)
    count = int(infinite.sum())
    if count == 0:
        return factor_data
    row, col = divmod(int(np.argmax(infinite)), infinite.shape[1])
    warnings.warn("{}: {} (+inf/-inf) {} treated as missing (the first on {}, {}).".format(
        name, _checks.count(count, "infinite value"), "is" if count == 1 else "are",
        _checks.date_text(factor_data.index[row]),
        factor_data.columns[col]), stacklevel=stacklevel + 1)
    return factor_data.mask(infinite)


def _regressor_frames(other_factors, factor_data, stacklevel=None):
    """The ``other_factors`` frames kept (None and empty frames are skipped),
    checked as ``factor_data`` is and laid out on its dates and codes: each must
    meet them. With ``stacklevel`` (as the caller would give it to warnings.warn)
    their +inf and -inf are told and read as missing."""
    if other_factors is None:
        return []
    if not isinstance(other_factors, (list, tuple)):
        raise ValueError("other_factors: expect a list of DataFrames, got {}".format(type(other_factors)))
    kept = []
    for position, frame in enumerate(other_factors):
        if frame is None or (isinstance(frame, pd.DataFrame) and len(frame) == 0):
            continue
        name = "other_factors[{}]".format(position)
        frame = _checks.frame(frame, name, "values", intraday=True, ordered=False)
        _checks.frames_meet(factor_data, frame, returns_name=name)
        if stacklevel is not None:
            frame = _infinite_as_missing(frame, stacklevel + 1, name)
        frame = frame.reindex(index=factor_data.index, columns=factor_data.columns)
        if not np.isfinite(frame.to_numpy(dtype=float)).any():
            raise ValueError("{}: no finite value on the dates and instruments of factor_data".format(name))
        kept.append(frame)
    return kept


def _periods_held(periods, factor_data, stacklevel):
    """``periods`` without those that leave no holding period: a period must be
    less than the dates of ``factor_data``. Those dropped are told in one
    warning, or refused when none is left; ``periods`` itself when all fit.
    ``stacklevel`` as the caller would give it to warnings.warn."""
    invalid = [p for p in periods if p >= len(factor_data)]
    if not invalid:
        return periods
    periods = [p for p in periods if p < len(factor_data)]
    if not periods:
        raise ValueError(
            "periods: {} leave no holding period: each must be less than the {} dates of factor_data, "
            "so the largest period the data allow is {}".format(invalid, len(factor_data), len(factor_data) - 1))
    warnings.warn("Invalid periods found: {}, will ignore.".format(invalid), stacklevel=stacklevel + 1)
    return periods


def _warn_thin_dates(factor_data, quantile, stacklevel):
    """One warning for the dates with fewer stocks than groups: the groups
    they form the next date leave some empty."""
    counts = factor_data.iloc[:-1].notna().sum(axis=1)
    thin = counts[(counts > 0) & (counts < quantile)]
    _checks.warn_thin(thin.items(), quantile, stacklevel + 1)


def _groups_fit(quantile, factor_data):
    """Refuses more groups than both the instruments of ``factor_data`` and the
    default 5: no date could fill them, while the work grows with the count."""
    _checks.groups_fit(quantile, factor_data, "factor_data", 5)


def _flat_dates_missing(factor_data):
    """The frame with the dates whose values are all equal read as missing:
    without spread there is nothing to cut groups from (the tie rule would
    rank them by column). The very frame when it has none."""
    flat = _stats.no_spread(factor_data.to_numpy(dtype=float))
    if not flat.any():
        return factor_data
    return factor_data.mask(np.broadcast_to(flat[:, None], factor_data.shape))


def _warn_mad_collapsed(factor_data, clipped, stacklevel):
    """One warning for the dates whose MAD clipping set every value to the
    median. Only a clipped row of one value can be such a date, so the
    medians are taken again on those rows alone."""
    out = clipped.to_numpy(dtype=float)
    rows = np.flatnonzero(_stats.no_spread(out))
    collapsed = rows[_checks.mad_collapsed_rows(factor_data.to_numpy(dtype=float)[rows])]
    _checks.warn_mad_collapsed(factor_data.index[collapsed], 'Winzorization("percentile") or Winzorization("none")',
                               stacklevel + 1)


class FactorPreprocessor(object):
    """ 因子数据预处理基类 """

    def process(self, factor_data):
        raise NotImplementedError("Need implement FactorPreprocessor.process")


class Winzorization(FactorPreprocessor):

    def __init__(self, method="mad"):
        """ 离群值数据处理

        :param method: 处理方法，默认='mad'，可选 mad/std/percentile
        """
        if method not in VALID_WINSORIZE_METHODS:
            raise ValueError("method: expect one of {}, got {}".format(VALID_WINSORIZE_METHODS, method))
        self.method = method

    def process(self, factor_data):
        try:
            batch_winsorize = BATCH_WINSORIZE_METHODS[self.method]
        except KeyError:
            pass
        else:
            out = batch_winsorize(factor_data)
            if self.method == "mad":
                _warn_mad_collapsed(factor_data, out, _step_stacklevel())
            return out
        winsorize = WINSORIZE_METHODS[self.method]
        return factor_data.apply(winsorize, axis=1)


class Normalization(FactorPreprocessor):
    """ 标准化方法 """

    def process(self, factor_data):
        # rows of huge or tiny values are rescaled exactly before their standard deviation
        factor_data = _stats.unit_magnitude_rows(factor_data)
        normalized = factor_data.sub(factor_data.mean(axis=1), axis=0).div(
            factor_data.std(axis=1), axis=0).where(lambda x: ~np.isinf(x), 0)
        # a row of equal values is 0 / 0, however its mean rounds
        flat = _stats.no_spread(factor_data.to_numpy(dtype=float))
        if flat.any():
            normalized = normalized.mask(np.broadcast_to(flat[:, None], normalized.shape))
        return normalized


class Neutralization(FactorPreprocessor):

    def __init__(self, industry="citics_2019", style_factors="all", other_factors=None, add_const=None):
        """ 因子中性化处理

        :param industry: 行业中性化参数，指定行业数据源，默认='citics_2019', 可选citics_2019/sws/None, 如果是None则不做行业中性化
        :param style_factors: 风格因子中性化参数，默认='all', 如果指定None，则不做风格中性化处理
        :param other_factors: 自定义的因子DataFrame列表
        :param add_const: bool/None, 是否添加截距项（为None时，如果industry也为None，则添加，否则不添加）

        Note:
        不可同时指定 industry 、style_factors 和 other_factors 为None
        """
        if industry and industry not in VALID_INDUSTRY_SOURCE:
            raise ValueError("industry: expect one of {}, got {}".format(VALID_INDUSTRY_SOURCE, industry))
        if industry is None and style_factors is None and other_factors is None:
            raise ValueError("Expect at least one of [industry, style_factors, other_factors] not None, "
                             "but get both None.")
        self.industry = industry
        self.style_neutralize = bool(style_factors)
        self.style_factors = None if (isinstance(style_factors, str) and style_factors == "all") else style_factors
        self.other_factors = other_factors
        if add_const is None:
            add_const = industry is None
        _check_flags(add_const=add_const)
        self.add_const = 1 if add_const else 0

    def process(self, df):
        others = []
        if self.other_factors is not None:
            # checked before any data is loaded; their dates read as the factor's days
            dated = _checks.daily_dates(df, "factor_data", intraday=True)
            others = _regressor_frames(self.other_factors, dated, _step_stacklevel())
        index = df.index
        order_book_ids = list(df.columns)
        n_style = n_industry = 0
        exposure = style_factor_names = None
        if self.style_neutralize:
            exposure = tessavo.get_style_factor_exposure(
                order_book_ids=order_book_ids, start_date=index[0], end_date=index[-1],
                factors=self.style_factors)
            exposure = _exposures_found(exposure, index)
            style_factor_names = list(exposure.columns)
            n_style = len(style_factor_names)
            exposure = _style_layers(exposure, index, order_book_ids)
        cat = None
        if self.industry:
            _sws_records_cover(order_book_ids, self.industry)
            cat = get_all_industry_category(self.industry)
            cat = cat.reindex(columns=order_book_ids, fill_value=-1)
            cat = cat.reindex(index=df.index, method="ffill")
            # dates before the first membership record have no industry
            cat = cat.fillna(-1).astype(int)
            n_industry = int(np.max(cat.values)) + 1 if cat.size else 0
        endog = np.array(df.values, dtype=float)
        n_dates, n_ids = len(df), len(order_book_ids)
        exog = np.full((n_dates, n_ids, n_style + n_industry + len(others) + self.add_const),
                       np.nan, dtype=float)
        if n_style:
            exog[:, :, :n_style] = np.moveaxis(exposure, 0, -1)
        if n_industry:
            codes = cat.values
            for j in range(n_industry):
                exog[:, :, n_style + j] = (codes == j)
        for j, frame in enumerate(others):
            exog[:, :, n_style + n_industry + j] = frame.values
        if self.add_const:
            exog[:, :, -1] = 1
        result = calc_residuals(endog, exog)
        out = pd.DataFrame(data=result, index=df.index, columns=order_book_ids)
        out.columns.name = "order_book_id"
        return out


class FactorAnalyser(object):
    step_name = "FactorAnalysisStep"

    def analysis(self, factor_data, returns, periods, ascending=True):
        raise NotImplementedError("Need implement FactorAnalyser.analysis")


class ICAnalysis(FactorAnalyser):

    def __init__(self, rank_ic=True, industry_classification=None, max_decay=None):
        """ 因子IC分析

        :param rank_ic: 默认=True，使用stats.spearmanr计算ic，否则使用 stats.pearsonr计算
        :param industry_classification: IC行业分布计算，指定行业数据源，可选citics_2019/sws/None，也支持pd.Series/dict 默认=None，不计算IC行业分布
        :param max_decay: IC衰减期数，默认=None，不计算衰减

        Notes
        -----
        industry_classification 传入pd.Series时，格式如下

        order_book_id
        600837.XSHG    金融服务
        601857.XSHG      采掘
        600547.XSHG    有色金属
        600809.XSHG    食品饮料
        600438.XSHG    电气设备

        传入dict时，key为order_book_id, value为行业名称，如 {'000001.XSHE': '银行', '600837.XSHG': '金融服务'}

        缺失的 order_book_id 将使用 Unknown 填充
        """
        if industry_classification is not None and not isinstance(industry_classification, (str, dict, pd.Series)):
            raise ValueError("Unsupported industry_classification type, expect one of None/str/pd.Series/dict, "
                             "got type={}".format(type(industry_classification)))
        if isinstance(industry_classification, str) and industry_classification not in VALID_INDUSTRY_SOURCE:
            raise ValueError("industry_classification: expect one of {}, got {}".format(
                VALID_INDUSTRY_SOURCE, industry_classification))
        # 0, like None, computes no decay
        if max_decay is not None:
            message = "max_decay: expect a whole number of periods from 1 up (0 or None: no decay), got {!r}"
            if isinstance(max_decay, bool) or not isinstance(max_decay, (int, np.integer)):
                # the type the decay's range() raised
                raise TypeError(message.format(max_decay))
            if max_decay < 0:
                raise ValueError(message.format(max_decay))
        _check_flags(rank_ic=rank_ic)
        self.rank_ic = rank_ic
        self.ic_func = _get_ic_func(rank_ic)
        self.industry = industry_classification
        self.max_decay = max_decay

    def _get_industry_data(self, factor_data):
        if isinstance(self.industry, str):
            return _load_industry_data(
                order_book_ids=factor_data.index.get_level_values("order_book_id").unique(),
                dates=factor_data.index.get_level_values("datetime").unique(),
                source=self.industry)
        if isinstance(self.industry, dict):
            series = pd.Series(self.industry, dtype=object)
        elif isinstance(self.industry, pd.Series):
            series = self.industry.copy()
        else:
            raise RuntimeError("Invalid industry type, expect str/dict/pd.Series, go {} ".format(type(self.industry)))
        ids = factor_data.index.get_level_values("order_book_id")
        series = series.astype(object).reindex(ids.unique())
        series = series.where(series.notna(), "Unknown")
        return pd.Series(series.loc[ids].values, index=factor_data.index)

    def _calc_ic(self, factor: "np.ndarray", ret_table: "Dict[str, np.ndarray]", ret_fields: "Sequence[str]"):
        if type(ret_table) is not dict:
            raise _type_error("ret_table", dict, ret_table)
        rank = bool(self.rank_ic)
        factor = np.asarray(factor, dtype=float)
        ic, p_value, _ = _stats.ic_table(factor, [ret_table[f] for f in ret_fields], rank)
        return ic, p_value

    def _calc_ic_decay(self, factor_data, ic):
        if not self.max_decay:
            return None
        ic_func = self.ic_func
        return_fields = _get_return_fields(factor_data.columns)

        def _ic_calculate(g):
            f = g["factor"]
            return g[return_fields].apply(lambda x: ic_func(x, f)[0])

        lag0 = ic.copy()
        lag0["decay"] = 0
        decay_list = [lag0.set_index("decay", append=True)]
        # a lag as long as the frame pairs no date with a later one: none is computed
        max_decay = min(self.max_decay, len(factor_data.index.unique("datetime")))
        native = _native_ic_decay(ic_func, max_decay, factor_data, return_fields, ic.columns)
        if native is not None:
            decay_list.extend(native)
            return pd.concat(decay_list).sort_index()
        for d in range(1, max_decay):
            _factor_data = factor_data[return_fields].unstack("order_book_id").shift(-d).stack(
                "order_book_id")
            _factor_data["factor"] = factor_data["factor"]
            _factor_data = _factor_data.dropna()
            ret = _factor_data.groupby(level="datetime").apply(_ic_calculate)
            if len(ret.columns) == 0:
                ret = pd.DataFrame(index=ret.index, columns=return_fields, dtype=float)
            ret["decay"] = d
            decay_list.append(ret.set_index("decay", append=True))
        return pd.concat(decay_list).sort_index()

    def _calc_ic_industry_distribute(self, factor_data):
        if self.industry is None:
            return None
        industry_data = self._get_industry_data(factor_data)
        ic_func = self.ic_func
        return_fields = _get_return_fields(factor_data.columns)

        def _classify(group):
            f = group["factor"]
            paired = f.notna()
            # an industry without a single pair has no IC, not the 0 of one pair
            return group[return_fields].apply(lambda x: ic_func(x, f)[0] if (paired & x.notna()).any() else np.nan)

        return factor_data.groupby(industry_data).apply(_classify)

    def analysis(self, factor_data, returns, periods, ascending=True):
        _check_flags(ascending=ascending)
        _periods_not_flags(periods)
        factor_data, returns = _analyser_frames(factor_data, returns)
        factor_data = _infinite_as_missing(factor_data, _step_stacklevel())
        ret_table = {}
        dates = factor_data.index.intersection(returns.index).rename("datetime")
        rows = returns.index.get_indexer(dates)
        daily = returns.to_numpy(dtype=float)
        fields = {}
        for p in periods:
            fields["P_{}".format(p)] = p
        # one block holds the factor and every field: the long frame and the
        # per-date correlations read it without copies
        block = np.empty((1 + len(fields), len(dates), len(returns.columns)))
        for i, (field, p) in enumerate(fields.items()):
            block[1 + i] = _forward_returns(daily, p)[rows]
            ret_table[field] = block[1 + i]
        factor = factor_data.reindex(dates, columns=returns.columns)
        # the sense of the factor turns both kinds of IC, as it turns the groups
        if ascending:
            factor *= -1
        if len(dates) == 0:
            raise ValueError("need at least one array to concatenate")
        block[0] = factor.to_numpy(dtype=float)
        values = block[0]
        index = pd.MultiIndex.from_product([dates, returns.columns], names=["datetime", "order_book_id"])
        df = pd.DataFrame(block.reshape(len(block), -1).T, index=index, columns=["factor"] + list(fields),
                          copy=False)
        ret_fields = list(ret_table.keys())
        ic_values, p_values = self._calc_ic(values, ret_table, ret_fields)
        _warn_constant_dates(values, [ret_table[f] for f in ret_fields], ic_values, dates, _step_stacklevel())
        ic = pd.DataFrame(ic_values, index=dates, columns=ret_fields)
        ic_p_value = pd.DataFrame(p_values, index=dates, columns=ret_fields)
        ic_decay = self._calc_ic_decay(df, ic)
        pooled = df
        flat = _stats.no_spread(values)
        if self.industry is not None and flat.any():
            # a date of equal values has no spread: its pairs join no industry, whatever the value
            pooled = df.copy()
            pooled["factor"] = np.where(flat[:, None], np.nan, values).ravel()
        ic_industry_distribute = self._calc_ic_industry_distribute(pooled)
        if ic_industry_distribute is not None:
            # a plain attribute, not a column
            object.__setattr__(ic_industry_distribute, "industry", self.industry)
            # attrs keep the classification's name through column selection, copies
            # and pickles, for the chart's header; the caller's dict or Series is "custom"
            ic_industry_distribute.attrs["industry"] = (
                self.industry if isinstance(self.industry, str) else "custom")
        return ICAnalysisResult(ic=ic, ic_p_value=ic_p_value, ic_decay=ic_decay,
                                ic_industry_distribute=ic_industry_distribute, name=self.step_name)


class QuantileReturnAnalysis(FactorAnalyser):

    def __init__(self, quantile=5, benchmark=None):
        """ 因子分组收益率分析

        :param quantile: 分组数，默认=5
        :param benchmark: 指数基准合约代码，默认=None
        """
        _checks.whole_number(quantile, "quantile", 2)
        self.quantile = quantile
        self.benchmark = None
        if benchmark is None:
            return
        ins = tessavo.instruments(benchmark)
        if ins is None or getattr(ins, "type", None) != "INDX":
            warnings.warn("Invalid benchmark: {} is not INDX order_book_id.".format(benchmark))
        else:
            self.benchmark = benchmark

    def _load_benchmark_series(self, index: "pd.DatetimeIndex"):
        if self.benchmark is None:
            return None
        freq = _get_datetime_freq(index)
        field = "last" if freq == "tick" else "close"
        price = tessavo.get_price(self.benchmark, start_date=index[0].date(), end_date=index[-1].date(),
                                  frequency=freq, fields=[field], expect_df=True)
        if price is None:
            warnings.warn("No price data for benchmark [{}] from {} to {}".format(
                self.benchmark, index[0].date(), index[-1].date()))
            return None
        price = price[field]
        price.index = price.index.droplevel("order_book_id")
        returns = price.reindex(index).ffill().pct_change()
        returns = returns.fillna(0)
        returns.name = self.benchmark
        return returns

    def analysis(self, factor_data, returns, periods, ascending=True):
        """
        - quantile_factor_returns: 因子分组累积收益率
        - quantile_turnover: 各期分组换手率
        - quantile_long_short_returns：因子分组多空收益率
        """
        _check_flags(ascending=ascending)
        _periods_not_flags(periods)
        factor_data, returns = _analyser_frames(factor_data, returns)
        _groups_fit(self.quantile, factor_data)
        factor_data = _infinite_as_missing(factor_data, _step_stacklevel())
        factor_data = _flat_dates_missing(factor_data)
        periods = _periods_held(periods, factor_data, _step_stacklevel())
        _warn_thin_dates(factor_data, self.quantile, _step_stacklevel())
        factor = factor_data.shift(1)
        tags = np.array(["q{}".format(i) for i in range(1, self.quantile + 1)])

        cum_returns, base_level = _growth_levels(returns, factor)
        quantile_returns = pd.DataFrame(
            index=pd.MultiIndex.from_product([tags, cum_returns.index], names=["tag", "datetime"]))
        quantile_turnover = quantile_returns.copy()

        # groups of the first-come ranks of each date, ties in column order
        codes = _stats._native.first_rank_quantile_codes(
            factor.to_numpy(dtype=float), np.linspace(0, 1, self.quantile + 1), bool(ascending))
        # code -1 (no value) takes the last entry, NaN
        tags_value = np.array([str(t) for t in tags] + [np.nan], dtype=object)[codes]

        cum_value = np.ascontiguousarray(cum_returns.to_numpy(dtype=float))
        div_value = np.ascontiguousarray(base_level.to_numpy(dtype=float))
        n_tags, n_dates = len(tags), len(cum_returns.index)
        for period in periods:
            period_col = "P_{}".format(period)
            if period >= 1:
                daily = _stats._native.group_period_returns(codes, cum_value, div_value, n_tags, int(period))
                turnover = _stats._native.group_turnover(codes, n_tags, int(period))
                daily = _nanmean_first_axis(daily.reshape(period, n_tags * n_dates))
                turnover = _nanmean_first_axis(turnover.reshape(period, n_tags * n_dates))
            else:
                daily = turnover = np.full(n_tags * n_dates, np.nan)
            quantile_returns[period_col] = daily
            quantile_turnover[period_col] = turnover

        quantile_returns = quantile_returns.fillna(0)
        top_minus_bottom_returns = (quantile_returns.loc[tags[0]] - quantile_returns.loc[tags[-1]]).add(
            1).cumprod().sub(1)

        benchmark_daily_returns = self._load_benchmark_series(factor.index)
        quantile_excess_annulized_returns = None
        if benchmark_daily_returns is not None:
            bvalues = benchmark_daily_returns.values[:, None]
            quantile_excess_annulized_returns = quantile_returns.groupby(level="tag").apply(
                lambda s: (s - bvalues + 1).prod(axis=0) ** (252 / len(s)) - 1)

        quantile_returns = quantile_returns.add(1).groupby(level="tag").cumprod().sub(1)
        quantile_annualized_returns = quantile_returns.groupby(level="tag").apply(
            lambda s: (s.iloc[-1] + 1) ** (252 / len(s)) - 1)
        quantile_detail = pd.DataFrame(data=tags_value, index=factor.index, columns=factor.columns, dtype=object)
        if benchmark_daily_returns is None:
            benchmark_returns = None
        else:
            benchmark_returns = benchmark_daily_returns.add(1).cumprod().sub(1)
        return QuantileReturnAnalysisResult(
            quantile_turnover=quantile_turnover,
            quantile_returns=quantile_returns,
            quantile_detail=quantile_detail,
            benchmark_return=benchmark_returns,
            top_minus_bottom_returns=top_minus_bottom_returns,
            quantile_annualized_returns=quantile_annualized_returns,
            quantile_excess_annulized_returns=quantile_excess_annulized_returns,
            name=self.step_name,
        )


class QuantileStyleAnalysis(FactorAnalyser):
    """ 分析器：各分组风格分析 """

    def __init__(self, quantile=5):
        super(QuantileStyleAnalysis, self).__init__()
        _checks.whole_number(quantile, "quantile", 2)
        self.quantile = quantile

    def analysis(self, factor_data, returns, periods, ascending=True):
        _check_flags(ascending=ascending)
        factor_data, _ = _analyser_frames(factor_data)
        _groups_fit(self.quantile, factor_data)
        factor_data = _infinite_as_missing(factor_data, _step_stacklevel())
        factor_data = _flat_dates_missing(factor_data)
        previous = factor_data.shift(1)
        # each row's average ranks as a share of its values (ties averaged)
        ranks = _stats.average_rank_rows(np.ascontiguousarray(previous.to_numpy(dtype=float)))
        counts = (~np.isnan(ranks)).sum(axis=1)[:, None]
        if not ascending:
            ranks = counts + 1 - ranks
        with np.errstate(invalid="ignore", divide="ignore"):
            ranked = pd.DataFrame(ranks / counts, index=previous.index, columns=previous.columns)
        if factor_data.columns.name != "order_book_id":
            raise KeyError("Requested level (order_book_id) does not match index name ({})".format(
                factor_data.columns.name))
        exposure = tessavo.get_style_factor_exposure(factor_data.columns, factor_data.index[0], factor_data.index[-1])
        exposure = _exposures_found(exposure, factor_data.index)
        exposure = exposure.reorder_levels(["date", "order_book_id"])
        # the (date, instrument) pairs holding both a rank and an exposure row
        n_dates, n_ids = ranked.shape
        rows = _level_positions(exposure.index, "date", ranked.index)
        cols = _level_positions(exposure.index, "order_book_id", ranked.columns)
        inside = (rows >= 0) & (cols >= 0)
        pct = np.full(len(rows), np.nan)
        pct[inside] = ranked.to_numpy()[rows[inside], cols[inside]]
        paired = ~np.isnan(pct)
        rows = rows[paired]
        bins = np.linspace(0, 1, self.quantile + 1)
        groups = np.digitize(pct[paired], bins, right=True) - 1
        values = exposure.to_numpy(dtype=float)[paired]
        n_groups = self.quantile
        key = rows * n_groups + groups
        active = np.empty((n_dates * n_groups, values.shape[1]))
        for s_col in range(values.shape[1]):
            v = values[:, s_col]
            ok = ~np.isnan(v)
            with np.errstate(invalid="ignore", divide="ignore"):
                group_mean = (np.bincount(key[ok], weights=v[ok], minlength=n_dates * n_groups)
                              / np.bincount(key[ok], minlength=n_dates * n_groups))
                date_mean = (np.bincount(rows[ok], weights=v[ok], minlength=n_dates)
                             / np.bincount(rows[ok], minlength=n_dates))
            active[:, s_col] = group_mean - np.repeat(date_mean, n_groups)
        # every date with a pair, each with all its groups: an empty group
        # (ties, a thin universe) gets NaN rows
        kept = np.bincount(rows, minlength=n_dates) > 0
        active = active.reshape(n_dates, n_groups, -1)[kept].reshape(-1, values.shape[1])
        tags = ["q{}".format(i) for i in range(1, self.quantile + 1)]
        quantile_dtype = pd.CategoricalDtype(tags)
        dates = pd.DatetimeIndex(ranked.index[kept])
        index = pd.MultiIndex.from_product([dates, pd.CategoricalIndex(tags, dtype=quantile_dtype)],
                                           names=["date", "quantile"])
        active_exposure = pd.DataFrame(active, index=index, columns=exposure.columns)
        return QuantileStyleAnalysisResult(quantile_exposure=active_exposure, name=self.step_name)


class FactorReturnAnalysis(FactorAnalyser):
    """ 分析器：因子收益率检验 """

    def analysis(self, factor_data, returns, periods, ascending=True):
        """计算daily returns"""
        _check_flags(ascending=ascending)
        _periods_not_flags(periods)
        factor_data, returns = _analyser_frames(factor_data, returns)
        factor_data = _infinite_as_missing(factor_data, _step_stacklevel())
        for period in periods:
            if not isinstance(period, (int, np.integer)):
                range(1, period + 1)            # the TypeError of a period that is no integer
            if period < 1:
                raise ValueError("No objects to concatenate")
        # before any buffer: each period's portfolios take period x dates values
        periods = _periods_held(periods, factor_data, _step_stacklevel())
        factor = factor_data.shift(1)
        demean = factor.sub(factor.mean(axis=1), axis=0)
        # a row of equal values holds nothing, however its mean rounds
        flat = _stats.no_spread(factor.to_numpy(dtype=float))
        if flat.any():
            demean = demean.mask(np.broadcast_to(flat[:, None], demean.shape) & factor.notna().to_numpy(), 0.0)
        weights = demean.div(demean.abs().sum(axis=1), axis=0)
        if ascending:
            weights = -weights
        # a block starts from the level of the row before its rebalancing row;
        # where that is missing the instrument keeps its previous block's base
        cum_returns, base_level = _growth_levels(returns, factor)
        factor_returns = pd.DataFrame(index=factor.index, columns=["P_{}".format(p) for p in periods], dtype=float)
        factor_returns.index.name = "datetime"
        weight_values = np.ascontiguousarray(weights.to_numpy(dtype=float))
        cum_values = np.ascontiguousarray(cum_returns.to_numpy(dtype=float))
        base_values = np.ascontiguousarray(base_level.to_numpy(dtype=float))
        for period in periods:
            col = "P_{}".format(period)
            daily = _stats._native.factor_period_returns(weight_values, cum_values, base_values, int(period))
            factor_returns[col] = _nanmean_first_axis(daily)
        factor_returns = factor_returns.fillna(0).add(1).cumprod().sub(1)
        return FactorReturnAnalysisResult(factor_returns=factor_returns, name=self.step_name)


class FactorAnalysisEngine(object):
    """ 因子检验引擎 """

    def __init__(self):
        self.preprocess_pipelines = []
        self.analysis_pipelines = defaultdict(FactorAnalyser)
        self.__exists_step_names = []

    def append(self, step: "tuple"):
        """ 构造因子检验步骤

        :param step: tuple(name, Processor) 因子检验处理步骤, 如 ('winzorize', Winzorization(method='mad'))

        预处理可选：

        - Winzorization - 离群值处理
        - Neutralization - 中性化处理
        - Normalization - 标准化处理

        因子分析可选：

        - ICAnalysis - ic分析
        - QuantileReturnAnalysis - 分组收益分析
        - FactorReturnAnalysis - 因子收益分析

        Example
        -------
        >>> from velmora.analysis import FactorAnalysisEngine, Winzorization, ICAnalysis
        >>> engine = FactorAnalysisEngine()
        >>> engine.append(('step_winsorize', Winzorization(method='mad')))
        >>> engine.append(('step_ic_analysis', ICAnalysis(rank_ic=True, industry_classification='citics_2019', max_decay=20)))
        """
        if type(step) is not tuple:
            raise _type_error("step", tuple, step)
        if len(step) > 2:
            raise ValueError("too many values to unpack (expected %d)" % 2)
        if len(step) < 2:
            raise ValueError("need more than %d value%.1s to unpack" % (len(step), "" if len(step) == 1 else "s"))
        name, processor = step
        if name in self.__exists_step_names:
            raise RuntimeError("pipeline step name={} already exists, please use another name.".format(name))
        self.__exists_step_names.append(name)
        if isinstance(processor, FactorPreprocessor):
            self.preprocess_pipelines.append(step)
            return None
        if isinstance(processor, FactorAnalyser):
            processor.step_name = name
            self.analysis_pipelines[name] = processor
            return None
        raise ValueError("Invalid step={}, unknown processor={}".format(name, processor))

    def analysis(self, factor_data, returns, ascending=False, periods=1, keep_preprocess_result=False):
        """因子检验

        :param factor_data: 因子值， pd.DataFrame, index=pd.DatetimeIndex, columns为order_book_id
        :param returns: 因子收益数据，可选 daily 或 pd.DataFrame，如果是pd.DataFrame，index和columns应与factor_data一致
        :param ascending: 因子排序方向，默认False（降序）
        :param periods: tuple/list/int 因子检验频率， 默认 1
        :param keep_preprocess_result: 是否保留预处理结果（默认False）
        :returns: dict

        Example
        -------
        >>> import tessavo
        >>> from velmora.analysis import FactorAnalysisEngine, ICAnalysis
        >>> ids = tessavo.index_components("000300.XSHG")
        >>> factor = tessavo.get_factor(ids, "pb_ratio", "20200101", "20200601", expect_df=True)
        >>> factor = factor["pb_ratio"].unstack(level="order_book_id")
        >>> engine = FactorAnalysisEngine()
        >>> engine.append(('ic_analysis', ICAnalysis()))
        >>> result = engine.analysis(factor_data=factor, returns='daily', ascending=False, periods=1, keep_preprocess_result=False)
        >>> result['ic_analysis'].show()
        """
        # one store for the whole run, whatever tessavo.init does meanwhile
        with tessavo.pin_store():
            if len(self.preprocess_pipelines) == 0 and len(self.analysis_pipelines) == 0:
                warnings.warn("no pipelines to execute.")
                return None
            _check_periods(periods)
            _check_flags(ascending=ascending, keep_preprocess_result=keep_preprocess_result)
            given = [factor_data, returns]
            factor_data = _checks.frame(factor_data, "factor_data", "factor values", intraday=True)
            for analyser in self.analysis_pipelines.values():
                if isinstance(analyser, (QuantileReturnAnalysis, QuantileStyleAnalysis)):
                    # before any step or data load; the steps keep the frame's instruments
                    _groups_fit(analyser.quantile, factor_data)
            daily = isinstance(returns, str) and returns == "daily"
            if isinstance(returns, str) and not daily:
                raise ValueError('returns: expect pd.DataFrame or "daily", got {}'.format(returns))
            if daily:
                factor_data = _trading_day_rows(factor_data)
            # before any step: a preprocessor would clip an infinite value or spread it over its date
            factor_data = _infinite_as_missing(factor_data, stacklevel=2)
            for _, preprocessor in self.preprocess_pipelines:
                if isinstance(preprocessor, Neutralization):
                    # refused before any data is loaded; the step tells their ±inf
                    _regressor_frames(preprocessor.other_factors, factor_data)
            if daily:
                returns, unpriced, ended = _daily_returns(factor_data, periods)
                left_out = np.broadcast_to(factor_data.columns.isin(unpriced), factor_data.shape)
                if ended is not None:
                    left_out = left_out | ended
                if left_out.any():
                    # left out as the warning says: no step ranks, groups or counts them
                    factor_data = factor_data.mask(left_out)
            else:
                returns = _checks.frame(returns, "returns", "values", intraday=True)
            _checks.frames_meet(factor_data, returns)
            if not isinstance(periods, (tuple, list)):
                periods = [periods]
            # the caller's frames are named too when the checks dated a copy
            for frame in given + [factor_data, returns]:
                if isinstance(frame, pd.DataFrame):
                    frame.index.name = "datetime"
                    frame.columns.name = "order_book_id"
            result = {}
            running = _ENGINE_FRAMES.set(1)
            try:
                for name, preprocessor in self.preprocess_pipelines:
                    factor_data = preprocessor.process(factor_data)
                    if keep_preprocess_result:
                        result[name] = factor_data.copy()
                if self.analysis_pipelines:
                    factor_data = _infinite_as_missing(factor_data, stacklevel=2)
                for name, analyser in self.analysis_pipelines.items():
                    result[name] = analyser.analysis(factor_data, returns, periods, ascending=ascending)
            finally:
                _ENGINE_FRAMES.reset(running)
            return result


_DAILY_NEEDS = 'returns="daily" gives the return from one trading day to the next'


def _trading_day_rows(factor_data):
    """The rows of a factor frame of whole days that "daily" returns can pair
    with: rows on non-trading dates are left out with a warning, and dates that
    skip trading days (a weekly or monthly frame) are refused. Intraday rows
    (several stamps on a date, the checks keep no other time of day) are
    refused: the returns are dated at midnight and would meet only some of them."""
    index = factor_data.index
    if not (index == index.normalize()).all():
        # the checks kept these stamps as intraday rows
        raise ValueError("{}, but {}: pass a returns frame laid out like the factor's rows".format(
            _checks.several_stamps("factor_data", index), _DAILY_NEEDS))
    calendar = pd.DatetimeIndex(tessavo.get_trading_dates(index[0], index[-1]))
    off = ~index.isin(calendar)
    if off.all():
        raise ValueError("factor_data: none of its {} dates ({} to {}) is a trading date; {}".format(
            len(index), _checks.date_text(index[0]), _checks.date_text(index[-1]), _DAILY_NEEDS))
    if off.any():
        warnings.warn("factor_data: {} rows fall on non-trading dates (the first {}) and are left out; "
                      "{}".format(int(off.sum()), _checks.date_text(index[off][0]), _DAILY_NEEDS), stacklevel=3)
        factor_data = factor_data[~off]
        index = factor_data.index
    inside = calendar[(calendar >= index[0]) & (calendar <= index[-1])]
    skipped = inside[~inside.isin(index)]
    if len(skipped):
        raise ValueError(
            "factor_data: its dates skip {} of the {} trading days from {} to {} (the first skipped is {}), "
            "but {}: pass a daily frame with a row for every trading day, or a returns frame laid out "
            "like the factor's rows".format(len(skipped), len(inside), _checks.date_text(index[0]),
                                            _checks.date_text(index[-1]), _checks.date_text(skipped[0]),
                                            _DAILY_NEEDS))
    return factor_data


def _after_last_bar(close):
    """Where an instrument has nothing left to hold, so no return rather than 0:
    from its de-listing date on, and after its last bar when the store has none
    later. A suspension inside its life, the end of the window included, carries
    the last close. None where every instrument is still alive."""
    trailing = close.columns[close.iloc[-1].isna().to_numpy()]
    last, latest = close.index[-1], pd.Timestamp(tessavo.get_latest_trading_date())
    resumed = []
    if len(trailing) and last < latest:
        later = tessavo.get_price(order_book_ids=list(trailing), start_date=tessavo.get_next_trading_date(last),
                                  end_date=latest, fields="close", adjust_type="post", expect_df=True)
        if later is not None:
            back = later["close"].unstack(0).notna().any()
            resumed = back.index[back.to_numpy()]
    table = tessavo.all_instruments()
    gone = table[table["order_book_id"].isin(close.columns) & (table["de_listed_date"] != "0000-00-00")]
    de_listed = dict(zip(gone["order_book_id"], pd.to_datetime(gone["de_listed_date"], format="%Y-%m-%d")))
    ended = pd.DataFrame(_checks.ended_holdings(close, close.index, de_listed, resumed),
                         index=close.index, columns=close.columns)
    return ended if ended.to_numpy().any() else None


def _daily_returns(factor_data, periods):
    """The daily returns of the factor's instruments; the codes with factor
    values that have no prices, told in a warning at the engine's caller; and
    where a factor value belongs to an instrument that has ended or ends before
    the next date (a boolean array shaped like the factor frame, None when
    nothing has ended): it would be ranked into groups it never holds."""
    p_max = max(periods) if isinstance(periods, (tuple, list)) else periods
    first = factor_data.index[0]
    try:
        end_date = tessavo.get_next_trading_date(factor_data.index[-1], p_max)
    except ValueError:
        # the calendar ends sooner: the prices can run to its latest date at most
        end_date = tessavo.get_latest_trading_date()
    start_date = tessavo.get_previous_trading_date(first)
    price = tessavo.get_price(order_book_ids=factor_data.columns, start_date=start_date, end_date=end_date,
                              fields="close", adjust_type="post", expect_df=True)
    if price is None:
        raise ValueError("returns: " + _checks.no_prices(factor_data.columns, start_date, end_date))
    close = price["close"].unstack(0)
    # carry the last close over missing ones before taking the change
    returns = close.ffill().pct_change().iloc[1:]
    ended = _after_last_bar(close)
    held_out = None
    if ended is not None:
        returns = returns.mask(ended.iloc[1:])
        held_out = (ended | ended.shift(-1, fill_value=False)).reindex(
            index=factor_data.index, columns=factor_data.columns, fill_value=False).to_numpy(dtype=bool)
    ahead = int((returns.index > first).sum())
    if p_max > ahead:
        raise ValueError("periods: a holding period of {} is more than the data allow: the prices run {} "
                         "trading days past the first date of factor_data ({}); the largest period is {}".format(
                             p_max, ahead, _checks.date_text(first), ahead))
    valued = factor_data.columns[factor_data.notna().any().to_numpy()]
    unpriced = valued[~valued.isin(close.columns)]
    _checks.warn_unpriced(unpriced, start_date, end_date, stacklevel=3)
    return returns, unpriced, held_out
