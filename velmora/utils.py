"""Helpers shared by the operator modules and the engine."""
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view


def rolling_window(x, n):
    """Read-only window matrix of ``x``: row k is ``x[k:k + n]``, oldest value first."""
    return sliding_window_view(np.asarray(x), n)


# FixShift is a factor node, so this part needs the node base class.
from velmora.interface import AbstractFactor  # noqa: E402


class FixShift(AbstractFactor):
    """Wrapper for a node whose kernel returns ``n`` values fewer than it receives.

    The wrapped node's expression and dependencies are used as they are; only
    the shift grows by ``n``, so the value length rule holds for the result.
    """

    def __init__(self, factor, n):
        assert isinstance(factor, AbstractFactor), "factor expected"
        self._factor = factor
        self._n = n

    @property
    def expr(self):
        return self._factor.expr

    @property
    def dependencies(self):
        return self._factor.dependencies

    @property
    def shift(self):
        return self._factor.shift + self._n

    def __repr__(self):
        return repr(self._factor)
