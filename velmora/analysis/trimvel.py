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
    if _exact_fit(y, x):
        return np.zeros(len(y))
    solve = np.matmul(np.linalg.pinv(np.matmul(x.T, x)), x.T)
    beta = np.matmul(solve, y)
    _expect_float64(beta, 1)
    return _zero_rounding(y - np.matmul(x, beta), y, x, solve)


def _exact_fit(y, x):
    """Whether the fit is exact: finite values, and no more stocks than the rank
    of ``x``, so every residual is 0. The rank is that of ``np.linalg.matrix_rank``,
    on the singular values of ``x`` itself: the fit through x'x squares the
    conditioning and can leave noise far above the rounding rule below."""
    n, k = x.shape
    if not 0 < n <= k or not (np.isfinite(y).all() and np.isfinite(x).all()):
        return False
    s = np.linalg.svd(x, compute_uv=False)
    return s[-1] > s[0] * k * np.finfo(np.float64).eps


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
# eps x |y| clears it with room; zeroing moves a value by at most that much.
# The noise follows the values' level, not their spread, so a common offset
# would put genuine residuals under that bound too. When the exposures span a
# constant the residuals are those of the centred values, whose noise follows
# the spread: there a residual under the bound is zeroed only if the fit of the
# centred values puts it within 2**16 x eps x their norm of 0 as well. The
# native road applies the same rule per date.
_ROUNDING = 2.0 ** 16 * np.finfo(np.float64).eps


def _norm(values):
    # sqrt of the sum of squares, scaled when the squares overflow or underflow
    squares = np.dot(values, values)
    if 1e-280 < squares < 1e280:
        return np.sqrt(squares)
    top = np.max(np.abs(values), initial=0.0)
    return top * np.sqrt(np.dot(values / top, values / top)) if top > 0 else 0.0


def _zero_rounding(res, y, x, solve):
    """``res`` with its residuals at rounding level of 0 set to 0; ``solve`` maps
    values to the fit's coefficients on the columns ``x``."""
    if not _ROUNDING > 0:
        return res
    # a date with an infinity or an overflow warns in its fit, not here
    with np.errstate(all="ignore"):
        finite = np.isfinite(res)
        small = np.flatnonzero((np.abs(res) <= _ROUNDING * _norm(np.where(finite, y, 0.0))) & (res != 0))
        if not len(small):
            return res
        centre = np.mean(y)
        if x.shape[1] and np.isfinite(centre):
            both = np.stack([np.ones(len(y)), y - centre], axis=1)
            coef = np.matmul(solve, both)
            off = both[:, 0] - np.matmul(x, coef[:, 0])
            if np.isfinite(coef).all() and _norm(off) <= _ROUNDING * np.sqrt(len(y)):
                centred = both[small, 1] - np.matmul(x[small], coef[:, 1])
                small = small[np.abs(centred) <= _ROUNDING * _norm(both[:, 1])]
    res[small] = 0.0
    return res


def calc_residuals(endog, exog):
    x_max = endog.shape[0]
    y_max = endog.shape[1]
    if _native(endog, 2) and _native(exog, 3) and exog.shape[:2] == endog.shape:
        # Native path: every date fitted in place, in parallel, without the GIL.
        result, deferred = _lstsq.residuals(endog, exog, _ROUNDING)
        for i in deferred:
            # A date with an infinity or an overflow takes numpy's own road (and its errors).
            index = ~np.bitwise_or(np.isnan(endog[i]), np.any(np.isnan(exog[i]), axis=1))
            _fit_date(result, endog, exog, i, index)
        return result
    result = np.full((x_max, y_max), np.nan, dtype=np.float64)
    indexes = ~np.bitwise_or(np.isnan(endog), np.any(np.isnan(exog), axis=2))
    _expect_ndarray(indexes, 2)
    for i in range(x_max):
        _fit_date(result, endog, exog, i, indexes[i])
    return result
