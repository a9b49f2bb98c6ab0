"""Speed of the market-data client: building the demo market, a full-history
price query in long form, and the same query on a Parquet copy.

Run after `make install`: .venv/bin/python benchmarks/bench_client.py
"""
import tempfile
import time

import tessavo
from tessavo import _store
from tessavo._demo import DemoStore
from tessavo._parquet import _write

FIELDS = ["open", "close", "high", "low", "volume", "total_turnover", "num_trades"]


def _best(func, repeat=3):
    best = float("inf")
    result = None
    for _ in range(repeat):
        t = time.perf_counter()
        result = func()
        best = min(best, time.perf_counter() - t)
    return best, result


def main():
    rows = []
    build, store = _best(DemoStore, repeat=3)
    rows.append(("build the demo market", build, 3.0))
    _store.use(lambda: store)
    ids = list(tessavo.all_instruments("CS").order_book_id[:300])
    first, last = store.days[0], store.days[-1]

    def query():
        return tessavo.get_price(ids, first, last, fields=FIELDS, adjust_type="post_volume",
                                 expect_df=True)

    t_demo, frame = _best(query)
    rows.append((f"get_price {len(ids)} ids x {len(store.days)} days x 7 fields "
                 f"({len(frame):,} rows), demo", t_demo, 0.5))
    t_field, _ = _best(lambda: tessavo.get_factor(ids, "pe_ratio", first, last, expect_df=True))
    rows.append(("get_factor pe_ratio, same ids and days, demo (built)", t_field, None))

    with tempfile.TemporaryDirectory() as path:
        t_write, _ = _best(lambda: _write(store, path, fields=["pe_ratio", "market_cap"]), 1)
        rows.append(("write the Parquet copy", t_write, None))
        t_init, _ = _best(lambda: tessavo.init(path), 3)
        rows.append(("init(path) on the Parquet copy", t_init, None))
        t_cold, cold = _best(query, 1)
        rows.append(("get_price, same query, Parquet (first call, loads columns)", t_cold, None))
        t_pq, again = _best(query)
        rows.append(("get_price, same query, Parquet (loaded)", t_pq, 0.5))
        assert again.equals(frame)
    tessavo.init()

    width = max(len(r[0]) for r in rows)
    print(f"{'workload':<{width}}  {'seconds':>8}  {'target':>7}  {'ratio':>6}")
    for name, secs, target in rows:
        ratio = f"{secs / target:6.2f}" if target else "      "
        tgt = f"{target:7.2f}" if target else "       "
        print(f"{name:<{width}}  {secs:8.3f}  {tgt}  {ratio}")
    print(f"get_price on the Parquet copy / on the demo market: {t_pq / t_demo:.2f}")


if __name__ == "__main__":
    main()
