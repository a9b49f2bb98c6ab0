"""The deterministic demo A-share market.

Every random draw comes from a generator keyed by (seed, stream) for
market-wide series, or by (seed, stream, instrument) for an instrument's own,
drawn day by day from a fixed first day; events (listings, dividends, ST
spells, industry moves) sit on fixed calendar dates. So a value depends only
on its instrument, its date and the seed: a later "today" only appends rows
(and new listings).
"""
import datetime as _dt
import zlib

import numpy as np
import pandas as pd

from tessavo import _dates
from tessavo._tables import _Store

DEFAULT_SEED = 20100104
DATA_START = np.datetime64("2010-01-04", "D")
N_BASE = 220                                   # stocks listed before the data starts
POOL_START = np.datetime64("2010-03-01", "D")  # then one new listing every POOL_STEP days
POOL_STEP = np.timedelta64(45, "D")

INDEXES = (
    # code, symbol, first rank, last rank (by market cap), base level
    ("000300.XSHG", "沪深300", 0, 100, 3500.0),
    ("000905.XSHG", "中证500", 100, 200, 4500.0),
    ("000852.XSHG", "中证1000", 200, 280, 5000.0),
)

CITICS_2019 = (
    "石油石化", "煤炭", "有色金属", "电力及公用事业", "钢铁", "基础化工", "建筑",
    "建材", "轻工制造", "机械", "电力设备及新能源", "国防军工", "汽车", "商贸零售",
    "消费者服务", "家电", "纺织服装", "医药", "食品饮料", "农林牧渔", "银行",
    "非银行金融", "房地产", "交通运输", "电子", "通信", "计算机", "传媒", "综合",
    "综合金融",
)
# first-level names of the three sws versions, aligned with CITICS_2019
SWS_V1 = (
    "采掘", "采掘", "有色金属", "公用事业", "黑色金属", "化工", "建筑建材",
    "建筑建材", "轻工制造", "机械设备", "电气设备", "机械设备", "交运设备", "商业贸易",
    "餐饮旅游", "家用电器", "纺织服装", "医药生物", "食品饮料", "农林牧渔", "金融服务",
    "金融服务", "房地产", "交通运输", "电子", "信息服务", "信息设备", "信息服务", "综合",
    "金融服务",
)
SWS_V2 = (
    "采掘", "采掘", "有色金属", "公用事业", "钢铁", "化工", "建筑装饰",
    "建筑材料", "轻工制造", "机械设备", "电气设备", "国防军工", "汽车", "商业贸易",
    "休闲服务", "家用电器", "纺织服装", "医药生物", "食品饮料", "农林牧渔", "银行",
    "非银金融", "房地产", "交通运输", "电子", "通信", "计算机", "传媒", "综合",
    "非银金融",
)
SWS_V3 = (
    "石油石化", "煤炭", "有色金属", "公用事业", "钢铁", "基础化工", "建筑装饰",
    "建筑材料", "轻工制造", "机械设备", "电力设备", "国防军工", "汽车", "商贸零售",
    "社会服务", "家用电器", "纺织服饰", "医药生物", "食品饮料", "农林牧渔", "银行",
    "非银金融", "房地产", "交通运输", "电子", "通信", "计算机", "传媒", "综合",
    "非银金融",
)
JY = (
    "能源", "能源", "原材料", "公用事业", "原材料", "原材料", "工业",
    "原材料", "可选消费", "工业", "工业", "工业", "可选消费", "可选消费",
    "可选消费", "可选消费", "可选消费", "医疗保健", "主要消费", "主要消费", "金融",
    "金融", "房地产", "工业", "信息技术", "电信服务", "信息技术", "可选消费", "综合",
    "金融",
)
N_SECTORS = len(CITICS_2019)

_NAME_HEAD = "平安万科华夏中信招商浦发民生兴业宁波南京长江东方海通国泰光大申能上海深圳北京天津重庆广州杭州苏州"
_NAME_TAIL = ("银行", "地产", "电子", "科技", "医药", "化工", "能源", "汽车", "电气", "机械",
              "传媒", "食品", "钢铁", "水泥", "物流", "通信", "软件", "材料", "环保", "农业")


def _today():
    return np.datetime64(_dt.date.today(), "D")


class DemoStore(_Store):
    """The demo market; ``seed`` and ``today`` only for tests."""

    def __init__(self, seed=DEFAULT_SEED, today=None):
        super().__init__()
        self.seed = int(seed)
        cal = _dates.calendar()
        self.calendar = cal
        today = _today() if today is None else _dates.to_day(today)
        self.today = today
        self.days = cal[(cal >= DATA_START) & (cal < today)]
        self._build_instruments(today)
        self._finish_axes()
        self._build_market()

    # random streams ----------------------------------------------------
    def _rng(self, *stream):
        key = zlib.crc32("/".join(map(str, stream)).encode())
        return np.random.default_rng([self.seed, key])

    def _code_rng(self, stream, code):
        return np.random.default_rng(
            [self.seed, zlib.crc32(stream.encode()), zlib.crc32(code.encode())])

    def _normal(self, stream, cols):
        """(days x cols) standard normals of a market-wide stream, prefix-stable in days."""
        return self._rng(stream).standard_normal((len(self.days), cols))

    def _series(self, stream, draw=None, rows=None):
        """(rows x stocks): one column per stock from its own stream."""
        rows = len(self.days) if rows is None else rows
        draw = draw or (lambda g, k: g.standard_normal(k))
        cols = [draw(self._code_rng(stream, c), rows) for c in self.ids[:self._n_stocks]]
        return np.column_stack(cols) if cols else np.zeros((rows, 0))

    def _params(self, stream, draw):
        """One value per stock from its own stream."""
        return np.array([draw(self._code_rng(stream, c)) for c in self.ids[:self._n_stocks]])

    # instruments ---------------------------------------------------------
    def _build_instruments(self, today):
        cal = self.calendar
        codes, listed = [], []
        for k in range(N_BASE):
            if k % 2 == 0:
                codes.append("%06d.XSHE" % (1 + k // 2 if k < 100 else 300001 + (k - 100) // 2))
            else:
                codes.append("%06d.XSHG" % (600000 + k // 2))
        early = cal[(cal >= np.datetime64("1993-01-01")) & (cal < np.datetime64("2009-06-30"))]
        for code in codes:
            listed.append(early[self._code_rng("listing", code).integers(len(early))])
        # new listings every POOL_STEP calendar days; the next two are announced
        upcoming = 0
        k = 0
        while upcoming < 2:
            day = POOL_START + k * POOL_STEP
            day = cal[np.searchsorted(cal, day)]
            code = ("688%03d.XSHG" if k % 2 == 0 else "301%03d.XSHE") % (k // 2 + 1)
            codes.append(code)
            listed.append(day)
            if day >= today:
                upcoming += 1
            k += 1
        n = len(codes)
        heads = len(_NAME_HEAD) // 2
        symbols, seen = [], set()
        for k in range(n):
            name = (_NAME_HEAD[2 * (k % heads):2 * (k % heads) + 2]
                    + _NAME_TAIL[(k // heads + k) % len(_NAME_TAIL)])
            while name in seen:
                name += "A"
            seen.add(name)
            symbols.append(name)
        body = cal[(cal >= np.datetime64("2012-01-01")) & (cal < np.datetime64("2022-12-31"))]
        delisted, sector = [], []
        for k, code in enumerate(codes):
            g = self._code_rng("status", code)
            u, pick, sec = g.random(), g.integers(len(body)), g.integers(N_SECTORS)
            gone = 20 <= k < N_BASE and u < 0.05 and body[pick] > listed[k] and body[pick] < today
            delisted.append(str(body[pick]) if gone else "0000-00-00")
            sector.append(k if k < N_SECTORS else sec)   # every industry has members
        rows = []
        for k in range(n):
            listed_text = str(listed[k]) if listed[k] < today else "2999-12-31"
            rows.append((codes[k], symbols[k], "CS", codes[k][-4:], listed_text, delisted[k]))
        # indices after the stocks
        order = rows + [(code, symbol, "INDX", "XSHG", "2005-01-04", "0000-00-00")
                        for code, symbol, *_ in INDEXES]
        self.instruments = pd.DataFrame(
            order, columns=["order_book_id", "symbol", "type", "exchange", "listed_date",
                            "de_listed_date"])
        self.ids = self.instruments["order_book_id"].to_numpy(dtype=object)
        self._sector0 = np.array(sector)
        self._n_stocks = n

    # market model ----------------------------------------------------------
    def _build_market(self):
        n, m = len(self.days), len(self.ids)
        ns = self._n_stocks
        listed = self._listed[:, :ns]
        stock_ids = self.ids[:ns]

        # industry membership, with a few changes on fixed dates
        sector = np.repeat(self._sector0[None, :], n, axis=0)
        span = self.calendar[(self.calendar >= np.datetime64("2011-01-01"))
                             & (self.calendar < np.datetime64("2040-01-01"))]
        self._moves = []
        first_day = self.listing_bounds()[0]
        for j, code in enumerate(stock_ids):
            g = self._code_rng("industry_move", code)
            u, pick, step = g.random(), g.integers(len(span)), g.integers(1, N_SECTORS)
            # a move counts only after the listing, where the membership records start
            if u < 0.08 and span[pick] > first_day[j]:
                new = int((self._sector0[j] + step) % N_SECTORS)
                day = span[pick]
                sector[np.searchsorted(self.days, day):, j] = new
                self._moves.append((j, day, new))

        p = self._params("params", lambda g: g.random(8))
        beta = 0.6 + 0.8 * p[:, 0]
        vol = 0.012 + 0.014 * p[:, 1]
        mkt = 0.011 * self._normal("market", 1)[:, 0] + 0.0002
        ind = 0.006 * self._normal("industry", N_SECTORS)
        eps = self._series("idio") * vol
        # weak short-term reversal: part of the last five days' news is given back
        past = np.zeros_like(eps)
        c = np.cumsum(eps, axis=0)
        past[1:] = c[:-1]
        past[6:] -= c[:-6]
        r = beta * mkt[:, None] + np.take_along_axis(ind, sector, axis=1) + eps - 0.02 * past

        # suspensions: spells of 1 to 20 days
        start = self._series("suspend", lambda g, k: g.random(k)) < 0.0015
        length = self._series("suspend_len", lambda g, k: g.integers(1, 21, k))
        susp = np.zeros((n, ns), dtype=bool)
        for t, j in zip(*np.nonzero(start)):
            susp[t:t + length[t, j], j] = True
        susp &= listed
        # the first day of trading is never suspended
        first = np.argmax(listed, axis=0)
        susp[first, np.arange(ns)] = False
        r = np.clip(r, -0.095, 0.095)
        r[susp] = 0.0
        r[~listed] = 0.0

        normals = self._params("size", lambda g: g.standard_normal(6))
        p0 = 15.0 * np.exp(0.5 * normals[:, 1])
        # log price with a slow pull back to its start, so levels stay plausible
        x = np.empty_like(r)
        level = np.zeros(ns)
        pull = 0.002 * (~susp & listed)
        for t in range(n):
            level = level * (1.0 - pull[t]) + r[t]
            x[t] = level
        r = np.diff(x, axis=0, prepend=0.0)
        tr = p0 * np.exp(x)                                # post-adjusted close

        # corporate actions: a dividend each summer, bonus shares when the price is high
        adj_step = np.ones((n, ns))
        share_step = np.ones((n, ns))
        events = self._series("dividend", lambda g, k: g.random(k), rows=2 * (2051 - 2010))
        adj_now = np.ones(ns)
        cols = np.arange(ns)
        if n:
            for y in range(2010, int(str(self.days[-1].astype("datetime64[Y]"))) + 1):
                u, v = events[2 * (y - 2010)], events[2 * (y - 2010) + 1]
                day = np.datetime64(f"{y}-06-01", "D") + (u * 60).astype(int)
                t = np.searchsorted(self.days, day)
                ok = (t < n) & (t > first)
                t = np.minimum(t, n - 1)
                ok &= listed[t, cols]
                price = tr[np.maximum(t - 1, 0), cols] / adj_now
                split = ok & (v < 0.6) & (price > 30.0)
                f = np.where(ok, (1.0 + 0.03 * u) * np.where(split, 2.0, 1.0), 1.0)
                adj_step[t[ok], cols[ok]] = f[ok]
                share_step[t[split], cols[split]] = 2.0
                adj_now *= f
        adj = np.cumprod(adj_step, axis=0)
        shares0 = 1.2e9 * np.exp(normals[:, 0])
        shares = shares0 * np.cumprod(share_step, axis=0)

        close = np.round(tr / adj, 2)
        close = np.maximum(close, 0.01)
        prev = np.empty_like(close)
        prev[0] = close[0]
        prev[1:] = close[:-1] / adj_step[1:]   # the day before, in today's share terms
        gap = 0.3 * vol * self._series("gap")
        open_ = np.maximum(np.round(prev * np.exp(gap), 2), 0.01)
        hi_x = np.abs(self._series("high")) * vol * 0.6
        lo_x = np.abs(self._series("low")) * vol * 0.6
        high = np.round(np.maximum(open_, close) * np.exp(hi_x), 2)
        low = np.maximum(np.round(np.minimum(open_, close) * np.exp(-lo_x), 2), 0.01)
        for a in (open_, high, low):
            a[susp] = close[susp]

        float_frac = 0.4 + 0.6 * p[:, 2]
        base_turn = 0.012 * np.exp(0.5 * normals[:, 2])
        turn = base_turn * np.exp(0.35 * self._series("turnover") + 8.0 * np.abs(r))
        volume = np.round(shares * float_frac * turn / 100.0) * 100.0
        volume[susp] = 0.0
        vwap = (open_ + high + low + close) / 4.0
        turnover = np.round(volume * vwap, 0)
        trade_size = 3000.0 * np.exp(0.4 * normals[:, 3])
        trades = np.where(volume > 0, np.maximum(np.round(volume / trade_size), 1.0), 0.0)

        bars = {"open": open_, "close": close, "high": high, "low": low,
                "volume": volume, "total_turnover": turnover, "num_trades": trades}
        full = {}
        for name, a in bars.items():
            b = np.full((n, m), np.nan)
            b[:, :ns] = np.where(listed, a, np.nan)
            full[name] = b
        adj_full = np.ones((n, m))
        adj_full[:, :ns] = adj
        self._bars = full
        self._adj = adj_full
        self._susp = np.zeros((n, m), dtype=bool)
        self._susp[:, :ns] = susp
        self._shares = shares
        self._split = share_step
        self._float_frac = float_frac
        self._returns = r

        self._build_st(listed)
        self._build_indexes()

    def _build_st(self, listed):
        n, ns = listed.shape
        st = np.zeros((n, len(self.ids)), dtype=bool)
        span = self.calendar[(self.calendar >= np.datetime64("2010-01-01"))
                             & (self.calendar < np.datetime64("2040-01-01"))]
        for j, code in enumerate(self.ids[:ns]):
            g = self._code_rng("st", code)
            u, pick, length = g.random(), g.integers(len(span)), g.integers(60, 400)
            if u < 0.08:
                t = int(np.searchsorted(self.days, span[pick]))
                st[t:t + length, j] = True
        st[:, :ns] &= listed
        self._st = st

    def _rebalance_rows(self):
        d = self.days
        if len(d) == 0:
            return np.array([], dtype=int)
        rows = {0}
        for y in range(int(str(d[0].astype("datetime64[Y]"))), int(str(d[-1].astype("datetime64[Y]"))) + 1):
            for md in ("06-15", "12-15"):
                t = int(np.searchsorted(d, np.datetime64(f"{y}-{md}", "D")))
                if t < len(d):
                    rows.add(t)
        return np.array(sorted(rows))

    def _build_indexes(self):
        ns = self._n_stocks
        cap = self._bars["close"][:, :ns] * self._shares
        listed = self._listed[:, :ns]
        rows = self._rebalance_rows()
        n = len(self.days)
        self._index_comp = {}
        for k, (code, _symbol, lo, hi, base) in enumerate(INDEXES):
            dates, members = [], []
            member_mask = np.zeros((n, ns), dtype=bool)
            for i, t in enumerate(rows):
                # eligible: listed for 60 days, not ST, with a price that day
                age_ok = np.zeros(ns, dtype=bool)
                if t >= 60:
                    age_ok = listed[t - 60] & listed[t]
                else:
                    age_ok = listed[t] & (self.instruments["listed_date"].to_numpy()[:ns] < str(self.days[0]))
                ok = age_ok & ~self._st[t, :ns] & np.isfinite(cap[t])
                order = np.argsort(-np.where(ok, cap[t], -np.inf), kind="stable")
                chosen = order[lo:hi][ok[order[lo:hi]]]
                end = rows[i + 1] if i + 1 < len(rows) else n
                member_mask[t:end, chosen] = True
                dates.append(self.days[t])
                members.append(np.sort(self.ids[chosen]))
            member_mask &= listed
            self._index_comp[code] = (np.array(dates, dtype="datetime64[D]"), members)
            # index level: equal-weighted member returns
            rs = np.exp(self._returns) - 1.0
            w = member_mask.sum(axis=1)
            ret = np.where(w > 0, (rs * member_mask).sum(axis=1) / np.maximum(w, 1), 0.0)
            level = base * np.cumprod(1.0 + ret)
            col = ns + k
            g = 0.2 * 0.01 * self._normal(f"index_gap/{code}", 1)[:, 0]
            prev = np.concatenate([[base], level[:-1]])
            open_ = prev * np.exp(g)
            hx = np.abs(self._normal(f"index_high/{code}", 1)[:, 0]) * 0.005
            lx = np.abs(self._normal(f"index_low/{code}", 1)[:, 0]) * 0.005
            self._bars["close"][:, col] = np.round(level, 4)
            self._bars["open"][:, col] = np.round(open_, 4)
            self._bars["high"][:, col] = np.round(np.maximum(open_, level) * np.exp(hx), 4)
            self._bars["low"][:, col] = np.round(np.minimum(open_, level) * np.exp(-lx), 4)
            for f in ("volume", "total_turnover", "num_trades"):
                self._bars[f][:, col] = np.nansum(np.where(member_mask, self._bars[f][:, :ns], 0.0), axis=1)

    # store hooks -----------------------------------------------------------
    def _load_bar(self, field):
        return self._bars[field]

    def _load_adj_factor(self):
        return self._adj

    def _load_st(self):
        return self._st

    def _load_suspended(self):
        return self._susp

    def _load_index(self, code):
        return self._index_comp.get(code)

    def _load_factor(self, name):
        from tessavo._fundamentals import build_field
        return build_field(self, name)

    def _load_style(self, name):
        from tessavo._fundamentals import build_style
        return build_style(self, name)

    def _load_industry(self, source):
        ns = self._n_stocks
        listed_dates = self.instruments["listed_date"].to_numpy()[:ns]
        records = []
        for j in range(ns):
            if listed_dates[j] == "2999-12-31":
                continue
            first = np.datetime64(listed_dates[j], "D")
            spells = [(first, int(self._sector0[j]))]
            for jj, day, new in self._moves:
                if jj == j and len(self.days) and day <= self.days[-1]:
                    spells.append((day, new))
            for start, sec in spells:
                records.append((self.ids[j], pd.Timestamp(start), sec))
        table = {"citics_2019": CITICS_2019, "citics": CITICS_2019, "jy": JY}
        if source in table:
            names = table[source]
            return pd.DataFrame(
                [(oid, start, "%02d" % (sec + 1), names[sec]) for oid, start, sec in sorted(records)],
                columns=["order_book_id", "start_date", "first_industry_code",
                         "first_industry_name"]).astype({"start_date": "datetime64[s]"})
        # sws: versioned records; each version holds the classification from its
        # own start on, older versions keep records that a newer one replaced
        by_id = {}
        for oid, start, sec in records:
            by_id.setdefault(oid, []).append((start, sec))
        rows = []
        for version, names, vstart in ((1, SWS_V1, None), (2, SWS_V2, pd.Timestamp("2014-01-02")),
                                       (3, SWS_V3, pd.Timestamp("2021-08-02"))):
            for oid, spells in by_id.items():
                for k, (start, sec) in enumerate(spells):
                    if vstart is not None:
                        if k + 1 < len(spells) and spells[k + 1][0] <= vstart:
                            continue   # replaced before this version began
                        start = max(start, vstart)
                    rows.append((oid, start, names[sec], version))
        codes = {name: "8010%02d" % k for k, name in enumerate(sorted(set(SWS_V1 + SWS_V2 + SWS_V3)))}
        return pd.DataFrame(
            [(oid, start, codes[name], name, v) for oid, start, name, v in
             sorted(rows, key=lambda r: (r[0], r[1], r[3]))],
            columns=["order_book_id", "start_date", "first_industry_code",
                     "first_industry_name", "version"]).astype({"start_date": "datetime64[s]"})
