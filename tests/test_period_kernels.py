"""The native period kernels (a holding period's offsets x dates) where the
period reaches past the dates: an empty input's result comes at once, and the
offsets that rebalance on no date are answered as such. A hang is the matter
of the first, so it runs in its own interpreter with a timeout."""
import numpy as np
import pytest

from velmora._core import stats

from test_process_life import _finish, _start

# Each kernel with no dates and a period of 2**40, in its own interpreter with
# its own limit: a loop over the offsets (once run for hours with the GIL
# released) spins far past it.
_EMPTY = """
    import sys
    import numpy as np
    from velmora._core import stats

    e = np.empty((0, 5))
    codes = np.zeros((0, 5), np.int32)
    print(eval(sys.argv[1]).shape)
"""


@pytest.mark.parametrize("call, shape", [
    ("stats.group_turnover(codes, 1, 2**40)", "(1099511627776, 1, 0)"),
    ("stats.factor_period_returns(e, e, e, 2**40)", "(1099511627776, 0)"),
    ("stats.group_period_returns(codes, e, e, 1, 2**40)", "(1099511627776, 1, 0)"),
], ids=["group_turnover", "factor_period_returns", "group_period_returns"])
def test_no_dates_give_an_empty_result_at_once(call, shape):
    code, out, err = _finish(_start(_EMPTY, call), 20)
    assert code == 0, err
    assert out.split("\n")[0] == shape


@pytest.fixture
def inputs():
    rng = np.random.default_rng(3)
    T, N = 7, 6
    codes = rng.integers(-1, 3, (T, N)).astype(np.int32)
    cum = np.cumprod(1 + rng.normal(0, 0.02, (T, N)), axis=0)
    cum[rng.random((T, N)) < 0.2] = np.nan
    prev = np.roll(cum, 1, axis=0)
    weights = rng.normal(0, 1, (T, N))
    weights[rng.random((T, N)) < 0.2] = np.nan
    return codes, cum, prev, weights


@pytest.mark.parametrize("period", [8, 50, 100_000])
def test_offsets_past_the_dates_rebalance_on_no_date(inputs, period):
    codes, cum, prev, weights = inputs
    T = len(codes)
    # with a period of T each offset rebalances once at most, as with any longer one
    kernels = {
        "group_period_returns": lambda p: stats.group_period_returns(codes, cum, prev, 3, p),
        "group_turnover": lambda p: stats.group_turnover(codes, 3, p),
        "factor_period_returns": lambda p: stats.factor_period_returns(weights, cum, prev, p),
    }
    for name, kernel in kernels.items():
        within, past = kernel(T), kernel(period)
        assert past.shape == (period,) + within.shape[1:], name
        np.testing.assert_array_equal(past[:T], within, err_msg=name)
        # offset T - 1 and those after it hold from no date on
        beyond = np.broadcast_to(within[T - 1], past[T:].shape)
        np.testing.assert_array_equal(past[T:], beyond, err_msg=name)
        if name != "factor_period_returns":
            assert np.isnan(past[T - 1:]).all(), name
