"""Preprocessing kernels: calc_residuals and batch_winsorize_mad against their plain forms.

calc_residuals: a dates x stocks x 40 cube (30 industry dummies, a constant
column collinear with them, 9 style exposures; 1% missing factor values, 0.2%
missing exposures) against the numpy loop that fits one date at a time with
pinv. batch_winsorize_mad: a dates x stocks frame (5% missing) against the
whole-frame pandas form. Each workload runs in its own child process so that
peak memory (the high-water mark of resident memory, reset once the inputs
exist) belongs to that workload alone. Prints a Markdown table.

    .venv/bin/python benchmarks/bench_preprocess.py [--dates 2500] [--stocks 3000] [--k 40]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

MB = 1 << 20


def _reset_peak():
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")


def _memory():
    """(resident, peak resident) in bytes."""
    fields = {}
    with open("/proc/self/status") as fh:
        for line in fh:
            key, _, value = line.partition(":")
            fields[key] = value
    return int(fields["VmRSS"].split()[0]) * 1024, int(fields["VmHWM"].split()[0]) * 1024


def _cube(dates, stocks, k, seed=0):
    rng = np.random.default_rng(seed)
    groups = min(30, k - 1)
    exog = np.empty((dates, stocks, k))
    industry = rng.integers(0, groups, stocks)
    exog[:, :, :groups] = 0.0
    exog[:, np.arange(stocks), industry] = 1.0
    exog[:, :, groups] = 1.0
    for c in range(groups + 1, k):
        exog[:, :, c] = rng.standard_normal((dates, stocks))
    flat = exog.reshape(-1)
    flat[rng.integers(0, flat.size, flat.size // 500)] = np.nan
    endog = rng.standard_normal((dates, stocks)) + exog[:, :, -1]
    endog.reshape(-1)[rng.integers(0, endog.size, endog.size // 100)] = np.nan
    return endog, exog


def _numpy_residuals():
    """The plain numpy formula, one date at a time, from the tests' references."""
    import importlib.util
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        "tests", "reference.py")
    found = importlib.util.spec_from_file_location("_reference", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.calc_residuals


def pandas_batch_mad(df, n=4.449):
    median = df.median(axis=1)
    median_diff = df.subtract(median, axis=0).abs().median(axis=1)
    return df.clip(median - median_diff * n, median + median_diff * n, axis=0)


def _child(args):
    """Runs one workload; prints {"seconds", "peak_extra", "input", "check"} as JSON."""
    if args.workload in ("residuals", "residuals_numpy"):
        endog, exog = _cube(args.dates, args.stocks, args.k)
        inputs = endog.nbytes + exog.nbytes
        if args.workload == "residuals":
            from velmora.analysis.trimvel import calc_residuals as run
        else:
            run = _numpy_residuals()
        sample = slice(0, args.dates, max(1, args.dates // 25))
    else:
        import pandas as pd
        rng = np.random.default_rng(1)
        values = rng.standard_normal((args.dates, args.stocks)) * rng.lognormal(0, 1, args.stocks)
        values[rng.random(values.shape) < 0.05] = np.nan
        df = pd.DataFrame(values, index=pd.date_range("2010-01-01", periods=args.dates),
                          columns=[f"{i:06d}.XSHE" for i in range(args.stocks)])
        inputs = values.nbytes
        if args.workload == "mad":
            from velmora.analysis.winsorize import batch_winsorize_mad as run
        else:
            run = pandas_batch_mad
    rss, _ = _memory()
    _reset_peak()
    start = time.perf_counter()
    if args.workload.startswith("residuals"):
        out = run(endog, exog)
        check = out[sample]
    else:
        out = run(df)
        check = out.to_numpy()
    seconds = time.perf_counter() - start
    _, peak = _memory()
    path = os.environ.get("BENCH_PREPROCESS_CHECK")
    if path:
        np.save(path, check)
    print(json.dumps({"seconds": seconds, "peak_extra": peak - rss, "input": inputs}))


def _run(workload, args, check):
    cmd = [sys.executable, __file__, "--child", workload, "--dates", str(args.dates),
           "--stocks", str(args.stocks), "--k", str(args.k)]
    env = dict(os.environ, BENCH_PREPROCESS_CHECK=check)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dates", type=int, default=2500)
    parser.add_argument("--stocks", type=int, default=3000)
    parser.add_argument("--k", type=int, default=40)
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        args.workload = args.child
        _child(args)
        return

    import tempfile
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for ours, theirs, label in [
            ("residuals", "residuals_numpy",
             f"`calc_residuals`, {args.dates:,} x {args.stocks:,} x {args.k} vs numpy pinv loop"),
            ("mad", "mad_pandas",
             f"`batch_winsorize_mad`, {args.dates:,} x {args.stocks:,} vs pandas form"),
        ]:
            a_path, b_path = os.path.join(tmp, "a.npy"), os.path.join(tmp, "b.npy")
            a = _run(ours, args, a_path)
            b = _run(theirs, args, b_path)
            got, want = np.load(a_path), np.load(b_path)
            same_nan = np.array_equal(np.isnan(got), np.isnan(want))
            if ours == "mad":
                agree = "identical" if same_nan and np.array_equal(got, want, equal_nan=True) else "DIFFER"
            else:
                err = np.nanmax(np.abs(got - want)) if same_nan else np.inf
                agree = f"max abs diff {err:.1e}" if err < 1e-6 else f"DIFFER ({err:.1e})"
            rows.append((label, a, b, agree))
    print("| workload | velmora | reference | ratio | input | velmora peak extra | reference peak extra | results |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | --- |")
    for label, a, b, agree in rows:
        print(f"| {label} | {a['seconds']:.3f} s | {b['seconds']:.3f} s | "
              f"{b['seconds'] / a['seconds']:.1f}x | {a['input'] / MB:,.0f} MB | "
              f"{a['peak_extra'] / MB:,.0f} MB | {b['peak_extra'] / MB:,.0f} MB | {agree} |")


if __name__ == "__main__":
    main()
