"""Correlation statistics of the analysis on top of the native kernels, the
rolling mean of an IC series, the test of a cross-section without spread, and
the exact rescaling that keeps a standard deviation of huge or tiny values finite.

Coefficients come from ``velmora._core.stats``; p-values from scipy's own
distribution functions, applied as scipy's correlation tests apply them, so a
coefficient equal to scipy's gives scipy's p-value.
"""
import numbers

import numpy as np
from scipy import special

from velmora._core import stats as _native

average_rank = _native.average_rank
average_rank_rows = _native.average_rank_rows


def pearson_pvalue(r, n):
    """Two-sided p-value of Pearson coefficients ``r`` over ``n`` pairs (arrays
    broadcast): the beta distribution on (-1, 1) with a = b = n / 2 - 1; two
    pairs give 1 (NaN for a NaN coefficient)."""
    r = np.asarray(r, dtype=float)
    n = np.asarray(n, dtype=float)
    with np.errstate(all="ignore"):
        ab = n / 2 - 1
        p = 2 * special.betaincc(ab, ab, (np.abs(r) + 1) / 2)
    return np.where(n == 2, np.where(np.isnan(r), np.nan, 1.0), p)


def spearman_pvalue(r, n):
    """Two-sided p-value of Spearman coefficients ``r`` over ``n`` pairs: the
    t statistic r * sqrt(dof / ((r + 1)(1 - r))) with dof = n - 2."""
    r = np.asarray(r, dtype=float)
    dof = np.asarray(n, dtype=float) - 2
    with np.errstate(all="ignore"):
        t = r * np.sqrt((dof / ((r + 1.0) * (1.0 - r))).clip(0))
        return 2 * special.stdtr(dof, -np.abs(t))


def corr_pvalue(r, n, rank):
    """p-values of coefficients over ``n`` pairs; NaN below two pairs."""
    p = spearman_pvalue(r, n) if rank else pearson_pvalue(r, n)
    return np.where(np.asarray(n) < 2, np.nan, p)


def nan_corr(x, y, rank=False):
    """(coefficient, p-value, pairs) of the pairs of two 1-D float arrays where
    neither value is NaN: Spearman when ``rank``, else Pearson. Fewer than two
    pairs or a constant input give NaN for both."""
    x = np.ascontiguousarray(x, dtype=float)
    y = np.ascontiguousarray(y, dtype=float)
    r, n = (_native.spearman if rank else _native.pearson)(x, y)
    return r, float(corr_pvalue(r, n, rank)), n


def stacked(arrays):
    """The 2-D float arrays stacked along a new first axis; arrays that already
    lie one after another in one buffer are viewed, not copied."""
    arrays = [np.asarray(a, dtype=float) for a in arrays]
    first = arrays[0]
    step = first.nbytes
    start = first.__array_interface__["data"][0]
    if all(a.flags.c_contiguous and a.shape == first.shape
           and a.__array_interface__["data"][0] == start + i * step for i, a in enumerate(arrays)):
        return np.lib.stride_tricks.as_strided(
            first, shape=(len(arrays),) + first.shape, strides=(step,) + first.strides, writeable=False)
    return np.stack(arrays)


def ic_table(factor, returns, rank):
    """Per-date coefficients, p-values and pair counts of a dates x instruments
    factor with each of the (dates x instruments) return arrays in ``returns``,
    all dates x fields."""
    factor = np.ascontiguousarray(factor, dtype=float)
    if len(returns) == 0:
        empty = np.empty((factor.shape[0], 0))
        return empty, empty.copy(), np.empty((factor.shape[0], 0), dtype=np.int64)
    r, n = _native.ic_table(factor, stacked(returns), bool(rank))
    return r, corr_pvalue(r, n, rank), n


def rolling_ic(ic, window):
    """The rolling mean of the IC Series or frame ``ic`` over ``window`` rows: each
    window averages its dates that have an IC, so a date without one blanks no
    window; NaN for the first ``window`` - 1 rows, where a window has no IC and
    after the last date with an IC (a column's own, in a frame), where the
    windows would hold fewer and fewer ICs. pandas keeps one running sum
    whatever the minimum count, so a window without NaN gives the value of its
    default bit for bit. A window that is no count of rows (an offset, 0) takes
    pandas' default."""
    if not isinstance(window, numbers.Integral) or window < 1:
        return ic.rolling(window=window).mean()
    out = ic.rolling(window=window, min_periods=1).mean()
    out.iloc[:window - 1] = np.nan
    # True up to each column's last IC
    seen = np.flip(np.logical_or.accumulate(np.flip(ic.notna().to_numpy(), 0), 0), 0)
    return out.where(seen)


def no_spread(values):
    """Per row of a float array (along its last axis), whether the values that are
    not NaN are all equal, at least one of them: such values have no spread,
    though their mean can miss them by a rounding (ten times 0.1 do not sum to 1)."""
    return (np.fmax.reduce(values, axis=-1, initial=-np.inf)
            == np.fmin.reduce(values, axis=-1, initial=np.inf))


# Beyond 2 ** 480 in magnitude (or below 2 ** -480) the squares of a
# standard deviation overflow or lose their bits to underflow.
_SAFE_EXPONENT = 480


def _unit_shifts(magnitude):
    """Per entry, the power of two (an exponent) that brings a largest magnitude
    outside the safe range near 1; 0 inside it, for 0 and for NaN or inf."""
    m = np.asarray(magnitude, dtype=float)
    exponent = np.frexp(m)[1]
    need = np.isfinite(m) & (m > 0) & (np.abs(exponent) > _SAFE_EXPONENT)
    return np.where(need, -exponent, 0)


def unit_magnitude(series):
    """``series`` scaled by an exact power of two where its magnitude would spoil
    a standard deviation; the very object otherwise."""
    values = series.to_numpy(dtype=float)
    shift = _unit_shifts(np.fmax.reduce(np.abs(values), initial=np.nan))
    if shift == 0:
        return series
    return type(series)(np.ldexp(values, shift), index=series.index, name=series.name)


def unit_magnitude_rows(frame):
    """``frame`` with each row scaled like ``unit_magnitude``; the very object
    when no row needs it."""
    values = frame.to_numpy(dtype=float)
    shifts = _unit_shifts(np.fmax.reduce(np.abs(values), axis=1, initial=np.nan))
    if not shifts.any():
        return frame
    return type(frame)(np.ldexp(values, shifts[:, None]), index=frame.index, columns=frame.columns)
