"""Long (order_book_id, date) answers of the data client laid out as dates x instruments.

``unstack(series, index)`` gives what ``series.unstack("order_book_id")``
(then ``.reindex(index)`` when an index is given) gives, by scattering the
values straight into place from the MultiIndex codes instead of sorting the
whole answer. Anything it is not sure of (other index shapes, repeated pairs,
other value types) goes through pandas itself.
"""
import numpy as np
import pandas as pd


def _positions(codes, size):
    """The level values in use, in pandas' order, and each code's position among them.

    pandas drops unused level values first: a level that has some keeps the
    order in which its values first appear, a level without keeps its order.
    """
    counts = np.bincount(codes, minlength=size)
    if counts.min() > 0:
        used = np.arange(size)
    else:
        _, first = np.unique(codes, return_index=True)
        used = codes[np.sort(first)]
    position = np.full(size, -1, dtype=np.int64)
    position[used] = np.arange(len(used))
    return used, position[codes]


def _fast(series, index):
    mi = series.index
    if (type(series) is not pd.Series or not isinstance(mi, pd.MultiIndex) or mi.nlevels != 2
            or mi.names[0] != "order_book_id" or mi.names[1] == "order_book_id"):
        return None
    values = series.to_numpy()
    if values.dtype.kind not in "fi" or len(values) == 0:
        return None
    instruments, dates = (np.asarray(c, dtype=np.int64) for c in mi.codes)
    if (instruments < 0).any() or (dates < 0).any():
        return None
    used_cols, cols = _positions(instruments, len(mi.levels[0]))
    if index is None:
        used_rows, rows = _positions(dates, len(mi.levels[1]))
        nrows = len(used_rows)
        row_index = mi.levels[1].take(used_rows).rename(mi.names[1])
    else:
        if not index.is_unique:
            return None
        rows = index.get_indexer(mi.levels[1])[dates]
        nrows = len(index)
        row_index = index
    ncols = len(used_cols)
    if np.bincount(dates * ncols + cols, minlength=len(mi.levels[1]) * ncols).max() > 1:
        return None  # a repeated pair: pandas refuses it
    inside = rows >= 0
    flat = (rows * ncols + cols)[inside]
    # integers stay integers only when every cell has a value
    dtype = values.dtype if values.dtype.kind == "i" and len(flat) == nrows * ncols else np.float64
    out = np.full(nrows * ncols, np.nan) if dtype == np.float64 else np.empty(nrows * ncols, dtype)
    out[flat] = values[inside]
    columns = mi.levels[0].take(used_cols).rename(mi.names[0])
    return pd.DataFrame(out.reshape(nrows, ncols), index=row_index, columns=columns)


def unstack(series, index=None):
    frame = _fast(series, index)
    if frame is not None:
        return frame
    frame = series.unstack("order_book_id")
    return frame if index is None else frame.reindex(index)
