"""What the warm-up of the recursive averages costs the indicator library.

A tree that uses ``ZELVO``, ``SMA_CN`` or ``EMA_CN`` reads its ``shift`` plus
252 trading days before the start, also at shift 0. Before, a tree of shift 0
read no history and its recursion started on the first requested day. This
prints, over the demo market (every stock, the last ``--years`` up to the
latest day with data), for each indicator field of shift 0 that uses one, and
for the whole library (every field of the 36 indicators; the others read
what they read before, and are timed once for both sides):

- the trading days of data the evaluation reads, without / with the warm-up;
- milliseconds per evaluation end to end (data fetched through the client),
  without / with, and their ratio; for the library, the sum over its fields.

The side without runs the engine with the former data start for trees of
shift 0. Each evaluation's time is its best of ``--rounds`` (the two sides
alternate which goes first); the median over the rounds is printed beside it.

    .venv/bin/python benchmarks/bench_indicators.py [--years 1] [--rounds 5] [--instruments N]

(after `make install`: the benchmarks import the installed package)
"""
import argparse
import statistics
import time
import warnings


def _fields(indicators):
    for name in indicators.__all__:
        out = getattr(indicators, name)()
        if isinstance(out, tuple):
            for field in out._fields:
                yield "{}.{}".format(name, field), getattr(out, field)
        else:
            yield name, out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--years", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--instruments", type=int, default=0, help="the first N stocks (0: all)")
    args = parser.parse_args()
    # 0/0 in flat windows is expected; keep the table readable
    warnings.simplefilter("ignore", RuntimeWarning)

    import tessavo
    from velmora import indicators
    from velmora.engine_v2 import bramtel, execute_factor
    from velmora.utils import use_zelvo

    end = tessavo.get_previous_trading_date(tessavo.get_latest_trading_date())
    start = tessavo.trading_date_offset(end, -int(round(243 * args.years)) + 1)
    ids = list(tessavo.all_instruments("CS", date=end).order_book_id)
    if args.instruments:
        ids = ids[:args.instruments]
    fields = list(_fields(indicators))
    changed = [(label, node) for label, node in fields if node.shift == 0 and use_zelvo(node)]

    warm_start = bramtel._data_start

    def cold_start(factor, start_date):
        # the former rule: no history for a tree of shift 0
        return start_date if factor.shift <= 0 else warm_start(factor, start_date)

    def days(node, data_start):
        return len(tessavo.get_trading_dates(data_start(node, start), end))

    def timed(node, data_start):
        bramtel._data_start = data_start
        try:
            t0 = time.perf_counter()
            execute_factor(node, ids, start, end)
            return time.perf_counter() - t0
        finally:
            bramtel._data_start = warm_start

    sides = {"without": cold_start, "with": warm_start}
    runs = {(label, side): [] for label, _ in fields for side in sides}
    for label, node in fields:  # untimed: imports, native pools, client memos
        for data_start in sides.values():
            timed(node, data_start)
    for r in range(args.rounds):
        order = list(sides) if r % 2 == 0 else list(sides)[::-1]
        for label, node in fields:
            if (label, node) not in changed:
                # the same road on both sides: timed once, counted for both
                seconds = timed(node, warm_start)
                for side in sides:
                    runs[label, side].append(seconds)
                continue
            for side in order:
                runs[label, side].append(timed(node, sides[side]))

    print(f"bench_indicators: {len(ids)} instruments, {start.date()} to {end.date()} "
          f"({len(tessavo.get_trading_dates(start, end))} days), best (median) of {args.rounds} rounds")
    header = (f"{'indicator field':<18}{'days without':>13}{'with':>6}"
              f"{'ms without':>20}{'with':>20}{'ratio':>7}")
    print(header)
    print("-" * len(header))

    def line(label, days_without, days_with, without, with_):
        best = [min(without), min(with_)]
        mid = [statistics.median(without), statistics.median(with_)]
        print(f"{label:<18}{days_without:>13}{days_with:>6}"
              f"{best[0] * 1e3:>10.1f} ({mid[0] * 1e3:>6.1f}){best[1] * 1e3:>10.1f} ({mid[1] * 1e3:>6.1f})"
              f"{best[1] / best[0]:>7.2f}")

    for label, node in changed:
        line(label, days(node, cold_start), days(node, warm_start), runs[label, "without"], runs[label, "with"])
    print("-" * len(header))
    # the library: the sum of the fields' best times (the median of the rounds' sums beside it)
    best = {side: sum(min(runs[label, side]) for label, _ in fields) for side in sides}
    sums = {side: statistics.median(sum(runs[label, side][r] for label, _ in fields) for r in range(args.rounds))
            for side in sides}
    read = {side: sum(days(node, data_start) for _, node in fields) for side, data_start in sides.items()}
    print(f"{'all ' + str(len(fields)) + ' fields':<18}{read['without']:>13}{read['with']:>6}"
          f"{best['without'] * 1e3:>10.1f} ({sums['without'] * 1e3:>6.1f}){best['with'] * 1e3:>10.1f} "
          f"({sums['with'] * 1e3:>6.1f}){best['with'] / best['without']:>7.2f}")


if __name__ == "__main__":
    main()
