"""Window kernels over every segment of a panel in one native call.

The native kernel runs on each segment exactly as the kernel's Python function
would run it on that instrument's array (same code, same values), in parallel
across segments without the GIL, and reports the floating-point exceptions
each segment raised. Where numpy's error state and the filters would make
nothing of them, the native values stand. Otherwise the segment's warnings
are the ones the walk's call would issue (kept for the evaluation to issue in
the walk's order, see ``_panel``):

- on moderate values (NaN, zeros, magnitudes in [2^-64, 2^64)) the formulas of
  the kernels in ``_ONE_DIVISION`` raise nothing but "divide by zero" and
  "invalid value" at their last division, by a window's spread (or the
  slope's divisor): none of their products and sums of a few moderate values
  overflows or underflows, no infinity is met, their other divisions are by
  window lengths. The native run divides the same numbers and reports
  exactly the exceptions it raised, so they are that division's, and so are
  the warnings (its text and frame, learnt from the formula the first time);
- any other segment is handed to the kernel's Python function, whose numpy
  formula gives its values and warnings.

A kind that numpy's error state acts on otherwise than by a warning stops
the plan (the walk then raises, calls back, prints or logs it in its order).
"""
import numpy as np

from velmora import rolling
from velmora._core import ERR_OVER, ERR_UNDER, MODERATE, panel as _panel_native, rolling as _native
from velmora._memo import register
from ._panel import _Panel, _Unplannable, _Loud, _series, _bits_of

# the native kernels whose formulas end in one division by a spread
_ONE_DIVISION = {"correlation", "regression", "zscore", "skew", "kurt", "slope"}
# (kernel, kinds) -> the warnings its last division issues for those kinds;
# bounded by its keys: the kernels of _ONE_DIVISION, the four sets of two kinds
_learnt = register({})


def _kinds_of(warnings):
    """The bits of the kinds of these warnings, when each kind comes once, in numpy's order; else None."""
    bits = 0
    for text, *_ in warnings:
        bit = _bits_of(text)
        if bit <= bits:  # repeated, or out of numpy's order
            return None
        bits |= bit
    return bits


def run(func, args, ev, k, key):
    """The node's panel, or None when the kernel has no segmented form for these
    arguments; ``ev`` is the evaluation (its layout, where its panels'
    segments are read, its watch, and where the warnings of node ``key`` go)."""
    entry = rolling._NATIVE.get(func)
    if entry is None:
        return None
    name, kind, extra = entry
    if kind == "pair":
        if len(args) != 3:
            return None
        n, a, b = args
        panels = (a, b)
    else:
        if len(args) != 2:
            return None
        a, n = args
        panels = (a,)
    if not all(isinstance(p, _Panel) and _series(p.data) for p in panels):
        return None
    layout = ev.layout
    w = rolling._window(n)
    if w is None or w < 1 or layout.shortest - k < w:
        return None
    if kind == "kurt" and n <= 3:
        return None
    starts = layout.starts(k)
    mixed = False
    if kind == "extreme":
        # which signed zero numpy's min/max picks is settled by the kernel
        # itself, where the values read hold zeros of both signs
        ev.ready(a)
        mixed = _panel_native.zero_signs(a.data, starts, a.begins) == 3
    batch = ev.steps.batch()
    if kind == "pair":
        out, _ = getattr(_native, name + "_segments")(a.data, b.data, w, starts, a.begins, b.begins, batch=batch)
    else:
        more = extra(n) if kind == "single" and extra is not None else ()
        out, _ = getattr(_native, name + "_segments")(a.data, w, *more, starts, a.begins, batch=batch)
    # where no floating-point condition is acted on, only the formula's values follow
    follow = ev.watch.active or mixed
    ev.steps.add(out, (lambda flags: _follow(func, n, name, kind, panels, ev, k, w, key, out, flags, mixed))
                 if follow else None)
    if mixed:
        # the formula's values replace the kernel's before anything reads them
        ev.settle()
    return _Panel(out, k + w - 1)


def _follow(func, n, name, kind, panels, ev, k, w, key, out, flags, mixed):
    """After the kernel's run: the warnings of the segments whose exceptions
    may be warned of (the formula run again where the flags cannot tell
    them), and the formula's values on every segment when ``mixed``."""
    watch = ev.watch
    acted = flags & watch.active if flags.any() else flags
    if acted.any():
        if (acted & watch.loud).any():
            raise _Loud
        redo = acted != 0
    else:
        redo = None
    if mixed:
        redo = np.ones(len(flags), dtype=bool)
    if redo is None:
        return
    layout = ev.layout
    starts = layout.starts(k)
    out_starts = layout.starts(k + w - 1)
    begins = [ev.begins(p) for p in panels]
    one_division = name in _ONE_DIVISION
    recorder, state = watch.recorder()
    with state:
        for s in np.flatnonzero(redo).tolist():
            bits = int(flags[s])
            kinds = bits & watch.record
            division = one_division and bits & MODERATE and not bits & (ERR_OVER | ERR_UNDER)
            if division and (func, kinds) in _learnt:
                ev.warned.note(key, s, _learnt[(func, kinds)])
                continue
            # the walk's own arrays: new and writable
            seg = [p.data[at[s]:at[s] + starts[s + 1] - starts[s]].copy() for p, at in zip(panels, begins)]
            v = watch.call(func, n, *seg) if kind == "pair" else watch.call(func, seg[0], n)
            lo, hi = out_starts[s], out_starts[s + 1]
            if type(v) is not np.ndarray or v.dtype != out.dtype or v.shape != (hi - lo,):
                raise _Unplannable
            out[lo:hi] = v
            got = recorder.take()
            ev.warned.note(key, s, got)
            if division and _kinds_of(got) == kinds:
                _learnt[(func, kinds)] = got
