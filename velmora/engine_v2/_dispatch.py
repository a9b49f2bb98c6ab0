"""How the function of each node runs over the panel of an evaluation.

- a shift or a reference drops values from each segment: of float64 values
  it copies nothing, the nodes that consume it read its operand's segments in
  place (native kernels) or copy them once (others);
- element-wise functions (numpy ufuncs, ``np.where`` and a few of ours) run
  once over the whole panel; every element sees the same operation as in the
  walk, so the values are the same bit for bit; on float64 panels the four
  arithmetic operations, the functions of ``_EACH`` and the ufuncs whose
  loop is proven run natively as steps of the batch; the segments whose
  floating-point exceptions may be warned of are called again one by one for
  the warnings the walk's calls would issue;
- window kernels run through their segmented native form where one exists
  (see ``_segmented``);
- a recursive average, begun where its input has values or not, runs
  natively over every segment at once (see ``_recursive``);
- every other known function runs per segment, on the very arrays the walk
  would hand it.
"""
from numbers import Real

import numpy as np

from velmora.interface import ShiftedFactor
from velmora.func import RefFactor, as_float, fillna_value
from velmora._core import panel as _native, recursive as _recursive_native
from velmora._zelvo import zelvo, zelvo_array
from ._panel import _Panel, _Unplannable, _Loud, _series, _is_scalar
from velmora._memo import Memo
from . import _segmented
from ._recursive import from_first_value


# functions that act on each element alone: one call over the whole panel
_ELEMENTWISE = {np.where, abs, as_float, fillna_value}
# ufuncs computed on float64 panels by a batch step that runs numpy's own
# float64 loop on each segment: numpy's values, NaN bits included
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


def call(ev, key, func, args):
    """The value of node ``key`` of ``ev``: ``func`` over ``args`` (panels of
    ``ev`` and other values)."""
    panels = [a for a in args if isinstance(a, _Panel)]
    watch = ev.watch
    if not panels:
        # no instrument's values involved: the same result, and warnings, for every instrument
        ev.settle()  # Python's turn: what the queued steps raise comes first
        recorder, state = watch.recorder()
        with state:
            v = watch.call(func, *args)
        ev.warned.note(key, None, recorder.take())
        return v
    if func is from_first_value or func is zelvo or func is zelvo_array:
        return _recursive_average(ev, key, func, args)
    k = panels[0].k
    if any(p.k != k for p in panels):
        raise _Unplannable
    if func is ShiftedFactor._shift or func is RefFactor._ref:
        panel, n = args
        if type(n) is not int or n < 0 or panel is not args[0]:
            raise _Unplannable
        return _drop(ev, panel, n, front=func is ShiftedFactor._shift)
    if (isinstance(func, np.ufunc) or func in _ELEMENTWISE) and all(
            isinstance(a, _Panel) or _is_scalar(a) for a in args):
        return _elementwise(ev, key, func, args, k)
    done = _segmented.run(func, args, ev, k, key)
    if done is not None:
        return done
    return _per_segment(ev, key, func, args, k)


def _recursive_average(ev, key, func, args):
    """A recursive average over the panel, from_first_value's (``func``) or the
    plain kernel's: its days in the universe (given over every traded day)
    cut to the series' days, then one native run over all segments; per
    segment where the arguments are of other kinds."""
    if func is from_first_value:
        if len(args) not in (4, 5):
            raise _Unplannable
        kernel, which, s, alpha = args[:4]
        member = args[4] if len(args) == 5 else None
    else:
        if len(args) != 2:
            raise _Unplannable
        kernel, which, (s, alpha), member = func, 0, args, None
    if not isinstance(s, _Panel):
        raise _Unplannable
    k = s.k
    if isinstance(member, _Panel):
        if member.k > k:
            raise _Unplannable
        member = _drop(ev, member, k - member.k, front=True)
        args = [*args[:4], member]
    panels = [a for a in args if isinstance(a, _Panel)]
    if any(p.k != k for p in panels):
        raise _Unplannable
    weighted = kernel is zelvo_array
    if (type(which) is not int or not all(_series(p.data) for p in panels)
            or (weighted and not isinstance(alpha, _Panel))
            or (not weighted and not (isinstance(alpha, Real) and not isinstance(alpha, bool)))
            or (member is not None and not isinstance(member, _Panel))):
        return _per_segment(ev, key, func, args, k)
    out = _recursive_native.begun_segments(
        ev.dense(s), ev.dense(alpha) if weighted else float(alpha),
        None if member is None else ev.dense(member), which, ev.layout.starts(k))
    return _Panel(out, k)


def _drop(ev, panel, n, front):
    """The panel without the first (``front``) or last ``n`` values of each segment."""
    if n == 0:
        return panel
    if n > ev.layout.shortest - panel.k:
        raise _Unplannable
    data = panel.data
    if _series(data):
        # read in place by the consumer: no copy
        begins = ev.begins(panel)
        return _Panel(data, panel.k + n, begins + n if front else begins)
    ev.ready(panel)
    starts = ev.layout.starts(panel.k)
    lo, hi = (n, 0) if front else (0, n)
    bounds = starts.tolist()
    data = np.concatenate([data[a + lo:b - hi] for a, b in zip(bounds[:-1], bounds[1:])])
    return _Panel(data, panel.k + n)


def _elementwise(ev, key, func, args, k):
    """One call over the whole panel; where it raised floating-point
    exceptions that may be warned of, each segment's call again (values
    unchanged) for the warnings the walk's call on it would issue."""
    watch = ev.watch
    v = _arith(ev, func, args, k)
    if v is None:
        v = _ufunc(ev, func, args, k)
    if v is not None:
        # where no floating-point condition is acted on, nothing follows
        ev.steps.add(v, (lambda flags: _native_warnings(ev, key, func, args, k, flags & watch.active))
                     if watch.active else None)
        return _Panel(v, k)
    v = _each(ev, func, args, k)
    if v is not None:
        return _Panel(ev.steps.add(v), k)
    ev.settle()
    recorder, state = watch.recorder()
    with state:
        v = func(*[ev.dense(a) if isinstance(a, _Panel) else a for a in args])
    if type(v) is not np.ndarray or v.shape != (ev.layout.starts(k)[-1],):
        raise _Unplannable
    if recorder.take():
        _redo(ev, key, func, args, k, range(len(ev.layout.lengths)))
    return _Panel(v, k)


def _native_warnings(ev, key, func, args, k, raised):
    """The warnings of the segments of a native element-wise step that
    raised what may be warned of."""
    if raised.any():
        if (raised & ev.watch.loud).any():
            raise _Loud
        _redo(ev, key, func, args, k, np.flatnonzero(raised).tolist())


def _redo(ev, key, func, args, k, segments):
    """Each segment's call again (values unchanged), for its warnings."""
    watch = ev.watch
    lengths = ev.layout.lengths - k
    begins = [ev.begins(a) if isinstance(a, _Panel) else None for a in args]
    recorder, state = watch.recorder()
    with state:
        for s in segments:
            n = lengths[s]
            watch.call(func, *[a if at is None else a.data[at[s]:at[s] + n] for a, at in zip(args, begins)])
            ev.warned.note(key, s, recorder.take())


def _per_segment(ev, key, func, args, k):
    ev.settle()
    layout = ev.layout
    watch = ev.watch
    # each call gets writable arrays, as in the walk; values shared with
    # other evaluations (read-only) are copied first
    split = [None if not isinstance(a, _Panel) else layout.split(_writable(ev.dense(a)), k) for a in args]
    results = []
    recorder, state = watch.recorder()
    with state:
        for i in range(len(layout.lengths)):
            results.append(watch.call(func, *[s[i] if s is not None else a for a, s in zip(args, split)]))
            ev.warned.note(key, i, recorder.take())
    lengths = layout.lengths - k
    first = results[0]
    if type(first) is not np.ndarray or first.ndim != 1:
        raise _Unplannable
    d = int(lengths[0]) - len(first)
    if d < 0:
        raise _Unplannable
    return _Panel(layout.join(results, k + d), k + d)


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
    out, _ = ev.steps.batch().arith(name, a, b, starts, *begins)
    return out


def _as_doubles(ev, a, starts):
    """A panel of bools beside float64 values, as numpy casts it for the
    arithmetic (1.0 and 0.0), by a step of the batch; else None."""
    bools = _bools(a)
    if bools is None:
        return None
    return ev.steps.add(ev.steps.batch().each("to_double", (bools,), starts, (None,)))


# ufunc -> whether numpy's own loop run as a step gives what numpy's call gives
_loops = Memo(256)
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
        _loops.put(func, proven)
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
    return ev.steps.batch().ufunc(func, operands, ev.layout.starts(k),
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
    return ev.steps.batch().each(name, operands, ev.layout.starts(k),
                           tuple(a.begins if isinstance(a, _Panel) else None for a in args))
