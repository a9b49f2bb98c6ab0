"""Minute bars from a Parquet store: the first query of one code after `init`
against a later one, on a synthetic minute table of 20 million rows or more.

The table is written to a temporary folder twice: day after day (every row
group holds every code, as a table appended daily) and stock after stock.
Each layout is measured in fresh processes: the time of the first query of one
code (one day, four fields; min and median of three processes), the best of
later ones (median over the processes), and the memory the first
query adds: its peak in Python allocations (tracemalloc, in a process of its
own, as tracing slows the query) and in the process's resident set (peak RSS,
reset before the query; Arrow's buffers count there).

    .venv/bin/python benchmarks/bench_intraday.py [--rows 20000000] [--keep PATH]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import _workers
from synthetic_store import generate, minute_bars

FIELDS = ["open", "close", "high", "low"]
# later queries timed in a process, and processes timed (a first query is one a process)
LATER = 5
ROUNDS = 3


def measure(path, traced):
    """One process: init, then the first query of one code and later ones; with
    ``traced``, the first query's peak in Python allocations instead of times."""
    import tracemalloc

    import pyarrow.parquet as pq

    import tessavo

    t = time.perf_counter()
    tessavo.init(path)
    t_init = time.perf_counter() - t
    with pq.ParquetFile(os.path.join(path, "minute_bars.parquet")) as file:
        first = next(file.iter_batches(batch_size=1, columns=["order_book_id", "datetime"]))
    code, day = first.column(0)[0].as_py(), first.column(1)[0].as_py().date()

    def query():
        return tessavo.get_price(code, day, day, frequency="1m", fields=FIELDS,
                                 adjust_type="none", expect_df=True)

    if traced:
        tracemalloc.start()
        query()
        return (tracemalloc.get_traced_memory()[1],)
    peak = _workers.Peak()
    t = time.perf_counter()
    data = query()
    t_first = time.perf_counter() - t
    rss_peak = peak.report()["extra"]
    later = []
    for _ in range(LATER):
        t = time.perf_counter()
        again = query()
        later.append(time.perf_counter() - t)
    assert len(data) == 240 and again.equals(data)
    return t_init, t_first, min(later), float("nan") if rss_peak is None else rss_peak


def _run(path, traced=False):
    out = subprocess.run([sys.executable, __file__, "--measure", path] + ["--traced"] * traced,
                         check=True, capture_output=True, text=True).stdout.split()
    return [float(v) for v in out]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=20_000_000)
    parser.add_argument("--keep", help="write the stores under PATH and keep them")
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    parser.add_argument("--traced", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(*measure(args.measure, args.traced))
        return
    with tempfile.TemporaryDirectory() as scratch:
        root = args.keep or scratch
        print(f"{'layout':<16} {'rows':>11} {'init s':>7} {'first s min/med':>15} "
              f"{'later s':>8} {'first/later':>11} {'traced MB':>9} {'peak RSS MB':>11}")
        for order in ("day", "code"):
            path = os.path.join(root, f"minute-{order}")
            generate(path, instruments=1000, days=300, end="2024-06-28")
            rows = minute_bars(path, args.rows, order)
            runs = np.array([_run(path) for _ in range(ROUNDS)])
            t_init, first, later, rss = np.median(runs, axis=0)
            traced, = _run(path, traced=True)
            print(f"{order + ' after ' + order:<16} {rows:>11,} {t_init:7.2f} "
                  f"{runs[:, 1].min():6.3f}/{first:.3f} {later:8.3f} {first / later:11.1f} "
                  f"{traced / 2**20:9.1f} {rss:11.1f}")


if __name__ == "__main__":
    main()
