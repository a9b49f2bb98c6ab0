"""Date parsing and the trading calendar: weekdays minus a fixed holiday table."""
import datetime as _dt
import re
import threading

import numpy as np
import pandas as pd

from tessavo import _hooks

# the exchange's clock: a timezone-aware stamp is that day in Shanghai
EXCHANGE_TZ = "Asia/Shanghai"
# a text that names its day year first ("2008-08-28", "2008/8/28", "2008.08.28",
# "20080828"), then perhaps a time of day; day-first or month-first texts read
# as two days ("05/08/2008") and name none
_DAY_TEXT = re.compile(
    r"(?P<y>\d{4})(?:(?P<sep>[-/.])(?P<m>\d{1,2})(?P=sep)(?P<d>\d{1,2})|(?P<m8>\d{2})(?P<d8>\d{2}))"
    r"(?:[ T]\d.*)?")
FIRST_DAY = np.datetime64("1990-01-01", "D")
LAST_DAY = np.datetime64("2050-12-31", "D")

# First day of the lunar new year; the exchange closes the week around it.
_LUNAR_NEW_YEAR = {
    1990: "01-27", 1991: "02-15", 1992: "02-04", 1993: "01-23", 1994: "02-10",
    1995: "01-31", 1996: "02-19", 1997: "02-07", 1998: "01-28", 1999: "02-16",
    2000: "02-05", 2001: "01-24", 2002: "02-12", 2003: "02-01", 2004: "01-22",
    2005: "02-09", 2006: "01-29", 2007: "02-18", 2008: "02-07", 2009: "01-26",
    2010: "02-14", 2011: "02-03", 2012: "01-23", 2013: "02-10", 2014: "01-31",
    2015: "02-19", 2016: "02-08", 2017: "01-28", 2018: "02-16", 2019: "02-05",
    2020: "01-25", 2021: "02-12", 2022: "02-01", 2023: "01-22", 2024: "02-10",
    2025: "01-29", 2026: "02-17", 2027: "02-06", 2028: "01-26", 2029: "02-13",
    2030: "02-03", 2031: "01-23", 2032: "02-11", 2033: "01-31", 2034: "02-19",
    2035: "02-08", 2036: "01-28", 2037: "02-15", 2038: "02-04", 2039: "01-24",
    2040: "02-12", 2041: "02-01", 2042: "01-22", 2043: "02-10", 2044: "01-30",
    2045: "02-17", 2046: "02-06", 2047: "01-26", 2048: "02-14", 2049: "02-02",
    2050: "01-23",
}


def _holidays():
    days = []
    for year, lny in _LUNAR_NEW_YEAR.items():
        y = str(year)
        # new year's day, a closed week around the lunar new year, Qingming,
        # Labour Day (short week), National Day (closed week)
        days.append(np.datetime64(f"{y}-01-01", "D"))
        start = np.datetime64(f"{y}-{lny}", "D") - 1
        days.extend(start + np.arange(7))
        days.append(np.datetime64(f"{y}-04-05", "D"))
        days.extend(np.datetime64(f"{y}-05-01", "D") + np.arange(3))
        days.extend(np.datetime64(f"{y}-10-01", "D") + np.arange(7))
    return np.unique(np.array(days, dtype="datetime64[D]"))


_lock = threading.Lock()
_calendar = None


@_hooks.in_child
def _renew_lock():
    global _lock
    _lock = threading.Lock()


def calendar():
    """All trading days as a sorted ``datetime64[D]`` array (built once)."""
    global _calendar
    if _calendar is None:
        with _lock:
            if _calendar is None:
                days = np.arange(FIRST_DAY, LAST_DAY + 1, dtype="datetime64[D]")
                weekday = np.is_busday(days)
                _calendar = days[weekday & ~np.isin(days, _holidays())]
    return _calendar


_stamps = (None, [])


@_hooks.at_init
def _forget_stamps():
    global _stamps
    _stamps = (None, [])


def stamps(cal):
    """Every day of the calendar ``cal`` as a ``pd.Timestamp`` (immutable, so
    answers may share them), built once per calendar array."""
    global _stamps
    held, values = _stamps
    if held is not cal:
        values = list(pd.DatetimeIndex(cal))
        # the array is held with its stamps, so its id cannot pass to another
        _stamps = (cal, values)
    return values


def to_day(value, name="date"):
    """Parse ``value`` into ``datetime64[D]`` (the time of day is dropped).

    Accepts str ("2020-01-02", "20200102", "2020/01/02"), datetime.date,
    datetime.datetime, pandas.Timestamp, numpy.datetime64 and int YYYYMMDD.
    """
    if value is None:
        raise ValueError(f"{name} must be a date, got None")
    if value is pd.NaT:
        # NaT passes for a datetime, without a date of its own
        raise ValueError(f"{name} must be a date, got NaT")
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a date, got {value!r}")
    if isinstance(value, (int, np.integer)):
        value = int(value)
        year, rest = divmod(value, 10000)
        month, day = divmod(rest, 100)
        try:
            return np.datetime64(_dt.date(year, month, day), "D")
        except ValueError:
            raise ValueError(f"{name} {value!r} is not a YYYYMMDD date") from None
    if isinstance(value, pd.Timestamp):
        return np.datetime64(value.date(), "D")
    if isinstance(value, _dt.datetime):
        return np.datetime64(value.date(), "D")
    if isinstance(value, _dt.date):
        return np.datetime64(value, "D")
    if isinstance(value, np.datetime64):
        if np.isnat(value):
            raise ValueError(f"{name} must be a date, got NaT")
        return value.astype("datetime64[D]")
    if isinstance(value, str):
        text = value.strip()
        try:
            if text.isdigit() and len(text) == 8:
                return to_day(int(text), name)
            ts = pd.Timestamp(text)
        except (ValueError, TypeError):
            raise ValueError(f"{name} {value!r} is not a date") from None
        if ts is pd.NaT:
            raise ValueError(f"{name} {value!r} is not a date")
        return np.datetime64(ts.date(), "D")
    raise TypeError(f"{name} must be a date (str, date, datetime, Timestamp or int YYYYMMDD), "
                    f"got {type(value).__name__}")


def text_day(text):
    """The day a text names year first ("2008-08-28", "20080828", "2008/08/28",
    "2008-08-28 00:00:00"; a time of day is dropped, and a zoned text is read on
    the exchange's clock), as ``datetime64[D]``; None for a text that names no
    one day ("2008", "2008-08", "05/08/2008", "today") or no date at all."""
    match = _DAY_TEXT.fullmatch(text)
    if match is None:
        return None
    named = tuple(int(match[k] or match[k8]) for k, k8 in (("y", "y"), ("m", "m8"), ("d", "d8")))
    try:
        stamp = pd.Timestamp(text)
    except (ValueError, TypeError, OverflowError):
        return None
    if (stamp.year, stamp.month, stamp.day) != named:
        return None
    if stamp.tzinfo is not None:
        stamp = stamp.tz_convert(EXCHANGE_TZ)
    return np.datetime64(stamp.date(), "D")


def today():
    return np.datetime64(_dt.date.today(), "D")
