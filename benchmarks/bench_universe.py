"""What ``universe=`` costs: execute_factor with an index universe against the same calls without.

All stock instruments of the demo market, the last three years up to the
latest trading date with data, universe "000300.XSHG". One run prints, for six
light alphas and four heavy ones (cross-sectional ranks over several
sub-factors), milliseconds per call without and with the universe and their
ratio:

- end to end: the default context, every call fetching its data and its mask;
- cached: ``CachedExecContext`` filled in advance with the prices, the other
  fields and the universe's mask;
- cached, mask asked of the client: the same context, the universe left out of
  the cache, so each call builds its mask from the index members.

Each call's time is its best of a few rounds (within a round each alpha runs
without and with the universe one after the other, alternating which goes
first); a figure is the mean of those over the group.

    .venv/bin/python benchmarks/bench_universe.py [--rounds N]

(after `make install`: the benchmarks import the installed package)
"""
import argparse
import contextlib
import io
import time
import warnings

import pandas as pd

UNIVERSE = "000300.XSHG"
LIGHT = ["alpha006", "alpha023", "alpha046", "alpha049", "alpha053", "alpha054"]
HEAVY = ["alpha017", "alpha031", "alpha036", "alpha039"]


def _call_time(factor, ids, start, end, universe, sovrika_class):
    from velmora.engine_v2 import execute_factor

    t0 = time.perf_counter()
    execute_factor(factor, ids, start, end, universe=universe, sovrika_class=sovrika_class)
    return time.perf_counter() - t0


def _compare(factors, ids, start, end, sovrika_class, rounds):
    """Mean over the factors of each call's best seconds (without, with the universe)."""
    best = {(k, u): float("inf") for k in range(len(factors)) for u in (None, UNIVERSE)}
    for r in range(rounds):
        order = [None, UNIVERSE] if r % 2 == 0 else [UNIVERSE, None]
        for k, factor in enumerate(factors):
            for universe in order:
                seconds = _call_time(factor, ids, start, end, universe, sovrika_class)
                best[k, universe] = min(best[k, universe], seconds)
    return tuple(sum(best[k, u] for k in range(len(factors))) / len(factors) for u in (None, UNIVERSE))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    # 0/0 in windows of constant values is expected; keep the table readable
    warnings.simplefilter("ignore", RuntimeWarning)

    import tessavo
    from velmora.engine_v2 import CachedExecContext
    from velmora.engine_v2.sovrika import PRICING_FACTORS
    from velmora.utils import get_leaves

    with contextlib.redirect_stdout(io.StringIO()):
        from velmora import kirnesh
    alphas = kirnesh.ALPHAS()
    groups = {
        "light": [alphas["WorldQuant_" + name] for name in LIGHT],
        "heavy": [alphas["WorldQuant_" + name] for name in HEAVY],
    }
    end = pd.Timestamp(tessavo.get_previous_trading_date(tessavo.get_latest_trading_date()))
    start = end - pd.DateOffset(years=3)
    ids = list(tessavo.all_instruments("CS", date=end).order_book_id)
    factors = [f for group in groups.values() for f in group]
    first = pd.Timestamp(tessavo.trading_date_offset(start, -max(f.shift for f in factors) - 252))
    names = sorted({leaf.name for f in factors for leaf in get_leaves(f) if leaf not in PRICING_FACTORS})

    print(f"{len(ids)} instruments, {start.date()} to {end.date()}, universe {UNIVERSE}, "
          f"best of {args.rounds} rounds")
    print(f"{'road':<34}{'alphas':<8}{'without ms':>12}{'with ms':>10}{'ratio':>8}")

    def report(road, sovrika_class):
        for label, group in groups.items():
            # a first pass outside the timing: imports, native pools, client memos
            for factor in group:
                _call_time(factor, ids, start, end, UNIVERSE, sovrika_class)
            without, with_ = _compare(group, ids, start, end, sovrika_class, args.rounds)
            print(f"{road:<34}{label:<8}{without * 1e3:>12.1f}{with_ * 1e3:>10.1f}{with_ / without:>8.3f}")

    report("end to end", None)
    CachedExecContext.init(ids, first, end, leaves=names, universes=[UNIVERSE])
    report("cached", CachedExecContext)
    del CachedExecContext.cache[UNIVERSE]
    report("cached, mask asked of the client", CachedExecContext)


if __name__ == "__main__":
    main()
