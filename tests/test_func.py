import math
import warnings

import numpy as np
import pandas as pd
import pytest

import velmora.func as func
from velmora._zelvo import zelvo, zelvo_array
from velmora.exception import VelmoraUserException
from velmora.fix import FixedFactor
from velmora.func import (
    ABS, AS_FLOAT, CROSS, DELAY, DELTA, EMA_CN, EQUAL, EXP, FILLNA_METHODS, FMAX, FMIN, IF, LOG, MAX, MIN,
    PCT_CHANGE, REF, SIGN, SIGNEDPOWER, SMA_CN, TS_FILLNA, ZELVO, RefFactor, as_float, cross, fillna_forward,
    fillna_mean, fillna_value,
)
from velmora.interface import (
    AbstractFactor, BinaryCombinedFactor, CombinedFactor, ConstantFactor, LeafFactor, ShiftedFactor,
    UnaryCombinedFactor,
)
from velmora.leaf import Factor
from velmora.utils import FixShift

CLOSE = Factor('close')
OPEN = Factor('open')
NAN = float('nan')


def evaluate(node, data):
    """Walk a node's expression for one instrument; `data` maps leaves to full-length arrays."""

    def walk(e):
        if isinstance(e, (int, float)):
            return e
        if isinstance(e, (LeafFactor, FixedFactor)):
            return data[e]
        if not isinstance(e, tuple):
            return e
        f, args = e
        return f(*(walk(a) for a in args))

    out = walk(node.expr)
    n = len(next(iter(data.values())))
    if isinstance(out, np.ndarray):
        assert len(out) == n - node.shift
    return out


# ---------------------------------------------------------------- module frame

ALL = [
    'AS_FLOAT', 'ABS', 'SIGN', 'LOG', 'EXP', 'EQUAL', 'SIGNEDPOWER', 'REF', 'DELAY', 'DELTA', 'PCT_CHANGE',
    'MIN', 'FMIN', 'MAX', 'FMAX', 'IF', 'CROSS', 'TS_FILLNA', 'ZELVO', 'SMA_CN', 'EMA_CN',
]

BOUND_IN_ORDER = [
    'np', 'UnaryCombinedFactor', 'BinaryCombinedFactor', 'AbstractFactor', 'CombinedFactor', 'FixShift',
    'rolling_window', 'VelmoraUserException', 'zelvo', 'zelvo_array', '__all__', 'ABS', 'as_float', 'AS_FLOAT',
    'SIGN', 'LOG', 'EXP', 'EQUAL', 'SIGNEDPOWER', 'RefFactor', 'REF', 'DELAY', 'DELTA', 'PCT_CHANGE', 'MIN',
    'FMIN', 'MAX', 'FMAX', 'IF', 'cross', 'CROSS', 'fillna_value', 'fillna_mean', 'fillna_forward',
    'FILLNA_METHODS', 'TS_FILLNA', 'ZELVO', 'SMA_CN', 'EMA_CN',
]


def test_all_and_star_import():
    assert func.__all__ == ALL
    namespace = {}
    exec('from velmora.func import *', namespace)
    namespace.pop('__builtins__')
    assert sorted(namespace) == sorted(ALL)
    assert namespace['ABS'] is abs
    assert func.DELAY is func.REF


def test_module_binds_its_names_in_order():
    # underscore helpers of the module's own are not part of its frame
    names = [n for n in vars(func) if not n.startswith('_') or n == '__all__']
    assert names == BOUND_IN_ORDER
    assert func.__doc__ is None
    assert func.zelvo is zelvo and func.zelvo_array is zelvo_array and func.np is np
    assert list(FILLNA_METHODS) == ['value', 'forward', 'MA']
    assert list(FILLNA_METHODS.values()) == [fillna_value, fillna_forward, fillna_mean]


def test_operators_look_up_module_names_at_call_time(monkeypatch):
    monkeypatch.setattr(func, 'SIGN', lambda x: 10)
    node = func.SIGNEDPOWER(CLOSE, 2)
    assert isinstance(node, BinaryCombinedFactor)
    assert repr(node) == "multiply(power(absolute(Factor('close')), 2), 10)"


# ---------------------------------------------------------------- element-wise

@pytest.mark.parametrize(
    'op, kernel, text',
    [
        (AS_FLOAT, as_float, "as_float(Factor('close'))"),
        (SIGN, np.sign, "sign(Factor('close'))"),
        (LOG, np.log, "log(Factor('close'))"),
        (EXP, np.exp, "exp(Factor('close'))"),
    ],
)
def test_unary_operators_build_nodes(op, kernel, text):
    node = op(CLOSE)
    assert type(node) is UnaryCombinedFactor
    assert node.expr == (kernel, (CLOSE,))
    assert repr(node) == text
    assert node.shift == 0 and node.dependencies == [CLOSE]
    ref = op(REF(CLOSE, 3))
    assert ref.shift == 3
    for bad in (-2.0, 1.0, np.arange(3.0), None):
        with pytest.raises(AssertionError, match='^{}: factor must be a factor, got '.format(op.__name__)):
            op(bad)


@pytest.mark.parametrize(
    'op, kernel, left, right, text',
    [
        (EQUAL, np.equal, CLOSE, 3, "equal(Factor('close'), 3)"),
        (MIN, np.minimum, 0, CLOSE, "minimum(0, Factor('close'))"),
        (MAX, np.maximum, CLOSE, OPEN, "maximum(Factor('close'), Factor('open'))"),
        (FMIN, np.fmin, CLOSE, 2.5, "fmin(Factor('close'), 2.5)"),
        (FMAX, np.fmax, REF(CLOSE, 2), OPEN, "fmax(REF(Factor('close'), 2), Factor('open'))"),
    ],
)
def test_binary_operators_build_nodes(op, kernel, left, right, text):
    node = op(left, right)
    assert type(node) is BinaryCombinedFactor
    assert node.expr[0] is kernel
    assert repr(node) == text
    assert node.shift == max(getattr(x, 'shift', 0) for x in (left, right))


def test_binary_node_values():
    data = {CLOSE: np.array([1.0, NAN, 3.0, 4.0]), OPEN: np.array([2.0, 2.0, NAN, 4.0])}
    np.testing.assert_array_equal(evaluate(EQUAL(CLOSE, OPEN), data), [False, False, False, True])
    np.testing.assert_array_equal(evaluate(MIN(CLOSE, OPEN), data), [1.0, NAN, NAN, 4.0])
    np.testing.assert_array_equal(evaluate(FMAX(CLOSE, OPEN), data), [2.0, 2.0, 3.0, 4.0])
    np.testing.assert_array_equal(evaluate(FMIN(CLOSE, 2), data), [1.0, 2.0, 2.0, 2.0])


NAN_A = float('nan')
NAN_B = float('nan')


@pytest.mark.parametrize(
    'op, left, right, want',
    [
        (MIN, 1, 1.0, 'right'),
        (MIN, 1.0, 1, 'right'),
        (MAX, 1, 1.0, 'right'),
        (FMIN, 1.0, 1, 'right'),
        (FMAX, 1, 1.0, 'right'),
        (MIN, 3, 2.5, 'right'),
        (MIN, 2, 2.5, 'left'),
        (MAX, 3, 2.5, 'left'),
        (MAX, 2, 2.5, 'right'),
        (FMIN, -1, 0, 'left'),
        (FMAX, -1, 0, 'right'),
        (MIN, NAN_A, 2.0, 'left'),
        (MIN, 2.0, NAN_A, 'right'),
        (MAX, NAN_A, 2.0, 'left'),
        (MAX, 2.0, NAN_A, 'right'),
        (FMIN, NAN_A, 2.0, 'right'),
        (FMIN, 2.0, NAN_A, 'left'),
        (FMIN, NAN_A, NAN_B, 'right'),
        (FMAX, NAN_A, 2.0, 'right'),
        (FMAX, 2.0, NAN_A, 'left'),
        (FMAX, NAN_A, NAN_B, 'right'),
        (MIN, NAN_A, NAN_B, 'left'),
        (EQUAL, NAN_A, 2, 'left'),
        (EQUAL, 2, NAN_A, 'right'),
    ],
)
def test_two_operand_operators_on_numbers_return_an_operand(op, left, right, want):
    assert op(left, right) is (left if want == 'left' else right)


def test_equal_on_numbers():
    assert EQUAL(2, 2.0) is True
    assert EQUAL(2, 3) is False
    assert EQUAL(np.float64(2), 2) is np.True_


def test_two_operand_errors_on_numbers_pass_through():
    with pytest.raises(TypeError):
        MIN(1, None)
    with pytest.raises(ValueError):
        MAX(np.arange(3.0), np.arange(3.0))
    with pytest.raises(ValueError, match='invalid constant value abc'):
        MIN(CLOSE, 'abc')


def test_if():
    assert IF(True, CLOSE, 0) is CLOSE
    assert IF(0, CLOSE, 1) == 1
    node = IF(CLOSE > 0, 1, -1)
    assert type(node) is CombinedFactor and node.expr[0] is np.where and node.shift == 0
    data = {CLOSE: np.array([2.0, -1.0, 0.0, NAN])}
    got = evaluate(node, data)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, [1.0, -1.0, -1.0, -1.0])
    aligned = IF(CLOSE > 0, OPEN, REF(OPEN, 3))
    assert aligned.shift == 3
    assert repr(aligned) == (
        "where(shift(greater(Factor('close'), 0), 3), shift(Factor('open'), 3), REF(Factor('open'), 3))"
    )
    with pytest.raises(ValueError):
        IF(np.array([True, False]), 1, 2)


def test_signedpower():
    node = SIGNEDPOWER(CLOSE, 2.0)
    assert repr(node) == "multiply(sign(Factor('close')), power(absolute(Factor('close')), 2.0))"
    data = {CLOSE: np.array([-3.0, 0.0, 2.0, NAN])}
    np.testing.assert_array_equal(evaluate(node, data), [-9.0, 0.0, 4.0, NAN])
    with np.errstate(divide='ignore', invalid='ignore'):
        np.testing.assert_array_equal(evaluate(SIGNEDPOWER(CLOSE, -1.0), data), [-1 / 3, NAN, 0.5, NAN])
    by_factor = SIGNEDPOWER(CLOSE, REF(OPEN, 1))
    assert by_factor.shift == 1
    with pytest.raises(AssertionError, match='^SIGNEDPOWER: x must be a factor, got 2.0 of type float$'):
        SIGNEDPOWER(2.0, 3)


def test_abs():
    assert ABS is abs
    assert ABS(-2) == 2
    node = ABS(CLOSE)
    assert type(node) is UnaryCombinedFactor and node.expr[0] is np.abs


def test_as_float_kernel():
    f64 = np.array([1.0, 2.0])
    assert as_float(f64) is f64
    for a in (np.array([True, False]), np.array([1, 2], dtype=np.int64), np.array([0.5], dtype=np.float32)):
        got = as_float(a)
        assert got is not a and got.dtype == np.float64
        np.testing.assert_array_equal(got, a.astype(float))
    # constants reach the kernel as plain numbers
    assert as_float(3) == 3.0 and type(as_float(3)) is float
    assert type(as_float(2.5)) is float
    assert evaluate(AS_FLOAT(ConstantFactor(3)), {CLOSE: np.zeros(2)}) == 3.0
    # anything else without a dtype is still refused
    for bad in (None, '1.5', [1.0]):
        with pytest.raises(AttributeError):
            as_float(bad)


# ---------------------------------------------------------------- reference

def test_ref_node():
    node = REF(CLOSE, 2)
    assert type(node) is RefFactor
    assert node.expr == (RefFactor._ref, (CLOSE, 2))
    assert node.shift == 2 and node.dependencies == [CLOSE]
    assert repr(node) == "REF(Factor('close'), 2)"
    nested = REF(REF(CLOSE, 2), 3)
    assert nested.shift == 5 and repr(nested) == "REF(REF(Factor('close'), 2), 3)"
    assert repr(DELAY(CLOSE, 2)) == "REF(Factor('close'), 2)"
    assert REF(CLOSE, 0) is CLOSE and REF(CLOSE, np.int64(0)) is CLOSE
    assert REF(2.5, 0) == 2.5
    assert DELTA(2.5, 0) == 0.0
    assert PCT_CHANGE(2.0, 0) == 0.0


REF_OPERAND = 'REF: factor must be a factor, got 3 of type int'


@pytest.mark.parametrize(
    'call, exc, message',
    [
        (lambda: REF(CLOSE, -1), AssertionError, 'REF: shift must be an integer >= 0, got -1'),
        (lambda: REF(CLOSE, 1.0), AssertionError, 'REF: shift must be an integer >= 0, got 1.0 of type float'),
        # a boolean would read as a lag of 1 or 0
        (lambda: REF(CLOSE, True), AssertionError, 'REF: shift must be an integer >= 0, got True of type bool'),
        (lambda: DELAY(CLOSE, np.False_), AssertionError,
         'REF: shift must be an integer >= 0, got False of type bool'),
        (lambda: REF(CLOSE, np.int64(-2)), AssertionError, 'REF: shift must be an integer >= 0, got -2'),
        (lambda: REF(CLOSE, '1'), TypeError, "REF: shift must be an integer >= 0, got '1' of type str"),
        (lambda: REF(CLOSE, None), TypeError, 'REF: shift must be an integer >= 0, got None of type NoneType'),
        # the difference and the change name their own argument
        (lambda: DELTA(CLOSE, -1), AssertionError, 'DELTA: d must be an integer >= 0, got -1'),
        (lambda: DELTA(CLOSE, 2.5), AssertionError, 'DELTA: d must be an integer >= 0, got 2.5 of type float'),
        (lambda: PCT_CHANGE(CLOSE, True), AssertionError,
         'PCT_CHANGE: n must be an integer >= 0, got True of type bool'),
        (lambda: PCT_CHANGE(CLOSE, '5'), TypeError, "PCT_CHANGE: n must be an integer >= 0, got '5' of type str"),
        (lambda: REF(3, 1), AssertionError, REF_OPERAND),
        (lambda: DELTA(3, 1), AssertionError, REF_OPERAND),
        (lambda: PCT_CHANGE(3, 1), AssertionError, REF_OPERAND),
        (lambda: RefFactor(3, 1), AssertionError, REF_OPERAND),
    ],
)
def test_ref_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert info.value.args == (message,)


@pytest.mark.parametrize('count', [np.int64(3), np.int32(3), np.uint8(3), np.array([1, 3])[1]])
@pytest.mark.parametrize('build', [REF, DELAY, DELTA, PCT_CHANGE], ids=lambda op: op.__name__)
def test_numpy_integer_lags_build_what_the_int_builds(build, count):
    # a count taken from an array is a numpy integer
    got, want = build(CLOSE, count), build(CLOSE, 3)
    assert repr(got) == repr(want)
    assert got.shift == want.shift == 3 and type(got.shift) is int
    assert got.expr == want.expr
    data = {CLOSE: np.array([10.0, 11.0, 12.1, 13.31, 12.0])}
    np.testing.assert_array_equal(evaluate(got, data), evaluate(want, data))
    assert repr(build(CLOSE, np.int64(0))) == repr(build(CLOSE, 0))


def test_ref_kernel():
    a = np.array([1.0, 2.0, 3.0, 4.0])
    got = RefFactor._ref(a, 1)
    np.testing.assert_array_equal(got, [1.0, 2.0, 3.0])
    assert np.shares_memory(got, a)
    assert RefFactor._ref(a, 4).shape == (0,)
    assert RefFactor._ref(a, 9).shape == (0,)
    # a constant node: the same number every day
    assert RefFactor._ref(2.0, 3) == 2.0
    zero_d = np.array(2.0)
    assert RefFactor._ref(zero_d, 3) is zero_d
    assert evaluate(RefFactor(ConstantFactor(2), 1), {CLOSE: np.zeros(3)}) == 2.0


def test_ref_delta_pct_change_values():
    data = {CLOSE: np.array([10.0, 11.0, 12.1, 13.31])}
    np.testing.assert_array_equal(evaluate(REF(CLOSE, 1), data), [10.0, 11.0, 12.1])
    np.testing.assert_allclose(evaluate(DELTA(CLOSE, 1), data), [1.0, 1.1, 1.21])
    np.testing.assert_allclose(evaluate(PCT_CHANGE(CLOSE, 1), data), [0.1, 0.1, 0.1])
    delta = DELTA(CLOSE, 1)
    assert repr(delta) == "subtract(Factor('close'), REF(Factor('close'), 1))"
    assert delta.shift == 1 and delta.dependencies == [CLOSE, CLOSE]
    pct = PCT_CHANGE(CLOSE, 1)
    assert repr(pct) == "subtract(true_divide(Factor('close'), REF(Factor('close'), 1)), 1)"
    assert repr(DELTA(CLOSE, 0)) == "subtract(Factor('close'), Factor('close'))"


# ---------------------------------------------------------------- cross

@pytest.mark.parametrize(
    's1, s2, want',
    [
        ([1.0, 3.0, 2.0, 5.0], [2.0, 2.0, 2.0, 2.0], [True, False, True]),
        ([1.0, 2.0, 2.0, 3.0], 2.0, [False, False, True]),
        (2.0, [1.0, 3.0, 1.0, 1.0], [False, True, False]),
        ([1.0, NAN, 3.0], [2.0, 2.0, 2.0], [False, False]),
        ([NAN, 3.0], 2.0, [False]),
        ([-np.inf, np.inf], 0.0, [True]),
        ([1.0], [0.0], []),
        ([], [], []),
        ([], 1.0, []),
    ],
)
def test_cross_kernel(s1, s2, want):
    s1 = np.array(s1) if isinstance(s1, list) else s1
    s2 = np.array(s2) if isinstance(s2, list) else s2
    got = cross(s1, s2)
    assert got.dtype == np.bool_
    np.testing.assert_array_equal(got, np.array(want, dtype=bool))


def test_cross_kernel_with_two_numbers_fails():
    with pytest.raises(TypeError):
        cross(1.0, 2.0)


def test_cross_node():
    node = CROSS(CLOSE, REF(OPEN, 2))
    assert isinstance(node, FixShift) and isinstance(node, AbstractFactor)
    assert node.shift == 3
    assert node.dependencies == [CLOSE, OPEN]
    inner = CombinedFactor(cross, CLOSE, REF(OPEN, 2))
    assert node.expr[0] is cross
    assert node.expr[1][0] == (ShiftedFactor._shift, (CLOSE, 2))
    assert repr(node) == repr(inner) == "cross(shift(Factor('close'), 2), REF(Factor('open'), 2))"
    assert CROSS(4, CLOSE).shift == 1 and CROSS(CLOSE, 4).shift == 1
    assert CROSS(REF(CLOSE, 4), 1).shift == 5


@pytest.mark.parametrize(
    'f1, f2, message',
    [
        (3, 4, 'CROSS: at least one factor expected, got two number: 3 4'),
        (1.5, None, 'CROSS: at least one factor expected, got two number: 1.5 None'),
        (np.array([1, 2]), 2, 'CROSS: at least one factor expected, got two number: [1 2] 2'),
    ],
)
def test_cross_refuses_two_non_factors(f1, f2, message):
    with pytest.raises(VelmoraUserException) as info:
        CROSS(f1, f2)
    assert str(info.value) == message


def test_cross_values_end_aligned():
    data = {CLOSE: np.array([9.0, 11.0, 11.0, 9.0, 10.0, 12.0])}
    # rises above 10 on day 1 and day 5; falls below 10 on day 3
    np.testing.assert_array_equal(evaluate(CROSS(CLOSE, 10), data), [True, False, False, False, True])
    np.testing.assert_array_equal(evaluate(CROSS(10, CLOSE), data), [False, False, True, False, False])
    data[OPEN] = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    # close against open two days back: 11 > 1, 11 > 2, 9 > 3 ... always above, never crosses
    np.testing.assert_array_equal(evaluate(CROSS(CLOSE, REF(OPEN, 2)), data), [False, False, False])


def test_fix_shift_is_transparent():
    inner = CLOSE + REF(OPEN, 2)
    node = FixShift(inner, 3)
    assert node.expr == inner.expr
    assert node.dependencies == inner.dependencies
    assert node.shift == 5
    assert repr(node) == repr(inner)
    combined = node - CLOSE
    assert combined.shift == 5 and combined.dependencies == [CLOSE, OPEN, CLOSE]
    with pytest.raises(AssertionError):
        FixShift(2.0, 1)


# ---------------------------------------------------------------- fill

@pytest.mark.parametrize(
    'kernel, s, nv, want',
    [
        (fillna_value, [1.0, NAN, 3.0], 0, [1.0, 0.0, 3.0]),
        (fillna_value, [NAN, NAN], -1.5, [-1.5, -1.5]),
        (fillna_forward, [1.0, NAN, NAN, NAN, 5.0, NAN], 2, [1.0, 1.0, 1.0, NAN, 5.0, 5.0]),
        (fillna_forward, [NAN, NAN, 2.0, NAN], 5, [NAN, NAN, 2.0, 2.0]),
        (fillna_forward, [NAN, 1.0, NAN, NAN, NAN, 2.0], 1, [NAN, 1.0, 1.0, NAN, NAN, 2.0]),
        (fillna_forward, [np.inf, NAN, -np.inf, NAN], 3, [np.inf, np.inf, -np.inf, -np.inf]),
        (fillna_forward, [NAN], 1, [NAN]),
        (fillna_mean, [1.0, 2.0, NAN, NAN], 3, [1.0, 2.0, 1.5, 2.0]),
        (fillna_mean, [NAN, 4.0, NAN, 8.0, NAN], 2, [NAN, 4.0, 4.0, 8.0, 8.0]),
        (fillna_mean, [1e9 + 1, 1e9 + 2, 1e9 + 4, NAN], 4, [1e9 + 1, 1e9 + 2, 1e9 + 4, np.mean([1e9 + 1, 1e9 + 2, 1e9 + 4])]),
    ],
)
def test_fill_kernels(kernel, s, nv, want):
    s = np.array(s)
    before = s.copy()
    got = kernel(s, nv)
    np.testing.assert_array_equal(got, want)
    assert got is not s
    np.testing.assert_array_equal(s, before)


def test_fill_kernels_return_input_when_nothing_to_fill():
    full = np.array([1.0, 2.0, 3.0])
    assert fillna_forward(full, 2) is full
    assert fillna_mean(full, 2) is full
    early = np.array([NAN, NAN, 3.0])
    assert fillna_mean(early, 3) is early
    short = np.array([NAN, 1.0])
    assert fillna_mean(short, 3) is short
    read_only = np.array([1.0, NAN])
    read_only.flags.writeable = False
    np.testing.assert_array_equal(fillna_forward(read_only, 1), [1.0, 1.0])
    np.testing.assert_array_equal(fillna_mean(read_only, 2), [1.0, 1.0])


def test_fillna_mean_window_of_one_and_all_nan_window():
    s = np.array([1.0, NAN, 3.0])
    with pytest.warns(RuntimeWarning):
        got = fillna_mean(s, 1)
    np.testing.assert_array_equal(got, s)
    with pytest.warns(RuntimeWarning):
        np.testing.assert_array_equal(fillna_mean(np.array([1.0, NAN, NAN, NAN]), 2), [1.0, 1.0, NAN, NAN])


def test_fill_matches_references_on_noisy_series():
    rng = np.random.default_rng(11)
    s = 1e9 + rng.standard_normal(200)
    s[rng.random(200) < 0.35] = NAN
    s[50:62] = NAN
    for n in (1, 2, 3, 7):
        np.testing.assert_array_equal(fillna_forward(s, n), pd.Series(s).ffill(limit=n).to_numpy())
    for n in (2, 5, 9):
        want = s.copy()
        with warnings.catch_warnings():
            warnings.simplefilter('ignore', RuntimeWarning)
            for i in range(n - 1, len(s)):
                if np.isnan(s[i]):
                    want[i] = np.nanmean(s[i - n + 1:i + 1])
            got = fillna_mean(s, n)
        np.testing.assert_array_equal(got, want)
        rolled = pd.Series(s).rolling(n, min_periods=1).mean().to_numpy()
        np.testing.assert_allclose(got, np.where(np.isnan(s) & (np.arange(len(s)) >= n - 1), rolled, s),
                                   rtol=1e-12)


def test_ts_fillna_nodes():
    node = TS_FILLNA(CLOSE, 3, 'forward')
    assert type(node) is UnaryCombinedFactor
    assert node.expr == (fillna_forward, (CLOSE, 3))
    assert repr(node) == "fillna_forward(Factor('close'))"
    assert node.shift == 0 and node.dependencies == [CLOSE]
    assert TS_FILLNA(REF(CLOSE, 4), 5, 'forward').shift == 4
    by_value = TS_FILLNA(CLOSE, -1)
    assert by_value.expr == (fillna_value, (CLOSE, -1))
    np.testing.assert_array_equal(evaluate(by_value, {CLOSE: np.array([NAN, 2.0])}), [-1.0, 2.0])
    assert TS_FILLNA(CLOSE, 'anything', 'value').expr[1][1] == 'anything'
    assert TS_FILLNA(factor=CLOSE, nv=2, method='MA').expr[0] is fillna_mean


@pytest.mark.parametrize(
    'args, message',
    [
        ((CLOSE, 3, 'median'), "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got median"),
        ((CLOSE, 0, 'x'), "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got x"),
        ((3.0, 0, 'x'), "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got x"),
        ((CLOSE, 0, 'forward'), 'TS_FILLNA: nv should be an int greater than 0, got 0'),
        ((CLOSE, -2, 'forward'), 'TS_FILLNA: nv should be an int greater than 0, got -2'),
        ((CLOSE, 2.5, 'MA'), 'TS_FILLNA: nv should be an int greater than 0, got 2.5'),
        ((CLOSE, '3', 'MA'), 'TS_FILLNA: nv should be an int greater than 0, got 3'),
        ((3.0, None, 'MA'), 'TS_FILLNA: nv should be an int greater than 0, got None'),
        # a boolean would read as a count of 1
        ((CLOSE, True, 'forward'), 'TS_FILLNA: nv should be an int greater than 0, got True'),
        ((CLOSE, np.int64(0), 'MA'), 'TS_FILLNA: nv should be an int greater than 0, got 0'),
    ],
)
def test_ts_fillna_errors(args, message):
    with pytest.raises(ValueError) as info:
        TS_FILLNA(*args)
    assert str(info.value) == message


@pytest.mark.parametrize('method', ['forward', 'MA'])
def test_ts_fillna_takes_a_numpy_integer_count_as_the_int(method):
    got, want = TS_FILLNA(CLOSE, np.int64(2), method), TS_FILLNA(CLOSE, 2, method)
    assert got.expr == want.expr and type(got.expr[1][1]) is int
    data = {CLOSE: np.array([1.0, NAN, NAN, NAN, 5.0, 6.0, NAN])}
    np.testing.assert_array_equal(evaluate(got, data), evaluate(want, data))


def test_ts_fillna_other_errors():
    with pytest.raises(TypeError):
        TS_FILLNA(CLOSE, 1, ['value'])
    with pytest.raises(AssertionError, match='^TS_FILLNA: factor must be a factor, got 3.0 of type float$'):
        TS_FILLNA(3.0, 1, 'forward')


# ---------------------------------------------------------------- recursive averages

def test_zelvo_nodes_and_weights():
    node = ZELVO(CLOSE, 0.5)
    assert type(node) is CombinedFactor
    assert node.expr == (zelvo, (CLOSE, 0.5))
    assert node.shift == 0 and node.dependencies == [CLOSE]
    assert repr(node) == "zelvo(Factor('close'), 0.5)"
    assert ZELVO(REF(CLOSE, 3), 0.5).shift == 3
    one = ZELVO(CLOSE, 1).expr[1][1]
    assert one == 1.0 and type(one) is float
    for op in (EMA_CN(CLOSE, 3), SMA_CN(CLOSE, 2, 1), ZELVO(CLOSE, 0.5)):
        assert op.expr == (zelvo, (CLOSE, 0.5))


@pytest.mark.parametrize(
    'node, weight',
    [
        (SMA_CN(CLOSE, 3, 1), 0.3333333333333333),
        (SMA_CN(CLOSE, 3, 2), 0.6666666666666666),
        (SMA_CN(CLOSE, 7, 3), 1.0 * 3 / 7),
        (EMA_CN(CLOSE, 3), 0.5),
        (EMA_CN(CLOSE, 12), 0.15384615384615385),
        (EMA_CN(CLOSE, 26), 2.0 / 27),
    ],
)
def test_chinese_averages_weights(node, weight):
    assert node.expr[0] is zelvo
    assert node.expr[1][1] == weight


def test_zelvo_with_weight_factor_aligns():
    weight = REF(OPEN, 5) / 100
    node = ZELVO(CLOSE, weight)
    assert node.expr[0] is zelvo_array
    assert node.shift == 5
    assert node.expr[1][0] == (ShiftedFactor._shift, (CLOSE, 5))
    assert node.dependencies == [CLOSE, OPEN]
    ema = EMA_CN(CLOSE, OPEN)
    assert ema.expr[0] is zelvo_array
    assert repr(ema) == "zelvo_array(Factor('close'), true_divide(2.0, add(Factor('open'), 1)))"
    sma = SMA_CN(CLOSE, OPEN, 2)
    assert repr(sma) == "zelvo_array(Factor('close'), true_divide(2.0, Factor('open')))"


def test_zelvo_node_values():
    data = {CLOSE: np.array([1.0, 2.0, 3.0, 5.0]), OPEN: np.array([9.0, 1.0, 3.0, 1.0])}
    np.testing.assert_array_equal(evaluate(EMA_CN(CLOSE, 3), data), [1.0, 1.5, 2.25, 3.625])
    got = evaluate(EMA_CN(CLOSE, OPEN), data)
    want = zelvo_array(data[CLOSE], 2.0 / (data[OPEN] + 1))
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(want, [1.0, 2.0, 2.5, 5.0])


@pytest.mark.parametrize(
    'call, exc, message',
    [
        (lambda: ZELVO(CLOSE, [0.1, 0.2]), TypeError, None),
        (lambda: ZELVO(CLOSE, np.array([0.1, 0.2])), TypeError, None),
        (lambda: ZELVO(CLOSE, 'abc'), TypeError,
         "ZELVO: alpha must be a number or a factor, got 'abc' of type str"),
        (lambda: ZELVO(CLOSE, None), TypeError, None),
        (lambda: ZELVO(2.0, 0.5), AssertionError, 'ZELVO: factor must be a factor, got 2.0 of type float'),
        (lambda: SMA_CN(CLOSE, 0, 1), ZeroDivisionError, 'float division by zero'),
        (lambda: EMA_CN(CLOSE, -1), ZeroDivisionError, 'float division by zero'),
    ],
)
def test_zelvo_operator_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


# A weight outside (0, 1] makes the recursion no average: refused when the
# node is built, naming the operator and the parameters that gave it.
@pytest.mark.parametrize(
    'call, message',
    [
        (lambda: ZELVO(CLOSE, 1.5), "ZELVO: the weight 1.5, from alpha=1.5, is outside (0, 1]"),
        (lambda: ZELVO(CLOSE, 0), "ZELVO: the weight 0.0, from alpha=0, is outside (0, 1]"),
        (lambda: ZELVO(CLOSE, -0.25), "ZELVO: the weight -0.25, from alpha=-0.25, is outside (0, 1]"),
        (lambda: ZELVO(CLOSE, math.nan), "ZELVO: the weight nan, from alpha=nan, is outside (0, 1]"),
        (lambda: ZELVO(CLOSE, math.inf), "ZELVO: the weight inf, from alpha=inf, is outside (0, 1]"),
        (lambda: EMA_CN(CLOSE, -3), "EMA_CN: the weight -1.0, from 2 / (N + 1) with N=-3, is outside (0, 1]"),
        (lambda: EMA_CN(CLOSE, 0), "EMA_CN: the weight 2.0, from 2 / (N + 1) with N=0, is outside (0, 1]"),
        (lambda: EMA_CN(CLOSE, -2), "EMA_CN: the weight -2.0, from 2 / (N + 1) with N=-2, is outside (0, 1]"),
        (lambda: SMA_CN(CLOSE, 3, 5),
         "SMA_CN: the weight 1.6666666666666667, from M / N with N=3, M=5, is outside (0, 1]"),
        (lambda: SMA_CN(CLOSE, 3, 0), "SMA_CN: the weight 0.0, from M / N with N=3, M=0, is outside (0, 1]"),
        (lambda: SMA_CN(CLOSE, -3, 1),
         "SMA_CN: the weight -0.3333333333333333, from M / N with N=-3, M=1, is outside (0, 1]"),
    ],
)
def test_recursive_average_weight_outside_unit_interval_refused(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message + ": a moving average needs a weight above 0 and at most 1"


@pytest.mark.parametrize(
    'call, message',
    [
        (lambda: EMA_CN(CLOSE, '5'), "EMA_CN: N must be a number or a factor, got '5' of type str"),
        (lambda: SMA_CN(CLOSE, '6', 2), "SMA_CN: N must be a number or a factor, got '6' of type str"),
        (lambda: SMA_CN(CLOSE, 6, None), "SMA_CN: M must be a number or a factor, got None of type NoneType"),
    ],
)
def test_recursive_average_parameter_that_is_no_number_is_named(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# A boolean would read as 1 (a window of 1, a weight of 1) and a text by its
# digits: both refused, naming the operator and the parameter, when the node is built.
@pytest.mark.parametrize('value', [True, False, np.bool_(True), '1', '0.5', '0.25', '2'],
                         ids=['True', 'False', 'numpy-True', 'text-1', 'text-0.5', 'text-0.25', 'text-2'])
@pytest.mark.parametrize('operator, name, call', [
    ('ZELVO', 'alpha', lambda v: ZELVO(CLOSE, v)),
    ('EMA_CN', 'N', lambda v: EMA_CN(CLOSE, v)),
    ('SMA_CN', 'N', lambda v: SMA_CN(CLOSE, v, 1)),
    ('SMA_CN', 'M', lambda v: SMA_CN(CLOSE, 5, v)),
    ('SMA_CN', 'N', lambda v: SMA_CN(CLOSE, v, v)),
], ids=['ZELVO-alpha', 'EMA_CN-N', 'SMA_CN-N', 'SMA_CN-M', 'SMA_CN-both'])
def test_recursive_average_refuses_a_boolean_or_a_text(operator, name, call, value):
    with pytest.raises(TypeError) as info:
        call(value)
    assert str(info.value) == "{}: {} must be a number or a factor, got {} of type {}".format(
        operator, name, value if isinstance(value, np.generic) else repr(value), type(value).__name__)


@pytest.mark.parametrize('node, weight', [
    (lambda: ZELVO(CLOSE, np.float64(0.5)), 0.5),
    (lambda: ZELVO(CLOSE, np.float32(0.25)), 0.25),
    (lambda: ZELVO(CLOSE, np.int64(1)), 1.0),
    (lambda: EMA_CN(CLOSE, np.int64(3)), 0.5),
    (lambda: EMA_CN(CLOSE, 3.0), 0.5),
    (lambda: SMA_CN(CLOSE, np.int64(4), np.int32(1)), 0.25),
    (lambda: SMA_CN(CLOSE, 4.0, np.float64(2)), 0.5),
], ids=['ZELVO-float64', 'ZELVO-float32', 'ZELVO-int64', 'EMA_CN-int64', 'EMA_CN-float', 'SMA_CN-ints',
        'SMA_CN-floats'])
def test_recursive_averages_take_numpys_numbers(node, weight):
    got = node()
    assert got.expr[0] is zelvo
    assert got.expr[1][1] == weight and type(got.expr[1][1]) is float


@pytest.mark.parametrize(
    'node, weight',
    [
        (ZELVO(CLOSE, 1), 1.0),
        (ZELVO(CLOSE, 5e-324), 5e-324),
        (EMA_CN(CLOSE, 1), 1.0),
        (SMA_CN(CLOSE, 3, 3), 1.0),
        (SMA_CN(CLOSE, -3, -1), 1.0 * -1 / -3),
        (EMA_CN(CLOSE, 2.5), 2.0 / 3.5),
    ],
)
def test_recursive_average_weight_bounds_kept(node, weight):
    assert node.expr[0] is zelvo
    assert node.expr[1][1] == weight


def test_recursive_average_weight_factor_unchecked():
    # a factor weight is the user's series: its values are not looked at
    data = {CLOSE: np.array([1.0, 2.0, 4.0]), OPEN: np.array([0.5, -0.5, 3.0])}
    for node in (ZELVO(CLOSE, OPEN + 1), EMA_CN(CLOSE, OPEN), SMA_CN(CLOSE, 2, OPEN)):
        assert node.expr[0] is zelvo_array
        evaluate(node, data)


# A field name where a factor goes: the operator, the argument and the leaf to use.
@pytest.mark.parametrize(
    'call, operator, argument',
    [
        (lambda: AS_FLOAT('close'), 'AS_FLOAT', 'factor'),
        (lambda: SIGN('close'), 'SIGN', 'factor'),
        (lambda: LOG('close'), 'LOG', 'factor'),
        (lambda: EXP('close'), 'EXP', 'factor'),
        (lambda: SIGNEDPOWER('close', 2), 'SIGNEDPOWER', 'x'),
        (lambda: REF('close', 2), 'REF', 'factor'),
        (lambda: DELAY('close', 2), 'REF', 'factor'),
        (lambda: DELTA('close', 2), 'REF', 'factor'),
        (lambda: PCT_CHANGE('close', 2), 'REF', 'factor'),
        (lambda: TS_FILLNA('close', 0.0), 'TS_FILLNA', 'factor'),
        (lambda: TS_FILLNA('close', 3, 'forward'), 'TS_FILLNA', 'factor'),
        (lambda: TS_FILLNA('close', 3, 'MA'), 'TS_FILLNA', 'factor'),
    ],
)
def test_field_name_where_a_factor_goes(call, operator, argument):
    with pytest.raises(AssertionError) as info:
        call()
    assert str(info.value) == (
        "{}: {} must be a factor, got 'close' of type str; for the field, pass Factor(\"close\")".format(
            operator, argument))


@pytest.mark.parametrize('call, operator', [
    (lambda: ZELVO('close', 0.5), 'ZELVO'),
    (lambda: EMA_CN('close', 3), 'EMA_CN'),
    (lambda: SMA_CN('close', 3, 1), 'SMA_CN'),
])
def test_field_name_as_averaged_series(call, operator):
    with pytest.raises(AssertionError) as info:
        call()
    assert str(info.value) == (
        "{}: factor must be a factor, got 'close' of type str; for the field, pass Factor(\"close\")".format(operator))


def test_zelvo_over_number_with_weight_factor_fails_at_evaluation():
    node = ZELVO(2.0, CLOSE)
    assert node.shift == 0
    with pytest.raises(TypeError):
        evaluate(node, {CLOSE: np.array([0.5, 0.5])})


def test_signatures_take_keywords_and_refuse_surplus():
    assert repr(EQUAL(left=CLOSE, right=1)) == "equal(Factor('close'), 1)"
    assert REF(factor=CLOSE, shift=1).shift == 1
    assert ZELVO(factor=CLOSE, alpha=0.5).expr[0] is zelvo
    assert SMA_CN(factor=CLOSE, N=4, M=1).expr[1][1] == 0.25
    assert CROSS(f1=CLOSE, f2=1).shift == 1
    for call in (lambda: SIGN(CLOSE, 1), lambda: REF(CLOSE), lambda: IF(CLOSE > 1, 1), lambda: ABS(x=1)):
        with pytest.raises(TypeError):
            call()
    assert math.isnan(MIN(left=NAN, right=1))
