"""Cross-sectional operators: the native per-date kernels against their pandas formulas.

Each operator of velmora.manteru runs on a dates x instruments frame built as
the engine builds its frames (float64, one block stored instrument after
instrument; 10% missing values, infinities on five dates), once through the kernel
(native where proven) and once through the plain pandas formula it must equal.
Times are the best of a few runs; the ratio is pandas / native, measured in
this one run. Every result is checked bit for bit against the pandas one.
Prints a Markdown table per frame size.

    .venv/bin/python benchmarks/bench_cross_section.py [--sizes 2500x3000,1000x350] [--repeat 3]
"""
import argparse
import time
import warnings

import numpy as np
import pandas as pd

from velmora import manteru
from velmora import _core


def frame(dates, stocks, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((dates, stocks)) * np.exp(rng.standard_normal(stocks))
    x[rng.random((dates, stocks)) < 0.1] = np.nan
    x[rng.integers(0, dates, 5), rng.integers(0, stocks, 5)] = np.inf
    index = pd.bdate_range("2015-01-05", periods=dates)
    columns = ["{:06d}.XSHE".format(i) for i in range(stocks)]
    return pd.DataFrame(np.asfortranarray(x), index=index, columns=columns)


def finite(df):
    return df.replace([np.inf, -np.inf], np.nan)


def cut_rows(df, bins):
    labels = list(range(1, bins + 1))
    return df.apply(lambda s: manteru.cut_wrapper(s, bins, labels), axis="columns").astype(float)


def marks(df, threshold, pct, ascending):
    if pct:
        threshold = threshold / 100.0
    return (df.rank(axis=1, method="first", ascending=ascending, pct=pct) <= threshold).astype(np.int64)


OPERATORS = [
    ("rank", lambda df: manteru.rank(df), lambda df: df.rank(axis=1, pct=True)),
    ("scale", lambda df: manteru.scale(df), lambda df: df.divide(finite(df).abs().sum(axis=1), axis="index") * 1),
    ("demean", manteru.demean, lambda df: df.subtract(finite(df).mean(axis=1), axis="index")),
    (
        "zscore",
        manteru.zscore,
        lambda df: df.subtract(finite(df).mean(axis=1), axis="index").divide(finite(df).std(axis=1), axis="index"),
    ),
    ("quantile(5)", lambda df: manteru.quantile(df, 5), lambda df: cut_rows(df, 5)),
    ("top(50)", lambda df: manteru.top(df), lambda df: marks(df, 50, False, False)),
    ("bottom(10%)", lambda df: manteru.bottom(df, 10, True), lambda df: marks(df, 10, True, True)),
]


def best(call, df, repeat, budget=20.0):
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = call(df)
        times.append(time.perf_counter() - start)
        if sum(times) > budget:
            break
    return min(times), result


def same(a, b):
    x, y = a.to_numpy(dtype=float), b.to_numpy(dtype=float)
    return a.index.equals(b.index) and a.columns.equals(b.columns) and np.array_equal(x, y, equal_nan=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="2500x3000,1000x350")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print("threads: {}".format(_core.num_threads()))
    for size in args.sizes.split(","):
        dates, stocks = (int(v) for v in size.split("x"))
        df = frame(dates, stocks)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            for _, native, _ in OPERATORS:
                native(df.iloc[:8])  # one-time checks of this pandas
            print("\n{} dates x {} instruments\n".format(dates, stocks))
            print("| operator | native ms | pandas ms | pandas / native | identical |")
            print("|---|---:|---:|---:|---|")
            for name, native, pandas in OPERATORS:
                t_native, got = best(native, df, args.repeat)
                t_pandas, want = best(pandas, df, args.repeat)
                print(
                    "| {} | {:.1f} | {:.1f} | {:.1f}x | {} |".format(
                        name, t_native * 1e3, t_pandas * 1e3, t_pandas / t_native, "yes" if same(got, want) else "NO"
                    )
                )


if __name__ == "__main__":
    main()
