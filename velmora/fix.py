from .interface import AbstractFactor, _not_a_factor

__all__ = ['FIX']


class FixedFactor(AbstractFactor):
    """固定股票的因子: 对所有股票, 取指定股票的因子值

    :param factor: AbstractFactor, 因子
    :param order_book_id: str, 股票代码

    示例:

    >>> f = FixedFactor(Factor('close'), '000001.XSHE')
    >>> f
    FIX(Factor('close'), 000001.XSHE)

    对多只股票计算 f 时, 每只股票的值都是 000001.XSHE 的收盘价.
    """

    def __hash__(self):
        return id(self)

    def __init__(self, factor, order_book_id):
        self.factor = factor
        self.order_book_id = order_book_id

    def __repr__(self):
        return "FIX({!r}, {})".format(self.factor, self.order_book_id)

    @property
    def shift(self):
        return self.factor.shift

    @property
    def expr(self):
        return self

    @property
    def dependencies(self):
        return [self]


def FIX(factor, order_book_id):
    """创建固定于某只股票的因子对象

    :param factor: AbstractFactor, 因子
    :param order_book_id: str, 股票代码
    :return: FixedFactor
    """
    if isinstance(factor, FixedFactor):
        raise ValueError("FIX: factor {} is already fixed".format(factor))
    if not isinstance(factor, AbstractFactor):
        # what reading the dependencies of a non-factor raised
        raise AttributeError(_not_a_factor("FIX", "factor", factor))
    for dependency in factor.dependencies:
        if isinstance(dependency, FixedFactor):
            raise ValueError("FIX: factor {} is already fixed".format(factor))
    return FixedFactor(factor, order_book_id)
