"""velmora: stock factor research with a C++ core.

Names are exported lazily: importing a submodule such as ``velmora.exception``
loads nothing else of the package.
"""
import importlib

# Modules whose public names the package namespace re-exports, in order.
_EXPORTING_MODULES = ()


def __getattr__(name):
    for mod_name in _EXPORTING_MODULES:
        module = importlib.import_module(f"{__name__}.{mod_name}")
        if name in getattr(module, "__all__", ()):
            value = getattr(module, name)
            globals()[name] = value
            return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
