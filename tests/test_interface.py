import functools
import operator
import re

import numpy as np
import pandas as pd
import pytest

import tessavo
import velmora.interface as vi
from velmora.exception import InvalidUserFactor, VelmoraUserException
from velmora.interface import (
    AbstractFactor,
    AbstractUserDefinedLeafFactor,
    BinaryCombinedFactor,
    CombinedFactor,
    ConstantFactor,
    LeafFactor,
    ShiftedFactor,
    UnaryCombinedFactor,
    UserDefinedLeafFactor,
)
from velmora.leaf import Factor

F = Factor("close")
G_BASE = Factor("open")
G = ShiftedFactor(G_BASE, 2)          # a factor of shift 2
F_TEXT = "Factor('close')"
G_TEXT = "shift(Factor('open'), 2)"


def evaluate(expr, leaves):
    """Walk an expression the way the engine does for one instrument."""
    if isinstance(expr, (int, float)):
        return expr
    if isinstance(expr, LeafFactor):
        return leaves[expr]
    if not isinstance(expr, tuple):
        return expr
    func, args = expr
    return func(*(evaluate(a, leaves) for a in args))


# ---------------------------------------------------------------- operators

BINARY_OPS = [
    # (build, numpy function, operands in node order)
    (lambda f: f + 2, np.add, "f2"),
    (lambda f: 2 + f, np.add, "f2"),
    (lambda f: f - 2, np.subtract, "f2"),
    (lambda f: 2 - f, np.subtract, "2f"),
    (lambda f: f * 2, np.multiply, "f2"),
    (lambda f: 2 * f, np.multiply, "f2"),
    (lambda f: f / 2, np.true_divide, "f2"),
    (lambda f: 2 / f, np.true_divide, "2f"),
    (lambda f: f // 2, np.floor_divide, "f2"),
    (lambda f: 2 // f, np.floor_divide, "2f"),
    (lambda f: f % 2, np.mod, "f2"),
    (lambda f: 2 % f, np.mod, "2f"),
    (lambda f: f ** 2, np.power, "f2"),
    (lambda f: 2 ** f, np.power, "2f"),
    (lambda f: f < 2, np.less, "f2"),
    (lambda f: f <= 2, np.less_equal, "f2"),
    (lambda f: f > 2, np.greater, "f2"),
    (lambda f: f >= 2, np.greater_equal, "f2"),
    (lambda f: 2 < f, np.greater, "f2"),
    (lambda f: 2 <= f, np.greater_equal, "f2"),
    (lambda f: 2 > f, np.less, "f2"),
    (lambda f: 2 >= f, np.less_equal, "f2"),
    (lambda f: f != 2, np.not_equal, "f2"),
    (lambda f: 2 != f, np.not_equal, "f2"),
    (lambda f: f & 2, np.logical_and, "f2"),
    (lambda f: f | 2, np.logical_or, "f2"),
    (lambda f: f ^ 2, np.logical_xor, "f2"),
]


@pytest.mark.parametrize("build, func, order", BINARY_OPS)
def test_binary_operator_table(build, func, order):
    node = build(F)
    assert type(node) is BinaryCombinedFactor
    assert node.expr[0] is func
    assert node.expr[1] == ((F, 2.0) if order == "f2" else (2.0, F))
    assert type(node.expr[1][order.index("2")]) is float
    assert node.shift == 0
    assert node.dependencies == [F]


@pytest.mark.parametrize("build, func", [
    (abs, np.abs),
    (operator.neg, np.negative),
    (operator.invert, np.logical_not),
])
def test_unary_operator_table(build, func):
    node = build(F)
    assert type(node) is UnaryCombinedFactor
    assert node.expr == (func, (F,))
    assert node.expr[0] is func


def test_operator_methods_shapes():
    assert AbstractFactor.__radd__ is AbstractFactor.__add__
    assert AbstractFactor.__rmul__ is AbstractFactor.__mul__
    assert +F is F
    assert F.__add__(other=1).expr == (np.add, (F, 1.0))
    for name in ("__rand__", "__ror__", "__rxor__", "__eq__", "__hash__", "__init__",
                 "__repr__", "__matmul__", "__lshift__", "__divmod__", "__round__",
                 "__getitem__", "__iter__", "__call__", "__len__", "__float__"):
        assert name not in vars(AbstractFactor), name


@pytest.mark.parametrize("call", [
    lambda: True & F,
    lambda: 1 | F,
    lambda: 1 ^ F,
    lambda: pow(F, 2, 3),
    lambda: pow(2, F, 3),
])
def test_operator_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_logical_operators_count_any_nonzero_as_true():
    x = np.array([0.0, 2.0, -1.0, np.nan])
    y = np.array([3.0, 0.0, 1.0, 0.0])
    leaves = {F: x, G_BASE: y}
    h = Factor("open")
    assert evaluate((F & h).expr, leaves).tolist() == [False, False, True, False]
    assert evaluate((F | h).expr, leaves).tolist() == [True, True, True, True]
    assert evaluate((F ^ h).expr, leaves).tolist() == [True, True, False, True]
    assert evaluate((~F).expr, leaves).tolist() == [True, False, False, False]
    ints = {F: np.array([3, 7]), G_BASE: np.array([2, 2])}
    assert evaluate((F / h).expr, ints).tolist() == [1.5, 3.5]


# ------------------------------------------------------------ formula texts

@pytest.mark.parametrize("node, text", [
    (F + 1, "add(Factor('close'), 1)"),
    (2 + F, "add(Factor('close'), 2)"),
    (2 * F, "multiply(Factor('close'), 2)"),
    (1 - F, "subtract(1, Factor('close'))"),
    (F / 2, "true_divide(Factor('close'), 2)"),
    (3 / F, "true_divide(3, Factor('close'))"),
    (F % 3, "remainder(Factor('close'), 3)"),
    (abs(F), "absolute(Factor('close'))"),
    (-F, "negative(Factor('close'))"),
    (~F, "logical_not(Factor('close'))"),
    (F + "2.5", "add(Factor('close'), '2.5')"),
    (F & True, "logical_and(Factor('close'), True)"),
    (F + G, "add(Factor('close'), shift(Factor('open'), 2))"),
    (abs(F / G), "absolute(true_divide(Factor('close'), shift(Factor('open'), 2)))"),
    (ShiftedFactor(F, 3), "shift(Factor('close'), 3)"),
    (UnaryCombinedFactor(np.log, F, 5, 2), "log(Factor('close'))"),
    (CombinedFactor(np.true_divide, F, G), "true_divide(shift(Factor('close'), 2), "
                                           "shift(Factor('open'), 2))"),
    # a constant shows its value: a float, or the array it holds
    (ConstantFactor(12), "12.0"),
    (ConstantFactor(np.float32(0.5)), "0.5"),
    (ConstantFactor(np.array([1.0, 2.5])), "array([1. , 2.5])"),
    (CombinedFactor(np.where, F > 3, G, -1), "where(shift(greater(Factor('close'), 3), 2), "
                                             "shift(Factor('open'), 2), -1.0)"),
    (ShiftedFactor(ConstantFactor(2), 1), "shift(2.0, 1)"),
])
def test_formula_text(node, text):
    assert repr(node) == text
    assert str(node) == text


def test_default_text_for_classes_without_repr():
    for node in (AbstractFactor(), LeafFactor()):
        cls = type(node).__name__
        assert re.fullmatch(r"<velmora\.interface\.%s object at 0x[0-9a-f]+>" % cls, repr(node))


def test_true_divide_kept_in_expr_but_named_in_text():
    node = F / 2
    assert node.expr[0] is np.true_divide
    assert node._func is np.true_divide


# ---------------------------------------------------------- truth refusal

@pytest.mark.parametrize("use", [
    bool,
    lambda f: not f,
    lambda f: f and F,
    lambda f: f or F,
    lambda f: 0 < f < 1,
    lambda f: max(f, F + 1),
    lambda f: min(f, F + 1),
    lambda f: sorted([f, F + 1]),
    lambda f: 1 if f else 0,
])
@pytest.mark.parametrize("node", [F, F + 1, G, ConstantFactor(1),
                                  UserDefinedLeafFactor("u", len)])
def test_truth_value_refused(use, node):
    with pytest.raises(VelmoraUserException, match="^please use IF instead$"):
        use(node)


def test_membership_and_eq_do_not_test_truth():
    a, b = F + 1, F + 1
    assert a == a and not (a == b)
    assert a in [b, a]
    assert a not in [b]
    assert type(a != a) is BinaryCombinedFactor


# ------------------------------------------------------- hashing, equality

def test_identity_hash_for_generic_nodes():
    a, b = F + 1, F + 1
    d = {a: 1, b: 2}
    d[a] = 3
    assert d == {a: 3, b: 2} and len(d) == 2
    for node in (a, ConstantFactor(1), G, -F, CombinedFactor(np.where, F, 1, 2)):
        assert hash(node) == object.__hash__(node)


@pytest.mark.parametrize("leaf", [LeafFactor(), AbstractUserDefinedLeafFactor()])
def test_abstract_leaves_refuse_hashing(leaf):
    with pytest.raises(NotImplementedError):
        hash(leaf)
    with pytest.raises(NotImplementedError):
        {leaf}
    assert leaf.expr is leaf
    assert leaf.dependencies == [leaf]
    assert leaf.shift == 0


def test_user_leaf_hashes_by_function():
    def get_turnover_weekly(order_book_ids, start_date, end_date):
        pass

    a = UserDefinedLeafFactor("turnover_rate_weekly", get_turnover_weekly)
    b = UserDefinedLeafFactor("turnover_rate_weekly", get_turnover_weekly)
    assert repr(a) == "UFactor(turnover_rate_weekly)"
    assert a.name == "turnover_rate_weekly"
    assert hash(a) == hash(b) == id(get_turnover_weekly)
    assert type(a != b) is BinaryCombinedFactor
    assert not (a == b)
    assert len({a, b}) == 2


def test_abstract_properties_raise():
    node = AbstractFactor()
    for prop in ("expr", "dependencies", "shift"):
        with pytest.raises(NotImplementedError) as info:
            getattr(node, prop)
        assert info.value.args == ()
    with pytest.raises(NotImplementedError):
        AbstractUserDefinedLeafFactor().execute(["000001.XSHE"], "20200101", "20200110")


@pytest.mark.parametrize("node", [F + 1, -F, G, ConstantFactor(1), LeafFactor(),
                                  CombinedFactor(np.where, F, 1, 2),
                                  UserDefinedLeafFactor("u", len)])
@pytest.mark.parametrize("prop", ["expr", "dependencies", "shift"])
def test_properties_are_read_only(node, prop):
    with pytest.raises(AttributeError):
        setattr(node, prop, 1)


@pytest.mark.parametrize("node, deps", [
    (F + F, [F, F]),
    (F + G, [F, G_BASE]),
    (G - F, [G_BASE, F]),
    (abs(F * 2), [F]),
    (ConstantFactor(1), []),
    (CombinedFactor(np.where, F, G, F), [F, G_BASE, F]),
    (ShiftedFactor(F + G, 1), [F, G_BASE]),
])
def test_dependencies_fresh_lists_in_tree_order(node, deps):
    first, second = node.dependencies, node.dependencies
    assert first == second == deps
    assert first is not second
    assert all(a is b for a, b in zip(first, deps))


# --------------------------------------------------- alignment and shifts

def test_binary_alignment_wraps_smaller_shift():
    for node, wrapped, kept in [(F + G, "_arg1", "_arg2"), (G + F, "_arg2", "_arg1")]:
        assert node.shift == 2
        shifted = getattr(node, wrapped)
        assert type(shifted) is ShiftedFactor
        assert shifted._factor is F and shifted._n == 2
        assert getattr(node, kept) is G
    node = F + G
    assert node.expr == (np.add, ((ShiftedFactor._shift, (F, 2)),
                                  (ShiftedFactor._shift, (G_BASE, 2))))


def test_equal_shifts_and_constants_are_not_wrapped():
    g2 = ShiftedFactor(Factor("high"), 2)
    node = G * g2
    assert node._arg1 is G and node._arg2 is g2 and node.shift == 2
    node = G + 1
    assert type(node._arg2) is ConstantFactor and node._arg2.expr == 1.0
    assert node.shift == 2
    node = 1 - G
    assert type(node._arg1) is ConstantFactor and node.shift == 2
    assert node.expr[1][0] == 1.0


def test_combined_alignment_example():
    cond = F > 0
    ref = ShiftedFactor(G_BASE, 3)
    node = CombinedFactor(np.where, cond, G_BASE, ref)
    assert node.shift == 3
    assert type(node._args[0]) is ShiftedFactor and node._args[0]._factor is cond
    assert node._args[0]._n == 3
    assert type(node._args[1]) is ShiftedFactor and node._args[1]._factor is G_BASE
    assert node._args[2] is ref
    assert repr(node) == ("where(shift(greater(Factor('close'), 0), 3), "
                          "shift(Factor('open'), 3), shift(Factor('open'), 3))")
    assert node.dependencies == [F, G_BASE, G_BASE]
    assert node.expr[0] is np.where


def test_combined_keeps_operands_of_largest_shift_and_constants():
    g2 = ShiftedFactor(Factor("high"), 2)
    node = CombinedFactor(np.where, G, g2, G)
    assert node._args == [G, g2, G] and all(a is b for a, b in zip(node._args, [G, g2, G]))
    assert node.dependencies == [G_BASE, Factor("high"), G_BASE]

    k = np.where
    node = CombinedFactor(k, F, 2)
    assert node.shift == 0
    assert node.expr == (k, (F, 2.0))
    assert type(node.expr[1][1]) is float
    assert repr(node) == "where(Factor('close'), 2.0)"


@pytest.mark.parametrize("n", [0, 1, 3])
def test_shifted_node(n):
    node = ShiftedFactor(G, n)
    assert node.shift == 2 + n
    assert node.dependencies == [G_BASE]
    assert repr(node) == "shift({}, {})".format(G_TEXT, n)
    assert node.expr == (ShiftedFactor._shift, (G.expr, n))


@pytest.mark.parametrize("series, n, expected", [
    (np.arange(10.0), 3, np.arange(3.0, 10.0)),
    (np.arange(10.0), 0, np.arange(10.0)),
    (pd.Series([1.0, 2.0, 3.0], index=[7, 8, 9]), 1, np.array([2.0, 3.0])),
    (pd.DataFrame({"a": [1.0, 2.0, 3.0]}), 2, np.array([[3.0]])),
    ([1, 2, 3], 1, [2, 3]),
])
def test_shift_kernel(series, n, expected):
    out = ShiftedFactor._shift(series, n)
    assert type(out) is type(expected)
    np.testing.assert_array_equal(out, expected)


def test_shift_kernel_is_static_and_copies_nothing_for_arrays():
    assert isinstance(vars(ShiftedFactor)["_shift"], staticmethod)
    a = np.arange(10.0)
    out = G._shift(a, 3)
    assert out.base is a


@pytest.mark.parametrize("value", [2.0, 0, np.float64(1.5), True, np.array(2.0)])
def test_shift_kernel_leaves_numbers_unchanged(value):
    assert ShiftedFactor._shift(value, 2) is value


def test_evaluation_lengths_follow_alignment():
    close = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    opn = np.array([10.0, 20.0, 30.0, 40.0, 50.0, 60.0])
    leaves = {F: close, G_BASE: opn}
    cases = [
        (F + G, close[2:] + opn[2:]),
        (ShiftedFactor(F, 1) - G, close[2:] - opn[2:]),
        (ConstantFactor(2) + G, 2.0 + opn[2:]),           # constant beside a shifted node
        (G * ConstantFactor(np.array(3.0)), opn[2:] * 3.0),
        (G / ConstantFactor(4), opn[2:] / 4.0),
        (CombinedFactor(np.where, F > 3, G, ConstantFactor(0)),
         np.where(close[2:] > 3, opn[2:], 0.0)),
        (CombinedFactor(np.clip, G, 15, ConstantFactor(45)), np.clip(opn[2:], 15, 45)),
        (UnaryCombinedFactor(np.round, G / 7, 2), np.round(opn[2:] / 7, 2)),
    ]
    for node, want in cases:
        got = evaluate(node.expr, leaves)
        assert len(got) == len(close) - node.shift
        np.testing.assert_array_equal(got, want)


# ------------------------------------------------------------ constants

@pytest.mark.parametrize("value, expected", [
    (3, 3.0),
    (True, 1.0),
    (np.int64(4), 4.0),
    (np.float32(0.5), 0.5),
    ("2.5", 2.5),
    (b"1e3", 1000.0),
    (" -7 ", -7.0),
])
def test_constant_converts_to_float(value, expected):
    node = ConstantFactor(value)
    assert type(node.expr) is float and node.expr == expected
    assert node.shift == 0
    deps = node.dependencies
    assert deps == [] and deps is not node.dependencies


def test_constant_nan_string():
    assert np.isnan(ConstantFactor("nan").expr)


def test_constant_keeps_arrays_and_drops_pandas_index():
    a = np.arange(3.0)
    assert ConstantFactor(a).expr is a
    frame = pd.DataFrame({"x": [1.0, 2.0], "y": [3.0, 4.0]}, index=["a", "b"])
    out = ConstantFactor(frame).expr
    assert isinstance(out, np.ndarray) and out.shape == (2, 2)
    np.testing.assert_array_equal(out, [[1.0, 3.0], [2.0, 4.0]])
    out = ConstantFactor(pd.Series([5.0, 6.0], index=[3, 4])).expr
    assert isinstance(out, np.ndarray)
    np.testing.assert_array_equal(out, [5.0, 6.0])
    node = F + frame
    assert isinstance(node._arg2.expr, np.ndarray) and node._arg2.expr.shape == (2, 2)


@pytest.mark.parametrize("build", [
    ConstantFactor,
    lambda v: F + v,
    lambda v: v - F,
    lambda v: CombinedFactor(np.where, F, v, 1),
])
def test_constant_value_error(build):
    with pytest.raises(ValueError) as info:
        build("abc")
    assert str(info.value) == "invalid constant value abc"
    assert isinstance(info.value.__context__, ValueError)


@pytest.mark.parametrize("value, error", [
    (None, TypeError),
    ([1, 2], TypeError),
    (10 ** 400, OverflowError),
])
def test_constant_other_errors_pass_through(value, error):
    with pytest.raises(error) as info:
        ConstantFactor(value)
    assert "invalid constant value" not in str(info.value)


# ------------------------------------------------------- argument checks

def kernel(*values):
    return values[0]


# A refused operand is named with its node's kernel (or the operator that
# registered the kernel); a field name gets the leaf that names it.
@pytest.mark.parametrize("build, message", [
    (lambda: BinaryCombinedFactor(np.add, 1, 2),
     "add: arg1 or arg2 must be a factor, got 1 of type int, 2 of type int"),
    (lambda: BinaryCombinedFactor(kernel, "close", 2.5),
     "kernel: arg1 or arg2 must be a factor, got 'close' of type str, 2.5 of type float; "
     'for the field, pass Factor("close")'),
    (lambda: UnaryCombinedFactor(kernel, 5), "kernel: factor must be a factor, got 5 of type int"),
    (lambda: UnaryCombinedFactor(kernel, "close"),
     "kernel: factor must be a factor, got 'close' of type str; for the field, pass Factor(\"close\")"),
    (lambda: ShiftedFactor(5, 1), "ShiftedFactor: factor must be a factor, got 5 of type int"),
    (lambda: CombinedFactor(np.where, 1, "open", None),
     "where: one of the arguments must be a factor, got 1 of type int, 'open' of type str, "
     'None of type NoneType; for the field, pass Factor("open")'),
    (lambda: CombinedFactor(np.where), "where: one of the arguments must be a factor, got none"),
])
def test_assertions(build, message):
    with pytest.raises(AssertionError) as info:
        build()
    assert str(info.value) == message


def test_callable_without_name():
    nameless = functools.partial(np.add)
    with pytest.raises(AttributeError):
        BinaryCombinedFactor(nameless, F, 1)
    unary = UnaryCombinedFactor(nameless, F)
    with pytest.raises(AttributeError):
        repr(unary)
    with pytest.raises(AttributeError):
        unary + 1
    combined = CombinedFactor(nameless, F, G)
    assert combined.shift == 2
    with pytest.raises(AttributeError):
        repr(combined)


def test_unary_extra_arguments_reach_kernel_unchanged():
    def k(x, a, b):
        return x * a + b

    extra = ("text", None)
    node = UnaryCombinedFactor(k, G, 5, 2)
    assert node.expr == (k, (G.expr, 5, 2))
    assert repr(node) == "k({})".format(G_TEXT)
    assert node.shift == 2 and node.dependencies == [G_BASE]
    node = UnaryCombinedFactor(k, F, *extra)
    assert node.expr[1][1:] == extra


# ------------------------------------------------------ user-defined leaf

DATES = pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"])
IDS = ["000001.XSHE", "600000.XSHG"]


@pytest.fixture
def calendar(monkeypatch):
    calls = []

    def get_trading_dates(start_date, end_date):
        calls.append((start_date, end_date))
        return [d.strftime("%Y-%m-%d") for d in DATES]

    monkeypatch.setattr(tessavo, "get_trading_dates", get_trading_dates)
    return calls


def _frame(index=DATES, columns=IDS):
    return pd.DataFrame(np.ones((len(index), len(columns))), index=index, columns=columns)


MSG_INDEX = ("UFactor(u):the index of returned DataFrame does not match, "
             "expect trading dates from 20240102 to 2024-01-04")
MSG_COLUMNS = ("UFactor(u): the columns of returned DataFrame does not match, "
               "expect exact order_book_ids")


@pytest.mark.parametrize("result, message, calls_calendar", [
    (None, "UFactor(u): pd.DataFrame expected, got <class 'NoneType'>.", False),
    ([1, 2], "UFactor(u): pd.DataFrame expected, got <class 'list'>.", False),
    (pd.Series([1.0], index=DATES[:1]),
     "UFactor(u): pd.DataFrame expected, got <class 'pandas.Series'>.", False),
    (_frame(columns=[]), "UFactor(u): the returned DataFrame is empty.", False),
    (_frame(index=DATES[:0]), "UFactor(u): the returned DataFrame is empty.", False),
    (_frame(index=[str(d.date()) for d in DATES]),
     "UFactor(u): the index of the returned DataFrame is not a pd.DatetimeIndex.", False),
    (_frame(index=pd.Index([d.date() for d in DATES], dtype=object)),
     "UFactor(u): the index of the returned DataFrame is not a pd.DatetimeIndex.", False),
    (_frame(index=DATES[:2]), MSG_INDEX, True),
    (_frame(index=DATES.append(pd.DatetimeIndex(["2024-01-05"]))), MSG_INDEX, True),
    (_frame(index=DATES[::-1]), MSG_INDEX, True),
    (_frame(index=DATES[[0, 1, 1]]), MSG_INDEX, True),
    (_frame(index=DATES[:2], columns=["x"]), MSG_INDEX, True),
    (_frame(columns=IDS + ["000002.XSHE"]), MSG_COLUMNS, True),
    (_frame(columns=IDS[:1]), MSG_COLUMNS, True),
])
def test_user_leaf_checks(calendar, result, message, calls_calendar):
    leaf = UserDefinedLeafFactor("u", lambda ids, start, end: result)
    with pytest.raises(InvalidUserFactor) as info:
        leaf.execute(IDS, "20240102", "2024-01-04")
    assert info.value.args == (message,)
    assert calendar == ([("20240102", "2024-01-04")] if calls_calendar else [])


@pytest.mark.parametrize("frame, ids", [
    (_frame(), IDS),
    (_frame(columns=IDS[::-1]), IDS),
    (_frame(columns=IDS + IDS[:1]), IDS),
    (_frame(), IDS + IDS),
    (_frame(index=pd.DatetimeIndex(DATES, name="date", freq="B")), IDS),
])
def test_user_leaf_passes_frame_through(calendar, frame, ids):
    seen = []

    def func(*args):
        seen.append(args)
        return frame

    leaf = UserDefinedLeafFactor("u", func)
    start, end = pd.Timestamp("2024-01-01"), 20240105
    assert leaf.execute(ids, start, end) is frame
    assert seen == [(ids, start, end)]
    assert seen[0][0] is ids
    assert calendar == [(start, end)]


def test_user_leaf_function_errors_pass_through(calendar):
    def func(ids, start, end):
        raise KeyError("no data")

    with pytest.raises(KeyError):
        UserDefinedLeafFactor("u", func).execute(IDS, "20240102", "20240104")
    assert calendar == []


# -------------------------------------------------------------- module

def test_module_frame():
    classes = ["AbstractFactor", "ConstantFactor", "UnaryCombinedFactor", "ShiftedFactor",
               "BinaryCombinedFactor", "LeafFactor", "AbstractUserDefinedLeafFactor",
               "UserDefinedLeafFactor", "CombinedFactor"]
    public = [n for n in vars(vi) if not n.startswith("_")]
    assert public == ["chain", "np", "pd", "tessavo", "VelmoraUserException",
                      "InvalidUserFactor"] + classes
    assert not hasattr(vi, "__all__")
    for name in classes:
        assert getattr(vi, name).__module__ == "velmora.interface"
    assert LeafFactor.__doc__ == "叶子节点基础抽象类"
    assert AbstractFactor.__doc__ is None and AbstractUserDefinedLeafFactor.__doc__ is None
    assert LeafFactor.__bases__ == (AbstractFactor,)
    assert UserDefinedLeafFactor.__mro__[1:3] == (AbstractUserDefinedLeafFactor, LeafFactor)


@pytest.mark.parametrize("cls, members", [
    (ConstantFactor, ["__init__", "expr", "dependencies", "shift", "__repr__"]),
    (UnaryCombinedFactor, ["__init__", "shift", "expr", "dependencies", "__repr__"]),
    (ShiftedFactor, ["__init__", "shift", "dependencies", "_shift", "expr", "__repr__"]),
    (BinaryCombinedFactor, ["__init__", "expr", "dependencies", "shift", "__repr__"]),
    (LeafFactor, ["expr", "dependencies", "__hash__", "shift"]),
    (AbstractUserDefinedLeafFactor, ["execute"]),
    (UserDefinedLeafFactor, ["__init__", "name", "execute", "__hash__", "__repr__"]),
    (CombinedFactor, ["__init__", "expr", "shift", "dependencies", "__repr__"]),
])
def test_class_members(cls, members):
    own = [m for m in vars(cls)
           if m not in ("__module__", "__qualname__", "__doc__", "__firstlineno__",
                        "__static_attributes__")]
    assert own == members
    for name in ("expr", "dependencies", "shift", "name"):
        if name in members:
            prop = vars(cls)[name]
            assert isinstance(prop, property) and prop.fset is None
    assert cls.__bases__[0].__module__ == "velmora.interface"


def test_abstract_factor_members_in_order():
    own = [m for m in vars(AbstractFactor)
           if m not in ("__module__", "__qualname__", "__doc__", "__firstlineno__",
                        "__static_attributes__", "__dict__", "__weakref__")]
    assert own == [
        "expr", "dependencies", "shift", "__abs__", "__add__", "__radd__", "__sub__",
        "__rsub__", "__mul__", "__rmul__", "__truediv__", "__rtruediv__", "__floordiv__",
        "__rfloordiv__", "__mod__", "__rmod__", "__pow__", "__rpow__", "__pos__", "__neg__",
        "__lt__", "__le__", "__gt__", "__ge__", "__ne__", "__and__", "__or__", "__xor__",
        "__invert__", "__bool__"]
    assert type(AbstractFactor) is type and AbstractFactor.__bases__ == (object,)


@pytest.mark.parametrize("build, shift, text", [
    (lambda: ConstantFactor(value=3), 0, None),
    (lambda: UnaryCombinedFactor(func=np.log, factor=G), 2, "log({})".format(G_TEXT)),
    (lambda: ShiftedFactor(factor=F, n=4), 4, "shift(Factor('close'), 4)"),
    (lambda: BinaryCombinedFactor(func=np.add, arg1=F, arg2=G), 2,
     "add(Factor('close'), {})".format(G_TEXT)),
    (lambda: UserDefinedLeafFactor(name="u", func=len), 0, "UFactor(u)"),
])
def test_constructors_take_keywords(build, shift, text):
    node = build()
    assert node.shift == shift
    if text is not None:
        assert repr(node) == text
    np.testing.assert_array_equal(ShiftedFactor._shift(series=np.arange(4.0), n=1),
                                  [1.0, 2.0, 3.0])


def test_class_docstrings():
    assert "number_like, int, float, str, object" in ConstantFactor.__doc__
    for cls in (UnaryCombinedFactor, ShiftedFactor, BinaryCombinedFactor,
                UserDefinedLeafFactor, CombinedFactor):
        assert cls.__doc__ and cls.__doc__.strip()
    assert "UFactor(turnover_rate_weekly)" in UserDefinedLeafFactor.__doc__


@pytest.mark.parametrize(
    "scalar, text",
    [(np.float64(2.5), "2.5"), (np.int64(3), "3"), (np.bool_(True), "True"), (np.float32(0.1), "0.1")],
)
def test_numpy_scalar_operands_print_as_plain_numbers(scalar, text):
    close = Factor("close")
    assert repr(close + scalar) == "add(Factor('close'), {})".format(text)
