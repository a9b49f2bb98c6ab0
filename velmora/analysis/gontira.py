import logging

from scipy import stats
from bokeh import plotting, layouts, models
from bokeh.io import output_notebook, output_file
from bokeh.resources import Resources

from velmora.analysis.plot import *
from velmora.analysis._stats import rolling_ic as _rolling_ic

__all__ = [
    "ICAnalysisResult",
    "QuantileReturnAnalysisResult",
    "FactorReturnAnalysisResult",
    "QuantileStyleAnalysisResult",
]

# Decided once, at import: inside a Jupyter kernel the shell class lives in ipykernel.
USE_JUPYTER_NOTEBOOK = False
try:
    import IPython

    if IPython.get_ipython().__class__.__module__.startswith("ipykernel."):
        USE_JUPYTER_NOTEBOOK = True
except Exception:
    pass

_SIGNIFICANCE_LEVEL = 0.01

# bokeh 3 dropped the plot_* spellings of the figure size.
_FIGURE_KEYWORDS = {"plot_width": "width", "plot_height": "height"}


def _figure_settings(settings):
    return {_FIGURE_KEYWORDS.get(key, key): value for key, value in settings.items()}


class ColorGenerator(object):
    """ 颜色生成器 """

    def __init__(self):
        self.idx = 0

    def nxt_color(self):
        color = Category20_20[self.idx]
        self.idx += 1
        return color


class BaseResult(object):
    fig_name = "AnalysisResult.html"

    def _set_fig_name(self, name):
        """ 设置图像名称，初始化时进行设置，名称为管线步骤名称 """
        self.fig_name = "{}.html".format(name)

    @staticmethod
    def new_figure(**kwargs):
        """ 生成统一figure """
        settings = {
            "plot_width": 600,
            "plot_height": 300,
            "x_axis_type": "datetime",
            "tools": TOOLS,
            "sizing_mode": "scale_width",
        }
        settings.update(kwargs)
        fig = plotting.figure(**_figure_settings(settings))
        fig.xgrid.grid_line_color = "white"
        fig.ygrid.grid_line_color = "white"
        fig.background_fill_color = "#EFE8E2"
        fig.title.text_font_size = "12pt"
        if settings["x_axis_type"] == "datetime":
            fig.xaxis.formatter = DatetimeTickFormatter(months="%Y-%m")
        return fig

    def _figs(self, *args, **kwargs):
        """ 由子类继承，生成需要渲染展示的图像列表 """
        return None

    def show(self, *args, **kwargs):
        """ 图像展示 """
        step = self.fig_name[:-len(".html")] if self.fig_name.endswith(".html") else self.fig_name
        # the page is written under the step name: a label, never a path
        if "/" in step or "\\" in step:
            raise ValueError("step name {!r} contains a path separator; a step name is a label, "
                             "not a path".format(step))
        figs = self._figs(*args, **kwargs)
        if figs is None:
            return None
        if not figs:
            logging.warning("{}: nothing to draw, no page written".format(step))
            return None
        if USE_JUPYTER_NOTEBOOK:
            # BokehJS goes into the notebook too (its core: the charts need no more), so
            # they draw without a network.
            output_notebook(resources=Resources(mode="inline", components=["bokeh"]))
        else:
            # BokehJS goes into the file itself, so it opens without a network.
            output_file(self.fig_name, mode="inline")
        # the page scrolls: each chart keeps its aspect, none is squeezed into the window
        plotting.show(layouts.column(figs, sizing_mode="stretch_width"))
        return None


def _frame_source(frame):
    # The columns ColumnDataSource makes of a frame, built here: handed the frame
    # itself, bokeh calls a pandas API that pandas is retiring.
    frame = frame.reset_index()
    data = {"index": np.asarray(frame.index)}
    for i, column in enumerate(frame.columns):
        data[column] = frame.iloc[:, i].to_numpy(copy=True)
    return models.ColumnDataSource(data)


def _line_chart(result, frame, title):
    """One line per column of a date-indexed frame, with a shared hover."""
    fig = result.new_figure(title=title)
    cg = ColorGenerator()
    source = _frame_source(frame)
    tooltips = [("日期", "@datetime{%Y-%m-%d}")]
    for period in frame.columns:
        fig.line(x="datetime", y=period, color=cg.nxt_color(), source=source,
                 legend_label=period, line_width=2)
        tooltips.append((period, "@" + period + "{0.0000}"))
    hover_tool = fig.select_one(HoverTool)
    hover_tool.formatters = {"@datetime": "datetime"}
    hover_tool.tooltips = tooltips
    fig.legend.location = "top_left"
    fig.legend.background_fill_alpha = 0.4
    return fig


class ICAnalysisResult(BaseResult):
    """ IC检验结果 """

    def __init__(self, ic, ic_p_value, ic_decay, ic_industry_distribute, name):
        self.ic = ic
        self.ic_decay = ic_decay
        self.ic_industry_distribute = ic_industry_distribute
        self._ic_summary = None
        self._ic_p_value = ic_p_value
        self._set_fig_name(name)

    def summary(self):
        """ ic summary """
        if self._ic_summary is not None:
            return self._ic_summary
        ic = self.ic.dropna()
        # every share is one of the dates with an IC, so none exceeds another it is part of
        significant = self._ic_p_value.reindex(index=ic.index, columns=ic.columns) < _SIGNIFICANCE_LEVEL
        if len(ic) > 1:
            t_stat, t_p_value = stats.ttest_1samp(ic, 0)
            skew, kurtosis = stats.skew(ic), stats.kurtosis(ic)
        else:
            # a spread needs two dates
            t_stat = t_p_value = skew = kurtosis = np.full(len(ic.columns), np.nan)
        table = {
            "mean": ic.mean(),
            "std": ic.std(),
            "positive": (ic >= 0).sum(axis=0),
            "negative": (ic < 0).sum(axis=0),
            "significance": significant.sum(axis=0) / len(ic),
            "sig_positive": ((ic > 0) & significant).sum(axis=0) / len(ic),
            "sig_negative": ((ic < 0) & significant).sum(axis=0) / len(ic),
            "t_stat": t_stat,
            "p_value": t_p_value,
            "skew": skew,
            "kurtosis": kurtosis,
            "ir": ic.mean() / ic.std(),
        }
        self._ic_summary = pd.DataFrame.from_dict(table).T
        return self._ic_summary

    def rolling(self, window=12):
        """rolling ic"""
        return _rolling_ic(self.ic, window)

    def _figs(self, rolling=None):
        """ 绘制结果 """
        figs = []
        for period in self.ic.columns:
            figs.append(ic_series(self.ic[period], title="IC 变化图 - {}".format(period),
                                  rolling=rolling))
            if self.ic_industry_distribute is not None:
                figs.append(ic_industry_distribute(self.ic_industry_distribute[period],
                                                   title="IC行业分布 - {}".format(period)))
            if self.ic_decay is not None:
                decay = self.ic_decay[period].groupby(level="decay").mean()
                figs.append(ic_decay(decay, title="IC衰减率 - {}".format(period)))
        return figs


class QuantileReturnAnalysisResult(BaseResult):
    """ 分组收益率检验结果 """

    def __init__(self, quantile_turnover=None, quantile_returns=None, quantile_detail=None,
                 benchmark_return=None, top_minus_bottom_returns=None,
                 quantile_annualized_returns=None, quantile_excess_annulized_returns=None,
                 name=None):
        self.quantile_turnover = quantile_turnover
        self.quantile_returns = quantile_returns
        self.quantile_detail = quantile_detail
        self.benchmark_return = benchmark_return
        self.top_minus_bottom_returns = top_minus_bottom_returns
        self.quantile_annualized_returns = quantile_annualized_returns
        self.quantile_excess_annualized_returns = quantile_excess_annulized_returns
        self._set_fig_name(name)

    def _fig_top_minus_bottom_returns(self):
        return _line_chart(self, self.top_minus_bottom_returns, "分组多空收益率")

    def _figs(self):
        """ 绘制结果 """
        figs = [self._fig_top_minus_bottom_returns()]
        tags = self.quantile_turnover.index.get_level_values("tag").unique()
        tag_index = pd.Index(sorted(tags, key=lambda tag: int(tag[1:])), name="tag")
        for period in self.quantile_returns.columns:
            to_series = self.quantile_turnover[period].unstack("datetime").reindex(tag_index)
            figs.append(quantile_turnover(to_series, title="分组换手率 - {}".format(period)))
            qr = self.quantile_returns[period].unstack("datetime").reindex(tag_index)
            figs.append(quantile_factor_returns(qr, benchmark=self.benchmark_return,
                                                title="分组累积收益分析 - {}".format(period)))
        return figs


class FactorReturnAnalysisResult(BaseResult):
    """ 因子收益率检验结果 """

    def __init__(self, factor_returns=None, name=None):
        self.factor_returns = factor_returns
        self._mdd = None
        self._set_fig_name(name)

    def max_drawdown(self):
        """ 计算最大回撤 """
        if self._mdd is not None:
            return self._mdd

        def _calc_mdd(x):
            # The values are compounded returns already: the wealth curve is 1 + value.
            wealth = 1 + x
            # numpy's running maximum carries a NaN forward, ending the drawdown there.
            peak = pd.Series(np.maximum.accumulate(wealth.to_numpy(dtype=float)),
                             index=wealth.index)
            return ((peak - wealth) / peak).max()

        self._mdd = self.factor_returns.apply(_calc_mdd)
        return self._mdd

    def std(self, ddof=1):
        """ 波动率 """
        return self.factor_returns.std(ddof=ddof)

    def _figs(self):
        """ 绘制因子检验收益率曲线 """
        return [_line_chart(self, self.factor_returns, "因子收益率")]


class QuantileStyleAnalysisResult(BaseResult):
    """ 分组风险分析结果 """

    def __init__(self, quantile_exposure=None, name=None):
        self.quantile_exposure = quantile_exposure
        self._set_fig_name(name)

    def _figs(self):
        return []
