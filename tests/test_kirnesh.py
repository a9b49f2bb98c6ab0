import json
import os
import subprocess
import sys

import numpy as np
import pytest

import velmora
from velmora import kirnesh
from velmora.interface import AbstractFactor, LeafFactor
from velmora.leaf import Factor, Fundamentals, Pricing

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))

NAMES = ["alpha{:03}".format(i) for i in range(1, 101)] + ["kirnesh"]

LINE = ">>> industry nuetralize with source = citics_2019"

SHIFTS = {
    "alpha001": 24, "alpha002": 7, "alpha003": 9, "alpha004": 8, "alpha005": 9, "alpha006": 9,
    "alpha007": 66, "alpha008": 15, "alpha009": 5, "alpha010": 4, "alpha011": 3, "alpha012": 1,
    "alpha013": 4, "alpha014": 9, "alpha015": 4, "alpha016": 4, "alpha017": 23, "alpha018": 9,
    "alpha019": 250, "alpha020": 1, "alpha021": 19, "alpha022": 19, "alpha023": 19, "alpha024": 199,
    "alpha025": 19, "alpha026": 10, "alpha027": 6, "alpha028": 23, "alpha029": 11, "alpha030": 19,
    "alpha031": 30, "alpha032": 234, "alpha033": 0, "alpha034": 5, "alpha035": 32, "alpha036": 199,
    "alpha037": 200, "alpha038": 9, "alpha039": 250, "alpha040": 9, "alpha041": 0, "alpha042": 0,
    "alpha043": 38, "alpha044": 4, "alpha045": 24, "alpha046": 20, "alpha047": 19, "alpha048": 251,
    "alpha049": 20, "alpha050": 8, "alpha051": 20, "alpha052": 240, "alpha053": 9, "alpha054": 0,
    "alpha055": 16, "alpha056": 10, "alpha057": 30, "alpha058": 15, "alpha059": 25, "alpha060": 9,
    "alpha061": 196, "alpha062": 49, "alpha063": 239, "alpha064": 147, "alpha065": 72, "alpha066": 16,
    "alpha067": 24, "alpha068": 35, "alpha069": 31, "alpha070": 83, "alpha071": 225, "alpha072": 56,
    "alpha073": 20, "alpha074": 79, "alpha075": 60, "alpha076": 140, "alpha077": 46, "alpha078": 64,
    "alpha079": 171, "alpha080": 18, "alpha081": 79, "alpha082": 34, "alpha083": 6, "alpha084": 34,
    "alpha085": 38, "alpha086": 57, "alpha087": 109, "alpha088": 94, "alpha089": 26, "alpha090": 45,
    "alpha091": 34, "alpha092": 48, "alpha093": 122, "alpha094": 81, "alpha095": 80, "alpha096": 102,
    "alpha097": 118, "alpha098": 55, "alpha099": 86, "alpha100": 29, "kirnesh": 0,
}


def run_python(code):
    env = dict(os.environ, PYTHONPATH=_ROOT)
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True,
        cwd=os.path.dirname(_ROOT), env=env, timeout=300,
    )
    return proc


def _constants(factor):
    """Every float operand held anywhere in a tree, cross-sectional inputs included."""
    found, stack = [], [factor.expr]
    while stack:
        e = stack.pop()
        if isinstance(e, tuple):
            stack.extend(e)
        elif isinstance(e, float):
            found.append(e)
        elif hasattr(e, "sub_factors"):
            stack.extend(f.expr for f in e.sub_factors)
    return found


# ---------------------------------------------------------------- module frame

@pytest.mark.parametrize("name", NAMES)
def test_shift_of_every_alpha(name):
    factor = getattr(kirnesh, name)
    assert isinstance(factor, AbstractFactor)
    assert factor.shift == SHIFTS[name]


def test_shared_series():
    assert kirnesh.OPEN is Pricing.open is Factor("open")
    assert kirnesh.CLOSE is Pricing.close
    assert kirnesh.LOW is Pricing.low
    assert kirnesh.HIGH is Pricing.high
    assert kirnesh.VOLUME is Pricing.volume is Factor("volume")
    assert kirnesh.CAP is Fundamentals.market_cap
    assert (kirnesh.RETURNS.shift, kirnesh.VWAP.shift) == (1, 0)
    assert kirnesh.VWAP.expr[1] == (Factor("total_turnover"), Factor("volume"))
    assert kirnesh.VWAP.expr[1][1] is kirnesh.VOLUME
    assert repr(kirnesh.RETURNS) == (
        "true_divide(subtract(Factor('close'), REF(Factor('close'), 1)), REF(Factor('close'), 1))")


def _nodes(*roots):
    """Every distinct operator node below the roots (leaves left out)."""
    seen, stack = {}, list(roots)
    while stack:
        node = stack.pop()
        if isinstance(node, (list, tuple)):
            stack.extend(node)
        elif (isinstance(node, AbstractFactor) and not isinstance(node, LeafFactor)
              and id(node) not in seen):
            seen[id(node)] = node
            stack.extend(vars(node).values())
    return list(seen.values())


_R = "true_divide(subtract(Factor('close'), REF(Factor('close'), 1)), REF(Factor('close'), 1))"


@pytest.mark.parametrize("roots, text, count", [
    (["RETURNS"], "REF(Factor('close'), 1)", 2),
    (["alpha007"], "subtract(Factor('close'), REF(Factor('close'), 7))", 2),
    (["alpha008"], "multiply(sum(Factor('open'), 5), sum({}, 5))".format(_R), 2),
    (["alpha009"], "subtract(Factor('close'), REF(Factor('close'), 1))", 5),
    (["alpha011"], "subtract(true_divide(Factor('total_turnover'), Factor('volume')), Factor('close'))", 2),
    (["alpha021"], "ma(Factor('volume'), 20)", 2),
    (["alpha021"], "std(Factor('close'), 8)", 2),
    (["alpha024"], "true_divide(subtract(true_divide(sum(Factor('close'), 100), 100), "
                   "REF(true_divide(sum(Factor('close'), 100), 100), 100)), REF(Factor('close'), 100))", 2),
    (["alpha030"], "REF(Factor('close'), 2)", 2),
    (["alpha048"], "subtract(Factor('close'), REF(Factor('close'), 1))", 3),
    (["alpha055"], "ts_min(Factor('low'), 12)", 2),
    (["alpha062"], "CrossSectional(rank, Factor('open'))", 2),
    (["alpha073"], "add(multiply(Factor('open'), 0.147155), multiply(Factor('low'), 0.852845))", 2),
    (["alpha077"], "true_divide(add(Factor('high'), Factor('low')), 2)", 2),
    (["alpha083"], "true_divide(subtract(Factor('high'), Factor('low')), "
                   "true_divide(sum(Factor('close'), 5), 5))", 2),
    (["alpha100"], "ma(Factor('volume'), 20)", 2),
    (["alpha076", "alpha087"], "ma(Factor('volume'), 81)", 2),
])
def test_repeated_subexpressions_are_separate_nodes(roots, text, count):
    nodes = _nodes(*(getattr(kirnesh, name) for name in roots))
    assert sum(repr(node) == text for node in nodes) == count


def test_shared_series_are_one_object_in_every_tree():
    # alpha048 writes DELTA(CLOSE, 1) / DELAY(CLOSE, 1): the return's formula,
    # built from the operators rather than taken from RETURNS
    nodes = _nodes(*(getattr(kirnesh, name) for name in NAMES if name != "alpha048"))
    for series in (kirnesh.RETURNS, kirnesh.VWAP):
        same = [node for node in nodes if repr(node) == repr(series)]
        assert same and all(node is series for node in same)


def test_namespace_order_of_own_names():
    own = (["__all__", "OPEN", "CLOSE", "LOW", "HIGH", "VOLUME", "RETURNS", "CAP", "VWAP",
            "ADV", "ALPHA_", "ALPHAS"] + NAMES)
    names = list(vars(kirnesh))
    assert names[-len(own):] == own
    # everything before them came from the package root or the interpreter
    assert set(names[:-len(own)]) - set(velmora.__all__) <= {
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
        "__cached__", "__builtins__"}


def test_star_import_binds_only_the_lookups():
    namespace = {}
    exec("from velmora.kirnesh import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == ["ALPHAS", "ALPHA_"]
    assert kirnesh.__all__ == ["ALPHA_", "ALPHAS"]


@pytest.mark.parametrize("name, text", [
    ("kirnesh", "true_divide(subtract(Factor('close'), Factor('open')), "
                "add(subtract(Factor('high'), Factor('low')), 0.001))"),
    ("alpha041", "subtract(power(multiply(Factor('high'), Factor('low')), 0.5), "
                 "true_divide(Factor('total_turnover'), Factor('volume')))"),
    ("alpha033", "CrossSectional(rank, multiply(power(subtract(1, "
                 "true_divide(Factor('open'), Factor('close'))), 1), -1))"),
    ("alpha054", "true_divide(multiply(multiply(subtract(Factor('low'), Factor('close')), "
                 "power(Factor('open'), 5)), -1), multiply(subtract(Factor('low'), Factor('high')), "
                 "power(Factor('close'), 5)))"),
    ("alpha012", "multiply(sign(subtract(Factor('volume'), REF(Factor('volume'), 1))), "
                 "multiply(subtract(Factor('close'), REF(Factor('close'), 1)), -1))"),
])
def test_literal_sides_and_types(name, text):
    assert repr(getattr(kirnesh, name)) == text


@pytest.mark.parametrize("name, parts", [
    ("alpha001", ["subtract(CrossSectional(rank, ts_argmax(", ", 20))), 2.0)), 5)), 0.5)"]),
    ("alpha009", ["where(greater(ts_min(subtract(Factor('close'), REF(Factor('close'), 1)), 5), 0), ",
                  "where(less(ts_max(subtract(Factor('close'), REF(Factor('close'), 1)), 5), 0), "]),
    ("alpha027", ["where(greater(CrossSectional(rank, true_divide(sum(", ", 2), 2.0)), 0.5), "]),
    ("alpha030", ["true_divide(multiply(subtract(1.0, CrossSectional(rank, "]),
    ("alpha036", [", 2.21), multiply(", ", 0.7)), multiply(", ", 0.73)), CrossSectional(", ", 0.6))"]),
    ("alpha047", ["CrossSectional(rank, true_divide(1, Factor('close')))"]),
    ("alpha056", ["subtract(0, multiply(multiply(CrossSectional(rank, ", "Factor('market_cap')))), 1))"]),
    ("alpha100", ["subtract(0, multiply(multiply(subtract(multiply(CrossSectional(scale, ",
                  "))))), 1.5), CrossSectional(scale, ", "ma(Factor('volume'), 20))), 1))"]),
])
def test_literal_sides_and_types_in_longer_formulas(name, parts):
    text = repr(getattr(kirnesh, name))
    assert [part for part in parts if part not in text] == []


@pytest.mark.parametrize("name, c, complement", [
    ("alpha059", 0.728317, 1 - 0.728317),
    ("alpha063", 0.318108, 1 - 0.318108),
    ("alpha064", 0.178404, 1 - 0.178404),
    ("alpha065", 0.00817205, 1 - 0.00817205),
    ("alpha066", 0.96633, 1 - 0.96633),
    ("alpha068", 0.518371, 1 - 0.518371),
    ("alpha069", 0.490655, 1 - 0.490655),
    ("alpha073", 0.147155, 0.852845),
    ("alpha074", 0.0261661, 0.9738339),
    ("alpha078", 0.352233, 0.647767),
    ("alpha079", 0.60733, 0.39266999999999996),
    ("alpha080", 0.868128, 0.131872),
    ("alpha082", 0.634196, 0.365804),
    ("alpha085", 0.876703, 0.12329699999999999),
    ("alpha087", 0.369701, 0.6302989999999999),
    ("alpha089", 0.967285, 0.03271500000000005),
    ("alpha093", 0.524434, 0.47556600000000004),
    ("alpha097", 0.721001, 0.278999),
])
def test_weighted_mixes_keep_the_complement_double(name, c, complement):
    constants = _constants(getattr(kirnesh, name))
    assert c in constants
    assert complement in constants
    # the short decimal is a different double where the two differ
    short = float("{:.10g}".format(complement))
    if short != complement:
        assert short not in constants


# ---------------------------------------------------------------- import output

def test_first_import_prints_the_lines_once():
    proc = run_python(
        "import velmora.kirnesh as a\n"
        "print('--')\n"
        "import velmora.kirnesh as b\n"
        "from velmora import kirnesh as c\n"
        "print(a is b is c, a.alpha048 is b.alpha048)\n"
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "\n".join([LINE] * 21 + ["--", "True True", ""])
    assert proc.stderr == ""


def test_lines_come_while_their_alphas_are_built():
    proc = run_python(
        "import json, sys, velmora\n"
        "neutralize = velmora.INDUSTRY_NEUTRALIZE\n"
        "calls = []\n"
        "def spy(*args, **kwargs):\n"
        "    built = [n for n in vars(sys.modules['velmora.kirnesh']) if 'alpha' in n]\n"
        "    calls.append([built[-1], len(args), sorted(kwargs)])\n"
        "    return neutralize(*args, **kwargs)\n"
        "velmora.INDUSTRY_NEUTRALIZE = spy\n"
        "import velmora.kirnesh\n"
        "print(json.dumps(calls))\n"
    )
    assert proc.returncode == 0, proc.stderr
    *lines, last = proc.stdout.splitlines()
    assert lines == [LINE] * 21
    # each call is made while the alpha after the last one bound is being built
    previous = ["alpha047", "alpha057", "alpha058", "alpha062", "alpha066", "alpha066",
                "alpha068", "alpha069", "alpha075", "alpha078", "alpha079", "alpha081",
                "alpha086", "alpha088", "alpha089", "alpha090", "alpha092", "alpha096",
                "alpha099", "alpha099", "alpha099"]
    assert json.loads(last) == [[p, 1, []] for p in previous]


@pytest.mark.parametrize("missing, lines", [
    ("INDUSTRY_NEUTRALIZE", 0),
    ("Pricing", 0),
    ("TS_ARGMIN", 18),
])
def test_missing_root_name_fails_the_import(missing, lines):
    proc = run_python(
        "import velmora\n"
        "velmora.__all__ = [n for n in velmora.__all__ if n != {!r}]\n"
        "try:\n"
        "    import velmora.kirnesh\n"
        "except NameError as e:\n"
        "    print('NameError:', e)\n".format(missing)
    )
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.splitlines()
    assert out[-1] == "NameError: name '{}' is not defined".format(missing)
    assert out[:-1] == [LINE] * lines


# ---------------------------------------------------------------- lookups

@pytest.mark.parametrize("n, name", [
    (1, "alpha001"), (42, "alpha042"), (100, "alpha100"), (101, "kirnesh"),
    (np.int64(7), "alpha007"), (np.int64(101), "kirnesh"), (np.uint8(5), "alpha005"),
    (np.array([3, 55])[1], "alpha055"),
])
def test_alpha_by_number(n, name):
    assert kirnesh.ALPHA_(n) is getattr(kirnesh, name)


@pytest.mark.parametrize("n, error, got", [
    # a text was padded on the right ("1" gave alpha100); the others gave None
    ("1", TypeError, "'1' of type str"),
    ("101", TypeError, "'101' of type str"),
    (5.0, ValueError, "5.0 of type float"),
    (101.0, ValueError, "101.0 of type float"),
    (True, ValueError, "True of type bool"),
    (np.True_, ValueError, "True of type bool"),
    (0, ValueError, "0"),
    (-1, ValueError, "-1"),
    (102, ValueError, "102"),
    (np.int64(1000), ValueError, "1000"),
    (None, TypeError, "None of type NoneType"),
])
def test_alpha_by_anything_but_its_number_is_refused(n, error, got):
    with pytest.raises(error) as info:
        kirnesh.ALPHA_(n)
    assert str(info.value) == "ALPHA_: n must be an integer from 1 to 101, got " + got


def test_alpha_by_keyword_and_bad_argument():
    assert kirnesh.ALPHA_(n=7) is kirnesh.alpha007
    with pytest.raises(TypeError):
        kirnesh.ALPHA_(None)
    with pytest.raises(TypeError):
        kirnesh.ALPHAS(1)


def test_alphas_dictionary():
    first, second = kirnesh.ALPHAS(), kirnesh.ALPHAS()
    assert list(first) == ["WorldQuant_" + n for n in NAMES]
    assert all(first["WorldQuant_" + n] is getattr(kirnesh, n) for n in NAMES)
    assert first is not second and first == second
    first.clear()
    assert len(kirnesh.ALPHAS()) == 101


def test_lookups_read_the_live_namespace(monkeypatch):
    extra, late, again = object(), object(), object()
    monkeypatch.setattr(kirnesh, "alpha102", extra, raising=False)
    monkeypatch.setattr(kirnesh, "my_alpha", late, raising=False)
    monkeypatch.setattr(kirnesh, "Alpha_upper", object(), raising=False)
    monkeypatch.setattr(kirnesh, "alpha007", again)
    assert kirnesh.ALPHA_(7) is again
    keys = list(kirnesh.ALPHAS())
    assert keys[-2:] == ["WorldQuant_alpha102", "WorldQuant_my_alpha"]
    assert len(keys) == 103


def test_adv_builds_a_new_moving_average_each_call(monkeypatch):
    a, b = kirnesh.ADV(20), kirnesh.ADV(n=20)
    assert a is not b
    assert a.shift == 19
    assert repr(a) == "ma(Factor('volume'), 20)"
    seen = []
    monkeypatch.setattr(kirnesh, "MA", lambda factor, n: seen.append((factor, n)) or "node")
    assert kirnesh.ADV(5) == "node"
    assert seen == [(kirnesh.VOLUME, 5)]


# ---------------------------------------------------------------- numbers
#
# An independent evaluation of the formulas on dates x instruments arrays:
# every value lives on the instrument's traded days (positive volume), and a
# node with look-back k has no value on the first k traded days of the data.

_FIELDS = ["open", "close", "high", "low", "volume", "total_turnover"]
_ALL_FIELDS = _FIELDS + ["market_cap"]


class _Market:
    def __init__(self, prices, index, ids, industry):
        self.index, self.ids, self.industry = index, ids, industry
        self.fields = {f: prices[f].to_numpy(dtype=float) for f in _ALL_FIELDS}
        with np.errstate(invalid="ignore"):
            self.traded = self.fields["volume"] > 0
        self.count = np.cumsum(self.traded, axis=0)

    def valid(self, shift):
        return self.traded & (self.count > shift)


class _V:
    """A node's values: a dates x instruments array and its look-back."""
    market = None

    def __init__(self, values, shift):
        self.shift = shift
        self.values = np.where(self.market.valid(shift), values, np.nan)

    def _bin(self, other, func, swap=False):
        a = self.values
        b, s = (other.values, max(self.shift, other.shift)) if isinstance(other, _V) else (other, self.shift)
        a, b = (b, a) if swap else (a, b)
        with np.errstate(all="ignore"):
            return _V(np.asarray(func(a, b), dtype=float), s)

    def __add__(self, o): return self._bin(o, np.add)
    def __radd__(self, o): return self._bin(o, np.add, True)
    def __sub__(self, o): return self._bin(o, np.subtract)
    def __rsub__(self, o): return self._bin(o, np.subtract, True)
    def __mul__(self, o): return self._bin(o, np.multiply)
    def __rmul__(self, o): return self._bin(o, np.multiply, True)
    def __truediv__(self, o): return self._bin(o, np.divide)
    def __rtruediv__(self, o): return self._bin(o, np.divide, True)
    def __pow__(self, o): return self._bin(o, np.power)
    def __lt__(self, o): return self._bin(o, np.less)
    def __gt__(self, o): return self._bin(o, np.greater)
    def __or__(self, o): return self._bin(o, np.logical_or)


def _leaf(name):
    return _V(_V.market.fields[name], 0)


def _unary(func, x):
    with np.errstate(all="ignore"):
        return _V(func(x.values), x.shift)


def _per_instrument(inputs, out_shift, func):
    """Run func over each instrument's traded-day values of the inputs (look-back
    rows dropped) and place its result on the instrument's last traded days."""
    m = _V.market
    s = max(x.shift for x in inputs)
    out = np.full(m.fields["close"].shape, np.nan)
    for j in range(len(m.ids)):
        pos = np.flatnonzero(m.traded[:, j])
        arrays = [x.values[pos, j][s:] for x in inputs]
        if len(pos) <= out_shift:
            continue
        with np.errstate(all="ignore"):
            r = func(*arrays)
        out[pos[len(pos) - len(r):], j] = r
    return _V(out, out_shift)


def _windows(x, w):
    return np.lib.stride_tricks.sliding_window_view(x, w)


def _rolling(x, w, reduce):
    return _per_instrument([x], x.shift + w - 1, lambda a: reduce(_windows(a, w)))


def ref(x, n):
    return _per_instrument([x], x.shift + n, lambda a: a[:len(a) - n])


def delta(x, n):
    return x - ref(x, n)


def ts_sum(x, w): return _rolling(x, w, lambda W: W.sum(axis=1))
def ts_mean(x, w): return _rolling(x, w, lambda W: W.mean(axis=1))
def stddev(x, w): return _rolling(x, w, lambda W: W.std(axis=1))
def ts_min(x, w): return _rolling(x, w, lambda W: W.min(axis=1))
def ts_max(x, w): return _rolling(x, w, lambda W: W.max(axis=1))
def ts_argmax(x, w): return _rolling(x, w, lambda W: W.argmax(axis=1).astype(float))
def ts_argmin(x, w): return _rolling(x, w, lambda W: W.argmin(axis=1).astype(float))
def product(x, w): return _rolling(x, w, lambda W: W.prod(axis=1))


def ts_rank(x, w):
    # position of the newest value in its window sorted ascending, ties ordered by age
    return _rolling(x, w, lambda W: W.argsort(axis=1, kind="stable")
                    .argsort(axis=1, kind="stable")[:, -1] / w)


def decay_linear(x, w):
    weights = 2 * np.arange(1, w + 1) / (w * (w + 1))
    return _rolling(x, w, lambda W: (W * weights).sum(axis=1))


def _moments(a, b, w):
    Wa, Wb, Wab = _windows(a, w), _windows(b, w), _windows(a * b, w)
    return Wa, Wb, Wab.mean(axis=1) - Wa.mean(axis=1) * Wb.mean(axis=1)


def covariance(a, b, w):
    return _per_instrument([a, b], max(a.shift, b.shift) + w - 1, lambda x, y: _moments(x, y, w)[2])


def correlation(a, b, w):
    def corr(x, y):
        Wa, Wb, cov = _moments(x, y, w)
        sa, sb = Wa.std(axis=1), Wb.std(axis=1)
        out = cov / (sa * sb)
        # a spread that is only rounding residue gives NaN
        tol = 16 * 2.0 ** -52 * w
        out[(sa * sa <= tol * (Wa * Wa).mean(axis=1)) | (sb * sb <= tol * (Wb * Wb).mean(axis=1))] = np.nan
        return out
    return _per_instrument([a, b], max(a.shift, b.shift) + w - 1, corr)


def adv(n):
    return ts_mean(_leaf("volume"), n)


def rank(x):
    import pandas as pd
    return _V(pd.DataFrame(x.values).rank(axis=1, pct=True).to_numpy(), x.shift)


def scale(x):
    v = x.values
    total = np.nansum(np.abs(np.where(np.isinf(v), np.nan, v)), axis=1)
    with np.errstate(all="ignore"):
        return _V(v / total[:, None], x.shift)


def industry_neutralize(x):
    v = np.where(np.isinf(x.values), np.nan, x.values)
    out = np.full(v.shape, np.nan)
    industry = _V.market.industry
    for name in set(industry):
        cols = industry == name
        block = v[:, cols]
        counts = np.sum(~np.isnan(block), axis=1)
        with np.errstate(all="ignore"):
            mean = np.nansum(block, axis=1) / counts
        out[:, cols] = block - mean[:, None]
    return _V(out, x.shift)


def where(cond, a, b):
    shifts = [v.shift for v in (cond, a, b) if isinstance(v, _V)]
    vals = [v.values if isinstance(v, _V) else v for v in (cond, a, b)]
    return _V(np.where(vals[0] != 0, vals[1], vals[2]), max(shifts))


def equal(a, b): return a._bin(b, np.equal)
def minimum(a, b): return a._bin(b, np.minimum)
def maximum(a, b): return a._bin(b, np.maximum)
def sign(x): return _unary(np.sign, x)
def log(x): return _unary(np.log, x)
def absolute(x): return _unary(np.abs, x)


def signedpower(x, e):
    return sign(x) * (absolute(x) ** e)


def _reference(number):
    O, C, H, L, V = (_leaf(f) for f in ("open", "close", "high", "low", "volume"))
    VWAP = _leaf("total_turnover") / V
    R = (C - ref(C, 1)) / ref(C, 1)
    if number == 1:
        return rank(ts_argmax(signedpower(where(R < 0, stddev(R, 20), C), 2.0), 5)) - 0.5
    if number == 5:
        return rank(O - (ts_sum(VWAP, 10) / 10)) * (-1 * absolute(rank(C - VWAP)))
    if number == 13:
        return -1 * rank(covariance(rank(C), rank(V), 5))
    if number == 21:
        m8, m2, ratio = ts_sum(C, 8) / 8, ts_sum(C, 2) / 2, V / adv(20)
        return where((m8 + stddev(C, 8)) < m2, -1,
                     where(m2 < (m8 - stddev(C, 8)), 1,
                           where((1 < ratio) | equal(V / adv(20), 1), 1, -1)))
    if number == 24:
        ratio = delta(ts_sum(C, 100) / 100, 100) / ref(C, 100)
        return where((ratio < 0.05) | equal(ratio, 0.05), -1 * (C - ts_min(C, 100)), -1 * delta(C, 3))
    if number == 29:
        inner = rank(rank(-1 * rank(delta(C - 1, 5))))
        first = product(rank(rank(scale(log(ts_sum(ts_min(inner, 2), 1))))), 1)
        return minimum(first, 5) + ts_rank(ref(-1 * R, 6), 5)
    if number == 48:
        num = industry_neutralize((correlation(delta(C, 1), delta(ref(C, 1), 1), 250) * delta(C, 1)) / C)
        return num / ts_sum((delta(C, 1) / ref(C, 1)) ** 2, 250)
    if number == 56:
        cap = _leaf("market_cap")
        return 0 - (1 * (rank(ts_sum(R, 10) / ts_sum(ts_sum(R, 2), 3)) * rank(R * cap)))
    if number == 61:
        return rank(VWAP - ts_min(VWAP, 16)) < rank(correlation(VWAP, adv(180), 18))
    if number == 62:
        left = rank(correlation(VWAP, ts_sum(adv(20), 22), 10))
        return (left < rank((rank(O) + rank(O)) < (rank((H + L) / 2) + rank(H)))) * -1
    if number == 67:
        exponent = rank(correlation(industry_neutralize(VWAP), industry_neutralize(adv(20)), 6))
        return (rank(H - ts_min(H, 2)) ** exponent) * -1
    if number == 71:
        a = ts_rank(decay_linear(correlation(ts_rank(C, 3), ts_rank(adv(180), 12), 18), 4), 16)
        b = ts_rank(decay_linear(rank((L + O) - (VWAP + VWAP)) ** 2, 16), 4)
        return maximum(a, b)
    if number == 84:
        return signedpower(ts_rank(VWAP - ts_max(VWAP, 15), 21), delta(C, 5))
    if number == 92:
        a = ts_rank(decay_linear((((H + L) / 2) + C) < (L + O), 15), 19)
        b = ts_rank(decay_linear(correlation(rank(L), rank(adv(30)), 8), 7), 7)
        return minimum(a, b)
    if number == 98:
        a = rank(decay_linear(correlation(VWAP, ts_sum(adv(5), 26), 6), 7))
        b = rank(decay_linear(ts_rank(ts_argmin(correlation(rank(O), rank(adv(15)), 21), 9), 7), 8))
        return a - b
    if number == 100:
        first = 1.5 * scale(industry_neutralize(industry_neutralize(
            rank((((C - L) - (H - C)) / (H - L)) * V))))
        second = scale(industry_neutralize(correlation(C, rank(adv(20)), 5) - rank(ts_argmin(C, 30))))
        return 0 - (1 * ((first - second) * (V / adv(20))))
    if number == 101:
        return (C - O) / ((H - L) + 0.001)
    raise KeyError(number)


SAMPLE = [1, 5, 13, 21, 24, 29, 48, 56, 61, 62, 67, 71, 84, 92, 98, 100, 101]


@pytest.fixture(scope="module")
def demo_market():
    import pandas as pd
    import tessavo
    latest = tessavo.get_latest_trading_date()
    end = pd.Timestamp(tessavo.get_previous_trading_date(latest, 5))
    start = pd.Timestamp(tessavo.trading_date_offset(end, -40))
    first = pd.Timestamp(tessavo.trading_date_offset(start, -(max(SHIFTS.values()) + 126)))
    listed = tessavo.all_instruments("CS", date=end)
    # a block of codes plus the latest listings, whose first traded days fall in the range
    recent = list(listed.sort_values("listed_date").order_book_id[-8:])
    ids = sorted(set(sorted(listed.order_book_id)[:52]) | set(recent))
    industry = tessavo.get_instrument_industry(ids, source="citics_2019", date=end)
    industry = industry["first_industry_name"].reindex(ids)
    ids = [i for i in ids if isinstance(industry[i], str)]
    raw = tessavo.get_price(ids, first, end, frequency="1d", adjust_type="post_volume",
                            fields=_FIELDS, expect_df=True)
    index = pd.to_datetime(tessavo.get_trading_dates(first, end))
    prices = {f: raw[f].unstack("order_book_id").reindex(index=index, columns=ids) for f in _FIELDS}
    cap = tessavo.get_factor(ids, "market_cap", first, end, expect_df=True)
    prices["market_cap"] = cap["market_cap"].unstack("order_book_id").reindex(index=index, columns=ids)
    return dict(prices=prices, index=index, ids=ids, start=start, end=end,
                industry=industry[ids].to_numpy())


@pytest.mark.parametrize("number", SAMPLE)
def test_values_match_an_independent_evaluation(demo_market, number):
    import pandas as pd
    import tessavo
    from velmora.engine_v2 import execute_factor

    factor = kirnesh.ALPHA_(number)
    d = demo_market
    ids, start, end = d["ids"], d["start"], d["end"]
    got = execute_factor(factor, ids, start, end)

    # the engine's data starts shift + 126 trading days before the start date
    first = pd.Timestamp(tessavo.trading_date_offset(start, -factor.shift - 126))
    rows = d["index"] >= first
    prices = {f: frame[rows] for f, frame in d["prices"].items()}
    _V.market = _Market(prices, d["index"][rows], ids, d["industry"])
    want = _reference(number)
    assert want.shift == factor.shift
    want = pd.DataFrame(want.values, index=_V.market.index, columns=ids).loc[start:end]

    assert list(got.columns) == ids
    assert got.index.equals(want.index)
    assert want.notna().to_numpy().sum() > len(ids) * len(want) // 2
    np.testing.assert_allclose(got.to_numpy(dtype=float), want.to_numpy(), rtol=1e-9, atol=1e-12)
