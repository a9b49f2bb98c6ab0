import datetime as dt

import numpy as np
import pandas as pd
import pytest

import tessavo


@pytest.mark.parametrize("value", [
    "2024-02-19", "20240219", "2024/02/19", 20240219, dt.date(2024, 2, 19),
    dt.datetime(2024, 2, 19, 15, 30), pd.Timestamp("2024-02-19 09:31"),
    np.datetime64("2024-02-19"), np.int64(20240219),
])
def test_date_forms_agree(value):
    assert tessavo.get_previous_trading_date(value) == pd.Timestamp("2024-02-16")
    assert tessavo.get_next_trading_date(value) == pd.Timestamp("2024-02-20")
    assert tessavo.get_trading_dates(value, value) == [pd.Timestamp("2024-02-19")]


def test_calendar_shape():
    days = pd.to_datetime(tessavo.get_trading_dates("2005-01-01", "2040-12-31"))
    assert days.is_monotonic_increasing and days.is_unique
    assert (days.day_of_week < 5).all()
    assert (days == days.normalize()).all()
    per_year = pd.Series(1, index=days).groupby(days.year).sum()
    assert per_year.between(235, 250).all()
    # closed weeks around the lunar new year and National Day
    assert tessavo.get_trading_dates("2024-02-09", "2024-02-15") == []
    assert tessavo.get_trading_dates("2023-10-01", "2023-10-07") == []
    # a short week: Labour Day
    assert len(tessavo.get_trading_dates("2024-04-29", "2024-05-03")) == 2


@pytest.mark.parametrize("start, end, expected", [
    ("2024-02-05", "2024-02-20",
     ["2024-02-05", "2024-02-06", "2024-02-07", "2024-02-08", "2024-02-16",
      "2024-02-19", "2024-02-20"]),
    ("2024-02-10", "2024-02-11", []),                      # weekend only
    ("2024-02-20", "2024-02-19", []),                      # reversed
    (pd.Timestamp("2024-02-01"), pd.Period("2024-02", "M").end_time,
     None),                                               # end at 23:59:59.999
])
def test_get_trading_dates(start, end, expected):
    got = tessavo.get_trading_dates(start, end)
    assert isinstance(got, list)
    if expected is not None:
        assert got == [pd.Timestamp(d) for d in expected]
    else:
        assert got[-1] == pd.Timestamp("2024-02-29")
    idx = pd.to_datetime(got)
    assert isinstance(idx, pd.DatetimeIndex)


@pytest.mark.parametrize("date, n, expected", [
    ("2024-02-19", -1, "2024-02-16"),
    ("2024-02-19", 1, "2024-02-20"),
    ("2024-02-19", 0, "2024-02-19"),
    ("2024-02-10", 0, "2024-02-08"),   # non-trading date, n 0: the one before
    ("2024-02-10", -1, "2024-02-08"),
    ("2024-02-10", 1, "2024-02-16"),
    ("2024-02-10", -2, "2024-02-07"),
    ("2024-02-08", 1, "2024-02-16"),
    ("2024-02-19", -131, None),
])
def test_trading_date_offset(date, n, expected):
    got = tessavo.trading_date_offset(date, n)
    assert isinstance(got, pd.Timestamp)
    if expected is None:
        days = tessavo.get_trading_dates(got, date)
        assert len(days) == -n + 1 and days[-1] == pd.Timestamp(date)
    else:
        assert got == pd.Timestamp(expected)


def test_next_and_previous_with_n():
    assert tessavo.get_next_trading_date("2024-02-07", 3) == pd.Timestamp("2024-02-19")
    assert tessavo.get_next_trading_date("2024-02-07", n=1) == pd.Timestamp("2024-02-08")
    assert tessavo.get_previous_trading_date(dt.date(2024, 2, 16)) == pd.Timestamp("2024-02-08")


def test_latest_trading_date_is_today_or_before():
    latest = tessavo.get_latest_trading_date()
    today = pd.Timestamp(dt.date.today())
    assert latest <= today
    assert tessavo.get_next_trading_date(latest) > today
    assert tessavo.get_trading_dates(latest, latest) == [latest]


@pytest.mark.parametrize("call, exc", [
    (lambda: tessavo.get_trading_dates("not a date", "2024-01-01"), ValueError),
    (lambda: tessavo.get_trading_dates(None, "2024-01-01"), ValueError),
    (lambda: tessavo.get_trading_dates(20241340, "2024-01-01"), ValueError),
    (lambda: tessavo.get_trading_dates(1.5, "2024-01-01"), TypeError),
    (lambda: tessavo.get_next_trading_date("2024-01-02", 0), ValueError),
    (lambda: tessavo.get_next_trading_date("2024-01-02", 1.0), TypeError),
    (lambda: tessavo.trading_date_offset("1950-01-02", -1), ValueError),
    (lambda: tessavo.trading_date_offset("1990-01-03", -10), ValueError),
])
def test_bad_input(call, exc):
    with pytest.raises(exc):
        call()


class _CalendarStore:
    """A store that trades on Mondays to Wednesdays of 2024 only."""

    def __init__(self):
        days = np.arange(np.datetime64("2024-01-01"), np.datetime64("2025-01-01"))
        self.calendar = days[pd.DatetimeIndex(days).day_of_week < 3]


@pytest.mark.parametrize("call, demo, other", [
    (lambda: tessavo.get_trading_dates("2024-03-04", "2024-03-08"),
     ["2024-03-04", "2024-03-05", "2024-03-06", "2024-03-07", "2024-03-08"],
     ["2024-03-04", "2024-03-05", "2024-03-06"]),
    (lambda: tessavo.trading_date_offset("2024-03-07", 1), "2024-03-08", "2024-03-11"),
    (lambda: tessavo.get_previous_trading_date("2024-03-11"), "2024-03-08", "2024-03-06"),
    (lambda: tessavo.get_latest_trading_date(), None, "2024-12-31"),
])
def test_answers_follow_a_store_switch(call, demo, other):
    from tessavo import _store

    saved = (_store._current, _store._factory)
    first = call()
    try:
        store = _CalendarStore()
        _store.use(lambda: store)
        assert call() == (pd.to_datetime(other).tolist() if isinstance(other, list) else pd.Timestamp(other))
        _store.use(None)
        assert call() == first
    finally:
        _store.use(None)
        _store._current, _store._factory = saved
    if demo is not None:
        assert first == (pd.to_datetime(demo).tolist() if isinstance(demo, list) else pd.Timestamp(demo))
