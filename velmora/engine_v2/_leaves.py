"""The leaves of a tree, and the values of its cross-sectional and
fixed-instrument nodes, as panels of an evaluation.

A frame of float64 values is gathered in one native step: each instrument's
values on its traded days, in date order, instrument after instrument. A leaf
that the context reads from CachedExecContext's cache is gathered once over
all the cached rows, for every context and evaluation, and each reads its
rows in place. Anything else is collected instrument by instrument as the
walk collects it (``get_factor_value``), and kept where it is what the walk
would hold.
"""
import numpy as np
import pandas as pd

from velmora.interface import LeafFactor
from velmora.fix import FixedFactor
from velmora._core import panel as _native
from ._panel import _Panel, _Unplannable
from velmora._frames import float_matrix
from ._request import _positions, _cached_rows, _shared


def leaf(ev, node):
    """The panel of a leaf, cross-sectional or fixed-instrument node."""
    sovrika = ev.sovrika
    value = sovrika._context[node]
    index = sovrika.index
    first = None
    if (not isinstance(value, pd.DataFrame) or isinstance(node, FixedFactor) or 0 in value.shape
            or not len(index) or _differs_from_dates(ev, value.index, index)):
        # collects and checks the node as the walk's first instrument does
        first = sovrika.get_factor_value(node, ev.ids[0])
        value = sovrika._context[node]
    shift = node.shift
    if isinstance(value, pd.DataFrame) and not isinstance(node, FixedFactor):
        panel = _gather_frame(ev, node, value, shift)
        if panel is not None:
            return panel
    if first is None:
        first = sovrika.get_factor_value(node, ev.ids[0])
    parts = [first] + [sovrika.get_factor_value(node, ob) for ob in ev.ids[1:]]
    return _Panel(ev.layout.join(parts, shift), shift)


def _gather_frame(ev, node, value, skip):
    """The panel of a leaf's frame, or None when its values are not float64."""
    matrix = float_matrix(value)
    if matrix is None:
        matrix, positions = ev.sovrika._matrix_of(node, value)
        if matrix.dtype != np.float64:
            return None
        cols = np.array([positions.get(ob, -1) for ob in ev.ids], dtype=np.int64)
    else:
        cols = None
    if matrix.shape[0] != ev.days.ndays or skip > ev.layout.shortest:
        raise _Unplannable
    if cols is None:
        panel = _cached_leaf(ev, node, value, matrix, skip)
        if panel is not None:
            return panel
        cols = _columns_of(ev, value)
    # instrument after instrument, each over its traded days in date order
    # a leaf's values serve other evaluations too; a cross-section's seldom do
    steps = ev.steps
    data = steps.add(steps.batch().gather(matrix, cols, ev.days, skip), node=not isinstance(node, LeafFactor))
    # leaf values are only read (see _dispatch._per_segment)
    data.flags.writeable = False
    return _Panel(data, skip)


def _cached_leaf(ev, node, value, matrix, skip):
    """The leaf read in place from its values over every row of the cache
    (gathered once for every context over these instruments), when its
    frame holds the cache's rows that the context's volumes do; else None."""
    traded = ev.traded
    rows = traded.rows
    if rows is None:
        return None
    found = _cached_rows(ev.sovrika, node, value, matrix)
    if found is None or found[2] != traded.lo or found[1].shape[0] != rows.days.ndays:
        return None
    source, whole, _ = found
    cols = _positions(value.columns, rows.unique)
    key = ("leaf", source, id(rows), cols.tobytes())
    data = _shared.get(key)
    if data is None:
        data = _native.gather(whole, cols, rows.days, 0)
        data.flags.writeable = False
        _shared.put(key, data, (value, rows))
    return _Panel(data, skip, ev.kept.begins(skip))


def _columns_of(ev, frame):
    """The column of each of the evaluation's instruments among a frame's labels."""
    # the frames of one evaluation mostly share their labels
    columns = frame.columns
    seen = ev.last_columns
    if seen is None or not (columns.is_(seen[0]) or columns.equals(seen[0])):
        seen = ev.last_columns = (columns, _positions(columns, ev.ids))
    return seen[1]


def _differs_from_dates(ev, labels, dates):
    """_last_differs, known for the context's own dates (the index of the
    frames it reads from the cache)."""
    if not (labels is dates or labels.is_(dates)):  # is_: a view of the same labels
        return _last_differs(labels, dates)
    seen = ev.last_dates
    if seen is None or seen[0] is not dates:
        seen = ev.last_dates = (dates, _last_differs(dates, dates))
    return seen[1]


_NAT = np.iinfo(np.int64).min


def _last_differs(labels, dates):
    """``labels[-1] != dates[-1]`` (both not empty), without making Timestamps
    where both hold dates of one unit."""
    if type(labels) is pd.DatetimeIndex and type(dates) is pd.DatetimeIndex and labels.dtype == dates.dtype:
        a, b = labels.asi8[-1], dates.asi8[-1]
        return a != b or a == _NAT  # NaT equals nothing
    return labels[-1] != dates[-1]
