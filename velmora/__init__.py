"""velmora: stock factor research with a C++ core.

The operators and leaf catalogues are exported lazily: importing a submodule
such as ``velmora.exception`` loads nothing else of the package, and a name of
the package namespace loads its module on first access.
"""
import importlib
import os
import sys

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


# The native modules are built by the package's install, or in place by
# `make dev`; a source checkout first on sys.path has neither.
_NATIVE = ("_core", "_zelvo")
_HERE = os.path.dirname(os.path.abspath(__file__))


class _UnbuiltNative:
    """Says why a native module is missing: last on sys.meta_path, it is asked
    only when no other finder has found the module."""

    @staticmethod
    def find_spec(fullname, path=None, target=None):
        package, _, name = fullname.partition(".")
        if package != __name__ or name not in _NATIVE:
            return None
        where = os.path.dirname(_HERE)
        if os.path.exists(os.path.join(where, "CMakeLists.txt")):
            why = ("velmora is imported from the source checkout {} (first on sys.path), where its native "
                   "modules are not built: run Python from another folder to use the installed package, "
                   "or build them in place with `make dev`".format(where))
        else:
            why = "velmora at {} has no native module {} for this Python: reinstall the package".format(
                _HERE, name)
        raise ModuleNotFoundError("No module named {!r}: {}".format(fullname, why), name=fullname)


sys.meta_path.append(_UnbuiltNative)
