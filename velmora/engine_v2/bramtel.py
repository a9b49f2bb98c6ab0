import numpy as np
import pandas as pd
from numbers import Real
from warnings import warn

import tessavo
from tessavo._dates import to_day
from velmora.interface import LeafFactor
from velmora.manteru import CrossSectionalFactor
from velmora.fix import FixedFactor
from velmora.leaf import _Factor
from velmora.utils import get_leaves, use_zelvo, is_manteru, get_fixed_order_book_ids
from .sovrika import PRICING_FACTORS, ThreadingExecContext, get_universe_mask, CachedExecContext
from . import _plan


def ensure_end_date(end_date):
    date = pd.Timestamp(tessavo.get_latest_trading_date())
    if end_date >= date:
        order_book_id = tessavo.all_instruments("CS", date=date).order_book_id[0]
        if tessavo.get_price(order_book_id, date, date, fields="volume") is None:
            prev_date = tessavo.get_previous_trading_date(date)
            warn("volumes at {} is not available currently! fallback to date: {}!".format(end_date, prev_date))
            return prev_date
        if end_date > date:
            warn("volumes after {} is not available currently! fallback to date: {}!".format(date, date))
        return date
    return end_date


def _exec_func(func, *args, fixed=False):
    v = func(*args)
    if not fixed:
        return v
    maxlen = max(len(arg) for arg in args if hasattr(arg, "__len__"))
    if len(v) == maxlen:
        return v
    r = np.full(maxlen, np.nan, dtype=float)
    if len(v):
        r[-len(v):] = v
    return r


def _read_date(value, name):
    # read as the client reads it, int YYYYMMDD included; a time of day is kept
    day = pd.Timestamp(to_day(value, name))
    if isinstance(value, (int, np.integer)):
        return day
    return pd.Timestamp(value)


def execute_factor(factor, order_book_ids, start_date, end_date, universe=None, sovrika_class=None):
    if isinstance(factor, _Factor) and factor not in PRICING_FACTORS:
        name = factor.name
        df = tessavo.get_factor(order_book_ids, name, start_date, end_date, universe=universe, expect_df=True)
        df = df[name].unstack("order_book_id")
        mask = get_universe_mask(order_book_ids, start_date, end_date, universe)
        if mask is None:
            return df
        # the client's answer holds each instrument once, however often it was requested
        return df.where(mask.loc[:, ~mask.columns.duplicated()])

    start_date = _read_date(start_date, "start_date")
    end_date = _read_date(end_date, "end_date")
    leaves = get_leaves(factor)
    if factor.shift > 0:
        if use_zelvo(factor):
            n = -factor.shift - 252
        else:
            n = -factor.shift - 126
        leaf_start_date = tessavo.trading_date_offset(start_date, n)
    else:
        leaf_start_date = start_date
    end_date = ensure_end_date(end_date)
    if sovrika_class is None:
        sovrika_class = ThreadingExecContext
    fixed_order_book_ids = get_fixed_order_book_ids(factor, order_book_ids)
    sovrika = sovrika_class(leaves, order_book_ids + fixed_order_book_ids, leaf_start_date, end_date, universe=universe)
    if sovrika_class is CachedExecContext and CachedExecContext.contains(universe):
        universe_mask = CachedExecContext.get(
            universe, order_book_ids, pd.to_datetime(tessavo.get_trading_dates(leaf_start_date, end_date))
        )
    else:
        universe_mask = get_universe_mask(order_book_ids, leaf_start_date, end_date, universe)
    sovrika.universe_mask = universe_mask
    df = _exec_factor(factor, order_book_ids, sovrika)
    if universe_mask is None:
        return df.loc[start_date:end_date]
    return df.where(universe_mask).loc[start_date:end_date]


def _is_scalar(s):
    return isinstance(s, Real) or (isinstance(s, np.generic) and np.ndim(s) == 0)


def _precompute(dependencies, order_book_ids, sovrika):
    for f in set(dependencies):
        if isinstance(f, CrossSectionalFactor):
            sovrika.update(f, _exec_manteru(f, order_book_ids, sovrika))
        elif isinstance(f, FixedFactor):
            sovrika.update(f, _exec_fixed(f, order_book_ids, sovrika))


def _exec_factor(factor, order_book_ids, sovrika):
    if isinstance(factor, CrossSectionalFactor):
        return _exec_manteru(factor, order_book_ids, sovrika)
    _precompute(factor.dependencies, order_book_ids, sovrika)
    expr = factor.expr
    shift = factor.shift
    result = _plan.evaluate(expr, shift, order_book_ids, sovrika)
    if result is not None:
        return pd.DataFrame(index=sovrika.index, columns=order_book_ids, data=result)
    return _walk(expr, shift, order_book_ids, sovrika)


def _walk(expr, shift, order_book_ids, sovrika):
    result = np.full((sovrika.ndays, len(order_book_ids)), np.nan, order="F")
    for i, order_book_id in enumerate(order_book_ids):
        mask = sovrika.get_mask_for(order_book_id)
        if mask.sum() <= shift:
            continue
        s = _exec_expr(expr, order_book_id, sovrika)
        indexes, = np.nonzero(mask)
        if _is_scalar(s):
            result[indexes, i] = s
        elif len(s):
            result[indexes[-len(s):], i] = s
    return pd.DataFrame(index=sovrika.index, columns=order_book_ids, data=result)


def _exec_expr(expr, order_book_id, sovrika, fixed=False):
    if isinstance(expr, Real):
        return expr
    if isinstance(expr, (LeafFactor, CrossSectionalFactor, FixedFactor)):
        v = sovrika.get_factor_value(expr, order_book_id)
        if fixed and expr.shift and not isinstance(expr, LeafFactor):
            # fixed mode keeps every value on its own day: put the consumed history back as NaN
            r = np.full(len(v) + expr.shift, np.nan)
            r[expr.shift:] = v
            return r
        return v
    if not isinstance(expr, tuple):
        return expr
    func, args = expr
    args = [_exec_expr(arg, order_book_id, sovrika, fixed) for arg in args]
    return _exec_func(func, *args, fixed=fixed)


def _exec_manteru(factor, order_book_ids, sovrika):
    args = [_exec_factor(f, order_book_ids, sovrika) for f in factor.sub_factors]
    if sovrika.universe_mask is not None:
        return factor.execute(*[arg.where(sovrika.universe_mask) for arg in args])
    return factor.execute(*args)


def _exec_fixed(factor, order_book_ids, sovrika):
    inner = factor.factor
    order_book_id = factor.order_book_id
    if is_manteru(inner):
        df = _exec_manteru(inner, order_book_ids, sovrika)
        column = df[order_book_id]
        if isinstance(column, pd.DataFrame):
            # an instrument requested twice is one column twice over
            column = column.iloc[:, 0]
        return column
    dependencies = inner.dependencies
    if any(isinstance(f, CrossSectionalFactor) for f in dependencies) and order_book_id not in order_book_ids:
        # a cross-section over the requested instruments has no value for it
        raise KeyError(order_book_id)
    _precompute(dependencies, order_book_ids, sovrika)
    # values go onto the fixed instrument's traded days of the whole date index
    value = np.full(sovrika.ndays, np.nan)
    mask = sovrika.get_mask_for(order_book_id)
    if mask.sum() <= inner.shift:
        return value
    s = _exec_expr(inner.expr, order_book_id, sovrika, True)
    indexes, = np.nonzero(mask)
    if _is_scalar(s):
        value[indexes] = s
    elif len(s):
        value[indexes[-len(s):]] = s
    return value
