import warnings

import numpy as np
import pandas as pd
import pytest

import tessavo
from velmora import manteru
from velmora._core import cross_section
from velmora.interface import ShiftedFactor
from velmora.leaf import Factor
from velmora.manteru import (
    BOTTOM,
    CS_FILLNA,
    CS_REGRESSION_RESIDUAL,
    CS_ZSCORE,
    DEMEAN,
    INDUSTRY_NEUTRALIZE,
    QUANTILE,
    RANK,
    SCALE,
    SYMMETRIC_ORTH,
    TOP,
    CombinedCrossSectionalFactor,
    CrossSectionalFactor,
    UnaryCrossSectionalFactor,
)

CLOSE = Factor("close")
OPEN = Factor("open")
DATES = pd.date_range("2024-01-01", periods=4)


def frame(rows, columns=None, index=None):
    rows = np.asarray(rows, dtype=float)
    columns = list("ABCDEFGHIJ"[: rows.shape[1]]) if columns is None else columns
    index = pd.date_range("2024-01-01", periods=rows.shape[0]) if index is None else index
    return pd.DataFrame(rows, index=index, columns=columns)


def row_values(result):
    return result.to_numpy().tolist()


@pytest.fixture
def industry(monkeypatch):
    """Stubs the data client's industry table; returns the list of calls made."""
    calls = []

    def install(table):
        def get_instrument_industry(order_book_ids, source, date):
            calls.append((order_book_ids, source, date))
            return pd.DataFrame({"first_industry_name": pd.Series(table, dtype=object)})

        monkeypatch.setattr(tessavo, "get_instrument_industry", get_instrument_industry, raising=False)
        return calls

    return install


# ---------------------------------------------------------------- node types


def test_module_exports_the_eleven_operators():
    assert manteru.__all__ == [
        "RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP", "BOTTOM",
        "INDUSTRY_NEUTRALIZE", "CS_REGRESSION_RESIDUAL", "CS_FILLNA", "SYMMETRIC_ORTH",
    ]


def test_nodes_are_their_own_expression_and_only_dependency():
    nodes = [RANK(CLOSE), CS_ZSCORE(CLOSE + OPEN), SYMMETRIC_ORTH(CLOSE, OPEN), CS_REGRESSION_RESIDUAL(CLOSE, OPEN)]
    for node in nodes:
        assert node.expr is node
        assert node.dependencies == [node]
        assert node.dependencies is not node.dependencies
    a, b = DEMEAN(CLOSE), DEMEAN(CLOSE)
    assert not (a == b)
    assert len({a: 1, b: 2}) == 2 and hash(a) == id(a)


def test_unary_node_state_text_and_sub_factors():
    node = RANK(CLOSE, method="min", ascending=False)
    assert node._func is manteru.rank and node._factor is CLOSE
    assert node._args == () and node._kwargs == {"method": "min", "ascending": False}
    assert repr(node) == "CrossSectional(rank, Factor('close'))" == repr(RANK(CLOSE))
    first, second = node.sub_factors, node.sub_factors
    assert first == [CLOSE] and first is not second
    first.append(OPEN)
    assert node.sub_factors == [CLOSE]
    assert repr(UnaryCrossSectionalFactor(np.minimum.accumulate, CLOSE)) == "CrossSectional(accumulate, Factor('close'))"


def test_unary_execute_passes_frames_args_and_a_copy_of_kwargs():
    seen = []

    def kernel(*args, **kwargs):
        seen.append((args, dict(kwargs)))
        kwargs["extra"] = 1
        return "result"

    node = UnaryCrossSectionalFactor(kernel, CLOSE, "x", 2, flag=True)
    assert node.execute("df") == "result"
    assert node.execute("df") == "result"
    assert seen == [(("df", "x", 2), {"flag": True})] * 2
    assert node._kwargs == {"flag": True}


def test_combined_node_shift_text_and_execute():
    a, b, c = CLOSE, ShiftedFactor(OPEN, 4), ShiftedFactor(CLOSE, 19)
    node = CombinedCrossSectionalFactor(lambda *frames: frames, a, b, c)
    assert node.shift == 19 and node.sub_factors is node.sub_factors == (a, b, c)
    assert node.execute(1, 2, 3) == (1, 2, 3)
    assert UnaryCrossSectionalFactor(manteru.demean, b).shift == 4

    def kernel(x):
        return x

    one = CombinedCrossSectionalFactor(kernel, CLOSE)
    assert repr(one) == "CrossSectional({}, (Factor('close'),))".format(kernel)
    with pytest.raises(ValueError):
        CombinedCrossSectionalFactor(kernel)


FIELD_HINT = '; for the field, pass Factor("close")'


# A sub-factor that is no factor is refused when the node is built, with the
# error that reading its shift gave, naming the operator and the argument.
@pytest.mark.parametrize("build, message", [
    (lambda: RANK("close"), "RANK: factor must be a factor, got 'close' of type str" + FIELD_HINT),
    (lambda: SCALE(5), "SCALE: factor must be a factor, got 5 of type int"),
    (lambda: DEMEAN("close"), "DEMEAN: factor must be a factor, got 'close' of type str" + FIELD_HINT),
    (lambda: CS_ZSCORE(None), "CS_ZSCORE: factor must be a factor, got None of type NoneType"),
    (lambda: QUANTILE("close"), "QUANTILE: factor must be a factor, got 'close' of type str" + FIELD_HINT),
    (lambda: TOP("close"), "TOP: factor must be a factor, got 'close' of type str" + FIELD_HINT),
    (lambda: BOTTOM("close", 5), "BOTTOM: factor must be a factor, got 'close' of type str" + FIELD_HINT),
    (lambda: CS_FILLNA("close"), "CS_FILLNA: factor must be a factor, got 'close' of type str" + FIELD_HINT),
    (lambda: INDUSTRY_NEUTRALIZE("close"),
     "INDUSTRY_NEUTRALIZE: factor must be a factor, got 'close' of type str" + FIELD_HINT),
    (lambda: CS_REGRESSION_RESIDUAL("close", OPEN),
     "CS_REGRESSION_RESIDUAL: Y must be a factor, got 'close' of type str" + FIELD_HINT),
    (lambda: CS_REGRESSION_RESIDUAL(OPEN, OPEN, "close", add_const=False),
     "CS_REGRESSION_RESIDUAL: X[1] must be a factor, got 'close' of type str" + FIELD_HINT),
    (lambda: SYMMETRIC_ORTH(OPEN, "close"),
     "SYMMETRIC_ORTH: X2 must be a factor, got 'close' of type str" + FIELD_HINT),
    (lambda: SYMMETRIC_ORTH(OPEN, OPEN, 2.0), "SYMMETRIC_ORTH: X[0] must be a factor, got 2.0 of type float"),
    (lambda: UnaryCrossSectionalFactor(np.cumsum, "close"),
     "cumsum: factor must be a factor, got 'close' of type str" + FIELD_HINT),
    (lambda: CombinedCrossSectionalFactor(np.add, CLOSE, 2), "add: factors[1] must be a factor, got 2 of type int"),
])
def test_sub_factor_that_is_no_factor_is_refused(build, message):
    with pytest.raises(AttributeError) as info:
        build()
    assert str(info.value) == message


def test_abstract_cross_sectional_members_raise():
    class Bare(CrossSectionalFactor):
        pass

    node = Bare()
    for read in (lambda: node.shift, lambda: node.sub_factors, lambda: node.execute(1)):
        with pytest.raises(NotImplementedError):
            read()


def test_symmetric_orth_and_regression_operators_build_their_nodes():
    with pytest.raises(TypeError):
        SYMMETRIC_ORTH(CLOSE)
    c = Factor("high")
    node = SYMMETRIC_ORTH(CLOSE, OPEN, c)
    assert node.sub_factors == (CLOSE, OPEN, c) and node._func is manteru.symmetric_orth

    with pytest.raises(ValueError, match=r"^CS_REGRESSION: at least one X required$"):
        CS_REGRESSION_RESIDUAL(CLOSE)
    node = CS_REGRESSION_RESIDUAL(CLOSE, OPEN, add_const=False)
    assert node.sub_factors == (CLOSE, OPEN)
    assert node._func.func is manteru.regression and node._func.keywords == {"add_const": False}
    assert repr(CS_REGRESSION_RESIDUAL(CLOSE, OPEN)).startswith("CrossSectional(functools.partial(<function regression")
    assert repr(CS_REGRESSION_RESIDUAL(CLOSE, OPEN)).endswith("add_const=True), (Factor('close'), Factor('open')))")


# ---------------------------------------------------------------- argument checks


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: RANK(CLOSE, method="Average"), "invalid method value(Average), valid: first, min, max, average, dense"),
        (lambda: RANK(CLOSE, method=None), "invalid method value(None), valid: first, min, max, average, dense"),
        (lambda: RANK(CLOSE, method="mean", ascending=1), "invalid method value(mean), valid: first, min, max, average, dense"),
        (lambda: RANK(CLOSE, ascending=1), "invalid ascending value(1), should be True/False"),
        (lambda: RANK(CLOSE, ascending="True"), "invalid ascending value(True), should be True/False"),
        (lambda: RANK(CLOSE, ascending=np.True_), "invalid ascending value(True), should be True/False"),
        (lambda: SCALE(CLOSE, to=0), "scale target should be greater than 0"),
        (lambda: SCALE(CLOSE, to=-1), "scale target should be greater than 0"),
        (lambda: QUANTILE(CLOSE, bins=0), "bins should be greater than 0, got 0"),
        (lambda: QUANTILE(CLOSE, bins=-3), "bins should be greater than 0, got -3"),
    ],
)
def test_argument_checks_raise_exact_messages(build, message):
    with pytest.raises(ValueError) as info:
        build()
    assert str(info.value) == message


@pytest.mark.parametrize("bins, error, message", [
    # a boolean would read as one group; pandas' own message named no argument
    (True, ValueError, "QUANTILE: bins must be an integer >= 1, got True of type bool"),
    (np.True_, ValueError, "QUANTILE: bins must be an integer >= 1, got True of type bool"),
    (2.5, ValueError, "QUANTILE: bins must be an integer >= 1, got 2.5 of type float"),
    (5.0, ValueError, "QUANTILE: bins must be an integer >= 1, got 5.0 of type float"),
    ("5", TypeError, "QUANTILE: bins must be an integer >= 1, got '5' of type str"),
    (None, TypeError, "QUANTILE: bins must be an integer >= 1, got None of type NoneType"),
    (np.int64(0), ValueError, "bins should be greater than 0, got 0"),
])
def test_quantile_refuses_a_count_that_is_no_whole_number(bins, error, message):
    with pytest.raises(error) as info:
        QUANTILE(CLOSE, bins=bins)
    assert str(info.value) == message


def test_quantile_takes_a_numpy_integer_count_as_the_int():
    node = QUANTILE(CLOSE, bins=np.array([4])[0])
    assert node._kwargs == {"bins": 4, "ascending": True} and type(node._kwargs["bins"]) is int
    df = frame([[3.0, 1.0, 4.0, 1.5, 5.0, 9.0, 2.0, 6.0], [1.0, 2.0, np.nan, 4.0, 5.0, 6.0, 7.0, 8.0]])
    pd.testing.assert_frame_equal(node.execute(df), QUANTILE(CLOSE, bins=4).execute(df), check_exact=True)


# The yes/no arguments of the operators other than RANK (whose own message is
# above); each builder takes the argument's value.
_YES_NO = pytest.mark.parametrize("build, name", [
    (lambda value: QUANTILE(CLOSE, ascending=value), "ascending"),
    (lambda value: TOP(CLOSE, 2, pct=value), "pct"),
    (lambda value: BOTTOM(CLOSE, 40, pct=value), "pct"),
    (lambda value: CS_REGRESSION_RESIDUAL(CLOSE, OPEN, add_const=value), "add_const"),
], ids=["QUANTILE", "TOP", "BOTTOM", "CS_REGRESSION_RESIDUAL"])


@_YES_NO
@pytest.mark.parametrize("value", ["False", "True", "", 1, 0, None, 1.0])
def test_yes_no_arguments_refuse_anything_but_a_boolean(build, name, value):
    with pytest.raises(ValueError) as info:
        build(value)
    assert str(info.value) == "{}: expect True or False, got {!r}".format(name, value)


@_YES_NO
def test_yes_no_arguments_take_numpys_booleans_as_the_builtin_ones(build, name):
    x = frame([[5.0, 1.0, 4.0, np.nan, 2.0, 3.0], [1.0, 3.0, 2.0, 6.0, 5.0, 4.0]])
    y = frame([[2.0, 0.5, 3.0, 1.0, 1.5, 2.5], [3.0, 7.0, 4.0, 12.0, 11.0, 9.0]])
    results = []
    for value in (True, False):
        node = build(value)
        frames = (y, x) if isinstance(node, CombinedCrossSectionalFactor) else (x,)
        results.append(node.execute(*frames))
        pd.testing.assert_frame_equal(build(np.bool_(value)).execute(*frames), results[-1])
    # the two settings differ on these frames
    assert not results[0].equals(results[1])


def test_operators_store_their_arguments():
    assert SCALE(CLOSE, to=0.5)._kwargs == {"to": 0.5}
    assert SCALE(CLOSE)._kwargs == {"to": 1}
    assert QUANTILE(CLOSE)._kwargs == {"bins": 5, "ascending": True}
    assert TOP(CLOSE)._kwargs == {"threshold": 50, "pct": False} and TOP(CLOSE)._func is manteru.top
    assert BOTTOM(CLOSE, 10, True)._kwargs == {"threshold": 10, "pct": True}
    assert DEMEAN(CLOSE)._kwargs == {} and CS_ZSCORE(CLOSE)._func is manteru.zscore
    node = CS_FILLNA(CLOSE, "sws")
    assert node._func is manteru.fillna and node._args == ("sws",)


def test_industry_neutralize_prints_when_built_not_when_evaluated(capsys, industry):
    node = INDUSTRY_NEUTRALIZE(CLOSE)
    INDUSTRY_NEUTRALIZE(CLOSE)
    assert capsys.readouterr().out == ">>> industry nuetralize with source = citics_2019\n" * 2
    assert node._func is manteru.industry_neutralize and node._args == ("citics_2019",)

    with pytest.raises(AssertionError):
        INDUSTRY_NEUTRALIZE(CLOSE, source="sw")
    assert capsys.readouterr().out == ">>> industry nuetralize with source = sw\n"

    with pytest.raises(AssertionError):
        CS_FILLNA(CLOSE, source="sw")
    for source in ("sws", "citics", "jy"):
        CS_FILLNA(CLOSE, source)
    assert capsys.readouterr().out == ""

    industry({"A": "x", "B": "x"})
    node.execute(frame([[1, 3]]))
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------- row normalisation


def _finite_rows(df):
    return [r[np.isfinite(r)] for r in df.to_numpy()]


NASTY = frame(
    [
        [3.0, 1.0, 2.0, 2.0, np.nan, 5.0],
        [np.nan] * 6,
        [7.0, np.nan, np.nan, np.nan, np.nan, np.nan],
        [0.0, -0.0, 0.0, np.nan, 0.0, 0.0],
        [1.0, np.inf, -2.0, 4.0, -np.inf, 0.5],
        [1e9 + 0.1, 1e9 - 0.2, 1e9 + 0.3, 1e9, 1e9 + 0.05, np.nan],
        [0.1, 0.1, 0.1, np.nan, np.nan, np.nan],
        [-5.0, 2.0, np.nan, 3.0, -1.0, 1e-12],
    ]
)


def test_scale_demean_zscore_match_finite_row_statistics():
    rows = NASTY.to_numpy()
    for kernel, stats in [
        ("scale", lambda f: np.sum(np.abs(f))),
        ("demean", lambda f: np.mean(f) if f.size else np.nan),
        ("zscore", lambda f: (np.mean(f), np.std(f, ddof=1)) if f.size > 1 else (np.nan, np.nan)),
    ]:
        with np.errstate(all="ignore"):
            got = getattr(manteru, kernel)(NASTY).to_numpy()
            want = np.empty_like(rows)
            for i, (r, f) in enumerate(zip(rows, _finite_rows(NASTY))):
                s = stats(f)
                want[i] = r / s if kernel == "scale" else r - s if kernel == "demean" else (r - s[0]) / s[1]
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12, err_msg=kernel)


@pytest.mark.parametrize(
    "kernel, row, expected",
    [
        ("scale", [2.0, -6.0, np.nan], [0.25, -0.75, np.nan]),
        ("scale", [0.0, 4.0, np.nan], [0.0, 1.0, np.nan]),
        ("scale", [0.0, 0.0, np.nan], [np.nan, np.nan, np.nan]),
        ("scale", [1.0, np.inf, 3.0], [0.25, np.inf, 0.75]),
        ("demean", [np.nan, 5.0, np.nan], [np.nan, 0.0, np.nan]),
        ("demean", [1.0, -np.inf, 3.0], [-1.0, -np.inf, 1.0]),
        ("zscore", [np.nan, 5.0, np.nan], [np.nan, np.nan, np.nan]),
        ("zscore", [1.0, 3.0, np.inf], [-2 ** -0.5, 2 ** -0.5, np.inf]),
        ("zscore", [np.nan, np.nan, np.nan], [np.nan, np.nan, np.nan]),
    ],
)
def test_row_normalisation_edge_rows(kernel, row, expected):
    with np.errstate(all="ignore"):
        got = getattr(manteru, kernel)(frame([row]))
    np.testing.assert_allclose(got.to_numpy()[0], expected, rtol=1e-15)


def test_scale_target_and_zscore_moments():
    # rows with several distinct finite values and no infinity
    for i, tol in [(0, 1e-12), (7, 1e-12), (5, 1e-6)]:
        scaled = manteru.scale(NASTY, to=3).to_numpy()[i]
        assert np.nansum(np.abs(scaled)) == pytest.approx(3)
        z = manteru.zscore(NASTY).to_numpy()[i]
        z = z[~np.isnan(z)]
        assert z.mean() == pytest.approx(0, abs=tol) and z.std(ddof=1) == pytest.approx(1)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, [0.8, 0.2, 0.5, 0.5, np.nan, 1.0]),
        ({"method": "min"}, [0.8, 0.2, 0.4, 0.4, np.nan, 1.0]),
        ({"method": "max"}, [0.8, 0.2, 0.6, 0.6, np.nan, 1.0]),
        ({"method": "first"}, [0.8, 0.2, 0.4, 0.6, np.nan, 1.0]),
        ({"method": "dense"}, [0.75, 0.25, 0.5, 0.5, np.nan, 1.0]),
        ({"method": "average", "ascending": False}, [0.4, 1.0, 0.7, 0.7, np.nan, 0.2]),
    ],
)
def test_rank_ties_and_direction(kwargs, expected):
    got = manteru.rank(frame([[3.0, 1.0, 2.0, 2.0, np.nan, 5.0]]), **kwargs)
    np.testing.assert_allclose(got.to_numpy()[0], expected)


def test_rank_edge_rows():
    got = manteru.rank(frame([[np.nan, 4.0, np.nan], [np.nan] * 3, [1.0, np.inf, -np.inf]]))
    assert row_values(got)[0][1] == 1.0 and np.isnan(row_values(got)[1]).all()
    assert row_values(got)[2] == pytest.approx([2 / 3, 1.0, 1 / 3])
    with pytest.raises(TypeError):
        manteru.rank(NASTY, axis=0)


# ---------------------------------------------------------------- quantile, top, bottom


def test_quantile_groups_one_to_ten():
    df = frame([np.arange(1.0, 11.0), [np.nan, 2, 1, np.nan, 4, 3, 6, 5, 8, 7]])
    up = manteru.quantile(df, bins=5, ascending=True)
    down = manteru.quantile(df, bins=5, ascending=False)
    assert row_values(up)[0] == [1, 1, 2, 2, 3, 3, 4, 4, 5, 5]
    assert row_values(down)[0] == [5, 5, 4, 4, 3, 3, 2, 2, 1, 1]
    np.testing.assert_array_equal(up.to_numpy()[1], [np.nan, 1, 1, np.nan, 3, 2, 4, 3, 5, 5])
    assert up.dtypes.eq(np.float64).all()
    assert up.index.equals(df.index) and up.columns.equals(df.columns)
    assert manteru.quantile(df).equals(up)


def test_quantile_row_without_distinct_groups_is_nan():
    # Rows the cut cannot split are NaN, never the raw values.
    df = frame([[4.0, 4.0, 4.0, 4.0], [np.nan, 3.0, np.nan, np.nan], [np.nan] * 4, [1.0, 2.0, 3.0, 4.0]])
    got = manteru.quantile(df, bins=2)
    assert np.isnan(got.to_numpy()[:3]).all()
    assert row_values(got)[3] == [1, 1, 2, 2]


@pytest.mark.parametrize(
    "row, bins",
    [
        ([0.0, 1.0, 3.0, 4.0, 5.0, 7.0, 7.0, 8.0], 7),  # two inner edges on the tie
        ([1.0, 2.0, np.inf, np.nan], 5),
        ([-np.inf, np.inf, np.nan, 1.0], 2),
    ],
)
def test_quantile_row_with_coinciding_edges_is_nan(row, bins):
    df = frame([row, np.arange(1.0, len(row) + 1)])
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        got = QUANTILE(CLOSE, bins=bins).execute(df)
    assert np.isnan(got.to_numpy()[0]).all()
    np.testing.assert_array_equal(got.to_numpy()[1], pd.qcut(df.iloc[1], bins, labels=False) + 1)


def test_quantile_does_not_swallow_programming_errors(monkeypatch):
    with pytest.raises(ValueError, match="Bin labels"):
        manteru.cut_wrapper(pd.Series([1.0, 2.0, 3.0, 4.0]), 3, [1, 2])
    with pytest.raises(TypeError):
        manteru.quantile(frame([[1.0, 2.0]]), bins=2.5)

    def broken(s, bins, labels):
        raise RuntimeError("looked up at call time")

    monkeypatch.setattr(manteru, "cut_wrapper", broken)
    with pytest.raises(RuntimeError, match="looked up at call time"):
        QUANTILE(CLOSE).execute(frame([[1.0, 2.0]]))


@pytest.mark.parametrize(
    "kernel, row, threshold, pct, expected",
    [
        ("top", [7.0, 5.0, 7.0, 7.0], 2, False, [1, 0, 1, 0]),
        ("bottom", [7.0, 5.0, 7.0, 7.0], 2, False, [1, 1, 0, 0]),
        ("bottom", [5.0, 1.0, 4.0, np.nan, 2.0, 3.0], 50, True, [0, 1, 0, 0, 1, 0]),
        ("top", [5.0, 1.0, 4.0, np.nan, 2.0, 3.0], 40, True, [1, 0, 1, 0, 0, 0]),
        ("top", [np.nan, np.nan, np.nan], 2, False, [0, 0, 0]),
        ("top", [1.0, np.inf, -np.inf], 1, False, [0, 1, 0]),
    ],
)
def test_top_bottom_marks(kernel, row, threshold, pct, expected):
    got = getattr(manteru, kernel)(frame([row]), threshold=threshold, pct=pct)
    assert row_values(got)[0] == expected
    assert all(pd.api.types.is_integer_dtype(t) for t in got.dtypes)


def test_top_default_marks_fifty_instruments():
    rng = np.random.default_rng(3)
    df = frame(rng.standard_normal((2, 80)), columns=["c%d" % i for i in range(80)])
    df.iloc[0, 30:] = np.nan
    got = manteru.top(df)
    assert row_values(got)[0] == [1] * 30 + [0] * 50
    assert got.iloc[1].sum() == 50 and (got.iloc[1][df.iloc[1].rank(ascending=False) <= 50] == 1).all()


# ---------------------------------------------------------------- industry operators


@pytest.mark.parametrize(
    "row, neutralized, filled",
    [
        ([1.0, 3.0, 5.0], [-1.0, 1.0, 0.0], [1.0, 3.0, 5.0]),
        ([1.0, np.nan, 5.0], [0.0, np.nan, 0.0], [1.0, 1.0, 5.0]),
        ([np.nan, np.nan, 5.0], [np.nan, np.nan, 0.0], [np.nan, np.nan, 5.0]),
        ([np.inf, 3.0, np.nan], [np.nan, 0.0, np.nan], [3.0, 3.0, np.nan]),
        ([-np.inf, np.inf, -7.0], [np.nan, np.nan, 0.0], [np.nan, np.nan, -7.0]),
    ],
)
def test_industry_kernels_examples(industry, row, neutralized, filled):
    calls = industry({"A": "bank", "B": "bank", "C": "steel"})
    df = frame([row], columns=["A", "B", "C"])
    np.testing.assert_array_equal(manteru.industry_neutralize(df).to_numpy()[0], neutralized)
    np.testing.assert_array_equal(manteru.fillna(df).to_numpy()[0], filled)
    assert calls == [(["A", "B", "C"], "citics_2019", df.index[-1])]  # the second operator reuses the answer


def test_industry_groups_from_last_date_and_missing_names(industry):
    # D and E are absent from the answer and F has no name: they form one group.
    calls = industry({"A": "bank", "B": "steel", "C": "bank", "F": None})
    df = frame([[1.0, 2.0, 3.0, 10.0, 20.0, np.nan], [2.0, np.nan, 6.0, np.nan, 8.0, 1.0]],
               columns=list("ABCDEF"))
    neutral = manteru.industry_neutralize(df, source="sws")
    np.testing.assert_array_equal(neutral.to_numpy(), [[-1, 0, 1, -5, 5, np.nan], [-2, np.nan, 2, np.nan, 3.5, -3.5]])
    filled = manteru.fillna(df, "jy")
    np.testing.assert_array_equal(filled.to_numpy(), [[1, 2, 3, 10, 20, 15], [2, np.nan, 6, 4.5, 8, 1]])
    assert [c[1:] for c in calls] == [("sws", df.index[-1]), ("jy", df.index[-1])]
    assert neutral.index.equals(df.index) and list(neutral.columns) == list("ABCDEF")
    # through the nodes, and from a frame with pandas' own missing value
    pd.testing.assert_frame_equal(INDUSTRY_NEUTRALIZE(CLOSE, "sws").execute(df.astype("Float64")), neutral)
    pd.testing.assert_frame_equal(CS_FILLNA(CLOSE, "jy").execute(df), filled)
    # the nodes ask with the same sources, so the answers are reused
    assert len(calls) == 2


def test_industry_kernels_on_integer_frames(industry):
    industry({"A": "bank", "B": "bank", "C": "steel"})
    df = pd.DataFrame([[1, 2, 5], [4, 7, -3]], index=DATES[:2], columns=list("ABC"))
    neutral = manteru.industry_neutralize(df)
    np.testing.assert_array_equal(neutral.to_numpy(), [[-0.5, 0.5, 0.0], [-1.5, 1.5, 0.0]])
    assert neutral.dtypes.eq(np.float64).all()
    # nothing to fill in integer or boolean columns: the frame comes back as it is
    for same in (df, df > 2):
        pd.testing.assert_frame_equal(manteru.fillna(same), same)


def test_industry_kernel_errors(industry):
    industry({"A": "bank"})
    with pytest.raises(IndexError):
        manteru.industry_neutralize(frame(np.empty((0, 2)), columns=["A", "B"]))
    with pytest.raises(ValueError):
        cross_section.neutralize(np.zeros((2, 3)), np.zeros(2, dtype=np.int64))
    with pytest.raises(ValueError):
        cross_section.fill(np.zeros((2, 3)), np.array([0, 3, 1]))
    with pytest.raises(ValueError):
        cross_section.fill(np.zeros(3), np.zeros(3, dtype=np.int64))


def _nasty_group_frame(seed, sizes):
    rng = np.random.default_rng(seed)
    n = sum(sizes)
    rows = []
    for kind in range(6):
        if kind == 0:
            r = rng.standard_normal(n) * 10.0 ** rng.integers(-3, 10, n)
        elif kind == 1:
            r = 1e9 + rng.standard_normal(n)
        elif kind == 2:
            r = np.round(rng.standard_normal(n))  # ties and signed zeros
            r[r == 0] = -0.0
        elif kind == 3:
            r = np.full(n, np.nan)
        elif kind == 4:
            r = rng.standard_normal(n)
            r[rng.random(n) < 0.5] = np.nan
            r[rng.random(n) < 0.05] = np.inf
            r[rng.random(n) < 0.05] = -np.inf
        else:
            r = np.full(n, 0.1)
        rows.append(r)
    codes = np.repeat(np.arange(len(sizes)), sizes)
    rng.shuffle(codes)
    return np.array(rows), codes


def _reference(values, codes, fill):
    clean = np.where(np.isfinite(values), values, np.nan)
    out = clean.copy()
    for g in np.unique(codes):
        sub = np.ascontiguousarray(clean[:, codes == g])
        if fill:
            # masked mean over the instruments x dates matrix; a group without values stays NaN
            by_instrument = sub.T
            masked = np.ma.masked_array(by_instrument, np.isnan(by_instrument)).mean(axis=0)
            mean = np.ma.filled(masked, np.nan)
            out[:, codes == g] = np.where(np.isnan(by_instrument), mean, by_instrument).T
            continue
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore", RuntimeWarning)
            mean = np.nanmean(sub, axis=1)[:, None]
        out[:, codes == g] = sub - mean
    return out


@pytest.mark.parametrize("sizes", [[1], [2, 7, 8, 9], [127, 128, 129, 1], [300, 3], [1000]])
@pytest.mark.parametrize("fill", [False, True])
def test_group_kernels_match_numpy_bit_for_bit(sizes, fill):
    values, codes = _nasty_group_frame(sum(sizes), sizes)
    kernel = cross_section.fill if fill else cross_section.neutralize
    unaligned = np.frombuffer(b"\0" + values.tobytes(), dtype=np.float64, offset=1).reshape(values.shape)
    for view in (values, np.asfortranarray(values), values[::-1], values[:, ::-1], unaligned):
        view_codes = codes[::-1] if view.strides[1] < 0 else codes
        ref = _reference(np.array(view), view_codes, fill)
        got = kernel(view, view_codes)
        np.testing.assert_array_equal(got, ref)
        assert np.array_equal(np.signbit(got[~np.isnan(got)]), np.signbit(ref[~np.isnan(ref)]))


# ---------------------------------------------------------------- symmetric orthogonalisation


def _orth_reference(x):
    import scipy.linalg

    xc = x - x.mean(axis=0)
    m = xc.T @ xc
    return (x @ scipy.linalg.fractional_matrix_power(m, -0.5)).real.sum(axis=1)


def _zscored(df):
    r = df.to_numpy()
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        return (r - np.nanmean(r, axis=1, keepdims=True)) / np.nanstd(r, axis=1, ddof=1, keepdims=True)


def _assert_sum_of_symmetric_orthonormal_components(result, x):
    """``result`` (centred) is x M^(-1/2) 1, M the inputs' scatter x'x: the sum of
    components o = x M^(-1/2) that are uncorrelated with unit scatter (o'o = I),
    the closest such to the inputs (o'x = M^(1/2), symmetric). Checked on the
    result alone, without a matrix root: it lies in the inputs' span, x b; its
    scatter b'Mb is the number of inputs (1'o'o1); the square sum of its
    cross products with the inputs, |Mb|^2 = 1'M1, holds for the symmetric
    components only (whitened principal components give trace(M))."""
    xc = x - x.mean(axis=0)
    s = result - result.mean()
    b = np.linalg.lstsq(xc, s, rcond=None)[0]
    np.testing.assert_allclose(xc @ b, s, atol=1e-9)
    m = xc.T @ xc
    np.testing.assert_allclose(s @ s, x.shape[1], rtol=1e-9)
    np.testing.assert_allclose((xc.T @ s) @ (xc.T @ s), m.sum(), rtol=1e-9)


def test_symmetric_orth_matches_inverse_square_root():
    rng = np.random.default_rng(7)
    cols = ["s%d" % i for i in range(12)]
    a = frame(rng.standard_normal((3, 12)), columns=cols)
    b = frame(a.to_numpy() + rng.standard_normal((3, 12)), columns=cols)
    c = frame(rng.standard_normal((3, 12)) * 1e3 + 1e9, columns=cols)
    got = manteru.symmetric_orth(a, b, c)
    za, zb, zc = _zscored(a), _zscored(b), _zscored(c)
    for i in range(3):
        x = np.column_stack([za[i], zb[i], zc[i]])
        np.testing.assert_allclose(got.to_numpy()[i], _orth_reference(x), rtol=1e-9, atol=1e-12)
        _assert_sum_of_symmetric_orthonormal_components(got.to_numpy()[i], x)
    pd.testing.assert_frame_equal(SYMMETRIC_ORTH(CLOSE, OPEN, Factor("high")).execute(a, b, c), got)
    permuted = manteru.symmetric_orth(c, a, b)
    np.testing.assert_allclose(permuted.to_numpy(), got.to_numpy(), rtol=1e-9)


def test_symmetric_orth_with_identity_scatter():
    # z-scores (-1, 1, -1, 1) and (-1, -1, 1, 1): zero cross sum, sums of squares 4/3 * 3 = 4
    a = frame([[0.0, 2.0, 0.0, 2.0]])
    b = frame([[5.0, 5.0, 9.0, 9.0]])
    z = np.sqrt(0.75) * np.array([[-1, 1, -1, 1], [-1, -1, 1, 1]])
    s = (z[0] ** 2).sum()
    np.testing.assert_allclose(manteru.symmetric_orth(a, b).to_numpy()[0], (z[0] + z[1]) / np.sqrt(s))
    np.testing.assert_allclose(manteru.symmetric_orth(a).to_numpy()[0], z[0] / np.sqrt(s))


def test_symmetric_orth_missing_values_and_degenerate_dates():
    rng = np.random.default_rng(11)
    cols = list("ABCDEF")
    index = pd.DatetimeIndex(["2024-01-05", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-08"])
    a = frame(rng.standard_normal((5, 6)), columns=cols, index=index)
    b = frame(rng.standard_normal((5, 6)), columns=cols, index=index)
    a.iloc[0] = np.nan           # no complete instrument
    b.iloc[1, 2:] = np.nan       # two complete instruments, as many as inputs: singular
    a.iloc[2, 0] = np.nan        # A misses an input
    b.iloc[3, 4] = np.inf        # an infinite input counts as missing
    b.iloc[4] = 2 * a.iloc[4] + 1  # collinear inputs: singular
    got = manteru.symmetric_orth(a, b)
    assert got.index.equals(index) and list(got.columns) == cols
    assert np.isnan(got.to_numpy()[[0, 1, 4]]).all()
    assert np.isnan(got.iloc[2, 0]) and np.isfinite(got.iloc[2, 1:]).all()
    assert np.isnan(got.iloc[3, 4]) and np.isfinite(got.iloc[3].drop("E")).all()
    complete = np.column_stack([_zscored(a)[2, 1:], _zscored(b)[2, 1:]])
    np.testing.assert_allclose(got.iloc[2, 1:].to_numpy(), _orth_reference(complete), rtol=1e-9)

    one = frame([[1.0, np.nan, np.nan], [np.nan, 2.0, np.nan]])
    empty = manteru.symmetric_orth(one, frame([[1.0, 2.0, 3.0], [4.0, 5.0, 7.0]]))
    assert empty.shape == (2, 3) and np.isnan(empty.to_numpy()).all()


def test_symmetric_orth_repeated_instrument_takes_its_first_values():
    rng = np.random.default_rng(3)
    cols = list("ABCDE")
    a = frame(rng.standard_normal((4, 5)), columns=cols)
    b = frame(rng.standard_normal((4, 5)), columns=cols)
    a.iloc[1, 1] = np.nan
    once = manteru.symmetric_orth(a, b)
    repeated = ["B", "A", "C", "B", "D", "E", "A"]
    got = manteru.symmetric_orth(a[repeated], b[repeated])
    assert list(got.columns) == repeated
    pd.testing.assert_frame_equal(got, once[repeated])


def test_symmetric_orth_looks_up_helpers_at_call_time(monkeypatch):
    a = frame([[1.0, 2.0, 4.0, 3.0]])
    b = frame([[3.0, 1.0, 2.0, 5.0]])
    monkeypatch.setattr(manteru, "_symmetric_orth", lambda df: pd.Series(7.0, index=df.index.get_level_values(1)))
    assert row_values(manteru.symmetric_orth(a, b)) == [[7.0] * 4]
    monkeypatch.setattr(manteru, "zscore", lambda df: df * np.nan)
    assert np.isnan(manteru.symmetric_orth(a, b).to_numpy()).all()


# ---------------------------------------------------------------- regression residual


def test_regression_residuals_match_least_squares():
    rng = np.random.default_rng(5)
    cols = ["s%d" % i for i in range(30)]
    x1 = frame(rng.standard_normal((4, 30)), columns=cols)
    x2 = frame(rng.standard_normal((4, 30)) * 1e3 + 1e6, columns=cols)
    y = frame(2 * x1.to_numpy() - 0.001 * x2.to_numpy() + rng.standard_normal((4, 30)), columns=cols)
    x3 = frame(np.exp(rng.normal(23, 1, (4, 30))), columns=cols)  # regressor of large scale
    y = y + 1e-10 * x3
    y.iloc[1, 3] = np.inf
    x1.iloc[1, 5] = np.nan
    x2.iloc[2, 7] = -np.inf
    for add_const in (True, False):
        got = manteru.regression(y, x1, x2, x3, add_const=add_const)
        for i in range(4):
            mask = np.isfinite(y.iloc[i]) & np.isfinite(x1.iloc[i]) & np.isfinite(x2.iloc[i])
            design = [x1.iloc[i][mask], x2.iloc[i][mask], x3.iloc[i][mask]]
            design += [np.ones(mask.sum())] if add_const else []
            design = np.column_stack(design)
            q, _ = np.linalg.qr(design)
            fitted = q @ (q.T @ y.iloc[i][mask])
            np.testing.assert_allclose(got.iloc[i][mask], y.iloc[i][mask] - fitted, atol=1e-6)
            assert got.iloc[i][~mask].isna().all()
            if add_const:
                assert got.iloc[i][mask].sum() == pytest.approx(0, abs=1e-5)


def test_regression_degenerate_dates():
    y = frame([[1.0, 2.0, 3.0], [np.nan, 5.0, np.nan], [np.nan] * 3, [1.0, 2.0, 4.0], [2.0, 4.0, 6.0]])
    x = frame([[1.0, 1.0, 1.0], [1.0, 9.0, 2.0], [1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [1.0, 2.0, 3.0]],
              columns=["p", "q", "r"], index=pd.date_range("2020-01-01", periods=5))
    got = manteru.regression(y, x)
    assert got.index.equals(y.index) and list(got.columns) == ["A", "B", "C"]
    np.testing.assert_allclose(got.to_numpy()[0], [-1.0, 0.0, 1.0], atol=1e-12)  # constant X with the constant
    assert np.isnan(got.iloc[1, 0]) and got.iloc[1, 1] == pytest.approx(0, abs=1e-12)
    assert np.isnan(got.to_numpy()[2]).all()
    twice = manteru.regression(y, x, x)
    np.testing.assert_allclose(twice.to_numpy(), got.to_numpy(), atol=1e-9)
    through_origin = manteru.regression(y, x, add_const=False)
    np.testing.assert_allclose(through_origin.to_numpy()[4], 0.0, atol=1e-12)
    np.testing.assert_allclose(manteru.regression(y).to_numpy()[3], [-4 / 3, -1 / 3, 5 / 3])
    with pytest.raises(ValueError):
        manteru.regression(y, add_const=False)
    assert CS_REGRESSION_RESIDUAL(CLOSE, OPEN).execute(y, x).equals(got)


# ---------------------------------------------------------------- inputs stay unchanged


@pytest.mark.parametrize(
    "call",
    [
        lambda df: manteru.rank(df, method="first"),
        lambda df: manteru.scale(df, to=2),
        manteru.demean,
        manteru.zscore,
        lambda df: manteru.quantile(df, 2, False),
        lambda df: manteru.top(df, 2),
        lambda df: manteru.bottom(df, 30, True),
        manteru.industry_neutralize,
        manteru.fillna,
        lambda df: manteru.symmetric_orth(df, df ** 2, -df * np.arange(6)),
        lambda df: manteru.regression(df, df ** 2),
    ],
)
def test_kernels_leave_their_inputs_unchanged(industry, call):
    industry({"A": "x", "B": "x", "C": "y", "D": "y", "E": "x"})
    df = NASTY.copy()
    before = df.copy()
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        result = call(df)
    pd.testing.assert_frame_equal(df, before)
    assert result.index.equals(df.index) and result.columns.equals(df.columns)
