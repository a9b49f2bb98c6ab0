"""Evaluate the 101 formulaic alphas over the demo market: per-instrument walk against whole-panel plan.

All stock instruments, the last three years up to the latest trading date with
data. One run prints:

- the 101 alphas with the data cached in advance (``CachedExecContext``),
  through the per-instrument walk and through the whole-panel plan;
- the same end to end (every evaluation fetching its own data);
- nanoseconds per (row, alpha), a row being one instrument on one date;
- peak memory of the process;
- KunQuant's Alpha101 on the same panel (float64, the same history), on 1 and
  8 threads, when a benchmark environment holding KunQuant is given with
  ``--kunquant-python`` (see ``_kunquant_alpha101.py``); otherwise a note.

    PYTHONPATH=. .venv/bin/python benchmarks/bench_alphas.py [--years N] [--instruments N]
        [--kunquant-python benchmarks/.venv-kunquant/bin/python]

(from a checkout built with `make dev`)
"""
import argparse
import contextlib
import io
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd


def _run(alphas, ids, start, end, **kwargs):
    from velmora.engine_v2 import execute_factor

    times = {}
    t0 = time.perf_counter()
    for label, factor in alphas.items():
        t = time.perf_counter()
        execute_factor(factor, ids, start, end, **kwargs)
        times[label] = time.perf_counter() - t
    return time.perf_counter() - t0, times


def _kunquant(python, ids, first, start, end):
    """KunQuant's Alpha101 in its own environment on the panel the engine reads."""
    import tessavo

    fields = ["open", "close", "high", "low", "volume", "total_turnover"]
    px = tessavo.get_price(ids, first, end, frequency="1d", adjust_type="post_volume",
                           fields=fields, expect_df=True)
    dates = pd.to_datetime(tessavo.get_trading_dates(first, end))
    panel = {f: px[f].unstack("order_book_id").reindex(index=dates, columns=ids).to_numpy(np.float64)
             for f in fields}
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_kunquant_alpha101.py")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "panel.npz")
        np.savez(path, skip=int((dates < pd.Timestamp(start)).sum()), **panel)
        out = subprocess.run([python, script, path], capture_output=True, text=True)
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1:] or ["failed"]
    return json.loads(out.stdout.strip().splitlines()[-1]), None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--years", type=int, default=3)
    parser.add_argument("--instruments", type=int, default=0, help="first N instruments only (0: all)")
    parser.add_argument("--kunquant-python", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), ".venv-kunquant", "bin", "python"))
    args = parser.parse_args()
    # 0/0 in windows of constant values is expected; keep the table readable
    warnings.simplefilter("ignore", RuntimeWarning)

    import tessavo
    from velmora.engine_v2 import CachedExecContext, _plan
    from velmora._core import rolling as native
    with contextlib.redirect_stdout(io.StringIO()):  # the build-time neutralize lines
        from velmora import kirnesh

    end = pd.Timestamp(tessavo.get_previous_trading_date(tessavo.get_latest_trading_date()))
    start = end - pd.DateOffset(years=args.years)
    ids = list(tessavo.all_instruments("CS", date=end).order_book_id)
    if args.instruments:
        ids = ids[:args.instruments]
    alphas = kirnesh.ALPHAS()
    longest = max(f.shift for f in alphas.values())
    first = pd.Timestamp(tessavo.trading_date_offset(start, -longest - 252))
    dates = tessavo.get_trading_dates(start, end)
    rows = len(ids) * len(dates)
    print("alphas: {}  instruments: {}  dates: {} ({} to {})  native threads: {}".format(
        len(alphas), len(ids), len(dates), start.date(), end.date(), native.threads()))

    # every field the alphas read, so that the cached runs fetch nothing
    from velmora.engine_v2.sovrika import PRICING_FACTORS
    from velmora.utils import get_leaves
    names = sorted({leaf.name for f in alphas.values() for leaf in get_leaves(f) if leaf not in PRICING_FACTORS})
    CachedExecContext.init(ids, first, end, leaves=names)
    table = []
    for label, kwargs in [("cached", dict(sovrika_class=CachedExecContext)), ("end to end", {})]:
        _plan.ENABLED = False
        walk, _ = _run(alphas, ids, start, end, **kwargs)
        _plan.ENABLED = True
        plan, times = _run(alphas, ids, start, end, **kwargs)
        table.append((label, walk, plan, times))

    print()
    print("{:<12} {:>10} {:>10} {:>8} {:>14}".format("101 alphas", "walk s", "plan s", "ratio",
                                                     "plan ns/row/a"))
    for label, walk, plan, _ in table:
        print("{:<12} {:>10.2f} {:>10.2f} {:>7.1f}x {:>14.1f}".format(
            label, walk, plan, walk / plan, plan * 1e9 / rows / len(alphas)))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print("peak memory: {:.0f} MiB".format(peak))

    print()
    print("slowest ten through the plan, data cached:")
    times = table[0][3]
    for label, seconds in sorted(times.items(), key=lambda kv: -kv[1])[:10]:
        print("  {:<22} {:8.3f} s".format(label, seconds))

    print()
    if os.path.exists(args.kunquant_python):
        result, error = _kunquant(args.kunquant_python, ids, first, start, end)
        if result is None:
            print("KunQuant: failed in its environment: {}".format(" ".join(error)))
        else:
            ours = table[0][2]
            both = result["common"]
            label_of = {id(f): label for label, f in alphas.items()}
            by_number = {n: label_of.get(id(kirnesh.ALPHA_(n))) for n in both}
            both = [n for n in both if by_number[n] is not None]
            ours_common = sum(times[by_number[n]] for n in both)
            print("KunQuant Alpha101 ({} alphas, {} defined by both):".format(result["alphas"], len(both)))
            for threads in ("1", "8"):
                seconds = result["seconds"][threads]
                print("  {} thread(s): {:.2f} s, {:.1f} ns/row/alpha; the plan on the same alphas, data cached: "
                      "{:.2f} s ({:.2f}x KunQuant's time)".format(
                          threads, seconds, seconds * 1e9 / rows / result["alphas"], ours_common,
                          ours_common / seconds))
    else:
        print("KunQuant: skipped, no benchmark environment at {} (make it with: python -m venv "
              "benchmarks/.venv-kunquant && benchmarks/.venv-kunquant/bin/pip install KunQuant numpy)".format(
                  args.kunquant_python))


if __name__ == "__main__":
    main()
