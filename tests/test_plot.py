import copy
import importlib.util
import json
import pickle
import re
import types

import bokeh
import numpy as np
import pandas as pd
import pytest
import tessavo
from bokeh.models import (BasicTicker, BasicTickFormatter, ColorBar, FactorRange, HoverTool,
                          LinearAxis, LinearColorMapper, Range1d, Span)
from bokeh.palettes import Category20_20, Set1_5, Spectral6

import browser
import pelinor_support as support
from velmora.analysis import plot
from velmora.analysis.feluspa import AnalysisDataSource


# -- helpers -------------------------------------------------------------------------------

def glyphs(fig):
    return [r.glyph for r in fig.renderers]


def glyph_types(fig):
    return [type(g).__name__ for g in glyphs(fig)]


def legend_labels(fig):
    return [item.label.value for item in fig.legend.items]


def hover(fig):
    return fig.select_one(HoverTool)


def source_of(fig, i=0):
    return fig.renderers[i].data_source


def dates(n, start="2021-01-04", freq="D"):
    return pd.date_range(start, periods=n, freq=freq)


def quantile_frame(groups=5, n=30, start=0, seed=1):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.normal(0, 0.01, (groups, n)).cumsum(axis=1),
                        index=["q{}".format(i) for i in range(start, start + groups)],
                        columns=dates(n))


def set_attr(obj, name, value):
    # pandas objects warn on new attributes set the ordinary way
    object.__setattr__(obj, name, value)


def assert_house_background(fig):
    assert fig.background_fill_color == "#EFE8E2"
    assert fig.title.text_font_size == "12pt"
    assert fig.width == 600 and fig.height == 300
    assert fig.sizing_mode == "scale_width"


# -- module frame --------------------------------------------------------------------------

PUBLIC = ["np", "pd", "tessavo", "figure", "ColumnDataSource", "HoverTool",
          "DatetimeTickFormatter", "Span", "Range1d", "LinearAxis", "LinearColorMapper",
          "ColorBar", "BasicTicker", "PrintfTickFormatter", "Set1_5", "Spectral5", "Spectral6",
          "Category20_20", "bokeh", "NAME_MAPPING", "factor_distribute", "TOOLS",
          "factor_correlation", "factor_industry_distribute", "MARKET_CAP_LABELS",
          "factor_market_cap_distribute", "ic_series", "HEATMAP_COLORS", "ic_heatmap",
          "ic_histogram", "ic_industry_distribute", "ic_decay", "quantile_factor_returns",
          "top_bottom_spread_returns", "quantile_turnover"]


def test_star_import_binds_the_public_names_in_order():
    namespace = {}
    exec("from velmora.analysis.plot import *", namespace)
    bound = [k for k in namespace if k != "__builtins__"]
    assert bound == PUBLIC
    assert "_figure" not in namespace and "_ensure_column" not in namespace
    assert namespace["tessavo"] is tessavo and namespace["bokeh"] is bokeh
    assert not hasattr(plot, "__all__")
    for name in PUBLIC[20:]:
        if callable(namespace[name]):
            assert namespace[name].__doc__ is None


def test_tools_give_one_hover_tool():
    fig = plot._figure(tools=plot.TOOLS)
    assert len(fig.select(HoverTool)) == 1
    assert [type(t).__name__ for t in fig.tools] == [
        "HoverTool", "SaveTool", "PanTool", "BoxZoomTool", "ResetTool", "WheelZoomTool"]


def _plot_copy(monkeypatch, version):
    """A fresh copy of the module imported under another bokeh version string,
    with `figure` replaced by a recorder."""
    monkeypatch.setattr(bokeh, "__version__", version)
    found = importlib.util.spec_from_file_location("_velmora_plot_copy", plot.__file__)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    calls = []
    module.figure = lambda *args, **kwargs: calls.append((args, kwargs)) or "figure"
    return module, calls


@pytest.mark.parametrize("version, added", [
    ("3.9.2", {"sizing_mode": "scale_width"}),
    ("2.4.3", {"sizing_mode": "scale_width"}),
    ("0.12.10", {"sizing_mode": "scale_width"}),
    ("0.12.9", {"sizing_mode": "scale_width"}),     # string order, not release order
    ("0.9.3", {"sizing_mode": "scale_width"}),
    ("0.12.1", {"responsive": True}),
    ("0.12.0", {"responsive": True}),
    ("0.11.1", {"responsive": True}),
])
def test_figure_factory_follows_the_version_string(monkeypatch, version, added):
    module, calls = _plot_copy(monkeypatch, version)
    assert module._figure(title="t") == "figure"     # global `figure` looked up at call time
    assert calls == [((), {**added, "title": "t"})]


def test_figure_factory_keyword_given_twice(monkeypatch):
    module, calls = _plot_copy(monkeypatch, "2.4.3")
    with pytest.raises(TypeError):
        module._figure(title="t", sizing_mode="fixed")
    module, calls_old = _plot_copy(monkeypatch, "0.12.1")
    with pytest.raises(TypeError):
        module._figure(responsive=False)
    assert calls == [] and calls_old == []


def test_figure_factory_takes_both_size_spellings():
    old = plot._figure(plot_width=500, plot_height=200, title="t")
    new = plot._figure(width=500, height=200, title="t")
    for fig in (old, new):
        assert (fig.width, fig.height, fig.sizing_mode, fig.title.text) == (
            500, 200, "scale_width", "t")
    with pytest.raises(TypeError):
        plot._figure(plot_width=500, width=500)


def test_ensure_column_plain_columns_same_frame():
    frame = pd.DataFrame({"a": [1.0, 2.0]}, index=pd.Index([3, 4], name="old"))
    out = plot._ensure_column(frame)
    assert out is frame
    assert frame.index.name == "index"
    out = plot._ensure_column(df=frame)
    assert out is frame


def test_ensure_column_categorical_columns_copied():
    frame = pd.DataFrame([[1.0, 2.0]], columns=pd.CategoricalIndex(["q1", "q2"]),
                         index=pd.Index([0], name="old"))
    out = plot._ensure_column(frame)
    assert out is not frame
    assert not isinstance(out.columns, pd.CategoricalIndex)
    assert list(out.columns) == ["q1", "q2"] and out.index.name == "index"
    assert isinstance(frame.columns, pd.CategoricalIndex) and frame.index.name == "old"
    np.testing.assert_array_equal(out.values, frame.values)


def test_ensure_column_leaves_the_callers_columns_name():
    frame = quantile_frame(2, 3)
    frame.columns.name = "date"
    plot._ensure_column(frame.T)
    assert frame.columns.name == "date"


def test_ensure_column_errors():
    with pytest.raises(AttributeError):
        plot._ensure_column([1, 2])
    with pytest.raises(TypeError):
        plot._ensure_column()


# -- IC charts -----------------------------------------------------------------------------

def ic(n=40, seed=0, start="2021-01-04"):
    rng = np.random.default_rng(seed)
    return pd.Series(rng.normal(0.02, 0.1, n), index=dates(n, start), name="P_1")


def test_ic_series_default():
    series = ic(40)
    kept = series.copy()
    fig = plot.ic_series(series)
    assert fig.title.text == "IC 变化图"
    assert_house_background(fig)
    assert glyph_types(fig) == ["VBar", "Line"]
    bars, line = glyphs(fig)
    assert (bars.x, bars.top, bars.bottom) == ("date", "value", 0)
    assert bars.width == pytest.approx(0.8 * 39 * 86400 * 1000 / 40)
    assert bars.fill_color == "#1f77b4"                  # bokeh's default colour
    assert (line.x, line.y, line.line_color, line.line_width) == ("date", "rolling", "firebrick", 2)
    data = source_of(fig).data
    assert list(data) == ["date", "value", "rolling"]
    assert list(data["date"]) == list(series.index)
    np.testing.assert_array_equal(data["value"], series.values)
    np.testing.assert_array_equal(data["rolling"], series.rolling(12).mean().values)
    assert np.isnan(data["rolling"][:11]).all()
    assert legend_labels(fig) == ["IC", "滚动IC(n=12)"]
    assert fig.legend.location == "top_left" and fig.legend.background_fill_alpha == 0.4
    tool = hover(fig)
    assert tool.formatters == {"@date": "datetime"}
    assert tool.tooltips == [("日期", "@date{%Y-%m-%d}"), ("IC", "@value{0.0000}"),
                             ("滚动IC", "@rolling{0.0000}")]
    assert fig.xaxis[0].formatter.months == "%Y-%m"
    assert fig.xgrid.grid_line_color == "white" and fig.ygrid.grid_line_color == "white"
    pd.testing.assert_series_equal(series, kept)


@pytest.mark.parametrize("rolling", [None, 0])
def test_ic_series_without_rolling(rolling):
    fig = plot.ic_series(ic(10), title="IC 变化图 - 1", rolling=rolling)
    assert fig.title.text == "IC 变化图 - 1"
    assert glyph_types(fig) == ["VBar"]
    assert "rolling" not in source_of(fig).data
    assert len(hover(fig).tooltips) == 2
    assert legend_labels(fig) == ["IC"]


def test_ic_series_short_and_single():
    fig = plot.ic_series(ic(5), rolling=20)
    assert np.isnan(source_of(fig).data["rolling"]).all()
    assert glyph_types(fig) == ["VBar", "Line"]
    assert legend_labels(fig)[1] == "滚动IC(n=20)"
    assert glyphs(plot.ic_series(ic(1)))[0].width == 0


def test_ic_series_sorts_its_dates():
    series = ic(12)
    shuffled = series.iloc[np.random.default_rng(2).permutation(12)]
    kept = shuffled.copy()
    fig = plot.ic_series(shuffled)
    data = source_of(fig).data
    assert list(data["date"]) == list(series.index)
    np.testing.assert_array_equal(data["value"], series.values)
    np.testing.assert_array_equal(data["rolling"], series.rolling(12).mean().values)
    assert glyphs(fig)[0].width == pytest.approx(0.8 * 11 * 86400 * 1000 / 12)
    pd.testing.assert_series_equal(shuffled, kept)


def test_ic_series_rolling_line_passes_over_a_date_without_an_ic():
    series = ic(40)
    series.iloc[20] = np.nan                     # a constant cross-section: no IC
    data = source_of(plot.ic_series(series)).data
    assert np.isnan(data["rolling"][:11]).all() and not np.isnan(data["rolling"][11:]).any()
    # each window averages the dates in it that have an IC
    want = [series.iloc[end - 11:end + 1].mean() for end in range(11, 40)]
    np.testing.assert_allclose(data["rolling"][11:], want, rtol=1e-15, atol=1e-15)
    # the windows without the date are pandas' plain rolling mean
    plain = series.rolling(12).mean().to_numpy()
    np.testing.assert_array_equal(data["rolling"][11:20], plain[11:20])
    np.testing.assert_array_equal(data["rolling"][32:], plain[32:])


def test_ic_series_errors():
    with pytest.raises((AttributeError, TypeError)):
        plot.ic_series(pd.Series([0.1, 0.2], index=[1, 2]))


def test_ic_decay():
    decay = pd.Series(np.linspace(0.05, 0.0, 20))
    kept = decay.copy()
    fig = plot.ic_decay(decay)
    assert fig.title.text == "IC衰减率"
    assert_house_background(fig)
    assert glyph_types(fig) == ["VBar"]
    bars = glyphs(fig)[0]
    assert (bars.x, bars.top, bars.bottom, bars.width) == ("period", "value", 0, 0.5)
    assert bars.fill_color == "purple" and bars.line_color == "purple"
    data = source_of(fig).data
    assert list(data["period"]) == list(range(1, 21))
    np.testing.assert_array_equal(data["value"], decay.values)
    assert hover(fig).tooltips == [("滞后期数", "@period"), ("衰减率", "@value{0.0000}")]
    assert fig.ygrid.grid_line_color == "white" and fig.xgrid.grid_line_color != "white"
    assert len(fig.legend) == 0
    assert fig.xaxis[0].formatter.__class__.__name__ != "DatetimeTickFormatter"
    assert plot.ic_decay(decay, title="IC衰减率 - 5").title.text == "IC衰减率 - 5"
    pd.testing.assert_series_equal(decay, kept)


def test_ic_decay_index_without_addition():
    with pytest.raises(TypeError):
        plot.ic_decay(pd.Series([0.1], index=["a"]))


INDUSTRIES = ["银行", "医药生物", "电子"]


def test_ic_industry_distribute():
    distribute = pd.Series([0.05, -0.02, 0.01], index=INDUSTRIES)
    kept = distribute.copy()
    fig = plot.ic_industry_distribute(distribute, "IC 行业分布")
    assert fig.title.text == "IC 行业分布"
    assert_house_background(fig)
    assert isinstance(fig.x_range, FactorRange) and list(fig.x_range.factors) == INDUSTRIES
    data = source_of(fig).data
    assert list(data["index"]) == [1, 2, 3]
    assert list(data["industry"]) == INDUSTRIES
    np.testing.assert_array_equal(data["value"], distribute.values)
    bars = glyphs(fig)[0]
    # bars stand at their industry labels
    assert (bars.x, bars.top, bars.width) == ("industry", "value", 0.4)
    assert (bars.fill_color, bars.fill_alpha, bars.line_alpha) == ("firebrick", 0.7, 0.7)
    assert fig.xaxis[0].major_label_orientation == np.pi / 2
    assert fig.xaxis[0].major_label_overrides == {0: "银行", 1: "医药生物", 2: "电子"}
    assert hover(fig).tooltips == [("申万一级", "@industry"), ("IC", "@value{0.0000}")]
    assert fig.xgrid.grid_line_color == "white" and fig.ygrid.grid_line_color == "white"
    assert len(fig.legend) == 0
    pd.testing.assert_series_equal(distribute, kept)


def test_ic_industry_distribute_leaves_out_industries_without_an_ic():
    distribute = pd.Series([np.nan, 0.05, np.nan, -0.02], index=["农林牧渔", INDUSTRIES[0], "医药", INDUSTRIES[1]])
    set_attr(distribute, "industry", "citics_2019")
    kept = distribute.copy()
    fig = plot.ic_industry_distribute(distribute, "t")
    assert list(fig.x_range.factors) == INDUSTRIES[:2]
    data = source_of(fig).data
    assert list(data["index"]) == [1, 2] and list(data["industry"]) == INDUSTRIES[:2]
    np.testing.assert_array_equal(data["value"], [0.05, -0.02])
    assert fig.xaxis[0].major_label_overrides == {0: "银行", 1: "医药生物"}
    assert hover(fig).tooltips[0] == ("中信一级", "@industry")
    pd.testing.assert_series_equal(distribute, kept)


@pytest.mark.parametrize("source, header", [
    ("sws", "申万一级"), ("citics_2019", "中信一级"),
    # the caller's own classification is no source's
    ({"000001.XSHE": "银行"}, "自定义行业"), (pd.Series({"000001.XSHE": "银行"}), "自定义行业"),
])
def test_ic_industry_distribute_header(source, header):
    distribute = pd.Series([0.05, -0.02], index=INDUSTRIES[:2])
    set_attr(distribute, "industry", source)
    fig = plot.ic_industry_distribute(distribute, "t")
    assert hover(fig).tooltips[0] == (header, "@industry")


def test_ic_industry_distribute_unknown_source():
    distribute = pd.Series([0.05], index=INDUSTRIES[:1])
    set_attr(distribute, "industry", "jy")
    with pytest.raises(KeyError):
        plot.ic_industry_distribute(distribute, "t")


KEEPS = {
    "copy": lambda s: s.copy(),
    "copy.copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle": lambda s: pickle.loads(pickle.dumps(s)),
}
HEADERS = [("sws", "申万一级"), ("citics_2019", "中信一级"), ("custom", "自定义行业")]


@pytest.mark.parametrize("keep", list(KEEPS))
@pytest.mark.parametrize("source, header", HEADERS)
def test_ic_industry_distribute_header_from_attrs(source, header, keep):
    distribute = pd.Series([0.05, -0.02], index=INDUSTRIES[:2])
    distribute.attrs["industry"] = source
    fig = plot.ic_industry_distribute(KEEPS[keep](distribute), "t")
    assert hover(fig).tooltips[0] == (header, "@industry")
    # the frame's classification reaches a column's chart
    frame = pd.DataFrame({"P_1": distribute.values}, index=distribute.index)
    frame.attrs["industry"] = source
    fig = plot.ic_industry_distribute(KEEPS[keep](frame)["P_1"], "t")
    assert hover(fig).tooltips[0] == (header, "@industry")


def _page_tooltips(page):
    """The tooltips of every hover tool in a written page's document."""
    found = []

    def walk(node):
        if isinstance(node, dict):
            if node.get("name") == "HoverTool":
                found.append(node["attributes"]["tooltips"])
            for value in node.values():
                walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)

    for text in re.findall(r'<script type="application/json" id="[^"]*">\s*(.*?)\s*</script>', page, re.S):
        walk(json.loads(text))
    return found


def _industry_headers(figs):
    return [hover(f).tooltips[0][0] for f in figs if f.title.text.startswith("IC行业分布")]


@pytest.mark.parametrize("classification, header", [
    ("citics_2019", "中信一级"),
    ("sws", "申万一级"),
    ({"000000.XSHE": "银行", "000001.XSHE": "银行", "000002.XSHE": "电子"}, "自定义行业"),
    (pd.Series({"000000.XSHE": "银行", "000001.XSHE": "银行", "000002.XSHE": "电子"}), "自定义行业"),
])
def test_pipeline_industry_chart_names_its_classification(monkeypatch, classification, header):
    from velmora.analysis import dorvash

    rng = np.random.default_rng(11)
    index = pd.bdate_range("2024-01-02", periods=12, name="datetime")
    codes = pd.Index(["{:06d}.XSHE".format(i) for i in range(4)], name="order_book_id")
    factor = pd.DataFrame(rng.standard_normal((12, 4)), index=index, columns=codes)
    returns = pd.DataFrame(rng.normal(0, 0.02, (12, 4)), index=index, columns=codes)

    def load(order_book_ids, dates, source):
        # a source's table: the instruments' industries on every date
        names = pd.Series(["银行", "银行", "电子", "电子"], index=codes)
        pairs = pd.MultiIndex.from_product([dates, order_book_ids], names=["datetime", "order_book_id"])
        return pd.Series(names.reindex(pairs.get_level_values(1)).to_numpy(), index=pairs)

    monkeypatch.setattr(dorvash, "_load_industry_data", load)
    result = dorvash.ICAnalysis(industry_classification=classification).analysis(factor, returns, [1, 2])
    kept = result.ic_industry_distribute.copy()
    for shown in (result, copy.deepcopy(result), pickle.loads(pickle.dumps(result))):
        assert _industry_headers(shown._figs()) == [header, header]
    # the field holds the same industries and IC
    pd.testing.assert_frame_equal(result.ic_industry_distribute, kept)
    assert result.ic_industry_distribute.industry is classification


class _OwnReader(support.StubSource, AnalysisDataSource):
    """The stub's answers, but the industry tags of the data source's own reader."""
    get_industry_tag = AnalysisDataSource.get_industry_tag


class _UserTags(support.StubSource, AnalysisDataSource):
    """A data source whose get_industry_tag gives the user's own sectors."""


def _stub_with_a_source_name(*args):
    # a private class attribute names no classification of the tags it gives
    source = support.StubSource(*args)
    source._industry_source = "citics_2019"
    return source


def _one_call(monkeypatch, make_source):
    """The one-call analysis on a small hand-made source."""
    from velmora.analysis import pelinor

    dates = pd.DatetimeIndex(tessavo.get_trading_dates("2024-03-04", "2024-03-15"))
    codes = ["000001.XSHE", "000002.XSHE", "600000.XSHG", "600001.XSHG"]
    rng = np.random.default_rng(7)
    returns = np.vstack([np.zeros(4), rng.normal(0, 0.02, (len(dates) - 1, 4))])
    prices = pd.DataFrame(10.0 * np.cumprod(1 + returns, axis=0), index=dates, columns=codes)
    monkeypatch.setattr(tessavo, "all_instruments", lambda *a, **k: support.stock_table(codes))
    source = make_source(dates, prices, dict(zip(codes, ["A", "A", "B", "B"])))
    factor = pd.DataFrame(rng.standard_normal((len(dates), 4)), index=dates, columns=codes)
    return pelinor.factor_analysis(factor, source, 1, shift=0, quantile=2)


@pytest.fixture
def one_call(monkeypatch):
    """The one-call analysis on CITICS tags of the data source's own reader."""
    return _one_call(monkeypatch, _OwnReader)


@pytest.mark.parametrize("make_source, header", [
    (_OwnReader, "中信一级"),
    (_UserTags, "自定义行业"),
    (support.StubSource, "自定义行业"),
    (_stub_with_a_source_name, "自定义行业"),
], ids=["own reader", "subclass", "duck-typed", "duck-typed with a source name"])
def test_one_call_industry_chart_names_where_the_tags_came_from(monkeypatch, make_source, header):
    result = _one_call(monkeypatch, make_source)
    industries = result.ic_industry_distribute
    assert hover(plot.ic_industry_distribute(industries, "t")).tooltips[0] == (header, "@industry")
    # the frame of the same industries names them alike
    frame = pd.DataFrame({"P_1": industries})
    frame.attrs = dict(industries.attrs)
    assert hover(plot.factor_industry_distribute(frame, "t")).tooltips[0] == (header, "@industry")
    if make_source is not _OwnReader:
        assert sorted(industries.index) == ["A", "B"]


@pytest.mark.parametrize("keep", ["fresh", "deepcopy", "pickle", "field copy", "field pickle"])
def test_one_call_industry_chart_keeps_its_classification(one_call, tmp_path, keep):
    from velmora.analysis import pelinor

    result = {
        "fresh": lambda r: r,
        "deepcopy": copy.deepcopy,
        "pickle": lambda r: pickle.loads(pickle.dumps(r)),
        "field copy": lambda r: r._replace(ic_industry_distribute=r.ic_industry_distribute.copy()),
        "field pickle": lambda r: r._replace(
            ic_industry_distribute=pickle.loads(pickle.dumps(r.ic_industry_distribute))),
    }[keep](one_call)
    assert isinstance(result, pelinor.FactorAnalysisResult)
    fig = plot.ic_industry_distribute(result.ic_industry_distribute, "IC 行业分布")
    assert hover(fig).tooltips[0] == ("中信一级", "@industry")
    # the page the result writes names the classification too
    result.save_figs(to=str(tmp_path / "fa"))
    page = (tmp_path / "fa_ic_industry_distribute.html").read_text(encoding="utf-8")
    assert _page_tooltips(page) == [[["中信一级", "@industry"], ["IC", "@value{0.0000}"]]]
    pd.testing.assert_series_equal(result.ic_industry_distribute, one_call.ic_industry_distribute)


# -- quantile charts -----------------------------------------------------------------------

def check_group_lines(fig, frame_index):
    lines = glyphs(fig)
    assert all(type(g).__name__ == "Line" for g in lines)
    for i, (glyph, q) in enumerate(zip(lines, frame_index)):
        assert (glyph.x, glyph.y, glyph.line_width) == ("index", q, 2)
        assert glyph.line_color == Category20_20[i % 20]


@pytest.mark.parametrize("builder", [plot.quantile_turnover, plot.quantile_factor_returns])
@pytest.mark.parametrize("start", [0, 1])
def test_group_legends_count_by_position(builder, start):
    frame = quantile_frame(5, 10, start=start)
    fig = builder(frame)
    assert legend_labels(fig) == ["分组{}".format(i) for i in range(1, 6)]
    check_group_lines(fig, frame.index)
    tool = hover(fig)
    assert tool.formatters == {"@index": "datetime"}
    assert tool.tooltips == [("日期", "@index{%Y-%m-%d}")] + [
        ("分组{}".format(i + 1), "@{{q{}}}{{0.0000}}".format(i + start)) for i in range(5)]
    assert_house_background(fig)
    assert fig.xaxis[0].formatter.months == "%Y-%m"
    assert fig.xgrid.grid_line_color == "white" and fig.ygrid.grid_line_color == "white"
    assert fig.legend.location == "top_left" and fig.legend.background_fill_alpha == 0.4


@pytest.mark.parametrize("builder", [plot.quantile_turnover, plot.quantile_factor_returns])
def test_group_source_and_colours_cycle(builder):
    frame = quantile_frame(21, 8)
    expected = frame.copy()
    fig = builder(frame)
    data = source_of(fig).data
    assert list(data) == ["index"] + list(frame.index)
    np.testing.assert_array_equal(pd.DatetimeIndex(data["index"]), expected.columns)
    for q in frame.index:
        np.testing.assert_array_equal(data[q], expected.loc[q].values)
    assert glyphs(fig)[20].line_color == Category20_20[0]
    assert len(set(fig.renderers[i].data_source for i in range(21))) == 1


@pytest.mark.parametrize("builder", [plot.quantile_turnover, plot.quantile_factor_returns])
def test_group_charts_leave_the_callers_frame(builder):
    frame = pd.DataFrame([[0.1, 0.2], [0.3, 0.4]], index=[1, 2], columns=dates(2))
    frame.columns.name = "date"
    before = frame.copy()
    fig = builder(frame)
    pd.testing.assert_frame_equal(frame, before)
    assert list(source_of(fig).data) == ["index", "1", "2"]
    check_group_lines(fig, ["1", "2"])


def test_quantile_turnover_titles():
    assert plot.quantile_turnover(quantile_frame()).title.text == "分组换手率"
    assert plot.quantile_turnover(quantile_frame(), title="分组换手率 - 1").title.text == \
        "分组换手率 - 1"
    assert plot.quantile_factor_returns(quantile_frame()).title.text == "分组累积收益分析"


@pytest.fixture
def instruments(monkeypatch):
    asked = []
    known = {"000300.XSHG": types.SimpleNamespace(symbol="沪深300")}

    def fake(code):
        asked.append(code)
        return known.get(code)
    monkeypatch.setattr(tessavo, "instruments", fake)
    return asked


def test_quantile_factor_returns_without_benchmark(instruments):
    frame = quantile_frame(3, 5)
    fig = plot.quantile_factor_returns(frame, None, "t")
    assert instruments == []
    assert len(frame) == 3
    assert "benchmark" not in source_of(fig).data


def test_quantile_factor_returns_with_benchmark(instruments):
    frame = quantile_frame(3, 6)
    benchmark = pd.Series(np.linspace(0, 0.05, 6), index=frame.columns, name="000300.XSHG")
    fig = plot.quantile_factor_returns(frame, benchmark, "分组累积收益分析 - 1")
    assert instruments == ["000300.XSHG"]
    assert benchmark.name == "000300.XSHG"
    assert list(frame.index) == ["q0", "q1", "q2"]                 # no row added
    assert legend_labels(fig) == ["分组1", "分组2", "分组3", "基准（沪深300）"]
    check_group_lines(fig, ["q0", "q1", "q2", "benchmark"])
    np.testing.assert_array_equal(source_of(fig).data["benchmark"], benchmark.values)
    assert hover(fig).tooltips[-1] == ("基准", "@{benchmark}{0.0000}")
    assert len(hover(fig).tooltips) == 5

    # the caller's series keeps its code: a second chart is the same
    fig = plot.quantile_factor_returns(frame, benchmark)
    assert instruments == ["000300.XSHG"] * 2
    assert legend_labels(fig)[-1] == "基准（沪深300）"


def test_quantile_factor_returns_unknown_benchmark_code(instruments):
    benchmark = pd.Series([0.01] * 4, index=dates(4), name="999999.XSHG")
    fig = plot.quantile_factor_returns(quantile_frame(2, 4), benchmark)
    assert legend_labels(fig)[-1] == "基准（999999_XSHG）"


def test_quantile_factor_returns_benchmark_widens_the_dates(instruments):
    frame = quantile_frame(2, 4)                       # 2021-01-04 .. 01-07
    benchmark = pd.Series([0.01, 0.02, 0.03], index=pd.DatetimeIndex(
        ["2021-01-02", "2021-01-05", "2021-01-09"]), name="000300.XSHG")
    fig = plot.quantile_factor_returns(frame, benchmark)
    data = source_of(fig).data
    union = frame.columns.union(benchmark.index)
    np.testing.assert_array_equal(pd.DatetimeIndex(data["index"]), union)   # sorted
    assert np.isnan(data["q0"][[0, -1]]).all()
    np.testing.assert_array_equal(data["q0"][1:5], frame.loc["q0"].values)
    np.testing.assert_array_equal(data["benchmark"][[0, 2, 5]], [0.01, 0.02, 0.03])
    assert np.isnan(data["benchmark"][[1, 3, 4]]).all()


def test_quantile_factor_returns_real_client_symbol():
    code = "000300.XSHG"
    symbol = tessavo.instruments(code).symbol
    benchmark = pd.Series([0.01] * 4, index=dates(4), name=code)
    fig = plot.quantile_factor_returns(quantile_frame(2, 4), benchmark)
    assert legend_labels(fig)[-1] == "基准（{}）".format(symbol)


def test_quantile_factor_returns_other_row_without_benchmark(instruments):
    frame = quantile_frame(2, 4).rename(index={"q1": "market"})
    fig = plot.quantile_factor_returns(frame)
    assert legend_labels(fig) == ["分组1", "基准（market）"]
    assert hover(fig).tooltips[-1] == ("基准", "@{market}{0.0000}")
    assert instruments == []


def test_spread_returns():
    frame = pd.DataFrame([[0.02, -0.01, 0.03, np.nan], [0.0, 0.0, 0.01, 0.01],
                          [0.01, 0.01, -0.02, 0.02]], index=["q1", "q2", "q3"],
                         columns=dates(4, freq="W"))
    kept = frame.copy()
    fig = plot.top_bottom_spread_returns(frame)
    assert fig.title.text == "高低分组收益分析"
    assert fig.toolbar_location == "above"
    assert_house_background(fig)
    diff = frame.iloc[0] - frame.iloc[-1]
    cumulative = (diff + 1).cumprod() - 1
    data = source_of(fig).data
    assert list(data) == ["date", "diff", "cumulative"]
    np.testing.assert_array_equal(data["diff"], diff.values)
    np.testing.assert_array_equal(data["cumulative"], cumulative.values)
    assert glyph_types(fig) == ["VBar", "Line"]
    bars, line = glyphs(fig)
    assert (bars.x, bars.top, bars.bottom) == ("date", "diff", 0)
    assert bars.width == pytest.approx(0.7 * 21 * 86400 * 1000 / 4)
    assert (bars.fill_color, bars.fill_alpha) == (Spectral6[-1], 0.7)
    assert fig.renderers[0].y_range_name == "default"
    assert (line.x, line.y, line.line_color, line.line_width) == (
        "date", "cumulative", "navy", 2)
    assert fig.renderers[1].y_range_name == "Cumulative Returns"
    assert isinstance(fig.y_range, Range1d)
    assert (fig.y_range.start, fig.y_range.end) == (diff.min() * 1.1, diff.max() * 1.1)
    extra = fig.extra_y_ranges["Cumulative Returns"]
    assert (extra.start, extra.end) == (cumulative.min() * 1.1, cumulative.max() * 1.1)
    right = [a for a in fig.right if isinstance(a, LinearAxis)]
    assert len(right) == 1 and right[0].y_range_name == "Cumulative Returns"
    assert right[0].axis_label is None
    assert legend_labels(fig) == ["高低分组收益差值", "高低分组累积收益"]
    tool = hover(fig)
    assert tool.formatters == {"@date": "datetime"}
    assert tool.tooltips == [("日期", "@date{%Y-%m-%d}"), ("高低分组收益差值", "@diff{0.0000}"),
                             ("高低分组累积收益", "@cumulative{0.0000}")]
    pd.testing.assert_frame_equal(frame, kept)


@pytest.mark.parametrize("rows, left, right", [
    ([[0.01, 0.02, 0.03], [0.0, 0.0, 0.0]], (0, 0.03 * 1.1), None),
    ([[-0.01, -0.02, -0.03], [0.0, 0.0, 0.0]], (-0.03 * 1.1, 0), None),
    ([[0.01, 0.02, 0.03]], (0, 0), (0, 0)),
    ([[np.nan, np.nan, np.nan], [0.0, 0.0, 0.0]], (0, 0), (0, 0)),
])
def test_spread_ranges(rows, left, right):
    frame = pd.DataFrame(rows, columns=dates(3))
    fig = plot.top_bottom_spread_returns(frame)
    assert (fig.y_range.start, fig.y_range.end) == pytest.approx(left)
    if right is not None:
        extra = fig.extra_y_ranges["Cumulative Returns"]
        assert (extra.start, extra.end) == right


def test_spread_one_row_one_date_and_errors():
    fig = plot.top_bottom_spread_returns(pd.DataFrame([[0.01, 0.02]], columns=dates(2)))
    assert list(source_of(fig).data["cumulative"]) == [0, 0]
    assert glyphs(plot.top_bottom_spread_returns(
        pd.DataFrame([[0.01], [0.02]], columns=dates(1))))[0].width == 0
    with pytest.raises(IndexError):
        plot.top_bottom_spread_returns(pd.DataFrame(columns=dates(2), dtype=float))


# -- IC distribution charts ----------------------------------------------------------------

def test_ic_histogram():
    series = ic(200)
    series.iloc[[3, 50]] = np.nan
    kept = series.copy()
    fig = plot.ic_histogram(series)
    values = series.dropna()
    mu, sigma = values.mean(), values.std()
    assert fig.title.text == "IC频率分布图(mu={:.2f}, sigma={:.2f})".format(mu, sigma)
    assert_house_background(fig)
    assert fig.ygrid.grid_line_color == "white"
    assert glyph_types(fig) == ["Quad", "Line"]
    quad, line = glyphs(fig)
    assert (quad.top, quad.bottom, quad.left, quad.right) == ("hist", "bottom", "left", "right")
    assert (quad.fill_color, quad.line_color, quad.fill_alpha) == (Spectral6[-2], "firebrick", 0.7)
    assert (line.x, line.y, line.line_color, line.line_width, line.line_alpha) == (
        "x", "pdf", "purple", 2, 0.7)

    hist, edges = np.histogram(values, density=True, bins="auto")
    bins = source_of(fig, 0).data
    assert list(bins) == ["interval", "point", "hist", "bottom", "left", "right"]
    np.testing.assert_array_equal(bins["hist"], hist)
    np.testing.assert_array_equal(bins["left"], edges[:-1])
    np.testing.assert_array_equal(bins["right"], edges[1:])
    assert np.sum(hist * np.diff(edges)) == pytest.approx(1)
    assert list(bins["interval"]) == [(round(a, 3), round(b, 3))
                                      for a, b in zip(edges[:-1], edges[1:])]
    curve = source_of(fig, 1).data
    assert list(curve) == ["x", "pdf"] and len(curve["x"]) == 1000
    assert curve["x"][0] == values.min() - 0.05 and curve["x"][-1] == values.max() + 0.05
    expected = 1 / (sigma * np.sqrt(2 * np.pi)) * np.exp(-(curve["x"] - mu) ** 2 / (2 * sigma ** 2))
    np.testing.assert_allclose(curve["pdf"], expected, rtol=1e-12)
    # the hover's PDF is the drawn curve at each bin's centre
    centres = (edges[:-1] + edges[1:]) / 2
    np.testing.assert_allclose(
        bins["point"], 1 / (sigma * np.sqrt(2 * np.pi)) * np.exp(-(centres - mu) ** 2 / (2 * sigma ** 2)),
        rtol=1e-12)
    np.testing.assert_allclose(bins["point"], np.interp(centres, curve["x"], curve["pdf"]), rtol=1e-3)

    spans = [s for s in fig.center if isinstance(s, Span)]
    assert len(spans) == 1
    span = spans[0]
    assert (span.location, span.dimension, span.line_color, span.line_dash, span.line_width) \
        == (pytest.approx(mu), "height", "white", [6], 3)
    tools = fig.select(HoverTool)
    assert len(tools) == 1
    # the bars' heights are densities, and the hover says so
    assert tools[0].tooltips == [("IC", "(@interval)"), ("PDF", "@point{0.000}"), ("密度", "@hist")]
    # the fields are the bars': the curve has no tooltip
    assert tools[0].renderers == [fig.renderers[0]]
    pd.testing.assert_series_equal(series, kept)


def test_ic_histogram_title_and_rounding():
    a = 0.1 / np.sqrt(2)
    fig = plot.ic_histogram(pd.Series([0.0234 - a, 0.0234 + a]))
    assert fig.title.text == "IC频率分布图(mu=0.02, sigma=0.10)"
    fig = plot.ic_histogram(pd.Series([-0.05234, 0.01, 0.2]))
    assert source_of(fig).data["interval"][0][0] == -0.052


def test_ic_histogram_hover_reads_the_curve_where_the_bins_stand():
    # bins far from the span's ends: a line between the curve's ends is near 0 there
    series = pd.Series(np.r_[np.full(20, 0.01), np.full(60, 0.02), np.full(20, 0.03)])
    fig = plot.ic_histogram(series)
    bins = source_of(fig, 0).data
    mu, sigma = series.mean(), series.std()
    centres = (bins["left"] + bins["right"]) / 2
    expected = 1 / (sigma * np.sqrt(2 * np.pi)) * np.exp(-(centres - mu) ** 2 / (2 * sigma ** 2))
    np.testing.assert_allclose(bins["point"], expected, rtol=1e-12)
    assert bins["point"].max() > 40      # the curve's peak, not its tails
    # the middle bin holds 60 % of the dates: its height is that share over its width
    middle = int(np.argmax(bins["hist"]))
    width = bins["right"][middle] - bins["left"][middle]
    assert bins["hist"][middle] * width == pytest.approx(0.6)
    assert hover(fig).tooltips[2] == ("密度", "@hist")


def test_ic_histogram_one_value():
    fig = plot.ic_histogram(pd.Series([np.nan, 0.03, np.nan]))
    assert fig.title.text.endswith("sigma=nan)")
    assert not np.isfinite(source_of(fig, 1).data["pdf"]).any()
    assert not np.isfinite(source_of(fig, 0).data["point"]).any()
    spans = [s for s in fig.center if isinstance(s, Span)]
    assert len(spans) == 1 and spans[0].location == pytest.approx(0.03)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("series", [pd.Series([np.nan, np.nan]), pd.Series([], dtype=float)])
def test_ic_histogram_no_value(series):
    fig = plot.ic_histogram(series)
    assert fig.title.text == "IC频率分布图(mu=nan, sigma=nan)"
    assert not [s for s in fig.center if isinstance(s, Span)]
    assert len(source_of(fig, 0).data["hist"]) == 0


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_ic_histogram_infinite():
    with pytest.raises(ValueError):
        plot.ic_histogram(pd.Series([0.1, np.inf, 0.2]))


def heat_series():
    index = pd.date_range("2017-03-01", "2019-02-28", freq="B")
    rng = np.random.default_rng(3)
    return pd.Series(rng.normal(0.02, 0.1, len(index)), index=index)


def test_ic_heatmap():
    series = heat_series()
    kept = series.copy()
    fig = plot.ic_heatmap(series)
    assert fig.title.text == "IC 热度图 (2017-2019)"
    assert list(fig.x_range.factors) == [str(m) for m in range(1, 13)]
    assert list(fig.y_range.factors) == ["2017", "2018", "2019"]
    assert fig.toolbar_location == "above"
    assert (fig.width, fig.height, fig.sizing_mode) == (600, 300, "scale_width")
    assert fig.below and not fig.above[:0]
    data = source_of(fig).data
    assert list(data) == ["year", "month", "ic"]
    monthly = series.groupby(series.index.to_period("M")).mean()
    assert len(data["ic"]) == 24
    np.testing.assert_allclose(data["ic"], monthly.values, rtol=1e-14)
    assert data["year"][:2] == ["2017", "2017"] and data["month"][:2] == ["3", "4"]
    assert data["year"][-1] == "2019" and data["month"][-1] == "2"

    assert glyph_types(fig) == ["Rect"]
    rect = glyphs(fig)[0]
    assert (rect.x, rect.y, rect.width, rect.height, rect.line_color) == (
        "month", "year", 1, 1, "white")
    mapper = rect.fill_color.transform
    assert rect.fill_color.field == "ic"
    assert isinstance(mapper, LinearColorMapper)
    assert list(mapper.palette) == plot.HEATMAP_COLORS
    assert mapper.low is None and mapper.high is None

    bars = [c for c in fig.right if isinstance(c, ColorBar)]
    assert len(bars) == 1
    bar = bars[0]
    assert bar.color_mapper is mapper
    assert isinstance(bar.ticker, BasicTicker) and bar.ticker.desired_num_ticks == 11
    # raw IC fractions, as the hover shows them: no percent sign, and as many decimals as
    # tell the ticks apart
    assert isinstance(bar.formatter, BasicTickFormatter)
    assert (bar.formatter.precision, bar.formatter.use_scientific) == ("auto", False)
    assert (bar.label_standoff, bar.major_label_text_font_size, bar.border_line_color,
            tuple(bar.location)) == (6, "5pt", None, (0, 0))
    tool = hover(fig)
    # braced fields: a name followed by text is still that name
    assert tool.tooltips == [("日期", "@{year}年@{month}月"), ("IC值", "@ic{0.00}")]
    assert fig.xaxis[0].major_label_text_font_size == "10pt"
    assert fig.yaxis[0].major_label_text_font_size == "10pt"
    pd.testing.assert_series_equal(series, kept)


def test_ic_heatmap_gaps_and_one_year():
    index = pd.DatetimeIndex(["2019-03-04", "2019-03-05", "2019-05-06", "2019-11-01",
                              "2019-11-04"])
    series = pd.Series([0.02, 0.0424, np.nan, 0.01, 0.03], index=index)
    fig = plot.ic_heatmap(series)
    assert fig.title.text == "IC 热度图 (2019-2019)"
    assert list(fig.y_range.factors) == ["2019"]
    assert list(fig.x_range.factors) == ["3", "5", "11"]       # by number, not as text
    data = source_of(fig).data
    assert data["month"] == ["3", "5", "11"]
    assert data["ic"][0] == pytest.approx(0.0312) and np.isnan(data["ic"][1])


def test_ic_heatmap_time_of_day_groups_apart():
    index = pd.DatetimeIndex(["2019-03-04 00:00", "2019-03-05 15:00"])
    data = source_of(plot.ic_heatmap(pd.Series([0.1, 0.2], index=index))).data
    assert data["month"] == ["3", "3"] and list(data["ic"]) == [0.1, 0.2]


def test_ic_heatmap_errors():
    with pytest.raises((AttributeError, TypeError)):
        plot.ic_heatmap(pd.Series([0.1], index=[1]))


_NO_DATES = pd.DatetimeIndex([])
EMPTY = {
    "ic_series": (lambda: plot.ic_series(pd.Series([], dtype=float, index=_NO_DATES)),
                  "IC 变化图"),
    "ic_heatmap": (lambda: plot.ic_heatmap(pd.Series([], dtype=float, index=_NO_DATES)),
                   "IC 热度图"),
    "factor_distribute no dates": (lambda: plot.factor_distribute(
        pd.DataFrame(columns=["a", "b"], index=_NO_DATES, dtype=float)), "因子分布箱形图"),
    "factor_distribute nothing": (lambda: plot.factor_distribute(
        pd.DataFrame(index=_NO_DATES)), "因子分布箱形图"),
    "top_bottom_spread_returns": (lambda: plot.top_bottom_spread_returns(
        pd.DataFrame(index=["q1"], dtype=float)), "高低分组收益分析"),
    "quantile_factor_returns": (lambda: plot.quantile_factor_returns(
        pd.DataFrame(columns=_NO_DATES, dtype=float)), "分组累积收益分析"),
    "quantile_turnover": (lambda: plot.quantile_turnover(pd.DataFrame()), "分组换手率"),
    "ic_histogram": (lambda: plot.ic_histogram(pd.Series([], dtype=float, index=_NO_DATES)),
                     "IC频率分布图(mu=nan, sigma=nan)"),
}


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("name", list(EMPTY))
def test_empty_data_gives_an_empty_chart_with_its_title(name):
    build, title = EMPTY[name]
    fig = build()
    assert fig.title.text == title
    assert (fig.width, fig.height) == (600, 300)
    for renderer in fig.renderers:
        assert all(len(column) == 0 or np.isnan(np.asarray(column, dtype=float)).all()
                   for key, column in renderer.data_source.data.items() if key != "index")


# -- factor charts -------------------------------------------------------------------------

def test_factor_distribute():
    rng = np.random.default_rng(7)
    factors = pd.DataFrame(rng.normal(size=(6, 12)), index=dates(6))
    factors.iloc[2, 3] = 25.0
    factors.iloc[4, 0] = -30.0
    factors.iloc[5, :] = np.nan
    kept = factors.copy()
    fig = plot.factor_distribute(factors)
    assert fig.title.text == "因子分布箱形图"
    assert_house_background(fig)
    assert not fig.select(HoverTool)
    assert fig.ygrid.grid_line_color == "white" and fig.xgrid.grid_line_color != "white"
    assert fig.xgrid.grid_line_width == 2 and fig.ygrid.grid_line_width == 2
    assert fig.xaxis[0].formatter.months == "%Y-%m"
    assert glyph_types(fig) == ["Segment", "Segment", "VBar", "VBar", "Rect", "Rect", "Scatter"]

    q1, q2, q3 = (factors.quantile(q, axis=1) for q in (0.25, 0.5, 0.75))
    upper, lower = q3 + 1.5 * (q3 - q1), q1 - 1.5 * (q3 - q1)
    data = source_of(fig).data
    assert list(data) == ["index", "upper", "lower", "q1", "q2", "q3"]
    assert data["index"] == list(factors.index)
    for name, values in [("upper", upper), ("lower", lower), ("q1", q1), ("q2", q2), ("q3", q3)]:
        np.testing.assert_array_equal(data[name], values.values)

    s_up, s_low, box_up, box_low, cap_low, cap_up, circles = glyphs(fig)
    assert (s_up.x0, s_up.y0, s_up.x1, s_up.y1, s_up.line_color) == (
        "index", "upper", "index", "q3", "black")
    assert (s_low.y0, s_low.y1) == ("lower", "q1")
    width = 0.7 * 5 * 86400 * 1000 / 6                 # the all-NaN date still counts
    assert (box_up.top, box_up.bottom, box_up.fill_color, box_up.line_color) == (
        "q3", "q2", "#E08E79", "black")
    assert (box_low.top, box_low.bottom, box_low.fill_color) == ("q2", "q1", "#3B8686")
    assert box_up.width == pytest.approx(width) and box_low.width == pytest.approx(width)
    assert (cap_low.y, cap_up.y, cap_low.height, cap_low.line_color) == (
        "lower", "upper", 0.01, "black")
    assert cap_low.width == pytest.approx(width / 2)
    assert (circles.marker, circles.size, circles.fill_color, circles.line_color,
            circles.fill_alpha) == ("circle", 6, "#F38630", "#F38630", 0.6)
    points = fig.renderers[-1].data_source.data
    expected = [(d, v) for d, row in factors.iterrows() for v in row.dropna()
                if v > upper[d] or v < lower[d]]
    assert (25.0 in points["y"]) and (-30.0 in points["y"])
    assert list(zip(points["x"], points["y"])) == expected
    pd.testing.assert_frame_equal(factors, kept)


def test_factor_distribute_fences_are_strict():
    # q1 = 1, q3 = 3, fences -2 and 6: values on a fence are no outliers
    factors = pd.DataFrame([[-2.0, 1.0, 1.0, 3.0, 3.0, 6.0, np.nan],
                            [1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0]], index=dates(2))
    fig = plot.factor_distribute(factors)
    points = fig.renderers[-1].data_source.data
    assert list(points["x"]) == [] and list(points["y"]) == []
    data = source_of(fig).data
    assert data["upper"][0] == 6.0 and data["lower"][0] == -2.0


def test_factor_distribute_one_date_and_errors():
    fig = plot.factor_distribute(pd.DataFrame([[1.0, 2.0, 3.0, 100.0]], index=dates(1)))
    assert glyphs(fig)[2].width == 0 and glyphs(fig)[4].width == 0
    assert list(fig.renderers[-1].data_source.data["y"]) == [100.0]
    with pytest.raises((TypeError, AttributeError)):
        plot.factor_distribute(pd.DataFrame([[1.0], [2.0]]))


@pytest.mark.parametrize("corr", [pd.Series([0.9, 0.7, -0.2, 0.3, 0.1], index=range(1, 6)),
                                  [0.9, 0.7, -0.2, 0.3, 0.1],
                                  np.array([0.9, 0.7, -0.2, 0.3, 0.1])])
def test_factor_correlation(corr):
    fig = plot.factor_correlation(corr)
    assert fig.title.text == "因子自相关性"
    assert_house_background(fig)
    assert (fig.y_range.start, fig.y_range.end) == (0, 1.1)
    data = source_of(fig).data
    assert list(data["index"]) == [0, 1, 2, 3, 4]
    np.testing.assert_array_equal(data["correlation"], [0.9, 0.7, -0.2, 0.3, 0.1])
    bars = glyphs(fig)[0]
    assert (bars.x, bars.top, bars.width, bars.fill_color, bars.fill_alpha) == (
        "index", "correlation", 0.5, "#3B8686", 0.7)
    assert hover(fig).tooltips == [("滞后期数", "@index"), ("自相关系数", "@correlation")]
    assert fig.ygrid.grid_line_color == "white" and fig.xgrid.grid_line_color != "white"


def industry_frame():
    return pd.DataFrame([[1.0, 2.0, np.nan], [0.5, -0.5, 0.0], [3.0, 3.0, 3.0]],
                        index=INDUSTRIES, columns=dates(3))


def test_factor_industry_distribute():
    frame = industry_frame()
    kept = frame.copy()
    fig = plot.factor_industry_distribute(frame, "行业分布")
    assert fig.title.text == "行业分布"
    assert_house_background(fig)
    assert list(fig.x_range.factors) == INDUSTRIES
    data = source_of(fig).data
    assert list(data["index"]) == [1, 2, 3]
    assert list(data["industry"]) == INDUSTRIES
    np.testing.assert_array_equal(data["value"], [1.5, 0.0, 3.0])
    bars = glyphs(fig)[0]
    assert (bars.x, bars.top, bars.width, bars.fill_color, bars.fill_alpha) == (
        "industry", "value", 0.4, "firebrick", 0.7)
    assert fig.xaxis[0].major_label_orientation == np.pi / 2
    assert fig.xaxis[0].major_label_overrides == dict(enumerate(INDUSTRIES))
    assert hover(fig).tooltips == [("申万一级", "@industry"), ("因子值", "@value{0.0000}")]
    assert fig.ygrid.grid_line_color == "white" and fig.xgrid.grid_line_color != "white"
    pd.testing.assert_frame_equal(frame, kept)


def test_factor_industry_distribute_sources():
    frame = industry_frame()
    set_attr(frame, "industry", "citics_2019")
    assert hover(plot.factor_industry_distribute(frame, "t")).tooltips[0][0] == "中信一级"
    set_attr(frame, "industry", "jy")
    with pytest.raises(KeyError):
        plot.factor_industry_distribute(frame, "t")


INDUSTRY_CHARTS = {
    "ic": (lambda: pd.Series([0.05, -0.02, 0.01], index=INDUSTRIES), plot.ic_industry_distribute),
    "factor": (industry_frame, plot.factor_industry_distribute),
}


MARKS = {
    "attrs": lambda data, source: data.attrs.update(industry=source),
    "attribute": lambda data, source: set_attr(data, "industry", source),
    # the marker in attrs, which copies keep, is read before the attribute
    "attrs over attribute": lambda data, source: (set_attr(data, "industry", "sws"),
                                                  data.attrs.update(industry=source)),
}


@pytest.mark.parametrize("chart", list(INDUSTRY_CHARTS))
@pytest.mark.parametrize("mark", list(MARKS))
@pytest.mark.parametrize("source, header", HEADERS)
def test_industry_charts_read_the_classification_alike(chart, mark, source, header):
    make, builder = INDUSTRY_CHARTS[chart]
    data = make()
    MARKS[mark](data, source)
    assert hover(builder(data, "t")).tooltips[0] == (header, "@industry")


def market_cap_frame(keys, n=6):
    rng = np.random.default_rng(11)
    frame = pd.DataFrame(rng.normal(size=(len(keys), n)), index=keys, columns=dates(n))
    frame.columns.name = "date"
    return frame


def test_factor_market_cap_distribute():
    frame = market_cap_frame(["small", "medium", "largest"])
    kept = frame.copy()
    fig = plot.factor_market_cap_distribute(frame, "市值分布")
    assert fig.title.text == "市值分布"
    assert_house_background(fig)
    assert fig.xaxis[0].formatter.months == "%Y-%m"
    assert glyph_types(fig) == ["Line"] * 3
    for glyph, key, colour in zip(glyphs(fig), frame.index, Set1_5):
        assert (glyph.x, glyph.y, glyph.line_color, glyph.line_width) == ("index", key, colour, 2)
    assert legend_labels(fig) == ["小型", "中型", "超大型"]
    data = source_of(fig).data
    assert list(data) == ["index", "small", "medium", "largest"]
    np.testing.assert_array_equal(pd.DatetimeIndex(data["index"]), frame.columns)
    np.testing.assert_array_equal(data["medium"], frame.loc["medium"].values)
    tool = hover(fig)
    assert tool.formatters == {"@index": "datetime"}
    assert tool.tooltips == [("日期", "@index{%Y-%m-%d}"), ("小型", "@small{0.0000}"),
                             ("中型", "@medium{0.0000}"), ("超大型", "@largest{0.0000}")]
    assert fig.xgrid.grid_line_color == "white" and fig.ygrid.grid_line_color == "white"
    assert fig.legend.location == "top_left" and fig.legend.background_fill_alpha == 0.4
    pd.testing.assert_frame_equal(frame, kept)
    assert frame.columns.name == "date"


def test_factor_market_cap_distribute_errors():
    with pytest.raises(KeyError):
        plot.factor_market_cap_distribute(market_cap_frame(["tiny"]), "t")
    six = ["smallest", "small", "medium", "large", "largest", "small"]
    with pytest.raises(IndexError):
        plot.factor_market_cap_distribute(market_cap_frame(six), "t")


# -- in a real browser ---------------------------------------------------------------------

def _figures():
    rng = np.random.default_rng(5)
    series = heat_series()
    industries = pd.Series(rng.normal(0, 0.05, 6),
                           index=["银行", "医药生物", "电子", "计算机", "食品饮料", "有色金属"])
    benchmark = pd.Series(rng.normal(0, 0.01, 30).cumsum(), index=dates(30), name="000300.XSHG")
    return {
        "ic_series": lambda: plot.ic_series(series.iloc[:120]),
        "ic_decay": lambda: plot.ic_decay(pd.Series(np.linspace(0.05, -0.01, 20))),
        "ic_industry_distribute": lambda: plot.ic_industry_distribute(industries, "IC 行业分布"),
        "quantile_factor_returns": lambda: plot.quantile_factor_returns(
            quantile_frame(5, 30), benchmark),
        "top_bottom_spread_returns": lambda: plot.top_bottom_spread_returns(
            quantile_frame(5, 30).diff(axis=1).fillna(0.0)),
        "quantile_turnover": lambda: plot.quantile_turnover(quantile_frame(10, 30).abs()),
        "ic_histogram": lambda: plot.ic_histogram(series),
        "ic_heatmap": lambda: plot.ic_heatmap(series),
        "factor_distribute": lambda: plot.factor_distribute(pd.DataFrame(
            rng.standard_t(3, size=(30, 50)), index=dates(30))),
        "factor_correlation": lambda: plot.factor_correlation(np.linspace(0.95, 0.4, 10)),
        "factor_industry_distribute": lambda: plot.factor_industry_distribute(
            pd.DataFrame(rng.normal(size=(6, 5)), index=industries.index), "因子行业分布"),
        "factor_market_cap_distribute": lambda: plot.factor_market_cap_distribute(
            market_cap_frame(list(plot.MARKET_CAP_LABELS), 30), "因子市值分布"),
    }


FIGURES = _figures()


@pytest.fixture(scope="module")
def chromium():
    with browser.Browser() as b:
        yield b


@pytest.mark.parametrize("name", list(FIGURES))
def test_every_chart_renders_in_chromium(chromium, tmp_path, name):
    fig = FIGURES[name]()
    html = browser.write_html(fig, tmp_path / (name + ".html"), name)
    assert "cdn.bokeh.org" not in html.read_text(encoding="utf-8")
    page = chromium.render(html, screenshot=tmp_path / (name + ".png"))
    assert page.errors == []
    assert len(page.plots) == 1
    shown = page.plots[0]
    assert not shown.blank and shown.colours > 20
    # scale_width: the page width, at the figure's aspect ratio
    assert shown.width == pytest.approx(browser.WINDOW[0], abs=20)
    assert shown.width / shown.height == pytest.approx(fig.width / fig.height, rel=0.02)
    assert page.screenshot.stat().st_size > 0


def _ms(day):
    # a date as the pointer's x on a datetime axis
    return pd.Timestamp(day).value / 1e6


_HOVER_IC = pd.Series(np.r_[np.full(20, 0.01), np.full(60, 0.02), np.full(20, 0.03)])


def _hover_histogram():
    # bins of width 0.001: 0.02 to 0.021 holds 60 % of the dates, 0.019 to 0.02 none
    return plot.ic_histogram(_HOVER_IC)


def _curve_at(x):
    mu, sigma = _HOVER_IC.mean(), _HOVER_IC.std()
    return x, 1 / (sigma * np.sqrt(2 * np.pi)) * np.exp(-(x - mu) ** 2 / (2 * sigma ** 2))


def _hover_spread():
    return plot.top_bottom_spread_returns(pd.DataFrame(
        [[0.02, 0.01, 0.03], [0.01, 0.02, 0.0]], index=["q0", "q1"], columns=dates(3)))


# chart, the data point under the pointer, the tooltips read there
HOVERS = {
    "ic_series": (
        lambda: plot.ic_series(pd.Series([0.05, -0.02, 0.03], index=dates(3)), rolling=2),
        (_ms("2021-01-06"), 0.015), ["日期:\t2021-01-06\nIC:\t0.0300\n滚动IC:\t0.0050"]),
    "ic_decay": (
        lambda: plot.ic_decay(pd.Series([0.05, 0.04, 0.03])),
        (2, 0.02), ["滞后期数:\t2\n衰减率:\t0.0400"]),
    "ic_industry_distribute": (
        lambda: plot.ic_industry_distribute(pd.Series([0.05, -0.02, 0.01], index=INDUSTRIES), "t"),
        ("电子", 0.005), ["申万一级:\t电子\nIC:\t0.0100"]),
    "ic_heatmap": (
        lambda: plot.ic_heatmap(pd.Series([0.02, 0.0312],
                                          index=pd.DatetimeIndex(["2026-08-03", "2026-09-01"]))),
        ("9", "2026"), ["日期:\t2026年9月\nIC值:\t0.03"]),
    "ic_histogram bar": (
        _hover_histogram, (0.0205, 300), ["IC:\t(0.02,0.021)\nPDF:\t62.568\n密度:\t600.000"]),
    # the curve over an empty bin: no tooltip
    "ic_histogram curve": (_hover_histogram, _curve_at(0.0195), []),
    "quantile_factor_returns": (
        lambda: plot.quantile_factor_returns(
            pd.DataFrame([[0.0, 0.01, 0.02], [0.0, 0.03, 0.01]], index=["q0", "q1"],
                         columns=dates(3)),
            pd.Series([0.0, 0.02, 0.04], index=dates(3), name="000300.XSHG")),
        (_ms("2021-01-05"), 0.01),
        ["日期:\t2021-01-05\n分组1:\t0.0100\n分组2:\t0.0300\n基准:\t0.0200"]),
    "quantile_factor_returns other row": (
        lambda: plot.quantile_factor_returns(
            pd.DataFrame([[0.0, 0.01, 0.02], [0.0, 0.03, 0.01]], index=["q0", "000300.XSHG"],
                         columns=dates(3))),
        (_ms("2021-01-05"), 0.01), ["日期:\t2021-01-05\n分组1:\t0.0100\n基准:\t0.0300"]),
    "quantile_turnover": (
        lambda: plot.quantile_turnover(pd.DataFrame([[0.2, 0.1, 0.3], [0.5, 0.6, 0.4]], index=[1, 2],
                                                    columns=dates(3))),
        (_ms("2021-01-05"), 0.1), ["日期:\t2021-01-05\n分组1:\t0.1000\n分组2:\t0.6000"]),
    "top_bottom_spread_returns": (
        _hover_spread, (_ms("2021-01-06"), 0.015),
        ["日期:\t2021-01-06\n高低分组收益差值:\t0.0300\n高低分组累积收益:\t0.0299"]),
    "factor_correlation": (
        lambda: plot.factor_correlation([0.9, 0.6, 0.3]),
        (1, 0.3), ["滞后期数:\t1\n自相关系数:\t0.600"]),
    "factor_industry_distribute": (
        lambda: plot.factor_industry_distribute(industry_frame(), "t"), ("电子", 1.5),
        ["申万一级:\t电子\n因子值:\t3.0000"]),
    "factor_market_cap_distribute": (
        lambda: plot.factor_market_cap_distribute(pd.DataFrame(
            [[0.1, 0.2, 0.3], [0.5, 0.4, 0.6]], index=["small", "large"], columns=dates(3)), "t"),
        (_ms("2021-01-05"), 0.2), ["日期:\t2021-01-05\n小型:\t0.2000\n大型:\t0.4000"]),
}


@pytest.mark.parametrize("name", list(HOVERS))
def test_hovers_read_fields_their_charts_hold(chromium, tmp_path, instruments, name):
    make, (x, y), expected = HOVERS[name]
    page = chromium.render(browser.write_html(make(), tmp_path / "hover.html"))
    assert page.errors == []
    assert chromium.tooltips(x, y, timeout=1 if not expected else 5) == expected


@pytest.mark.parametrize("low, high", [
    (0.010, 0.060), (0.010, 0.032), (-0.1, 0.1), (0.02, 0.0201), (-0.5, 0.9), (0.0001, 0.0003)])
def test_colour_bar_labels_tell_every_tick_apart(chromium, tmp_path, low, high):
    series = pd.Series(np.linspace(low, high, 12),
                       index=pd.date_range("2024-01-01", periods=12, freq="MS"))
    page = chromium.render(browser.write_html(plot.ic_heatmap(series), tmp_path / "heatmap.html"))
    assert page.errors == []
    (ticks,) = chromium.colour_bar_ticks()
    values, labels = zip(*ticks)
    assert len(values) > 5 and len(set(labels)) == len(labels), labels
    step = np.diff(values).min()
    for value, label in ticks:
        # the fraction itself, no percent sign; BokehJS writes a minus sign
        assert float(label.replace("\u2212", "-")) == pytest.approx(value, abs=step / 10), label


@pytest.mark.parametrize("name", list(EMPTY))
def test_empty_charts_render_in_chromium(chromium, tmp_path, name):
    html = browser.write_html(EMPTY[name][0](), tmp_path / "empty.html", name)
    page = chromium.render(html)
    assert page.errors == []
    assert len(page.plots) == 1 and not page.plots[0].blank
