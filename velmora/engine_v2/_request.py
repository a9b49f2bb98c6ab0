"""What a request of the plan is worked out into, and what is shared
between requests.

A request is a list of instruments in one context. Its distinct codes, their
traded days (a ``_Traded``), the instruments among them with more traded
days than a shift (a ``_Kept``, with the layout of their segments in the
panel) and the column of each code among a frame's labels are worked out
once per context and kept in the context's caches (``_EngineCaches``).
Where a context's volumes are rows of CachedExecContext's cache, the traded
days over every row of it (a ``_Rows``) and a leaf's values over every row
are worked out once for every context and kept in one store (``_shared``),
checked against the cached frames they were read from.
"""
import threading

import numpy as np
import pandas as pd

from velmora.leaf import _Factor
from velmora._frames import float_matrix
from velmora._core import panel as _native
from .sovrika import CachedExecContext
from ._panel import _Unplannable
from velmora._memo import Memo, register


class _Layout:
    """Segment lengths of the panel and the index arithmetic on them."""

    def __init__(self, lengths):
        self.lengths = np.asarray(lengths, dtype=np.int64)
        self.shortest = int(self.lengths.min()) if len(self.lengths) else 0
        self._starts = {}

    def starts(self, k):
        """Segment boundaries of a node that consumed k values per segment."""
        s = self._starts.get(k)
        if s is None:
            s = np.zeros(len(self.lengths) + 1, dtype=np.int64)
            np.cumsum(self.lengths - k, out=s[1:])
            s.flags.writeable = False  # shared by every evaluation with this layout
            self._starts[k] = s
        return s

    def split(self, data, k):
        return np.split(data, self.starts(k)[1:-1])

    def join(self, parts, k):
        """The arrays of the segments (values k) one after the other, when each
        is the 1-D array of its segment's length and all share a dtype."""
        dtype = None
        for p, n in zip(parts, self.lengths):
            if type(p) is not np.ndarray or p.ndim != 1 or len(p) != n - k:
                raise _Unplannable
            if dtype is None:
                dtype = p.dtype
            elif p.dtype != dtype:
                raise _Unplannable
        return np.concatenate(parts)


class _Latest:
    """The latest entries, the latest used first, at most ``size`` of them. A
    change makes a new list: another thread may be reading the old one."""

    __slots__ = ("size", "entries")

    def __init__(self, size):
        self.size = size
        self.entries = []

    def first(self, entry):
        self.entries = [entry] + self.entries[:self.size - 1]

    def clear(self):
        self.entries = []

    def __len__(self):
        return len(self.entries)


# (labels, ids, positions) of the latest _positions calls: successive contexts
# over the same instruments hand out frames with equal labels, mostly views of
# the same ones
_last_positions = register(_Latest(16))


def _positions(columns, ids):
    """The column of each of ``ids`` among these labels (the first of repeated
    labels, -1 when absent)."""
    if type(ids) is list:
        last = _last_positions.entries
        # labels.is_: a view of the same labels (an Index's labels never change)
        for labels, known, positions in last:
            if columns.is_(labels) and (ids is known or ids == known):
                return positions
        for labels, known, positions in last:
            if (ids is known or ids == known) and columns.equals(labels):
                # known by identity next time
                _last_positions.first((columns, known, positions))
                return positions
    labels = columns.tolist()
    first = dict(zip(reversed(labels), range(len(labels) - 1, -1, -1)))
    positions = np.array([first.get(ob, -1) for ob in ids], dtype=np.int64)
    positions.flags.writeable = False
    if type(ids) is list:
        _last_positions.first((columns, list(ids), positions))
    return positions


class _Kept:
    """The instruments of a _Traded with more traded days than a shift: their
    codes, traded days, places among the _Traded's, the segments of the codes
    last requested, the layout of their segments and, over the rows of the
    cache, where each segment of a leaf begins (per values skipped)."""

    __slots__ = ("ids", "days", "picked", "segments", "layout", "traded", "_begins")

    def __init__(self, traded, keep):
        self.ids = [ob for ob, k in zip(traded.unique, keep) if k]
        self.days = traded.days if keep.all() else traded.days.select(keep)
        self.picked = np.flatnonzero(keep)
        self.segments = [None]
        self.layout = _Layout(self.days.counts)
        self.traded = traded
        self._begins = {}

    def begins(self, skip):
        begins = self._begins.get(skip)
        if begins is None:
            begins = self.traded.rows.begins(self.traded, self.picked, skip)
            begins.flags.writeable = False  # shared by every evaluation over these rows
            self._begins[skip] = begins
        return begins


class _Traded:
    """The distinct instruments of a request, their traded days (as
    ``get_mask_for`` gives them) and their counts; with ``rows``, those over
    rows [lo, lo + ndays) of the cache, where each instrument traded
    ``before`` days earlier."""

    __slots__ = ("unique", "days", "counts", "kept", "shifts", "rows", "lo", "before")

    def __init__(self, unique, days, rows=None, lo=None, before=None):
        self.unique = unique
        self.days = days
        self.counts = days.counts
        # keep flags -> their _Kept; shift -> the _Kept of the instruments
        # with more traded days (None: no such instrument)
        self.kept = {}
        self.shifts = {}
        self.rows = rows
        self.lo = lo
        self.before = before

    def over(self, shift):
        """The _Kept of the instruments with more traded days than ``shift``, or None."""
        try:
            return self.shifts[shift]
        except KeyError:
            pass
        keep = self.counts > shift
        kept = None
        if keep.any():
            key = keep.tobytes()
            kept = self.kept.get(key)
            if kept is None:
                kept = self.kept[key] = _Kept(self, keep)
        self.shifts[shift] = kept
        return kept


class _Rows:
    """The traded days of a request's instruments over every row of the
    cached volumes, shared by the contexts that read rows of them."""

    __slots__ = ("unique", "days", "starts", "windows")

    def __init__(self, unique, days):
        self.unique = unique
        self.days = days
        self.starts = np.zeros(len(unique) + 1, dtype=np.int64)
        np.cumsum(days.counts, out=self.starts[1:])
        self.windows = Memo(256)

    def window(self, lo, n):
        """The _Traded of rows [lo, lo + n)."""
        traded = self.windows.get((lo, n))
        if traded is None:
            days, before = self.days.window(lo, n)
            traded = self.windows.put((lo, n), _Traded(self.unique, days, self, lo, before))
        return traded

    def begins(self, traded, picked, skip):
        """Where the segments of the instruments ``picked`` from ``traded``
        begin, but their first ``skip`` values, in a panel over every row."""
        return self.starts[picked] + traded.before[picked] + skip


_uniques = Memo(16)


def _unique(codes):
    """``list(dict.fromkeys(codes))`` (a new list) for a tuple of codes; the
    contexts of one request ask with equal ones."""
    seen = _uniques.get(codes)
    if seen is None:
        seen = _uniques.put(codes, tuple(dict.fromkeys(codes)))
    return list(seen)


def _traded_days(sovrika, order_book_ids):
    """The _Traded of these instruments; once per context, its traded days
    worked out once for every context whose volumes are rows of the cache."""
    cache = sovrika._caches.traded
    key = tuple(order_book_ids)
    entry = cache.get(key)
    if entry is None:
        unique = _unique(key)
        volume = sovrika._volume_factor
        frame = sovrika._context[volume]
        matrix = float_matrix(frame)
        found = None if matrix is None else _cached_rows(sovrika, volume, frame, matrix)
        if found is not None:
            source, whole, lo = found
            positions = _positions(frame.columns, unique)
            shared = ("rows", source, key, positions.tobytes())
            rows = _shared.get(shared)
            if rows is None:
                rows = _Rows(unique, _native.traded(whole, positions))
                _shared.put(shared, rows, frame)
            entry = rows.window(lo, len(matrix))
        else:
            if matrix is not None:
                days = _native.traded(matrix, _positions(frame.columns, unique))
            else:
                matrix, positions = sovrika._matrix_of(volume, frame)
                traded = np.zeros((len(matrix), len(unique)), dtype=bool, order="F")
                for j, ob in enumerate(unique):
                    col = positions.get(ob)
                    if col is not None:
                        traded[:, j] = matrix[:, col] > 0
                days = _native.Traded(np.nonzero(traded.T)[1], traded.sum(axis=0), len(matrix))
            entry = _Traded(unique, days)
        cache[key] = entry
    return entry


class _Shared:
    """Values worked out from CachedExecContext's cache, shared by the
    contexts that read rows of it (each context's frames are row slices of
    the cached ones).

    A key names a cached frame by identity and the address of its values;
    ``frames`` keeps the cached frames and each entry the context's frame it
    was read from alive, so no other frame's values can take the address.
    pandas copies values that another frame also reads before writing into
    them, so the values a held frame reads never change. Every entry is
    dropped once a cached frame is seen replaced (a new ``init``) or moved,
    and the least recently used ones when they hold more than ``count``
    entries or more bytes than ``limit`` or, if more, twice the cached frames
    read (a leaf's values over every row are at most its cached frame's).
    """

    def __init__(self, limit, count):
        self.limit = limit
        self.count = count
        self._renew()

    def _renew(self):
        # a forked child starts empty, with a lock no thread of the parent holds
        self.lock = threading.Lock()
        self.entries = {}  # key -> (value, bytes, what the value is read from)
        self.size = 0
        self.frames = {}  # name -> (cached frame, address of its values, their bytes, the values)

    def source(self, name, frame, address, nbytes, values=None):
        """Drops every entry once the cached frame of ``name`` is not the one
        seen; ``values``: the frame's float values (at ``address``), kept."""
        with self.lock:
            seen = self.frames.get(name)
            if seen is not None and seen[0] is frame and seen[1] == address:
                return
            if seen is not None:
                self._empty()
            self.frames[name] = (frame, address, nbytes, values)

    def get(self, key):
        with self.lock:
            entry = self.entries.pop(key, None)
            if entry is None:
                return None
            self.entries[key] = entry  # the latest used
            return entry[0]

    def put(self, key, value, held):
        size = value.nbytes if isinstance(value, np.ndarray) else 0
        with self.lock:
            limit = max(self.limit, 2 * sum(seen[2] for seen in self.frames.values()))
            if size > limit:
                return
            old = self.entries.pop(key, None)
            if old is not None:
                self.size -= old[1]
            while self.entries and (self.size + size > limit or len(self.entries) >= self.count):
                self.size -= self.entries.pop(next(iter(self.entries)))[1]
            self.entries[key] = (value, size, held)
            self.size += size

    def clear(self):
        with self.lock:
            self._empty()

    def _empty(self):
        self.entries.clear()
        self.size = 0
        self.frames.clear()

    def __len__(self):
        """The entries and cached frames held."""
        return len(self.entries) + len(self.frames)


_shared = register(_Shared(limit=1 << 28, count=256))


def _cached_rows(sovrika, node, frame, matrix):
    """(key, values, first row) of the cached frame whose rows ``frame`` (the
    context's value of the leaf ``node``; ``matrix``, its float values) reads,
    or None when it reads other values."""
    if type(sovrika) is not CachedExecContext or type(node) is not _Factor:
        return None
    name = node.name
    # the cache the context started with
    cached = sovrika._cache.get(name)
    if type(cached) is not pd.DataFrame or not matrix.size:
        return None
    seen = _shared.frames.get(name)
    if seen is not None and seen[0] is cached and seen[3] is not None:
        # the values last read from this frame, kept alive with it: where
        # matrix reads rows of them, they are its values
        lo = _rows_within(seen[3], seen[1], matrix)
        if lo is not None:
            return (name, id(cached), seen[1]), seen[3], lo
    whole = float_matrix(cached)
    if whole is None:
        return None
    address = whole.__array_interface__["data"][0]
    lo = _rows_within(whole, address, matrix)
    if lo is None:
        return None
    _shared.source(name, cached, address, whole.nbytes, whole)
    return (name, id(cached), address), whole, lo


def _rows_within(whole, address, matrix):
    """The row of ``whole`` (its values at ``address``) from which ``matrix``
    reads its values, every one at the same place, or None."""
    if whole.strides != matrix.strides or whole.shape[1] != matrix.shape[1]:
        return None
    step = whole.strides[0]
    offset = matrix.__array_interface__["data"][0] - address
    if step <= 0 or offset % step:
        return None
    lo = offset // step
    if not 0 <= lo <= whole.shape[0] - matrix.shape[0]:
        return None
    return lo

