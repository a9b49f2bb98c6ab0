"""What the whole-panel plan and its segmented kernels share: a node's panel,
the refusal, and the floating-point warnings of each segment.

The walk calls each node's function once per instrument, and numpy warns
there, once per call and kind of exception, from the frame that called the
ufunc. The plan computes a node once for every instrument, so it keeps
(``_Warned``), for each node and segment, the warnings that the walk's call
would have issued (numpy's own words and frames, through its "log" error
mode, which is local to the thread; or those of a window kernel's native
run, see ``_segmented``) and issues them after the tree, instrument by
instrument and node by node in the walk's order, with the walk's registry:
each filter action ("default", "once", "module", "always", "error", ...)
then acts as it acts in the walk.
A kind that numpy's error state raises, calls back, prints or logs stops the
plan (``_Loud``), and the walk gives what it gives.
"""
import sys
import warnings
from numbers import Real

import numpy as np

from velmora._memo import Memo
from velmora._core import ERR_DIVIDE, ERR_INVALID, ERR_OVER, ERR_UNDER


class _Unplannable(Exception):
    """The tree holds something whose per-instrument result the plan cannot vouch for."""


class _Loud(_Unplannable):
    """numpy's error state acts on a floating-point exception otherwise than by a
    warning: the walk raises, calls back, prints or logs it in its own order."""


class _Panel:
    """A node's values: segments of ``lengths - k`` values, one after the other,
    or, with ``begins``, each read in place at its begin in ``data`` (float64
    values of another panel trimmed without a copy, or a leaf's values over
    every row of the cache: see ``_Evaluation.dense``)."""

    __slots__ = ("data", "k", "begins")

    def __init__(self, data, k, begins=None):
        self.data = data
        self.k = k
        self.begins = begins


def _is_scalar(s):
    return isinstance(s, Real) or (isinstance(s, np.generic) and np.ndim(s) == 0)


def _series(d):
    """Whether native code reads these values in place."""
    return (type(d) is np.ndarray and d.dtype == np.float64 and d.ndim == 1 and d.flags.c_contiguous
            and d.flags.aligned)


# numpy's error kinds: their names in np.errstate, their bits (as the native
# kernels report them) and the words of their messages
_KINDS = (("divide", ERR_DIVIDE, "divide by zero"), ("over", ERR_OVER, "overflow"),
          ("under", ERR_UNDER, "underflow"), ("invalid", ERR_INVALID, "invalid value"))


def _bits_of(text):
    for _, bit, words in _KINDS:
        if text.startswith(words):
            return bit
    return 0


class _Recorder:
    """numpy's callback in "log" mode: keeps each warning that numpy's "warn"
    mode would issue, with the frame it would issue it from; stops at a kind
    in ``loud``."""

    __slots__ = ("loud", "got")

    def __init__(self, loud):
        self.loud = loud
        self.got = []

    def write(self, message):
        text = message[len("Warning: "):].rstrip("\n")
        if _bits_of(text) & self.loud:
            raise _Loud
        frame = sys._getframe(1)  # the caller of the ufunc, as for numpy's warning
        self.got.append((text, frame.f_code.co_filename, frame.f_lineno, frame.f_globals))

    def take(self):
        got, self.got = self.got, []
        return tuple(got)


def _issue(warning):
    """Issues a kept warning as numpy's "warn" mode issues it from its frame."""
    text, filename, lineno, module_globals = warning
    registry = module_globals.get("__warningregistry__")
    if registry is None:
        registry = module_globals["__warningregistry__"] = {}
    module = module_globals.get("__name__")
    warnings.warn_explicit(text, RuntimeWarning, filename, lineno, module if isinstance(module, str) else
                           "<string>", registry)


class _Warned:
    """The warnings of the calls of each node (by its number) on each segment
    (None: the same on every one), kept while the tree is evaluated."""

    __slots__ = ("_of",)

    def __init__(self):
        self._of = {}

    def __bool__(self):
        return bool(self._of)

    def __contains__(self, key):
        return key in self._of

    def note(self, key, segment, warnings):
        """Keeps the warnings of node ``key``'s call on a segment (None: on every one)."""
        if warnings:
            self._of.setdefault(key, {})[segment] = warnings

    def forget(self, key):
        self._of.pop(key, None)

    def clear(self):
        self._of.clear()

    def issue(self, keys, segments):
        """Issues the warnings of the nodes ``keys`` (in the order of the
        walk's calls) as the walk would: segment after segment of
        ``segments`` (-1: none), each node after its arguments."""
        records = [self._of[key] for key in keys]
        for j in segments:
            if j < 0:
                continue
            for record in records:
                for warning in record.get(None) or record.get(j, ()):
                    _issue(warning)


class _Watch:
    """What numpy's error state and the warning filters of the evaluating
    thread make of each kind, for one evaluation: the bits to record
    (warnings that a filter may let through), the loud bits, and ``call``,
    the walk's call of a node's function (its frame is the walk's)."""

    __slots__ = ("record", "loud", "active", "modes", "call")

    def __init__(self, call):
        state = np.geterr()
        record = loud = 0
        dropped = None
        modes = {}
        for kind, bit, _ in _KINDS:
            mode = state[kind]
            if mode == "warn":
                if dropped is None:
                    dropped = _dropped()
                if dropped:
                    mode = "ignore"
                else:
                    record |= bit
            elif mode != "ignore":
                loud |= bit
            modes[kind] = "ignore" if mode == "ignore" else "log"
        self.record, self.loud, self.active = record, loud, record | loud
        self.modes = modes
        self.call = call

    def recorder(self):
        """A recorder and numpy's error state that hands it every kind acted on."""
        recorder = _Recorder(self.loud)
        return recorder, np.errstate(call=recorder, **self.modes)


# The texts of numpy's floating-point warnings: its kinds' words, "encountered
# in", and a ufunc's name (with "scalar " on numpy scalars) or a ufunc method's;
# built on first use, as numpy's ufuncs are the same for the whole process
_NAMES = None


def _texts():
    global _NAMES
    if _NAMES is None:
        umath = getattr(getattr(np, "_core", None), "umath", None)  # numpy's own calls use a few more
        ufuncs = list(vars(np).values()) + (list(vars(umath).values()) if umath is not None else [])
        names = {u.__name__ for u in ufuncs if isinstance(u, np.ufunc)}
        names |= {"scalar " + n for n in names} | {"reduce", "accumulate", "reduceat", "outer", "at", "cast"}
        _NAMES = ["{} encountered in {}".format(words, name) for _, _, words in _KINDS for name in sorted(names)]
    return _NAMES


def _matching(pattern, subjects):
    """Whether a filter's message or module pattern matches any, and every, of ``subjects``."""
    if pattern is None:
        return True, True
    if isinstance(pattern, str):  # the interpreter's own filters: exact text
        hits = [pattern == s for s in subjects]
    else:
        hits = [pattern.match(s) is not None for s in subjects]
    return any(hits), all(hits)


# the warning filters, their default and the number of modules loaded -> the
# latest answer of _dropped
_filters_seen = Memo(1)


def _dropped():
    """Whether the warning filters drop every floating-point warning an
    evaluation could issue. A filter decides only for the warnings it can
    match: its message pattern is tried on numpy's texts, its module pattern
    on the modules loaded (the code a warning is issued from is in one), and
    a filter for one line, or for some texts or modules only, drops (when it
    ignores) what it matches and hands the rest to the filters after it."""
    key = (tuple(warnings.filters), warnings.defaultaction, len(sys.modules))
    dropped = _filters_seen.get(key)
    if dropped is not None:
        return dropped
    for action, message, category, module, lineno in key[0]:
        if not issubclass(RuntimeWarning, category):
            continue
        some, every = _matching(message, _texts())
        if some and module is not None:
            some_modules, every_module = _matching(module, list(sys.modules))
            some, every = some and some_modules, every and every_module
        if not some:
            continue
        if every and not lineno:
            dropped = action == "ignore"
            break
        if action != "ignore":
            dropped = False
            break
    if dropped is None:
        dropped = key[1] == "ignore"
    return _filters_seen.put(key, dropped)
