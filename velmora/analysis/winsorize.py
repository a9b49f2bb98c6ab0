"""Winsorization of factor values: one cross-section, or a whole frame row by row."""
import numbers

import numpy as np

from velmora._core import winsorize as _kernels
from velmora.exception import InvalidArgument


def _native_series(series, n):
    # Plain float64 data takes the native kernel; anything else the pandas form.
    return (isinstance(n, numbers.Real) and getattr(series, "ndim", 0) == 1 and hasattr(series, "index")
            and series.dtype == np.float64)


def _native_frame(df, n):
    return (isinstance(n, numbers.Real) and getattr(df, "ndim", 0) == 2
            and all(dtype == np.float64 for dtype in df.dtypes))


def _new(result, given):
    # pandas hands back the very object when both bounds are NaN; callers get a copy.
    return result.copy() if result is given else result


def winsorize_std(series, n=3):
    mean = series.mean()
    std = series.std()
    return _new(series.clip(mean - std * n, mean + std * n), series)


def winsorize_percentile(series, left=0.025, right=0.975):
    if len(series) == 0:
        # numpy has no percentile of nothing; there is nothing to clip either.
        return series.copy()
    lv, rv = np.nanpercentile(series, [left * 100, right * 100])
    return _new(series.clip(lv, rv), series)


def winsorize_mad(series, n=4.449):
    if _native_series(series, n):
        values = series.to_numpy(dtype=np.float64, copy=False)
        out = _kernels.batch_mad(values[None, :], float(n), False, True)[0]
        return type(series)(out, index=series.index, name=series.name, copy=False)
    median = series.median()
    median_diff = (series - median).abs().median()
    return _new(series.clip(median - median_diff * n, median + median_diff * n), series)


def batch_winsorize_mad(df, n=4.449):
    if _native_frame(df, n):
        values = df.to_numpy(dtype=np.float64, copy=False)
        # pandas takes numpy's masked median for rows narrower than 600 values
        doubled_odd = values.shape[0] != 1 and values.shape[1] < 600
        out = _kernels.batch_mad(values, float(n), doubled_odd, False)
        return type(df)(out, index=df.index, columns=df.columns, copy=False)
    median = df.median(axis=1)
    median_diff = df.subtract(median, axis=0).abs().median(axis=1)
    return df.clip(median - median_diff * n, median + median_diff * n, axis=0)


WINSORIZE_METHODS = {
    "std": winsorize_std,
    "percentile": winsorize_percentile,
    "mad": winsorize_mad,
    "none": lambda x: x,
}

BATCH_WINSORIZE_METHODS = {
    "mad": batch_winsorize_mad,
}


def winsorize(series, how):
    if how not in WINSORIZE_METHODS:
        raise InvalidArgument("invalid winsorize method: {}. valid methods: {}".format(
            how, list(WINSORIZE_METHODS.keys())))
    # every method hands back a new object, "none" included
    return _new(WINSORIZE_METHODS[how](series), series)
