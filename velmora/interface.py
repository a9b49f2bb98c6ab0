from itertools import chain
from numbers import Integral as _Integral, Number as _Number

import numpy as np
import pandas as pd

import tessavo
from velmora.exception import VelmoraUserException, InvalidUserFactor


def _func_name(func):
    # numpy 2 renamed true_divide to divide; formula texts keep the old name.
    if func is np.true_divide:
        return "true_divide"
    return func.__name__


def _operand_text(value):
    # numpy 2 scalars repr as "np.float64(2.5)"; texts show them as plain numbers.
    if isinstance(value, np.generic):
        return str(value)
    return repr(value)


def _whole_count(value, name, least=0, most=None, error=ValueError):
    """``value`` as an int, for a count or a lag: an int or a numpy integer (a
    count taken from an array is one) from ``least`` up to ``most``. Refuses,
    naming ``name`` (as "REF: shift"), anything else: a boolean (True would
    read as 1), a float, even a whole one, and an integer out of range with
    ``error``; what is no number with TypeError."""
    bound = "from {} to {}".format(least, most) if most is not None else ">= {}".format(least)
    boolean = isinstance(value, (bool, np.bool_))
    if isinstance(value, _Integral) and not boolean:
        count = int(value)
        if count >= least and (most is None or count <= most):
            return count
        raise error("{} must be an integer {}, got {}".format(name, bound, count))
    got = "{} of type {}".format(_operand_text(value), type(value).__name__)
    if boolean or isinstance(value, _Number):
        raise error("{} must be an integer {}, got {}".format(name, bound, got))
    raise TypeError("{} must be an integer {}, got {}".format(name, bound, got))


# kernel -> the operator that builds its nodes; the operator modules add theirs
_OPERATORS = {}


def _operator_name(func):
    return _OPERATORS.get(func) or getattr(func, "__name__", repr(func))


def _not_a_factor(operator, argument, *values):
    """The message for ``values``, given as ``argument`` of ``operator`` where a
    factor goes; a field name gets the leaf that names it."""
    got = ", ".join("{} of type {}".format(_operand_text(v), type(v).__name__) for v in values)
    text = "{}: {} must be a factor, got {}".format(operator, argument, got or "none")
    names = [v for v in values if isinstance(v, str)]
    if names:
        text += '; for the field, pass Factor("{}")'.format(names[0])
    return text


def _check_flags(error=ValueError, /, **flags):
    """Refuse with ``error`` a yes/no argument that is not True or False (numpy's
    booleans pass): the text "False" or a number would be read by its truth."""
    for name, value in flags.items():
        if not isinstance(value, (bool, np.bool_)):
            raise error("{}: expect True or False, got {!r}".format(name, value))


class AbstractFactor:
    @property
    def expr(self):
        raise NotImplementedError

    @property
    def dependencies(self):
        raise NotImplementedError

    @property
    def shift(self):
        raise NotImplementedError

    def __abs__(self):
        return UnaryCombinedFactor(np.abs, self)

    def __add__(self, other):
        return BinaryCombinedFactor(np.add, self, other)

    __radd__ = __add__

    def __sub__(self, other):
        return BinaryCombinedFactor(np.subtract, self, other)

    def __rsub__(self, other):
        return BinaryCombinedFactor(np.subtract, other, self)

    def __mul__(self, other):
        return BinaryCombinedFactor(np.multiply, self, other)

    __rmul__ = __mul__

    def __truediv__(self, other):
        return BinaryCombinedFactor(np.true_divide, self, other)

    def __rtruediv__(self, other):
        return BinaryCombinedFactor(np.true_divide, other, self)

    def __floordiv__(self, other):
        return BinaryCombinedFactor(np.floor_divide, self, other)

    def __rfloordiv__(self, other):
        return BinaryCombinedFactor(np.floor_divide, other, self)

    def __mod__(self, other):
        return BinaryCombinedFactor(np.mod, self, other)

    def __rmod__(self, other):
        return BinaryCombinedFactor(np.mod, other, self)

    def __pow__(self, other):
        return BinaryCombinedFactor(np.power, self, other)

    def __rpow__(self, other):
        return BinaryCombinedFactor(np.power, other, self)

    def __pos__(self):
        return self

    def __neg__(self):
        return UnaryCombinedFactor(np.negative, self)

    def __lt__(self, other):
        return BinaryCombinedFactor(np.less, self, other)

    def __le__(self, other):
        return BinaryCombinedFactor(np.less_equal, self, other)

    def __gt__(self, other):
        return BinaryCombinedFactor(np.greater, self, other)

    def __ge__(self, other):
        return BinaryCombinedFactor(np.greater_equal, self, other)

    def __ne__(self, other):
        return BinaryCombinedFactor(np.not_equal, self, other)

    def __and__(self, other):
        return BinaryCombinedFactor(np.logical_and, self, other)

    def __or__(self, other):
        return BinaryCombinedFactor(np.logical_or, self, other)

    def __xor__(self, other):
        return BinaryCombinedFactor(np.logical_xor, self, other)

    def __invert__(self):
        return UnaryCombinedFactor(np.logical_not, self)

    def __bool__(self):
        raise VelmoraUserException("please use IF instead")


class ConstantFactor(AbstractFactor):
    """常量因子

    :param value: 常量值, number_like, int, float, str, object
    """

    def __init__(self, value):
        if isinstance(value, (pd.DataFrame, pd.Series)):
            self._value = value.values
        elif isinstance(value, np.ndarray):
            self._value = value
        else:
            try:
                self._value = float(value)
            except ValueError:
                raise ValueError("invalid constant value {}".format(value))

    @property
    def expr(self):
        return self._value

    @property
    def dependencies(self):
        return []

    @property
    def shift(self):
        return 0

    def __repr__(self):
        # a constant operand of a combined node shows in its formula as its value
        return _operand_text(self._value)


class UnaryCombinedFactor(AbstractFactor):
    """单操作数组合因子

    :param func: 算子函数
    :param factor: 因子
    :param args: 传给算子函数的其他参数
    """

    def __init__(self, func, factor, *args):
        assert isinstance(factor, AbstractFactor), _not_a_factor(_operator_name(func), "factor", factor)
        self._func = func
        self._factor = factor
        self._args = args

    @property
    def shift(self):
        return self._factor.shift

    @property
    def expr(self):
        return self._func, (self._factor.expr,) + self._args

    @property
    def dependencies(self):
        return self._factor.dependencies

    def __repr__(self):
        return "{}({!r})".format(_func_name(self._func), self._factor)


class ShiftedFactor(AbstractFactor):
    """平移因子, 去掉前 n 个值

    :param factor: 因子
    :param n: 去掉的值个数
    """

    def __init__(self, factor, n):
        assert isinstance(factor, AbstractFactor), _not_a_factor("ShiftedFactor", "factor", factor)
        self._factor = factor
        self._n = n

    @property
    def shift(self):
        return self._factor.shift + self._n

    @property
    def dependencies(self):
        return self._factor.dependencies

    @staticmethod
    def _shift(series, n):
        # a constant is the same on every day: nothing to drop
        if isinstance(series, (int, float, np.number, np.bool_)):
            return series
        if isinstance(series, np.ndarray) and series.ndim == 0:
            return series
        try:
            values = series.values
        except Exception:
            return series[n:]
        return values[n:]

    @property
    def expr(self):
        return ShiftedFactor._shift, (self._factor.expr, self._n)

    def __repr__(self):
        return "shift({!r}, {})".format(self._factor, self._n)


class BinaryCombinedFactor(AbstractFactor):
    """双操作数组合因子

    :param func: 算子函数, 接受两个参数
    :param arg1: 第一个操作数
    :param arg2: 第二个操作数, arg1 与 arg2 至少有一个是因子
    """

    def __init__(self, func, arg1, arg2):
        is_factor1 = isinstance(arg1, AbstractFactor)
        is_factor2 = isinstance(arg2, AbstractFactor)
        assert is_factor1 or is_factor2, _not_a_factor(_operator_name(func), "arg1 or arg2", arg1, arg2)
        self._func = func
        self._repr = "{}({}, {})".format(_func_name(func), _operand_text(arg1), _operand_text(arg2))
        if is_factor1 and is_factor2:
            shift1, shift2 = arg1.shift, arg2.shift
            if shift1 > shift2:
                self._arg1 = arg1
                self._arg2 = ShiftedFactor(arg2, shift1 - shift2)
            elif shift1 < shift2:
                self._arg1 = ShiftedFactor(arg1, shift2 - shift1)
                self._arg2 = arg2
            else:
                self._arg1 = arg1
                self._arg2 = arg2
            self._shift = max(shift1, shift2)
        elif is_factor1:
            self._arg1 = arg1
            self._arg2 = ConstantFactor(arg2)
            self._shift = arg1.shift
        else:
            self._arg1 = ConstantFactor(arg1)
            self._arg2 = arg2
            self._shift = arg2.shift

    @property
    def expr(self):
        return self._func, (self._arg1.expr, self._arg2.expr)

    @property
    def dependencies(self):
        return self._arg1.dependencies + self._arg2.dependencies

    @property
    def shift(self):
        return self._shift

    def __repr__(self):
        return self._repr


class LeafFactor(AbstractFactor):
    """叶子节点基础抽象类"""

    @property
    def expr(self):
        return self

    @property
    def dependencies(self):
        return [self]

    def __hash__(self):
        raise NotImplementedError

    @property
    def shift(self):
        return 0


class AbstractUserDefinedLeafFactor(LeafFactor):
    def execute(self, order_book_ids, start_date, end_date):
        raise NotImplementedError


class UserDefinedLeafFactor(AbstractUserDefinedLeafFactor):
    """用户自定义因子

    :param name: str, 因子名称
    :param func: 用户自定义算子, 以 (order_book_ids, start_date, end_date) 调用,
        返回 pd.DataFrame, index 为交易日序列, columns 为 order_book_ids

    示例: 周换手率因子

    >>> def get_turnover_weekly(order_book_ids, start_date, end_date):
    ...     df = tessavo.get_turnover_rate(order_book_ids, start_date, end_date,
    ...                                    fields='week', expect_df=True)
    ...     return df['week'].unstack('order_book_id')
    >>> f = UserDefinedLeafFactor('turnover_rate_weekly', get_turnover_weekly)
    >>> f
    UFactor(turnover_rate_weekly)
    """

    def __init__(self, name, func):
        self._name = name
        self._func = func

    @property
    def name(self):
        return self._name

    def execute(self, order_book_ids, start_date, end_date):
        ret = self._func(order_book_ids, start_date, end_date)
        if not isinstance(ret, pd.DataFrame):
            raise InvalidUserFactor(
                "UFactor({}): pd.DataFrame expected, got {}.".format(self._name, type(ret)))
        if ret.empty:
            raise InvalidUserFactor(
                "UFactor({}): the returned DataFrame is empty.".format(self._name))
        if not isinstance(ret.index, pd.DatetimeIndex):
            raise InvalidUserFactor(
                "UFactor({}): the index of the returned DataFrame is not a pd.DatetimeIndex.".format(
                    self._name))
        tds = tessavo.get_trading_dates(start_date, end_date)
        date_index = pd.to_datetime(tds)
        if date_index.shape != ret.index.shape or np.any(date_index != ret.index):
            raise InvalidUserFactor(
                "UFactor({}):the index of returned DataFrame does not match, "
                "expect trading dates from {} to {}".format(self._name, start_date, end_date))
        if set(ret.columns.tolist()) != set(order_book_ids):
            raise InvalidUserFactor(
                "UFactor({}): the columns of returned DataFrame does not match, "
                "expect exact order_book_ids".format(self._name))
        return ret

    def __hash__(self):
        return id(self._func)

    def __repr__(self):
        return "UFactor({})".format(self._name)


class CombinedFactor(AbstractFactor):
    """多操作数组合因子

    :param func: 组合函数
    :param args: 一个或多个操作数, 其中至少一个应为 AbstractFactor
    """

    def __init__(self, func, *args):
        self._func = func
        factors = [arg for arg in args if isinstance(arg, AbstractFactor)]
        assert factors, _not_a_factor(_operator_name(func), "one of the arguments", *args)
        self._shift = max(f.shift for f in factors)

        def shift_if_need(arg):
            if arg.shift < self._shift:
                return ShiftedFactor(arg, self._shift - arg.shift)
            return arg

        self._args = [shift_if_need(arg) if isinstance(arg, AbstractFactor) else ConstantFactor(arg)
                      for arg in args]

    @property
    def expr(self):
        return self._func, tuple(arg.expr for arg in self._args)

    @property
    def shift(self):
        return self._shift

    @property
    def dependencies(self):
        return list(chain(*(arg.dependencies for arg in self._args)))

    def __repr__(self):
        return "{}({})".format(_func_name(self._func), ", ".join(repr(arg) for arg in self._args))
