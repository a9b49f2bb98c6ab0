import multiprocessing
from multiprocessing.pool import Pool, ThreadPool, AsyncResult
import logging
import operator
import threading

import pandas as pd
import numpy as np

import tessavo
from velmora.leaf import Factor, _Factor
from velmora.interface import AbstractUserDefinedLeafFactor
from velmora.fix import FixedFactor
from velmora.utils import get_leaves
from velmora.exception import VelmoraDataUnavailable
from . import _scatter
from ._cache import _Cache, _Coverage, _holds, _store_of
from velmora._memo import Memo, store_stamp, in_child
from velmora._core import buffers as _buffers
from velmora._frames import rows_frame, as_float_matrix, SLICES_ARE_COPIES

VOLUME_FACTOR = Factor("volume")
ADJUSTED_PRICING_FACTORS = {
    Factor("open"),
    Factor("close"),
    Factor("high"),
    Factor("low"),
    VOLUME_FACTOR,
}
TURNOVER_NUM_TRADES = {Factor("total_turnover"), Factor("num_trades")}
VOLUME_UNADJUSTED_FACTOR = Factor("volume_unadjusted")
UNADJUSTED_PRICING_FACTORS = {
    Factor("open_unadjusted"),
    Factor("close_unadjusted"),
    Factor("high_unadjusted"),
    Factor("low_unadjusted"),
    VOLUME_UNADJUSTED_FACTOR,
}
PRICING_FACTORS = ADJUSTED_PRICING_FACTORS.union(UNADJUSTED_PRICING_FACTORS).union(TURNOVER_NUM_TRADES)


def _allocate_price_call(factors):
    adjusted = [f for f in factors if f in ADJUSTED_PRICING_FACTORS]
    unadjusted = [f for f in factors if f in UNADJUSTED_PRICING_FACTORS]
    either = [f for f in factors if f in TURNOVER_NUM_TRADES]
    if adjusted and not unadjusted:
        adjusted.extend(either)
        if VOLUME_FACTOR not in adjusted:
            adjusted.append(VOLUME_FACTOR)
        return VOLUME_FACTOR, adjusted, []
    if unadjusted and not adjusted:
        unadjusted.extend(either)
        if VOLUME_UNADJUSTED_FACTOR not in unadjusted:
            unadjusted.append(VOLUME_UNADJUSTED_FACTOR)
        return VOLUME_UNADJUSTED_FACTOR, [], unadjusted
    if VOLUME_FACTOR in adjusted:
        return VOLUME_FACTOR, adjusted, unadjusted + either
    if VOLUME_UNADJUSTED_FACTOR not in unadjusted:
        unadjusted.append(VOLUME_UNADJUSTED_FACTOR)
    return VOLUME_UNADJUSTED_FACTOR, adjusted, unadjusted + either


UNADJUSTED_FIELD_MAPPING = {
    "open_unadjusted": "open",
    "close_unadjusted": "close",
    "high_unadjusted": "high",
    "low_unadjusted": "low",
    "volume_unadjusted": "volume",
    "total_turnover": "total_turnover",
    "num_trades": "num_trades",
}


def get_universe_mask(order_book_ids, start_date, end_date, universe):
    if universe is None or universe == "all":
        return None
    data = tessavo.index_components(universe, start_date=start_date, end_date=end_date)
    dates = list(data.keys())
    answers = list(data.values())
    seen = _mask_seen(dates, answers, order_book_ids)
    if seen is not None:
        return _mask_frame(seen, dates, order_book_ids)
    # each requested code's columns (a code asked for twice has two)
    columns = {}
    for j, order_book_id in enumerate(order_book_ids):
        columns.setdefault(order_book_id, []).append(j)
    # members change seldom: a day with the members of the day before shares its row
    changed = np.ones(len(answers), dtype=bool)
    if len(answers) > 1 and _all_lists(answers):
        changed[1:] = ~np.array(list(map(operator.eq, answers[1:], answers[:-1])), dtype=bool)
    rows = []
    for i in np.flatnonzero(changed).tolist():
        members = answers[i]
        if isinstance(members, (str, bytes)) or not hasattr(members, "__iter__"):
            # what isin makes of a single code (a type error)
            row = pd.Index(order_book_ids).isin(members)
        else:
            row = np.zeros(len(order_book_ids), dtype=bool)
            for member in set(members):
                for j in columns.get(member, ()):
                    row[j] = True
        rows.append(row)
    if rows:
        # each row repeated over its days, one instrument's days contiguous as in
        # the value frames the mask applies to
        runs = np.diff(np.append(np.flatnonzero(changed), len(changed)))
        values = np.repeat(np.ascontiguousarray(np.array(rows, dtype=bool).T), runs, axis=1).T
    else:
        values = np.zeros((0, len(order_book_ids)), dtype=bool)
    kept = _mask_keep(dates, answers, order_book_ids, values)
    if kept is not None:
        return _mask_frame(kept, dates, order_book_ids)
    return pd.DataFrame(values, index=_index_of(dates, pd.Index), columns=_index_of(order_book_ids, pd.Index),
                        copy=False)


_masks = Memo(16)


def _all_lists(items):
    return set(map(type, items)) == {list}


def _mask_key(dates, answers, order_book_ids):
    if not dates or type(order_book_ids) is not list or not _all_lists(answers):
        return None
    return len(dates), id(dates[0]), id(dates[-1]), len(order_book_ids)


class _Mask:
    """A mask kept with the client's answer it was built from (a copy)."""

    __slots__ = ("answers", "order_book_ids", "values", "frame")

    def __init__(self, answers, order_book_ids, values):
        self.answers, self.order_book_ids = answers, order_book_ids
        # the values are the memo's own: nothing writes them once kept
        self.values = values
        if SLICES_ARE_COPIES:
            # the frame handed out shares them until either side is written
            self.frame = pd.DataFrame(values, copy=False)
        else:
            values.flags.writeable = False
            self.frame = None
        _remember_drop(values, self.frame)


def _mask_frame(kept, dates, order_book_ids):
    """A new frame of a kept mask, over these dates and codes."""
    if kept.frame is None:
        return pd.DataFrame(kept.values.copy(order="K"), index=_index_of(dates, pd.Index),
                            columns=_index_of(order_book_ids, pd.Index), copy=False)
    frame = kept.frame.copy(deep=False)
    frame.index = _index_of(dates, pd.Index)
    frame.columns = _index_of(order_book_ids, pd.Index)
    return frame


def _root(values):
    while isinstance(values.base, np.ndarray):
        values = values.base
    return values


# id of the values -> (a frame over them or None, where they drop values), for
# the latest masks, held with the values
_drops = Memo(8)


def _remember_drop(keep, guard):
    """Works out once where the mask values under ``keep`` (read in place) drop
    values. ``guard``, a frame over them, is held: copy-on-write then copies them
    before any frame sharing them is written; without it they must be read-only."""
    root = _root(keep)
    if root.dtype != np.bool_ or not (root.flags.c_contiguous or root.flags.f_contiguous):
        return
    if guard is None and root.flags.writeable:
        return
    drop = np.logical_not(root)
    if drop.strides != root.strides:
        return
    drop.flags.writeable = False
    _drops.hold(id(root), (guard, drop), root)


def _mask_drop(keep):
    """``~keep`` for boolean mask values; read from what ``_remember_drop`` worked
    out when ``keep`` reads such values in place."""
    root = _root(keep)
    found = _drops.held(id(root), root)
    if found is None:
        return ~keep
    drop = found[1]
    # the same place in a matrix of the same layout
    offset = keep.__array_interface__["data"][0] - root.__array_interface__["data"][0]
    if offset < 0 or min(keep.strides, default=0) < 0:
        return ~keep
    return np.lib.stride_tricks.as_strided(drop.ravel(order="K")[offset:], shape=keep.shape, strides=keep.strides,
                                           writeable=False)


def _mask_seen(dates, answers, order_book_ids):
    """The mask built before from the same answer of the client (the very date
    objects, equal member lists) for the same codes; else None."""
    key = _mask_key(dates, answers, order_book_ids)
    if key is None:
        return None
    seen = _masks.held(key, dates)
    if seen is None or seen.order_book_ids != order_book_ids or not all(map(operator.eq, seen.answers, answers)):
        return None
    return seen


def _mask_keep(dates, answers, order_book_ids, values):
    key = _mask_key(dates, answers, order_book_ids)
    if key is None:
        return None
    # the mask is held with the answer's dates; its member lists are kept (a
    # copy) for the next answer to be compared with, days with the members of
    # the day before sharing one copy, so that it is compared against a few lists
    held = []
    for members in answers:
        held.append(held[-1] if held and members == held[-1] else list(members))
    return _masks.hold(key, _Mask(held, list(order_book_ids), values.copy(order="K")), dates)


# one entry per evaluation range: the alphas of a library span a few dozen
_dates_seen = Memo(256)


def _index_of(dates, convert):
    """``convert(dates)`` for a list of dates from the client (or of codes). A list
    of the very objects of an earlier one (the client hands out shared Timestamps)
    reuses that conversion, as a new Index object (a view of it)."""
    if type(dates) is not list or not dates:
        return convert(dates)
    key = (convert, len(dates), id(dates[0]), id(dates[-1]))
    index = _dates_seen.held(key, dates)
    if index is not None:
        return index.view()
    index = convert(dates)
    if not isinstance(index, pd.Index):
        return index
    _dates_seen.hold(key, index, dates)
    # a view: a new object that pandas (and _run_start) knows to hold the same dates
    return index.view()


def _trading_index(dates):
    """``pd.to_datetime`` of the client's trading dates."""
    return _index_of(dates, pd.to_datetime)


# (client call, first day, last day) -> index of the latest ranges, kept with
# the store
_ranges = Memo(64)


def _trading_days(start_date, end_date):
    """``_trading_index(tessavo.get_trading_dates(start_date, end_date))``, a view
    of the index built before for the same days of the same store."""
    ask = tessavo.get_trading_dates
    to_day = tessavo.validators.to_day
    try:
        key = (ask, to_day(start_date, "start_date"), to_day(end_date, "end_date"))
    except (TypeError, ValueError):
        # the client's own error
        return _trading_index(ask(start_date, end_date))
    stamp = store_stamp()
    index = _ranges.fresh(key, stamp)
    if index is not None:
        return index.view()
    index = _trading_index(ask(start_date, end_date))
    if isinstance(index, pd.Index):
        # a view of its own, whatever the caller does with the name of the one it gets
        _ranges.keep(key, index.view(), stamp)
    return index


def _ensure_data_frame_get_factor(order_book_ids, factor, start_date, end_date, universe=None):
    df = tessavo.get_factor(order_book_ids, factor, start_date, end_date, universe=universe, expect_df=True)
    if df is None and universe is not None:
        # where none of the codes is a member in the range, the data exist and
        # the universe mask drops every value of them
        df = tessavo.get_factor(order_book_ids, factor, start_date, end_date, expect_df=True)
    if df is None:
        return None
    return _scatter.unstack(df[factor])


def _field_frames(df, fields, index):
    """Each field of a long price answer as dates x instruments over ``index``."""
    # the client answers None when no requested instrument has a bar in the range
    if df is None:
        return {field: pd.DataFrame(index=index) for field in fields}
    return _scatter.frames(df, fields, index)


def _fetch_prices(order_book_ids, start_date, end_date, adjust_type, leaves, field_of, index):
    """One price query for ``leaves``: each leaf's dates x instruments frame."""
    fields = [field_of(f.name) for f in leaves]
    df = tessavo.get_price(
        order_book_ids,
        start_date,
        end_date,
        frequency="1d",
        adjust_type=adjust_type,
        fields=fields,
        expect_df=True,
    )
    frames = _field_frames(df, fields, index)
    return {f: frames[field_of(f.name)] for f in leaves}


_POOL_SIZE = 4
_worker = threading.local()


def _mark_worker():
    _worker.in_pool = True
    # what these threads fetch for an evaluation gives way to the core's kept buffers
    _buffers.numpy_gives_way()


def _semaphore_context():
    """The start method whose semaphores are unlinked as soon as they are made
    (where there is one)."""
    try:
        return multiprocessing.get_context("fork")
    except ValueError:
        # no fork (Windows): semaphores there have no name to leave behind
        return None


class _ThreadPool(ThreadPool):
    """The fetch pool. A thread pool's inner queue takes semaphores; made
    under spawn or forkserver (the default start method of a process started
    so) they are named and tracked until the pool is closed, which the shared
    pool never is: the tracker reports them leaked when such a process ends.
    Made as under fork, they are unlinked at once. No process is started."""

    def __init__(self):
        Pool.__init__(self, _POOL_SIZE, _mark_worker, (), context=_semaphore_context())


def _pinned_call(pin, func, args):
    """``func(*args)`` reading the store ``pin`` pinned for the evaluation."""
    with tessavo.pin_store(pin):
        return func(*args)


class _Done:
    """The outcome of a fetch already run, collected like a pending result."""

    def __init__(self, func, args):
        try:
            self._value, self._error = func(*args), None
        except Exception as error:
            self._value, self._error = None, error

    def get(self, timeout=None):
        if self._error is not None:
            raise self._error
        return self._value


class _EngineCaches:
    """What the engine works out once per context and keeps with it, as long
    as the context lives: the plan's traded days of each request and its
    evaluations (see _plan), the labels of the codes its results carry,
    where the universe mask drops values, where fixed nodes' values are
    walked again and the days in the universe that begin recursive averages
    (see bramtel)."""

    __slots__ = ("traded", "evaluations", "labels", "dropped", "fixed_from", "membership")

    def __init__(self):
        self.traded = {}  # tuple of codes -> their _Traded
        self.evaluations = {}  # _Kept -> its _Evaluation
        self.labels = None  # (codes, their labels)
        self.dropped = None  # (universe mask, codes, where it drops values)
        # the first date of a result whose tree has fixed nodes (None: no fixed node)
        self.fixed_from = None
        self.membership = None  # (universe mask, its _Membership node)


def _caches_of(sovrika):
    """The engine's caches of a context; a context class of the user's that is
    no ThreadingExecContext has its values worked out anew each time."""
    return sovrika._caches if isinstance(sovrika, ThreadingExecContext) else _EngineCaches()


class ThreadingExecContext:
    pool = _ThreadPool()

    @property
    def _caches(self):
        # made on first use, as CachedExecContext does not run this __init__
        try:
            return self.__caches
        except AttributeError:
            self.__caches = _EngineCaches()
            return self.__caches

    def _submit(self, func, args):
        # A worker waiting on a task queued behind it would wait forever: an
        # evaluation running on a worker (a user leaf that evaluates a factor)
        # fetches on its own thread.
        if getattr(_worker, "in_pool", False):
            return _Done(func, args)
        # the worker reads the store the evaluation reads
        return self.pool.apply_async(_pinned_call, args=(self._pin, func, args))

    def __init__(self, leaves, order_book_ids, start_date, end_date, universe=None):
        # the store of the evaluation, or of this context's own calls
        with tessavo.pin_store() as self._pin:
            self._universe = universe
            self.index = _trading_days(start_date, end_date)
            non_pricing = [f for f in leaves if f not in PRICING_FACTORS]
            self._context = {
                f: self._submit(_ensure_data_frame_get_factor, (order_book_ids, f.name, start_date, end_date, universe))
                for f in non_pricing
                if not isinstance(f, AbstractUserDefinedLeafFactor)
            }
            user_defined = {
                f: self._submit(f.execute, (order_book_ids, start_date, end_date))
                for f in leaves
                if isinstance(f, AbstractUserDefinedLeafFactor)
            }
            self._context.update(user_defined)

            pricing = [f for f in leaves if f in PRICING_FACTORS]
            self._volume_factor, adjusted, unadjusted = _allocate_price_call(pricing)
            if adjusted:
                self._context.update(_fetch_prices(
                    order_book_ids, start_date, end_date, "post_volume", adjusted, str, self.index))
            if unadjusted:
                self._context.update(_fetch_prices(
                    order_book_ids, start_date, end_date, "none", unadjusted,
                    UNADJUSTED_FIELD_MAPPING.__getitem__, self.index))
            self._mask_ob = None
            self._mask = None

    @property
    def ndays(self):
        return len(self.index)

    def update(self, factor, value):
        self._context[factor] = value
        self._served().pop(factor, None)

    def _served(self):
        # node -> (frame, float matrix, column positions): each frame converted once
        try:
            return self.__served
        except AttributeError:
            self.__served = {}
            return self.__served

    def _matrix_of(self, factor, frame):
        served = self._served()
        entry = served.get(factor)
        if entry is None or entry[0] is not frame:
            positions = {}
            for i, c in enumerate(frame.columns):
                positions.setdefault(c, i)
            entry = served[factor] = (frame, as_float_matrix(frame), positions)
        return entry[1], entry[2]

    def get_mask_for(self, order_book_id):
        if self._mask_ob == order_book_id:
            return self._mask
        self._mask_ob = order_book_id
        frame = self._context[self._volume_factor]
        matrix, positions = self._matrix_of(self._volume_factor, frame)
        col = positions.get(order_book_id)
        if col is None:
            self._mask = np.repeat(False, self.ndays)
        else:
            self._mask = matrix[:, col] > 0
        return self._mask

    def _collect(self, factor, pending):
        value = pending.get()
        # a frame at least as long as the dates that ends elsewhere is kept as it
        # is and reported unavailable; any other frame is aligned by date label
        ends_elsewhere = (
            value is not None
            and len(self.index) > 0
            and len(value) >= len(self.index)
            and value.index[-1] != self.index[-1]
        )
        if value is not None and not ends_elsewhere and not value.index.equals(self.index):
            value = value.reindex(self.index)
        self._context[factor] = value
        return value

    def _fetch_unmasked(self, factor, order_book_id):
        """Adds the values of ``order_book_id`` to the frames of the non-price
        leaves of ``factor`` where the universe of their query left it out (it
        is no member in the range): a fixed node reads its instrument's data
        whatever the universe, and the universe mask drops the values of the
        others."""
        if getattr(self, "_universe", None) in (None, "all"):
            return
        leaves = [f for f in get_leaves(factor) if isinstance(f, _Factor) and f not in PRICING_FACTORS]
        with tessavo.pin_store(self._pin):
            for f in leaves:
                value = self._context.get(f)
                if isinstance(value, (AsyncResult, _Done)):
                    value = self._collect(f, value)
                if not isinstance(value, pd.DataFrame) or not len(self.index) or order_book_id in value.columns:
                    continue
                own = _ensure_data_frame_get_factor([order_book_id], f.name, self.index[0], self.index[-1])
                if own is not None and order_book_id in own.columns:
                    self.update(f, pd.concat([value, own[[order_book_id]].reindex(value.index)], axis=1))

    def get_factor_value(self, factor, order_book_id):
        return self._traded_values(factor, order_book_id)[factor.shift:]

    def _traded_values(self, factor, order_book_id):
        """The node's values on each traded day of the instrument, those of
        the first ``factor.shift`` days (history the node consumed) included."""
        value = self._context[factor]
        if isinstance(value, (AsyncResult, _Done)):
            value = self._collect(factor, value)
        if value is None or (
            isinstance(value, pd.DataFrame)
            and (value.empty or len(self.index) == 0 or value.index[-1] != self.index[-1])
        ):
            raise VelmoraDataUnavailable(
                "factor {}@{} not available".format(factor.name, self.index[-1].date() if len(self.index) else None)
            )
        mask = self.get_mask_for(order_book_id)
        if isinstance(factor, FixedFactor):
            try:
                v = np.asarray(value, dtype=np.float64)[mask]
            except (TypeError, ValueError):
                v = np.asarray(value)[mask]
        elif isinstance(value, pd.DataFrame):
            matrix, positions = self._matrix_of(factor, value)
            col = positions.get(order_book_id)
            if col is None:
                v = np.full(mask.sum(), np.nan)
            else:
                v = matrix[:, col][mask]
        elif order_book_id in value:
            v = np.asarray(value[order_book_id].values)[mask]
        else:
            v = np.full(mask.sum(), np.nan)
        return v


_inherited_pools = []


@in_child
def _fresh_pool_in_child():
    # A forked child inherits the pool without its threads: anything submitted
    # there would wait forever. The inherited copy stays referenced and unused,
    # so it is never collected as an unclosed pool.
    _inherited_pools.append(ThreadingExecContext.pool)
    ThreadingExecContext.pool = _ThreadPool()


_columns_seen = Memo(64)


def _own_columns(columns, order_book_ids):
    """What ``columns.reindex(order_book_ids)`` gives (as a new Index object) when
    that keeps every column in its place; else None."""
    if type(order_book_ids) is not list:
        return None
    seen = _columns_seen.held(id(columns), columns)
    if seen is not None and len(seen[0]) == len(order_book_ids) and seen[0] == order_book_ids:
        # the codes that matched before (checked to be str then), mostly the very objects
        return seen[1].view()
    if not set(map(type, order_book_ids)) <= {str}:
        return None
    if seen is None:
        if not columns.is_unique:
            return None
        labels = columns.tolist()
        if labels != order_book_ids:
            return None
        seen = _columns_seen.hold(id(columns), (labels, columns.reindex(order_book_ids)[0]), columns)
    if seen[0] != order_book_ids:
        return None
    # kept as a copy of the caller's codes (checked str, equal to the labels): the
    # next list of the same code objects is known by identity
    _columns_seen.hold(id(columns), (list(order_book_ids), seen[1]), columns)
    return seen[1].view()


_runs_seen = Memo(256)


def _run_start(rows, index):
    """Where ``index`` starts among ``rows`` when it is a run of them; else None.
    Successive contexts over the same dates ask with views of one index."""
    key = (id(rows), len(index))
    lo = _runs_seen.held(key, rows, index)
    if lo is not None:
        return lo
    lo = int(rows.searchsorted(index[0]))
    hi = lo + len(index)
    if hi > len(rows) or not rows[lo:hi].equals(index):
        return None
    return _runs_seen.hold(key, lo, rows, index)


def _rows_of(frame, order_book_ids, index):
    """``frame.reindex(index=index, columns=order_book_ids)`` as a row slice, when
    ``index`` is a run of the frame's dates and the columns come out in their own
    order; else None."""
    rows = frame.index
    if (
        not SLICES_ARE_COPIES
        or not isinstance(index, pd.DatetimeIndex)
        or not isinstance(rows, pd.DatetimeIndex)
        or index.dtype != rows.dtype
        or not len(index)
        or not rows.is_unique
    ):
        return None
    columns = _own_columns(frame.columns, order_book_ids)
    if columns is None:
        return None
    lo = _run_start(rows, index)
    if lo is None:
        return None
    rows = slice(lo, lo + len(index))
    part = rows_frame(frame, rows, index, columns)
    if part is None:
        part = frame.iloc[rows]
        part.index = index
        part.columns = columns
    return part


def _cached_get(cache, name, order_book_ids, index):
    frame = cache[name]
    part = _rows_of(frame, order_book_ids, index)
    if part is not None:
        return part
    return frame.reindex(index=index, columns=order_book_ids)


class CachedExecContext(ThreadingExecContext):
    """缓存执行上下文

    初始化时将数据一次性载入缓存, 批量计算因子时从缓存读取, 不再每次调用数据接口.
    默认只载入后复权日线行情字段 (open, close, high, low, total_turnover, volume, num_trades).

    :param order_book_ids: 股票列表
    :param start_date: 开始日期, 须不晚于因子计算开始日期减去因子最长回看期
    :param end_date: 结束日期
    :param leaves: 需要额外缓存的因子名称列表
    :param universes: 需要缓存的股票池 (指数代码) 列表

    示例:

    >>> CachedExecContext.init(order_book_ids, '20180101', '20201231',
    ...                        leaves=['pe_ratio', 'close_unadjusted'], universes='000300.XSHG')
    >>> execute_factor(f, order_book_ids, '20190101', '20201231', universe='000300.XSHG',
    ...                sovrika_class=CachedExecContext)
    """

    cache = {}
    initialized = False

    @classmethod
    def init(cls, order_book_ids, start_date, end_date, leaves=None, universes=None):
        to_day = tessavo.validators.to_day
        first, last = to_day(start_date, "start_date"), to_day(end_date, "end_date")
        if first > last:
            raise ValueError("start_date {} is after end_date {}: nothing to cache".format(first, last))
        if not isinstance(order_book_ids, str):
            # each code once, as an evaluation holds it
            order_book_ids = list(dict.fromkeys(order_book_ids))
        # every query of the fill reads one store, whatever tessavo.init does meanwhile
        with tessavo.pin_store():
            stamp = tessavo.get_store_stamp()
            kept = cls.cache
            if _store_of(getattr(kept, "stamp", stamp)) != _store_of(stamp):
                # another store's entries: a cache holds one store's data
                kept = ()
            # filled aside and put in place whole (what is filled, should a query fail)
            cache = _Cache(kept, stamp)
            try:
                cls._fill(cache, order_book_ids, start_date, end_date, first, last, leaves, universes)
            finally:
                cls.cache = cache
        cls.initialized = True
        logging.info("CachedExecContext init success.")

    @classmethod
    def _fill(cls, cache, order_book_ids, start_date, end_date, first, last, leaves, universes):
        codes = frozenset([order_book_ids] if isinstance(order_book_ids, str) else order_book_ids)

        def put(name, frame):
            cache[name] = frame
            cache.codes[name] = codes

        index = _trading_days(start_date, end_date)
        # leaves the client has no row of
        missing = []
        adjusted_pricing_fields = ["open", "close", "high", "low", "volume", "total_turnover", "num_trades"]
        df = tessavo.get_price(
            order_book_ids, start_date, end_date, fields=adjusted_pricing_fields, adjust_type="post_volume", expect_df=True
        )
        for name, frame in _field_frames(df, adjusted_pricing_fields, index).items():
            put(name, frame)
        if leaves:
            # one leaf may be named alone, as one universe may
            leaves = [leaves] if isinstance(leaves, str) else leaves
            leaves = [name for name in leaves if name not in adjusted_pricing_fields]
            unadjusted_pricing_fields = list(set(UNADJUSTED_FIELD_MAPPING) & set(leaves))
            if unadjusted_pricing_fields:
                df = tessavo.get_price(
                    order_book_ids,
                    start_date,
                    end_date,
                    fields=[UNADJUSTED_FIELD_MAPPING[n] for n in unadjusted_pricing_fields],
                    adjust_type="none",
                    expect_df=True,
                )
                if df is None:
                    missing += [n for n in leaves if n in unadjusted_pricing_fields]
                else:
                    frames = _field_frames(df, [UNADJUSTED_FIELD_MAPPING[n] for n in unadjusted_pricing_fields], index)
                    for n in unadjusted_pricing_fields:
                        put(n, frames[UNADJUSTED_FIELD_MAPPING[n]])
            leaf_factors = [name for name in leaves if name not in UNADJUSTED_FIELD_MAPPING]
            if leaf_factors:
                df = tessavo.get_factor(order_book_ids, leaf_factors, start_date, end_date, expect_df=True)
                if df is None:
                    missing += leaf_factors
                else:
                    for name, frame in _scatter.frames(df, df.columns, index).items():
                        put(name, frame)
            if missing:
                raise ValueError("the client has no data of leaves {} from {} to {} for the requested "
                                 "order_book_ids".format(list(dict.fromkeys(missing)), first, last))
        if universes:
            if isinstance(universes, str):
                universes = [universes]
            for universe in universes:
                mask = get_universe_mask(order_book_ids, start_date, end_date, universe)
                if mask is None:
                    raise ValueError("universe {!r} names no index: nothing to cache".format(universe))
                put(universe, mask.reindex(index, fill_value=False))
                if SLICES_ARE_COPIES:
                    _remember_drop(cache[universe].to_numpy(), cache[universe].copy(deep=False))

    @classmethod
    def get(cls, name, order_book_ids, index):
        return _cached_get(cls.cache, name, order_book_ids, index)

    @classmethod
    def contains(cls, name):
        return name in cls.cache

    def __init__(self, leaves, order_book_ids, start_date, end_date, universe=None):
        if not self.initialized:
            raise RuntimeError("CachedExecContext shoulb be initialized first!")
        with tessavo.pin_store() as self._pin:
            self._universe = universe
            # the cache this evaluation reads throughout, whatever init does meanwhile
            self._cache = type(self).cache
            index = self.index = _trading_days(start_date, end_date)
            # entries filled under another store than the one read here are lacking
            self._coverage = _Coverage(self._cache, index, tessavo.get_store_stamp())
            non_pricing = [f for f in leaves if f not in PRICING_FACTORS]
            pricing = [f for f in leaves if f in PRICING_FACTORS]
            self._volume_factor, adjusted, unadjusted = _allocate_price_call(pricing)
            # a leaf the cache does not hold, or not over these codes and dates, is the client's
            cached = {f for f in non_pricing + adjusted + unadjusted
                      if not isinstance(f, AbstractUserDefinedLeafFactor)
                      and self._coverage.covers(f.name, order_book_ids)}
            self._context = {
                f: self._submit(_ensure_data_frame_get_factor, (order_book_ids, f.name, start_date, end_date, universe))
                for f in non_pricing
                if not isinstance(f, AbstractUserDefinedLeafFactor) and f not in cached
            }
            for f in non_pricing:
                if f in cached:
                    self._context[f] = _cached_get(self._cache, f.name, order_book_ids, index)
            for f in leaves:
                if isinstance(f, AbstractUserDefinedLeafFactor):
                    self._context[f] = self._submit(f.execute, (order_book_ids, start_date, end_date))
            for f in adjusted + unadjusted:
                if f in cached:
                    self._context[f] = _cached_get(self._cache, f.name, order_book_ids, index)
            left_adjusted = [f for f in adjusted if f not in cached]
            if left_adjusted:
                self._context.update(_fetch_prices(
                    order_book_ids, start_date, end_date, "post_volume", left_adjusted, str, index))
            left_unadjusted = [f for f in unadjusted if f not in cached]
            if left_unadjusted:
                # missing pairs stay NaN, as in the base class
                self._context.update(_fetch_prices(
                    order_book_ids, start_date, end_date, "none", left_unadjusted,
                    UNADJUSTED_FIELD_MAPPING.__getitem__, index))
            if not (type(self) is CachedExecContext and universe is not None and _holds(self._cache, universe)):
                # no cached mask follows (execute_factor asks this very class alone for one, and
                # its warning then names the mask too): the warning, at execute_factor's caller
                self._coverage.tell(stacklevel=4)
            self._mask_ob = None
            self._mask = None

    def cached_universe_mask(self, universe, order_book_ids):
        """The universe mask from the cache this context reads, over these codes
        and its dates; None when the cache lacks it (the client's is taken).
        Gives the evaluation's one warning of what the cache lacks."""
        covered = universe is not None and self._coverage.covers(universe, order_book_ids, mask=True)
        # at the caller of execute_factor
        self._coverage.tell(stacklevel=4)
        if not covered:
            return None
        return _cached_get(self._cache, universe, order_book_ids, self.index)
