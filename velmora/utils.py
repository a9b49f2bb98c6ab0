"""Helpers shared by the operator modules and the engine."""
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from velmora.interface import AbstractFactor


def rolling_window(x, n):
    """Read-only window matrix of ``x``: row k is ``x[k:k + n]``, oldest value first."""
    return sliding_window_view(np.asarray(x), n)


# The engine's tree walks. The operator modules func and rolling import this
# one, so the node types are imported at call time: importing an operator
# module pulls in no other.


def _walk_nodes(factor):
    """Every dependency node of the tree, fixed and cross-sectional nodes opened."""
    from velmora.fix import FixedFactor
    from velmora.manteru import CrossSectionalFactor

    stack = [factor]
    seen = set()
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        yield node
        if isinstance(node, FixedFactor):
            stack.append(node.factor)
        elif isinstance(node, CrossSectionalFactor):
            stack.extend(reversed(list(node.sub_factors)))
        else:
            deps = node.dependencies
            if not (len(deps) == 1 and deps[0] is node):
                stack.extend(reversed(deps))


def leaves_and_fixed_codes(factor):
    """``get_leaves(factor)`` and the codes named by the tree's fixed-instrument
    nodes (each once, in tree order), from one walk of the tree."""
    from velmora.fix import FixedFactor
    from velmora.interface import LeafFactor

    leaves = {}
    codes = {}
    for node in _walk_nodes(factor):
        if isinstance(node, LeafFactor):
            if node not in leaves:
                leaves[node] = None
        elif isinstance(node, FixedFactor) and node.order_book_id not in codes:
            codes[node.order_book_id] = None
    return list(leaves), list(codes)


def get_leaves(factor):
    """The named and user-defined leaves of the whole tree, each once, in tree order."""
    return leaves_and_fixed_codes(factor)[0]


def _expr_uses(expr, funcs):
    """True when one of ``funcs`` is a function of the expression, the trees of
    its fixed-instrument and cross-sectional nodes included."""
    from velmora.fix import FixedFactor
    from velmora.manteru import CrossSectionalFactor

    # a node met again (shared by several branches) was found not to use them;
    # each is held while the walk runs, so no id is reused
    seen = {}

    def uses(expr):
        if isinstance(expr, (FixedFactor, CrossSectionalFactor)):
            if id(expr) in seen:
                return False
            seen[id(expr)] = expr
            if isinstance(expr, FixedFactor):
                return uses(expr.factor.expr)
            return any(uses(f.expr) for f in expr.sub_factors)
        if isinstance(expr, tuple) and len(expr) == 2:
            func, args = expr
            if any(func is f for f in funcs):
                return True
            if isinstance(args, tuple):
                return any(uses(a) for a in args)
        return False

    return uses(expr)


def use_zelvo(factor):
    """True when the tree uses the dynamic moving-average kernels."""
    from velmora._zelvo import zelvo, zelvo_array

    return _expr_uses(factor.expr, (zelvo, zelvo_array))


def is_manteru(node):
    """True for cross-sectional nodes."""
    from velmora.manteru import CrossSectionalFactor

    return isinstance(node, CrossSectionalFactor)


def get_fixed_order_book_ids(factor, order_book_ids):
    """Codes named by the tree's fixed-instrument nodes, without those already requested."""
    return not_requested(leaves_and_fixed_codes(factor)[1], order_book_ids)


def not_requested(codes, order_book_ids):
    """``codes`` but those among ``order_book_ids``."""
    if not codes:
        return []
    known = set(order_book_ids)
    return [code for code in codes if code not in known]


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
