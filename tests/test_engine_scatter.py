"""Long client answers laid out as dates x instruments: the same frames pandas' unstack gives."""
import numpy as np
import pandas as pd
import pytest

from velmora.engine_v2 import _scatter
from velmora.engine_v2._scatter import frames, unstack

DAYS = pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"])


def _long(codes, dates, values, levels=None):
    if levels is None:
        index = pd.MultiIndex.from_arrays([codes, pd.to_datetime(dates)], names=["order_book_id", "date"])
    else:
        index = pd.MultiIndex(levels=levels, codes=[codes, dates], names=["order_book_id", "date"])
    return pd.Series(values, index=index)


CASES = {
    "full floats": _long(["a", "a", "b", "b"], ["2024-01-02", "2024-01-03"] * 2, [1.0, np.nan, 3.0, -0.0]),
    "holes": _long(["b", "a", "a"], ["2024-01-03", "2024-01-02", "2024-01-04"], [1.5, 2.5, 3.5]),
    "full integers": _long(["a", "b"], ["2024-01-02", "2024-01-02"], np.array([1, 2], dtype=np.int64)),
    "integers with holes": _long(["a", "b"], ["2024-01-02", "2024-01-03"], np.array([1, 2], dtype=np.int64)),
    "unsorted levels": _long([0, 0, 1], [0, 1, 1], [1.0, 2.0, 3.0],
                             levels=[["b", "a"], pd.to_datetime(["2024-01-03", "2024-01-02"])]),
    "unused level values": _long([1, 1], [1, 0], [1.0, 2.0],
                                 levels=[["x", "y", "z"], pd.to_datetime(["2024-01-09", "2024-01-03", "2024-01-02"])]),
    "a date outside the index": _long(["a", "a"], ["2024-01-02", "2024-02-01"], [1.0, 2.0]),
    "integers with a hole before the part": _long(["a", "a", "a", "b", "b"], ["2024-01-02", "2024-01-03", "2024-01-04"]
                                                   + ["2024-01-03", "2024-01-04"], np.arange(5, dtype=np.int64)),
    "small integers": _long(["a", "b"], ["2024-01-02", "2024-01-02"], np.array([1, 2], dtype=np.int8)),
    "float32 with holes": _long(["a", "b"], ["2024-01-02", "2024-01-03"], np.array([1.5, np.nan], dtype=np.float32)),
    "empty": _long([], [], np.array([], dtype=np.float64)),
    "strings": _long(["a", "b"], ["2024-01-02", "2024-01-02"], ["x", "y"]),
    "booleans": _long(["a", "b"], ["2024-01-02", "2024-01-03"], [True, False]),
}


@pytest.mark.parametrize("index", [None, DAYS, DAYS[1:3]], ids=["no index", "index", "part"])
@pytest.mark.parametrize("name", list(CASES))
def test_same_frame_as_unstack(name, index):
    series = CASES[name]
    want = series.unstack("order_book_id")
    if index is not None:
        want = want.reindex(index)
    got = unstack(series, index)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert got.index.name == want.index.name and got.columns.name == want.columns.name


@pytest.mark.parametrize("index", [None, DAYS])
def test_a_repeated_pair_is_refused_as_pandas_refuses_it(index):
    series = _long(["a", "a"], ["2024-01-02", "2024-01-02"], [1.0, 2.0])
    with pytest.raises(ValueError, match="duplicate"):
        unstack(series, index)


def test_level_orders_as_pandas_keeps_them():
    # level values out of order, some unused, rows in any order
    rng = np.random.default_rng(1)
    target = pd.to_datetime(["2024-01-0{}".format(d) for d in range(1, 8)])
    for trial in range(400):
        n0, n1 = int(rng.integers(1, 6)), int(rng.integers(1, 6))
        codes0 = list(rng.permutation(list("abcdef"))[:n0])
        level0 = codes0 if trial % 2 else sorted(codes0)
        level1 = pd.to_datetime(["2024-01-0{}".format(d) for d in rng.permutation(range(1, 7))[:n1]])
        if trial % 3 == 0:
            level1 = level1.sort_values()
        pairs = [(i, j) for i in range(n0) for j in range(n1)]
        chosen = rng.permutation(len(pairs))[:int(rng.integers(1, len(pairs) + 1))]
        if trial % 4 == 0:
            chosen = np.sort(chosen)
        series = _long([pairs[k][0] for k in chosen], [pairs[k][1] for k in chosen],
                       rng.normal(size=len(chosen)), levels=[level0, level1])
        want = series.unstack("order_book_id")
        pd.testing.assert_frame_equal(unstack(series), want, check_exact=True)
        pd.testing.assert_frame_equal(unstack(series, target), want.reindex(target), check_exact=True)


def _want(series, index):
    want = series.unstack("order_book_id")
    return want if index is None else want.reindex(index)


def _listed(rng, ncodes, ndays, gaps):
    """An instrument-major long answer as the client gives it: each instrument
    from its listing to its delisting, with ``gaps`` days taken out at random."""
    codes, days = [], []
    for k in range(ncodes):
        first = int(rng.integers(0, ndays // 2)) if k % 3 else 0
        last = ndays if k % 4 else int(rng.integers(first + 1, ndays + 1))
        codes += [k] * (last - first)
        days += range(first, last)
    keep = np.sort(rng.permutation(len(codes))[gaps:])
    levels = [["c{:02d}".format(k) for k in range(ncodes)], pd.date_range("2020-01-01", periods=ndays, freq="D")]
    index = pd.MultiIndex(levels=levels, codes=[np.array(codes)[keep], np.array(days)[keep]],
                          names=["order_book_id", "date"])
    n = len(keep)
    values = rng.normal(size=n)
    values[rng.random(n) < 0.1] = np.nan
    return pd.DataFrame({"x": values, "y": -values, "n": np.arange(n, dtype=np.int64)}, index=index)


@pytest.mark.parametrize("gaps", [0, 5, 400], ids=["runs", "few gaps", "scattered"])
@pytest.mark.parametrize("rows", ["no index", "all", "inner", "wider"])
def test_fields_of_one_answer_share_their_positions(gaps, rows):
    rng = np.random.default_rng(gaps)
    df = _listed(rng, 30, 120, gaps)
    dates = df.index.levels[1]
    index = {"no index": None, "all": dates, "inner": dates[10:100],
             "wider": dates.union(pd.date_range("2019-12-20", periods=10, freq="D"))}[rows]
    got = frames(df, ["x", "n", "y", "x"], index)
    assert list(got) == ["x", "n", "y"]
    for field, frame in got.items():
        want = _want(df[field], index)
        pd.testing.assert_frame_equal(frame, want, check_exact=True)
        assert frame.index.name == want.index.name and frame.columns.name == "order_book_id"
    # each frame its own: values and axis names do not leak into the others
    got["x"].iloc[0, 0] = 123.0
    got["x"].columns.name = "renamed"
    pd.testing.assert_frame_equal(got["y"], _want(df["y"], index), check_exact=True)
    pd.testing.assert_frame_equal(frames(df, ["x"], index)["x"], _want(df["x"], index), check_exact=True)


def test_long_runs_are_copied_as_runs():
    df = _listed(np.random.default_rng(0), 30, 120, 0)
    layout = _scatter._layout(df.index, df.index.levels[1][5:])
    assert layout is not None and layout.runs is not None and len(layout.runs) < 31


@pytest.mark.parametrize("index", [None, DAYS, DAYS[1:3]], ids=["no index", "index", "part"])
def test_fields_fall_back_to_pandas_one_by_one(index):
    df = CASES["full floats"].to_frame("x")
    df["s"] = ["p", "q", "r", "s"]
    df["b"] = [True, False, True, True]
    got = frames(df, ["x", "s", "b"], index)
    for field in ["x", "s", "b"]:
        pd.testing.assert_frame_equal(got[field], _want(df[field], index), check_exact=True)


@pytest.mark.parametrize("dates", [["2024-01-02", "2024-01-02"], ["2024-02-01", "2024-02-01"]],
                         ids=["inside the index", "outside the index"])
def test_a_repeated_pair_in_an_answer_is_refused(dates):
    df = _long(["a", "a", "b"], dates + ["2024-01-03"], [1.0, 2.0, 3.0]).to_frame("x")
    df["y"] = 1.0
    with pytest.raises(ValueError, match="duplicate"):
        frames(df, ["x", "y"], DAYS)
