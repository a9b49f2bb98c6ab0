"""Whole-panel evaluation of a factor tree.

The per-instrument walk evaluates a tree once per instrument over that
instrument's traded days. Here every node is evaluated once for all of them:
the instruments that the walk evaluates (more traded days than the tree's
shift) are laid out as segments of one panel, instrument after instrument, each
segment holding that instrument's values of the node, oldest first, exactly
the array the walk would hold for it. A node that consumed k values of history
holds n - k values per segment of n traded days, end-aligned, as in the walk.

- element-wise functions (numpy ufuncs, ``np.where`` and a few of ours) run
  once over the whole panel; every element sees the same operation as in the
  walk, so the values are the same bit for bit;
- every other known function runs per segment, on the very arrays the walk
  would hand it (window kernels through their segmented native form where
  one exists, see ``_segmented``);
- a sub-expression met twice (the same node or the same formula) is
  evaluated once per evaluation;
- leaves and the values of cross-sectional and fixed-instrument nodes are
  gathered from the context's frames in one scatter.

Anything else (a callable of the user's, a leaf class of the user's, a context
class of the user's) makes ``evaluate`` answer None and the caller walks the
tree instrument by instrument.
"""
import threading
from numbers import Real

import numpy as np
import pandas as pd

from velmora.interface import LeafFactor, AbstractUserDefinedLeafFactor, UserDefinedLeafFactor, ShiftedFactor
from velmora.leaf import _Factor
from velmora.manteru import CrossSectionalFactor
from velmora.fix import FixedFactor
from velmora.func import RefFactor, as_float, fillna_value
from .sovrika import ThreadingExecContext, CachedExecContext
from . import _segmented

_CONTEXTS = (ThreadingExecContext, CachedExecContext)
# off: every tree takes the per-instrument walk (the equivalence tests compare the two)
ENABLED = True
# functions that act on each element alone: one call over the whole panel
_ELEMENTWISE = {np.where, abs, as_float, fillna_value}


class _Unplannable(Exception):
    """The tree holds something whose per-instrument result the plan cannot vouch for."""


def _is_scalar(s):
    return isinstance(s, Real) or (isinstance(s, np.generic) and np.ndim(s) == 0)


def _known_func(func):
    if isinstance(func, np.ufunc):
        return func.nout == 1
    if func in _ELEMENTWISE or func is ShiftedFactor._shift or func is RefFactor._ref:
        return True
    module = getattr(func, "__module__", None) or ""
    return module == "velmora" or module.startswith("velmora.")


def _known_node(node):
    if isinstance(node, (CrossSectionalFactor, FixedFactor)):
        return True
    if isinstance(node, AbstractUserDefinedLeafFactor):
        return type(node) is UserDefinedLeafFactor
    return type(node) is _Factor


def _plannable(expr, seen):
    if isinstance(expr, Real):
        return True
    if isinstance(expr, LeafFactor) or isinstance(expr, (CrossSectionalFactor, FixedFactor)):
        return _known_node(expr)
    if not isinstance(expr, tuple):
        return True
    if id(expr) in seen:
        return True
    seen.add(id(expr))
    if len(expr) != 2:
        return False
    func, args = expr
    if not isinstance(args, tuple) or not _known_func(func):
        return False
    return all(_plannable(a, seen) for a in args)


class _Layout:
    """Segment lengths of the panel and the index arithmetic on them."""

    def __init__(self, lengths):
        self.lengths = np.asarray(lengths, dtype=np.int64)
        self._starts = {}
        self._keep = {}

    def starts(self, k):
        """Segment boundaries of a node that consumed k values per segment."""
        s = self._starts.get(k)
        if s is None:
            s = np.zeros(len(self.lengths) + 1, dtype=np.int64)
            np.cumsum(self.lengths - k, out=s[1:])
            s.flags.writeable = False  # shared by every evaluation with this layout
            self._starts[k] = s
        return s

    def keep(self, k, n, front):
        """Boolean selector over layout k keeping all but n values per segment,
        dropped from the front (oldest) or from the back (newest)."""
        key = (k, n, front)
        sel = self._keep.get(key)
        if sel is None:
            starts = self.starts(k)
            pos = np.arange(starts[-1]) - np.repeat(starts[:-1], self.lengths - k)
            if front:
                sel = pos >= n
            else:
                sel = pos < np.repeat(self.lengths - k - n, self.lengths - k)
            sel.flags.writeable = False
            self._keep[key] = sel
        return sel

    def split(self, data, k):
        return np.split(data, self.starts(k)[1:-1])


_LAYOUTS = {}
_LAYOUTS_LOCK = threading.Lock()


def _layout(lengths):
    """The layout of these segment lengths, shared by the evaluations that
    have them (successive evaluations over the same instruments and dates)."""
    lengths = np.asarray(lengths, dtype=np.int64)
    key = lengths.tobytes()
    with _LAYOUTS_LOCK:
        layout = _LAYOUTS.get(key)
        if layout is None:
            if len(_LAYOUTS) >= 8:
                _LAYOUTS.pop(next(iter(_LAYOUTS)))
            layout = _LAYOUTS[key] = _Layout(lengths)
    return layout


class _Panel:
    """A node's values: segments of ``lengths - k`` values, one after the other."""

    __slots__ = ("data", "k")

    def __init__(self, data, k):
        self.data = data
        self.k = k


def _key(expr):
    """A key equal for equal formulas: same functions, same nodes, same numbers."""
    if isinstance(expr, tuple) and len(expr) == 2 and isinstance(expr[1], tuple):
        return ("f", expr[0], tuple(_key(a) for a in expr[1]))
    if isinstance(expr, (bool, int)) and not isinstance(expr, np.generic):
        return (type(expr), expr)
    if isinstance(expr, float):
        return (float, expr.hex())
    if isinstance(expr, np.generic):
        return (type(expr), expr.tobytes())
    # nodes and raw values by identity: the tree keeps them alive
    return ("id", id(expr))


class _Evaluation:
    def __init__(self, sovrika, ids, lengths, masks):
        self.sovrika = sovrika
        self.ids = ids
        self.layout = _layout(lengths)
        self.masks = masks  # dates x instruments, True on traded days
        self.memo = {}
        self._rank = None
        self._tails = {}

    def tail(self, k):
        """Traded days that hold a value of a node that consumed k values."""
        t = self._tails.get(k)
        if t is None:
            if self._rank is None:
                self._rank = np.cumsum(self.masks, axis=0)
            t = self._tails[k] = self.masks & (self._rank > k)
        return t

    # leaves and stored node values

    def _gather_frame(self, node, value):
        found = _columns_of(value, self.ids)
        if found is None:
            matrix, positions = self.sovrika._matrix_of(node, value)
            if matrix.dtype != np.float64:
                return None
            cols = np.array([positions.get(ob, -1) for ob in self.ids], dtype=np.int64)
        else:
            matrix, cols = found
        missing = cols < 0
        block = matrix[:, np.maximum(cols, 0)] if matrix.shape[1] else np.empty((len(matrix), len(cols)))
        if missing.any():
            block[:, missing] = np.nan
        # instrument after instrument, each over its traded days in date order
        return block.T[self.masks.T]

    def leaf(self, node):
        sovrika = self.sovrika
        value = sovrika._context[node]
        index = sovrika.index
        first = None
        if (not isinstance(value, pd.DataFrame) or isinstance(node, FixedFactor) or value.empty
                or not len(index) or value.index[-1] != index[-1]):
            # collects and checks the node as the walk's first instrument does
            first = sovrika.get_factor_value(node, self.ids[0])
            value = sovrika._context[node]
        shift = node.shift
        data = None
        if isinstance(value, pd.DataFrame) and not isinstance(node, FixedFactor):
            data = self._gather_frame(node, value)
        if data is not None:
            panel = _Panel(data, 0)
            return self.drop(panel, shift, front=True) if shift else panel
        if first is None:
            first = sovrika.get_factor_value(node, self.ids[0])
        parts = [first] + [sovrika.get_factor_value(node, ob) for ob in self.ids[1:]]
        return _Panel(self._join(parts, shift), shift)

    def _join(self, parts, k):
        dtype = None
        for p, n in zip(parts, self.layout.lengths):
            if type(p) is not np.ndarray or p.ndim != 1 or len(p) != n - k:
                raise _Unplannable
            if dtype is None:
                dtype = p.dtype
            elif p.dtype != dtype:
                raise _Unplannable
        return np.concatenate(parts)

    def drop(self, panel, n, front):
        if n == 0:
            return panel
        sel = self.layout.keep(panel.k, n, front)
        return _Panel(panel.data[sel], panel.k + n)

    # the tree

    def expr(self, expr):
        if isinstance(expr, Real):
            return expr
        if isinstance(expr, (LeafFactor, CrossSectionalFactor, FixedFactor)):
            key = ("id", id(expr))
            v = self.memo.get(key)
            if v is None:
                v = self.memo[key] = self.leaf(expr)
            return v
        if not isinstance(expr, tuple):
            return expr
        key = _key(expr)
        v = self.memo.get(key)
        if v is not None:
            return v
        func, args = expr
        args = [self.expr(a) for a in args]
        v = self.memo[key] = self.call(func, args)
        return v

    def call(self, func, args):
        panels = [a for a in args if isinstance(a, _Panel)]
        if not panels:
            # no instrument's values involved: the same result for every instrument
            return func(*args)
        k = panels[0].k
        if any(p.k != k for p in panels):
            raise _Unplannable
        if func is ShiftedFactor._shift or func is RefFactor._ref:
            panel, n = args
            if type(n) is not int or n < 0 or panel is not args[0]:
                raise _Unplannable
            return self.drop(panel, n, front=func is ShiftedFactor._shift)
        if (isinstance(func, np.ufunc) or func in _ELEMENTWISE) and all(
                isinstance(a, _Panel) or _is_scalar(a) for a in args):
            v = func(*[a.data if isinstance(a, _Panel) else a for a in args])
            if type(v) is not np.ndarray or v.shape != panels[0].data.shape:
                raise _Unplannable
            return _Panel(v, k)
        done = _segmented.run(func, args, self.layout, k)
        if done is not None:
            return done
        return self.per_segment(func, args, k)

    def per_segment(self, func, args, k):
        layout = self.layout
        split = [layout.split(a.data, k) if isinstance(a, _Panel) else None for a in args]
        results = []
        for i in range(len(layout.lengths)):
            results.append(func(*[s[i] if s is not None else a for a, s in zip(args, split)]))
        return self.join_results(results, k)

    def join_results(self, results, k):
        lengths = self.layout.lengths - k
        first = results[0]
        if type(first) is not np.ndarray or first.ndim != 1:
            raise _Unplannable
        d = int(lengths[0]) - len(first)
        if d < 0:
            raise _Unplannable
        return _Panel(self._join(results, k + d), k + d)


def _columns_of(frame, ids):
    """A float frame's values and the column of each of ``ids`` in it (-1 when
    absent, the first of repeated labels), or None for other frames."""
    columns = frame.columns
    if not len(columns) or not all(dtype == np.float64 for dtype in frame.dtypes):
        return None
    matrix = frame.to_numpy(dtype=np.float64, copy=False)
    if columns.is_unique:
        return matrix, columns.get_indexer(ids)
    positions = {}
    for i, c in enumerate(columns):
        positions.setdefault(c, i)
    return matrix, np.array([positions.get(ob, -1) for ob in ids], dtype=np.int64)


def _traded_days(sovrika, order_book_ids):
    """The distinct instruments, their traded days (dates x instruments) and
    their counts, as ``get_mask_for`` gives them; once per context."""
    cache = sovrika.__dict__.setdefault("_plan_traded", {})
    key = tuple(order_book_ids)
    entry = cache.get(key)
    if entry is None:
        unique = list(dict.fromkeys(order_book_ids))
        volume = sovrika._volume_factor
        frame = sovrika._context[volume]
        traded = np.zeros((sovrika.ndays, len(unique)), dtype=bool, order="F")
        found = _columns_of(frame, unique)
        if found is not None:
            matrix, cols = found
            present = cols >= 0
            traded[:, present] = matrix[:, cols[present]] > 0
        else:
            matrix, positions = sovrika._matrix_of(volume, frame)
            for j, ob in enumerate(unique):
                col = positions.get(ob)
                if col is not None:
                    traded[:, j] = matrix[:, col] > 0
        entry = cache[key] = (unique, traded, traded.sum(axis=0))
    return entry


def _eligible(sovrika):
    return type(sovrika) in _CONTEXTS


def _evaluation(sovrika, order_book_ids, shift):
    """The panel of the instruments with more traded days than ``shift``; one
    per instrument set and context, so that its values serve every node of the
    evaluation that needs them (None when there is no such instrument)."""
    unique, traded, counts = _traded_days(sovrika, order_book_ids)
    keep = counts > shift
    if not keep.any():
        return None
    evaluations = sovrika.__dict__.setdefault("_plan_evaluations", {})
    key = keep.tobytes()
    ev = evaluations.get(key)
    if ev is None:
        ids = [ob for ob, k in zip(unique, keep) if k]
        ev = evaluations[key] = _Evaluation(sovrika, ids, counts[keep], np.asfortranarray(traded[:, keep]))
    return ev


def evaluate(expr, shift, order_book_ids, sovrika):
    """The walk's result matrix (dates x order_book_ids, column-major), or None
    when the tree or the context is one the plan does not know."""
    if not ENABLED or not _eligible(sovrika) or not _plannable(expr, set()):
        return None
    result = np.full((sovrika.ndays, len(order_book_ids)), np.nan, order="F")
    ev = _evaluation(sovrika, order_book_ids, shift)
    if ev is None:
        return result
    try:
        s = ev.expr(expr)
    except _Unplannable:
        return None
    block = np.full((sovrika.ndays, len(ev.ids)), np.nan, order="F")
    if isinstance(s, _Panel):
        # the last n - k traded days of each instrument
        block.T[ev.tail(s.k).T] = s.data
    elif _is_scalar(s):
        block.T[ev.masks.T] = s
    else:
        return None
    column = {ob: j for j, ob in enumerate(ev.ids)}
    where = [(i, column[ob]) for i, ob in enumerate(order_book_ids) if ob in column]
    if where:
        to, frm = zip(*where)
        result[:, list(to)] = block[:, list(frm)]
    return result
