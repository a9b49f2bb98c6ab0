"""Long client answers laid out as dates x instruments: the same frames pandas' unstack gives."""
import numpy as np
import pandas as pd
import pytest

from velmora.engine_v2._scatter import unstack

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
