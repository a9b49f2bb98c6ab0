"""The engine's tree helpers in velmora.utils, and the frames read and built
from pandas' blocks in velmora._frames."""
import numpy as np
import pandas as pd
import pytest

from velmora.fix import FixedFactor
from velmora.func import EMA_CN, REF, SMA_CN, ZELVO
from velmora.interface import UserDefinedLeafFactor
from velmora.leaf import Factor
from velmora.manteru import RANK, CS_REGRESSION_RESIDUAL, UnaryCrossSectionalFactor
from velmora.utils import get_fixed_order_book_ids, get_leaves, is_manteru, leaves_and_fixed_codes, use_zelvo
from velmora._frames import float_frame, rows_frame

CLOSE, OPEN, VOL, PE = Factor("close"), Factor("open"), Factor("volume"), Factor("pe_ratio")
USER = UserDefinedLeafFactor("u", lambda *a: None)


@pytest.mark.parametrize("make, expected", [
    (lambda: CLOSE, [CLOSE]),
    (lambda: CLOSE / OPEN + CLOSE, [CLOSE, OPEN]),
    (lambda: 1 + REF(PE, 3) * USER, [PE, USER]),
    (lambda: RANK(CLOSE * VOL) - OPEN, [CLOSE, VOL, OPEN]),
    (lambda: CS_REGRESSION_RESIDUAL(CLOSE, RANK(PE), OPEN), [CLOSE, PE, OPEN]),
    (lambda: FixedFactor(CLOSE / VOL, "000300.XSHG") + PE, [CLOSE, VOL, PE]),
    (lambda: FixedFactor(RANK(OPEN), "A") * FixedFactor(USER, "B"), [OPEN, USER]),
])
def test_get_leaves(make, expected):
    leaves = get_leaves(make())
    assert sorted(map(repr, leaves)) == sorted(map(repr, expected))
    # each leaf once, and the collection can be walked again
    assert len(leaves) == len(set(leaves)) == len(list(leaves))


@pytest.mark.parametrize("make, expected", [
    (lambda: CLOSE, False),
    (lambda: REF(CLOSE, 3) + 1, False),
    (lambda: EMA_CN(CLOSE, 12), True),
    (lambda: SMA_CN(REF(CLOSE, 1), 3, 1) - CLOSE, True),
    (lambda: ZELVO(CLOSE, VOL / (VOL + 1)), True),
    (lambda: FixedFactor(EMA_CN(CLOSE, 5), "A") + REF(CLOSE, 2), True),
    (lambda: RANK(EMA_CN(CLOSE, 5)) + REF(CLOSE, 2), True),
    (lambda: RANK(REF(CLOSE, 5)), False),
    # a cross-section met twice, the kernel in a later branch only
    (lambda: (lambda r: r * r + RANK(r + EMA_CN(CLOSE, 5)))(RANK(CLOSE)), True),
    (lambda: (lambda r: r * FixedFactor(r, "A") - r)(RANK(REF(CLOSE, 5))), False),
])
def test_use_zelvo(make, expected):
    assert use_zelvo(make()) is expected


def test_is_manteru():
    rank = RANK(CLOSE)
    assert is_manteru(rank)
    assert is_manteru(UnaryCrossSectionalFactor(lambda df: df, CLOSE))
    assert is_manteru(CS_REGRESSION_RESIDUAL(CLOSE, OPEN))
    for node in (CLOSE, rank + 1, FixedFactor(rank, "A"), 1.0):
        assert not is_manteru(node)


@pytest.mark.parametrize("make, requested, expected", [
    (lambda: CLOSE, ["A"], []),
    (lambda: FixedFactor(CLOSE, "X") + FixedFactor(OPEN, "Y"), ["A"], ["X", "Y"]),
    (lambda: FixedFactor(CLOSE, "X") - FixedFactor(OPEN, "X"), ["A"], ["X"]),
    (lambda: FixedFactor(CLOSE, "A") / CLOSE, ["A", "B"], []),
    (lambda: RANK(CLOSE - FixedFactor(CLOSE, "X")), ["A"], ["X"]),
])
def test_get_fixed_order_book_ids(make, requested, expected):
    out = get_fixed_order_book_ids(make(), requested)
    assert isinstance(out, list)
    assert sorted(out) == sorted(expected)


@pytest.mark.parametrize("make, leaves, codes", [
    (lambda: CLOSE / OPEN + CLOSE, [CLOSE, OPEN], []),
    (lambda: FixedFactor(CLOSE, "X") * FixedFactor(RANK(OPEN - FixedFactor(VOL, "Y")), "X") + PE,
     [CLOSE, OPEN, VOL, PE], ["X", "Y"]),
    (lambda: FixedFactor(FixedFactor(USER, "Y"), "X") - REF(PE, 2), [USER, PE], ["X", "Y"]),
])
def test_leaves_and_fixed_codes_in_one_walk(make, leaves, codes):
    tree = make()
    got_leaves, got_codes = leaves_and_fixed_codes(tree)
    assert sorted(map(repr, got_leaves)) == sorted(map(repr, leaves)) and len(got_leaves) == len(leaves)
    assert sorted(got_codes) == codes
    assert get_leaves(tree) == got_leaves
    assert get_fixed_order_book_ids(tree, ["Y", "A"]) == [c for c in got_codes if c != "Y"]


DATES = pd.date_range("2024-01-01", periods=6)
CODES = pd.Index(["A", "B", "C"])


@pytest.mark.parametrize("values, index, columns", [
    (np.arange(18.0).reshape(6, 3), DATES, CODES),
    (np.asfortranarray(np.arange(18.0).reshape(6, 3)), DATES, CODES),
    (np.arange(36.0).reshape(6, 6)[:, ::2], DATES, CODES),
    (np.full((6, 3), np.nan), DATES, pd.Index(["A", "A", "B"])),
    (np.empty((0, 3)), DATES[:0], CODES),
    # not a float matrix of the labels' shape: the constructor decides (and raises)
    (np.arange(18).reshape(6, 3), DATES, CODES),
    (np.arange(18.0).reshape(6, 3), DATES, ["A", "B", "C"]),
    (np.arange(18.0).reshape(6, 3), DATES[:5], CODES),
])
def test_float_frame_is_the_constructors_frame(values, index, columns):
    try:
        expected = pd.DataFrame(values, index=index, columns=columns, copy=False)
    except ValueError as error:
        with pytest.raises(ValueError, match=str(error)[:20]):
            float_frame(values, index, columns)
        return
    frame = float_frame(values, index, columns)
    pd.testing.assert_frame_equal(frame, expected)
    assert np.shares_memory(frame.to_numpy(), values) == np.shares_memory(expected.to_numpy(), values)
    # the frame works as any other: written, reduced
    if len(frame):
        frame.iloc[0, 0] = -1.0
        assert values[0, 0] == -1.0
    assert frame.sum().shape == (len(frame.columns),)


def _cache_frame(blocks):
    frame = pd.DataFrame(np.arange(18.0).reshape(6, 3), index=DATES, columns=CODES)
    if blocks == 2:
        frame["D"] = np.arange(6.0)
    return frame


@pytest.mark.parametrize("blocks", [1, 2])
@pytest.mark.parametrize("rows", [slice(0, 6), slice(1, 4), slice(5, 6), slice(3, 3)])
def test_rows_frame_is_a_relabelled_row_slice(blocks, rows):
    frame = _cache_frame(blocks)
    kept = frame.copy()
    index = DATES[rows] + pd.Timedelta(hours=1)
    columns = pd.Index(list("wxyz")[:frame.shape[1]])
    part = rows_frame(frame, rows, index, columns)
    expected = frame.iloc[rows].set_axis(index, axis=0).set_axis(columns, axis=1)
    pd.testing.assert_frame_equal(part, expected)
    assert part.index is index and part.columns is columns
    # a write into either leaves the other as it was
    if len(part):
        part.iloc[0, 0] = -1.0
        pd.testing.assert_frame_equal(frame, kept)
        other = rows_frame(frame, rows, index, columns)
        frame.iloc[rows.start, 0] = -2.0
        pd.testing.assert_frame_equal(other, expected)


@pytest.mark.parametrize("change, index, columns", [
    (lambda f: f.attrs.update(source="cache"), DATES[1:4], CODES),
    (lambda f: f.flags.__setattr__("allows_duplicate_labels", False), DATES[1:4], CODES),
    (lambda f: None, DATES[1:3], CODES),
    (lambda f: None, DATES[1:4], CODES[:2]),
])
def test_rows_frame_leaves_other_frames_to_pandas(change, index, columns):
    frame = _cache_frame(1)
    change(frame)
    assert rows_frame(frame, slice(1, 4), index, columns) is None


def test_frames_from_blocks_checked_against_pandas(monkeypatch):
    from velmora import _frames

    # this pandas takes the quick road; one whose internals moved takes the public one
    assert _frames.BlockManager is not None and _frames._internals_agree()

    def moved(*args, **kwargs):
        raise TypeError("moved")

    monkeypatch.setattr(_frames, "new_block_2d", moved)
    assert not _frames._internals_agree()


@pytest.mark.parametrize("reads", [
    lambda df: None,                                            # no block found
    lambda df: df.to_numpy().T.copy(),                          # other values than the frame's
])
def test_blocks_read_are_checked_against_pandas(monkeypatch, reads):
    from velmora import _frames

    monkeypatch.setattr(_frames, "one_float_block", reads)
    assert not _frames._internals_agree()


def _public_road_cases():
    from velmora import manteru

    values = np.random.default_rng(5).standard_normal((6, 3))
    values[1, 2], values[4, 0] = np.nan, values[4, 1]  # a gap and a tie
    frame = pd.DataFrame(values, index=DATES, columns=CODES)
    yield "rank", lambda: manteru.rank(frame)
    yield "zscore", lambda: manteru.zscore(frame)
    yield "quantile", lambda: manteru.quantile(frame, 3)
    yield "float values", lambda: pd.DataFrame(_frames_module().float_values(frame))
    yield "float matrix", lambda: pd.DataFrame(_frames_module().float_matrix(frame))
    yield "built frame", lambda: _frames_module().float_frame(values, DATES, pd.Index(CODES))


def _frames_module():
    from velmora import _frames

    return _frames


@pytest.mark.parametrize("label, run", list(_public_road_cases()), ids=[c[0] for c in _public_road_cases()])
def test_the_public_road_gives_what_the_blocks_give(monkeypatch, label, run):
    # a pandas whose internals moved: no block is read or built, the same frames come out
    from velmora import _frames

    quick = run()
    monkeypatch.setattr(_frames, "BlockManager", None)
    assert _frames.one_float_block(_cache_frame(1)) is None
    assert _frames.rows_frame(_cache_frame(1), slice(1, 4), DATES[1:4], pd.Index(CODES)) is None
    pd.testing.assert_frame_equal(run(), quick, check_exact=True)


def test_the_engine_on_the_public_road(demo_panel, monkeypatch):
    # the same values from the plan, the cached context's row slices and the
    # cross-sections when every frame is read and built through pandas' API
    import tessavo
    from velmora import _frames
    from velmora.engine_v2 import CachedExecContext, execute_factor
    from velmora.manteru import CS_ZSCORE
    from velmora.rolling import MA

    d = dict(demo_panel, ids=[ob for ob in dict.fromkeys(demo_panel["ids"]) if ob != "999999.XSHE"])
    monkeypatch.setattr(CachedExecContext, "cache", {})
    monkeypatch.setattr(CachedExecContext, "initialized", False)
    CachedExecContext.init(d["ids"], tessavo.trading_date_offset(d["start"], -300), d["end"])
    tree = RANK(MA(CLOSE, 5) / OPEN) + CS_ZSCORE(VOL)

    def run():
        return [execute_factor(tree, d["ids"], d["start"], d["end"], sovrika_class=context)
                for context in (None, CachedExecContext)]

    quick = run()
    monkeypatch.setattr(_frames, "BlockManager", None)
    for got, want in zip(run(), quick):
        pd.testing.assert_frame_equal(got, want, check_exact=True)
