import importlib
import importlib.util
import json
import math
import sys
import types

import numpy as np
import pandas as pd
import pytest
from bokeh.io import reset_output
from bokeh.models import Column, DatetimeTickFormatter, HoverTool
from bokeh.palettes import Category20_20
from bokeh.plotting import figure

_PLOT = "velmora.analysis.plot"
_GONTIRA = "velmora.analysis.gontira"


def _plot_stand_in():
    """The chart-builder namespace the result module star-imports, with trivial builders."""
    stub = types.ModuleType(_PLOT)

    def _builder(default_title):
        def build(data, *args, title=default_title, **kwargs):
            return figure(title=title)
        return build

    stub.__dict__.update(
        np=np, pd=pd, figure=figure, HoverTool=HoverTool,
        DatetimeTickFormatter=DatetimeTickFormatter, Category20_20=Category20_20,
        TOOLS="hover, save, pan, box_zoom, reset, wheel_zoom",
        ic_series=_builder("IC 变化图"), ic_decay=_builder("IC衰减率"),
        ic_industry_distribute=_builder(None), quantile_turnover=_builder("分组换手率"),
        quantile_factor_returns=_builder("分组累积收益分析"),
    )
    return stub


def _real_plot_available():
    try:
        importlib.import_module(_PLOT)
    except ModuleNotFoundError as exc:
        if exc.name != _PLOT:
            raise
        return False
    return True


# Decided at collection, before any stand-in is put in place.
_REAL_PLOT = _real_plot_available()


@pytest.fixture(scope="module")
def gontira():
    if _REAL_PLOT:
        yield importlib.import_module(_GONTIRA)
        return
    # Until the chart builders exist, import the module against a stand-in and
    # leave no trace of either in the interpreter afterwards.
    package = importlib.import_module("velmora.analysis")
    sys.modules[_PLOT] = _plot_stand_in()
    try:
        yield importlib.import_module(_GONTIRA)
    finally:
        for name in (_GONTIRA, _PLOT):
            sys.modules.pop(name, None)
            package.__dict__.pop(name.rsplit(".", 1)[1], None)


@pytest.fixture
def calls(gontira, monkeypatch):
    """Replace the five builders by recorders that return a titled figure."""
    record = []

    def recorder(name):
        def build(data, *args, **kwargs):
            if isinstance(data, (pd.Series, pd.DataFrame)):
                data = data.copy()
            benchmark = kwargs.get("benchmark")
            record.append(types.SimpleNamespace(
                builder=name, data=data, args=args, kwargs=kwargs,
                benchmark_name=None if benchmark is None else benchmark.name,
                benchmark=benchmark))
            return figure(title=kwargs.get("title", name))
        return build

    for name in ("ic_series", "ic_industry_distribute", "ic_decay",
                 "quantile_turnover", "quantile_factor_returns"):
        monkeypatch.setattr(gontira, name, recorder(name))
    return record


@pytest.fixture
def outputs(gontira, monkeypatch, tmp_path):
    """Record the output choice and the shown layout; nothing is rendered."""
    monkeypatch.chdir(tmp_path)
    record = []
    monkeypatch.setattr(gontira, "output_file",
                        lambda *a, **k: record.append(("file", a, k)))
    monkeypatch.setattr(gontira, "output_notebook",
                        lambda *a, **k: record.append(("notebook", a, k)))
    monkeypatch.setattr(gontira.plotting, "show", lambda obj: record.append(("show", obj)))
    return record


@pytest.fixture
def file_output(monkeypatch, tmp_path):
    """Real file output in a scratch directory, no browser opened, output reset after."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("BOKEH_BROWSER", "none")
    yield tmp_path
    reset_output()


def _dates(n, start="2024-01-02"):
    return pd.bdate_range(start, periods=n, name="datetime")


# ---------------------------------------------------------------- module frame

def test_module_exports_the_four_results_and_not_the_helpers(gontira):
    assert gontira.__all__ == ["ICAnalysisResult", "QuantileReturnAnalysisResult",
                               "FactorReturnAnalysisResult", "QuantileStyleAnalysisResult"]
    namespace = {}
    exec("from velmora.analysis.gontira import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(gontira.__all__)
    for name in gontira.__all__:
        assert issubclass(getattr(gontira, name), gontira.BaseResult)
    assert gontira.np is np and gontira.pd is pd
    assert gontira.USE_JUPYTER_NOTEBOOK is False


def _probe_flag(gontira, monkeypatch, ipython):
    """Run the module body afresh with `ipython` standing for the IPython package."""
    monkeypatch.setitem(sys.modules, "IPython", ipython)
    found = importlib.util.spec_from_file_location("_gontira_probe", gontira.__file__)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.USE_JUPYTER_NOTEBOOK


def _fake_ipython(shell_module=None, error=None):
    fake = types.ModuleType("IPython")

    def get_ipython():
        if error is not None:
            raise error
        if shell_module is None:
            return None
        return type("Shell", (), {"__module__": shell_module})()

    fake.get_ipython = get_ipython
    return fake


@pytest.mark.parametrize("ipython, expected", [
    (_fake_ipython("ipykernel.zmqshell"), True),
    (_fake_ipython("ipykernel"), False),
    (_fake_ipython("ipykernelx.shell"), False),
    (_fake_ipython("IPython.terminal.interactiveshell"), False),
    (_fake_ipython(None), False),                     # plain Python: get_ipython() is None
    (_fake_ipython(error=RuntimeError("boom")), False),
    (None, False),                                    # IPython not installed
], ids=["kernel", "bare-ipykernel", "lookalike", "terminal", "plain", "raises", "missing"])
def test_notebook_check_at_import(gontira, monkeypatch, ipython, expected):
    assert _probe_flag(gontira, monkeypatch, ipython) is expected


def test_color_generator_hands_out_the_palette_once(gontira):
    cg = gontira.ColorGenerator()
    assert cg.idx == 0
    assert [cg.nxt_color() for _ in range(20)] == list(Category20_20)
    for _ in range(2):
        with pytest.raises(IndexError):
            cg.nxt_color()
        assert cg.idx == 20
    assert gontira.ColorGenerator().nxt_color() == Category20_20[0]


def test_fig_name_is_the_step_name_unchanged(gontira):
    assert gontira.BaseResult().fig_name == "AnalysisResult.html"
    r = gontira.QuantileStyleAnalysisResult()
    assert r.fig_name == "None.html" and r.quantile_exposure is None
    r._set_fig_name(name="a b/../ü")
    assert r.fig_name == "a b/../ü.html"
    assert gontira.BaseResult.fig_name == "AnalysisResult.html"


# ---------------------------------------------------------------- new_figure

def test_new_figure_defaults(gontira):
    fig = gontira.BaseResult.new_figure()
    assert (fig.width, fig.height, fig.sizing_mode) == (600, 300, "scale_width")
    assert isinstance(fig.xaxis[0].formatter, DatetimeTickFormatter)
    assert fig.xaxis[0].formatter.months == "%Y-%m"
    assert [g.grid_line_color for g in fig.xgrid + fig.ygrid] == ["white", "white"]
    assert fig.background_fill_color == "#EFE8E2"
    assert fig.title.text_font_size == "12pt"
    assert len(fig.select(HoverTool)) == 1
    assert gontira.QuantileStyleAnalysisResult().new_figure(title="t").title.text == "t"


@pytest.mark.parametrize("kwargs, check", [
    ({"plot_width": 900}, lambda f: (f.width, f.height) == (900, 300)),
    ({"plot_height": 120}, lambda f: (f.width, f.height) == (600, 120)),
    ({"width": 700}, lambda f: (f.width, f.height) == (700, 300)),
    ({"sizing_mode": "fixed"}, lambda f: f.sizing_mode == "fixed"),
    ({"tools": "pan"}, lambda f: not f.select(HoverTool)),
    ({"x_axis_type": None}, lambda f: not f.xaxis),
    ({"x_axis_type": "linear"},
     lambda f: not isinstance(f.xaxis[0].formatter, DatetimeTickFormatter)),
    ({"background_fill_color": "red"}, lambda f: f.background_fill_color == "#EFE8E2"),
])
def test_new_figure_caller_settings(gontira, kwargs, check):
    assert check(gontira.BaseResult.new_figure(**kwargs))


def test_new_figure_takes_keywords_only(gontira):
    with pytest.raises(TypeError):
        gontira.BaseResult.new_figure("title")


# ---------------------------------------------------------------- show

def test_show_writes_the_step_file(gontira, outputs, calls):
    ic = pd.DataFrame({"P_1": [0.1, 0.2]}, index=_dates(2))
    assert gontira.ICAnalysisResult(ic, ic, None, None, "ic step").show() is None
    (kind, args, kwargs), (_, layout) = outputs
    assert (kind, args) == ("file", ("ic step.html",))
    assert kwargs == {"mode": "inline"}
    # the page scrolls: the charts keep their aspect, none is squeezed into the window
    assert isinstance(layout, Column) and layout.sizing_mode == "stretch_width"
    assert [f.title.text for f in layout.children] == ["IC 变化图 - P_1"]


def test_a_result_without_charts_writes_no_page(gontira, outputs, caplog):
    result = gontira.QuantileStyleAnalysisResult(quantile_exposure=pd.DataFrame(), name="style")
    with caplog.at_level("INFO"):
        assert result.show() is None
    assert outputs == []
    assert [r.getMessage() for r in caplog.records] == ["style: nothing to draw, no page written"]


@pytest.mark.parametrize("name", ["../x", "out/ic", "/tmp/ic", "a\\b"])
@pytest.mark.parametrize("notebook", [False, True])
def test_show_refuses_a_step_name_that_is_a_path(gontira, outputs, calls, monkeypatch, name,
                                                notebook):
    monkeypatch.setattr(gontira, "USE_JUPYTER_NOTEBOOK", notebook)
    ic = pd.DataFrame({"P_1": [0.1, 0.2]}, index=_dates(2))
    with pytest.raises(ValueError) as info:
        gontira.ICAnalysisResult(ic, ic, None, None, name).show()
    assert str(info.value) == ("step name {!r} contains a path separator; a step name is a "
                               "label, not a path".format(name))
    assert outputs == [] and calls == []


def test_show_in_a_notebook(gontira, outputs, calls, monkeypatch):
    monkeypatch.setattr(gontira, "USE_JUPYTER_NOTEBOOK", True)
    ic = pd.DataFrame({"P_1": [0.1, 0.2]}, index=_dates(2))
    gontira.ICAnalysisResult(ic, ic, None, None, "ic").show()
    (kind, args, kwargs), _ = outputs
    assert (kind, args, list(kwargs)) == ("notebook", (), ["resources"])
    assert kwargs["resources"].mode == "inline"     # the charts draw without a network
    assert [f.title.text for f in outputs[1][1].children] == ["IC 变化图 - P_1"]


def test_show_without_figures_chooses_no_output(gontira, outputs):
    assert gontira.BaseResult().show("any", key=1) is None
    assert outputs == []


@pytest.mark.parametrize("make", [
    lambda g: g.QuantileStyleAnalysisResult(name="s"),
    lambda g: g.QuantileReturnAnalysisResult(name="q"),
    lambda g: g.FactorReturnAnalysisResult(name="f"),
])
def test_show_with_an_argument_that_figs_refuses(gontira, outputs, make):
    with pytest.raises(TypeError):
        make(gontira).show(1)
    assert outputs == []


def test_show_writes_a_self_contained_html_file(gontira, calls, file_output):
    ic = pd.DataFrame({"P_1": [0.1, -0.2, 0.3]}, index=_dates(3))
    gontira.ICAnalysisResult(ic, ic.abs() / 10, None, None, name="my step").show()
    html = (file_output / "my step.html").read_text(encoding="utf-8")
    assert json.dumps("IC 变化图 - P_1")[1:-1] in html
    assert "cdn.bokeh.org" not in html and "Bokeh.embed" in html
    assert len(html) > 500_000          # BokehJS itself is in the file


# ---------------------------------------------------------------- IC result

@pytest.fixture
def ic_frames():
    dates = _dates(6)
    ic = pd.DataFrame({
        "P_1": [0.10, -0.20, 0.00, 0.30, 0.05, 0.40],
        "P_5": [0.20, 0.10, -0.10, np.nan, 0.30, -0.05],
    }, index=dates)
    p = pd.DataFrame({
        "P_1": [0.001, 0.005, 0.001, 0.002, 0.5, np.nan],
        "P_5": [0.2, 0.009, 0.001, 0.001, 0.001, 0.003],
    }, index=dates)
    return ic, p


def _moments(values):
    x = np.array(values, dtype=float)
    n = len(x)
    mean = sum(values) / n
    std = math.sqrt(sum((v - mean) ** 2 for v in values) / (n - 1))
    m2 = sum((v - mean) ** 2 for v in values) / n
    m3 = sum((v - mean) ** 3 for v in values) / n
    m4 = sum((v - mean) ** 4 for v in values) / n
    t = mean / (std / math.sqrt(n))
    from scipy.stats import t as student
    return {"mean": mean, "std": std, "t_stat": t, "p_value": 2 * student.sf(abs(t), n - 1),
            "skew": m3 / m2 ** 1.5, "kurtosis": m4 / m2 ** 2 - 3, "ir": mean / std}


def test_ic_summary_by_hand(gontira, ic_frames):
    ic, p = ic_frames
    table = gontira.ICAnalysisResult(ic=ic, ic_p_value=p, ic_decay=None,
                                     ic_industry_distribute=None, name="ic").summary()
    assert list(table.index) == ["mean", "std", "positive", "negative", "significance",
                                 "sig_positive", "sig_negative", "t_stat", "p_value",
                                 "skew", "kurtosis", "ir"]
    assert list(table.columns) == ["P_1", "P_5"]
    # The date with a NaN IC in P_5 leaves every period's statistics.
    kept = {"P_1": [0.10, -0.20, 0.00, 0.05, 0.40], "P_5": [0.20, 0.10, -0.10, 0.30, -0.05]}
    expected = {
        # positive counts IC == 0; the shares run over the five dates with an IC, and the
        # significant IC of exactly 0 counts in significance, in neither signed share
        "P_1": dict(positive=4, negative=1, significance=3 / 5,
                    sig_positive=1 / 5, sig_negative=1 / 5, **_moments(kept["P_1"])),
        # the dropped date (p 0.001) counts in no share
        "P_5": dict(positive=3, negative=2, significance=4 / 5,
                    sig_positive=2 / 5, sig_negative=2 / 5, **_moments(kept["P_5"])),
    }
    for period, stats in expected.items():
        for name, value in stats.items():
            assert table.loc[name, period] == pytest.approx(value, rel=1e-12), (name, period)


def test_ic_summary_one_period_all_positive(gontira):
    ic = pd.DataFrame({"P_3": [0.1, 0.2, 0.4, np.nan]}, index=_dates(4))
    p = pd.DataFrame({"P_3": [0.001, 0.02, 0.001, 0.001]}, index=_dates(4))
    table = gontira.ICAnalysisResult(ic, p, None, None, "ic").summary()
    assert table.shape == (12, 1)
    col = table["P_3"]
    assert (col["positive"], col["negative"]) == (3, 0)
    assert col["significance"] == pytest.approx(2 / 3)
    assert col["sig_positive"] == pytest.approx(2 / 3) and col["sig_negative"] == 0
    assert col["ir"] == pytest.approx(col["mean"] / col["std"])


@pytest.mark.filterwarnings("error::RuntimeWarning")
def test_ic_summary_without_a_complete_date(gontira):
    ic = pd.DataFrame({"P_1": [np.nan, 0.1], "P_5": [0.2, np.nan]}, index=_dates(2))
    p = pd.DataFrame({"P_1": [0.001, 0.001], "P_5": [0.5, 0.001]}, index=_dates(2))
    table = gontira.ICAnalysisResult(ic, p, None, None, "ic").summary()
    assert table.shape == (12, 2)
    assert (table.loc[["positive", "negative"]] == 0).all().all()
    # no date with an IC: no share either
    rest = table.drop(["positive", "negative"])
    assert rest.isna().all().all()


@pytest.mark.filterwarnings("error::RuntimeWarning")
def test_ic_summary_of_one_date(gontira):
    ic = pd.DataFrame({"P_1": [np.nan, -0.3, np.nan]}, index=_dates(3))
    p = pd.DataFrame({"P_1": [np.nan, 0.004, np.nan]}, index=_dates(3))
    col = gontira.ICAnalysisResult(ic, p, None, None, "ic").summary()["P_1"]
    assert (col["mean"], col["positive"], col["negative"]) == (-0.3, 0, 1)
    assert (col["significance"], col["sig_positive"], col["sig_negative"]) == (1, 0, 1)
    # the statistics of a spread need two dates
    assert col[["std", "t_stat", "p_value", "skew", "kurtosis", "ir"]].isna().all()


def test_ic_summary_shares_never_exceed_significance(gontira):
    # dates without an IC have no p-value below the level either
    ic = pd.DataFrame({"P_1": [0.1, 0.2, -0.1, np.nan, np.nan]}, index=_dates(5))
    p = pd.DataFrame({"P_1": [0.001, 0.001, 0.001, np.nan, np.nan]}, index=_dates(5))
    col = gontira.ICAnalysisResult(ic, p, None, None, "ic").summary()["P_1"]
    assert (col["significance"], col["sig_positive"], col["sig_negative"]) == (1, 2 / 3, 1 / 3)


def test_ic_summary_is_cached(gontira, ic_frames):
    ic, p = ic_frames
    result = gontira.ICAnalysisResult(ic, p, None, None, "ic")
    first = result.summary()
    ic.iloc[0, 0] = 0.9
    assert result.summary() is first
    assert result.ic is ic and result._ic_p_value is p
    assert not hasattr(result, "ic_p_value")


def test_ic_rolling_mean(gontira, ic_frames):
    ic, p = ic_frames
    result = gontira.ICAnalysisResult(ic, p, None, None, "ic")
    pd.testing.assert_frame_equal(result.rolling(), ic.rolling(12).mean())
    rolled = result.rolling(window=2)
    assert rolled["P_1"].iloc[1] == pytest.approx(-0.05)
    # the windows holding the date without an IC average the other date
    assert rolled["P_5"].iloc[3:5].tolist() == [-0.10, 0.30]
    assert np.isnan(rolled.iloc[0]).all()
    pd.testing.assert_frame_equal(rolled.drop(rolled.index[[3, 4]]), ic.rolling(2).mean().drop(ic.index[[3, 4]]))
    assert result._ic_summary is None


def _decay_and_industry(ic):
    decay_index = pd.MultiIndex.from_product([ic.index, [0, 1, 2]], names=["datetime", "decay"])
    decay = pd.DataFrame({c: np.arange(len(decay_index), dtype=float) for c in ic.columns},
                         index=decay_index)
    industry = pd.DataFrame({c: [0.1, -0.3] for c in ic.columns}, index=["银行", "电子"])
    return decay, industry


@pytest.mark.parametrize("with_extras", [False, True])
def test_ic_figures_grouped_by_period(gontira, calls, ic_frames, with_extras):
    ic, p = ic_frames
    decay, industry = _decay_and_industry(ic) if with_extras else (None, None)
    figs = gontira.ICAnalysisResult(ic, p, decay, industry, "ic")._figs()
    if with_extras:
        titles = ["IC 变化图 - P_1", "IC行业分布 - P_1", "IC衰减率 - P_1",
                  "IC 变化图 - P_5", "IC行业分布 - P_5", "IC衰减率 - P_5"]
    else:
        titles = ["IC 变化图 - P_1", "IC 变化图 - P_5"]
    assert [f.title.text for f in figs] == titles
    series = [c for c in calls if c.builder == "ic_series"]
    assert [c.kwargs["rolling"] for c in series] == [None, None]
    pd.testing.assert_series_equal(series[1].data, ic["P_5"])
    if with_extras:
        dec = [c.data for c in calls if c.builder == "ic_decay"][0]
        # lag d averages the rows of lag d over the six dates: 0, 3, ..., 15 (+d)
        pd.testing.assert_series_equal(
            dec, pd.Series([7.5, 8.5, 9.5], index=pd.Index([0, 1, 2], name="decay"), name="P_1"))
        ind = [c.data for c in calls if c.builder == "ic_industry_distribute"][1]
        pd.testing.assert_series_equal(ind, industry["P_5"])


def test_ic_show_passes_rolling_on(gontira, calls, outputs, ic_frames):
    ic, p = ic_frames
    result = gontira.ICAnalysisResult(ic, p, None, None, "ic")
    result.show(12)
    result.show(rolling=0)
    assert [c.kwargs["rolling"] for c in calls] == [12, 12, 0, 0]
    assert [o[1] for o in outputs if o[0] == "file"] == [("ic.html",), ("ic.html",)]


def test_ic_result_needs_all_five_arguments(gontira, ic_frames):
    with pytest.raises(TypeError):
        gontira.ICAnalysisResult(ic_frames[0], ic_frames[1], None, None)


# ---------------------------------------------------------------- quantile result

_TAGS_IN_TEXT_ORDER = ["q1", "q10", "q2", "q3", "q4", "q5", "q6", "q7", "q8", "q9"]


@pytest.fixture
def quantile_frames():
    dates = _dates(4)
    index = pd.MultiIndex.from_product([_TAGS_IN_TEXT_ORDER, dates], names=["tag", "datetime"])
    periods = ["P_1", "P_5", "P_10"]
    number = np.repeat([int(t[1:]) for t in _TAGS_IN_TEXT_ORDER], len(dates)).astype(float)
    turnover = pd.DataFrame({p: number / 100 for p in periods}, index=index)
    returns = pd.DataFrame({p: number / 10 + i for i, p in enumerate(periods)}, index=index)
    spread = pd.DataFrame({p: np.linspace(0, 0.1 * (i + 1), 4) for i, p in enumerate(periods)},
                          index=dates)
    benchmark = pd.Series([0.0, 0.01, -0.02, 0.03], index=dates, name="000300.XSHG")
    return dict(quantile_turnover=turnover, quantile_returns=returns,
                top_minus_bottom_returns=spread, benchmark_return=benchmark)


def test_quantile_result_attributes(gontira, quantile_frames):
    empty = gontira.QuantileReturnAnalysisResult()
    assert empty.fig_name == "None.html"
    for name in ("quantile_turnover", "quantile_returns", "quantile_detail", "benchmark_return",
                 "top_minus_bottom_returns", "quantile_annualized_returns",
                 "quantile_excess_annualized_returns"):
        assert getattr(empty, name) is None
    assert not hasattr(empty, "quantile_excess_annulized_returns")
    excess = pd.DataFrame({"P_1": [0.1]})
    r = gontira.QuantileReturnAnalysisResult(*[None] * 6, excess, "q")
    assert r.quantile_excess_annualized_returns is excess and r.fig_name == "q.html"


def test_quantile_figures_order_titles_and_group_rows(gontira, calls, quantile_frames):
    result = gontira.QuantileReturnAnalysisResult(**quantile_frames, name="q")
    figs = result._figs()
    assert [f.title.text for f in figs] == [
        "分组多空收益率",
        "分组换手率 - P_1", "分组累积收益分析 - P_1",
        "分组换手率 - P_5", "分组累积收益分析 - P_5",
        "分组换手率 - P_10", "分组累积收益分析 - P_10",
    ]
    group_order = ["q1", "q2", "q3", "q4", "q5", "q6", "q7", "q8", "q9", "q10"]
    for call in calls:
        assert list(call.data.index) == group_order
        assert list(call.data.columns) == list(quantile_frames["quantile_returns"].index.levels[1])
    last = calls[-1].data
    assert last.loc["q10"].tolist() == [1.0 + 2] * 4


def test_quantile_benchmark_keeps_its_name(gontira, calls, outputs, quantile_frames):
    result = gontira.QuantileReturnAnalysisResult(**quantile_frames, name="q")
    stored = result.benchmark_return
    result.show()
    result.show()
    handed = [c for c in calls if c.builder == "quantile_factor_returns"]
    assert len(handed) == 6
    for call in handed:
        assert call.benchmark_name == "000300.XSHG"
        pd.testing.assert_series_equal(call.benchmark, stored)
    assert stored.name == "000300.XSHG"


def test_quantile_without_benchmark(gontira, calls, quantile_frames):
    quantile_frames["benchmark_return"] = None
    gontira.QuantileReturnAnalysisResult(**quantile_frames)._figs()
    assert all(c.kwargs["benchmark"] is None for c in calls
               if c.builder == "quantile_factor_returns")


def _check_line_chart(fig, title, columns):
    assert fig.title.text == title
    lines = fig.renderers
    assert [r.glyph.y for r in lines] == columns
    assert [r.glyph.line_color for r in lines] == list(Category20_20[:len(columns)])
    assert all(r.glyph.x == "datetime" and r.glyph.line_width == 2 for r in lines)
    assert [item.label.value for item in fig.legend[0].items] == columns
    assert fig.legend[0].location == "top_left" and fig.legend[0].background_fill_alpha == 0.4
    hover = fig.select_one(HoverTool)
    assert hover.formatters == {"@datetime": "datetime"}
    assert hover.tooltips == [("日期", "@datetime{%Y-%m-%d}")] + [
        (c, "@" + c + "{0.0000}") for c in columns]
    source = lines[0].data_source
    assert all(r.data_source is source for r in lines)
    assert {"datetime", *columns} <= set(source.data)


def test_quantile_spread_chart(gontira, quantile_frames):
    result = gontira.QuantileReturnAnalysisResult(**quantile_frames)
    fig = result._fig_top_minus_bottom_returns()
    _check_line_chart(fig, "分组多空收益率", ["P_1", "P_5", "P_10"])
    assert list(fig.renderers[0].data_source.data["P_10"]) == pytest.approx(
        [0, 0.1, 0.2, 0.3])


def test_quantile_more_than_twenty_periods_exhaust_the_colours(gontira, quantile_frames):
    spread = pd.DataFrame({"P_%d" % i: [0.0, 0.1] for i in range(1, 22)}, index=_dates(2))
    result = gontira.QuantileReturnAnalysisResult(top_minus_bottom_returns=spread)
    with pytest.raises(IndexError):
        result._fig_top_minus_bottom_returns()


# ---------------------------------------------------------------- factor return result

@pytest.mark.parametrize("values, expected", [
    ([0.0, 0.5, 0.2], 0.2),                            # 1 -> 1.5 -> 1.2
    ([0.0, 0.1, 0.2, 0.3], 0.0),                       # never below an earlier peak
    ([0.1, -0.45, 0.65, -0.12], 0.5),                  # 1.1 -> 0.55: half gone
    ([0.2, -1.0, -0.5], 1.0),                          # falls to nothing
    ([0.0, 0.5, 0.2, np.nan, -0.9], 0.2),              # the NaN ends the drawdown
    ([np.nan, 0.1, -0.5], np.nan),
])
def test_max_drawdown_on_the_wealth_curve(gontira, values, expected):
    frame = pd.DataFrame({"P_1": values}, index=_dates(len(values)))
    mdd = gontira.FactorReturnAnalysisResult(frame, "f").max_drawdown()
    assert list(mdd.index) == ["P_1"]
    if np.isnan(expected):
        assert np.isnan(mdd["P_1"])
    else:
        assert mdd["P_1"] == pytest.approx(expected, rel=1e-12)


def test_max_drawdown_is_cached_per_column(gontira):
    frame = pd.DataFrame({"P_1": [0.0, 0.5, 0.2], "P_5": [0.0, -0.2, 0.1]}, index=_dates(3))
    result = gontira.FactorReturnAnalysisResult(factor_returns=frame, name="f")
    assert result._mdd is None
    mdd = result.max_drawdown()
    assert mdd.to_dict() == pytest.approx({"P_1": 0.2, "P_5": 0.2})
    frame.iloc[:] = 0.0
    assert result.max_drawdown() is mdd


def test_factor_return_std(gontira):
    frame = pd.DataFrame({"P_1": [0.0, 0.1, 0.3, np.nan]}, index=_dates(4))
    result = gontira.FactorReturnAnalysisResult(frame, "f")
    mean = 0.4 / 3
    dev = sum((v - mean) ** 2 for v in [0.0, 0.1, 0.3])
    assert result.std()["P_1"] == pytest.approx(math.sqrt(dev / 2))
    assert result.std(ddof=0)["P_1"] == pytest.approx(math.sqrt(dev / 3))


def test_factor_return_chart(gontira):
    frame = pd.DataFrame({"P_1": [0.0, 0.01, 0.03], "P_5": [0.0, -0.01, 0.02]},
                         index=_dates(3))
    figs = gontira.FactorReturnAnalysisResult(frame, "f")._figs()
    assert len(figs) == 1
    _check_line_chart(figs[0], "因子收益率", ["P_1", "P_5"])
    assert list(figs[0].renderers[1].data_source.data["P_5"]) == [0.0, -0.01, 0.02]
    wide = pd.DataFrame({"P_%d" % i: [0.0] for i in range(1, 22)}, index=_dates(1))
    with pytest.raises(IndexError):
        gontira.FactorReturnAnalysisResult(wide, "f")._figs()


def test_factor_return_without_data(gontira):
    result = gontira.FactorReturnAnalysisResult()
    assert result.fig_name == "None.html"
    with pytest.raises(AttributeError):
        result.max_drawdown()


# ---------------------------------------------------------------- notebook road

_NOTEBOOK_CELLS = [
    "import velmora.analysis.gontira as gontira\nprint(gontira.USE_JUPYTER_NOTEBOOK)",
    "import pandas as pd\n"
    "returns = pd.DataFrame({'P_1': [0.0, 0.02, -0.01]},\n"
    "                       index=pd.bdate_range('2024-01-02', periods=3, name='datetime'))\n"
    "gontira.FactorReturnAnalysisResult(returns, name='step').show()",
]


def test_show_in_a_real_jupyter_kernel(tmp_path, monkeypatch):
    if not _REAL_PLOT:
        pytest.skip("the chart builders are not available to the kernel")
    from jupyter_cells import run_cells
    nb = run_cells(_NOTEBOOK_CELLS, tmp_path, monkeypatch)
    work = tmp_path / "work"

    outputs = [out for cell in nb.cells for out in cell.outputs]
    assert not [out for out in outputs if out.output_type == "error"]
    printed = "".join(out.text for out in nb.cells[0].outputs
                      if out.output_type == "stream" and out.name == "stdout")
    assert printed == "True\n"
    shown = [out for out in nb.cells[1].outputs
             if out.output_type == "display_data"
             and "application/vnd.bokehjs_exec.v0+json" in out.data]
    assert len(shown) == 1
    assert list(work.iterdir()) == []       # nothing written to a file


# ---------------------------------------------------------------- with the real builders

needs_plot = pytest.mark.skipif(not _REAL_PLOT, reason="the chart builders are not available")


@pytest.fixture(scope="module")
def chromium():
    try:
        import browser
    except ImportError:
        pytest.skip("the headless browser helper is not available")
    with browser.Browser() as b:
        yield b


def _full_results(gontira, quantile_frames, ic_frames):
    ic, p = ic_frames
    decay, industry = _decay_and_industry(ic)
    factor_returns = pd.DataFrame({"P_1": [0.0, 0.01, 0.03, 0.02], "P_5": [0.0, -0.01, 0.0, 0.02]},
                                  index=_dates(4))
    return {
        "ic_step": (gontira.ICAnalysisResult(ic, p, decay, industry, name="ic_step"), 6),
        "quantile_step": (gontira.QuantileReturnAnalysisResult(**quantile_frames,
                                                               name="quantile_step"), 7),
        "factor_step": (gontira.FactorReturnAnalysisResult(factor_returns, name="factor_step"), 1),
    }


@needs_plot
def test_benchmark_legend_on_every_chart(gontira, quantile_frames):
    import tessavo
    symbol = tessavo.instruments("000300.XSHG").symbol
    result = gontira.QuantileReturnAnalysisResult(**quantile_frames, name="q")
    legends = []
    for _ in range(2):
        for fig in result._figs()[2::2]:
            legends.append([item.label.value for item in fig.legend[0].items])
    assert legends == [["分组%d" % i for i in range(1, 11)] + ["基准（%s）" % symbol]] * 6
    assert result.benchmark_return.name == "000300.XSHG"


@needs_plot
def test_ic_charts_with_the_real_builders(gontira, ic_frames):
    ic, p = ic_frames
    decay, industry = _decay_and_industry(ic)
    result = gontira.ICAnalysisResult(ic, p, decay, industry, "ic")
    plain, rolled = result._figs(), result._figs(rolling=2)
    assert [f.title.text for f in plain] == [f.title.text for f in rolled] == [
        "IC 变化图 - P_1", "IC行业分布 - P_1", "IC衰减率 - P_1",
        "IC 变化图 - P_5", "IC行业分布 - P_5", "IC衰减率 - P_5"]
    # the rolling mean adds a line to each IC series chart, nothing else
    assert len(rolled[0].renderers) == len(plain[0].renderers) + 1
    assert [len(f.renderers) for f in rolled[1:3]] == [len(f.renderers) for f in plain[1:3]]


@needs_plot
def test_written_files_render_in_a_browser(gontira, quantile_frames, ic_frames, file_output,
                                           chromium):
    for step, (result, count) in _full_results(gontira, quantile_frames, ic_frames).items():
        result.show()
        page = chromium.render(file_output / (step + ".html"))
        assert page.errors == [], step
        assert len(page.plots) == count, step
        assert not [plot for plot in page.plots if plot.blank or plot.width < 100], step


@needs_plot
@pytest.mark.parametrize("window", [(1000, 800), (1920, 1080)], ids=["1000x800", "1920x1080"])
def test_written_pages_show_every_chart_and_legend(gontira, quantile_frames, ic_frames, file_output,
                                                   chromium, window):
    with chromium.window(*window):
        for step, (result, count) in _full_results(gontira, quantile_frames, ic_frames).items():
            result.show()
            page = chromium.render(file_output / (step + ".html"))
            assert page.errors == [] and len(page.plots) == count, step
            for plot in page.plots:
                # the window's width at the charts' own aspect: the page scrolls
                assert plot.width == pytest.approx(window[0], abs=20), (step, plot.title)
                assert plot.height == pytest.approx(plot.width / 2, abs=2), (step, plot.title)
                assert plot.legends_inside, (step, plot.title, plot.frame, plot.legends)


@needs_plot
def test_line_chart_hover_reads_its_fields(gontira, quantile_frames, file_output, chromium):
    result = gontira.QuantileReturnAnalysisResult(**quantile_frames, name="q")
    result.show()
    chromium.render(file_output / "q.html")
    # the spread chart's P_1 line at its third date
    day = pd.Timestamp(_dates(4)[2]).value / 1e6
    assert chromium.tooltips(day, 0.1 / 3 * 2, plot=0) == [
        "日期:\t2024-01-04\nP_1:\t0.0667\nP_5:\t0.1333\nP_10:\t0.2000"]
