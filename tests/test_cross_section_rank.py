"""The native row ranks behind RANK give pandas' ranks bit for bit."""
import numpy as np
import pandas as pd
import pytest

from velmora import manteru
from velmora._core import cross_section

VALUES = [0.0, -0.0, 1.0, 2.0, np.nan, np.inf, -np.inf, 1e300, -1e-300, 3.5, 1.0 + 2 ** -52]


def _frames():
    rng = np.random.default_rng(7)
    for trial in range(60):
        rows, cols = int(rng.integers(1, 6)), int(rng.integers(1, 40))
        x = rng.choice(VALUES, size=(rows, cols))
        if trial % 3 == 0:
            x = rng.normal(size=(rows, cols)) + 1e9
        if trial % 5 == 0:
            x[0, :] = np.nan
        yield x
    yield np.full((3, 4), 0.1)
    ties = rng.integers(0, 4, (3, 300)) * 0.5  # long runs of ties, -0.0 among the zeros
    ties[0, ::7], ties[1, ::3] = -0.0, np.nan
    yield ties
    yield np.arange(12.0).reshape(3, 4)[:, ::-1]  # a strided view


@pytest.mark.parametrize("method", ["average", "min", "max", "first", "dense"])
@pytest.mark.parametrize("ascending", [True, False])
def test_rank_matches_pandas(method, ascending):
    for x in _frames():
        df = pd.DataFrame(x, columns=["c{}".format(j % 5) for j in range(x.shape[1])])
        want = df.rank(axis=1, pct=True, method=method, ascending=ascending)
        got = manteru.rank(df, method=method, ascending=ascending)
        pd.testing.assert_frame_equal(got, want, check_exact=True)
        np.testing.assert_array_equal(cross_section.rank(x, method, ascending, True), want.to_numpy())


@pytest.mark.parametrize("df, kwargs", [
    (pd.DataFrame({"a": [1, 2], "b": [2, 2]}), {}),  # integers: pandas itself
    (pd.DataFrame({"a": [1.0, np.nan], "b": [2.0, 1.0]}), {"na_option": "top"}),
    (pd.DataFrame({"a": [1.0, 3.0], "b": [2.0, 1.0]}), {"ascending": 1}),
    (pd.DataFrame(index=[0, 1]), {}),
])
def test_other_frames_and_options_take_pandas(df, kwargs):
    try:
        want = df.rank(axis=1, pct=True, **kwargs)
    except Exception as error:
        with pytest.raises(type(error)):
            manteru.rank(df, **kwargs)
        return
    pd.testing.assert_frame_equal(manteru.rank(df, **kwargs), want)


def _nasty(rows, cols, seed):
    # values the order keys must keep apart or together: ±0.0, neighbours one
    # bit apart, subnormals, ±inf, repeated integers (keys sharing bytes)
    rng = np.random.default_rng(seed)
    pool = np.array([0.0, -0.0, 1.0, np.nextafter(1.0, 2.0), np.nextafter(1.0, 0.0), -1.0, 5e-324, -5e-324,
                     np.inf, -np.inf, 1e308, -1e308, 2.0 ** 60, 3.0, 7.0])
    x = np.where(rng.random((rows, cols)) < 0.5, rng.choice(pool, (rows, cols)), rng.normal(size=(rows, cols)) + 1e9)
    x[rng.random((rows, cols)) < 0.15] = np.nan
    x[::5] = np.nan  # all-NaN dates, the first among them
    if cols > 1:
        x[1::4, :] = rng.integers(0, 3, (len(range(1, rows, 4)), cols)).astype(float)  # long runs of ties
        x[2::4, ::2] = -0.0
    return x


LAYOUTS = {
    "C": lambda x: x,
    "F": np.asfortranarray,
    "strided": lambda x: np.asfortranarray(np.repeat(x, 2, axis=0))[::2, :],
}


@pytest.mark.parametrize("rows, cols", [(1, 1), (7, 1), (8, 33), (9, 32), (63, 300), (64, 17), (65, 64), (17, 2),
                                        (17, 1100), (9, 1025)])
@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_rank_tiles_and_layouts_match_pandas(rows, cols, layout):
    # dates go in tiles of 16 (8 across many instruments) and short dates sort otherwise than long ones
    x = _nasty(rows, cols, rows * 1000 + cols)
    given = LAYOUTS[layout](x)
    np.testing.assert_array_equal(given, x)
    df = pd.DataFrame(x)
    for method in ["average", "min", "max", "first", "dense"]:
        for ascending in [True, False]:
            for pct in [True, False]:
                want = df.rank(axis=1, pct=pct, method=method, ascending=ascending).to_numpy()
                got = cross_section.rank(given, method, ascending, pct)
                np.testing.assert_array_equal(got, want, err_msg="{} {} {}".format(method, ascending, pct))
                assert not np.signbit(got[~np.isnan(got)]).any()


@pytest.mark.parametrize("cols", [31, 32, 33, 200])
def test_ties_among_values_sharing_their_leading_bits(cols):
    # one run of keys with equal sign, exponent and leading mantissa bits,
    # ordered by the trailing bits, with ties and lone values inside it
    rng = np.random.default_rng(cols)
    x = 1.0 + rng.integers(0, 6, (6, cols)) * 2.0 ** -40
    x[1] = 1e9 + rng.integers(-3, 3, cols) * 2.0 ** -20
    x[2, ::3] = np.nan
    x[3, : cols // 2] = 7.0  # a lone run next to the shared one
    x[4] = 1.0 + np.arange(cols)[::-1] * 2.0 ** -52  # all distinct, descending
    x[5, ::2] = -x[5, ::2]
    df = pd.DataFrame(x)
    for method in ["average", "min", "max", "first", "dense"]:
        for ascending in [True, False]:
            for pct in [True, False]:
                want = df.rank(axis=1, pct=pct, method=method, ascending=ascending).to_numpy()
                got = cross_section.rank(np.asfortranarray(x), method, ascending, pct)
                np.testing.assert_array_equal(got, want, err_msg="{} {} {}".format(method, ascending, pct))
