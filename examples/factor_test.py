"""velmora end to end: evaluate two factors over the demo market and test them.

Run from this folder (``make demo`` does). A formulaic alpha and an indicator
are evaluated with ``execute_factor`` over every stock of the demo market,
tested with ``factor_analysis`` (daily and weekly sampling), run through the
analysis pipeline, and their charts are written as standalone HTML pages
(BokehJS inline) under ``output/``.
"""
import contextlib
import io
import os
import sys
import time
import warnings

import pandas as pd

import tessavo
from velmora.analysis import (FactorAnalysisEngine, ICAnalysis, Normalization,
                              QuantileReturnAnalysis, Winzorization)
from velmora.analysis.feluspa import AnalysisDataSource
from velmora.analysis.pelinor import factor_analysis
from velmora.engine_v2 import execute_factor
from velmora.indicators import BIAS

# the alpha library prints a line per industry-neutralized alpha while it is built
with contextlib.redirect_stdout(io.StringIO()):
    from velmora.kirnesh import ALPHA_

YEARS = 3
BENCHMARK = "000300.XSHG"
OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output")

FACTORS = [
    # name, factor, sense: ascending=True means the small values are expected to do better
    ("alpha_042", ALPHA_(42), False),
    ("bias_5", BIAS(5).BIAS1, True),
]
RUNS = [("daily", dict(interval=1, frequency="D")),
        ("weekly", dict(interval=-1, frequency="W"))]
MEANING = {
    "significance": "share of the tested dates whose IC has a p-value below 0.01",
    "sig_positive": "share of the tested dates with an IC above 0 and a p-value below 0.01",
    "sig_negative": "share of the tested dates with an IC below 0 and a p-value below 0.01",
    "long-short": "compounded return of the portfolio weighted by the demeaned factor, "
                  "long 0.5 and short 0.5 (gross exposure 1): half the gap between the "
                  "stocks above and below the mean, not 分组1 minus the last group",
    "max drawdown": "largest fall of the long-short portfolio's compounded value from its "
                    "running peak, as a share of the peak",
    "volatility": "standard deviation of the long-short return per sampling period, annualised "
                  "(times the square root of 252 / trading days per period)",
}


class ConsoleProgress:
    """A progress object for ``factor_analysis``: a bar redrawn on one line."""

    width = 30

    def __init__(self, label):
        self.label = label
        self.current = 0
        self.end = 1
        self._shown = -1

    def more(self, value):
        self.update_state(self.current + value)

    def update_state(self, value):
        self.current = value
        done = min(max(self.current / self.end, 0.0), 1.0)
        filled = int(done * self.width)
        if filled != self._shown or done >= 1.0:
            self._shown = filled
            bar = "#" * filled + "-" * (self.width - filled)
            sys.stdout.write(f"\r  {self.label:<22} [{bar}] {done:4.0%}")
            if done >= 1.0:
                sys.stdout.write("\n")
            sys.stdout.flush()


def _evaluate(order_book_ids, start, end):
    frames = {}
    for name, factor, _ in FACTORS:
        t0 = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            frames[name] = execute_factor(factor, order_book_ids, start, end)
        print(f"  {name:<10} {frames[name].shape[0]} dates x {frames[name].shape[1]} stocks "
              f"in {time.perf_counter() - t0:.2f} s")
    return frames


def _one_call(frames, source):
    results = {}
    for name, _, ascending in FACTORS:
        for run, kwargs in RUNS:
            label = f"{name} {run}"
            t0 = time.perf_counter()
            results[label] = factor_analysis(
                frames[name].copy(), source, ascending=ascending, benchmark=BENCHMARK,
                neutralization="industry_market", update_class=ConsoleProgress(label), **kwargs)
            results[label + " seconds"] = time.perf_counter() - t0
    return results


def _chart_names(tags):
    """Quantile group tags as the charts' legends name them: 分组1 is the first rank
    group (q0 of the one-call result, q1 of the pipeline's), 分组2 the next, ..."""
    ordered = sorted(tags, key=lambda tag: int(tag[1:]))
    return {tag: "分组{}".format(i) for i, tag in enumerate(ordered, start=1)}


def _explain(*keys):
    for key in keys:
        print(f"  {key:<13} {MEANING[key]}")


def _tables(results):
    labels = [k for k in results if not k.endswith(" seconds")]
    keys = ["mean", "std", "ir", "t_stat", "p_value", "positive", "negative", "significance",
            "sig_positive", "sig_negative"]
    summary = pd.DataFrame({k: {s: results[k].ic_summary[s] for s in keys} for k in labels}).T
    summary[["positive", "negative"]] = summary[["positive", "negative"]].astype(int)
    summary["seconds"] = [results[k + " seconds"] for k in labels]
    print("\nIC summary (rank IC of the factor in its expected sense):")
    with pd.option_context("display.float_format", "{:.4f}".format, "display.width", 160,
                           "display.max_columns", None):
        print(summary)
    _explain("significance", "sig_positive", "sig_negative")
    rows = {}
    for k in labels:
        res = results[k]
        final = res.quantile_factor_returns.iloc[:, -1]
        row = {name: final[tag] for tag, name in _chart_names(final.index).items()}
        row["benchmark"] = res.benchmark_return.iloc[-1]
        row["long-short"] = (1 + res.total_return.fillna(0)).prod() - 1
        row["max drawdown"] = res.max_drawdown
        row["volatility"] = res.volatility
        rows[k] = row
    print("\nCumulative returns of the quantile groups (分组1 = the side the factor favours):")
    with pd.option_context("display.float_format", "{:.2%}".format, "display.width", 160,
                           "display.max_columns", None, "display.unicode.east_asian_width", True):
        print(pd.DataFrame(rows).T)
    _explain("long-short", "max drawdown", "volatility")


def _annualized_by_group(result):
    """The pipeline's annualized group returns, one row per group named as in its charts."""
    table = result.quantile_annualized_returns
    names = _chart_names(table.index)
    return table.reindex(list(names)).rename(index=names)


def _pipeline(frame, name):
    """The analysis pipeline on one factor."""
    engine = FactorAnalysisEngine()
    engine.append(("winzorization", Winzorization("mad")))
    engine.append(("normalization", Normalization()))
    engine.append(("ic", ICAnalysis(rank_ic=True, industry_classification="citics_2019",
                                    max_decay=10)))
    engine.append(("quantile", QuantileReturnAnalysis(quantile=5, benchmark=BENCHMARK)))
    t0 = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = engine.analysis(frame, "daily", ascending=False, periods=[1, 5, 10])
    print(f"\nPipeline on {name} (periods 1, 5 and 10 days) in {time.perf_counter() - t0:.2f} s:")
    with pd.option_context("display.float_format", "{:.4f}".format, "display.width", 160):
        print(out["ic"].summary())
    print("\nAnnualized returns of the quantile groups by holding period:")
    with pd.option_context("display.float_format", "{:.2%}".format, "display.width", 160,
                           "display.unicode.east_asian_width", True):
        print(_annualized_by_group(out["quantile"]))


def _save(results):
    os.makedirs(OUTPUT, exist_ok=True)
    written = []
    for k, res in results.items():
        if k.endswith(" seconds"):
            continue
        prefix = os.path.join(OUTPUT, k.replace(" ", "_"))
        res.save_figs(mode="column", to=prefix + ".html")
        res.save_figs(mode="split", to=prefix)
        written.append(prefix + ".html")
    print(f"\nCharts written to {OUTPUT}:")
    for path in written:
        print(f"  {os.path.basename(path)}  (and {os.path.basename(path)[:-5]}_ic.html ... one per chart)")


def main():
    total = time.perf_counter()
    end = tessavo.get_previous_trading_date(tessavo.get_latest_trading_date())
    start = tessavo.trading_date_offset(end, -YEARS * 252)
    stocks = tessavo.all_instruments("CS")
    order_book_ids = list(stocks.order_book_id)
    print(f"demo market: {len(order_book_ids)} stocks, {start.date()} to {end.date()}")
    print("\nEvaluating the factors:")
    frames = _evaluate(order_book_ids, start, end)
    print("\nOne-call factor tests (winsorized, standardised, industry and size neutralized):")
    results = _one_call(frames, AnalysisDataSource())
    _tables(results)
    _pipeline(frames["alpha_042"], "alpha_042")
    _save(results)
    print(f"\nDone in {time.perf_counter() - total:.1f} s")


if __name__ == "__main__":
    main()
