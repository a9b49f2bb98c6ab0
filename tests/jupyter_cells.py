"""Run code cells in a real Jupyter kernel started from this interpreter and checkout.

    nb = run_cells(["print(1)"], tmp_path, monkeypatch)   # skips without nbclient/ipykernel
    nb.cells[0].outputs                                    # what each cell gave

The kernel runs in ``tmp_path / "work"``, imports this checkout first and
opens no browser.
"""
import json
import os
import sys

import pytest


def run_cells(cells, tmp_path, monkeypatch, timeout=120):
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    pytest.importorskip("ipykernel")
    import velmora
    spec_dir = tmp_path / "jupyter" / "kernels" / "velmora-cells"
    spec_dir.mkdir(parents=True)
    (spec_dir / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "velmora cells", "language": "python"}))
    monkeypatch.setenv("JUPYTER_PATH", str(tmp_path / "jupyter"))
    root = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(
        p for p in (root, os.environ.get("PYTHONPATH")) if p))
    monkeypatch.setenv("BOKEH_BROWSER", "none")
    work = tmp_path / "work"
    work.mkdir()
    nb = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in cells])
    nbclient.NotebookClient(nb, timeout=timeout, kernel_name="velmora-cells",
                            resources={"metadata": {"path": str(work)}}).execute()
    return nb
