"""Evaluation of 20 representative factors over the demo market.

Prints, per factor, the seconds taken, the microseconds per (instrument, node)
and the share of the time spent in data fetch, in kernels and in the tree walk
(everything else: masks, slicing, result assembly). This is the baseline for a
native evaluation plan.

    .venv/bin/python benchmarks/bench_engine.py [--instruments 300] [--years 3]
"""
import argparse
import time
from collections import defaultdict

import numpy as np

import tessavo
from velmora.engine_v2 import bramtel, execute_factor
from velmora.engine_v2.sovrika import AsyncResult, ThreadingExecContext
from velmora.fix import FIX, FixedFactor
from velmora.func import DELTA, EMA_CN, IF, REF, SMA_CN
from velmora.interface import LeafFactor
from velmora.leaf import Factor
from velmora.manteru import CS_ZSCORE, DEMEAN, RANK, CrossSectionalFactor
from velmora.rolling import CORR, MA, STD, SUM, TS_MAX, TS_MIN, TS_RANK, TS_ZSCORE, WMA

C, O, H, L, V = (Factor(n) for n in ("close", "open", "high", "low", "volume"))
INDEX = "000300.XSHG"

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
    opts = parser.parse_args()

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


if __name__ == "__main__":
    main()
