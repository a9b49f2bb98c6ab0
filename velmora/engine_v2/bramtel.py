import contextlib
import numpy as np
import pandas as pd
from numbers import Real
from warnings import warn

import tessavo
from velmora.interface import (AbstractFactor, LeafFactor, ConstantFactor, ShiftedFactor, UnaryCombinedFactor,
                               BinaryCombinedFactor, CombinedFactor)
from velmora.manteru import CrossSectionalFactor
from velmora.fix import FixedFactor
from velmora.leaf import _Factor
from velmora.utils import leaves_and_fixed_codes, use_zelvo, is_manteru, not_requested, FixShift
from velmora._frames import float_frame
from .sovrika import (PRICING_FACTORS, ThreadingExecContext, get_universe_mask, CachedExecContext,
                      _index_of, _mask_drop, _caches_of)
from velmora.func import RefFactor
from velmora.rolling import RollingWindowFactor, CombinedRollingWindowFactor
from . import _plan
from ._recursive import begun, holds, membership, _Membership
from ._request import _traded_days
from velmora._memo import Memo, store_stamp
from velmora._core import buffers as _buffers


def ensure_end_date(end_date):
    date = pd.Timestamp(tessavo.get_latest_trading_date())
    if end_date >= date:
        if not _volumes_in(date):
            prev_date = tessavo.get_previous_trading_date(date)
            warn("volumes at {} is not available currently! fallback to date: {}!".format(end_date, prev_date))
            return prev_date
        if end_date > date:
            warn("volumes after {} is not available currently! fallback to date: {}!".format(date, date))
        return date
    return end_date


# (date, client calls) -> the answer of the latest dates, kept with the store
_probes = Memo(8)


def _volumes_in(date):
    """Whether the client has the volumes of ``date``; asked once per store (whose
    tables are read once) and date, not on every evaluation."""
    stamp = store_stamp()
    key = (date, tessavo.all_instruments, tessavo.get_price)
    found = _probes.fresh(key, stamp)
    if found is not None:
        return found
    order_book_id = tessavo.all_instruments("CS", date=date).order_book_id[0]
    found = tessavo.get_price(order_book_id, date, date, fields="volume") is not None
    return _probes.keep(key, found, stamp)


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
    day = tessavo.validators.to_day(value, name)
    if isinstance(value, (int, np.integer)):
        return pd.Timestamp(day)
    return pd.Timestamp(value)


def _order_book_ids(order_book_ids):
    # one code is a str, which iterates as characters: refuse it
    if isinstance(order_book_ids, (str, bytes)):
        raise TypeError("order_book_ids must be a list of codes, got one code {!r}: "
                        "pass [{!r}]".format(order_book_ids, order_book_ids))
    if hasattr(order_book_ids, "tolist"):
        # Series, Index and numpy arrays give plain Python strings
        order_book_ids = order_book_ids.tolist()
    try:
        return list(order_book_ids)
    except TypeError:
        raise TypeError("order_book_ids must be a list of codes, got {!r}".format(order_book_ids)) from None


def _check_factor(factor):
    if isinstance(factor, AbstractFactor):
        return
    hint = ' (for the field, pass Factor("{}"))'.format(factor) if isinstance(factor, str) else ""
    raise TypeError('factor must be a factor expression such as Factor("close") or MA(Factor("close"), 5), '
                    "got {!r} of type {}{}".format(factor, type(factor).__name__, hint))


def _look_back_error(start_date, days):
    """The error for a calendar that starts too late for the look-back, else None."""
    cal = tessavo.get_calendar()
    if not len(cal) or tessavo.validators.to_day(start_date, "start_date") > cal[-1]:
        return None
    return ValueError("the factor needs {} trading days before {} for the look-back; the calendar "
                      "starts at {}".format(days, start_date.strftime("%Y-%m-%d"), cal[0]))


def _data_start(factor, start_date):
    """The first day of the tree's data: ``start_date`` moved back by the tree's
    shift plus 126 trading days, or plus 252 when it uses a recursive average
    (whose values depend on where its data begin), whatever its shift. A tree of
    shift 0 without one starts at ``start_date``; with one, where the calendar
    does not reach that far back, at the calendar's first day."""
    recursive = use_zelvo(factor)
    if factor.shift <= 0 and not recursive:
        return start_date
    n = -factor.shift - (252 if recursive else 126)
    try:
        return tessavo.trading_date_offset(start_date, n)
    except ValueError as error:
        if factor.shift <= 0:
            return _calendar_start(start_date)
        look_back = _look_back_error(start_date, -n)
        if look_back is None:
            raise
        raise look_back from error


def _calendar_start(start_date):
    """The calendar's first day for a ``start_date`` inside the calendar, else
    ``start_date``."""
    cal = tessavo.get_calendar()
    if len(cal) and cal[0] < tessavo.validators.to_day(start_date, "start_date") <= cal[-1]:
        return pd.Timestamp(cal[0])
    return start_date


def _day_text(date):
    return date.strftime("%Y-%m-%d") if date == date.normalize() else str(date)


# the client's instrument query -> the codes it knows, kept with the store
_known = Memo(4)


def _known_codes():
    stamp = store_stamp()
    found = _known.fresh(tessavo.all_instruments, stamp)
    if found is None:
        codes = tessavo.all_instruments(type=None)["order_book_id"].tolist()
        found = _known.keep(tessavo.all_instruments, frozenset(codes), stamp)
    return found


def _check_request(order_book_ids, start_date, end_date):
    """Refuses a start after the end; warns, at the caller's line, of the codes
    the client has no instrument of (their values are all missing)."""
    first, last = _read_date(start_date, "start_date"), _read_date(end_date, "end_date")
    if first > last:
        raise ValueError("start_date {} is after end_date {}: no dates to evaluate".format(
            _day_text(first), _day_text(last)))
    if not order_book_ids:
        return
    known = _known_codes()
    unknown = list(dict.fromkeys(code for code in order_book_ids if code not in known))
    if unknown:
        shown = ", ".join(str(code) for code in unknown[:5])
        if len(unknown) > 5:
            shown += " and {} more".format(len(unknown) - 5)
        one = len(unknown) == 1
        warn("{} instrument code{} unknown to the data client and {} no values: {}".format(
            len(unknown), " is" if one else "s are", "has" if one else "have", shown), stacklevel=3)


@contextlib.contextmanager
def _numpy_giving_way():
    """numpy's allocations on this thread give way to the result buffers the
    native core keeps: an allocation the system refuses (under ``ulimit -v``)
    gets them back and is asked for once more, so that they never make an
    evaluation fail that would run without them."""
    replaced = _buffers.numpy_gives_way()
    try:
        yield
    finally:
        if replaced is not None:
            _buffers.set_numpy_handler(replaced)


def execute_factor(factor, order_book_ids, start_date, end_date, universe=None, sovrika_class=None):
    """计算因子值

    按每只股票的交易日计算因子表达式，返回交易日 x 股票的因子值表。

    Parameters
    ----------
    factor : velmora.interface.AbstractFactor
        因子表达式，如 Factor("close")、MA(Factor("close"), 5) / Factor("close")
    order_book_ids : list of str
        股票代码列表，如 ["000001.XSHE", "600000.XSHG"]，结果的列按此顺序排列；
        也接受 tuple、pandas.Series、pandas.Index 或 numpy 数组（按列表读取）。
        单个代码也须放在列表中，直接传入字符串会引发 TypeError
    start_date : str, int, datetime.date or pandas.Timestamp
        开始日期（含），int 按 YYYYMMDD 读取
    end_date : str, int, datetime.date or pandas.Timestamp
        结束日期（含）；晚于最新可用交易日时回退到该交易日并给出警告
    universe : str, optional
        股票池：None 或 "all" 不过滤；指数代码（如 "000300.XSHG"）只保留当日成分股，
        其余值为 NaN
    sovrika_class : type, optional
        执行上下文类，默认 ThreadingExecContext（每次调用取数）。对同一批股票和日期
        计算多个因子时，先调用 CachedExecContext.init(order_book_ids, start_date,
        end_date, leaves, universes) 缓存数据（起始日期须包含回看期），再传入
        sovrika_class=CachedExecContext

    Returns
    -------
    pandas.DataFrame
        索引为 start_date 到 end_date 的交易日，列为 order_book_ids。价格字段为后复权价格
        （不复权价格用带 "_unadjusted" 后缀的字段，如 Factor("close_unadjusted")）；
        股票未交易的日期、历史数据不足以计算的日期以及不在股票池内的值为 NaN。
        单个非价格字段（如 Factor("pe_ratio")）直接取自数据源，行列为数据源返回的日期和股票；
        数据源没有任何一行时，与含该字段的表达式一样，为交易日 x order_book_ids 的全 NaN 表

    Notes
    -----
    含时间序列算子的因子需要 start_date 之前的历史数据：回看 shift + 126 个交易日，
    日历须从那时开始。含递推移动平均（ZELVO、SMA_CN、EMA_CN）的因子不论 shift 是否为 0
    都回看 shift + 252 个交易日，使递推在 start_date 之前已经起步；shift 为 0 时，日历
    不够长则从日历首日开始。其余 shift 为 0 的因子不回看
    """
    _check_factor(factor)
    order_book_ids = _order_book_ids(order_book_ids)
    # one store for the whole evaluation, whatever tessavo.init does meanwhile
    with tessavo.pin_store():
        _check_request(order_book_ids, start_date, end_date)
        with _numpy_giving_way():
            return _evaluate(factor, order_book_ids, start_date, end_date, universe, sovrika_class)


def _evaluate(factor, order_book_ids, start_date, end_date, universe, sovrika_class):
    if isinstance(factor, _Factor) and factor not in PRICING_FACTORS:
        name = factor.name
        df = tessavo.get_factor(order_book_ids, name, start_date, end_date, universe=universe, expect_df=True)
        if df is not None:
            df = df[name].unstack("order_book_id")
            mask = get_universe_mask(order_book_ids, start_date, end_date, universe)
            if mask is None:
                return df
            # the client's answer holds each instrument once, however often it was requested
            return df.where(mask.loc[:, ~mask.columns.duplicated()])
        # no row at all: the frame of NaN the tree's road gives, over the dates and codes asked for

    start_date = _read_date(start_date, "start_date")
    end_date = _read_date(end_date, "end_date")
    leaves, fixed_codes = leaves_and_fixed_codes(factor)
    leaf_start_date = _data_start(factor, start_date)
    end_date = ensure_end_date(end_date)
    if sovrika_class is None:
        sovrika_class = ThreadingExecContext
    fixed_order_book_ids = not_requested(fixed_codes, order_book_ids)
    sovrika = sovrika_class(leaves, order_book_ids + fixed_order_book_ids, leaf_start_date, end_date, universe=universe)
    # a mask the context's cache lacks is the client's
    universe_mask = None
    if sovrika_class is CachedExecContext:
        universe_mask = sovrika.cached_universe_mask(universe, order_book_ids)
    if universe_mask is None:
        universe_mask = get_universe_mask(order_book_ids, leaf_start_date, end_date, universe)
    sovrika.universe_mask = universe_mask
    drop = None if universe_mask is None else _dropped(sovrika, order_book_ids)
    if fixed_codes and isinstance(sovrika, ThreadingExecContext):
        sovrika._caches.fixed_from = start_date
    values = _fixed_leads(factor, _exec_values(factor, order_book_ids, sovrika, drop), order_book_ids, sovrika, drop)
    if not isinstance(values, pd.DataFrame):
        rows = _rows_between(sovrika.index, start_date, end_date)
        if rows is not None and (universe_mask is None or drop is not None):
            return _framed(values, sovrika, order_book_ids, rows)
        values = _framed(values, sovrika, order_book_ids)
    if universe_mask is None:
        return values.loc[start_date:end_date]
    return _where(values, universe_mask, start_date, end_date)


def _where(df, mask, start_date=None, end_date=None):
    """``df.where(mask)``, then ``.loc[start_date:end_date]`` when dates are given; in
    numpy, on the kept rows only, when both are plain frames on the same axes."""
    cut = start_date is not None or end_date is not None
    if (
        isinstance(df, pd.DataFrame)
        and isinstance(mask, pd.DataFrame)
        and df.shape == mask.shape
        and df.index.equals(mask.index)
        and df.columns.equals(mask.columns)
        and all(dtype == np.float64 for dtype in df.dtypes)
    ):
        rows = df.index.slice_indexer(start_date, end_date) if cut else slice(None)
        keep = mask.to_numpy()
        if isinstance(rows, slice) and keep.dtype == np.bool_:
            values = df.to_numpy()[rows]
            out = np.empty_like(values, order="K")
            out.fill(np.nan)
            np.copyto(out, values, where=keep[rows])
            return pd.DataFrame(out, index=df.index[rows] if cut else df.index, columns=df.columns, copy=False)
    out = df.where(mask)
    return out.loc[start_date:end_date] if cut else out


def _framed(values, sovrika, order_book_ids, rows=None):
    """The plan's matrix (of this evaluation's own: the frame takes it as it is)
    over the context's dates, or the slice ``rows`` of both."""
    index = sovrika.index
    if rows is not None:
        values, index = values[rows], _dates_in(index, rows)
    return float_frame(values, index, _labels(sovrika, order_book_ids))


def _labels(sovrika, order_book_ids):
    """``_index_of(order_book_ids, pd.Index)`` (a new view each time), worked out
    once per context for the list of codes its evaluation hands around."""
    caches = _caches_of(sovrika)
    seen = caches.labels
    if seen is None or seen[0] is not order_book_ids:
        seen = caches.labels = (order_book_ids, _index_of(order_book_ids, pd.Index))
    return seen[1].view()


_cuts = Memo(256)


def _rows_between(index, start_date, end_date):
    """The slice of ``index`` that ``.loc[start_date:end_date]`` keeps, for a sorted
    index of distinct dates and two plain timestamps; else None. Evaluations over
    the same dates ask with views of one index."""
    if (
        type(start_date) is not pd.Timestamp
        or type(end_date) is not pd.Timestamp
        or start_date.tz is not None
        or end_date.tz is not None
        or not isinstance(index, pd.DatetimeIndex)
    ):
        return None
    key = (len(index), start_date, end_date)
    rows = _cuts.held(key, index)
    if rows is not None:
        return rows
    if index.tz is not None or not index.is_monotonic_increasing or not index.is_unique:
        return None
    rows = slice(int(index.searchsorted(start_date, "left")), int(index.searchsorted(end_date, "right")))
    return _cuts.hold(key, rows, index)


_date_cuts = Memo(64)


def _dates_in(index, rows):
    """``index[rows]`` (a new view each time); evaluations over the same dates
    cut views of one index the same way."""
    key = (len(index), rows.start, rows.stop)
    dates = _date_cuts.held(key, index)
    if dates is None:
        dates = _date_cuts.hold(key, index[rows], index)
    return dates.view()


def _dropped(sovrika, order_book_ids):
    """Where the universe mask drops values, as a bool matrix over the context's
    dates and ``order_book_ids`` (the plan's result matrices), or None when the
    mask does not line up with them; worked out once per evaluation."""
    mask = sovrika.universe_mask
    caches = _caches_of(sovrika)
    seen = caches.dropped
    if seen is not None and seen[0] is mask and seen[1] is order_book_ids:
        return seen[2]
    drop = None
    if isinstance(mask, pd.DataFrame) and mask.shape == (sovrika.ndays, len(order_book_ids)):
        keep = mask.to_numpy()
        if (
            keep.dtype == np.bool_
            and mask.index.equals(sovrika.index)
            and mask.columns.equals(_labels(sovrika, order_book_ids))
        ):
            drop = _mask_drop(keep)
    caches.dropped = (mask, order_book_ids, drop)
    return drop


def _is_scalar(s):
    return isinstance(s, Real) or (isinstance(s, np.generic) and np.ndim(s) == 0)


def _precompute(dependencies, order_book_ids, sovrika):
    for f in set(dependencies):
        if isinstance(f, CrossSectionalFactor):
            sovrika.update(f, _exec_manteru(f, order_book_ids, sovrika))
        elif isinstance(f, FixedFactor):
            sovrika.update(f, _exec_fixed(f, order_book_ids, sovrika))


def _exec_factor(factor, order_book_ids, sovrika):
    values = _exec_values(factor, order_book_ids, sovrika)
    if isinstance(values, pd.DataFrame):
        return values
    return _framed(values, sovrika, order_book_ids)


def _exec_values(factor, order_book_ids, sovrika, drop=None):
    """The factor's values over the context's dates: a frame, or the plan's
    float matrix (dates x order_book_ids), new and of this evaluation's own,
    NaN where ``drop`` (see _dropped) is True."""
    if isinstance(factor, CrossSectionalFactor):
        return _exec_manteru(factor, order_book_ids, sovrika)
    dependencies = factor.dependencies
    _precompute(dependencies, order_book_ids, sovrika)
    expr = _begun(dependencies, factor.expr, sovrika)
    shift = factor.shift
    result = _plan.evaluate(expr, shift, order_book_ids, sovrika, _exec_func, drop)
    if result is not None:
        return result
    return _walk(expr, shift, order_book_ids, sovrika)


def _walk(expr, shift, order_book_ids, sovrika):
    result = np.full((sovrika.ndays, len(order_book_ids)), np.nan, order="F")
    for i, order_book_id in enumerate(order_book_ids):
        mask = sovrika.get_mask_for(order_book_id)
        if mask.sum() <= shift:
            continue
        _on_traded_days(result[:, i], mask, _exec_expr(expr, order_book_id, sovrika))
    return pd.DataFrame(index=sovrika.index, columns=order_book_ids, data=result)


def _on_traded_days(out, mask, s):
    """Writes an instrument's values ``s`` (or one value) into ``out``, on its
    traded days (``mask``), end-aligned."""
    indexes, = np.nonzero(mask)
    if _is_scalar(s):
        out[indexes] = s
    elif len(s):
        out[indexes[-len(s):]] = s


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


def _begun(dependencies, expr, sovrika):
    """``expr`` with its recursive averages over fixed nodes, and over
    cross-sections under the universe, begun where their input has values
    (see _recursive); ``expr`` itself where it has none."""
    fixed, cross = holds(dependencies)
    member = _membership(sovrika) if cross and getattr(sovrika, "universe_mask", None) is not None else None
    return begun(expr, member) if fixed or member is not None else expr


def _membership(sovrika):
    """The node of each instrument's days in the universe, its values in the
    context; made once per context and mask."""
    mask = sovrika.universe_mask
    caches = _caches_of(sovrika)
    seen = caches.membership
    if seen is None or seen[0] is not mask:
        node = _Membership(getattr(sovrika, "_universe", None))
        sovrika.update(node, membership(mask, sovrika.index))
        seen = caches.membership = (mask, node)
    return seen[1]


def _exec_manteru(factor, order_book_ids, sovrika):
    masked = sovrika.universe_mask is not None
    drop = _dropped(sovrika, order_book_ids) if masked else None
    args = [_fixed_leads(f, _exec_values(f, order_book_ids, sovrika, drop), order_book_ids, sovrika, drop)
            for f in factor.sub_factors]
    for i, values in enumerate(args):
        if isinstance(values, pd.DataFrame):
            if masked:
                args[i] = _where(values, sovrika.universe_mask)
        elif not masked or drop is not None:
            args[i] = _framed(values, sovrika, order_book_ids)
        else:
            args[i] = _where(_framed(values, sovrika, order_book_ids), sovrika.universe_mask)
    return _once_each(factor, args, order_book_ids, sovrika)


def _distinct(order_book_ids, sovrika):
    """Whether no code repeats; asked once per evaluation, whose cross-sections
    share its list of codes."""
    seen = getattr(sovrika, "_distinct_codes", None)
    if seen is None or seen[0] is not order_book_ids:
        seen = sovrika._distinct_codes = (order_book_ids, len(set(order_book_ids)) == len(order_book_ids))
    return seen[1]


def _once_each(factor, frames, order_book_ids, sovrika):
    """``factor.execute(*frames)`` with each instrument once in the cross-section:
    a code requested again takes its first column's result."""
    if _distinct(order_book_ids, sovrika):
        return factor.execute(*frames)
    labels = pd.Index(order_book_ids)
    first = ~labels.duplicated()
    if not all(isinstance(df, pd.DataFrame) and df.columns.equals(labels) for df in frames):
        return factor.execute(*frames)
    distinct = labels[first]
    result = factor.execute(*(df.loc[:, first] for df in frames))
    if not (isinstance(result, pd.DataFrame) and result.columns.equals(distinct)):
        return factor.execute(*frames)
    return result.iloc[:, distinct.get_indexer(labels)]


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
    if isinstance(sovrika, ThreadingExecContext):
        sovrika._fetch_unmasked(inner, order_book_id)
    _precompute(dependencies, order_book_ids, sovrika)
    # values go onto the fixed instrument's traded days of the whole date index;
    # the inner tree is walked as for the instrument alone, so that each node
    # (a recursive average above all) starts where its input has values
    value = np.full(sovrika.ndays, np.nan)
    mask = sovrika.get_mask_for(order_book_id)
    if mask.sum() <= inner.shift:
        return value
    expr = _begun(dependencies, inner.expr, sovrika)
    _on_traded_days(value, mask, _exec_expr(expr, order_book_id, sovrika))
    return value


# Fixed-instrument nodes over instruments whose history is short.
#
# An instrument's values of a node lack its first ``shift`` traded days, and
# the nodes combined with a node are cut to match it. A fixed node's values
# are another instrument's, which has a value on each of those days: on an
# instrument whose history in the range is shorter than the tree's shift (one
# listed inside it), the walk would drop values that exist. Such an
# instrument is walked once more as if its fixed nodes consumed no history of
# its own, so that each of its own nodes keeps what it needs and no more.


def _own_shift(node, seen):
    """``(shift, fixed)``: the shift of the tree were its fixed-instrument nodes
    of shift 0, and whether it has one; shift None for a node of a class not
    known here. ``seen``: the answers for the nodes met so far (by id; the
    tree keeps them alive), a node shared by several branches worked out once."""
    found = seen.get(id(node))
    if found is None:
        found = seen[id(node)] = _node_shift(node, seen)
    return found


def _node_shift(node, seen):
    if isinstance(node, FixedFactor):
        return 0, True
    if isinstance(node, _Membership):
        return 0, False
    if isinstance(node, (LeafFactor, ConstantFactor)):
        return node.shift, False
    if isinstance(node, CrossSectionalFactor):
        shift, fixed = _combined_shift(node, list(node.sub_factors), seen)
        # one of a class not known: the cross-section as it is
        return (node.shift, False) if shift is None else (shift, fixed)
    if isinstance(node, (ShiftedFactor, UnaryCombinedFactor, RefFactor, FixShift, RollingWindowFactor)):
        children = [node._factor]
    elif isinstance(node, BinaryCombinedFactor):
        children = [node._arg1, node._arg2]
    elif isinstance(node, CombinedFactor):
        children = node._args
    elif isinstance(node, CombinedRollingWindowFactor):
        children = node._factors
    else:
        return None, False
    return _combined_shift(node, children, seen)


def _combined_shift(node, children, seen):
    shifts, fixed = [], False
    for child in children:
        shift, child_fixed = _own_shift(child, seen)
        if shift is None:
            return None, False
        shifts.append(shift)
        fixed = fixed or child_fixed
    if isinstance(node, ShiftedFactor):
        # only aligns its values with another operand's: the operands are aligned where combined
        return shifts[0], fixed
    # what the node itself consumes, on top of its operands' history
    own = node.shift - max(child.shift for child in children)
    return max(shifts) + own, fixed


def _fixed_leads(factor, values, order_book_ids, sovrika, drop):
    """``values`` (see _exec_values), with the values of the instruments that
    lack some on their first traded days from the result's first date on
    because fixed nodes consumed history, walked as if they had consumed none."""
    start_date = _caches_of(sovrika).fixed_from
    shift = factor.shift
    if start_date is None or shift <= 0 or isinstance(factor, CrossSectionalFactor):
        return values
    seen = {}
    own, fixed = _own_shift(factor, seen)
    if not fixed or own is None or own >= shift:
        return values
    traded = _traded_days(sovrika, order_book_ids)
    days = traded.days
    first_row = min(int(sovrika.index.searchsorted(start_date)), days.ndays)
    # the walk leaves an instrument's first min(n, shift) traded days without a value
    before = days.window(first_row, days.ndays - first_row)[1]
    short = {ob for ob, n, earlier in zip(traded.unique, traded.counts.tolist(), before.tolist())
             if n > own and earlier < min(n, shift)}
    if not short:
        return values
    frame = isinstance(values, pd.DataFrame)
    result = values.to_numpy(dtype=np.float64, copy=True) if frame else values
    walked = {}
    expr = _begun(factor.dependencies, factor.expr, sovrika)
    for i, order_book_id in enumerate(order_book_ids):
        if order_book_id not in short:
            continue
        column = walked.get(order_book_id)
        if column is None:
            mask = sovrika.get_mask_for(order_book_id)
            column = walked[order_book_id] = _own_walk(expr, order_book_id, sovrika, mask, seen)
        result[:, i] = column
        if drop is not None:
            result[drop[:, i], i] = np.nan
    if frame:
        return pd.DataFrame(result, index=values.index, columns=values.columns)
    return result


def _own_walk(expr, order_book_id, sovrika, mask, seen):
    """The instrument's values of the tree over the context's dates, its fixed
    nodes giving a value on each of its traded days (``seen``: see _own_shift)."""
    column = np.full(sovrika.ndays, np.nan)
    _on_traded_days(column, mask, _own_expr(expr, order_book_id, sovrika, int(mask.sum()), seen)[0])
    return column


def _own_expr(expr, order_book_id, sovrika, n, seen):
    """``(values, skipped)``: the node's values on the instrument's last
    ``n - skipped`` traded days, skipped None for a value that is no series."""
    if isinstance(expr, FixedFactor):
        return sovrika._traded_values(expr, order_book_id), 0
    if isinstance(expr, CrossSectionalFactor):
        # its values of the instruments short of history come from fixed nodes too
        skipped = _own_shift(expr, seen)[0]
        return sovrika._traded_values(expr, order_book_id)[skipped:], skipped
    if isinstance(expr, LeafFactor):
        return sovrika.get_factor_value(expr, order_book_id), expr.shift
    if not isinstance(expr, tuple):
        return expr, None
    func, args = expr
    if func is ShiftedFactor._shift:
        # an alignment: the operands are aligned where they are combined
        return _own_expr(args[0], order_book_id, sovrika, n, seen)
    evaluated = [_own_expr(arg, order_book_id, sovrika, n, seen) for arg in args]
    start = max((skipped for _, skipped in evaluated if skipped is not None), default=None)
    args = [v if skipped is None or skipped == start else ShiftedFactor._shift(v, start - skipped)
            for v, skipped in evaluated]
    v = _exec_func(func, *args)
    if start is None or _is_scalar(v):
        return v, None
    return v, n - len(v)
