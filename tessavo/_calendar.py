"""Trading-calendar queries."""
import numbers

import numpy as np
import pandas as pd

from tessavo import _hooks
from tessavo._dates import stamps, to_day, today
from tessavo._store import calendar as _calendar


def _int_n(n, name="n"):
    if isinstance(n, (bool, np.bool_)) or not isinstance(n, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {n!r}")
    return int(n)


# answers of the latest questions, each held with the calendar it was read
# from (the calendar array of a store, new with each store): evaluations ask
# the same few again and again
_answers = {}
_KEPT = 1024
_hooks.at_init(_answers.clear)


def _kept(key, cal, build):
    """``build()``, kept under ``key`` (which starts with ``id(cal)``) while
    ``cal`` is the calendar asked; errors are raised again on every call."""
    hit = _answers.get(key)
    if hit is not None and hit[0] is cal:
        return hit[1]
    value = build()
    if len(_answers) >= _KEPT:
        _answers.clear()
    _answers[key] = (cal, value)
    return value


def _pick(cal, pos, day, n):
    if pos < 0 or pos >= len(cal):
        raise ValueError(f"the trading date {n:+d} trading days from {day} "
                         f"lies outside the trading calendar")
    # the calendar's own Timestamp of that day (immutable, shared by the answers)
    return stamps(cal)[pos]


def get_trading_dates(start_date, end_date):
    """Trading dates from ``start_date`` to ``end_date``, both included, ascending,
    as a list of ``pd.Timestamp``."""
    start = to_day(start_date, "start_date")
    end = to_day(end_date, "end_date")
    cal = _calendar()
    lo, hi = _kept(("rows", id(cal), start, end), cal,
                   lambda: (np.searchsorted(cal, start, "left"), np.searchsorted(cal, end, "right")))
    # a new list each time: the caller may change it
    return stamps(cal)[lo:hi]


def trading_date_offset(date, n):
    """The trading date ``n`` trading days after ``date`` (before it for negative ``n``).

    With ``n == 0`` the result is ``date`` itself when it is a trading date,
    otherwise the trading date before it.
    """
    day = to_day(date)
    n = _int_n(n)
    cal = _calendar()
    return _kept(("offset", id(cal), day, n), cal, lambda: _offset(cal, day, n))


def _offset(cal, day, n):
    if len(cal) == 0 or day < cal[0] or day > cal[-1]:
        raise ValueError(f"date {day} lies outside the trading calendar "
                         f"({cal[0] if len(cal) else None} to {cal[-1] if len(cal) else None})")
    if n < 0:
        pos = int(np.searchsorted(cal, day, "left")) + n
    elif n > 0:
        pos = int(np.searchsorted(cal, day, "right")) + n - 1
    else:
        pos = int(np.searchsorted(cal, day, "right")) - 1
    return _pick(cal, pos, day, n)


def get_previous_trading_date(date, n=1):
    """The ``n``-th trading date strictly before ``date``."""
    n = _int_n(n)
    if n < 1:
        raise ValueError(f"n must be at least 1, got {n}")
    return trading_date_offset(date, -n)


def get_next_trading_date(date, n=1):
    """The ``n``-th trading date strictly after ``date``."""
    n = _int_n(n)
    if n < 1:
        raise ValueError(f"n must be at least 1, got {n}")
    return trading_date_offset(date, n)


def get_latest_trading_date():
    """The latest trading date on or before today (the calendar's last day when
    the calendar ends earlier)."""
    cal = _calendar()
    day = today()
    return _kept(("latest", id(cal), day), cal, lambda: _latest(cal, day))


def _latest(cal, day):
    if len(cal) and day > cal[-1]:
        return pd.Timestamp(cal[-1])
    return _offset(cal, day, 0)
