"""The README's Python examples run as written, in order, on the demo market."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

import velmora
from test_dorvash_frames import CODES, write_store

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")
# the folder holding the package under test: installed, or the checkout built in place
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))

# a fence opened with ```python, at any indentation, up to the fence that closes it
_BLOCK = re.compile(r"^([ \t]*)```python\n(.*?)^\1```[ \t]*$", re.MULTILINE | re.DOTALL)


def _python_blocks(text):
    return [textwrap.dedent(match.group(2)) for match in _BLOCK.finditer(text)]


def test_blocks_are_found_whole():
    text = "intro\n```python\na = 1\n```\n- item\n\n  ```python\n  b = a\n\n  c = 2\n  ```\n```\nshell\n```\n"
    assert _python_blocks(text) == ["a = 1\n", "b = a\n\nc = 2\n"]


@pytest.fixture
def clean_state(tmp_path, monkeypatch):
    import tessavo
    from velmora.engine_v2 import CachedExecContext

    monkeypatch.chdir(tmp_path)
    # charts are written to files, never opened in a browser
    monkeypatch.setenv("BOKEH_BROWSER", "none")
    # the process-wide cache that one example fills is this test's own
    monkeypatch.setattr(CachedExecContext, "cache", {})
    monkeypatch.setattr(CachedExecContext, "initialized", False)
    tessavo.init()
    yield tmp_path
    # the demo market again, whatever block failed while a store served
    tessavo.init()


# The store-switch block reads a small store written in the README's schema to
# a temporary folder: its path stands in for this one, in that block only.
STORE_PATH = '"/data/market"'


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_every_python_block_runs_in_order(clean_state):
    store = clean_state / "market"
    store.mkdir()
    write_store(store, [(code, "2022-01-04", 3) for code in CODES])
    with open(README, encoding="utf-8") as f:
        blocks = _python_blocks(f.read())
    assert len(blocks) >= 4
    assert sum(STORE_PATH in block for block in blocks) == 1
    namespace = {"__name__": "readme"}
    for number, block in enumerate(blocks, start=1):
        block = block.replace(STORE_PATH, repr(str(store)))
        exec(compile(block, f"README.md python block {number}", "exec"), namespace)
    # what the examples say they make
    assert namespace["values"].notna().any().any()
    assert namespace["result"].ic_summary["mean"] == namespace["result"].ic_summary["mean"]
    assert sorted(p.name for p in clean_state.glob("my_factor_*.html"))
    assert (clean_state / "quantile.html").exists()
    assert list(namespace["alphas"]) == list(namespace["ALPHAS"]())


def test_the_alpha_librarys_import_lines_are_told_as_printed(tmp_path):
    # a fresh interpreter outside the checkout, on the package this test imported
    printed = subprocess.run([sys.executable, "-c", "import velmora.kirnesh"], cwd=tmp_path, check=True,
                             env=dict(os.environ, PYTHONPATH=_PACKAGE_ROOT), capture_output=True,
                             text=True).stdout.splitlines()
    with open(README, encoding="utf-8") as f:
        text = " ".join(f.read().split())
    assert "prints {} lines `{}`".format(len(printed), printed[0]) in text
    assert set(printed) == {printed[0]}
