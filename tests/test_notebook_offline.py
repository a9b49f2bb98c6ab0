"""Charts shown in a notebook draw on a machine without a network.

A notebook runs the pipeline and the one-call analysis on the demo market in a
real Jupyter kernel and shows their charts; it is exported to HTML as a
researcher would (nbconvert) and opened in headless Chromium with the network
switched off.
"""
import pytest

import browser
from jupyter_cells import run_cells

_CELLS = [
    "import numpy as np\n"
    "import pandas as pd\n"
    "import tessavo\n"
    "from velmora.analysis import FactorAnalysisEngine, ICAnalysis, QuantileReturnAnalysis\n"
    "from velmora.analysis.feluspa import AnalysisDataSource\n"
    "from velmora.analysis.pelinor import factor_analysis\n"
    "end = tessavo.get_previous_trading_date(tessavo.get_latest_trading_date())\n"
    "dates = pd.DatetimeIndex(tessavo.get_trading_dates(tessavo.trading_date_offset(end, -60), end))\n"
    "codes = list(tessavo.all_instruments('CS').order_book_id[:80])\n"
    "values = pd.DataFrame(np.random.default_rng(7).normal(size=(len(dates), len(codes))),\n"
    "                      index=dates, columns=codes)\n"
    "engine = FactorAnalysisEngine()\n"
    "engine.append(('ic', ICAnalysis(industry_classification='citics_2019', max_decay=5)))\n"
    "engine.append(('quantile', QuantileReturnAnalysis(quantile=5, benchmark='000300.XSHG')))\n"
    "out = engine.analysis(values.copy(), 'daily', periods=[1, 5])\n"
    "result = factor_analysis(values.copy(), AnalysisDataSource(), interval=1,\n"
    "                         benchmark='000300.XSHG')",
    "out['ic'].show()",
    "out['quantile'].show()",
    "result.show()",
]
# figures per shown cell: IC series, industry and decay per period; the quantile
# result's charts for two periods; the one-call result's five
_PLOTS = [0, 6, 5, 5]


@pytest.fixture(scope="module")
def offline_chromium():
    with browser.Browser() as chromium:
        chromium.driver.execute_cdp_cmd("Network.enable", {})
        chromium.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        yield chromium


def test_notebook_charts_draw_offline(tmp_path, monkeypatch, offline_chromium):
    nbconvert = pytest.importorskip("nbconvert")
    nb = run_cells(_CELLS, tmp_path, monkeypatch, timeout=300)
    errors = [out for cell in nb.cells for out in cell.outputs if out.output_type == "error"]
    assert not errors, errors[0].evalue
    shown = [sum("application/vnd.bokehjs_exec.v0+json" in out.get("data", {})
                 for out in cell.outputs) for cell in nb.cells]
    assert shown == [0, 1, 1, 1]

    exporter = nbconvert.HTMLExporter()
    body, _ = exporter.from_notebook_node(nb)
    page_path = tmp_path / "notebook.html"
    page_path.write_text(body, encoding="utf-8")
    page = offline_chromium.render(page_path, screenshot=tmp_path / "notebook.png")

    assert offline_chromium.driver.execute_script("return navigator.onLine") is False
    # the exported page's own scripts (require.js, MathJax) are the only loads that fail
    assert [e for e in page.errors
            if not e.startswith((exporter.require_js_url, exporter.mathjax_url))] == []
    assert len(page.plots) == sum(_PLOTS)
    for plot in page.plots:
        assert not plot.blank
        # 600 x 300 figures scaled to the output area's width
        assert plot.width > 400 and plot.height == pytest.approx(plot.width / 2, abs=2)
        assert plot.legends_inside, (plot.title, plot.frame, plot.legends)
