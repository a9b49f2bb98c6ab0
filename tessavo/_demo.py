"""The deterministic demo A-share market.

Every random draw comes from a generator keyed by (seed, stream) and is laid
out as (days x instruments) in C order from a fixed first day, so a value
depends only on its instrument, its date and the seed: a later "today" only
appends rows.
"""
import datetime as _dt
import zlib

import numpy as np
import pandas as pd

from tessavo import _dates
from tessavo._store import STYLE_FACTORS, _Store

DEFAULT_SEED = 20100104
DATA_START = np.datetime64("2010-01-04", "D")
N_STOCKS = 300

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
        self.days = cal[(cal >= DATA_START) & (cal < today)]
        self._build_instruments()
        self._finish_axes()
        self._build_market()

    # random streams ----------------------------------------------------
    def _rng(self, *stream):
        key = zlib.crc32("/".join(map(str, stream)).encode())
        return np.random.default_rng([self.seed, key])

    def _normal(self, stream, cols):
        """(days x cols) standard normals, prefix-stable in the number of days."""
        return self._rng(stream).standard_normal((len(self.days), cols))

    def _uniform(self, stream, cols):
        return self._rng(stream).random((len(self.days), cols))

    # instruments ---------------------------------------------------------
    def _build_instruments(self):
        rng = self._rng("instruments")
        n = N_STOCKS
        codes = []
        for k in range(n):
            if k % 2 == 0:
                codes.append("%06d.XSHE" % (1 + k // 2 if k < 100 else 300001 + (k - 100) // 2))
            else:
                codes.append("%06d.XSHG" % (600000 + k // 2))
        symbols, seen = [], set()
        heads = len(_NAME_HEAD) // 2
        for k in range(n):
            name = _NAME_HEAD[2 * (k % heads):2 * (k % heads) + 2] + _NAME_TAIL[(k // heads + k) % len(_NAME_TAIL)]
            while name in seen:
                name += "A"
            seen.add(name)
            symbols.append(name)
        cal = self.calendar
        early = cal[(cal >= np.datetime64("1993-01-01")) & (cal < np.datetime64("2009-06-30"))]
        listed = early[rng.integers(0, len(early), n)]
        # later listings, the last few within the last 180 days
        late = np.arange(n - 40, n)
        span = self.days[60:-5] if len(self.days) > 200 else self.days
        listed[late[:-6]] = np.sort(span[rng.integers(0, max(len(span), 1), 34)])
        recent = self.days[-120:] if len(self.days) > 120 else self.days
        listed[late[-6:]] = np.sort(recent[rng.integers(0, len(recent), 6)])
        delisted = np.full(n, np.datetime64("NaT"), dtype="datetime64[D]")
        gone = rng.choice(np.arange(20, n - 40), 10, replace=False)
        body = self.days[500:-100] if len(self.days) > 800 else self.days[len(self.days) // 2:]
        delisted[gone] = body[rng.integers(0, len(body), 10)]
        sector = rng.integers(0, N_SECTORS, n)
        sector[:N_SECTORS] = np.arange(N_SECTORS)   # every industry has members

        rows = []
        for k in range(n):
            rows.append((codes[k], symbols[k], "CS",
                         codes[k][-4:], str(listed[k]),
                         "0000-00-00" if np.isnat(delisted[k]) else str(delisted[k])))
        for code, symbol, *_ in INDEXES:
            rows.append((code, symbol, "INDX", "XSHG", "2005-01-04", "0000-00-00"))
        # two stocks announced but not yet listed
        rows.append(("688901.XSHG", "未来科技", "CS", "XSHG", "2999-12-31", "0000-00-00"))
        rows.append(("301999.XSHE", "远航材料", "CS", "XSHE", "2999-12-31", "0000-00-00"))
        self.instruments = pd.DataFrame(
            rows, columns=["order_book_id", "symbol", "type", "exchange", "listed_date",
                           "de_listed_date"])
        self.ids = self.instruments["order_book_id"].to_numpy(dtype=object)
        self._sector0 = sector
        self._n_stocks = n

    # market model ----------------------------------------------------------
    def _build_market(self):
        n, m = len(self.days), len(self.ids)
        ns = self._n_stocks
        rng = self._rng("params")
        listed = self._listed[:, :ns]

        # industry membership, with a few changes
        sector = np.repeat(self._sector0[None, :], n, axis=0)
        movers = rng.choice(ns, 24, replace=False)
        self._moves = []
        for j in movers:
            if n < 10:
                break
            t = int(rng.integers(n // 10, n - 5))
            new = int((self._sector0[j] + rng.integers(1, N_SECTORS)) % N_SECTORS)
            sector[t:, j] = new
            self._moves.append((j, t, new))
        self._sector = sector

        beta = rng.uniform(0.6, 1.4, ns)
        vol = rng.uniform(0.012, 0.026, ns)
        mkt = 0.011 * self._normal("market", 1)[:, 0] + 0.0002
        ind = 0.006 * self._normal("industry", N_SECTORS)
        eps = self._normal("idio", ns) * vol
        # weak short-term reversal: part of the last five days' news is given back
        past = np.zeros_like(eps)
        c = np.cumsum(eps, axis=0)
        past[1:] = c[:-1]
        past[6:] -= c[:-6]
        r = beta * mkt[:, None] + np.take_along_axis(ind, sector, axis=1) + eps - 0.05 * past

        # suspensions: spells of 1 to 20 days
        start = self._uniform("suspend", ns) < 0.0015
        length = self._rng("suspend_len").integers(1, 21, (n, ns))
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

        # corporate actions: yearly dividends, occasional bonus shares
        years = self.days.astype("datetime64[Y]")
        adj_step = np.ones((n, ns))
        share_step = np.ones((n, ns))
        div_u = self._rng("dividend").random((2051 - 2010, ns))
        for y in np.unique(years):
            rows = np.nonzero(years == y)[0]
            yi = int(str(y)) - 2010
            for j in range(ns):
                u = div_u[yi, j]
                t = rows[int(u * 997) % len(rows)]
                if not listed[t, j] or t == first[j]:
                    continue
                f = 1.0 + 0.03 * u
                if u > 0.9:
                    f *= 2.0
                    share_step[t, j] = 2.0
                adj_step[t, j] = f
        adj = np.cumprod(adj_step, axis=0)
        shares0 = np.exp(rng.normal(np.log(1.2e9), 1.0, ns))
        shares = shares0 * np.cumprod(share_step, axis=0)

        p0 = np.exp(rng.normal(np.log(12.0), 0.6, ns))
        # log price with a slow pull back to its start, so levels stay plausible
        x = np.empty_like(r)
        level = np.zeros(ns)
        pull = 0.002 * (~susp & listed)
        for t in range(n):
            level = level * (1.0 - pull[t]) + r[t]
            x[t] = level
        r = np.diff(x, axis=0, prepend=0.0)
        tr = p0 * np.exp(x)                                # post-adjusted close
        close = np.round(tr / adj, 2)
        close = np.maximum(close, 0.01)
        prev = np.empty_like(close)
        prev[0] = close[0]
        prev[1:] = close[:-1] / adj_step[1:]   # the day before, in today's share terms
        gap = 0.3 * vol * self._normal("gap", ns)
        open_ = np.maximum(np.round(prev * np.exp(gap), 2), 0.01)
        hi_x = np.abs(self._normal("high", ns)) * vol * 0.6
        lo_x = np.abs(self._normal("low", ns)) * vol * 0.6
        high = np.round(np.maximum(open_, close) * np.exp(hi_x), 2)
        low = np.maximum(np.round(np.minimum(open_, close) * np.exp(-lo_x), 2), 0.01)
        for a in (open_, high, low):
            a[susp] = close[susp]

        float_frac = rng.uniform(0.4, 1.0, ns)
        base_turn = np.exp(rng.normal(np.log(0.012), 0.5, ns))
        turn = base_turn * np.exp(0.35 * self._normal("turnover", ns) + 8.0 * np.abs(r))
        volume = np.round(shares * float_frac * turn / 100.0) * 100.0
        volume[susp] = 0.0
        vwap = (open_ + high + low + close) / 4.0
        turnover = np.round(volume * vwap, 0)
        trade_size = np.exp(rng.normal(np.log(3000.0), 0.4, ns))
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
        self._beta = beta

        self._build_st(listed)
        self._build_indexes()

    def _build_st(self, listed):
        n, ns = listed.shape
        rng = self._rng("st")
        st = np.zeros((n, len(self.ids)), dtype=bool)
        for j in rng.choice(ns, 24, replace=False):
            if n < 30:
                break
            t = int(rng.integers(0, n - 20))
            st[t:t + int(rng.integers(60, 400)), j] = True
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
                # eligible: listed for 60 days, not ST, trading that day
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
            for jj, t, new in self._moves:
                if jj == j:
                    spells.append((self.days[t], new))
            for start, sec in spells:
                records.append((self.ids[j], pd.Timestamp(start), sec))
        table = {"citics_2019": CITICS_2019, "citics": CITICS_2019, "jy": JY}
        if source in table:
            names = table[source]
            return pd.DataFrame(
                [(oid, start, "%02d" % (sec + 1), names[sec]) for oid, start, sec in sorted(records)],
                columns=["order_book_id", "start_date", "first_industry_code",
                         "first_industry_name"])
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
                     "first_industry_name", "version"])
