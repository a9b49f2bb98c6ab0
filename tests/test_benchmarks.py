"""The benchmark scripts run against the package under test, as `make bench` runs them."""
import glob
import json
import os
import subprocess
import sys

import pytest

import tessavo
import velmora

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_BENCHMARKS = os.path.join(_ROOT, "benchmarks")
# the package under test, installed or built in place: the child imports the same one
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))

# what `python benchmarks/<script>.py` does up to its main(): the script's folder
# first on the path, the module's top level run
_IMPORT = """
import json, runpy, sys
sys.path.insert(0, sys.argv[1])
runpy.run_path(sys.argv[2], run_name="benchmark")
import tessavo, velmora
print(json.dumps([velmora.__file__, tessavo.__file__]))
"""


@pytest.mark.parametrize("script", sorted(
    os.path.basename(p) for p in glob.glob(os.path.join(_BENCHMARKS, "*.py"))
    if not os.path.basename(p).startswith("_")))
def test_a_benchmark_imports_the_package_under_test(tmp_path, script):
    out = subprocess.run([sys.executable, "-c", _IMPORT, _BENCHMARKS, os.path.join(_BENCHMARKS, script)],
                         cwd=tmp_path, env=dict(os.environ, PYTHONPATH=_PACKAGE_ROOT),
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    imported = json.loads(out.stdout.strip().splitlines()[-1])
    assert imported == [velmora.__file__, tessavo.__file__]
