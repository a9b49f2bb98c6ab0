from numbers import Real as _Real

import numpy as np

from .interface import (UnaryCombinedFactor, BinaryCombinedFactor, AbstractFactor, CombinedFactor, _OPERATORS,
                        _not_a_factor, _operand_text, _whole_count)
from .utils import FixShift, rolling_window
from .exception import VelmoraUserException
from ._zelvo import zelvo, zelvo_array

__all__ = [
    'AS_FLOAT', 'ABS', 'SIGN', 'LOG', 'EXP', 'EQUAL', 'SIGNEDPOWER', 'REF', 'DELAY', 'DELTA',
    'PCT_CHANGE', 'MIN', 'FMIN', 'MAX', 'FMAX', 'IF', 'CROSS', 'TS_FILLNA', 'ZELVO', 'SMA_CN', 'EMA_CN',
]

ABS = abs


def as_float(s):
    """转换为 float64

    :param s: np.ndarray 或 pd.Series; 常量时为数值
    :return: 已是 float64 时返回 s 本身, 否则返回 float64 副本
    """
    # a constant node hands its kernel a plain number
    if not hasattr(s, 'dtype') and isinstance(s, (int, float)):
        return float(s)
    if s.dtype == float:
        return s
    return s.astype(float)


def AS_FLOAT(factor):
    """转换为浮点数

    :param factor: 因子
    :return: UnaryCombinedFactor
    """
    return UnaryCombinedFactor(as_float, factor)


def SIGN(factor):
    """符号函数: 负数为 -1, 0 为 0, 正数为 1, NaN 为 NaN

    :param factor: 因子
    :return: UnaryCombinedFactor
    """
    return UnaryCombinedFactor(np.sign, factor)


def LOG(factor):
    """自然对数

    :param factor: 因子
    :return: UnaryCombinedFactor
    """
    return UnaryCombinedFactor(np.log, factor)


def EXP(factor):
    """自然指数

    :param factor: 因子
    :return: UnaryCombinedFactor
    """
    return UnaryCombinedFactor(np.exp, factor)


def EQUAL(left, right):
    """逐元素判断是否相等

    :param left: 数值或因子
    :param right: 数值或因子
    :return: 数值或 BinaryCombinedFactor
    """
    if isinstance(left, AbstractFactor) or isinstance(right, AbstractFactor):
        return BinaryCombinedFactor(np.equal, left, right)
    if left != left:
        return left
    if right != right:
        return right
    return left == right


def SIGNEDPOWER(x, e):
    """带符号的幂: sign(x) * abs(x) ** e

    :param x: 因子
    :param e: 数值或因子
    :return: BinaryCombinedFactor
    """
    assert isinstance(x, AbstractFactor), _not_a_factor("SIGNEDPOWER", "x", x)
    return SIGN(x) * (ABS(x) ** e)


class RefFactor(AbstractFactor):
    """沿时间序列平移因子值的因子类, 取 n 个交易日之前的值

    :param factor: 因子
    :param n: 向前平移的交易日数
    """

    def __init__(self, factor, n):
        assert isinstance(factor, AbstractFactor), _not_a_factor("REF", "factor", factor)
        self._factor = factor
        self._n = n

    @staticmethod
    def _ref(s, n):
        # a constant node hands its kernel a plain number: it is the same every day
        if isinstance(s, (int, float, np.number, np.bool_)):
            return s
        if isinstance(s, np.ndarray) and s.ndim == 0:
            return s
        return s[:max(len(s) - n, 0)]

    @property
    def expr(self):
        return RefFactor._ref, (self._factor.expr, self._n)

    @property
    def dependencies(self):
        return self._factor.dependencies

    @property
    def shift(self):
        return self._n + self._factor.shift

    def __repr__(self):
        return "REF({!r}, {})".format(self._factor, self._n)


def REF(factor, shift):
    """取因子 shift 个交易日之前的值

    :param factor: 因子
    :param shift: int (numpy 整数亦可), 向前平移的交易日数, 不小于 0
    :return: RefFactor, shift 为 0 时返回 factor 本身
    """
    shift = _lag("REF", "shift", shift)
    if shift == 0:
        return factor
    return RefFactor(factor, shift)


DELAY = REF


def _lag(operator, name, value):
    """A lag in traded days as an int: a whole number from 0, a numpy integer
    too. The refusal is an AssertionError, as the lag's check always was,
    but for what is no number (a TypeError)."""
    return _whole_count(value, "{}: {}".format(operator, name), 0, error=AssertionError)


def DELTA(x, d):
    """差分: x - REF(x, d)

    :param x: 因子
    :param d: int, 交易日数
    :return: BinaryCombinedFactor
    """
    return x - REF(x, _lag("DELTA", "d", d))


def PCT_CHANGE(factor, n):
    """变化率: factor / REF(factor, n) - 1

    :param factor: 因子
    :param n: int, 交易日数
    :return: BinaryCombinedFactor
    """
    return factor / REF(factor, _lag("PCT_CHANGE", "n", n)) - 1


def MIN(left, right):
    """逐元素取最小值, 有 NaN 时结果为 NaN

    :param left: 数值或因子
    :param right: 数值或因子
    :return: 数值或 BinaryCombinedFactor
    """
    if isinstance(left, AbstractFactor) or isinstance(right, AbstractFactor):
        return BinaryCombinedFactor(np.minimum, left, right)
    if left != left:
        return left
    if right != right:
        return right
    return left if left < right else right


def FMIN(left, right):
    """逐元素取最小值, 尽可能忽略 NaN

    :param left: 数值或因子
    :param right: 数值或因子
    :return: 数值或 BinaryCombinedFactor
    """
    if isinstance(left, AbstractFactor) or isinstance(right, AbstractFactor):
        return BinaryCombinedFactor(np.fmin, left, right)
    if left != left:
        return right
    if right != right:
        return left
    return left if left < right else right


def MAX(left, right):
    """逐元素取最大值, 有 NaN 时结果为 NaN

    :param left: 数值或因子
    :param right: 数值或因子
    :return: 数值或 BinaryCombinedFactor
    """
    if isinstance(left, AbstractFactor) or isinstance(right, AbstractFactor):
        return BinaryCombinedFactor(np.maximum, left, right)
    if left != left:
        return left
    if right != right:
        return right
    return left if left > right else right


def FMAX(left, right):
    """逐元素取最大值, 尽可能忽略 NaN

    :param left: 数值或因子
    :param right: 数值或因子
    :return: 数值或 BinaryCombinedFactor
    """
    if isinstance(left, AbstractFactor) or isinstance(right, AbstractFactor):
        return BinaryCombinedFactor(np.fmax, left, right)
    if left != left:
        return right
    if right != right:
        return left
    return left if left > right else right


def IF(condition, true_value, false_value):
    """条件选择: condition 为真时取 true_value, 否则取 false_value

    true_value 与 false_value 至少应有一个为组合因子.

    :param condition: 因子或数值
    :param true_value: 因子或数值
    :param false_value: 因子或数值
    :return: CombinedFactor, 或 true_value / false_value 之一
    """
    if isinstance(condition, AbstractFactor):
        return CombinedFactor(np.where, condition, true_value, false_value)
    return true_value if condition else false_value


def cross(s1, s2):
    if not isinstance(s1, np.ndarray):
        s1 = np.repeat(s1, len(s2))
    elif not isinstance(s2, np.ndarray):
        s2 = np.repeat(s2, len(s1))
    r1 = s1[1:] > s2[1:]
    r2 = s1[:-1] <= s2[:-1]
    return r1 & r2


def CROSS(f1, f2):
    """上穿: 当日 f1 大于 f2, 且前一交易日 f1 不大于 f2

    :param f1: 因子或数值
    :param f2: 因子或数值
    :return: velmora.utils.FixShift
    """
    if not isinstance(f1, AbstractFactor) and not isinstance(f2, AbstractFactor):
        raise VelmoraUserException("CROSS: at least one factor expected, got two number: {} {}".format(f1, f2))
    return FixShift(CombinedFactor(cross, f1, f2), 1)


def fillna_value(s, v):
    return np.where(np.isnan(s), v, s)


def fillna_mean(s, n):
    mask = np.isnan(s[n - 1:])
    if not mask.any():
        return s
    s_r = rolling_window(s, n)
    s_mean = np.nanmean(s_r, axis=1)
    s1 = s.copy()
    s1[n - 1:][mask] = s_mean[mask]
    return s1


def fillna_forward(s, n):
    flag = np.isnan(s)
    if not flag.any():
        return s
    r = np.arange(len(s))
    r1 = r.copy()
    r1[flag] = 0
    r2 = np.maximum.accumulate(r1)
    last_non_nan = r - r2
    good_nan = flag & (last_non_nan <= n)
    s1 = s.copy()
    s1[good_nan] = np.take(s, r2[good_nan])
    return s1


FILLNA_METHODS = {
    'value': fillna_value,
    'forward': fillna_forward,
    'MA': fillna_mean,
}


def TS_FILLNA(factor, nv, method='value'):
    """时间序列填充缺失值

    :param factor: 因子
    :param nv: method 为 'value' 时为填充值; 为 'forward' 时为最多连续填充的个数;
        为 'MA' 时为均值窗口长度; 后两者须为大于 0 的整数
    :param method: str, 'value', 'forward' 或 'MA'
    :return: UnaryCombinedFactor
    """
    if method not in FILLNA_METHODS:
        raise ValueError("TS_FILLNA: method should be one of {}, got {}".format(list(FILLNA_METHODS), method))
    if method in ('forward', 'MA'):
        try:
            nv = _whole_count(nv, "TS_FILLNA: nv", 1)
        except (TypeError, ValueError):
            raise ValueError("TS_FILLNA: nv should be an int greater than 0, got {}".format(nv)) from None
    return UnaryCombinedFactor(FILLNA_METHODS[method], factor, nv)


def _average_weight(operator, factor, weight, source):
    """A number ``weight`` as a float. Refuses, naming ``operator``, a weight
    outside (0, 1], where the recursion is no average, and then a ``factor``
    that is none; ``source`` says how the caller's arguments gave the weight."""
    weight = float(weight)
    if not 0.0 < weight <= 1.0:
        raise ValueError("{}: the weight {}, from {}, is outside (0, 1]: a moving average needs a weight "
                         "above 0 and at most 1".format(operator, weight, source))
    assert isinstance(factor, AbstractFactor), _not_a_factor(operator, "factor", factor)
    return weight


def _average_parameters(operator, **parameters):
    """Refuses, naming ``operator``, a parameter that is neither a number nor a
    factor (the TypeError its arithmetic gave, with a message). A boolean is
    no number here: True would read as 1."""
    for name, value in parameters.items():
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (_Real, AbstractFactor)):
            raise TypeError("{}: {} must be a number or a factor, got {} of type {}".format(
                operator, name, _operand_text(value), type(value).__name__))


def ZELVO(factor, alpha):
    """动态移动平均: Y = alpha * X + (1 - alpha) * Y'

    :param factor: 因子
    :param alpha: 数值或因子, 平滑系数; 数值须在 (0, 1] 内
    :return: CombinedFactor
    """
    _average_parameters("ZELVO", alpha=alpha)
    if isinstance(alpha, AbstractFactor):
        return CombinedFactor(zelvo_array, factor, alpha)
    return CombinedFactor(zelvo, factor, _average_weight("ZELVO", factor, alpha, "alpha=" + _operand_text(alpha)))


def SMA_CN(factor, N, M):
    """中国式简单移动平均: Y = (M * X + (N - M) * Y') / N

    :param factor: 因子
    :param N: int, 窗口参数
    :param M: int, 权重参数; 数值时 M / N 须在 (0, 1] 内
    :return: CombinedFactor
    """
    _average_parameters("SMA_CN", N=N, M=M)
    weight = 1.0 * M / N
    if not isinstance(weight, AbstractFactor):
        _average_weight("SMA_CN", factor, weight, "M / N with N={}, M={}".format(_operand_text(N), _operand_text(M)))
    return ZELVO(factor, weight)


def EMA_CN(factor, N):
    """中国式指数移动平均: Y = (2 * X + (N - 1) * Y') / (N + 1)

    :param factor: 因子
    :param N: int, 窗口参数; 数值时须不小于 1
    :return: CombinedFactor
    """
    _average_parameters("EMA_CN", N=N)
    weight = 2.0 / (N + 1)
    if not isinstance(weight, AbstractFactor):
        _average_weight("EMA_CN", factor, weight, "2 / (N + 1) with N=" + _operand_text(N))
    return ZELVO(factor, weight)


# kernel -> the operator named in the errors about its operands
_OPERATORS.update({
    as_float: "AS_FLOAT", np.sign: "SIGN", np.log: "LOG", np.exp: "EXP", fillna_value: "TS_FILLNA",
    fillna_forward: "TS_FILLNA", fillna_mean: "TS_FILLNA", zelvo: "ZELVO", zelvo_array: "ZELVO",
})
