"""Plain numpy formulas of the window kernels: the slow versions the native
kernels are checked against, bit for bit."""
import numpy as np

from velmora.utils import rolling_window


def count(x, window):
    b = x if x.dtype == bool else x.astype(bool)
    return np.sum(rolling_window(b, window), axis=1)


def ts_rank(x, window):
    r = rolling_window(x, window)
    # Stable order: among equal values the newest ranks highest.
    rank = r.argsort(axis=-1, kind="stable").argsort(axis=-1, kind="stable")[:, -1]
    return rank / window


def product(s, window):
    return np.prod(rolling_window(s, window), axis=1)


def ma(x, n):
    return rolling_window(x, n).mean(axis=1)


def ema(x, n):
    rx = rolling_window(x, n)
    alpha = 2.0 / (n + 1)
    weights = alpha * (1 - alpha) ** np.arange(n - 1, -1, -1.0)
    return (rx * weights).sum(axis=1)


def wma(x, n):
    rx = rolling_window(x, n)
    weights = 2 * np.arange(1, n + 1) / (n * (n + 1))
    return (rx * weights).sum(axis=1)


def std(x, n):
    return rolling_window(x, n).std(axis=1)


def var(x, n):
    return rolling_window(x, n).var(axis=1)


def slope(y, n):
    x = np.arange(n, dtype=float)
    sumx = x.sum()
    sumxsqr = n * (n - 1) * (2 * n - 1) / 6
    divisor = sumx * sumx - n * sumxsqr
    ry = rolling_window(y, n)
    return (ry.sum(axis=1) * sumx - n * (ry * x).sum(axis=1)) / divisor


def sum(x, n):  # noqa: A001 - the kernel's name
    return rolling_window(x, n).sum(axis=1)


def ts_min(x, n):
    return rolling_window(x, n).min(axis=1)


def ts_max(x, n):
    return rolling_window(x, n).max(axis=1)


def ts_argmax(x, n):
    return rolling_window(x, n).argmax(axis=-1).astype(float)


def ts_argmin(x, n):
    return rolling_window(x, n).argmin(axis=-1).astype(float)


def avedev(s, window):
    w = rolling_window(s, window)
    return np.abs(w.T - w.mean(axis=1)).T.mean(axis=1)


def zscore(s, window):
    w = rolling_window(s, window)
    return (s[window - 1:] - w.mean(axis=1)) / w.std(axis=1)


def skew(s, n):
    s3 = s * s * s
    w = rolling_window(s, n)
    w3 = rolling_window(s3, n)
    u = w.mean(axis=1)
    u3 = w3.mean(axis=1)
    sd = w.std(axis=1, ddof=0)
    result = (u3 - 3 * u * sd * sd - u * u * u) / (sd * sd * sd)
    if n > 2:
        c = (n * (n - 1)) ** 0.5 / (n - 2)
        result = c * result
    return result


def kurt(s, n):
    if n == 1:
        return np.full(len(s), -3.0, dtype=s.dtype)
    if n == 2:
        return np.full(len(s) - 1, -2.0, dtype=s.dtype)
    if n == 3:
        return np.full(len(s) - 2, -1.5, dtype=s.dtype)
    w = rolling_window(s, n)
    r = w - w.mean(axis=1)[:, None]
    r2 = r ** 2
    m2 = np.sum(r2, axis=1) / n
    m4 = np.sum(r2 ** 2, axis=1) / n
    return 1.0 / ((n - 2) * (n - 3)) * ((n ** 2 - 1.0) * m4 / m2 ** 2 - 3 * (n - 1) * (n - 1))


def covariance(window, a, b):
    ab = a * b
    wa, wb, wab = rolling_window(a, window), rolling_window(b, window), rolling_window(ab, window)
    return wab.mean(axis=1) - wa.mean(axis=1) * wb.mean(axis=1)


def _residue(var, x, window):
    """Windows whose variance is at most 16 * w * eps times their mean square."""
    return var <= 16 * 2.0 ** -52 * window * rolling_window(x * x, window).mean(axis=1)


def correlation(window, a, b):
    ab = a * b
    wa, wb, wab = rolling_window(a, window), rolling_window(b, window), rolling_window(ab, window)
    sd_a = wa.std(axis=1, ddof=0)
    sd_b = wb.std(axis=1, ddof=0)
    result = (wab.mean(axis=1) - wa.mean(axis=1) * wb.mean(axis=1)) / (sd_a * sd_b)
    # a spread that is only rounding residue of the values gives NaN
    result[_residue(sd_a * sd_a, a, window) | _residue(sd_b * sd_b, b, window)] = np.nan
    return result


def regression(window, x, y):
    xy = x * y
    xx = x * x
    wx, wy = rolling_window(x, window), rolling_window(y, window)
    wxy, wxx = rolling_window(xy, window), rolling_window(xx, window)
    mx = wx.mean(axis=1)
    my = wy.mean(axis=1)
    sxy = wxy.sum(axis=1) - mx * my * window
    sxx = wxx.sum(axis=1) - mx * mx * window
    result = sxy / sxx
    result[sxx / window <= 16 * 2.0 ** -52 * window * wxx.mean(axis=1)] = np.nan
    return result


def calc_residuals(endog, exog):
    """Least-squares residuals one date at a time, with numpy's pinv."""
    result = np.full(endog.shape, np.nan)
    indexes = ~np.bitwise_or(np.isnan(endog), np.any(np.isnan(exog), axis=2))
    for i in range(endog.shape[0]):
        index = indexes[i]
        y, x = endog[i][index], exog[i][index]
        x = x[:, ~np.all(x == 0, axis=0)]
        beta = np.matmul(np.matmul(np.linalg.pinv(np.matmul(x.T, x)), x.T), y)
        result[i, index] = y - np.matmul(x, beta)
    return result
