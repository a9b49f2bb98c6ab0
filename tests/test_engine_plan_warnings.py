"""Floating-point exceptions of window kernels in whole-panel evaluation.

The native run of a window kernel tells which exceptions each instrument's
segment raised. The kernel's numpy formula reruns on a segment exactly where
numpy's error state and Python's warning filters would make something of
them (a warning shown, an error, a callback); elsewhere the native values
stand. Under every setting the values, the warnings, the errors and the
callbacks are the walk's.
"""
import warnings

import numpy as np
import pytest

from velmora import rolling
from velmora.engine_v2 import execute_factor, bramtel, _plan
from velmora.func import MIN
from velmora.leaf import Factor
from velmora.rolling import CombinedRollingWindowFactor, RollingWindowFactor

from test_engine_plan import ALPHAS, TREES as ENGINE_TREES

C, V = Factor("close"), Factor("volume")

TREES = {
    # flat windows (0/0 and x/0) for the instruments above 10, none below
    "flat windows": (rolling.correlation, lambda k: CombinedRollingWindowFactor(k, 5, MIN(C, 10), V)),
    # only underflow, which numpy ignores unless asked
    "underflow": (rolling.ma, lambda k: RollingWindowFactor(k, 5, C * 1e-310)),
    # inf - inf inside numpy's std: warnings from numpy's own modules
    "infinities": (rolling.std, lambda k: RollingWindowFactor(k, 5, C / (V - V))),
}

# numpy's error kinds, by their names in np.errstate and in its messages
_KINDS = {"divide": "divide by zero", "over": "overflow", "under": "underflow", "invalid": "invalid value"}


def _spied(kernel, monkeypatch):
    """A twin of a window kernel that the plan runs natively and that records its calls."""
    calls = []

    def spy(*args):
        calls.append(args)
        return kernel(*args)

    spy.__module__ = kernel.__module__
    monkeypatch.setitem(rolling._NATIVE, spy, rolling._NATIVE[kernel])
    return spy, calls


def _raised(kernel, args, monkeypatch):
    """The error kinds the kernel's numpy formula raises on args."""
    kinds = set()
    with monkeypatch.context() as m:
        m.setattr(rolling, "_native_form", lambda *a: None)
        with np.errstate(all="call", call=lambda text, flag: kinds.add(text)):
            kernel(*args)
    return {k for k, text in _KINDS.items() if text in kinds}


class _Log:
    def __init__(self):
        self.lines = []

    def write(self, text):
        self.lines.append(text)


def _evaluate(tree, d, planned, state, setup):
    """Values (or the error), warnings (category, text) and callbacks, under
    numpy's error ``state`` and the warning filters ``setup`` installs."""
    walks, called = [], []
    walk = bramtel._walk

    def counting_walk(*args):
        walks.append(args[1])
        return walk(*args)

    state = dict(state)
    if state.get("all") == "call":
        state["call"] = lambda text, flag: called.append(text)
    log = _Log()
    if state.get("all") == "log":
        state["call"] = log
    ids = list(dict.fromkeys(d["ids"]))  # each instrument once: one segment per call of the walk
    old = _plan.ENABLED, bramtel._walk
    _plan.ENABLED, bramtel._walk = planned, counting_walk
    try:
        with warnings.catch_warnings(record=True) as caught, np.errstate(**state):
            warnings.simplefilter("always")
            warnings.onceregistry.clear()
            setup()
            try:
                value = execute_factor(tree, ids, d["start"], d["end"]).to_numpy()
            except (FloatingPointError, RuntimeWarning) as e:
                value = (type(e), str(e))
    finally:
        _plan.ENABLED, bramtel._walk = old
    assert not (planned and walks), "the plan fell back to the walk"
    return value, {(w.category, str(w.message)) for w in caught}, set(called) | set(log.lines)


def _assert_same(got, want):
    if isinstance(want[0], tuple):  # the error
        assert got[0] == want[0]
    else:
        assert got[0].dtype == want[0].dtype
        np.testing.assert_array_equal(got[0], want[0])
    assert got[1:] == want[1:]


def _filters(*steps):
    def setup():
        for step in steps:
            step()
    return setup


# warning filters, and whether they drop every RuntimeWarning whatever its text and origin
FILTERS = {
    "shown": (_filters(), False),
    "all ignored": (_filters(lambda: warnings.simplefilter("ignore")), True),
    "RuntimeWarning ignored": (_filters(lambda: warnings.filterwarnings("ignore", category=RuntimeWarning)), True),
    "another category's filter first": (_filters(lambda: warnings.simplefilter("ignore"),
                                                 lambda: warnings.simplefilter("error", UserWarning)), True),
    "ignored by text": (_filters(lambda: warnings.filterwarnings("ignore", message=".*encountered")), False),
    "ignored in our modules": (_filters(lambda: warnings.filterwarnings("ignore", module="velmora")), False),
    "ignored at a line": (_filters(lambda: warnings.filterwarnings("ignore", category=RuntimeWarning,
                                                                   lineno=1)), False),
    "ignored, then shown": (_filters(lambda: warnings.simplefilter("ignore"),
                                     lambda: warnings.simplefilter("always", RuntimeWarning)), False),
    "default": (_filters(lambda: warnings.simplefilter("default")), False),
    "once": (_filters(lambda: warnings.simplefilter("once")), False),
    "error": (_filters(lambda: warnings.simplefilter("error", RuntimeWarning)), False),
}

# numpy error states
STATES = {
    "default": {},
    "ignore": {"all": "ignore"},
    "warn": {"all": "warn"},
    "underflow warns": {"under": "warn"},
    "raise": {"all": "raise"},
    "call": {"all": "call"},
    "log": {"all": "log"},
}

CASES = ([(f, "default") for f in FILTERS] + [(f, "underflow warns") for f in FILTERS]
         + [(f, s) for s in STATES if s not in ("default", "underflow warns") for f in ("shown", "all ignored")])


def _acted(state, dropped):
    """The error kinds that numpy's error ``state`` acts on, when the warning
    filters drop every RuntimeWarning or not."""
    modes = np.geterr()
    modes.update({k: state.get(k, state.get("all", modes[k])) for k in _KINDS})
    return {k for k, mode in modes.items() if mode != "ignore" and not (mode == "warn" and dropped)}


@pytest.mark.parametrize("label", list(TREES))
@pytest.mark.parametrize("filters, state", CASES, ids=[f"{s}-{f}" for f, s in CASES])
def test_the_formula_reruns_exactly_where_numpy_would_act(demo_panel, monkeypatch, label, filters, state):
    kernel, make = TREES[label]
    spy, calls = _spied(kernel, monkeypatch)
    tree = make(spy)
    setup, dropped = FILTERS[filters]
    want = _evaluate(tree, demo_panel, False, STATES[state], setup)
    walk_calls = list(calls)
    calls.clear()
    got = _evaluate(tree, demo_panel, True, STATES[state], setup)
    reruns = len(calls)
    _assert_same(got, want)

    # the formula runs where it would raise a kind that numpy acts on
    acted = _acted(STATES[state], dropped)
    want_reruns = sum(bool(_raised(kernel, args, monkeypatch) & acted) for args in walk_calls)
    assert reruns == want_reruns
    if not isinstance(want[0], tuple) and (label != "underflow" or "under" in acted):
        assert walk_calls and any(_raised(kernel, args, monkeypatch) for args in walk_calls)


def test_settings_that_drop_the_rerun(demo_panel, monkeypatch):
    # the demo market's flat windows: silent settings rerun nothing
    spy, calls = _spied(rolling.correlation, monkeypatch)
    tree = TREES["flat windows"][1](spy)
    no_filters = _filters(warnings.resetwarnings)  # Python's default action decides
    for state, setup, action in [({"all": "ignore"}, _filters(), "default"),
                                 ({}, FILTERS["all ignored"][0], "default"),
                                 ({"under": "warn", "over": "raise"}, FILTERS["RuntimeWarning ignored"][0], "default"),
                                 ({}, no_filters, "ignore")]:
        monkeypatch.setattr(warnings, "defaultaction", action)
        value, caught, _ = _evaluate(tree, demo_panel, True, state, setup)
        assert not calls and not caught
        assert np.isnan(value).any() and not np.isnan(value).all()
    for action in ("default", "error"):
        monkeypatch.setattr(warnings, "defaultaction", action)
        got = _evaluate(tree, demo_panel, True, {}, no_filters)
        assert calls
        calls.clear()
        _assert_same(got, _evaluate(tree, demo_panel, False, {}, no_filters))


SILENT = {
    "numpy ignores": ({"all": "ignore"}, FILTERS["shown"][0]),
    "filters drop": ({}, FILTERS["all ignored"][0]),
}
EVERY_TREE = ALPHAS + sorted(ENGINE_TREES.items())


@pytest.mark.parametrize("silent", list(SILENT))
@pytest.mark.parametrize("label, tree", EVERY_TREE, ids=[label for label, _ in EVERY_TREE])
def test_silent_settings_keep_the_walks_values(demo_panel, silent, label, tree):
    # every flagged segment of every alpha and engine tree keeps its native values
    state, setup = SILENT[silent]
    want = _evaluate(tree, demo_panel, False, state, setup)
    got = _evaluate(tree, demo_panel, True, state, setup)
    _assert_same(got, want)
    assert not any("encountered" in text for _, text in got[1])


# element-wise arithmetic computed natively: each operation raises one kind
O = Factor("open")
ARITH_TREES = {
    "x/0": C / (V - V),
    "0/0": (C - C) / (V - V),
    "overflow": C * 1e308,
    "underflow": 1e-310 * C,
    "inf - inf": C * 1e308 - O * 1e308,
}
_BITS = {"divide": 1, "over": 2, "under": 4, "invalid": 8}


def _native_arith_spied(monkeypatch):
    """Every panel the plan's arithmetic computes natively: its exception
    bits, and whether its values were kept (else numpy's own call ran)."""
    monkeypatch.setattr(_plan, "ARITH_MIN_SIZE", 0)
    runs, bits = [], []
    arith, native = _plan._arith, _plan._native.arith

    def spy_native(*args):
        out, raised = native(*args)
        bits.append(raised)
        return out, raised

    def spy(*args):
        before = len(bits)
        v = arith(*args)
        if len(bits) > before:
            runs.append((bits[-1], v is not None))
        return v

    monkeypatch.setattr(_plan._native, "arith", spy_native)
    monkeypatch.setattr(_plan, "_arith", spy)
    return runs


@pytest.mark.parametrize("label", list(ARITH_TREES))
@pytest.mark.parametrize("filters, state", CASES, ids=[f"{s}-{f}" for f, s in CASES])
def test_native_arithmetic_gives_way_to_numpy_exactly_where_numpy_would_act(demo_panel, monkeypatch, label,
                                                                           filters, state):
    tree = ARITH_TREES[label]
    setup, dropped = FILTERS[filters]
    want = _evaluate(tree, demo_panel, False, STATES[state], setup)
    runs = _native_arith_spied(monkeypatch)
    got = _evaluate(tree, demo_panel, True, STATES[state], setup)
    _assert_same(got, want)
    loud = sum(_BITS[k] for k in _acted(STATES[state], dropped))
    assert runs and any(bits for bits, _ in runs)
    assert [kept for _, kept in runs] == [not bits & loud for bits, _ in runs]


@pytest.mark.parametrize("silent", list(SILENT))
@pytest.mark.parametrize("label, tree", EVERY_TREE, ids=[label for label, _ in EVERY_TREE])
def test_silent_settings_keep_the_walks_values_with_native_arithmetic(demo_panel, monkeypatch, silent, label,
                                                                      tree):
    state, setup = SILENT[silent]
    want = _evaluate(tree, demo_panel, False, state, setup)
    runs = _native_arith_spied(monkeypatch)
    got = _evaluate(tree, demo_panel, True, state, setup)
    _assert_same(got, want)
    assert all(kept for _, kept in runs)
