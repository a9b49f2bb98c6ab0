import datetime as dt
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest

from tessavo.decorators import ttl_cache
from tessavo.validators import ensure_date_int


@pytest.mark.parametrize("value", [
    "2020-01-02", "20200102", 20200102, dt.date(2020, 1, 2), dt.datetime(2020, 1, 2, 15, 0),
    pd.Timestamp("2020-01-02 09:30"), np.datetime64("2020-01-02"),
])
def test_ensure_date_int(value):
    got = ensure_date_int(value)
    assert got == 20200102 and type(got) is int


@pytest.mark.parametrize("value, error", [
    ("yesterday", ValueError), (20201301, ValueError), (None, ValueError), (2.5, TypeError),
])
def test_ensure_date_int_refuses(value, error):
    with pytest.raises(error):
        ensure_date_int(value)


def test_ttl_cache_per_argument_tuple_and_clear():
    calls = []

    @ttl_cache(60)
    def f(x, y=0):
        calls.append((x, y))
        return [x, y]

    assert f(1) == [1, 0] and f(1) is f(1)
    assert f(1, y=2) == [1, 2] and f(2) == [2, 0]
    assert calls == [(1, 0), (1, 2), (2, 0)]
    f.cache_clear()
    f(1)
    assert calls[-1] == (1, 0) and len(calls) == 4
    assert f.__name__ == "f"


def test_ttl_cache_expires():
    calls = []

    @ttl_cache(0.05)
    def f(x):
        calls.append(x)
        return x

    f(1)
    f(1)
    time.sleep(0.08)
    f(1)
    assert calls == [1, 1]


def test_independent_caches():
    make = ttl_cache(60)
    a = make(lambda x: ("a", x))
    b = make(lambda x: ("b", x))
    assert a(1) == ("a", 1) and b(1) == ("b", 1)


def test_ttl_cache_computes_once_under_concurrency():
    calls = []
    gate = threading.Event()

    @ttl_cache(60)
    def slow(x):
        calls.append(x)
        gate.wait(1)
        return object()

    results = []
    threads = [threading.Thread(target=lambda: results.append(slow(7))) for _ in range(8)]
    for t in threads:
        t.start()
    time.sleep(0.05)
    gate.set()
    for t in threads:
        t.join()
    assert calls == [7] and len({id(r) for r in results}) == 1


def test_ttl_cache_refuses_negative_seconds():
    with pytest.raises(ValueError):
        ttl_cache(-1)


# ------------------------------------------------------------------ demo styles

_STYLES = ["size", "non_linear_size", "beta", "momentum", "residual_volatility", "liquidity",
           "earnings_yield", "book_to_price", "growth", "leverage"]


@pytest.fixture(scope="module")
def small_demo():
    from tessavo._demo import DemoStore

    return DemoStore(today="2011-03-01")


def test_a_style_build_leaves_the_warnings_of_other_threads_alone(small_demo, monkeypatch):
    from tessavo import _fundamentals

    inside, issued = threading.Event(), threading.Event()
    rolling_sum = _fundamentals._rolling_sum

    def pausing(x, w):
        # another thread warns while the build is under way
        inside.set()
        assert issued.wait(30)
        return rolling_sum(x, w)

    def other():
        assert inside.wait(30)
        warnings.warn("from another thread", RuntimeWarning)
        issued.set()

    monkeypatch.setattr(_fundamentals, "_rolling_sum", pausing)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        thread = threading.Thread(target=other)
        thread.start()
        _fundamentals.build_style(small_demo, "momentum")
        thread.join()
    assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, "from another thread")]


@pytest.mark.parametrize("name", _STYLES)
def test_a_style_build_warns_of_nothing(small_demo, name):
    from tessavo import _fundamentals

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        value = _fundamentals.build_style(small_demo, name)
    assert np.isfinite(value).any()
