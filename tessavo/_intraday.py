"""Minute bars and ticks."""
import zlib

import numpy as np
import pandas as pd

from tessavo._dates import to_day

MINUTE_FIELDS = ("open", "close", "high", "low", "volume", "total_turnover")
TICK_FIELDS = ("last", "volume", "total_turnover")


def _session(step_seconds):
    """Offsets from midnight of the stamps of one trading day."""
    am = np.arange(9 * 3600 + 30 * 60 + step_seconds, 11 * 3600 + 30 * 60 + 1, step_seconds)
    pm = np.arange(13 * 3600 + step_seconds, 15 * 3600 + 1, step_seconds)
    return np.concatenate([am, pm]).astype("timedelta64[s]")


def _bridge(store, code, day, n, o, c, h, lo):
    """``n`` prices from ``o`` to ``c`` inside [lo, h], fixed by (seed, code, day)."""
    key = zlib.crc32(f"intraday/{code}/{day}".encode())
    rng = np.random.default_rng([store.seed, key])
    steps = rng.standard_normal(n)
    walk = np.cumsum(steps) / np.sqrt(n)
    frac = np.arange(1, n + 1) / n
    spread = max(np.log(h) - np.log(lo), 1e-6) / 3.0
    path = np.log(o) + (np.log(c) - np.log(o)) * frac + spread * (walk - frac * walk[-1])
    prices = np.clip(np.exp(path), lo, h)
    prices[-1] = c
    return prices, rng


def _demo_frame(store, codes, start, end, frequency, fields):
    """Unadjusted intraday rows of the demo market, indexed by (order_book_id, datetime)."""
    lo_day, hi_day = to_day(start, "start_date"), to_day(end, "end_date")
    r0 = int(np.searchsorted(store.days, lo_day, "left"))
    r1 = int(np.searchsorted(store.days, hi_day, "right"))
    step = 60 if frequency == "1m" else 3
    stamps = _session(step)
    n = len(stamps)
    digits = 2
    parts = []
    bars = {f: store.bar(f) for f in ("open", "close", "high", "low", "volume")}
    for code in codes:
        j = store.pos.get(code)
        if j is None:
            continue
        digits = 4 if store.instruments["type"].iloc[j] == "INDX" else 2
        for t in range(r0, max(r1, r0)):
            vol = bars["volume"][t, j]
            if not np.isfinite(vol) or vol <= 0:
                continue
            o, c, h, lo = (bars[f][t, j] for f in ("open", "close", "high", "low"))
            prices, rng = _bridge(store, code, store.days[t], n, o, c, h, lo)
            prices = np.round(prices, digits)
            weights = rng.uniform(0.5, 1.5, n) * (1.0 + np.cos(np.linspace(0, 2 * np.pi, n)) ** 2)
            volume = np.floor(vol * weights / weights.sum() / 100.0) * 100.0
            volume[-1] += vol - volume.sum()
            prev = np.concatenate([[o], prices[:-1]])
            data = {}
            if frequency == "1m":
                wig = np.abs(rng.standard_normal(n)) * (h - lo) * 0.02
                data["open"] = prev
                data["close"] = prices
                data["high"] = np.minimum(np.round(np.maximum(prev, prices) + wig, digits), h)
                data["low"] = np.maximum(np.round(np.minimum(prev, prices) - wig, digits), lo)
                data["volume"] = volume
                data["total_turnover"] = np.round(volume * (prev + prices) / 2.0, 0)
            else:
                data["last"] = prices
                data["volume"] = np.cumsum(volume)
                data["total_turnover"] = np.cumsum(np.round(volume * prices, 0))
            frame = pd.DataFrame({f: data[f] for f in fields})
            frame.index = pd.MultiIndex.from_arrays(
                [np.full(n, code, dtype=object), store.days[t] + stamps],
                names=["order_book_id", "datetime"])
            parts.append(frame)
    if not parts:
        return pd.DataFrame({f: pd.Series(dtype=float) for f in fields},
                            index=pd.MultiIndex.from_arrays(
                                [pd.Index([], dtype=object), pd.DatetimeIndex([])],
                                names=["order_book_id", "datetime"]))
    out = pd.concat(parts)
    out.index = out.index.set_levels(pd.DatetimeIndex(out.index.levels[1]).as_unit("ns"), level=1)
    return out


def intraday(store, codes, start_date, end_date, frequency, fields, adjust_type):
    """The long frame of minute bars or ticks, indexed by (order_book_id,
    datetime), or None when there is none; with the names of the fields asked
    for, and whether one name was asked as a str."""
    known = MINUTE_FIELDS if frequency == "1m" else TICK_FIELDS
    if fields is None:
        fields = list(known)
    single_field = isinstance(fields, str)
    names = [fields] if single_field else list(dict.fromkeys(fields))
    unknown = [f for f in names if f not in known]
    if unknown:
        raise ValueError(f"unknown fields for frequency {frequency!r}: {unknown}")
    if start_date is None or end_date is None:
        raise ValueError("start_date and end_date are required")
    if hasattr(store, "intraday_table"):
        table = "minute_bars" if frequency == "1m" else "ticks"
        data = store.intraday_table(table, codes, to_day(start_date), to_day(end_date), names)
        data["datetime"] = pd.to_datetime(data["datetime"]).dt.as_unit("ns")
        rank = data["order_book_id"].map({c: k for k, c in enumerate(codes)})
        data = data.assign(_rank=rank).sort_values(["_rank", "datetime"], kind="stable")
        data = data.drop(columns="_rank").set_index(["order_book_id", "datetime"])
    else:
        data = _demo_frame(store, codes, start_date, end_date, frequency, names)
    if data.empty:
        return None, names, single_field
    if adjust_type != "none":
        days = data.index.get_level_values("datetime").normalize().to_numpy().astype("datetime64[D]")
        cols = data.index.get_level_values("order_book_id").map(store.pos).to_numpy(dtype=np.intp)
        rows = np.clip(np.searchsorted(store.days, days), 0, len(store.days) - 1)
        adj = store.adj_factor()[rows, cols]
        if adjust_type.startswith("pre"):
            adj = adj / store.adj_factor()[-1, cols]
        for f in names:
            if f in ("open", "close", "high", "low", "last"):
                data[f] = data[f].to_numpy() * adj
            elif f == "volume" and adjust_type.endswith("_volume"):
                data[f] = data[f].to_numpy() / adj
    return data, names, single_field
