"""Recursive averages over fixed-instrument nodes, and over cross-sections
under a universe.

A fixed node gives every instrument the values of another one, NaN where
that one has none yet: before it listed, or on the days its tree consumes.
Under a universe a cross-section gives an instrument NaN on each day it is
no member. A recursive average keeps a NaN it receives in every later
value, so one over such an input would never begin, or never begin again.
It begins instead at the first day its input has a value, as it does
unfixed, where the walk leaves out the history a node consumed; over a
cross-section under a universe, at that first day in each stretch of days
the instrument is a member, with NaN on the days out. A NaN of the
instrument's own after the average began stays. Other trees are left as
they are.
"""
from numbers import Real

import numpy as np

from velmora._zelvo import zelvo, zelvo_array
from velmora._core import recursive as _native
from velmora.fix import FixedFactor
from velmora.manteru import CrossSectionalFactor

# the arguments of a kernel whose leading NaN are skipped
_INPUT, _WEIGHT = _native.SKIP_INPUT, _native.SKIP_WEIGHT


def _float_series(a):
    return type(a) is np.ndarray and a.dtype == np.float64 and a.ndim == 1


def from_first_value(kernel, which, s, alpha, member=None):
    """``kernel(s, alpha)`` begun at the first position where ``s`` (``which``
    holds _INPUT) and the weight series ``alpha`` (``which`` holds _WEIGHT)
    have a value, NaN before it; with ``member`` (the instrument's days in
    the universe, 0 on a day out, end-aligned with ``s``), begun so in each
    stretch of days in, NaN on the days out. The weight of a recursion's
    first position is not read, as ever. Arguments the kernel takes otherwise
    go to it as they are."""
    if not _float_series(s):
        return kernel(s, alpha)
    if kernel is zelvo_array:
        if not (_float_series(alpha) and len(alpha) == len(s)):
            return kernel(s, alpha)
    elif isinstance(alpha, Real) and not isinstance(alpha, bool):
        alpha = float(alpha)
    else:
        return kernel(s, alpha)
    if member is not None:
        member = member[len(member) - len(s):]
    return _native.begun(s, alpha, member, which)


class _Membership(CrossSectionalFactor):
    """Each instrument's days in the universe of one evaluation (1.0 in, 0.0
    out), as a node whose values the engine gathers like a cross-section's."""

    shift = 0

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "Membership({!r})".format(self.name)

    @property
    def sub_factors(self):
        return []


def membership(universe_mask, index):
    """The node's values: the universe mask over the context's dates, each
    code once, as floats; NaN (taken as in) on a date the mask lacks."""
    mask = universe_mask.loc[:, ~universe_mask.columns.duplicated()].astype(np.float64)
    return mask if mask.index.equals(index) else mask.reindex(index)


def holds(dependencies, seen=None):
    """``(fixed, cross)``: whether the nodes below hold a fixed node (inside a
    cross-section's tree too), and whether they hold a cross-section."""
    seen = {} if seen is None else seen
    fixed = cross = False
    for f in dependencies:
        if isinstance(f, FixedFactor):
            fixed = True
        elif isinstance(f, CrossSectionalFactor):
            cross = True
            fixed = fixed or _cross_holds_fixed(f, seen)
    return fixed, cross


def _cross_holds_fixed(node, seen):
    found = seen.get(id(node))
    if found is None:
        seen[id(node)] = False  # a tree is no cycle; guards the recursion all the same
        found = seen[id(node)] = any(holds(sub.dependencies, seen)[0] for sub in node.sub_factors)
    return found


def begun(expr, member=None):
    """``expr`` with each recursive average whose input (or weight series)
    holds a fixed node begun at its first value, and, with ``member`` (the
    evaluation's _Membership; None without a universe), each one over a
    cross-section begun in each stretch of days in the universe; ``expr``
    itself where there is none."""
    return _begun(expr, member, {})[0]


def _begun(expr, member, seen):
    """``(expr, fixed, cross)``: the expression begun, whether it holds a fixed
    node, and whether it holds a cross-section."""
    if isinstance(expr, FixedFactor):
        return expr, True, False
    if isinstance(expr, CrossSectionalFactor):
        return expr, _cross_holds_fixed(expr, seen), True
    if type(expr) is not tuple or len(expr) != 2 or not isinstance(expr[1], tuple):
        return expr, False, False
    func, args = expr
    done = [_begun(a, member, seen) for a in args]
    new = tuple(a for a, _, _ in done)
    fixed = any(f for _, f, _ in done)
    cross = any(c for _, _, c in done)
    if (func is zelvo or func is zelvo_array) and len(args) == 2:
        weighted = func is zelvo_array
        (_, input_fixed, input_cross), (_, weight_fixed, weight_cross) = done
        stretched = member is not None and (input_cross or (weighted and weight_cross))
        which = ((_INPUT if input_fixed or (stretched and input_cross) else 0)
                 | (_WEIGHT if weighted and (weight_fixed or (stretched and weight_cross)) else 0))
        if which:
            return (from_first_value, (func, which) + new + ((member,) if stretched else ())), fixed, cross
    if any(a is not b for a, b in zip(new, args)):
        expr = (func, new)
    return expr, fixed, cross
