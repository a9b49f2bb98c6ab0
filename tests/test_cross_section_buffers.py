"""Results of the native cross-sectional kernels: every cell written on each
call (their buffers are reused once Python frees them), none shared between
results alive at once, laid out as the engine's frames; and the frames they
take, one float block or several."""
import numpy as np
import pandas as pd
import pytest

from velmora import manteru
from velmora._frames import float_values
from velmora._core import cross_section


def _values(rows=40, cols=30, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols)) * 10.0 ** rng.integers(-3, 4, cols)
    x[rng.random((rows, cols)) < 0.2] = np.nan
    x[5] = np.nan
    x[7, ::4] = np.inf
    x[9] = 2.5
    return np.asfortranarray(x)


KERNELS = {
    "rank": lambda x: cross_section.rank(x, "average", True, True),
    "rank first": lambda x: cross_section.rank(x, "first", False, False),
    "scale": lambda x: cross_section.normalise(x, "scale", 2.0)[0],
    "zscore": lambda x: cross_section.normalise(x, "zscore", 1.0)[0],
    "quantile": lambda x: cross_section.quantile(x, np.linspace(0, 1, 4), True)[0],
    "neutralize": lambda x: cross_section.neutralize(x, np.arange(x.shape[1]) % 4),
    "fill": lambda x: cross_section.fill(x, np.arange(x.shape[1]) % 3),
}


@pytest.mark.parametrize("name", sorted(KERNELS))
def test_results_are_whole_and_their_own(name):
    kernel = KERNELS[name]
    x = _values()
    want = np.array(kernel(x))
    assert want.flags.f_contiguous
    kept = kernel(x)
    # results freed after being written over: the next ones still hold every cell
    for garbage in (7.0, np.nan, -0.0):
        spoilt = kernel(x)
        spoilt[...] = garbage
        del spoilt
        again = kernel(x)
        np.testing.assert_array_equal(again, want)
        assert np.array_equal(np.signbit(again), np.signbit(want))
        assert again.flags.f_contiguous and again.flags.writeable
        del again
    # a result still held is never handed out again, whatever the size asked
    others = [kernel(_values(rows, 30, seed)) for rows, seed in ((40, 4), (31, 5), (52, 6))]
    np.testing.assert_array_equal(kept, want)
    assert not any(np.shares_memory(kept, o) for o in others)
    for o in others:
        o[...] = 1.0
    np.testing.assert_array_equal(kept, want)


@pytest.mark.parametrize("shape", [(0, 5), (3, 0), (0, 0), (1, 1)])
def test_empty_and_tiny_results(shape):
    x = np.zeros(shape, order="F")
    for name, kernel in KERNELS.items():
        if name in ("neutralize", "fill") and shape[1] == 0:
            got = getattr(cross_section, name)(x, np.zeros(0, dtype=np.int64))
        else:
            got = kernel(x)
        assert got.shape == shape and got.dtype == np.float64, name


def _blocks(df):
    return df._mgr.nblocks


def _frames():
    x = _values(12, 6)
    columns = list("abcdef")
    one = pd.DataFrame(x, columns=columns)
    yield "one block", one
    two = one.copy()
    two["b"] = x[:, 1] * 2  # a column set anew: its own block
    yield "two float blocks", two
    mixed = one.astype({"c": np.float32})
    yield "float32 column", mixed
    ints = one.fillna(0).astype({"d": np.int64})
    yield "integer column", ints
    yield "extension floats", one.astype("Float64")
    yield "reordered columns", one[["f", "a", "e", "b", "d", "c"]]
    yield "C-ordered block", pd.DataFrame(np.ascontiguousarray(x.T), columns=range(12)).T.set_axis(columns, axis=1)


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")  # qcut's own, on infinite rows
@pytest.mark.parametrize("label, df", list(_frames()), ids=[label for label, _ in _frames()])
def test_frames_of_any_blocks_rank_and_cut_as_pandas(label, df):
    if label == "two float blocks":
        assert _blocks(df) > 1
    want = df.rank(axis=1, pct=True)
    pd.testing.assert_frame_equal(manteru.rank(df), want, check_exact=True)
    for how in (manteru.scale, manteru.demean, manteru.zscore):
        got = how(df)
        assert got.shape == df.shape and list(got.columns) == list(df.columns)
    labels = [1, 2, 3]
    cuts = df.apply(lambda s: manteru.cut_wrapper(s, 3, labels), axis="columns").astype(float)
    pd.testing.assert_frame_equal(manteru.quantile(df, 3), cuts, check_exact=True)


def test_float_values_reads_the_block_in_place():
    x = _values(10, 4)
    df = pd.DataFrame(x, columns=list("abcd"), copy=False)
    values = float_values(df)
    assert np.shares_memory(values, x) and values.shape == (10, 4)
    np.testing.assert_array_equal(values, x)
    two = df.copy()
    two["b"] = 1.0
    np.testing.assert_array_equal(float_values(two), two.to_numpy())
    assert float_values(df.astype({"a": np.float32})) is None
    assert float_values(df.iloc[:, :0]) is None
