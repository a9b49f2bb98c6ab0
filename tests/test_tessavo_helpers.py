import datetime as dt
import threading
import time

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
