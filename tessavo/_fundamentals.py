"""Fundamental fields and style exposures of the demo market, built per field on demand.

Quarterly statements are revealed on fixed report dates (end of April,
August and October); flows are trailing twelve months, balances the latest
quarter. Valuation fields combine them with the daily close and share count.
"""
import numpy as np

from tessavo._fields import FUNDAMENTAL_FIELDS, PRICE_FIELDS

_Q0 = 2007            # first fiscal year of the quarterly series
_NQ = (2052 - _Q0) * 4
_BANKS = (20, 21, 29)  # sectors with bank-like balance sheets


def _quarter_of_day(days):
    """Index (from _Q0 Q1) of the latest quarter whose report is out on each day."""
    y = days.astype("datetime64[Y]").astype(int) + 1970
    md = (days - days.astype("datetime64[Y]")).astype(int)  # day of year, 0-based
    leap = ((y % 4 == 0) & (y % 100 != 0)) | (y % 400 == 0)
    apr30, aug31, oct31 = 119 + leap, 242 + leap, 303 + leap
    q = np.where(md >= oct31, 2, np.where(md >= aug31, 1, np.where(md >= apr30, 0, -1)))
    return (y - _Q0) * 4 + q


class _Context:
    def __init__(self, s):
        self.s = s
        ns = s._n_stocks
        self.ns = ns
        self.close = s._bars["close"][:, :ns]
        self.shares = s._shares
        self.listed = s._listed[:, :ns]
        sector = s._sector0
        bank = np.isin(sector, _BANKS)
        u = s._params("fundamentals", lambda g: g.random(12))
        zn = s._params("fundamentals_normal", lambda g: g.standard_normal(4))

        def quarterly(stream):
            return s._series(stream, rows=_NQ)
        self.qd = np.clip(_quarter_of_day(s.days), 4, _NQ - 1)

        first = np.argmax(self.listed, axis=0)
        cap_ref = self.close[first, np.arange(ns)] * self.shares[first, np.arange(ns)]
        cap_ref = np.where(np.isfinite(cap_ref), cap_ref, 1e10)
        ps = 2.0 * np.exp(0.6 * zn[:, 0])
        g = 0.003 + 0.05 * quarterly("growth")
        rev_q = cap_ref / ps / 4.0 * np.exp(np.cumsum(g, axis=0) - np.cumsum(g, axis=0)[12])
        margin = 0.09 + 0.06 * zn[:, 1] + np.where(bank, 0.2, 0.0)
        np_q = rev_q * (margin + 0.03 * quarterly("margin"))
        self.gross_margin = np.clip(margin + 0.1 + 0.2 * u[:, 0], 0.05, 0.9)
        at = 1.8 * np.exp(0.4 * zn[:, 2]) * np.where(bank, 10.0, 1.0)
        debt = np.where(bank, 0.92, 0.2 + 0.55 * u[:, 1])
        debt_q = np.clip(debt + 0.02 * quarterly("debt"), 0.05, 0.97)
        rev_annual = _ttm(rev_q)
        assets_q = rev_annual * at * np.exp(0.03 * quarterly("assets"))
        ocf_q = np_q * 1.1 + rev_q * 0.04 * quarterly("cash_flow")

        qd = self.qd
        self.rev = rev_annual[qd]
        self.rev_prev = rev_annual[qd - 4]
        self.np_ = _ttm(np_q)[qd]
        self.np_prev = _ttm(np_q)[qd - 4]
        self.assets = assets_q[qd]
        self.assets_prev = assets_q[qd - 4]
        self.liab = self.assets * debt_q[qd]
        self.equity = self.assets - self.liab
        self.equity_prev = assets_q[qd - 4] * (1 - debt_q[qd - 4])
        self.ocf = _ttm(ocf_q)[qd]
        self.ocf_prev = _ttm(ocf_q)[qd - 4]
        self.np_parent = self.np_ * 0.93
        self.equity_parent = self.equity * 0.94
        self.tax_rate = 0.2
        self.pbt = self.np_ / (1 - self.tax_rate)
        self.ibd = self.liab * (0.3 + 0.4 * u[:, 2])
        self.fin_exp = self.ibd * 0.045
        self.ebit = self.pbt + self.fin_exp
        self.da = self.assets * (0.02 + 0.04 * u[:, 3])
        self.cash = self.assets * (0.05 + 0.15 * u[:, 4])
        self.current_assets = self.assets * (0.3 + 0.4 * u[:, 5])
        self.current_liab = self.liab * (0.4 + 0.4 * u[:, 6])
        self.inventory = self.current_assets * (0.05 + 0.35 * u[:, 7])
        self.capex = self.rev * (0.02 + 0.08 * u[:, 8])
        self.a_frac = 0.8 + 0.2 * u[:, 9]
        # dividends paid over the last year, per share, from the corporate actions
        adj = s._adj[:, :ns]
        step = np.ones_like(adj)
        step[1:] = adj[1:] / adj[:-1]
        cash_div = np.where(step > 1, step / s._split - 1.0, 0.0)
        prev_close = np.vstack([self.close[:1], self.close[:-1]])
        dps = np.nan_to_num(cash_div * prev_close)
        c = np.cumsum(dps, axis=0)
        lag = np.zeros_like(c)
        lag[244:] = c[:-244]
        self.dps_ttm = c - lag

    def cap(self):
        return self.close * self.shares

    def per_share(self, x):
        return x / self.shares

    def noise(self, name, scale=0.05):
        """A per-instrument weight and a per-quarter wobble, fixed by ``name``."""
        w = np.exp(0.4 * self.s._params("weight/" + name, lambda g: g.standard_normal()))
        z = self.s._series("wobble/" + name, rows=_NQ)[self.qd]
        return w * (1.0 + scale * z)


def _ttm(q):
    c = np.cumsum(q, axis=0)
    out = c.copy()
    out[4:] -= c[:-4]
    out[:4] *= 4.0 / np.arange(1, 5)[:, None]
    return out


def _safe_div(a, b):
    with np.errstate(divide="ignore", invalid="ignore"):
        out = a / b
    out[~np.isfinite(out)] = np.nan
    return out


def _growth(now, prev):
    return _safe_div(now - prev, np.abs(prev)) * 100.0


# fields with their own formula ------------------------------------------------
_EXPLICIT = {
    "market_cap": lambda c: c.cap(),
    "a_share_market_val": lambda c: c.cap() * c.a_frac,
    "a_share_market_val_2": lambda c: c.cap() * c.a_frac * c.s._float_frac,
    "pe_ratio": lambda c: _safe_div(c.cap(), c.np_parent),
    "pe_ratio_1": lambda c: _safe_div(c.cap(), c.np_parent * 1.1),
    "pb_ratio": lambda c: _safe_div(c.cap(), c.equity_parent),
    "ps_ratio": lambda c: _safe_div(c.cap(), c.rev),
    "peg_ratio": lambda c: _safe_div(_safe_div(c.cap(), c.np_parent), _growth(c.np_, c.np_prev)),
    "dividend_yield": lambda c: _safe_div(c.dps_ttm, c.close) * 100.0,
    "ev": lambda c: c.cap() + c.ibd - c.cash,
    "ev_2": lambda c: c.cap() + c.ibd,
    "ev_to_ebit": lambda c: _safe_div(c.cap() + c.ibd - c.cash, c.ebit),
    "ebitda": lambda c: c.ebit + c.da,
    "ebit": lambda c: c.ebit,
    "invested_capital": lambda c: c.equity + c.ibd,
    "fcff": lambda c: c.ocf - c.capex + c.fin_exp * (1 - c.tax_rate),
    "fcfe": lambda c: c.ocf - c.capex,
    "depreciation_and_amortization": lambda c: c.da,
    "debt_to_equity_ratio": lambda c: _safe_div(c.liab, c.equity),
    "equity_to_debt_ratio": lambda c: _safe_div(c.equity, c.liab),
    "equity_to_interest_bearing_debt": lambda c: _safe_div(c.equity, c.ibd),
    "inc_revenue": lambda c: _growth(c.rev, c.rev_prev),
    "du_asset_turnover_ratio": lambda c: _safe_div(c.rev, c.assets),
    "earnings_per_share": lambda c: c.per_share(c.np_parent),
    "basic_earnings_per_share": lambda c: c.per_share(c.np_parent),
    "book_value_per_share": lambda c: c.per_share(c.equity_parent),
    "operating_cash_flow_per_share": lambda c: c.per_share(c.ocf),
    "operating_revenue_per_share": lambda c: c.per_share(c.rev * 0.98),
    "operating_total_revenue_per_share": lambda c: c.per_share(c.rev),
    "dividend_per_share": lambda c: c.dps_ttm.copy(),
    "return_on_equity": lambda c: _safe_div(c.np_parent, c.equity_parent) * 100.0,
    "return_on_asset": lambda c: _safe_div(c.np_, c.assets) * 100.0,
    "return_on_invested_capital": lambda c: _safe_div(c.ebit * (1 - c.tax_rate), c.equity + c.ibd) * 100.0,
    "net_profit_margin": lambda c: _safe_div(c.np_, c.rev) * 100.0,
    "gross_profit_margin": lambda c: c.gross_margin * 100.0 + 0.0 * c.rev,
    "debt_to_asset_ratio": lambda c: _safe_div(c.liab, c.assets) * 100.0,
    "equity_multiplier": lambda c: _safe_div(c.assets, c.equity),
    "current_ratio": lambda c: _safe_div(c.current_assets, c.current_liab),
    "quick_ratio": lambda c: _safe_div(c.current_assets - c.inventory, c.current_liab),
    "total_asset_turnover": lambda c: _safe_div(c.rev, c.assets),
    "inc_net_profit": lambda c: _growth(c.np_, c.np_prev),
    "inc_operating_revenue": lambda c: _growth(c.rev, c.rev_prev),
    "inc_total_asset": lambda c: _growth(c.assets, c.assets_prev),
    "inc_cash_from_operations": lambda c: _growth(c.ocf, c.ocf_prev),
    "inc_book_per_share": lambda c: _growth(c.equity, c.equity_prev),
    "du_return_on_equity": lambda c: _safe_div(c.np_parent, c.equity_parent) * 100.0,
    "du_equity_multiplier": lambda c: _safe_div(c.assets, c.equity),
    "du_profit_margin": lambda c: _safe_div(c.np_, c.rev) * 100.0,
    "revenue": lambda c: c.rev,
    "operating_revenue": lambda c: c.rev * 0.98,
    "total_income": lambda c: c.np_,
    "cost_of_goods_sold": lambda c: c.rev * (1 - c.gross_margin),
    "gross_profit": lambda c: c.rev * c.gross_margin,
    "profit_before_tax": lambda c: c.pbt,
    "income_tax": lambda c: c.pbt - c.np_,
    "net_profit": lambda c: c.np_,
    "net_profit_parent_company": lambda c: c.np_parent,
    "financing_expense": lambda c: c.fin_exp,
    "total_assets": lambda c: c.assets,
    "total_liabilities": lambda c: c.liab,
    "total_equity": lambda c: c.equity,
    "equity_parent_company": lambda c: c.equity_parent,
    "minority_interest": lambda c: c.equity - c.equity_parent,
    "total_equity_and_liabilities": lambda c: c.assets.copy(),
    "cash": lambda c: c.cash,
    "current_assets": lambda c: c.current_assets,
    "non_current_assets": lambda c: c.assets - c.current_assets,
    "current_liabilities": lambda c: c.current_liab,
    "non_current_liabilities": lambda c: c.liab - c.current_liab,
    "inventory": lambda c: c.inventory,
    "interest_bearing_debt": lambda c: c.ibd,
    "net_debt": lambda c: c.ibd - c.cash,
    "working_capital": lambda c: c.current_assets - c.current_liab,
    "net_working_capital": lambda c: c.current_assets - c.cash - c.current_liab,
    "cash_flow_from_operating_activities": lambda c: c.ocf,
    "cash_from_operating_activities": lambda c: c.ocf,
    "paid_in_capital": lambda c: c.shares.copy(),
    "capital": lambda c: c.shares.copy(),
}

# position runs of the fundamental catalogue -> (base, typical scale, may be negative)
_RUNS = (
    (1, 18, "rev", 0.1, False),
    (19, 27, "pct", 10.0, False),
    (28, 46, "ps_equity", 0.2, False),
    (47, 66, "pct", 15.0, False),
    (67, 82, "ratio", 1.0, False),
    (83, 90, "turnover", 4.0, False),
    (91, 101, "growth", 0.0, True),
    (102, 105, "pct", 10.0, False),
    (106, 130, "rev", 0.03, False),
    (131, 159, "rev", 0.05, False),
    (160, 195, "assets", 0.03, False),
    (196, 221, "liab", 0.04, False),
    (222, 231, "equity", 0.2, False),
    (232, 264, "assets", 0.02, False),
    (265, 300, "rev", 0.04, False),
    (301, 301, "rev", 0.04, False),
)
_SIGNED = ("net_", "_net", "cash_flow_from", "exchange_gains", "pnl_adjustment",
           "non_recurring", "unrealised", "investment_income")


def _generic(c, name):
    pos = FUNDAMENTAL_FIELDS.index(name) + 1
    base, scale, signed = next((b, s_, g) for lo, hi, b, s_, g in _RUNS if lo <= pos <= hi)
    wobble = c.noise(name)
    if base == "growth":
        return _growth(c.rev, c.rev_prev) * wobble
    if base == "turnover" and name.endswith("_days"):
        return 365.0 / (scale * wobble)
    if base in ("pct", "ratio", "turnover"):
        return scale * wobble + 0.0 * c.rev
    if base == "ps_equity":
        return c.per_share(c.equity_parent) * scale * wobble
    b = {"rev": c.rev, "assets": c.assets, "liab": c.liab, "equity": c.equity}[base]
    value = b * scale * wobble
    if signed or any(t in name for t in _SIGNED):
        value = value * (np.sign(c.noise(name + "/sign", 1.0) - 0.7))
    return value


def build_field(store, name):
    if name in PRICE_FIELDS or name == "num_trades":
        return store.bar(name)
    if name not in FUNDAMENTAL_FIELDS:
        raise KeyError(name)
    c = store._cached(("fundamental_context",), lambda: _Context(store))
    build = _EXPLICIT.get(name)
    value = build(c) if build is not None else _generic(c, name)
    return _pad(store, np.asarray(value, dtype=float), c.listed)


def _pad(store, value, listed):
    out = np.full((len(store.days), len(store.ids)), np.nan)
    out[:, :value.shape[1]] = np.where(listed, value, np.nan)
    return out


# style exposures --------------------------------------------------------------
def _row_nanmean(x):
    """``np.nanmean(x, axis=1)``, NaN on rows without a value and without
    numpy's "Mean of empty slice" warning."""
    out = np.full(len(x), np.nan)
    rows = ~np.isnan(x).all(axis=1)
    out[rows] = np.nanmean(x[rows], axis=1)
    return out


def _zscore(x):
    x = np.where(np.isfinite(x), x, np.nan)
    z = np.full(x.shape, np.nan)
    # rows without a value stay NaN: nanmean and nanstd would warn on them
    rows = ~np.isnan(x).all(axis=1)
    x = x[rows]
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.nanmean(x, axis=1, keepdims=True)
        std = np.nanstd(x, axis=1, keepdims=True)
        z[rows] = (x - mean) / std
    return np.clip(z, -3.0, 3.0)


def _rolling_sum(x, w):
    c = np.cumsum(np.nan_to_num(x), axis=0)
    out = c.copy()
    out[w:] -= c[:-w]
    return out


def build_style(store, name):
    c = store._cached(("fundamental_context",), lambda: _Context(store))
    s = store
    ns = c.ns
    r = s._returns
    listed = c.listed

    def z(v):
        return _zscore(np.where(listed, v, np.nan))

    # numpy's floating-point warnings only: the process's warning filters stay as they are
    with np.errstate(all="ignore"):
        if name == "size":
            x = z(np.log(c.cap()))
        elif name == "non_linear_size":
            size = z(np.log(c.cap()))
            cube = size ** 3
            m = np.isfinite(size)
            sz, cb = np.where(m, size, 0.0), np.where(m, cube, 0.0)
            slope = (sz * cb).sum(1, keepdims=True) / np.maximum((sz * sz).sum(1, keepdims=True), 1e-12)
            x = z(np.where(m, cube - slope * size, np.nan))
        elif name == "beta":
            mkt = np.where(listed, r, np.nan)
            mkt = np.nan_to_num(_row_nanmean(mkt))[:, None]
            w = 252
            sxy = _rolling_sum(r * mkt, w)
            sx = _rolling_sum(np.broadcast_to(mkt, r.shape), w)
            sy = _rolling_sum(r, w)
            sxx = _rolling_sum(np.broadcast_to(mkt * mkt, r.shape), w)
            k = np.minimum(np.arange(1, len(r) + 1), w)[:, None]
            x = (sxy - sx * sy / k) / (sxx - sx * sx / k)
            x = z(x)
        elif name == "momentum":
            x = z(_rolling_sum(r, 252) - _rolling_sum(r, 21))
        elif name == "residual_volatility":
            w = 60
            s1, s2 = _rolling_sum(r, w), _rolling_sum(r * r, w)
            x = z(np.sqrt(np.maximum(s2 / w - (s1 / w) ** 2, 0.0)))
        elif name == "liquidity":
            vol = np.nan_to_num(s._bars["volume"][:, :ns])
            turn = vol / (c.shares * s._float_frac)
            x = z(np.log(_rolling_sum(turn, 21) / 21 + 1e-6))
        elif name == "earnings_yield":
            x = z(_safe_div(c.np_parent, c.cap()))
        elif name == "book_to_price":
            x = z(_safe_div(c.equity_parent, c.cap()))
        elif name == "growth":
            x = z(_growth(c.rev, c.rev_prev))
        elif name == "leverage":
            x = z(_safe_div(c.liab, c.equity))
        else:
            raise KeyError(name)
    return _pad(store, x, listed)
