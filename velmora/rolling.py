from itertools import chain
from numbers import Integral, Real

import numpy as np

from velmora.interface import (AbstractFactor, ShiftedFactor, BinaryCombinedFactor, _operand_text, _OPERATORS,
                               _operator_name, _not_a_factor)
from velmora.utils import rolling_window

from velmora._core import rolling as _native

__all__ = [
    'COUNT', 'TS_RANK', 'EVERY', 'PRODUCT', 'COV', 'COVARIANCE', 'TS_REGRESSION', 'TS_ZSCORE', 'TS_SKEW',
    'TS_KURT', 'AVEDEV', 'TS_ARGMAX', 'TS_ARGMIN', 'CORR', 'CORRELATION', 'MA', 'EMA', 'WMA', 'SMA', 'STD',
    'STDDEV', 'VAR', 'DECAY_LINEAR', 'SLOPE', 'SUM', 'TS_MIN', 'TS_MAX', 'HHV', 'LLV',
]


def _check_window(name, window, argument="window"):
    """Refuses, naming the operator ``name`` and its ``argument``, a window
    that is not a whole number (5.0 is one). A window below 1 builds a node,
    whose evaluation refuses it (see ``_kernel_window``)."""
    if isinstance(window, (bool, np.bool_)) or not isinstance(window, Real):
        raise TypeError("{}: {} must be a whole number of days, got {!r} of type {}".format(
            name, argument, window, type(window).__name__))
    if not isinstance(window, Integral) and not float(window).is_integer():
        raise ValueError("{}: {} must be a whole number of days, got {}".format(
            name, argument, _operand_text(window)))


def _whole(window):
    # a whole float, or a numpy integer, counts as its int
    return int(window)


def _kernel_window(func, window):
    """The window that ``func`` is called with: a whole number from 1 up."""
    window = _whole(window)
    if window < 1:
        raise ValueError("{}: window must be at least 1, got {}".format(_operator_name(func), _operand_text(window)))
    return window


class RollingWindowFactor(AbstractFactor):
    """滑动窗口因子类

    Parameters
    ----------
    func : function
        函数
    window : int
        窗口大小，正整数（整数值的浮点数如 5.0 按 5 计）
    factor : velmora.interface.AbstractFactor
    """

    def __init__(self, func, window, factor):
        assert isinstance(factor, AbstractFactor), _not_a_factor(_operator_name(func), "factor", factor)
        _check_window(_operator_name(func), window)
        self._func = func
        self._factor = factor
        self._window = window

    @property
    def dependencies(self):
        return self._factor.dependencies

    @property
    def expr(self):
        return self._func, (self._factor.expr, _kernel_window(self._func, self._window))

    @property
    def shift(self):
        return _whole(self._window) - 1 + self._factor.shift

    def __repr__(self):
        return "{}({!r}, {})".format(self._func.__name__, self._factor, self._window)


class CombinedRollingWindowFactor(AbstractFactor):
    """组合滑动因子类

    Parameters
    ----------
    func : function
    window : int
    args : velmora.interface.AbstractFactor

    Note
    ----
    args中所有参数都必须为AbstractFactor的子类对象
    """

    def __init__(self, func, window, *args):
        for i, arg in enumerate(args):
            assert isinstance(arg, AbstractFactor), _not_a_factor(_operator_name(func), _operand_name(func, i), arg)
        _check_window(_operator_name(func), window)
        max_shift = max(arg.shift for arg in args)

        def shift_if_need(arg):
            if arg.shift < max_shift:
                return ShiftedFactor(arg, max_shift - arg.shift)
            return arg

        self._func = func
        self._window = window
        self._factors = [shift_if_need(arg) for arg in args]
        self._shift = max_shift + _whole(window) - 1

    @property
    def expr(self):
        return self._func, (_kernel_window(self._func, self._window),) + tuple(f.expr for f in self._factors)

    @property
    def shift(self):
        return self._shift

    @property
    def dependencies(self):
        return list(chain.from_iterable(f.dependencies for f in self._factors))

    def __repr__(self):
        return "{}({})".format(self._func.__name__, ", ".join(repr(f) for f in self._factors))


# The native kernels take aligned 1-D float64 arrays and a window in 1..len; every
# other input (bool, integers, float32, pandas objects, odd windows) runs the numpy
# formula. A native kernel returns None where numpy could have warned (0/0, x/0,
# overflow, inf - inf, and underflow, which numpy reports only when the caller
# asks for it): the numpy formula then runs and gives the same numbers along
# with whatever numpy's error state makes of them.

def _window(n):
    if isinstance(n, (bool, np.bool_)) or not isinstance(n, (int, np.integer)):
        return None
    return int(n)


def _native_ok(x, n):
    w = _window(n)
    if (w is None or type(x) is not np.ndarray or x.ndim != 1 or x.dtype != np.float64
            or not x.flags.aligned or x.strides[0] % 8):
        return None
    return w if 1 <= w <= x.shape[0] else None


def _native_pair_ok(window, a, b):
    w = _native_ok(a, window)
    if w is None or _native_ok(b, window) is None or a.shape != b.shape:
        return None
    return w


def _native_form(kernel, *args):
    """The native kernel's answer for ``kernel(*args)``, or None: then the numpy formula runs."""
    name, kind, extra = _NATIVE[kernel]
    if kind == "pair":
        window, a, b = args
        w = _native_pair_ok(window, a, b)
        return None if w is None else getattr(_native, name)(a, b, w)
    x, n = args
    w = _native_ok(x, n)
    if w is None:
        return None
    more = extra(n) if kind == "single" and extra is not None else ()
    result = getattr(_native, name)(x, w, *more)
    if kind == "extreme":
        result = _numpy_zero_signs(result, x, w, extra)
    return result


def _numpy_zero_signs(result, x, w, reduce):
    # Which zero numpy's min/max returns from a window holding both 0.0 and
    # -0.0 depends on its loop over that window's memory layout; when the
    # series holds both, numpy settles the zero windows over the same view.
    zero = result == 0
    if zero.any():
        signs = np.signbit(x[x == 0])
        if signs.any() and not signs.all():
            result[zero] = reduce(rolling_window(x, w), axis=1)[zero]
    return result


def count(x, window):
    result = _native_form(count, x, window)
    if result is not None:
        return result
    b = x if x.dtype == bool else x.astype(bool)
    return np.sum(rolling_window(b, window), axis=1)


def ts_rank(x, window):
    result = _native_form(ts_rank, x, window)
    if result is not None:
        return result
    r = rolling_window(x, window)
    # stable sorts: among equal values the newest ranks highest
    rank = r.argsort(axis=-1, kind='stable').argsort(axis=-1, kind='stable')[:, -1]
    return rank / window


def product(s, window):
    result = _native_form(product, s, window)
    if result is not None:
        return result
    return np.prod(rolling_window(s, window), axis=1)


def ma(x, n):
    result = _native_form(ma, x, n)
    if result is not None:
        return result
    return rolling_window(x, n).mean(axis=1)


def _ema_weights(n):
    alpha = 2.0 / (n + 1)
    return alpha * (1 - alpha) ** np.arange(n - 1, -1, -1.0)


def _wma_weights(n):
    return 2 * np.arange(1, n + 1) / (n * (n + 1))


def ema(x, n):
    result = _native_form(ema, x, n)
    if result is not None:
        return result
    rx = rolling_window(x, n)
    return (rx * _ema_weights(n)).sum(axis=1)


def wma(x, n):
    result = _native_form(wma, x, n)
    if result is not None:
        return result
    rx = rolling_window(x, n)
    return (rx * _wma_weights(n)).sum(axis=1)


def std(x, n):
    result = _native_form(std, x, n)
    if result is not None:
        return result
    rx = rolling_window(x, n)
    return rx.std(axis=1)


def var(x, n):
    result = _native_form(var, x, n)
    if result is not None:
        return result
    rx = rolling_window(x, n)
    return rx.var(axis=1)


def _slope_terms(n):
    x = np.arange(n, dtype=float)
    sumx = x.sum()
    sumxsqr = n * (n - 1) * (2 * n - 1) / 6
    return x, sumx, sumx * sumx - n * sumxsqr


def slope(y, n):
    result = _native_form(slope, y, n)
    if result is not None:
        return result
    x, sumx, divisor = _slope_terms(n)
    ry = rolling_window(y, n)
    return (ry.sum(axis=1) * sumx - n * (ry * x).sum(axis=1)) / divisor


def sum(x, n):
    result = _native_form(sum, x, n)
    if result is not None:
        return result
    rx = rolling_window(x, n)
    return rx.sum(axis=1)


def ts_min(x, n):
    result = _native_form(ts_min, x, n)
    if result is not None:
        return result
    rx = rolling_window(x, n)
    return rx.min(axis=1)


def ts_max(x, n):
    result = _native_form(ts_max, x, n)
    if result is not None:
        return result
    rx = rolling_window(x, n)
    return rx.max(axis=1)


def ts_argmax(x, n):
    result = _native_form(ts_argmax, x, n)
    if result is not None:
        return result
    return rolling_window(x, n).argmax(axis=-1).astype(float)


def ts_argmin(x, n):
    result = _native_form(ts_argmin, x, n)
    if result is not None:
        return result
    return rolling_window(x, n).argmin(axis=-1).astype(float)


def avedev(s, window):
    result = _native_form(avedev, s, window)
    if result is not None:
        return result
    rw = rolling_window(s, window)
    return np.abs(rw.T - rw.mean(axis=1)).T.mean(axis=1)


def zscore(s, window):
    result = _native_form(zscore, s, window)
    if result is not None:
        return result
    rw = rolling_window(s, window)
    return (s[window - 1:] - rw.mean(axis=1)) / rw.std(axis=1)


def _skew_terms(n):
    return n > 2, (n * (n - 1)) ** 0.5 / (n - 2) if n > 2 else 0.0


def skew(s, n):
    result = _native_form(skew, s, n)
    if result is not None:
        return result
    s3 = s * s * s
    rw = rolling_window(s, n)
    rw3 = rolling_window(s3, n)
    u = rw.mean(axis=1)
    u3 = rw3.mean(axis=1)
    sd = rw.std(axis=1, ddof=0)
    result = (u3 - 3 * u * sd * sd - u * u * u) / (sd * sd * sd)
    if n > 2:
        c = (n * (n - 1)) ** 0.5 / (n - 2)
        result = c * result
    return result


def kurt(s, n):
    if n == 1:
        return np.full(len(s), -3.0, dtype=s.dtype)
    elif n == 2:
        return np.full(len(s) - 1, -2.0, dtype=s.dtype)
    elif n == 3:
        return np.full(len(s) - 2, -1.5, dtype=s.dtype)
    result = _native_form(kurt, s, n)
    if result is not None:
        return result
    rw = rolling_window(s, n)
    r = rw - rw.mean(axis=1)[:, None]
    r2 = r ** 2
    m2 = np.sum(r2, axis=1) / n
    m4 = np.sum(r2 ** 2, axis=1) / n
    return 1.0 / ((n - 2) * (n - 3)) * ((n ** 2 - 1.0) * m4 / m2 ** 2 - 3 * (n - 1) * (n - 1))


# A window whose variance is at most 16 * w * eps times its mean square holds
# only rounding residue of its values, not a spread: correlation and regression
# give NaN there, as they do for an exactly flat window.
_RESIDUE = 16 * 2.0 ** -52


def _residue(var, x, window):
    return var <= _RESIDUE * window * rolling_window(x * x, window).mean(axis=1)


def covariance(window, a, b):
    result = _native_form(covariance, window, a, b)
    if result is not None:
        return result
    ab = a * b
    wa = rolling_window(a, window)
    wb = rolling_window(b, window)
    wab = rolling_window(ab, window)
    return wab.mean(axis=1) - wa.mean(axis=1) * wb.mean(axis=1)


def correlation(window, a, b):
    result = _native_form(correlation, window, a, b)
    if result is not None:
        return result
    ab = a * b
    wa = rolling_window(a, window)
    wb = rolling_window(b, window)
    wab = rolling_window(ab, window)
    sd_a = wa.std(axis=1, ddof=0)
    sd_b = wb.std(axis=1, ddof=0)
    result = (wab.mean(axis=1) - wa.mean(axis=1) * wb.mean(axis=1)) / (sd_a * sd_b)
    result[_residue(sd_a * sd_a, a, window) | _residue(sd_b * sd_b, b, window)] = np.nan
    return result


def regression(window, x, y):
    result = _native_form(regression, window, x, y)
    if result is not None:
        return result
    xy = x * y
    xx = x * x
    wx = rolling_window(x, window)
    wy = rolling_window(y, window)
    wxy = rolling_window(xy, window)
    wxx = rolling_window(xx, window)
    mx = wx.mean(axis=1)
    my = wy.mean(axis=1)
    sxy = wxy.sum(axis=1) - mx * my * window
    sxx = wxx.sum(axis=1) - mx * mx * window
    result = sxy / sxx
    result[sxx / window <= _RESIDUE * window * wxx.mean(axis=1)] = np.nan
    return result


# Each kernel's native form: kernel -> (native name, kind, what follows the
# window in the native call: a function of the window, or for an extreme the
# numpy reduction that settles signed zeros). Kernels run it through
# ``_native_form``; the engine's whole-panel evaluation runs its "_segments"
# twin over every instrument at once and hands a segment whose native run
# raised a floating-point exception that numpy would act on back to the
# kernel itself.
_NATIVE = {
    count: ("count", "single", None),
    ts_rank: ("rank", "single", None),
    product: ("product", "single", None),
    ma: ("mean", "single", None),
    ema: ("weighted_sum", "single", lambda n: (_ema_weights(n),)),
    wma: ("weighted_sum", "single", lambda n: (_wma_weights(n),)),
    std: ("std", "single", None),
    var: ("var", "single", None),
    slope: ("slope", "single", lambda n: tuple(float(v) for v in _slope_terms(n)[1:])),
    sum: ("sum", "single", None),
    ts_min: ("min", "extreme", np.min),
    ts_max: ("max", "extreme", np.max),
    ts_argmax: ("argmax", "single", None),
    ts_argmin: ("argmin", "single", None),
    avedev: ("avedev", "single", None),
    zscore: ("zscore", "single", None),
    skew: ("skew", "single", _skew_terms),
    kurt: ("kurt", "kurt", None),
    covariance: ("covariance", "pair", None),
    correlation: ("correlation", "pair", None),
    regression: ("regression", "pair", None),
}


def COUNT(factor, window):
    """滑动真值计数

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(count, window, factor)


def TS_RANK(factor, window):
    """滑动排序（在时间序列上）

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(ts_rank, window, factor)


def EVERY(factor, window):
    """滑动计数全部为真

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.interface.BinaryCombinedFactor
    """
    assert isinstance(factor, AbstractFactor), _not_a_factor("EVERY", "factor", factor)
    _check_window("EVERY", window)
    return BinaryCombinedFactor(np.equal, COUNT(factor, window), window)


def PRODUCT(factor, window):
    """滑动乘积

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(product, window, factor)


def COVARIANCE(a, b, window):
    """滑动协方差

    Parameters
    ----------
    a : velmora.interface.AbstractFactor
    b : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.CombinedRollingWindowFactor
    """
    return CombinedRollingWindowFactor(covariance, window, a, b)


def CORRELATION(a, b, window):
    """滑动皮尔逊相关系数

    Parameters
    ----------
    a : velmora.interface.AbstractFactor
    b : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.CombinedRollingWindowFactor
    """
    return CombinedRollingWindowFactor(correlation, window, a, b)


def TS_REGRESSION(Y, X, window):
    """滑动拟合回归

    Parameters
    ----------
    Y : velmora.interface.AbstractFactor
    X : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.CombinedRollingWindowFactor
    """
    return CombinedRollingWindowFactor(regression, window, X, Y)


def TS_ZSCORE(factor, window):
    """滑动z分数

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(zscore, window, factor)


def TS_SKEW(factor, window):
    """滑动偏度

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(skew, window, factor)


def TS_KURT(factor, window):
    """滑动峰度

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(kurt, window, factor)


def AVEDEV(factor, window):
    """滑动平均绝对离差

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(avedev, window, factor)


def TS_ARGMAX(factor, n):
    """滑动最大值索引

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor

    See also
    --------
    TS_ARGMIN : vice versa
    """
    return RollingWindowFactor(ts_argmax, n, factor)


def TS_ARGMIN(factor, n):
    """滑动最小值索引

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor

    See also
    --------
    TS_ARGMAX : vice versa
    """
    return RollingWindowFactor(ts_argmin, n, factor)


def MA(factor, window):
    """
    简单移动平均

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(ma, window, factor)


def EMA(factor, window):
    """
    指数移动平均 (平滑系数=2)

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(ema, window, factor)


def WMA(factor, window):
    """
    加权移动平均

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(wma, window, factor)


def STD(factor, window):
    """
    移动标准差

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(std, window, factor)


def VAR(factor, window):
    """
    移动方差

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(var, window, factor)


def SLOPE(factor, window):
    """
    滑动线性拟合斜率

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(slope, window, factor)


def SUM(factor, window):
    """
    滑动求和

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(sum, window, factor)


def TS_MIN(factor, window):
    """
    滑动最小值

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(ts_min, window, factor)


def TS_MAX(factor, window):
    """
    滑动最大值

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
    window : int

    Returns
    -------
    velmora.rolling.RollingWindowFactor
    """
    return RollingWindowFactor(ts_max, window, factor)


COV = COVARIANCE
CORR = CORRELATION
SMA = MA
DECAY_LINEAR = WMA
STDDEV = STD
HHV = TS_MAX
LLV = TS_MIN

# kernel -> the operator named in the errors about its window and operands
_OPERATORS.update({
    count: "COUNT", ts_rank: "TS_RANK", product: "PRODUCT", covariance: "COVARIANCE",
    correlation: "CORRELATION", regression: "TS_REGRESSION", zscore: "TS_ZSCORE", skew: "TS_SKEW",
    kurt: "TS_KURT", avedev: "AVEDEV", ts_argmax: "TS_ARGMAX", ts_argmin: "TS_ARGMIN", ma: "MA",
    ema: "EMA", wma: "WMA", std: "STD", var: "VAR", slope: "SLOPE", sum: "SUM", ts_min: "TS_MIN",
    ts_max: "TS_MAX",
})

# the operands of the two-series kernels, as their operators name them
_OPERANDS = {covariance: ("a", "b"), correlation: ("a", "b"), regression: ("X", "Y")}


def _operand_name(func, i):
    names = _OPERANDS.get(func, ())
    return names[i] if i < len(names) else "args[{}]".format(i)
