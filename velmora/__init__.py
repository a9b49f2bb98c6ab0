"""velmora: stock factor research with a C++ core.

The operators and leaf catalogues are exported lazily: importing a submodule
such as ``velmora.exception`` loads nothing else of the package, and a name of
the package namespace loads its module on first access.
"""
import importlib

# Modules whose operators the package namespace re-exports, and their names,
# in order. None of these names contains "alpha": the alpha library collects
# every such global it receives from here.
_EXPORTS = (
    ("leaf", ("Pricing", "Fundamentals", "Factor")),
    ("func", (
        "AS_FLOAT", "ABS", "SIGN", "LOG", "EXP", "EQUAL", "SIGNEDPOWER",
        "REF", "DELAY", "DELTA", "PCT_CHANGE", "MIN", "FMIN", "MAX", "FMAX",
        "IF", "CROSS", "TS_FILLNA", "ZELVO", "SMA_CN", "EMA_CN",
    )),
    ("fix", ("FIX",)),
    ("rolling", (
        "COUNT", "TS_RANK", "EVERY", "PRODUCT", "COV", "COVARIANCE",
        "TS_REGRESSION", "TS_ZSCORE", "TS_SKEW", "TS_KURT", "AVEDEV",
        "TS_ARGMAX", "TS_ARGMIN", "CORR", "CORRELATION", "MA", "EMA", "WMA",
        "SMA", "STD", "STDDEV", "VAR", "DECAY_LINEAR", "SLOPE", "SUM",
        "TS_MIN", "TS_MAX", "HHV", "LLV",
    )),
    ("manteru", (
        "RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP", "BOTTOM",
        "INDUSTRY_NEUTRALIZE", "CS_REGRESSION_RESIDUAL", "CS_FILLNA",
        "SYMMETRIC_ORTH",
    )),
)

_MODULE_OF = {name: module for module, names in _EXPORTS for name in names}

__all__ = [name for _, names in _EXPORTS for name in names]


def __getattr__(name):
    module_name = _MODULE_OF.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    module = importlib.import_module(f"{__name__}.{module_name}")
    value = getattr(module, name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
