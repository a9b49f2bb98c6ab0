"""Whole-panel evaluation of a factor tree.

The per-instrument walk evaluates a tree once per instrument over that
instrument's traded days. Here every node is evaluated once for all of them:
the instruments that the walk evaluates (more traded days than the tree's
shift) are laid out as segments of one panel, instrument after instrument, each
segment holding that instrument's values of the node, oldest first, exactly
the array the walk would hold for it. A node that consumed k values of history
holds n - k values per segment of n traded days, end-aligned, as in the walk.

- each node's function runs over the whole panel where it acts on each
  element alone, natively where it can, and otherwise per segment on the very
  arrays the walk would hand it (see ``_dispatch``, and ``_segmented`` for the
  window kernels);
- the native work (leaf gathers, arithmetic, window kernels, the placement of
  the result) is queued as steps of one batch and run when values are needed
  (see ``_steps``);
- a sub-expression met twice (the same node or the same formula) is
  evaluated once per evaluation (see ``_Evaluation``);
- the floating-point warnings that the walk's calls would issue are kept per
  node and segment and issued after the tree in the walk's order (see
  ``_panel``); where numpy's error state would act otherwise than by a
  warning, or on any error, the walk gives what it gives;
- leaves and the values of cross-sectional and fixed-instrument nodes are
  gathered from the context's frames in one scatter (see ``_leaves``); what a
  request is worked out into, once per context or once for every context
  reading CachedExecContext's cache, is in ``_request``.

Anything else (a callable of the user's, a leaf class of the user's, a context
class of the user's) makes ``evaluate`` answer None and the caller walks the
tree instrument by instrument.
"""
import weakref
from numbers import Real

import numpy as np

from velmora.interface import LeafFactor, AbstractUserDefinedLeafFactor, UserDefinedLeafFactor, ShiftedFactor
from velmora.leaf import _Factor
from velmora.manteru import CrossSectionalFactor
from velmora.fix import FixedFactor
from velmora.func import RefFactor
from velmora._core import panel as _native
from .sovrika import ThreadingExecContext, CachedExecContext
from ._panel import _Panel, _Watch, _Warned, _series, _is_scalar
from ._request import _traded_days
from ._steps import _Steps
from ._dispatch import _ELEMENTWISE, call
from ._leaves import leaf

_CONTEXTS = (ThreadingExecContext, CachedExecContext)
# off: every tree takes the per-instrument walk (the equivalence tests compare the two)
ENABLED = True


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
    if type(expr) is not tuple:  # formulas first: most nodes are
        if isinstance(expr, Real):
            return True
        if isinstance(expr, (LeafFactor, CrossSectionalFactor, FixedFactor)):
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
    for a in args:
        if not _plannable(a, seen):
            return False
    return True


def _is_formula(expr):
    return isinstance(expr, tuple) and len(expr) == 2 and isinstance(expr[1], tuple)


def _atom(expr):
    """The key of an operand that is not a formula: numbers by type and exact
    bits (-0.0 and 0.0 differ), nodes and raw values by identity (the tree
    keeps them alive)."""
    if type(expr) is _Factor:  # the most common
        return ("id", id(expr))
    if isinstance(expr, (bool, int)) and not isinstance(expr, np.generic):
        return (type(expr), expr)
    if isinstance(expr, float):
        return (float, expr.hex())
    if isinstance(expr, np.generic):
        return (type(expr), expr.tobytes())
    return ("id", id(expr))


class _Evaluation:
    """The panel of one request's instruments that have more traded days than
    a shift, in one context, and what is worked out over it.

    A context makes one the first time it evaluates a tree over these
    instruments (see ``_evaluation``) and keeps it in its caches
    (``_EngineCaches``), so it lives as long as the context: one
    ``execute_factor`` call, or as long as its caller keeps the context. It
    holds the context only weakly. Every tree the context evaluates over these
    instruments (the factor, and the sub-trees of its cross-sectional and
    fixed-instrument nodes) shares it: ``memo`` keeps each node's panel, a
    leaf's by identity and a formula's by number (equal formulas, one number),
    so a sub-expression met again is computed once; ``warned`` keeps the
    warnings of each node's calls until its tree is done; ``steps`` holds the
    native steps not run yet. Values that the evaluation's last batch keeps in
    scratch leave the memo, and so, after an error, do the nodes whose steps
    had not run (``abandon``), so the memo only ever holds values that were
    worked out whole.
    """

    def __init__(self, sovrika, traded, kept):
        # the context holds its evaluations: a weak reference back lets it be
        # freed as soon as its caller drops it, not at the next collection
        self._sovrika = weakref.ref(sovrika)
        self.traded = traded
        self.kept = kept
        self.ids = kept.ids
        self.days = kept.days  # the traded days of ids, instrument after instrument
        self.picked = kept.picked  # the place of each of ids among traded.unique
        self.layout = kept.layout
        self.memo = {}
        self.warned = _Warned()
        self.watch = None
        # formula -> its number: equal formulas, equal numbers
        self.numbers = {}
        # (labels, the column of each of ids) of the frame gathered last
        self.last_columns = None
        # (the context's dates, whether the last of them differs from itself)
        self.last_dates = None
        # [(requested codes, the segment of each)], shared by the evaluations over ids
        self._segments_of = kept.segments
        self.steps = _Steps(len(self.ids))

    @property
    def sovrika(self):
        return self._sovrika()

    # the native steps queued

    def settle(self, last=False):
        """Runs the queued steps, segment by segment in one loop over the
        pool, then what follows each, in the order queued.

        ``last``: the batch ends the evaluation (its last step places the
        result). Its nodes' values are then read by its own later steps
        alone, so where nothing that follows a step reads values (no
        floating-point condition is acted on), they are kept in scratch and
        never written out; their nodes leave the memo (a later evaluation
        seldom meets them again)."""
        steps = self.steps
        if not steps.pending:
            return
        dropped, follow = steps.run(last and not self.watch.active)
        if dropped:
            self._forget(dropped)
        for then, flags in follow:
            if then is not None:
                then(flags)
        steps.followed()

    def ready(self, panel):
        """Settles the batch where it is to fill the values of ``panel``."""
        if self.steps.fills(panel.data):
            self.settle()

    def abandon(self):
        """After an error: drops the steps not run, and the nodes whose values
        or warnings they were to give."""
        unfinished = self.steps.abandon()
        if unfinished:
            for key in self._forget(unfinished):
                self.warned.forget(key)

    def _forget(self, ids):
        """Drops from the memo the nodes whose values are the arrays ``ids``; returns their keys."""
        keys = [key for key, v in self.memo.items() if isinstance(v, _Panel) and id(v.data) in ids]
        for key in keys:
            del self.memo[key]
        return keys

    # the tree

    def number(self, expr, known):
        """The number of a formula's key; ``known`` holds those of the
        formulas (by identity) of the tree being evaluated."""
        n = known.get(id(expr))
        if n is None:
            func, args = expr
            key = ("f", func, tuple([self.number(a, known) if _is_formula(a) else _atom(a) for a in args]))
            n = self.numbers.get(key)
            if n is None:
                n = self.numbers[key] = len(self.numbers)
            known[id(expr)] = n
        return n

    def expr(self, expr, known):
        if type(expr) is not tuple:  # formulas first: most nodes are
            if isinstance(expr, Real):
                return expr
            if isinstance(expr, (LeafFactor, CrossSectionalFactor, FixedFactor)):
                key = ("id", id(expr))
                v = self.memo.get(key)
                if v is None:
                    v = self.memo[key] = leaf(self, expr)
                return v
            if not isinstance(expr, tuple):
                return expr
        key = self.number(expr, known)
        v = self.memo.get(key)
        if v is not None:
            return v
        func, args = expr
        args = [self.expr(a, known) for a in args]
        v = self.memo[key] = call(self, key, func, args)
        return v

    def issue(self, expr, known, order_book_ids):
        """Issues the kept warnings of the tree's nodes as the walk would:
        instrument after instrument, each node after its arguments."""
        if not self.warned:
            return
        keys = []
        self._post_order(expr, known, keys)
        if keys:
            self.warned.issue(keys, self.segments_of(order_book_ids).tolist())

    def _post_order(self, expr, known, keys):
        """The numbers of the tree's nodes that have kept warnings, in the order of the walk's calls."""
        if not _is_formula(expr):
            return
        for a in expr[1]:
            self._post_order(a, known, keys)
        key = self.number(expr, known)
        if key in self.warned:
            keys.append(key)

    # panels

    def segments_of(self, order_book_ids):
        """The segment of each of ``order_book_ids`` (-1 for none)."""
        ids = order_book_ids if type(order_book_ids) is list else list(order_book_ids)
        last = self._segments_of[0]
        if last is None or not (ids is last[0] or ids == last[0]):
            segment = {ob: j for j, ob in enumerate(self.ids)}
            which = np.array([segment.get(ob, -1) for ob in ids], dtype=np.int64)
            which.flags.writeable = False
            last = self._segments_of[0] = (list(ids), which)
        return last[1]

    def begins(self, panel):
        """Where each segment of a panel is read."""
        return self.layout.starts(panel.k)[:-1] if panel.begins is None else panel.begins

    def dense(self, panel):
        """The values of a panel, one segment after the other (copied once
        from a panel read in place)."""
        self.ready(panel)
        if panel.begins is not None:
            panel.data = _native.compact(panel.data, self.layout.starts(panel.k), panel.begins)
            panel.begins = None
        return panel.data


def _eligible(sovrika):
    return type(sovrika) in _CONTEXTS


def _evaluation(sovrika, order_book_ids, shift):
    """The panel of the instruments with more traded days than ``shift``; one
    per instrument set and context, so that its values serve every node of the
    evaluation that needs them (None when there is no such instrument)."""
    traded = _traded_days(sovrika, order_book_ids)
    kept = traded.over(shift)
    if kept is None:
        return None
    evaluations = sovrika._caches.evaluations
    ev = evaluations.get(kept)
    if ev is None:
        ev = evaluations[kept] = _Evaluation(sovrika, traded, kept)
    return ev


def _place(ev, s, order_book_ids, drop=None):
    """The result matrix: each instrument's values on its last traded days, NaN
    where ``drop`` (bool, dates x order_book_ids) is True."""
    which = ev.segments_of(order_book_ids)
    if _is_scalar(s):
        # the same cast as an assignment into the float result
        s = _Panel(np.full(ev.layout.starts(0)[-1], s, dtype=np.float64), 0)
    data = s.data
    starts = ev.layout.starts(s.k)
    if s.begins is not None or _series(data):
        # the batch's last step
        return ev.steps.add(ev.steps.batch().place(data, starts, ev.days, which, s.begins, drop=drop), node=False)
    ev.settle()
    if data.dtype.kind in "biuf":
        return _native.place(np.ascontiguousarray(data, dtype=np.float64), starts, ev.days, which, drop=drop)
    result = np.full((ev.days.ndays, len(order_book_ids)), np.nan, order="F")
    rows, ends = ev.days.rows, ev.layout.starts(0)[1:]
    for i, j in enumerate(which):
        if j >= 0:
            n = starts[j + 1] - starts[j]
            result[rows[ends[j] - n:ends[j]], i] = data[starts[j]:starts[j + 1]]
    if drop is not None:
        np.copyto(result, np.nan, where=drop)
    return result


def evaluate(expr, shift, order_book_ids, sovrika, call, drop=None):
    """The walk's result matrix (dates x order_book_ids, column-major), NaN
    where ``drop`` (bool, dates x order_book_ids) is True, after the walk's
    floating-point warnings; or None when the tree or the context is one the
    plan does not know, or the walk is to give what it gives (an error, or
    an exception that numpy's error state acts on otherwise than by a
    warning). ``call`` is the walk's call of a node's function: the plan
    calls a function through it where the walk's frame issues its warnings."""
    if not ENABLED or not _eligible(sovrika) or not _plannable(expr, set()):
        return None
    ev = _evaluation(sovrika, order_book_ids, shift)
    if ev is None or ev.days.ndays != sovrika.ndays:
        return np.full((sovrika.ndays, len(order_book_ids)), np.nan, order="F") if ev is None else None
    watch = _Watch(call)
    if ev.watch is not None and (ev.watch.record, ev.watch.loud) != (watch.record, watch.loud):
        # the values kept were computed without the warnings now wanted
        ev.memo.clear()
        ev.warned.clear()
    ev.watch = watch
    known = {}
    try:
        s = ev.expr(expr, known)
        if not (isinstance(s, _Panel) or _is_scalar(s)):
            ev.abandon()
            return None
        result = _place(ev, s, order_book_ids, drop)
        ev.settle(last=True)
    except Exception:
        # nothing issued yet: the walk issues its warnings up to its own first error
        ev.abandon()
        return None
    except BaseException:
        ev.abandon()
        raise
    ev.issue(expr, known, order_book_ids)
    return result
