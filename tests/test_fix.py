import numpy as np
import pytest

import velmora.fix as fix
from velmora.fix import FIX, FixedFactor
from velmora.func import REF
from velmora.interface import AbstractFactor, ConstantFactor, LeafFactor
from velmora.leaf import Factor

CLOSE = Factor('close')


def test_fixed_node_protocol():
    x = REF(CLOSE, 3)
    n = FIX(x, '000001.XSHE')
    assert type(n) is FixedFactor and isinstance(n, AbstractFactor) and not isinstance(n, LeafFactor)
    assert n.factor is x and n.order_book_id == '000001.XSHE'
    assert n.expr is n
    deps = n.dependencies
    assert deps == [n] and deps is not n.dependencies
    assert n.shift == x.shift == 3
    assert repr(n) == str(n) == "FIX(REF(Factor('close'), 3), 000001.XSHE)"
    assert hash(n) == id(n)
    for name in ('expr', 'dependencies', 'shift'):
        with pytest.raises(AttributeError):
            setattr(n, name, 1)


def test_equal_arguments_give_distinct_nodes():
    a = FIX(CLOSE, '000001.XSHE')
    b = FIX(CLOSE, '000001.XSHE')
    assert (a == b) is False and a == a
    assert hash(a) != hash(b)
    assert len({a: 1, b: 2}) == 2
    expr = a + b * 2
    assert expr.dependencies == [a, b]
    assert expr.shift == 0
    assert isinstance(a != b, AbstractFactor)


def test_fixed_node_reads_inner_shift_each_time():
    class Inner(LeafFactor):
        value = 2

        @property
        def shift(self):
            return self.value

    inner = Inner()
    n = FixedFactor(inner, '600000.XSHG')
    assert n.shift == 2
    inner.value = 7
    assert n.shift == 7


@pytest.mark.parametrize(
    'make, shown',
    [
        (lambda: FIX(FIX(CLOSE, '000001.XSHE'), '000002.XSHE'), "FIX(Factor('close'), 000001.XSHE)"),
        (lambda: FIX(CLOSE + FIX(CLOSE, '000001.XSHE'), '000002.XSHE'),
         "add(Factor('close'), FIX(Factor('close'), 000001.XSHE))"),
        (lambda: FIX(REF(FIX(CLOSE, 'A'), 2) * 3, 'B'), "multiply(REF(FIX(Factor('close'), A), 2), 3)"),
    ],
)
def test_fixing_twice_is_refused(make, shown):
    with pytest.raises(ValueError) as info:
        make()
    assert str(info.value) == 'FIX: factor {} is already fixed'.format(shown)


def test_fix_edge_arguments():
    assert type(FixedFactor(FixedFactor(CLOSE, 'A'), 'B')) is FixedFactor
    const = FIX(ConstantFactor(2), '000001.XSHE')
    assert const.shift == 0 and const.dependencies == [const]
    assert FIX(factor=CLOSE, order_book_id=None).order_book_id is None
    with pytest.raises(AttributeError):
        FIX(2.0, '000001.XSHE')
    with pytest.raises(TypeError):
        FIX(CLOSE)


@pytest.mark.parametrize('value, shown', [
    ('close', '\'close\' of type str; for the field, pass Factor("close")'),
    (2.0, '2.0 of type float'),
    (None, 'None of type NoneType'),
])
def test_operand_that_is_no_factor_is_named(value, shown):
    with pytest.raises(AttributeError) as info:
        FIX(value, '000001.XSHE')
    assert str(info.value) == 'FIX: factor must be a factor, got ' + shown


def test_fixed_node_combines_like_any_node():
    n = FIX(CLOSE, '000001.XSHE')
    expr = CLOSE / n - 1
    assert repr(expr) == "subtract(true_divide(Factor('close'), FIX(Factor('close'), 000001.XSHE)), 1)"
    assert expr.expr[1][0] == (np.true_divide, (CLOSE, n))


def test_module_surface():
    assert fix.__all__ == ['FIX']
    public = [name for name in vars(fix) if not name.startswith('_')]
    assert public == ['AbstractFactor', 'FixedFactor', 'FIX']
    namespace = {}
    exec('from velmora.fix import *', namespace)
    assert set(namespace) - {'__builtins__'} == {'FIX'}
