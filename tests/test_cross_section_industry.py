"""Industry groups behind INDUSTRY_NEUTRALIZE and CS_FILLNA: one group per
industry name whatever the answer's dtype, the instruments without one in a
group of their own, results equal to a plain pandas reference bit for bit."""
import warnings

import numpy as np
import pandas as pd
import pytest

import tessavo
from velmora import manteru

COLUMNS = ["A", "B", "C", "D", "E", "F", "G", "A"]  # G absent from the answer, A twice
NAMES = {"A": "bank", "B": "steel", "C": None, "D": "bank", "E": "steel", "F": float("nan")}


def _answer(dtype):
    names = pd.Series(list(NAMES.values()), index=pd.Index(list(NAMES), name="order_book_id"), dtype=dtype)
    return pd.DataFrame({"first_industry_code": "x", "first_industry_name": names})


@pytest.fixture
def answered(monkeypatch):
    calls = []

    def install(dtype):
        def get_instrument_industry(order_book_ids, source, date):
            calls.append((order_book_ids, source, date))
            return _answer(dtype)

        monkeypatch.setattr(tessavo, "get_instrument_industry", get_instrument_industry)
        return calls

    return install


def _reference(df, fill):
    # the names as a researcher reads them: missing ones (C, F, G) make one group
    names = [NAMES.get(c) for c in df.columns]
    names = ["" if n is None or n != n else n for n in names]
    values = df.to_numpy(dtype=np.float64)
    finite = np.where(np.isfinite(values), values, np.nan)
    out = np.empty_like(values)
    for name in dict.fromkeys(names):
        at = [j for j, n in enumerate(names) if n == name]
        group = np.ascontiguousarray(finite[:, at])
        if fill:
            # numpy's masked mean over the instruments x dates block
            mean = np.ma.filled(np.ma.masked_invalid(group.T).mean(axis=0), np.nan)
            out[:, at] = np.where(np.isnan(group), mean[:, None], group)
        else:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # a date without values
                mean = np.nanmean(group, axis=1)
            out[:, at] = group - mean[:, None]
    return out


@pytest.mark.parametrize("dtype", [object, "string", "category", "str"])
@pytest.mark.parametrize("fill", [False, True])
def test_groups_from_any_answer_dtype(answered, dtype, fill):
    calls = answered(dtype)
    rng = np.random.default_rng(11)
    x = rng.standard_normal((9, len(COLUMNS))) * 10.0 ** rng.integers(-2, 9, len(COLUMNS))
    x[rng.random(x.shape) < 0.25] = np.nan
    x[2, 0], x[3, 4], x[4] = np.inf, -np.inf, 1e9 + rng.standard_normal(len(COLUMNS))
    x[5, [0, 3, 6]] = np.nan
    df = pd.DataFrame(np.asfortranarray(x), index=pd.bdate_range("2024-01-02", periods=9), columns=COLUMNS)
    got = (manteru.fillna if fill else manteru.industry_neutralize)(df, "sws")
    want = _reference(df, fill)
    np.testing.assert_array_equal(got.to_numpy(), want)
    assert np.array_equal(np.signbit(got.to_numpy()), np.signbit(want))
    assert got.index.equals(df.index) and list(got.columns) == COLUMNS
    assert (got.dtypes == np.float64).all()
    # the result keeps its values stored instrument after instrument, as the engine's frames
    assert got._mgr.nblocks == 1 and got._mgr.blocks[0].values.flags.c_contiguous
    assert calls == [(COLUMNS, "sws", df.index[-1])]


def test_codes_follow_names_not_positions(answered):
    answered(object)
    df = pd.DataFrame(np.zeros((1, len(COLUMNS))), index=[pd.Timestamp("2024-01-02")], columns=COLUMNS)
    codes = manteru._industry_codes(df, "jy")
    assert codes.dtype == np.int64 and codes.shape == (len(COLUMNS),)
    same = {(i, j) for i in range(len(COLUMNS)) for j in range(len(COLUMNS)) if codes[i] == codes[j]}
    # A with A and D; B with E; C, F and G without a name together
    groups = [[0, 3, 7], [1, 4], [2, 5, 6]]
    assert same == {(i, j) for g in groups for i in g for j in g}


@pytest.mark.parametrize("change", ["date", "labels", "source", "client"])
def test_codes_kept_for_the_same_question_only(answered, change):
    calls = answered(object)
    df = pd.DataFrame(np.zeros((2, len(COLUMNS))), index=pd.bdate_range("2024-01-02", periods=2), columns=COLUMNS)
    codes = manteru._industry_codes(df, "jy")
    assert not codes.flags.writeable
    assert manteru._industry_codes(df.copy(), "jy") is codes and len(calls) == 1
    source = "jy"
    if change == "date":
        df = df.iloc[:1]
    elif change == "labels":
        df = df.set_axis(["B", "A"] + COLUMNS[2:], axis=1)
    elif change == "source":
        source = "sws"
    else:
        calls = answered(object)
    other = manteru._industry_codes(df, source)
    assert calls[-1] == (df.columns.tolist(), source, df.index[-1])
    expected = [1, 0] + codes[2:].tolist() if change == "labels" else codes.tolist()
    assert pd.factorize(other)[0].tolist() == pd.factorize(np.array(expected))[0].tolist()
