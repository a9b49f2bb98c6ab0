"""Floating-point exceptions in whole-panel evaluation.

The plan computes each node once for every instrument; the walk calls the
node's function once per instrument, and numpy warns there. Under every
warning filter and numpy error state the plan gives what the walk gives: the
same values or the same error, the same warnings (text, category, file,
line and module, in the same order and number) and the same callbacks. It
issues the warnings of native runs from their floating-point flags, runs a
kernel's numpy formula again only where those cannot tell the warnings, and
takes the walk where numpy's error state would act otherwise than by a
warning.
"""
import ast
import pathlib
import warnings

import numpy as np
import pytest

from velmora import rolling
from velmora.engine_v2 import execute_factor, bramtel, _dispatch, _plan, _segmented, _panel
from velmora.func import MIN, LOG
from velmora.interface import ConstantFactor
from velmora.leaf import Factor
from velmora.manteru import RANK
from velmora.rolling import CombinedRollingWindowFactor, RollingWindowFactor, CORR, MA, STD

from test_engine_plan import ALPHAS, FIELDS, TREES as ENGINE_TREES

C, O, V = Factor("close"), Factor("open"), Factor("volume")

# window trees whose kernel the tests spy on
KERNEL_TREES = {
    # flat windows (0/0 and x/0) for the instruments above 10, none below: moderate values
    "flat windows": (rolling.correlation, lambda k: CombinedRollingWindowFactor(k, 5, MIN(C, 10), V)),
    # only underflow, which numpy ignores unless asked: values no native run can vouch for
    "underflow": (rolling.ma, lambda k: RollingWindowFactor(k, 5, C * 1e-310)),
    # inf - inf inside numpy's std: warnings from numpy's own modules
    "infinities": (rolling.std, lambda k: RollingWindowFactor(k, 5, C / (V - V))),
}
# element-wise arithmetic: each operation raises one kind
ARITH_TREES = {
    "x/0": C / (V - V),
    "0/0": (C - C) / (V - V),
    "overflow": C * 1e308,
    "underflow": 1e-310 * C,
    "inf - inf": C * 1e308 - O * 1e308,
}
# warnings of several nodes, shared nodes and numpy's own modules, to be issued in the walk's order
MIXED = {
    "several nodes": CORR(MIN(C, 10), V, 5) + LOG(C - O) + STD(C / (V - V), 4) * (1 / (O - O)),
    "a shared node": MA(CORR(MIN(C, 10), V, 5), 3) + CORR(MIN(C, 10), V, 5) / (C - C),
    "constants": C + ConstantFactor(1.0) / ConstantFactor(0.0) * (O - O),
    # numpy's own loops of power and log, run natively
    "numpy's loops": (C - O) ** 0.5 + LOG(O - C) * (V ** -1.5),
    # the root reads again the nodes evaluated first for the cross-section
    "nodes shared with a cross-section": RANK(MA(C / (V - V), 3) * 2) + MA(C / (V - V), 3) * 2,
}


def _spied(kernel, monkeypatch):
    """A twin of a window kernel that the plan runs natively and that records its calls."""
    calls = []

    def spy(*args):
        calls.append(args)
        return kernel(*args)

    spy.__module__ = kernel.__module__
    monkeypatch.setitem(rolling._NATIVE, spy, rolling._NATIVE[kernel])
    return spy, calls


def _evaluate(tree, d, planned, state, setup):
    """Values (or the error), warnings (category, text, file, line) in order, callbacks
    and the number of trees walked, under numpy's error ``state`` and the
    warning filters ``setup`` installs."""
    walks, called = [], []
    walk = bramtel._walk

    def counting_walk(*args):
        walks.append(args[1])
        return walk(*args)

    state = dict(state)
    if state.get("all") == "call":
        state["call"] = lambda text, flag: called.append(text)
    if state.get("all") == "log":
        state["call"] = type("Log", (), {"write": lambda self, text: called.append(text)})()
    old = _plan.ENABLED, bramtel._walk
    _plan.ENABLED, bramtel._walk = planned, counting_walk
    try:
        with warnings.catch_warnings(record=True) as caught, np.errstate(**state):
            warnings.simplefilter("always")
            warnings.onceregistry.clear()
            setup()
            try:
                value = execute_factor(tree, d["ids"], d["start"], d["end"]).to_numpy()
            except (FloatingPointError, RuntimeWarning) as e:
                value = (type(e), str(e))
    finally:
        _plan.ENABLED, bramtel._walk = old
    return value, [(w.category, str(w.message), w.filename, w.lineno) for w in caught], called, len(walks)


def _floating_point(caught):
    """numpy's floating-point warnings, in order, and the set of the others
    (the warnings of our per-instrument Python kernels' own code come once per
    segment, node after node)."""
    fp = [w for w in caught if " encountered in " in w[1]]
    return fp, {w for w in caught if " encountered in " not in w[1]}


def _assert_same(got, want):
    if isinstance(want[0], tuple):  # the error
        assert got[0] == want[0]
    else:
        assert got[0].dtype == want[0].dtype
        np.testing.assert_array_equal(got[0], want[0])
    assert _floating_point(got[1]) == _floating_point(want[1])
    assert got[2] == want[2]


def _filters(*steps):
    def setup():
        for step in steps:
            step()
    return setup


def _numpy_in_front():
    # what importing numpy, scipy and statsmodels leaves in front of one's own filters
    for text in ("numpy.ndarray size changed", "numpy.ufunc size changed"):
        warnings.filterwarnings("ignore", message=text)
    warnings.filterwarnings("error", message="the matrix subclass")
    warnings.filterwarnings("always", category=UserWarning)


# warning filters, and whether they drop every floating-point warning
FILTERS = {
    "shown": (_filters(), False),
    "default": (_filters(lambda: warnings.simplefilter("default")), False),
    "once": (_filters(lambda: warnings.simplefilter("once")), False),
    "module": (_filters(lambda: warnings.simplefilter("module")), False),
    "error": (_filters(lambda: warnings.simplefilter("error", RuntimeWarning)), False),
    "all ignored": (_filters(lambda: warnings.simplefilter("ignore")), True),
    "RuntimeWarning ignored": (_filters(lambda: warnings.filterwarnings("ignore", category=RuntimeWarning)), True),
    "ignored behind other filters": (_filters(lambda: warnings.simplefilter("ignore"), _numpy_in_front), True),
    "another category's filter first": (_filters(lambda: warnings.simplefilter("ignore"),
                                                 lambda: warnings.simplefilter("error", DeprecationWarning)), True),
    "ignored by text": (_filters(lambda: warnings.filterwarnings("ignore", message=".*encountered")), True),
    "divisions ignored": (_filters(lambda: warnings.filterwarnings("ignore", message=".* in divide")), False),
    "ignored in our modules": (_filters(lambda: warnings.filterwarnings("ignore", module="velmora")), False),
    "an error in the walk's module": (_filters(lambda: warnings.filterwarnings(
        "error", module="velmora.engine_v2.bramtel")), False),
    "an error in numpy's modules": (_filters(lambda: warnings.filterwarnings("error", module="numpy")), False),
    "ignored at a line": (_filters(lambda: warnings.filterwarnings("ignore", category=RuntimeWarning,
                                                                   lineno=1)), False),
    "ignored, then shown": (_filters(lambda: warnings.simplefilter("ignore"),
                                     lambda: warnings.simplefilter("always", RuntimeWarning)), False),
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
_LOUD = ("raise", "call", "log")

CASES = ([(f, "default") for f in FILTERS] + [(f, "underflow warns") for f in FILTERS]
         + [(f, s) for s in STATES if s not in ("default", "underflow warns") for f in ("shown", "all ignored")])
TREES = dict([(label, make(kernel)) for label, (kernel, make) in KERNEL_TREES.items()]
             + [("arithmetic " + label, tree) for label, tree in ARITH_TREES.items()] + list(MIXED.items()))


@pytest.mark.parametrize("label", list(TREES))
@pytest.mark.parametrize("filters, state", CASES, ids=[f"{s}-{f}" for f, s in CASES])
def test_the_walks_warnings_values_and_errors(demo_panel, monkeypatch, label, filters, state):
    setup, _ = FILTERS[filters]
    want = _evaluate(TREES[label], demo_panel, False, STATES[state], setup)
    got = _evaluate(TREES[label], demo_panel, True, STATES[state], setup)
    _assert_same(got, want)
    if state not in _LOUD:
        assert not got[3], "the plan fell back to the walk"


def test_warnings_come_in_the_walks_order_across_nodes_and_instruments(demo_panel):
    # the walk warns instrument after instrument; a node met twice warns twice
    want = _evaluate(MIXED["a shared node"], demo_panel, False, {}, FILTERS["shown"][0])
    texts = [text for _, text, *_ in want[1]]
    assert len(set(texts)) > 1 and texts != sorted(texts, key=texts.index)
    _assert_same(_evaluate(MIXED["a shared node"], demo_panel, True, {}, FILTERS["shown"][0]), want)


def _acted(state, dropped):
    """The bits of the kinds that numpy's error ``state`` warns of, when the
    warning filters drop every floating-point warning or not."""
    modes = np.geterr()
    modes.update({k: state.get(k, state.get("all", modes[k])) for k in modes})
    return sum(bit for kind, bit, _ in _panel._KINDS if modes[kind] == "warn" and not dropped)


def _raised(kernel, args, monkeypatch):
    """The bits of the kinds the kernel's numpy formula raises on args."""
    kinds = set()
    with monkeypatch.context() as m:
        m.setattr(rolling, "_native_form", lambda *a: None)
        with np.errstate(all="call", call=lambda text, flag: kinds.add(text)):
            kernel(*args)
    return sum(bit for _, bit, words in _panel._KINDS if words in kinds)


@pytest.mark.parametrize("label", list(KERNEL_TREES))
@pytest.mark.parametrize("filters, state", [("shown", "default"), ("shown", "underflow warns"),
                                            ("divisions ignored", "warn"), ("all ignored", "warn"),
                                            ("ignored behind other filters", "default"), ("shown", "ignore")])
def test_the_formula_reruns_only_where_the_native_flags_cannot_tell(demo_panel, monkeypatch, label, filters,
                                                                     state):
    kernel, make = KERNEL_TREES[label]
    spy, calls = _spied(kernel, monkeypatch)
    monkeypatch.setattr(_segmented, "_learnt", {})
    tree = make(spy)
    setup, dropped = FILTERS[filters]
    # each instrument once: one segment per call of the walk
    d = dict(demo_panel, ids=list(dict.fromkeys(demo_panel["ids"])))
    want = _evaluate(tree, d, False, STATES[state], setup)
    acted = _acted(STATES[state], dropped)
    raised = [_raised(kernel, args, monkeypatch) for args in calls]
    assert any(raised)
    warned = sum(bool(bits & acted) for bits in raised)
    for first in (True, False):
        calls.clear()
        got = _evaluate(tree, d, True, STATES[state], setup)
        _assert_same(got, want)
        assert not got[3]
        if label == "flat windows" and warned:
            # moderate values: the formula runs once for each set of kinds
            # met, to learn their warnings, and never again
            assert 0 < len(calls) <= 3 if first else not calls
        else:
            # each segment whose formula warns of a kind, and only those
            assert len(calls) == warned


SILENT = {
    "numpy ignores": ({"all": "ignore"}, FILTERS["shown"][0]),
    "filters drop": ({}, FILTERS["all ignored"][0]),
}
EVERY_TREE = ALPHAS + sorted(ENGINE_TREES.items())


@pytest.mark.parametrize("silent", list(SILENT))
@pytest.mark.parametrize("label, tree", EVERY_TREE, ids=[label for label, _ in EVERY_TREE])
def test_silent_settings_keep_the_walks_values(demo_panel, monkeypatch, silent, label, tree):
    # every flagged segment of every alpha and engine tree keeps its native
    # values (element-wise arithmetic computed natively too), and nothing is
    # run again for its warnings
    state, setup = SILENT[silent]
    want = _evaluate(tree, demo_panel, False, state, setup)
    again, in_walk = [], []
    call = bramtel._exec_func

    def counting_call(func, *args, fixed=False):
        # a window kernel on float values, or an element-wise function on
        # one segment: run again for warnings (the walks of one instrument aside)
        arrays = [a for a in args if isinstance(a, np.ndarray)]
        kernel = rolling._NATIVE.get(func, (None, "extreme"))[1] != "extreme"
        elementwise = isinstance(func, np.ufunc) or func in _dispatch._ELEMENTWISE
        if arrays and not in_walk and (kernel and all(a.dtype == np.float64 for a in arrays) or elementwise):
            again.append(func)
        return call(func, *args, fixed=fixed)

    def walking(walk):
        def one_instrument(*args):
            in_walk.append(1)
            try:
                return walk(*args)
            finally:
                in_walk.pop()
        return one_instrument

    monkeypatch.setattr(bramtel, "_exec_func", counting_call)
    # a fixed node's tree over its instrument, and a stock listed inside the
    # range walked again for its fixed nodes' first values
    monkeypatch.setattr(bramtel, "_exec_fixed", walking(bramtel._exec_fixed))
    monkeypatch.setattr(bramtel, "_own_walk", walking(bramtel._own_walk))
    got = _evaluate(tree, demo_panel, True, state, setup)
    _assert_same(got, want)
    assert not got[3]
    assert not any("encountered" in text for _, text, *_ in got[1])
    assert not again


ERRORS = {
    "numpy raises": ({"all": "raise"}, FILTERS["shown"][0]),
    "filters raise": ({}, FILTERS["error"][0]),
}
EVERY_LIBRARY_TREE = ALPHAS + FIELDS


@pytest.mark.parametrize("error", list(ERRORS))
@pytest.mark.parametrize("label, tree", EVERY_LIBRARY_TREE, ids=[label for label, _ in EVERY_LIBRARY_TREE])
def test_errors_are_the_walks(demo_panel, error, label, tree):
    # the error the walk raises first, whichever node and instrument the plan meets first
    state, setup = ERRORS[error]
    want = _evaluate(tree, demo_panel, False, state, setup)
    _assert_same(_evaluate(tree, demo_panel, True, state, setup), want)


@pytest.mark.parametrize("filters", list(FILTERS))
def test_filters_decide_only_for_the_warnings_they_can_match(filters):
    with warnings.catch_warnings():
        warnings.resetwarnings()
        FILTERS[filters][0]()
        assert _panel._dropped() is FILTERS[filters][1]


@pytest.mark.parametrize("defaultaction, dropped", [("default", False), ("ignore", True), ("error", False)])
def test_without_filters_the_default_action_decides(monkeypatch, defaultaction, dropped):
    with warnings.catch_warnings():
        warnings.resetwarnings()
        monkeypatch.setattr(warnings, "defaultaction", defaultaction)
        _numpy_in_front()
        warnings.filterwarnings("ignore", module="statsmodels")  # no module of ours is named so
        assert _panel._dropped() is dropped


def test_plan_modules_import_in_one_direction():
    # the segmented kernels and the module both share take nothing from the plan
    folder = pathlib.Path(_plan.__file__).parent
    for name, above in [("_segmented", {"_plan"}), ("_panel", {"_plan", "_segmented"})]:
        imported = set()
        for node in ast.walk(ast.parse((folder / (name + ".py")).read_text())):
            if isinstance(node, ast.ImportFrom):
                imported |= {(node.module or "").split(".")[-1]} | {a.name for a in node.names}
            elif isinstance(node, ast.Import):
                imported |= {a.name.split(".")[-1] for a in node.names}
        assert not imported & above, name
