"""因子分析图表：把 pandas 结果画成 bokeh 图。

每个绘图函数接收一个 pandas 对象，返回一个新的 bokeh figure；不显示、不写文件。
"""
import numpy as np
import pandas as pd
import tessavo

from bokeh.plotting import figure
from bokeh.models import ColumnDataSource, HoverTool, DatetimeTickFormatter, Span, Range1d, LinearAxis
from bokeh.models import LinearColorMapper, ColorBar, BasicTicker, PrintfTickFormatter
from bokeh.palettes import Set1_5, Spectral5, Spectral6, Category20_20
from bokeh.models import BasicTickFormatter as _BasicTickFormatter

import bokeh

from velmora.analysis._stats import rolling_ic as _rolling_ic


def _sizes(kwargs):
    # Old figure keywords keep working: plot_width/plot_height are width/height.
    kwargs = dict(kwargs)
    for old, new in (("plot_width", "width"), ("plot_height", "height")):
        if old in kwargs:
            if new in kwargs:
                raise TypeError("_figure() got both {!r} and {!r}".format(old, new))
            kwargs[new] = kwargs.pop(old)
    return kwargs


# Plain string comparison on purpose: the version is compared once, as text.
if bokeh.__version__ >= "0.12.10":
    def _figure(*args, **kwargs):
        return figure(*args, sizing_mode="scale_width", **_sizes(kwargs))
else:
    def _figure(*args, **kwargs):
        return figure(*args, responsive=True, **kwargs)


NAME_MAPPING = {
    "sws": "申万一级",
    "citics_2019": "中信一级",
}

# the header of industries the caller classified, by a dict or a Series
_CUSTOM_INDUSTRY = "自定义行业"


def _industry_header(distribute):
    # The classification rides in attrs, which copies, pickles and column
    # selection keep; a plain attribute `industry` is read when attrs has none.
    source = distribute.attrs.get("industry", getattr(distribute, "industry", "sws"))
    if isinstance(source, (dict, pd.Series)) or (isinstance(source, str) and source == "custom"):
        # the caller's own classification, or its tag "custom" in attrs
        return _CUSTOM_INDUSTRY
    return NAME_MAPPING[source]


def _date_bar_width(k, index):
    if len(index) == 0:
        return 0.0
    # milliseconds on a datetime axis, products formed left to right
    return k * (index[-1] - index[0]).total_seconds() * 1000 / len(index)


def _house_style(fig):
    # the settings of every chart over dates with a legend
    fig.background_fill_color = "#EFE8E2"
    fig.xgrid.grid_line_color = "white"
    fig.ygrid.grid_line_color = "white"
    if fig.legend:
        # a chart without lines has no legend to place
        fig.legend.location = "top_left"
        fig.legend.background_fill_alpha = 0.4
    fig.title.text_font_size = "12pt"


def factor_distribute(factors):
    if factors.shape[1]:
        q1 = factors.quantile(0.25, axis=1)
        q2 = factors.quantile(0.5, axis=1)
        q3 = factors.quantile(0.75, axis=1)
    else:
        # no instrument: the dates stand without boxes
        q1 = q2 = q3 = pd.Series(np.nan, index=factors.index)
    iqr = q3 - q1
    upper = q3 + 1.5 * iqr
    lower = q1 - 1.5 * iqr

    outliers = factors[factors.gt(upper, axis="index") | factors.lt(lower, axis="index")]
    outliers_x, outliers_y = [], []
    for date, row in outliers.iterrows():
        row = row.dropna()
        outliers_x.extend([date] * len(row))
        outliers_y.extend(row.tolist())

    bar_width = _date_bar_width(0.7, q1.index)
    line_width = 0.5 * bar_width

    source = ColumnDataSource({
        "index": q1.index.tolist(),
        "upper": upper.values,
        "lower": lower.values,
        "q1": q1.values,
        "q2": q2.values,
        "q3": q3.values,
    })
    fig = _figure(width=600, height=300, title="因子分布箱形图", x_axis_type="datetime")
    fig.xaxis.formatter = DatetimeTickFormatter(months="%Y-%m")

    fig.segment("index", "upper", "index", "q3", line_color="black", source=source)
    fig.segment("index", "lower", "index", "q1", line_color="black", source=source)
    fig.vbar(x="index", width=bar_width, top="q3", bottom="q2", fill_color="#E08E79",
             line_color="black", source=source)
    fig.vbar(x="index", width=bar_width, top="q2", bottom="q1", fill_color="#3B8686",
             line_color="black", source=source)
    fig.rect(x="index", y="lower", width=line_width, height=0.01, line_color="black", source=source)
    fig.rect(x="index", y="upper", width=line_width, height=0.01, line_color="black", source=source)
    fig.scatter(outliers_x, outliers_y, marker="circle", size=6, color="#F38630", fill_alpha=0.6)

    fig.background_fill_color = "#EFE8E2"
    fig.ygrid.grid_line_color = "white"
    fig.grid.grid_line_width = 2
    fig.title.text_font_size = "12pt"
    return fig


TOOLS = "hover, save, pan, box_zoom, reset, wheel_zoom"


def factor_correlation(corr):
    source = ColumnDataSource({
        "index": list(range(len(corr))),
        "correlation": np.array(corr),
    })
    fig = _figure(width=600, height=300, y_range=(0, 1.1), title="因子自相关性", tools=TOOLS)
    fig.vbar(x="index", top="correlation", color="#3B8686", width=0.5, alpha=0.7, source=source)
    fig.select_one(HoverTool).tooltips = [("滞后期数", "@index"), ("自相关系数", "@correlation")]

    fig.background_fill_color = "#EFE8E2"
    fig.ygrid.grid_line_color = "white"
    fig.title.text_font_size = "12pt"
    return fig


def factor_industry_distribute(distribute, title):
    data = distribute.mean(axis=1)
    labels = data.index.tolist()
    source = ColumnDataSource({
        "index": list(range(1, len(data) + 1)),
        "industry": labels,
        "value": data.values,
    })
    fig = _figure(width=600, height=300, title=title, x_range=labels, tools=TOOLS)
    # each bar stands at its industry's label on the categorical axis
    fig.vbar(x="industry", top="value", color="firebrick", width=0.4, alpha=0.7, source=source)
    fig.xaxis.major_label_orientation = np.pi / 2
    fig.xaxis.major_label_overrides = dict(enumerate(data.index))

    fig.select_one(HoverTool).tooltips = [(_industry_header(distribute), "@industry"),
                                          ("因子值", "@value{0.0000}")]

    fig.background_fill_color = "#EFE8E2"
    fig.ygrid.grid_line_color = "white"
    fig.title.text_font_size = "12pt"
    return fig


MARKET_CAP_LABELS = {
    "smallest": "超小型",
    "small": "小型",
    "medium": "中型",
    "large": "大型",
    "largest": "超大型",
}


def _ensure_column(df):
    if isinstance(df.columns, pd.CategoricalIndex):
        df = df.copy()
        df.columns = list(df.columns)
    # A transposed frame may share its index object with the caller's columns:
    # name a new index instead of renaming the shared one.
    df.index = df.index.rename("index")
    return df


def _frame_source(df):
    # The columns a ColumnDataSource makes of a frame (its index as "index"),
    # built here: handing bokeh the frame makes it call a retired pandas API.
    data = {df.index.name: np.asarray(df.index)}
    for i, column in enumerate(df.columns):
        data[column] = df.iloc[:, i].to_numpy(copy=True)
    return ColumnDataSource(data)


def factor_market_cap_distribute(distribute, title):
    fig = _figure(width=600, height=300, title=title, tools=TOOLS, x_axis_type="datetime")
    fig.xaxis.formatter = DatetimeTickFormatter(months="%Y-%m")

    source = _frame_source(_ensure_column(distribute.T))
    for i, s in enumerate(distribute.index):
        fig.line(x="index", y=s, legend_label=MARKET_CAP_LABELS[s], line_width=2,
                 color=Set1_5[i], source=source)

    hover_tool = fig.select_one(HoverTool)
    hover_tool.formatters = {"@index": "datetime"}
    hover_tool.tooltips = [("日期", "@index{%Y-%m-%d}")] + [
        (MARKET_CAP_LABELS[s], "@" + s + "{0.0000}") for s in distribute.index]

    _house_style(fig)
    return fig


def ic_series(series, title="IC 变化图", rolling=12):
    if not series.index.is_monotonic_increasing:
        series = series.sort_index()
    fig = _figure(width=600, height=300, title=title, tools=TOOLS, x_axis_type="datetime")
    fig.xaxis.formatter = DatetimeTickFormatter(months="%Y-%m")
    hover_tool = fig.select_one(HoverTool)
    hover_tool.formatters = {"@date": "datetime"}
    hover_tool.tooltips = [("日期", "@date{%Y-%m-%d}"), ("IC", "@value{0.0000}")]

    source = ColumnDataSource({"date": series.index, "value": series.values})
    bar_width = _date_bar_width(0.8, series.index)
    fig.vbar(x="date", top="value", bottom=0, width=bar_width, legend_label="IC", source=source)

    if rolling:
        source.data["rolling"] = _rolling_ic(series, rolling).values
        fig.line(x="date", y="rolling", legend_label="滚动IC(n={})".format(rolling),
                 color="firebrick", line_width=2, source=source)
        hover_tool.tooltips.append(("滚动IC", "@rolling{0.0000}"))

    _house_style(fig)
    return fig


HEATMAP_COLORS = ["#313695", "#4575b4", "#74add1", "#abd9e9", "#e0f3f8", "#ffffbf",
                  "#fee090", "#fdae61", "#f46d43", "#d73027", "#a50026"]


def ic_heatmap(series):
    s = series.groupby(lambda d: d.replace(day=1)).mean()
    year = [str(d.year) for d in s.index]
    month = [str(d.month) for d in s.index]
    source = ColumnDataSource({"year": year, "month": month, "ic": s.values})
    mapper = LinearColorMapper(palette=HEATMAP_COLORS)

    title = "IC 热度图"
    if len(s):
        title += " ({}-{})".format(s.index[0].year, s.index[-1].year)
    fig = _figure(
        title=title,
        x_range=sorted(set(month), key=int),
        y_range=sorted(set(year)),
        tools=TOOLS,
        toolbar_location="above",
        x_axis_location="below",
        width=600,
        height=300,
    )
    fig.rect(x="month", y="year", width=1, height=1, source=source,
             fill_color={"field": "ic", "transform": mapper}, line_color="white")

    color_bar = ColorBar(color_mapper=mapper,
                         ticker=BasicTicker(desired_num_ticks=len(HEATMAP_COLORS)),
                         # as many decimals as tell the ticks apart, never an exponent
                         formatter=_BasicTickFormatter(precision="auto", use_scientific=False),
                         label_standoff=6, major_label_text_font_size="5pt",
                         border_line_color=None, location=(0, 0))
    fig.add_layout(color_bar, "right")
    fig.select_one(HoverTool).tooltips = [("日期", "@{year}年@{month}月"), ("IC值", "@ic{0.00}")]
    fig.xaxis.major_label_text_font_size = "10pt"
    fig.yaxis.major_label_text_font_size = "10pt"
    return fig


def ic_histogram(series):
    mu = series.mean()
    sigma = series.std()
    values = series.dropna()
    if len(values):
        hist, edges = np.histogram(values, density=True, bins="auto")
    else:
        # no IC to count: no bins, the chart stands empty under its title
        hist, edges = np.zeros(0), np.zeros(1)
    left, right = series.min() - 0.05, series.max() + 0.05
    x = np.linspace(left, right, 1000)
    pdf = 1 / (sigma * np.sqrt(2 * np.pi)) * np.exp(-(x - mu) ** 2 / (2 * sigma ** 2))

    interval = []
    for i in range(len(hist)):
        interval.append((float(round(edges[i], 3)), float(round(edges[i + 1], 3))))
    # the hover reads the drawn curve at each bin's centre
    centre = (edges[:-1] + edges[1:]) / 2
    point = 1 / (sigma * np.sqrt(2 * np.pi)) * np.exp(-(centre - mu) ** 2 / (2 * sigma ** 2))
    source_data = {
        "interval": interval,
        "point": point,
        "hist": hist,
        "bottom": np.zeros(len(hist)),
        "left": edges[:-1],
        "right": edges[1:],
    }
    source_data_ = {"x": x, "pdf": pdf}
    source = ColumnDataSource(source_data)
    source_ = ColumnDataSource(source_data_)

    fig = _figure(width=600, height=300,
                  title="IC频率分布图(mu={:.2f}, sigma={:.2f})".format(mu, sigma))
    bars = fig.quad(top="hist", bottom="bottom", left="left", right="right",
                    fill_color=Spectral6[-2], line_color="firebrick", alpha=0.7, source=source)
    fig.line(x="x", y="pdf", line_color="purple", line_width=2, alpha=0.7, source=source_)
    if mu == mu:
        mean_ic_data = Span(location=mu, dimension="height", line_color="white",
                            line_dash="dashed", line_width=3)
        fig.add_layout(mean_ic_data)
    # the curve's source holds none of these fields: the hover answers for the bars
    fig.add_tools(HoverTool(renderers=[bars], tooltips=[("IC", "(@interval)"),
                                                        ("PDF", "@point{0.000}"), ("密度", "@hist")]))

    fig.background_fill_color = "#EFE8E2"
    fig.ygrid.grid_line_color = "white"
    fig.title.text_font_size = "12pt"
    return fig


def ic_industry_distribute(distribute, title):
    # an industry without an IC gets no bar and no label
    shown = distribute[distribute.notna().to_numpy()]
    source = ColumnDataSource({
        "index": list(range(1, len(shown) + 1)),
        "industry": shown.index,
        "value": shown.values,
    })
    fig = _figure(width=600, height=300, title=title, x_range=shown.index.tolist(), tools=TOOLS)
    # each bar stands at its industry's label on the categorical axis
    fig.vbar(x="industry", top="value", color="firebrick", width=0.4, alpha=0.7, source=source)
    fig.xaxis.major_label_orientation = np.pi / 2
    fig.xaxis.major_label_overrides = dict(enumerate(shown.index))

    fig.select_one(HoverTool).tooltips = [(_industry_header(distribute), "@industry"),
                                          ("IC", "@value{0.0000}")]

    fig.xgrid.grid_line_color = "white"
    fig.ygrid.grid_line_color = "white"
    fig.background_fill_color = "#EFE8E2"
    fig.title.text_font_size = "12pt"
    return fig


def ic_decay(decay, title="IC衰减率"):
    fig = _figure(width=600, height=300, title=title, tools=TOOLS)
    source = ColumnDataSource({"period": decay.keys() + 1, "value": decay.values})
    fig.vbar(x="period", top="value", bottom=0, width=0.5, color="purple", source=source)
    fig.select_one(HoverTool).tooltips = [("滞后期数", "@period"), ("衰减率", "@value{0.0000}")]

    fig.ygrid.grid_line_color = "white"
    fig.background_fill_color = "#EFE8E2"
    fig.title.text_font_size = "12pt"
    return fig


def _text_index(frame):
    # the group tags as text, on a new frame
    return frame.set_axis(frame.index.astype(str), axis=0)


def _group_lines(fig, frame, source, legend):
    for i, q in enumerate(frame.index):
        fig.line(x="index", y=q, legend_label=legend(i, q), color=Category20_20[i % 20],
                 line_width=2, source=source)


def _group_hover(fig, frame, label):
    hover_tool = fig.select_one(HoverTool)
    hover_tool.formatters = {"@index": "datetime"}
    # braced fields: a row such as 000300.XSHG is one field, not 000300 and text
    hover_tool.tooltips = [("日期", "@index{%Y-%m-%d}")] + [
        (label(i, q), "@{" + q + "}{0.0000}") for i, q in enumerate(frame.index)]


def quantile_factor_returns(cumulative_returns, benchmark=None, title="分组累积收益分析"):
    fig = _figure(width=600, height=300, title=title, x_axis_type="datetime", tools=TOOLS)
    fig.xaxis.formatter = DatetimeTickFormatter(months="%Y-%m")
    # the caller's frame and series stay as they are: a result draws the same chart every time
    frame = _text_index(cumulative_returns)
    if benchmark is not None:
        fallback = str(benchmark.name).replace(".", "_")
        benchmark_name = getattr(tessavo.instruments(benchmark.name), "symbol", fallback)
        frame = pd.concat([frame, pd.DataFrame({"benchmark": benchmark}).T], axis=0, sort=True)
    else:
        # without a benchmark, a row that is no group tag names itself
        benchmark_name = None

    def legend(i, q):
        if q.startswith("q"):
            return "分组{}".format(i + 1)
        return "基准（{}）".format(q if benchmark_name is None else benchmark_name)

    source = _frame_source(_ensure_column(frame.T))
    _group_lines(fig, frame, source, legend)

    _group_hover(fig, frame, lambda i, q: "分组{}".format(i + 1) if q.startswith("q") else "基准")

    _house_style(fig)
    return fig


def top_bottom_spread_returns(returns):
    fig = _figure(width=600, height=300, title="高低分组收益分析", x_axis_type="datetime",
                  tools=TOOLS, toolbar_location="above")
    fig.xaxis.formatter = DatetimeTickFormatter(months="%Y-%m")

    diff = returns.iloc[0] - returns.iloc[-1]
    cumulative = (diff + 1).cumprod() - 1

    def bounds(values):
        low, high = values.min() * 1.1, values.max() * 1.1
        return (low if low < 0 else 0), (high if high > 0 else 0)

    left_low, left_high = bounds(diff)
    right_low, right_high = bounds(cumulative)

    source = ColumnDataSource({"date": diff.index, "diff": diff.values,
                               "cumulative": cumulative.values})
    bar_width = _date_bar_width(0.7, diff.index)
    fig.vbar(x="date", top="diff", width=bar_width, bottom=0, color=Spectral6[-1], alpha=0.7,
             legend_label="高低分组收益差值", source=source)
    fig.y_range = Range1d(left_low, left_high)
    fig.extra_y_ranges = {"Cumulative Returns": Range1d(right_low, right_high)}
    fig.add_layout(LinearAxis(y_range_name="Cumulative Returns"), "right")
    fig.line(x="date", y="cumulative", y_range_name="Cumulative Returns", color="navy",
             line_width=2, legend_label="高低分组累积收益", source=source)

    hover_tool = fig.select_one(HoverTool)
    hover_tool.formatters = {"@date": "datetime"}
    hover_tool.tooltips = [("日期", "@date{%Y-%m-%d}"), ("高低分组收益差值", "@diff{0.0000}"),
                           ("高低分组累积收益", "@cumulative{0.0000}")]

    _house_style(fig)
    return fig


def quantile_turnover(turnover, title="分组换手率"):
    fig = _figure(width=600, height=300, title=title, x_axis_type="datetime", tools=TOOLS)
    fig.xaxis.formatter = DatetimeTickFormatter(months="%Y-%m")
    turnover = _text_index(turnover)

    source = _frame_source(_ensure_column(turnover.T))
    _group_lines(fig, turnover, source, lambda i, q: "分组{}".format(i + 1))

    _group_hover(fig, turnover, lambda i, q: "分组{}".format(i + 1))

    _house_style(fig)
    return fig
