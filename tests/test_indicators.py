"""Technical indicator library: module frame, tree shapes and values."""
import inspect
import re

import numpy as np
import pandas as pd
import pytest

from velmora import indicators as ind
from velmora.interface import AbstractFactor, CombinedFactor, ConstantFactor, _operand_text
from velmora.leaf import Factor, Fundamentals, Pricing

ALL = [
    "KDJ", "DMI", "MACD", "RSI", "BOLL", "WR", "BIAS", "ASI", "VR", "ARBR",
    "DPO", "TRIX", "BBIBOLL", "MCST", "OBOS", "LWR", "ACCER", "CYF",
    "FSL", "ADTM", "ATR", "DKX", "TAPI", "OSC", "CCI", "ROC", "MFI",
    "MARSI", "MTM", "SKD", "UDL", "CR", "MASS", "PSY", "PCNT", "CYR",
]

W = "\n    {}\n    ".format

# name, parameter names, defaults, docstring, result type attribute (None: one factor)
SIGNATURES = [
    ("KDJ", ("N", "M1", "M2"), (9, 3, 3), "随机波动指标", "KDJResult"),
    ("DMI", ("M1", "M2"), (14, 6), W("DMI 趋向指标"), "DMIResult"),
    ("MACD", ("SHORT", "LONG", "M"), (12, 26, 9), W("MACD 指数平滑移动平均线"), "MACDResult"),
    ("RSI", ("N",), (6,), W("RSI 相对强弱指标"), None),
    ("BOLL", ("N", "P"), (20, 2), W("BOLL 布林带"), "BOLLResult"),
    ("WR", ("N",), (10,), W("W&R 威廉指标"), None),
    ("BIAS", ("L1", "L4", "L5"), (5, 3, 10), W("BIAS 乖离率"), "BIASResult"),
    ("ASI", ("M1", "M2"), (26, 10), W("ASI 震动升降指标"), "ASIResult"),
    ("VR", ("M1", "M"), (26, 6), W("VR容量比率"), "VRResult"),
    ("ARBR", ("M1",), (26,), W("ARBR人气意愿指标"), "ARBRResult"),
    ("DPO", ("M1", "M2", "M3"), (20, 10, 6), "区间震荡线", "DPOResult"),
    ("TRIX", ("M1", "M2"), (12, 20), "三重指数平均移动平均", "TRIXResult"),
    ("BBIBOLL", ("M1", "M2", "M3", "M4", "M", "N"), (3, 6, 12, 24, 6, 11), "多空指标",
     "BBIBOLLResult"),
    ("MCST", (), None, "市场成本", None),
    ("OBOS", ("N",), (10,), "超买超卖指标", None),
    ("LWR", ("N", "M1", "M2"), (9, 3, 3), "LWR威廉指标", "LWRResult"),
    ("ACCER", ("N",), (8,), "幅度涨速", None),
    ("CYF", ("N",), (21,), "市场能量 CYF", None),
    ("FSL", (), None, "分水岭", "FSLResult"),
    ("ADTM", ("N", "M"), (23, 8), "动态买卖气指标 ADTM", "ADTMResult"),
    ("ATR", ("N", "M"), (23, 9), "真实波幅 ATR", "ATRResult"),
    ("DKX", ("M",), (10,), "多空线", "DKXResult"),
    ("TAPI", ("M",), (6,), "加权指数成交值", "TAPIResult"),
    ("OSC", ("N",), (10,), "变动速率线", None),
    ("CCI", ("N",), (14,), "商品路径指标", None),
    ("ROC", ("N",), (12,), "变形率指标", None),
    ("MFI", ("N",), (14,), "资金流量指标", None),
    ("MTM", ("N", "M"), (14, 6), "动量线", "MTMResult"),
    ("MARSI", ("N",), (6,), "相对强弱平均线", None),
    ("SKD", ("N", "M"), (9, 3), "慢速随机指标", "SKDResult"),
    ("UDL", ("N1", "N2", "N3", "N4", "M"), (3, 5, 10, 20, 6), "引力线", "UDLResult"),
    ("CR", ("N", "M1", "M2", "M3", "M4"), (26, 10, 20, 40, 62), "CR指标", "CRResult"),
    ("MASS", ("N1", "N2", "M"), (9, 25, 6), "梅斯线", "MASSResult"),
    ("PSY", ("M", "N"), (12, 9), "心理线", "PSYResult"),
    ("PCNT", (), None, "幅度比", None),
    ("CYR", ("N", "M"), (13, 5), "市场强弱", "CYRResult"),
]

RESULT_TYPES = [
    ("KDJResult", "KDJResult", ("K", "D", "J")),
    ("DMIResult", "DMIResult", ("DI1", "DI2", "ADX", "ADXR")),
    ("MACDResult", "MACDResult", ("DIFF", "DEA", "HIST")),
    ("BOLLResult", "BOLLResult", ("UPPER", "MID", "LOWER")),
    ("BIASResult", "BIASResult", ("BIAS1", "BIAS2", "BIAS3")),
    ("ASIResult", "ASIResult", ("ASI", "ASIT")),
    ("VRResult", "VRResult", ("VR", "MAVR")),
    ("ARBRResult", "ARBRResult", ("AR", "BR")),
    ("DPOResult", "DPOResult", ("DPO", "MADPO")),
    ("TRIXResult", "TRIXResult", ("TRIX", "MATRIX")),
    ("BBIBOLLResult", "BBIBOLLResult", ("BBIBOLL", "BBIBOLL_UP", "BBIBOLL_DOWN")),
    ("LWRResult", "LWRResult", ("LWR1", "LWR2")),
    ("FSLResult", "FSLResult", ("SWL", "SWS")),
    ("ADTMResult", "ADTMResult", ("ADTM", "MAADTM")),
    ("ATRResult", "ATRResult", ("TR", "ATR")),
    ("DKXResult", "DKXResult", ("DKX", "MADKX")),
    ("TAPIResult", "TAPIResult", ("TAPI", "MATAPI")),
    ("MTMResult", "MTAResult", ("MTM", "MAMTM")),
    ("SKDResult", "SKDResult", ("SDK_K", "SKD_D")),
    ("UDLResult", "UDLResult", ("UDL", "MAUDL")),
    ("CRResult", "CRResult", ("CR", "MACR1", "MACR2", "MACR3", "MACR4")),
    ("MASSResult", "MASSResult", ("MASS", "MAMASS")),
    ("PSYResult", "PSYResult", ("PSY", "MAPSY")),
    ("CYRResult", "CYRResult", ("CYR", "MACYR")),
]

# The look-back of every field with the default parameters.
SHIFTS = {
    "KDJ": {"K": 8, "D": 8, "J": 8},
    "DMI": {"DI1": 14, "DI2": 14, "ADX": 19, "ADXR": 25},
    "MACD": {"DIFF": 0, "DEA": 0, "HIST": 0},
    "RSI": 6,
    "BOLL": {"UPPER": 19, "MID": 19, "LOWER": 19},
    "WR": 9,
    "BIAS": {"BIAS1": 4, "BIAS2": 2, "BIAS3": 9},
    "ASI": {"ASI": 26, "ASIT": 35},
    "VR": {"VR": 26, "MAVR": 31},
    "ARBR": {"AR": 25, "BR": 26},
    "DPO": {"DPO": 29, "MADPO": 34},
    "TRIX": {"TRIX": 1, "MATRIX": 20},
    "BBIBOLL": {"BBIBOLL": 23, "BBIBOLL_UP": 33, "BBIBOLL_DOWN": 33},
    "MCST": 0,
    "OBOS": 10,
    "LWR": {"LWR1": 8, "LWR2": 8},
    "ACCER": 7,
    "CYF": 0,
    "FSL": {"SWL": 0, "SWS": 4},
    "ADTM": {"ADTM": 23, "MAADTM": 30},
    "ATR": {"TR": 9, "ATR": 31},
    "DKX": {"DKX": 19, "MADKX": 28},
    "TAPI": {"TAPI": 0, "MATAPI": 5},
    "OSC": 9,
    "CCI": 13,
    "ROC": 12,
    "MFI": 14,
    "MTM": {"MTM": 14, "MAMTM": 19},
    "MARSI": 6,
    "SKD": {"SDK_K": 8, "SKD_D": 10},
    "UDL": {"UDL": 19, "MAUDL": 24},
    "CR": {"CR": 26, "MACR1": 40, "MACR2": 54, "MACR3": 82, "MACR4": 112},
    "MASS": {"MASS": 40, "MAMASS": 45},
    "PSY": {"PSY": 9, "MAPSY": 20},
    "PCNT": 1,
    "CYR": {"CYR": 1, "MACYR": 5},
}

SHIFT_ROWS = [
    (name, field, shift)
    for name, entry in SHIFTS.items()
    for field, shift in (entry.items() if isinstance(entry, dict) else [(None, entry)])
]


def _children(node):
    out = []
    for attr in ("_arg1", "_arg2", "_factor"):
        child = getattr(node, attr, None)
        if isinstance(child, AbstractFactor):
            out.append(child)
    for attr in ("_args", "_factors"):
        for child in getattr(node, attr, None) or ():
            if isinstance(child, AbstractFactor):
                out.append(child)
    return out


def _nodes(*roots):
    """Every node object reachable from the roots, each once."""
    seen, stack, out = set(), list(roots), []
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        out.append(node)
        stack.extend(_children(node))
    return out


def _same_formula(a, b):
    return type(a) is type(b) and repr(a) == repr(b) and a.expr == b.expr


def _fields(result):
    return list(result) if isinstance(result, tuple) else [result]


# ---------------------------------------------------------------- module frame

def test_all_lists_the_36_functions_in_order():
    assert ind.__all__ == ALL
    # in the source MTM is defined before MARSI
    defined = sorted(ALL, key=lambda name: getattr(ind, name).__code__.co_firstlineno)
    assert defined == [name for name, *_ in SIGNATURES]
    assert defined[27:29] == ["MTM", "MARSI"]


def test_star_import_binds_exactly_the_functions():
    namespace = {}
    exec("from velmora.indicators import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == sorted(ALL)
    assert all(namespace[name] is getattr(ind, name) for name in ALL)


def test_module_binds_nothing_else():
    import collections

    from velmora import func, rolling

    expected = set(ALL) | {"namedtuple", "Factor", "CLOSE", "OPEN", "HIGH", "LOW", "VOL",
                           "TURNOVER", "CAPITAL"}
    expected |= {attr for attr, _, _ in RESULT_TYPES}
    expected |= set(rolling.__all__) | set(func.__all__)
    # underscore helpers of the module's own are not part of its frame
    public = {name for name in vars(ind) if not name.startswith("_")}
    assert public == expected
    assert ind.__doc__ is None
    assert ind.namedtuple is collections.namedtuple
    assert ind.Factor is Factor
    for name in rolling.__all__:
        assert getattr(ind, name) is getattr(rolling, name), name
    for name in func.__all__:
        assert getattr(ind, name) is getattr(func, name), name


@pytest.mark.parametrize("attr, field, shared", [
    ("CLOSE", "close", Pricing.close),
    ("OPEN", "open", Pricing.open),
    ("HIGH", "high", Pricing.high),
    ("LOW", "low", Pricing.low),
    ("VOL", "volume", Pricing.volume),
    ("TURNOVER", "total_turnover", Pricing.total_turnover),
    ("CAPITAL", "capital", Fundamentals.capital),
])
def test_leaves_are_the_shared_named_leaves(attr, field, shared):
    leaf = getattr(ind, attr)
    assert leaf is Factor(field)
    assert leaf is shared


@pytest.mark.parametrize("attr, typename, fields", RESULT_TYPES)
def test_result_types(attr, typename, fields):
    cls = getattr(ind, attr)
    assert issubclass(cls, tuple)
    assert cls.__name__ == typename
    assert cls._fields == fields
    assert cls._field_defaults == {}
    assert cls.__module__ == "velmora.indicators"


@pytest.mark.parametrize("name, params, defaults, doc, result", SIGNATURES)
def test_signature_docstring_and_result(name, params, defaults, doc, result):
    fn = getattr(ind, name)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "velmora.indicators"
    assert fn.__defaults__ == defaults
    assert fn.__doc__ == doc
    sig = inspect.signature(fn)
    assert tuple(sig.parameters) == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert all(type(d) is int for d in defaults or ())

    out = fn()
    if result is None:
        assert isinstance(out, AbstractFactor)
    else:
        assert type(out) is getattr(ind, result)
        assert all(isinstance(f, AbstractFactor) for f in out)


def test_result_types_are_not_shared():
    results = [r for *_, r in SIGNATURES if r is not None]
    assert len(results) == len(set(results)) == 24


@pytest.mark.parametrize("call", [
    lambda: ind.KDJ(9, 3, 3, 3),
    lambda: ind.KDJ(X=1),
    lambda: ind.KDJ(9, N=9),
    lambda: ind.BBIBOLL(1, 2, 3, 4, 5, 6, 7),
    lambda: ind.PSY(12, 9, M=3),
    lambda: ind.PCNT(1),
    lambda: ind.MCST(N=5),
    lambda: ind.FSL(5),
])
def test_bad_call_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("a, b", [
    (lambda: ind.KDJ(), lambda: ind.KDJ(9, 3, 3)),
    (lambda: ind.KDJ(), lambda: ind.KDJ(M2=3)),
    (lambda: ind.PSY(12, 9), lambda: ind.PSY(N=9, M=12)),
    (lambda: ind.BBIBOLL(), lambda: ind.BBIBOLL(3, 6, 12, M4=24, N=11)),
    (lambda: ind.CR(), lambda: ind.CR(26, 10, 20, 40, 62)),
])
def test_equal_arguments_give_equal_formulas(a, b):
    for x, y in zip(_fields(a()), _fields(b())):
        assert _same_formula(x, y)


@pytest.mark.parametrize("name", ALL)
def test_every_call_builds_new_nodes_around_shared_leaves(name):
    fn = getattr(ind, name)
    first, second = _fields(fn()), _fields(fn())
    leaves = {id(ind.CLOSE), id(ind.OPEN), id(ind.HIGH), id(ind.LOW), id(ind.VOL),
              id(ind.TURNOVER), id(ind.CAPITAL), id(TV)}
    ids1 = {id(n) for n in _nodes(*first)}
    ids2 = {id(n) for n in _nodes(*second)}
    assert ids1 & ids2 <= leaves
    assert ids1 & leaves  # every tree reads at least one leaf
    for x, y in zip(first, second):
        assert _same_formula(x, y)


@pytest.mark.parametrize("name, field, shift", SHIFT_ROWS)
def test_shift_with_default_parameters(name, field, shift):
    out = getattr(ind, name)()
    node = out if field is None else getattr(out, field)
    assert node.shift == shift


# ------------------------------------------------------------- shared nodes

def _count(roots, build):
    """How many distinct node objects under `roots` have the formula of `build()`."""
    probe = build()
    return sum(1 for n in _nodes(*roots) if _same_formula(n, probe))


C, O, H, L, V = ind.CLOSE, ind.OPEN, ind.HIGH, ind.LOW, ind.VOL
# the volume as traded, which the turnover weights read
TV = Factor("volume_unadjusted")


def _lc():
    return ind.REF(C, 1)


def _typ():
    return ((H + L) + C) / 3


def _stm():
    return ind.SUM(ind.IF(O <= ind.REF(O, 1), 0, ind.MAX(H - O, O - ind.REF(O, 1))), 23)


def _sbm():
    return ind.SUM(ind.IF(O >= ind.REF(O, 1), 0, ind.MAX(O - L, O - ind.REF(O, 1))), 23)


@pytest.mark.parametrize("call, fields, build, count", [
    # written twice: two distinct nodes; named once: one node
    (lambda: ind.KDJ(), ("K",), lambda: ind.LLV(L, 9), 2),
    (lambda: ind.KDJ(), ("K",), lambda: ind.HHV(H, 9), 1),
    (lambda: ind.DMI(), ("DI1",), _lc, 2),
    (lambda: ind.DMI(), ("DI2",), lambda: ((ind.REF(L, 1) - L) > 0)
     & ((ind.REF(L, 1) - L) > (H - ind.REF(H, 1))), 1),
    (lambda: ind.RSI(), (None,), lambda: C - _lc(), 2),
    (lambda: ind.RSI(), (None,), _lc, 1),
    (lambda: ind.BOLL(), ("UPPER", "LOWER"), lambda: ind.STD(C, 20), 2),
    (lambda: ind.BOLL(), ("UPPER", "MID", "LOWER"), lambda: ind.MA(C, 20), 1),
    (lambda: ind.WR(), (None,), lambda: ind.HHV(H, 10), 2),
    (lambda: ind.BIAS(), ("BIAS1",), lambda: ind.MA(C, 5), 2),
    (lambda: ind.BIAS(), ("BIAS2",), lambda: ind.MA(C, 3), 2),
    (lambda: ind.ASI(), ("ASI",), lambda: ind.REF(O, 1), 2),
    (lambda: ind.ASI(), ("ASI",), _lc, 1),
    (lambda: ind.ASI(), ("ASI",), lambda: abs(_lc() - ind.REF(O, 1)) / 4, 3),
    # the previous close is subtracted and added back, not cancelled
    (lambda: ind.ASI(), ("ASI",), lambda: (((C - _lc()) + ((C - O) / 2)) + _lc())
     - ind.REF(O, 1), 1),
    (lambda: ind.ASI(), ("ASI",), lambda: (abs(L - _lc()) > abs(H - ind.REF(L, 1)))
     & (abs(L - _lc()) > abs(H - _lc())), 1),
    (lambda: ind.VR(), ("VR",), _lc, 1),
    (lambda: ind.ARBR(), ("BR",), _lc, 2),
    (lambda: ind.TRIX(), ("TRIX",), lambda: ind.REF(
        ind.EMA_CN(ind.EMA_CN(ind.EMA_CN(C, 12), 12), 12), 1), 2),
    (lambda: ind.TRIX(), ("TRIX",), lambda: ind.EMA_CN(
        ind.EMA_CN(ind.EMA_CN(C, 12), 12), 12), 1),
    (lambda: ind.BBIBOLL(), ("BBIBOLL_UP", "BBIBOLL_DOWN"), lambda: ind.STD(
        (((ind.MA(C, 3) + ind.MA(C, 6)) + ind.MA(C, 12)) + ind.MA(C, 24)) / 4, 11), 2),
    (lambda: ind.LWR(), ("LWR1",), lambda: ind.HHV(H, 9), 2),
    (lambda: ind.ADTM(), ("ADTM",), lambda: ind.REF(O, 1), 4),
    (lambda: ind.ADTM(), ("ADTM",), _stm, 1),
    (lambda: ind.ADTM(), ("ADTM",), _sbm, 1),
    (lambda: ind.ADTM(), ("ADTM",), lambda: _stm() - _sbm(), 2),
    (lambda: ind.ATR(), ("TR",), _lc, 2),
    (lambda: ind.DKX(), ("DKX",), lambda: ((((3 * C) + L) + O) + H) / 6, 1),
    (lambda: ind.ROC(), (None,), lambda: ind.REF(C, 12), 2),
    (lambda: ind.MFI(), (None,), lambda: ind.REF(((H + L) + C) / 3, 1), 2),
    (lambda: ind.MFI(), (None,), lambda: (((H + L) + C) / 3) * V, 2),
    (lambda: ind.MFI(), (None,), _typ, 1),
    (lambda: ind.MFI(), (None,), lambda: 100 - (100 / (1 + (
        ind.SUM(ind.IF(_typ() > ind.REF(_typ(), 1), _typ() * V, 0), 14)
        / ind.SUM(ind.IF(_typ() < ind.REF(_typ(), 1), _typ() * V, 0), 14)))), 1),
    (lambda: ind.MARSI(), (None,), lambda: C - _lc(), 2),
    (lambda: ind.MARSI(), (None,), _lc, 1),
    (lambda: ind.SKD(), ("SDK_K",), lambda: ind.LLV(L, 9), 1),
    (lambda: ind.CR(), ("CR", "MACR1", "MACR2", "MACR3", "MACR4"),
     lambda: ind.REF(H + L, 1) / 2, 1),
    (lambda: ind.MASS(), ("MASS",), lambda: H - L, 2),
    (lambda: ind.MASS(), ("MASS",), lambda: ind.MA(H - L, 9), 2),
    (lambda: ind.CYR(), ("CYR",), lambda: (0.01 * ind.EMA_CN(ind.TURNOVER, 13))
     / ind.EMA_CN(V, 13), 1),
    # a number in MAX keeps its side
    (lambda: ind.RSI(), (None,), lambda: ind.MAX(C - _lc(), 0), 1),
    (lambda: ind.MARSI(), (None,), lambda: ind.MAX(C - _lc(), 0), 1),
    (lambda: ind.ARBR(), ("BR",), lambda: ind.MAX(0, H - _lc()), 1),
    (lambda: ind.ARBR(), ("BR",), lambda: ind.MAX(0, _lc() - L), 1),
    (lambda: ind.FSL(), ("SWS",), lambda: ind.MAX(1, ind.SUM(TV, 5) / (3 * ind.CAPITAL)), 1),
])
def test_repeated_and_named_sub_expressions(call, fields, build, count):
    out = call()
    roots = [out if f is None else getattr(out, f) for f in fields]
    assert _count(roots, build) == count


@pytest.mark.parametrize("call, field, inside", [
    (lambda: ind.KDJ(), "K", ("D", "J")),
    (lambda: ind.KDJ(), "D", ("J",)),
    (lambda: ind.DMI(), "DI1", ("ADX", "ADXR")),
    (lambda: ind.DMI(), "ADX", ("ADXR",)),
    (lambda: ind.MACD(), "DIFF", ("DEA", "HIST")),
    (lambda: ind.MACD(), "DEA", ("HIST",)),
    (lambda: ind.BOLL(), "MID", ("UPPER", "LOWER")),
    (lambda: ind.ASI(), "ASI", ("ASIT",)),
    (lambda: ind.VR(), "VR", ("MAVR",)),
    (lambda: ind.DPO(), "DPO", ("MADPO",)),
    (lambda: ind.TRIX(), "TRIX", ("MATRIX",)),
    (lambda: ind.BBIBOLL(), "BBIBOLL", ("BBIBOLL_UP", "BBIBOLL_DOWN")),
    (lambda: ind.LWR(), "LWR1", ("LWR2",)),
    (lambda: ind.ADTM(), "ADTM", ("MAADTM",)),
    (lambda: ind.ATR(), "TR", ("ATR",)),
    (lambda: ind.DKX(), "DKX", ("MADKX",)),
    (lambda: ind.TAPI(), "TAPI", ("MATAPI",)),
    (lambda: ind.MTM(), "MTM", ("MAMTM",)),
    (lambda: ind.SKD(), "SDK_K", ("SKD_D",)),
    (lambda: ind.UDL(), "UDL", ("MAUDL",)),
    (lambda: ind.CR(), "CR", ("MACR1", "MACR2", "MACR3", "MACR4")),
    (lambda: ind.MASS(), "MASS", ("MAMASS",)),
    (lambda: ind.PSY(), "PSY", ("MAPSY",)),
    (lambda: ind.CYR(), "CYR", ("MACYR",)),
])
def test_fields_share_their_intermediates(call, field, inside):
    out = call()
    node = getattr(out, field)
    for other in inside:
        assert any(n is node for n in _nodes(getattr(out, other))), other


# --------------------------------------------------- windows, lags, literals

class _Recorder:
    """Stands in for a module operator and records the arguments after the first."""

    def __init__(self, real):
        self.real, self.calls = real, []

    def __call__(self, x, *args):
        self.calls.append(args)
        return self.real(x, *args)


@pytest.mark.parametrize("call, op, calls", [
    (lambda: ind.KDJ(), "EMA_CN", [(5,), (5,)]),
    (lambda: ind.KDJ(M1=1), "EMA_CN", [(1,), (5,)]),
    (lambda: ind.KDJ(9, 4, 2), "EMA_CN", [(7,), (3,)]),
    (lambda: ind.DMI(), "REF", [(1,), (1,), (1,), (1,), (6,)]),
    (lambda: ind.BIAS(), "MA", [(5,), (5,), (3,), (3,), (10,), (10,)]),
    (lambda: ind.DPO(), "REF", [(10,)]),
    (lambda: ind.LWR(9, 4, 5), "SMA_CN", [(4, 1), (5, 1)]),
    (lambda: ind.ATR(23, 9), "SUM", [(9,)]),
    (lambda: ind.ATR(23, 9), "MA", [(23,)]),
    (lambda: ind.ATR(9, 23), "SUM", [(23,)]),
    (lambda: ind.DKX(), "REF", [(k,) for k in range(1, 20)]),
    (lambda: ind.ROC(), "REF", [(12,), (12,)]),
    (lambda: ind.MARSI(8), "SMA_CN", [(8, 1), (8, 1)]),
    (lambda: ind.MARSI(8), "MA", [(8,)]),
    (lambda: ind.SKD(), "EMA_CN", [(3,), (3,)]),
    (lambda: ind.SKD(), "MA", [(3,)]),
    (lambda: ind.CR(), "REF", [(1,), (5,), (9,), (17,), (25,)]),
    (lambda: ind.CR(M1=12), "REF", [(1,), (5,), (9,), (17,), (25,)]),
    (lambda: ind.CR(M1=2), "REF", [(1,), (1,), (9,), (17,), (25,)]),
    (lambda: ind.PSY(12, 9), "COUNT", [(9,)]),
    (lambda: ind.PSY(12, 9), "MA", [(12,)]),
    (lambda: ind.MASS(), "MA", [(9,), (9,), (9,), (6,)]),
    # numpy integers (a count taken from an array) reach the operators as ints
    (lambda: ind.ROC(np.int64(12)), "REF", [(12,), (12,)]),
    (lambda: ind.MTM(N=np.int32(14)), "REF", [(14,)]),
    (lambda: ind.DPO(M2=np.int64(10)), "REF", [(10,)]),
    (lambda: ind.DMI(M2=np.uint8(6)), "REF", [(1,), (1,), (1,), (1,), (6,)]),
    (lambda: ind.DMI(M2=np.int64(6)), "MA", [(6,)]),
    (lambda: ind.ATR(np.int64(23), np.int64(9)), "SUM", [(9,)]),
    (lambda: ind.KDJ(np.int64(9), np.int64(4)), "EMA_CN", [(7,), (5,)]),
    (lambda: ind.CR(M1=np.int64(12)), "MA", [(12,), (20,), (40,), (62,)]),
    (lambda: ind.MARSI(np.int64(8)), "SMA_CN", [(8, 1), (8, 1)]),
    (lambda: ind.PSY(np.int64(12), np.int64(9)), "COUNT", [(9,)]),
])
def test_windows_and_lags_passed_to_operators(monkeypatch, call, op, calls):
    recorder = _Recorder(getattr(ind, op))
    monkeypatch.setattr(ind, op, recorder)
    call()
    assert recorder.calls == calls
    assert all(type(a) is int for args in recorder.calls for a in args)


def test_names_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(ind, "CLOSE", ind.OPEN)
    assert _same_formula(ind.MTM().MTM, ind.OPEN - ind.REF(ind.OPEN, 14))
    monkeypatch.setattr(ind, "KDJResult", lambda *a: a)
    assert type(ind.KDJ()) is tuple


def _dkx_text():
    mid = ("true_divide(add(add(add(multiply(Factor('close'), 3), Factor('low')), Factor('open')),"
           " Factor('high')), 6)")
    # twenty weighted lags added one at a time onto the running sum
    total = "multiply({}, 20)".format(mid)
    for lag in range(1, 19):
        total = "add({}, multiply(REF({}, {}), {}))".format(total, mid, lag, 20 - lag)
    return "true_divide(add({}, REF({}, 19)), 210)".format(total, mid)


@pytest.mark.parametrize("call, text", [
    (lambda: ind.DKX().DKX, _dkx_text()),
    (lambda: ind.OSC(), "multiply(subtract(Factor('close'), ma(Factor('close'), 10)), 100)"),
    (lambda: ind.ROC(), "true_divide(multiply(subtract(Factor('close'), REF(Factor('close'), 12)),"
     " 100), REF(Factor('close'), 12))"),
    (lambda: ind.PCNT(), "multiply(true_divide(subtract(Factor('close'), REF(Factor('close'), 1)),"
     " Factor('close')), 100)"),
    (lambda: ind.CCI(), "true_divide(subtract({t}, ma({t}, 14)), multiply(avedev({t}, 14), 0.015))"
     .format(t="true_divide(add(add(Factor('high'), Factor('low')), Factor('close')), 3)")),
    (lambda: ind.CYF(), "subtract(100, true_divide(100, add(zelvo(true_divide("
     "Factor('volume_unadjusted'), Factor('capital')), 0.09090909090909091), 1)))"),
    (lambda: ind.MCST(), "zelvo_array(true_divide(Factor('total_turnover'), Factor('volume')),"
     " true_divide(Factor('volume_unadjusted'), Factor('capital')))"),
    (lambda: ind.ACCER(), "true_divide(slope(Factor('close'), 8), Factor('close'))"),
    (lambda: ind.BOLL().UPPER, "add(ma(Factor('close'), 20), multiply(std(Factor('close'), 20), 2))"),
    (lambda: ind.BBIBOLL().BBIBOLL, "true_divide(add(add(add(ma(Factor('close'), 3),"
     " ma(Factor('close'), 6)), ma(Factor('close'), 12)), ma(Factor('close'), 24)), 4)"),
    (lambda: ind.PSY().PSY, "multiply(true_divide(count(greater(Factor('close'),"
     " REF(Factor('close'), 1)), 9), 9), 100)"),
    (lambda: ind.CR().CR, "multiply(true_divide(sum(maximum(0, subtract(Factor('high'), {m})), 26),"
     " sum(maximum(0, subtract({m}, Factor('low'))), 26)), 100)"
     .format(m="true_divide(REF(add(Factor('high'), Factor('low')), 1), 2)")),
    (lambda: ind.CYR().CYR, "multiply(subtract(true_divide({d}, REF({d}, 1)), 1), 100)".format(
        d="true_divide(multiply(zelvo(Factor('total_turnover'), 0.14285714285714285), 0.01),"
          " zelvo(Factor('volume'), 0.14285714285714285))")),
])
def test_formula_text_keeps_literal_sides_and_types(call, text):
    assert repr(call()) == text


_FLOAT = re.compile(r"(?<![\w.])-?\d+\.\d*")


@pytest.mark.parametrize("name", ALL)
def test_only_the_written_float_literals_reach_the_formulas(name):
    floats = {"CCI": ["0.015"], "CYR": ["0.01"]}
    for node in _fields(getattr(ind, name)()):
        # a combined node shows its constants (the averages' weights) as their values
        weights = {repr(arg) for n in _nodes(node) if type(n) is CombinedFactor
                   for arg in n._args if type(arg) is ConstantFactor}
        found = _FLOAT.findall(repr(node))
        assert set(found) <= set(floats.get(name, [])) | weights, found


@pytest.mark.parametrize("call, exc", [
    (lambda: ind.MTM(-1), AssertionError),      # negative lag
    (lambda: ind.MTM(1.5), AssertionError),     # lag that is not an int
    (lambda: ind.DMI(M2=-1), AssertionError),
    (lambda: ind.DPO(M2=-3), AssertionError),
    (lambda: ind.CR(M1=-5), AssertionError),    # 1 + int(-2.0) is -1
    (lambda: ind.SKD(M=-1), ZeroDivisionError),
    (lambda: ind.CYR(N=-1), ZeroDivisionError),
    (lambda: ind.MARSI(0), ZeroDivisionError),
    (lambda: ind.LWR(M1=0), ZeroDivisionError),
])
def test_operator_errors_reach_the_caller(call, exc):
    with pytest.raises(exc):
        call()


@pytest.mark.parametrize("name, params, defaults", [row[:3] for row in SIGNATURES if row[1]])
def test_numpy_integer_parameters_build_what_the_ints_build(name, params, defaults):
    fn = getattr(ind, name)
    for got, want in zip(_fields(fn(*map(np.int64, defaults))), _fields(fn(*defaults))):
        assert _same_formula(got, want)
        assert got.shift == want.shift and type(got.shift) is int


_PARAMETERS = [(name, param) for name, params, *_ in SIGNATURES for param in params]


@pytest.mark.parametrize("value", [True, np.False_, "5", None], ids=repr)
@pytest.mark.parametrize("name, param", _PARAMETERS)
def test_a_parameter_that_is_no_number_is_refused_naming_it(name, param, value):
    # a boolean would read as 1 or 0; the error names the indicator's own
    # parameter, not the operator it reaches
    with pytest.raises((TypeError, AssertionError)) as info:
        getattr(ind, name)(**{param: value})
    assert str(info.value).startswith("{}: {} must be ".format(name, param))


_AVERAGE = "must be a finite number of at least 1 (the window of a moving average), got "


@pytest.mark.parametrize("call, exc, message", [
    (lambda: ind.KDJ(M1=0), ZeroDivisionError, "KDJ: M1 " + _AVERAGE + "0"),
    (lambda: ind.KDJ(M2=0.5), ValueError, "KDJ: M2 " + _AVERAGE + "0.5"),
    (lambda: ind.KDJ(N=2.5), ValueError, "KDJ: N must be a whole number of days, got 2.5"),
    (lambda: ind.MACD(LONG=-1), ZeroDivisionError, "MACD: LONG " + _AVERAGE + "-1"),
    (lambda: ind.MACD(M=np.int64(0)), ValueError, "MACD: M " + _AVERAGE + "0"),
    (lambda: ind.TRIX(M1=float("inf")), ValueError, "TRIX: M1 " + _AVERAGE + "inf"),
    (lambda: ind.CYF(float("nan")), ValueError, "CYF: N " + _AVERAGE + "nan"),
    (lambda: ind.LWR(M1=0), ZeroDivisionError, "LWR: M1 " + _AVERAGE + "0"),
    (lambda: ind.MARSI(0), ZeroDivisionError, "MARSI: N " + _AVERAGE + "0"),
    (lambda: ind.MARSI(2.5), ValueError, "MARSI: N must be a whole number of days, got 2.5"),
    (lambda: ind.SKD(M=-1), ZeroDivisionError, "SKD: M " + _AVERAGE + "-1"),
    (lambda: ind.CYR(N=-1), ZeroDivisionError, "CYR: N " + _AVERAGE + "-1"),
    (lambda: ind.ROC(-1), AssertionError, "ROC: N must be an integer >= 0, got -1"),
    (lambda: ind.MTM(1.5), AssertionError, "MTM: N must be an integer >= 0, got 1.5 of type float"),
    (lambda: ind.DMI(M2=6.0), AssertionError, "DMI: M2 must be an integer >= 0, got 6.0 of type float"),
    (lambda: ind.DMI(M2=-1), AssertionError, "DMI: M2 must be an integer >= 0, got -1"),
    (lambda: ind.DPO(M2=np.int64(-3)), AssertionError, "DPO: M2 must be an integer >= 0, got -3"),
    (lambda: ind.CR(M1=-5), AssertionError,
     "CR: the lag 1 + int(M1 / 2.5) of M1=-5 must be an integer >= 0, got -1"),
    (lambda: ind.RSI(2.5), ValueError, "RSI: N must be a whole number of days, got 2.5"),
])
def test_a_parameter_out_of_range_is_refused_naming_it(call, exc, message):
    # the exception types are those the operators raised for these values
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_an_average_window_may_still_be_a_factor():
    window = ind.VOL / ind.VOL * 12
    assert ind.MACD(SHORT=window).DIFF.shift == 0
    assert ind.KDJ(M1=window).K.dependencies == ind.KDJ().K.dependencies + [ind.VOL, ind.VOL]


@pytest.mark.parametrize("call, expected", [
    (lambda: ind.ROC(0), lambda: (100 * (C - C)) / C),
    (lambda: ind.MTM(0, 6).MTM, lambda: C - C),
])
def test_zero_lag_uses_the_leaf_itself(call, expected):
    assert _same_formula(call(), expected())


# the parameters that set a rolling operator's window (MARSI's N and SKD's M are
# the windows of averages first, refused as such above)
_WINDOWS = {
    "KDJ": "N", "DMI": "M1 M2", "RSI": "N", "BOLL": "N", "WR": "N", "BIAS": "L1 L4 L5",
    "ASI": "M1 M2", "VR": "M1 M", "ARBR": "M1", "DPO": "M1 M3", "TRIX": "M2",
    "BBIBOLL": "M1 M2 M3 M4 N", "OBOS": "N", "LWR": "N", "ACCER": "N", "ADTM": "N M",
    "ATR": "N M", "DKX": "M", "TAPI": "M", "OSC": "N", "CCI": "N", "MFI": "N", "MTM": "M",
    "SKD": "N", "UDL": "N1 N2 N3 N4 M", "CR": "N M1 M2 M3 M4", "MASS": "N1 N2 M", "PSY": "M N",
    "CYR": "M",
}


@pytest.mark.parametrize("value", [0, -1, np.int64(0), -2.0], ids=repr)
@pytest.mark.parametrize("name, param", [(n, p) for n, ps in _WINDOWS.items() for p in ps.split()])
def test_a_window_below_1_is_refused_when_built_naming_it(name, param, value):
    # the ValueError its operator's evaluation raised, named after the indicator
    if (name, param) == ("DMI", "M2") and value < 0:
        # a lag as well, refused as a lag
        with pytest.raises(AssertionError, match="^DMI: M2 must be an integer >= 0"):
            ind.DMI(M2=value)
        return
    with pytest.raises(ValueError) as info:
        getattr(ind, name)(**{param: value})
    assert str(info.value) == "{}: {} must be at least 1 (a window of traded days), got {}".format(
        name, param, _operand_text(value))


def test_the_window_table_lists_every_window_parameter():
    found = {(n, p) for n, ps in _WINDOWS.items() for p in ps.split()}
    listed = {(n, p) for n, p in _PARAMETERS}
    assert found <= listed
    for name, param in listed - found:
        # the rest are lags, averages and multipliers: 0 is not refused as a window
        try:
            getattr(ind, name)(**{param: 0})
        except (AssertionError, ZeroDivisionError, ValueError) as error:
            assert "a window of traded days" not in str(error)


def test_a_window_of_1_still_builds():
    assert ind.KDJ(N=1).K.shift == 0 and ind.ATR(1, 1).ATR.shift == 1


# ------------------------------------------------------------------ values
#
# Each field is evaluated on the demo market and checked against the
# indicator's textbook form in pandas, computed per instrument on its traded
# days from the same data window the evaluation reads.

_FIELDS = ["open", "close", "high", "low", "volume", "total_turnover"]


def _rec(s, alpha):
    return s.ewm(alpha=alpha, adjust=False).mean()


def _ema(s, n):
    return _rec(s, 2.0 / (n + 1))


def _sma_cn(s, n, m):
    return _rec(s, m / n)


def _ma(s, n):
    return s.rolling(n).mean()


def _sum(s, n):
    return s.rolling(n).sum()


def _std(s, n):
    return s.rolling(n).std(ddof=0)


def _hhv(s, n):
    return s.rolling(n).max()


def _llv(s, n):
    return s.rolling(n).min()


def _slope(s, n):
    t = np.arange(n)
    return s.rolling(n).apply(lambda w: np.polyfit(t, w, 1)[0], raw=True)


def _avedev(s, n):
    return s.rolling(n).apply(lambda w: np.abs(w - w.mean()).mean(), raw=True)


def _where(cond, a, b):
    return pd.Series(np.where(cond, a, b), index=cond.index, dtype=float)


def _weighted_rec(x, w):
    """y[0] = x[0], y[i] = (1 - w[i]) * y[i-1] + w[i] * x[i], from the first valid pair."""
    index = x.index
    x, w = x.to_numpy(float), w.to_numpy(float)
    y = np.full(len(x), np.nan)
    start = np.flatnonzero(~np.isnan(x) & ~np.isnan(w))
    if len(start):
        i0 = start[0]
        y[i0] = x[i0]
        for i in range(i0 + 1, len(x)):
            y[i] = (1 - w[i]) * y[i - 1] + w[i] * x[i]
    return pd.Series(y, index=index)


def _true_range(d):
    lc = d.close.shift(1)
    return np.maximum(np.maximum(d.high - d.low, (d.high - lc).abs()), (d.low - lc).abs())


def _ref_kdj(d):
    rsv = (d.close - _llv(d.low, 9)) / (_hhv(d.high, 9) - _llv(d.low, 9)) * 100
    k = _rec(rsv, 1 / 3)
    dd = _rec(k, 1 / 3)
    return {"K": k, "D": dd, "J": 3 * k - 2 * dd}


def _ref_dmi(d):
    tr = _sum(_true_range(d), 14)
    hd = d.high - d.high.shift(1)
    ld = d.low.shift(1) - d.low
    dmp = _sum(_where((hd > 0) & (hd > ld), hd, 0), 14)
    dmm = _sum(_where((ld > 0) & (ld > hd), ld, 0), 14)
    di1, di2 = dmp * 100 / tr, dmm * 100 / tr
    adx = _ma((di2 - di1).abs() / (di1 + di2) * 100, 6)
    return {"DI1": di1, "DI2": di2, "ADX": adx, "ADXR": (adx + adx.shift(6)) / 2}


def _ref_macd(d):
    diff = _ema(d.close, 12) - _ema(d.close, 26)
    dea = _ema(diff, 9)
    return {"DIFF": diff, "DEA": dea, "HIST": 2 * (diff - dea)}


def _ref_rsi(d):
    move = d.close.diff()
    return move.clip(lower=0).rolling(6).mean() / move.abs().rolling(6).mean() * 100


def _ref_boll(d):
    mid, sd = _ma(d.close, 20), _std(d.close, 20)
    return {"UPPER": mid + 2 * sd, "MID": mid, "LOWER": mid - 2 * sd}


def _ref_wr(d):
    return (_hhv(d.high, 10) - d.close) / (_hhv(d.high, 10) - _llv(d.low, 10)) * 100


def _ref_bias(d):
    return {f"BIAS{i}": (d.close / _ma(d.close, n) - 1) * 100
            for i, n in ((1, 5), (2, 3), (3, 10))}


def _ref_asi(d):
    lc, lo = d.close.shift(1), d.open.shift(1)
    aa, bb = (d.high - lc).abs(), (d.low - lc).abs()
    cc, dd = (d.high - d.low.shift(1)).abs(), (lc - lo).abs()
    r = _where((aa > bb) & (aa > cc), aa + bb / 2 + dd / 4,
               _where((bb > cc) & (bb > aa), bb + aa / 2 + dd / 4, cc + dd / 4))
    x = d.close - lo + (d.close - d.open) / 2
    asi = _sum(16 * x / r * np.maximum(aa, bb), 26)
    return {"ASI": asi, "ASIT": _ma(asi, 10)}


def _ref_vr(d):
    lc = d.close.shift(1)
    vr = _sum(_where(d.close > lc, d.volume, 0), 26) / _sum(
        _where(d.close <= lc, d.volume, 0), 26) * 100
    return {"VR": vr, "MAVR": _ma(vr, 6)}


def _ref_arbr(d):
    lc = d.close.shift(1)
    return {"AR": _sum(d.high - d.open, 26) / _sum(d.open - d.low, 26) * 100,
            "BR": _sum((d.high - lc).clip(lower=0), 26) / _sum((lc - d.low).clip(lower=0), 26)
            * 100}


def _ref_dpo(d):
    dpo = d.close - _ma(d.close, 20).shift(10)
    return {"DPO": dpo, "MADPO": _ma(dpo, 6)}


def _ref_trix(d):
    tr = _ema(_ema(_ema(d.close, 12), 12), 12)
    trix = tr.pct_change(fill_method=None) * 100
    return {"TRIX": trix, "MATRIX": _ma(trix, 20)}


def _ref_bbiboll(d):
    bbi = (_ma(d.close, 3) + _ma(d.close, 6) + _ma(d.close, 12) + _ma(d.close, 24)) / 4
    sd = _std(bbi, 11)
    return {"BBIBOLL": bbi, "BBIBOLL_UP": bbi + 6 * sd, "BBIBOLL_DOWN": bbi - 6 * sd}


def _ref_mcst(d):
    return _weighted_rec(d.total_turnover / d.volume, d.volume_unadjusted / d.capital)


def _ref_obos(d):
    return _sum(_where(d.close > d.close.shift(1), 1, -1), 10)


def _ref_lwr(d):
    rsv = (_hhv(d.high, 9) - d.close) / (_hhv(d.high, 9) - _llv(d.low, 9)) * 100
    lwr1 = _rec(rsv, 1 / 3)
    return {"LWR1": lwr1, "LWR2": _rec(lwr1, 1 / 3)}


def _ref_accer(d):
    return _slope(d.close, 8) / d.close


def _ref_cyf(d):
    return 100 - 100 / (1 + _ema(d.volume_unadjusted / d.capital, 21))


def _ref_fsl(d):
    weight = np.maximum(1, _sum(d.volume_unadjusted, 5) / (3 * d.capital))
    return {"SWL": (7 * _ema(d.close, 5) + 3 * _ema(d.close, 10)) / 10,
            "SWS": _weighted_rec(_ema(d.close, 12), weight)}


def _ref_adtm(d):
    lo = d.open.shift(1)
    dtm = _where(d.open <= lo, 0, np.maximum(d.high - d.open, d.open - lo))
    dbm = _where(d.open >= lo, 0, np.maximum(d.open - d.low, d.open - lo))
    stm, sbm = _sum(dtm, 23), _sum(dbm, 23)
    adtm = _where(stm > sbm, (stm - sbm) / stm, _where(stm == sbm, 0, (stm - sbm) / sbm))
    return {"ADTM": adtm, "MAADTM": _ma(adtm, 8)}


def _ref_atr(d):
    tr = _sum(_true_range(d), 9)
    return {"TR": tr, "ATR": _ma(tr, 23)}


def _ref_dkx(d):
    mid = (3 * d.close + d.low + d.open + d.high) / 6
    dkx = sum((20 - k) * mid.shift(k) for k in range(20)) / 210
    return {"DKX": dkx, "MADKX": _ma(dkx, 10)}


def _ref_tapi(d):
    tapi = d.total_turnover / d.close
    return {"TAPI": tapi, "MATAPI": _ma(tapi, 6)}


def _ref_osc(d):
    return 100 * (d.close - _ma(d.close, 10))


def _ref_cci(d):
    typ = (d.high + d.low + d.close) / 3
    return (typ - _ma(typ, 14)) / (0.015 * _avedev(typ, 14))


def _ref_roc(d):
    return 100 * d.close.pct_change(12, fill_method=None)


def _ref_mfi(d):
    typ = (d.high + d.low + d.close) / 3
    flow = typ * d.volume
    up = _sum(_where(typ > typ.shift(1), flow, 0), 14)
    down = _sum(_where(typ < typ.shift(1), flow, 0), 14)
    return 100 - 100 / (1 + up / down)


def _ref_mtm(d):
    mtm = d.close.diff(14)
    return {"MTM": mtm, "MAMTM": _ma(mtm, 6)}


def _ref_marsi(d):
    move = d.close.diff()
    rsi = _sma_cn(move.clip(lower=0), 6, 1) / _sma_cn(move.abs(), 6, 1) * 100
    return _ma(rsi, 6)


def _ref_skd(d):
    low, high = _llv(d.low, 9), _hhv(d.high, 9)
    rsv = _ema((d.close - low) / (high - low) * 100, 3)
    k = _ema(rsv, 3)
    return {"SDK_K": k, "SKD_D": _ma(k, 3)}


def _ref_udl(d):
    udl = (_ma(d.close, 3) + _ma(d.close, 5) + _ma(d.close, 10) + _ma(d.close, 20)) / 4
    return {"UDL": udl, "MAUDL": _ma(udl, 6)}


def _ref_cr(d):
    mid = (d.high + d.low).shift(1) / 2
    cr = _sum((d.high - mid).clip(lower=0), 26) / _sum((mid - d.low).clip(lower=0), 26) * 100
    out = {"CR": cr}
    for i, (m, lag) in enumerate(((10, 5), (20, 9), (40, 17), (62, 25)), 1):
        out[f"MACR{i}"] = _ma(cr, m).shift(lag)
    return out


def _ref_mass(d):
    single = _ma(d.high - d.low, 9)
    mass = _sum(single / _ma(single, 9), 25)
    return {"MASS": mass, "MAMASS": _ma(mass, 6)}


def _ref_psy(d):
    psy = _sum(_where(d.close > d.close.shift(1), 1, 0), 9) / 9 * 100
    return {"PSY": psy, "MAPSY": _ma(psy, 12)}


def _ref_pcnt(d):
    return d.close.diff() / d.close * 100


def _ref_cyr(d):
    dive = 0.01 * _ema(d.total_turnover, 13) / _ema(d.volume, 13)
    cyr = (dive / dive.shift(1) - 1) * 100
    return {"CYR": cyr, "MACYR": _ma(cyr, 5)}


REFERENCES = {name: globals()["_ref_" + name.lower()] for name in ALL}


def _recursive(node):
    return any(getattr(getattr(n, "_func", None), "__name__", None) in ("zelvo", "zelvo_array")
               for n in _nodes(node))


@pytest.fixture(scope="module")
def market():
    import tessavo
    from velmora.engine_v2 import execute_factor

    latest = pd.Timestamp(tessavo.get_latest_trading_date())
    end = pd.Timestamp(tessavo.trading_date_offset(latest, -20))
    start = pd.Timestamp(tessavo.trading_date_offset(end, -250))
    listed = tessavo.all_instruments("CS", date=start).order_book_id.tolist()
    ids = listed[:3]
    # one instrument with days without trading inside the window, where there is one
    px = tessavo.get_price(listed[:60], start, end, frequency="1d", adjust_type="post_volume",
                           fields=["volume"], expect_df=True)
    volume = px["volume"].unstack("order_book_id")
    halted = [ob for ob in volume.columns if ob not in ids and (volume[ob] <= 0).any()]
    ids += halted[:1]
    return tessavo, execute_factor, ids, start, end


_PANELS = {}


def _panel(tessavo, ids, start, end):
    key = (tuple(ids), start, end)
    if key not in _PANELS:
        px = tessavo.get_price(ids, start, end, frequency="1d", adjust_type="post_volume",
                               fields=_FIELDS, expect_df=True)
        traded = tessavo.get_price(ids, start, end, frequency="1d", adjust_type="none",
                                   fields=["volume"], expect_df=True)["volume"]
        cap = tessavo.get_factor(ids, "capital", start, end, expect_df=True)["capital"]
        dates = pd.to_datetime(tessavo.get_trading_dates(start, end))
        panel = {}
        for ob in ids:
            d = px.xs(ob, level="order_book_id").reindex(dates).astype(float)
            d["volume_unadjusted"] = (traded.xs(ob, level="order_book_id").reindex(dates)
                                      .astype(float))
            d["capital"] = cap.xs(ob, level="order_book_id").reindex(dates).astype(float)
            panel[ob] = d[d.volume > 0]
        _PANELS[key] = panel, dates
    return _PANELS[key]


@pytest.mark.parametrize("name, field, shift", SHIFT_ROWS)
def test_values_match_textbook_form(market, name, field, shift):
    tessavo, execute_factor, ids, start, end = market
    out = getattr(ind, name)()
    node = out if field is None else getattr(out, field)
    leaf_start = start
    if node.shift > 0 or _recursive(node):
        back = node.shift + (252 if _recursive(node) else 126)
        leaf_start = pd.Timestamp(tessavo.trading_date_offset(start, -back))
    panel, dates = _panel(tessavo, ids, leaf_start, end)

    actual = execute_factor(node, ids, start, end)

    expected = {}
    for ob in ids:
        ref = REFERENCES[name](panel[ob])
        ref = (ref if field is None else ref[field]).astype(float)
        ref.iloc[:shift] = np.nan  # history the tree has not got yet
        expected[ob] = ref.reindex(dates)
    expected = pd.DataFrame(expected, columns=ids).loc[start:end]

    assert list(actual.columns) == ids
    assert actual.index.equals(expected.index)
    assert expected.notna().to_numpy().sum() > 100
    np.testing.assert_allclose(actual.to_numpy(float), expected.to_numpy(float),
                               rtol=1e-9, atol=1e-9)


# Small markets worked out by hand: the weighted smoothings (no pandas form)
# and the branches where ties decide.

_DAYS = pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05",
                        "2024-01-08", "2024-01-09"])


def _bars(close, volume, capital, open_=None, turnover=None, adjustment=1):
    """``volume`` as traded; the adjusted volume is divided by ``adjustment``."""
    close = np.asarray(close, float)
    open_ = close if open_ is None else np.asarray(open_, float)
    return pd.DataFrame({
        "open": open_, "close": close,
        "high": np.maximum(open_, close) + 1, "low": np.minimum(open_, close) - 1,
        "volume": np.asarray(volume, float),
        "total_turnover": close * volume if turnover is None else np.asarray(turnover, float),
        "capital": np.full(len(close), float(capital)),
        "adjustment": np.broadcast_to(np.asarray(adjustment, float), len(close)),
    }, index=_DAYS)


_TINY = {
    # turnover / volume is 10, 15, -, 10, 12, 12 and the weight volume / capital
    # 0.25, 0.5, -, 1.0, 1.25, 1.5; the third day has no trading
    "000001.XSHE": _bars([10] * 6, [10, 20, 0, 40, 50, 60], 40,
                         turnover=[100, 300, 0, 400, 600, 720]),
    # a jump on the last day; the five-day volume is 300, so the weight there is 2 ...
    "000003.XSHE": _bars([13] * 5 + [26], [60] * 6, 50),
    # ... and here 0.5, floored to 1
    "000004.XSHE": _bars([13] * 5 + [26], [60] * 6, 200),
    # a flat open all along and flat closes on days three and five
    "000005.XSHE": _bars([10, 11, 11, 10, 10, 12], [1, 2, 3, 4, 5, 6], 1000, open_=[10] * 6),
    # 000001.XSHE and 000003.XSHE with the shares doubled from day four: the
    # adjusted volume halves there, the turnover (volume as traded over
    # capital) stays; the adjusted average price doubles to 20, 24, 24
    "000006.XSHE": _bars([10] * 6, [10, 20, 0, 40, 50, 60], 40,
                         turnover=[100, 300, 0, 400, 600, 720], adjustment=[1, 1, 1, 2, 2, 2]),
    "000007.XSHE": _bars([13] * 5 + [26], [60] * 6, 50, adjustment=[1, 1, 1, 2, 2, 2]),
}


@pytest.fixture
def tiny_market(monkeypatch):
    import tessavo
    from velmora.engine_v2 import execute_factor

    def days(start, end):
        return _DAYS[(_DAYS >= pd.Timestamp(start)) & (_DAYS <= pd.Timestamp(end))]

    def long_frame(ids, start, end, fields):
        parts = {ob: _TINY[ob].loc[days(start, end), fields] for ob in ids if ob in _TINY}
        out = pd.concat(parts, names=["order_book_id", "date"])
        return out

    def get_price(order_book_ids, start_date, end_date, frequency="1d", fields=None,
                  adjust_type="post", expect_df=True):
        fields = [fields] if isinstance(fields, str) else list(fields)
        ids = [order_book_ids] if isinstance(order_book_ids, str) else order_book_ids
        out = long_frame(ids, start_date, end_date, fields + ["adjustment"])
        if adjust_type.endswith("_volume") and "volume" in fields:
            out["volume"] = out["volume"] / out["adjustment"]
        return out[fields]

    def get_factor(order_book_ids, factor, start_date, end_date, universe=None,
                   expect_df=True):
        names = [factor] if isinstance(factor, str) else list(factor)
        return long_frame(order_book_ids, start_date, end_date, names)

    def offset(date, n):
        return _DAYS[max(0, _DAYS.searchsorted(pd.Timestamp(date)) + n)]

    monkeypatch.setattr(tessavo, "get_trading_dates", lambda s, e: list(days(s, e)))
    monkeypatch.setattr(tessavo, "trading_date_offset", offset)
    monkeypatch.setattr(tessavo, "get_latest_trading_date", lambda: pd.Timestamp("2030-01-02"))
    monkeypatch.setattr(tessavo, "get_price", get_price, raising=False)
    monkeypatch.setattr(tessavo, "get_factor", get_factor, raising=False)

    def run(node, ids):
        return execute_factor(node, ids, _DAYS[0], _DAYS[-1])
    return run


nan = np.nan
_SWL_JUMP = 13 + (7 * 13 / 3 + 3 * 26 / 11) / 10   # 5- and 10-day smoothing of the jump


@pytest.mark.parametrize("call, expected", [
    (lambda: ind.MCST(), {"000001.XSHE": [10, 12.5, nan, 10, 12.5, 11.75]}),
    # the weights stay 1.0, 1.25, 1.5 on days four to six when the shares
    # double: 20, then -0.25 * 20 + 1.25 * 24 and -0.5 * 25 + 1.5 * 24
    (lambda: ind.MCST(), {"000006.XSHE": [10, 12.5, nan, 20, 25, 23.5]}),
    # a one-day average: 100 - 100 / (1 + turnover)
    (lambda: ind.CYF(1), {"000006.XSHE": [20, 100 / 3, nan, 50, 500 / 9, 60]}),
    (lambda: ind.FSL().SWL, {"000003.XSHE": [13] * 5 + [_SWL_JUMP],
                             "000004.XSHE": [13] * 5 + [_SWL_JUMP]}),
    # the 12-day smoothing reaches 15 on the jump; weight 2 gives -13 + 2 * 15
    (lambda: ind.FSL().SWS, {"000003.XSHE": [nan] * 4 + [13, 17],
                             "000004.XSHE": [nan] * 4 + [13, 15]}),
    # the five days' turnover stays 300 / 50 when the shares double
    (lambda: ind.FSL().SWS, {"000007.XSHE": [nan] * 4 + [13, 17]}),
    # a flat close counts -1
    (lambda: ind.OBOS(2), {"000005.XSHE": [nan, nan, 0, -2, -2, 0]}),
    # a flat close puts its volume in the lower sum
    (lambda: ind.VR(2, 1).VR, {"000005.XSHE": [nan, nan, 200 / 3, 0, 0, 120]}),
    # equal sums, both 0, give 0
    (lambda: ind.ADTM(2, 1).ADTM, {"000005.XSHE": [nan, nan, 0, 0, 0, 0]}),
])
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_small_market_worked_by_hand(tiny_market, call, expected):
    ids = list(expected)
    actual = tiny_market(call(), ids)
    assert list(actual.columns) == ids
    assert actual.index.equals(_DAYS)
    np.testing.assert_allclose(actual.to_numpy(float), np.array([expected[ob] for ob in ids]).T,
                               rtol=1e-12, atol=1e-12)


# ------------------------------------------------ the library over years of the demo market

# Far above any field's values (the largest, TAPI, is a volume: under 1e9 on
# the demo market) and far below those of a recursion that runs away.
_LARGEST = 1e12


@pytest.fixture(scope="module")
def demo_years():
    """Every stock of the demo market over three years."""
    import tessavo
    from velmora.engine_v2 import execute_factor

    latest = tessavo.get_latest_trading_date()
    end = pd.Timestamp(tessavo.get_previous_trading_date(latest, 1))
    start = pd.Timestamp(tessavo.trading_date_offset(end, -3 * 243))
    ids = list(tessavo.all_instruments("CS", date=end).order_book_id)

    def evaluate(node, first=start):
        return execute_factor(node, ids, first, end)
    return tessavo, evaluate, start


def _running_range(frame):
    """Per column, the lowest and the highest value up to each day."""
    return frame.cummin().ffill(), frame.cummax().ffill()


@pytest.mark.parametrize("name, field", [(name, field) for name, field, _ in SHIFT_ROWS])
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning",
                            "ignore:divide by zero encountered:RuntimeWarning")
def test_every_field_stays_finite_over_years_of_the_demo_market(demo_years, name, field):
    _, evaluate, _ = demo_years
    out = getattr(ind, name)()
    values = evaluate(out if field is None else getattr(out, field)).to_numpy(float)
    held = values[~np.isnan(values)]
    assert held.size > 0
    assert np.isfinite(held).all()
    assert np.abs(held).max() < _LARGEST


def test_mcst_stays_within_the_average_prices_it_has_read(demo_years):
    tessavo, evaluate, start = demo_years
    # the recursion starts a year before the range
    price = evaluate(ind.TURNOVER / ind.VOL, pd.Timestamp(tessavo.trading_date_offset(start, -252)))
    lo, hi = (r.loc[start:].to_numpy() for r in _running_range(price))
    mcst = evaluate(ind.MCST()).to_numpy()
    held = ~np.isnan(mcst)
    assert held.sum() > 100_000
    rounding = 1e-12
    assert (mcst[held] >= lo[held] * (1 - rounding)).all()
    assert (mcst[held] <= hi[held] * (1 + rounding)).all()


def test_sws_is_the_12_day_average_of_close_where_its_weight_is_1(demo_years):
    # MAX(1, ...) gives 1 unless the five-day turnover passes 300 %, and the
    # weight 1 hands the average on unchanged
    _, evaluate, _ = demo_years
    sws = evaluate(ind.FSL().SWS).to_numpy()
    ema = evaluate(ind.EMA_CN(ind.CLOSE, 12)).to_numpy()
    weight = evaluate(ind.MAX(1, ind.SUM(TV, 5) / (3 * ind.CAPITAL))).to_numpy()
    one = ~np.isnan(sws) & (weight == 1)
    assert one.sum() > 100_000
    np.testing.assert_allclose(sws[one], ema[one], rtol=1e-12)


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning",
                            "ignore:divide by zero encountered:RuntimeWarning")
def test_cyf_weight_is_the_days_turnover_over_years_of_the_demo_market(demo_years):
    # a one-day CYF is 100 - 100 / (1 + w): its weight w is read back from it
    tessavo, evaluate, start = demo_years
    cyf = evaluate(ind.CYF(1))
    weight = cyf / (100 - cyf)
    ids, end = list(cyf.columns), cyf.index[-1]
    volume = tessavo.get_price(ids, start, end, frequency="1d", adjust_type="none",
                               fields=["volume"], expect_df=True)["volume"]
    capital = tessavo.get_factor(ids, "capital", start, end, expect_df=True)["capital"]
    volume, capital = (f.unstack("order_book_id").reindex(index=cyf.index, columns=ids)
                       for f in (volume, capital))
    turnover = volume / capital
    traded = (volume > 0).to_numpy()
    assert traded.sum() > 200_000
    np.testing.assert_allclose(weight.to_numpy()[traded], turnover.to_numpy()[traded],
                               rtol=1e-12)
    # the adjusted volume over the capital is a fraction of it, smaller after each
    # dividend or split
    adjusted = evaluate(ind.VOL / ind.CAPITAL).to_numpy()[traded]
    assert np.median(adjusted / turnover.to_numpy()[traded]) < 0.9
