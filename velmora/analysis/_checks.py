"""Input checks shared by the one-call analysis and the pipeline: each names the
argument and the cause, and runs before any data is loaded or computed."""
import numbers
import warnings

import numpy as np
import pandas as pd
import tessavo


def some(labels, limit=5):
    """Up to ``limit`` of ``labels`` as text, and how many more there are."""
    labels = list(labels)
    shown = ", ".join(_text(label) for label in labels[:limit])
    if len(labels) > limit:
        shown += " and {} more".format(len(labels) - limit)
    return shown


def count(n, noun):
    """``n`` and ``noun``, made plural unless ``n`` is 1."""
    return "{} {}{}".format(n, noun, "" if n == 1 else "s")


def _text(label):
    if isinstance(label, pd.Timestamp) and label == label.normalize():
        return label.strftime("%Y-%m-%d")
    return str(label)


def date_text(value):
    """A date as YYYY-MM-DD, with its time of day when it has one."""
    return _text(pd.Timestamp(value))


def frame_layout(df, name):
    """A dates x instruments DataFrame with a DatetimeIndex, not empty."""
    if isinstance(df, (pd.Series, pd.DataFrame)) and isinstance(df.index, pd.MultiIndex):
        raise ValueError("{}: expect a dates x instruments DataFrame; unstack a long frame".format(name))
    if not isinstance(df, pd.DataFrame):
        raise ValueError("{}: expect pd.DataFrame, got {}".format(name, type(df)))
    if not isinstance(df.index, pd.DatetimeIndex):
        hint = ""
        if isinstance(df.columns, pd.DatetimeIndex):
            hint = "; the dates are the columns: transpose the frame"
        elif df.index.inferred_type == "string":
            hint = "; turn string dates into dates with pd.to_datetime"
        raise ValueError("{}: expect index type=pd.DatetimeIndex, got {}{}".format(
            name, type(df.index), hint))
    if df.empty:
        raise ValueError("Empty factor data source!")


def unique_labels(df, name):
    for labels, what in ((df.index, "dates"), (df.columns, "instrument codes")):
        if not labels.is_unique:
            raise ValueError("{}: repeated {}: {}".format(
                name, what, some(labels[labels.duplicated()].unique())))


def _intraday(stamps):
    return bool((stamps.second != 0).any() or (stamps.minute != 0).any())


def several_stamps(name, stamps):
    """The text refusing ``stamps``, naive stamps with several on one date: the
    rows are intraday."""
    days = stamps.normalize()
    # two stamps of one date differ: one of them at least is past midnight
    timed = days.duplicated(keep=False) & (stamps != days)
    return "{}: several stamps on one date: {}; the rows are intraday (the first at {})".format(
        name, some(days[days.duplicated()].unique()), date_text(stamps[timed][0]))


def daily_dates(df, name, intraday=False):
    """``df`` dated by its Shanghai calendar dates: an index localised to a
    zone or stamped with a time of day is read as the exchange's day, as the
    data client reads its store. With ``intraday``, minute or tick bars (several
    stamps on a date) keep their stamps, on the exchange's clock. Returns ``df``
    itself when its dates are plain days already, else a shallow copy."""
    index = df.index
    stamps = index
    if stamps.tz is not None:
        # daily data is dated on the exchange's clock, as the data client reads it
        stamps = stamps.tz_convert(tessavo.EXCHANGE_TZ).tz_localize(None)
    days = stamps.normalize()
    if not days.equals(stamps):
        if days.is_unique:
            stamps = days
        elif not (intraday and _intraday(stamps)):
            raise ValueError(several_stamps(name, stamps))
    if stamps is index:
        return df
    out = df.copy(deep=False)
    out.index = stamps.rename(index.name)
    return out


def ascending_dates(df, name):
    if not df.index.is_monotonic_increasing:
        raise ValueError("{}: dates must be ascending; sort the frame with sort_index()".format(name))


def numeric_values(df, name, noun):
    bad = [(column, dtype) for column, dtype in df.dtypes.items()
           if not pd.api.types.is_numeric_dtype(dtype)]
    if bad:
        raise ValueError("{}: {} must be numeric, got dtype {} in {}".format(
            name, noun, bad[0][1], some(column for column, _ in bad)))


def numpy_floats(df):
    """``df`` with its nullable or Arrow-backed numeric columns as float64, NA
    read as NaN: the analysis reads frames with numpy. ``df`` itself when it
    has none."""
    extension = [column for column, dtype in df.dtypes.items()
                 if isinstance(dtype, pd.api.extensions.ExtensionDtype)]
    if not extension:
        return df
    return df.astype(dict.fromkeys(extension, np.float64))


def finite_values(df, name, noun):
    if not np.isfinite(df.to_numpy(dtype=float, na_value=np.nan)).any():
        raise ValueError("{}: no finite {}".format(name, noun))


def frame(df, name, noun, intraday=False, ordered=True):
    """Every check of an entry's frame, in order; returns the frame on its
    calendar dates (see ``daily_dates``) with numpy's float64 for nullable
    numbers (see ``numpy_floats``). Without ``ordered`` its dates may come in
    any order: a frame read by its labels only."""
    frame_layout(df, name)
    unique_labels(df, name)
    df = daily_dates(df, name, intraday)
    if ordered:
        ascending_dates(df, name)
    numeric_values(df, name, noun)
    df = numpy_floats(df)
    finite_values(df, name, noun)
    return df


def frames_meet(factor, returns, factor_name="factor_data", returns_name="returns"):
    """A returns frame that shares no instrument or no date with the factor
    gives nothing to test."""
    if not factor.columns.isin(returns.columns).any():
        raise ValueError("{}: no instrument in common with {}: {} has {}, {} has {}".format(
            returns_name, factor_name, factor_name, some(factor.columns), returns_name,
            some(returns.columns)))
    if not factor.index.isin(returns.index).any():
        raise ValueError("{}: no date in common with {}: {} runs from {} to {}, {} from {} to {}".format(
            returns_name, factor_name, factor_name, _text(factor.index.min()),
            _text(factor.index.max()), returns_name, _text(returns.index.min()),
            _text(returns.index.max())))


def whole_number(value, name, least):
    # a yes/no value is no count, though Python counts True as 1
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral) or value < least:
        raise ValueError("{}: expect an integer >= {}, got {!r}".format(name, least, value))


def groups_fit(quantile, df, name, default):
    """Refuses more groups than both the columns of ``df`` and the ``default``
    count (which runs on any frame, the groups the stocks cannot fill left
    empty): a date's groups are cut from its instruments with a value, so
    the others would stay empty on every date, while the work grows with the
    count."""
    n = df.shape[1]
    most = max(n, default)
    if quantile > most:
        raise ValueError("quantile: {} groups for the {} of {}: no date can fill them; expect at most {}".format(
            quantile, count(n, "instrument"), name, most))


UNKNOWN_CODES = "codes the data client does not know, or dates outside its data"


def no_prices(codes, start_date, end_date):
    codes = list(codes)
    return "no prices for any of the {} instrument codes ({}) {}: {}".format(
        len(codes), some(codes), span(start_date, end_date), UNKNOWN_CODES)


def span(start_date, end_date):
    """"from <start> to <end>", or "up to <end>" without a start."""
    end = _text(pd.Timestamp(end_date))
    if start_date is None:
        return "up to " + end
    return "from {} to {}".format(_text(pd.Timestamp(start_date)), end)


def mad_collapsed_rows(values):
    """Rows of a 2-D float array whose median absolute deviation is 0 while
    their values differ: more than half of them tie, and the MAD clipping sets
    every value to the median."""
    values = np.asarray(values, dtype=float)
    collapsed = np.zeros(len(values), dtype=bool)
    rows = np.flatnonzero((~np.isnan(values)).sum(axis=1) > 1)
    if len(rows):
        part = values[rows]
        median = np.nanmedian(part, axis=1, keepdims=True)
        mad = np.nanmedian(np.abs(part - median), axis=1)
        collapsed[rows] = (mad == 0) & (np.nanmax(part, axis=1) > np.nanmin(part, axis=1))
    return collapsed


def _on_dates(dates, detail=""):
    """"on <n> dates (the first <date><detail>)", or "on 1 date (<date><detail>)"."""
    first = "" if len(dates) == 1 else "the first "
    return "on {} ({}{}{})".format(count(len(dates), "date"), first, _text(pd.Timestamp(dates[0])), detail)


# Each warning below takes ``stacklevel`` as its caller would give it to
# warnings.warn, so that it points at the line a researcher wrote.

def warn_mad_collapsed(dates, keeps_signal, stacklevel):
    """One warning for the dates where the MAD clipping set every value to the
    median; ``keeps_signal`` names the settings that keep it."""
    dates = list(dates)
    if dates:
        warnings.warn(
            "winzorization: {} more than half the values tie, so the median absolute deviation "
            "is 0 and every value there became the median; {} keeps the signal".format(
                _on_dates(dates), keeps_signal), stacklevel=stacklevel + 1)


def warn_thin(thin, quantile, stacklevel):
    """One warning for the dates with fewer stocks than groups: ``thin`` holds
    (date, number of stocks with a value) pairs in date order."""
    thin = list(thin)
    if thin:
        dates = [date for date, _ in thin]
        warnings.warn("quantile: {} fewer stocks have a factor value than the {} groups; some groups "
                      "stay empty there".format(
                          _on_dates(dates, ", with " + count(int(thin[0][1]), "stock")), quantile),
                      stacklevel=stacklevel + 1)


def warn_unpriced(codes, start_date, end_date, stacklevel):
    """One warning for the codes with factor values but no prices at all, which
    the analysis leaves out while others have prices."""
    codes = list(codes)
    if codes:
        verbs = ("has", "is") if len(codes) == 1 else ("have", "are")
        warnings.warn("{} {} no prices {} and {} left out: {} ({})".format(
            count(len(codes), "instrument code"), verbs[0], span(start_date, end_date), verbs[1],
            some(codes), UNKNOWN_CODES), stacklevel=stacklevel + 1)


def constant_input(x, y):
    """Whether the correlation of the pairs of ``x`` with a value (NaN left out)
    is undefined because the values or ``y`` are all equal: scipy's test, which
    then warns and gives NaN."""
    valued = ~np.isnan(x)
    x, y = x[valued], y[valued]
    return len(x) >= 2 and bool(np.all(x == x[0]) or np.all(y == y[0]))


def warn_constant(dates, stacklevel, industries=()):
    """One ConstantInputWarning for the dates, and the industries pooled over
    them, whose factor values or returns are all equal, so their IC is NaN."""
    dates, industries = list(dates), list(industries)
    where = [_on_dates(dates)] if dates else []
    if industries:
        where.append("in {} {} ({})".format(
            len(industries), "industry" if len(industries) == 1 else "industries", some(industries)))
    if where:
        from scipy import stats
        warnings.warn(stats.ConstantInputWarning(
            "An input array is constant {}: the correlation coefficient is not defined, so the IC is "
            "NaN there".format(" and ".join(where))), stacklevel=stacklevel + 1)


def ended_holdings(close, ends, de_listed, resumed=()):
    """Where a holding period that ends on each date of ``ends`` has nothing left
    to hold, as a bool array, ``ends`` x the columns of ``close`` (closes, NaN
    where an instrument has no bar): it ends after the instrument's last bar,
    unless its bars come back after ``close`` ends (the codes ``resumed``: a
    suspension), or on or after its de-listing date (``de_listed``: code ->
    Timestamp; NaT or no entry while listed). A column without any bar is left
    to the caller."""
    ends = pd.DatetimeIndex(ends).to_numpy()[:, None]
    has = close.notna().to_numpy()
    out = np.zeros((len(ends), has.shape[1]), dtype=bool)
    if len(has):
        last = close.index.to_numpy()[len(has) - 1 - np.argmax(has[::-1], axis=0)]
        tracked = has.any(axis=0) & ~close.columns.isin(list(resumed))
        out |= (ends > last[None, :]) & tracked[None, :]
    gone = pd.DatetimeIndex(pd.Series(de_listed, dtype="datetime64[ns]").reindex(close.columns)).to_numpy()
    # NaT, a listed instrument, is never reached
    out |= ends >= gone[None, :]
    return out
