"""Argument validators."""
from tessavo._dates import to_day


def ensure_date_int(date):
    """``date`` (str, date, datetime, Timestamp or int YYYYMMDD) as an int YYYYMMDD."""
    day = to_day(date).astype(object)
    return day.year * 10000 + day.month * 100 + day.day
