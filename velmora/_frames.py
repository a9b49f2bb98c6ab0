"""Where velmora leans on pandas' internals, in one place.

Reading a frame's values and making a frame of them through pandas' public
API costs more than the work on them, for the frames the engine and the
cross-sectional operators pass around (one float64 block, column after
column). So these functions read and build blocks directly. One check at
import (``_internals_agree``) tries them against pandas' own: where pandas
has moved its internals, both reading and building take the public road,
with the same results.

Copy-on-write (always on from pandas 3) is the other fact of pandas leaned
on: a frame sliced from another copies itself before any write, so a slice
serves as a new frame (``SLICES_ARE_COPIES``).
"""
import numpy as np
import pandas as pd

try:
    from pandas._libs.internals import BlockPlacement
    from pandas.core.internals.blocks import new_block_2d
    from pandas.core.internals.managers import BlockManager
except ImportError:  # pragma: no cover - a pandas without these internals
    BlockManager = None

SLICES_ARE_COPIES = int(pd.__version__.split(".", 1)[0]) >= 3


def one_float_block(df):
    """The instruments x dates array of a frame held as one float64 block in
    column order (as the engine's frames are), else None."""
    if BlockManager is None:
        return None
    blocks = getattr(getattr(df, "_mgr", None), "blocks", ())
    if len(blocks) != 1:
        return None
    block = blocks[0]
    values = block.values
    if type(values) is not np.ndarray or values.dtype != np.float64 or values.ndim != 2:
        return None
    places = block.mgr_locs
    if not places.is_slice_like or places.as_slice != slice(0, values.shape[0], 1):
        return None
    return values


def float_values(df):
    """The dates x instruments values of a non-empty frame of float64 columns
    (read in place where pandas can), else None."""
    if type(df) is not pd.DataFrame or not df.shape[1]:
        return None
    block = one_float_block(df)
    if block is not None:
        return block.T
    if not (df.dtypes == np.float64).all():
        return None
    return df.to_numpy(dtype=np.float64, copy=False)


def float_matrix(frame):
    """A frame's values when they are float64 (read in place where pandas can,
    read-only), else None."""
    if not len(frame.columns):
        return None
    values = one_float_block(frame)
    if values is not None:
        # what to_numpy gives: the block's values as they lie, read-only
        matrix = values.T
        matrix.flags.writeable = False
        return matrix
    matrix = frame.to_numpy(copy=False)
    return matrix if matrix.dtype == np.float64 and matrix.ndim == 2 else None


def as_float_matrix(frame):
    """A frame's values as a writable float64 matrix, one column per instrument."""
    try:
        values = frame.to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError):
        values = frame.to_numpy(dtype=object)
    return np.asfortranarray(values)


def float_frame(values, index, columns):
    """``pd.DataFrame(values, index=index, columns=columns, copy=False)``: for a
    2-D float64 array on two Index objects of its shape, the frame is made
    straight from one block over ``values`` (the constructor's checks cost
    more than the frame)."""
    if (
        BlockManager is None
        or type(values) is not np.ndarray
        or values.dtype != np.float64
        or values.ndim != 2
        or not isinstance(index, pd.Index)
        or not isinstance(columns, pd.Index)
        or values.shape != (len(index), len(columns))
    ):
        return pd.DataFrame(values, index=index, columns=columns, copy=False)
    block = new_block_2d(values.T, BlockPlacement(slice(0, values.shape[1])))
    manager = BlockManager((block,), [columns, index], verify_integrity=False)
    return pd.DataFrame._from_mgr(manager, manager.axes)


def rows_frame(frame, rows, index, columns):
    """``frame.iloc[rows]`` relabelled ``index`` and ``columns`` (of its lengths),
    its values shared with the frame until either is written, as pandas shares
    them; the frame's own labels are never sliced. None where the frame carries
    attrs or flags to pass on."""
    if BlockManager is None or frame.attrs or not frame.flags.allows_duplicate_labels:
        return None
    manager = frame._mgr
    if manager.shape[0] != len(columns):
        return None
    blocks = tuple(block.slice_block_rows(rows) for block in manager.blocks)
    if any(block.shape[-1] != len(index) for block in blocks):
        return None
    manager = type(manager)(blocks, [columns, index], verify_integrity=False)
    return pd.DataFrame._from_mgr(manager, manager.axes)


def _internals_agree():
    """Whether the blocks read and the frames built above come out as pandas'
    own do (a pandas whose internals moved takes the public road instead of
    failing)."""
    try:
        values = np.arange(6.0).reshape(3, 2)
        index, columns = pd.date_range("2020-01-01", periods=3), pd.Index(["a", "b"])
        public = pd.DataFrame(values, index=index, columns=columns)
        whole = float_frame(values, index, columns)
        part = rows_frame(whole, slice(1, 3), index[1:], columns)
        block = one_float_block(public)
        return (whole.equals(public) and part is not None and part.equals(whole.iloc[1:3])
                and block is not None and np.shares_memory(block, public.to_numpy())
                and np.array_equal(block.T, public.to_numpy()))
    except Exception:  # noqa: BLE001 - any change of the internals
        return False


if BlockManager is not None and not _internals_agree():  # pragma: no cover
    BlockManager = None
