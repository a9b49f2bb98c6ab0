"""Window kernels over every segment of a panel in one native call.

The native kernel runs on each segment exactly as the kernel's Python function
would run it on that instrument's array (same code, same values), in parallel
across segments without the GIL. A segment whose run raised a floating-point
exception that numpy's error state would act on, or whose answer the Python
function settles further, is handed to the Python function itself, so every
segment gets what the walk gets. On a segment whose exceptions numpy would
ignore, or report only as warnings that Python's filters drop, the Python
function would give the native values and do nothing else: it is not run.
"""
import warnings

import numpy as np

from velmora import rolling
from velmora._core import rolling as _native


# numpy's error kinds and the bits the native run reports them by
_KINDS = (("divide", 1), ("over", 2), ("under", 4), ("invalid", 8))


def _runtime_warnings_dropped():
    """Whether Python's filters drop every RuntimeWarning, whatever its text,
    module or line: the first filter for the category ignores it unconditionally."""
    for action, message, category, module, lineno in warnings.filters:
        if issubclass(RuntimeWarning, category):
            return action == "ignore" and message is None and module is None and not lineno
    return warnings.defaultaction == "ignore"


def _loud_bits():
    """The exception bits that numpy's current error state would act on."""
    state = np.geterr()
    loud = 0
    dropped = None
    for kind, bit in _KINDS:
        mode = state[kind]
        if mode == "ignore":
            continue
        if mode == "warn":
            if dropped is None:
                dropped = _runtime_warnings_dropped()
            if dropped:
                continue
        loud |= bit
    return loud


def _zero_signs(x):
    return np.signbit(x[x == 0])


def run(func, args, ev, k):
    """The node's panel, or None when the kernel has no segmented form for these
    arguments; ``ev`` is the evaluation (its layout, and where its panels'
    segments are read)."""
    from ._plan import _Panel, _Unplannable, _series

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
    lengths = layout.lengths - k
    if w is None or w < 1 or lengths.min() < w:
        return None
    if kind == "kurt" and n <= 3:
        return None
    starts = layout.starts(k)
    if kind == "pair":
        out, flags = getattr(_native, name + "_segments")(a.data, b.data, w, starts, a.begins, b.begins)
    else:
        more = extra(n) if kind == "single" and extra is not None else ()
        out, flags = getattr(_native, name + "_segments")(a.data, w, *more, starts, a.begins)
    redo = (flags & _loud_bits()) != 0 if flags.any() else flags.astype(bool)
    if kind == "extreme":
        # which signed zero numpy's min/max picks is settled by the kernel itself
        signs = _zero_signs(a.data)
        if signs.any() and not signs.all() and a.begins is not None:
            # the values read in place may hold zeros of one sign only
            signs = _zero_signs(ev.dense(a))
        if signs.any() and not signs.all():
            redo = np.ones(len(flags), dtype=bool)
    if redo.any():
        out_starts = layout.starts(k + w - 1)
        begins = [ev.begins(p) for p in panels]
        for s in np.flatnonzero(redo):
            # the walk's own arrays: new and writable
            seg = [p.data[at[s]:at[s] + starts[s + 1] - starts[s]].copy() for p, at in zip(panels, begins)]
            v = func(n, *seg) if kind == "pair" else func(seg[0], n)
            lo, hi = out_starts[s], out_starts[s + 1]
            if type(v) is not np.ndarray or v.dtype != out.dtype or v.shape != (hi - lo,):
                raise _Unplannable
            out[lo:hi] = v
    return _Panel(out, k + w - 1)
