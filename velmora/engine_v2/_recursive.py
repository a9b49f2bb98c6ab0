"""Recursive averages over fixed-instrument nodes.

A fixed node gives every instrument the values of another one, NaN where
that one has none yet: before it listed, or on the days its tree consumes.
A recursive average keeps a NaN it receives in every later value, so one
whose input holds a fixed node would never begin on such an instrument.
It begins instead at the first day its input has a value, as it does
unfixed, where the walk leaves out the history a node consumed; a NaN after
that stays. Trees without a fixed node are left as they are.
"""
import numpy as np

from velmora._zelvo import zelvo, zelvo_array
from velmora.fix import FixedFactor

# the arguments of a kernel whose leading NaN are skipped
_INPUT, _WEIGHT = 1, 2


def _first_value(a):
    """The position of the first value of a float64 series (its length when it
    has none); 0 for anything else, which the kernel takes as it comes."""
    if type(a) is not np.ndarray or a.dtype != np.float64 or a.ndim != 1 or not len(a) or a[0] == a[0]:
        return 0
    k = int(np.argmax(a == a))
    return k if a[k] == a[k] else len(a)


def from_first_value(kernel, which, s, alpha):
    """``kernel(s, alpha)`` begun at the first position where ``s`` (``which``
    holds _INPUT) and the weight series ``alpha`` (``which`` holds _WEIGHT)
    have a value; NaN before it. The weight of the first position is not
    read, as ever."""
    start = _first_value(s) if which & _INPUT else 0
    if which & _WEIGHT:
        start = max(start, _first_value(alpha))
    if start == 0:
        return kernel(s, alpha)
    weighted = kernel is zelvo_array
    if weighted and not (isinstance(alpha, np.ndarray) and len(alpha) == len(s)):
        return kernel(s, alpha)
    out = np.full(len(s), np.nan)
    if start < len(s):
        out[start:] = kernel(s[start:], alpha[start:] if weighted else alpha)
    return out


def holds_fixed(dependencies):
    return any(isinstance(f, FixedFactor) for f in dependencies)


def begun(expr):
    """``expr`` with each recursive average whose input (or weight series)
    holds a fixed node begun at its first value; ``expr`` itself where there
    is none. A cross-sectional node's tree is its own (see _exec_values)."""
    return _begun(expr)[0]


def _begun(expr):
    """``(expr, holds)``: the expression begun, and whether it holds a fixed node."""
    if isinstance(expr, FixedFactor):
        return expr, True
    if type(expr) is not tuple or len(expr) != 2 or not isinstance(expr[1], tuple):
        return expr, False
    func, args = expr
    done = [_begun(a) for a in args]
    new = tuple(a for a, _ in done)
    holds = [h for _, h in done]
    if (func is zelvo or func is zelvo_array) and len(args) == 2:
        which = (_INPUT if holds[0] else 0) | (_WEIGHT if func is zelvo_array and holds[1] else 0)
        if which:
            return (from_first_value, (func, which) + new), True
    if any(a is not b for a, b in zip(new, args)):
        expr = (func, new)
    return expr, any(holds)
