"""What the demo scripts print for a researcher to read."""
import contextlib
import io
import os
import re
import sys
import types

import numpy as np
import pandas as pd
import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


@pytest.fixture(scope="module")
def examples():
    sys.path.insert(0, EXAMPLES)
    try:
        import factor_test
        import quickstart
        yield types.SimpleNamespace(quickstart=quickstart, factor_test=factor_test)
    finally:
        sys.path.remove(EXAMPLES)


def _printed(call, *args):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        call(*args)
    return out.getvalue()


def test_the_factor_printout_shows_a_constant_by_its_value(examples):
    from velmora.func import EMA_CN
    quickstart = examples.quickstart
    close = quickstart.CLOSE
    df = pd.DataFrame({"000001.XSHE": [1.0, 2.0]}, index=pd.bdate_range("2024-01-02", periods=2))
    text = _printed(quickstart._summary, "ema", EMA_CN(close, 12) / close, df, 0.1)
    assert "ema: true_divide(zelvo(Factor('close'), 0.15384615384615385), Factor('close'))\n" in text
    for name, factor in quickstart.FACTORS:
        assert "object at" not in _printed(quickstart._summary, name, factor, df, 0.1)


def _one_call_result(tags):
    from velmora.analysis.pelinor import FactorAnalysisResult
    dates = pd.bdate_range("2024-01-02", periods=3)
    summary = dict.fromkeys(["mean", "std", "ir", "t_stat", "p_value", "significance",
                             "sig_positive", "sig_negative"], 0.01)
    summary.update(positive=2, negative=1)
    groups = pd.DataFrame(np.arange(3.0 * len(tags)).reshape(len(tags), 3) / 100,
                          index=tags, columns=dates)
    flat = pd.Series(0.0, index=dates)
    return FactorAnalysisResult(None, None, summary, None, groups, None, None,
                                flat.rename("000300.XSHG"), flat, 0.02, 0.1)


def test_the_demo_tables_name_groups_as_the_charts_do(examples):
    from velmora.analysis.plot import quantile_factor_returns
    result = _one_call_result(["q0", "q1", "q2"])
    text = _printed(examples.factor_test._tables, {"f daily": result, "f daily seconds": 1.0})
    chart = quantile_factor_returns(result.quantile_factor_returns.copy())
    legend = [item.label.value for item in chart.legend[0].items]
    assert legend == ["分组1", "分组2", "分组3"]
    header = next(line for line in text.splitlines() if "benchmark" in line)
    assert header.split()[:3] == legend
    assert "q0" not in text
    # the pipeline's tags count from 1 and sort as text; its charts order them by number
    tags = sorted("q{}".format(i) for i in range(1, 11))
    pipeline = types.SimpleNamespace(quantile_annualized_returns=pd.DataFrame(
        {"P_1": [float(tag[1:]) for tag in tags]}, index=pd.Index(tags, name="tag")))
    table = examples.factor_test._annualized_by_group(pipeline)
    assert list(table.index) == ["分组{}".format(i) for i in range(1, 11)]
    assert list(table["P_1"]) == list(range(1, 11))


def test_the_demo_says_what_each_figure_means(examples):
    text = _printed(examples.factor_test._tables,
                    {"f daily": _one_call_result(["q0", "q1"]), "f daily seconds": 1.0})
    for term in ("significance", "sig_positive", "sig_negative", "long-short", "max drawdown",
                 "volatility"):
        explained = [line for line in text.splitlines()
                     if re.match(r"\s+{}\s+\w".format(term), line)]
        assert len(explained) == 1, term
    assert "annualised" in next(line for line in text.splitlines()
                                if line.strip().startswith("volatility"))
    # the long-short figure beside the groups' is the factor-weighted portfolio
    long_short = next(line for line in text.splitlines() if line.strip().startswith("long-short"))
    assert "demeaned factor" in long_short and "gross exposure 1" in long_short
    assert "not 分组1 minus the last group" in long_short
