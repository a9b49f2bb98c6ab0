"""Long (order_book_id, date) answers of the data client laid out as dates x instruments.

``unstack(series, index)`` gives what ``series.unstack("order_book_id")``
(then ``.reindex(index)`` when an index is given) gives, by scattering the
values straight into place from the MultiIndex codes instead of sorting the
whole answer. ``frames(df, fields, index)`` does it for several columns of one
answer, which share where their values go. Anything it is not sure of (other
index shapes, repeated pairs, other value types) goes through pandas itself.
"""
import numpy as np
import pandas as pd

# value types scattered here: floats keep theirs, integers stay integers only
# when every cell has a value (pandas' unstack makes them float64 otherwise)
_FLOATS = (np.dtype(np.float64), np.dtype(np.float32))


def _positions(codes, size):
    """The level values in use, in pandas' order, and each level value's position
    among them (-1 unused).

    pandas drops unused level values first: a level that has some keeps the
    order in which its values first appear, a level without keeps its order.
    """
    counts = np.bincount(codes, minlength=size)
    if counts.min() > 0:
        return np.arange(size), None
    _, first = np.unique(codes, return_index=True)
    used = codes[np.sort(first)]
    position = np.full(size, -1, dtype=np.intp)
    position[used] = np.arange(len(used))
    return used, position


class _Layout:
    """Where the rows of one long answer go in its (dates x instruments) frame,
    the frame's values held column after column."""

    def __init__(self, mi, index):
        instruments, dates = (np.asarray(c, dtype=np.intp) for c in mi.codes)
        used_cols, col_of = _positions(instruments, len(mi.levels[0]))
        cols = instruments if col_of is None else col_of[instruments]
        self.ncols = ncols = len(used_cols)
        self.columns = mi.levels[0].take(used_cols).rename(mi.names[0])
        self._size = len(dates)
        self.given = index is not None
        self._dates, self._ndates = dates, len(mi.levels[1])
        if index is None:
            used_rows, row_of = _positions(dates, len(mi.levels[1]))
            self.nrows = nrows = len(used_rows)
            self.index = mi.levels[1].take(used_rows).rename(mi.names[1])
            rows = dates if row_of is None else row_of[dates]
        else:
            self.nrows = nrows = len(index)
            self.index = index
            row_of = index.get_indexer(mi.levels[1])
            # the answer's dates are often the index itself
            rows = dates if np.array_equal(row_of, np.arange(len(row_of))) else row_of[dates]
        self.inside = None
        key = None
        if index is not None and rows.min() < 0:
            # pairs on dates outside the index still count as pairs for pandas
            key = cols * self._ndates + dates
            self.inside = rows >= 0
            cols, rows = cols[self.inside], rows[self.inside]
        flat = cols * nrows + rows
        steps = np.diff(flat)
        # a repeated pair: pandas refuses it (ascending positions cannot repeat)
        check = steps if key is None else np.diff(key)
        if not (check > 0).all():
            ordered = np.sort(flat if key is None else key)
            if (ordered[1:] == ordered[:-1]).any():
                raise _Repeated
        self.flat = flat
        self.full = len(flat) == nrows * ncols
        self.runs = None
        if len(flat):
            # the values as runs of consecutive cells, when they come so
            breaks = np.flatnonzero(steps != 1) + 1
            if len(breaks) < len(flat) // 64:
                starts = np.concatenate(([0], breaks))
                ends = np.concatenate((breaks, [len(flat)]))
                self.runs = list(zip(starts.tolist(), ends.tolist(), flat[starts].tolist()))

    def _integers_kept(self):
        # unstack fills every pair of used dates and instruments, reindex adds no row
        if not self.full:
            return False
        used_dates = np.count_nonzero(np.bincount(self._dates, minlength=self._ndates))
        return self._size == used_dates * self.ncols

    def frame(self, values):
        """The frame of one column of the answer, or None for other value types."""
        if values.dtype in _FLOATS:
            dtype = values.dtype
        elif values.dtype.kind == "i":
            dtype = values.dtype if self._integers_kept() else np.dtype(np.float64)
        else:
            return None
        if self.inside is not None:
            values = values[self.inside]
        size = self.nrows * self.ncols
        out = np.empty(size, dtype) if self.full else np.full(size, np.nan, dtype)
        if self.runs is None:
            out[self.flat] = values
        else:
            for start, end, at in self.runs:
                out[at:at + end - start] = values[start:end]
        # one block, column-major as pandas keeps it: framed without a copy; a given
        # index is the frame's own, as reindex leaves it, the others new objects
        index = self.index if self.given else self.index._view()
        return pd.DataFrame(out.reshape(self.ncols, self.nrows).T, index=index,
                            columns=self.columns._view(), copy=False)


class _Repeated(Exception):
    pass


def _layout(mi, index):
    if (not isinstance(mi, pd.MultiIndex) or mi.nlevels != 2 or len(mi) == 0
            or mi.names[0] != "order_book_id" or mi.names[1] == "order_book_id"):
        return None
    if index is not None and not index.is_unique:
        return None
    if any(len(c) and c.min() < 0 for c in mi.codes):
        return None
    try:
        return _Layout(mi, index)
    except _Repeated:
        return None


def _pandas(series, index):
    frame = series.unstack("order_book_id")
    return frame if index is None else frame.reindex(index)


def frames(df, fields, index=None):
    """``{field: unstack(df[field], index)}``, the positions worked out once for all."""
    out = {}
    layout = False
    for field in fields:
        series = df[field]
        frame = None
        if type(series) is pd.Series:
            if layout is False:
                layout = _layout(df.index, index)
            if layout is not None:
                frame = layout.frame(series.to_numpy())
        out[field] = _pandas(series, index) if frame is None else frame
    return out


def unstack(series, index=None):
    if type(series) is pd.Series:
        layout = _layout(series.index, index)
        if layout is not None:
            frame = layout.frame(series.to_numpy())
            if frame is not None:
                return frame
    return _pandas(series, index)
