"""velmora.analysis: preprocessing, analysis pipeline and one-call factor tests.

The pipeline classes are exported lazily, so importing this package (or one of
its kernel modules) does not load the pipeline, pandas plotting or bokeh.
"""
import importlib

_PIPELINE = (
    "Winzorization", "Normalization", "Neutralization", "ICAnalysis",
    "QuantileReturnAnalysis", "FactorReturnAnalysis", "QuantileStyleAnalysis",
    "FactorAnalysisEngine",
)

__all__ = list(_PIPELINE)


def __getattr__(name):
    if name not in _PIPELINE:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.dorvash"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
