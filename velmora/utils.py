"""Helpers shared by the operator modules and the engine."""
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view


def rolling_window(x, n):
    """Read-only window matrix of ``x``: row k is ``x[k:k + n]``, oldest value first."""
    return sliding_window_view(np.asarray(x), n)
