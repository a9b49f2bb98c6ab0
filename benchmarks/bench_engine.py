"""Evaluation of 20 representative factors over the demo market.

Prints, per factor, the seconds taken, the microseconds per (instrument, node)
and the share of the time spent in data fetch, in kernels and in the tree walk
(everything else: masks, slicing, result assembly). This is the baseline for a
native evaluation plan.

Then trees evaluated again and again over the last year, as a research session
does, each on the plain road (the default context, fetching its data) and the
cached road (``CachedExecContext`` filled in advance), without the timing
hooks above: after one untimed call, the min and median milliseconds of
--repeats calls.

- MACD's DEA over the close less a fixed node's close, over the same
  instruments: the fixed instrument is listed inside the year, at least 60
  trading days before its end (301066.XSHE where it is, else the latest), so
  that the recursive averages over it begin inside the range;
- EMA_CN(RANK(close), 5) under the universe 000300.XSHG, over the stocks
  that are members on some day of the year.

    .venv/bin/python benchmarks/bench_engine.py [--instruments 300] [--years 3] [--repeats 15]
"""
import argparse
import statistics
import time
from collections import defaultdict

import numpy as np
import pandas as pd

import tessavo
from velmora.engine_v2 import CachedExecContext, bramtel, execute_factor
from velmora.engine_v2.sovrika import AsyncResult, ThreadingExecContext
from velmora.fix import FIX, FixedFactor
from velmora.func import DELTA, EMA_CN, IF, REF, SMA_CN
from velmora.interface import LeafFactor
from velmora.leaf import Factor
from velmora.manteru import CS_ZSCORE, DEMEAN, RANK, CrossSectionalFactor
from velmora.rolling import CORR, MA, STD, SUM, TS_MAX, TS_MIN, TS_RANK, TS_ZSCORE, WMA

C, O, H, L, V = (Factor(n) for n in ("close", "open", "high", "low", "volume"))
INDEX = "000300.XSHG"
# the recent listing the repeated DEA was first measured with
LISTED = "301066.XSHE"

FACTORS = [
    ("close/open", C / O),
    ("intraday range", (H - L) / C),
    ("5-day return", C / REF(C, 5) - 1),
    ("MA20/close", MA(C, 20) / C),
    ("volatility 20", STD(C / REF(C, 1) - 1, 20)),
    ("volume ratio", V / MA(V, 10)),
    ("ts_rank 10", TS_RANK(C, 10)),
    ("ts_zscore 20", TS_ZSCORE(C, 20)),
    ("corr(close, volume) 10", CORR(C, V, 10)),
    ("stochastic %K", (C - TS_MIN(L, 9)) / (TS_MAX(H, 9) - TS_MIN(L, 9))),
    ("wma 10 gap", WMA(C, 10) / C - 1),
    ("sum of delta 5", SUM(DELTA(C, 1), 5)),
    ("if up then volume", IF(C > O, V, -V)),
    ("rank of return", RANK(C / REF(C, 5))),
    ("zscore of range", CS_ZSCORE((H - L) / C)),
    ("demeaned momentum", DEMEAN(C / REF(C, 20) - 1)),
    ("relative to index", C / REF(C, 1) - FIX(C, INDEX) / REF(FIX(C, INDEX), 1)),
    ("EMA_CN 12", EMA_CN(C, 12) / C),
    ("SMA_CN MACD-like", SMA_CN(C, 12, 2) - SMA_CN(C, 26, 2)),
    ("rank of EMA gap", RANK(EMA_CN(C, 5) / EMA_CN(C, 20))),
]


def _listed_inside(start, end):
    """A stock listed after ``start`` and at least 60 trading days before
    ``end``: 301066.XSHE where it is one, else the latest such."""
    stocks = tessavo.all_instruments("CS")
    listed = pd.to_datetime(stocks.listed_date, errors="coerce")
    inside = (listed > start) & (listed <= tessavo.trading_date_offset(end, -60))
    if not inside.any():
        raise SystemExit(f"bench_engine: no stock listed between {start.date()} and 60 trading days "
                         f"before {end.date()} to fix")
    if (stocks.order_book_id[inside] == LISTED).any():
        return LISTED
    return stocks.order_book_id[listed.where(inside).idxmax()]


def _members(start, end):
    """The stocks that are members of INDEX on some day from ``start`` to ``end``."""
    days = tessavo.index_components(INDEX, start_date=start, end_date=end)
    return sorted({ob for members in days.values() for ob in members})


def _repeated_workloads(order_book_ids, start, end):
    """(name, factor, instruments, universe) of the repeated evaluations."""
    fixed = _listed_inside(start, end)
    x = C - FIX(C, fixed)
    dea = EMA_CN(EMA_CN(x, 12) - EMA_CN(x, 26), 9)
    return fixed, [
        ("DEA of close-FIX", dea, order_book_ids, None),
        ("EMA_CN(RANK) in index", EMA_CN(RANK(C), 5), _members(start, end), INDEX),
    ]


def _repeat(factor, order_book_ids, start, end, universe, sovrika_class, repeats):
    """Seconds of ``repeats`` calls after an untimed one, and the share of finite values."""
    df = execute_factor(factor, order_book_ids, start, end, universe=universe, sovrika_class=sovrika_class)
    seconds = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        execute_factor(factor, order_book_ids, start, end, universe=universe, sovrika_class=sovrika_class)
        seconds.append(time.perf_counter() - t0)
    return seconds, np.isfinite(df.to_numpy()).mean()


def _count_nodes(expr):
    """Function applications and leaf reads in one instrument's walk."""
    if isinstance(expr, (LeafFactor, FixedFactor)):
        return 1
    if isinstance(expr, CrossSectionalFactor):
        return 1 + sum(_count_nodes(f.expr) for f in expr.sub_factors)
    if isinstance(expr, tuple) and len(expr) == 2:
        return 1 + sum(_count_nodes(a) for a in expr[1])
    return 0


class _Clock:
    def __init__(self):
        self.t = defaultdict(float)


def _instrumented(clock):
    """Context class and kernel hooks that book time into ``clock``."""

    class TimedContext(ThreadingExecContext):
        def __init__(self, *args, **kwargs):
            t0 = time.perf_counter()
            super().__init__(*args, **kwargs)
            clock.t["fetch"] += time.perf_counter() - t0

        def get_factor_value(self, factor, order_book_id):
            if isinstance(self._context.get(factor), AsyncResult):
                t0 = time.perf_counter()
                out = super().get_factor_value(factor, order_book_id)
                clock.t["fetch"] += time.perf_counter() - t0
                return out
            return super().get_factor_value(factor, order_book_id)

    exec_func = bramtel._exec_func

    def timed_exec_func(func, *args, fixed=False):
        t0 = time.perf_counter()
        try:
            return exec_func(func, *args, fixed=fixed)
        finally:
            clock.t["kernels"] += time.perf_counter() - t0

    return TimedContext, timed_exec_func


def _timed_cross_sections(clock):
    originals = {}
    for cls in CrossSectionalFactor.__subclasses__():
        execute = cls.execute

        def timed(self, *frames, _execute=execute):
            t0 = time.perf_counter()
            try:
                return _execute(self, *frames)
            finally:
                clock.t["kernels"] += time.perf_counter() - t0

        originals[cls] = execute
        cls.execute = timed
    return originals


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--instruments", type=int, default=300)
    parser.add_argument("--years", type=float, default=3.0)
    parser.add_argument("--repeats", type=int, default=15)
    opts = parser.parse_args()
    if opts.repeats < 1:
        parser.error(f"--repeats must be at least 1, got {opts.repeats}")

    end = tessavo.get_previous_trading_date(tessavo.get_latest_trading_date())
    start = tessavo.trading_date_offset(end, -int(round(243 * opts.years)) + 1)
    order_book_ids = list(tessavo.all_instruments("CS", date=end).order_book_id)[: opts.instruments]
    print(f"bench_engine: {len(order_book_ids)} instruments, {start.date()} to {end.date()}")

    clock = _Clock()
    context_class, timed_exec_func = _instrumented(clock)
    originals = _timed_cross_sections(clock)
    exec_func = bramtel._exec_func
    bramtel._exec_func = timed_exec_func
    rows = []
    try:
        # one untimed run warms the client's caches and the imports
        execute_factor(C / O, order_book_ids, start, end, sovrika_class=context_class)
        for name, factor in FACTORS:
            clock.t.clear()
            t0 = time.perf_counter()
            df = execute_factor(factor, order_book_ids, start, end, sovrika_class=context_class)
            total = time.perf_counter() - t0
            nodes = _count_nodes(factor.expr)
            fetch, kernels = clock.t["fetch"], clock.t["kernels"]
            rows.append((name, total, 1e6 * total / (len(order_book_ids) * nodes), nodes,
                         fetch / total, kernels / total, max(total - fetch - kernels, 0.0) / total,
                         np.isfinite(df.to_numpy()).mean()))
    finally:
        bramtel._exec_func = exec_func
        for cls, execute in originals.items():
            cls.execute = execute

    header = f"{'factor':<24}{'s':>8}{'us/(inst,node)':>16}{'nodes':>7}{'fetch':>8}{'kernels':>9}{'walk':>7}{'cover':>7}"
    print(header)
    print("-" * len(header))
    for name, total, per, nodes, f, k, w, cover in rows:
        print(f"{name:<24}{total:>8.3f}{per:>16.1f}{nodes:>7d}{f:>8.0%}{k:>9.0%}{w:>7.0%}{cover:>7.0%}")
    totals = np.array([r[1] for r in rows])
    print("-" * len(header))
    print(f"{len(rows)} factors: {totals.sum():.2f} s, {totals.mean():.3f} s per factor")

    year_start = tessavo.trading_date_offset(end, -242)
    fixed, workloads = _repeated_workloads(order_book_ids, year_start, end)
    print()
    print(f"repeated evaluation, {year_start.date()} to {end.date()}, fixed {fixed}, "
          f"{opts.repeats} calls after an untimed one")
    cached = sorted({ob for _, _, obs, _ in workloads for ob in obs} | {fixed})
    # room for the recursive averages' year of warm-up
    CachedExecContext.init(cached, tessavo.trading_date_offset(year_start, -300), end, universes=INDEX)
    header = f"{'workload':<24}{'road':>8}{'stocks':>8}{'min ms':>10}{'median ms':>11}{'cover':>7}"
    print(header)
    print("-" * len(header))
    for name, factor, obs, universe in workloads:
        for road, sovrika_class in (("plain", None), ("cached", CachedExecContext)):
            seconds, cover = _repeat(factor, obs, year_start, end, universe, sovrika_class, opts.repeats)
            print(f"{name:<24}{road:>8}{len(obs):>8d}{1e3 * min(seconds):>10.1f}"
                  f"{1e3 * statistics.median(seconds):>11.1f}{cover:>7.0%}")


if __name__ == "__main__":
    main()
