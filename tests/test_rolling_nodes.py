"""Window node types and the velmora.rolling namespace."""
import inspect

import numpy as np
import pandas as pd
import pytest

from velmora import rolling
from velmora.interface import AbstractFactor, BinaryCombinedFactor, ShiftedFactor
from velmora.leaf import Factor
from velmora.rolling import CombinedRollingWindowFactor, RollingWindowFactor

CLOSE = Factor("close")
OPEN = Factor("open")


def kernel(*args):
    return args


EXPECTED_ALL = [
    "COUNT", "TS_RANK", "EVERY", "PRODUCT", "COV", "COVARIANCE", "TS_REGRESSION", "TS_ZSCORE",
    "TS_SKEW", "TS_KURT", "AVEDEV", "TS_ARGMAX", "TS_ARGMIN", "CORR", "CORRELATION", "MA", "EMA",
    "WMA", "SMA", "STD", "STDDEV", "VAR", "DECAY_LINEAR", "SLOPE", "SUM", "TS_MIN", "TS_MAX",
    "HHV", "LLV",
]

# operator, its parameters, its kernel and the kernel's parameters
SINGLE_OPERATORS = [
    ("COUNT", ["factor", "window"], "count", ["x", "window"]),
    ("TS_RANK", ["factor", "window"], "ts_rank", ["x", "window"]),
    ("PRODUCT", ["factor", "window"], "product", ["s", "window"]),
    ("TS_ZSCORE", ["factor", "window"], "zscore", ["s", "window"]),
    ("TS_SKEW", ["factor", "window"], "skew", ["s", "n"]),
    ("TS_KURT", ["factor", "window"], "kurt", ["s", "n"]),
    ("AVEDEV", ["factor", "window"], "avedev", ["s", "window"]),
    ("TS_ARGMAX", ["factor", "n"], "ts_argmax", ["x", "n"]),
    ("TS_ARGMIN", ["factor", "n"], "ts_argmin", ["x", "n"]),
    ("MA", ["factor", "window"], "ma", ["x", "n"]),
    ("EMA", ["factor", "window"], "ema", ["x", "n"]),
    ("WMA", ["factor", "window"], "wma", ["x", "n"]),
    ("STD", ["factor", "window"], "std", ["x", "n"]),
    ("VAR", ["factor", "window"], "var", ["x", "n"]),
    ("SLOPE", ["factor", "window"], "slope", ["y", "n"]),
    ("SUM", ["factor", "window"], "sum", ["x", "n"]),
    ("TS_MIN", ["factor", "window"], "ts_min", ["x", "n"]),
    ("TS_MAX", ["factor", "window"], "ts_max", ["x", "n"]),
]

PAIR_OPERATORS = [
    ("COVARIANCE", ["a", "b", "window"], "covariance", ["window", "a", "b"]),
    ("CORRELATION", ["a", "b", "window"], "correlation", ["window", "a", "b"]),
    ("TS_REGRESSION", ["Y", "X", "window"], "regression", ["window", "x", "y"]),
]


def _params(func):
    params = inspect.signature(func).parameters.values()
    assert all(p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD for p in params)
    return [p.name for p in params]


def test_namespace():
    assert rolling.__all__ == EXPECTED_ALL
    for alias, name in [("COV", "COVARIANCE"), ("CORR", "CORRELATION"), ("SMA", "MA"),
                        ("DECAY_LINEAR", "WMA"), ("STDDEV", "STD"), ("HHV", "TS_MAX"), ("LLV", "TS_MIN")]:
        assert getattr(rolling, alias) is getattr(rolling, name)
        assert getattr(rolling, alias).__name__ == name
    star = {}
    exec("from velmora.rolling import *", star)
    assert set(star) - {"__builtins__"} == set(EXPECTED_ALL)


@pytest.mark.parametrize("op, op_params, kernel_name, kernel_params", SINGLE_OPERATORS)
def test_single_operand_operators(op, op_params, kernel_name, kernel_params):
    operator, kern = getattr(rolling, op), getattr(rolling, kernel_name)
    assert _params(operator) == op_params
    assert _params(kern) == kernel_params
    assert kern.__doc__ is None
    node = operator(**{op_params[0]: CLOSE, op_params[1]: 5})
    assert type(node) is RollingWindowFactor
    assert node.expr == (kern, (CLOSE, 5))
    assert node.expr[0] is kern
    assert node.shift == 4
    assert node.dependencies == [CLOSE]
    assert repr(node) == "{}(Factor('close'), 5)".format(kernel_name)
    assert operator(CLOSE, 5) is not node


@pytest.mark.parametrize("op, op_params, kernel_name, kernel_params", PAIR_OPERATORS)
def test_two_operand_operators(op, op_params, kernel_name, kernel_params):
    operator, kern = getattr(rolling, op), getattr(rolling, kernel_name)
    assert _params(operator) == op_params
    assert _params(kern) == kernel_params
    node = operator(CLOSE, OPEN, 10)
    assert type(node) is CombinedRollingWindowFactor
    first, second = (OPEN, CLOSE) if op == "TS_REGRESSION" else (CLOSE, OPEN)
    assert node.expr == (kern, (10, first, second))
    assert node.shift == 9
    assert node.dependencies == [first, second]
    assert repr(node) == "{}({!r}, {!r})".format(kernel_name, first, second)


def test_regression_node_gives_slope_of_y_on_x():
    node = rolling.TS_REGRESSION(CLOSE, OPEN, 3)
    func, (window, x, y) = node.expr
    assert (x, y) == (OPEN, CLOSE)
    assert func(window, np.array([1.0, 2, 3]), np.array([2.0, 4, 7]))[0] == pytest.approx(2.5)


def test_every_compares_the_count_with_the_window():
    node = rolling.EVERY(CLOSE, 3)
    assert type(node) is BinaryCombinedFactor
    func, (count_expr, window) = node.expr
    assert func is np.equal
    assert count_expr == (rolling.count, (CLOSE, 3))
    assert window == 3.0 and type(window) is float
    assert node.shift == 2
    assert node.dependencies == [CLOSE]
    assert repr(node) == "equal(count(Factor('close'), 3), 3)"


@pytest.mark.parametrize(
    "values, window, expected",
    [
        ([1, 1, 0, 1, 1], 2, [True, False, False, True]),
        ([np.nan, 1], 2, [True]),
        ([2, 0, -1], 1, [True, False, True]),
    ],
)
def test_every_values(values, window, expected):
    func, (count_expr, w) = rolling.EVERY(CLOSE, window).expr
    counts = count_expr[0](np.array(values, dtype=float), window)
    np.testing.assert_array_equal(func(counts, w), expected)


class _CountingLeaf(AbstractFactor):
    def __init__(self):
        self.reads = 0
        self.deps = [self]

    @property
    def dependencies(self):
        return self.deps

    @property
    def shift(self):
        self.reads += 1
        return 0


def test_shifts_add_up_along_a_chain():
    inner = RollingWindowFactor(kernel, 5, CLOSE)
    assert inner.shift == 4
    assert RollingWindowFactor(kernel, 3, inner).shift == 6
    assert RollingWindowFactor(kernel, 1, inner).shift == 4
    assert RollingWindowFactor(kernel, 0, CLOSE).shift == -1
    assert RollingWindowFactor(kernel, 5.0, CLOSE).shift == 4.0


def test_single_operand_node_reads_its_operand_on_every_access():
    leaf = _CountingLeaf()
    node = RollingWindowFactor(kernel, 5, leaf)
    assert node.dependencies is leaf.dependencies
    assert (node.shift, node.shift, leaf.reads) == (4, 4, 2)
    inner = rolling.MA(CLOSE, 3)
    outer = RollingWindowFactor(kernel, 2, inner)
    assert outer.expr == (kernel, ((rolling.ma, (CLOSE, 3)), 2))
    assert repr(RollingWindowFactor(kernel, 5.0, CLOSE)) == "kernel(Factor('close'), 5.0)"


def test_combined_node_aligns_its_operands():
    ma5 = rolling.MA(OPEN, 5)
    node = CombinedRollingWindowFactor(rolling.covariance, 10, CLOSE, ma5)
    shifted, kept = node._factors
    assert type(shifted) is ShiftedFactor and shifted.shift == 4 and kept is ma5
    assert list(vars(node)) == ["_func", "_window", "_factors", "_shift"]
    assert list(vars(ma5)) == ["_func", "_factor", "_window"]
    assert node.shift == 13
    func, args = node.expr
    assert func is rolling.covariance and args[0] == 10
    assert args[1] == (ShiftedFactor._shift, (CLOSE, 4))
    assert args[2] == (rolling.ma, (OPEN, 5))
    assert node.dependencies == [CLOSE, OPEN]
    assert repr(node) == "covariance(shift(Factor('close'), 4), ma(Factor('open'), 5))"


def test_combined_node_with_three_operands_and_repeats():
    two = RollingWindowFactor(kernel, 3, OPEN)
    node = CombinedRollingWindowFactor(kernel, 4, CLOSE, two, two)
    assert [type(f) for f in node._factors] == [ShiftedFactor, RollingWindowFactor, RollingWindowFactor]
    assert node._factors[1] is two and node._factors[2] is two
    assert node.shift == 2 + 4 - 1
    same = CombinedRollingWindowFactor(kernel, 2, CLOSE, CLOSE)
    assert same._factors == [CLOSE, CLOSE]
    assert same.dependencies == [CLOSE, CLOSE]
    assert same.dependencies is not same.dependencies


FIELD_HINT = '; for the field, pass Factor("close")'


# The message names the operator and its argument, and a field name gets the
# leaf that names it.
@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: RollingWindowFactor(kernel, 5, 3.0), "kernel: factor must be a factor, got 3.0 of type float"),
        (lambda: rolling.COUNT(None, 5), "COUNT: factor must be a factor, got None of type NoneType"),
        (lambda: rolling.EVERY("close", 5), "EVERY: factor must be a factor, got 'close' of type str" + FIELD_HINT),
        (lambda: rolling.EVERY("close", 2.5), "EVERY: factor must be a factor, got 'close' of type str" + FIELD_HINT),
        (lambda: rolling.MA(np.arange(3.0), 5),
         "MA: factor must be a factor, got array([0., 1., 2.]) of type ndarray"),
        (lambda: rolling.COVARIANCE(CLOSE, 2.0, 5), "COVARIANCE: b must be a factor, got 2.0 of type float"),
        (lambda: rolling.COV("close", CLOSE, 5),
         "COVARIANCE: a must be a factor, got 'close' of type str" + FIELD_HINT),
        (lambda: rolling.CORR(CLOSE, "close", 5),
         "CORRELATION: b must be a factor, got 'close' of type str" + FIELD_HINT),
        (lambda: rolling.TS_REGRESSION("close", OPEN, 5),
         "TS_REGRESSION: Y must be a factor, got 'close' of type str" + FIELD_HINT),
        (lambda: rolling.TS_REGRESSION(OPEN, "close", 5),
         "TS_REGRESSION: X must be a factor, got 'close' of type str" + FIELD_HINT),
        (lambda: CombinedRollingWindowFactor(kernel, 5, CLOSE, OPEN, "close"),
         "kernel: args[2] must be a factor, got 'close' of type str" + FIELD_HINT),
    ],
)
def test_non_factor_operand_is_refused(build, message):
    with pytest.raises(AssertionError) as info:
        build()
    assert str(info.value) == message


@pytest.mark.parametrize("op, op_params, kernel_name, kernel_params", SINGLE_OPERATORS)
def test_field_name_where_a_factor_goes(op, op_params, kernel_name, kernel_params):
    with pytest.raises(AssertionError) as info:
        getattr(rolling, op)("close", 5)
    assert str(info.value) == "{}: factor must be a factor, got 'close' of type str{}".format(op, FIELD_HINT)


def test_combined_node_checks_all_operands_before_reading_shifts():
    leaf = _CountingLeaf()
    with pytest.raises(AssertionError):
        CombinedRollingWindowFactor(kernel, 5, leaf, 2.0)
    assert leaf.reads == 0


def test_combined_node_without_operands():
    with pytest.raises(ValueError):
        CombinedRollingWindowFactor(kernel, 5)


def test_window_node_is_an_ordinary_operand():
    node = rolling.TS_RANK(CLOSE, 5) - 0.5
    assert type(node) is BinaryCombinedFactor and node.shift == 4
    assert (RollingWindowFactor(kernel, 5, CLOSE) == RollingWindowFactor(kernel, 5, CLOSE)) is False
    assert len({RollingWindowFactor(kernel, 5, CLOSE), RollingWindowFactor(kernel, 5, CLOSE)}) == 2


def test_class_members_and_docstrings():
    assert [m for m in vars(RollingWindowFactor) if not m.startswith("__") or m in ("__init__", "__repr__")] == [
        "__init__", "dependencies", "expr", "shift", "__repr__"]
    assert [m for m in vars(CombinedRollingWindowFactor)
            if not m.startswith("__") or m in ("__init__", "__repr__")] == [
        "__init__", "expr", "shift", "dependencies", "__repr__"]
    assert RollingWindowFactor.__doc__.startswith("滑动窗口因子类")
    assert "窗口大小" in RollingWindowFactor.__doc__
    assert CombinedRollingWindowFactor.__doc__.startswith("组合滑动因子类")
    assert "args中所有参数都必须为AbstractFactor的子类对象" in CombinedRollingWindowFactor.__doc__


@pytest.mark.parametrize(
    "op, title",
    [
        ("COUNT", "滑动真值计数"), ("EVERY", "滑动计数全部为真"), ("TS_RANK", "滑动排序（在时间序列上）"),
        ("PRODUCT", "滑动乘积"), ("COVARIANCE", "滑动协方差"), ("CORRELATION", "滑动皮尔逊相关系数"),
        ("TS_REGRESSION", "滑动拟合回归"), ("TS_ZSCORE", "滑动z分数"), ("TS_SKEW", "滑动偏度"),
        ("TS_KURT", "滑动峰度"), ("AVEDEV", "滑动平均绝对离差"), ("TS_ARGMAX", "滑动最大值索引"),
        ("TS_ARGMIN", "滑动最小值索引"), ("MA", "简单移动平均"), ("EMA", "指数移动平均 (平滑系数=2)"),
        ("WMA", "加权移动平均"), ("STD", "移动标准差"), ("VAR", "移动方差"), ("SLOPE", "滑动线性拟合斜率"),
        ("SUM", "滑动求和"), ("TS_MIN", "滑动最小值"), ("TS_MAX", "滑动最大值"),
    ],
)
def test_operator_docstrings(op, title):
    doc = inspect.cleandoc(getattr(rolling, op).__doc__)
    assert doc.splitlines()[0] == title
    assert "Parameters\n----------" in doc and "Returns\n-------" in doc
    if op == "EVERY":
        assert doc.endswith("velmora.interface.BinaryCombinedFactor")
    elif op in ("COVARIANCE", "CORRELATION", "TS_REGRESSION"):
        assert doc.endswith("velmora.rolling.CombinedRollingWindowFactor")
    else:
        assert "window : int" in doc
    if op in ("TS_ARGMAX", "TS_ARGMIN"):
        other = "TS_ARGMIN" if op == "TS_ARGMAX" else "TS_ARGMAX"
        assert "See also" in doc and other in doc and "vice versa" in doc


# ------------------------------------------------------------------ windows

def _demo_span():
    import tessavo

    end = tessavo.get_previous_trading_date(tessavo.get_latest_trading_date(), 5)
    return ["000001.XSHE", "600000.XSHG"], tessavo.trading_date_offset(end, -5), end


@pytest.mark.parametrize("build, error, text", [
    (lambda: rolling.MA(CLOSE, 2.5), ValueError, "MA: window must be a whole number of days, got 2.5"),
    (lambda: rolling.MA(CLOSE, np.float64(2.5)), ValueError, "MA: window must be a whole number of days, got 2.5"),
    (lambda: rolling.STD(CLOSE, float("nan")), ValueError, "STD: window must be a whole number of days, got nan"),
    (lambda: rolling.MA(CLOSE, "5"), TypeError, "MA: window must be a whole number of days, got '5' of type str"),
    (lambda: rolling.TS_RANK(CLOSE, None), TypeError, "TS_RANK: window must be a whole number of days, got None"),
    (lambda: rolling.SUM(CLOSE, True), TypeError, "SUM: window must be a whole number of days, got True"),
    (lambda: rolling.CORR(CLOSE, OPEN, 3.5), ValueError, "CORRELATION: window must be a whole number of days, got 3.5"),
    (lambda: rolling.EVERY(CLOSE > OPEN, "3"), TypeError, "EVERY: window must be a whole number of days, got '3'"),
])
def test_a_window_that_is_not_a_whole_number_is_refused_at_construction(build, error, text):
    with pytest.raises(error) as raised:
        build()
    assert str(raised.value).startswith(text)


@pytest.mark.parametrize("build, text", [
    (lambda: rolling.MA(CLOSE, 0), "MA: window must be at least 1, got 0"),
    (lambda: rolling.MA(CLOSE, -5), "MA: window must be at least 1, got -5"),
    (lambda: rolling.TS_RANK(CLOSE, 0), "TS_RANK: window must be at least 1, got 0"),
    (lambda: rolling.TS_RANK(CLOSE, -2.0), "TS_RANK: window must be at least 1, got -2"),
    (lambda: rolling.MA(CLOSE, 3) + rolling.TS_MAX(OPEN, 0), "TS_MAX: window must be at least 1, got 0"),
    (lambda: rolling.COV(CLOSE, OPEN, 0), "COVARIANCE: window must be at least 1, got 0"),
    (lambda: rolling.TS_REGRESSION(CLOSE, OPEN, -1), "TS_REGRESSION: window must be at least 1, got -1"),
])
def test_a_window_below_one_builds_and_is_refused_when_evaluated(build, text):
    from velmora.engine_v2 import execute_factor

    node = build()  # a window of 0 still builds a node
    with pytest.raises(ValueError) as raised:
        execute_factor(node, *_demo_span())
    assert str(raised.value) == text


# a count taken from an array is a numpy integer
@pytest.mark.parametrize("window", [5.0, np.float32(5.0), np.int64(5), np.array([5])[0]], ids=repr)
@pytest.mark.parametrize("build", [
    lambda w: rolling.MA(CLOSE, w),
    lambda w: rolling.TS_RANK(CLOSE, w),
    lambda w: rolling.CORR(CLOSE, OPEN, w),
    lambda w: rolling.EVERY(CLOSE > OPEN, w),
])
def test_a_whole_float_or_numpy_integer_window_works_as_its_int(build, window):
    from velmora.engine_v2 import execute_factor

    written = build(window)
    assert written.shift == build(5).shift and type(written.shift) is int
    got = execute_factor(written, *_demo_span())
    want = execute_factor(build(5), *_demo_span())
    assert got.notna().any().any()
    pd.testing.assert_frame_equal(got, want)
