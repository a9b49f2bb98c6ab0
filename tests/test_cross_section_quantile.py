"""QUANTILE, TOP and BOTTOM computed natively give the pandas road's results bit for bit."""
import warnings

import numpy as np
import pandas as pd
import pytest

import velmora._core
from test_cross_section_normalise import nasty_values
from velmora import manteru
from velmora.leaf import Factor
from velmora.manteru import QUANTILE

CLOSE = Factor("close")

VALUES = [0.0, -0.0, 1.0, 2.0, 0.1, 0.2, 0.3, np.nan, 1e9, -1e-300, 3.5, 1.0 + 2 ** -52]


def cut_rows(df, bins, ascending):
    # the pandas road: qcut of every date, labels 1 .. bins
    labels = list(range(1, bins + 1))
    if not ascending:
        labels.reverse()
    return df.apply(lambda s: manteru.cut_wrapper(s, bins, labels), axis="columns").astype(float)


def nasty_frames():
    yield from nasty_values(23, 1, VALUES, trials=30, more_rows=12)
    # values on the edges of 1 .. m
    yield np.array([np.r_[np.arange(1.0, m + 1), [np.nan] * (40 - m)] for m in range(1, 41)])
    yield np.full((3, 1), 2.0)


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("bins", [2, 3, 5, 7, 10])
def test_native_quantile_matches_qcut(bins, order, monkeypatch):
    calls = []
    qcut = pd.qcut
    manteru._quantile_proven(bins)
    monkeypatch.setattr(pd, "qcut", lambda *a, **k: calls.append(1) or qcut(*a, **k))
    for x in nasty_frames():
        df = pd.DataFrame(np.asarray(x, order=order), columns=["c{}".format(j % 9) for j in range(x.shape[1])])
        if bins > max(df.shape[1], 5):
            # more groups than instruments: no date can fill them
            with pytest.raises(ValueError, match="^QUANTILE: bins asks for {} groups ".format(bins)):
                manteru.quantile(df, bins)
            continue
        for ascending in (True, False):
            got = manteru.quantile(df, bins, ascending)
            assert not calls  # no date went through qcut
            want = cut_rows(df, bins, ascending)
            calls.clear()
            pd.testing.assert_frame_equal(got, want, check_exact=True)


@pytest.mark.parametrize("instruments, bins", [(50, 51), (50, 10 ** 5), (50, 2 ** 40), (3, 6), (0, 6)])
def test_more_groups_than_any_date_can_fill_are_refused(monkeypatch, instruments, bins):
    # the work grew with the count whatever the data (the cut's check against
    # pandas reads rows three times the count wide, and the pandas road cuts
    # every date at count + 1 quantiles): refused before any of it
    def refuse(*args, **kwargs):
        raise AssertionError("the count was worked on")

    monkeypatch.setattr(manteru, "_quantile_proven", refuse)
    monkeypatch.setattr(pd, "qcut", refuse)
    df = pd.DataFrame(np.random.default_rng(1).standard_normal((60, instruments)))
    for node in (QUANTILE(CLOSE, bins=bins), QUANTILE(CLOSE, bins=np.int64(bins), ascending=False)):
        with pytest.raises(ValueError) as info:
            node.execute(df)
        assert str(info.value) == (
            "QUANTILE: bins asks for {} groups of the {} instruments of the frame: no date can fill them; "
            "expect at most {}".format(bins, instruments, max(instruments, 5)))


@pytest.mark.parametrize("instruments, bins", [(50, 50), (3, 5), (3, 4), (1, 5)])
def test_as_many_groups_as_instruments_or_the_default_are_cut_as_before(instruments, bins):
    x = np.random.default_rng(2).standard_normal((20, instruments))
    x[3, :] = np.nan
    df = pd.DataFrame(x)
    want = cut_rows(df, bins, True)
    pd.testing.assert_frame_equal(QUANTILE(CLOSE, bins=bins).execute(df), want, check_exact=True)
    pd.testing.assert_frame_equal(QUANTILE(CLOSE, bins=np.int64(bins)).execute(df), want, check_exact=True)


def test_dates_with_infinite_values_go_through_qcut(monkeypatch):
    x = np.tile(np.arange(12.0), (6, 1))
    x[1, 3] = np.inf
    x[4, [0, 5]] = [-np.inf, np.inf]
    x[5, 2:] = np.nan
    x[5, 1] = np.inf
    df = pd.DataFrame(x)
    calls = []
    wrapper = manteru.cut_wrapper
    manteru._quantile_proven(4)
    monkeypatch.setattr(pd, "qcut", lambda *a, **k: calls.append(a[0].name) or pd.core.reshape.tile.qcut(*a, **k))
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        got = manteru.quantile(df, 4)
        assert sorted(set(calls)) == [1, 4, 5]
        want = df.apply(lambda s: wrapper(s, 4, [1, 2, 3, 4]), axis="columns").astype(float)
    pd.testing.assert_frame_equal(got, want, check_exact=True)


def test_kernel_reads_any_layout():
    from velmora._core import cross_section

    rng = np.random.default_rng(4)
    x = rng.integers(0, 9, (40, 30)) * 0.1
    x[rng.random(x.shape) < 0.2] = np.nan
    probs = manteru._qcut_probabilities(5)
    want, unsure = cross_section.quantile(x, probs, True)
    assert not unsure.any() and want.flags.f_contiguous
    for layout in (np.asfortranarray(x), np.repeat(x, 2, axis=1)[:, ::2], x[::-1][::-1]):
        got, _ = cross_section.quantile(layout, probs, True)
        np.testing.assert_array_equal(got, want)
    reverse, _ = cross_section.quantile(x, probs, False)
    np.testing.assert_array_equal(reverse, 6 - want)


@pytest.mark.parametrize(
    "make, bins",
    [
        (lambda x: pd.DataFrame(x), 1),  # one group: qcut keeps coinciding edges
        (lambda x: pd.DataFrame(x), np.int64(3)),
        (lambda x: pd.DataFrame(np.nan_to_num(x).astype(np.int64)), 3),
        (lambda x: pd.DataFrame(x).astype(object), 3),
        (lambda x: pd.DataFrame(x).astype("Float64"), 3),
        (lambda x: pd.DataFrame(index=range(3)), 3),
    ],
)
def test_other_frames_take_qcut(monkeypatch, make, bins):
    x = np.arange(24.0).reshape(4, 6) % 5
    x[1, 2] = np.nan
    df = make(x)

    def refuse(*args):
        raise AssertionError("native road taken")

    monkeypatch.setattr(velmora._core.cross_section, "quantile", refuse)
    pd.testing.assert_frame_equal(manteru.quantile(df, bins), cut_rows(df, bins, True), check_exact=True)


def marks(df, threshold, pct, ascending):
    if pct:
        threshold = threshold / 100.0
    return (df.rank(axis=1, method="first", ascending=ascending, pct=pct) <= threshold).astype(np.int64)


@pytest.mark.parametrize("threshold, pct", [(2, False), (50, False), (0, False), (10, True), (33.3, True), (100, True)])
def test_top_bottom_match_pandas_ranks(threshold, pct):
    for x in nasty_frames():
        x = x.copy()
        x[-1, ::4] = np.inf
        x[0, ::3] = -np.inf
        df = pd.DataFrame(x)
        pd.testing.assert_frame_equal(manteru.top(df, threshold, pct), marks(df, threshold, pct, False))
        pd.testing.assert_frame_equal(manteru.bottom(df, threshold, pct), marks(df, threshold, pct, True))


def test_top_bottom_other_frames_take_pandas(monkeypatch):
    def refuse(*args):
        raise AssertionError("native road taken")

    monkeypatch.setattr(velmora._core.cross_section, "rank", refuse)
    ints = pd.DataFrame([[3, 1, 2, 2], [1, 1, 1, 5]])
    pd.testing.assert_frame_equal(manteru.top(ints, 2), marks(ints, 2, False, False))
    floats = ints.astype(float)
    # a truthy pct that is not a bool goes to pandas as it is
    pd.testing.assert_frame_equal(manteru.bottom(floats, 50, 1), marks(floats, 50, 1, True))
