"""The analysis pipeline: engine, preprocessors, analysers and industry loaders."""
import collections
import importlib
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats as sps

import tessavo
from test_dorvash_stats import _numpy_quantile

_DORVASH = "velmora.analysis.dorvash"


# -- the chart builders may not exist yet: the result module then imports a stand-in
_PLOT = "velmora.analysis.plot"


def _plot_stand_in():
    from bokeh.models import DatetimeTickFormatter, HoverTool
    from bokeh.palettes import Category20_20
    from bokeh.plotting import figure
    stub = types.ModuleType(_PLOT)

    def _builder(data, *args, **kwargs):
        return figure()

    stub.__dict__.update(
        np=np, pd=pd, figure=figure, HoverTool=HoverTool, DatetimeTickFormatter=DatetimeTickFormatter,
        Category20_20=Category20_20, TOOLS="hover, save, pan, box_zoom, reset, wheel_zoom",
        ic_series=_builder, ic_decay=_builder, ic_industry_distribute=_builder,
        quantile_turnover=_builder, quantile_factor_returns=_builder)
    return stub


@pytest.fixture(scope="module")
def dv():
    package = importlib.import_module("velmora.analysis")
    try:
        importlib.import_module(_PLOT)
    except ModuleNotFoundError as exc:
        if exc.name != _PLOT:
            raise
    else:
        yield importlib.import_module(_DORVASH)
        return
    # leave no module built on the stand-in behind
    built = [_PLOT, "velmora.analysis.gontira", _DORVASH]
    for name in built[1:]:
        sys.modules.pop(name, None)
    sys.modules[_PLOT] = _plot_stand_in()
    try:
        yield importlib.import_module(_DORVASH)
    finally:
        for name in built:
            sys.modules.pop(name, None)
            package.__dict__.pop(name.rsplit(".", 1)[1], None)
        for name in package.__all__:
            package.__dict__.pop(name, None)


# -- small frames ------------------------------------------------------------------------
def _dates(n, start="2024-01-02"):
    return pd.bdate_range(start, periods=n)


def _frame(values, dates=None, ids=None):
    values = np.asarray(values, dtype=float)
    dates = _dates(values.shape[0]) if dates is None else dates
    ids = [f"{i:06d}.XSHE" for i in range(values.shape[1])] if ids is None else ids
    return pd.DataFrame(values, index=dates, columns=ids)


def _random_panel(seed, n_dates=30, n_ids=12, nan_share=0.1):
    rng = np.random.default_rng(seed)
    factor = rng.standard_normal((n_dates, n_ids))
    factor[rng.random(factor.shape) < nan_share] = np.nan
    returns = rng.standard_normal((n_dates, n_ids)) * 0.02
    returns[rng.random(returns.shape) < nan_share] = np.nan
    return _frame(factor), _frame(returns)


def _named(df):
    df = df.copy()
    df.index.name = "datetime"
    df.columns.name = "order_book_id"
    return df


# -- module surface -------------------------------------------------------------------------
def test_module_surface(dv):
    assert dv.__all__ == ["Winzorization", "Normalization", "Neutralization", "ICAnalysis",
                          "QuantileReturnAnalysis", "FactorReturnAnalysis", "QuantileStyleAnalysis",
                          "FactorAnalysisEngine"]
    assert dv.VALID_INDUSTRY_SOURCE == ("citics_2019", "sws")
    assert dv.VALID_WINSORIZE_METHODS == {"mad", "std", "percentile", "none"}
    assert dv.FIELD_MAPPING == {"citics_2019": "first_industry_name", "sws": "index_name"}
    assert dv.FactorAnalyser.step_name == "FactorAnalysisStep"
    for cls in (dv.Winzorization, dv.Normalization, dv.Neutralization):
        assert cls.__bases__ == (dv.FactorPreprocessor,)
    for cls in (dv.ICAnalysis, dv.QuantileReturnAnalysis, dv.QuantileStyleAnalysis, dv.FactorReturnAnalysis):
        assert cls.__bases__ == (dv.FactorAnalyser,)
    assert dv.FactorPreprocessor.__doc__ == " 因子数据预处理基类 "
    assert dv.QuantileStyleAnalysis.__doc__ == " 分析器：各分组风格分析 "
    assert dv.FactorReturnAnalysis.__doc__ == " 分析器：因子收益率检验 "
    assert dv.FactorAnalysisEngine.__doc__ == " 因子检验引擎 "
    assert dv.Winzorization.__init__.__doc__ == (
        " 离群值数据处理\n\n        :param method: 处理方法，默认='mad'，可选 mad/std/percentile\n        ")
    assert dv._validate_data_frame.__doc__ == " 确保index为pd.DatetimeIndex， columns为order_book_ids "
    assert dv._get_datetime_freq.__annotations__ == {"index": "pd.DatetimeIndex"}
    # the two industry tables are wrapped in the client's cache, each its own
    assert hasattr(dv.get_all_industry_data, "cache_clear")
    assert hasattr(dv.get_all_industry_category, "cache_clear")


def test_package_exports_the_pipeline_classes(dv):
    import velmora.analysis as analysis
    for name in dv.__all__:
        assert getattr(analysis, name) is getattr(dv, name)


# -- engine ----------------------------------------------------------------------------------
class _Recorder(object):
    def __init__(self):
        self.calls = []


def _analyser(dv, log, tag):
    class Step(dv.FactorAnalyser):
        def analysis(self, factor_data, returns, periods, ascending=True):
            log.append((tag, factor_data, returns, periods, ascending))
            return tag
    return Step()


def _preprocessor(dv, log, tag, shift=1.0):
    class Step(dv.FactorPreprocessor):
        def process(self, factor_data):
            log.append(tag)
            return factor_data + shift
    return Step()


@pytest.mark.parametrize("step, error, text", [
    (["ic", None], TypeError, "Argument 'step' has incorrect type (expected tuple, got list)"),
    (None, TypeError, "Argument 'step' has incorrect type (expected tuple, got NoneType)"),
    (collections.namedtuple("Step", "a b")("ic", 1), TypeError,
     "Argument 'step' has incorrect type (expected tuple, got Step)"),
    (("ic",), ValueError, "need more than 1 value to unpack"),
    ((), ValueError, "need more than 0 values to unpack"),
    (("ic", 1, 2), ValueError, "too many values to unpack (expected 2)"),
])
def test_append_refuses_malformed_steps(dv, step, error, text):
    engine = dv.FactorAnalysisEngine()
    with pytest.raises(error) as info:
        engine.append(step)
    assert str(info.value) == text
    assert engine._FactorAnalysisEngine__exists_step_names == []


def test_append_names_and_kinds(dv):
    engine = dv.FactorAnalysisEngine()
    with pytest.raises(ValueError) as info:
        engine.append(("a", 42))
    assert str(info.value) == "Invalid step=a, unknown processor=42"
    ic = dv.ICAnalysis()
    with pytest.raises(RuntimeError) as info:
        engine.append(("a", ic))
    assert str(info.value) == "pipeline step name=a already exists, please use another name."
    pre = dv.Normalization()
    step = ("p", pre)
    assert engine.append(step) is None
    assert engine.preprocess_pipelines[0] is step
    with pytest.raises(RuntimeError):
        engine.append(("p", dv.ICAnalysis()))
    assert engine.append(("ic", ic)) is None
    assert ic.step_name == "ic" and dv.FactorAnalyser.step_name == "FactorAnalysisStep"
    assert engine.analysis_pipelines["ic"] is ic
    assert isinstance(engine.analysis_pipelines, collections.defaultdict)
    assert engine.analysis_pipelines.default_factory is dv.FactorAnalyser
    assert engine._FactorAnalysisEngine__exists_step_names == ["a", "p", "ic"]


def test_empty_engine_warns_and_returns_none(dv):
    with pytest.warns(UserWarning, match="^no pipelines to execute.$"):
        assert dv.FactorAnalysisEngine().analysis("not a frame", "daily") is None


def test_engine_runs_steps_in_order_and_keeps_copies(dv):
    log = []
    engine = dv.FactorAnalysisEngine()
    engine.append(("b", _analyser(dv, log, "B")))
    engine.append(("pre1", _preprocessor(dv, log, "P1")))
    engine.append(("a", _analyser(dv, log, "A")))
    engine.append(("pre2", _preprocessor(dv, log, "P2")))
    engine.append(("c", _analyser(dv, log, "C")))
    factor, returns = _frame(np.ones((4, 3))), _frame(np.zeros((4, 3)))
    result = engine.analysis(factor, returns, periods=(1, 2), keep_preprocess_result=True)
    assert list(result) == ["pre1", "pre2", "b", "a", "c"]
    assert [entry if isinstance(entry, str) else entry[0] for entry in log] == ["P1", "P2", "B", "A", "C"]
    assert (result["pre1"].values == 2).all() and (result["pre2"].values == 3).all()
    seen = log[2]
    assert (seen[1].values == 3).all() and seen[1] is not result["pre2"]
    assert seen[2] is returns and seen[3] == (1, 2) and seen[4] is False
    assert factor.index.name == "datetime" and factor.columns.name == "order_book_id"
    assert returns.index.name == "datetime" and returns.columns.name == "order_book_id"


def test_engine_with_preprocessors_only_returns_empty_dict(dv):
    engine = dv.FactorAnalysisEngine()
    engine.append(("p", _preprocessor(dv, [], "P")))
    assert engine.analysis(_frame(np.ones((2, 2))), _frame(np.ones((2, 2)))) == {}


@pytest.mark.parametrize("periods, seen", [(5, [5]), ((1, 5), (1, 5)), ([1, 5], [1, 5]), (np.int64(5), [5])])
def test_engine_periods_reach_analysers(dv, periods, seen):
    log = []
    engine = dv.FactorAnalysisEngine()
    engine.append(("a", _analyser(dv, log, "A")))
    engine.analysis(_frame(np.ones((3, 2))), _frame(np.ones((3, 2))), periods=periods, ascending=True)
    assert log[0][3] == seen and type(log[0][3]) is type(seen)
    if isinstance(periods, (tuple, list)):
        assert log[0][3] is periods
    assert log[0][4] is True


def _stamped(*stamps):
    return lambda frame: frame.set_axis(pd.DatetimeIndex(stamps))


def _other_codes(frame):
    return frame.set_axis([c.replace(".XSHE", ".SZ") for c in frame.columns], axis=1)


# (name, factor change, returns change, periods, message): the factor and the
# returns are three codes on four business days from 2024-01-02
_BAD_INPUTS = [
    ("no period", None, None, [], "periods: expect at least one holding period, got []"),
    ("zero period", None, None, 0, "periods: expect an integer >= 1, got 0"),
    ("fractional period", None, None, 1.5, "periods: expect an integer >= 1, got 1.5"),
    ("text period", None, None, "5", "periods: expect an integer >= 1, got '5'"),
    ("negative period in a list", None, None, (1, -2), "periods: expect an integer >= 1, got -2"),
    # True is no number of rows, though Python counts it as 1
    ("True period", None, None, True, "periods: expect an integer >= 1, got True"),
    ("True in a list", None, None, [1, True], "periods: expect an integer >= 1, got True"),
    ("numpy False in a tuple", None, None, (2, np.False_), "periods: expect an integer >= 1, got np.False_"),
    ("True period with daily returns", None, "daily", True, "periods: expect an integer >= 1, got True"),
    ("long series", lambda f: f.stack(), None, 1,
     "factor_data: expect a dates x instruments DataFrame; unstack a long frame"),
    ("long frame", lambda f: f.stack().to_frame("factor"), None, 1,
     "factor_data: expect a dates x instruments DataFrame; unstack a long frame"),
    ("string dates", lambda f: f.set_axis(f.index.strftime("%Y%m%d")), None, 1,
     "factor_data: expect index type=pd.DatetimeIndex, got <class 'pandas.Index'>; turn string "
     "dates into dates with pd.to_datetime"),
    ("transposed", lambda f: f.T, None, 1,
     "factor_data: expect index type=pd.DatetimeIndex, got <class 'pandas.Index'>; the dates are "
     "the columns: transpose the frame"),
    ("text values", lambda f: f.astype(str).astype(object), None, 1,
     "factor_data: factor values must be numeric, got dtype object in 000000.XSHE, 000001.XSHE, "
     "000002.XSHE"),
    ("descending dates", lambda f: f.iloc[::-1], None, 1,
     "factor_data: dates must be ascending; sort the frame with sort_index()"),
    ("no finite value", lambda f: f * np.nan, None, 1, "factor_data: no finite factor values"),
    ("repeated dates", lambda f: f.iloc[[0, 1, 1, 2, 3, 3]], None, 1,
     "factor_data: repeated dates: 2024-01-03, 2024-01-05"),
    ("repeated code", lambda f: f.set_axis(list(f.columns[:2]) + [f.columns[0]], axis=1), None, 1,
     "factor_data: repeated instrument codes: 000000.XSHE"),
    ("hourly stamps", _stamped("2024-01-02 10:00", "2024-01-02 11:00", "2024-01-03 10:00",
                               "2024-01-03 11:00"), None, 1,
     "factor_data: several stamps on one date: 2024-01-02, 2024-01-03; the rows are intraday "
     "(the first at 2024-01-02 10:00:00)"),
    ("returns with a repeated date", None, lambda r: r.iloc[[0, 0, 1, 2, 3]], 1,
     "returns: repeated dates: 2024-01-02"),
    ("returns in text", None, lambda r: r.astype(str).astype(object), 1,
     "returns: values must be numeric, got dtype object in 000000.XSHE, 000001.XSHE, 000002.XSHE"),
    ("returns without a value", None, lambda r: r * np.nan, 1, "returns: no finite values"),
    ("returns of other codes", None, _other_codes, 1,
     "returns: no instrument in common with factor_data: factor_data has 000000.XSHE, 000001.XSHE, "
     "000002.XSHE, returns has 000000.SZ, 000001.SZ, 000002.SZ"),
    ("returns of other dates", None, lambda r: r.set_axis(r.index - pd.Timedelta(days=30)), 1,
     "returns: no date in common with factor_data: factor_data runs from 2024-01-02 to 2024-01-05, "
     "returns from 2023-12-03 to 2023-12-06"),
    ("daily returns of unknown codes", _other_codes, "daily", 1,
     "returns: no prices for any of the 3 instrument codes (000000.SZ, 000001.SZ, 000002.SZ) from "),
]


@pytest.mark.parametrize("case", _BAD_INPUTS, ids=[case[0] for case in _BAD_INPUTS])
def test_engine_refuses_bad_input_naming_its_cause(dv, case):
    _, change_factor, change_returns, periods, message = case
    log = []
    engine = dv.FactorAnalysisEngine()
    engine.append(("a", _analyser(dv, log, "A")))
    factor = _frame(np.arange(12.0).reshape(4, 3))
    returns = _frame(np.full((4, 3), 0.01))
    if change_factor is not None:
        factor = change_factor(factor)
    if isinstance(change_returns, str):
        returns = change_returns
    elif change_returns is not None:
        returns = change_returns(returns)
    with pytest.raises(ValueError) as info:
        engine.analysis(factor, returns, periods=periods)
    assert str(info.value).startswith(message)
    assert log == []


def _engine(dv, log):
    engine = dv.FactorAnalysisEngine()
    engine.append(("a", _analyser(dv, log, "A")))
    return engine


# Each public call with a yes/no argument: (call, argument, caller of
# (dv, log of the engine's steps, factor, returns, value)).
_YES_NO = [
    ("ICAnalysis", "rank_ic", lambda dv, log, f, r, v: dv.ICAnalysis(rank_ic=v)),
    ("Neutralization", "add_const", lambda dv, log, f, r, v: dv.Neutralization(add_const=v)),
    ("engine", "ascending", lambda dv, log, f, r, v: _engine(dv, log).analysis(f, r, ascending=v)),
    ("engine", "keep_preprocess_result",
     lambda dv, log, f, r, v: _engine(dv, log).analysis(f, r, keep_preprocess_result=v)),
    ("ICAnalysis.analysis", "ascending", lambda dv, log, f, r, v: dv.ICAnalysis().analysis(f, r, [1], v)),
    ("QuantileReturnAnalysis.analysis", "ascending",
     lambda dv, log, f, r, v: dv.QuantileReturnAnalysis(2).analysis(f, r, [1], v)),
    ("QuantileStyleAnalysis.analysis", "ascending",
     lambda dv, log, f, r, v: dv.QuantileStyleAnalysis(2).analysis(f, None, None, v)),
    ("FactorReturnAnalysis.analysis", "ascending",
     lambda dv, log, f, r, v: dv.FactorReturnAnalysis().analysis(f, r, [1], v)),
]
_NOT_YES_NO = ["False", "True", "", 1, 0, None, 1.0]


@pytest.mark.parametrize("case, value", [
    (case, value) for case in _YES_NO for value in _NOT_YES_NO
    # None lets the industry choose the constant
    if not (case[1] == "add_const" and value is None)], ids=lambda x: "{}({})".format(*x[:2]) if isinstance(x, tuple) else repr(x))
def test_yes_no_arguments_refuse_anything_but_a_boolean(dv, case, value):
    _, name, call = case
    log = []
    factor = _named(_frame(np.arange(12.0).reshape(4, 3)))
    with pytest.raises(ValueError) as info:
        call(dv, log, factor, _named(_frame(np.full((4, 3), 0.01))), value)
    assert str(info.value) == "{}: expect True or False, got {!r}".format(name, value)
    assert log == []


@pytest.mark.parametrize("value", [True, False])
def test_yes_no_arguments_take_numpys_booleans_as_the_builtin_ones(dv, style_client, value):
    factor, returns = _random_panel(5, n_dates=12, n_ids=8)

    def run(flag):
        engine = dv.FactorAnalysisEngine()
        engine.append(("normalized", dv.Normalization()))
        engine.append(("ic", dv.ICAnalysis(rank_ic=flag, max_decay=3)))
        engine.append(("quantile", dv.QuantileReturnAnalysis(2)))
        engine.append(("style", dv.QuantileStyleAnalysis(2)))
        engine.append(("long_short", dv.FactorReturnAnalysis()))
        result = engine.analysis(factor.copy(), returns.copy(), ascending=flag, periods=[1, 2],
                                 keep_preprocess_result=flag)
        return [result.get("normalized"), result["ic"].ic, result["ic"].ic_decay,
                result["quantile"].quantile_returns, result["style"].quantile_exposure,
                result["long_short"].factor_returns]

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sps.ConstantInputWarning)
        want, got = run(value), run(np.bool_(value))
    assert (want[0] is None) is (not value)
    for a, b in zip(got, want):
        if b is not None:
            pd.testing.assert_frame_equal(a, b)
    neutralization = dv.Neutralization(add_const=np.bool_(value))
    assert neutralization.add_const == dv.Neutralization(add_const=value).add_const == int(value)


_ANALYSERS = {"ic": "ICAnalysis", "quantile": "QuantileReturnAnalysis",
              "factor returns": "FactorReturnAnalysis", "style": "QuantileStyleAnalysis"}
_REPEATS = {
    "repeated date": (lambda f: f.iloc[[0, 1, 1, 2]], None, "factor_data: repeated dates: 2024-01-03"),
    "repeated code": (lambda f: f.set_axis(["a", "b", "a"], axis=1), None,
                      "factor_data: repeated instrument codes: a"),
    "two stamps on one date": (
        _stamped("2024-01-02 00:00", "2024-01-02 15:00", "2024-01-03", "2024-01-04"), None,
        "factor_data: several stamps on one date: 2024-01-02; the rows are intraday (the first at "
        "2024-01-02 15:00:00)"),
    "repeated returns code": (None, lambda r: r.set_axis(["x", "x", "y"], axis=1),
                              "returns: repeated instrument codes: x"),
}


@pytest.mark.parametrize("analyser, case", [
    (analyser, case) for analyser in _ANALYSERS for case in _REPEATS
    if not (analyser == "style" and case == "repeated returns code")])    # style reads no returns
def test_every_analyser_refuses_repeated_labels(dv, analyser, case):
    factor, returns, message = _REPEATS[case]
    f = _named(_frame(np.arange(12.0).reshape(4, 3)))
    r = _named(_frame(np.full((4, 3), 0.01)))
    f = f if factor is None else factor(f)
    r = r if returns is None else returns(r)
    with pytest.raises(ValueError) as info:
        getattr(dv, _ANALYSERS[analyser])().analysis(f, r, [1])
    assert str(info.value) == message


@pytest.mark.parametrize("analyser", [
    lambda dv: dv.ICAnalysis(), lambda dv: dv.QuantileReturnAnalysis(quantile=2),
    lambda dv: dv.FactorReturnAnalysis(),
], ids=["ic", "quantile", "factor returns"])
def test_analysers_refuse_returns_that_do_not_meet_the_factor(dv, analyser):
    f = _named(_frame(np.arange(12.0).reshape(4, 3)))
    r = _named(_other_codes(_frame(np.full((4, 3), 0.01))))
    with pytest.raises(ValueError, match="^returns: no instrument in common with factor_data: "):
        analyser(dv).analysis(f, r, [1])
    r = _named(_frame(np.full((4, 3), 0.01), dates=_dates(4, "2023-01-02")))
    with pytest.raises(ValueError, match="^returns: no date in common with factor_data: "):
        analyser(dv).analysis(f, r, [1])


@pytest.mark.parametrize("analyser", ["ICAnalysis", "QuantileReturnAnalysis", "FactorReturnAnalysis"])
@pytest.mark.parametrize("periods", [[1, True], (True,), np.array([True])])
def test_analysers_called_directly_refuse_a_yes_no_period(dv, analyser, periods):
    factor, returns = _random_panel(3, n_dates=8, n_ids=6, nan_share=0)
    with pytest.raises(ValueError) as info:
        getattr(dv, analyser)().analysis(_named(factor), _named(returns), periods)
    assert str(info.value) == "periods: expect an integer >= 1, got {!r}".format(periods[-1])


@pytest.mark.parametrize("make", ["QuantileReturnAnalysis", "QuantileStyleAnalysis"])
@pytest.mark.parametrize("quantile", [1, None, 2.5])
def test_quantile_analysers_need_two_groups_or_more(dv, make, quantile):
    with pytest.raises(ValueError) as info:
        getattr(dv, make)(quantile=quantile)
    assert str(info.value) == "quantile: expect an integer >= 2, got {!r}".format(quantile)


@pytest.mark.parametrize("make", ["QuantileReturnAnalysis", "QuantileStyleAnalysis"])
@pytest.mark.parametrize("quantile, n_ids, most", [
    (10 ** 5, 50, 50), (2 ** 40, 50, 50), (np.int64(51), 50, 50), (6, 3, 5)])
def test_quantile_analysers_refuse_groups_no_date_can_fill(dv, style_client, make, quantile, n_ids, most):
    factor, returns = _random_panel(6, n_dates=60, n_ids=n_ids, nan_share=0)
    factor, returns = _named(factor), _named(returns)
    text = "quantile: {} groups for the {} instruments of factor_data: no date can fill them; expect at most {}".format(
        quantile, n_ids, most)
    with pytest.raises(ValueError) as info:
        getattr(dv, make)(quantile=quantile).analysis(factor, returns, [1])
    assert str(info.value) == text
    # the engine refuses it before any step runs
    log = []
    engine = dv.FactorAnalysisEngine()
    engine.append(("first", _analyser(dv, log, "A")))
    engine.append(("groups", getattr(dv, make)(quantile=quantile)))
    with pytest.raises(ValueError) as info:
        engine.analysis(factor, returns, periods=1)
    assert str(info.value) == text and log == []


@pytest.mark.parametrize("make", ["QuantileReturnAnalysis", "QuantileStyleAnalysis"])
@pytest.mark.parametrize("quantile, n_ids", [(8, 8), (5, 3)])
def test_quantile_analysers_take_as_many_groups_as_instruments_or_the_default(dv, style_client, make,
                                                                            quantile, n_ids):
    factor, returns = _random_panel(6, n_dates=10, n_ids=n_ids, nan_share=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = getattr(dv, make)(quantile=quantile).analysis(_named(factor), _named(returns), [1])
    tags = result.quantile_exposure.index.levels[1] if make == "QuantileStyleAnalysis" else \
        result.quantile_returns.index.levels[0]
    assert len(tags) == quantile


@pytest.mark.parametrize("max_decay", [10 ** 5, 2 ** 40, np.int64(2 ** 40), 10 ** 30])
@pytest.mark.parametrize("native", [True, False], ids=["native", "pandas"])
def test_ic_decay_computes_no_lag_past_the_frame(dv, monkeypatch, max_decay, native):
    factor, returns = _random_panel(7, n_dates=12, n_ids=6, nan_share=0.1)
    factor, returns = _named(factor), _named(returns)
    counts = []
    decay = dv._stats._native.ic_decay

    def counted(factor_values, fields, count, rank):
        counts.append(count)
        return decay(factor_values, fields, count, rank)

    monkeypatch.setattr(dv._stats._native, "ic_decay", counted)

    def run(n):
        step = dv.ICAnalysis(max_decay=n)
        if not native:
            step.ic_func = _plain_ic_func(dv, True)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", sps.ConstantInputWarning)
            return step.analysis(factor, returns, [1, 2]).ic_decay

    got, whole = run(max_decay), run(len(factor))
    pd.testing.assert_frame_equal(got, whole, check_exact=True)
    # the last lag with an IC pairs the first date with the last that has a 2-day return
    assert got.index.get_level_values("decay").max() == len(factor) - 1 - 2
    assert counts == ([len(factor)] * 2 if native else [])


@pytest.mark.parametrize("dtype", ["Float64", "double[pyarrow]"])
def test_engine_reads_nullable_numbers_as_floats(dv, dtype):
    rng = np.random.default_rng(12)
    factor = _frame(rng.normal(size=(8, 6)))
    returns = _frame(rng.normal(0, 0.01, (8, 6)))
    factor.iloc[2, 3] = returns.iloc[5, 1] = np.nan

    size = _frame(rng.normal(size=(8, 6)))

    def run(f, r):
        engine = dv.FactorAnalysisEngine()
        engine.append(("neutral", dv.Neutralization(industry=None, style_factors=None,
                                                    other_factors=[size])))
        engine.append(("ic", dv.ICAnalysis()))
        engine.append(("quantile", dv.QuantileReturnAnalysis(quantile=2)))
        engine.append(("factor", dv.FactorReturnAnalysis()))
        return engine.analysis(f, r, periods=[1, 2], keep_preprocess_result=True)

    want = run(factor.copy(), returns.copy())
    got = run(factor.astype(dtype), returns.astype(dtype))
    pd.testing.assert_frame_equal(got["neutral"], want["neutral"])
    pd.testing.assert_frame_equal(got["ic"].ic, want["ic"].ic)
    pd.testing.assert_frame_equal(got["quantile"].quantile_returns, want["quantile"].quantile_returns)
    pd.testing.assert_frame_equal(got["factor"].factor_returns, want["factor"].factor_returns)


def test_minute_bars_keep_their_stamps(dv):
    stamps = pd.DatetimeIndex(["2024-01-02 09:31", "2024-01-02 09:32", "2024-01-03 09:31",
                               "2024-01-03 09:32"])
    rng = np.random.default_rng(4)
    factor = _frame(rng.normal(size=(4, 6)), dates=stamps)
    returns = _frame(rng.normal(0, 0.01, (4, 6)), dates=stamps)
    engine = dv.FactorAnalysisEngine()
    engine.append(("ic", dv.ICAnalysis()))
    ic = engine.analysis(factor, returns)["ic"].ic
    assert ic.index.equals(stamps) and ic["P_1"].iloc[:-1].notna().all()


def test_the_rolling_ic_ends_at_the_last_date_with_an_ic(dv):
    # the last k dates of a k-day period have no forward return: the rolling IC,
    # and the chart's line, stop at the last IC instead of averaging fewer of them
    rng = np.random.default_rng(12)
    factor = _frame(rng.normal(size=(40, 30)))
    returns = _frame(rng.normal(0, 0.01, (40, 30)))
    engine = dv.FactorAnalysisEngine()
    engine.append(("ic", dv.ICAnalysis()))
    result = engine.analysis(factor, returns, periods=[1, 10])["ic"]
    ic = result.ic
    assert ic["P_10"].iloc[:-10].notna().all() and ic["P_10"].iloc[-10:].isna().all()
    rolled = result.rolling()
    for column, last in (("P_1", 39 - 1), ("P_10", 39 - 10)):
        assert rolled[column].iloc[11:last + 1].notna().all(), column
        assert rolled[column].iloc[last + 1:].isna().all(), column
    # every window up to the last IC is the plain rolling mean
    plain = ic.rolling(12).mean()
    pd.testing.assert_frame_equal(rolled.iloc[:30], plain.iloc[:30])
    chart, = [fig for fig in result._figs(rolling=12) if fig.title.text == "IC 变化图 - P_10"]
    line = chart.renderers[0].data_source.data["rolling"]
    np.testing.assert_array_equal(line, rolled["P_10"].to_numpy())


@pytest.mark.parametrize("factor, returns, text", [
    (pd.Series([1.0]), None, "factor_data: expect pd.DataFrame, got <class 'pandas.Series'>"),
    (pd.DataFrame({"a": [1.0]}), None,
     "factor_data: expect index type=pd.DatetimeIndex, got <class 'pandas.RangeIndex'>"),
    (pd.DataFrame(index=_dates(3)), None, "Empty factor data source!"),
    (None, "Daily", 'returns: expect pd.DataFrame or "daily", got Daily'),
    (None, [1, 2], "returns: expect pd.DataFrame, got <class 'list'>"),
    (None, pd.DataFrame(index=_dates(3)), "Empty factor data source!"),
])
def test_engine_validates_its_frames(dv, factor, returns, text):
    engine = dv.FactorAnalysisEngine()
    engine.append(("a", _analyser(dv, [], "A")))
    factor = _frame(np.ones((3, 2))) if factor is None else factor
    returns = _frame(np.ones((3, 2))) if returns is None else returns
    with pytest.raises(ValueError) as info:
        engine.analysis(factor, returns)
    assert str(info.value) == text


def test_engine_names_axes_even_when_a_step_fails(dv):
    engine = dv.FactorAnalysisEngine()
    engine.append(("bad", dv.FactorAnalyser()))
    factor, returns = _frame(np.ones((3, 2))), _frame(np.ones((3, 2)))
    with pytest.raises(NotImplementedError, match="^Need implement FactorAnalyser.analysis$"):
        engine.analysis(factor, returns)
    assert factor.index.name == "datetime" and returns.columns.name == "order_book_id"
    with pytest.raises(NotImplementedError, match="^Need implement FactorPreprocessor.process$"):
        dv.FactorPreprocessor().process(factor)


def test_engine_daily_returns_from_the_client(dv, monkeypatch):
    calls = []
    dates = _dates(8)
    ids = ["000001.XSHE", "000002.XSHE"]
    close = pd.DataFrame({ids[0]: [10.0, 11.0, np.nan, 12.1, 12.1, 13.31, 13.31, 10.0],
                          ids[1]: [5.0, 5.0, 5.5, 5.5, 6.05, 6.05, 5.0, 5.0]}, index=dates)

    def get_next_trading_date(date, n):
        calls.append(("next", date, n))
        return dates[list(dates).index(date) + n]

    def get_previous_trading_date(date):
        calls.append(("previous", date))
        return dates[list(dates).index(date) - 1]

    def get_price(**kwargs):
        calls.append(("price", kwargs))
        sub = close.loc[kwargs["start_date"]:kwargs["end_date"], list(kwargs["order_book_ids"])]
        long = sub.stack(future_stack=True) if pd.__version__ < "3" else sub.stack()
        long = long.swaplevel().sort_index().to_frame("close")
        long.index.names = ["order_book_id", "date"]
        return long

    monkeypatch.setattr(tessavo, "get_next_trading_date", get_next_trading_date)
    monkeypatch.setattr(tessavo, "get_previous_trading_date", get_previous_trading_date)
    monkeypatch.setattr(tessavo, "get_price", get_price)
    log = []
    engine = dv.FactorAnalysisEngine()
    engine.append(("a", _analyser(dv, log, "A")))
    factor = _frame(np.ones((3, 2)), dates=dates[1:4], ids=ids)
    engine.analysis(factor, "daily", periods=(1, 3, 2))
    assert [c[0] for c in calls] == ["next", "previous", "price"]
    assert calls[0][1:] == (dates[3], 3) and calls[1][1] == dates[1]
    kwargs = calls[2][1]
    assert kwargs["order_book_ids"] is factor.columns
    assert (kwargs["start_date"], kwargs["end_date"]) == (dates[0], dates[6])
    assert (kwargs["fields"], kwargs["adjust_type"], kwargs["expect_df"]) == ("close", "post", True)
    returns = log[0][2]
    assert list(returns.index) == list(dates[1:7])
    assert returns.index.name == "datetime" and returns.columns.name == "order_book_id"
    # a missing close carries the last one: no return on that day, the whole move after it
    np.testing.assert_allclose(returns[ids[0]].values, [0.1, 0.0, 0.1, 0.0, 0.1, 0.0])


# -- helpers ----------------------------------------------------------------------------------
def test_return_fields_and_frequency(dv):
    assert dv._get_return_fields(["P_1", "Q_1", "P_5", "xP_2"]) == ["P_1", "P_5"]
    with pytest.raises(AttributeError):
        dv._get_return_fields(["P_1", 5])
    midnight = pd.DatetimeIndex(["2024-01-02", "2024-01-03"])
    assert dv._get_datetime_freq(midnight) == "1d"
    assert dv._get_datetime_freq(pd.DatetimeIndex([])) == "1d"
    assert dv._get_datetime_freq(midnight.append(pd.DatetimeIndex(["2024-01-04 09:31"]))) == "1m"
    assert dv._get_datetime_freq(pd.DatetimeIndex(["2024-01-04 09:31:03", "2024-01-04"])) == "tick"
    hourly = pd.DatetimeIndex(["2024-01-04 10:00", "2024-01-04 11:00"])
    with pytest.raises(ValueError, match="^Unknown datetime index: "):
        dv._get_datetime_freq(hourly)
    with pytest.raises(ValueError, match="^Unknown datetime index: "):
        dv._is_date_frequency_index(hourly)
    assert dv._is_date_frequency_index(midnight) is True


def test_ic_func_masks_pairs_and_falls_back_to_zero(dv, monkeypatch):
    spearman = dv._get_ic_func(True)
    got = spearman(np.array([1.0, 2.0, np.nan, 4.0, 5.0]), np.array([0.1, np.nan, 0.3, 0.2, 0.1]))
    assert tuple(got) == tuple(sps.spearmanr([1.0, 4.0, 5.0], [0.1, 0.2, 0.1]))
    pearson = dv._get_ic_func()
    x, y = np.array([1.0, 2.0, 3.5]), np.array([2.0, 1.0, 5.0])
    assert tuple(pearson(x, y)) == tuple(sps.pearsonr(x, y))
    monkeypatch.setattr(dv.stats, "spearmanr", lambda *a: pytest.fail("scipy called"))
    assert dv._get_ic_func(True)(np.array([1.0, np.nan]), np.array([1.0, 2.0])) == (0, 0)


# -- simple preprocessors --------------------------------------------------------------------
def test_winzorization(dv, monkeypatch):
    with pytest.raises(ValueError) as info:
        dv.Winzorization("median")
    assert str(info.value) == "method: expect one of {}, got median".format(dv.VALID_WINSORIZE_METHODS)
    assert dv.Winzorization().method == "mad"
    df = _frame([[1.0, 2.0, 3.0, 100.0, np.nan], [5.0, 5.0, 5.0, -50.0, 1.0]])
    before = df.copy()
    calls = []
    monkeypatch.setitem(dv.BATCH_WINSORIZE_METHODS, "mad", lambda f: calls.append("batch") or f * 2)
    monkeypatch.setitem(dv.WINSORIZE_METHODS, "std", lambda s: calls.append("row") or s + 1)
    pd.testing.assert_frame_equal(dv.Winzorization().process(df), df * 2)
    pd.testing.assert_frame_equal(dv.Winzorization("std").process(df), df + 1)
    assert calls == ["batch", "row", "row"]
    out = dv.Winzorization("none").process(df)
    pd.testing.assert_frame_equal(out, df)
    assert out is not df
    pd.testing.assert_frame_equal(df, before)


def test_normalization(dv):
    df = _frame([[1.0, 2.0, 4.0, np.nan], [3.0, np.nan, np.nan, np.nan], [2.0, 2.0, 2.0, 2.0],
                 [1.0, 1.0, 1.0 + 1e-15, np.nan]])
    before = df.copy()
    out = dv.Normalization().process(df)
    pd.testing.assert_frame_equal(df, before)
    row = out.iloc[0].dropna()
    assert abs(row.mean()) < 1e-15 and abs(row.std() - 1) < 1e-15
    assert out.iloc[1].isna().all()          # one value: no deviation
    assert out.iloc[2].isna().all()          # 0 / 0 stays NaN
    assert np.isfinite(out.iloc[3].dropna()).all()


@pytest.mark.parametrize("value", [0.1, 0.3, 1.1])
def test_a_row_of_equal_values_normalizes_as_a_row_of_ones(dv, value):
    values = np.random.default_rng(5).standard_normal((4, 13))
    values[1] = value                        # twelve of them with a value: their mean misses them
    values[1, 4] = np.nan
    values[3, :12] = value
    values[3, 12] = np.nextafter(value, 2)   # a spread of one unit in the last place
    df = _frame(values)
    assert df.iloc[1].std() != 0
    out = dv.Normalization().process(df)
    ones = df.copy()
    ones.iloc[1] = ones.iloc[1].where(ones.iloc[1].isna(), 1.0)
    pd.testing.assert_frame_equal(out, dv.Normalization().process(ones), check_exact=True)
    assert out.iloc[1].isna().all()
    # every row with a spread is the plain z-score, bit for bit
    plain = df.sub(df.mean(axis=1), axis=0).div(df.std(axis=1), axis=0)
    pd.testing.assert_frame_equal(out.iloc[[0, 2, 3]], plain.iloc[[0, 2, 3]], check_exact=True)


@pytest.mark.parametrize("scale", [2.0 ** 1000, 2.0 ** -1000, 1e300, 1e-300])
def test_normalization_of_huge_and_tiny_rows(dv, scale):
    rng = np.random.default_rng(8)
    values = rng.standard_normal((3, 40))
    values[0, 5] = np.nan
    base = dv.Normalization().process(_frame(values))
    out = dv.Normalization().process(_frame(values * np.array([[scale], [1.0], [scale]])))
    # a power of two changes no bit; other scales only the rounding of the values
    tolerance = 0 if np.log2(scale) % 1 == 0 else 1e-14
    np.testing.assert_allclose(out.to_numpy(), base.to_numpy(), rtol=0, atol=tolerance)
    pd.testing.assert_series_equal(out.iloc[1], base.iloc[1], check_exact=True)


# -- neutralization -------------------------------------------------------------------------
def test_neutralization_settings(dv):
    n = dv.Neutralization()
    assert (n.industry, n.style_neutralize, n.style_factors, n.other_factors, n.add_const) == (
        "citics_2019", True, None, None, 0)
    n = dv.Neutralization(industry=None)
    assert (n.add_const, n.style_neutralize) == (1, True)
    frame = _frame(np.ones((2, 2)))
    n = dv.Neutralization(industry=None, style_factors=None, other_factors=[frame])
    assert (n.style_neutralize, n.add_const, n.other_factors) == (False, 1, [frame])
    n = dv.Neutralization(industry="", style_factors=["beta"], add_const=True)
    assert (n.style_factors, n.add_const) == (["beta"], 1)
    with pytest.raises(ValueError) as info:
        dv.Neutralization(industry=None, style_factors=None)
    assert str(info.value) == ("Expect at least one of [industry, style_factors, other_factors] not None, "
                               "but get both None.")
    with pytest.raises(ValueError) as info:
        dv.Neutralization(industry="jy", style_factors=None)
    assert str(info.value) == "industry: expect one of ('citics_2019', 'sws'), got jy"


def _exposure_frame(ids, dates, names=("beta", "size"), seed=0):
    rng = np.random.default_rng(seed)
    index = pd.MultiIndex.from_product([ids, dates], names=["order_book_id", "date"])
    return pd.DataFrame(rng.standard_normal((len(index), len(names))), index=index, columns=list(names))


def _industry_codes(dates, ids, codes):
    return pd.DataFrame(np.asarray(codes), index=pd.DatetimeIndex(dates), columns=ids)


def test_neutralization_builds_the_regressor_cube(dv, monkeypatch):
    dates = _dates(4)
    ids = ["a", "b", "c", "d", "e", "f"]
    df = _named(_frame(np.random.default_rng(3).standard_normal((4, 6)), dates, ids))
    df.iloc[1, 2] = np.nan
    seen = {}

    def get_style_factor_exposure(**kwargs):
        seen["style"] = kwargs
        return _exposure_frame(ids[:-1], dates)          # "f" has no exposure

    monkeypatch.setattr(tessavo, "get_style_factor_exposure", get_style_factor_exposure)
    # industry records start on the second date: the first date has none
    codes = _industry_codes([dates[1], dates[3]], ids[:-1], [[0, 0, 1, 1, 2], [0, 1, 1, 2, 2]])
    monkeypatch.setattr(dv, "get_all_industry_category", lambda source: codes)
    real = dv.calc_residuals

    def capture(endog, exog):
        seen["exog"] = exog
        return real(endog, exog)

    monkeypatch.setattr(dv, "calc_residuals", capture)
    other = _frame(np.arange(24.0).reshape(4, 6), dates, ids)
    step = dv.Neutralization(other_factors=[None, other.iloc[:0], other], add_const=True)
    before = df.copy()
    out = step.process(df)
    pd.testing.assert_frame_equal(df, before)
    assert seen["style"] == {"order_book_ids": ids, "start_date": dates[0], "end_date": dates[-1],
                             "factors": None}
    exog = seen["exog"]
    assert exog.shape == (4, 6, 2 + 3 + 1 + 1)
    np.testing.assert_array_equal(exog[0, :, 2:5], 0.0)                 # no industry yet
    np.testing.assert_array_equal(exog[2, :, 2:5].argmax(axis=1)[:5], [0, 0, 1, 1, 2])
    np.testing.assert_array_equal(exog[3, 1, 2:5], [0.0, 1.0, 0.0])
    np.testing.assert_array_equal(exog[:, :, 5], other.values)
    np.testing.assert_array_equal(exog[:, :, 6], 1.0)
    assert np.isnan(exog[:, 5, :2]).all()
    assert out.index.equals(df.index) and list(out.columns) == ids
    assert out.columns.name == "order_book_id" and out.index.name == "datetime"
    assert out["f"].isna().all() and np.isnan(out.iloc[1, 2])
    assert out.iloc[1].drop(["c", "f"]).notna().all()


def test_neutralization_minute_bars_take_the_day_exposure(dv, monkeypatch):
    days = _dates(3)
    bars = pd.DatetimeIndex([d + pd.Timedelta(minutes=m) for d in days for m in (571, 572)])
    ids = ["a", "b", "c", "d"]
    exposure = _exposure_frame(ids, days, names=("beta",))
    monkeypatch.setattr(tessavo, "get_style_factor_exposure", lambda **kw: exposure)
    seen = {}
    monkeypatch.setattr(dv, "calc_residuals", lambda endog, exog: seen.update(exog=exog) or endog)
    df = _frame(np.ones((6, 4)), bars, ids)
    dv.Neutralization(industry=None).process(df)
    beta = exposure["beta"].unstack("order_book_id")
    np.testing.assert_array_equal(seen["exog"][:, :, 0], np.repeat(beta.values, 2, axis=0))


def test_neutralization_residuals_match_least_squares(dv, monkeypatch):
    rng = np.random.default_rng(17)
    dates = _dates(5)
    ids = ["i{}".format(j) for j in range(12)]
    df = _named(_frame(rng.standard_normal((5, 12)), dates, ids))
    df.iloc[2, 3] = np.nan
    exposure = _exposure_frame(ids, dates, seed=4)
    monkeypatch.setattr(tessavo, "get_style_factor_exposure", lambda **kw: exposure.copy())
    industries = np.array([0, 1, 2] * 4)
    monkeypatch.setattr(dv, "get_all_industry_category",
                        lambda source: _industry_codes([dates[0]], ids, [industries]))
    out = dv.Neutralization().process(df)
    for t in range(5):
        y = df.iloc[t].to_numpy()
        keep = ~np.isnan(y)
        x = np.column_stack([exposure.xs(dates[t], level="date").loc[ids].to_numpy(),
                             np.eye(3)[industries]])[keep]
        beta = np.linalg.lstsq(x, y[keep], rcond=None)[0]
        np.testing.assert_allclose(out.iloc[t].to_numpy()[keep], y[keep] - x @ beta, atol=1e-12)
        assert np.isnan(out.iloc[t].to_numpy()[~keep]).all()


def test_winzorization_row_methods_use_the_kernels(dv):
    df = _frame(np.random.default_rng(2).standard_normal((6, 40)) ** 3)
    for method in ("std", "percentile", "mad"):
        want = df.apply(dv.WINSORIZE_METHODS[method], axis=1)
        got = dv.Winzorization(method).process(df)
        if method == "mad":
            want = dv.BATCH_WINSORIZE_METHODS["mad"](df)
        pd.testing.assert_frame_equal(got, want)
        assert got.max().max() < df.max().max()


# -- industry loaders ---------------------------------------------------------------------
class _Client(object):
    def __init__(self, tables):
        self.tables = tables
        self.queries = []

    def execute(self, method):
        self.queries.append(method)
        return [dict(r) for r in self.tables[method]]


def _records(rows, name_column, version=False):
    out = []
    for row in rows:
        rec = {name_column: row[0], "order_book_id": row[1], "start_date": pd.Timestamp(row[2])}
        if version:
            rec["version"] = row[3]
        out.append(rec)
    return out


@pytest.fixture
def industry_client(dv, monkeypatch):
    citics = _records([("银行", "a", "2024-01-02"), ("传媒", "b", "2024-01-02"), ("传媒", "a", "2024-01-06"),
                       ("银行", "c", "2024-01-09")], "first_industry_name")
    sws = _records([("A", "x", "2014-01-01", 1), ("B", "x", "2014-01-01", 2),
                    ("C", "y", "2014-01-02", 1), ("D", "y", "2014-01-02", 2),
                    ("E", "z", "2021-07-31", 2), ("F", "z", "2021-07-31", 3),
                    ("G", "w", "2021-08-01", 2), ("H", "w", "2021-08-01", 3)], "index_name", version=True)
    client = _Client({"__internal__zx2019_industry": citics, "__internal__shenwan_industry": sws})
    monkeypatch.setattr(tessavo.client, "get_client", lambda: client)
    dv.get_all_industry_data.cache_clear()
    dv.get_all_industry_category.cache_clear()
    yield client
    dv.get_all_industry_data.cache_clear()
    dv.get_all_industry_category.cache_clear()


def test_industry_tables(dv, industry_client):
    sws = dv.get_all_industry_data("sws")
    assert list(sws.columns) == ["index_name", "order_book_id", "start_date"]
    assert dict(zip(sws["order_book_id"], sws["index_name"])) == {"x": "A", "y": "D", "z": "E", "w": "H"}
    table = dv.get_all_industry_data()
    assert list(table.columns) == ["first_industry_name", "order_book_id", "start_date"]
    assert list(table["order_book_id"]) == ["a", "a", "b", "c"]
    codes = dv.get_all_industry_category("citics_2019")
    # 传媒 < 银行 in code-point order: 0 and 1
    assert codes.to_dict("list") == {"a": [1, 0, 0], "b": [0, 0, 0], "c": [1, 1, 1]}
    assert list(codes.index) == [pd.Timestamp(d) for d in ("2024-01-02", "2024-01-06", "2024-01-09")]
    assert dv.get_all_industry_category("citics_2019") is codes
    # one query per source and argument within the cache's lifetime
    assert industry_client.queries == ["__internal__shenwan_industry", "__internal__zx2019_industry",
                                       "__internal__zx2019_industry"]
    assert dv.get_all_industry_data("citics_2019")["first_industry_name"].tolist() == ["银行", "传媒", "传媒", "银行"]


@pytest.mark.parametrize("call", [
    lambda dv: dv.get_all_industry_data("jy"),
    lambda dv: dv.get_all_industry_category("jy"),
    lambda dv: dv._load_industry_data(["a"], [pd.Timestamp("2024-01-02")], "jy"),
])
def test_industry_loaders_refuse_unknown_sources(dv, industry_client, call):
    with pytest.raises(ValueError) as info:
        call(dv)
    assert str(info.value) == "source: invalid source=jy, expect one of [sws, citics_2019]"
    assert industry_client.queries == []


def test_load_industry_data(dv, industry_client):
    # 2024-01-06 is a Saturday: that record still holds from then on
    dates = pd.DatetimeIndex(["2024-01-05", "2024-01-08", "2024-01-12", "2024-01-01"], name="datetime")
    ids = pd.Index(["c", "a", "zz"], name="order_book_id")
    series = dv._load_industry_data(ids, dates, "citics_2019")
    assert series.to_dict() == {
        (pd.Timestamp("2024-01-05"), "c"): "银行", (pd.Timestamp("2024-01-05"), "a"): "银行",
        (pd.Timestamp("2024-01-08"), "c"): "银行", (pd.Timestamp("2024-01-08"), "a"): "传媒",
        (pd.Timestamp("2024-01-12"), "c"): "银行", (pd.Timestamp("2024-01-12"), "a"): "传媒",
    }
    assert list(series.index.names) == ["datetime", "order_book_id"]
    assert list(series.index)[:2] == [(pd.Timestamp("2024-01-05"), "c"), (pd.Timestamp("2024-01-05"), "a")]


# -- IC analysis --------------------------------------------------------------------------------
def _plain_forward_returns(returns, period):
    """Each date's return over the next ``period`` rows, cell by cell: the next
    row's return itself for one row, else the factors (1 + r) multiplied in date
    order, minus 1; a missing return inside counts as 0, a missing last one or
    too few rows give NaN, and so does a stock without a price on the date (no
    return on any row up to the next one)."""
    values = returns.to_numpy(dtype=float)
    out = np.full(values.shape, np.nan)
    for t in range(len(values) - period):
        for j in range(values.shape[1]):
            last = values[t + period, j]
            if np.isnan(last) or np.isnan(values[:t + 2, j]).all():
                continue
            if period == 1:
                out[t, j] = last
                continue
            held = 1.0
            for r in values[t + 1:t + period + 1, j]:
                held *= 1.0 + (0.0 if np.isnan(r) else r)
            out[t, j] = held - 1.0
    return pd.DataFrame(out, index=returns.index, columns=returns.columns)


def _reference_ic(factor, returns, periods, rank_ic, ascending):
    """The plain pandas/scipy computation of the per-date IC."""
    dates = factor.index.intersection(returns.index)
    f = factor.reindex(dates, columns=returns.columns)
    if ascending:
        f = -f
    func = sps.spearmanr if rank_ic else sps.pearsonr
    ic, pv = {}, {}
    for p in dict.fromkeys(periods):
        fwd = _plain_forward_returns(returns, p).reindex(dates)
        col, pcol = [], []
        for t in dates:
            x, y = f.loc[t].values, fwd.loc[t].values
            m = ~(np.isnan(x) | np.isnan(y))
            if m.sum() < 2:
                col.append(np.nan)
                pcol.append(np.nan)
                continue
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                r = func(x[m], y[m])
            col.append(float(r[0]))
            pcol.append(float(r[1]))
        ic["P_{}".format(p)] = col
        pv["P_{}".format(p)] = pcol
    return pd.DataFrame(ic, index=dates), pd.DataFrame(pv, index=dates)


def test_ic_analysis_constructor(dv):
    with pytest.raises(ValueError) as info:
        dv.ICAnalysis(industry_classification=5)
    assert str(info.value) == ("Unsupported industry_classification type, expect one of "
                               "None/str/pd.Series/dict, got type=<class 'int'>")
    with pytest.raises(ValueError) as info:
        dv.ICAnalysis(industry_classification="jy")
    assert str(info.value) == "industry_classification: expect one of ('citics_2019', 'sws'), got jy"
    step = dv.ICAnalysis(False, {"a": "x"}, 3)
    assert (step.rank_ic, step.industry, step.max_decay) == (False, {"a": "x"}, 3)


@pytest.mark.parametrize("max_decay, error", [
    (2.5, TypeError), (3.0, TypeError), ("5", TypeError), ([3], TypeError), (-2, ValueError), (True, TypeError),
    (False, TypeError)])
def test_ic_analysis_refuses_a_decay_that_is_no_count(dv, max_decay, error):
    # no whole number: the type the decay's range() raised
    with pytest.raises(error) as info:
        dv.ICAnalysis(max_decay=max_decay)
    assert str(info.value) == ("max_decay: expect a whole number of periods from 1 up (0 or None: no decay), "
                               "got {!r}".format(max_decay))


@pytest.mark.parametrize("max_decay", [None, 0, 1, 20, np.int64(5)])
def test_ic_analysis_keeps_a_decay_count(dv, max_decay):
    assert dv.ICAnalysis(max_decay=max_decay).max_decay is max_decay


def test_forward_returns_compound_over_gaps(dv):
    returns = _named(_frame([[0.01], [np.nan], [0.03], [0.02]]))
    factor = _named(_frame([[1.0], [2.0], [3.0], [4.0]]))
    res = dv.ICAnalysis(max_decay=None).analysis(factor, returns, [2, 1, 1])
    assert list(res.ic.columns) == ["P_2", "P_1"]
    assert res.ic_decay is None and res.ic_industry_distribute is None and res.fig_name == "FactorAnalysisStep.html"
    # the long frame is not kept, so check the forward returns through _calc_ic's input
    seen = {}
    step = dv.ICAnalysis()
    step._calc_ic = lambda factor, table, fields: seen.update(table) or (
        np.zeros((4, 2)), np.zeros((4, 2)))
    step.analysis(factor, returns, [2, 1])
    # a missing return inside the span counts as 0; one into the date itself
    # leaves the date's forward return whole
    np.testing.assert_array_equal(seen["P_2"][:, 0], [1.03 - 1, 1.03 * 1.02 - 1, np.nan, np.nan])
    np.testing.assert_array_equal(seen["P_1"][:, 0], [np.nan, 0.03, 0.02, np.nan])


def _late_listing(n_dates=12, first_return=6):
    """Six stocks with the factor values 1 .. 6 on every date; the last, valued
    from the first date, has its first price on the row before ``first_return``
    and gains 50 % a day from then on, while the others do not move."""
    ids = ["A", "B", "C", "D", "E", "NEW"]
    factor = _named(pd.DataFrame(np.tile(np.arange(1.0, 7.0), (n_dates, 1)), index=_dates(n_dates),
                                 columns=ids))
    returns = _named(pd.DataFrame(0.0, index=factor.index, columns=ids))
    returns.iloc[:first_return, -1] = np.nan
    returns.iloc[first_return:, -1] = 0.5
    return factor, returns


@pytest.mark.parametrize("periods", [[1, 3], [5, 2]])
def test_a_stock_without_a_price_on_the_date_has_no_forward_return(dv, periods):
    factor, returns = _late_listing()
    factor.iloc[:, :5] = _random_panel(4, n_dates=12, n_ids=5, nan_share=0)[0].to_numpy()
    seen = {}
    step = dv.ICAnalysis()
    step._calc_ic = lambda values, table, fields: seen.update(table) or (
        np.zeros((len(values), len(fields))), np.zeros((len(values), len(fields))))
    step.analysis(factor, returns, periods)
    for p in periods:
        # priced from row 5 on: before, no period has a return, as P_1 has none
        new = seen["P_{}".format(p)][:, -1]
        assert np.isnan(new[:5]).all()
        np.testing.assert_array_equal(new[5:len(new) - p], 1.5 ** p - 1)
    # its values there enter no IC: the IC of the run without them
    blank = factor.copy()
    blank.iloc[:5, -1] = np.nan
    got = dv.ICAnalysis().analysis(factor, returns, periods).ic
    pd.testing.assert_frame_equal(got, dv.ICAnalysis().analysis(blank, returns, periods).ic, check_exact=True)


def test_holdings_formed_before_a_stock_has_a_price_leave_it_out(dv):
    # NEW has the largest value, so it sits in q1 of two groups and weighs most
    # in the factor portfolio (ascending=False), on every date; only it moves
    factor, returns = _late_listing()
    groups = dv.QuantileReturnAnalysis(quantile=2).analysis(factor, returns, [1, 3], ascending=False)
    daily = groups.quantile_returns.loc["q1"].add(1).pct_change()
    weights = dv.FactorReturnAnalysis().analysis(factor, returns, [1, 3], ascending=False)
    book = weights.factor_returns.add(1).pct_change()
    # row 6, its first return: the one-day holding formed on row 6 takes it
    # (q1 holds D, E and NEW; NEW weighs 2.5 / 9); of the three offsets of
    # three days only the one formed on row 6 does, not those formed on rows
    # 4 and 5, before NEW had a price
    row = factor.index[6]
    assert daily.loc[row, "P_1"] == pytest.approx(0.5 / 3, rel=1e-12)
    assert daily.loc[row, "P_3"] == pytest.approx(0.5 / 9, rel=1e-12)
    assert book.loc[row, "P_1"] == pytest.approx(2.5 / 9 * 0.5, rel=1e-12)
    assert book.loc[row, "P_3"] == pytest.approx(2.5 / 27 * 0.5, rel=1e-12)
    # before it nothing moves; the turnover and labels take its value as they did
    assert (daily.iloc[1:6] == 0).all().all() and (book.iloc[1:6] == 0).all().all()
    assert (groups.quantile_detail.iloc[1:, -1] == "q1").all()
    # the plain computations, whose holdings start where a price exists
    want, turnover, _ = _reference_quantile_returns(factor, returns, [1, 3], 2, False)
    pd.testing.assert_frame_equal(groups.quantile_returns, want.add(1).groupby(level="tag").cumprod().sub(1),
                                  rtol=1e-12)
    pd.testing.assert_frame_equal(groups.quantile_turnover, turnover)
    pd.testing.assert_frame_equal(weights.factor_returns,
                                  _reference_factor_returns(factor, returns, [1, 3], False),
                                  check_names=False, rtol=1e-12)


@pytest.mark.parametrize("rank_ic", [True, False])
def test_ic_matches_scipy_and_sign_rule(dv, rank_ic):
    factor, returns = _random_panel(21)
    factor = _named(factor)
    returns = _named(returns)
    factor.iloc[4] = np.nan                     # no pair on a date
    factor.iloc[5, 1:] = np.nan                 # a single pair: NaN, not an error
    before = factor.copy()
    results = {}
    for ascending in (False, True):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", sps.ConstantInputWarning)
            res = dv.ICAnalysis(rank_ic=rank_ic).analysis(factor, returns, [1, 3], ascending=ascending)
        want_ic, want_p = _reference_ic(factor, returns, [1, 3], rank_ic, ascending)
        pd.testing.assert_frame_equal(res.ic, want_ic, check_names=False, rtol=1e-12, atol=1e-14)
        pd.testing.assert_frame_equal(res._ic_p_value, want_p, check_names=False, rtol=1e-9, atol=1e-14)
        assert res.ic.index.name == "datetime"
        results[ascending] = res
    pd.testing.assert_frame_equal(factor, before)
    # the sense turns the Pearson IC as well as the rank IC
    pd.testing.assert_frame_equal(results[True].ic, -results[False].ic + 0.0)
    pd.testing.assert_frame_equal(results[True]._ic_p_value, results[False]._ic_p_value)
    assert results[False].ic.iloc[4:6].isna().all().all()
    assert results[False]._ic_p_value.iloc[4:6].isna().all().all()


def test_calc_ic_wants_a_dict(dv):
    step = dv.ICAnalysis()
    with pytest.raises(TypeError, match="expected dict, got OrderedDict"):
        step._calc_ic(np.zeros((2, 2)), collections.OrderedDict(P_1=np.zeros((2, 2))), ["P_1"])


def test_ic_of_a_constant_date_warns_and_is_nan(dv):
    factor = _named(_frame([[1.0, 1.0, 1.0], [1.0, 2.0, 3.0], [3.0, 1.0, 2.0]]))
    returns = _named(_frame([[0.1, 0.2, 0.3], [0.3, 0.1, 0.2], [0.1, 0.2, 0.4]]))
    with pytest.warns(sps.ConstantInputWarning):
        res = dv.ICAnalysis().analysis(factor, returns, [1])
    # the direct call's default ascending=True negates the factor
    assert np.isnan(res.ic.iloc[0, 0]) and res.ic.iloc[1, 0] == -1.0


def _nasty_returns():
    """Daily returns with NaN runs (at the start, inside, at the end), a total
    loss, huge and tiny moves, an infinite one, and two stocks whose returns tie
    from the fourth row on after different starts."""
    rng = np.random.default_rng(17)
    values = rng.standard_normal((14, 6)) * 0.03
    values[:3, 0] = np.nan
    values[5:9, 1] = np.nan
    values[-2:, 2] = np.nan
    values[4, 3] = -1.0
    values[6, 3] = 1e9
    values[7, 3] = 1e-300
    values[10, 4] = np.inf
    values[3:, 5] = values[3:, 1]
    return values


@pytest.mark.parametrize("period", [1, 2, 3, 7, 13, 14, 20])
def test_forward_returns_multiply_the_daily_factors_in_date_order(dv, period):
    values = _nasty_returns()
    got = dv._forward_returns(values, period)
    want = _plain_forward_returns(pd.DataFrame(values), period).to_numpy()
    np.testing.assert_array_equal(got, want)
    # equal returns over a span give equal forward returns, whatever came before
    spans = np.arange(2, len(values) - period)
    np.testing.assert_array_equal(got[spans, 1], got[spans, 5])


def _tied_prices(n_dates=40, n_ids=8):
    """Closes of stocks of which pairs move alike after different starts (a
    limit move, a suspension), and a factor of them."""
    rng = np.random.default_rng(5)
    moves = rng.normal(0.0, 0.02, (n_dates, n_ids)).round(3)
    moves[5:, 1] = moves[5:, 0]
    moves[9:, 3] = moves[9:, 2]
    moves[20:26, 4:7] = 0.1                      # limit moves, several stocks at once
    close = _named(_frame(10 * np.cumprod(1 + moves, axis=0)))
    factor = _named(_frame(rng.standard_normal((n_dates, n_ids))))
    return close, factor


@pytest.mark.parametrize("periods", [[1], [1, 5], [3, 10]])
def test_rank_ic_does_not_depend_on_where_the_frame_starts(dv, periods):
    close, factor = _tied_prices()
    returns, factor = close.pct_change().iloc[1:], factor.iloc[1:]
    whole = dv.ICAnalysis().analysis(factor, returns, periods)
    later = dv.ICAnalysis().analysis(factor.iloc[1:], returns.iloc[1:], periods)
    pd.testing.assert_frame_equal(whole.ic.iloc[1:], later.ic, check_exact=True)
    pd.testing.assert_frame_equal(whole._ic_p_value.iloc[1:], later._ic_p_value, check_exact=True)
    # the plain computation, equal returns tied
    want, _ = _reference_ic(factor, returns, periods, True, True)
    pd.testing.assert_frame_equal(whole.ic, want, check_names=False, rtol=1e-12, atol=1e-14)


def test_a_pct_change_frame_keeps_its_first_date(dv):
    close, factor = _tied_prices(n_dates=12)
    returns = close.pct_change()                 # no return into the first date
    res = dv.ICAnalysis(rank_ic=False).analysis(factor, returns, [1, 2], ascending=False)
    first = close.iloc[2] / close.iloc[0] - 1
    assert res.ic["P_1"].iloc[0] == pytest.approx(sps.pearsonr(factor.iloc[0], returns.iloc[1])[0], abs=1e-14)
    assert res.ic["P_2"].iloc[0] == pytest.approx(sps.pearsonr(factor.iloc[0], first)[0], abs=1e-12)
    assert res.ic.iloc[:-2].notna().all().all()


@pytest.mark.parametrize("constant_rows, told", [
    ([2], "on 1 date (2024-01-04)"),
    ([1, 4, 5], "on 3 dates (the first 2024-01-03)"),
])
def test_constant_dates_give_one_warning_naming_them(dv, constant_rows, told):
    factor, returns = _random_panel(3, n_dates=9, n_ids=6, nan_share=0.0)
    factor.iloc[constant_rows] = 0.5
    engine = dv.FactorAnalysisEngine()
    engine.append(("ic", dv.ICAnalysis()))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = engine.analysis(factor, returns, periods=[1, 2])["ic"]
    assert [(w.category, str(w.message), w.filename) for w in caught] == [
        (sps.ConstantInputWarning, "An input array is constant {}: the correlation coefficient is not defined, "
                                   "so the IC is NaN there".format(told), __file__)]
    assert res.ic.iloc[constant_rows].isna().all().all()
    assert res.ic.drop(res.ic.index[constant_rows]).iloc[:-2].notna().all().all()


def _plain_ic_func(dv, rank_ic):
    func = dv._get_ic_func(rank_ic)
    return lambda fs, rs: func(fs, rs)            # no native marker: the pandas road


@pytest.mark.parametrize("rank_ic", [True, False])
def test_ic_decay_native_matches_the_pandas_road(dv, rank_ic):
    factor, returns = _random_panel(8, n_dates=16, n_ids=9, nan_share=0.2)
    factor = _named(factor)
    returns = _named(returns)
    factor.iloc[3, 1:] = np.nan                   # one row left at some lags: 0
    factor.iloc[6] = np.nan                       # nothing left: no row
    fast = dv.ICAnalysis(rank_ic=rank_ic, max_decay=5)
    slow = dv.ICAnalysis(rank_ic=rank_ic, max_decay=5)
    slow.ic_func = _plain_ic_func(dv, rank_ic)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sps.ConstantInputWarning)
        got = fast.analysis(factor, returns, [1, 2]).ic_decay
        want = slow.analysis(factor, returns, [1, 2]).ic_decay
    assert list(got.index.names) == ["datetime", "decay"]
    assert got.index.equals(want.index)
    pd.testing.assert_frame_equal(got, want, rtol=1e-12, atol=1e-14)
    assert got.xs(0, level="decay").index.equals(factor.index)
    for d in range(1, 5):
        assert factor.index[-d] not in got.xs(d, level="decay").index
    assert factor.index[6] not in got.xs(1, level="decay").index


def test_ic_decay_switches(dv):
    factor, returns = _random_panel(2, n_dates=6, n_ids=5, nan_share=0)
    for max_decay in (None, 0):
        assert dv.ICAnalysis(max_decay=max_decay).analysis(_named(factor), _named(returns), [1]).ic_decay is None
    res = dv.ICAnalysis(max_decay=1).analysis(_named(factor), _named(returns), [1])
    assert set(res.ic_decay.index.get_level_values("decay")) == {0}
    assert "decay" not in res.ic.columns and res.ic.index.nlevels == 1


def test_ic_industry_distribution_from_a_mapping(dv):
    factor, returns = _random_panel(4, n_dates=10, n_ids=6, nan_share=0.1)
    ids = list(factor.columns)
    mapping = {ids[0]: "银行", ids[1]: "银行", ids[2]: "传媒", ids[3]: "传媒", ids[4]: "银行"}
    for industry in (mapping, pd.Series(mapping)):
        res = dv.ICAnalysis(industry_classification=industry).analysis(_named(factor), _named(returns), [1, 2])
        dist = res.ic_industry_distribute
        assert dist.industry is industry and "industry" not in dist.columns
        assert list(dist.index) == ["Unknown", "传媒", "银行"]
        labels = pd.Series(mapping).reindex(ids).fillna("Unknown")
        for name in ("传媒", "银行"):
            members = [i for i in ids if labels[i] == name]
            fwd = _plain_forward_returns(returns, 1).reindex(res.ic.index)
            x = fwd[members].values.ravel()
            y = -_named(factor).reindex(res.ic.index)[members].values.ravel()  # ascending
            m = ~(np.isnan(x) | np.isnan(y))
            assert dist.loc[name, "P_1"] == pytest.approx(sps.spearmanr(x[m], y[m])[0], abs=1e-12)
    empty = dv.ICAnalysis(industry_classification={}).analysis(_named(factor), _named(returns), [1])
    assert list(empty.ic_industry_distribute.index) == ["Unknown"]


def test_industries_without_a_pair_have_no_ic(dv):
    factor, returns = _random_panel(6, n_dates=8, n_ids=8, nan_share=0.0)
    ids = list(factor.columns)
    mapping = dict(zip(ids, ["银行"] * 3 + ["医药"] * 2 + ["农林牧渔"] * 2 + ["传媒"]))
    factor[ids[3:5]] = np.nan                      # 医药: no factor value at all
    returns[ids[5:7]] = np.nan                     # 农林牧渔: values, but no returns
    factor.iloc[[*range(6), 7], 7] = np.nan        # 传媒: one pair for P_1, none for P_3
    res = dv.ICAnalysis(industry_classification=mapping).analysis(_named(factor), _named(returns), [1, 3])
    dist = res.ic_industry_distribute
    assert dist.loc["医药"].isna().all() and dist.loc["农林牧渔"].isna().all()
    assert dist.loc["传媒", "P_1"] == 0 and np.isnan(dist.loc["传媒", "P_3"])
    assert dist.loc["银行"].notna().all() and (dist.loc["银行"] != 0).all()


def test_ic_industry_distribution_from_a_source(dv, industry_client, monkeypatch):
    dates = _dates(6, "2024-01-08")
    monkeypatch.setattr(tessavo, "get_trading_dates",
                        lambda s, e: list(pd.bdate_range(s, e)))
    rng = np.random.default_rng(9)
    factor = _named(_frame(rng.standard_normal((6, 4)), dates, ["a", "b", "c", "zz"]))
    returns = _named(_frame(rng.standard_normal((6, 4)) * 0.01, dates, ["a", "b", "c", "zz"]))
    res = dv.ICAnalysis(industry_classification="citics_2019").analysis(factor, returns, [1])
    assert list(res.ic_industry_distribute.index) == ["传媒", "银行"]
    assert res.ic_industry_distribute.industry == "citics_2019"


# -- quantile return analysis ----------------------------------------------------------------
def _base_levels(returns, factor):
    """The growth each row's holding starts from: the returns up to the row before,
    a missing one counted as none (the return from a date uses only later returns);
    NaN where the stock has no price yet on the row before (no return up to that row's
    next one)."""
    level = returns.add(1).fillna(1).cumprod()
    priced = returns.notna().cummax().shift(-1).fillna(returns.notna().cummax().iloc[-1])
    level = level.where(priced.astype(bool)).reindex(factor.index, columns=factor.columns)
    return level.shift(1, fill_value=1)


def _reference_quantile_returns(factor_data, returns, periods, quantile, ascending):
    """The plain numpy/pandas computation: per-date labels (a date whose values
    are all equal has none), then per offset the group holdings, their daily
    returns and turnover."""
    flat = factor_data.nunique(axis=1) == 1
    factor = factor_data.mask(flat, np.nan, axis=0).shift(1)
    tags = np.array(["q{}".format(i) for i in range(1, quantile + 1)])

    def _calc_turnover(x):
        x = x.reset_index().groupby("datetime").agg({"order_book_id": set})["order_book_id"]
        diff = pd.Series([set()] + [x.iloc[i] - x.iloc[i - 1] for i in range(1, len(x))], index=x.index)
        return diff.apply(len) / x.apply(len)

    cum_returns = returns.add(1).cumprod().reindex(factor.index, columns=factor.columns)
    quantile_returns = pd.DataFrame(index=pd.MultiIndex.from_product([tags, cum_returns.index],
                                                                     names=["tag", "datetime"]))
    quantile_turnover = quantile_returns.copy()
    multi_index = pd.MultiIndex.from_product([cum_returns.index, cum_returns.columns],
                                             names=["datetime", "order_book_id"])
    df_sample = pd.DataFrame(index=multi_index)
    shape = cum_returns.shape
    data_length = len(multi_index)
    ranked = factor.rank(method="first", ascending=ascending, axis=1)
    tags_value = np.apply_along_axis(_numpy_quantile, axis=1, arr=ranked.values, q=quantile, labels=tags)
    cum_value = cum_returns.values
    div_value = _base_levels(returns, factor).values
    for period in periods:
        period_tags = df_sample.copy()
        period_returns = df_sample.copy()
        for lv in range(1, period + 1):
            lv_col = "lv{}".format(lv)
            _tags = np.roll(np.resize(np.repeat(tags_value[lv::period], period, axis=0), shape), lv, axis=0)
            _tags[:lv] = np.nan
            period_tags[lv_col] = np.resize(_tags, (data_length,))
            _div = np.roll(np.resize(np.repeat(div_value[lv::period], period, axis=0), shape), lv, axis=0)
            _div[:lv] = np.nan
            period_returns[lv_col] = np.resize(cum_value / _div, (data_length,))

        def _calc_level_returns_of_period(lv_returns):
            lv_name = lv_returns.name
            grouped = lv_returns.groupby(period_tags[lv_name]).apply(
                lambda s: s.groupby(level="datetime").mean())
            _returns = grouped.unstack(lv_name)
            pct = _returns.ffill().pct_change()
            pct.iloc[::period] = _returns.iloc[::period] - 1
            return pct.unstack()

        col = "P_{}".format(period)
        quantile_returns[col] = period_returns.apply(_calc_level_returns_of_period).mean(axis=1)
        quantile_turnover[col] = period_tags.apply(
            lambda c: c.groupby(c).apply(_calc_turnover)).mean(axis=1)
    quantile_returns = quantile_returns.fillna(0)
    detail = pd.DataFrame(tags_value, index=factor.index, columns=factor.columns, dtype=object)
    return quantile_returns, quantile_turnover, detail


@pytest.mark.parametrize("seed, quantile, periods, ascending", [
    (1, 5, [1, 2, 3], True), (2, 3, [4, 1], False), (3, 5, [5], True), (4, 10, [2], False),
])
def test_quantile_returns_match_the_plain_computation(dv, seed, quantile, periods, ascending):
    factor, returns = _random_panel(seed, n_dates=26, n_ids=14, nan_share=0.15)
    factor.iloc[7] = np.nan                          # a whole block without labels
    factor.iloc[10, :11] = np.nan                    # a thin date: empty groups
    factor.iloc[12, ::2] = 1.0                       # ties
    factor.iloc[15] = 1.0                            # no spread: no groups
    factor, returns = _named(factor), _named(returns)
    before = factor.copy()
    res = dv.QuantileReturnAnalysis(quantile).analysis(factor, returns, periods, ascending=ascending)
    daily, turnover, detail = _reference_quantile_returns(factor, returns, periods, quantile, ascending)
    pd.testing.assert_frame_equal(res.quantile_turnover, turnover, rtol=1e-12)
    cum = daily.add(1).groupby(level="tag").cumprod().sub(1)
    pd.testing.assert_frame_equal(res.quantile_returns, cum, rtol=1e-10, atol=1e-13)
    pd.testing.assert_frame_equal(res.quantile_detail, detail)
    tags = ["q{}".format(i) for i in range(1, quantile + 1)]
    spread = (daily.loc[tags[0]] - daily.loc[tags[-1]]).add(1).cumprod().sub(1)
    pd.testing.assert_frame_equal(res.top_minus_bottom_returns, spread, rtol=1e-10, atol=1e-13)
    annual = cum.groupby(level="tag").apply(lambda s: (s.iloc[-1] + 1) ** (252 / len(s)) - 1)
    pd.testing.assert_frame_equal(res.quantile_annualized_returns, annual, rtol=1e-10)
    assert res.benchmark_return is None and res.quantile_excess_annualized_returns is None
    assert (res.quantile_returns.xs(factor.index[0], level="datetime") == 0).all().all()
    pd.testing.assert_frame_equal(factor, before)


_QUANTILE_FIELDS = ["quantile_returns", "quantile_turnover", "quantile_detail", "top_minus_bottom_returns",
                    "quantile_annualized_returns", "quantile_excess_annualized_returns", "benchmark_return"]


@pytest.mark.parametrize("value", [0.3, 1.0, -7e12])
@pytest.mark.parametrize("periods", [[1], [3, 1]])
def test_a_date_without_spread_forms_no_groups(dv, monkeypatch, value, periods):
    factor, returns = _random_panel(14, n_dates=30, n_ids=10, nan_share=0.1)
    factor, returns = _named(factor), _named(returns)
    flat = [3, 4, 11, 20]                            # two in a row, as in a stretch of a constant factor
    factor.iloc[flat] = value
    factor.iloc[11, :7] = np.nan                     # equal values of the stocks that have one
    factor.iloc[24, 1:] = np.nan                     # a single value has no spread either
    factor.iloc[8, ::3] = value                      # some equal values of a date with spread
    blank = factor.copy()
    blank.iloc[flat + [24]] = np.nan
    monkeypatch.setattr(tessavo, "instruments", lambda code: _Instrument("INDX"))
    monkeypatch.setattr(dv.QuantileReturnAnalysis, "_load_benchmark_series",
                        lambda self, index: pd.Series(0.001, index=index, name=self.benchmark))
    step = dv.QuantileReturnAnalysis(quantile=3, benchmark="000300.XSHG")
    got, want = step.analysis(factor, returns, periods), step.analysis(blank, returns, periods)
    for field in _QUANTILE_FIELDS:
        check = pd.testing.assert_series_equal if field == "benchmark_return" else pd.testing.assert_frame_equal
        check(getattr(got, field), getattr(want, field), check_exact=True, obj=field)
    # the day after a flat date holds nothing: no group return, no turnover
    after = factor.index[4]
    assert (got.quantile_returns.xs(after, level="datetime")["P_1"]
            == got.quantile_returns.xs(factor.index[3], level="datetime")["P_1"]).all()
    assert got.quantile_turnover.xs(after, level="datetime")["P_1"].isna().all()
    # the tie rule between equal values of a date with spread is as before: column order
    assert got.quantile_detail.iloc[9, ::3].tolist() == _reference_quantile_returns(
        factor, returns, [1], 3, True)[2].iloc[9, ::3].tolist()


def test_a_date_without_spread_forms_no_style_groups(dv, style_client):
    factor, _ = _random_panel(15, n_dates=8, n_ids=8, nan_share=0)
    factor = _named(factor)
    factor.iloc[[2, 5]] = 4.0
    factor.iloc[3, 1:] = np.nan                      # one value
    blank = factor.copy()
    blank.iloc[[2, 3, 5]] = np.nan
    got = dv.QuantileStyleAnalysis(quantile=3).analysis(factor, None, None).quantile_exposure
    pd.testing.assert_frame_equal(got, dv.QuantileStyleAnalysis(quantile=3).analysis(blank, None, None)
                                  .quantile_exposure, check_exact=True)
    # the dates after them have no groups at all
    assert got.index.get_level_values("date").unique().equals(factor.index[[1, 2, 5, 7]].rename("date"))


@pytest.mark.parametrize("periods", [[1], [1, 3]])
def test_a_missing_return_into_the_first_date_leaves_the_return_from_it(dv, periods):
    # close.pct_change() has no return on its first row: the groups and the
    # factor portfolio formed on it hold from its close, as the IC measures
    rng = np.random.default_rng(31)
    close = _named(_frame(10 * np.cumprod(1 + rng.normal(0, 0.02, (12, 10)), axis=0)))
    factor = _named(_frame(rng.standard_normal((12, 10))))
    first_missing = close.pct_change()
    first_zero = first_missing.fillna(0)
    engine = dv.FactorAnalysisEngine()
    engine.append(("ic", dv.ICAnalysis(max_decay=3)))
    engine.append(("groups", dv.QuantileReturnAnalysis(quantile=5)))
    engine.append(("weights", dv.FactorReturnAnalysis()))
    got = engine.analysis(factor, first_missing, ascending=True, periods=periods)
    want = engine.analysis(factor, first_zero, ascending=True, periods=periods)
    for name, fields in [("ic", ["ic", "ic_decay"]),
                         ("groups", ["quantile_returns", "quantile_turnover", "top_minus_bottom_returns",
                                     "quantile_annualized_returns"]),
                         ("weights", ["factor_returns"])]:
        for field in fields:
            pd.testing.assert_frame_equal(getattr(got[name], field), getattr(want[name], field), obj=field)
    # q1 holds the two smallest values of the first date: its first return is theirs
    q1 = factor.iloc[0].nsmallest(2).index
    assert got["groups"].quantile_returns.loc[("q1", factor.index[1]), "P_1"] == pytest.approx(
        first_missing.iloc[1][q1].mean(), rel=1e-12)


def test_quantile_labels_follow_the_direction(dv):
    factor = _named(_frame([[1.0, 2.0, 3.0, 4.0, 5.0]] * 3))
    returns = _named(_frame(np.zeros((3, 5))))
    up = dv.QuantileReturnAnalysis().analysis(factor, returns, [1], ascending=True).quantile_detail
    down = dv.QuantileReturnAnalysis().analysis(factor, returns, [1], ascending=False).quantile_detail
    assert up.iloc[1].tolist() == ["q1", "q2", "q3", "q4", "q5"]
    assert down.iloc[1].tolist() == ["q5", "q4", "q3", "q2", "q1"]
    assert up.iloc[0].isna().all()


def test_quantile_period_check(dv):
    factor, returns = _random_panel(5, n_dates=10, n_ids=10, nan_share=0)
    factor, returns = _named(factor), _named(returns)
    with pytest.warns(UserWarning, match=r"^Invalid periods found: \[20, 10\], will ignore.$"):
        res = dv.QuantileReturnAnalysis().analysis(factor, returns, (20, 5, 10, 1, 9))
    assert list(res.quantile_returns.columns) == ["P_5", "P_1", "P_9"]
    with pytest.raises(ValueError) as info:
        dv.QuantileReturnAnalysis().analysis(factor, returns, [10, 11])
    assert str(info.value) == ("periods: [10, 11] leave no holding period: each must be less than the 10 dates "
                               "of factor_data, so the largest period the data allow is 9")


class _Instrument(object):
    def __init__(self, type_):
        self.type = type_


def test_quantile_benchmark(dv, monkeypatch):
    monkeypatch.setattr(tessavo, "instruments",
                        lambda code: {"000300.XSHG": _Instrument("INDX"), "000001.XSHE": _Instrument("CS")}.get(code))
    for code in ("000001.XSHE", "999999.XSHG"):
        with pytest.warns(UserWarning, match="^Invalid benchmark: {} is not INDX order_book_id.$".format(code)):
            assert dv.QuantileReturnAnalysis(benchmark=code).benchmark is None
    step = dv.QuantileReturnAnalysis(benchmark="000300.XSHG")
    assert step.benchmark == "000300.XSHG"
    factor, returns = _random_panel(6, n_dates=8, n_ids=10, nan_share=0)
    factor, returns = _named(factor), _named(returns)
    bench = pd.Series(0.001 * np.arange(8), index=factor.index, name="000300.XSHG")
    monkeypatch.setattr(step, "_load_benchmark_series", lambda index: bench)
    res = step.analysis(factor, returns, [1, 2])
    pd.testing.assert_series_equal(res.benchmark_return, bench.add(1).cumprod().sub(1))
    daily, _, _ = _reference_quantile_returns(factor, returns, [1, 2], 5, True)
    excess = daily.groupby(level="tag").apply(
        lambda s: (s - bench.values[:, None] + 1).prod(axis=0) ** (252 / len(s)) - 1)
    pd.testing.assert_frame_equal(res.quantile_excess_annualized_returns, excess, rtol=1e-10)


def _price_frame(code, times, values, field, time_name="date"):
    index = pd.MultiIndex.from_arrays([[code] * len(times), times], names=["order_book_id", time_name])
    return pd.DataFrame({field: values}, index=index)


def test_load_benchmark_series(dv, monkeypatch):
    calls = []
    step = dv.QuantileReturnAnalysis()
    monkeypatch.setattr(tessavo, "get_price", lambda *a, **k: calls.append(1))
    assert step._load_benchmark_series(pd.DatetimeIndex(["2024-01-02 10:00", "2024-01-02 11:00"])) is None
    assert calls == []
    step.benchmark = "000300.XSHG"
    dates = _dates(5)

    def get_price(code, **kwargs):
        calls.append((code, kwargs))
        return _price_frame(code, dates[[1, 2, 4]], [10.0, 11.0, 12.1], kwargs["fields"][0])

    monkeypatch.setattr(tessavo, "get_price", get_price)
    got = step._load_benchmark_series(dates)
    assert calls[0] == ("000300.XSHG", {"start_date": dates[0].date(), "end_date": dates[-1].date(),
                                        "frequency": "1d", "fields": ["close"], "expect_df": True})
    np.testing.assert_allclose(got.values, [0.0, 0.0, 0.1, 0.0, 0.1])
    assert got.name == "000300.XSHG" and got.index.equals(dates)
    ticks = pd.DatetimeIndex(["2024-01-02 09:30:03", "2024-01-02 09:30:06"])
    monkeypatch.setattr(tessavo, "get_price", lambda code, **kw: calls.append(kw) or _price_frame(
        code, ticks, [1.0, 2.0], kw["fields"][0], "datetime"))
    np.testing.assert_allclose(step._load_benchmark_series(ticks).values, [0.0, 1.0])
    assert (calls[-1]["frequency"], calls[-1]["fields"]) == ("tick", ["last"])
    monkeypatch.setattr(tessavo, "get_price", lambda code, **kw: None)
    with pytest.warns(UserWarning) as record:
        assert step._load_benchmark_series(dates) is None
    assert str(record[0].message) == "No price data for benchmark [000300.XSHG] from 2024-01-02 to 2024-01-08"


@pytest.mark.parametrize("step", [
    lambda dv, frame: dv.Neutralization(industry=None).process(frame),
    lambda dv, frame: dv.QuantileStyleAnalysis().analysis(frame, None, [1]),
], ids=["neutralization", "quantile style"])
def test_no_style_exposures_over_the_dates_is_said(dv, monkeypatch, step):
    # the client answers None for dates outside its data
    monkeypatch.setattr(tessavo, "get_style_factor_exposure", lambda *args, **kwargs: None)
    frame = _named(_frame(np.ones((4, 3)), dates=_dates(4, "2003-01-06")))
    with pytest.raises(ValueError) as info:
        step(dv, frame)
    assert str(info.value) == ("factor_data: the data client has no style exposures for its "
                               "instruments from 2003-01-06 to 2003-01-09")


# -- quantile style analysis -------------------------------------------------------------------
@pytest.fixture
def style_client(monkeypatch):
    seen = []

    def get_style_factor_exposure(order_book_ids, start_date, end_date):
        seen.append((order_book_ids, start_date, end_date))
        dates = pd.bdate_range(start_date, end_date)
        return _exposure_frame(list(order_book_ids)[:-1] if len(order_book_ids) > 8 else list(order_book_ids),
                               dates, seed=1)

    monkeypatch.setattr(tessavo, "get_style_factor_exposure", get_style_factor_exposure)
    return seen


@pytest.mark.parametrize("n_ids, ascending", [(11, True), (11, False), (7, True)])
def test_quantile_style(dv, style_client, n_ids, ascending):
    rng = np.random.default_rng(n_ids)
    factor = _named(_frame(rng.standard_normal((5, n_ids))))
    res = dv.QuantileStyleAnalysis().analysis(factor, None, None, ascending=ascending)
    out = res.quantile_exposure
    assert style_client[0][0] is factor.columns
    assert (style_client[0][1], style_client[0][2]) == (factor.index[0], factor.index[-1])
    assert list(out.index.names) == ["date", "quantile"]
    assert list(out.index.levels[1].categories) == ["q1", "q2", "q3", "q4", "q5"]
    assert not out.index.levels[1].ordered
    assert list(out.index.get_level_values("date").unique()) == list(factor.index[1:])
    assert list(out.columns) == ["beta", "size"]
    # the reference: groups of the previous row's percentile ranks, less the date mean
    exposure = _exposure_frame(list(factor.columns)[:-1] if n_ids > 8 else list(factor.columns),
                               factor.index, seed=1).swaplevel().sort_index()
    for t in range(1, 5):
        day = factor.index[t]
        ranks = factor.iloc[t - 1].rank(pct=True, ascending=ascending)
        exp = exposure.xs(day, level="date")
        ranks = ranks.reindex(exp.index)
        groups = np.digitize(ranks, np.linspace(0, 1, 6), right=True)
        want = exp.groupby(groups).mean() - exp.mean()
        got = out.xs(day, level="date")
        np.testing.assert_allclose(got.values, want.values, rtol=1e-12, atol=1e-15)
    assert res.fig_name == "FactorAnalysisStep.html"


def test_quantile_style_empty_group_gives_nan_rows(dv, style_client):
    factor = _named(_frame([[1.0, 2.0, 3.0, 4.0], [0.0, 0.0, 0.0, 1.0], [0.0, 0.0, 0.0, 0.0]]))
    out = dv.QuantileStyleAnalysis().analysis(factor, None, None).quantile_exposure
    assert len(out) == 2 * 5
    first = out.xs(factor.index[1], level="date")
    # ranks 1/4 .. 4/4 leave the first fifth empty
    assert first.loc["q1"].isna().all() and first.loc[["q2", "q3", "q4", "q5"]].notna().all().all()
    # three tied values share the average rank 2/4: q3, and the fourth q5
    ties = out.xs(factor.index[2], level="date")
    assert ties.loc[["q3", "q5"]].notna().all().all() and ties.loc[["q1", "q2", "q4"]].isna().all().all()


def _reference_style(factor_data, exposure, quantile, ascending):
    """The plain pandas computation: stacked ranks meet the exposure rows, group
    means less date means; empty groups as NaN rows."""
    ranked = factor_data.shift(1).rank(axis=1, pct=True, ascending=ascending)
    ranked = ranked.stack("order_book_id").dropna().sort_index()
    exposure = exposure.reorder_levels(["date", "order_book_id"]).sort_index()
    intersect = exposure.index.intersection(ranked.index)
    exposure = exposure.loc[intersect]
    ranked = ranked.loc[intersect]
    groups = pd.Series(np.digitize(ranked, np.linspace(0, 1, quantile + 1), right=True), index=exposure.index)
    means = exposure.groupby([pd.Index(exposure.index.get_level_values(0), name="date"), groups]).mean()
    means.index = means.index.set_names(["date", None])
    date_means = exposure.groupby(level=0).mean()
    date_means.index.name = "date"
    active = means - date_means
    dates = active.index.get_level_values(0).unique()
    return active.reindex(pd.MultiIndex.from_product([dates, np.arange(1, quantile + 1)],
                                                     names=active.index.names))


@pytest.mark.parametrize("quantile, ascending", [(5, True), (3, False), (10, True)])
def test_quantile_style_matches_the_plain_computation(dv, monkeypatch, quantile, ascending):
    rng = np.random.default_rng(quantile)
    dates = _dates(9)
    ids = ["s{:02d}".format(j) for j in range(23)]
    factor = np.round(rng.standard_normal((9, 23)), 1)          # ties
    factor[rng.random(factor.shape) < 0.2] = np.nan
    factor[3] = np.nan                                            # no ranks on the next date
    factor[5, 2:] = np.nan                                        # a thin date
    factor = _named(_frame(factor, dates, ids))
    exposure = _exposure_frame(ids, dates, names=("beta", "size", "value"), seed=quantile)
    exposure = exposure[rng.random(len(exposure)) > 0.1]          # rows the client lacks
    exposure.iloc[::7, 1] = np.nan                                # values it lacks
    monkeypatch.setattr(tessavo, "get_style_factor_exposure", lambda *args: exposure.copy())
    got = dv.QuantileStyleAnalysis(quantile).analysis(factor, None, None, ascending=ascending).quantile_exposure
    want = _reference_style(factor, exposure, quantile, ascending)
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-12, atol=1e-15)
    assert list(got.index.get_level_values("date")) == list(want.index.get_level_values("date"))
    assert list(got.columns) == ["beta", "size", "value"]


def test_quantile_style_needs_named_instruments(dv, style_client):
    factor = _frame(np.ones((3, 4)))
    with pytest.raises(KeyError):
        dv.QuantileStyleAnalysis().analysis(factor, None, None)


# -- factor return analysis -----------------------------------------------------------------
def _reference_factor_returns(factor_data, returns, periods, ascending):
    factor = factor_data.shift(1)
    demean = factor.sub(factor.mean(axis=1), axis=0)
    weights = demean.div(demean.abs().sum(axis=1), axis=0)
    if ascending:
        weights = -weights
    cum_returns = returns.add(1).cumprod().reindex(factor.index, columns=factor.columns)
    out = pd.DataFrame(index=factor.index, columns=["P_{}".format(p) for p in periods], dtype=float)
    for period in periods:
        res = []
        for lv in range(1, period + 1):
            weight = weights[lv::period].reindex(factor.index).ffill()
            div_factor = _base_levels(returns, factor)[lv::period].reindex(cum_returns.index).ffill()
            wr = (weight * (cum_returns / div_factor - 1)).sum(axis=1)
            change = wr.add(1).pct_change()
            change.iloc[lv::period] = wr.iloc[lv::period]
            res.append(change)
        out["P_{}".format(period)] = pd.concat(res, axis=1).mean(axis=1)
    return out.fillna(0).add(1).cumprod().sub(1)


def test_factor_returns_match_the_plain_computation(dv):
    factor, returns = _random_panel(12, n_dates=20, n_ids=8, nan_share=0.1)
    factor.iloc[5] = np.nan
    factor, returns = _named(factor), _named(returns)
    res = dv.FactorReturnAnalysis().analysis(factor, returns, [1, 3, 4, 7])
    want = _reference_factor_returns(factor, returns, [1, 3, 4, 7], True)
    pd.testing.assert_frame_equal(res.factor_returns, want, check_names=False, rtol=1e-12)
    assert res.factor_returns.index.name == "datetime"
    assert (res.factor_returns.iloc[0] == 0).all()
    down = dv.FactorReturnAnalysis().analysis(factor, returns, [1], ascending=False).factor_returns
    daily_up = res.factor_returns["P_1"].add(1).pct_change().iloc[1:]
    daily_down = down["P_1"].add(1).pct_change().iloc[1:]
    np.testing.assert_allclose(daily_up.values, -daily_down.values, rtol=1e-12)


def test_factor_returns_missing_return_before_rebalancing(dv):
    # A misses its returns on rows 2 and 3, just before the rebalancing row 3
    # of offset 1: that block measures it from its growth up to row 2, the
    # missing returns counted as none, so its gain of row 1 stays in the block
    # before and only the 0.05 of row 4 enters (once, half weight per offset)
    factor = _named(pd.DataFrame({"A": [3.0] * 6, "B": [2.0] * 6, "C": [1.0] * 6},
                                 index=pd.bdate_range("2024-01-01", periods=6)))
    returns = _named(pd.DataFrame({"A": [0, 0.1, np.nan, np.nan, 0.05, 0], "B": [0.0] * 6,
                                   "C": [0.0] * 6}, index=factor.index))
    res = dv.FactorReturnAnalysis().analysis(factor, returns, [2], ascending=False).factor_returns
    np.testing.assert_allclose(res["P_2"].values, [0, 0.025, 0.000595, 0.000595, 0.025610, 0.025610],
                               atol=5e-7)
    pd.testing.assert_frame_equal(res, _reference_factor_returns(factor, returns, [2], False),
                                  check_names=False, rtol=1e-12)


@pytest.mark.parametrize("value", [0.1, 0.3])
@pytest.mark.parametrize("normalize", [True, False], ids=["normalized", "raw"])
def test_dates_of_one_value_give_what_dates_of_ones_give(dv, normalize, value):
    factor, returns = _random_panel(9, n_dates=20, n_ids=12, nan_share=0.1)
    ids = list(factor.columns)
    mapping = dict(zip(ids, ["银行", "传媒", "医药"] * 4))
    constant = [3, 8, 9, 15]

    def run(v):
        frame = factor.copy()
        frame.iloc[constant] = v
        engine = dv.FactorAnalysisEngine()
        engine.append(("winsorize", dv.Winzorization()))
        if normalize:
            engine.append(("normalize", dv.Normalization()))
        engine.append(("ic", dv.ICAnalysis(industry_classification=mapping, max_decay=3)))
        engine.append(("quantile", dv.QuantileReturnAnalysis(quantile=3)))
        engine.append(("factor", dv.FactorReturnAnalysis()))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = engine.analysis(frame, returns, periods=[1, 3])
        return [result["ic"].ic, result["ic"].ic_decay, result["ic"].ic_industry_distribute,
                result["quantile"].quantile_returns, result["quantile"].quantile_turnover,
                result["factor"].factor_returns]

    got, ones, blank = run(value), run(1.0), run(np.nan)
    for a, b in zip(got, ones):
        pd.testing.assert_frame_equal(a, b, check_exact=True)
    ic, industries = got[0], got[2]
    assert ic.iloc[constant].isna().all().all()
    # the industries pool nothing from those dates
    pd.testing.assert_frame_equal(industries, blank[2], check_exact=True)
    assert industries.notna().all().all()


def test_factor_return_periods_that_give_no_portfolio(dv):
    factor, returns = _random_panel(3, n_dates=6, n_ids=4, nan_share=0)
    with pytest.raises(TypeError):
        dv.FactorReturnAnalysis().analysis(_named(factor), _named(returns), [1.5])
    with pytest.raises(ValueError):
        dv.FactorReturnAnalysis().analysis(_named(factor), _named(returns), [0])


def _run_factor_returns(dv, road, factor, returns, periods):
    if road == "direct":
        return dv.FactorReturnAnalysis().analysis(factor, returns, periods, ascending=False)
    engine = dv.FactorAnalysisEngine()
    engine.append(("factor", dv.FactorReturnAnalysis()))
    return engine.analysis(factor, returns, periods=periods)["factor"]


# 2**40 holding periods of 10 dates would take 80 TiB: refused before any buffer
@pytest.mark.parametrize("periods, invalid", [
    ([10], [10]),
    ([10 ** 6], [10 ** 6]),
    ((2 ** 40,), [2 ** 40]),
    ([np.int64(2 ** 40)], [np.int64(2 ** 40)]),
    ([11, 10], [11, 10]),
])
@pytest.mark.parametrize("road", ["direct", "engine"])
def test_factor_return_periods_the_frame_cannot_hold(dv, road, periods, invalid):
    factor, returns = _random_panel(4, n_dates=10, n_ids=6, nan_share=0.1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError) as info:
            _run_factor_returns(dv, road, factor, returns, periods)
    assert str(info.value) == (
        "periods: {} leave no holding period: each must be less than the 10 dates of factor_data, "
        "so the largest period the data allow is 9".format(invalid))


@pytest.mark.parametrize("road", ["direct", "engine"])
def test_factor_return_periods_past_the_frame_are_dropped(dv, road):
    factor, returns = _random_panel(6, n_dates=10, n_ids=6, nan_share=0.1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = _run_factor_returns(dv, road, factor, returns, (20, 5, 2 ** 40, 1, 10, 9)).factor_returns
    assert [(w.category, str(w.message), w.filename) for w in caught] == [
        (UserWarning, "Invalid periods found: [20, {}, 10], will ignore.".format(2 ** 40), __file__)]
    assert list(got.columns) == ["P_5", "P_1", "P_9"]
    # the periods kept give what they give without the others
    pd.testing.assert_frame_equal(got, _run_factor_returns(dv, road, factor, returns, [5, 1, 9]).factor_returns,
                                  check_exact=True)
    pd.testing.assert_frame_equal(got, _reference_factor_returns(factor, returns, [5, 1, 9], False),
                                  check_names=False, rtol=1e-12)


# a period that is no integer, or below 1, keeps its own error next to one too long
@pytest.mark.parametrize("periods, error, match", [
    ([20.5], TypeError, None),
    ([2 ** 40, 1.5], TypeError, None),
    ([20, 0], ValueError, "^No objects to concatenate$"),
    ([0, 2 ** 40], ValueError, "^No objects to concatenate$"),
])
def test_factor_return_bad_periods_keep_their_errors_beside_long_ones(dv, periods, error, match):
    factor, returns = _random_panel(3, n_dates=10, n_ids=4, nan_share=0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(error, match=match):
            dv.FactorReturnAnalysis().analysis(_named(factor), _named(returns), periods)


def test_factor_return_daily_periods_past_the_frame_are_dropped(dv, demo_factor):
    # "daily" prices run the longest period past the last date, so a period of
    # the frame's length passes the price bound yet holds nothing in the frame
    n = len(demo_factor)
    with pytest.warns(UserWarning) as record:
        got = _run_factor_returns(dv, "engine", demo_factor.copy(), "daily", [1, n, n - 1]).factor_returns
    assert [(str(w.message), w.filename) for w in record] == [
        ("Invalid periods found: [{}], will ignore.".format(n), __file__)]
    assert list(got.columns) == ["P_1", "P_{}".format(n - 1)]
    alone = _run_factor_returns(dv, "engine", demo_factor.copy(), "daily", [1]).factor_returns
    pd.testing.assert_series_equal(got["P_1"], alone["P_1"], check_exact=True)
    assert got["P_1"].iloc[1:].ne(0).all()


def test_infinite_factor_values_read_as_missing(dv):
    factor, returns = _random_panel(21, n_dates=12, n_ids=8, nan_share=0.1)
    factor, returns = _named(factor), _named(returns)
    infinite = factor.copy()
    infinite.iloc[:, 2] = np.inf                  # one instrument at +inf on every date
    infinite.iloc[4, 5] = -np.inf
    missing = infinite.mask(np.isinf(infinite))
    steps = [("ic", dv.ICAnalysis(rank_ic=False)), ("quantile", dv.QuantileReturnAnalysis()),
             ("factor", dv.FactorReturnAnalysis())]

    def run(frame):
        engine = dv.FactorAnalysisEngine()
        for step in steps:
            engine.append(step)
        return engine.analysis(frame, returns, periods=[1, 3])

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        want = run(missing)
    with pytest.warns(UserWarning) as record:
        got = run(infinite)
    assert [str(w.message) for w in record] == [
        "factor_data: 13 infinite values (+inf/-inf) are treated as missing (the first on {}, {}).".format(
            factor.index[0].strftime("%Y-%m-%d"), factor.columns[2])]
    assert got["ic"].ic.iloc[:-3].notna().all().all()      # the last dates lack forward returns
    pd.testing.assert_frame_equal(got["ic"].ic, want["ic"].ic)
    pd.testing.assert_frame_equal(got["quantile"].quantile_returns, want["quantile"].quantile_returns)
    pd.testing.assert_frame_equal(got["factor"].factor_returns, want["factor"].factor_returns)
    assert (got["factor"].factor_returns.iloc[1:] != 0).all().all()
    # a step called on its own reads them the same way
    with pytest.warns(UserWarning, match="13 infinite values"):
        alone = dv.FactorReturnAnalysis().analysis(infinite, returns, [1, 3], ascending=False)
    pd.testing.assert_frame_equal(alone.factor_returns, want["factor"].factor_returns)


# -- end to end on the demo market ----------------------------------------------------------
@pytest.fixture(scope="module")
def demo_factor():
    ids = tessavo.index_components("000300.XSHG")[:40]
    close = tessavo.get_price(ids, "2022-03-01", "2022-04-29", fields="close", adjust_type="post",
                              expect_df=True)["close"].unstack(0)
    return close.ffill().pct_change(5).iloc[5:]


def _demo_run(dv, factor, returns):
    engine = dv.FactorAnalysisEngine()
    engine.append(("ic", dv.ICAnalysis(max_decay=3)))
    engine.append(("quantile", dv.QuantileReturnAnalysis(benchmark="000300.XSHG")))
    engine.append(("factor", dv.FactorReturnAnalysis()))
    engine.append(("style", dv.QuantileStyleAnalysis()))
    result = engine.analysis(factor, returns, periods=[1, 3])
    return [result["ic"].ic, result["ic"].ic_decay, result["quantile"].quantile_returns,
            result["quantile"].quantile_turnover, result["quantile"].benchmark_return,
            result["factor"].factor_returns, result["style"].quantile_exposure]


@pytest.mark.parametrize("restamp", [
    lambda index: index.tz_localize("Asia/Shanghai"),
    lambda index: index.tz_localize("Asia/Shanghai").tz_convert("UTC"),
    lambda index: index + pd.Timedelta(hours=15),
], ids=["Shanghai", "UTC", "15:00"])
def test_zoned_or_timed_daily_dates_are_read_as_calendar_days(dv, demo_factor, restamp):
    want = _demo_run(dv, demo_factor.copy(), "daily")
    assert len(want[-1]) > 0 and want[0]["P_1"].notna().all()
    stamped = demo_factor.set_axis(restamp(demo_factor.index).as_unit(demo_factor.index.unit))
    for got, expected in zip(_demo_run(dv, stamped, "daily"), want):
        check = pd.testing.assert_series_equal if isinstance(got, pd.Series) else \
            pd.testing.assert_frame_equal
        check(got, expected)
    assert stamped.index.tz is not None or stamped.index[0].hour == 15    # the caller's stamps
    # an analyser called directly reads both frames the same way
    returns = demo_factor * 0.1
    plain = dv.FactorReturnAnalysis().analysis(demo_factor, returns, [1]).factor_returns
    direct = dv.FactorReturnAnalysis().analysis(
        stamped, returns.set_axis(restamp(returns.index)), [1]).factor_returns
    pd.testing.assert_frame_equal(direct, plain)


def test_demo_market_short_term_reversal(dv, tmp_path, monkeypatch):
    ids = tessavo.index_components("000300.XSHG")[:60]
    close = tessavo.get_price(ids, "2022-01-04", "2022-12-30", fields="close", adjust_type="post",
                              expect_df=True)["close"].unstack(0)
    factor = close.ffill().pct_change(5).iloc[5:]        # last week's return
    engine = dv.FactorAnalysisEngine()
    engine.append(("winsorize", dv.Winzorization()))
    engine.append(("ic", dv.ICAnalysis(max_decay=3)))
    engine.append(("quantile", dv.QuantileReturnAnalysis(benchmark="000300.XSHG")))
    engine.append(("factor", dv.FactorReturnAnalysis()))
    result = engine.analysis(factor, "daily", ascending=False, periods=[1, 5])
    quantile = result["quantile"]
    assert quantile.benchmark_return.index.equals(factor.index)
    assert quantile.benchmark_return.name == "000300.XSHG"
    assert list(quantile.quantile_excess_annualized_returns.columns) == ["P_1", "P_5"]
    ic = result["ic"].ic
    # reversal: last week's winners lag, so the IC of the raw return is negative
    assert ic["P_1"].mean() < 0 and ic["P_5"].mean() < 0
    assert result["quantile"].top_minus_bottom_returns["P_1"].iloc[-1] < 0
    assert result["factor"].factor_returns["P_1"].iloc[-1] < 0
    # the results draw their charts: outside a notebook one HTML file per step
    gontira = sys.modules["velmora.analysis.gontira"]
    shown = []
    monkeypatch.setattr(gontira.plotting, "show", lambda obj: shown.append(obj))
    monkeypatch.chdir(tmp_path)
    for name in ("ic", "quantile", "factor"):
        result[name].show()
        assert result[name].fig_name == name + ".html"
    assert len(shown) == 3
