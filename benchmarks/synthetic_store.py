"""Write a synthetic market as a Parquet store, for the benchmarks at scale.

3,000 stocks x 2,500 trading days by default, in the store's schema (README,
"Parquet store"): a weekday calendar that runs a year past the data, which
ends on the weekday before today; stocks listed before the data and during
it, a few announced but not yet listed, some de-listed; suspension spells
(a bar with volume 0 and the previous close, and a row in `suspended_days`);
yearly dividends and occasional 2-for-1 splits in `adj_factor`; `market_cap`
in `factors`; the ten style exposures; "citics_2019" and versioned "sws"
industries with some moves; three indices ("000300.XSHG", "000905.XSHG",
"000852.XSHG") by market cap, rebalanced twice a year, with their own bars;
ST spells. Every value comes from one seeded generator, vectorised over the
whole panel. With ``--minute-rows``, a `minute_bars` table of that many rows
or a few more: 240 bars on each traded day of each stock, over the latest days.

    .venv/bin/python benchmarks/synthetic_store.py PATH [--instruments 3000] [--days 2500] [--seed 0]
                                                   [--minute-rows 0] [--minute-order day]
    .venv/bin/python benchmarks/bench_alphas.py --store PATH --years max

(after `make install`). The store is checked with ``tessavo.init(PATH)`` at the end.
"""
import argparse
import datetime
import os
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
from scipy.signal import lfilter

import tessavo
from tessavo._demo import CITICS_2019, SWS_V1, SWS_V2, SWS_V3
from tessavo._intraday import _session
from tessavo._store import STYLE_FACTORS

INDEXES = (
    # code, symbol, first and last rank by market cap (of 3,000 stocks), base level
    ("000300.XSHG", "沪深300", 0, 300, 3500.0),
    ("000905.XSHG", "中证500", 300, 800, 4500.0),
    ("000852.XSHG", "中证1000", 800, 1800, 5000.0),
)
SWS_STARTS = (None, pd.Timestamp("2014-01-02"), pd.Timestamp("2021-08-02"))
FUTURE_DAYS = 260


def _save(path, table, columns):
    pq.write_table(pa.table(columns), os.path.join(path, table + ".parquet"))


def _codes(count):
    """Shenzhen and Shanghai codes, alternating."""
    return np.array(["%06d.XSHE" % (1 + k // 2) if k % 2 == 0 else "%06d.XSHG" % (600000 + k // 2)
                     for k in range(count)], dtype=object)


def _spells(starts, lengths):
    """(days x stocks) bool: True for ``lengths[t, j]`` days from each start."""
    n = starts.shape[0]
    mark = np.zeros((n + 1, starts.shape[1]), dtype=np.int32)
    t, j = np.nonzero(starts)
    np.add.at(mark, (t, j), 1)
    np.add.at(mark, (np.minimum(t + lengths[t, j], n), j), -1)
    return np.cumsum(mark[:-1], axis=0) > 0


def _ar1(rng, shape, phi):
    """Standard-normal AR(1) columns along the first axis."""
    return lfilter([np.sqrt(1 - phi * phi)], [1.0, -phi], rng.standard_normal(shape), axis=0)


def _zscore(x):
    mean = np.nanmean(x, axis=1, keepdims=True)
    std = np.nanstd(x, axis=1, keepdims=True)
    return (x - mean) / np.where(std > 0, std, 1.0)


def _long(codes, days, present):
    """Keys of a long table, instrument after instrument, and a reader for its values."""
    cols, rows = np.nonzero(present.T)
    ids = pa.DictionaryArray.from_arrays(pa.array(cols, pa.int32()),
                                         pa.array(codes, pa.string())).dictionary_decode()
    keys = {"order_book_id": ids, "date": pa.array(days[rows])}
    return keys, lambda values: values[rows, cols]


def generate(path, instruments=3000, days=2500, seed=0, end=None):
    rng = np.random.default_rng(seed)
    ns, n = instruments, days
    if end is None:
        end = np.busday_offset(np.datetime64(datetime.date.today(), "D"), -1, roll="backward")
    end = np.datetime64(end, "D")
    first = np.busday_offset(end, -(n - 1), roll="backward")
    calendar = np.arange(first, np.busday_offset(end, FUTURE_DAYS), dtype="datetime64[D]")
    calendar = calendar[np.is_busday(calendar)]
    day = calendar[:n]
    os.makedirs(path, exist_ok=True)
    _save(path, "calendar", {"date": pa.array(calendar)})

    # listings: most before the data, some during it, a few announced; some de-listed
    codes = _codes(ns)
    early = rng.integers(np.datetime64("1995-01-03", "D").astype(int), first.astype(int), ns)
    listed_row = np.where(rng.random(ns) < 0.8, -1, rng.integers(1, n, ns))
    listed_row[rng.choice(ns, max(ns // 500, 1), replace=False)] = n   # not yet listed
    listed_day = np.where(listed_row < 0, early.astype("datetime64[D]"),
                          calendar[np.clip(listed_row, 0, len(calendar) - 1)])
    gone_row = rng.integers(n // 4, n, ns)
    gone = (rng.random(ns) < 0.05) & (gone_row > listed_row + 60) & (listed_row < n)
    rows = np.arange(n)[:, None]
    cols = np.arange(ns)
    listed = (rows >= listed_row) & ~(gone & (rows >= gone_row))

    # post-adjusted returns: market, industry and own news, A-share price limits
    sector = rng.integers(0, len(CITICS_2019), ns)
    sector[:len(CITICS_2019)] = np.arange(len(CITICS_2019))
    move = (rng.random(ns) < 0.05) & (listed_row < n - 20)
    move_row = np.maximum(rng.integers(0, n, ns), listed_row + 20)
    move = move & (move_row < n)
    new_sector = (sector + rng.integers(1, len(CITICS_2019), ns)) % len(CITICS_2019)
    sector_t = np.where(move & (rows >= move_row), new_sector, sector)
    beta = 0.6 + 0.8 * rng.random(ns)
    vol = 0.012 + 0.014 * rng.random(ns)
    market = 0.011 * rng.standard_normal(n) + 0.0002
    industry = 0.006 * rng.standard_normal((n, len(CITICS_2019)))
    r = beta * market[:, None] + np.take_along_axis(industry, sector_t, axis=1)
    r += vol * rng.standard_normal((n, ns))
    r = np.clip(r, -0.095, 0.095)

    # suspension spells of 1 to 20 days; never on the first day of trading
    suspended = _spells(rng.random((n, ns)) < 0.0015, rng.integers(1, 21, (n, ns))) & listed
    suspended[np.clip(listed_row, 0, n - 1), cols] = False
    r[suspended | ~listed] = 0.0
    # log price with a slow pull back to its start, so levels stay plausible; flat while suspended
    level = lfilter([1.0], [1.0, -0.998], r, axis=0)
    held = np.where(suspended, 0, rows)
    np.maximum.accumulate(held, axis=0, out=held)
    price = 15.0 * np.exp(0.5 * rng.standard_normal(ns)) * np.exp(level[held, cols])
    del r, level, held

    # dividends each summer, 2-for-1 splits where the price is high
    adj_step = np.ones((n, ns))
    split_step = np.ones((n, ns))
    years = np.unique(day.astype("datetime64[Y]"))
    for year in years:
        t = np.searchsorted(day, year.astype("datetime64[D]") + 151 + rng.integers(0, 60, ns))
        ok = (t < n) & (t > listed_row)
        t = np.minimum(t, n - 1)
        ok &= listed[t, cols] & ~suspended[t, cols]
        split = ok & (rng.random(ns) < 0.3) & (price[t, cols] > 30.0)
        adj_step[t[ok], cols[ok]] = (1.0 + 0.03 * rng.random(ns)[ok]) * np.where(split, 2.0, 1.0)[ok]
        split_step[t[split], cols[split]] = 2.0
    adj = (1.0 + 2.0 * rng.random(ns)) * np.cumprod(adj_step, axis=0)
    shares = 1.2e9 * np.exp(rng.standard_normal(ns)) * np.cumprod(split_step, axis=0)

    close = np.maximum(np.round(price / adj, 2), 0.01)
    prev = np.empty_like(close)
    prev[0] = close[0]
    prev[1:] = close[:-1] / adj_step[1:]       # the day before, in today's share terms
    open_ = np.maximum(np.round(prev * np.exp(0.3 * vol * rng.standard_normal((n, ns))), 2), 0.01)
    high = np.round(np.maximum(open_, close) * np.exp(0.6 * vol * np.abs(rng.standard_normal((n, ns)))), 2)
    low = np.maximum(np.round(np.minimum(open_, close)
                              * np.exp(-0.6 * vol * np.abs(rng.standard_normal((n, ns)))), 2), 0.01)
    for a in (open_, high, low):
        a[suspended] = close[suspended]
    turnover_rate = 0.012 * np.exp(0.5 * rng.standard_normal(ns) + 0.35 * rng.standard_normal((n, ns)))
    volume = np.round(shares * (0.4 + 0.6 * rng.random(ns)) * turnover_rate / 100.0) * 100.0
    volume[suspended] = 0.0
    total_turnover = np.round(volume * (open_ + high + low + close) / 4.0)
    num_trades = np.where(volume > 0, np.maximum(np.round(volume / (3000.0 * np.exp(
        0.4 * rng.standard_normal(ns)))), 1.0), 0.0)
    market_cap = close * shares
    del turnover_rate, split_step, shares
    st = _spells((rng.random((n, ns)) < 0.05 / n), rng.integers(60, 400, (n, ns))) & listed

    # indices by market cap, rebalanced on the first day and each June 15 and December 15
    rebalance = {0}
    for year in years:
        for md in ("-06-15", "-12-15"):
            t = int(np.searchsorted(day, np.datetime64(str(year) + md, "D")))
            if t < n:
                rebalance.add(t)
    rebalance = sorted(rebalance)
    aged = np.zeros_like(listed)
    aged[60:] = listed[60:] & listed[:-60]
    aged[:60] = listed[:60] & (listed_row < 0)
    eligible = aged & ~st & ~suspended
    components, index_bars = [], []
    returns = np.zeros((n, ns))
    returns[1:] = np.where(listed[1:] & listed[:-1], price[1:] / price[:-1] - 1.0, 0.0)
    for code, _, lo, hi, base in INDEXES:
        lo, hi = lo * ns // 3000, hi * ns // 3000
        member = np.zeros((n, ns), dtype=bool)
        for k, t in enumerate(rebalance):
            order = np.argsort(-np.where(eligible[t], market_cap[t], -np.inf), kind="stable")
            chosen = order[lo:hi][eligible[t, order[lo:hi]]]
            member[t:rebalance[k + 1] if k + 1 < len(rebalance) else n, chosen] = True
            components.append((code, day[t], np.sort(codes[chosen])))
        member &= listed
        count = member.sum(axis=1)
        level = base * np.cumprod(1.0 + (returns * member).sum(axis=1) / np.maximum(count, 1))
        start = np.concatenate([[base], level[:-1]]) * np.exp(0.002 * rng.standard_normal(n))
        index_bars.append({
            "open": np.round(start, 4), "close": np.round(level, 4),
            "high": np.round(np.maximum(start, level) * np.exp(0.005 * np.abs(rng.standard_normal(n))), 4),
            "low": np.round(np.minimum(start, level) * np.exp(-0.005 * np.abs(rng.standard_normal(n))), 4),
            "volume": (volume * member).sum(axis=1),
            "total_turnover": (total_turnover * member).sum(axis=1),
            "num_trades": (num_trades * member).sum(axis=1), "adj_factor": np.ones(n)})
    del returns

    # instruments: the stocks, then the indices
    index_codes = np.array([c for c, *_ in INDEXES], dtype=object)
    de_listed = np.where(gone, day[np.minimum(gone_row, n - 1)].astype(str), "0000-00-00")
    listed_text = np.where(listed_row >= n, "2999-12-31", listed_day.astype(str))
    _save(path, "instruments", {
        "order_book_id": np.concatenate([codes, index_codes]).tolist(),
        "symbol": ["样本%04d" % k for k in range(ns)] + [s for _, s, *_ in INDEXES],
        "type": ["CS"] * ns + ["INDX"] * len(INDEXES),
        "exchange": [c[-4:] for c in codes] + ["XSHG"] * len(INDEXES),
        "listed_date": listed_text.tolist() + ["2005-01-04"] * len(INDEXES),
        "de_listed_date": de_listed.tolist() + ["0000-00-00"] * len(INDEXES)})

    keys, long = _long(codes, day, listed)
    bars = {"open": open_, "close": close, "high": high, "low": low, "volume": volume,
            "total_turnover": total_turnover, "num_trades": num_trades, "adj_factor": adj}
    stock_table = pa.table({**keys, **{f: long(v) for f, v in bars.items()}})
    index_keys, _ = _long(index_codes, day, np.ones((n, len(INDEXES)), dtype=bool))
    index_table = pa.table({**index_keys, **{f: np.concatenate([b[f] for b in index_bars])
                                             for f in bars}})
    pq.write_table(pa.concat_tables([stock_table, index_table]),
                   os.path.join(path, "daily_bars.parquet"))
    del stock_table, bars, open_, high, low, total_turnover, num_trades, adj, prev
    _save(path, "factors", {**keys, "market_cap": long(market_cap)})

    size = _zscore(np.where(listed, np.log(market_cap), np.nan))
    styles = {"size": size, "non_linear_size": _zscore(size ** 3)}
    for name in STYLE_FACTORS:
        if name not in styles:
            styles[name] = _ar1(rng, (n, ns), 0.98)
    _save(path, "styles", {**keys, **{name: long(styles[name]) for name in STYLE_FACTORS}})
    del styles, size

    # industry records from the listing day, one more from a move
    ok = listed_row < n
    first_day = pd.to_datetime(listed_day[ok])
    spells = pd.DataFrame({"order_book_id": codes[ok], "start_date": first_day, "sector": sector[ok]})
    moved = move & ok
    spells = pd.concat([spells, pd.DataFrame({
        "order_book_id": codes[moved], "start_date": pd.to_datetime(day[move_row[moved]]),
        "sector": new_sector[moved]})], ignore_index=True).sort_values(
        ["order_book_id", "start_date"], kind="stable", ignore_index=True)
    citics = spells.assign(source="citics_2019", version=None,
                           first_industry_code=["%02d" % (s + 1) for s in spells["sector"]],
                           first_industry_name=[CITICS_2019[s] for s in spells["sector"]])
    sws_codes = {name: "8010%02d" % k for k, name in enumerate(sorted(set(SWS_V1 + SWS_V2 + SWS_V3)))}
    sws = []
    following = spells.groupby("order_book_id")["start_date"].shift(-1)
    for version, (names, since) in enumerate(zip((SWS_V1, SWS_V2, SWS_V3), SWS_STARTS), start=1):
        # a version holds from its own start; records replaced before it are left out
        kept = spells if since is None else spells[~(following <= since)].assign(
            start_date=lambda f: f["start_date"].clip(lower=since))
        sws.append(kept.assign(source="sws", version=version,
                               first_industry_name=[names[s] for s in kept["sector"]],
                               first_industry_code=[sws_codes[names[s]] for s in kept["sector"]]))
    industries = pd.concat([citics] + sws, ignore_index=True)
    industries["version"] = industries["version"].astype("Int64")
    pq.write_table(pa.Table.from_pandas(industries[[
        "source", "order_book_id", "start_date", "first_industry_code", "first_industry_name",
        "version"]], preserve_index=False), os.path.join(path, "industries.parquet"))

    _save(path, "index_components", {
        "index_code": [c for c, _, members in components for _ in members],
        "date": pa.array(np.concatenate([np.full(len(m), d) for _, d, m in components])),
        "order_book_id": np.concatenate([m for *_, m in components]).tolist()})
    for table, flags in (("st_days", st), ("suspended_days", suspended)):
        keys, _ = _long(codes, day, flags)
        _save(path, table, keys)
    return day[0], day[-1]


def minute_bars(path, rows, order="day", seed=0):
    """Write `minute_bars` for the store at ``path``: 240 bars on each day a stock
    traded (volume above 0), over the latest days, until there are ``rows`` rows.
    ``order`` "day": day after day, so each row group holds every code (a table
    appended daily); "code": stock after stock. Returns the number of rows."""
    bars = pq.read_table(os.path.join(path, "daily_bars.parquet"),
                         columns=["order_book_id", "date", "close", "volume"])
    codes = bars.column("order_book_id").to_numpy(zero_copy_only=False).astype(object)
    stocks = np.isin(codes, [c for c, *_ in INDEXES], invert=True)
    traded = stocks & (bars.column("volume").to_numpy() > 0)
    day = bars.column("date").to_numpy().astype("datetime64[D]")[traded]
    codes, close = codes[traded], bars.column("close").to_numpy()[traded]
    days = np.unique(day)[::-1]
    per_day = np.cumsum(np.bincount(np.searchsorted(days[::-1], day), minlength=len(days))[::-1])
    first = days[min(int(np.searchsorted(per_day * 240, rows)), len(days) - 1)]
    keep = day >= first
    day, codes, close = day[keep], codes[keep], close[keep]
    names, code_at = np.unique(codes, return_inverse=True)
    outer = np.unique(day if order == "day" else code_at)
    session = _session(60)
    rng = np.random.default_rng(seed)
    schema = pa.schema([("order_book_id", pa.string()), ("datetime", pa.timestamp("ns")),
                        *((f, pa.float64()) for f in ("open", "close", "high", "low", "volume",
                                                      "total_turnover"))])
    written = 0
    with pq.ParquetWriter(os.path.join(path, "minute_bars.parquet"), schema) as out:
        for key in outer:
            cell = np.flatnonzero((day if order == "day" else code_at) == key)
            cell = cell[np.lexsort((day[cell], code_at[cell]))]
            m, n = len(cell), len(session)
            steps = 0.0015 * rng.standard_normal((m, n))
            price = close[cell, None] * np.exp(np.cumsum(steps, axis=1))
            price = np.maximum(np.round(price, 2), 0.01)
            prev = np.concatenate([price[:, :1], price[:, :-1]], axis=1)
            wig = np.abs(0.001 * rng.standard_normal((m, n))) * price
            volume = np.round(rng.uniform(1, 200, (m, n))) * 100.0
            ids = pa.DictionaryArray.from_arrays(pa.array(np.repeat(code_at[cell], n), pa.int32()),
                                                 pa.array(names, pa.string())).dictionary_decode()
            stamps = (day[cell, None] + session[None, :]).astype("datetime64[ns]").ravel()
            out.write_table(pa.table({
                "order_book_id": ids, "datetime": pa.array(stamps, pa.timestamp("ns")),
                "open": prev.ravel(), "close": price.ravel(),
                "high": np.round(np.maximum(prev, price) + wig, 2).ravel(),
                "low": np.maximum(np.round(np.minimum(prev, price) - wig, 2), 0.01).ravel(),
                "volume": volume.ravel(), "total_turnover": np.round(volume * price).ravel()},
                schema=schema))
            written += m * n
    return written


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path")
    parser.add_argument("--instruments", type=int, default=3000)
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--end", help="last day with data, YYYY-MM-DD (default: the weekday before today)")
    parser.add_argument("--minute-rows", type=int, default=0,
                        help="rows of minute_bars to write (default: no such table)")
    parser.add_argument("--minute-order", choices=("day", "code"), default="day")
    args = parser.parse_args()
    if args.instruments < len(CITICS_2019) or args.days < 300:
        parser.error("--instruments must be at least {} (every industry has members) and --days at "
                     "least 300".format(len(CITICS_2019)))
    t0 = time.perf_counter()
    first, last = generate(args.path, args.instruments, args.days, args.seed, args.end)
    if args.minute_rows:
        minute_bars(args.path, args.minute_rows, args.minute_order, args.seed)
    written = time.perf_counter() - t0
    t0 = time.perf_counter()
    tessavo.init(args.path)
    stocks = len(tessavo.all_instruments("CS"))
    print("{}: {} stocks, {} to {}; written in {:.0f} s, tessavo.init in {:.1f} s".format(
        args.path, stocks, first, last, written, time.perf_counter() - t0))


if __name__ == "__main__":
    main()
