import json
import os
import subprocess
import sys

import pytest

import velmora

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))

# The names the alpha library takes from the package root.
_ALPHA_NAMES = [
    "Pricing", "Fundamentals",
    "ABS", "AS_FLOAT", "DELAY", "DELTA", "EQUAL", "IF", "LOG", "MAX", "MIN",
    "REF", "SIGN", "SIGNEDPOWER",
    "CORRELATION", "COVARIANCE", "DECAY_LINEAR", "MA", "PRODUCT", "STDDEV",
    "SUM", "TS_ARGMAX", "TS_ARGMIN", "TS_MAX", "TS_MIN", "TS_RANK",
    "INDUSTRY_NEUTRALIZE", "RANK", "SCALE",
]

_OPERATOR_MODULES = ["leaf", "func", "fix", "rolling", "manteru"]


def run_python(code):
    """Run code in a fresh interpreter on the package under test; return stdout."""
    env = dict(os.environ, PYTHONPATH=_ROOT)
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True,
        cwd=os.path.dirname(_ROOT), env=env, timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


_LOADED = """
import json, sys
{statement}
print(json.dumps(sorted(m for m in sys.modules
                        if m == "tessavo" or m.startswith(("velmora.", "tessavo.")))))
"""


@pytest.mark.parametrize("statement, expected", [
    ("import velmora", []),
    ("import velmora.exception", ["velmora.exception"]),
    ("from velmora import exception", ["velmora.exception"]),
])
def test_imports_stay_lazy(statement, expected):
    out = run_python(_LOADED.format(statement=statement))
    assert json.loads(out) == expected


def test_operator_access_loads_no_engine_or_library():
    out = run_python(_LOADED.format(statement="import velmora; velmora.RANK; velmora.Pricing"))
    loaded = json.loads(out)
    assert "velmora.manteru" in loaded and "velmora.leaf" in loaded
    for absent in ("velmora.engine_v2", "velmora.analysis", "velmora.kirnesh",
                   "velmora.indicators"):
        assert not any(m == absent or m.startswith(absent + ".") for m in loaded)


def test_all_lists_operators_and_catalogues_only():
    names = velmora.__all__
    assert len(names) == len(set(names))
    assert set(_ALPHA_NAMES) <= set(names)
    assert not [n for n in names if "alpha" in n.lower()]
    assert "kirnesh" not in names and "indicators" not in names
    assert "execute_factor" not in names


def test_all_is_the_operator_modules_exports_in_order():
    import importlib
    expected = []
    for name in _OPERATOR_MODULES:
        expected += importlib.import_module("velmora." + name).__all__
    assert velmora.__all__ == expected


def test_names_are_the_modules_own_objects():
    import importlib
    for module_name in _OPERATOR_MODULES:
        module = importlib.import_module("velmora." + module_name)
        for name in module.__all__:
            assert getattr(velmora, name) is getattr(module, name), name


def test_star_import_binds_exactly_all():
    out = run_python(
        "import json\n"
        "before = set(globals())\n"
        "from velmora import *\n"
        "print(json.dumps(sorted(set(globals()) - before - {'before'})))\n"
    )
    assert json.loads(out) == sorted(velmora.__all__)


@pytest.mark.parametrize("name", ["alpha001", "NOT_AN_OPERATOR", "execute_factor"])
def test_unknown_attribute_raises(name):
    with pytest.raises(AttributeError, match=name):
        getattr(velmora, name)


def test_dir_lists_exports():
    assert set(velmora.__all__) <= set(dir(velmora))


@pytest.mark.parametrize("checkout, says", [
    (True, ["velmora._core", "source checkout", "from another folder", "make dev"]),
    (False, ["velmora._core", "reinstall"]),
])
def test_a_package_without_its_native_modules_says_why(tmp_path, checkout, says):
    import shutil

    shutil.copytree(os.path.dirname(velmora.__file__), tmp_path / "velmora",
                    ignore=shutil.ignore_patterns("*.so", "*.pyd", "__pycache__"))
    if checkout:
        (tmp_path / "CMakeLists.txt").write_text("")
    # the copy first, the package under test behind it for tessavo
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), _ROOT]))
    code = "import velmora, sys; print(velmora.__file__); from velmora.engine_v2 import execute_factor"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=str(tmp_path),
                          env=env, timeout=300)
    assert proc.stdout.startswith(str(tmp_path))
    last = proc.stderr.strip().splitlines()[-1]
    assert last.startswith("ModuleNotFoundError: No module named 'velmora._core': ")
    for text in says:
        assert text in last
