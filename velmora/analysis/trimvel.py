"""Per-date least-squares residuals over a dates x stocks x regressors cube."""
import numpy as np

from velmora._core import lstsq as _lstsq


def _expect_ndarray(value, ndim):
    if not isinstance(value, np.ndarray):
        raise TypeError(f"Argument has incorrect type (expected numpy.ndarray, got {type(value).__name__})")
    if value.ndim != ndim:
        raise ValueError(f"Buffer has wrong number of dimensions (expected {ndim}, got {value.ndim})")


def _expect_float64(value, ndim):
    _expect_ndarray(value, ndim)
    if value.dtype.kind != "f" or value.dtype.itemsize != 8:
        raise ValueError(f"Buffer dtype mismatch, expected float64 but got {value.dtype.name}")
    if not value.dtype.isnative:
        raise ValueError("Buffer dtype mismatch, float64 in non-native byte order")


def _fit(y, x):
    # One date: y less its projection on the columns of x that are not all 0.
    _expect_float64(y, 1)
    _expect_float64(x, 2)
    x = x[:, ~np.all(x == 0, axis=0)]
    _expect_float64(x, 2)
    beta = np.matmul(np.matmul(np.linalg.pinv(np.matmul(x.T, x)), x.T), y)
    _expect_float64(beta, 1)
    return y - np.matmul(x, beta)


def _fit_date(result, endog, exog, i, index):
    _expect_ndarray(index, 1)
    y = endog[i][index]
    x = exog[i][index]
    _expect_ndarray(y, 1)
    _expect_ndarray(x, 2)
    res = _fit(y, x)
    _expect_float64(res, 1)
    result[i, index] = res


def _native(value, ndim):
    return (type(value) is np.ndarray and value.ndim == ndim and value.dtype == np.float64
            and value.dtype.isnative and value.flags.aligned)


# A residual whose exact value is 0 (the one stock of an industry, two stocks
# alike in every value) comes out of the fit as rounding noise of random sign,
# which would decide ranks. Measured on industry dummies beside log caps or ten
# style exposures, 50 to 5,000 stocks, on both roads below: that noise stays
# under 4e3 x eps x |y|, |y| the norm of the date's regressed values (so it
# follows their scale and, as the noise does, the number of stocks). 2**16 x
# eps x |y| clears it with room and lies far below any residual that a date's
# spread produces; zeroing moves a value by at most that much, so no rank
# changes but among values that close to 0.
_ROUNDING = 2.0 ** 16 * np.finfo(np.float64).eps
# dates per block of the rounding pass, to keep its temporaries small
_BLOCK = 256


def _zero_rounding(result, endog):
    for start in range(0, result.shape[0], _BLOCK):
        res = result[start:start + _BLOCK]
        y = np.where(np.isfinite(res), endog[start:start + _BLOCK], 0.0)
        squares = np.einsum("ij,ij->i", y, y)
        tolerance = _ROUNDING * np.sqrt(squares)
        odd = ~((squares > 1e-280) & (squares < 1e280))
        if odd.any():
            # sums of squares that overflow or underflow: the norm as top x norm(y / top)
            part = np.abs(y[odd])
            top = part.max(axis=1, initial=0.0, keepdims=True)
            np.divide(part, top, out=part, where=top > 0)
            tolerance[odd] = _ROUNDING * top[:, 0] * np.sqrt(np.einsum("ij,ij->i", part, part))
        small = np.abs(res) <= tolerance[:, None]
        small &= res != 0
        res[small] = 0.0
    return result


def calc_residuals(endog, exog):
    x_max = endog.shape[0]
    y_max = endog.shape[1]
    if _native(endog, 2) and _native(exog, 3) and exog.shape[:2] == endog.shape:
        # Native path: every date fitted in place, in parallel, without the GIL.
        result, deferred = _lstsq.residuals(endog, exog)
        for i in deferred:
            # A date with an infinity or an overflow takes numpy's own road (and its errors).
            index = ~np.bitwise_or(np.isnan(endog[i]), np.any(np.isnan(exog[i]), axis=1))
            _fit_date(result, endog, exog, i, index)
        return _zero_rounding(result, endog)
    result = np.full((x_max, y_max), np.nan, dtype=np.float64)
    indexes = ~np.bitwise_or(np.isnan(endog), np.any(np.isnan(exog), axis=2))
    _expect_ndarray(indexes, 2)
    for i in range(x_max):
        _fit_date(result, endog, exog, i, indexes[i])
    return _zero_rounding(result, endog)
