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
  walk, so the values are the same bit for bit; on float64 panels the four
  arithmetic operations run natively (see ``_arith``);
- every other known function runs per segment, on the very arrays the walk
  would hand it (window kernels through their segmented native form where
  one exists, see ``_segmented``);
- the native work (leaf gathers, arithmetic, window kernels, the placement of
  the result) is queued as steps of one batch and run when values are needed
  (numpy's turn, or the result): each task takes one instrument through every
  step, its values staying in cache, and the threads wake once per batch, not
  once per node (see ``_Evaluation.settle``);
- a sub-expression met twice (the same node or the same formula) is
  evaluated once per evaluation;
- the floating-point warnings that the walk's calls would issue are kept per
  node and segment and issued after the tree in the walk's order (see
  ``_panel``); where numpy's error state would act otherwise than by a
  warning, or on any error, the walk gives what it gives;
- leaves and the values of cross-sectional and fixed-instrument nodes are
  gathered from the context's frames in one scatter; a leaf that the context
  reads from CachedExecContext's cache is gathered once over all the cached
  rows, for every context and evaluation, and each reads its rows in place;
- a shift or a reference of float64 values copies nothing: the nodes that
  consume it read its operand's segments in place (native kernels), or copy
  them once (others).

Anything else (a callable of the user's, a leaf class of the user's, a context
class of the user's) makes ``evaluate`` answer None and the caller walks the
tree instrument by instrument.
"""
import os
import threading
import weakref
from numbers import Real

import numpy as np
import pandas as pd

from velmora.interface import LeafFactor, AbstractUserDefinedLeafFactor, UserDefinedLeafFactor, ShiftedFactor
from velmora.leaf import _Factor
from velmora.manteru import CrossSectionalFactor, _one_float_block
from velmora.fix import FixedFactor
from velmora.func import RefFactor, as_float, fillna_value
from velmora._core import panel as _native
from .sovrika import ThreadingExecContext, CachedExecContext
from ._panel import _Panel, _Unplannable, _Loud, _series, _Watch, _issue
from . import _segmented
from ._memo import Memo

_CONTEXTS = (ThreadingExecContext, CachedExecContext)
# off: every tree takes the per-instrument walk (the equivalence tests compare the two)
ENABLED = True
# functions that act on each element alone: one call over the whole panel
_ELEMENTWISE = {np.where, abs, as_float, fillna_value}
# ufuncs computed natively on float64 panels: one IEEE operation per element,
# numpy's values bit for bit
_ARITH = {np.add: "add", np.subtract: "subtract", np.multiply: "multiply", np.divide: "divide"}
# the same for element-wise functions that raise no floating-point exception,
# with the kinds of their operands: d float64 values, b bools
_EACH = {np.maximum: ("maximum", "dd"), np.minimum: ("minimum", "dd"), np.less: ("less", "dd"),
         np.less_equal: ("less_equal", "dd"), np.greater: ("greater", "dd"),
         np.greater_equal: ("greater_equal", "dd"), np.equal: ("equal", "dd"), np.not_equal: ("not_equal", "dd"),
         np.absolute: ("absolute", "d"), abs: ("absolute", "d"), np.negative: ("negative", "d"),
         np.sign: ("sign", "d"), np.where: ("where", "bdd"), np.logical_and: ("logical_and", "bb"),
         np.logical_or: ("logical_or", "bb"), np.logical_xor: ("logical_xor", "bb"),
         np.logical_not: ("logical_not", "b")}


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


class _Layout:
    """Segment lengths of the panel and the index arithmetic on them."""

    def __init__(self, lengths):
        self.lengths = np.asarray(lengths, dtype=np.int64)
        self.shortest = int(self.lengths.min()) if len(self.lengths) else 0
        self._starts = {}

    def starts(self, k):
        """Segment boundaries of a node that consumed k values per segment."""
        s = self._starts.get(k)
        if s is None:
            s = np.zeros(len(self.lengths) + 1, dtype=np.int64)
            np.cumsum(self.lengths - k, out=s[1:])
            s.flags.writeable = False  # shared by every evaluation with this layout
            self._starts[k] = s
        return s

    def split(self, data, k):
        return np.split(data, self.starts(k)[1:-1])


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
        # formula number -> {segment (None: every one): the warnings of its call}
        self.issued = {}
        self.watch = None
        # formula -> its number: equal formulas, equal numbers
        self.numbers = {}
        self._columns = None
        self._dates = None
        # [(requested codes, the segment of each)], shared by the evaluations over ids
        self._segments_of = kept.segments
        # native steps queued (see settle): the batch, what follows each step,
        # the array each fills where the batch may keep it in scratch (else
        # None), the arrays they fill, and those whose step has not been
        # followed up
        self._batch = None
        self._then = []
        self._scratch = []
        self._queued = set()
        self._unfinished = set()

    @property
    def sovrika(self):
        return self._sovrika()

    # the batch of native steps

    def batch(self):
        if self._batch is None:
            self._batch = _native.Batch(len(self.ids))
        return self._batch

    def queue(self, data, then=None, node=True):
        """Notes that the step just added to the batch fills ``data``;
        ``then(flags)`` follows it once run, with the floating-point
        exceptions it raised on each segment; ``node``: the values of a node
        that later evaluations are not expected to read (not a leaf's, not
        the result). Returns ``data``."""
        self._then.append(then)
        self._scratch.append(data if node else None)
        self._queued.add(id(data))
        self._unfinished.add(id(data))
        return data

    def settle(self, last=False):
        """Runs the queued steps, segment by segment in one loop over the
        pool, then what follows each, in the order queued.

        ``last``: the batch ends the evaluation (its last step places the
        result). Its nodes' values are then read by its own later steps
        alone, so where nothing that follows a step reads values (no
        floating-point condition is acted on), they are kept in scratch and
        never written out; their nodes leave the memo (a later evaluation
        seldom meets them again)."""
        if not self._then:
            return
        scratch = []
        if last and not self.watch.active:
            scratch = [i for i, data in enumerate(self._scratch) if data is not None]
        flags = self._batch.run(scratch)
        then, self._then = self._then, []
        dropped = {id(self._scratch[i]) for i in scratch}
        self._scratch = []
        self._queued.clear()
        if dropped:
            for key in [key for key, v in self.memo.items() if isinstance(v, _Panel) and id(v.data) in dropped]:
                del self.memo[key]
        for follow, row in zip(then, flags):
            if follow is not None:
                follow(row)
        self._unfinished.clear()

    def ready(self, panel):
        """Settles the batch where it is to fill the values of ``panel``."""
        if id(panel.data) in self._queued:
            self.settle()

    def abandon(self):
        """After an error: drops the steps not run, and the nodes whose values
        or warnings they were to give."""
        self._batch = None
        self._then = []
        self._scratch = []
        self._queued.clear()
        if self._unfinished:
            for key in [key for key, v in self.memo.items()
                        if isinstance(v, _Panel) and id(v.data) in self._unfinished]:
                del self.memo[key]
                self.issued.pop(key, None)
            self._unfinished.clear()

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

    # leaves and stored node values

    def _last_differs(self, labels, dates):
        """_last_differs, known for the context's own dates (the index of the
        frames it reads from the cache)."""
        if not (labels is dates or labels.is_(dates)):  # is_: a view of the same labels
            return _last_differs(labels, dates)
        seen = self._dates
        if seen is None or seen[0] is not dates:
            seen = self._dates = (dates, _last_differs(dates, dates))
        return seen[1]

    def _columns_of(self, frame):
        """The column of each of ``ids`` among a frame's labels."""
        # the frames of one evaluation mostly share their labels
        columns = frame.columns
        seen = self._columns
        if seen is None or not (columns.is_(seen[0]) or columns.equals(seen[0])):
            seen = self._columns = (columns, _positions(columns, self.ids))
        return seen[1]

    def _gather_frame(self, node, value, skip):
        """The panel of a leaf's frame, or None when its values are not float64."""
        matrix = _float_matrix(value)
        if matrix is None:
            matrix, positions = self.sovrika._matrix_of(node, value)
            if matrix.dtype != np.float64:
                return None
            cols = np.array([positions.get(ob, -1) for ob in self.ids], dtype=np.int64)
        else:
            cols = None
        if matrix.shape[0] != self.days.ndays or skip > self.layout.shortest:
            raise _Unplannable
        if cols is None:
            panel = self._cached_leaf(node, value, matrix, skip)
            if panel is not None:
                return panel
            cols = self._columns_of(value)
        # instrument after instrument, each over its traded days in date order
        # a leaf's values serve other evaluations too; a cross-section's seldom do
        data = self.queue(self.batch().gather(matrix, cols, self.days, skip), node=not isinstance(node, LeafFactor))
        # leaf values are only read (see per_segment)
        data.flags.writeable = False
        return _Panel(data, skip)

    def _cached_leaf(self, node, value, matrix, skip):
        """The leaf read in place from its values over every row of the cache
        (gathered once for every context over these instruments), when its
        frame holds the cache's rows that the context's volumes do; else None."""
        traded = self.traded
        rows = traded.rows
        if rows is None:
            return None
        found = _cached_rows(self.sovrika, node, value, matrix)
        if found is None or found[2] != traded.lo or found[1].shape[0] != rows.days.ndays:
            return None
        source, whole, _ = found
        cols = _positions(value.columns, rows.unique)
        key = ("leaf", source, id(rows), cols.tobytes())
        data = _shared.get(key)
        if data is None:
            data = _native.gather(whole, cols, rows.days, 0)
            data.flags.writeable = False
            _shared.put(key, data, (value, rows))
        return _Panel(data, skip, self.kept.begins(skip))

    def leaf(self, node):
        sovrika = self.sovrika
        value = sovrika._context[node]
        index = sovrika.index
        first = None
        if (not isinstance(value, pd.DataFrame) or isinstance(node, FixedFactor) or 0 in value.shape
                or not len(index) or self._last_differs(value.index, index)):
            # collects and checks the node as the walk's first instrument does
            first = sovrika.get_factor_value(node, self.ids[0])
            value = sovrika._context[node]
        shift = node.shift
        if isinstance(value, pd.DataFrame) and not isinstance(node, FixedFactor):
            panel = self._gather_frame(node, value, shift)
            if panel is not None:
                return panel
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

    def drop(self, panel, n, front):
        if n == 0:
            return panel
        if n > self.layout.shortest - panel.k:
            raise _Unplannable
        data = panel.data
        if _series(data):
            # read in place by the consumer: no copy
            begins = self.begins(panel)
            return _Panel(data, panel.k + n, begins + n if front else begins)
        self.ready(panel)
        starts = self.layout.starts(panel.k)
        lo, hi = (n, 0) if front else (0, n)
        bounds = starts.tolist()
        data = np.concatenate([data[a + lo:b - hi] for a, b in zip(bounds[:-1], bounds[1:])])
        return _Panel(data, panel.k + n)

    # the tree

    def expr(self, expr, known):
        if type(expr) is not tuple:  # formulas first: most nodes are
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
        key = self.number(expr, known)
        v = self.memo.get(key)
        if v is not None:
            return v
        func, args = expr
        args = [self.expr(a, known) for a in args]
        v = self.memo[key] = self.call(key, func, args)
        return v

    def note(self, key, segment, warnings):
        """Keeps the warnings of node ``key``'s call on a segment (None: on every one)."""
        if warnings:
            self.issued.setdefault(key, {})[segment] = warnings

    def issue(self, expr, known, order_book_ids):
        """Issues the kept warnings of the tree's nodes as the walk would:
        instrument after instrument, each node after its arguments."""
        if not self.issued:
            return
        keys = []
        self._post_order(expr, known, keys)
        if not keys:
            return
        records = [self.issued[key] for key in keys]
        for j in self.segments_of(order_book_ids).tolist():
            if j < 0:
                continue
            for record in records:
                for warning in record.get(None) or record.get(j, ()):
                    _issue(warning)

    def _post_order(self, expr, known, keys):
        """The numbers of the tree's nodes that have kept warnings, in the order of the walk's calls."""
        if not _is_formula(expr):
            return
        for a in expr[1]:
            self._post_order(a, known, keys)
        key = self.number(expr, known)
        if key in self.issued:
            keys.append(key)

    def call(self, key, func, args):
        panels = [a for a in args if isinstance(a, _Panel)]
        watch = self.watch
        if not panels:
            # no instrument's values involved: the same result, and warnings, for every instrument
            self.settle()  # Python's turn: what the queued steps raise comes first
            recorder, state = watch.recorder()
            with state:
                v = watch.call(func, *args)
            self.note(key, None, recorder.take())
            return v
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
            return self.elementwise(key, func, args, k)
        done = _segmented.run(func, args, self, k, key)
        if done is not None:
            return done
        return self.per_segment(key, func, args, k)

    def elementwise(self, key, func, args, k):
        """One call over the whole panel; where it raised floating-point
        exceptions that may be warned of, each segment's call again (values
        unchanged) for the warnings the walk's call on it would issue."""
        watch = self.watch
        v = _arith(self, func, args, k)
        if v is None:
            v = _ufunc(self, func, args, k)
        if v is not None:
            # where no floating-point condition is acted on, nothing follows
            self.queue(v, (lambda flags: self._native_warnings(key, func, args, k, flags & watch.active))
                       if watch.active else None)
            return _Panel(v, k)
        v = _each(self, func, args, k)
        if v is not None:
            return _Panel(self.queue(v), k)
        self.settle()
        recorder, state = watch.recorder()
        with state:
            v = func(*[self.dense(a) if isinstance(a, _Panel) else a for a in args])
        if type(v) is not np.ndarray or v.shape != (self.layout.starts(k)[-1],):
            raise _Unplannable
        if recorder.take():
            self._redo(key, func, args, k, range(len(self.layout.lengths)))
        return _Panel(v, k)

    def _native_warnings(self, key, func, args, k, raised):
        """The warnings of the segments of a native element-wise step that
        raised what may be warned of."""
        if raised.any():
            if (raised & self.watch.loud).any():
                raise _Loud
            self._redo(key, func, args, k, np.flatnonzero(raised).tolist())

    def _redo(self, key, func, args, k, segments):
        """Each segment's call again (values unchanged), for its warnings."""
        watch = self.watch
        lengths = self.layout.lengths - k
        begins = [self.begins(a) if isinstance(a, _Panel) else None for a in args]
        recorder, state = watch.recorder()
        with state:
            for s in segments:
                n = lengths[s]
                watch.call(func, *[a if at is None else a.data[at[s]:at[s] + n] for a, at in zip(args, begins)])
                self.note(key, s, recorder.take())

    def per_segment(self, key, func, args, k):
        self.settle()
        layout = self.layout
        watch = self.watch
        # each call gets writable arrays, as in the walk; values shared with
        # other evaluations (read-only) are copied first
        split = [None if not isinstance(a, _Panel) else layout.split(_writable(self.dense(a)), k) for a in args]
        results = []
        recorder, state = watch.recorder()
        with state:
            for i in range(len(layout.lengths)):
                results.append(watch.call(func, *[s[i] if s is not None else a for a, s in zip(args, split)]))
                self.note(key, i, recorder.take())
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


_NAT = np.iinfo(np.int64).min


def _last_differs(labels, dates):
    """``labels[-1] != dates[-1]`` (both not empty), without making Timestamps
    where both hold dates of one unit."""
    if type(labels) is pd.DatetimeIndex and type(dates) is pd.DatetimeIndex and labels.dtype == dates.dtype:
        a, b = labels.asi8[-1], dates.asi8[-1]
        return a != b or a == _NAT  # NaT equals nothing
    return labels[-1] != dates[-1]


def _writable(d):
    return d if d.flags.writeable else d.copy()


def _arith_operand(a):
    """The native form of an operand of _arith, or None."""
    if isinstance(a, _Panel):
        return a.data if _series(a.data) else None
    if type(a) is float or type(a) is np.float64:
        return a
    if type(a) is int:
        # numpy's rule for a Python int beside float64 values; too large for a
        # float: numpy raises
        try:
            return float(a)
        except OverflowError:
            return None
    return None


def _arith(ev, func, args, k):
    """The values of func(*args) over the panels of ``ev`` (values k), to be
    computed natively by the step just added to its batch; or None where
    numpy computes them: other functions and operand types."""
    name = _ARITH.get(func) if isinstance(func, np.ufunc) else None
    if name is None or len(args) != 2:
        return None
    starts = ev.layout.starts(k)
    a, b = _arith_operand(args[0]), _arith_operand(args[1])
    if a is None and b is not None and type(args[1]) is not int:
        a = _as_doubles(ev, args[0], starts)
    elif b is None and a is not None and type(args[0]) is not int:
        b = _as_doubles(ev, args[1], starts)
    if a is None or b is None:
        return None
    begins = [x.begins if isinstance(x, _Panel) and x.data is y else None for x, y in zip(args, (a, b))]
    out, _ = ev.batch().arith(name, a, b, starts, *begins)
    return out


def _as_doubles(ev, a, starts):
    """A panel of bools beside float64 values, as numpy casts it for the
    arithmetic (1.0 and 0.0), by a step of the batch; else None."""
    bools = _bools(a)
    if bools is None:
        return None
    return ev.queue(ev.batch().each("to_double", (bools,), starts, (None,)))


# ufunc -> whether numpy's own loop run as a step gives what numpy's call gives
_loops = {}
# values a loop is tried on first: every pairing of these, and each beside numbers
_PROBE = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, -2.5e-310, 1e-300, 1e300, -1e300, 1.0, -1.0, 0.5,
                   -0.5, 2.0, 3.0, -3.0, 0.1, 1e9 + 0.3, -7.5e-10, 700.0, -745.5, 1.7976931348623157e308])
_PROBE_NUMBERS = (2, 0.5, -1.5, 3.0)


def _loop_proven(func):
    """Whether numpy's loop of ``func`` over float64, run as a batch step, gives
    numpy's own values (its call may choose another implementation)."""
    proven = _loops.get(func)
    if proven is None:
        n = func.nin
        grids = [g.ravel() for g in np.meshgrid(*[_PROBE] * n)] if n > 1 else [_PROBE]
        cases = [tuple(grids)]
        if n == 2:
            cases += [(grids[0], x) for x in _PROBE_NUMBERS] + [(x, grids[1]) for x in _PROBE_NUMBERS]
        proven = True
        for args in cases:
            length = len(grids[0])
            batch = _native.Batch(2)
            starts = np.array([0, length // 3, length], dtype=np.int64)
            got = batch.ufunc(func, tuple(a if isinstance(a, np.ndarray) else float(a) for a in args), starts,
                              (None,) * n)
            if got is None:
                proven = False
                break
            batch.run()
            with np.errstate(all="ignore"):
                want = func(*args)
            if type(want) is not np.ndarray or want.dtype != np.float64 or not np.array_equal(
                    got.view(np.int64), want.view(np.int64)):
                proven = False
                break
        _loops[func] = proven
    return proven


def _ufunc(ev, func, args, k):
    """The values of func(*args) over the panels of ``ev`` (values k), for a
    ufunc on float64 values, to be computed by numpy's own loop in the step
    just added to its batch (numpy's values, numpy's floating-point
    exceptions); or None where numpy's call computes them."""
    if not isinstance(func, np.ufunc) or func.nout != 1 or len(args) != func.nin or func.nin > 3:
        return None
    operands = tuple(_arith_operand(a) for a in args)
    if any(x is None for x in operands) or not _loop_proven(func):
        return None
    return ev.batch().ufunc(func, operands, ev.layout.starts(k),
                            tuple(a.begins if isinstance(a, _Panel) else None for a in args))


def _bools(a):
    """The values of a panel of bools, as native code reads them, or None."""
    if isinstance(a, _Panel) and a.begins is None:
        d = a.data
        if type(d) is np.ndarray and d.dtype == np.bool_ and d.ndim == 1 and d.flags.c_contiguous:
            return d
    return None


def _each(ev, func, args, k):
    """The values of func(*args) over the panels of ``ev`` (values k), to be
    computed natively by the step just added to its batch, for the functions
    of _EACH; or None where numpy computes them (other operand types)."""
    try:
        name, kinds = _EACH[func]
    except (KeyError, TypeError):
        return None
    if len(args) != len(kinds) or (name == "where" and type(args[1]) is int and type(args[2]) is int):
        return None
    operands = tuple(_bools(a) if kind == "b" else _arith_operand(a) for a, kind in zip(args, kinds))
    if any(x is None for x in operands):
        return None
    return ev.batch().each(name, operands, ev.layout.starts(k),
                           tuple(a.begins if isinstance(a, _Panel) else None for a in args))


def _float_matrix(frame):
    """A frame's values when they are float64 (read in place where pandas can),
    else None."""
    if not len(frame.columns):
        return None
    values = _one_float_block(frame)
    if values is not None:
        # what to_numpy gives: the block's values as they lie, read-only
        matrix = values.T
        matrix.flags.writeable = False
        return matrix
    matrix = frame.to_numpy(copy=False)
    return matrix if matrix.dtype == np.float64 and matrix.ndim == 2 else None


# (labels, ids, positions) of the latest _positions calls, the latest used
# first: successive contexts over the same instruments hand out frames with
# equal labels, mostly views of the same ones
_last_positions = []


def _positions(columns, ids):
    """The column of each of ``ids`` among these labels (the first of repeated
    labels, -1 when absent)."""
    global _last_positions
    if type(ids) is list:
        last = _last_positions
        # labels.is_: a view of the same labels (an Index's labels never change)
        for labels, known, positions in last:
            if columns.is_(labels) and (ids is known or ids == known):
                return positions
        for labels, known, positions in last:
            if (ids is known or ids == known) and columns.equals(labels):
                # known by identity next time; a new list: another thread may be reading the old one
                _last_positions = [(columns, known, positions)] + last[:_POSITIONS_KEPT - 1]
                return positions
    labels = columns.tolist()
    first = dict(zip(reversed(labels), range(len(labels) - 1, -1, -1)))
    positions = np.array([first.get(ob, -1) for ob in ids], dtype=np.int64)
    positions.flags.writeable = False
    if type(ids) is list:
        _last_positions = [(columns, list(ids), positions)] + _last_positions[:_POSITIONS_KEPT - 1]
    return positions


_POSITIONS_KEPT = 16


class _Kept:
    """The instruments of a _Traded with more traded days than a shift: their
    codes, traded days, places among the _Traded's, the segments of the codes
    last requested, the layout of their segments and, over the rows of the
    cache, where each segment of a leaf begins (per values skipped)."""

    __slots__ = ("ids", "days", "picked", "segments", "layout", "traded", "_begins")

    def __init__(self, traded, keep):
        self.ids = [ob for ob, k in zip(traded.unique, keep) if k]
        self.days = traded.days if keep.all() else traded.days.select(keep)
        self.picked = np.flatnonzero(keep)
        self.segments = [None]
        self.layout = _Layout(self.days.counts)
        self.traded = traded
        self._begins = {}

    def begins(self, skip):
        begins = self._begins.get(skip)
        if begins is None:
            begins = self.traded.rows.begins(self.traded, self.picked, skip)
            begins.flags.writeable = False  # shared by every evaluation over these rows
            self._begins[skip] = begins
        return begins


class _Traded:
    """The distinct instruments of a request, their traded days (as
    ``get_mask_for`` gives them) and their counts; with ``rows``, those over
    rows [lo, lo + ndays) of the cache, where each instrument traded
    ``before`` days earlier."""

    __slots__ = ("unique", "days", "counts", "kept", "shifts", "rows", "lo", "before")

    def __init__(self, unique, days, rows=None, lo=None, before=None):
        self.unique = unique
        self.days = days
        self.counts = days.counts
        # keep flags -> their _Kept; shift -> the _Kept of the instruments
        # with more traded days (None: no such instrument)
        self.kept = {}
        self.shifts = {}
        self.rows = rows
        self.lo = lo
        self.before = before

    def over(self, shift):
        """The _Kept of the instruments with more traded days than ``shift``, or None."""
        try:
            return self.shifts[shift]
        except KeyError:
            pass
        keep = self.counts > shift
        kept = None
        if keep.any():
            key = keep.tobytes()
            kept = self.kept.get(key)
            if kept is None:
                kept = self.kept[key] = _Kept(self, keep)
        self.shifts[shift] = kept
        return kept


class _Rows:
    """The traded days of a request's instruments over every row of the
    cached volumes, shared by the contexts that read rows of them."""

    __slots__ = ("unique", "days", "starts", "windows")

    def __init__(self, unique, days):
        self.unique = unique
        self.days = days
        self.starts = np.zeros(len(unique) + 1, dtype=np.int64)
        np.cumsum(days.counts, out=self.starts[1:])
        self.windows = Memo(256)

    def window(self, lo, n):
        """The _Traded of rows [lo, lo + n)."""
        traded = self.windows.get((lo, n))
        if traded is None:
            days, before = self.days.window(lo, n)
            traded = self.windows.put((lo, n), _Traded(self.unique, days, self, lo, before))
        return traded

    def begins(self, traded, picked, skip):
        """Where the segments of the instruments ``picked`` from ``traded``
        begin, but their first ``skip`` values, in a panel over every row."""
        return self.starts[picked] + traded.before[picked] + skip


_uniques = Memo(16)


def _unique(codes):
    """``list(dict.fromkeys(codes))`` (a new list) for a tuple of codes; the
    contexts of one request ask with equal ones."""
    seen = _uniques.get(codes)
    if seen is None:
        seen = _uniques.put(codes, tuple(dict.fromkeys(codes)))
    return list(seen)


def _traded_days(sovrika, order_book_ids):
    """The _Traded of these instruments; once per context, its traded days
    worked out once for every context whose volumes are rows of the cache."""
    cache = sovrika.__dict__.setdefault("_plan_traded", {})
    key = tuple(order_book_ids)
    entry = cache.get(key)
    if entry is None:
        unique = _unique(key)
        volume = sovrika._volume_factor
        frame = sovrika._context[volume]
        matrix = _float_matrix(frame)
        found = None if matrix is None else _cached_rows(sovrika, volume, frame, matrix)
        if found is not None:
            source, whole, lo = found
            positions = _positions(frame.columns, unique)
            shared = ("rows", source, key, positions.tobytes())
            rows = _shared.get(shared)
            if rows is None:
                rows = _Rows(unique, _native.traded(whole, positions))
                _shared.put(shared, rows, frame)
            entry = rows.window(lo, len(matrix))
        else:
            if matrix is not None:
                days = _native.traded(matrix, _positions(frame.columns, unique))
            else:
                matrix, positions = sovrika._matrix_of(volume, frame)
                traded = np.zeros((len(matrix), len(unique)), dtype=bool, order="F")
                for j, ob in enumerate(unique):
                    col = positions.get(ob)
                    if col is not None:
                        traded[:, j] = matrix[:, col] > 0
                days = _native.Days(np.nonzero(traded.T)[1], traded.sum(axis=0), len(matrix))
            entry = _Traded(unique, days)
        cache[key] = entry
    return entry


class _Shared:
    """Values worked out from CachedExecContext's cache, shared by the
    contexts that read rows of it (each context's frames are row slices of
    the cached ones).

    A key names a cached frame by identity and the address of its values;
    ``frames`` keeps the cached frames and each entry the context's frame it
    was read from alive, so no other frame's values can take the address.
    pandas copies values that another frame also reads before writing into
    them, so the values a held frame reads never change. Every entry is
    dropped once a cached frame is seen replaced (a new ``init``) or moved,
    and the least recently used ones when they hold more than ``count``
    entries or more bytes than ``limit`` or, if more, twice the cached frames
    read (a leaf's values over every row are at most its cached frame's).
    """

    def __init__(self, limit, count):
        self.limit = limit
        self.count = count
        self.lock = threading.Lock()
        self.entries = {}  # key -> (value, bytes, what the value is read from)
        self.size = 0
        self.frames = {}  # name -> (cached frame, address of its values, their bytes, the values)

    def source(self, name, frame, address, nbytes, values=None):
        """Drops every entry once the cached frame of ``name`` is not the one
        seen; ``values``: the frame's float values (at ``address``), kept."""
        with self.lock:
            seen = self.frames.get(name)
            if seen is not None and seen[0] is frame and seen[1] == address:
                return
            if seen is not None:
                self.entries.clear()
                self.size = 0
                self.frames.clear()
            self.frames[name] = (frame, address, nbytes, values)

    def get(self, key):
        with self.lock:
            entry = self.entries.pop(key, None)
            if entry is None:
                return None
            self.entries[key] = entry  # the latest used
            return entry[0]

    def put(self, key, value, held):
        size = value.nbytes if isinstance(value, np.ndarray) else 0
        with self.lock:
            limit = max(self.limit, 2 * sum(seen[2] for seen in self.frames.values()))
            if size > limit:
                return
            old = self.entries.pop(key, None)
            if old is not None:
                self.size -= old[1]
            while self.entries and (self.size + size > limit or len(self.entries) >= self.count):
                self.size -= self.entries.pop(next(iter(self.entries)))[1]
            self.entries[key] = (value, size, held)
            self.size += size


_shared = _Shared(limit=1 << 28, count=256)


def _renew_in_child():
    # a forked child starts empty, with a lock no thread of the parent holds
    global _shared
    _shared = _Shared(_shared.limit, _shared.count)


os.register_at_fork(after_in_child=_renew_in_child)


def _cached_rows(sovrika, node, frame, matrix):
    """(key, values, first row) of the cached frame whose rows ``frame`` (the
    context's value of the leaf ``node``; ``matrix``, its float values) reads,
    or None when it reads other values."""
    if type(sovrika) is not CachedExecContext or type(node) is not _Factor:
        return None
    name = node.name
    cached = CachedExecContext.cache.get(name)
    if type(cached) is not pd.DataFrame or not matrix.size:
        return None
    seen = _shared.frames.get(name)
    if seen is not None and seen[0] is cached and seen[3] is not None:
        # the values last read from this frame, kept alive with it: where
        # matrix reads rows of them, they are its values
        lo = _rows_within(seen[3], seen[1], matrix)
        if lo is not None:
            return (name, id(cached), seen[1]), seen[3], lo
    whole = _float_matrix(cached)
    if whole is None:
        return None
    address = whole.__array_interface__["data"][0]
    lo = _rows_within(whole, address, matrix)
    if lo is None:
        return None
    _shared.source(name, cached, address, whole.nbytes, whole)
    return (name, id(cached), address), whole, lo


def _rows_within(whole, address, matrix):
    """The row of ``whole`` (its values at ``address``) from which ``matrix``
    reads its values, every one at the same place, or None."""
    if whole.strides != matrix.strides or whole.shape[1] != matrix.shape[1]:
        return None
    step = whole.strides[0]
    offset = matrix.__array_interface__["data"][0] - address
    if step <= 0 or offset % step:
        return None
    lo = offset // step
    if not 0 <= lo <= whole.shape[0] - matrix.shape[0]:
        return None
    return lo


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
    evaluations = sovrika.__dict__.setdefault("_plan_evaluations", {})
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
        return ev.queue(ev.batch().place(data, starts, ev.days, which, s.begins, drop=drop), node=False)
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
        ev.issued.clear()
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
