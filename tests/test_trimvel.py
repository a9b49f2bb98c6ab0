import numpy as np
import pandas as pd
import pytest

import reference
from velmora.analysis import trimvel
from velmora.analysis.trimvel import calc_residuals


def assert_close(got, want, scale=1.0):
    assert got.dtype == np.float64 and got.shape == want.shape
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, rtol=1e-7, atol=1e-9 * scale)


def _panel(rng, dates, stocks, k):
    endog = rng.standard_normal((dates, stocks))
    exog = rng.standard_normal((dates, stocks, k))
    return endog, exog


def _industry_with_constant(rng):
    # A full set of industry dummies beside a constant column: collinear.
    dates, stocks, groups = 6, 40, 4
    endog = rng.standard_normal((dates, stocks)) * 3 + 10
    codes = rng.integers(0, groups, (dates, stocks))
    exog = np.concatenate([np.eye(groups)[codes], np.ones((dates, stocks, 1)),
                           rng.standard_normal((dates, stocks, 2))], axis=2)
    return endog, exog


def _nan_holes(rng):
    endog, exog = _panel(rng, 8, 50, 5)
    endog[rng.random(endog.shape) < 0.2] = np.nan
    exog[rng.random(exog.shape) < 0.05] = np.nan
    endog[3] = np.nan  # a date without any usable stock
    exog[5, :, 1] = np.nan
    return endog, exog


def _zero_and_constant_columns(rng):
    endog, exog = _panel(rng, 5, 30, 4)
    exog[:, :, 0] = 1.0
    exog[2, :, 3] = 0.0  # all 0 on one date only
    exog[4, :, 2] = -0.0
    exog[1, :, 1] = 7.0  # a second constant column: collinear with the first
    return endog, exog


def _all_zero_regressors(rng):
    endog, exog = _panel(rng, 3, 10, 3)
    exog[1] = 0.0
    return endog, exog


def _one_stock(rng):
    return _panel(rng, 4, 1, 3)


def _more_regressors_than_stocks(rng):
    return _panel(rng, 4, 5, 9)


def _market_cap_scale(rng):
    dates, stocks = 5, 60
    cap = np.exp(rng.uniform(20, 25, (dates, stocks)))  # ~1e9 .. 7e10
    endog = rng.standard_normal((dates, stocks)) + 1e-11 * cap
    exog = np.stack([np.ones((dates, stocks)), cap, rng.standard_normal((dates, stocks))], axis=2)
    return endog, exog


def _no_regressors(rng):
    endog, _ = _panel(rng, 3, 7, 0)
    endog[0, 2] = np.nan
    return endog, np.zeros((3, 7, 0))


def _large(rng):
    endog, exog = _panel(rng, 40, 500, 12)
    exog[:, :, 0] = 1.0
    endog[rng.random(endog.shape) < 0.1] = np.nan
    return endog, exog


CASES = {
    "industry_with_constant": (_industry_with_constant, 10.0),
    "nan_holes": (_nan_holes, 1.0),
    "zero_and_constant_columns": (_zero_and_constant_columns, 1.0),
    "all_zero_regressors": (_all_zero_regressors, 1.0),
    "one_stock": (_one_stock, 1.0),
    "more_regressors_than_stocks": (_more_regressors_than_stocks, 1.0),
    "market_cap_scale": (_market_cap_scale, 1.0),
    "no_regressors": (_no_regressors, 1.0),
    "large": (_large, 1.0),
}


@pytest.mark.parametrize("name", list(CASES))
def test_matches_numpy_reference(name):
    make, scale = CASES[name]
    endog, exog = make(np.random.default_rng(len(name)))
    before = endog.copy(), exog.copy()
    got = calc_residuals(endog, exog)
    assert_close(got, reference.calc_residuals(endog, exog), scale)
    np.testing.assert_array_equal(endog, before[0])
    np.testing.assert_array_equal(exog, before[1])


def test_special_results():
    rng = np.random.default_rng(1)
    endog, exog = _all_zero_regressors(rng)
    endog[1, 4] = np.nan
    got = calc_residuals(endog, exog)
    # all regressors 0 on date 1: residuals are the factor values
    np.testing.assert_array_equal(got[1], endog[1])
    # fewer stocks than independent regressors: residuals 0 within rounding
    endog, exog = _more_regressors_than_stocks(rng)
    np.testing.assert_allclose(calc_residuals(endog, exog), 0.0, atol=1e-9)
    # a column that is 0 for every usable stock is dropped for that date alone
    endog, exog = _panel(rng, 2, 6, 2)
    exog[0, :3, 1] = 0.0
    exog[0, 3:, 1] = np.nan
    endog[0, 3:] = 1.0
    got = calc_residuals(endog, exog)
    assert np.isnan(got[0, 3:]).all()
    want = reference.calc_residuals(endog[:1, :3], exog[:1, :3, :1])[0]
    np.testing.assert_allclose(got[0, :3], want)


def test_no_dates_and_views_read_in_place():
    got = calc_residuals(np.zeros((0, 4), dtype=np.float32), np.zeros((0, 4, 2), dtype=np.float32))
    assert got.shape == (0, 4) and got.dtype == np.float64

    rng = np.random.default_rng(2)
    endog, exog = _panel(rng, 12, 30, 4)
    want = reference.calc_residuals(endog, exog)
    big = np.zeros((24, 60, 8))
    big[::2, ::2, ::2] = exog
    strided = big[::2, ::2, ::2]
    fortran = np.asfortranarray(endog)
    for view in (strided, exog[::-1][::-1], np.broadcast_to(exog, exog.shape)):
        if view.flags.writeable:
            view.flags.writeable = False
        assert_close(calc_residuals(fortran, view), want)
    # a column broadcast with stride 0 is a constant regressor
    const = np.broadcast_to(np.ones((1, 1, 1)), (12, 30, 1))
    assert_close(calc_residuals(endog, const), endog - np.nanmean(endog, axis=1, keepdims=True))


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_infinite_values_take_numpy_road():
    rng = np.random.default_rng(3)
    endog, exog = _panel(rng, 4, 10, 2)
    endog[1, 3] = np.inf
    exog[2, 5, 0] = np.inf
    exog[0, :, 1] *= 1e160  # X'X overflows
    got = calc_residuals(endog, exog)
    want = reference.calc_residuals(endog, exog)
    np.testing.assert_array_equal(got[:3], want[:3])
    assert_close(got[3:], want[3:])


def test_dates_in_parallel_agree_with_one_date_at_a_time():
    endog, exog = _large(np.random.default_rng(4))
    whole = calc_residuals(endog, exog)
    for i in range(endog.shape[0]):
        np.testing.assert_array_equal(whole[i], calc_residuals(endog[i:i + 1], exog[i:i + 1])[0])


def _unaligned(values):
    raw = np.zeros(values.size * 8 + 1, dtype=np.uint8)
    out = raw[1:].view(np.float64).reshape(values.shape)
    out[...] = values
    return out


def test_fallback_for_unaligned_and_big_endian_input():
    rng = np.random.default_rng(5)
    endog, exog = _panel(rng, 3, 8, 2)
    unaligned = _unaligned(exog)
    assert not unaligned.flags.aligned
    assert_close(calc_residuals(endog, unaligned), reference.calc_residuals(endog, exog))
    with pytest.raises(ValueError, match="byte order"):
        calc_residuals(endog.astype(">f8"), exog)


@pytest.mark.parametrize("endog, exog, error, match", [
    (np.zeros((2, 3), dtype=np.float32), np.zeros((2, 3, 1)), ValueError, "float64.*float32"),
    (np.zeros((2, 3)), np.zeros((2, 3, 1), dtype=np.int64), ValueError, "float64.*int64"),
    (np.zeros((2, 3)), np.zeros((2, 3, 1), dtype=bool), ValueError, "float64.*bool"),
    (pd.DataFrame(np.zeros((2, 3))), np.zeros((2, 3, 1)), TypeError, "numpy.ndarray.*DataFrame"),
    (np.zeros((2, 3)), np.zeros((1, 2, 5, 1)), ValueError, "expected 2, got 3"),
    (np.zeros(3), np.zeros((2, 3, 1)), IndexError, None),
    ([[1.0]], np.zeros((1, 1, 1)), AttributeError, None),
    (np.zeros((2, 3)), np.zeros((2, 3)), np.exceptions.AxisError, None),
    (np.zeros((2, 3)), np.zeros((2, 4, 1)), ValueError, "broadcast"),
    (np.zeros((2, 3)), np.zeros((1, 3, 1)), IndexError, None),
])
def test_errors(endog, exog, error, match):
    with pytest.raises(error, match=match):
        calc_residuals(endog, exog)


def test_float32_fails_even_without_usable_stock():
    endog = np.full((1, 2), np.nan, dtype=np.float32)
    with pytest.raises(ValueError, match="float64"):
        calc_residuals(endog, np.zeros((1, 2, 1)))


def test_call_errors_and_module_surface():
    with pytest.raises(TypeError):
        calc_residuals(np.zeros((1, 1)))
    with pytest.raises(TypeError):
        calc_residuals(np.zeros((1, 1)), np.zeros((1, 1, 1)), endog=np.zeros((1, 1)))
    assert trimvel.np is np
    assert not hasattr(trimvel, "calc_resid")


def _one_stock_industries(rng, dates=3, stocks=300, groups=20, alone=4):
    """Standardised factor values on log caps and industry dummies, with
    ``alone`` industries of one stock each (the first stocks) and one of two
    stocks alike in every value (the next two)."""
    codes = rng.integers(alone + 1, groups, (dates, stocks))
    codes[:, :alone + 2] = list(range(alone)) + [alone, alone]
    exog = np.concatenate([rng.normal(23, 1.2, (dates, stocks, 1)), np.eye(groups)[codes]], axis=2)
    endog = rng.standard_normal((dates, stocks))
    endog[:, alone + 1] = endog[:, alone]
    exog[:, alone + 1] = exog[:, alone]
    return endog, exog


@pytest.mark.parametrize("road", ["native", "numpy"])
def test_residuals_zero_up_to_rounding_are_zero(road, monkeypatch):
    endog, exog = _one_stock_industries(np.random.default_rng(8))
    exact = np.zeros(endog.shape, dtype=bool)
    exact[:, :6] = True
    x = exog if road == "native" else _unaligned(exog)
    got = calc_residuals(endog, x)
    monkeypatch.setattr(trimvel, "_ROUNDING", 0.0)
    raw = calc_residuals(endog, x)
    assert (raw[exact] != 0).any()                      # the fit leaves rounding noise there
    assert (got[exact] == 0).all() and not np.signbit(got[exact]).any()
    # every other residual is the fit's own, bit for bit
    np.testing.assert_array_equal(got[~exact], raw[~exact])
    assert (np.abs(got[~exact]) > 1e-6).all()


@pytest.mark.parametrize("scale", [1e-200, 1e-8, 1.0, 1e8, 1e150])
def test_rounding_rule_scales_with_the_values(scale):
    endog, exog = _one_stock_industries(np.random.default_rng(9), dates=2, stocks=60, groups=8, alone=2)
    endog[1, 20:] = np.nan                              # a date with fewer stocks
    got = calc_residuals(endog * scale, exog)
    assert (got[:, :4] == 0).all()
    fitted = ~np.isnan(endog)
    np.testing.assert_allclose(got[fitted] / scale, reference.calc_residuals(endog, exog)[fitted],
                               rtol=1e-7, atol=1e-9)
    assert np.isnan(got[~fitted]).all()


def _offset_cube(rng, offset, dates=10, stocks=2950, groups=30, alone=3):
    """Factor values of spread 0.07 about ``offset`` on log caps and industry
    dummies, every industry present; the first ``alone`` stocks are each alone
    in an industry, the rest share the others."""
    codes = rng.integers(alone, groups, (dates, stocks))
    codes[:, :alone] = np.arange(alone)
    exog = np.concatenate([rng.normal(23, 1.2, (dates, stocks, 1)), np.eye(groups)[codes]], axis=2)
    endog = rng.standard_normal((dates, stocks)) * 0.07 + offset
    return endog, exog


@pytest.mark.parametrize("road", ["native", "numpy"])
@pytest.mark.parametrize("offset", [0.0, 1e4, 1e6])
def test_a_common_offset_zeroes_no_genuine_residual(road, offset, monkeypatch):
    endog, exog = _offset_cube(np.random.default_rng(12), offset)
    x = exog if road == "native" else _unaligned(exog)
    got = calc_residuals(endog, x)
    assert (got[:, :3] == 0).all()
    assert (got[:, 3:] != 0).all()
    monkeypatch.setattr(trimvel, "_ROUNDING", 0.0)
    # every other residual is the fit's own, bit for bit
    np.testing.assert_array_equal(got[:, 3:], calc_residuals(endog, x)[:, 3:])
    # and, up to the rounding of the offset values, those of the values without it
    np.testing.assert_allclose(got, calc_residuals(endog - offset, x), rtol=0, atol=1e-12 + 1e-12 * offset)


@pytest.mark.parametrize("road", ["native", "numpy"])
@pytest.mark.parametrize("exposures", ["log caps alone", "with dummies and an untagged stock"])
def test_exposures_without_a_constant_judge_the_residuals_themselves(road, exposures):
    # values a multiple of the log caps: every residual is 0 but for rounding,
    # while those of the centred values are not, as no constant is fitted
    rng = np.random.default_rng(13)
    exog = rng.normal(23, 1.2, (3, 200, 1))
    if exposures != "log caps alone":
        codes = rng.integers(0, 5, (3, 200))
        dummies = np.eye(5)[codes]
        dummies[:, 7] = 0.0
        exog = np.concatenate([exog, dummies], axis=2)
    endog = 0.37 * exog[:, :, 0]
    x = exog if road == "native" else _unaligned(exog)
    assert (calc_residuals(endog, x) == 0).all()


def _styles(rng, dates, stocks, k=10, near=True):
    """``k`` style exposures and a constant column; with ``near`` the last style
    is within 1e-4 of a combination of two others, as the exposures of a few
    stocks can be."""
    x = rng.standard_normal((dates, stocks, k))
    if near:
        x[:, :, -1] = x[:, :, 0] - 0.5 * x[:, :, 1] + 1e-4 * rng.standard_normal((dates, stocks))
    return np.concatenate([x, np.ones((dates, stocks, 1))], axis=2)


def _styles_panel(stocks, near=True):
    def make(rng):
        return rng.standard_normal((30, stocks)), _styles(rng, 30, stocks, near=near)
    return make


def _stock_between_two_others(rng):
    # 7 stocks against 11 regressors, one stock's exposures all but the mean of two others'
    endog, exog = _styles_panel(7)(rng)
    exog[:, 6, :-1] = 0.5 * (exog[:, 0, :-1] + exog[:, 1, :-1]) + 1e-4 * rng.standard_normal((30, 10))
    return endog, exog


def _industries_and_styles(stocks, groups=4, k=4, near=True):
    # every industry present: its dummies sum to the constant column, so the
    # rank is groups + k, one less than the columns
    def make(rng):
        codes = np.array([rng.permutation(np.arange(stocks) % groups) for _ in range(30)])
        exog = np.concatenate([np.eye(groups)[codes], _styles(rng, 30, stocks, k, near)], axis=2)
        return rng.standard_normal((30, stocks)), exog
    return make


def _market_cap_units(rng):
    endog, exog = _styles_panel(11)(rng)
    exog[:, :, 0] = np.exp(rng.uniform(20, 25, (30, 11)))
    return endog, exog


def _overflowing_products(rng):
    endog, exog = _stock_between_two_others(rng)
    return endog, exog * 1e160


def _an_infinite_value(rng):
    # as many stocks as regressors, but one value infinite: numpy's NaN residuals, as before
    endog, exog = _styles_panel(11, near=False)(rng)
    endog[:, 4] = np.inf
    return endog, exog


# dates whose fit is exact: no more stocks than the rank of their regressors
EXACT_FITS = {
    "fewer stocks than regressors": _stock_between_two_others,
    "as many stocks as regressors": _styles_panel(11),
    "collinear regressors, as many stocks as their rank": _industries_and_styles(8),
    "a regressor in the units of market caps": _market_cap_units,
    "products of the regressors overflow": _overflowing_products,
}
# dates whose fit is not
OTHER_FITS = {
    "collinear regressors, more stocks than their rank": _industries_and_styles(9, near=False),
    "more stocks than regressors": _styles_panel(12, near=False),
    "an infinite value": _an_infinite_value,
}


@pytest.mark.parametrize("road", ["native", "numpy"])
@pytest.mark.parametrize("name", list(EXACT_FITS))
def test_an_exact_fit_has_every_residual_zero(name, road):
    endog, exog = EXACT_FITS[name](np.random.default_rng(21))
    got = calc_residuals(endog, exog if road == "native" else _unaligned(exog))
    assert (got == 0).all() and not np.signbit(got).any()


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name", list(OTHER_FITS))
def test_a_fit_that_is_not_exact_keeps_its_residuals(name):
    endog, exog = OTHER_FITS[name](np.random.default_rng(21))
    want = reference.calc_residuals(endog, exog)
    native = calc_residuals(endog, exog)
    # the numpy road is the plain formula bit for bit, the native one within rounding
    np.testing.assert_array_equal(calc_residuals(endog, _unaligned(exog)), want)
    finite = np.isfinite(want)
    np.testing.assert_array_equal(native[~finite], want[~finite])
    np.testing.assert_allclose(native[finite], want[finite], rtol=0, atol=1e-9)
    assert (np.abs(want[finite]) > 1e-9).mean() > 0.9 if finite.any() else np.isnan(want).all()


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("road", ["native", "numpy"])
def test_an_infinite_regressor_among_few_stocks_fails_in_numpy_as_before(road):
    endog, exog = _styles_panel(11, near=False)(np.random.default_rng(23))
    exog[1, 2, 5] = -np.inf
    with pytest.raises(np.linalg.LinAlgError):
        reference.calc_residuals(endog, exog)
    with pytest.raises(np.linalg.LinAlgError):
        calc_residuals(endog, exog if road == "native" else _unaligned(exog))


@pytest.mark.parametrize("road", ["native", "numpy"])
def test_the_exact_fit_goes_by_each_dates_usable_stocks(road):
    # 14 stocks against 11 regressors, some of them missing on each date, and
    # on some dates a regressor 0 for every stock, which leaves the fit
    rng = np.random.default_rng(22)
    endog, exog = _styles_panel(14)(rng)
    missing = rng.integers(0, 7, 30)
    for i, count in enumerate(missing):
        endog[i, rng.choice(14, count, replace=False)] = np.nan
    exog[::4, :, 3] = 0.0
    usable = (~np.isnan(endog)).sum(axis=1)
    exact = usable <= 11 - (np.arange(30) % 4 == 0)
    assert 5 < exact.sum() < 25
    got = calc_residuals(endog, exog if road == "native" else _unaligned(exog))
    want = reference.calc_residuals(endog, exog)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(endog))
    assert (got[exact][~np.isnan(endog[exact])] == 0).all()
    if road == "numpy":
        np.testing.assert_array_equal(got[~exact], want[~exact])
    else:
        # the near collinear styles leave the two roads apart by up to 1e-6
        np.testing.assert_allclose(got[~exact], want[~exact], rtol=0, atol=1e-5)
    assert (got[~exact][~np.isnan(endog[~exact])] != 0).all()
