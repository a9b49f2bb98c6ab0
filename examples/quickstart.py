"""velmora quickstart: evaluate a handful of factors over the demo market.

Run from this folder (``make demo`` does): every number comes from the
deterministic demo market that ``tessavo`` serves by default.
"""
import time
import warnings

import numpy as np

import tessavo
from velmora.engine_v2 import execute_factor
from velmora.fix import FIX
from velmora.func import EMA_CN, REF
from velmora.leaf import Factor
from velmora.manteru import RANK
from velmora.rolling import MA

UNIVERSE = "000300.XSHG"
CLOSE, OPEN, VOLUME = Factor("close"), Factor("open"), Factor("volume")

FACTORS = [
    ("price ratio", CLOSE / OPEN),
    ("20-day average over price", MA(CLOSE, 20) / CLOSE),
    ("rank of 5-day return", RANK(CLOSE / REF(CLOSE, 5) - 1)),
    ("return against the index", CLOSE / REF(CLOSE, 1) - FIX(CLOSE, UNIVERSE) / REF(FIX(CLOSE, UNIVERSE), 1)),
    ("EMA_CN(close, 12) over price", EMA_CN(CLOSE, 12) / CLOSE),
]


def _summary(name, factor, df, seconds):
    values = df.to_numpy()
    finite = np.isfinite(values)
    print("-" * 78)
    print(f"{name}: {factor!r}")
    print(f"  shape {df.shape[0]} dates x {df.shape[1]} instruments, "
          f"coverage {finite.mean():.1%}, evaluated in {seconds:.2f} s")
    if finite.any():
        print(f"  mean {values[finite].mean():.6g}, min {values[finite].min():.6g}, "
              f"max {values[finite].max():.6g}")
    last = df.iloc[-1].dropna()
    print(f"  on {df.index[-1].date()}:",
          ", ".join(f"{ob} {v:.4f}" for ob, v in last.head(3).items()) or "no values")


def main():
    end = tessavo.get_previous_trading_date(tessavo.get_latest_trading_date())
    start = tessavo.trading_date_offset(end, -249)
    stocks = tessavo.all_instruments("CS", date=end)
    order_book_ids = list(stocks.order_book_id)
    print(f"demo market: {len(order_book_ids)} stocks, {start.date()} to {end.date()}, "
          f"universe {UNIVERSE}")
    total = time.perf_counter()
    for name, factor in FACTORS:
        t0 = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("default")
            df = execute_factor(factor, order_book_ids, start, end, universe=UNIVERSE)
        _summary(name, factor, df, time.perf_counter() - t0)
    print("-" * 78)
    print(f"{len(FACTORS)} factors in {time.perf_counter() - total:.2f} s")


if __name__ == "__main__":
    main()
