"""Evaluate the 101 formulaic alphas over the demo market.

All stock instruments, the last three years up to the latest trading date with
data. Prints the total time, the time of every alpha and the ten slowest.

    .venv/bin/python benchmarks/bench_alphas.py [--years N] [--instruments N]

(from a checkout built with `make dev`, with PYTHONPATH=. )
"""
import argparse
import contextlib
import io
import time
import warnings

import pandas as pd


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--years", type=int, default=3)
    parser.add_argument("--instruments", type=int, default=0,
                        help="first N instruments only (0: all)")
    args = parser.parse_args()
    # 0/0 in windows of constant values is expected; keep the table readable
    warnings.simplefilter("ignore", RuntimeWarning)

    import tessavo
    from velmora.engine_v2 import execute_factor
    with contextlib.redirect_stdout(io.StringIO()):  # the build-time neutralize lines
        from velmora import kirnesh

    end = pd.Timestamp(tessavo.get_previous_trading_date(tessavo.get_latest_trading_date()))
    start = end - pd.DateOffset(years=args.years)
    ids = list(tessavo.all_instruments("CS", date=end).order_book_id)
    if args.instruments:
        ids = ids[:args.instruments]
    alphas = kirnesh.ALPHAS()
    print("alphas: {}  instruments: {}  dates: {} to {}".format(
        len(alphas), len(ids), start.date(), end.date()))

    times = {}
    total_start = time.perf_counter()
    for label, factor in alphas.items():
        t0 = time.perf_counter()
        frame = execute_factor(factor, ids, start, end)
        times[label] = time.perf_counter() - t0
        print("{:<22} {:8.3f} s  shift {:3d}  {} x {}".format(
            label, times[label], factor.shift, *frame.shape))
    total = time.perf_counter() - total_start

    print()
    print("total: {:.2f} s  mean per alpha: {:.3f} s".format(total, total / len(times)))
    print("slowest ten:")
    for label, seconds in sorted(times.items(), key=lambda kv: -kv[1])[:10]:
        print("  {:<22} {:8.3f} s  {:5.1f} %".format(label, seconds, 100 * seconds / total))


if __name__ == "__main__":
    main()
