"""The client calls, served from the active store."""
import numpy as np
import pandas as pd

from tessavo import _store
from tessavo._dates import stamps, to_day
from tessavo._fields import UNADJUSTED_FIELDS
from tessavo._store import BAR_FIELDS, INDUSTRY_SOURCES, STYLE_FACTORS
from tessavo.validators import _check_flags

ADJUST_TYPES = ("none", "pre", "post", "pre_volume", "post_volume")
FREQUENCIES = ("1d", "1m", "tick")
_SWS_BANDS = (pd.Timestamp("2014-01-01"), pd.Timestamp("2021-07-31"))


# argument handling -------------------------------------------------------------
def _codes(order_book_ids, name="order_book_ids"):
    """(unique codes in order, given as a single string?)."""
    if isinstance(order_book_ids, str):
        return [order_book_ids], True
    if order_book_ids is None:
        raise ValueError(f"{name} must be a code or a list of codes, got None")
    try:
        items = list(order_book_ids)
    except TypeError:
        raise TypeError(f"{name} must be a code or a list of codes, "
                        f"got {type(order_book_ids).__name__}") from None
    for code in items:
        if not isinstance(code, str):
            raise TypeError(f"{name} must hold str codes, got {code!r}")
    return list(dict.fromkeys(items)), False


def _names(value, name, known):
    """(unique names in order, given as a single string?); unknown names raise."""
    single = isinstance(value, str)
    items = [value] if single else list(dict.fromkeys(value))
    for item in items:
        if not isinstance(item, str):
            raise TypeError(f"{name} must hold str names, got {item!r}")
    unknown = [item for item in items if item not in known]
    if unknown:
        raise ValueError(f"unknown {name}: {unknown}")
    return items, single


def _columns(store, codes):
    cols = [store.pos[c] for c in codes if c in store.pos]
    return np.array(cols, dtype=np.intp)


def _rows(store, start_date, end_date):
    if end_date is None:
        raise ValueError("end_date is required")
    if start_date is None:
        # no start: from the first day with data
        start = store.days[0] if len(store.days) else to_day(end_date, "end_date")
    else:
        start = to_day(start_date, "start_date")
    end = to_day(end_date, "end_date")
    lo = int(np.searchsorted(store.days, start, "left"))
    hi = int(np.searchsorted(store.days, end, "right"))
    return lo, max(hi, lo)


class _Cells:
    """The cells of a (rows x cols) block that become rows of a long frame,
    instrument-major, and how to read them out of a table."""

    def __init__(self, rows, cols, mask):
        # np.nonzero(mask.T), from flat positions (a 2-D nonzero is slower)
        days = mask.shape[0]
        flat = np.flatnonzero(np.ascontiguousarray(mask.T))
        # cells per instrument, and the days where some instrument has one
        self.counts = np.count_nonzero(mask, axis=0)
        self.days_used = np.flatnonzero(mask.any(axis=1))
        self.ii = np.repeat(np.arange(len(self.counts)), self.counts)
        self.tt = flat - self.ii * days
        self.rows, self.cols = rows, cols
        self._flat = {}
        self._adjustment = {}

    def __len__(self):
        return len(self.ii)

    def _positions(self, key, build):
        flat = self._flat.get(key)
        if flat is None:
            flat = self._flat[key] = build()
        return flat

    def of_block(self, values):
        """The cells of a (rows x cols) array."""
        values = np.ascontiguousarray(values)
        width = values.shape[1]
        return np.take(values, self._positions(("block", width), lambda: self.tt * width + self.ii))

    def adjustment(self, store, pre):
        """The adjustment factor of each cell (relative to the latest one with
        ``pre``), read only. A store's tables do not change: kept with the cells,
        which the store keeps for the spans asked again and again."""
        found = self._adjustment.get(pre)
        if found is None:
            found = self.of_table(store.adj_factor())
            if pre:
                found = found / store.adj_factor()[-1, self.cols][self.ii]
            found.flags.writeable = False
            self._adjustment[pre] = found
        return found

    def of_table(self, table, out=None):
        """The cells of a whole (days x ids) table of the store (into ``out``)."""
        lo = self.rows[0]
        if not table.flags.c_contiguous:
            values = table[lo + self.tt, self.cols[self.ii]]
            if out is None:
                return values
            out[:] = values
            return out
        width = table.shape[1]
        flat = self._positions(("table", width), lambda: (lo + self.tt) * width + self.cols[self.ii])
        if out is None:
            return np.take(table, flat)
        # positions in bounds by construction: "clip" writes straight into out
        return np.take(table, flat, out=out, mode="clip")


def _long_index(store, cells, time_name="date"):
    """The (order_book_id, date) index of ``cells``."""
    lo, hi = cells.rows
    # only the instruments and days that occur, as remove_unused_levels leaves them
    levels, codes = [], []
    for values, positions, used in ((store.ids[cells.cols], cells.ii, np.flatnonzero(cells.counts)),
                                    (store.day_index[lo:hi], cells.tt, cells.days_used)):
        levels.append(values[used])
        if len(used) == len(values):
            codes.append(positions)
            continue
        renumber = np.zeros(len(values), dtype=np.intp)
        renumber[used] = np.arange(len(used))
        codes.append(renumber[positions])
    return pd.MultiIndex(
        levels=[pd.Index(levels[0], dtype=object), levels[1]], codes=codes,
        names=["order_book_id", time_name], verify_integrity=False)


def _frame(store, cells, data, time_name="date", index=None):
    """The long frame of ``cells`` indexed by (order_book_id, date): ``data`` maps a
    column name to its values, or is (names, a float block of one row per name).
    ``index``, the cells' own index built before, is handed out as a new object."""
    if not len(cells):
        return None
    index = _long_index(store, cells, time_name) if index is None else index._view()
    if isinstance(data, tuple):
        names, block = data
        # the one float block pandas would gather the columns into
        return pd.DataFrame(block.T, index=index, columns=names, copy=False)
    return pd.DataFrame(data, index=index)


def _long_frame(store, rows, cols, mask, columns, time_name="date", cells=None):
    """Long frame indexed by (order_book_id, date), instrument-major, from
    (rows x cols) arrays; ``mask`` selects the cells that become rows (or
    ``cells``, (cells, their index) from ``_listed_cells``, give them)."""
    index = None
    if cells is None:
        cells = _Cells(rows, cols, mask)
    else:
        cells, index = cells
    if not len(cells):
        return None
    return _frame(store, cells, {name: cells.of_block(values) for name, values in columns.items()},
                  time_name, index)


def _recent(store, name, key, build, size=8):
    """``build()``, kept by the store for the last ``size`` keys asked of ``name``."""
    recent = store._cached(("recent", name), dict)
    with store._lock:
        if key in recent:
            recent[key] = value = recent.pop(key)
            return value
    value = build()
    with store._lock:
        recent[key] = value
        while len(recent) > size:
            del recent[next(iter(recent))]
    return value


def _listed_cells(store, rows, cols, skip_suspended=False):
    """(cells, their long index) of the listed days of ``cols`` over ``rows``, the
    suspended ones left out with ``skip_suspended``. Every evaluation of a factor
    asks the same span of the same instruments: kept by the store for the last
    few asked."""
    def build():
        mask = store.listed()[rows[0]:rows[1], cols]
        if skip_suspended:
            mask = mask & ~store.suspended()[rows[0]:rows[1], cols]
        cells = _Cells(rows, cols, mask)
        return cells, (_long_index(store, cells) if len(cells) else None)

    return _recent(store, "listed_cells", (rows, cols.tobytes(), bool(skip_suspended)), build, size=4)


# prices ------------------------------------------------------------------------
def _bars(store, fields, adjust_type, cells):
    """Each field's bars on ``cells``, adjusted: (fields, float block) when every bar
    table is float, else a dict of arrays."""
    adj = []

    def factor():
        # the adjustment of each cell, read once for every field that needs it
        if not adj:
            adj.append(cells.adjustment(store, adjust_type.startswith("pre")))
        return adj[0]

    def adjusted(field, out=None):
        values = cells.of_table(store.bar(field), out)
        if adjust_type == "none" or field in ("total_turnover", "num_trades"):
            op = None
        elif field == "volume":
            op = np.divide if adjust_type.endswith("_volume") else None
        else:
            op = np.multiply
        if op is None:
            return values
        return op(values, factor(), out=out)

    if len(fields) > 1 and all(store.bar(f).dtype == np.float64 for f in fields):
        block = np.empty((len(fields), len(cells)))
        for k, field in enumerate(fields):
            adjusted(field, block[k])
        return list(fields), block
    return {f: adjusted(f) for f in fields}


def get_price(order_book_ids, start_date=None, end_date=None, frequency="1d", fields=None,
              adjust_type="pre", skip_suspended=False, expect_df=False):
    """Bars of ``order_book_ids`` from ``start_date`` to ``end_date``, both included.

    ``adjust_type``: "none", "pre", "post" (prices adjusted, volume not), or
    "pre_volume"/"post_volume" (volume adjusted too). With ``expect_df`` the
    result is a frame indexed by (order_book_id, date) ("datetime" for "1m" and
    "tick"), one column per field; otherwise one code and one field give a
    Series by date, one code a frame of dates x fields, one field a frame of
    dates x codes. None when there is no bar in the range.
    """
    _check_flags(skip_suspended=skip_suspended, expect_df=expect_df)
    if frequency not in FREQUENCIES:
        raise ValueError(f"frequency must be one of {list(FREQUENCIES)}, got {frequency!r}")
    if adjust_type not in ADJUST_TYPES:
        raise ValueError(f"adjust_type must be one of {list(ADJUST_TYPES)}, got {adjust_type!r}")
    store = _store.current()
    codes, single_code = _codes(order_book_ids)
    if frequency != "1d":
        from tessavo._intraday import intraday
        df, names, single_field = intraday(store, codes, start_date, end_date, frequency, fields, adjust_type)
        if df is None or expect_df:
            return df
        return _shape(df, names, single_code, single_field)
    if fields is None:
        fields = list(BAR_FIELDS)
    fields, single_field = _names(fields, "fields", BAR_FIELDS)
    rows = _rows(store, start_date, end_date)

    def answer():
        cells, index = _listed_cells(store, rows, _columns(store, codes), skip_suspended)
        df = _frame(store, cells, _bars(store, fields, adjust_type, cells), index=index) if len(cells) else None
        if df is None or expect_df:
            return df
        return _shape(df, fields, single_code, single_field)

    if len(codes) > 1:
        return answer()
    # one instrument's bars (a question asked again and again, such as the check
    # that the latest day's volume is in) are small: kept, and handed out as copies
    key = (tuple(codes), rows, tuple(fields), single_field, adjust_type, bool(skip_suspended),
           bool(expect_df), single_code)
    df = _recent(store, "get_price", key, answer)
    return None if df is None else df.copy()


def _shape(df, fields, single_code, single_field):
    """The wide forms of a long price frame: a Series or a frame by date."""
    if single_code:
        df = df.droplevel("order_book_id")
        return df[fields[0]] if single_field else df
    if single_field:
        return df[fields[0]].unstack("order_book_id")
    return df


# factors -----------------------------------------------------------------------
def _universe_mask(store, universe, rows, cols):
    if universe is None or (isinstance(universe, str) and universe == "all"):
        return None
    comps = store.index_compositions(universe)
    if comps is None:
        raise ValueError(f"unknown universe: {universe!r}")
    lo, hi = rows
    days = store.days[lo:hi]
    mask = np.zeros((hi - lo, len(cols)), dtype=bool)
    where = {c: k for k, c in enumerate(store.ids[cols])}
    eff, members = comps
    slot = np.searchsorted(eff, days, "right") - 1
    for k in np.unique(slot):
        if k < 0:
            continue
        hit = [where[c] for c in members[k] if c in where]
        mask[np.ix_(slot == k, hit)] = True
    return mask


def get_factor(order_book_ids, factor, start_date=None, end_date=None, universe=None,
               expect_df=False):
    """Daily values of the field(s) ``factor``.

    With ``expect_df`` a frame indexed by (order_book_id, date), one column per
    name; otherwise one name gives a frame of dates x codes. ``universe`` (an
    index code) keeps the instruments that are its members on some date of
    the range, with all their rows. None when there
    is no row.
    """
    _check_flags(expect_df=expect_df)
    store = _store.current()
    try:
        names, single = _names(factor, "factor", _factor_names(store))
    except ValueError as exc:
        store.explain_unknown_factor(exc)
        raise
    codes, _ = _codes(order_book_ids)
    rows = _rows(store, start_date, end_date)
    cols = _columns(store, codes)
    mask = cells = None
    umask = _universe_mask(store, universe, rows, cols)
    if umask is not None:
        # Whole series of every instrument that is a member on some day of the
        # range: dropping the days before it joined would cut window history.
        mask = store.listed()[rows[0]:rows[1], cols] & umask.any(axis=0)
    else:
        cells = _listed_cells(store, rows, cols)
    lo, hi = rows
    columns = {n: _factor_table(store, n)[lo:hi, cols] for n in names}
    df = _long_frame(store, rows, cols, mask, columns, cells=cells)
    if df is None or expect_df or not single:
        return df
    return df[names[0]].unstack("order_book_id")


def _factor_names(store):
    """The store's fields, and the prices as traded (``close_unadjusted``, ...)
    over the bars it holds: every name ``Factor`` reads."""
    names = store.factor_names()
    return names | {name for name, bar in UNADJUSTED_FIELDS.items() if bar in names}


def _factor_table(store, name):
    bar = UNADJUSTED_FIELDS.get(name)
    return store.factor(name) if bar is None else store.bar(bar)


def get_all_factor_names():
    """Names of every field that ``get_factor`` serves, and so ``Factor``
    reads (the prices as traded among them), sorted."""
    return sorted(_factor_names(_store.current()))


def get_style_factor_exposure(order_book_ids, start_date, end_date, factors=None):
    """Style-factor exposures: a frame indexed by (order_book_id, date), one column
    per style factor (all of them when ``factors`` is None); None without rows."""
    store = _store.current()
    names, _ = _names(list(STYLE_FACTORS) if factors is None else factors, "factors",
                      STYLE_FACTORS)
    codes, _ = _codes(order_book_ids)
    rows = _rows(store, start_date, end_date)
    cols = _columns(store, codes)
    mask = store.listed()[rows[0]:rows[1], cols]
    lo, hi = rows
    columns = {n: store.style(n)[lo:hi, cols] for n in names}
    mask = mask & np.isfinite(np.stack(list(columns.values()))).any(axis=0)
    return _long_frame(store, rows, cols, mask, columns)


# instruments ---------------------------------------------------------------------
class _Instrument:
    """One instrument record."""

    __slots__ = ("order_book_id", "symbol", "type", "exchange", "listed_date",
                 "de_listed_date")

    def __init__(self, **fields):
        for key in self.__slots__:
            setattr(self, key, fields[key])

    def __repr__(self):
        inner = ", ".join(f"{k}={getattr(self, k)!r}" for k in self.__slots__)
        return f"Instrument({inner})"

    def __eq__(self, other):
        return isinstance(other, _Instrument) and all(
            getattr(self, k) == getattr(other, k) for k in self.__slots__)

    __hash__ = None


def _record(row):
    return _Instrument(**{k: row[k] for k in _Instrument.__slots__})


def instruments(order_book_ids):
    """The record of one code (None if unknown), or a list of records of the known codes."""
    store = _store.current()
    codes, single = _codes(order_book_ids)
    table = store.instruments
    found = [_record(table.iloc[store.pos[c]]) for c in codes if c in store.pos]
    if single:
        return found[0] if found else None
    return found


def all_instruments(type=None, date=None):
    """Every instrument (of ``type``, "CS" stocks or "INDX" indices) as a frame;
    with ``date``, only those listed and not de-listed on that date."""
    store = _store.current()
    table = store.instruments
    types = None if type is None else ([type] if isinstance(type, str) else list(type))
    day = None if date is None else str(to_day(date))

    def answer():
        keep = np.ones(len(table), dtype=bool)
        if types is not None:
            keep &= table["type"].isin(types).to_numpy()
        if day is not None:
            listed = table["listed_date"].to_numpy(dtype=object)
            gone = table["de_listed_date"].to_numpy(dtype=object)
            keep &= np.array([ld <= day and (dd == "0000-00-00" or dd > day)
                              for ld, dd in zip(listed, gone)], dtype=bool)
        return table[keep].reset_index(drop=True)

    if types is not None and not all(isinstance(t, str) for t in types):
        return answer().copy()
    # kept for the last few questions (the latest day's instruments are asked often)
    key = (None if types is None else tuple(types), day)
    return _recent(store, "all_instruments", key, answer).copy()


# indices -------------------------------------------------------------------------
def _slot_members(store, codes):
    """One composition's members: (codes, store positions, the days on which a
    member's listing starts or ends, member tuples by count of those days passed)."""
    def build():
        first, last = store.listing_bounds()
        pos = np.array([store.pos[c] for c in codes], dtype=np.int64)
        changes = np.unique(np.concatenate([first[pos], last[pos]]))
        return codes, pos, changes, {}
    # keyed by the list's id: the entry holds the list, so the id stays its own
    return store._cached(("index members", id(codes)), build)


def _member_lists(store, comps, days):
    """A fresh list of the members listed on each of ``days`` (datetime64[D])."""
    distinct, which = _member_runs(store, comps, days)
    return list(map(list, map(distinct.__getitem__, which)))


def _member_runs(store, comps, days):
    """(the distinct member tuples, which of them each of ``days`` has)."""
    eff, members = comps
    slots = np.searchsorted(eff, days, "right") - 1
    distinct = [()]
    which = np.zeros(len(days), dtype=np.intp)
    for k in np.unique(slots).tolist():
        if k < 0:
            continue
        at = np.flatnonzero(slots == k)
        codes, pos, changes, kept = _slot_members(store, members[k])
        # days between two listing changes have the same members: one tuple for them
        passed = np.searchsorted(changes, days[at], "right")
        for j in np.unique(passed).tolist():
            on = at[passed == j]
            found = kept.get(j)
            if found is None:
                first, last = store.listing_bounds()
                day = days[on[0]]
                keep = (first[pos] <= day) & (day < last[pos])
                found = kept.setdefault(j, tuple(c for c, listed in zip(codes, keep) if listed))
            which[on] = len(distinct)
            distinct.append(found)
    return distinct, which.tolist()


def _members_on(store, comps, day):
    return _member_lists(store, comps, np.array([day], dtype="datetime64[D]"))[0]


def index_components(order_book_id, date=None, start_date=None, end_date=None):
    """Members of the index ``order_book_id``.

    With ``start_date``/``end_date``: a dict from each trading date of the range
    (a ``pd.Timestamp``) to the list of members on it. Otherwise the list of
    members on ``date`` (default: the last day with data), or None when none
    are known.
    """
    store = _store.current()
    comps = store.index_compositions(order_book_id)
    if start_date is not None or end_date is not None:
        if comps is None:
            raise ValueError(f"unknown index: {order_book_id!r}")
        start = to_day(start_date if start_date is not None else end_date, "start_date")
        end = to_day(end_date if end_date is not None else start_date, "end_date")
        cal = store.calendar
        lo, hi = int(np.searchsorted(cal, start, "left")), int(np.searchsorted(cal, end, "right"))
        # the same span is asked for by every evaluation over it
        distinct, which = _recent(store, "index_components", (order_book_id, lo, hi),
                                  lambda: _member_runs(store, comps, cal[lo:hi]))
        return dict(zip(stamps(cal)[lo:hi], map(list, map(distinct.__getitem__, which))))
    if comps is None:
        return None
    day = to_day(date) if date is not None else (store.days[-1] if len(store.days) else None)
    if day is None:
        return None
    members = _members_on(store, comps, day)
    return members or None


def _index_change_records(store, index_name, start_date, end_date):
    comps = store.index_compositions(index_name)
    if comps is None:
        return []
    start, end = to_day(start_date, "start_date"), to_day(end_date, "end_date")
    eff, _ = comps
    out = []
    for d in eff[(eff >= start) & (eff <= end)]:
        out.append({"trade_date": pd.Timestamp(d), "index_name": index_name,
                    "component_ids": _members_on(store, comps, d)})
    return out


# industries ----------------------------------------------------------------------
def _industry_on(store, source, day):
    """The latest record of each instrument on ``day`` (a frame by order_book_id)
    and the row of each instrument in it."""
    table = store.industry_records(source)
    ts = pd.Timestamp(day)
    version = None
    if source == "sws":
        version = 1 if ts <= _SWS_BANDS[0] else (2 if ts <= _SWS_BANDS[1] else 3)
    # the answer changes only on a record's start date: one table per span between them
    starts = store._cached(("industry_starts", source),
                           lambda: np.unique(table["start_date"].to_numpy()))
    slot = int(np.searchsorted(starts, ts.to_datetime64(), "right"))

    def build():
        current = table if version is None else table[table["version"] == version]
        current = current[current["start_date"] <= ts]
        current = current.drop_duplicates("order_book_id", keep="last").set_index("order_book_id")
        return current, {c: k for k, c in enumerate(current.index)}

    return store._cached(("industry_on", source, version, slot), build)


def get_instrument_industry(order_book_ids, source="citics", level=1, date=None):
    """First-level industry of each code on ``date`` (default: the last day with
    data): a frame indexed by order_book_id with "first_industry_code" and
    "first_industry_name"; codes without an industry that day are absent."""
    if source not in INDUSTRY_SOURCES:
        raise ValueError(f"source must be one of {list(INDUSTRY_SOURCES)}, got {source!r}")
    if isinstance(level, (bool, np.bool_, str)):
        # True == 1, and a text is no level
        raise ValueError(f"level must be a number, got {level!r} of type {type(level).__name__}; "
                         "only first-level industries are served (level=1)")
    if level != 1:
        raise ValueError(f"only first-level industries are served, got level={level!r}")
    store = _store.current()
    codes, _ = _codes(order_book_ids)
    day = to_day(date) if date is not None else store.days[-1]

    def answer():
        current, row_of = _industry_on(store, source, day)
        first, last = store.listing_bounds()
        at = np.array([row_of.get(c, -1) for c in codes], dtype=np.intp)
        pos = np.array([store.pos.get(c, -1) for c in codes], dtype=np.intp)
        ok = (at >= 0) & (pos >= 0)
        ok[ok] = (first[pos[ok]] <= day) & (day < last[pos[ok]])
        rows = at[ok]
        fields = ("first_industry_code", "first_industry_name")
        return pd.DataFrame(
            {f: pd.array(current[f].to_numpy()[rows], dtype=current[f].dtype) for f in fields},
            index=pd.Index(current.index.to_numpy()[rows], dtype=current.index.dtype,
                           name="order_book_id"))

    # kept for the last few questions (an evaluation asks the same one per node)
    return _recent(store, "instrument_industry", (source, day, tuple(codes)), answer).copy()


def _industry_records(store, source, name_column):
    table = store.industry_records(source)
    out = []
    for row in table.itertuples(index=False):
        rec = {name_column: row.first_industry_name, "order_book_id": row.order_book_id,
               "start_date": row.start_date}
        if source == "sws":
            rec["index_code"] = row.first_industry_code
            rec["version"] = int(row.version)
        else:
            rec["first_industry_code"] = row.first_industry_code
        out.append(rec)
    return out


# status --------------------------------------------------------------------------
def _status_days(store, flags, order_book_ids, start_date, end_date):
    codes, _ = _codes(order_book_ids)
    lo, hi = _rows(store, start_date, end_date)
    dates = store._cached(("day_ints",), lambda: np.array(
        [int(d.strftime("%Y%m%d")) for d in store.day_index], dtype=np.int64))
    pos = np.array([store.pos.get(c, -1) for c in codes], dtype=np.intp)
    block = flags[lo:hi][:, np.where(pos >= 0, pos, 0)] & (pos >= 0)[None, :]
    out = {c: [] for c in codes}
    cols, rows = np.nonzero(block.T)
    days = dates[lo:hi]
    for j, t in zip(cols.tolist(), rows.tolist()):
        out[codes[j]].append(int(days[t]))
    return out
