"""Window kernels: the native path against the numpy formula and pandas rolling.

500 series of 2,500 values, windows 5, 20, 60 and 250. Each kernel is timed
once per series on the native path, then with the native path switched off so
that the same function runs its numpy formula (results must be identical), and
against the nearest pandas rolling method on the whole panel (500 columns),
where pandas has one. Prints a Markdown table of times and ratios.

    .venv/bin/python benchmarks/bench_rolling.py [--series 500] [--length 2500] [--windows 5 20 60 250]
"""
import argparse
import contextlib
import time
import warnings

import numpy as np
import pandas as pd

from velmora import rolling

SINGLE = [
    "count", "ts_rank", "product", "ma", "ema", "wma", "std", "var", "slope", "sum", "ts_min",
    "ts_max", "ts_argmax", "ts_argmin", "avedev", "zscore", "skew", "kurt",
]
PAIR = ["covariance", "correlation", "regression"]

# Nearest pandas rolling method (None: pandas has none).
PANDAS = {
    "ts_rank": lambda r: r.rank(),
    "ma": lambda r: r.mean(),
    "std": lambda r: r.std(ddof=0),
    "var": lambda r: r.var(ddof=0),
    "sum": lambda r: r.sum(),
    "ts_min": lambda r: r.min(),
    "ts_max": lambda r: r.max(),
    "skew": lambda r: r.skew(),
    "kurt": lambda r: r.kurt(),
    "count": lambda r: r.count(),
}
PANDAS_PAIR = {
    "covariance": lambda r, other: r.cov(other, ddof=0),
    "correlation": lambda r, other: r.corr(other),
}


@contextlib.contextmanager
def _numpy_formula():
    """Runs the kernels' numpy formulas instead of the native path."""
    saved = rolling._native_ok, rolling._native_pair_ok
    rolling._native_ok = lambda *args: None
    rolling._native_pair_ok = lambda *args: None
    try:
        yield
    finally:
        rolling._native_ok, rolling._native_pair_ok = saved


def _time(func, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = func()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    warnings.simplefilter("ignore", RuntimeWarning)
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=500)
    parser.add_argument("--length", type=int, default=2500)
    parser.add_argument("--windows", type=int, nargs="+", default=[5, 20, 60, 250])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--kernels", nargs="+", choices=SINGLE + PAIR, default=SINGLE + PAIR)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    panel = 10.0 + np.cumsum(rng.standard_normal((args.length, args.series)) * 0.1, axis=0)
    other = 10.0 + np.cumsum(rng.standard_normal((args.length, args.series)) * 0.1, axis=0)
    # growth factors for the product, whose windows of prices would overflow
    growth = 1.0 + rng.standard_normal((args.length, args.series)) * 0.01
    columns = [np.ascontiguousarray(panel[:, j]) for j in range(args.series)]
    growth_columns = [np.ascontiguousarray(growth[:, j]) for j in range(args.series)]
    other_columns = [np.ascontiguousarray(other[:, j]) for j in range(args.series)]
    frame, other_frame = pd.DataFrame(panel), pd.DataFrame(other)

    print(f"{args.series} series x {args.length} values; best of {args.repeat} runs; times in ms\n")
    print("| kernel | window | native | numpy formula | pandas rolling | numpy / native | pandas / native |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
    for name in args.kernels:
        kernel = getattr(rolling, name)
        for w in args.windows:
            if name in PAIR:
                run = lambda: [kernel(w, a, b) for a, b in zip(columns, other_columns)]
            else:
                series = growth_columns if name == "product" else columns
                run = lambda: [kernel(x, w) for x in series]
            native_t, native = _time(run, args.repeat)
            with _numpy_formula():
                numpy_t, formula = _time(run, args.repeat)
            for got, want in zip(native, formula):
                np.testing.assert_array_equal(got, want, strict=True)
            pandas_t = None
            if name in PANDAS:
                pandas_t, _ = _time(lambda: PANDAS[name](frame.rolling(w)), args.repeat)
            elif name in PANDAS_PAIR:
                pandas_t, _ = _time(lambda: PANDAS_PAIR[name](frame.rolling(w), other_frame), args.repeat)
            pandas_cells = ("-", "-") if pandas_t is None else (
                f"{pandas_t * 1e3:.1f}", f"{pandas_t / native_t:.1f}x")
            print(f"| {name} | {w} | {native_t * 1e3:.1f} | {numpy_t * 1e3:.1f} | {pandas_cells[0]} "
                  f"| {numpy_t / native_t:.1f}x | {pandas_cells[1]} |", flush=True)


if __name__ == "__main__":
    main()
